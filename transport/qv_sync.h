// The sender half of the synchronisation: one transfer of one batch of rows
// over an open, logged-in data connection. It sends the file list, sends
// whole the files the receiver lacks, serves the receiver's update requests
// through the windowed delta (qv_updates), and reads the receiver's closing
// error list. Every row of the batch ends with a status: 0 sent, updated or
// nothing to do; -1 failed; below -1 failed on the receiver with that
// system error, negated. The sender program turns the rows into its
// status file.
//
// Data message (type 124): a 16-byte preamble {fid u32, offset as the
// codec's u64 pair, length u32}, then `length` bytes: plain file bytes, or
// one encrypted block (header encryption 16) when a file key is in force.
// Header `more` is 1 on every data message of a file but its last; header
// `error` 1 on a message that ends a file early (no data follow): the
// receiver then keeps its current file.
//
// Fid lists from the receiver (types 122, 520, 95 and 3): count u32, then
// count entries of fid u32 and the receiver's local size as a u64 pair. The
// error list (3) may carry after its entries one status per entry (i32
// big-endian, in entry order): 8192 marks a rename whose source was missing
// (or whose new name was taken by what it could not replace) and that went
// on as a copy, 8193 (QV_ROW_DELETE_SKIPPED) a delete the receiver did not
// carry out, or a mirror row whose directory kept what the sender's does
// not hold, because its deletes are off (the row keeps that status), a
// number from 1 below 8192 the receiver's system error for the file (28: no
// space left), anything else a failure. Without the statuses every listed
// file counts as failed.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct qv_conn;
struct qv_host_cfg;
struct qv_row;
struct qv_key_iv;

// Preamble of a data message.
#define QVPREAMBLESIZE 16
// Status of a row whose file is of a kind this system does not replicate:
// a device, FIFO or socket (its name is not listed to a POSIX peer, and a
// Windows peer leaves it alone), or, to a Windows peer, a symbolic link a
// directory walk found. The row is done with; the sender's status file
// says so.
#define QV_SYNC_NOT_CARRIED 95
// The operation of a row a directory walk found (the engine's walk).
#define QV_SYNC_OP_WALK 90
// A file or directory made (the monitor's code): a copy.
#define QV_SYNC_OP_ADDED 1
// The old name of a rename, queued after the rename itself: once gone at
// the source it is removed on the receiver (a delete); back again, it is
// a copy. The rename moves it first when the rename comes first.
#define QV_SYNC_OP_OLD_NAME 4
// A mirror row: its name is a directory followed by "/." (a key of its
// own beside the directory's row). The directory is listed with every
// name it holds, and a POSIX receiver removes (deletes on) or reports
// what it holds beyond them. To any other receiver it is a directory.
#define QV_SYNC_OP_MIRROR 91
// An entry listed again under a directory just renamed: a copy that the
// receiver takes as it is when the file it holds has the sender's size and
// modification time (it came along with its directory).
#define QV_SYNC_OP_WITH_DIR 92
// The `readable` of a row whose names ask nothing of the receiver (a
// mirror row of a directory that is no longer one): not listed, done.
#define QV_SYNC_NOTHING_TO_DO 0x7A11
// Status of a rename that went on as a copy on the receiver.
#define QV_SYNC_RENAME_AS_COPY 8192
// One entry of a fid list.
#define QV_FIDLIST_ENTRY 12

// The directory a mirror row names ("<dir>/." gives "<dir>"; "/." gives
// "/"). False for a name that is no mirror row's.
bool qv_sync_mirror_dir(const char* name, std::string* dir);

// Runs the whole transfer of `count` rows (the batch; fids are indexes into
// it). To a POSIX peer (the connection's `peer_os` 2) links travel as links,
// names of one file (hard links) as links to the first of them, and ACLs,
// attributes and holes travel too (transport/qv_syncbody.h); a device, FIFO
// or socket is not listed but ends with status QV_SYNC_NOT_CARRIED. `hsender` decides the list type (132 when it has
// `encrypt` and a file key, else 130); `myreceiver` supplies the rate cap `maxbw`. 0 when the transfer completed (rows
// may still have failed), negative otherwise (every row then has status -1). When no row can be listed nothing is sent:
// 0, or -1 when some row was unreadable. With `unseen`, the names were not looked at since the rows were made (nothing
// ran in between): a row whose name is missing or may not be looked at (ENOENT, EACCES) is marked skipped here, other
// failures are logged, as the sender's list reading does, in the same look at each name.
int qv_sync_send_filelist(qv_conn* h, const qv_host_cfg* hsender, qv_row** rows, int count,
                          const qv_host_cfg* myreceiver, bool unseen = false);

