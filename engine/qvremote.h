// The engine's outbound half: what happens to journal rows after they are
// written. Per receiver a journal reader cuts pending rows into batches and
// queues them ("sndq_<link>_<receiver>", or "vsssndq_..." for batches read
// from a snapshot); `workers` transfer workers turn each batch into a list
// file and one run of the sender program, and read back its status file;
// per link a return thread applies the results to the journal, records the
// run in statdb's fstatus table and appends sent files to the history log.
// The snapshot part takes a job's snapshot through qvsnap, removes it
// through qvrmsnap, and retires snapshots of jobs that have left every
// journal.
//
// Life of a row: pending -> in transit (marked by the reader as it queues
// its batch; the mark is the receiver record's, the journal row stays
// pending: see qvdist_receiver::mark_transit) -> deleted when sent, or
// pending again with one more failure. A row is never queued twice: the
// reader skips marked rows, and forgets a mark only once the journal shows
// the row's result.
//
// Threads start once with qv_remote_start and are joined by qv_remote_stop
// (part of the engine's stop routine); the readers and workers are held by
// their receiver's record, the return thread by its link's, the snapshot
// cleaner by the engine's (qvdist_engine.h). Counters of a receiver are
// updated under the receiver's own lock.
//
// Lock order: a database lock may be taken while no other database lock
// is held; the snapshot lock (a reader-writer lock: snapshot tools take it
// exclusively, snapshot-mode sender runs share it, ordinary runs never take
// it) is never waited for while a database lock is held.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct qv_capacity_q;
struct qv_host_cfg;
struct qv_row;
struct qv_dist_worker;
struct qvdist_engine;
struct qvdist_link;
struct qvdist_receiver;

// Row flags set by a worker. DROP: the row leaves the journal without
// counting as sent (given up: its file cannot be read after repeated
// tries).
#define QV_ROW_DROP 1
// With QV_ROW_DROP: the row is of a kind not replicated (a device, FIFO or
// socket; the sender's status QV_SYNC_NOT_CARRIED). The history log names
// it with that status.
#define QV_ROW_NOT_CARRIED 2
// QV_ROW_AGAIN: the row failed for a reason of the receiver or the
// connection, not of its file: it is pending again without using up one
// of its tries.
#define QV_ROW_AGAIN 4
// QV_ROW_GONE (status 0): the file had gone from the source before it could
// be sent. It need not travel and leaves the journal, but it was not sent:
// the history names it as gone (status ENOENT), and it counts neither as
// sent nor as failed.
#define QV_ROW_GONE 8

// ---- Start and stop -----------------------------------------------------

// Creates the queues and starts the readers, workers and return threads of
// every link of the engine, and the snapshot cleaner. 0, or -1 after
// "MEMORY ALLOCATION FAILURE".
int qv_remote_start(qvdist_engine* engine);
// After the stopping flag is set: ends and joins every thread started by
// qv_remote_start and applies the results still queued. The rows of
// batches not yet sent are pending in the journal, to be sent after the
// next start; the queues go with the records. Safe to call when nothing was
// started, or without an engine.
void qv_remote_stop(qvdist_engine* engine);

// ---- Shared by the parts ----------------------------------------------

// The send queue of a batch whose rows failed at most `most_failures`
// times: vsssndq_ for snapshot batches, sndq_ otherwise.
qv_capacity_q* qv_remote_queue_for(qvdist_receiver* rcv, int most_failures);
// The queue a worker serves, and whether its runs read from a snapshot:
// worker 0 serves vsssndq_ when its snapshot flag is set, snapshots are
// always used or forced, or it is the receiver's only worker.
qv_capacity_q* qv_remote_worker_queue(const qv_dist_worker* w, bool* snapshot_mode);
// Monotonic time of the latest sender start (0 before any), read under
// the run-start lock.
double qv_remote_last_run_start(void);
void qv_remote_note_run_start(void);

// ---- How a receiver answers (qvremote_health.cpp) ------------------------

