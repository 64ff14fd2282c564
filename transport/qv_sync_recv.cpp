#include "transport/qv_sync_recv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/qv_cbuf.h"
#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_fhandle.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_regex.h"
#include "core/qv_strings.h"
#include "core/qv_threads.h"
#include "core/qv_time.h"
#include "core/qv_versions.h"
#include "core/qv_util.h"
#include "core/qv_walk.h"
#include "core/qv_windows.h"
#include "core/qv_winsec.h"
#include "transport/qv_cfgpush.h"
#include "transport/qv_crypt.h"
#include "transport/qv_gencom.h"
#include "transport/qv_post_pre.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sql.h"
#include "transport/qv_syncbody.h"
#include "transport/qv_transmsg.h"
#include "transport/qv_updates.h"
#include "transport/qvxcfg.h"

namespace {

const uint32_t kDelete = 2048;
const uint32_t kRename = 5120;
const int kDataPreamble = 16;
const uint32_t kErrorDataOk = 911;

struct FreeDelete {
    void operator()(void* p) const { free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDelete>;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset(o.fd);
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) close(fd);
        fd = f;
    }
};

void set_str(char** field, char* value) {
    free(*field);
    *field = value;
}

const struct stat* his_stat(const qv_row* r) { return reinterpret_cast<const struct stat*>(r->payload1); }
const struct stat* local_stat(const qv_row* r) { return reinterpret_cast<const struct stat*>(r->payload2); }

void set_all_status(qv_row** rows, uint32_t maxf, int value) {
    for (uint32_t i = 0; i < maxf; ++i)
        if (rows[i]) rows[i]->status = value;
}

// Steps 2 and 3 of the name mapping: what becomes of a remote name before
// it is joined to a base. False for a Windows name too short to map.
bool map_remote_name(int peer_os, const char* name, std::string* out) {
    std::string s = name ? name : "";
    if (peer_os == QV_OS_WINDOWS) {
        if (s.size() < 2) return false;
        if (s[1] == ':') s[1] = QV_SEP;
        for (char& c : s)
            if (c == '\\') c = QV_SEP;
    }
    for (char& c : s)
        if (c == ':') c = '_';
    *out = s;
    return true;
}

// Runs of the separator after the first character become one.
std::string collapse_separators(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (i < 2 || s[i] != QV_SEP || s[i - 1] != QV_SEP) out += s[i];
    return out;
}

// The name's components without empty ones and ".", joined by '/'. False
// when a component is "..".
bool normalise_rel(const std::string& name, std::string* rel) {
    rel->clear();
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find(QV_SEP, i);
        if (j == std::string::npos) j = name.size();
        std::string c = name.substr(i, j - i);
        if (c == "..") return false;
        if (!c.empty() && c != ".") {
            if (!rel->empty()) *rel += QV_SEP;
            *rel += c;
        }
        i = j + 1;
    }
    return true;
}

// The list formats of pre and post commands and of the status files are
// '|'-separated lines: a name holding '|' or a line end cannot travel in
// them and is refused where it enters.
bool fits_line_formats(const char* name) { return !strpbrk(name, "|\n\r"); }


// ---- Names beneath the store ----------------------------------------------

// The name of `path` beneath the store; false when it is not beneath it.
bool rel_of(const qv_store& store, const char* path, std::string* rel) {
    if (!path) return false;
    const size_t n = store.path.size();
    if (strncmp(path, store.path.c_str(), n) != 0) return false;
    if (path[n] == '\0') {
        rel->clear();
        return true;
    }
    if (path[n] != QV_SEP) return false;
    *rel = path + n + 1;
    return true;
}

std::string path_of(const qv_store& store, const std::string& rel) {
    return rel.empty() ? store.path : store.path + QV_SEP + rel;
}

// The directory that holds `rel`, opened beneath the store without
// following a link, and the last component. With `create`, missing
// directories are made (mode 0700). -1 with errno: ENOENT when a parent is
// missing, ELOOP or EXDEV when the way leaves the store or meets a link.
struct Parent {
    Fd dir;
    std::string leaf;
};

int open_parent(const qv_store& store, const std::string& rel, bool create, Parent* p) {
    size_t slash = rel.find_last_of(QV_SEP);
    p->leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (p->leaf.empty() || p->leaf == "." || p->leaf == "..") {
        errno = EXDEV;
        return -1;
    }
    int fd;
    if (slash == std::string::npos)
        fd = fcntl(store.fd, F_DUPFD_CLOEXEC, 0);
    else if (create)
        fd = qv_mkdirs_beneath(store.fd, rel.substr(0, slash).c_str(), 0700);
    else
        fd = qv_open_beneath(store.fd, rel.substr(0, slash).c_str(), O_PATH | O_DIRECTORY, 0);
    p->dir.reset(fd);
    return fd < 0 ? -1 : 0;
}

// What a name beneath the store is on disk.
enum class Where { Missing, Found, Refused };

// The directory of the name looked at last, kept open so that the next
// name in the same directory is looked at without walking its way again.
// Only valid while nothing beneath the store is removed or moved.
struct ParentCache {
    std::string dir;  // beneath the store
    Fd fd;
    void clear() {
        dir.clear();
        fd.reset();
    }
};

// The directory that holds `rel` as open_parent opens it, or the one
// `cache` holds when that is the same directory; a newly opened one is kept
// in the cache. Its descriptor, or -1 with errno; `leaf` receives the last
// component.
int cached_parent(const qv_store& store, const std::string& rel, ParentCache* cache, std::string* leaf) {
    size_t slash = rel.find_last_of(QV_SEP);
    std::string dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    if (cache->fd.fd >= 0 && cache->dir == dir) {
        *leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
        if (leaf->empty() || *leaf == "." || *leaf == "..") {
            errno = EXDEV;
            return -1;
        }
        return cache->fd.fd;
    }
    Parent p;
    if (open_parent(store, rel, false, &p) != 0) return -1;
    *leaf = std::move(p.leaf);
    cache->dir = std::move(dir);
    cache->fd = std::move(p.dir);
    return cache->fd.fd;
}

