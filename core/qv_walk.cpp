/*
 * Lists directory trees and deletes them, recursing over open directory descriptors. The listing
 * functions put a callback into a walk_ops and pass it to walk, which checks the starting path and
 * leaves the recursion to walk_dir; a non-zero result from the callback ends the walk. Removal
 * goes through qv_remove_tree_at and remove_contents, which carry on past a failed entry and
 * remember the failure in their result. Below the starting path, system calls use a descriptor and
 * a single name, while the joined paths serve callbacks and log lines. Each level keeps its
 * directory open until its subtree is done, so a deep tree holds one descriptor per level.
 */
#include "core/qv_walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "core/platform/qv_snap_provider.h"
#include "core/qv_files.h"
#include "core/qv_list.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_strings.h"

namespace {

// Without this, "." would make a walk descend into the same directory again and ".." would lead
// it, or a removal, out of the tree.
bool skip_name(const char* n) { return n[0] == '\0' || strcmp(n, ".") == 0 || strcmp(n, "..") == 0; }

// What a walk does with each entry and with a directory it cannot list.
struct walk_ops {
    std::function<int(const std::string& path, const struct stat& st)> emit;  // -1 stops the walk
    bool lenient_open = false;  // a directory that cannot be listed gives 0
    bool progress = false;
    unsigned long count = 0;
};

// Runs for each name readdir returns, before "." and ".." are skipped, so a directory with 3 files
// adds 5 to the count. The flush is needed because a lone dot has no newline to push it out.
void tick(walk_ops* ops) {
    if (!ops->progress) return;
    ++ops->count;
    fputc('.', stdout);
    if (ops->count % 60 == 0) printf(" %lu\n", ops->count);
    fflush(stdout);
}

// The listing of the directory open at `fd` (taken over: closed, and the
// failure logged, when it cannot be listed).
DIR* open_listing(int fd, const std::string& path) {
    // On success the stream owns the descriptor and closes it with itself; on failure fdopendir
    // leaves it open, hence the close here.
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        QV_LOG_ERRNO(path.c_str());
        close(fd);
    }
    return d;
}

// Lists the directory open at `fd` (taken over); its path is `path`.
int walk_dir(int fd, const std::string& path, walk_ops* ops) {
    DIR* d = open_listing(fd, path);
    if (d == nullptr) return -1;
    DirPtr c(d);
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared on each turn so that a failed call for an earlier entry is not taken for a
        // listing error after the loop.
        errno = 0;
        struct dirent* e = readdir(d);
        if (e == nullptr) break;
        if (ops->progress) tick(ops);
        if (skip_name(e->d_name)) continue;
        struct stat st;
        // An entry that vanished since it was listed is passed over silently. A link is reported
        // as a link, so it is never descended into.
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Our own btrfs snapshots live in .qvsnap; copying them would send
        // the whole subvolume again for every snapshot.
        if (S_ISDIR(st.st_mode) && strcmp(e->d_name, QV_SNAP_DIR) == 0) continue;
        std::string child = qv_path_join(path, e->d_name);
        if (ops->emit(child, st) != 0) return -1;
        if (!S_ISDIR(st.st_mode)) continue;
        // O_NOFOLLOW covers the gap since the status call: if a link has replaced the directory,
        // the open fails instead of leaving the tree.
        int cfd = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cfd < 0) {
            QV_LOG_ERRNO(child.c_str());
            // The directory itself has already been emitted; only its contents are left out. Other
            // errors end a walk that is not lenient.
            if (errno == EACCES || ops->lenient_open) continue;
            return -1;
        }
        if (walk_dir(cfd, child, ops) != 0) return -1;
    }
    if (errno) {
        QV_LOG_ERRNO(path.c_str());
        return errno == EACCES || ops->lenient_open ? 0 : -1;
    }
    return 0;
}

// Starts a walk at `path` (followed when it is a link: the caller named it).
int walk(const char* path, walk_ops* ops, bool emit_top) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        if (path) QV_LOG_ERRNO(path);
        return -1;
    }
    // Without emit_top the caller gets only what lies beneath, so a starting path that is a plain
    // file yields no entries and still returns 0.
    if (emit_top && ops->emit(path, st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) return 0;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno) QV_LOG_ERRNO(path);
        return errno == EACCES || ops->lenient_open ? 0 : -1;
    }
    return walk_dir(fd, path, ops);
}

