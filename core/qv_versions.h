// Versions, archives and moves with replace. Before the receiver updates a
// file in place it can keep the old content as a numbered version
// ("<file>.brindlecot_snapshot.<n>") or as an archive named after the old
// content's MD5 ("<file>_brindlecot_snapshot_<md5>"), next to the file.
// qv_rename_file is the one way the system moves a file over another: the
// target is replaced in one step and never removed first. Used by the
// receiver, the delta update and the file encryption.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#define QV_VERSION_FMT "%s.brindlecot_snapshot.%d"
#define QV_ARCHIVE_FMT "%s_brindlecot_snapshot_%s"
// Room a name buffer needs beyond the length of the file's path.
#define QV_VERSION_NAME_EXTRA 54

// Copies a regular, non-empty file to its archive name unless that archive
// exists. *md5 receives a new hex text of the content (free() it), "X" when it
// could not be computed (nothing archived, result 0). `name` (of `size`
// bytes) receives the archive name. 0 or -1.
int qv_archive_copy(const char* path, char* name, size_t size, char** md5);

// Copies a regular, non-empty file into the first free version slot of
// 0..maxv-1, or over the slot with the oldest modification time when all are
// taken; `name` receives the slot's name. 0 or -1.
int qv_version_copy(const char* path, char* name, size_t size, int maxv);

// Moves the file itself into a version slot (maxv > 0) or to its archive name
// (maxv < 0; left in place when that archive exists). `st`, when given, is
// the file's status for the kind test. 0 or -1.
int qv_version_rename(const char* path, int maxv, const struct stat* st);

// Moves `src` over `dst` with rename(2). With `retry`, a move refused by a
// directory's mode is tried again with that directory made writable for its
// owner for the moment, and a move across file systems copies to a
// temporary file beside the target, syncs it and renames it into place
// (keeping mode and times), then removes the source. On failure `dst` is
// untouched. 0 or -1.
int qv_rename_file(const char* src, const char* dst, int retry);

// True when `leaf` (one name) is one the receiver keeps beside a file of
// its own accord: a version, an archive, or a temporary file of a transfer
// under way. A mirrored directory keeps such names.
bool qv_is_side_file(const char* leaf);

// New copy of what follows `prefix` in `text` (letters compared without case
// when `nocase`); nullptr when nothing follows; a copy of `text` when it does
// not start with the prefix; nullptr for null arguments.
char* qv_strip_prefix(const char* text, const char* prefix, int nocase);