// 1 when a system error the receiver reported for a file is its own state
// (a full or read-only disk, no memory, an I/O error), not the file's.
int qv_remote_receiver_state_error(int err);
// A run failed for a reason of the receiver or the connection: the
// receiver's workers wait before the next run, twice as long as the last
// time (1 s first, at most QV_MAX_TSLEEP, default 120). `unreachable`: it
// could not be reached, and is tried again as soon as its port answers.
// The cause is logged when it differs from the one before.
void qv_remote_note_failure(qvdist_receiver* rcv, const std::string& cause, bool unreachable);
// A row failed for a reason of its own: its cause becomes the receiver's
// latest one (logged when it changed), with no wait.
void qv_remote_note_row_cause(qvdist_receiver* rcv, const std::string& cause);
// A run got through: the wait ends for every worker of the receiver.
void qv_remote_note_success(qvdist_receiver* rcv);
// Holds a worker until the receiver's wait is over (or the engine stops).
void qv_remote_wait_healthy(qvdist_receiver* rcv);

// ---- Batches ------------------------------------------------------------

// What the batch cutter needs of one selected row.
struct qv_cut_row {
    int jobid;
    dev_t dev;    // device of the file (or of its nearest existing parent)
    double size;  // bytes of a regular file, else 0
    int numfailures;
};

struct qv_cut_params {
    int rowsize;                // rows per batch
    long long maxpayloadbytes;  // byte cap per batch; 0 or less: none
    int water_mark;             // QV_FAILURE_WATER_MARK
    int drop_special;           // QV_DROP_SPECIAL_FAILURES
};

struct qv_cut_result {
    std::vector<std::vector<int>> batches;  // indices into the rows, in order
    bool skipped = false;                   // rows of another job or device were left pending
    bool water = false;                     // the pass ended at the failure water mark
};

// Cuts one pass of selected rows (in select order) into batches: the first
// row sets the pass's job and device; rows of another job or device stay
// pending for a later pass; a batch closes at `rowsize` rows, or when its
// bytes already exceed the cap before the next row (so a batch may pass the
// cap by one file); a pass made only of rows failing more often than the
// water mark ends after its first row.
void qv_remote_cut_batches(const std::vector<qv_cut_row>& rows, const qv_cut_params& p, qv_cut_result* out);

// The device a row's file lives on: that of the path, or of its nearest
// existing parent directory (a deleted file). 0 when none can be found.
dev_t qv_remote_path_dev(const char* path);

// The reader's select of pending rows from a journal table (quoted), in
// its order: highest priority first, then fewest failures, then oldest; at
// most ?1 rows. The journal's idx_ready index holds exactly those rows in
// that order, so that a pass reads the first of them and sorts nothing,
// whatever the backlog.
std::string qv_remote_pending_sql(const std::string& table);

// The journal reader of one receiver (thread body).
void qv_remote_reader_thread(qvdist_receiver* rcv);

// ---- Transfer workers and sender runs -----------------------------------

// Writes the list file of a batch: one "%d|%s|%s\n" line per row (iotype,
// path, original path of a rename or ""). Rows whose path or original path
// cannot travel in a line ('|' or a line feed) get the drop flag and no
// line: *listed receives the rows that got one, in line order. Each row
// keeps in `st` its file's status as last looked at (by the reader that cut
// the batch, or here when it has none), against which a change during the
// run shows. 0 or -1.
int qv_remote_write_list(int fd, qv_row** rows, int count, std::vector<int>* listed);

// The sender's argument vector for one run.
struct qv_sender_args {
    std::string program;
    std::string levels;  // log letters; used only when they are plain letters and digits
    std::string link;
    std::string receiver;
    int port = 0;
    bool snapshot = false;  // -y
    bool excludes = false;  // -e
    std::string list;
    std::string status;
    std::string meta;    // -f, snapshot mode with metadata
    std::string volume;  // -w, snapshot mode
};
std::vector<std::string> qv_remote_sender_argv(const qv_sender_args& a);