// Gives the owner rwx on a directory inside the tree being removed.
bool open_up(int parent_fd, const char* name) {
    struct stat st;
    if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Never through a link that took the directory's place meanwhile.
    return fchmodat(parent_fd, name, (st.st_mode & 07777) | 0700, AT_SYMLINK_NOFOLLOW) == 0;
}

// Empties the directory open at `fd`; 0 when everything in it went.
int remove_contents(int fd, const std::string& path, int force) {
    DIR* d = open_listing(fd, path);
    if (d == nullptr) return -1;
    DirPtr c(d);
    // Once set to -1 it stays so, while the loop goes on to remove whatever else it can.
    int result = 0;
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(d);
        if (e == nullptr) break;
        if (skip_name(e->d_name)) continue;
        std::string child = qv_path_join(path, e->d_name);
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            QV_LOG_ERRNO(child.c_str());
            result = -1;
            continue;
        }
        int flags = 0;
        if (S_ISDIR(st.st_mode)) {
            int cfd = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Only a permission error is worth a retry, and only once the owner bits were really
            // added: a directory of mode 0050 becomes 0750.
            if (cfd < 0 && errno == EACCES && force && open_up(dirfd(d), e->d_name))
                cfd = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (cfd < 0) {
                QV_LOG_ERRNO(child.c_str());
                result = -1;
                continue;
            }
            // The directory's own removal is tried even when its contents partly failed; it then
            // fails as not empty and is logged too.
            if (remove_contents(cfd, child, force) != 0) result = -1;
            QV_LOG(QV_LOG_DELETES, " Deleting directory %s\n", child.c_str());
            flags = AT_REMOVEDIR;
        } else {
            QV_LOG(QV_LOG_DELETES, " Unlinking %s\n", child.c_str());
        }
        if (unlinkat(dirfd(d), e->d_name, flags) != 0) {
            bool retried = false;
            if (force && (errno == EACCES || errno == EPERM)) {
                struct stat self;
                // Removing an entry needs write and search permission on the directory that holds
                // it, not on the entry, so the mode changed is that of the directory being
                // emptied: 0555 becomes 0755. Going through the open descriptor means no name is
                // looked up again.
                if (fstat(dirfd(d), &self) == 0 && fchmod(dirfd(d), (self.st_mode & 07777) | 0700) == 0)
                    retried = unlinkat(dirfd(d), e->d_name, flags) == 0;
            }
            if (!retried) {
                QV_LOG_ERRNO(child.c_str());
                result = -1;
            }
        }
    }
    if (errno) {
        QV_LOG_ERRNO(path.c_str());
        result = -1;
    }
    return result;
}

}  // namespace

// A hit counts only when it fills a whole component: in "a/../b" it has a slash on both sides,
// while "v1..2" and "..." fail one of the tests. Stepping by 2 skips no component, since a
// component starts after a slash and both skipped characters are dots.
int qv_path_has_dotdot(const char* path) {
    if (path == nullptr) return 0;
    for (const char* p = path; (p = strstr(p, "..")) != nullptr; p += 2) {
        bool starts = p == path || p[-1] == '/';
        bool ends = p[2] == '\0' || p[2] == '/';
        if (starts && ends) return 1;
    }
    return 0;
}

void qv_path_item_free(qv_path_item** item) {
    if (item == nullptr || *item == nullptr) return;
    free((*item)->path);
    free(*item);
    *item = nullptr;
}

// The list gets its own heap copy, so the caller's string may go away afterwards. Either target
// may be null.
int qv_tree_item_emit(const char* path, qv_list* list, FILE* out) {
    if (list) {
        char* copy = strdup(path);
        if (copy == nullptr) {
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return -1;
        }
        qv_list_append(list, copy);
    }
    if (out) fprintf(out, "%s\n", path);
    return 0;
}

int qv_tree_collect(const char* path, qv_list* list, FILE* out) {
    walk_ops ops;
    ops.emit = [list, out](const std::string& p, const struct stat&) {
        return qv_tree_item_emit(p.c_str(), list, out);
    };
    return walk(path, &ops, true);
}

