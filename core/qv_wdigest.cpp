#include "core/qv_wdigest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/qv_digest.h"
#include "core/qv_fhandle.h"
#include "core/qv_flist.h"
#include "core/qv_log.h"
#include "core/qv_parallel.h"

namespace {

constexpr uint64_t kWindow = QV_FLIST_WINDOW;
// Piece of the sequential read for the whole file's MD5.
constexpr uint64_t kScanPiece = 1 << 20;
// Segment lists kept by scans across the process; past it a scan keeps
// only window MD5s and the lists are worked out again during the delta.
constexpr int64_t kKeepBudget = 256LL << 20;

std::atomic<int64_t> g_kept{0};

// Workers of one set: the consumer (or the scan's MD5 chain) is one more
// busy thread, and the peer on the same machine may be hashing as well.
int worker_count() {
    const int cores = qv_parallel_threads();
    return cores >= 8 ? 3 : cores >= 4 ? 2 : 1;
}

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};

    bool operator==(const Identity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

int identity_of(int fd, const char* name, Identity* id, const struct stat* known = nullptr) {
    struct stat own;
    if (!known && fstat(fd, &own) != 0) {
        QV_LOG_ERRNO(name);
        return -1;
    }
    const struct stat& st = known ? *known : own;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    id->size = st.st_size;
    id->mtime = st.st_mtim;
    id->ctime = st.st_ctim;
    return 0;
}

// Reads exactly [start, start + len) into buf. 0, or -1 when the file
// ended first (*eof set) or the read failed (not logged: callers decide).
int read_range(int fd, uint64_t start, uint64_t len, unsigned char* buf, int* eof = nullptr) {
    unsigned char* p = buf;
    int at_end = 0;
    long got = qv_read_at(&p, static_cast<int64_t>(start), static_cast<long>(len), fd, &at_end);
    if (eof) *eof = at_end;
    return got == static_cast<long>(len) ? 0 : -1;
}

void log_short_read(const std::string& name, int eof) {
    if (!eof) QV_LOG_ERRNO(name.c_str());
    QV_LOG(QV_LOG_ERROR, "%s: Error trying to go over EOF\n", name.c_str());
}

// The parts of one window.
struct Parts {
    unsigned char md5[QV_MD5_LEN];
    qv_flist fwd, bwd;
    Parts() {
        qv_flist_init(&fwd);
        qv_flist_init(&bwd);
    }
    ~Parts() {
        qv_flist_free(&fwd);
        qv_flist_free(&bwd);
    }
    Parts(const Parts&) = delete;
    Parts& operator=(const Parts&) = delete;
};

// Works out `todo` for the bytes of [start, end) read into `buf`.
// The window's digest of the kind `todo` names (QV_WD_SHA1 or not).
int window_digest(const unsigned char* buf, uint64_t len, int todo, unsigned char* out) {
    if (!(todo & QV_WD_SHA1)) return qv_md5_buf(buf, len, out);
    unsigned char sha[QV_SHA1_LEN];
    if (!qv_sha1(buf, len, sha)) return -1;
    memcpy(out, sha, QV_MD5_LEN);
    return 0;
}

int hash_window(const unsigned char* buf, uint64_t start, uint64_t end, uint64_t seg, int todo, Parts* out) {
    if ((todo & QV_WD_MD5) && window_digest(buf, end - start, todo, out->md5) != 0) return -1;
    if ((todo & QV_WD_FWD) &&
        qv_flist_build_buf(buf, QV_FORWARD, static_cast<int64_t>(seg), start, end, &out->fwd) != 0)
        return -1;
    if ((todo & QV_WD_BWD) &&
        qv_flist_build_buf(buf, QV_BACKWARD, static_cast<int64_t>(seg), start, end, &out->bwd) != 0)
        return -1;
    return 0;
}

void swap_lists(qv_flist* a, qv_flist* b) {
    qv_flist t = *a;
    *a = *b;
    *b = t;
}

struct Slot {
    bool busy = false;
    bool failed = false;  // the workers could not read it: the consumer tries itself
    int have = 0;         // parts held in `parts`
    int64_t kept = 0;     // bytes counted against the budget
    std::unique_ptr<Parts> parts;
};

}  // namespace

