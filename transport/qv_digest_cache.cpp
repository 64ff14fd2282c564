#include "transport/qv_digest_cache.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_dirconfig.h"
#include "core/qv_log.h"
#include "core/qv_testctl.h"
#include "core/qv_util.h"

namespace {

// Version of the table's layout (PRAGMA user_version); another one is
// dropped and made again.
constexpr int kLayout = 1;
// A file changed less than this before its bytes were read is not kept.
constexpr int64_t kSettleNs = 1000000000;
constexpr int kBusyMs = 2000;
constexpr int64_t kDefaultRows = 1000000;
// The longest a read transaction of look-ups is kept.
constexpr int64_t kReadSpellNs = 200000000;

const char* const kCreate =
    "CREATE TABLE IF NOT EXISTS digests(path TEXT PRIMARY KEY, dev INTEGER, ino INTEGER, size INTEGER, "
    "mtime_s INTEGER, mtime_ns INTEGER, ctime_s INTEGER, ctime_ns INTEGER, md5 BLOB, chk INTEGER)";

// The fields of one entry, as they are kept.
struct Entry {
    std::string path;
    int64_t f[7] = {};  // dev, ino, size, mtime s and ns, ctime s and ns
    unsigned char md5[QV_MD5_LEN] = {};
};

void fields_of(const struct stat* st, int64_t* f) {
    f[0] = (int64_t)st->st_dev;
    f[1] = (int64_t)st->st_ino;
    f[2] = (int64_t)st->st_size;
    f[3] = (int64_t)st->st_mtim.tv_sec;
    f[4] = (int64_t)st->st_mtim.tv_nsec;
    f[5] = (int64_t)st->st_ctim.tv_sec;
    f[6] = (int64_t)st->st_ctim.tv_nsec;
}

// The entry's own checksum: the first 8 bytes of the MD5 of its fields.
int64_t checksum(const Entry& e) {
    std::string buf = "qvdc1";
    buf.append(e.path);
    buf.push_back('\0');
    for (int64_t v : e.f)
        for (int i = 0; i < 8; i++) buf.push_back((char)((uint64_t)v >> (8 * i)));
    buf.append(reinterpret_cast<const char*>(e.md5), QV_MD5_LEN);
    unsigned char d[QV_MD5_LEN];
    qv_md5_buf(buf.data(), buf.size(), d);
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | d[i];
    return (int64_t)v;
}

int64_t ns_of(const struct timespec& t) { return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec; }

bool same_entry(const Entry& a, const Entry& b) {
    return memcmp(a.f, b.f, sizeof a.f) == 0 && memcmp(a.md5, b.md5, QV_MD5_LEN) == 0;
}

bool damaged(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

}  // namespace

struct qv_digest_cache {
    std::string file;
    int64_t max_rows = kDefaultRows;
    std::mutex mu;  // guards everything below
    sqlite3* db = nullptr;
    sqlite3_stmt* get = nullptr;
    sqlite3_stmt* put = nullptr;
    bool reset_once = false;  // a damaged file was removed and made again
    // Look-ups share one read transaction, begun at the first and ended by
    // the next flush or once it is kReadSpellNs old: one of their own each
    // would take and drop the file's read lock every time.
    bool reading = false;
    int64_t read_since = 0;
    std::vector<Entry> pending;
    qv_digest_cache_stats stats;
    // Entries put and not yet written (pending, handed to the writer, or
    // being written), by path: look-ups see them as they see the file's.
    std::unordered_map<std::string, Entry> unwritten;
    // Bumped when the file is made again: the writer opens it again.
    uint64_t file_gen = 0;

    // The writer: a thread of the cache's own, with a connection of its
    // own to the file, writes what was handed over (`queued`) while the
    // look-ups go on; hand-offs are numbered, `written` is the last one
    // done and `write_rc` how it went.
    std::thread writer;
    bool stopping = false;
    std::condition_variable wake, done;
    std::vector<Entry> queued;
    uint64_t handed = 0, written = 0;
    int write_rc = 0;
    // The writer's own (touched by it alone while it runs).
    sqlite3* wdb = nullptr;
    sqlite3_stmt* wput = nullptr;
    uint64_t wgen = 0;

