// The windowed delta update: a file that exists on both peers with
// different content is compared in 16 MiB windows by MD5, and a window that
// differs in segments of the sender's segment size by SHA-1; the receiver
// copies matching segments from its old file and fetches only the others.
// The sender side runs inside the sender half's update phase, once per file
// of the receiver's update list; the receiver side runs over that same list
// inside the receiver half. Its files, qv_updates_*.cpp, are split by job
// (see qv_updates_internal.h).
//
// Messages (integers u32 big-endian; "u64" is the codec's value/33,
// value%33 pair):
//   740 S->R  strategy as decimal text with its zero byte ("1000"/"2000")
//   92  S->R  fid, segment size, start u64, end u64, 17-byte digest field
//             (41 bytes); header `more` 1 while further windows follow
//   500 R->S  empty: the window is unchanged
//   92  R->S  empty: send the segment digests of this window
//   91  S->R  nseg, nseg x {offset u64, length u64, SHA-1 20 bytes};
//             a second, backward list follows with strategy 2000
//   96  R->S  empty: the whole window will be requested next
//   96  R->S  fid, count, count x {offset u64, length u64}
//   96  S->R  fid, then pieces {offset u64, length u64, bytes} to the end;
//             header `more` 1 on every data message of a request but the last
//
// A sender that can no longer send a file in step (it changed while being
// sent, or a read failed) sends, where the receiver next waits for a 92, 91
// or 96, that message with header `error` 1 and goes on with the next file;
// the receiver then drops that file's temporary output, keeps its current
// file, marks the row failed and goes on as well.
//
// The receiver builds the new file in a temporary file beside the target
// and renames it over the target only when all of its windows succeeded;
// the target itself is never truncated, extended or written before that.
//
// Both sides hash at the same time rather than in turn: the MD5 each side
// takes of an update candidate is read in one pass with the window digests
// its delta will want (worker threads, core/qv_wdigest.h), later windows are
// worked out while earlier ones are exchanged, and the receiver's copies of
// unchanged segments run on a thread of their own. On the receiver a
// candidate expected to differ is also copied beside itself during that
// pass, so that its delta is left with the changed segments alone.
#pragma once

#include <sys/stat.h>

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/qv_digest.h"

struct qv_conn;
struct qv_pmsg;
struct qv_row;
struct qv_flist;
struct qv_wdigest;
struct qv_update_prep;

// The MD5 of a file this host wrote whole (received whole, worked out from
// its data as they arrived, or rebuilt by the delta and checked against
// the sender's digest), the time it was complete (before it could be
// reached by its name), and the file it was written into.
struct qv_received_digest {
    bool have = false;
    // Received whole: its ACLs and attributes were made the sender's
    // through its descriptor before it got its name.
    bool meta = false;
    unsigned char md5[16];
    struct timespec taken;
    dev_t dev = 0;
    ino_t ino = 0;
};
// By fid; a file without one was not written whole by this host in the
// run.
using qv_received_digests = std::vector<qv_received_digest>;

// Window size (16 MiB).
#define QV_UPDATE_WINDOW 0x1000000ULL
// Width of the digest field of a 92: 16 MD5 bytes and a zero byte, or a
// filler text padded with zero bytes. Only the first 16 bytes are compared.
#define QV_DIGEST_FIELD 17
// Body of a sender's 92.
#define QV_WINDOW_HASH_BODY 41
// Below this forward reuse rate (percent), strategy 2000 tries the backward
// segments.
#define QV_REUSE_THRESHOLD 50.0
// One 91 entry.
#define QV_CHUNK_HASH_ENTRY 36
// One range of a segment request.
#define QV_SEGMENT_RANGE 16
// Room per segment data piece for its offset and length (and slack).
#define QV_SEGMENT_PIECE_RESERVE 24
// Most segment data messages a request of one range is cut into is bounded
// by this unit: a message carries (min(ranges, 16) + 1) x 64 KiB - 2 bytes.
#define QV_SEGMENT_UNIT 65536

// Result of the sender side for one file, besides -1 (exchange broken).
#define QV_UPDATE_ABANDONED 1

// To a POSIX peer (its hello reply said OS type 2) the sender sends the 92
// of every window of a file without waiting for the answers (at most 64
// windows ahead of the answers it has read), and says so with header
// `more` 1 on its 740; the receiver then answers each 92 as it comes, and
// the windows answered other than with a 500 go on in order after the
// last one, each with its 91 lists (when asked for) and its 96 request and
// data. The digest field of such a 92 holds the first 16 bytes of the
// window's SHA-1 instead of its MD5. Any other peer gets one window at a
// time, with MD5s, and a 740 with `more` 0.
//
// True when the delta over `h` sends window digests ahead (the sender's
// side; the receiver follows the 740).
bool qv_updates_windows_ahead(const qv_conn* h);