// The sender a worker keeps (qvremote_sender.cpp): qv_sender in kept mode
// (-k), started with the worker's first batch and asked for one batch
// after another through its standard input while batches keep coming, so
// that one process, one connection and one hello serve them all. Batches
// go through the list and status files of its arguments and, while more
// than one is in flight, those of further slots beside them. The worker ends it when it has had no batch for a while
// (QV_SENDER_IDLE), after QV_SENDER_BATCHES batches when that is set, and
// at the engine's stop; it ends on its own after a transfer that broke.
struct qv_kept_sender {
    pid_t pid = -1;  // -1: none running
    int to = -1;     // its standard input: one request a line
    int from = -1;   // its standard output: one answer a line
    int batches = 0;
    std::string list;    // the list file of its batches (written by the worker)
    std::string status;  // and their status file (written by the sender)
    double idle_since = 0;
};
// Starts the sender with `args` and -k. 0, or -1 (logged) with none running.
int qv_kept_sender_start(qv_kept_sender* s, const qv_sender_args& args);
// Has the running sender take batches, each in its list file and reading
// from the snapshot of `meta` and `volume` (both "" for none): _ask writes
// the request of a batch in list and status slot `slot` (0: the files of
// the sender's arguments, else those qv_slot_file names beside them);
// false when the sender has ended. _answer reads the answer of the oldest
// batch asked for and not answered: 1 with the transfer's result in
// *answer (0 when it completed and its status file is written, negative
// when it broke: the sender then answers the batches asked after it as
// failed, and ends), 0 when the sender's output ended first (a sender that
// ended cleanly without answering took none of the batches asked: its
// receiver had closed the connection meanwhile), -1 for anything else. The
// sender's progress lines meanwhile go to `progress`, when given: the
// files and plain bytes of file data the batch has sent so far.
// _answered tells whether anything of an answer is there, waiting up to
// `wait_ms`.
using qv_sender_progress = std::function<void(uint64_t files, uint64_t bytes)>;
bool qv_kept_sender_ask(qv_kept_sender* s, const std::string& meta, const std::string& volume, int slot);
int qv_kept_sender_answer(qv_kept_sender* s, long* answer, const qv_sender_progress& progress = nullptr);
bool qv_kept_sender_answered(const qv_kept_sender* s, int wait_ms);
// Ends the sender (its input ends; one that does not end within 60 s is
// killed) and waits for it: its exit status, -1 when none ran.
int qv_kept_sender_stop(qv_kept_sender* s);
// The processor time the running sender has used so far, in tenths of a
// second.
long qv_kept_sender_cpu_tenths(const qv_kept_sender* s);

// Result of reading a status file against the rows of a run (`listed`:
// line index -> row).
struct qv_status_read {
    int lines = 0;  // status lines read
    int successes = 0;
    int failed = 0;
    int not_carried = 0;  // rows of a kind not replicated (status 95)
    int gone = 0;         // rows whose file had gone from the source (QV_ROW_GONE)
    double bytes_listed = 0;
    double bytes_sent = 0;
    bool batch_failed = false;   // no file, an unreadable file or a bad line: every row failed
    std::string cause_kind;      // the cause line's kind ("connect", "login", "transfer", ...), "" without one
    std::string cause;           // the cause line's text
    int receiver_state = 0;      // rows the receiver failed for a reason of its own (a full disk)
    std::string receiver_cause;  // the latest such reason
};
// Reads the status file of a run whole (lines of any length) and sets each
// listed row's status, bytes sent, digest text and size. A line whose index
// is outside the listed rows or whose path is not that row's fails the
// whole batch, as does a missing or unreadable file. `drop_special`: access
// errors (13, 16, 27) of a row that failed at least that often drop the
// row (QV_ROW_DROP, logged as an error); 0 never drops.
// A failed line of a file that has gone is done with, not sent
// (QV_ROW_GONE); one that the sender's filters (`filters`, may be null) now
// exclude counts as sent; a changed file's
// success counts as a failure, so that it goes again. A row the sender
// reports as of a kind not replicated (status 95) leaves the journal
// (QV_ROW_DROP and QV_ROW_NOT_CARRIED), named in the log, neither sent nor
// failed.
// Each failed row gets its cause (qv_row::cause). Rows that failed for a
// reason of the receiver or the connection get QV_ROW_AGAIN: every row of
// a batch that failed as a whole (no status file, a bad line, or a cause
// line "!kind|text"), and rows the receiver failed with an error of its
// own state (a status below -1 whose error qv_remote_receiver_state_error
// knows).
void qv_remote_read_status(const char* status_path, qv_row** rows, const std::vector<int>& listed, int drop_special,
                           const qv_host_cfg* filters, qv_status_read* out);

