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
#include "core/qv_log.h"
#include "core/qv_util.h"
#include "core/qv_vss.h"
#include "core/qv_windows.h"

namespace {

int usage(const char* prog) {
    QV_LOG(QV_LOG_ERROR, "Usage: %s  [-i 0|1] -d file_or_path -m metadatafilename\n", prog);
    QV_LOG(QV_LOG_ERROR, "  -i 0|1: interactive mode\n");
    QV_LOG(QV_LOG_ERROR, "  -d dir_or_path : absolute pathname; path to create a snapshot for\n");
    QV_LOG(QV_LOG_ERROR, "  -m metadatafile : snapshot meta data file name\n");
    return 1;
}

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
    bool error = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "i:d:m:")) != -1) {
        switch (c) {
            case 'i':
                interactive = atoi(optarg) != 0;
                break;
            case 'd':
                dir = optarg;
                break;
            case 'm':
                meta = optarg;
                break;
            default:
                error = true;
        }
    }
    qv_set_app_name("qvsnap");
    if (error || !dir || !meta || optind != argc) {
        qv_set_interactive(1);
        return usage(argv[0]);
    }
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
    const char* vols[1] = {root.root};
    qv_vss_ctx* ctx = nullptr;
    if (qv_snap_and_save(vols, 1, meta, &ctx) != 0 || !ctx) {
        QV_LOG(QV_LOG_ERROR, "Failed to create a snap shot or to save meta data in %s\n", meta);
        if (ctx) qv_destroy_snaps(1, &ctx);
        unlink(meta);
        return 1;
    }
    if (char* mapped = qv_vssMapPath(ctx, root.root)) {
        QV_LOG(QV_LOG_INFO, "Meta data for snap shot %s was saved in %s\n", mapped, meta);
        free(mapped);
    } else {
        QV_LOG(QV_LOG_INFO, "Created a snap shot, saved meta data in %s\n", meta);
    }
    qv_destroy_vss_handle(&ctx);
    return 0;
}