    void end_read() {
        if (!reading) return;
        reading = false;
        exec("COMMIT");
    }

    // Begins the look-ups' read transaction, or a new one in place of one
    // too old to keep.
    void begin_read() {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        const int64_t now = ns_of(t);
        if (reading && now - read_since < kReadSpellNs) return;
        end_read();
        reading = exec("BEGIN");
        read_since = now;
    }

    void close_db() {
        end_read();
        sqlite3_finalize(get);
        sqlite3_finalize(put);
        sqlite3_close(db);
        get = put = nullptr;
        db = nullptr;
    }

    bool exec(const char* sql, int* rc_out = nullptr) {
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc_out) *rc_out = rc;
        return rc == SQLITE_OK;
    }

    int layout() {
        sqlite3_stmt* s = nullptr;
        int v = -1;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            v = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
        return v;
    }

    // Opens the file and makes its table. SQLITE_OK, or the code of what
    // failed.
    int open_db() {
        // Made by hand first, so that it is never readable by others.
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return SQLITE_CANTOPEN;
        ::close(fd);
        int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) return rc;
        sqlite3_busy_timeout(db, kBusyMs);
        // A crash loses at most the last entries written, never the file.
        if (!exec("PRAGMA journal_mode=WAL", &rc) || !exec("PRAGMA synchronous=NORMAL", &rc)) return rc;
        int v = layout();
        if (v < 0) return sqlite3_errcode(db);
        if (v != kLayout) {
            if (!exec("BEGIN IMMEDIATE", &rc)) return rc;
            if (!exec("DROP TABLE IF EXISTS digests", &rc) || !exec(kCreate, &rc) ||
                !exec(("PRAGMA user_version=" + std::to_string(kLayout)).c_str(), &rc) || !exec("COMMIT", &rc)) {
                exec("ROLLBACK");
                return rc;
            }
        }
        rc = sqlite3_prepare_v2(db,
                                "SELECT dev, ino, size, mtime_s, mtime_ns, ctime_s, ctime_ns, md5, chk FROM digests "
                                "WHERE path = ?",
                                -1, &get, nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO digests VALUES (?,?,?,?,?,?,?,?,?,?)", -1, &put,
                                    nullptr);
        return rc;
    }

    // After a code that says the file is damaged: removed and made again,
    // once per process; otherwise the cache is given up for this process.
    void failed(int rc, const char* what) {
        close_db();
        if (damaged(rc) && !reset_once) {
            reset_once = true;
            QV_LOG(QV_LOG_ERROR, "The digest cache %s is damaged (%s: %s); starting it afresh\n", file.c_str(), what,
                   sqlite3_errstr(rc));
            for (const char* suffix : {"", "-wal", "-shm"}) unlink((file + suffix).c_str());
            file_gen++;
            int again = open_db();
            if (again == SQLITE_OK) return;
            rc = again;
            close_db();
        }
        QV_LOG(QV_LOG_ERROR, "The digest cache %s cannot be used (%s: %s); files are read instead\n", file.c_str(),
               what, sqlite3_errstr(rc));
    }

    // The writer's side, on its own connection (mu not held).
    void close_wdb() {
        sqlite3_finalize(wput);
        sqlite3_close(wdb);
        wput = nullptr;
        wdb = nullptr;
    }

    int open_wdb() {
        int rc = sqlite3_open_v2(file.c_str(), &wdb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) return rc;
        sqlite3_busy_timeout(wdb, kBusyMs);
        rc = sqlite3_exec(wdb, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return rc;
        return sqlite3_prepare_v2(wdb, "INSERT OR REPLACE INTO digests VALUES (?,?,?,?,?,?,?,?,?,?)", -1, &wput,
                                  nullptr);
    }

    int wexec(const char* sql) { return sqlite3_exec(wdb, sql, nullptr, nullptr, nullptr); }

    // Writes `todo` in one transaction and drops the oldest past the
    // bound. SQLITE_OK or the code of what failed.
    int write(const std::vector<Entry>& todo, uint64_t gen) {
        if (wdb && wgen != gen) close_wdb();
        if (!wdb) {
            wgen = gen;
            int rc = open_wdb();
            if (rc != SQLITE_OK) {
                close_wdb();
                return rc;
            }
        }
        int rc = wexec("BEGIN IMMEDIATE");
        if (rc != SQLITE_OK) return rc;
        for (const Entry& e : todo) {
            sqlite3_reset(wput);
            sqlite3_bind_text(wput, 1, e.path.c_str(), (int)e.path.size(), SQLITE_STATIC);
            for (int i = 0; i < 7; i++) sqlite3_bind_int64(wput, 2 + i, e.f[i]);
            sqlite3_bind_blob(wput, 9, e.md5, QV_MD5_LEN, SQLITE_STATIC);
            sqlite3_bind_int64(wput, 10, checksum(e));
            rc = sqlite3_step(wput);
            if (rc != SQLITE_DONE) break;
            rc = SQLITE_OK;
        }
        sqlite3_reset(wput);
        // Rows are numbered in the order they were written: the oldest past
        // the bound go.
        if (rc == SQLITE_OK) {
            const std::string trim =
                "DELETE FROM digests WHERE rowid <= (SELECT max(rowid) FROM digests) - " + std::to_string(max_rows);
            rc = wexec(trim.c_str());
        }
        if (rc == SQLITE_OK) rc = wexec("COMMIT");
        if (rc != SQLITE_OK) wexec("ROLLBACK");
        return rc;
    }

    void write_loop() {
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
            wake.wait(lk, [this] { return stopping || !queued.empty(); });
            if (queued.empty()) break;
            std::vector<Entry> todo;
            todo.swap(queued);
            const uint64_t upto = handed;
            const bool usable = db != nullptr;
            const uint64_t gen = file_gen;
            lk.unlock();
            int rc = usable ? write(todo, gen) : SQLITE_OK;
            lk.lock();
            if (rc != SQLITE_OK) {
                close_wdb();
                if (damaged(rc) && db) {
                    failed(rc, "write");
                } else {
                    QV_LOG(QV_LOG_ERROR, "The digest cache %s could not keep %zu digests: %s\n", file.c_str(),
                           todo.size(), sqlite3_errstr(rc));
                }
            }
            // The look-ups' next read sees what was written; entries
            // written (or given up) leave the in-memory set unless put anew.
            if (db) end_read();
            for (const Entry& e : todo) {
                auto it = unwritten.find(e.path);
                if (it != unwritten.end() && same_entry(it->second, e)) unwritten.erase(it);
            }
            written = upto;
            write_rc = rc == SQLITE_OK ? 0 : -1;
            done.notify_all();
        }
    }

    // Hands what was put to the writer (mu held).
    void hand_off() {
        if (db) end_read();
        if (pending.empty()) return;
        if (!db) {
            for (const Entry& e : pending) unwritten.erase(e.path);
            pending.clear();
            return;
        }
        if (queued.empty()) {
            queued.swap(pending);
        } else {
            for (Entry& e : pending) queued.push_back(std::move(e));
            pending.clear();
        }
        handed++;
        if (!writer.joinable()) {
            try {
                writer = std::thread([this] { write_loop(); });
            } catch (const std::system_error&) {
                // Not kept then: their files are read again when asked for.
                QV_LOG(QV_LOG_ERROR, "The digest cache %s could not start its writer; %zu digests are not kept\n",
                       file.c_str(), queued.size());
                for (const Entry& e : queued) unwritten.erase(e.path);
                queued.clear();
                written = handed;
                write_rc = -1;
                done.notify_all();
                return;
            }
        }
        wake.notify_one();
    }
};