struct qv_wdigest {
    std::string name;
    std::mutex mu;
    std::condition_variable cv;  // new work for the workers, finished slots for the consumer
    int fd = -1;                 // our own descriptor
    Identity id;
    uint64_t size = 0;
    uint64_t seg = 0;
    int want = 0;                   // parts the workers work out
    size_t lists_asked = SIZE_MAX;  // the last window whose segment lists were asked for
    std::vector<Slot> slots;        // one per window
    // The scan's MD5 state at the start of each window but the first.
    std::vector<std::unique_ptr<qv_md5_ctx, qv_md5_deleter>> prefixes;
    size_t next = 0;        // next window the workers take
    size_t horizon = 0;     // the workers stay below it
    bool budgeted = false;  // a scan: lists kept count against the budget
    bool parked = false;    // scanned: the descriptor goes once no worker needs it
    bool stop = false;
    int busy = 0;
    int running = 0;  // workers not yet on their way out
    const size_t nworkers = static_cast<size_t>(worker_count());
    std::vector<std::thread> workers;
    std::unique_ptr<unsigned char[]> buf;  // the consumer's own buffer
    uint64_t buf_size = 0;

    size_t ahead() const { return nworkers + 1; }

    // Drops parts from a slot (all of them when `parts` is every bit).
    void drop(Slot& s, int parts) {
        if (!s.parts) return;
        if (parts & QV_WD_FWD) qv_flist_free(&s.parts->fwd);
        if (parts & QV_WD_BWD) qv_flist_free(&s.parts->bwd);
        s.have &= ~parts;
        if ((s.have & (QV_WD_FWD | QV_WD_BWD)) == 0 && s.kept != 0) {
            g_kept -= s.kept;
            s.kept = 0;
        }
        if (s.have == 0) s.parts.reset();
    }

    void reset_slots() {
        for (Slot& s : slots) drop(s, QV_WD_MD5 | QV_WD_FWD | QV_WD_BWD);
        slots.clear();
        slots.resize(size == 0 ? 0 : static_cast<size_t>((size + kWindow - 1) / kWindow));
        prefixes.clear();
        next = 0;
        horizon = 0;
    }

    uint64_t window_end(size_t k) const { return std::min<uint64_t>((k + 1) * kWindow, size); }

    // Workers leave once every window has been handed out, so that sets
    // waiting for their delta hold no threads; they are started again
    // when there is work. Called with the lock held.
    void start_workers(std::unique_lock<std::mutex>& lk) {
        if (running > 0 || next >= slots.size()) return;
        lk.unlock();
        for (std::thread& t : workers) t.join();
        lk.lock();
        workers.clear();
        for (size_t i = 0; i < nworkers; i++) {
            try {
                workers.emplace_back([this] { work(); });
                running++;
            } catch (const std::system_error&) {
                break;  // fewer workers; the consumer works out the rest
            }
        }
    }

