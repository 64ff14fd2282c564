// qvsnap: takes a snapshot of the volume holding a path, in a process of
// its own, and saves its metadata file so that a sender can read through
// it and qvrmsnap can remove it later. The engine runs it before the first
// snapshot-mode transfer of a job.
#include <getopt.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_log.h"
#include "core/qv_util.h"
#include "core/qv_vss.h"
#include "core/qv_windows.h"

namespace {

const qv_cmdline kCmdline = {
    "qvsnap",
    "i:d:m:",
    "qvsnap [-i 0|1] -d path -m metafile",
    "Takes a snapshot of the btrfs subvolume (or else the volume) that holds path and\n"
    "saves its metadata file, so that a sender can read through it and qvrmsnap can\n"
    "remove it later. The engine runs it before the first snapshot-mode transfer of\n"
    "a job, and again for a batch of the job in another subvolume.",
    "  -d path        a file or directory in the subvolume or volume to snapshot\n"
    "  -m metafile    the metadata file to write\n"
    "  -i 0|1         1 (the default): log on standard output; 0: to logs/qvsnap.log",
    "  0  the snapshot was taken and its metadata file saved; or the path is not on\n"
    "     a local volume (no snapshot, nothing written)\n"
    "  1  usage error; the snapshot could not be taken or its metadata file saved\n"
    "  5  no base directory (QV_BASE_DIR)",
    nullptr,
    0,
    0,
    0,
};

// The absolute form of a path that need not exist.
bool absolute(const char* path, std::string* out) {
    if (path[0] == '/') {
        *out = path;
        return true;
    }
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    *out = std::string(cwd) + "/" + path;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    umask(077);
    const char* dir = nullptr;
    const char* meta = nullptr;
    int interactive = 1;
    int c;
    while ((c = qv_cmdline_next(&kCmdline, argc, argv)) != -1) {
        switch (c) {
            case 'i':
                interactive = (int)qv_cmdline_number(&kCmdline, c, optarg, 0, 1);
                break;
            case 'd':
                dir = optarg;
                break;
            case 'm':
                meta = optarg;
                break;
        }
    }
    if (!dir || !meta) qv_cmdline_fail(&kCmdline, "both -d path and -m metafile are needed");
    qv_log_init("qvsnap", interactive, nullptr);

    std::string abs;
    if (!absolute(dir, &abs) || abs.size() > 4095) {
        QV_LOG(QV_LOG_ERROR, "%s: %s[%d]\n", dir, strerror(errno ? errno : ENAMETOOLONG), errno ? errno : ENAMETOOLONG);
        return 1;
    }
    qv_volname root;
    if (qv_drive_root(abs.c_str(), &root) != 0) {
        QV_LOG(QV_LOG_INFO, "Snapshot: Not on  a fixed NTFS drive: %s [ will try]\n", abs.c_str());
        return 0;
    }
    QV_LOG(QV_LOG_INFO, " Snapshot: detected local volume  %s\n", root.root);
    // The path itself: on btrfs the snapshot is of the subvolume that holds
    // it, however deep below the mount point.
    const char* vols[1] = {abs.c_str()};
    qv_vss_ctx* ctx = nullptr;
    if (qv_snap_and_save(vols, 1, meta, &ctx) != 0 || !ctx) {
        QV_LOG(QV_LOG_ERROR, "Failed to create a snap shot or to save meta data in %s\n", meta);
        if (ctx) qv_destroy_snaps(1, &ctx);
        unlink(meta);
        return 1;
    }
    if (char* mapped = qv_vssMapPath(ctx, abs.c_str())) {
        QV_LOG(QV_LOG_INFO, "Meta data for snap shot %s was saved in %s\n", mapped, meta);
        free(mapped);
    } else {
        QV_LOG(QV_LOG_INFO, "Created a snap shot, saved meta data in %s\n", meta);
    }
    qv_destroy_vss_handle(&ctx);
    return 0;
}
