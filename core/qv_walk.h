// Directory tree walks and removal. Walks list a path and everything under
// it (pre-order, children in listing order); removal deletes a file or a
// directory with everything in it. Nothing here follows a symbolic link
// below the starting path or changes the working directory, and paths of
// any length are handled. The walks pass over directories named .qvsnap,
// where this system keeps its btrfs snapshots. The sender and the support
// report collect trees, the engine prints the meta directory, the receiver
// removes what the sender deleted.
#pragma once

#include <cstdio>

struct qv_list;

// One entry of qv_walk_tree: an owned path and its kind (1 directory,
// 2 anything else).
struct qv_path_item {
    char* path;
    int kind;
};
void qv_path_item_free(qv_path_item** item);

// Appends a copy of `path` to the list and/or writes "%s\n" to the stream.
int qv_tree_item_emit(const char* path, qv_list* list, FILE* out);
// The path and everything under it into a list of path copies and/or a
// stream. A directory that may not be listed is logged and skipped. 0 or -1.
int qv_tree_collect(const char* path, qv_list* list, FILE* out);
// Prints the path and everything under it (standard output when NULL);
// directories that cannot be listed are logged and skipped. 0 or -1.
int qv_tree_print(const char* path, FILE* out);
// The same into a scratch file of its own in the directory `dir`, made
// under a name no one can predict and unlinked at once, so that it goes
// away with the stream; positioned at its start for reading. For lists too
// long to hold in memory. NULL (logged) on failure.
FILE* qv_tree_scratch_list(const char* path, const char* dir);
// Appends a qv_path_item for every entry under the path, printing a
// progress dot per entry and the count after every 60. 0 or -1.
int qv_walk_tree(const char* path, qv_list* list);
// Removes the file, or the directory with everything in it; a symbolic
// link is removed itself, never what it points to. A path with a ".."
// component is refused. With `force`, directories inside the tree that
// block the removal are given owner rwx. 0 when everything went, -1 when
// anything failed (each failure is logged).
int qv_remove_tree(const char* path, int force);
// The same for the entry `name` (one name, no '/') of the directory open
// at `dirfd`, reached from the descriptor and never by a path, for removals
// confined beneath a directory. `path` names the entry in log lines only.
// With AT_FDCWD, `name` may be any path, as for qv_remove_tree.
int qv_remove_tree_at(int dirfd, const char* name, const char* path, int force);

// 1 when a path has a ".." component ("v1..2" is an ordinary name).
int qv_path_has_dotdot(const char* path);