    void work() {
        std::unique_ptr<unsigned char[]> wbuf;
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
            cv.wait(lk, [this] { return stop || next >= slots.size() || next < horizon; });
            if (stop || next >= slots.size()) {
                if (--running == 0 && parked) close_fd();
                return;
            }
            const size_t k = next++;
            Slot& s = slots[k];
            int todo = want & ~s.have & ~QV_WD_SHA1;
            if (s.busy || s.failed || todo == 0) continue;
            const uint64_t start = k * kWindow, end = window_end(k);
            int64_t reserve = 0;
            if (budgeted && (todo & (QV_WD_FWD | QV_WD_BWD))) {
                const int dirs = ((todo & QV_WD_FWD) ? 1 : 0) + ((todo & QV_WD_BWD) ? 1 : 0);
                reserve = static_cast<int64_t>((end - start + seg - 1) / seg) * dirs *
                          static_cast<int64_t>(sizeof(qv_chunkinfo));
                if (g_kept.fetch_add(reserve) + reserve > kKeepBudget) {
                    g_kept -= reserve;
                    reserve = 0;
                    todo &= ~(QV_WD_FWD | QV_WD_BWD);
                    if (todo == 0) continue;
                }
            }
            s.busy = true;
            busy++;
            const int rfd = fd;
            const uint64_t rseg = seg;
            const int kind = want & QV_WD_SHA1;
            lk.unlock();
            auto parts = std::make_unique<Parts>();
            if (!wbuf) wbuf.reset(new (std::nothrow) unsigned char[kWindow]);
            int rc = wbuf && read_range(rfd, start, end - start, wbuf.get()) == 0
                         ? hash_window(wbuf.get(), start, end, rseg, todo | kind, parts.get())
                         : -1;
            lk.lock();
            s.busy = false;
            busy--;
            if (rc != 0 || rseg != seg) {
                s.failed = rc != 0;
                g_kept -= reserve;
            } else {
                if (!s.parts)
                    s.parts = std::move(parts);
                else {
                    if (todo & QV_WD_MD5) memcpy(s.parts->md5, parts->md5, QV_MD5_LEN);
                    if (todo & QV_WD_FWD) swap_lists(&s.parts->fwd, &parts->fwd);
                    if (todo & QV_WD_BWD) swap_lists(&s.parts->bwd, &parts->bwd);
                }
                s.have |= todo;
                s.kept += reserve;
            }
            cv.notify_all();
        }
    }

    void close_fd() {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    // After a scan the set may wait long for its delta, among many others:
    // it holds no descriptor meanwhile. Called with the lock held.
    void park() {
        parked = true;
        horizon = slots.size();
        if (running == 0) close_fd();
        // Nor the bytes a file of one window was read into.
        buf.reset();
        buf_size = 0;
    }

    // Works out parts of an arbitrary range on the calling thread, with the
    // log lines of a failed read.
    int compute_here(uint64_t start, uint64_t end, int todo, unsigned char* md5, qv_flist* fwd, qv_flist* bwd) {
        struct stat st;
        if (fstat(fd, &st) != 0) {
            QV_LOG_ERRNO(name.c_str());
            return -1;
        }
        const uint64_t fsize = static_cast<uint64_t>(st.st_size);
        if ((todo & QV_WD_MD5) && end > fsize) {
            QV_LOG(QV_LOG_ERROR, "%s: trying to go over EOF\n", name.c_str());
            return -1;
        }
        if (start > end || end - start > kWindow) {
            QV_LOG(QV_LOG_ERROR, "%s: bad range %llu-%llu\n", name.c_str(), static_cast<unsigned long long>(start),
                   static_cast<unsigned long long>(end));
            return -1;
        }
        const uint64_t cut = std::min(end, fsize);
        const uint64_t from = std::min(start, cut);
        if (buf_size < cut - from || !buf) {
            buf.reset(new (std::nothrow) unsigned char[cut - from > 0 ? cut - from : 1]);
            buf_size = buf ? cut - from : 0;
        }
        if (!buf) {
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return -1;
        }
        int eof = 0;
        if (read_range(fd, from, cut - from, buf.get(), &eof) != 0) {
            log_short_read(name, eof);
            return -1;
        }
        if ((todo & QV_WD_MD5) && window_digest(buf.get(), cut - from, todo, md5) != 0) return -1;
        // An empty file gives empty lists, as a build from the file does.
        for (int dir : {QV_WD_FWD, QV_WD_BWD}) {
            if (!(todo & dir)) continue;
            qv_flist* l = dir == QV_WD_FWD ? fwd : bwd;
            if (fsize == 0) continue;
            if (qv_flist_build_buf(buf.get(), dir == QV_WD_FWD ? QV_FORWARD : QV_BACKWARD, static_cast<int64_t>(seg),
                                   from, cut, l) != 0)
                return -1;
        }
        return 0;
    }
};

namespace {

// A set for the file open at `fd`, holding no descriptor yet.
std::unique_ptr<qv_wdigest> make_set(int fd, const char* name, int64_t seg_size, int what,
                                     const struct stat* st = nullptr) {
    QV_ASSERT(fd >= 0, "fd");
    if (seg_size < QV_FLIST_MIN_SEG || static_cast<uint64_t>(seg_size) > kWindow) {
        QV_LOG(QV_LOG_ERROR, "Segment size %lld refused\n", static_cast<long long>(seg_size));
        return nullptr;
    }
    std::unique_ptr<qv_wdigest> wd(new (std::nothrow) qv_wdigest);
    if (!wd) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return nullptr;
    }
    wd->name = name ? name : "(file)";
    wd->seg = static_cast<uint64_t>(seg_size);
    wd->want = what;
    if (identity_of(fd, wd->name.c_str(), &wd->id, st) != 0) return nullptr;
    wd->size = static_cast<uint64_t>(wd->id.size);
    wd->reset_slots();
    return wd;
}

