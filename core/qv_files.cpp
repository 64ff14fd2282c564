/*
 * Path, permission and file-creation helpers: directories made with their parents, files opened
 * for writing through several fallbacks, temporary names, attributes and metadata, and opens
 * confined below a directory. Where a mode stands in the way, the owner's bits are lent for one
 * operation and the saved mode is put back afterwards. Temporary files, links and replacements
 * share one naming loop, which is handed a callable that makes the entry and picks another name on
 * EEXIST. Confined names are first split into components, then resolved by openat2 or by a walk
 * from one directory descriptor to the next. Much of the control flow hangs on errno, so it is
 * saved around cleanup in many places.
 */
#include "core/qv_files.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_dirconfig.h"
#include "core/qv_list.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_strings.h"
#include "core/qv_testctl.h"
#include "core/qv_windows.h"
#include "core/qv_winsec.h"
#include "core/qvntfsacls.h"

namespace {

// Whether a descriptor is linked through its entry in /proc only: linking
// it itself (AT_EMPTY_PATH) was refused to this process, which lacks the
// capability it takes (CAP_DAC_READ_SEARCH).
std::atomic<bool> g_link_by_proc{false};

// Drops what qv_link_fd_at has learnt, so that its next call tries the direct link again.
void forget_link_refused() { g_link_by_proc.store(false); }

// Exists for its initialiser, which registers the reset function during static initialisation; the
// value itself is not read.
[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_link_refused);

bool is_root_user() { return geteuid() == 0; }

// Keeps at least one character: "/a//" gives "/a", while "/" and "///" both give "/".
std::string strip_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Gives the owner `add` bits on a path it owns; the old mode in *old.
// false when nothing was changed.
bool lend_owner_bits(const char* path, mode_t add, mode_t* old) {
    struct stat st;
    // Only the owner may change a mode. lstat looks at the name itself, so a link is turned down
    // instead of having its target's mode changed.
    if (lstat(path, &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != geteuid()) return false;
    // If the bits are there already, the mode was not the obstacle; false also tells the caller
    // that there is nothing to restore.
    if ((st.st_mode & add) == add) return false;
    *old = st.st_mode & 07777;
    // An old mode of 0444 with 0600 added becomes 0644. *old is meant for restore_mode and counts
    // only when the result is true.
    return fchmodat(AT_FDCWD, path, *old | add, AT_SYMLINK_NOFOLLOW) == 0;
}

// The operation that needed the lent bits is over by the time this runs, so a failure is logged
// and not passed on. Callers that report an earlier errno must save it first.
void restore_mode(const char* path, mode_t mode) {
    if (fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) != 0) QV_LOG_ERRNO(path);
}

// Writes n characters and a terminator, so `out` needs n + 1 bytes; n is capped at 64, the size of
// the raw buffer.
void random_text(char* out, size_t n) {
    static const char set[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char raw[64];
    if (n > sizeof raw) n = sizeof raw;
    size_t got = 0;
    while (got < n) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from what it already has.
        ssize_t r = getrandom(raw + got, n - got, 0);
        if (r > 0)
            got += (size_t)r;
        else if (errno != EINTR)
            abort();  // no randomness: never fall back to guessable names
    }
    // sizeof counts the terminator, hence the - 1 that leaves 62 characters: a raw byte of 200
    // picks index 200 % 62 = 14, the letter O.
    for (size_t i = 0; i < n; ++i) out[i] = set[raw[i] % (sizeof set - 1)];
    out[n] = '\0';
}

int random_number() {
    char t[9];
    unsigned v = 0;
    if (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v) {
        // The fallback draws on getrandom as well, through the loop that retries or aborts, and
        // folds the eight characters into one number.
        random_text(t, 8);
        for (char c : std::string(t)) v = v * 31 + (unsigned char)c;
    }
    // Clearing the top bit keeps the number from being negative, so no minus sign gets into a file
    // name.
    return (int)(v & 0x7FFFFFFF);
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". A trailing slash is not stripped first, so
// "a/b/" gives "a/b".
std::string dir_part(const std::string& path) {
    size_t s = path.find_last_of('/');
    if (s == std::string::npos) return ".";
    return s == 0 ? "/" : path.substr(0, s);
}

// Shared by the temporary-file functions: `prefix` gets a unique ending;
// `with_number` puts "_<n>" before it. With a directory descriptor other
// than AT_FDCWD, `base` is a name in that directory and the file is made
// there and nowhere else.
// Picks an unpredictable name beside `base` and has `make` make it: the
// descriptor it opened (with `opens`; 0 otherwise), or -1 with errno
// EEXIST to try another name. Stores a heap copy of the name in *name.
template <typename Make>
int name_temp_at(int dirfd, const char* base, bool with_number, const char* ending, char** name, bool opens,
                 Make make) {
    QV_ASSERT(name != nullptr, "fname");
    if (base == nullptr || *base == '\0') {
        errno = EINVAL;
        return -1;
    }
    // Each of the two fallbacks is taken once at most; when the same error comes back after that,
    // the loop gives up.
    bool made_parents = false, short_name = false;
    // Retries after a fallback use up attempts just as name collisions do.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[7];
        random_text(suffix, 6);
        std::string path;
        if (short_name) {
            // The leaf of `base` may itself be close to the length limit, so the short form leaves
            // it out. It has at most 4 + 10 + 1 + 6 = 21 characters.
            std::string leaf = ".qv_" + std::to_string(random_number()) + "_" + suffix;
            path = dirfd == AT_FDCWD ? qv_path_join(dir_part(base), leaf) : leaf;
        } else {
            path = std::string(base) + ending;
            // With base "/d/f", ending "_" and number 123 the name becomes "/d/f_123_" followed by
            // six random characters.
            if (with_number) path += std::to_string(random_number()) + "_";
            path += suffix;
        }
        int fd = make(path.c_str());
        if (fd < 0) {
            if (errno == EEXIST) continue;
            if (errno == ENAMETOOLONG && !short_name) {
                short_name = true;
                continue;
            }
            // Missing parents are made only for plain paths. With a directory descriptor the entry
            // belongs in that directory, which the caller has to provide.
            if (errno == ENOENT && !made_parents && dirfd == AT_FDCWD) {
                made_parents = true;
                if (qv_mkdirs(dir_part(path).c_str(), 0700, 1) == 0) continue;
            }
            QV_LOG(QV_LOG_ERROR, "Error opening tmp file %s, trying another way.\n", path.c_str());
            QV_LOG_ERRNO(path.c_str());
            return -1;
        }
        // *name must be null or a heap string on entry, because it is freed here. Failures before
        // this point leave it as it was.
        free(*name);
        *name = strdup(path.c_str());
        if (*name == nullptr) {
            // Without its name the caller could not find the entry again, so it is removed.
            unlinkat(dirfd, path.c_str(), 0);
            // Without `opens` the value is only a status, and closing it could shut descriptor 0.
            if (opens) close(fd);
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    QV_LOG_ERRNO(base);
    return -1;
}

int open_temp_at(int dirfd, const char* base, bool with_number, const char* ending, char** name) {
    return name_temp_at(dirfd, base, with_number, ending, name, true, [dirfd](const char* path) {
        // O_EXCL fails with EEXIST on an existing name, links included, and that errno sends
        // name_temp_at on to another name.
        int fd = openat(dirfd, path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The umask may have taken bits away; owner read-write is what the
        // writers need, and nobody else gets anything.
        if (fd >= 0 && fchmod(fd, 0600) != 0) {
            int err = errno;
            QV_LOG_ERRNO(path);
            unlinkat(dirfd, path, 0);
            close(fd);
            // EEXIST means "try another name" to name_temp_at, so it must not leak out of a failed
            // fchmod; EPERM ends the attempt instead.
            errno = err == EEXIST ? EPERM : err;
            return -1;
        }
        return fd;
    });
}

// Makes the missing prefixes from left to right: "/a/b/c" tries "/a", "/a/b" and then "/a/b/c".
// With `create` 0 nothing is made and the result is 0 whether the directory exists or not.
// `drive_variant` changes only the level and wording of the log.
int mkdirs_impl(const char* path, int mode, int create, bool drive_variant) {
    if (path == nullptr) return -1;
    struct stat st;
    if ((stat(path, &st) == 0 && S_ISDIR(st.st_mode)) || create == 0) return 0;
    std::string p = path;
    // The search starts behind the first character, so a leading slash does not yield an empty
    // prefix.
    size_t pos = 1;
    for (;;) {
        size_t slash = p.find('/', pos);
        std::string prefix = slash == std::string::npos ? p : p.substr(0, slash);
        if (!prefix.empty() && stat(prefix.c_str(), &st) != 0) {
            // EEXIST is accepted because another process may have made the directory between the
            // stat and the mkdir.
            if (mkdir(prefix.c_str(), (mode_t)mode) != 0 && errno != EEXIST) {
                int e = errno;
                // A second look after the failure: if the prefix is there by now, the walk goes on
                // in spite of the error.
                if (stat(prefix.c_str(), &st) != 0) {
                    if (drive_variant)
                        QV_LOG(QV_LOG_DEBUG, "Can't make directory [%s] : %s\n", prefix.c_str(), strerror(e));
                    else
                        QV_LOG(QV_LOG_ERROR, "Could not make directory [%s] : error %d : %s\n", prefix.c_str(), e,
                               strerror(e));
                    errno = e;
                    return -1;
                }
            }
        }
        if (slash == std::string::npos) break;
        // Jumps over a run of slashes; when only slashes are left, the last prefix has been dealt
        // with.
        pos = p.find_first_not_of('/', slash);
        if (pos == std::string::npos) break;
    }
    return 0;
}

// Lexical parent: "/" for "/a", NULL for "/" and for a bare name.
bool parent_of(const std::string& path, std::string* parent) {
    std::string p = strip_trailing_slashes(path);
    size_t s = p.find_last_of('/');
    if (s == std::string::npos || p == "/") return false;
    // Steps back over doubled slashes: "/a//b" has the parent "/a". For "/b" nothing is left of
    // the slash, which gives "/".
    size_t e = p.find_last_not_of('/', s);
    *parent = e == std::string::npos ? "/" : p.substr(0, e + 1);
    return true;
}

}  // namespace

// With `st` given, no system call is made and `path` is not looked at. A status from lstat makes a
// link QV_KIND_OTHER, while the stat done here follows it.
int qv_file_kind(const char* path, const struct stat* st) {
    struct stat own;
    if (st == nullptr) {
        QV_ASSERT(path != nullptr, "fname");
        if (stat(path, &own) != 0) {
            if (errno) QV_LOG_ERRNO(path);
            return -1;
        }
        st = &own;
    }
    if (S_ISDIR(st->st_mode)) return QV_KIND_DIR;
    if (S_ISREG(st->st_mode)) return QV_KIND_FILE;
    return QV_KIND_OTHER;
}

const char* qv_file_type_name(mode_t mode) {
    if (S_ISREG(mode)) return "regular file";
    if (S_ISDIR(mode)) return "directory";
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISBLK(mode)) return "block device";
    if (S_ISCHR(mode)) return "character device";
    return "file of an unknown type";
}

// Three results, so compare with 1: the -1 for a null path or a failed stat would pass a plain
// truth test. Links are followed.
int qv_is_dir(const char* path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

// Returns 0 when the directory exists and -1 when it does not, unlike qv_is_dir and
// qv_file_exists.
int qv_dir_exists(const char* path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0 || !S_ISDIR(st.st_mode) || access(path, F_OK) != 0) return -1;
    return 0;
}

int qv_file_exists(const char* path) {
    struct stat st;
    // Only ENOENT counts as absent. A path that cannot be examined, for instance below a directory
    // without search permission, is reported as existing.
    return stat(path, &st) != 0 && errno == ENOENT ? 0 : 1;
}

int qv_can_read(const char* path, int flag) {
    // Read-only attributes never block reading on Linux, so the flag has
    // nothing to clear.
    (void)flag;
    // 0 means readable. access judges by the real user id, whereas an open goes by the effective
    // one.
    return path && access(path, R_OK) == 0 ? 0 : -1;
}

// A path that is a directory comes back whole; otherwise the last component is cut off, so "/a/f"
// gives "/a" and "/f" gives "/". A bare name has nothing to cut and is returned unchanged. The
// caller frees the result.
char* qv_dir_of(const char* path) {
    if (path == nullptr) return nullptr;
    if (qv_is_dir(path) == 1) return strdup(path);
    const char* s = strrchr(path, '/');
    if (s == nullptr) return strdup(path);
    return strndup(path, s == path ? 1 : (size_t)(s - path));
}

// Works on the text alone, so the path need not exist. Null stands for "no parent" as well as for
// a failed allocation; the caller frees the result.
char* qv_parent_dir(const char* path) {
    std::string parent;
    if (path == nullptr || !parent_of(path, &parent)) return nullptr;
    char* r = strdup(parent.c_str());
    if (r == nullptr) QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
    return r;
}

// Resolves names by text only: "x/../y" in the directory "/w" gives "/w/y". Links are not read, so
// "/a/link/.." is "/a" wherever the link points, and the path need not exist.
int qv_full_path_text(const char* path, std::string* out) {
    if (path == nullptr || out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string in = path;
    if (in.empty() || in[0] != '/') {
        // getcwd with no buffer allocates what the path needs, however long.
        CharPtr cwd(getcwd(nullptr, 0));
        if (!cwd) return -1;
        in = std::string(cwd.get()) + "/" + in;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < in.size()) {
        size_t j = in.find('/', i);
        if (j == std::string::npos) j = in.size();
        std::string c = in.substr(i, j - i);
        if (c == "..") {
            // ".." at the top stays at the top, as it does in the file system: "/../a" gives "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j + 1;
    }
    out->clear();
    for (const std::string& c : parts) *out += "/" + c;
    if (out->empty()) *out = "/";
    return 0;
}

int qv_full_path(const char* path, char* buf, size_t size) {
    if (path == nullptr || buf == nullptr || size == 0) return -1;
    std::string out;
    if (qv_full_path_text(path, &out) != 0) {
        perror(path);
        return -1;
    }
    // The terminator needs a byte too: a path of 10 characters takes a buffer of 11. A longer one
    // is refused, not cut.
    if (out.size() >= size) {
        errno = ENAMETOOLONG;
        perror(path);
        return -1;
    }
    memcpy(buf, out.c_str(), out.size() + 1);
    return 0;
}

int qv_mkdirs(const char* path, int mode, int create) { return mkdirs_impl(path, mode, create, false); }

int qv_mkdirs_drive(const char* path, int mode, int uid, int gid, int create) {
    (void)uid;
    (void)gid;
    return mkdirs_impl(path, mode, create, true);
}

int qv_mkdirs_for(const char* file_path, int mode) {
    if (file_path == nullptr) return -1;
    // A bare name lies in the current directory, so there is nothing to make.
    if (strchr(file_path, '/') == nullptr) return 0;
    return qv_mkdirs(dir_part(file_path).c_str(), mode, 1);
}

int qv_dirconfig_create_dirs(const qv_dirconfig* d) {
    if (d == nullptr) return -1;
    const char* dirs[] = {d->datadir, d->tmpdir, d->etcdir, d->vardir, d->logdir, d->metadir, d->rtjournaldir};
    // A failure is remembered but does not stop the loop, so the remaining directories are still
    // made.
    int result = 0;
    for (const char* dir : dirs) {
        if (dir && access(dir, F_OK) != 0 && qv_mkdirs(dir, 0700, 1) != 0) result = -1;
    }
    if (d->postdir && access(d->postdir, F_OK) != 0) {
        if (qv_mkdirs(d->postdir, 0700, 1) != 0)
            result = -1;
        else if (qv_mkdirs(qv_path_join(d->postdir, "postfiles").c_str(), 0700, 1) != 0)
            result = -1;
    }
    return result;
}

// Records one path and one status for each level from `path` up to `base`: "/b/x/y" with base "/b"
// gives "/b/x/y", "/b/x" and "/b". Entries in the two lists belong together by position only. Both
// lists are initialised here, so they must not hold entries on entry.
int qv_save_parent_modes(const char* path, const char* base, qv_list* paths, qv_list* stats) {
    qv_list_init(paths);
    qv_list_init(stats);
    if (path == nullptr || base == nullptr) return -1;
    std::string b = strip_trailing_slashes(base), cur = strip_trailing_slashes(path);
    // The character behind the base has to be a slash, or "/data2" would pass for a path under
    // "/data"; the base "/" already ends in one. A path outside the base gives 0 and empty lists.
    if (!(cur == b || (cur.compare(0, b.size(), b) == 0 && (b == "/" || cur[b.size()] == '/')))) return 0;
    for (;;) {
        char* copy = strdup(cur.c_str());
        if (copy == nullptr) {
            QV_LOG(QV_LOG_ERROR, "Memory allocation error\n");
            return -1;
        }
        // A record with mode 0 stands for "no status" (lists hold no NULL).
        struct stat* st = static_cast<struct stat*>(calloc(1, sizeof(struct stat)));
        if (st == nullptr) {
            free(copy);
            QV_LOG(QV_LOG_ERROR, "Memory allocation error for sb\n");
            return -1;
        }
        // Levels that do not exist yet, links and plain files all get the zeroed record, which
        // qv_loosen_parent_modes leaves alone.
        if (lstat(cur.c_str(), st) != 0 || !S_ISDIR(st->st_mode)) memset(st, 0, sizeof *st);
        qv_list_append(paths, copy);
        qv_list_append(stats, st);
        if (cur == b) break;
        std::string parent;
        if (!parent_of(cur, &parent)) break;
        cur = parent;
    }
    return 0;
}

// Empties the first pair of lists. Entries whose mode was changed move to the second pair together
// with their old status, and the others are freed, so qv_restore_parent_modes touches only what
// was changed here.
int qv_loosen_parent_modes(int mode, qv_list* paths, qv_list* stats, qv_list* rpaths, qv_list* rstats) {
    QV_ASSERT(paths != nullptr, "oflist");
    QV_ASSERT(stats != nullptr, "omlist");
    QV_ASSERT(rpaths != nullptr, "xflist");
    QV_ASSERT(rstats != nullptr, "xmlist");
    qv_list_init(rpaths);
    qv_list_init(rstats);
    for (;;) {
        // The lists are popped in step, since position alone ties a path to its status.
        char* p = static_cast<char*>(qv_list_pop(paths));
        struct stat* st = static_cast<struct stat*>(qv_list_pop(stats));
        if (p == nullptr && st == nullptr) break;
        QV_ASSERT(p != nullptr, "pd");
        // Only the owner's bits are added; nobody else gains anything, and
        // nothing is taken away from others while the path is loosened.
        if (st && st->st_mode != 0 && st->st_uid == geteuid() &&
            fchmodat(AT_FDCWD, p, (st->st_mode & 07777) | (mode_t)(mode & 0700), AT_SYMLINK_NOFOLLOW) == 0) {
            qv_list_append(rpaths, p);
            qv_list_append(rstats, st);
        } else {
            free(st);
            free(p);
        }
    }
    return 0;
}

// Uses up the lists filled by qv_loosen_parent_modes: each mode is put back, then the path and the
// status are freed.
int qv_restore_parent_modes(qv_list* rpaths, qv_list* rstats) {
    for (;;) {
        char* p = static_cast<char*>(qv_list_pop(rpaths));
        struct stat* st = static_cast<struct stat*>(qv_list_pop(rstats));
        if (p == nullptr) break;
        if (st) restore_mode(p, st->st_mode & 07777);
        free(p);
        free(st);
    }
    return 0;
}

int qv_mkdirs_forced(const char* path, int mode, int create, const char* base) {
    if (path == nullptr) return -1;
    if (create == 0 || qv_is_dir(path) == 1) return 0;
    // Mode bits do not normally hold root back, and without a base there is no limit to how far up
    // modes may be changed, so both cases skip the loosening.
    if (base == nullptr || is_root_user()) return qv_mkdirs(path, mode, create);
    qv_list paths, stats, rpaths, rstats;
    qv_save_parent_modes(path, base, &paths, &stats);
    qv_loosen_parent_modes(0700, &paths, &stats, &rpaths, &rstats);
    // The result is kept while the modes are put back, which happens whether the directories could
    // be made or not.
    int r = qv_mkdirs(path, mode, create);
    qv_restore_parent_modes(&rpaths, &rstats);
    return r;
}

// Tries in turn a plain open, the backup open, an open with owner bits lent on the file, one with
// bits lent on its directory, and last one after the owner has been reset. *outfd is set on
// success only; a value above 0 on entry counts as already open.
int qv_open_for_write(int* outfd, const char* path, int mode, int create_parents) {
    QV_ASSERT(outfd != nullptr, "outfd");
    if (*outfd > 0) return 0;
    if (path == nullptr) return -1;
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    std::string dir = dir_part(path);
    struct stat st;
    if (create_parents && stat(dir.c_str(), &st) != 0 && errno == ENOENT) qv_mkdirs(dir.c_str(), 0700, 1);

    int fd = open(path, flags, (mode_t)mode);
    int last_err = errno;
    if (fd < 0) {
        fd = qv_open_backup_rw(path, &last_err);
        if (last_err == ENOENT) last_err = errno;
    }
    int file_err = 0, dir_err = 0;
    if (fd < 0 && !is_root_user()) {
        mode_t old;
        if (lend_owner_bits(path, 0600, &old)) {
            fd = open(path, flags, (mode_t)mode);
            file_err = fd < 0 ? errno : 0;
            if (fd < 0) last_err = errno;
            // Access is checked when the file is opened, so the descriptor stays writable after
            // the lent bits are taken back.
            restore_mode(path, old);
        }
    }
    if (fd < 0 && !is_root_user()) {
        mode_t old;
        // Creating an entry takes write and search permission on the directory, hence 0300.
        if (lend_owner_bits(dir.c_str(), 0300, &old)) {
            fd = open(path, flags, (mode_t)mode);
            dir_err = fd < 0 ? errno : 0;
            if (fd < 0) last_err = errno;
            restore_mode(dir.c_str(), old);
        }
    }
    if (fd < 0 && last_err == EACCES && qv_has_capability(CAP_CHOWN)) {
        // A file of another account: make it ours (owner-only), as the
        // receiver replaces its content anyway. Its directory is left alone.
        if (qv_winsec_reset_admin_acl(path)) fd = open(path, flags, (mode_t)mode);
        if (fd < 0) last_err = errno;
    }
    if (fd < 0) {
        // Logging can change errno, so the error meant for the caller is set aside and put back
        // last.
        int e = last_err;
        if (file_err) {
            errno = file_err;
            QV_LOG_ERRNO(path);
        }
        if (dir_err) {
            errno = dir_err;
            QV_LOG_ERRNO(path);
        }
        QV_LOG(QV_LOG_ERROR,
               "Exhausted all retries to open file, check permissions on the source and destination[%s] \n", path);
        errno = e;
        return -1;
    }
    *outfd = fd;
    return 0;
}

int qv_open_tagrot_file(const char* base, char** name) {
    return open_temp_at(AT_FDCWD, base, false, "_tmp_brindlecot_tagrot_", name);
}

// The leaf must be a single component: a slash would let the name lead into another directory than
// `dirfd`.
int qv_open_tagrot_file_at(int dirfd, const char* leaf, char** name) {
    if (leaf == nullptr || strchr(leaf, '/') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    return open_temp_at(dirfd, leaf, false, "_tmp_brindlecot_tagrot_", name);
}

// Makes no new file but gives the one behind `fd` a temporary name; the descriptor stays the
// caller's. Returns 0, not a descriptor.
int qv_link_tagrot_file_at(int dirfd, const char* leaf, int fd, char** name) {
    if (leaf == nullptr || strchr(leaf, '/') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    return name_temp_at(dirfd, leaf, false, "_tmp_brindlecot_tagrot_", name, false,
                        [&](const char* path) { return qv_link_fd_at(fd, dirfd, path); });
}

// `make` creates an entry of whatever kind under the temporary name. It must return a negative
// value on failure, and with errno EEXIST it is called again with another name.
int qv_replace_at(int dirfd, const char* leaf, const std::function<int(const char* tmp)>& make) {
    if (leaf == nullptr || *leaf == '\0' || strchr(leaf, '/') != nullptr) {
        errno = EINVAL;
        return -1;
    }
    char* tmp = nullptr;
    if (name_temp_at(dirfd, leaf, false, "_tmp_brindlecot_tagrot_", &tmp, false, make) < 0) return -1;
    // Both names are in the same directory, so the rename swaps the entry in one step: others see
    // the old one or the new one, with no gap between.
    int rc = renameat(dirfd, tmp, dirfd, leaf);
    int err = errno;
    if (rc != 0) unlinkat(dirfd, tmp, 0);
    free(tmp);
    errno = err;
    return rc;
}

int qv_link_fd_at(int fd, int dirfd, const char* leaf) {
    // Linking the descriptor itself spares the walk of its name in /proc.
    // Where that is refused (ENOENT), it is not tried again: the
    // descriptor's own entry in /proc links the file itself.
    if (!g_link_by_proc.load(std::memory_order_relaxed) && !qv_test_env_get().link_by_proc) {
        if (linkat(fd, "", dirfd, leaf, AT_EMPTY_PATH) == 0) return 0;
        // Other errors, EEXIST above all, go back to the caller, where name_temp_at acts on them.
        if (errno != ENOENT) return -1;
        // Relaxed order is enough: a thread that still reads false merely makes the refused call
        // once more.
        g_link_by_proc.store(true, std::memory_order_relaxed);
    }
    // The prefix has 14 characters and an int at most 11, so 26 bytes with the terminator fit.
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // The entry in /proc is itself a link; AT_SYMLINK_FOLLOW makes linkat take the file behind it.
    return linkat(AT_FDCWD, self, dirfd, leaf, AT_SYMLINK_FOLLOW) == 0 ? 0 : -1;
}

int qv_mktemp_open(const char* base, char** name) { return open_temp_at(AT_FDCWD, base, true, "_", name); }

int qv_mktemp_tagrot_open(const char* base, char** name) {
    return open_temp_at(AT_FDCWD, base, true, "_tmp_tagrot_", name);
}

int qv_fd_set_size(int fd, int64_t size) { return qv_set_file_size(fd, size); }

// The file must exist already, and a link at the end of the path is refused by O_NOFOLLOW. The
// write bit is lent only after EACCES, since it would not help with other errors.
int qv_file_set_size(const char* path, int64_t size) {
    if (path == nullptr) return -1;
    int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    mode_t old = 0;
    bool lent = false;
    if (fd < 0 && errno == EACCES && lend_owner_bits(path, S_IWUSR, &old)) {
        lent = true;
        fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    int r = -1;
    if (fd < 0) {
        QV_LOG_ERRNO(path);
    } else {
        r = qv_set_file_size(fd, size);
        if (r != 0) QV_LOG_ERRNO(path);
        close(fd);
    }
    if (lent) restore_mode(path, old);
    return r;
}

// Returns a descriptor or -1; *handle, when given, is just cleared.
int qv_open_read_backup(const char* path, void** handle) {
    if (handle) *handle = nullptr;
    if (path == nullptr) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES) return fd;
    mode_t old;
    if (!lend_owner_bits(path, S_IRUSR, &old)) {
        errno = EACCES;
        return -1;
    }
    // The bits were lent to something that was not a link, so a link found under the name now is
    // not followed.
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    int e = errno;
    restore_mode(path, old);
    errno = e;
    return fd;
}

int qv_open_backup_read(const char* path, int unused1, int unused2, int* fd, int* error) {
    (void)unused1;
    (void)unused2;
    QV_ASSERT(fd != nullptr, "fd");
    QV_ASSERT(error != nullptr, "error");
    *fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    *error = *fd < 0 ? errno : 0;
    if (*fd < 0 && path) QV_LOG_ERRNO(path);
    return *fd;
}

// Opens existing files only. On ENOENT it may make the missing parent directories, yet still
// returns -1, so a caller that wants the file has to open it anew.
int qv_open_backup_rw(const char* path, int* error) {
    QV_ASSERT(error != nullptr, "error");
    int fd = open(path, O_RDWR | O_CLOEXEC);
    *error = fd < 0 ? errno : 0;
    if (fd < 0 && *error == ENOENT) {
        std::string dir = dir_part(path);
        struct stat st;
        if (stat(dir.c_str(), &st) != 0) {
            qv_mkdirs(dir.c_str(), 0700, 1);
        } else if (stat(path, &st) == 0) {
            QV_LOG(QV_LOG_ERROR, "Problem: File [%s] found\n but could not open file [%s]\n", path, path);
        }
        // The stat and the directory creation may have changed errno.
        errno = *error;
    }
    if (fd < 0 && *error) QV_LOG_ERRNO(path);
    return fd;
}

// 0 for a root, -1 otherwise: "/", "//" and "C:" followed by nothing but slashes of either kind
// are roots, "C:/a" is not.
int qv_is_drive_root(const char* path) {
    if (path == nullptr || *path == '\0') return -1;
    const char* rest = path;
    if (isalpha((unsigned char)path[0]) && path[1] == ':')
        rest = path + 2;
    else if (path[0] != '/')
        return -1;
    for (; *rest; ++rest)
        if (*rest != '/' && *rest != '\\') return -1;
    return 0;
}

uint32_t qv_get_file_attributes(const char* path) {
    struct stat st;
    if (path == nullptr || lstat(path, &st) != 0) return QV_FILE_ATTR_INVALID;
    return qv_file_attributes_of(&st);
}

uint32_t qv_file_attributes_of(const struct stat* lst) {
    uint32_t a = S_ISDIR(lst->st_mode) ? QV_FILE_ATTR_DIRECTORY : 0;
    if (!(lst->st_mode & S_IWUSR)) a |= QV_FILE_ATTR_READONLY;
    // The normal attribute stands alone, for a mode that yields no other bit: a file of mode 0644
    // gets it, one of mode 0444 is read-only.
    return a ? a : QV_FILE_ATTR_NORMAL;
}

// The mode a regular file gets for `attrs`: read-only is the owner-write
// bit. Read-only on a directory does not keep anyone from writing into it
// where the attribute comes from, so directories keep their mode.
static mode_t mode_for_attributes(const struct stat& st, uint32_t attrs) {
    mode_t mode = st.st_mode & 07777;
    if (!S_ISREG(st.st_mode)) return mode;
    // Read-only turns 0644 into 0444, and lifting it turns 0444 back into 0644. The bits of group
    // and others stay as they are.
    return (attrs & QV_FILE_ATTR_READONLY) ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
}

int qv_set_file_attributes(const char* path, uint32_t attrs) {
    struct stat st;
    if (path == nullptr || attrs == QV_FILE_ATTR_INVALID) return -1;
    if (lstat(path, &st) != 0) return -1;
    mode_t want = mode_for_attributes(st, attrs);
    // Skipping a needless chmod leaves the change time alone and lets the call succeed on files of
    // another owner.
    if (want == (st.st_mode & 07777)) return 0;
    return fchmodat(AT_FDCWD, path, want, AT_SYMLINK_NOFOLLOW);
}

int qv_fd_set_attributes(int fd, uint32_t attrs) {
    struct stat st;
    if (attrs == QV_FILE_ATTR_INVALID) return -1;
    if (fstat(fd, &st) != 0) return -1;
    mode_t want = mode_for_attributes(st, attrs);
    if (want == (st.st_mode & 07777)) return 0;
    return fchmod(fd, want);
}

// The order matters: chown may clear the set-id bits, so the mode follows it, and read-only is a
// mode bit, so the attributes follow the mode. The times come after all of these. `attrs` and
// `acl` count only when ACL handling is switched on.
int qv_apply_file_meta(const char* path, const struct stat* st, uint32_t attrs, const char* acl, uint32_t acl_len,
                       int peer_os) {
    if (path == nullptr || st == nullptr) return -1;
    int do_acls = qv_get_do_acls();
    struct stat cur;
    bool present = true;
    if (lstat(path, &cur) != 0) {
        if (errno == ENOENT) {
            QV_LOG_ERRNO(path);
            return -1;
        }
        present = false;
    }
    if (present && S_ISLNK(cur.st_mode)) {
        // Metadata for a regular file or directory never lands on a link
        // or on what it points to.
        errno = ELOOP;
        QV_LOG_ERRNO(path);
        return -1;
    }
    if (peer_os != QV_OS_WINDOWS && (cur.st_uid != st->st_uid || cur.st_gid != st->st_gid)) {
        // Only a privileged receiver can give files away; others keep theirs.
        if (qv_chown(path, st->st_uid, st->st_gid) != 0 && errno != EPERM) QV_LOG_ERRNO(path);
    }
    // Ids and mode bits from a Windows peer are not applied; the entry gets owner-only access
    // instead.
    mode_t mode = peer_os == QV_OS_WINDOWS ? 0700 : (st->st_mode & 07777);
    if (fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM && present) QV_LOG_ERRNO(path);
    if (do_acls) {
        // A regular file has its owner-write bit while qv_putacls runs; the wanted attributes,
        // which may take it away, are set after that.
        qv_set_file_attributes(path, QV_FILE_ATTR_NORMAL);
        if (peer_os == QV_OS_WINDOWS && acl && acl_len) {
            if (qv_putacls(path, acl) != 0) QV_LOG_ERRNO(path);
        }
        if (attrs != QV_FILE_ATTR_INVALID && qv_set_file_attributes(path, attrs) != 0) QV_LOG_ERRNO(path);
    }
    if (st->st_atime > 0 || st->st_mtime > 0) {
        // No creation time to set on Linux.
        struct timespec ts[2];
        ts[0].tv_sec = st->st_atime > 0 ? st->st_atime : 0;
        // UTIME_OMIT leaves a time untouched: with an access time of 0 and a modification time of
        // 1000, only the latter is set.
        ts[0].tv_nsec = st->st_atime > 0 ? 0 : UTIME_OMIT;
        ts[1] = st->st_mtim;
        if (st->st_mtime <= 0) ts[1].tv_nsec = UTIME_OMIT;
        if (utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW) != 0) QV_LOG_ERRNO(path);
    }
    // The steps above only log their failures, so 0 means that the entry is still there, not that
    // each setting took effect.
    if (lstat(path, &cur) != 0) {
        QV_LOG_ERRNO(path);
        return -1;
    }
    return 0;
}

// Works on the open file whatever its name is by now, and leaves ACLs and attributes out. Unlike
// in qv_apply_file_meta, a failed change of owner or mode gives -1 here, except for EPERM.
int qv_apply_file_meta_fd(int fd, const struct stat* st, int peer_os) {
    struct stat cur;
    if (st == nullptr || fstat(fd, &cur) != 0) return -1;
    if (peer_os != QV_OS_WINDOWS && (cur.st_uid != st->st_uid || cur.st_gid != st->st_gid) &&
        fchown(fd, st->st_uid, st->st_gid) != 0 && errno != EPERM)
        return -1;
    mode_t mode = peer_os == QV_OS_WINDOWS ? 0700 : (st->st_mode & 07777);
    if (fchmod(fd, mode) != 0 && errno != EPERM) return -1;
    if (st->st_atime <= 0 && st->st_mtime <= 0) return 0;
    // As qv_apply_file_meta sets them: the access time in whole seconds,
    // the modification time to the nanosecond given.
    struct timespec ts[2];
    ts[0].tv_sec = st->st_atime > 0 ? st->st_atime : 0;
    ts[0].tv_nsec = st->st_atime > 0 ? 0 : UTIME_OMIT;
    ts[1] = st->st_mtim;
    if (st->st_mtime <= 0) ts[1].tv_nsec = UTIME_OMIT;
    return futimens(fd, ts);
}

// True when applying the metadata would leave owner, mode and times as they are. ACLs are not
// compared, so with ACL handling on the answer is false.
bool qv_file_meta_matches(const struct stat* cur, const struct stat* st, int peer_os) {
    if (cur == nullptr || st == nullptr || S_ISLNK(cur->st_mode) || qv_get_do_acls()) return false;
    if (peer_os != QV_OS_WINDOWS && (cur->st_uid != st->st_uid || cur->st_gid != st->st_gid)) return false;
    const mode_t mode = peer_os == QV_OS_WINDOWS ? 0700 : (st->st_mode & 07777);
    if ((cur->st_mode & 07777) != mode) return false;
    // Only the times the sender gave are set: an access time in whole
    // seconds, a modification time to the nanosecond given.
    auto same = [](const struct timespec& have, const struct timespec& want, bool whole) {
        // A time of 0 or less was not given and matches whatever is there. A wanted access time of
        // 1000.5 s equals 1000.0 on disk, because only whole seconds are set.
        return want.tv_sec <= 0 || (have.tv_sec == want.tv_sec && have.tv_nsec == (whole ? 0 : want.tv_nsec));
    };
    return same(cur->st_atim, st->st_atim, true) && same(cur->st_mtim, st->st_mtim, false);
}

// Confinement.

// Splits a relative name into components; false for an absolute name, an
// empty one or one with "..".
static bool components(const char* rel, std::vector<std::string>* out) {
    out->clear();
    if (rel == nullptr || rel[0] == '\0' || rel[0] == '/') return false;
    std::string r = rel;
    size_t i = 0;
    // "a//./b" gives "a" and "b". The <= permits one more round behind a trailing slash, whose
    // empty component is dropped.
    while (i <= r.size()) {
        size_t j = r.find('/', i);
        if (j == std::string::npos) j = r.size();
        std::string c = r.substr(i, j - i);
        // ".." is refused even where it would stay inside, as in "a/../b", since what it leads to
        // depends on the directories passed.
        if (c == "..") return false;
        if (!c.empty() && c != ".") out->push_back(c);
        i = j + 1;
    }
    return !out->empty();
}

static int openat2_beneath(int dirfd, const char* rel, int flags, int mode) {
    struct open_how how;
    // The kernel reads the whole record, so fields not set below have to be zero.
    memset(&how, 0, sizeof how);
    how.flags = (uint64_t)(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? (uint64_t)(mode & 07777) : 0;
    // O_NOFOLLOW covers only the last component; these flags refuse links in all of them, along
    // with steps that lead out of `dirfd`.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return (int)syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
}

// Walks the parents one component at a time with O_NOFOLLOW; returns a
// descriptor of the last parent (dirfd itself duplicated when there is
// none), creating missing ones when `create_mode` >= 0.
static int walk_parents(int dirfd, const std::vector<std::string>& parts, size_t count, int create_mode) {
    // Starts from a duplicate, so each round can close `cur` while the caller's descriptor stays
    // open.
    int cur = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    for (size_t i = 0; cur >= 0 && i < count; ++i) {
        int next = openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create_mode >= 0) {
            // EEXIST means that someone else made the entry first. The open that follows still
            // insists on a directory that is not a link.
            if (mkdirat(cur, parts[i].c_str(), (mode_t)create_mode) == 0 || errno == EEXIST)
                next = openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0 && errno == ENOTDIR) {
            struct stat st;
            // A link opened with O_DIRECTORY and O_NOFOLLOW fails with ENOTDIR; reporting ELOOP
            // matches what openat2 gives for it.
            if (fstatat(cur, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
        }
        int e = errno;
        close(cur);
        errno = e;
        // A failed step stores -1 here, which ends the loop and is returned with the errno of that
        // step.
        cur = next;
    }
    return cur;
}

// A link at the end of the name fails as it does anywhere else: O_PATH
// with O_NOFOLLOW would open the link itself, and O_DIRECTORY would call
// it "not a directory".
static int refuse_trailing_link(int dirfd, const std::vector<std::string>& parts, int fd, int flags) {
    int e = errno;
    struct stat st;
    bool link = false;
    if (fd >= 0 && (flags & O_PATH)) {
        link = fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
    } else if (fd < 0 && e == ENOTDIR) {
        // Examines the last component from its own parent; -1 keeps the walk from making
        // directories. There is a last component, because components() refuses names without one.
        int parent = walk_parents(dirfd, parts, parts.size() - 1, -1);
        link =
            parent >= 0 && fstatat(parent, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        if (parent >= 0) close(parent);
    }
    if (!link) {
        errno = e;
        return fd;
    }
    if (fd >= 0) close(fd);
    errno = ELOOP;
    return -1;
}

int qv_open_beneath(int dirfd, const char* rel, int flags, int mode) {
    std::vector<std::string> parts;
    if (!components(rel, &parts)) {
        // EXDEV is also what openat2 gives for a name that leads out of the directory.
        errno = EXDEV;
        return -1;
    }
    if (!qv_test_env_get().walk_names) {
        int fd = openat2_beneath(dirfd, rel, flags, mode);
        // These three mean that the call itself is not to be had: ENOSYS from a kernel without it,
        // E2BIG from one that does not know a field in the record, EPERM where a system call
        // filter bars it. Other errors are final, and the walk is not tried.
        if (fd >= 0 || (errno != ENOSYS && errno != E2BIG && errno != EPERM))
            return refuse_trailing_link(dirfd, parts, fd, flags);
    }
    int parent = walk_parents(dirfd, parts, parts.size() - 1, -1);
    if (parent < 0) return -1;
    int fd = openat(parent, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, (mode_t)mode);
    int e = errno;
    close(parent);
    errno = e;
    return refuse_trailing_link(dirfd, parts, fd, flags);
}

int qv_open_beneath_path(const char* base, const char* rel, int flags, int mode) {
    if (base == nullptr) return -1;
    // The base may be reached through links, as O_NOFOLLOW is not given here; the confinement
    // begins below it.
    int dirfd = open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return -1;
    int fd = qv_open_beneath(dirfd, rel, flags, mode);
    int e = errno;
    close(dirfd);
    errno = e;
    return fd;
}

// Makes the missing components and returns a descriptor of the last directory, which the caller
// closes. Unlike in qv_mkdirs, 0 is not the sign of success.
int qv_mkdirs_beneath(int dirfd, const char* rel, int mode) {
    std::vector<std::string> parts;
    if (!components(rel, &parts)) {
        errno = EXDEV;
        return -1;
    }
    int last = walk_parents(dirfd, parts, parts.size(), mode & 07777);
    if (last < 0) return -1;
    // Reopen for use with the *at calls that need more than a path handle.
    int fd = openat(last, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory without read permission cannot be reopened this way; the path handle from the
    // walk is handed out instead.
    if (fd < 0) fd = fcntl(last, F_DUPFD_CLOEXEC, 0);
    int e = errno;
    close(last);
    errno = e;
    return fd;
}

// Slot 0 is the path itself; "log" with slot 2 gives "log.2".
std::string qv_slot_file(const std::string& path, int slot) {
    return slot == 0 ? path : path + "." + std::to_string(slot);
}
