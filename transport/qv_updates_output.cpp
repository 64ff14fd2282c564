// The receiver's output of the windowed delta: the target file held open
// through its update, the temporary file beside it that the new content is
// built in and installed from, and the copy the candidate phase prepares
// of a file expected to change.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/qv_digest.h"
#include "core/qv_durable.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_testctl.h"
#include "transport/qv_updates_internal.h"

namespace {}  // namespace

namespace qv_updates_impl {

Target::~Target() {
    if (local >= 0) close(local);
    if (dir >= 0) close(dir);
}

int Target::open(int storefd, const char* storepath, const char* p) {
    path = p;
    std::string rel = p;
    if (storefd >= 0) {
        size_t n = strlen(storepath);
        if (rel.compare(0, n, storepath) != 0 || rel.size() <= n + 1 || rel[n] != QV_SEP) {
            QV_LOG(QV_LOG_ERROR, "%s lies outside the store %s\n", p, storepath);
            return -1;
        }
        rel = rel.substr(n + 1);
    }
    size_t slash = rel.rfind(QV_SEP);
    leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        QV_LOG(QV_LOG_ERROR, "%s names no file\n", p);
        return -1;
    }
    if (storefd >= 0) {
        dir = parent.empty() ? fcntl(storefd, F_DUPFD_CLOEXEC, 0)
                             : qv_open_beneath(storefd, parent.c_str(), O_PATH | O_DIRECTORY, 0);
    } else {
        const char* d = slash == std::string::npos ? "." : slash == 0 ? QV_SEP_STR : parent.c_str();
        dir = ::open(d, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (dir >= 0) local = openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0 || local < 0 || fstat(local, &opened) != 0) {
        QV_LOG_ERRNO(p);
        return -1;
    }
    return 0;
}

int Target::unchanged(const struct stat* recorded) const {
    struct stat open_st, named;
    if (fstat(local, &open_st) != 0 || fstatat(dir, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        QV_LOG_ERRNO(path);
        return -1;
    }
    if (open_st.st_dev != named.st_dev || open_st.st_ino != named.st_ino) {
        QV_LOG(QV_LOG_ERROR, "%s was replaced during its update\n", path);
        return -1;
    }
    if (open_st.st_size != recorded->st_size) {
        QV_LOG(QV_LOG_ERROR, "%s size changed from %lld to %lld\n", path, (long long)recorded->st_size,
               (long long)open_st.st_size);
        return -1;
    }
    if (open_st.st_mtim.tv_sec != opened.st_mtim.tv_sec || open_st.st_mtim.tv_nsec != opened.st_mtim.tv_nsec ||
        open_st.st_ctim.tv_sec != opened.st_ctim.tv_sec || open_st.st_ctim.tv_nsec != opened.st_ctim.tv_nsec) {
        QV_LOG(QV_LOG_ERROR, "%s was written during its update\n", path);
        return -1;
    }
    return 0;
}

int Output::copy_later(qv_flist* list) {
    auto job = std::make_unique<Flist>();
    qv_flist_coalesce(list, &job->l);
    // Bytes that stay where they are were copied with the whole file.
    qv_flist& l = job->l;
    int32_t n = 0;
    for (int32_t i = 0; i < l.count; i++) {
        const qv_chunkinfo& c = l.segs[i];
        if (c.offset != c.local_offset || c.offset + c.len > filled) l.segs[n++] = c;
    }
    l.count = n;
    if (n == 0) return copy_failed() ? -1 : 0;
    return queue(std::move(job), 0, 0);
}

int Output::settle() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return jobs_.empty() && !busy_; });
    return copy_rc_;
}

bool Output::copy_failed() {
    std::lock_guard<std::mutex> lk(mu_);
    return copy_rc_ != 0;
}

int Output::open() {
    used = true;
    if (fd >= 0) return 0;
    fd = qv_durable_open_at(target->dir, target->leaf.c_str(), &tmp);
    if (fd < 0) {
        QV_LOG(QV_LOG_ERROR, "Could not create temporary file for %s\n", target->path);
        return -1;
    }
    return 0;
}

