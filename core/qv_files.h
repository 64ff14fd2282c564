// File and directory helpers for writers that must get through: kinds,
// parent texts, directory creation (with a bounded, temporary loosening of
// blocking parents), an open-for-writing that retries past what it knows
// how to fix, temporary files, backup-style read opens, sizes, file
// attributes, the metadata a sender transmitted, and the confinement
// primitive through which the receiver makes every write beneath its
// store path. Used by the receiver, sender, engine, snapshots and tools.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

struct qv_list;
struct qv_dirconfig;

// File kinds.
#define QV_KIND_DIR 1
#define QV_KIND_FILE 2
#define QV_KIND_OTHER 0xB00B

// File attributes: read-only is the owner-write bit; hidden and system
// have no Linux meaning.
#define QV_FILE_ATTR_READONLY 0x1u
#define QV_FILE_ATTR_DIRECTORY 0x10u
#define QV_FILE_ATTR_ARCHIVE 0x20u
#define QV_FILE_ATTR_NORMAL 0x80u
#define QV_FILE_ATTR_INVALID 0xFFFFFFFFu

// Kinds and tests. qv_file_kind classifies `st` when given, else the
// path's status (symbolic links followed): 1, 2, 0xB00B, or -1 (logged).
int qv_file_kind(const char* path, const struct stat* st);
// What a file type is called in messages ("FIFO", "socket", "block
// device", "character device", "symbolic link", "directory", "regular
// file").
const char* qv_file_type_name(mode_t mode);
int qv_is_dir(const char* path);       // 1 dir, 0 other, -1 no status
int qv_dir_exists(const char* path);   // 0 when a reachable directory
int qv_file_exists(const char* path);  // 0 ONLY when the path is missing (ENOENT)
// Whether a failed look-up's error says the path names nothing: it is gone,
// or a directory on its way is (ENOENT), or is no longer one (ENOTDIR).
inline bool qv_gone_error(int err) { return err == ENOENT || err == ENOTDIR; }
int qv_can_read(const char* path, int flag);  // 0 readable, -1 not

// Path texts (heap copies, free()). qv_dir_of: the path cut at its last
// '/', unless the path is a directory. qv_parent_dir: the parent ("/" for
// "/a"), NULL when there is none.
char* qv_dir_of(const char* path);
char* qv_parent_dir(const char* path);
// Absolute form, "." and ".." resolved as text, of any length; -1 with
// errno when the working directory cannot be had.
int qv_full_path_text(const char* path, std::string* out);
// The file of slot `slot` beside `path`: `path` itself for slot 0,
// "<path>.<slot>" for the others (a kept sender's list and status files
// of the batches in flight at once). Slots run from 0 to QV_MAX_SLOTS - 1.
#define QV_MAX_SLOTS 4
std::string qv_slot_file(const std::string& path, int slot);
// The same into a buffer; -1 when it does not fit.
int qv_full_path(const char* path, char* buf, size_t size);

// Directory creation. Every missing directory along the path is made;
// only the root "/" itself is never created. 0 when the path is a
// directory afterwards (or `create` is 0), -1 at the first failure.
int qv_mkdirs(const char* path, int mode, int create);
// The receiver's variant; uid and gid are applied later with the metadata.
int qv_mkdirs_drive(const char* path, int mode, int uid, int gid, int create);
int qv_mkdirs_for(const char* file_path, int mode);
// Creates the layout's missing directories (data, tmp, etc, var, logs,
// meta, rtjournal, postpre and postpre/postfiles) at mode 0700.
int qv_dirconfig_create_dirs(const qv_dirconfig* d);
// qv_mkdirs that first gives the owner rwx on existing directories from
// the path up to `base` (inclusive, never above it) and puts their modes
// back afterwards. Without a base, or running as root, it is qv_mkdirs.
int qv_mkdirs_forced(const char* path, int mode, int create, const char* base);
// The three steps of qv_mkdirs_forced. The lists hold path copies and
// status records (mode 0 where the path had none), path first, upwards.
int qv_save_parent_modes(const char* path, const char* base, qv_list* paths, qv_list* stats);
int qv_loosen_parent_modes(int mode, qv_list* paths, qv_list* stats, qv_list* rpaths, qv_list* rstats);
int qv_restore_parent_modes(qv_list* rpaths, qv_list* rstats);

// Opens `path` read-write, creating it (never truncating), retrying past
// missing parents (create_parents), a read-only file and a read-only
// parent (not as root), and a file of another owner (with CAP_CHOWN).
// 0 with *fd open, -1 otherwise. *fd above 0 is left as it is.
int qv_open_for_write(int* fd, const char* path, int mode, int create_parents);