qv_digest_cache* qv_digest_cache_open(const char* path, int64_t max_rows) {
    QV_ASSERT(path != nullptr, "digest cache path");
    qv_digest_cache* c = new qv_digest_cache;
    c->file = path;
    c->max_rows = max_rows > 0 ? max_rows : kDefaultRows;
    int rc = c->open_db();
    if (rc != SQLITE_OK) c->failed(rc, "open");
    if (!c->db) {
        delete c;
        return nullptr;
    }
    return c;
}

namespace {

// The file the settings name for the host's cache; empty when switched off
// or there is no data directory.
std::string default_file() {
    const char* named = qv_getenv_str("QV_DIGEST_CACHE", nullptr);
    if (named && strcmp(named, "0") == 0) return "";
    if (named && *named) return named;
    const char* data = qv_dirconfig_data_dir();
    if (!data || !*data) return "";
    if (mkdir(data, 0700) != 0 && errno != EEXIST) {
        QV_LOG_ERRNO(data);
        return "";
    }
    return std::string(data) + QV_SEP + "qvdigests.db";
}

int64_t default_rows() { return qv_setting_int("QV_DIGEST_CACHE_ROWS", "digestcacherows", kDefaultRows); }

// The process's kept handle and what it was opened with.
struct Kept {
    std::mutex mu;
    std::string file;
    int64_t rows = 0;
    std::shared_ptr<qv_digest_cache> cache;
};

Kept& kept() {
    static Kept* k = new Kept;  // never destroyed: threads may use it until the process ends
    return *k;
}

// What the kept handle was handed is written before the process ends.
void write_kept_at_exit() {
    Kept& k = kept();
    std::lock_guard<std::mutex> lk(k.mu);
    qv_digest_cache_flush(k.cache.get());
}

void forget_kept() {
    Kept& k = kept();
    std::lock_guard<std::mutex> lk(k.mu);
    k.cache.reset();
    k.file.clear();
}

[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_kept);

}  // namespace