// The same transfer in two steps, so that the list of the next batch can go
// out while this one waits for its error list (batches in flight on one
// connection: the receiver takes lists one after the other, and answers
// each once its files are durable). _begin looks at the names and sends the
// list; the state then holds what _end needs (the rows stay the caller's).
// `done` tells that nothing more is to be done (nothing listed, or the list
// could not be sent: the result of _begin is the transfer's). _end runs the
// rest and calls `before_errors`, when given, once the batch has sent all
// it sends before the error list and nothing of it follows that list (no
// renamed directory's tree): the only moment another list may go out.
struct qv_sync_prepared;
struct qv_sync_prepared_deleter {
    void operator()(qv_sync_prepared* p) const;
};
struct qv_sync_send_state {
    qv_row** rows = nullptr;
    int count = 0;
    const qv_host_cfg* hsender = nullptr;
    const qv_host_cfg* myreceiver = nullptr;
    bool done = false;
    std::vector<char> left_alone;
    std::vector<std::pair<int, std::string>> moved_dirs;
    // The MD5s the digest cache held for rows as listed (16 bytes a row,
    // where `known` is set): looked up once, used by the digest list too.
    std::vector<unsigned char> known_md5;
    std::vector<char> known;
    // Between _prepare and _send: the looks at the names.
    std::unique_ptr<qv_sync_prepared, qv_sync_prepared_deleter> prepared;
};
int qv_sync_send_filelist_begin(qv_conn* h, const qv_host_cfg* hsender, qv_row** rows, int count,
                                const qv_host_cfg* myreceiver, bool unseen, qv_sync_send_state* st);
int qv_sync_send_filelist_end(qv_conn* h, qv_sync_send_state* st, const std::function<void()>& before_errors);
// _begin in its two steps: _prepare looks at the names for a peer of
// `peer_os` (the connection's) and sends nothing, so that it may run on
// another thread while the connection carries the batch before; unless it
// failed or set `done`, _send packs the list and sends it. The list's
// entries are the names as _prepare found them. With `encode_for`, a copy
// of the connection taken once it was set up (its packer left out: a list
// never travels in a pack), _prepare also packs and compresses the list,
// so that _send only sends it.
int qv_sync_send_filelist_prepare(int peer_os, const qv_host_cfg* hsender, qv_row** rows, int count,
                                  const qv_host_cfg* myreceiver, bool unseen, qv_sync_send_state* st,
                                  qv_conn* encode_for = nullptr);
int qv_sync_send_filelist_send(qv_conn* h, qv_sync_send_state* st);

// Closes a connection whose lists may be compressed ahead on another
// thread (with `encode_for`): waits for such a compression, which reads
// the connection's TLS state that the close clears.
void qv_sync_close_conn(qv_conn* h);

// Answers the receiver's missing request (122) with the files' data, or a
// skip (695) for a file that cannot be read. 0 when every requested file
// was handled (some may have failed), -9999 or -1 when the exchange broke.
int qv_sync_serve_missing(qv_conn* h, qv_row** rows, int count, int rate);

// Sends [offset, offset + length) of the open file as data messages of at
// most `chunk` plain bytes, encrypted with `pair` when given. `stamp`, when
// given, is the stat of the open file as it was listed: a file whose
// device and inode, size, modification or change time differ from it once
// its last piece was read is ended with an error-flagged message instead. 0 when sent; 1 when the file was ended
// early with an error-flagged message (the receiver keeps its copy; the
// row has failed); the failing send's result (negative) otherwise. Plain
// bytes sent are added to *sent.
int qv_sync_send_file_data(qv_conn* h, int type, const char* path, uint32_t fid, int chunk, int64_t offset,
                           int64_t length, int fd, uint64_t* sent, int rate, const qv_key_iv* pair,
                           const struct stat* stamp);

// Receives the receiver's update candidates (520) into a new array *fids
// (free()) of *nfids entries, each a listed file of the batch. 0 or -1.
int qv_sync_get_update_candidates(qv_conn* h, qv_row** rows, int count, uint32_t** fids, int* nfids);

// The update phase: candidates (520), their digests (540), the update list
// (95), the strategy (740) and the delta of every listed file. A file that
// vanished or changed is given up in step with the receiver and only its
// row fails. 0, or -1 when the exchange broke.
int qv_sync_serve_updates(qv_conn* h, qv_row** rows, int count, int rate);

// Reads the receiver's closing error list (3): it must arrive with header
// error 0. Every file it reports as failed gets status -1, or minus the
// receiver's system error when it gave one (-28: its disk is full). 0 or -1.
int qv_sync_get_errors(qv_conn* h, qv_row** rows, int count);

void qv_sync_set_all_status(qv_row** rows, int value, int count);

// Plain bytes of file data per message: the configured payload size
// (0x8000 when it reads 0) rounded up to the cipher block size.
int qv_sync_chunk_size(void);

// What this process has sent of files so far, over all its connections:
// files whose data went out to their end (whole, or as a delta) and the
// plain bytes of file data. Counted as the data goes out, before the
// receiver tells how each file ended, so that a batch's progress can be
// told while it runs. Any thread may read it.
struct qv_sync_progress {
    uint64_t files = 0, bytes = 0;
};
qv_sync_progress qv_sync_progress_now(void);
// Counts what the sending thread has just sent.
void qv_sync_progress_add(uint64_t files, uint64_t bytes);
