// qvrmsnap: removes the snapshots that metadata files name, in a process
// of its own. A file is deleted only once its snapshot is gone; a file
// that cannot be loaded or whose snapshot cannot be removed stays for a
// later try. The exit status is the number of such files (255 at most),
// 0 when every file was handled.
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_log.h"
#include "core/qv_vss.h"

namespace {

const qv_cmdline kCmdline = {
    "qvrmsnap",
    "",
    "qvrmsnap [metafile]...",
    "Removes the snapshot each metadata file names, then the file. A file that\n"
    "cannot be loaded, or whose snapshot cannot be removed, stays for a later try.\n"
    "Logs to logs/qvrmsnap.log.",
    "",
    "  0  every metadata file was handled (also when none was given)\n"
    "  1  usage error; or one metadata file stays, its snapshot not removed\n"
    "  N  N metadata files (2 to 255) stay, their snapshots not removed\n"
    "  5  no base directory (QV_BASE_DIR)",
    nullptr,
    0,
    -1,
    0,
};

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    const int first = qv_cmdline_check(&kCmdline, argc, argv);
    umask(077);
    qv_log_init("qvrmsnap", 0, nullptr);
    int failures = 0;
    for (int i = first; i < argc; ++i) {
        const char* meta = argv[i];
        chmod(meta, 0600);
        qv_vss_ctx* ctx = nullptr;
        if (qv_load_vss_metadata(meta, &ctx) != 0 || !ctx) {
            QV_LOG(QV_LOG_ERROR, "Could not load snap %s using external cleaner\n", meta);
            failures++;
            continue;
        }
        if (qv_remove_snapshot(&ctx) != 0) {
            QV_LOG(QV_LOG_ERROR, "Could not remove the snapshot of %s: its meta file is kept\n", meta);
            failures++;
            continue;
        }
        QV_LOG(QV_LOG_INFO, "Cleaned snap %s using external cleaner\n", meta);
        if (unlink(meta) != 0) QV_LOG(QV_LOG_ERROR, "%s: could not be deleted\n", meta);
    }
    return failures > 255 ? 255 : failures;
}