qv_digest_cache* qv_digest_cache_open_default(void) {
    const std::string file = default_file();
    return file.empty() ? nullptr : qv_digest_cache_open(file.c_str(), default_rows());
}

std::shared_ptr<qv_digest_cache> qv_digest_cache_default(void) {
    const std::string file = default_file();
    if (file.empty()) return nullptr;
    const int64_t rows = default_rows();
    Kept& k = kept();
    std::lock_guard<std::mutex> lk(k.mu);
    // A handle that could not be opened is tried again on the next call.
    if (!k.cache || k.file != file || k.rows != rows) {
        static std::once_flag at_exit;
        std::call_once(at_exit, [] { atexit(write_kept_at_exit); });
        k.cache.reset(qv_digest_cache_open(file.c_str(), rows), qv_digest_cache_closer());
        k.file = file;
        k.rows = rows;
    }
    return k.cache;
}

void qv_digest_cache_close(qv_digest_cache* c) {
    if (!c) return;
    qv_digest_cache_flush(c);
    {
        std::lock_guard<std::mutex> lk(c->mu);
        c->stopping = true;
        c->wake.notify_one();
    }
    if (c->writer.joinable()) c->writer.join();
    c->close_wdb();
    c->close_db();
    delete c;
}

namespace {

// One look-up, the cache held.
bool lookup(qv_digest_cache* c, const char* path, const struct stat* st, unsigned char* md5) {
    if (!c->get) return false;
    if (!c->unwritten.empty()) {
        auto it = c->unwritten.find(path);
        if (it != c->unwritten.end()) {
            int64_t now[7];
            fields_of(st, now);
            if (memcmp(now, it->second.f, sizeof now) != 0) {
                c->stats.rejected++;
                return false;
            }
            memcpy(md5, it->second.md5, QV_MD5_LEN);
            c->stats.hits++;
            return true;
        }
    }
    c->begin_read();
    sqlite3_reset(c->get);
    sqlite3_bind_text(c->get, 1, path, -1, SQLITE_STATIC);
    int rc = sqlite3_step(c->get);
    if (rc == SQLITE_DONE) {
        c->stats.misses++;
        return false;
    }
    if (rc != SQLITE_ROW) {
        c->stats.misses++;
        sqlite3_reset(c->get);
        if (damaged(rc)) c->failed(rc, "look-up");
        return false;
    }
    Entry e;
    e.path = path;
    for (int i = 0; i < 7; i++) e.f[i] = sqlite3_column_int64(c->get, i);
    const void* blob = sqlite3_column_blob(c->get, 7);
    const bool sized = sqlite3_column_bytes(c->get, 7) == QV_MD5_LEN;
    if (sized) memcpy(e.md5, blob, QV_MD5_LEN);
    const int64_t chk = sqlite3_column_int64(c->get, 8);
    sqlite3_reset(c->get);
    int64_t now[7];
    fields_of(st, now);
    if (!sized || chk != checksum(e) || memcmp(now, e.f, sizeof now) != 0) {
        c->stats.rejected++;
        return false;
    }
    memcpy(md5, e.md5, QV_MD5_LEN);
    c->stats.hits++;
    return true;
}

}  // namespace

