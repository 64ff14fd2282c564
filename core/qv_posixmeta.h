// What a file is on a POSIX host beyond its size, time, mode and owner:
// the target of a symbolic link, the other names of a hard-linked file,
// its POSIX ACLs (access and default), its extended attributes, whether it
// has holes, the nanoseconds of its modification time and, for a
// directory whose content is mirrored, every name it holds. Between two
// POSIX hosts the sender reads it with each listed name and the receiver
// applies it: ACLs and attributes onto a received file before it is named,
// onto a file or directory left in place afterwards. The file-list body
// (transport/qv_syncbody.h) carries it; the sender and receiver halves use
// it.
//
// ACL texts are libacl's long form with numeric ids, entries separated by
// ',' ("user::rw-,user:1000:r--,group::r--,mask::r--,other::r--"): owners
// travel by number, as the stat text's do. An access ACL that says no more
// than the mode is not carried.
//
// Attributes carried: "user.*" always, "trusted.*" and "security.*" where
// they can be read. A receiver applies "user.*" always and the other two
// only when it runs as root; "system.*" names are never carried as
// attributes (the ACLs are their own fields).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What a record holds.
#define QV_PM_SYMLINK 0x1u      // target
#define QV_PM_HARDLINK 0x2u     // leader: an earlier name of the same file
#define QV_PM_ACL_ACCESS 0x4u   // acl_access
#define QV_PM_ACL_DEFAULT 0x8u  // acl_default (directories)
#define QV_PM_XATTRS 0x10u      // xattrs
#define QV_PM_SPARSE 0x20u      // a regular file with holes
#define QV_PM_LISTING 0x40u     // listing: every name a directory holds (mirroring)
#define QV_PM_ALL 0x7Fu

// Limits a receiver holds a peer's record to.
#define QV_PM_MAX_TARGET 4095        // a link target, bytes
#define QV_PM_MAX_ACL_TEXT 9999      // an ACL text, bytes
#define QV_PM_MAX_XATTR_NAME 255     // an attribute name, bytes
#define QV_PM_MAX_XATTR_VALUE 65536  // an attribute value, bytes
#define QV_PM_MAX_XATTRS 1024        // attributes of one file
#define QV_PM_MAX_LISTING 0x100000   // names of one directory's listing
#define QV_PM_MAX_NAME 255           // one name of a listing, bytes

struct qv_posix_meta {
    uint32_t flags = 0;       // QV_PM_* bits
    uint32_t mtime_nsec = 0;  // below 1e9
    uint32_t leader = 0;      // QV_PM_HARDLINK: the file index of the first name
    std::string target;
    std::string acl_access;
    std::string acl_default;
    std::vector<std::pair<std::string, std::string>> xattrs;  // name, value; sorted by name
    // QV_PM_LISTING: the names in the directory (no "." or ".."), sorted,
    // and how long before its list was sent they were read (ms).
    std::vector<std::string> listing;
    uint32_t listing_age_ms = 0;
    double listing_read_at = 0;  // the sender's monotonic clock when it read them (not sent)
};

// Frees a record (null is ignored); the row of a file list owns one.
void qv_posix_meta_free(qv_posix_meta* m);

// Reads what `path` carries, `lst` being its status taken without
// following a link (`st`: the status that describes its content, the same
// but through a snapshot). Nothing is followed: a link gives its target
// and no ACL. Never fails: what cannot be read is left out (logged).
void qv_posix_meta_read(const char* path, const struct stat* lst, const struct stat* st, qv_posix_meta* m);

// Reads every name the directory `path` holds into the record's listing
// (sorted) and sets QV_PM_LISTING; a link is never followed. -1 (logged)
// when it cannot be read or holds more than QV_PM_MAX_LISTING names: the
// record then has no listing.
int qv_posix_meta_read_listing(const char* path, qv_posix_meta* m);

// True when `name` may stand in a listing: a name of one component
// (no '/', not "." or ".."), of 1 to QV_PM_MAX_NAME bytes.
bool qv_posix_meta_listing_name_ok(const std::string& name);

// True when the name is one a record may carry ("user.", "trusted." or
// "security." and more, at most QV_PM_MAX_XATTR_NAME bytes).
bool qv_posix_meta_name_ok(const std::string& name);

// Whether this process may set an attribute of that name here: "user.*"
// always, the others as root.
bool qv_posix_meta_may_set(const std::string& name);

// Gives the file or directory open at `fd` (any descriptor, an O_PATH one
// included; never a link) the record's ACLs and attributes: those it lacks
// are set, those the sender's file does not have are removed ("user.*",
// and as root "trusted.*"; a "security.*" label this host gave it stays).
// `shown` names the file in log lines. 0, or -1 when any of it failed
// (logged).
int qv_posix_meta_apply_fd(int fd, const qv_posix_meta* m, bool is_dir, const char* shown);

// Whether `leaf` in `dirfd` has no attributes (ACLs included) and the
// record asks for none either, looked at without opening it and without
// following a link at the end: then there is nothing to apply, as for
// most files. False when that cannot be told.
bool qv_posix_meta_none_at(int dirfd, const char* leaf, const qv_posix_meta* m);

// The attributes of a symbolic link `leaf` in `dirfd` (only "trusted.*"
// and "security.*" can be on a link). 0 or -1 (logged).
int qv_posix_meta_apply_link_at(int dirfd, const char* leaf, const qv_posix_meta* m, const char* shown);

// The data regions of the open file up to `size`, as (offset, length)
// pairs in order (SEEK_DATA / SEEK_HOLE); the whole file as one region
// where the file system cannot tell. 0 or -1 (errno set).
int qv_posix_data_regions(int fd, uint64_t size, std::vector<std::pair<uint64_t, uint64_t>>* regions);