// The transfer worker (thread body).
void qv_remote_worker_thread(qv_dist_worker* worker);
// Removes the workers' list and status files that an earlier run left in
// the tmp directory (a run killed mid-batch), unless run files are kept
// (QV_NO_UNLINK); a failed run's kept "_failed" list stays. Call before
// any worker starts. The count removed, -1 when the directory cannot be
// read.
int qv_remote_remove_leftover_run_files(void);

// Puts a result record into a link's return queue (blocking while it is
// full). `rows` (may be null) passes to the record; `run` (may be null) is
// copied. 0, or -1 when the engine finished before the record could be
// made.
struct qv_run_result;
int qv_remote_post_result(qv_capacity_q* q, qvdist_receiver* rcv, qv_row** rows, int count, int kind,
                          const qv_run_result* run);

// ---- Return thread, results and history ---------------------------------

// The return thread of one link (thread body).
void qv_remote_return_thread(qvdist_link* link);

// Appends the sent rows, the deletes the receiver skipped (status
// QV_ROW_DELETE_SKIPPED, noted "skipped, deletes are off") and the rows
// whose file had gone (QV_ROW_GONE: status ENOENT, nothing sent, noted
// "not sent: gone from the source before its run"), to the history
// file at `path` (created when missing), writing the header first when the
// file is empty, and rotates the file to "<path>.1" once it is larger than
// `max_size` (0: never). A line: time|op|job|link|sender|receiver|status|
// size|sent|md5|path|renamed from|note, the header naming each column.
// 0 or -1.
int qv_remote_write_history(const char* path, const qvdist_receiver* rcv, qv_row** rows, int count, long long max_size,
                            int modified_only);

// ---- Snapshots ----------------------------------------------------------

// The mount point of the fixed drive holding `path` (or its nearest
// existing parent); "" when it is on no fixed drive.
std::string qv_remote_volume_of(const char* path);
// "<meta dir>/qvsnapmeta_%08d" of a job; "" without a meta directory.
std::string qv_remote_meta_path(int jobid);
// Makes sure the job's snapshot exists and is younger than `max_age`
// seconds (below 0: a new one every time). 0, or -1 when it could not be
// made.
int qv_remote_ensure_snapshot(const char* template_path, const char* meta_path, int max_age);
// Runs qvrmsnap on the meta file. 0 only when there was nothing to remove
// or qvrmsnap exited with 0 (it then deleted the meta file); -1 otherwise,
// and the meta file stays for a later try.
int qv_remote_clean_snapshot(const char* meta_path);
// Start-up: removes the snapshot of every meta file left in the meta
// directory.
void qv_remote_clean_all_snapshots(void);
// The snapshot cleaner (thread body): every QV_VSS_CLEANER_TIME seconds
// removes the snapshots of jobs that none of the engine's journals holds
// any more and whose meta file is at least 600 s old.
void qv_journal_vss_cleaner_thread(qvdist_engine* engine);
// One pass of the cleaner with a given minimum age. The number of
// snapshots removed.
int qv_remote_clean_pass(qvdist_engine* engine, double min_age);

// The engine-wide snapshot lock (see the header comment).
void qv_remote_snap_lock(int exclusive);
void qv_remote_snap_unlock(void);
