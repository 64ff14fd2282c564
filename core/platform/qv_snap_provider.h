// Snapshot providers behind the volume snapshot family:
//   btrfs: where a path lies in a btrfs subvolume and the process may
//          create snapshots, a read-only snapshot <subvolume>/.qvsnap/<set>;
//   live:  everywhere else; the "snapshot" is the mount point itself, so
//          reads see the live files (no point-in-time guarantee).
// A volume is described by three paths: the mount point (volume), the
// root that was snapshotted (source: the subvolume, or the mount point for
// live) and the root of the snapshot (device: equal to source for live).
#pragma once

#include <string>
#include <vector>

#define QV_SNAP_DIR ".qvsnap"

// True when a component of `path` is QV_SNAP_DIR: the path is, or lies in,
// the folder where this system keeps its snapshots. Such paths are never
// walked, watched, queued or sent: they would copy the tree again for
// every snapshot.
bool qv_snap_dir_in_path(const char* path);

struct qv_snap_vol {
    std::string volume;
    std::string source;
    std::string device;
};

// Finds the volume and source of a path; device stays empty. 0 or -1.
int qv_snap_plan(const char* path, qv_snap_vol* v);

// Takes the snapshot named `set_text` of v->source and fills v->device.
// When btrfs refuses (no permission, read-only, not supported) the volume
// falls back to live: 0 with the reason in *why, for the caller to log as
// information. -1 on any other failure, errno set and *why the line to log;
// otherwise 0 with *why empty.
int qv_snap_take(qv_snap_vol* v, const std::string& set_text, std::string* why);

// 1 when the volume record is a live one.
int qv_snap_is_live(const qv_snap_vol& v);

// Removes a btrfs snapshot after checking that it is one of ours: device
// must be <source>/.qvsnap/<set_text>, a read-only btrfs subvolume made
// from source. Live volumes have nothing to remove. 0, or -1 with *why the
// line for the caller to log.
int qv_snap_remove(const qv_snap_vol& v, const std::string& set_text, std::string* why);

// Our snapshots on the mounted btrfs file systems (<mount>/.qvsnap/<set>).
int qv_snap_list(std::vector<qv_snap_vol>* found, std::vector<std::string>* sets);