int Output::finish(uint64_t size) {
    if (qv_fd_set_size(fd, (int64_t)size) != 0) {
        QV_LOG_ERRNO(shown());
        return -1;
    }
    size_ = size;
    return queue(nullptr, 0, 0, true);
}

int Output::hash_from(uint64_t from, qv_md5_ctx* ctx) {
    std::lock_guard<std::mutex> lk(mu_);
    md5_.reset(ctx);
    hashed_ = from;
    if (!md5_) return -1;
    try {
        hasher_ = std::thread([this] { hash_loop(); });
    } catch (const std::system_error&) {
        // No thread to be had: hash_result works it out itself.
    }
    return 0;
}

void Output::hash_upto(uint64_t end) {
    std::lock_guard<std::mutex> lk(mu_);
    hash_wanted_.emplace_back(end, queued_);
    cv_.notify_all();
}

namespace {

// Adds [*at, end) of `fd` to `ctx`. 0 or -1 (logged).
int hash_range(int fd, const char* name, qv_md5_ctx* ctx, uint64_t* at, uint64_t end, std::vector<unsigned char>* buf) {
    buf->resize(1 << 20);
    while (*at < end) {
        ssize_t n = pread(fd, buf->data(), (size_t)std::min<uint64_t>(buf->size(), end - *at), (off_t)*at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            QV_LOG_ERRNO(name);
            return -1;
        }
        if (qv_md5_update(ctx, buf->data(), (size_t)n) != 0) return -1;
        *at += (uint64_t)n;
    }
    return 0;
}

}  // namespace

void Output::hash_loop() {
    std::vector<unsigned char> buf;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        // The bytes asked for are there once the jobs queued before the
        // request are done.
        cv_.wait(lk, [this] { return stopping_ || (!hash_wanted_.empty() && done_ >= hash_wanted_.front().second); });
        if (stopping_) return;
        const uint64_t end = hash_wanted_.front().first;
        hash_wanted_.pop_front();
        uint64_t at = hashed_;
        int rc = 0;
        if (hash_rc_ == 0 && at < end) {
            lk.unlock();
            rc = hash_range(fd, shown(), md5_.get(), &at, end, &buf);
            lk.lock();
        }
        hashed_ = at;
        if (rc != 0) hash_rc_ = -1;
        cv_.notify_all();
    }
}

int Output::hash_result(uint64_t size, char* hex, size_t hexlen, unsigned char* md5_out) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!md5_) return -1;
    if (hasher_.joinable()) {
        cv_.wait(lk, [&] { return hash_rc_ != 0 || (hash_wanted_.empty() && hashed_ >= size); });
    } else {
        std::vector<unsigned char> buf;
        lk.unlock();
        int rc = hash_range(fd, shown(), md5_.get(), &hashed_, size, &buf);
        lk.lock();
        if (rc != 0) hash_rc_ = -1;
    }
    unsigned char md5[QV_MD5_LEN];
    if (hash_rc_ != 0 || hashed_ != size || qv_md5_final(md5_.get(), md5) != 0) return -1;
    qv_md5_to_hex(md5, hex, hexlen);
    if (md5_out) memcpy(md5_out, md5, QV_MD5_LEN);
    return 0;
}

int Output::install() {
    // The sync was queued last: once every job is done, the output's data
    // are on disk (a failed sync was logged where it ran).
    int rc = settle();
    stop_copies();
    int err = 0;
    std::string from = shown();
    if (rc == 0) {
        err = qv_durable_install_fd_at(target->dir, fd, &tmp, target->leaf.c_str());
        fd = -1;
        if (err != 0) {
            errno = err;
            QV_LOG_ERRNO(target->path);
            rc = -1;
        }
    }
    QV_LOG(rc == 0 ? QV_LOG_SYNC : QV_LOG_ERROR, "Renaming(%d) %s to %s sz=%lld\n", rc, from.c_str(), target->path,
           (long long)size_);
    if (rc == 0) {
        // The new name must last too before the file counts as received.
        // A directory its owner may not read cannot be synced.
        int d = openat(target->dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d >= 0) {
            if ((err = qv_durable_sync_dirfd(d)) != 0) {
                errno = err;
                QV_LOG_ERRNO(target->path);
                rc = -1;
            }
            close(d);
        }
    }
    return rc;
}

