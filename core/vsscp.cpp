#include "core/vsscp.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_testctl.h"
#include "core/qv_vss.h"
#include "core/qv_windows.h"

namespace {

// One snapshot per process. The sender sets it up on its main thread
// before reading; the lock only keeps concurrent readers coherent.
struct Snapshot {
    std::mutex lock;
    int enabled = 0;
    qv_vss_ctx* created = nullptr;  // taken by this process: destroyed here
    qv_vss_ctx* loaded = nullptr;   // loaded from a metadata file: released here
    qv_vss_ctx* prepared = nullptr;
    qv_vss_ctx* current = nullptr;
    // The snapshot last taken or loaded when it reads the live volume (no
    // point-in-time copy could be taken there): its paths are the live
    // ones, so a file is looked at and opened as it is, without mapping.
    const qv_vss_ctx* live = nullptr;
    std::string path;  // empty: none
};
Snapshot g;

void forget_snapshot();
[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_snapshot);

}  // namespace

void qv_snapshot_set_enabled(int on) {
    std::lock_guard<std::mutex> l(g.lock);
    g.enabled = on;
}

int qv_snapshot_enabled(void) {
    std::lock_guard<std::mutex> l(g.lock);
    return g.enabled;
}

int qv_snapshot_create(const char* meta_path, const char* drive_path) {
    std::lock_guard<std::mutex> l(g.lock);
    if (!g.enabled) return 0;
    qv_volname root;
    if (drive_path == nullptr || qv_drive_root(drive_path, &root) != 0) return -1;
    qv_vss_ctx* ctx = nullptr;
    if (meta_path && qv_load_vss_metadata(meta_path, &ctx) == 0) {
        if (g.loaded) qv_destroy_vss_handle(&g.loaded);
        g.loaded = ctx;
    }
    if (ctx == nullptr && drive_path) {
        QV_ASSERT(g.created == nullptr, "g_new_vsshandle == NULL");
        const char* vols[1] = {root.root};
        if (qv_snap_volumes(vols, 1, &ctx, QV_VSS_CTX_PERSISTENT) != 0) {
            QV_LOG(QV_LOG_ERROR, "qv_snap_volumes failed for %s\n", drive_path);
            ctx = nullptr;
        } else {
            QV_LOG(QV_LOG_DEBUG, "qv_snap_volumes ok for %s\n", drive_path);
            g.created = ctx;
        }
    }
    if (ctx == nullptr) return -1;
    g.current = g.prepared = ctx;
    g.live = qv_vss_reads_live(ctx) ? ctx : nullptr;
    if (meta_path) g.path = meta_path;
    return 0;
}

void qv_snapshot_destroy(void) {
    std::lock_guard<std::mutex> l(g.lock);
    if (g.created == nullptr) return;
    if (g.current == g.created) g.current = nullptr;
    if (g.prepared == g.created) g.prepared = nullptr;
    if (g.live == g.created) g.live = nullptr;
    qv_destroy_snaps(1, &g.created);
}

void qv_snapshot_release(void) {
    std::lock_guard<std::mutex> l(g.lock);
    g.current = g.prepared = nullptr;
    g.live = nullptr;
    g.path.clear();
    if (g.created) qv_destroy_snaps(1, &g.created);
    if (g.loaded) qv_destroy_vss_handle(&g.loaded);
}

qv_vss_ctx* qv_snapshot_use(void) {
    std::lock_guard<std::mutex> l(g.lock);
    g.current = g.prepared;
    return g.current;
}

qv_vss_ctx* qv_snapshot_get(void) {
    std::lock_guard<std::mutex> l(g.lock);
    return g.prepared;
}

const char* qv_snapshot_path(void) {
    // The text lives until the next successful qv_snapshot_create.
    return g.path.empty() ? "null" : g.path.c_str();
}

// The snapshot files are read through, or null for the live files.
static qv_vss_ctx* current(bool* with_path) {
    std::lock_guard<std::mutex> l(g.lock);
    *with_path = !g.path.empty();
    return g.current && g.current == g.live ? nullptr : g.current;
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

namespace {

// Destroys a snapshot taken here and forgets the rest.
void forget_snapshot() {
    qv_snapshot_destroy();
    std::lock_guard<std::mutex> l(g.lock);
    if (g.loaded) qv_destroy_vss_handle(&g.loaded);
    g.enabled = 0;
    g.prepared = g.current = nullptr;
    g.live = nullptr;
    g.path.clear();
}

}  // namespace
