// Snapshot-aware file access: the process's one current snapshot (taken
// here or loaded from a metadata file that the snapshot tool wrote), and
// status and open calls that read through it when there is one and fall
// back to backup-style opens of the live file otherwise. The sender, the
// file I/O layer and the tree compare read files through these calls.
#pragma once

#include <sys/stat.h>

struct qv_vss_ctx;

void qv_snapshot_set_enabled(int on);
int qv_snapshot_enabled(void);
// Loads the metadata file (may be NULL) or else snapshots the volume of
// `drive_path` (may be NULL). 0 when a snapshot is ready or snapshots are
// disabled, -1 otherwise.
int qv_snapshot_create(const char* meta_path, const char* drive_path);
// Deletes the snapshot this process took itself, if any.
void qv_snapshot_destroy(void);
// Forgets the current snapshot: one this process took is deleted, one
// loaded from a metadata file released. Files are read live until the next
// qv_snapshot_create. A sender that serves batch after batch calls it
// between batches, each of which names its own snapshot.
void qv_snapshot_release(void);
qv_vss_ctx* qv_snapshot_use(void);
qv_vss_ctx* qv_snapshot_get(void);
// The metadata path of the current snapshot, or "null".
const char* qv_snapshot_path(void);

// Status through the snapshot for regular files; directories and missing
// paths give the live status.
int qv_stat_snap(const char* path, struct stat* st);
// The same for a path whose lstat `lst` was just taken: a name that is no
// link is not looked up again (but for a regular file in a snapshot).
int qv_stat_snap_after_lstat(const char* path, const struct stat* lst, struct stat* st);
// A read-only descriptor, through the snapshot when there is one.
int qv_open_snap(const char* path);
// 0 when the path exists and is not a regular file, or opens; -1 otherwise.
int qv_check_readable_snap(const char* path);
