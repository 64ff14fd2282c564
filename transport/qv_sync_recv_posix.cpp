// What the receiver half does only for a POSIX peer: symbolic links made
// as links, names of one file linked to each other, ACLs and attributes,
// and the times of directories whose entries changed. Everything is done
// through directories opened beneath the store without following a link,
// as for files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_posixmeta.h"
#include "transport/qv_sync_recv_internal.h"
#include "transport/qvxcfg.h"

namespace qv_sync_recv_impl {

namespace {

// The row's status and decided_failed are set together because follows_leader tests both before it
// ties another name to this row.
void fail(Transfer& t, uint32_t fid) {
    t.rows[fid]->status = -1;
    t.decided_failed[fid] = true;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The directory above `rel` ("" for the store), and its parent in turn.
std::string dir_above(const std::string& rel) {
    // "a/b/c" gives "a/b" and "a" gives "". The store's own "" gives "" again, so a caller that
    // walks upwards has to stop there itself, as note_dir does.
    size_t slash = rel.find_last_of(QV_SEP);
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Looks at a directory beneath the store ("" is the store itself).
bool dir_status(const qv_store& store, const std::string& rel, struct stat* st) {
    // The store is asked through its own descriptor: look() would refuse "", since open_parent
    // takes no empty leaf.
    if (rel.empty()) return fstat(store.fd, st) == 0 && S_ISDIR(st->st_mode);
    int err = 0;
    return look(store, rel, false, st, &err) == Where::Found && S_ISDIR(st->st_mode);
}

// Sets a directory's modification time (its access time is left), through
// a descriptor of its own. 0 or -1.
int set_dir_time(const qv_store& store, const std::string& rel, const struct timespec& mtime) {
    // The first open needs read permission on the directory. Where that is missing, the O_PATH
    // handle tried next still names the inode, and setting a time does not depend on being able to
    // read it.
    Fd d(rel.empty() ? openat(store.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : qv_open_beneath(store.fd, rel.c_str(), O_RDONLY | O_DIRECTORY, 0));
    if (d.fd < 0)
        d.reset(rel.empty() ? fcntl(store.fd, F_DUPFD_CLOEXEC, 0)
                            : qv_open_beneath(store.fd, rel.c_str(), O_PATH | O_DIRECTORY, 0));
    if (d.fd < 0) return -1;
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1] = mtime;
    // A path handle has no futimens: its /proc name reaches the same inode.
    return utimensat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(d.fd)).c_str(), ts, 0);
}

// Notes one directory's time, once.
void note_dir(Transfer& t, const std::string& rel) {
    // The first time noted is the one kept. A later look would find the time this transfer's own
    // changes had already given the directory.
    if (t.dir_times.count(rel)) return;
    struct stat st;
    // A directory still to be made: the nearest one above it changes.
    std::string at = rel;
    // With "a/b/c" wanted and only "a" present, the walk tries "a/b/c" and "a/b" and notes the
    // time of "a", where the new entry will appear. It gives up when even the store cannot be
    // read.
    while (!dir_status(t.store, at, &st)) {
        if (at.empty()) return;
        at = dir_above(at);
        if (t.dir_times.count(at)) return;
    }
    t.dir_times.emplace(at, st.st_mtim);
}

}  // namespace

bool is_link_row(const qv_row* r) { return r->posix && (r->posix->flags & QV_PM_SYMLINK); }

// Flags of 0 make unlinkat remove the name itself: a link goes and its target stays, while a
// directory is refused with an error.
int remove_link_beneath(const qv_store& store, const std::string& rel) {
    Parent p;
    if (open_parent(store, rel, false, &p) != 0 || unlinkat(p.dir.fd, p.leaf.c_str(), 0) != 0) {
        QV_LOG_ERRNO(path_of(store, rel).c_str());
        return -1;
    }
    return 0;
}

// Makes the row's name a link to the sent target. `where` and `st` are what a look at the name
// found just before, and `st` is read only when it was found. A link that already has the right
// target is left alone, so its times do not change; whatever fails ends in fail().
void make_link(Transfer& t, uint32_t fid, Where where, const struct stat& st) {
    qv_row* r = t.rows[fid];
    const std::string& rel = t.rel[fid];
    const std::string& target = r->posix->target;
    // A link cannot be renamed over a directory, so the tree has to go first, and only where
    // deletes are on. After that the name counts as missing and the link is made directly.
    if (where == Where::Found && S_ISDIR(st.st_mode)) {
        if (!t.rcv->deletes) {
            log_refused(r->filename, EISDIR, "a link was sent where a directory is, and deletes are off");
            fail(t, fid);
            return;
        }
        if (remove_beneath(t.store, rel, t.rcv->forcedelete) != 0) {
            fail(t, fid);
            return;
        }
        where = Where::Missing;
    }
    Parent p;
    if (open_parent(t.store, rel, true, &p) != 0) {
        log_refused(r->filename, errno, "the link's directory meets a symbolic link or cannot be made");
        fail(t, fid);
        return;
    }
    if (where == Where::Found && S_ISLNK(st.st_mode)) {
        // readlinkat cuts what does not fit and says nothing, so the buffer is longer than the
        // target. For target "ab" it has 4 bytes: an existing link to "abc" reads as 3 bytes and
        // differs, where a buffer of 2 would have shown "ab" and passed for equal.
        std::vector<char> buf(target.size() + 2);
        ssize_t n = readlinkat(p.dir.fd, p.leaf.c_str(), buf.data(), buf.size());
        if (n >= 0 && target.compare(0, std::string::npos, buf.data(), (size_t)n) == 0) return;
    }
    const char* dest = target.c_str();
    // symlinkat fails on a name that exists, so an existing entry is replaced through a temporary
    // name in the same directory.
    int rc = where == Where::Found ? qv_replace_at(p.dir.fd, p.leaf.c_str(),
                                                   [&](const char* tmp) { return symlinkat(dest, p.dir.fd, tmp); })
                                   : symlinkat(dest, p.dir.fd, p.leaf.c_str());
    if (rc != 0) {
        QV_LOG_ERRNO(r->filename);
        fail(t, fid);
        return;
    }
    QV_LOG(QV_LOG_SYNC, "Link %s -> %s\n", r->filename, dest);
}

// Ties a row to the earlier row that carries the file's data; link_followers makes the link later.
// The leader must be wanted, not failed, and not itself tied to another. If row 7 follows row 3, a
// row 9 naming 7 as its leader gets false, so one step always reaches the row with the data. On
// false link_to is unchanged. The row must have a posix record.
bool follows_leader(Transfer& t, uint32_t fid) {
    const uint32_t l = t.rows[fid]->posix->leader;
    // Asking for a lower fid also keeps the index inside the rows.
    const qv_row* lr = l < fid ? t.rows[l] : nullptr;
    if (!lr || lr->skip || !lr->filename || t.decided_failed[l] || lr->status != 0 || t.link_to[l] >= 0) return false;
    t.link_to[fid] = l;
    return true;
}

// Goes through the ties follows_leader made, so it has to run once the leaders' files are in place
// and their statuses are settled.
void link_followers(Transfer& t) {
    for (uint32_t fid = 0; fid < t.maxf; ++fid) {
        if (t.link_to[fid] < 0) continue;
        qv_row* r = t.rows[fid];
        const qv_row* l = t.rows[t.link_to[fid]];
        // QV_SYNC_RENAME_MISSING does not rule a leader out here; the look at its file below
        // decides.
        if (l->status != 0 && l->status != QV_SYNC_RENAME_MISSING) {
            QV_LOG(QV_LOG_ERROR, "%s is not linked: %s, another name of the file, failed\n", r->filename, l->filename);
            r->status = -1;
            continue;
        }
        Parent from, to;
        struct stat fst, tst;
        // The leader is looked at again without following a link and must be a regular file. The
        // follower's directory is made if it is missing.
        if (open_parent(t.store, t.rel[t.link_to[fid]], false, &from) != 0 ||
            fstatat(from.dir.fd, from.leaf.c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(fst.st_mode) ||
            open_parent(t.store, t.rel[fid], true, &to) != 0) {
            log_refused(r->filename, errno ? errno : EXDEV, "its other name cannot be linked to");
            r->status = -1;
            continue;
        }
        if (fstatat(to.dir.fd, to.leaf.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0) {
            if (tst.st_dev == fst.st_dev && tst.st_ino == fst.st_ino) continue;  // linked already
            if (S_ISDIR(tst.st_mode)) {
                log_refused(r->filename, EISDIR, "a file was sent where a directory is");
                r->status = -1;
                continue;
            }
        }
        // linkat does not overwrite either, so the new name is made as a temporary one first. Its
        // flags of 0 keep it from following a link at the leader's name.
        if (qv_replace_at(to.dir.fd, to.leaf.c_str(), [&](const char* tmp) {
                return linkat(from.dir.fd, from.leaf.c_str(), to.dir.fd, tmp, 0);
            }) != 0) {
            QV_LOG_ERRNO(r->filename);
            r->status = -1;
            continue;
        }
        QV_LOG(QV_LOG_SYNC, "Linked %s to %s\n", r->filename, l->filename);
    }
}

// Has to run before the row changes anything. A rename changes two directories, the one the name
// leaves and the one it enters, so both are noted.
void note_dir_times(Transfer& t, uint32_t fid) {
    note_dir(t, dir_above(t.rel[fid]));
    if (!t.oldrel[fid].empty()) note_dir(t, dir_above(t.oldrel[fid]));
}

// Runs after the last change to entries, since a later one would move the times again. The order
// among directories does not matter: setting a directory's time leaves its parent's modification
// time alone. Directories in dirs_timed already have the sender's time and are passed over, as are
// those that have gone.
void restore_dir_times(Transfer& t) {
    for (const auto& [rel, mtime] : t.dir_times) {
        struct stat st;
        if (t.dirs_timed.count(rel) || !dir_status(t.store, rel, &st) || same_time(st.st_mtim, mtime)) continue;
        if (set_dir_time(t.store, rel, mtime) != 0) QV_LOG_ERRNO(path_of(t.store, rel).c_str());
    }
}

// `cur` is the caller's look at the leaf and chooses between the link's way and the one for files
// and directories. `untouched` becomes true only when there was nothing to apply, so a failure
// leaves it false.
int apply_posix_meta_at(const Transfer& t, const qv_row* r, int dirfd, const std::string& leaf, const struct stat& cur,
                        bool* untouched) {
    (void)t;
    if (untouched) *untouched = false;
    if (!r->posix || (!S_ISLNK(cur.st_mode) && qv_posix_meta_none_at(dirfd, leaf.c_str(), r->posix))) {
        if (untouched) *untouched = true;
        return 0;
    }
    const struct stat* his = his_stat(r);
    if (S_ISLNK(cur.st_mode)) {
        // A link has no mode of its own here; its owner, time and
        // attributes it has.
        int rc = 0;
        // Only a privileged process may give a file to another owner, so EPERM is not counted as a
        // failure. Other errors are, but the time and the attributes are still tried.
        if ((cur.st_uid != his->st_uid || cur.st_gid != his->st_gid) &&
            fchownat(dirfd, leaf.c_str(), his->st_uid, his->st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM) {
            QV_LOG_ERRNO(r->filename);
            rc = -1;
        }
        if (his->st_mtime > 0 && !same_time(cur.st_mtim, his->st_mtim)) {
            struct timespec ts[2];
            ts[0].tv_sec = 0;
            ts[0].tv_nsec = UTIME_OMIT;
            ts[1] = his->st_mtim;
            if (utimensat(dirfd, leaf.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
                QV_LOG_ERRNO(r->filename);
                rc = -1;
            }
        }
        if (qv_posix_meta_apply_link_at(dirfd, leaf.c_str(), r->posix, r->filename) != 0) rc = -1;
        return rc;
    }
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so the type is read again
    // from the descriptor. A leaf that has become a link since `cur` was taken, or has gone, is
    // left alone.
    Fd f(openat(dirfd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat now;
    if (f.fd < 0 || fstat(f.fd, &now) != 0 || S_ISLNK(now.st_mode)) return 0;
    return qv_posix_meta_apply_fd(f.fd, r->posix, S_ISDIR(now.st_mode), r->filename);
}

// Does for the store's top directory what apply_posix_meta_at does for entries, with mode and time
// as well. Each step is tried even if an earlier one failed.
int apply_store_meta(Transfer& t, qv_row* r) {
    Fd d(openat(t.store.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0) d.reset(fcntl(t.store.fd, F_DUPFD_CLOEXEC, 0));
    struct stat cur;
    if (d.fd < 0 || fstat(d.fd, &cur) != 0) return 0;
    const struct stat* his = his_stat(r);
    // The descriptor may be a path handle, which fchown and fchmod refuse; its /proc name serves
    // for both kinds.
    const std::string self = "/proc/self/fd/" + std::to_string(d.fd);
    int rc = 0;
    if ((cur.st_uid != his->st_uid || cur.st_gid != his->st_gid) &&
        chown(self.c_str(), his->st_uid, his->st_gid) != 0 && errno != EPERM)
        rc = -1;
    if ((cur.st_mode & 07777) != (his->st_mode & 07777) && chmod(self.c_str(), his->st_mode & 07777) != 0) rc = -1;
    if (qv_posix_meta_apply_fd(d.fd, r->posix, true, r->filename) != 0) rc = -1;
    if (his->st_mtime > 0 && set_dir_time(t.store, "", his->st_mtim) != 0) rc = -1;
    if (rc != 0) QV_LOG(QV_LOG_ERROR, "Could not apply all the metadata of %s\n", r->filename);
    // Keeps restore_dir_times from putting the time noted earlier back over the sender's.
    t.dirs_timed.insert("");
    return rc;
}

}  // namespace qv_sync_recv_impl