// Looks at `rel` without following any link. A link at the end is Refused
// unless `link_ok`; `st` receives the status when Found, *err the reason
// otherwise. With a cache, the directory of `rel` comes from it.
Where look(const qv_store& store, const std::string& rel, bool link_ok, struct stat* st, int* err,
           ParentCache* cache = nullptr) {
    *err = 0;
    Parent p;
    int dirfd = cache ? cached_parent(store, rel, cache, &p.leaf)
                      : (open_parent(store, rel, false, &p) == 0 ? p.dir.fd : -1);
    if (dirfd < 0) {
        *err = errno;
        return (errno == ENOENT || errno == ENOTDIR) ? Where::Missing : Where::Refused;
    }
    if (fstatat(dirfd, p.leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
        *err = errno;
        return (errno == ENOENT || errno == ENOTDIR) ? Where::Missing : Where::Refused;
    }
    if (S_ISLNK(st->st_mode) && !link_ok) {
        *err = ELOOP;
        return Where::Refused;
    }
    return Where::Found;
}

// A regular file (or directory) named by a row's local path, checked just
// before a path-taking helper works on it.
bool is_plain_beneath(const qv_store& store, const char* path, struct stat* st) {
    std::string rel;
    int err = 0;
    return rel_of(store, path, &rel) && !rel.empty() && look(store, rel, false, st, &err) == Where::Found;
}

// A path to `leaf` through the directory already open at `dirfd`, for the
// helpers that take a path (/proc/self/fd/<n>/<leaf>): the kernel does not
// walk the store's path again between the check and the change. Without
// /proc, `fallback`.
std::string through_dir(int dirfd, const std::string& leaf, const char* fallback) {
    static const bool have_proc_fd = access("/proc/self/fd", X_OK) == 0;
    return have_proc_fd ? "/proc/self/fd/" + std::to_string(dirfd) + QV_SEP + leaf : fallback;
}

void log_refused(const std::string& path, int err, const char* why) {
    QV_LOG(QV_LOG_ERROR, "Refused %s: %s (%s[%d])\n", path.c_str(), why, strerror(err), err);
}

// ---- One file list --------------------------------------------------------

struct Transfer {
    qv_sohandle* h = nullptr;
    const char* linkname = nullptr;
    qv_host_cfg* rcv = nullptr;
    qv_pmsg* msg = nullptr;
    int peer_os = 0;
    bool full = false;
    qv_store store;
    std::string prefix;  // "" or the peer's host name: where names land beneath the store
    qv_row** rows = nullptr;
    uint32_t maxf = 0;
    std::vector<std::string> rel;        // per fid: the local name beneath the store
    std::vector<std::string> oldrel;     // per fid: a rename's source beneath the store
    std::vector<bool> decided_failed;    // rows that failed while being decided
    // per fid: what a candidate's MD5 pass prepared for its delta
    std::vector<std::unique_ptr<qv_update_prep, qv_update_prep_deleter>> preps;
    // The directory of the last row that only looked: rows that remove,
    // move or make anything clear it first.
    ParentCache looked;

    ~Transfer() {
        if (store.fd >= 0) close(store.fd);
        qv_rows_free(rows, (int)maxf);
    }
};

// A row that failed while being decided: reported in the error list as -1.
void fail_row(Transfer& t, uint32_t fid) {
    t.rows[fid]->status = -1;
    t.decided_failed[fid] = true;
}

// The filters see a name as it lands: runs of separators as one and "."
// components left out (a backslash separates too in a Windows peer's
// names), so that no other spelling of an excluded name gets past them.
bool pass_filters(const qv_host_cfg* rcv, int peer_os, const char* name) {
    auto is_sep = [peer_os](char c) { return c == QV_SEP || (peer_os == QV_OS_WINDOWS && c == '\\'); };
    std::string spelt;
    const char* p = name;
    if (is_sep(*p)) spelt += QV_SEP;
    while (*p) {
        while (*p && is_sep(*p)) ++p;
        const char* start = p;
        while (*p && !is_sep(*p)) ++p;
        std::string c(start, (size_t)(p - start));
        if (c.empty() || c == ".") continue;
        if (!spelt.empty() && spelt.back() != QV_SEP) spelt += QV_SEP;
        spelt += c;
    }
    return qv_regex_incex(rcv->incre, rcv->exre, spelt.c_str()) == 1;
}

// Cuts the strip prefix from a text field; false when it covers the text.
bool strip_field(const char* strip, char** field) {
    if (!*field) return true;
    char* rest = qv_strip_prefix(*field, strip, 1);
    if (!rest) return false;
    set_str(field, rest);
    return true;
}

// Maps a remote name to its place beneath the store. False (logged) when
// it cannot be mapped, has a ".." component, or cannot travel in the list
// formats.
bool local_rel(const Transfer& t, const char* name, std::string* rel, const char* what) {
    std::string mapped;
    if (!map_remote_name(t.peer_os, name, &mapped)) {
        QV_LOG(QV_LOG_ERROR, "Memory allocation error for %s\n", name);
        return false;
    }
    std::string r;
    if (!normalise_rel(mapped, &r)) {
        QV_LOG(QV_LOG_ERROR, "WARNING received unacceptable file with  (..) in %s: %s\n", what, name);
        return false;
    }
    if (!fits_line_formats(name)) {
        QV_LOG(QV_LOG_ERROR, "WARNING received unacceptable file with '|' or a line end in %s: %s\n", what, name);
        return false;
    }
    *rel = t.prefix.empty() ? r : (r.empty() ? t.prefix : t.prefix + QV_SEP + r);
    return true;
}

// Removes a file or link itself, or a directory with everything in it,
// from the directory that holds it (never following a link).
int remove_beneath(const qv_store& store, const std::string& rel, int force) {
    Parent p;
    const std::string path = path_of(store, rel);
    if (open_parent(store, rel, false, &p) != 0) {
        QV_LOG_ERRNO(path.c_str());
        return -1;
    }
    return qv_remove_tree_at(p.dir.fd, p.leaf.c_str(), path.c_str(), force);
}

int rename_beneath(const qv_store& store, const std::string& from, const std::string& to) {
    Parent src, dst;
    if (open_parent(store, from, false, &src) != 0 || open_parent(store, to, true, &dst) != 0) return -1;
    return renameat(src.dir.fd, src.leaf.c_str(), dst.dir.fd, dst.leaf.c_str());
}

// Gives a directory the sender's permission bits (owner-only from a
// Windows peer), through the directory itself.
void set_dir_mode(const Transfer& t, const std::string& rel, const struct stat* his) {
    Parent p;
    Fd dir;
    if (open_parent(t.store, rel, false, &p) == 0)
        dir.reset(openat(p.dir.fd, p.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    mode_t mode = t.peer_os == QV_OS_WINDOWS ? 0700 : (his->st_mode & 07777);
    if (dir.fd < 0 || fchmod(dir.fd, mode) != 0) QV_LOG_ERRNO(path_of(t.store, rel).c_str());
}

bool copy_whole(const Transfer& t, const qv_row* r) {
    const qv_host_cfg* rcv = t.rcv;
    const int64_t size = his_stat(r)->st_size;
    return rcv->alwayscopy || (rcv->encrypt && rcv->filekey) ||
           (rcv->alwayscopysmall >= 0 && size <= rcv->alwayscopysmall) ||
           (rcv->alwayscopylarge >= 0 && size >= rcv->alwayscopylarge) ||
           t.msg->encryption == QV_ENCRYPTED_FILE_FLAG || t.full;
}

// A file that exists here and may need an update: its local status goes
// into payload2. The delta builds the new content in a temporary file
// whatever the sizes, so the local file is never cut or extended in place;
// a version or archive of it is kept first when one is due.
void add_candidate(Transfer& t, uint32_t fid, const struct stat& st, qv_fidlist* candidates) {
    qv_row* r = t.rows[fid];
    struct stat* mine = static_cast<struct stat*>(malloc(sizeof(struct stat)));
    if (!mine) {
        fail_row(t, fid);
        return;
    }
    *mine = st;
    set_str(&r->payload2, reinterpret_cast<char*>(mine));
    if (mine->st_size != his_stat(r)->st_size && r->nversions != 0) qv_sync_archive_before_update(t.rows, fid);
    candidates->push_back(fid);
}

// A rename whose source is here moves it; one whose source is missing
// goes on as a plain file. True when the row is still a rename afterwards.
bool apply_rename(Transfer& t, uint32_t fid, bool* found, struct stat* st) {
    qv_row* r = t.rows[fid];
    struct stat ost {};
    int err = 0;
    Where where = look(t.store, t.oldrel[fid], false, &ost, &err);
    if (where == Where::Found) {
        if (rename_beneath(t.store, t.oldrel[fid], t.rel[fid]) != 0) {
            r->status = errno;
            QV_LOG_ERRNO(r->filename);
            t.decided_failed[fid] = true;
            return true;
        }
        QV_LOG(QV_LOG_SYNC, "Renamed %s to %s\n", path_of(t.store, t.oldrel[fid]).c_str(), r->filename);
        *found = look(t.store, t.rel[fid], false, st, &err) == Where::Found;
        return true;
    }
    if (where == Where::Missing) {
        r->status = QV_SYNC_RENAME_MISSING;
        return false;
    }
    if (err == ELOOP || err == EXDEV) {
        log_refused(path_of(t.store, t.oldrel[fid]), err, "the rename source meets a symbolic link");
        fail_row(t, fid);
        return true;
    }
    r->status = err;
    return true;
}

// One row of the list, in fid order.
void decide(Transfer& t, uint32_t fid, qv_fidlist* missing, qv_fidlist* candidates) {
    qv_row* r = t.rows[fid];
    qv_host_cfg* rcv = t.rcv;
    set_str(&r->archivemd5, nullptr);
    bool is_rename = r->iotype == kRename && r->oldname && *r->oldname;

    if (rcv->strip && *rcv->strip) {
        if (!strip_field(rcv->strip, &r->filename)) {
            r->skip = 1;
            return;
        }
        strip_field(rcv->strip, &r->auxtext);
        if (is_rename && !strip_field(rcv->strip, &r->oldname)) {
            set_str(&r->oldname, nullptr);
            is_rename = false;
        }
    }
    r->skip = 0;
    if (qv_is_drive_root(r->filename) == 0) r->attributes = QV_FILE_ATTR_NORMAL;
    if (!pass_filters(rcv, t.peer_os, r->filename)) {
        QV_LOG(QV_LOG_EXCLUDES, "EXCLUDED: %s\n", r->filename);
        r->skip = 1;
        return;
    }
    if (is_rename) {
        if (!pass_filters(rcv, t.peer_os, r->oldname)) {
            QV_LOG(QV_LOG_EXCLUDES, "EXCLUDED RENAME FILE: %s\n", r->oldname);
            r->skip = 1;
            return;
        }
        std::string& old = t.oldrel[fid];
        bool usable = local_rel(t, r->oldname, &old, "rename file name");
        if (!usable || old == t.prefix) {
            if (usable) log_refused(r->oldname, EXDEV, "a rename source cannot be the storepath itself");
            set_str(&r->oldname, nullptr);
            fail_row(t, fid);
            return;
        }
    }
    std::string& rel = t.rel[fid];
    if (!local_rel(t, r->filename, &rel, "name")) {
        set_str(&r->filename, nullptr);
        fail_row(t, fid);
        return;
    }
    set_str(&r->filename, strdup(path_of(t.store, rel).c_str()));
    if (rcv->archive) rcv->versions = -1;
    r->nversions = rcv->versions;

    // The storepath itself (with a directory per peer, that directory) is
    // never deleted, renamed or replaced by a file; a directory row for it
    // has nothing to do.
    if (rel == t.prefix) {
        if (r->ftype == QV_KIND_DIR && r->iotype != kDelete && !is_rename) {
            QV_LOG(QV_LOG_SYNC, "Nothing to do for the storepath itself: %s\n", r->filename);
            r->skip = 1;
        } else {
            log_refused(t.store.path, EXDEV, "a row cannot delete, move or replace the storepath itself");
            fail_row(t, fid);
        }
        return;
    }

    // A file row only looks here: its directory stays as it is for the next
    // row. Any other row may change the tree, so nothing it opened is kept.
    const bool only_looks = r->ftype == QV_KIND_FILE && r->iotype != kDelete && !is_rename;
    if (!only_looks) t.looked.clear();
    struct stat st {};
    int err = 0;
    Where where = look(t.store, rel, r->iotype == kDelete, &st, &err, only_looks ? &t.looked : nullptr);
    if (where == Where::Refused) {
        log_refused(r->filename, err, "the name meets a symbolic link or leaves the storepath");
        fail_row(t, fid);
        return;
    }
    bool found = where == Where::Found;
    if (found && qv_get_take_ownership() && !S_ISLNK(st.st_mode)) qv_winsec_reset_acl(r->filename);

    if (is_rename) {
        is_rename = apply_rename(t, fid, &found, &st);
        if (r->status != 0 && r->status != QV_SYNC_RENAME_MISSING) return;
    }

    if (r->iotype == kDelete) {
        if (!rcv->deletes)
            r->skip = 1;
        else if (found && remove_beneath(t.store, rel, rcv->forcedelete) != 0)
            fail_row(t, fid);
        return;
    }

    QV_LOG(QV_LOG_SYNC, "found = %d dir=%d fid=%lu fn=%s\n", found ? 1 : 0, r->ftype == QV_KIND_DIR ? 1 : 0,
           (unsigned long)fid, r->filename);
    if (r->ftype == QV_KIND_DIR) {
        if (found && !S_ISDIR(st.st_mode)) {
            log_refused(r->filename, ENOTDIR, "a directory was sent where something else is");
            fail_row(t, fid);
        } else if (found) {
            set_dir_mode(t, rel, his_stat(r));
        } else {
            Fd dir(qv_mkdirs_beneath(t.store.fd, rel.c_str(), 0700));
            if (dir.fd < 0) {
                QV_LOG_ERRNO(r->filename);
                fail_row(t, fid);
            }
        }
        return;
    }
    if (r->ftype != QV_KIND_FILE) {
        // Other objects are left alone and get no metadata.
        r->skip = 1;
        if (!r->auxtext) {
            QV_LOG(QV_LOG_ERROR, "object type not supported: %s\n", r->filename);
            fail_row(t, fid);
        }
        return;
    }
    if (found && !S_ISREG(st.st_mode)) {
        log_refused(r->filename, EISDIR, "a file was sent where a directory or another object is");
        fail_row(t, fid);
        return;
    }
    if (found && st.st_size == 0) found = false;
    if (!found || (!is_rename && copy_whole(t, r)))
        missing->push_back(fid);
    else if (!is_rename)
        add_candidate(t, fid, st, candidates);
}

// ---- Receiving whole files -------------------------------------------------

// Files received whole are made durable in batches. A complete file waits
// in its temporary file beside its target, its write-back started while it
// arrived, until the batch is full or the phase ends; then the batch's
// files are synced together, renamed over their targets in the order they
// arrived, and the directories that received them are synced once at the
// end of the phase, before anything is reported. A target is never touched
// before its new content is durable; a broken transfer still installs the
// files that arrived whole and removes the partial one.

// Write-back of a file being received starts every this many bytes, so
// that its sync finds little left to write.
const uint64_t kWritebackStep = 8u << 20;
// A batch holds at most this many files (fewer when the descriptor limit
// is low: each waiting file and each directory holds one) and bytes (the
// room temporary copies take beside their targets).
const size_t kBatchFiles = 1024;
const uint64_t kBatchBytes = 64u << 20;

std::atomic<size_t> g_batch_files{0};  // 0: the limits above
std::atomic<uint64_t> g_batch_bytes{0};
std::atomic<int (*)(const char*)> g_dir_sync_hook{nullptr};

// Syncs run on a few threads at once: concurrent syncs share the device's
// cache flushes, where syncs one after the other each wait for their own.
const size_t kSyncThreads = 8;
const size_t kSyncsPerThread = 8;

struct SyncJob {
    const std::vector<int>* fds;
    std::vector<int>* errs;
    std::atomic<size_t> next{0};
};

void* sync_worker(void* arg) {
    SyncJob* job = static_cast<SyncJob*>(arg);
    for (size_t i; (i = job->next.fetch_add(1)) < job->fds->size();)
        (*job->errs)[i] = fsync((*job->fds)[i]) == 0 ? 0 : errno;
    return nullptr;
}

// Syncs every descriptor; errs[i] receives 0 or the reason fds[i] failed.
void sync_all(const std::vector<int>& fds, std::vector<int>* errs) {
    errs->assign(fds.size(), 0);
    SyncJob job;
    job.fds = &fds;
    job.errs = errs;
    std::vector<pthread_t> helpers;
    size_t want = std::min(kSyncThreads, fds.size() / kSyncsPerThread);
    for (size_t i = 1; i < want; ++i) {
        pthread_t tid;
        if (qv_thread_create(&tid, nullptr, sync_worker, &job) != 0) break;
        helpers.push_back(tid);
    }
    sync_worker(&job);
    for (pthread_t tid : helpers) pthread_join(tid, nullptr);
}

// A directory of the store that files land in, opened once per phase and
// readable, so that it can be synced.
struct Landing {
    Fd dir;
    bool syncable = true;             // false when only a path handle could be had
    std::vector<uint32_t> installed;  // rows renamed into it since its last sync
};

// A complete file waiting to be made durable and installed.
struct Waiting {
    uint32_t fid = 0;
    Landing* where = nullptr;
    std::string rel;  // the target beneath the store
    std::string leaf;
    CharPtr tmp;  // its name in where->dir
    Fd out;
};

// The file being received into its temporary file beside the target.
struct Incoming {
    Landing* where = nullptr;
    std::string rel;
    std::string leaf;
    Fd out;
    CharPtr tmp;
    uint64_t written = 0;  // bytes stored so far
    uint64_t flushed = 0;  // bytes whose write-back was started
    // Where the sender's next piece starts in its file. Encrypted blocks
    // stored as they came are longer than the plain bytes the sender
    // counts, so then only the order of the pieces can be checked.
    uint64_t sender_at = 0;
    bool sender_at_exact = true;
    bool started = false;  // its first data message arrived
    bool dropped = false;  // failed: its further data are read and dropped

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
    std::set<std::string> targets;  // of the waiting files
    uint64_t bytes = 0;

    Batch(const qv_store& s, qv_row** r) : store(s), rows(r) {
        struct rlimit lim {};
        rlim_t room = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
        max_files = room > 96 ? (size_t)((room - 64) / 2) : 16;
        size_t files = g_batch_files.load();
        uint64_t bytes = g_batch_bytes.load();
        max_files = std::min(max_files, files ? files : kBatchFiles);
        max_bytes = bytes ? bytes : kBatchBytes;
    }
    ~Batch() {
        for (Waiting& w : files) {
            w.out.reset();
            if (w.tmp) unlinkat(w.where->dir.fd, w.tmp.get(), 0);
        }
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
    std::vector<std::string> names;  // beneath the store, as fds
    std::vector<Fd> above;           // opened here for their sync
    std::set<std::string> ancestors;
    for (auto& [reldir, l] : b.dirs) {
        if (l->installed.empty()) continue;
        if (l->syncable) {
            fds.push_back(l->dir.fd);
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
        fds.push_back(fd);
        names.push_back(a);
    }
    sync_all(fds, &errs);
    if (int (*hook)(const char*) = g_dir_sync_hook.load())
        for (size_t i = 0; i < names.size(); ++i)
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
                for (uint32_t fid : l->installed) b.rows[fid]->status = -1;
        }
    }
    b.dirs.clear();
}

// Makes the waiting files durable, then moves them over their targets in
// the order they arrived.
void install_batch(Batch& b) {
    std::vector<int> fds, errs;
    for (const Waiting& w : b.files) fds.push_back(w.out.fd);
    sync_all(fds, &errs);
    for (size_t i = 0; i < b.files.size(); ++i) {
        Waiting& w = b.files[i];
        int err = errs[i];
        if (close(w.out.fd) != 0 && err == 0) err = errno;
        w.out.fd = -1;
        if (err != 0) {
            errno = err;
            QV_LOG_ERRNO(b.rows[w.fid]->filename);
            b.rows[w.fid]->status = -1;
            unlinkat(w.where->dir.fd, w.tmp.get(), 0);
            w.tmp.reset();
        }
    }
    for (Waiting& w : b.files) {
        if (!w.tmp) continue;
        if (renameat(w.where->dir.fd, w.tmp.get(), w.where->dir.fd, w.leaf.c_str()) != 0) {
            QV_LOG_ERRNO(b.rows[w.fid]->filename);
            b.rows[w.fid]->status = -1;
            unlinkat(w.where->dir.fd, w.tmp.get(), 0);
        } else {
            w.where->installed.push_back(w.fid);
        }
        w.tmp.reset();
    }
    b.files.clear();
    b.targets.clear();
    b.bytes = 0;
    if (b.dirs.size() >= b.max_files) sync_landings(b);
}

// The end of the phase, however it ends: what waits is installed and the
// directories are synced.
void finish_batch(Batch& b) {
    install_batch(b);
    sync_landings(b);
}

// A new file whose way passes through the target of a waiting file must
// find that target installed, as it would have been had the files been
// installed one at a time.
void install_if_in_the_way(Batch& b, const std::string& rel) {
    for (size_t slash = rel.find(QV_SEP); slash != std::string::npos; slash = rel.find(QV_SEP, slash + 1)) {
        if (b.targets.count(rel.substr(0, slash))) {
            install_batch(b);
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
    char* name = nullptr;
    int fd = qv_open_tagrot_file_at(in->where->dir.fd, in->leaf.c_str(), &name);
    if (fd < 0) return -1;
    in->out.reset(fd);
    in->tmp.reset(name);
    return 0;
}

// A complete file joins the batch with the sender's attributes; its
// write-back starts now. A full batch is installed.
void add_to_batch(Batch& b, uint32_t fid, Incoming* in) {
    qv_row* r = b.rows[fid];
    qv_fd_set_attributes(in->out.fd, QV_FILE_ATTR_NORMAL);
    if (r->attributes != QV_FILE_ATTR_INVALID) qv_fd_set_attributes(in->out.fd, r->attributes);
    if (in->written > in->flushed) sync_file_range(in->out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    Waiting w;
    w.fid = fid;
    w.where = in->where;
    w.rel = std::move(in->rel);
    w.leaf = std::move(in->leaf);
    w.tmp = std::move(in->tmp);
    w.out = std::move(in->out);
    b.targets.insert(w.rel);
    b.bytes += in->written;
    b.files.push_back(std::move(w));
    // The directories count too: those left open by earlier batches and
    // those this one opened would otherwise add up past the limit.
    if (b.files.size() >= b.max_files || b.dirs.size() >= b.max_files || b.bytes >= b.max_bytes) install_batch(b);
}

// Writes the data of one message at the end of what arrived so far,
// decrypting a file-encrypted block first when this process has the key.
int write_data(const qv_pmsg* m, uint64_t offset, uint32_t len, Incoming* in, qv_row* r) {
    const unsigned char* data = reinterpret_cast<const unsigned char*>(m->data) + kDataPreamble;
    CharPtr plain;
    int n = (int)len;
    const qv_key_iv* key = qv_sync_get_file_key();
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
    if (n > 0 && qv_write_at(data, (int64_t)in->written, n, in->out.fd) != n) {
        QV_LOG_ERRNO(r->filename);
        return -1;
    }
    in->written += (uint64_t)n;
    r->nbytes += (uint64_t)n;
    in->sender_at_exact = !as_it_came;
    in->sender_at = offset + (as_it_came ? (n > 0 ? 1 : 0) : (uint64_t)n);
    if (in->written - in->flushed >= kWritebackStep) {
        sync_file_range(in->out.fd, (off64_t)in->flushed, (off64_t)(in->written - in->flushed),
                        SYNC_FILE_RANGE_WRITE);
        in->flushed = in->written;
    }
    return 0;
}

// The exchange is broken: nothing more can be trusted to be in step.
int break_exchange(qv_row** rows, uint32_t maxf) {
    set_all_status(rows, maxf, -1);
    return -1;
}

// One data message of the file `want`. 1 when the file is complete (or
// ended by the sender), 0 when more data follow, -1 when the exchange
// broke.
int take_data(const qv_pmsg* m, uint32_t want, uint32_t maxf, Batch& b, Incoming* in) {
    qv_row** rows = b.rows;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m->data);
    const unsigned char* e = p + m->data_len;
    uint32_t fid = 0, len = 0;
    uint64_t offset = 0;
    if (!(p = qv_get_u32(p, e, &fid)) || !(p = qv_get_u64(p, e, &offset)) || !(p = qv_get_u32(p, e, &len)) ||
        len != (uint32_t)(e - p)) {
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
        QV_LOG(QV_LOG_ERROR, "Data for fid %lu while fid %lu was expected\n", (unsigned long)fid,
               (unsigned long)want);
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
            QV_LOG(QV_LOG_ERROR, "[%d] Could not create temporary file for %s\n", (int)fid, r->filename);
            r->status = -1;
            in->dropped = true;
        }
    }
    r->flag = 0;
    if (!in->dropped && (in->sender_at_exact ? offset != in->sender_at : offset < in->sender_at)) {
        QV_LOG(QV_LOG_ERROR, "Data for %s at offset %llu, expected %s%llu\n", r->filename,
               (unsigned long long)offset, in->sender_at_exact ? "" : "at least ",
               (unsigned long long)in->sender_at);
        in->dropped = true;
    }
    if (!in->dropped && write_data(m, offset, len, in, r) != 0) in->dropped = true;
    if (in->dropped) {
        r->status = -1;
        in->discard();
    }
    if (m->more != 0) return 0;
    if (!in->dropped) add_to_batch(b, fid, in);
    return 1;
}

// ---- Update candidates -----------------------------------------------------

// A candidate's own MD5, read through a descriptor opened beneath the
// store, in one pass that also prepares its delta. Null when the file is
// no regular file or cannot be read.
char* candidate_md5(Transfer& t, uint32_t fid) {
    qv_row* r = t.rows[fid];
    std::string rel;
    Parent p;
    Fd f;
    if (rel_of(t.store, r->filename, &rel) && open_parent(t.store, rel, false, &p) == 0)
        f.reset(openat(p.dir.fd, p.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (f.fd < 0 || fstat(f.fd, &st) != 0) return qv_md5_file_hex(r->filename);
    if (!S_ISREG(st.st_mode)) return nullptr;
    // A file whose time is still the sender's was most likely left as the
    // last transfer made it.
    const struct stat* his = his_stat(r);
    const bool expect_change = !his || his->st_mtim.tv_sec != st.st_mtim.tv_sec;
    char hex[QV_MD5_HEX_SIZE];
    qv_update_prep* prep = nullptr;
    if (qv_updates_prepare(p.dir.fd, p.leaf.c_str(), f.fd, r->filename, qv_seg_size(), expect_change, hex,
                           sizeof hex, &prep) != 0)
        return qv_md5_file_hex(r->filename);
    t.preps[fid].reset(prep);
    return strdup(hex);
}

// Own digests of the candidates, the sender's digests, and the files whose
// digests differ. 0, or -1 when the exchange broke.
int compare_candidates(Transfer& t, const qv_fidlist& candidates, qv_fidlist* update) {
    if (qv_sync_send_fidlist(t.h, QV_MSG_UPDATE_CANDIDATES, candidates, t.rows, t.maxf) != 0) {
        QV_LOG(QV_LOG_ERROR, "Failed to get remote file differences\n");
        return break_exchange(t.rows, t.maxf);
    }
    QV_LOG(QV_LOG_SYNC, "Will process %d update candidates\n", (int)candidates.size());
    if (candidates.empty()) return 0;

    t.preps.resize(t.maxf);
    // Each candidate is its own row and slot: they are digested side by side.
    qv_updates_in_parallel((int)candidates.size(), [&](int i) {
        const uint32_t fid = candidates[i];
        qv_row* r = t.rows[fid];
        QV_LOG(QV_LOG_SYNC, "Start md5 for %s, there are %d candidates\n", r->filename, (int)candidates.size());
        double start = qv_mono_now();
        struct stat st;
        if (r->archivemd5) {
            set_str(&r->mymd5, r->archivemd5);
            r->archivemd5 = nullptr;
        } else if (is_plain_beneath(t.store, r->filename, &st) && S_ISREG(st.st_mode)) {
            set_str(&r->mymd5, candidate_md5(t, fid));
        }
        QV_LOG(QV_LOG_SYNC, "Got md5 %s for %s, took %.6lf sec\n", r->mymd5 ? r->mymd5 : "", r->filename,
               qv_mono_now() - start);
    });
    for (uint32_t i = 0; i < t.maxf; ++i)
        if (t.rows[i]) set_str(&t.rows[i]->hismd5, nullptr);

    qv_pmsg* raw = nullptr;
    int rc = qv_recv_pmsg_timed(t.h, &raw, qv_sohandle_timeout(t.h));
    qv_pmsg_ptr m(raw);
    if (rc != 0 || !m || m->error != 0 || m->data_len == 0 || m->msg != QV_MSG_MD5_LIST) {
        QV_LOG(QV_LOG_ERROR, "Error getting a reply from sender\n");
        return break_exchange(t.rows, t.maxf);
    }
    uint32_t count = 0;
    bool ok = qv_unpack_md5_list(reinterpret_cast<const unsigned char*>(m->data), m->data_len, &count, t.maxf,
                                 t.rows) == 0 &&
              count == candidates.size();
    for (uint32_t fid : candidates) ok = ok && t.rows[fid]->hismd5 != nullptr;
    if (!ok) {
        QV_LOG(QV_LOG_ERROR, "Error unpacking file signatures\n");
        return break_exchange(t.rows, t.maxf);
    }

    QV_LOG(QV_LOG_SYNC, "ds_get_md5_updates:  count=%d\n", (int)candidates.size());
    for (uint32_t fid : candidates) {
        qv_row* r = t.rows[fid];
        if (!r->mymd5)
            r->status = -1;
        else if (strcmp(r->hismd5, r->mymd5) != 0)
            update->push_back(fid);
        else
            QV_LOG(QV_LOG_SYNC, "Files match on both sides: %s\n", r->filename);
        if (update->empty() || update->back() != fid) t.preps[fid].reset();
    }
    return 0;
}

// Versions still due, the update list and the delta over it.
int run_updates(Transfer& t, const qv_fidlist& update) {
    if (t.rcv->versions != 0) {
        struct stat st;
        for (uint32_t fid : update) {
            qv_row* r = t.rows[fid];
            if (r->nversions != 0 && !r->archivemd5 && is_plain_beneath(t.store, r->filename, &st))
                qv_sync_archive_before_update(t.rows, fid);
        }
    }
    QV_LOG(QV_LOG_SYNC, "Request list of FIDs for a count of %d files\n", (int)update.size());
    if (qv_sync_send_fidlist(t.h, QV_MSG_UPDATE_LIST, update, t.rows, t.maxf) != 0)
        return break_exchange(t.rows, t.maxf);
    qv_sync_set_list_status(update, t.rows, t.maxf, 1);
    QV_LOG(QV_LOG_SYNC, "ds_get_updates:  count=%d\n", (int)update.size());
    if (update.empty()) return 0;
    QV_LOG(QV_LOG_SYNC, "Request DS FIDs  and update chunks for a count of %d files\n", (int)update.size());
    std::vector<qv_update_prep*> preps(t.maxf, nullptr);
    for (uint32_t fid = 0; fid < t.maxf && fid < t.preps.size(); fid++) preps[fid] = t.preps[fid].get();
    return qv_update_files_ex(t.h, update.data(), (int)update.size(), t.rows, t.maxf, t.store.fd,
                              t.store.path.c_str(), preps.data());
}

// ---- Closing the list ------------------------------------------------------

// Owner, mode, attributes, ACL and times as the sender had them, through
// the directory already opened beneath the store.
// Rows come in list order, so the directory of the row before is usually
// the row's own: `dirs` keeps it open (nothing is moved or removed while
// metadata is applied).
int apply_meta_beneath(const Transfer& t, qv_row* r, ParentCache* dirs) {
    std::string rel, leaf;
    struct stat st;
    int dirfd = -1;
    if (!rel_of(t.store, r->filename, &rel) || (dirfd = cached_parent(t.store, rel, dirs, &leaf)) < 0 ||
        fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
        return 0;
    std::string path = through_dir(dirfd, leaf, r->filename);
    int rc = qv_apply_file_meta(path.c_str(), his_stat(r), r->attributes, r->acl, r->acllen, t.peer_os);
    if (rc < 0) QV_LOG(QV_LOG_ERROR, "Could not apply the metadata of %s\n", r->filename);
    return rc;
}

// The error list, then the metadata of every row that went through.
int report_and_apply(Transfer& t) {
    qv_fidlist errors;
    for (uint32_t fid = 0; fid < t.maxf; ++fid) {
        qv_row* r = t.rows[fid];
        if (!r) continue;
        if (t.decided_failed[fid]) r->status = -1;
        if (r->status != 0) errors.push_back(fid);
    }
    if (!errors.empty()) QV_LOG(QV_LOG_ERROR, "%d errors occured\n", (int)errors.size());
    int result = qv_sync_send_fidlist(t.h, QV_MSG_ERRORS, errors, t.rows, t.maxf);
    ParentCache dirs;
    for (uint32_t fid = 0; fid < t.maxf; ++fid) {
        qv_row* r = t.rows[fid];
        if (!r || r->skip || !r->filename || r->flag || r->status != 0 || r->iotype == kDelete) continue;
        int rc = apply_meta_beneath(t, r, &dirs);
        if (rc < 0) result = rc;
    }
    return result;
}

void run_script(const Transfer& t, const char* command, int wait, const char* kind, int post) {
    if (!command || !*command) return;
    char prefix[1024];
    snprintf(prefix, sizeof prefix, "%s_rcvr_%s_l_%s", kind, t.rcv->hname ? t.rcv->hname : "",
             t.linkname ? t.linkname : "");
    char* list = nullptr;
    qv_sync_write_postfiles(prefix, t.rows, (int)t.maxf, &list, post);
    qv_run_post_pre(command, wait, list);
    free(list);
}

// Where names from this peer land beneath the store: the store itself, or
// a directory named after the peer when the block asks for one.
bool peer_prefix(const qv_sohandle* h, const qv_host_cfg* rcv, std::string* prefix) {
    prefix->clear();
    if (!rcv->prefix) return true;
    for (const char* name : {h->hname, h->hip}) {
        if (name && *name && !strchr(name, QV_SEP) && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            *prefix = name;
            return true;
        }
    }
    QV_LOG(QV_LOG_ERROR, "No usable host name of the peer to store its files under\n");
    return false;
}

int open_store(const qv_host_cfg* rcv, qv_store* store) {
    if (!rcv->storepath || !*rcv->storepath) {
        QV_LOG(QV_LOG_ERROR, "Receiver %s has no storepath\n", rcv->hname ? rcv->hname : "");
        return -1;
    }
    store->path = rcv->storepath;
    while (store->path.size() > 1 && store->path.back() == QV_SEP) store->path.pop_back();
    store->fd = open(store->path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (store->fd < 0) {
        QV_LOG_ERRNO(store->path.c_str());
        return -1;
    }
    // Names are joined to the store with a separator of their own.
    if (store->path == QV_SEP_STR) store->path.clear();
    return 0;
}

}  // namespace

// ---- Names --------------------------------------------------------------

char* qv_sync_local_name(int peer_os, const qv_host_cfg* rcv, const char* base, const char* name) {
    (void)rcv;
    if (!name) return nullptr;
    if (!base) return strdup(name);
    std::string mapped;
    if (!map_remote_name(peer_os, name, &mapped)) return nullptr;
    std::string b = base;
    std::string joined = (!mapped.empty() && mapped[0] == QV_SEP) || (!b.empty() && b.back() == QV_SEP)
                             ? b + mapped
                             : b + QV_SEP + mapped;
    return strdup(collapse_separators(joined).c_str());
}

char* qv_sync_abs_local_name(int peer_os, const qv_host_cfg* rcv, const char* base, const char* text) {
    if (!text || (text[0] != '/' && text[0] != '\\')) return nullptr;
    return qv_sync_local_name(peer_os, rcv, base, text);
}

void qv_sync_set_icase(int peer_os) {
    if (getenv("QV_NO_ICASE")) return;
    qv_regex_set_icase(peer_os == QV_OS_WINDOWS);
}

// ---- Fid lists ----------------------------------------------------------

int qv_sync_send_fidlist(qv_sohandle* h, int type, const qv_fidlist& fids, qv_row** rows, uint32_t maxf) {
    const bool with_status = type == QV_MSG_ERRORS;
    std::vector<unsigned char> body(4 + fids.size() * 12 + (with_status ? fids.size() * 4 : 0));
    unsigned char* p = qv_put_u32(body.data(), (uint32_t)fids.size());
    for (uint32_t fid : fids) {
        QV_ASSERT(fid < maxf && rows[fid] != nullptr, "fid list");
        const qv_row* r = rows[fid];
        p = qv_put_u32(p, fid);
        if (!(p = qv_put_u64(p, r->payload2 ? (uint64_t)local_stat(r)->st_size : 0))) return -1;
    }
    if (with_status)
        for (uint32_t fid : fids) p = qv_put_u32(p, (uint32_t)rows[fid]->status);
    return qv_send_msg(h, type, body.data(), (uint32_t)body.size());
}

void qv_sync_set_list_status(const qv_fidlist& fids, qv_row** rows, uint32_t maxf, int value) {
    for (uint32_t fid : fids)
        if (fid < maxf && rows[fid]) rows[fid]->flag = (uint8_t)value;
}

// ---- Versions -------------------------------------------------------------

int qv_sync_archive_before_update(qv_row** rows, uint32_t fid) {
    qv_row* r = rows[fid];
    QV_ASSERT(r != nullptr && r->payload2 != nullptr && r->archivemd5 == nullptr, "archive before update");
    if (r->nversions == 0) return 0;
    std::vector<char> name(strlen(r->filename) + QV_VERSION_NAME_EXTRA + 16, '\0');
    int rc;
    if (r->nversions > 0) {
        rc = qv_version_copy(r->filename, name.data(), name.size(), r->nversions);
    } else {
        char* md5 = nullptr;
        rc = qv_archive_copy(r->filename, name.data(), name.size(), &md5);
        if (md5 && strcmp(md5, "X") != 0)
            r->archivemd5 = md5;
        else
            free(md5);
    }
    struct stat st;
    if (rc == 0 && name[0] && lstat(name.data(), &st) == 0 && S_ISREG(st.st_mode))
        qv_apply_file_meta(name.data(), local_stat(r), qv_get_file_attributes(r->filename), r->acl, r->acllen,
                           QV_OS_TYPE);
    r->nversions = 0;
    return rc;
}

// ---- Missing files -------------------------------------------------------

int qv_sync_receive_missing(qv_sohandle* h, int type, const qv_fidlist& missing, qv_row** rows, uint32_t maxf,
                            const qv_store& store) {
    Batch batch(store, rows);
    uint32_t last = 0;
    for (uint32_t want : missing) {
        Incoming in;
        for (;;) {
            qv_pmsg* raw = nullptr;
            if (qv_recv_pmsg_timed(h, &raw, qv_sohandle_timeout(h)) != 0 || !raw) {
                QV_LOG(QV_LOG_ERROR, "Remote socket timeout or other connection failure, socket timeout=%d\n",
                       qv_sohandle_timeout(h));
                qv_sohandle_close(h);
                in.discard();
                finish_batch(batch);
                return break_exchange(rows, maxf);
            }
            qv_pmsg_ptr m(raw);
            if (m->msg == QV_MSG_SKIP) {
                QV_LOG(QV_LOG_SYNC, "The sender skipped %s\n", rows[want]->filename);
                // Given up after part of it came: the file was not
                // delivered, and what is here must not get its metadata.
                if (in.started) {
                    QV_LOG(QV_LOG_ERROR, "%s was given up in the middle of its data\n", rows[want]->filename);
                    rows[want]->status = -1;
                }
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

void qv_sync_set_batch_limits_for_tests(size_t files, uint64_t bytes) {
    g_batch_files.store(files);
    g_batch_bytes.store(bytes);
}

void qv_sync_set_dir_sync_hook_for_tests(int (*hook)(const char* rel)) { g_dir_sync_hook.store(hook); }

int ds_get_missing(qv_sohandle* h, int type, const qv_fidlist& missing, qv_row** rows, uint32_t maxf,
                   const qv_store& store) {
    int rc = qv_sync_send_fidlist(h, type, missing, rows, maxf);
    if (rc != 0) return break_exchange(rows, maxf);
    qv_sync_set_list_status(missing, rows, maxf, 1);
    QV_LOG(QV_LOG_SYNC, "ds_get_missing:  count=%d\n", (int)missing.size());
    if (missing.empty()) return 0;
    return qv_sync_receive_missing(h, QV_MSG_DATA, missing, rows, maxf, store);
}

// ---- The file list ---------------------------------------------------------

int qv_sync_receive_filelist(qv_sohandle* h, const char* linkname, qv_host_cfg* rcv, qv_pmsg* msg) {
    QV_ASSERT(h != nullptr && rcv != nullptr && msg != nullptr, "receive filelist");
    Transfer t;
    t.h = h;
    t.linkname = linkname;
    t.rcv = rcv;
    t.msg = msg;
    t.full = msg->msg == QV_MSG_FILE_LIST_FULL;
    t.peer_os = msg->sender_os;

    uint32_t n = 0;
    if (qv_unpack_file_list(reinterpret_cast<const unsigned char*>(msg->data), msg->data_len, &t.rows, &t.maxf,
                            &n) != 0 ||
        !t.rows) {
        QV_LOG(QV_LOG_ERROR, "Refusing a file list that cannot be read\n");
        return -1;
    }
    if (open_store(rcv, &t.store) != 0 || !peer_prefix(h, rcv, &t.prefix)) return -1;
    t.rel.resize(t.maxf);
    t.oldrel.resize(t.maxf);
    t.decided_failed.assign(t.maxf, false);

    run_script(t, rcv->pre, rcv->prewait, "pre", 0);

    qv_fidlist missing, candidates, update;
    for (uint32_t fid = 0; fid < t.maxf; ++fid)
        if (t.rows[fid]) decide(t, fid, &missing, &candidates);
    t.looked.clear();

    QV_LOG(QV_LOG_SYNC, "Requesting missing:  count=%d\n", (int)missing.size());
    int rc = ds_get_missing(h, QV_MSG_MISSING, missing, t.rows, t.maxf, t.store);
    if (rc == 0) rc = compare_candidates(t, candidates, &update);
    if (rc == 0) rc = run_updates(t, update);
    if (rc == 0) rc = report_and_apply(t);

    run_script(t, rcv->post, rcv->postwait, "post", 1);
    return rc;
}

int qv_sync_dispatch(qv_sohandle* h, const char* linkname, qv_config* cfg, qv_link* lnk, qv_host_cfg* rcv,
                     qv_pmsg* msg) {
    QV_ASSERT(h != nullptr && msg != nullptr, "dispatch");
    (void)lnk;
    switch (msg->msg) {
    case QV_MSG_CONFIG: {
        QV_LOG(QV_LOG_INFO, "Config message from : %s:0x%X:%s\n", h->hname ? h->hname : "",
               (unsigned)ntohl(h->peer_ip), h->hip ? h->hip : "");
        int rc = qv_sync_apply_config(h, msg, cfg);
        return rc == 0 ? 1 : rc;
    }
    case QV_MSG_FILE_LIST:
    case QV_MSG_FILE_LIST_FULL:
        return qv_sync_receive_filelist(h, linkname, rcv, msg);
    case QV_MSG_END:
    case QV_MSG_STRATEGY:
        return 0;
    default:
        QV_LOG(QV_LOG_ERROR, "Bad msg %d from : %s:%lu:%s\n", msg->msg, h->hname ? h->hname : "",
               (unsigned long)ntohl(h->peer_ip), h->hip ? h->hip : "");
        qv_dump_pmsg("bad request", msg);
        return -1;
    }
}