// Sends the 740 of `strategy` (QV_FORWARD or QV_BACKWARD). Send result.
int qv_updates_send_strategy(qv_conn* h, int strategy);

// ---- Sender side -------------------------------------------------------

// Sends a 92 for [start, end) of `fid` with the process segment size
// (QV_SEG_SIZE) and `dlen` (17) digest bytes; `error` 1 abandons the file.
// *nseg receives the number of segments of the window. Send result.
int qv_sync_send_hash_header(qv_conn* h, uint32_t fid, uint32_t* nseg, uint64_t start, uint64_t end,
                             const unsigned char* digest, int dlen, int more, uint32_t error);

// Sends the 91 list of [start, end) of the open file cut in `direction`
// (1000 forward, 2000 backward) with the process segment size. 0, -1 when
// the send failed, QV_UPDATE_ABANDONED when the list could not be built
// (the abandon message has then been sent in its place).
int qv_sync_send_chunk_hashes(qv_conn* h, int direction, uint32_t nseg, int fd, uint64_t start, uint64_t end);

// Receives the receiver's segment request for the window [start, end) of
// `fid` (which holds `nseg` segments): type 96, error 0, the file's fid, at
// most max(nseg, 1) ranges, each inside the window and after the one before
// (none overlaps another). The ranges go into
// `list` (initialised here; free with qv_flist_free). 0 or -1 (logged).
int qv_sync_get_dirty_segments(qv_conn* h, uint32_t fid, uint32_t nseg, uint64_t start, uint64_t end, qv_flist* list);

// Sends the requested ranges of the open file. 0, -1 when a send failed,
// QV_UPDATE_ABANDONED when a read fell short or, with a `stamp`, when the
// file's size, modification or change time differ from it once every
// range was read (the receiver has been told in place of the last
// message). Plain bytes sent are added to *sent.
int qv_sync_send_segments(qv_conn* h, const char* path, int fd, uint32_t fid, qv_flist* list, uint64_t* sent, int rate,
                          const struct stat* stamp);

// The sender side for one open file: every window of `st`'s size, with
// `his_size` (the receiver's size from its update list) deciding whether a
// window digest is worth computing. `listed` is the stat sent in the file
// list: a file whose size or modification time differ from it, or that
// changes (its change time included) before the last message of its last
// window, is abandoned. 0 when the file went
// through, QV_UPDATE_ABANDONED when it was abandoned in step with the
// receiver, -1 when the exchange broke (the peers are out of step).
int qv_updates_send_file(qv_conn* h, const char* path, int fd, uint32_t fid, const struct stat* listed,
                         uint64_t his_size, int strategy, uint64_t* sent, int rate);

// The same with the file's window digests taken from `digests` (made when
// the file's MD5 was taken for the digest list, and moved onto `fd` here;
// null: worked out as the windows go).
int qv_updates_send_file_ex(qv_conn* h, const char* path, int fd, uint32_t fid, const struct stat* listed,
                            uint64_t his_size, int strategy, uint64_t* sent, int rate, qv_wdigest* digests);

// ---- Both sides ----------------------------------------------------------

// The window digests an update candidate's MD5 is read with, for a delta
// whose window digests go `ahead` or not (qv_updates_windows_ahead; on the
// receiver, a guess from the sender's OS type): the parts for a
// qv_wdigest_batch of candidates. Window digests sent ahead are the first
// 16 bytes of each window's SHA-1, the others its MD5. Segment lists are
// left for the windows that differ.
int qv_updates_candidate_parts(bool ahead);

// ---- Receiver side -----------------------------------------------------

// Reads the sender's 740: 0 with *strategy 1000 or 2000 and, when `ahead`
// is given, *ahead true when the window digests come ahead (`more` 1 from
// a POSIX sender); or -1 (logged).
int qv_updates_get_strategy(qv_conn* h, int* strategy, bool* ahead = nullptr);

// Receives the sender's 92 into *msg (freed by the caller) and its fields.
// 0; 1 when the sender abandoned the file (header error set); -1 when the
// message is not a well-formed 92 (type, 41 bytes, end >= start, segment
// size 512 bytes to the window, window no larger than 16 MiB).
int qv_updates_get_window_hash(qv_conn* h, qv_pmsg** msg, uint32_t* fid, uint32_t* segsize, uint64_t* start,
                               uint64_t* end, unsigned char* digest, int dlen);