int scan_file(qv_wdigest* wd, unsigned char* md5);

}  // namespace

qv_wdigest* qv_wdigest_new(int fd, const char* name, int64_t seg_size, int what) {
    std::unique_ptr<qv_wdigest> wd = make_set(fd, name, seg_size, what);
    if (!wd) return nullptr;
    wd->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (wd->fd < 0) {
        QV_LOG_ERRNO(wd->name.c_str());
        return nullptr;
    }
    return wd.release();
}

namespace {

// qv_wdigest_new_scanned of a set just made for `fd`.
qv_wdigest* scan_new_set(std::unique_ptr<qv_wdigest> wd, int fd, unsigned char* md5) {
    if (wd->slots.size() > 1) {
        wd->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (wd->fd < 0) {
            QV_LOG_ERRNO(wd->name.c_str());
            return nullptr;
        }
        qv_wdigest* set = wd.release();
        if (qv_wdigest_scan(set, md5) == 0) return set;
        qv_wdigest_free(set);
        return nullptr;
    }
    // No workers read a file of one window: it is read through the
    // caller's descriptor, which the set never keeps.
    wd->fd = fd;
    const int rc = scan_file(wd.get(), md5);
    std::lock_guard<std::mutex> lk(wd->mu);
    wd->fd = -1;
    wd->park();
    return rc == 0 ? wd.release() : nullptr;
}

// A file of one window whose MD5 was worked out elsewhere, from the bytes
// read through the descriptor the set was made for.
qv_wdigest* summed_set(std::unique_ptr<qv_wdigest> wd, const unsigned char* md5) {
    std::lock_guard<std::mutex> lk(wd->mu);
    if (!wd->slots.empty() && !(wd->want & QV_WD_SHA1)) {
        Slot& s = wd->slots[0];
        s.parts = std::make_unique<Parts>();
        memcpy(s.parts->md5, md5, QV_MD5_LEN);
        s.have |= QV_WD_MD5;
    }
    wd->park();
    return wd.release();
}

// Files read whole for qv_md5_many: at most this many bytes at once, each
// file at most a scan piece.
constexpr uint64_t kManyBytes = 4u << 20;

}  // namespace

qv_wdigest* qv_wdigest_new_scanned(int fd, const char* name, int64_t seg_size, int what, unsigned char* md5) {
    QV_ASSERT(md5 != nullptr, "md5");
    std::unique_ptr<qv_wdigest> wd = make_set(fd, name, seg_size, what);
    return wd ? scan_new_set(std::move(wd), fd, md5) : nullptr;
}

struct qv_wdigest_batch {
    int64_t seg_size = 0;
    int what = 0;
    struct Small {
        size_t k;
        std::unique_ptr<qv_wdigest> wd;
        const unsigned char* bytes;
    };
    std::vector<Small> small;                 // read, not yet digested
    std::unique_ptr<unsigned char[]> buffer;  // their bytes
    uint64_t used = 0;
    std::vector<qv_wdigest*> sets;
    std::vector<std::array<unsigned char, QV_MD5_LEN>> md5s;

    // Room for `size` bytes of a file.
    unsigned char* room(uint64_t size) {
        if (!buffer) buffer.reset(new (std::nothrow) unsigned char[kManyBytes]);
        if (!buffer) return nullptr;
        if (used + size > kManyBytes) digest_small();
        unsigned char* at = buffer.get() + used;
        used += size;
        return at;
    }

    // The MD5s of the files read so far; the buffer is then free for the
    // next files.
    void digest_small() {
        std::vector<const unsigned char*> data;
        std::vector<uint64_t> len;
        for (const Small& f : small) {
            data.push_back(f.bytes);
            len.push_back(f.wd->size);
        }
        std::unique_ptr<unsigned char[][QV_MD5_LEN]> sums(new unsigned char[data.size()][QV_MD5_LEN]);
        qv_md5_many(data.size(), data.data(), len.data(), sums.get());
        for (size_t j = 0; j < small.size(); j++) {
            memcpy(md5s[small[j].k].data(), sums[j], QV_MD5_LEN);
            sets[small[j].k] = summed_set(std::move(small[j].wd), sums[j]);
        }
        small.clear();
        used = 0;
    }
};

