// Digest segment lists for the windowed delta update. A byte range of a file
// is cut into fixed-size segments, each tagged with its SHA-1; the sender's
// and the receiver's lists are compared position by position, matching
// segments are copied from the receiver's old file and the rest is fetched.
// Segments live in one growable array per list. A list belongs to one thread.
#pragma once

#include <cstdint>

#include "core/qv_defs.h"

// Directions of cutting, exchanged as the delta strategy text.
#define QV_FORWARD 1000
#define QV_BACKWARD 2000

// Bounds on what a peer may ask for: a segment size between 512 bytes and
// the 16 MiB window, and a range of at most one window.
#define QV_FLIST_MIN_SEG 512
#define QV_FLIST_WINDOW 0x1000000ULL

struct qv_chunkinfo {
    uint64_t offset;        // where the bytes lie in the file the list was built from
    uint64_t local_offset;  // where they go in the file being rebuilt
    uint64_t len;
    unsigned char sha1[20];
};

struct qv_flist {
    char* name;  // owned, may be null
    int32_t fid;
    uint64_t start_offset;
    uint64_t end_offset;  // exclusive
    int32_t count;        // segments in `segs`
    uint64_t seg_size;
    uint32_t signature;  // QV_LLIST_SIGNATURE once initialised
    int32_t room;        // capacity of `segs`
    qv_chunkinfo* segs;  // ascending offsets, owned
};

// Zeroes every field and makes the list empty and usable.
qv_flist* qv_flist_init(qv_flist* list);

// Frees the name and the segments, leaving the list empty; the record is the
// caller's. Null is ignored.
void qv_flist_free(qv_flist* list);

// Appends a copy of `seg` (unpacking a peer's list, recording kept ranges).
// 0 or -1.
int qv_flist_append(qv_flist* list, const qv_chunkinfo* seg);

// 0 when a segment size and a range are within what a peer may ask for.
int qv_flist_check_params(int64_t seg_size, uint64_t start, uint64_t end);

// 0 when every segment of a list (a peer's) lies inside [start, end) and is
// not empty.
int qv_flist_within(const qv_flist* list, uint64_t start, uint64_t end);

// Cuts [start, end) of an open file (end cut to the file size) into segments
// of `seg_size` bytes, forward from the start or aligned to the end
// (QV_BACKWARD: the first segment is the short one). An empty file gives an
// empty list. On failure the segments made so far stay for qv_flist_free.
// 0 or -1.
int qv_flist_build_fd(int fd, int direction, int64_t seg_size, uint64_t start, uint64_t end, qv_flist* list);

// The same cut of bytes already in memory: `buf` holds exactly the bytes
// of [start, end) of the file. The list is emptied first. 0 or -1.
int qv_flist_build_buf(const unsigned char* buf, int direction, int64_t seg_size, uint64_t start, uint64_t end,
                       qv_flist* list);

// The whole file at `path`, whose copy becomes the list's name.
int qv_flist_build_file(int direction, int64_t seg_size, const char* path, qv_flist* list);

// [start, end) of the file at `path`, with the peer's bounds checked first.
int qv_flist_build_range(int direction, int64_t seg_size, const char* path, uint64_t start, uint64_t end,
                         qv_flist* list);

// Compares the sender's and the receiver's lists position by position.
// Segments whose digest and length agree go to `local` (the receiver's
// segment, its local offset set to the sender's offset); the others, and the
// sender's segments beyond the receiver's list, go to `remote`. Both outputs
// are reset first. 0 or -1.
int qv_flist_diff(const qv_flist* sender, const qv_flist* receiver, qv_flist* remote, qv_flist* local);

// Merges neighbours contiguous in both offsets (qv_flist_coalesce) or in
// `offset` alone (qv_flist_coalesce_src) into `out`, which is reset first;
// `in` is left empty. Returns the number of merged segments.
int qv_flist_coalesce(qv_flist* in, qv_flist* out);
int qv_flist_coalesce_src(qv_flist* in, qv_flist* out);

// Copies every segment from `offset` in the input file to its local offset
// in `outfd`, in pieces of at most 512 KiB. *infd < 0: `path` is opened here
// and left open in *infd for the caller to close. Stops at the first failed
// piece. The list is left empty. 0 or -1.
int qv_flist_copy_local(const char* path, int* infd, qv_flist* list, int outfd);
