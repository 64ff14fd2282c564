// The two list bodies of the data protocol that carry file rows: the file
// list (types 130 and 132), which the sender builds from its batch and the
// receiver turns back into a row array indexed by file index (fid), and the
// digest list (type 540), the sender's MD5 texts for the receiver's update
// candidates. Used by the sender and receiver halves of the synchronisation.
//
// File-list body (all integers u32 big-endian, strings u32 length counting
// the zero byte that travels with the text; length 0 = absent):
//   maxf, n, then n entries in increasing fid order:
//   fid, name, old name, aux text, stat text, kind, ACL length, ACL bytes
//   (no length of their own), iotype
// Between two POSIX hosts (OS type 2 on both ends: the sender adds it only
// for a receiver whose hello reply says 2, a receiver reads it only from a
// sender whose list says 2), the entries are followed by the POSIX section:
//   tag u32 0x51565032 ("QVP2"), count u32, then count records in
//   increasing fid order, one for each listed entry:
//   fid, flags (QV_PM_* of core/qv_posixmeta.h), nanoseconds of the
//   modification time, then as the flags say, in this order:
//     1  symbolic link: target (string); the entry is kind 45067 with the
//        link's own stat text
//     2  hard link: u32 fid of an earlier regular-file entry that names the
//        same file; the receiver links this name to it instead of asking
//        for its data
//     4  access ACL text (string), 8 default ACL text (string)
//     16 attributes: u32 count, then count times a name (string) and a
//        value (u32 length and the bytes)
//     32 sparse: the file's data come in data messages whose offsets skip
//        its holes, the last one ending at the file's size
//     64 listing (a directory only): u32 how many milliseconds before
//        the list was sent the names were read, u32 count, then count
//        names (strings), every name the directory holds on the sender;
//        the receiver mirrors the directory: what it holds beyond them
//        is removed (deletes on) or reported (transport/qv_sync_recv.h)
//   A receiver of an older build reads the entries as before and never
//   looks past them.
// Digest-list body: count, then count entries of fid and MD5 hex text
// (an empty text when no digest was computed).
//
// Everything read here comes from a peer: every count, length and fid is
// checked against the bytes left and the limits below before it is used,
// and no allocation is sized by the peer beyond those limits.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

struct qv_cbuf;
struct qv_row;
struct qv_posix_meta;

// Most slots a received file list may declare. A batch is `rowsize` rows
// (256 by default, warned about above 16384); this leaves room for any
// configured batch while bounding the row array a peer can make us build.
#define QV_SYNC_MAX_FILES 0x100000
// Slots a receiver accepts whatever its own `rowsize`: room for the batch
// of any sender whose `rowsize` is not warned about.
#define QV_SYNC_MIN_SLOTS 0x4000

// The most slots a receiver whose block has `rowsize` accepts in one file
// list: its own batch, and at least QV_SYNC_MIN_SLOTS, at most
// QV_SYNC_MAX_FILES.
uint32_t qv_sync_slot_limit(int rowsize);
// Room reserved for a new list message.
#define QV_SYNC_LIST_RESERVE 0x100000
// A sender drops ACL texts longer than this.
#define QV_SYNC_MAX_SEND_ACL 0x7FFF
// A receiver keeps ACL texts shorter than this.
#define QV_SYNC_MAX_RECV_ACL 10000
// Stat texts are formatted into this many bytes at most.
#define QV_SYNC_MAX_STAT_TEXT 256
// An MD5 text: 32 hex digits and the zero byte.
#define QV_SYNC_MD5_TEXT_LEN 33
// The tag that opens the POSIX section.
#define QV_SYNC_POSIX_TAG 0x51565032u

// Builds a complete file-list message in *holder: a 64-byte header with the
// framing defaults (type 0; the caller sets the type when it sends), then
// the body. Listed rows are the non-null rows whose skip flag is clear and
// whose `readable` is 0; `count` is the batch size (maxf). Each listed
// row's `st` receives the stat of its file. A row whose entry cannot be
// packed gets status 1 and one more failure, and the call returns -1.
// A null *holder is created (free it with qv_cbuf_destroy).
int qv_pack_file_list(qv_cbuf** holder, qv_row** rows, int count);

// What a file-list entry tells of a name, looked at once (on any thread)
// before the list is packed in order: its status (through the snapshot),
// kind, attributes, ACL and stat text. A delete of a name that no longer
// exists describes the base directory instead.
struct qv_entry_look {
    int rc = -1;                 // 0, or -1 when the name could not be looked at
    int err = 0;                 // then why
    const char* path = nullptr;  // what was looked at
    struct stat st {};
    int kind = 0;
    uint32_t attrs = 0;
    char* acl = nullptr;
    uint32_t acllen = 0;
    char stext[96] = "";  // six numbers: size, time, mode, user, group, attributes
    // What the name itself is, never followed (QV_LOOK_* below); for a
    // POSIX peer, the record of its POSIX section.
    int what = 0;
    qv_posix_meta* posix = nullptr;

