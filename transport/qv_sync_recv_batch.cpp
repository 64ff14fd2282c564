// Whole files received into durable batches: each arrives in a temporary
// file beside its target (unnamed where the file system allows, so that a
// receiver killed meanwhile leaves nothing behind), its write-back starts as
// soon as it is complete, and a batch of complete files is synced
// together and renamed over the targets in the order they arrived, on the
// writer's thread while the next files arrive; their directories are
// synced once per phase. The files of a batch are synced side by side; a
// store may choose one sync of its whole file system for large batches
// instead (QV_FS_SYNC_FILES).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/qv_cbuf.h"
#include "core/qv_digest.h"
#include "core/qv_durable.h"
#include "core/qv_fhandle.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_parallel.h"
#include "core/qv_posixmeta.h"
#include "core/qv_testctl.h"
#include "core/qv_threads.h"
#include "core/qv_util.h"
#include "core/qv_windows.h"
#include "transport/qv_conn.h"
#include "transport/qv_crypt.h"
#include "transport/qv_gencom.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sync_recv_internal.h"
#include "transport/qv_sync_recv_writers.h"
#include "transport/qv_transmsg.h"

using namespace qv_sync_recv_impl;

namespace {

const int kDataPreamble = 16;
const uint32_t kErrorDataOk = 911;

// Files received whole are made durable in batches. A complete file waits
// in its temporary file beside its target until the batch is full or the
// phase ends; meanwhile a thread of its own gives it the sender's
// attributes and starts its write-back, so that the device writes while
// the next files arrive. The full batch goes to the writer, which waits
// until that is done for every file of it and syncs them together; then
// the namer renames them over their targets in the order they arrived
// while the writer syncs the next batch and the connection's thread
// receives the batches after it. At the end of the phase the
// connection's thread waits for the writer and the namer and syncs the
// directories that received files once, before anything is reported. A target is
// never touched before its new content is durable; a broken transfer still
// installs the files that arrived whole and removes the partial one.

// Write-back of a file being received starts every this many bytes, so
// that its sync finds little left to write.
const uint64_t kWritebackStep = 8u << 20;
// Batches with the writer at most, waiting or being installed: the
// connection's thread fills the next one meanwhile.
const size_t kWriterDepth = 2;
// A batch holds at most this many files (fewer when the descriptor limit
// is low: each waiting file, in the batch being filled and in those the
// writer and the namer hold, and each directory holds one) and bytes (the
// room temporary copies take beside their targets).
const size_t kBatchFiles = 1024;
const uint64_t kBatchBytes = 64u << 20;
// Complete files go to the thread that starts their write-back in groups
// of this many (and at the end of each batch).
const size_t kStartGroup = 16;

// Syncs run on a few threads at once: concurrent syncs share the device's
// cache flushes, where syncs one after the other each wait for their own.
const size_t kSyncThreads = 16;
const size_t kSyncsPerThread = 8;

// Runs `sync` for 0 to count - 1 (sealing files, syncing directories) on
// a few threads; errs[i] receives 0 or the reason item i failed.
void sync_all(size_t count, const std::function<int(size_t)>& sync, std::vector<int>* errs) {
    errs->assign(count, 0);
    int threads = (int)std::min(kSyncThreads, std::max<size_t>(1, count / kSyncsPerThread));
    qv_parallel_for_waits((int)count, threads, [&](int i, int) { (*errs)[(size_t)i] = sync((size_t)i); });
}

// Where a batch holds at least QV_FS_SYNC_FILES ("fssyncfiles") files (or
// a phase as many directories) on the store's file system, one sync of the
// whole file system replaces their syncs one by one. Off by default (0):
// that sync also writes back whatever other programs left dirty on the
// same file system, so that a batch's cost would depend on them, while the
// syncs of a batch's own files, run side by side, share the device's cache
// flushes (on a virtual disk: 256 small files in 6 ms, 4,096 in 50 to 70
// ms, about what the file system's sync took there when nothing else
// wrote). A receiver with a store of its own may turn it on.
size_t fs_sync_min() {
    size_t min = qv_test_env_get().fs_sync_min;
    if (min) return min;
    long files = qv_setting_int("QV_FS_SYNC_FILES", "fssyncfiles", 0);
    return files > 0 ? (size_t)files : SIZE_MAX;
}

// A mark on the store's file system, taken before the files (or names) it
// is to cover were written.
struct FsMark {
    Fd fd;
    dev_t dev = 0;
};

// No mark is taken while the file system is never synced whole.
void take_mark(int dirfd, FsMark* m) {
    if (m->fd.fd < 0 && fs_sync_min() != SIZE_MAX) m->fd.reset(qv_durable_fs_mark(dirfd, &m->dev));
}

// Makes items 0 to count - 1 durable: those on the mark's file system
// (on_mark) with one sync of it where they are enough, the others, and all
// of them when that sync reports an error (to find which failed), with
// `sync_one` on the sync threads. errs[i] receives 0 or the reason item i
// failed; own[i] whether it had a sync of its own. The mark is used up
// when the file system was synced.
void make_durable(FsMark* mark, bool directories, size_t count, const std::function<bool(size_t)>& on_mark,
                  const std::function<int(size_t)>& sync_one, std::vector<int>* errs, std::vector<char>* own) {
    size_t shared = 0;
    if (mark->fd.fd >= 0)
        for (size_t i = 0; i < count; ++i) shared += on_mark(i) ? 1 : 0;
    bool covered = false;
    if (shared > 0 && shared >= fs_sync_min()) {
        // A test's double stands in for the sync itself: on a shared
        // machine that sync waits for whatever others left dirty.
        int (*hook)(bool, size_t) = qv_test_env_get().sync_fs;
        const int err = hook ? hook(directories, shared) : qv_durable_sync_fs(mark->fd.fd);
        mark->fd.reset();
        covered = err == 0;
        if (!covered)
            QV_LOG(QV_LOG_ERROR, "Syncing the store's file system failed (%s); syncing %zu items one by one\n",
                   strerror(err), shared);
    }
    std::vector<size_t> each;
    for (size_t i = 0; i < count; ++i)
        if (!covered || !on_mark(i)) each.push_back(i);
    std::vector<int> found;
    sync_all(
        each.size(), [&](size_t k) { return sync_one(each[k]); }, &found);
    errs->assign(count, 0);
    own->assign(count, 0);
    for (size_t k = 0; k < each.size(); ++k) {
        (*errs)[each[k]] = found[k];
        (*own)[each[k]] = 1;
    }
}

// A directory of the store that files land in, opened once per phase and
// readable, so that it can be synced.
struct Landing {
    Fd dir;
    dev_t dev = 0;
    bool syncable = true;             // false when only a path handle could be had
    std::vector<uint32_t> installed;  // rows renamed into it since its last sync
};

// A complete file waiting to be made durable and installed.
struct Waiting {
    uint32_t fid = 0;
    Landing* where = nullptr;
    std::string rel;  // the target beneath the store
    std::string leaf;
    CharPtr tmp;  // its name in where->dir; null for an unnamed file
    Fd out;
};

// Removes what was not installed.
void drop_all(std::vector<Waiting>& files) {
    for (Waiting& w : files) {
        w.out.reset();
        if (w.tmp) unlinkat(w.where->dir.fd, w.tmp.get(), 0);
        w.tmp.reset();
    }
    files.clear();
}

// Set once every file of a job had its write-back started.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;

