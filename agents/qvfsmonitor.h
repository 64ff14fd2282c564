// The file-system change monitor: watches the directory trees listed in
// qvfsmonitor.cfg, folds their changes into real-time journal files in the
// rtjournal directory and hands each file to the engine on this host over
// its control port (type 128). The console program qvfsmonitor and the
// service qvfsmonitorsvc both run qvfsmonitor_start.
//
// Two threads: the main thread watches the trees and queues every change
// into "RT_fs_monitor_q"; the journal thread alone takes changes, writes
// journal files and talks to the engine. A batch of changes is written and
// handed over once the changes have settled (none came for QV_RT_QUIET_MS),
// once its first change has waited the poll time (QV_Q_POLL_TIME, for
// changes that never stop coming), or once it is full. Journal files are
// handed over in the order they were written, over one logged-in
// connection kept from hand-off to hand-off; one the engine has not taken
// stays in the rtjournal directory and is handed over first at the next
// start.
#pragma once

#include <string>
#include <vector>

struct qv_capacity_q;
struct qv_conn;

#define QVFSMONITOR_APP_NAME "qvfsmonitor"
#define QVFSMONITOR_LIST_FILE "qvfsmonitor.cfg"
#define QVFSMONITOR_QUEUE_NAME "RT_fs_monitor_q"
#define QVFSMONITOR_MAX_DIRS 32
#define QVFSMONITOR_MAX_LINE 4095

// Journal operations beyond the notification codes 1 to 5.
#define QVFSMONITOR_OP_DELETE 2048
#define QVFSMONITOR_OP_RENAME 5120

// One change. Both texts are owned by the change.
struct qvfsmonitor_change {
    int action;
    char* path;
    char* orig;  // the old name of a rename (5120), else null
};
// Frees a change (a queue free function).
void qvfsmonitor_change_free(void* change);

// Reads the command line as qvfsmonitor_start will (core/qv_cmdline.h):
// -h, --help and usage errors end the process here, before anything starts.
void qvfsmonitor_check_args(int argc, char** argv);

// Entry of both builds: options, base directory, log, the configuration
// check (this host must send on some link), then qvfsmonitor_run. Returns
// the exit status: 0 after a stop request, 1 after a failure (what failed
// is logged), as qv_log_init does 5 without a base directory.
int qvfsmonitor_start(int argc, char** argv);

// Starts the queue and the journal thread, waits for the directory list,
// registers its trees and watches them until a stop request or a failure.
// The list is registered again whenever it is rewritten. The queue is
// destroyed only after both threads have ended. 0 or 1.
int qvfsmonitor_run(const char* list_path);

// Reads the directory list at `list`: one path a line (LF or CR LF),
// empty lines and lines that start with '#' (comments) skipped, at most QVFSMONITOR_MAX_DIRS lines counted; a line
// longer than QVFSMONITOR_MAX_LINE or holding '|', a line feed or a zero
// byte is logged and left out. 0 with the paths in `dirs`, or -1 (logged)
// when the file cannot be opened.
int qvfsmonitor_read_list(const char* list, std::vector<std::string>* dirs);

// Registers the trees named in the directory list (qvfsmonitor_read_list).
// Returns the number of trees watched; 0 means the monitor has nothing to
// do.
int qvfsmonitor_register_paths(void);
void qvfsmonitor_unregister_all(void);

// The watcher's report of one change: queued for the journal thread.
void qvfsmonitor_on_change(int code, const char* path, void* queue);
// Makes a change and queues it, waiting while the queue is full. A path
// that cannot travel in a journal line ('|' or a newline) is refused. 0/-1.
int qvfsmonitor_enqueue(int action, const char* path, qv_capacity_q* queue);

// Creates the queue and starts the journal thread. 0 or -1.
int qvfsmonitor_start_queue(void);
void* qvfsmonitor_journal_thread(void* queue);

// Creates the next journal file (mode 0600) in the rtjournal directory:
// its descriptor, with a heap copy of its path in *path; -1 on failure.
int qvfsmonitor_open_journal(char** path);

// Logs in to the engine on this host; null when that fails.
qv_conn* qvfsmonitor_connect_engine(void);
// The same, trying every 20 s for at most `seconds`; a stop request ends
// the wait. Null when no connection was made.
qv_conn* qvfsmonitor_connect_engine_wait(int seconds);
// Hands one journal file to the engine on a logged-in connection and waits
// for the answer: 0 when the engine took the file, QVFSMONITOR_NO_ANSWER
// when the request could not be sent or got no answer (the connection
// ended, or a stop request cut the wait short), QVFSMONITOR_REFUSED when
// the engine answered with an error (logged).
#define QVFSMONITOR_NO_ANSWER (-1)
#define QVFSMONITOR_REFUSED (-2)
int qvfsmonitor_send_journal(qv_conn* h, const char* path);

// The stop routine: sets the stop flag and waits (at most 15 s) until the
// monitor has written what it still held and ended, so that nothing is cut
// off when the process ends. Safe from any thread and at any time.
void qvfsmonitor_stop(void);
// Closes the directory list's watch.
void qvfsmonitor_close_cfg_handle(void);
