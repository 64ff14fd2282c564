// Directory change notification on inotify, the stand-in the file-system
// monitor watches its trees with. A qv_dirwatch keeps one watch on every
// directory of each registered tree and turns the kernel's events into
// change codes with full paths: new directories are watched as they
// appear, a directory renamed inside the trees keeps its subtree's paths
// right, and a lost event queue becomes a full walk of every tree root.
// A qv_filewatch notices when one file (the monitor's directory list) is
// rewritten or replaced. Both are polled through their descriptor by a
// single thread. Nothing here logs: what goes wrong, or needs the
// administrator, is kept as report lines for the caller to log.
#pragma once

#include <string>
#include <vector>

// Moves this thread's report lines since its last call here (one line
// each, without a line end) to the end of `lines`, for the caller to log as
// errors.
void qv_dirwatch_take_reports(std::vector<std::string>* lines);

// Change codes, as the monitor journals them.
#define QV_DIRWATCH_ADDED 1     // created, moved in, or a tree to walk again
#define QV_DIRWATCH_REMOVED 2   // deleted or moved out of the trees
#define QV_DIRWATCH_MODIFIED 3  // written, or its mode, owner, times, ACL or attributes changed
#define QV_DIRWATCH_OLD_NAME 4  // a rename inside the trees: the old name...
#define QV_DIRWATCH_NEW_NAME 5  // ...directly followed by the new one

struct qv_dirwatch;
struct qv_filewatch;

// Receives each change in the order the changes happened. A directory that
// appears is already watched when its code 1 is reported, so whatever is
// made in it afterwards is reported too.
typedef void (*qv_dirwatch_fn)(int code, const char* path, void* arg);

// A watcher without trees; null when the kernel refuses one (reported).
qv_dirwatch* qv_dirwatch_new(void);
// Removes every watch and frees the watcher; the holder is emptied.
void qv_dirwatch_free(qv_dirwatch** holder);

// The descriptor to poll for readability (non-blocking).
int qv_dirwatch_fd(const qv_dirwatch* w);

// Watches `root` and every directory below it; symbolic links are never
// followed. A trailing '/' is dropped. 0, or -1 when the root itself cannot
// be watched (errno set and reported). Running out of watches reports the
// limit to raise (fs.inotify.max_user_watches); the directories that did get a
// watch stay watched.
int qv_dirwatch_add_tree(qv_dirwatch* w, const char* root);

// Drops every tree and watch.
void qv_dirwatch_remove_all(qv_dirwatch* w);

// Number of registered trees and of watched directories.
int qv_dirwatch_tree_count(const qv_dirwatch* w);
int qv_dirwatch_watch_count(const qv_dirwatch* w);

// Reads every pending event without blocking (beyond a brief wait that
// pairs the two halves of a rename) and reports the changes to `fn`.
// Repeats of the same change to the same path within one read are reported
// once. Returns the number of changes reported, or -1 when reading failed.
int qv_dirwatch_read(qv_dirwatch* w, qv_dirwatch_fn fn, void* arg);

// Watches the file `path` through its directory: a write that is closed, or
// another file renamed onto the name, counts as a change. Null when the
// directory cannot be watched (reported).
qv_filewatch* qv_filewatch_new(const char* path);
void qv_filewatch_free(qv_filewatch** holder);
int qv_filewatch_fd(const qv_filewatch* fw);
// Drains the pending events: 1 when the file changed, 0 when not, -1 when
// reading failed.
int qv_filewatch_changed(qv_filewatch* fw);