    void pass() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return open; });
    }
};

// Files handed to the writer: what it installs and the rows it reports on.
// The landings they name stay open until the writer is done with them.
struct Job {
    qv_row** rows;
    std::vector<Waiting> files;
    FsMark mark;            // taken before the first of them was opened
    Gate started;           // their attributes are set and their write-back started
    std::vector<int> errs;  // as files: 0 once durable, or why its sync failed
    ~Job() { drop_all(files); }
};

// A complete file waiting for its attributes and its write-back start.
struct Completed {
    int fd;
    uint32_t attributes;
    bool meta;                   // the sender's owner, mode and times are set here
    struct stat his;             // the sender's status of it, when `meta`
    const qv_row* row;           // a POSIX peer's ACLs and attributes, its name in log lines
    qv_received_digest* record;  // told whether those were set, when kept
};

// A complete file gets the sender's attributes (and, but with ACL transfer,
// its owner, mode and times, so that they need no look at its name once it
// has one; a POSIX peer's ACLs and attributes too) and its write-back
// started at once, beside the connection's thread, so that the device
// writes while the rest of its batch arrives and the batch's sync finds
// little left.
void start_writeback(const Completed& c, int peer_os) {
    if (void (*hook)(int) = qv_test_env_get().writeback) hook(c.fd);
    if (!c.meta || qv_apply_file_meta_fd(c.fd, &c.his, peer_os) != 0)
        // Without attributes of its own a file gets those of a normal one.
        qv_fd_set_attributes(c.fd, c.attributes != QV_FILE_ATTR_INVALID ? c.attributes : QV_FILE_ATTR_NORMAL);
    const bool posix_set = !c.row->posix || qv_posix_meta_apply_fd(c.fd, c.row->posix, false, c.row->filename) == 0;
    if (c.record) c.record->meta = posix_set;
    sync_file_range(c.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// The file being received into its temporary file beside the target.
struct Incoming {
    Landing* where = nullptr;
    std::string rel;
    std::string leaf;
    Fd out;
    CharPtr tmp;           // null for an unnamed file
    uint64_t written = 0;  // bytes stored so far
    uint64_t flushed = 0;  // bytes whose write-back was started
    // Where the sender's next piece may start in its file: exactly at
    // next_lo for plain bytes; for encrypted blocks stored as they came,
    // whose plain length only their header tells within a cipher block,
    // anywhere from next_lo to next_hi. Once the last piece is in, the
    // announced length must lie there too.
    uint64_t next_lo = 0;
    uint64_t next_hi = 0;
    bool started = false;  // its first data message arrived
    bool dropped = false;  // failed: its further data are read and dropped
    int err = 0;           // the system error that dropped it (0: another reason)

    void discard() {
        out.reset();
        if (tmp) unlinkat(where->dir.fd, tmp.get(), 0);
        tmp.reset();
    }
    ~Incoming() { discard(); }
};

struct Batch {
    const qv_store& store;
    qv_row** rows;
    size_t max_files;
    uint64_t max_bytes;
    std::map<std::string, std::unique_ptr<Landing>> dirs;  // by name beneath the store
    std::vector<Waiting> files;
    FsMark mark;      // taken before the first of the files waiting here was opened
    FsMark dir_mark;  // taken before the first name its directories are to keep
    // The targets of the files waiting here and of those handed to the
    // writer since it was last waited for.
    std::set<std::string> targets;
    uint64_t bytes = 0;
    const qv_key_iv* file_key = nullptr;     // the connection's, for file-encrypted data
    qv_received_digests* digests = nullptr;  // the files each complete file was written into, when kept
    // Starts each complete file's write-back, in the order they complete;
    // it only ever holds files the batch or the writer hold. Files go to it
    // a few at a time, so that waking it costs little per file.
    std::vector<Completed> to_start;
    int peer_os = 0;
    bool meta_by_fd = false;  // owner, mode and times are set before files get their names
    Writers starter{SIZE_MAX};
    // Names the files of one batch while the writer syncs the next.
    Writers namer{1};
    // Last, so that it is done with the landings and rows before they go.
    Writers writer{kWriterDepth};

    Batch(const qv_store& s, qv_row** r) : store(s), rows(r) {
        struct rlimit lim {};
        rlim_t room = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
        max_files = room > 112 ? (size_t)((room - 64) / (kWriterDepth + 3)) : 16;
        const size_t files = qv_test_env_get().batch_files;
        const uint64_t bytes = qv_test_env_get().batch_bytes;
        max_files = std::min(max_files, files ? files : kBatchFiles);
        max_bytes = bytes ? bytes : kBatchBytes;
        take_mark(store.fd, &dir_mark);
    }
    ~Batch() {
        writer.drain();
        namer.drain();
        starter.drain();
        drop_all(files);
    }
};

// The directory `reldir` of the store (created when missing), from the
// batch's own when it has it open.
Landing* landing_for(Batch& b, const std::string& reldir) {
    auto it = b.dirs.find(reldir);
    if (it != b.dirs.end()) return it->second.get();
    int fd = reldir.empty() ? openat(b.store.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : qv_mkdirs_beneath(b.store.fd, reldir.c_str(), 0700);
    if (fd < 0 && reldir.empty() && errno == EACCES) fd = fcntl(b.store.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    auto l = std::make_unique<Landing>();
    l->dir.reset(fd);
    int flags = fcntl(fd, F_GETFL);
    l->syncable = flags >= 0 && !(flags & O_PATH);
    struct stat st;
    if (fstat(fd, &st) == 0) l->dev = st.st_dev;
    Landing* p = l.get();
    b.dirs.emplace(reldir, std::move(l));
    return p;
}

// Syncs the directories that received files, and the directories above
// them up to the store (a new directory's own entry lives in its parent),
// and closes them. A directory that could be opened only as a path (one
// its owner may not read) cannot be synced and is passed over; a failed
// sync fails the rows installed in it or beneath it, so that the sender
// sends them again.
void sync_landings(Batch& b) {
    std::vector<int> fds, errs;
    std::vector<dev_t> devs;         // as fds
    std::vector<std::string> names;  // beneath the store, as fds
    std::vector<Fd> above;           // opened here for their sync
    std::set<std::string> ancestors;
    for (auto& [reldir, l] : b.dirs) {
        if (l->installed.empty()) continue;
        if (l->syncable) {
            fds.push_back(l->dir.fd);
            devs.push_back(l->dev);
            names.push_back(reldir);
        }
        if (reldir.empty()) continue;
        for (size_t slash = reldir.find(QV_SEP); slash != std::string::npos; slash = reldir.find(QV_SEP, slash + 1))
            ancestors.insert(reldir.substr(0, slash));
        ancestors.insert(std::string());
    }
    for (const std::string& a : ancestors) {
        auto it = b.dirs.find(a);
        if (it != b.dirs.end() && !it->second->installed.empty()) continue;  // synced as a landing
        int fd = a.empty() ? openat(b.store.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : qv_open_beneath(b.store.fd, a.c_str(), O_RDONLY | O_DIRECTORY, 0);
        if (fd < 0) continue;  // not readable: cannot be synced, as above
        above.emplace_back(fd);
        struct stat st;
        fds.push_back(fd);
        devs.push_back(fstat(fd, &st) == 0 ? st.st_dev : 0);
        names.push_back(a);
    }
    std::vector<char> own;
    make_durable(
        &b.dir_mark, true, fds.size(), [&](size_t i) { return devs[i] == b.dir_mark.dev; },
        [&](size_t i) { return qv_durable_sync_dirfd(fds[i]); }, &errs, &own);
    take_mark(b.store.fd, &b.dir_mark);  // for the names installed from now on
    if (int (*hook)(const char*) = qv_test_env_get().sync_dir)
        for (size_t i = 0; i < names.size(); ++i)
            if (own[i])
                if (int e = hook(names[i].c_str())) errs[i] = e;
    for (size_t i = 0; i < names.size(); ++i) {
        if (errs[i] == 0) continue;
        errno = errs[i];
        const std::string& failed = names[i];
        QV_LOG_ERRNO(path_of(b.store, failed).c_str());
        for (auto& [reldir, l] : b.dirs) {
            bool beneath = failed.empty() || reldir == failed ||
                           (reldir.size() > failed.size() && reldir.compare(0, failed.size(), failed) == 0 &&
                            reldir[failed.size()] == QV_SEP);
            if (beneath)
                for (uint32_t fid : l->installed) b.rows[fid]->status = errs[i];
        }
    }
    b.dirs.clear();
}

// Makes the files durable once their attributes are set and their
// write-back started; *errs says which failed. Runs on the writer's
// thread.
void sync_files(Job& b) {
    b.started.wait();
    std::vector<char> own;
    make_durable(
        &b.mark, false, b.files.size(), [&](size_t i) { return b.files[i].where->dev == b.mark.dev; },
        [&](size_t i) { return qv_durable_sync_fd(b.files[i].out.fd); }, &b.errs, &own);
    if (int (*hook)(const char*) = qv_test_env_get().sync_file)
        for (size_t i = 0; i < b.files.size(); ++i)
            if (own[i])
                if (int e = hook(b.files[i].rel.c_str())) b.errs[i] = e;
}

// Moves the synced files over their targets in the order they arrived, on
// a thread of its own while the writer syncs the next batch.
void name_files(Job& b) {
    for (size_t i = 0; i < b.files.size(); ++i) {
        Waiting& w = b.files[i];
        char* tmp = w.tmp.release();
        int err = b.errs[i];
        if (err != 0) {
            qv_durable_drop_at(w.where->dir.fd, w.out.release(), &tmp);
        } else if ((err = qv_durable_install_fd_at(w.where->dir.fd, w.out.release(), &tmp, w.leaf.c_str(), true)) ==
                   0) {
            w.where->installed.push_back(w.fid);
            continue;
        }
        errno = err;
        QV_LOG_ERRNO(b.rows[w.fid]->filename);
        b.rows[w.fid]->status = err;
    }
    b.files.clear();
}

// Hands the files completed since the last call to the starter.
void start_files(Batch& b) {
    if (b.to_start.empty()) return;
    b.starter.submit([files = std::move(b.to_start), peer_os = b.peer_os] {
        for (const Completed& c : files) start_writeback(c, peer_os);
    });
    b.to_start.clear();
}

// Waits until every file handed to the writer was named (or failed).
void settle(Batch& b) {
    b.writer.drain();
    b.namer.drain();
    b.targets.clear();
}

// Hands the waiting files to the writer. When the batch's directories
// reach the limit, they are synced and closed once the writer is done.
void install_batch(Batch& b) {
    if (!b.files.empty()) {
        auto job = std::make_shared<Job>();
        job->rows = b.rows;
        job->files.swap(b.files);
        job->mark = std::move(b.mark);
        start_files(b);
        b.starter.submit([job] { job->started.pass(); });
        b.writer.submit([job, namer = &b.namer] {
            sync_files(*job);
            namer->submit([job] { name_files(*job); });
        });
    }
    b.bytes = 0;
    if (b.dirs.size() >= b.max_files) {
        settle(b);
        sync_landings(b);
    }
}

// The end of the phase, however it ends: what waits is installed and the
// directories are synced.
void finish_batch(Batch& b) {
    install_batch(b);
    settle(b);
    sync_landings(b);
}

// A new file whose way passes through the target of a waiting file must
// find that target installed, as it would have been had the files been
// installed one at a time.
void install_if_in_the_way(Batch& b, const std::string& rel) {
    for (size_t slash = rel.find(QV_SEP); slash != std::string::npos; slash = rel.find(QV_SEP, slash + 1)) {
        if (b.targets.count(rel.substr(0, slash))) {
            install_batch(b);
            settle(b);
            return;
        }
    }
}

int open_incoming(Batch& b, const char* path, Incoming* in) {
    if (!rel_of(b.store, path, &in->rel) || in->rel.empty()) {
        errno = EXDEV;
        return -1;
    }
    install_if_in_the_way(b, in->rel);
    size_t slash = in->rel.find_last_of(QV_SEP);
    in->leaf = slash == std::string::npos ? in->rel : in->rel.substr(slash + 1);
    in->where = landing_for(b, slash == std::string::npos ? std::string() : in->rel.substr(0, slash));
    if (!in->where) return -1;
    take_mark(b.store.fd, &b.mark);
    char* name = nullptr;
    int fd = qv_durable_open_at(in->where->dir.fd, in->leaf.c_str(), &name);
    if (fd < 0) return -1;
    in->out.reset(fd);
    in->tmp.reset(name);
    return 0;
}

// A complete file joins the batch; the writer gives it the sender's
// attributes. A full batch is installed.
void add_to_batch(Batch& b, uint32_t fid, Incoming* in) {
    Waiting w;
    w.fid = fid;
    w.where = in->where;
    w.rel = std::move(in->rel);
    w.leaf = std::move(in->leaf);
    w.tmp = std::move(in->tmp);
    w.out = std::move(in->out);
    b.targets.insert(w.rel);
    b.bytes += in->written;
    const qv_row* r = b.rows[fid];
    qv_received_digest* record = b.digests && fid < b.digests->size() ? &(*b.digests)[fid] : nullptr;
    Completed c{w.out.fd, r->attributes, b.meta_by_fd && his_stat(r) != nullptr, {}, r, record};
    if (c.meta) c.his = *his_stat(r);
    b.to_start.push_back(c);
    struct stat st;
    if (record && fstat(w.out.fd, &st) == 0) {
        record->dev = st.st_dev;
        record->ino = st.st_ino;
    }
    if (b.to_start.size() >= kStartGroup) start_files(b);
    b.files.push_back(std::move(w));
    // The directories count too: those left open by earlier batches and
    // those this one opened would otherwise add up past the limit.
    if (b.files.size() >= b.max_files || b.dirs.size() >= b.max_files || b.bytes >= b.max_bytes) install_batch(b);
}

// Writes the data of one message at the end of what arrived so far,
// decrypting a file-encrypted block first when the connection has the key.
int write_data(const qv_pmsg* m, uint64_t offset, uint32_t len, const qv_key_iv* key, Incoming* in, qv_row* r) {
    const unsigned char* data = reinterpret_cast<const unsigned char*>(m->data) + kDataPreamble;
    CharPtr plain;
    int n = (int)len;
    const bool as_it_came = m->encryption == QV_ENCRYPTED_FILE_FLAG && !(key && key->key);
    if (m->encryption == QV_ENCRYPTED_FILE_FLAG && !as_it_came && len > 0) {
        unsigned char* out = nullptr;
        if (qv_crypt_decrypt_block(data, (int)len, &out, &n, key->key) != 0) {
            QV_LOG(QV_LOG_ERROR, "Could not decrypt a data block of %u bytes for %s\n", len, r->filename);
            free(out);
            return -1;
        }
        plain.reset(reinterpret_cast<char*>(out));
        data = out;
    }
    uint32_t lo = (uint32_t)n, hi = (uint32_t)n;
    if (as_it_came && len > 0 && qv_crypt_block_plain_range(data, (int)len, &lo, &hi) != 0) {
        QV_LOG(QV_LOG_ERROR, "Malformed encrypted block of %u bytes for %s\n", len, r->filename);
        return -1;
    }
    if (n > 0 && qv_write_at(data, (int64_t)in->written, n, in->out.fd) != n) {
        in->err = errno ? errno : EIO;
        QV_LOG_ERRNO(r->filename);
        return -1;
    }
    in->written += (uint64_t)n;
    r->nbytes += (uint64_t)n;
    in->next_lo = offset + lo;
    in->next_hi = offset + hi;
    if (in->written - in->flushed >= kWritebackStep) {
        sync_file_range(in->out.fd, (off64_t)in->flushed, (off64_t)(in->written - in->flushed), SYNC_FILE_RANGE_WRITE);
        in->flushed = in->written;
    }
    return 0;
}

// The preamble of a data message: the file, where its bytes go, and how
// many follow (exactly the rest of the message). False when malformed.
bool data_preamble(const qv_pmsg* m, uint32_t* fid, uint64_t* offset, uint32_t* len) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m->data);
    const unsigned char* e = p + m->data_len;
    return (p = qv_get_u32(p, e, fid)) && (p = qv_get_u64(p, e, offset)) && (p = qv_get_u32(p, e, len)) &&
           *len == (uint32_t)(e - p);
}

// Whether a data message of the file being received ends it: it is its
// last, or the sender gave the file up with an error.
bool ends_file(const qv_pmsg* m) { return m->more == 0 || (m->error != 0 && m->error != kErrorDataOk); }

// One data message of the file `want`. 1 when the file is complete (or
// ended by the sender), 0 when more data follow, -1 when the exchange
// broke.
int take_data(const qv_pmsg* m, uint32_t want, uint32_t maxf, Batch& b, Incoming* in) {
    qv_row** rows = b.rows;
    uint32_t fid = 0, len = 0;
    uint64_t offset = 0;
    if (!data_preamble(m, &fid, &offset, &len)) {
        QV_LOG(QV_LOG_ERROR, "Bad data message of %u bytes for fid %lu\n", m->data_len, (unsigned long)want);
        return -1;
    }
    if (fid >= maxf || !rows[fid]) {
        QV_LOG(QV_LOG_ERROR, "bad fid %lu\n", (unsigned long)fid);
        return -1;
    }
    if (!rows[fid]->payload1) {
        QV_LOG(QV_LOG_ERROR, "Bad stat record for fid %lu\n", (unsigned long)fid);
        return -1;
    }
    // Files arrive in the order they were asked for: data for any other
    // row (one not asked for, excluded or refused) is never written.
    if (fid != want) {
        QV_LOG(QV_LOG_ERROR, "Data for fid %lu while fid %lu was expected\n", (unsigned long)fid, (unsigned long)want);
        return -1;
    }
    qv_row* r = rows[fid];
    if (m->error != 0 && m->error != kErrorDataOk) {
        QV_LOG(QV_LOG_ERROR, "Error getting: %s\n", r->filename);
        r->status = -1;
        in->discard();
        return 1;
    }
    if (!in->started) {
        in->started = true;
        if (open_incoming(b, r->filename, in) != 0) {
            in->err = errno;
            QV_LOG(QV_LOG_ERROR, "[%d] Could not create temporary file for %s: %s\n", (int)fid, r->filename,
                   strerror(in->err));
            r->status = in->err ? in->err : -1;
            in->dropped = true;
        }
    }
    r->flag = 0;
    // A POSIX peer's file with holes comes as its data regions: the next
    // piece may start anywhere past the last one, up to the file's size.
    const uint64_t size = (uint64_t)his_stat(r)->st_size;
    const bool holes = r->posix && (r->posix->flags & QV_PM_SPARSE) && m->encryption == 0;
    if (!in->dropped && (offset < in->next_lo || offset > (holes ? size : in->next_hi))) {
        QV_LOG(QV_LOG_ERROR, "Data for %s at offset %llu, expected %llu\n", r->filename, (unsigned long long)offset,
               (unsigned long long)in->next_lo);
        in->dropped = true;
    }
    if (!in->dropped && holes) in->written = offset;
    if (!in->dropped && write_data(m, offset, len, b.file_key, in, r) != 0) in->dropped = true;
    // A file is whole only at the length it was listed with: a sender that
    // ends early (or runs on) would otherwise replace a good copy.
    if (!in->dropped && m->more == 0 && (size < in->next_lo || size > in->next_hi)) {
        QV_LOG(QV_LOG_ERROR, "%s ended at %llu bytes but was listed with %llu; not installed\n", r->filename,
               (unsigned long long)in->next_lo, (unsigned long long)size);
        in->dropped = true;
    }
    // A hole at its end has no data to make the file that long.
    if (!in->dropped && m->more == 0 && holes && ftruncate(in->out.fd, (off_t)size) != 0) {
        QV_LOG_ERRNO(r->filename);
        in->dropped = true;
    }
    if (in->dropped) {
        // The system's reason travels in the error list, so that the
        // sender can tell a full disk here from a fault of the file.
        r->status = in->err ? in->err : -1;
        in->discard();
    }
    if (m->more != 0) return 0;
    if (!in->dropped) add_to_batch(b, fid, in);
    return 1;
}

// The messages of the phase, received and decoded (decrypted, inflated) on
// a thread of their own while the connection's thread creates and writes
// the files of those before them; the same thread works out each file's
// MD5 from its plain data as they pass, for the digests kept between runs. The reading stops exactly where the
// phase ends, after the message that ends its last file, so that what
// follows on the connection is read as before; and it stops early after a
// message that is not in step with the files asked for (another type, a
// malformed preamble, data for another file) or after a failed receive,
// which it hands over as it came for the connection's thread to refuse.
class ReadAhead {
  public:
    ReadAhead(qv_conn* h, int type, const qv_fidlist& missing, qv_received_digests* digests)
        : h_(h), type_(type), missing_(missing), digests_(digests) {
        try {
            thread_ = std::thread([this] { read(); });
        } catch (const std::system_error&) {
            done_ = true;  // the connection's thread reads for itself
        }
    }
    ~ReadAhead() {
        finish();
        for (Arrived& a : queue_) qv_pmsg_free(&a.m);
        for (Arrived& a : taken_) qv_pmsg_free(&a.m);
    }

    // The next message: 0 and *m, or what the receive gave.
    int next(qv_pmsg** m) {
        if (taken_.empty()) {
            std::unique_lock<std::mutex> lock(mu_);
            while (queue_.empty() && !done_) {
                taker_waits_ = true;
                have_cv_.wait(lock);
                taker_waits_ = false;
            }
            taken_.swap(queue_);
            queued_bytes_ = 0;
            if (reader_waits_) room_cv_.notify_one();
        }
        if (taken_.empty()) {
            // Everything the reading would take was taken: whatever the
            // connection's thread asks for now, it reads for itself.
            finish();
            return qv_recv_pmsg_timed(h_, m, qv_conn_timeout(h_));
        }
        Arrived a = taken_.front();
        taken_.pop_front();
        *m = a.m;
        return a.rc;
    }

    // Stops the reading (after the message it is receiving, if any); the
    // connection is the caller's alone again.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
            room_cv_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

  private:
    struct Arrived {
        qv_pmsg* m = nullptr;
        int rc = 0;
    };
    // Messages and bytes received ahead at most: as much again may wait
    // with the connection's thread, and a receiver serves many
    // connections at once. A few MiB keep both threads busy.
    static const size_t kAheadMessages = 1024;
    static const size_t kAheadBytes = 8u << 20;
    // A wait for data looks this often whether the reading should stop.
    static const int kWaitSliceMs = 200;

    // Whether `m`, received while the file `want` is due, keeps the phase
    // in step, and whether it ends that file.
    bool in_step(const qv_pmsg* m, uint32_t want, bool* ends) const {
        *ends = true;
        if (m->msg == QV_MSG_SKIP) return true;
        uint32_t fid = 0, len = 0;
        uint64_t offset = 0;
        if (m->msg != type_ || !data_preamble(m, &fid, &offset, &len) || fid != want) return false;
        *ends = ends_file(m);
        return true;
    }

    // Adds the data of `m`, a message of the file `fid`, to that file's MD5;
    // the file's last message completes it. A file given up, skipped or of
    // file-encrypted data gets none, and so does one whose pieces do not
    // follow each other from its start (a file with holes): its MD5 would
    // not be the file's.
    void digest(const qv_pmsg* m, uint32_t fid, bool ends) {
        uint32_t hisfid = 0, len = 0;
        uint64_t offset = 0;
        const bool plain = m->msg == type_ && m->encryption == 0 && (m->error == 0 || m->error == kErrorDataOk) &&
                           data_preamble(m, &hisfid, &offset, &len) && offset == digested_;
        if (!plain) {
            md5_.reset();
            spoilt_ = true;
        } else if (!spoilt_) {
            if (!md5_) md5_.reset(qv_md5_new());
            if (!md5_ || qv_md5_update(md5_.get(), m->data + kDataPreamble, len) != 0) spoilt_ = true;
            digested_ += len;
        }
        if (!ends) return;
        qv_received_digest& d = (*digests_)[fid];
        d.have = !spoilt_ && md5_ && m->more == 0 && qv_md5_final(md5_.get(), d.md5) == 0;
        clock_gettime(CLOCK_REALTIME, &d.taken);
        md5_.reset();
        spoilt_ = false;
        digested_ = 0;
    }

    // Waits for data as the connection's receive would, up to its time-out.
    bool wait_for_data() {
        if (qv_conn_pending(h_)) return true;
        const int timeout = qv_conn_timeout(h_);
        for (int waited = 0;; waited += kWaitSliceMs) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (stop_) return false;
            }
            const int r = qv_sohandle_wait(h_->so, QV_WAIT_READ, kWaitSliceMs);
            if (r > 0) return true;
            if (r < 0 || waited + kWaitSliceMs >= timeout * 1000) {
                QV_LOG(QV_LOG_ERROR, "Timed wait error: timeout=%d\n", timeout);
                return false;
            }
        }
    }

    void read() {
        size_t file = 0;
        bool go_on = true;
        while (go_on && file < missing_.size()) {
            Arrived a;
            a.rc = wait_for_data() ? qv_recv_pmsg(h_, &a.m) : -1;
            bool ends = false;
            if (a.rc != 0 || !a.m || !in_step(a.m, missing_[file], &ends)) {
                if (a.rc == 0 && !a.m) a.rc = -1;
                go_on = false;
            } else {
                if (digests_ && missing_[file] < digests_->size()) digest(a.m, missing_[file], ends);
                if (ends) ++file;
            }
            std::unique_lock<std::mutex> lock(mu_);
            if (stop_) {
                qv_pmsg_free(&a.m);
                break;
            }
            queue_.push_back(a);
            queued_bytes_ += a.m ? a.m->data_len : 0;
            if (taker_waits_) have_cv_.notify_one();
            while (!stop_ && (queue_.size() >= kAheadMessages || queued_bytes_ >= kAheadBytes)) {
                reader_waits_ = true;
                room_cv_.wait(lock);
                reader_waits_ = false;
            }
            if (stop_) break;
        }
        std::lock_guard<std::mutex> lock(mu_);
        done_ = true;
        if (taker_waits_) have_cv_.notify_one();
    }

    qv_conn* h_;
    const int type_;
    const qv_fidlist& missing_;
    qv_received_digests* digests_;                     // filled on the reading thread; read once it ended
    std::unique_ptr<qv_md5_ctx, qv_md5_deleter> md5_;  // of the file whose data pass now
    bool spoilt_ = false;                              // that file gets no digest
    uint64_t digested_ = 0;                            // its bytes in the MD5 so far
    std::mutex mu_;
    std::condition_variable have_cv_;  // the connection's thread: a message arrived, or the reading ended
    std::condition_variable room_cv_;  // the reading: there is room again, or it should stop
    std::deque<Arrived> queue_;        // received, not yet taken
    size_t queued_bytes_ = 0;
    bool taker_waits_ = false;
    bool reader_waits_ = false;
    bool done_ = false;  // the reading ended
    bool stop_ = false;
    std::deque<Arrived> taken_;  // the connection's thread's own
    std::thread thread_;
};

}  // namespace