    qv_entry_look() = default;
    qv_entry_look(const qv_entry_look&) = delete;
    qv_entry_look& operator=(const qv_entry_look&) = delete;
    ~qv_entry_look();
};
// What a look found at a name itself.
#define QV_LOOK_PLAIN 0    // a regular file or a directory
#define QV_LOOK_LINK 1     // a symbolic link: for a POSIX peer, listed as one and never followed
#define QV_LOOK_SPECIAL 2  // a device, FIFO or socket

// Looks at `name` (one lstat, and a stat only for a link). Nothing is
// logged about a name that cannot be looked at. With `posix` (the peer is
// a POSIX host) a link is looked at itself, never followed, and the
// record of the POSIX section is read; no SDDL text is read then.
void qv_look_file_entry(const char* name, bool is_delete, qv_entry_look* e, bool posix = false);

// qv_pack_file_list with the listed rows' names already looked at:
// looks[i] for rows[i]. When the looks carry POSIX records (looked at for
// a POSIX peer), the POSIX section follows the entries and each listed
// row takes its look's record into `posix`.
int qv_pack_file_list_looked(qv_cbuf** holder, qv_row** rows, int count, qv_entry_look* looks);

// Appends fid, name, old name (an empty text when null), aux text, stat
// text, kind and the ACL of one file; the caller appends the iotype. A
// delete of a file that no longer exists describes the base directory
// instead. `st_out` receives the stat. 0 or -1.
int qv_pack_file_entry(qv_cbuf* buf, const char* name, const char* oldname, uint32_t fid, struct stat* st_out,
                       int is_delete);

// Unpacks a file-list body of `len` bytes into a new array of `maxf` slots
// (Part of the row wrapper: qv_rows_new / qv_rows_free), each entry's row
// in the slot of its fid, the others null. Each row gets filename, oldname
// and auxtext as sent (an empty text stays ""), ftype, iotype, attributes,
// the ACL (dropped with a log line when QV_SYNC_MAX_RECV_ACL bytes or
// longer) and payload1: a malloc'ed `struct stat` parsed from the stat text.
// 0 with *rows set; -1 (logged) when the body breaks any rule: maxf 0 or
// above QV_SYNC_MAX_FILES, n 0 or above maxf, a field that runs past the
// body, a fid at or above maxf or listed twice, an empty name, a kind other
// than 1, 2 or 45067, a stat text that does not parse. Nothing is kept then.
int qv_unpack_file_list(const unsigned char* body, size_t len, qv_row*** rows, uint32_t* maxf, uint32_t* n);
// The same with maxf bounded by `max_slots` (at most QV_SYNC_MAX_FILES).
// From a POSIX peer (`peer_os` 2) a POSIX section after the entries is read
// too, each record into its row's `posix`; the list is refused when the
// section breaks a rule: a bad tag, a record for a fid not listed or out of
// order, an unknown flag, a link record for an entry not of kind 45067, a
// hard link to anything but an earlier regular-file entry that is no hard
// link itself (or from a delete or rename), a default ACL for a non-
// directory, holes for a non-file, a listing for anything but a directory
// (or for a delete) or with a name that is not one component, a text,
// attribute or listing past the limits of core/qv_posixmeta.h, an
// attribute name twice or one that may not travel.
int qv_unpack_file_list(const unsigned char* body, size_t len, qv_row*** rows, uint32_t* maxf, uint32_t* n,
                        uint32_t max_slots, int peer_os = 0);

// One entry into a new row (*row, freed by the caller); the fid in *fid.
// Returns the position after the entry, or nullptr (logged, *row null).
const unsigned char* qv_unpack_file_entry(const unsigned char* p, const unsigned char* end, uint32_t* fid,
                                          qv_row** row);

// Builds a complete type-540 message (type left 0 for the caller) with the
// digests of the files named by `fids`, in that order. Each fid is below
// `maxf` and names a row. A file whose digest cannot be computed gets an
// empty text. On failure the row of the failing fid gets status 1 and one
// more failure. 0 or -1.
int qv_pack_md5_list(qv_cbuf** holder, const uint32_t* fids, int nfids, qv_row** rows, int maxf);

// The same from digest texts already worked out: texts[i] (null: sent
// empty) for fids[i]. 0 or -1.
int qv_pack_md5_texts(qv_cbuf** holder, const uint32_t* fids, const char* const* texts, int nfids);

// Appends fid and the MD5 text of the file at `path` (empty when none).
int qv_pack_md5_entry(qv_cbuf* buf, const char* path, uint32_t fid);

// Stores each received digest text in the `hismd5` of the row of its fid
// (an absent text is stored as ""). -1 (logged) when the count is above
// `maxfid`, a field runs past the body, a fid is at or above `maxfid`,
// names no row or comes twice, or a text is longer than an MD5 text.
int qv_unpack_md5_list(const unsigned char* body, size_t len, uint32_t* count, uint32_t maxfid, qv_row** rows);

// One entry: fid and a new text (nullptr when absent). nullptr at a bad
// entry.
const unsigned char* qv_unpack_md5_entry(const unsigned char* p, const unsigned char* end, uint32_t* fid, char** text);
