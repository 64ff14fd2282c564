#include "transport/qv_sql.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "core/qv_posixmeta.h"
#include "core/qv_strings.h"
#include "core/qv_time.h"
#include "core/qv_util.h"

namespace {

void log_lock_error(int rc) { QV_LOG(QV_LOG_ERROR, "%s: %s[%d]\n", "qv_lock_sqldb", strerror(rc), rc); }

void check_handle(const qv_dbh* h) {
    QV_ASSERT(h != nullptr, "dbh");
    QV_ASSERT(h->name != nullptr, "dbh->name");
    QV_ASSERT(h->db != nullptr, "dbh->db");
    QV_ASSERT(h->signature == QV_SIGNATURE, "dbh->signature == QV_SIGNATURE");
}

int max_db_wait() {
    int v = qv_getenv_int("QV_MAXDBWAIT", 100);
    return v < 1 ? 1 : v;
}

struct SqlLockGuard {
    qv_dbh* h;
    const char* file;
    int line;
    SqlLockGuard(qv_dbh* dbh, const char* f, int l) : h(dbh), file(f), line(l) { qv_sql_lock(h, file, line); }
    ~SqlLockGuard() { qv_sql_unlock(h, file, line); }
    SqlLockGuard(const SqlLockGuard&) = delete;
    SqlLockGuard& operator=(const SqlLockGuard&) = delete;
};

// Pages of write-ahead log past which a writer copies it into the
// database on the side (qv_sql_checkpoint_if_due), and past which the
// committing connection does, under its lock.
const int kWalDuePages = 4096;
const int kWalHardPages = 4 * kWalDuePages;

int wal_hook(void* arg, sqlite3* db, const char* name, int pages) {
    qv_dbh* h = static_cast<qv_dbh*>(arg);
    h->wal_pages.store(pages);
    if (pages >= kWalHardPages) {
        int log = 0, copied = 0;
        if (sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK)
            h->wal_pages.store(log - copied);
    }
    return SQLITE_OK;
}

void run_pragmas(qv_dbh* h, int incvac) {
    int code = 0;
    QV_LOG(QV_LOG_INFO, "Setting journal parameters ...\n");
    // Pages of the connection's cache. A journal's rows and indexes are
    // written next to the last ones, so a few thousand pages serve any
    // backlog; a larger cache would only hold on to memory.
    int cache = qv_setting_int("QV_DB_CACHE_SIZE", "dbcachesize", 4096);
    if (cache <= 4191) cache = 4096;
    char sql[256];
    // What the engine has told a client is queued must survive a crash or a
    // power loss: every commit reaches the disk (units that only keep the
    // books of transfers may ask for less around their own commit).
    // Write-ahead logging keeps that cheap, and lets readers go on while a
    // batch is written. The log is copied into the database (two syncs,
    // under the connection's lock) once it holds 8,192 pages (32 MiB)
    // rather than SQLite's 1,000: a transfer's bookkeeping rewrites a few
    // hundred pages at each batch, and a copy every few batches held every
    // receiver of a link behind it. The writers copy it on a connection of
    // its own, without the lock, once it holds 4,096 pages
    // (qv_sql_checkpoint_if_due); the connection itself only if nobody
    // does (the log hook installed at open replaces SQLite's own).
    snprintf(sql, sizeof sql, "pragma synchronous=FULL;pragma cache_size=%d;", cache);
    qv_exec_sql(h, sql, &code, 1);
    if (incvac > 0) {
        incvac = (incvac + 1024) / 1024 * 1024;
        QV_LOG(QV_LOG_INFO, "Warning,  autovac is taking effect, optimizing for space rather than speed. incvac=%d\n",
               incvac);
        snprintf(sql, sizeof sql, "PRAGMA auto_vacuum = incremental; PRAGMA incremental_vacuum(%d);", incvac);
        qv_exec_sql(h, sql, &code, 1);
    }
    qv_exec_sql(h, "PRAGMA journal_mode = WAL;", &code, 1);
    QV_LOG(QV_LOG_INFO, "CCsz=%d   INCva=%d\n", cache, incvac);
}

// A journal that grew past QV_VACSIZE bytes is compacted at open, where an
// administrator asks for it (0, the default: never). Compacting rewrites
// the whole file: with a backlog of millions of rows it would hold the
// engine's start for minutes, and the pages a drained journal leaves free
// are used again by the rows that come.
void vacuum_if_large(qv_dbh* h) {
    QV_LOG(QV_LOG_INFO, "Checking to see if journal is clean ...\n");
    struct stat sb;
    if (stat(h->name, &sb) != 0) return;
    long long limit = qv_getenv_long("QV_VACSIZE", 0);
    if (limit <= 0 || (long long)sb.st_size <= limit) return;
    QV_LOG(QV_LOG_INFO, "Starting journal cleanup %s [%lld]\n", h->name, (long long)sb.st_size);
    double t0 = qv_mono_now();
    int code = 0;
    qv_exec_sql(h, "VACUUM;", &code, 1);
    // The compacted pages sit in the write-ahead log until a checkpoint
    // writes them back: only then does the file shrink.
    qv_exec_sql(h, "PRAGMA wal_checkpoint(TRUNCATE);", &code, 1);
    double took = qv_mono_now() - t0;
    QV_LOG(QV_LOG_PERF, "%10.6lf :(PERFT): %s \n", took, "PERF: VAC");
    long long now_size = stat(h->name, &sb) == 0 ? (long long)sb.st_size : -1;
    QV_LOG(QV_LOG_INFO, "Cleanup of journal  %s [%lld] completed in %.6lf seconds [%d]\n", h->name, now_size, took,
           code);
}

// The note of a clean close beside the file, and what it records: the
// file's identity and both of its times, which any write (or a rename of
// another file into its place) changes.
std::string clean_note_path(const char* fname) { return std::string(fname) + "-clean"; }

std::string identity_text(const struct stat& st) {
    char text[160];
    snprintf(text, sizeof text, "sound when closed: %llu %llu %lld %lld.%09ld %lld.%09ld\n",
             static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
             static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
             static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
    return text;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// After a clean close: the note, unless a write-ahead log was left (another
// connection still open), the connection found the file damaged, or the
// file was opened after a crash and not checked since.
//
// File times come from the system's coarse clock: a write within the same
// tick as the close's last one would leave them as they are. The note is
// written only once that clock has moved past the file's change time, so
// that any later write shows. A time without nanoseconds (a file system
// that keeps whole seconds) cannot show that: no note, the file is checked.
void note_clean_close(const qv_dbh* h) {
    struct stat st;
    if (h->damaged || h->unchecked || exists(std::string(h->name) + "-wal") || stat(h->name, &st) != 0) return;
    if (st.st_ctim.tv_nsec == 0) return;
    struct timespec now;
    for (int i = 0; i < 1000; ++i) {
        if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || later(now, st.st_ctim)) break;
        qv_sleep(0.001);
    }
    if (!later(now, st.st_ctim)) return;
    const std::string note = clean_note_path(h->name);
    const std::string text = identity_text(st);
    FILE* f = fopen(note.c_str(), "we");
    if (!f) {
        QV_LOG_ERRNO(note.c_str());
        return;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0) ok = false;
    if (!ok) unlink(note.c_str());
}

// Whether the file is as a clean close left it; the note is used up.
bool left_clean(const char* fname) {
    const std::string note = clean_note_path(fname);
    std::string text;
    if (FILE* f = fopen(note.c_str(), "re")) {
        char buf[256];
        size_t n = fread(buf, 1, sizeof buf, f);
        text.assign(buf, n);
        fclose(f);
        unlink(note.c_str());
    }
    struct stat st;
    if (text.empty() || exists(std::string(fname) + "-wal") || stat(fname, &st) != 0) return false;
    return text == identity_text(st);
}

}  // namespace

bool qv_sql_damage_code(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

void qv_sql_note_code(qv_dbh* h, int rc) {
    if (h && qv_sql_damage_code(rc)) h->damaged = true;
}

namespace {

void take_lock(qv_dbh* h, const char* file, int line) {
    QV_LOG(QV_LOG_LOCKS, "TID0x%X trying to LockQVB: %s [%06d][%s]\n", 0u, h->name, line, file);
    double t0 = qv_mono_now();
    int rc = pthread_mutex_lock(&h->lock);
    if (rc != 0) {
        log_lock_error(rc);
        return;
    }
    double waited = qv_mono_now() - t0;
    QV_LOG(QV_LOG_LOCKS, "TID0x%X took %.6lf sec to LockQVB: %s [%06d][%s]\n", 0u, waited, h->name, line, file);
    qv_assert_maxv((int)waited);
}

}  // namespace

void qv_sql_lock(qv_dbh* h, const char* file, int line) {
    h->urgent.fetch_add(1);
    take_lock(h, file, line);
    if (h->urgent.fetch_sub(1) == 1) {
        pthread_mutex_lock(&h->gate_lock);
        pthread_cond_broadcast(&h->gate_cv);
        pthread_mutex_unlock(&h->gate_lock);
    }
}

void qv_sql_lock_yielding(qv_dbh* h, double patience, const char* file, int line) {
    pthread_mutex_lock(&h->gate_lock);
    const unsigned long mine = h->ticket_next++;
    while (h->ticket_serving != mine) pthread_cond_wait(&h->gate_cv, &h->gate_lock);
    // The turn is ours; the users of qv_sql_lock that wait go first.
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    const double end = until.tv_sec + until.tv_nsec / 1e9 + (patience > 0 ? patience : 0);
    until.tv_sec = static_cast<time_t>(end);
    until.tv_nsec = static_cast<long>((end - static_cast<double>(until.tv_sec)) * 1e9);
    while (h->urgent.load() > 0)
        if (pthread_cond_timedwait(&h->gate_cv, &h->gate_lock, &until) == ETIMEDOUT) break;
    pthread_mutex_unlock(&h->gate_lock);
    take_lock(h, file, line);
}

void qv_sql_unlock_yielding(qv_dbh* h, const char* file, int line) {
    qv_sql_unlock(h, file, line);
    pthread_mutex_lock(&h->gate_lock);
    h->ticket_serving++;
    pthread_cond_broadcast(&h->gate_cv);
    pthread_mutex_unlock(&h->gate_lock);
}

int qv_sql_waiting(qv_dbh* h) {
    if (h->urgent.load() > 0) return QV_SQL_WAIT_URGENT;
    pthread_mutex_lock(&h->gate_lock);
    const bool turns = h->ticket_next - h->ticket_serving > 1;
    pthread_mutex_unlock(&h->gate_lock);
    return turns ? QV_SQL_WAIT_TURN : 0;
}

void qv_sql_unlock(qv_dbh* h, const char* file, int line) {
    int rc = pthread_mutex_unlock(&h->lock);
    if (rc != 0) {
        log_lock_error(rc);
        return;
    }
    QV_LOG(QV_LOG_LOCKS, "TID0x%X UnlockQVB: %s [%06d][%s]\n", 0u, h->name, line, file);
}

std::string qv_sql_quote_ident(const char* name) {
    std::string out = "\"";
    for (const char* p = name ? name : ""; *p; ++p) {
        if (*p == '"') out += '"';
        out += *p;
    }
    out += '"';
    return out;
}

namespace {

// Makes the handle's locks and resets what it knows for a connection to
// `fname` (its name kept). 0, or -1 (logged).
int init_handle(qv_dbh* h, const char* fname) {
    int rc = pthread_mutexattr_init(&h->lock_attr);
    if (rc == 0) rc = pthread_mutexattr_init(&h->flag_attr);
    if (rc == 0) rc = pthread_mutex_init(&h->lock, &h->lock_attr);
    if (rc == 0) rc = pthread_mutex_init(&h->flag_lock, &h->flag_attr);
    if (rc == 0) rc = pthread_cond_init(&h->flag_cv, nullptr);
    if (rc == 0) rc = pthread_mutex_init(&h->gate_lock, nullptr);
    if (rc == 0) rc = pthread_cond_init(&h->gate_cv, nullptr);
    if (rc == 0) rc = pthread_mutex_init(&h->ckpt_lock, nullptr);
    if (rc != 0) {
        QV_LOG(QV_LOG_ERROR, "Failed to initialize the locks for %s (%d:%s)\n", fname, rc, strerror(rc));
        return -1;
    }
    h->dbfull = 0;
    h->damaged = false;
    h->unchecked = false;
    h->urgent.store(0);
    h->ticket_next = h->ticket_serving = 0;
    h->wal_pages.store(0);
    h->ckpt_db = nullptr;
    free(h->name);
    h->name = qv_strdup(fname);
    return h->name ? 0 : -1;
}

}  // namespace

int qv_sql_open(qv_dbh* h, const char* fname) {
    QV_ASSERT(h != nullptr, "dbh");
    QV_ASSERT(fname != nullptr, "fname");
    QV_ASSERT(h->signature != QV_SIGNATURE, "dbh->signature != QV_SIGNATURE");
    if (access(fname, F_OK) == 0)
        QV_LOG(QV_LOG_DEBUG, "Found an existing db with the name: %s\n", fname);
    else
        QV_LOG(QV_LOG_DEBUG, "(%d:%s) No access to name: %s\n", errno, strerror(errno), fname);

    // The journals rely on the library's behaviour at the version the
    // program was built against; a newer library keeps it.
    if (sqlite3_libversion_number() < SQLITE_VERSION_NUMBER) {
        QV_LOG(QV_LOG_ERROR, "SQLite library %s is older than %s, the version this program was built with\n",
               sqlite3_libversion(), SQLITE_VERSION);
        return -1;
    }
    QV_LOG(QV_LOG_INFO, "Opening journal %s MTsafe(%d) version: %s\n", fname, sqlite3_threadsafe(),
           sqlite3_libversion());

    if (init_handle(h, fname) != 0) return -1;
    // Opened for use: a note of an earlier clean close no longer holds.
    unlink(clean_note_path(fname).c_str());

    int opened = 0;
    int rc = SQLITE_OK;
    {
        SqlLockGuard guard(h, __FILE__, __LINE__);
        h->signature = QV_SIGNATURE;
        rc =
            sqlite3_open_v2(fname, &h->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            QV_LOG(QV_LOG_ERROR, "DB error; Unable to open %s:%s\n", fname,
                   h->db ? sqlite3_errmsg(h->db) : sqlite3_errstr(rc));
            sqlite3_close(h->db);
            h->db = nullptr;
            h->signature = 0;
        } else {
            QV_LOG(QV_LOG_DEBUG, "Created %s\n", fname);
            opened = 1;
        }
    }
    if (!opened) return -1;

    int incvac = qv_setting_int("QV_DB_INCVAC", "dbincvac", 0);
    run_pragmas(h, incvac);
    {
        SqlLockGuard guard(h, __FILE__, __LINE__);
        sqlite3_wal_hook(h->db, wal_hook, h);
    }
    vacuum_if_large(h);
    QV_LOG(QV_LOG_INFO, "Journal %s is ready\n", fname);
    return 0;
}

int qv_sql_open_reader(qv_dbh* h, const char* fname) {
    QV_ASSERT(h != nullptr && fname != nullptr, "reader");
    QV_ASSERT(h->signature != QV_SIGNATURE, "dbh->signature != QV_SIGNATURE");
    if (init_handle(h, fname) != 0) return -1;
    int rc = sqlite3_open_v2(fname, &h->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // The writer holds the file's shared memory only a moment at a time.
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(h->db, 2000);
    if (rc != SQLITE_OK) {
        QV_LOG(QV_LOG_ERROR, "DB error; Unable to open %s to read it:%s\n", fname,
               h->db ? sqlite3_errmsg(h->db) : sqlite3_errstr(rc));
        sqlite3_close(h->db);
        h->db = nullptr;
        free(h->name);
        h->name = nullptr;
        return -1;
    }
    h->signature = QV_SIGNATURE;
    return 0;
}

int qv_sql_sync_log(const qv_dbh* h) {
    const std::string wal = std::string(h->name) + "-wal";
    int fd = open(wal.c_str(), O_RDONLY | O_CLOEXEC);
    // Without a log (a database not in write-ahead-log mode) each commit
    // synced the database itself.
    if (fd < 0 && errno == ENOENT) return 0;
    int rc = fd >= 0 ? fdatasync(fd) : -1;
    if (rc != 0) QV_LOG_ERRNO(wal.c_str());
    if (fd >= 0) close(fd);
    return rc == 0 ? 0 : -1;
}

void qv_sql_checkpoint_if_due(qv_dbh* h) {
    if (h->wal_pages.load() < kWalDuePages) return;
    if (pthread_mutex_trylock(&h->ckpt_lock) != 0) return;
    if (!h->ckpt_db && h->signature == QV_SIGNATURE &&
        sqlite3_open_v2(h->name, &h->ckpt_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        QV_LOG(QV_LOG_ERROR, "Could not open %s to copy its log: %s\n", h->name,
               h->ckpt_db ? sqlite3_errmsg(h->ckpt_db) : "no memory");
        sqlite3_close(h->ckpt_db);
        h->ckpt_db = nullptr;
    }
    if (h->ckpt_db) {
        double t0 = qv_mono_now();
        // A connection copies the log only once it has read the database
        // (which opens the log).
        sqlite3_exec(h->ckpt_db, "select count(*) from sqlite_master;", nullptr, nullptr, nullptr);
        int log = 0, copied = 0;
        int rc = sqlite3_wal_checkpoint_v2(h->ckpt_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        if (rc == SQLITE_OK) h->wal_pages.store(log - copied);
        QV_LOG(QV_LOG_DB, "Copied %d of %d log pages of %s in %.6lf s (%d)\n", copied, log, h->name, qv_mono_now() - t0,
               rc);
    }
    pthread_mutex_unlock(&h->ckpt_lock);
}

bool qv_sql_left_by_crash(const char* fname) { return exists(std::string(fname) + "-wal"); }

int qv_sql_quick_check(const char* fname, std::string* found, int (*stop)(void)) {
    QV_ASSERT(fname != nullptr && found != nullptr, "check");
    found->clear();
    struct stat st;
    if (stat(fname, &st) != 0) return 0;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(fname, &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        // Another process may hold the file a moment; no longer than that.
        sqlite3_busy_timeout(db, 5000);
        // Asked throughout the check, from its first step on (an interrupt
        // from another thread before that step would be forgotten).
        if (stop)
            sqlite3_progress_handler(
                db, 1000, [](void* s) { return (*static_cast<int (**)(void)>(s))(); }, &stop);
        sqlite3_stmt* q = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(8);", -1, &q, nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
                const char* line = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
                if (line && strcmp(line, "ok") != 0) *found += std::string(found->empty() ? "" : "; ") + line;
            }
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        sqlite3_finalize(q);
    }
    if (rc != SQLITE_OK && found->empty()) *found = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    if (qv_sql_damage_code(rc) || (rc == SQLITE_OK && !found->empty())) return 1;
    if (rc == SQLITE_OK) return 0;
    const int primary = rc & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) *found = "another process holds it: " + *found;
    if (primary == SQLITE_INTERRUPT) *found = "stopped";
    return -1;
}

int qv_sql_set_aside_if_damaged(const char* fname, std::string* aside, std::string* why) {
    QV_ASSERT(fname != nullptr && aside != nullptr && why != nullptr, "set aside");
    aside->clear();
    why->clear();
    if (left_clean(fname)) {
        QV_LOG(QV_LOG_INFO, "%s is as its last clean close left it: not checked\n", fname);
        return 0;
    }
    std::string found;
    const int checked = qv_sql_quick_check(fname, &found, nullptr);
    if (checked < 0) *why = found;
    if (checked <= 0) return 0;
    *why = found;
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tmv;
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", localtime_r(&now, &tmv));
    *aside = std::string(fname) + ".damaged-" + stamp;
    const std::string wal = std::string(fname) + "-wal";
    if (rename(fname, aside->c_str()) != 0) return -1;
    if (rename(wal.c_str(), (*aside + "-wal").c_str()) != 0 && errno != ENOENT) QV_LOG_ERRNO(wal.c_str());
    unlink((std::string(fname) + "-shm").c_str());
    return 1;
}

int qv_exec_sql(qv_dbh* h, const char* sql, int* code, int lock_flag) {
    QV_LOG(QV_LOG_DB, " DBSTART: %s \n", sql ? sql : "");
    int maxwait = max_db_wait();
    check_handle(h);
    QV_ASSERT(code != nullptr, "drc");
    QV_ASSERT(sql != nullptr, "sql");
    if (lock_flag != 0 && lock_flag != 1) {
        QV_LOG(QV_LOG_ERROR, "qv_exec_sql: assertion!\n");
        lock_flag = 0;
    }
    double t0 = qv_mono_now();
    int result = 0;
    int attempt = 0;
    int rc;
    for (;;) {
        if (lock_flag) qv_sql_lock(h, __FILE__, __LINE__);
        char* err = nullptr;
        rc = sqlite3_exec(h->db, sql, nullptr, nullptr, &err);
        *code = rc;
        qv_sql_note_code(h, rc);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
            QV_LOG(QV_LOG_ERROR, "SQCM=[%s]\n", sql);
            QV_LOG(QV_LOG_ERROR, "DB error for %s:(%d:%s)\n", h->name, sqlite3_errcode(h->db),
                   err ? err : sqlite3_errmsg(h->db));
            result = -1;
        }
        if (lock_flag) qv_sql_unlock(h, __FILE__, __LINE__);
        sqlite3_free(err);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        if (attempt == 10) {
            QV_LOG(QV_LOG_ERROR, "Waiting for journal lock for [ %s : drc:%d ] %s\n", h->name, rc, sql);
            QV_LOG(QV_LOG_ERROR,
                   "Did an external process open the journal database? will retry every second for %d seconds\n",
                   maxwait);
        } else if (attempt >= maxwait) {
            QV_LOG(QV_LOG_ERROR, "Giving up waiting after %d seconds for journal lock for [ %s : drc:%d ] %s\n",
                   attempt, h->name, rc, sql);
        }
        if (attempt >= maxwait) {
            // The statement did not run: the caller must not take it as done.
            result = -1;
            break;
        }
        qv_sleep(1.0);
        ++attempt;
    }
    QV_LOG(QV_LOG_DB, "DBFINISH Took %.6lf rv %d  ntr %d %s \n", qv_mono_now() - t0, rc, attempt, sql);
    return result;
}

int qv_exec_sql_retry(qv_dbh* h, const char* sql, int* code, int lock_flag, volatile int* stop) {
    int result = -1;
    for (int i = 0; i < 150; ++i) {
        if (stop && *stop) break;
        result = qv_exec_sql(h, sql, code, lock_flag);
        if (result == 0) break;
        if (stop && *stop) break;
        qv_sleep(2.0);
    }
    return result;
}

int qv_sql_prepare(qv_dbh* h, const char* sql, sqlite3_stmt** stmt) {
    check_handle(h);
    QV_ASSERT(stmt != nullptr, "stmt");
    *stmt = nullptr;
    int rc = sqlite3_prepare_v2(h->db, sql, -1, stmt, nullptr);
    qv_sql_note_code(h, rc);
    if (rc != SQLITE_OK) {
        QV_LOG(QV_LOG_ERROR, "DB prepare error for %s:(%d:%s)\n", h->name, rc, sqlite3_errmsg(h->db));
        QV_LOG(QV_LOG_ERROR, "%s \n", sql);
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
        return -1;
    }
    return 0;
}

int qv_sql_prepare_locked(qv_dbh* h, const char* sql, sqlite3_stmt** stmt) {
    SqlLockGuard guard(h, __FILE__, __LINE__);
    return qv_sql_prepare(h, sql, stmt);
}

sqlite3_stmt* qv_sql_cached(qv_dbh* h, const std::string& sql) {
    auto it = h->cached.find(sql);
    if (it != h->cached.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (qv_sql_prepare(h, sql.c_str(), &st) != 0) return nullptr;
    h->cached.emplace(sql, st);
    return st;
}

int qv_sql_step(qv_dbh* h, sqlite3_stmt* stmt, int* code, int* done) {
    QV_ASSERT(stmt != nullptr, "stmt");
    int rc = sqlite3_step(stmt);
    if (code) *code = rc;
    qv_sql_note_code(h, rc);
    if (rc == SQLITE_ROW) {
        if (done) *done = 0;
        return 0;
    }
    if (rc == SQLITE_DONE) {
        if (done) *done = 1;
        return 0;
    }
    QV_LOG(QV_LOG_ERROR, "DB step error for %s:(%d:%s)\n", h && h->name ? h->name : "", rc,
           h && h->db ? sqlite3_errmsg(h->db) : sqlite3_errstr(rc));
    return -1;
}

int64_t qv_sql_query_int64(qv_dbh* h, const char* sql, int* code) {
    QV_LOG(QV_LOG_DB, " DBSTART: %s \n", sql);
    double t0 = qv_mono_now();
    sqlite3_stmt* stmt = nullptr;
    if (qv_sql_prepare(h, sql, &stmt) != 0) {
        QV_LOG(QV_LOG_DB, "Failed:%s\n", sql);
        return -1;
    }
    int done = 0;
    int rc = 0;
    int64_t value = -1;
    if (qv_sql_step(h, stmt, &rc, &done) == 0) {
        if (done) {
            value = 0;
            QV_LOG(QV_LOG_DB, "DBFINISH Took %.6lf rv %d  %s \n", qv_mono_now() - t0, rc, sql);
        } else {
            value = sqlite3_column_int64(stmt, 0);
            QV_LOG(QV_LOG_DB, "DBFINISH Took %.6lf  %s \n", qv_mono_now() - t0, sql);
        }
    }
    if (code) *code = rc;
    sqlite3_finalize(stmt);
    return value;
}

int64_t qv_sql_query_int64_locked(qv_dbh* h, const char* sql, int* code) {
    SqlLockGuard guard(h, __FILE__, __LINE__);
    return qv_sql_query_int64(h, sql, code);
}

int qv_sql_close(qv_dbh* h) {
    if (!h || h->signature != QV_SIGNATURE || !h->name || !h->db) return -1;
    int result = 0;
    h->signature = 0;
    qv_sql_lock(h, __FILE__, __LINE__);
    QV_LOG(QV_LOG_INFO, "Closing JDB: %s\n", h->name);
    pthread_mutex_lock(&h->ckpt_lock);
    sqlite3_close(h->ckpt_db);
    h->ckpt_db = nullptr;
    pthread_mutex_unlock(&h->ckpt_lock);
    for (auto& c : h->cached) sqlite3_finalize(c.second);
    h->cached.clear();
    // A reader's connection leaves the file as the writer has it.
    const bool reader = sqlite3_db_readonly(h->db, "main") == 1;
    int rc = sqlite3_close(h->db);
    if (rc != SQLITE_OK) {
        QV_LOG(QV_LOG_ERROR, "DB error while closing %s:(%d:%s)\n", h->name, rc, sqlite3_errmsg(h->db));
        result = -1;
    } else {
        QV_LOG(QV_LOG_INFO, "Closed JDB: %s\n", h->name);
        h->db = nullptr;
        if (!reader) note_clean_close(h);
    }
    pthread_cond_destroy(&h->flag_cv);
    pthread_mutex_destroy(&h->flag_lock);
    pthread_cond_destroy(&h->gate_cv);
    pthread_mutex_destroy(&h->gate_lock);
    pthread_mutex_destroy(&h->ckpt_lock);
    pthread_mutexattr_destroy(&h->flag_attr);
    pthread_mutexattr_destroy(&h->lock_attr);
    qv_sql_unlock(h, __FILE__, __LINE__);
    return result;
}

int qv_sql_is_dbfull(qv_dbh* h) {
    pthread_mutex_lock(&h->flag_lock);
    int v = h->dbfull;
    pthread_mutex_unlock(&h->flag_lock);
    return v;
}

void qv_sql_signal_dbfull(qv_dbh* h) {
    pthread_mutex_lock(&h->flag_lock);
    h->dbfull = 1;
    pthread_cond_broadcast(&h->flag_cv);
    pthread_mutex_unlock(&h->flag_lock);
    QV_LOG(QV_LOG_DB, "Received dbfull for %s\n", h->name);
}

void qv_sql_set_dbfull(qv_dbh* h, int value) {
    if (value)
        QV_LOG(QV_LOG_DB, "Received set dbfull for %s\n", h->name);
    else
        QV_LOG(QV_LOG_DB, "Received dbempty for %s\n", h->name);
    pthread_mutex_lock(&h->flag_lock);
    int was = h->dbfull;
    h->dbfull = value;
    if (was == 0 && value != 0) pthread_cond_broadcast(&h->flag_cv);
    pthread_mutex_unlock(&h->flag_lock);
}

void qv_sql_memory_kb(int64_t* used, int64_t* peak) {
    if (used) *used = sqlite3_memory_used() / 1024;
    if (peak) *peak = sqlite3_memory_highwater(0) / 1024;
}

int qv_sql_release_memory(int64_t limit) {
    if (limit <= 0) return 0;
    sqlite3_int64 before = sqlite3_memory_used();
    if (before > 2 * limit) {
        sqlite3_release_memory((int)std::min<sqlite3_int64>(before - 2 * limit, INT_MAX));
        QV_LOG(QV_LOG_INFO, "Journal memory forced to be released mu: %lld  now %lld\n", (long long)before,
               (long long)sqlite3_memory_used());
    }
    return 0;
}

qv_row* qv_row_new(int jobid, int insertid, int rowid, const char* path, int status, int failures, uint32_t iotype,
                   const char* payload1, const char* payload2) {
    if (!path) return nullptr;
    qv_row* row = static_cast<qv_row*>(calloc(1, sizeof(qv_row)));
    if (!row) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return nullptr;
    }
    row->jobid = jobid;
    row->insertid = insertid;
    row->rowid = rowid;
    row->status = status;
    row->numfailures = failures;
    row->iotype = iotype;
    row->filename = qv_strdup(path);
    bool ok = row->filename != nullptr;
    if (ok && payload1) ok = (row->payload1 = qv_strdup(payload1)) != nullptr;
    if (ok && payload2) ok = (row->payload2 = qv_strdup(payload2)) != nullptr;
    if (!ok) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        qv_row_free(row);
        return nullptr;
    }
    return row;
}

void qv_row_free(qv_row* row) {
    if (!row) return;
    char* owned[] = {row->filename, row->oldname, row->auxtext, row->payload1,   row->payload2, row->linkpat,
                     row->rcvpat,   row->mymd5,   row->hismd5,  row->archivemd5, row->acl,      row->cause};
    for (char* s : owned) free(s);
    qv_posix_meta_free(row->posix);
    free(row);
}

void qv_row_free_item(void* row) { qv_row_free(static_cast<qv_row*>(row)); }

qv_row** qv_rows_new(int slots) {
    QV_ASSERT(slots > 0, "max_size > 0");
    qv_row** rows = static_cast<qv_row**>(calloc((size_t)slots + 1, sizeof(qv_row*)));
    if (!rows) QV_LOG(QV_LOG_ERROR, "Error allocating memory\n");
    return rows;
}

void qv_rows_free(qv_row** rows, int count) {
    if (!rows) return;
    for (int i = 0; i < count; ++i) qv_row_free(rows[i]);
    free(rows);
}

void qv_rows_free_item(void* array) {
    qv_row** rows = static_cast<qv_row**>(array);
    if (!rows) return;
    for (qv_row** r = rows; *r; ++r) qv_row_free(*r);
    free(rows);
}
