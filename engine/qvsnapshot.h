// Taking a job's snapshot: qvsnap makes a snapshot of the volume that
// holds a path and writes its meta file, under the engine-wide snapshot
// lock (qvremote.h). The transfer workers ask for it through
// qv_remote_ensure_snapshot (qvremote_snap.cpp), which also decides when
// a snapshot is made again and removes the old one. The function keeps
// the control server's prefix from the engine's first layout; no control
// request calls it.
#pragma once

// Runs qvsnap for the volume holding `template_path` when the meta file
// does not exist. 0 when the snapshot exists or was made; -1 when the path
// is on no fixed drive or qvsnap failed.
int qv_ddistmsg_create_snapshot(const char* meta_path, const char* template_path);
