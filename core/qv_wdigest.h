// Window digests for the delta update: for each 16 MiB window of a file,
// the MD5 of its bytes and the SHA-1 of its segments cut forward and
// backward, worked out on a few threads ahead of the window loop that asks
// for them. A scan works them out in the same pass as the MD5 of the whole
// file that decides whether a file needs the delta at all, so that the
// delta itself has little left to hash. Used by both sides of the delta
// update and by the update-candidate phase of both synchronisation halves.
//
// Windows are those of the delta: [k x 16 MiB, min((k + 1) x 16 MiB, size)).
// A set serves one consumer thread; its workers only read the file.
#pragma once

#include <sys/stat.h>

#include <cstdint>

struct qv_flist;
struct qv_md5_ctx;

// Parts of a window's digests.
#define QV_WD_MD5 1  // the window's digest: the MD5 of its bytes
#define QV_WD_FWD 2  // segment list cut forward
#define QV_WD_BWD 4  // segment list cut backward
// With QV_WD_MD5: the window's digest is the first 16 bytes of the SHA-1
// of its bytes instead (hashed nearly three times as fast). A set works
// out one kind, chosen when it is made; the other kind is worked out when
// asked for.
#define QV_WD_SHA1 8

struct qv_wdigest;

// A set for the open file `fd` (duplicated: the caller keeps its own),
// cut in segments of `seg_size` bytes, whose workers work out the parts in
// `what`. `name` is for the log. Records the file's identity (device, inode,
// size, modification and change times). nullptr on failure (logged).
qv_wdigest* qv_wdigest_new(int fd, const char* name, int64_t seg_size, int what);

// Reads the whole file for its MD5 into `md5` (16 bytes) while the workers
// work out the windows' parts meanwhile, and keeps them for
// qv_wdigest_window within a process-wide memory budget (what does not fit
// is worked out again when asked for). The set then lets go of its
// descriptor as soon as its workers are done: attach it to a descriptor of
// the file before asking for windows. 0 or -1 (logged).
int qv_wdigest_scan(qv_wdigest* wd, unsigned char* md5);

// qv_wdigest_new and qv_wdigest_scan in one, into `md5`: the set of a file
// of one window reads through `fd` itself and never holds a descriptor of
// its own. The scanned set, or nullptr (logged).
qv_wdigest* qv_wdigest_new_scanned(int fd, const char* name, int64_t seg_size, int what, unsigned char* md5);

// Several files digested together, each as by qv_wdigest_new_scanned. A
// file of one window up to 1 MiB is read when added (its descriptor may be
// closed right after) and its MD5 worked out with the others' side by side
// (qv_md5_many); any other file is scanned when added. One thread works on
// a batch from its start to its end.
struct qv_wdigest_batch;
qv_wdigest_batch* qv_wdigest_batch_new(int64_t seg_size, int what);
// Adds the file open at `fd` (`name` for the log); `st`, when given, is
// its status just taken through `fd`.
void qv_wdigest_batch_add(qv_wdigest_batch* batch, int fd, const char* name, const struct stat* st = nullptr);
// md5s[k] and sets[k] for the k-th file added (the set null on failure,
// logged); frees the batch.
void qv_wdigest_batch_end(qv_wdigest_batch* batch, unsigned char (*md5s)[16], qv_wdigest** sets);

// Moves the set onto another open descriptor (duplicated) of what should be
// the same file, the one the delta reads. When the file is no longer the
// one the set was made for, every part kept is dropped first, so nothing
// worked out from other bytes is ever handed out. 0, 1 when the parts were
// dropped, -1 (logged).
int qv_wdigest_attach(qv_wdigest* wd, int fd);

// The parts in `what` of [start, end): the window's MD5 into `md5` (the
// range must lie within the file), and the segment lists of
// `seg_size`-byte segments (0: the set's size so far) into `fwd` and `bwd`
// (initialised lists, emptied first; the end is cut to the file's size, as
// qv_flist_build_fd does). Windows before this
// one are forgotten, the next ones are worked out meanwhile (their segment
// lists only once the lists of two windows in a row were asked for: they
// are wanted for the windows that differ, mostly few). A range or a
// segment size the workers did not foresee is worked out here. Lists
// handed out are the caller's. 0 or -1 (logged).
int qv_wdigest_window(qv_wdigest* wd, uint64_t start, uint64_t end, int64_t seg_size, int what, unsigned char* md5,
                      qv_flist* fwd, qv_flist* bwd);

// The MD5 state over the file's first *offset bytes, as the scan read
// them, for a file whose beginning is known to be unchanged: *offset is
// the largest window boundary within `limit` the scan passed, *ctx a new
// context the caller frees. Without a scan, or once the file was found
// changed, *offset is 0 and *ctx a fresh context. 0 or -1 (logged).
int qv_wdigest_md5_prefix(qv_wdigest* wd, uint64_t limit, uint64_t* offset, qv_md5_ctx** ctx);

// Stops and joins the workers and frees everything. Null is ignored.
void qv_wdigest_free(qv_wdigest* wd);

// For std::unique_ptr<qv_wdigest, qv_wdigest_deleter>.
struct qv_wdigest_deleter {
    void operator()(qv_wdigest* wd) const { qv_wdigest_free(wd); }
};
