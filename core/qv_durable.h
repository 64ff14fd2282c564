// Durable writes: a file that replaces another is written to a temporary
// file beside its target, synced, renamed over the target, and the
// target's directory is synced so that the rename itself survives a crash.
// A reader sees the old file or the whole new one, never a mix, and a
// symbolic link planted at the target is replaced, not followed. Every
// writer of pid files, snapshot metadata, copies, configuration, keys,
// scripts' lists and journals goes through here; writers that batch many
// files (the receiver) use the pieces: qv_durable_open_at for unnamed
// temporary files, qv_durable_sync_fd on worker threads,
// qv_durable_install_fd_at in their own order, qv_durable_sync_dirfd once
// per directory and phase.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Makes a temporary file beside `base` (O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0600, a name no one can predict): the naming of qv_files.h.
typedef int (*qv_temp_fn)(const char* base, char** name);

// One temporary file on its way to its target. Not copyable; whatever was
// not installed is removed when the record goes.
struct qv_durable {
    int fd = -1;          // the temporary file, open read-write until sealed
    char* tmp = nullptr;  // its name (heap), nullptr once installed

    qv_durable() = default;
    qv_durable(const qv_durable&) = delete;
    qv_durable& operator=(const qv_durable&) = delete;
    ~qv_durable();
};

// Opens a temporary file named from `base` with `make_temp` (nullptr:
// qv_mktemp_open). 0, or -1 (logged by `make_temp`) with nothing left
// behind.
int qv_durable_open(qv_durable* d, const char* base, qv_temp_fn make_temp);

// Appends all `len` bytes. 0, or -1 (logged).
int qv_durable_write(qv_durable* d, const void* data, size_t len);

// Gives the file `mode` (unless negative), syncs and closes it: the data are
// on disk under the temporary name, ready to be checked or installed. 0, or
// -1 (logged); the file then stays for qv_durable_discard.
int qv_durable_seal(qv_durable* d, int mode);

// Renames the sealed file over `target` and syncs the target's directory
// (a failed directory sync is logged; the target is in place all the same).
// 0, or -1 (logged) with the temporary file removed and the target as it
// was.
int qv_durable_install(qv_durable* d, const char* target);

// Installs the sealed file only where no file is: the target is never
// replaced (a file made there meanwhile by someone else stays). 0, 1 when
// the target exists, -1 (logged); the temporary file is removed in every
// case.
int qv_durable_install_new(qv_durable* d, const char* target);

// Seal, then install.
int qv_durable_commit(qv_durable* d, const char* target, int mode);

// For a new file under a unique name that nothing replaces (journals,
// script lists): the sealed file keeps its temporary name as its own.
// Returns the name (heap, the caller frees it); d holds nothing afterwards.
// The directory is not synced here: a writer of many small files would pay
// for it with each one; qv_sync_dir_of does it where the name must survive
// a crash.
char* qv_durable_keep(qv_durable* d);

// Closes and removes the temporary file, if any.
void qv_durable_discard(qv_durable* d);

// The whole sequence for data in memory. 0, or -1 (logged) with the target
// as it was.
int qv_durable_write_file(const char* target, const void* data, size_t len, int mode);

// The pieces for writers that hold directories open and batch many files
// (the receiver beneath its store). Each returns 0 or an errno value and
// logs nothing: the caller names the file it was receiving, and may run
// them on worker threads.
//
// Syncs and closes a finished temporary file (closed either way).
int qv_durable_seal_fd(int fd);
//
// Temporary files beside a target in an open directory. Where the file
// system has them they are unnamed (O_TMPFILE): such a file has no name
// until it is installed, so a writer killed on the way leaves nothing
// behind. Elsewhere they are named as qv_open_tagrot_file_at names them.
//
// Opens a temporary file for `leaf` in `dirfd`: the descriptor, with *tmp
// null for an unnamed file or holding its name in the directory; -1.
int qv_durable_open_at(int dirfd, const char* leaf, char** tmp);
// Syncs a finished temporary file's data and size; it stays open.
int qv_durable_sync_fd(int fd);
// Installs a synced temporary file over `leaf`: an unnamed one is linked
// under a temporary name first, then the file is closed and renamed over
// the target. Where the caller expects no target (`likely_new`), an
// unnamed file first tries to take the name itself at once, which only
// succeeds where nothing is in the way. `fd` is closed and *tmp freed
// either way; on failure the temporary file is removed and the target is
// as it was.
int qv_durable_install_fd_at(int dirfd, int fd, char** tmp, const char* leaf, bool likely_new = false);
// Closes and removes a temporary file that is not to be installed (either
// may be missing: -1, null).
void qv_durable_drop_at(int dirfd, int fd, char** tmp);
// Syncs an open directory (a readable descriptor, not a path handle).
int qv_durable_sync_dirfd(int dirfd);

//
// One sync of a whole file system for many files at once. A mark is a
// descriptor of a directory opened anew (its own view of the file
// system's write-back errors) and taken before the files it covers are
// written; qv_durable_sync_fs then writes back everything of that file
// system, its names included, and reports any write-back error since the
// mark was taken, whoever's data failed. A writer that meets one syncs its
// files one by one to find which of them failed. The mark is used up by
// the sync: a mark sees each error once.
//
// Takes a mark on the file system of `dirfd`: the descriptor, with *dev
// the file system's device; -1 (a directory that may not be read).
int qv_durable_fs_mark(int dirfd, dev_t* dev);
// Syncs the file system of a mark: 0 or an errno value.
int qv_durable_sync_fs(int mark);

// Syncs a directory, so that names made or renamed in it survive a crash;
// qv_sync_dir_of syncs the directory that holds `path`. 0, or -1 (logged).
int qv_sync_dir(const char* dir);
int qv_sync_dir_of(const char* path);