void Output::discard() {
    stop_copies();
    qv_durable_drop_at(target->dir, fd, &tmp);
    fd = -1;
}

int Output::run(Job& j) {
    if (j.sync) {
        int err = qv_durable_sync_fd(fd);
        if (int (*hook)(const char*) = qv_test_env_get().sync_update)
            if (int e = hook(target->path)) err = e;
        if (err == 0) return 0;
        errno = err;
        QV_LOG_ERRNO(shown());
        return -1;
    }
    if (!j.list) {
        // Only a hint: the sync before the rename is what counts.
        sync_file_range(fd, (off64_t)j.start, (off64_t)j.len, SYNC_FILE_RANGE_WRITE);
        return 0;
    }
    int infd = target->local;
    return qv_flist_copy_local(target->path, &infd, &j.list->l, fd);
}

int Output::queue(std::unique_ptr<Flist> list, uint64_t start, uint64_t len, bool sync) {
    std::unique_lock<std::mutex> lk(mu_);
    if (copy_rc_ != 0) return -1;
    jobs_.push_back(Job{std::move(list), start, len, sync});
    queued_++;
    if (!copier_.joinable()) {
        try {
            copier_ = std::thread([this] { copy_loop(); });
        } catch (const std::system_error&) {
            // No thread to be had: the copy is done here and now.
            Job j = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            int rc = run(j);
            lk.lock();
            done_++;
            if (rc != 0) copy_rc_ = -1;
            cv_.notify_all();
            return copy_rc_;
        }
    }
    cv_.notify_all();
    return 0;
}

void Output::copy_loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        Job j = std::move(jobs_.front());
        jobs_.pop_front();
        if (copy_rc_ != 0) {
            done_++;
            cv_.notify_all();
            continue;
        }
        busy_ = true;
        lk.unlock();
        int rc = run(j);
        lk.lock();
        busy_ = false;
        done_++;
        if (rc != 0) copy_rc_ = -1;
        cv_.notify_all();
    }
}

void Output::stop_copies() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopping_ = true;
        jobs_.clear();
    }
    cv_.notify_all();
    if (copier_.joinable()) copier_.join();
    if (hasher_.joinable()) hasher_.join();
}

namespace {

// Prepared temporary files alive at once, and the bytes they hold: each
// keeps a directory open and takes the room of its file on the disk until
// its delta. A file is prepared only while it fits within an eighth of the
// memory and a quarter of the room left on its disk.
constexpr int kMaxPrefilled = 64;
struct Prefilled {
    std::mutex mu;  // guards the two below
    int files = 0;
    uint64_t bytes = 0;
};
Prefilled g_prefilled;

bool reserve_prefill(int dirfd, uint64_t size) {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    struct statvfs vs;
    if (size <= QV_UPDATE_WINDOW || pages <= 0 || page <= 0 || fstatvfs(dirfd, &vs) != 0 ||
        (uint64_t)vs.f_bavail * vs.f_frsize / 4 < size)
        return false;
    std::lock_guard<std::mutex> lk(g_prefilled.mu);
    if (g_prefilled.files >= kMaxPrefilled || g_prefilled.bytes + size > (uint64_t)pages * (uint64_t)page / 8)
        return false;
    g_prefilled.files++;
    g_prefilled.bytes += size;
    return true;
}

void release_prefill(qv_update_prep* prep) {
    if (prep->reserved == 0) return;
    std::lock_guard<std::mutex> lk(g_prefilled.mu);
    g_prefilled.files--;
    g_prefilled.bytes -= prep->reserved;
    prep->reserved = 0;
}

// Copies the whole of `in` into `out` during the candidate phase, asking
// for each piece to go to disk at once: the file is expected to change, so
// its new version will be written anyway, and the sync before its rename
// then finds little left to do. 0 or -1.
int prefill(const char* path, int in, int out, uint64_t size) {
    const uint64_t piece = QV_UPDATE_WINDOW;
    for (uint64_t at = 0; at < size; at += piece) {
        Flist one;
        qv_chunkinfo c{};
        c.offset = c.local_offset = at;
        c.len = size - at < piece ? size - at : piece;
        int infd = in;
        if (qv_flist_append(&one.l, &c) != 0 || qv_flist_copy_local(path, &infd, &one.l, out) != 0) return -1;
        sync_file_range(out, (off64_t)at, (off64_t)c.len, SYNC_FILE_RANGE_WRITE);
    }
    return 0;
}

bool same_file(int a, int b) {
    struct stat x, y;
    return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

}  // namespace

void drop_prefill(qv_update_prep* prep) {
    qv_durable_drop_at(prep->dirfd, prep->fd, &prep->tmp);
    prep->fd = -1;
    release_prefill(prep);
    if (prep->dirfd >= 0) close(prep->dirfd);
    prep->dirfd = -1;
}

int Output::adopt(qv_update_prep* prep) {
    if (prep->fd < 0 || fd >= 0 || !same_file(prep->dirfd, target->dir)) return -1;
    fd = prep->fd;
    tmp = prep->tmp;
    filled = prep->filled;
    prep->fd = -1;
    prep->tmp = nullptr;
    release_prefill(prep);
    return 0;
}

}  // namespace qv_updates_impl