// Receives one 91 for the window [start, end) cut in `direction` (1000
// forward, 2000 backward) with segment size `segsize` into `list`
// (initialised here). 0; 1 when the sender abandoned the file; -1 when the
// list is malformed: a count other than the window's segment count, or any
// entry other than the segment the cut puts in its place.
int qv_sync_get_hashinfo(qv_conn* h, uint32_t fid, int direction, uint32_t segsize, uint64_t start, uint64_t end,
                         qv_flist* list);

// Runs the receiver side over the update list `fids` (nfids entries, each
// below maxf and naming a row whose payload1 holds the sender's stat and
// payload2 the local stat, both `struct stat`). Reads the strategy first.
// Each file's pending flag (`flag`) is cleared when its update starts.
// A file the sender abandons gets status -1 and keeps its current content;
// so does a file whose result is not the one the sender announced in its
// digest list (the row's `hismd5`, when not empty): a rebuilt file of
// another digest is removed, and a file whose windows all matched is not
// delivered when its own digest (`mymd5`) is not the announced one. The
// other files go on. 0, or -1 after a failure that breaks the exchange
// (every row of the batch then has status -1 and nothing was renamed over a
// target after the failure).
int qv_update_files(qv_conn* h, const uint32_t* fids, int nfids, qv_row** rows, uint32_t maxf);

// The same, confined: every row's filename is `storepath` + '/' + a name
// beneath it, and that name is reached from `storefd` (a descriptor of the
// storepath, O_PATH is enough) without following any symbolic link; a file
// that is a link, or that lies behind one, fails the update. The directory
// of each file is held open from its first window to its rename, and the
// file is read from one descriptor throughout.
int qv_update_files_beneath(qv_conn* h, const uint32_t* fids, int nfids, qv_row** rows, uint32_t maxf, int storefd,
                            const char* storepath);

// The same with what the candidate phase prepared for each file taken from
// `preps[fid]` (maxf entries, or null; an entry may be null). A preparation
// is used only for the very file it was made from, unchanged since, and a
// temporary file only when it lies in the file's directory as made;
// otherwise the digests are worked out again and the file is rebuilt in a
// new temporary file.
// Each file rebuilt, checked against the sender's digest and installed
// gets that digest in `rebuilt` (maxf entries) when given.
int qv_update_files_ex(qv_conn* h, const uint32_t* fids, int nfids, qv_row** rows, uint32_t maxf, int storefd,
                       const char* storepath, qv_update_prep* const* preps, qv_received_digests* rebuilt = nullptr);

// What the update-candidate phase prepares on the receiver for one file's
// delta: the window digests read with the file's MD5 and, for a file of
// several windows that is expected to differ, a temporary file beside it
// already holding the file's bytes as they were read, so that the delta has
// only the changed segments left to write.
//
// Reads the open file `fd`, named `leaf` in the directory `dirfd` (`path`
// for the log), once for its MD5 text into `hex` (QV_MD5_HEX_SIZE bytes)
// and its window digests in segments of `seg_size` bytes (the size the
// sender is expected to use; another one costs the lists). When the caller
// `expect_change`s the file (its modification time is not the sender's), a
// file of several windows is copied meanwhile into a temporary file beside
// it, which starts on its way to the disk at once, within bounds of memory
// and disk room. 0 with *prep set, or -1 (logged) with *prep null.
// `ahead`: the window digests are those of a delta whose digests go ahead
// (see qv_updates_candidate_parts).
int qv_updates_prepare(int dirfd, const char* leaf, int fd, const char* path, int64_t seg_size, bool expect_change,
                       char* hex, size_t hexlen, qv_update_prep** prep, bool ahead = false);

// What qv_updates_prepare leaves for a file not expected to have changed,
// from its digests (taken over; qv_updates_candidate_parts of a
// qv_wdigest_batch): nothing is copied ahead. nullptr when no memory is
// left (the digests are freed then).
qv_update_prep* qv_updates_prep_digested(qv_wdigest* digests);

// Frees a preparation and removes its temporary file when the delta did not
// take it over. Null is ignored.
void qv_update_prep_free(qv_update_prep* prep);

// For std::unique_ptr<qv_update_prep, qv_update_prep_deleter>.
struct qv_update_prep_deleter {
    void operator()(qv_update_prep* p) const { qv_update_prep_free(p); }
};
