#include "core/vsscp.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_vss.h"
#include "core/qv_windows.h"

namespace {

// One snapshot per process. The sender sets it up on its main thread
// before reading; the lock only keeps concurrent readers coherent.
std::mutex g_lock;
int g_enabled = 0;
qv_vss_ctx* g_created = nullptr;  // taken by this process: destroyed here
qv_vss_ctx* g_loaded = nullptr;   // loaded from a metadata file: released here
qv_vss_ctx* g_prepared = nullptr;
qv_vss_ctx* g_current = nullptr;
std::string g_path;  // empty: none

}  // namespace

void qv_snapshot_set_enabled(int on) {
    std::lock_guard<std::mutex> l(g_lock);
    g_enabled = on;
}

int qv_snapshot_enabled(void) {
    std::lock_guard<std::mutex> l(g_lock);
    return g_enabled;
}

int qv_snapshot_create(const char* meta_path, const char* drive_path) {
    std::lock_guard<std::mutex> l(g_lock);
    if (!g_enabled) return 0;
    qv_volname root;
    if (drive_path == nullptr || qv_drive_root(drive_path, &root) != 0) return -1;
    qv_vss_ctx* ctx = nullptr;
    if (meta_path && qv_load_vss_metadata(meta_path, &ctx) == 0) {
        if (g_loaded) qv_destroy_vss_handle(&g_loaded);
        g_loaded = ctx;
    }
    if (ctx == nullptr && drive_path) {
        QV_ASSERT(g_created == nullptr, "g_new_vsshandle == NULL");
        const char* vols[1] = {root.root};
        if (qv_snap_volumes(vols, 1, &ctx, QV_VSS_CTX_PERSISTENT) != 0) {
            QV_LOG(QV_LOG_ERROR, "qv_snap_volumes failed for %s\n", drive_path);
            ctx = nullptr;
        } else {
            QV_LOG(QV_LOG_DEBUG, "qv_snap_volumes ok for %s\n", drive_path);
            g_created = ctx;
        }
    }
    if (ctx == nullptr) return -1;
    g_current = g_prepared = ctx;
    if (meta_path) g_path = meta_path;
    return 0;
}

void qv_snapshot_destroy(void) {
    std::lock_guard<std::mutex> l(g_lock);
    if (g_created == nullptr) return;
    if (g_current == g_created) g_current = nullptr;
    if (g_prepared == g_created) g_prepared = nullptr;
    qv_destroy_snaps(1, &g_created);
}

void qv_snapshot_release(void) {
    std::lock_guard<std::mutex> l(g_lock);
    g_current = g_prepared = nullptr;
    g_path.clear();
    if (g_created) qv_destroy_snaps(1, &g_created);
    if (g_loaded) qv_destroy_vss_handle(&g_loaded);
}

qv_vss_ctx* qv_snapshot_use(void) {
    std::lock_guard<std::mutex> l(g_lock);
    g_current = g_prepared;
    return g_current;
}

qv_vss_ctx* qv_snapshot_get(void) {
    std::lock_guard<std::mutex> l(g_lock);
    return g_prepared;
}

const char* qv_snapshot_path(void) {
    // The text lives until the next successful qv_snapshot_create.
    return g_path.empty() ? "null" : g_path.c_str();
}

static qv_vss_ctx* current(bool* with_path) {
    std::lock_guard<std::mutex> l(g_lock);
    *with_path = !g_path.empty();
    return g_current;
}

// The status of a regular file through the snapshot, when there is one,
// in place of its live status `r` (0) in *st.
static int snap_status(const char* path, struct stat* st, int r) {
    bool with_path;
    qv_vss_ctx* ctx = current(&with_path);
    if (r != 0 || ctx == nullptr || !with_path || !S_ISREG(st->st_mode)) return r;
    int fd = qv_vss_open_file(path, ctx);
    if (fd < 0) fd = qv_open_read_backup(path, nullptr);
    if (fd < 0) {
        QV_LOG(QV_LOG_ERROR, "Error using snapshot %s \n", qv_snapshot_path());
        return -1;
    }
    r = fstat(fd, st);
    close(fd);
    return r;
}

int qv_stat_snap(const char* path, struct stat* st) {
    if (path == nullptr || st == nullptr) return -1;
    return snap_status(path, st, stat(path, st));
}

int qv_stat_snap_after_lstat(const char* path, const struct stat* lst, struct stat* st) {
    if (path == nullptr || lst == nullptr || st == nullptr) return -1;
    if (S_ISLNK(lst->st_mode)) return qv_stat_snap(path, st);
    *st = *lst;
    return snap_status(path, st, 0);
}

int qv_open_snap(const char* path) {
    bool with_path;
    qv_vss_ctx* ctx = current(&with_path);
    if (ctx) return qv_vss_open_file(path, ctx);
    return qv_open_read_backup(path, nullptr);
}

int qv_check_readable_snap(const char* path) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return 0;
    int fd = qv_open_snap(path);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

void qv_snapshot_reset_for_tests(void) {
    qv_snapshot_destroy();
    std::lock_guard<std::mutex> l(g_lock);
    if (g_loaded) qv_destroy_vss_handle(&g_loaded);
    g_enabled = 0;
    g_prepared = g_current = nullptr;
    g_path.clear();
}
