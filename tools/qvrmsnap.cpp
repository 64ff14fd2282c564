// qvrmsnap: removes the snapshots that metadata files name, in a process
// of its own. A file is deleted only once its snapshot is gone; a file
// that cannot be loaded or whose snapshot cannot be removed stays for a
// later try. The exit status is the number of such files (255 at most),
// 0 when every file was handled.
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/qv_startup.h"
#include "core/qv_log.h"
#include "core/qv_vss.h"

int main(int argc, char** argv) {
    qv_process_startup();
    umask(077);
    qv_log_init("qvrmsnap", 0, nullptr);
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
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
