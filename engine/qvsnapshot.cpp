#include "engine/qvsnapshot.h"

#include <sys/stat.h>

#include <string>

#include "core/qv_dirconfig.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "core/qv_windows.h"
#include "engine/qvremote.h"

int qv_ddistmsg_create_snapshot(const char* meta_path, const char* template_path) {
    std::string root = qv_remote_volume_of(template_path);
    if (root.empty()) {
        QV_LOG(QV_LOG_INFO, "No snapshot for %s: not on a fixed drive\n", template_path);
        return -1;
    }
    QV_LOG(QV_LOG_INFO, "Creating a snapshot for %s, meta:%s\n", root.c_str(), meta_path);
    qv_remote_snap_lock(1);
    QV_LOG(QV_LOG_INFO, "Snapshot in progress for %s,%s\n", root.c_str(), meta_path);
    int rc = 0;
    struct stat sb;
    if (stat(meta_path, &sb) != 0) {
        std::string qvsnap = qv_path_join(qv_dirconfig_bin_dir(), "qvsnap");
        // The path itself, not its mount point: the snapshot is of the
        // subvolume that holds it, however deep below the mount it lies.
        rc = qv_run_exit_code({qvsnap, "-d", template_path, "-i", "0", "-m", meta_path}, 0) == 0 ? 0 : -1;
    }
    QV_LOG(QV_LOG_INFO, "Snapshot done for %s, meta:%s, ret = %d\n", root.c_str(), meta_path, rc);
    qv_remote_snap_unlock();
    return rc;
}