int qv_sync_receive_missing(qv_conn* h, int type, const qv_fidlist& missing, qv_row** rows, uint32_t maxf,
                            const qv_store& store, int peer_os, qv_received_digests* digests) {
    Batch batch(store, rows);
    batch.file_key = qv_sync_get_file_key(h);
    batch.peer_os = peer_os;
    batch.meta_by_fd = !qv_get_do_acls();
    if (digests) digests->assign(maxf, qv_received_digest{});
    batch.digests = digests;
    ReadAhead ahead(h, type, missing, digests);
    uint32_t last = 0;
    for (uint32_t want : missing) {
        Incoming in;
        for (;;) {
            qv_pmsg* raw = nullptr;
            if (ahead.next(&raw) != 0 || !raw) {
                qv_pmsg_free(&raw);
                QV_LOG(QV_LOG_ERROR, "Remote socket timeout or other connection failure, socket timeout=%d\n",
                       qv_conn_timeout(h));
                ahead.finish();
                qv_conn_close(h);
                in.discard();
                finish_batch(batch);
                return break_exchange(rows, maxf);
            }
            qv_pmsg_ptr m(raw);
            if (m->msg == QV_MSG_SKIP) {
                QV_LOG(QV_LOG_SYNC, "The sender skipped %s\n", rows[want]->filename);
                // The file was not delivered: the copy here stays as it is,
                // gets no metadata, and the row fails so that the error
                // list says so.
                if (in.started)
                    QV_LOG(QV_LOG_ERROR, "%s was given up in the middle of its data\n", rows[want]->filename);
                rows[want]->status = -1;
                break;
            }
            if (m->msg != type) {
                QV_LOG(QV_LOG_ERROR, "Expected data copy but got bad msg %d\n for fid %lu", m->msg,
                       (unsigned long)last);
                in.discard();
                finish_batch(batch);
                return break_exchange(rows, maxf);
            }
            last = want;
            int rc = take_data(m.get(), want, maxf, batch, &in);
            if (rc < 0) {
                in.discard();
                finish_batch(batch);
                return break_exchange(rows, maxf);
            }
            if (rc == 1) break;
        }
    }
    finish_batch(batch);
    return 0;
}

int ds_get_missing(qv_conn* h, int type, const qv_fidlist& missing, qv_row** rows, uint32_t maxf, const qv_store& store,
                   int peer_os, qv_received_digests* digests) {
    int rc = qv_sync_send_fidlist(h, type, missing, rows, maxf);
    if (rc != 0) return break_exchange(rows, maxf);
    qv_sync_set_list_status(missing, rows, maxf, 1);
    QV_LOG(QV_LOG_SYNC, "ds_get_missing:  count=%d\n", (int)missing.size());
    if (missing.empty()) return 0;
    // The files' data may come in the sender's compressed packs.
    h->stream_ok = true;
    rc = qv_sync_receive_missing(h, QV_MSG_DATA, missing, rows, maxf, store, peer_os, digests);
    h->stream_ok = false;
    return rc;
}