qv_wdigest_batch* qv_wdigest_batch_new(int64_t seg_size, int what) {
    qv_wdigest_batch* b = new qv_wdigest_batch;
    b->seg_size = seg_size;
    b->what = what;
    return b;
}

void qv_wdigest_batch_add(qv_wdigest_batch* b, int fd, const char* name, const struct stat* st) {
    QV_ASSERT(b != nullptr, "batch");
    const size_t k = b->sets.size();
    b->sets.push_back(nullptr);
    b->md5s.emplace_back();
    std::unique_ptr<qv_wdigest> wd = make_set(fd, name, b->seg_size, b->what, st);
    if (!wd) return;
    if (wd->slots.size() > 1 || wd->size > kScanPiece) {
        b->sets[k] = scan_new_set(std::move(wd), fd, b->md5s[k].data());
        return;
    }
    unsigned char* at = b->room(wd->size);
    if (!at) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return;
    }
    int eof = 0;
    if (read_range(fd, 0, wd->size, at, &eof) != 0) {
        log_short_read(wd->name, eof);
        return;
    }
    b->small.push_back(qv_wdigest_batch::Small{k, std::move(wd), at});
}

void qv_wdigest_batch_end(qv_wdigest_batch* b, unsigned char (*md5s)[16], qv_wdigest** sets) {
    QV_ASSERT(b != nullptr, "batch");
    std::unique_ptr<qv_wdigest_batch> owned(b);
    b->digest_small();
    for (size_t k = 0; k < b->sets.size(); k++) {
        memcpy(md5s[k], b->md5s[k].data(), QV_MD5_LEN);
        sets[k] = b->sets[k];
    }
}

