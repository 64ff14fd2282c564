// The mount table as the platform layer sees volumes: a volume is a mount
// point from /proc/self/mountinfo, a fixed drive is a mounted local
// block-device file system, and the drive root of a path is the mount point
// that holds it. Used by the drive shims and the snapshot providers.
#pragma once

#include <string>
#include <vector>

struct qv_mount {
    std::string mount_point;  // unescaped
    std::string fstype;
    std::string source;
    std::string root;  // path of the mount's root within its file system
};

// Reads every mount, in table order. -1 when the table cannot be read.
int qv_mounts_read(std::vector<qv_mount>* mounts);

// The mount holding `path` (an absolute path; symbolic links in it are
// resolved as far as the path exists). -1 when none is found.
int qv_mount_of(const char* path, qv_mount* mount);

// 1 when the mount is a local file system on a block device, else 0.
int qv_mount_is_fixed(const qv_mount& mount);