using namespace qv_updates_impl;

int qv_updates_prepare(int dirfd, const char* leaf, int fd, const char* path, int64_t seg_size, bool expect_change,
                       char* hex, size_t hexlen, qv_update_prep** prep, bool ahead) {
    QV_ASSERT(prep != nullptr && leaf != nullptr, "prepare");
    *prep = nullptr;
    std::unique_ptr<qv_update_prep, qv_update_prep_deleter> p(new (std::nothrow) qv_update_prep);
    struct stat st;
    if (!p || fstat(fd, &st) != 0) {
        QV_LOG_ERRNO(path);
        return -1;
    }
    // The copy runs beside the scan: both read the same bytes once from
    // the disk, and the copy is done by the time the MD5 is.
    int copy_rc = -1;
    std::thread copier;
    const uint64_t size = (uint64_t)st.st_size;
    if (expect_change && reserve_prefill(dirfd, size)) {
        p->reserved = size;
        p->dirfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        p->fd = p->dirfd >= 0 ? qv_durable_open_at(p->dirfd, leaf, &p->tmp) : -1;
        if (p->fd >= 0) {
            try {
                copier = std::thread([&] { copy_rc = prefill(path, fd, p->fd, size); });
            } catch (const std::system_error&) {
                copy_rc = -1;
            }
        }
    }
    int rc = candidate_md5(fd, path, seg_size, qv_updates_candidate_parts(ahead), hex, hexlen, &p->digests);
    if (copier.joinable()) copier.join();
    // The copy began before the digests took the file's stamp: a write in
    // between would pass later checks, so the copy is kept only when the
    // file is still as it was when the copy began.
    struct stat after;
    if (copy_rc == 0 && (fstat(fd, &after) != 0 || !same_content_stamp(after, st) ||
                         after.st_ctim.tv_sec != st.st_ctim.tv_sec || after.st_ctim.tv_nsec != st.st_ctim.tv_nsec))
        copy_rc = -1;
    if (copy_rc == 0)
        p->filled = size;
    else
        drop_prefill(p.get());
    if (rc != 0) return -1;
    *prep = p.release();
    return 0;
}

qv_update_prep* qv_updates_prep_digested(qv_wdigest* digests) {
    qv_update_prep* prep = new (std::nothrow) qv_update_prep;
    if (prep)
        prep->digests = digests;
    else
        qv_wdigest_free(digests);
    return prep;
}

void qv_update_prep_free(qv_update_prep* prep) {
    if (!prep) return;
    drop_prefill(prep);
    qv_wdigest_free(prep->digests);
    delete prep;
}