namespace {

// The MD5 of the first `size` bytes of `fd`, read in pieces into a buffer
// the calling thread keeps for the next file: most files scanned are small
// and many are scanned side by side, each of them in a few system calls.
// `read_to(at, ctx)` is called after each piece of a file of several
// pieces, with the MD5 state of the bytes before `at`.
template <typename AfterPiece>
int md5_of_prefix(int fd, uint64_t size, const std::string& name, unsigned char* md5, AfterPiece read_to) {
    thread_local std::unique_ptr<unsigned char[]> piece;
    if (!piece) piece.reset(new (std::nothrow) unsigned char[kScanPiece]);
    if (!piece) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    int eof = 0;
    if (size <= kScanPiece) {
        if (read_range(fd, 0, size, piece.get(), &eof) != 0) {
            log_short_read(name, eof);
            return -1;
        }
        return qv_md5_buf(piece.get(), size, md5);
    }
    std::unique_ptr<qv_md5_ctx, decltype(&qv_md5_free)> ctx(qv_md5_new(), &qv_md5_free);
    if (!ctx) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    for (uint64_t at = 0; at < size;) {
        const uint64_t len = std::min(kScanPiece, size - at);
        if (read_range(fd, at, len, piece.get(), &eof) != 0) {
            log_short_read(name, eof);
            return -1;
        }
        if (qv_md5_update(ctx.get(), piece.get(), len) != 0) return -1;
        at += len;
        read_to(at, static_cast<const qv_md5_ctx*>(ctx.get()));
    }
    return qv_md5_final(ctx.get(), md5);
}

int scan_file(qv_wdigest* wd, unsigned char* md5) {
    // A file of one window: its MD5 is the window's.
    if (wd->slots.size() <= 1) {
        unsigned char one[QV_MD5_LEN];
        if (md5_of_prefix(wd->fd, wd->size, wd->name, one, [](uint64_t, const qv_md5_ctx*) {}) != 0) return -1;
        memcpy(md5, one, QV_MD5_LEN);
        std::lock_guard<std::mutex> lk(wd->mu);
        if (!wd->slots.empty() && !wd->slots[0].busy && !(wd->want & QV_WD_SHA1)) {
            Slot& s = wd->slots[0];
            if (!s.parts) s.parts = std::make_unique<Parts>();
            memcpy(s.parts->md5, one, QV_MD5_LEN);
            s.have |= QV_WD_MD5;
        }
        return 0;
    }
    posix_fadvise(wd->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    {
        std::unique_lock<std::mutex> lk(wd->mu);
        wd->budgeted = true;
        wd->want |= QV_WD_MD5;
        wd->horizon = std::max(wd->horizon, wd->ahead());
        wd->start_workers(lk);
    }
    wd->cv.notify_all();
    return md5_of_prefix(wd->fd, wd->size, wd->name, md5, [wd](uint64_t at, const qv_md5_ctx* ctx) {
        if (at % kWindow != 0) return;
        if (at < wd->size) {
            // Kept so that a delta that leaves the beginning as it is need
            // not read it again for the new file's MD5.
            std::unique_ptr<qv_md5_ctx, qv_md5_deleter> state(qv_md5_dup(ctx));
            if (state) {
                std::lock_guard<std::mutex> lk(wd->mu);
                if (wd->prefixes.size() + 1 == at / kWindow) wd->prefixes.push_back(std::move(state));
            }
        }
        // The workers keep a few windows ahead of this read, so that the
        // bytes are still cached when they get here and little is held.
        {
            std::lock_guard<std::mutex> lk(wd->mu);
            wd->horizon = std::max<size_t>(wd->horizon, at / kWindow + wd->ahead());
        }
        wd->cv.notify_all();
    });
}

}  // namespace

int qv_wdigest_scan(qv_wdigest* wd, unsigned char* md5) {
    QV_ASSERT(wd != nullptr && md5 != nullptr, "scan");
    QV_ASSERT(!wd->parked && wd->fd >= 0, "scan of a parked set");
    int rc = scan_file(wd, md5);
    {
        std::lock_guard<std::mutex> lk(wd->mu);
        wd->park();
    }
    wd->cv.notify_all();
    return rc;
}

int qv_wdigest_md5_prefix(qv_wdigest* wd, uint64_t limit, uint64_t* offset, qv_md5_ctx** ctx) {
    QV_ASSERT(wd != nullptr && offset != nullptr && ctx != nullptr, "md5 prefix");
    std::lock_guard<std::mutex> lk(wd->mu);
    const size_t k = std::min<size_t>(wd->prefixes.size(), static_cast<size_t>(limit / kWindow));
    *offset = k * kWindow;
    *ctx = k == 0 ? qv_md5_new() : qv_md5_dup(wd->prefixes[k - 1].get());
    return *ctx ? 0 : -1;
}

int qv_wdigest_attach(qv_wdigest* wd, int fd) {
    QV_ASSERT(wd != nullptr && fd >= 0, "attach");
    int mine = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    Identity now;
    if (mine < 0 || identity_of(mine, wd->name.c_str(), &now) != 0) {
        if (mine < 0)
            QV_LOG_ERRNO(wd->name.c_str());
        else
            close(mine);
        return -1;
    }
    std::unique_lock<std::mutex> lk(wd->mu);
    wd->horizon = wd->next;  // hand out nothing more until the switch
    wd->cv.wait(lk, [wd] { return wd->busy == 0; });
    const bool changed = !(now == wd->id);
    if (changed) {
        QV_LOG(QV_LOG_SYNC, "%s changed since its digests were taken; they are taken again\n", wd->name.c_str());
        wd->id = now;
        wd->size = static_cast<uint64_t>(now.size);
        wd->reset_slots();
    }
    wd->close_fd();
    wd->fd = mine;
    wd->parked = false;
    return changed ? 1 : 0;
}

int qv_wdigest_window(qv_wdigest* wd, uint64_t start, uint64_t end, int64_t seg_size, int what, unsigned char* md5,
                      qv_flist* fwd, qv_flist* bwd) {
    QV_ASSERT(wd != nullptr, "window");
    QV_ASSERT(!(what & QV_WD_MD5) || md5 != nullptr, "md5");
    QV_ASSERT(!(what & QV_WD_FWD) || fwd != nullptr, "fwd");
    QV_ASSERT(!(what & QV_WD_BWD) || bwd != nullptr, "bwd");
    if (what & QV_WD_FWD) qv_flist_free(fwd);
    if (what & QV_WD_BWD) qv_flist_free(bwd);
    if (wd->parked) {
        // Its descriptor may be gone: nothing can be read for it.
        QV_LOG(QV_LOG_ERROR, "%s: window digests asked before the file was attached\n", wd->name.c_str());
        return -1;
    }
    if (seg_size == 0) seg_size = static_cast<int64_t>(wd->seg);
    if (seg_size < QV_FLIST_MIN_SEG || static_cast<uint64_t>(seg_size) > kWindow) {
        QV_LOG(QV_LOG_ERROR, "Segment size %lld refused\n", static_cast<long long>(seg_size));
        return -1;
    }
    const size_t k = static_cast<size_t>(start / kWindow);
    const int kind = what & QV_WD_SHA1;
    what &= ~QV_WD_SHA1;
    int missing = what;
    {
        std::unique_lock<std::mutex> lk(wd->mu);
        if (static_cast<uint64_t>(seg_size) != wd->seg) {
            wd->horizon = wd->next;
            wd->cv.wait(lk, [wd] { return wd->busy == 0; });
            wd->seg = static_cast<uint64_t>(seg_size);
            for (Slot& s : wd->slots) wd->drop(s, QV_WD_FWD | QV_WD_BWD);
            wd->next = std::min(wd->next, k);
        }
        // Segment lists are wanted for the windows that differ: the workers
        // work them out ahead only once two windows in a row asked for them.
        int grow = what & ~wd->want;
        const int lists = what & (QV_WD_FWD | QV_WD_BWD);
        if (lists && !(wd->lists_asked != SIZE_MAX && wd->lists_asked + 1 == k)) grow &= ~lists;
        if (lists) wd->lists_asked = k;
        if (grow != 0) {
            wd->want |= grow;
            wd->next = std::min(wd->next, k);
        }
        wd->budgeted = false;
        for (size_t i = 0; i < k && i < wd->slots.size(); i++)
            if (!wd->slots[i].busy) wd->drop(wd->slots[i], QV_WD_MD5 | QV_WD_FWD | QV_WD_BWD);
        const bool regular = start % kWindow == 0 && k < wd->slots.size();
        if (regular) {
            if (wd->slots.size() > 1) {
                // Not reached by the workers yet: this thread takes it.
                if (wd->next <= k) wd->next = k + 1;
                wd->horizon = std::max(wd->horizon, k + 1 + wd->ahead());
                wd->start_workers(lk);
            }
            wd->cv.wait(lk, [wd, k] { return !wd->slots[k].busy; });
            Slot& s = wd->slots[k];
            const uint64_t wend = wd->window_end(k);
            if (s.parts) {
                if ((what & QV_WD_MD5) && (s.have & QV_WD_MD5) && end == wend && kind == (wd->want & QV_WD_SHA1)) {
                    memcpy(md5, s.parts->md5, QV_MD5_LEN);
                    missing &= ~QV_WD_MD5;
                }
                if (std::min(end, wd->size) == wend) {
                    if ((what & QV_WD_FWD) && (s.have & QV_WD_FWD)) {
                        swap_lists(fwd, &s.parts->fwd);
                        missing &= ~QV_WD_FWD;
                    }
                    if ((what & QV_WD_BWD) && (s.have & QV_WD_BWD)) {
                        swap_lists(bwd, &s.parts->bwd);
                        missing &= ~QV_WD_BWD;
                    }
                    wd->drop(s, what & (QV_WD_FWD | QV_WD_BWD) & ~missing);
                }
            }
        }
        wd->cv.notify_all();
    }
    if (missing == 0) return 0;
    return wd->compute_here(start, end, missing | kind, md5, fwd, bwd);
}

void qv_wdigest_free(qv_wdigest* wd) {
    if (wd == nullptr) return;
    {
        std::lock_guard<std::mutex> lk(wd->mu);
        wd->stop = true;
    }
    wd->cv.notify_all();
    for (std::thread& t : wd->workers) t.join();
    for (Slot& s : wd->slots) wd->drop(s, QV_WD_MD5 | QV_WD_FWD | QV_WD_BWD);
    if (wd->fd >= 0) close(wd->fd);
    delete wd;
}
