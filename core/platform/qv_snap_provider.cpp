/*
 * Finds the root that holds a path, takes a read-only btrfs snapshot in a folder inside that root,
 * and lists and deletes such snapshots. Planning fills volume and source and leaves device empty.
 * Taking then sets device, or turns the record into a live one when btrfs refuses. Removal does
 * nothing for a live record and otherwise checks the paths and the snapshot itself before
 * deleting. No state is kept in memory between calls: it is all in the caller's record and the
 * file system.
 */
#include "core/platform/qv_snap_provider.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/platform/qv_mounts.h"
#include "core/platform/qv_paths.h"

namespace {

// Inode number of the root directory of every btrfs subvolume.
const ino_t k_subvol_root_ino = 256;

// Accepts a negative descriptor, so it can be placed directly after open, before the result is
// checked.
struct fd_closer {
    int fd;
    explicit fd_closer(int f) : fd(f) {}
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

// The usual failure text: "<subject>: <system error text>[<errno>]".
std::string errno_text(const std::string& subject, int err) {
    return subject + ": " + strerror(err) + "[" + std::to_string(err) + "]";
}

bool on_btrfs(int fd) {
    struct statfs sf;
    return fstatfs(fd, &sf) == 0 && sf.f_type == (decltype(sf.f_type))BTRFS_SUPER_MAGIC;
}

// "/a/b" gives "/a" and "/a" gives "/". A text without a slash gives "/" too, so the loops that
// climb with this function always end.
std::string parent_text(const std::string& p) {
    size_t s = p.find_last_of('/');
    return s == 0 || s == std::string::npos ? "/" : p.substr(0, s);
}

// The root of the btrfs subvolume holding `path` (an existing, resolved
// path); empty when it is not on btrfs.
std::string subvolume_of(const std::string& path) {
    std::string cur = path;
    struct stat st;
    if (stat(cur.c_str(), &st) != 0) return "";
    // A file cannot be a subvolume root, so the climb starts at its directory.
    if (!S_ISDIR(st.st_mode)) {
        cur = parent_text(cur);
        if (stat(cur.c_str(), &st) != 0) return "";
    }
    int fd = open(cur.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fd_closer c(fd);
    if (fd < 0 || !on_btrfs(fd)) return "";
    // Btrfs gives each subvolume its own st_dev. From /data/sub/a the climb must meet inode 256 at
    // /data/sub before that number changes. If it changes first, the root is not reachable through
    // this mount, as with a bind mount of a plain subdirectory, and the result is empty.
    dev_t dev = st.st_dev;
    for (;;) {
        if (st.st_ino == k_subvol_root_ino) return cur;
        if (cur == "/") return "";
        std::string up = parent_text(cur);
        if (stat(up.c_str(), &st) != 0 || st.st_dev != dev) return "";
        cur = up;
    }
}

// The deepest existing, resolved form of `path`.
std::string resolved(const char* path) {
    // The path need not exist yet: for /data/new/file with only /data present, realpath fails
    // twice and the third round returns /data with its links resolved.
    std::string p = path;
    for (;;) {
        char buf[PATH_MAX];
        if (realpath(p.c_str(), buf)) return buf;
        if (p == "/" || p.empty()) return "/";
        p = parent_text(p);
    }
}

bool subvol_info(int fd, btrfs_ioctl_get_subvol_info_args* info) {
    memset(info, 0, sizeof *info);
    return ioctl(fd, BTRFS_IOC_GET_SUBVOL_INFO, info) == 0;
}

int destroy(int parent_fd, const std::string& name) {
    // Tries the newer ioctl and repeats with the old one only for the errors that tell of a kernel
    // without it. Other errors are final, with errno left for the caller's message. The ioctl
    // removes an entry of the directory it is issued on, hence a parent descriptor and a bare
    // name.
    btrfs_ioctl_vol_args_v2 a2;
    memset(&a2, 0, sizeof a2);
    snprintf(a2.name, sizeof a2.name, "%s", name.c_str());
    if (ioctl(parent_fd, BTRFS_IOC_SNAP_DESTROY_V2, &a2) == 0) return 0;
    if (errno != ENOTTY && errno != EINVAL && errno != EOPNOTSUPP) return -1;
    btrfs_ioctl_vol_args a1;
    memset(&a1, 0, sizeof a1);
    snprintf(a1.name, sizeof a1.name, "%s", name.c_str());
    return ioctl(parent_fd, BTRFS_IOC_SNAP_DESTROY, &a1);
}

}  // namespace

int qv_snap_plan(const char* path, qv_snap_vol* v) {
    if (path == nullptr || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    qv_mount m;
    if (qv_mount_of(path, &m) != 0) return -1;
    v->volume = m.mount_point;
    v->device.clear();
    // On other file systems sub stays empty and source becomes the mount point.
    std::string sub = m.fstype == "btrfs" ? subvolume_of(resolved(path)) : "";
    // A subvolume seen above the mount point belongs to another mount.
    if (!sub.empty() && sub.size() < m.mount_point.size()) sub.clear();
    v->source = sub.empty() ? m.mount_point : sub;
    return 0;
}

bool qv_snap_dir_in_path(const char* path) {
    if (!path) return false;
    const size_t n = strlen(QV_SNAP_DIR);
    // Only a whole component counts: "/a/.qvsnap/s1" matches, "/a/x.qvsnap" and "/a/.qvsnap2" do
    // not. After a partial match the search moves on one character, so a later component is still
    // found.
    for (const char* p = path; (p = strstr(p, QV_SNAP_DIR)) != nullptr; ++p)
        if ((p == path || p[-1] == '/') && (p[n] == '\0' || p[n] == '/')) return true;
    return false;
}

// A planned record whose snapshot is not yet taken has an empty device and so does not count as
// live.
int qv_snap_is_live(const qv_snap_vol& v) { return v.device == v.source ? 1 : 0; }

int qv_snap_take(qv_snap_vol* v, const std::string& set_text, std::string* why) {
    why->clear();
    int src = open(v->source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fd_closer sc(src);
    struct stat st;
    // Only the root of a subvolume can be snapshotted. A source that fails these tests skips the
    // block and becomes live with *why left empty.
    if (src >= 0 && on_btrfs(src) && fstat(src, &st) == 0 && st.st_ino == k_subvol_root_ino) {
        int err = 0;
        // EEXIST is the normal case from the second snapshot on.
        if (mkdirat(src, QV_SNAP_DIR, 0700) != 0 && errno != EEXIST) err = errno;
        // With O_NOFOLLOW a symbolic link of this name fails the open instead of sending the
        // snapshot elsewhere.
        int dir = err ? -1 : openat(src, QV_SNAP_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        fd_closer dc(dir);
        if (dir >= 0) {
            btrfs_ioctl_vol_args_v2 args;
            memset(&args, 0, sizeof args);
            // args.fd is the subvolume to copy; the descriptor the ioctl is issued on is the
            // folder that receives the copy. qv_snap_remove later insists on the read-only flag
            // set here.
            args.fd = src;
            args.flags = BTRFS_SUBVOL_RDONLY;
            snprintf(args.name, sizeof args.name, "%s", set_text.c_str());
            if (ioctl(dir, BTRFS_IOC_SNAP_CREATE_V2, &args) == 0) {
                // qv_snap_remove rebuilds this path with the same joins and compares it, so both
                // must change together.
                v->device = qv_path_join(qv_path_join(v->source, QV_SNAP_DIR), set_text);
                return 0;
            }
            err = errno;
        } else if (!err) {
            err = errno;
        }
        // These five errors mean that snapshots are refused here, and the live fallback follows.
        // Others, such as ENOSPC, are real failures and end the call.
        if (err != EPERM && err != EACCES && err != EROFS && err != ENOTTY && err != EOPNOTSUPP) {
            *why = errno_text(v->source + " snapshot", err);
            errno = err;
            return -1;
        }
        *why = "btrfs snapshot of " + v->source + " not allowed (" + strerror(err) + "); reading live files";
    }
    // Source is reset too, even if it was a subvolume below the mount point: equality with device
    // is what marks the record as live.
    v->source = v->volume;
    v->device = v->volume;
    return 0;
}

int qv_snap_remove(const qv_snap_vol& v, const std::string& set_text, std::string* why) {
    why->clear();
    if (qv_snap_is_live(v)) return 0;
    std::string dir_path = qv_path_join(v.source, QV_SNAP_DIR);
    // The name must be one plain component, and device must be exactly the path that source and
    // name produce.
    if (set_text.empty() || set_text.find('/') != std::string::npos || v.device != qv_path_join(dir_path, set_text)) {
        *why = "Refusing to delete " + v.device + ": not a snapshot of " + v.source + " made by this system";
        return -1;
    }
    int src = open(v.source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fd_closer sc(src);
    // Each step is skipped when the one before it failed, so errno still belongs to the first
    // failure. ENOENT for the source, the folder or the snapshot therefore counts as already
    // removed.
    int dir = src < 0 ? -1 : openat(src, QV_SNAP_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    fd_closer dc(dir);
    int snap = dir < 0 ? -1 : openat(dir, set_text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    fd_closer nc(snap);
    if (snap < 0) {
        if (errno == ENOENT) return 0;  // already gone
        *why = errno_text(v.device, errno);
        return -1;
    }
    struct stat st;
    uint64_t flags = 0;
    bool ours = on_btrfs(snap) && fstat(snap, &st) == 0 && st.st_ino == k_subvol_root_ino &&
                ioctl(snap, BTRFS_IOC_SUBVOL_GETFLAGS, &flags) == 0 && (flags & BTRFS_SUBVOL_RDONLY);
    // When both queries answer, the snapshot's parent_uuid must equal the uuid of the source.
    // Where the ioctl is not supported, the checks above decide.
    btrfs_ioctl_get_subvol_info_args snap_info, src_info;
    if (ours && subvol_info(snap, &snap_info) && subvol_info(src, &src_info))
        ours = memcmp(snap_info.parent_uuid, src_info.uuid, sizeof src_info.uuid) == 0;
    if (!ours) {
        *why = "Refusing to delete " + v.device + ": not a read-only snapshot of " + v.source;
        return -1;
    }
    if (destroy(dir, set_text) != 0) {
        *why = errno_text(v.device, errno);
        return -1;
    }
    return 0;
}

int qv_snap_list(std::vector<qv_snap_vol>* found, std::vector<std::string>* sets) {
    found->clear();
    sets->clear();
    std::vector<qv_mount> mounts;
    if (qv_mounts_read(&mounts) != 0) return -1;
    for (const qv_mount& m : mounts) {
        if (m.fstype != "btrfs") continue;
        std::string dir = qv_path_join(m.mount_point, QV_SNAP_DIR);
        std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
        if (!d) continue;
        while (struct dirent* e = readdir(d.get())) {
            // Skips "." and ".." along with other dot names.
            if (e->d_name[0] == '.') continue;
            qv_snap_vol v{m.mount_point, m.mount_point, qv_path_join(dir, e->d_name)};
            bool dup = false;
            // Stacked mounts can show one mount point twice; the same device path is kept once.
            // found and sets grow together, so equal indexes belong together.
            for (const qv_snap_vol& f : *found) dup = dup || f.device == v.device;
            if (dup) continue;
            found->push_back(v);
            sets->push_back(e->d_name);
        }
    }
    return 0;
}
