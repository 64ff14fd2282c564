// The receiver half's names: a remote name mapped to a local one, and
// every name kept beneath the storepath, resolved from its descriptor
// without following a symbolic link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_regex.h"
#include "core/qv_util.h"
#include "core/qv_walk.h"
#include "transport/qv_conn.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sync_recv_internal.h"
#include "transport/qvxcfg.h"

namespace qv_sync_recv_impl {

namespace {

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

}  // namespace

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

Where look(const qv_store& store, const std::string& rel, bool link_ok, struct stat* st, int* err, ParentCache* cache) {
    *err = 0;
    Parent p;
    int dirfd =
        cache ? cached_parent(store, rel, cache, &p.leaf) : (open_parent(store, rel, false, &p) == 0 ? p.dir.fd : -1);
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
bool is_plain_beneath(const qv_store& store, const char* path, struct stat* st, ParentCache* cache) {
    std::string rel;
    int err = 0;
    return rel_of(store, path, &rel) && !rel.empty() && look(store, rel, false, st, &err, cache) == Where::Found;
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

bool local_rel(const Transfer& t, const char* name, std::string* rel, const char* what) {
    std::string mapped;
    if (!map_remote_name(t.peer_os, name, &mapped)) {
        if (what) QV_LOG(QV_LOG_ERROR, "Memory allocation error for %s\n", name);
        return false;
    }
    std::string r;
    if (!normalise_rel(mapped, &r)) {
        if (what) QV_LOG(QV_LOG_ERROR, "WARNING received unacceptable file with  (..) in %s: %s\n", what, name);
        return false;
    }
    if (!fits_line_formats(name)) {
        if (what)
            QV_LOG(QV_LOG_ERROR, "WARNING received unacceptable file with '|' or a line end in %s: %s\n", what, name);
        return false;
    }
    *rel = t.prefix.empty() ? r : (r.empty() ? t.prefix : t.prefix + QV_SEP + r);
    return true;
}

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

bool peer_prefix(const qv_conn* h, const qv_host_cfg* rcv, std::string* prefix) {
    prefix->clear();
    if (!rcv->prefix) return true;
    for (const char* name : {h->so->hname, h->so->hip}) {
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

}  // namespace qv_sync_recv_impl

using namespace qv_sync_recv_impl;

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
    if (qv_getenv_set("QV_NO_ICASE")) return;
    qv_regex_set_icase(peer_os == QV_OS_WINDOWS);
}