// Temporary files beside `base`: created O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0600, under names no one can predict: "<base>_tmp_brindlecot_tagrot_XXXXXX",
// "<base>_<n>_XXXXXX" and "<base>_tmp_tagrot_<n>_XXXXXX". A name too long
// for the directory falls back to "<dir>/.qv_<n>_XXXXXX". Returns the
// descriptor and stores a heap copy of the name in *name (an earlier one
// is freed); -1 when no file could be made.
int qv_open_tagrot_file(const char* base, char** name);
int qv_mktemp_open(const char* base, char** name);
int qv_mktemp_tagrot_open(const char* base, char** name);
// qv_open_tagrot_file for writers confined beneath a directory: the file is
// made beside `leaf` (a name without '/') in the directory `dirfd` and
// nowhere else; *name receives its name in that directory.
int qv_open_tagrot_file_at(int dirfd, const char* leaf, char** name);
// Gives the unnamed file open at `fd` (O_TMPFILE) a name of the same kind
// beside `leaf` in `dirfd`. 0 with *name set, or -1.
int qv_link_tagrot_file_at(int dirfd, const char* leaf, int fd, char** name);
// Makes something new beside `leaf` in `dirfd` under a temporary name of
// the same kind with `make` (given that name; 0, or -1 with errno, EEXIST
// to have another name tried), then renames it over `leaf`: whatever had
// the name (a file, a link) is replaced at once and never followed. 0, or
// -1 with errno and nothing left behind.
int qv_replace_at(int dirfd, const char* leaf, const std::function<int(const char* tmp)>& make);
// Gives the unnamed file open at `fd` the name `leaf` in `dirfd`; fails
// (EEXIST) where anything has that name. 0, or -1 with errno set.
int qv_link_fd_at(int fd, int dirfd, const char* leaf);

// Sizes.
int qv_fd_set_size(int fd, int64_t size);
int qv_file_set_size(const char* path, int64_t size);  // read-only files too

// Backup-style read opens: a file the owner made unreadable to itself is
// opened by lending the owner read access for a moment. *handle is always
// set to NULL (no separate handle on Linux).
int qv_open_read_backup(const char* path, void** handle);
int qv_open_backup_read(const char* path, int unused1, int unused2, int* fd, int* error);
int qv_open_backup_rw(const char* path, int* error);

// 0 for a root path: "/" (any number of slashes), or a drive root "D:",
// "D:\", "D:/" as a Windows peer names it; -1 otherwise.
int qv_is_drive_root(const char* path);

// Attributes of a path (QV_FILE_ATTR_INVALID when it has no status) and
// setting them (only read-only has an effect, and only on files).
uint32_t qv_get_file_attributes(const char* path);
// The attributes of a path whose lstat is `lst`.
uint32_t qv_file_attributes_of(const struct stat* lst);
int qv_set_file_attributes(const char* path, uint32_t attrs);
// The same through an open descriptor.
int qv_fd_set_attributes(int fd, uint32_t attrs);

// Applies what a sender transmitted: owner and group (POSIX peers), mode
// (0700 for Windows peers), with ACL transfer on the attributes and a
// Windows peer's ACL text, and the times (the modification time to the
// nanosecond `st` holds). Symbolic links are never followed. 0 when the
// file can be examined afterwards.
int qv_apply_file_meta(const char* path, const struct stat* st, uint32_t attrs, const char* acl, uint32_t acl_len,
                       int peer_os);
// The same for a regular file received whole and not named yet, through
// its descriptor: owner and group (POSIX peers), mode and times, without
// a look at any name. Not for ACL transfer (qv_get_do_acls), whose
// attributes and ACL text need the name. 0, or -1 when the file cannot be
// examined; a change refused for want of privilege is passed over as above.
int qv_apply_file_meta_fd(int fd, const struct stat* st, int peer_os);
// True when `cur`, a file's status taken without following a link, already
// holds everything qv_apply_file_meta would set from `st` for that peer:
// the apply would leave the file as it is (only its change time would
// move). Never true with ACL transfer on.
bool qv_file_meta_matches(const struct stat* cur, const struct stat* st, int peer_os);

// Confinement: opens `rel` strictly beneath the directory `dirfd` without
// following any symbolic link and without "..": absolute names, ".."
// components and links anywhere fail (EXDEV or ELOOP). `flags` are open
// flags (O_CREAT etc.); O_NOFOLLOW and O_CLOEXEC are always added.
int qv_open_beneath(int dirfd, const char* rel, int flags, int mode);
// The same with a base path (the base itself may be reached through links).
int qv_open_beneath_path(const char* base, const char* rel, int flags, int mode);
// Opens, creating what is missing, the directory `rel` beneath `dirfd`
// under the same rules. Returns an O_DIRECTORY descriptor or -1.
int qv_mkdirs_beneath(int dirfd, const char* rel, int mode);