bool qv_digest_cache_get(qv_digest_cache* c, const char* path, const struct stat* st, unsigned char* md5) {
    if (!c || !path || !st) return false;
    std::lock_guard<std::mutex> lk(c->mu);
    return lookup(c, path, st, md5);
}

void qv_digest_cache_get_many(qv_digest_cache* c, int n, const char* const* paths, const struct stat* sts,
                              unsigned char (*md5s)[QV_MD5_LEN], bool* found) {
    for (int k = 0; k < n; k++) found[k] = false;
    if (!c || n <= 0) return;
    std::lock_guard<std::mutex> lk(c->mu);
    for (int k = 0; k < n; k++) found[k] = paths[k] && lookup(c, paths[k], &sts[k], md5s[k]);
}

void qv_digest_cache_put(qv_digest_cache* c, const char* path, const struct stat* st, const struct timespec* taken,
                         const unsigned char* md5) {
    if (!c || !path || !st || !taken || !md5) return;
    const int64_t when = ns_of(*taken);
    const bool settled = ns_of(st->st_mtim) + kSettleNs <= when || ns_of(st->st_ctim) + kSettleNs <= when;
    std::lock_guard<std::mutex> lk(c->mu);
    if (!settled) {
        c->stats.too_fresh++;
        return;
    }
    Entry e;
    e.path = path;
    fields_of(st, e.f);
    memcpy(e.md5, md5, QV_MD5_LEN);
    c->unwritten[e.path] = e;
    c->pending.push_back(std::move(e));
    c->stats.put++;
}

int qv_digest_cache_flush(qv_digest_cache* c) {
    if (!c) return 0;
    std::unique_lock<std::mutex> lk(c->mu);
    // What was handed over before is waited for too.
    c->hand_off();
    const uint64_t ticket = c->handed;
    if (c->written >= ticket) return 0;
    c->done.wait(lk, [c, ticket] { return c->written >= ticket; });
    return c->write_rc;
}

void qv_digest_cache_flush_later(qv_digest_cache* c) {
    if (!c) return;
    std::lock_guard<std::mutex> lk(c->mu);
    c->hand_off();
}

struct timespec qv_digest_cache_now(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

qv_digest_cache_stats qv_digest_cache_get_stats(const qv_digest_cache* c) {
    if (!c) return qv_digest_cache_stats{};
    std::lock_guard<std::mutex> lk(const_cast<qv_digest_cache*>(c)->mu);
    return c->stats;
}