// Passes no list, so nothing accumulates in memory. A starting path that does not exist still
// gives -1, lenient or not.
int qv_tree_print(const char* path, FILE* out) {
    walk_ops ops;
    FILE* f = out ? out : stdout;
    ops.lenient_open = true;
    ops.emit = [f](const std::string& p, const struct stat&) { return qv_tree_item_emit(p.c_str(), nullptr, f); };
    return walk(path, &ops, true);
}

FILE* qv_tree_scratch_list(const char* path, const char* dir) {
    if (path == nullptr || dir == nullptr) return nullptr;
    std::string base = qv_path_join(dir, ".qvtree");
    char* name = nullptr;
    int fd = qv_mktemp_open(base.c_str(), &name);
    if (fd < 0) {
        QV_LOG_ERRNO(base.c_str());
        free(name);
        return nullptr;
    }
    // The open descriptor keeps the file alive without a name. Doing this before the walk also
    // keeps the scratch file out of its own listing when `dir` lies inside the tree.
    unlink(name);
    free(name);
    FILE* f = fdopen(fd, "w+");
    if (f == nullptr) {
        QV_LOG_ERRNO(base.c_str());
        close(fd);
        return nullptr;
    }
    // The stream must be flushed or repositioned between writing and reading. Checking the flush
    // also catches write errors, such as a full disk, that the printing itself does not report.
    if (qv_tree_print(path, f) != 0 || fflush(f) != 0 || fseek(f, 0, SEEK_SET) != 0) {
        QV_LOG_ERRNO(path);
        fclose(f);
        return nullptr;
    }
    return f;
}

// The starting path itself is not in the list. After a -1 the items appended so far remain there
// for the caller to free.
int qv_walk_tree(const char* path, qv_list* list) {
    if (list == nullptr) return -1;
    walk_ops ops;
    ops.progress = true;
    ops.emit = [list](const std::string& p, const struct stat& st) {
        qv_path_item* item = static_cast<qv_path_item*>(calloc(1, sizeof(qv_path_item)));
        // calloc leaves the path null, so freeing the item alone is enough when either allocation
        // fails.
        if (item == nullptr || (item->path = strdup(p.c_str())) == nullptr) {
            free(item);
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return -1;
        }
        // The status is that of the entry itself, so a link to a directory is kind 2.
        item->kind = S_ISDIR(st.st_mode) ? 1 : 2;
        qv_list_append(list, item);
        return 0;
    };
    return walk(path, &ops, false);
}

int qv_remove_tree_at(int dirfd, const char* name, const char* path, int force) {
    if (name == nullptr || path == nullptr) return -1;
    // With a real descriptor the name must be one ordinary component: "", "." and "a/b" are
    // refused, as each could reach something other than a direct entry. With AT_FDCWD "a/b" is
    // accepted, but "a/../b" is not.
    if (qv_path_has_dotdot(name) ||
        (dirfd != AT_FDCWD && (*name == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0))) {
        QV_LOG(QV_LOG_ERROR, "Refusing to remove %s: it names a parent directory (..)\n", path);
        return -1;
    }
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        QV_LOG_ERRNO(path);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        QV_LOG(QV_LOG_DELETES, " Unlinking %s\n", path);
        if (unlinkat(dirfd, name, 0) != 0) {
            QV_LOG_ERRNO(path);
            return -1;
        }
        return 0;
    }
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The top directory is opened up only if the effective user owns it, a condition
    // remove_contents does not set for directories further down.
    if (fd < 0 && errno == EACCES && force && st.st_uid == geteuid() && open_up(dirfd, name))
        fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        QV_LOG_ERRNO(path);
        return -1;
    }
    int result = remove_contents(fd, path, force);
    QV_LOG(QV_LOG_DELETES, " Deleting directory %s\n", path);
    // No permission retry here, unlike inside the tree: the holding directory lies outside what is
    // being removed, so its mode is left alone.
    if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
        QV_LOG_ERRNO(path);
        result = -1;
    }
    return result;
}

int qv_remove_tree(const char* path, int force) { return qv_remove_tree_at(AT_FDCWD, path, path, force); }
