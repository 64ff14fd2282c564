// The engine's process-wide state: the stopping and finished flags that
// every engine loop ends on, the wake-up descriptor that cuts their waits
// short, the exit status a stop leaves behind, the settings read once at
// start-up, the configuration digest, the history log, the collector
// queue, the counts of control clients and of requests queuing work that
// the distribution threads go by, and the one way every engine thread is
// started. Every part of the engine (main, control server, journals and
// the distribution threads) reads it; nothing here depends on those parts.
//
// Life of the flags: both start at 0 and go to 1 once. Stopping is set
// first, by the stop routine (qvdist_stop) or by a request for it
// (qvdist_request_stop); finished is set when the stop is complete. A
// thread that sleeps or polls in a loop uses qvdist_nap or polls
// qvdist_wake_fd, so that it sees the stop at once rather than at the end
// of its period.
#pragma once

#include <cstdio>
#include <functional>
#include <thread>

struct qv_capacity_q;

// Flags.
int qvdist_stopping(void);
int qvdist_finished(void);
void qvdist_set_stopping(void);
void qvdist_set_finished(void);

// Readable from the moment stopping is set; never read from it. -1 when
// no descriptor could be made (then loops only see the flag at their
// next turn).
int qvdist_wake_fd(void);
// Sleeps up to `seconds`; 1 when the sleep was cut short by a stop (or
// stopping was already set), 0 after the full time.
int qvdist_nap(double seconds);

// Asks the engine's main thread to run the stop routine and end with
// `status` (0, or QV_EXIT_RESTART for a changed configuration or a
// shutdown with QV_PGEXIT). A connection thread calls this instead of
// stopping the engine itself; the first status asked for stays.
void qvdist_request_stop(int status);
// 0 unless a stop asked for another status (or a fatal accept error set 1).
int qvdist_exit_status(void);
void qvdist_set_exit_status(int status);

// Settings read once by the engine main (qvdist_read_settings).
struct qvdist_settings {
    int drop_special_failures;  // QV_DROP_SPECIAL_FAILURES, environment, 2
    int use_snapshots;          // QV_USE_VSS / usevss, 1
    int write_rows;             // QV_WRITE_ROWS / gwritesize, 8192: rows per collector batch
    int sender_excludes;        // QV_SENDER_EXCLUDES / senderexcludes, 0: the value read at start
    int collector_capacity;     // QV_NRT_CAPACITY, environment, 100000
    int always_snapshots;       // QV_ALWAYS_USE_SNAPSHOTS / alwayssnap, 0: one worker, every batch from a snapshot
    int no_snapshots;           // QV_NO_SNAPSHOTS / nosnaps, 0: never a snapshot (clears always_snapshots)
    long long history_size;     // QV_HISTORY_LOG_SIZE, environment, 0: bytes before a history file moves aside
    int history_keep;           // QV_HISTORY_COMPRESS, environment, 0: 1 never moves it aside
    int history_modified_only;  // QV_HISTORY_MIDIFIED_ONLY, environment, 0: 1 leaves out rows that sent no bytes
    int backoff_ceiling;        // QV_MAX_TSLEEP, environment, 120: longest wait, in seconds, for a failing receiver
};
void qvdist_read_settings(void);
const qvdist_settings* qvdist_get_settings(void);
// The sender-excludes switch in force: read at start, changed by request
// 710.
int qvdist_sender_excludes(void);
void qvdist_set_sender_excludes(int value);

// MD5 hex of qvdist.cfg as taken at start-up, or null when it could not
// be taken; the configuration notice compares against it.
const char* qvdist_config_digest(void);
void qvdist_set_config_digest(const char* md5hex);

// The history log (QV_HISTORY_LOG_FILE, opened for appending), or null.
FILE* qvdist_history_log(void);
void qvdist_set_history_log(FILE* f);

// The collector queue "nrt_collectorq": every change enters the engine
// here. Null before the collector starts and after the stop routine has
// destroyed it.
qv_capacity_q* qvdist_collector_queue(void);
qv_capacity_q** qvdist_collector_queue_holder(void);

// The path of the sender program for the transfer workers: the value of
// QV_SENDER_PGM, else qv_sender in the bin directory. Built once. It is
// the first word of an argument vector, so it is not quoted: spaces in it
// need no care.
const char* qvdist_sender_pgm(void);

// Control clients being served: logged-in control connections, counted
// by the control server while they are served. The distribution threads
// never go by it: a client that stays logged in (a page, a hung tool, the
// monitor's kept connection) holds nothing back.
int qvdist_clients_active(void);
// One more (delta 1) or one less (-1) client.
void qvdist_count_client(int delta);
// Numbers the sync requests (request 120) from 1, for their log lines.
long qvdist_next_sync_request(void);
// Requests queuing work (a sync request walking its tree, a list or change
// journal being read): while it is above 0 the snapshot cleaner skips its
// pass and the return thread does not call a job finished. `value` 1
// counts one more, 0 one less.
void qvdist_set_queuing(int value);
int qvdist_queuing(void);

// Starts `body` on a new thread held in *thread (qv_thread_launch); every
// engine thread starts here. 0, or -1 after the failure (named by `what`)
// was logged.
int qvdist_start_thread(std::thread* thread, const char* what, std::function<void()> body);
