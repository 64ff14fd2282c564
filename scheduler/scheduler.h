// The scheduler: runs command lines at set minutes, like cron, from the
// schedule file qvscheduler.cfg. Its minute loop reloads the file when it
// changes, matches the entries against each coming minute and queues their
// command lines on "schedq"; a pool of workers runs each line through
// /bin/sh -c (running the administrator's command line is the job) in a
// process group of its own, and logs every line it prints and its exit
// status. The console program qvscheduler and the service qvschedsvc
// (service "qvsched") both run qv_scheduler_run.
//
// Schedule file: one entry a line, words separated by spaces (a tab belongs
// to its word): minute (0-59), hour (0-23), day of month (1-31), month
// (1-12), day of week (0-7, 0 and 7 are Sunday), each "*" or a plain
// number, then the command and at most 30 arguments. Lines that are blank
// or start with '#' or ';' are skipped; '\r' is dropped. A line over 2047
// characters, a bad field or too many arguments rejects the whole file, and
// the schedule in force stays. The shell runs what the file says, so a file
// that anyone but root and the scheduler's own user could change is refused.
//
// Clock: every wait of the scheduler goes through one clock, the system's
// unless another is set, so that tests move time at will. After the clock
// jumps ahead (or the host wakes from a suspend) each entry that matched a
// missed minute runs once; after it goes back the next minute is taken
// from the new time.
#pragma once

#include <cstdint>
#include <ctime>

#define QV_SCHED_APP_NAME "qvscheduler"
#define QV_SCHED_SERVICE_NAME "qvsched"
#define QV_SCHED_FILE "qvscheduler.cfg"
#define QV_SCHED_QUEUE_NAME "schedq"
#define QV_SCHED_MAX_LINE 2047
#define QV_SCHED_MAX_ARGS 30
#define QV_SCHED_DEFAULT_WORKERS 8
#define QV_SCHED_MAX_WORKERS 16
#define QV_SCHED_DEFAULT_QUEUE 2048

// Star flags: one bit per field written "*".
#define QV_SCHED_STAR_MINUTE 0x40u
#define QV_SCHED_STAR_HOUR 0x9000u
#define QV_SCHED_STAR_DAY 0x1u
#define QV_SCHED_STAR_MONTH 0x800u
#define QV_SCHED_STAR_WEEKDAY 0x2u

// One entry of the schedule. The tables hold 1 at each matching value; a
// "*" field sets its whole table as well as its star flag. Texts are owned.
struct qv_sched_entry {
    unsigned char minute[60];
    unsigned char hour[24];
    unsigned char day[32];     // 1-31
    unsigned char month[13];   // 1-12
    unsigned char weekday[8];  // 0-7; 0 and 7 always agree
    uint32_t stars;
    char* command;
    char* argv[QV_SCHED_MAX_ARGS + 2];  // the command again, the arguments, a null
    int32_t argc;                       // command plus arguments
    int32_t index;                      // 0-based position among the file's entries
    qv_sched_entry* next;
};

// The program body. argv[1], when present, is a worker count (1 to 15 take
// precedence over the settings); argv[2] the schedule path. Returns 0 once
// a stop has ended the loop and the workers, 1 when the scheduler could not
// start.
int qv_scheduler_run(int argc, char** argv);
// Read the command line of qvscheduler and of qvschedsvc before anything
// starts (-h, --help and usage errors end the process there).
void qv_scheduler_check_args(int argc, char** argv);
void qv_scheduler_service_check_args(int argc, char** argv);
// Asks the loop, every wait of it and the workers to end, and waits (at
// most 15 s) for qv_scheduler_run to return. Safe from any thread.
void qv_scheduler_stop(void);
// 1 once a stop was asked for.
int qv_sched_stopping(void);

// The clock: seconds since the epoch. `now` null restores the system's.
// `step` is the longest real wait between two looks at the clock (1 s for
// the system's clock, shorter for one that a test moves).
typedef time_t (*qv_sched_clock_fn)(void);
void qv_sched_set_clock(qv_sched_clock_fn now, double step);
time_t qv_sched_now(void);
// Waits until the clock reaches `t`: 0; -1 when a stop cut the wait short,
// 1 when the clock went back meanwhile.
int qv_sched_sleep_until(time_t t);

// One time field: "*" sets table[low..high]; a number of digits only sets
// its entry when it lies in the range. 0, or -1 (logged).
int qv_sched_parse_field(unsigned char* table, const char* word, int low, int high);
// Reads the schedule, waiting (every 10 s, logged once) while it cannot be
// opened. Installs it and returns its number of entries, or returns -1 and
// keeps the schedule in force when the file is refused or holds an error;
// 0 when a stop ended the wait.
int qv_sched_load(const char* path);
// Loads the file again when its modification time (to the nanosecond),
// size, inode, device, mode or owner differ from the last load. The load's
// result, or 0.
int qv_sched_reload_if_changed(const char* path);
// The schedule in force (file order), and its number of entries.
const qv_sched_entry* qv_sched_schedule(void);
int qv_sched_count(void);
// 1 when the entry matches the local time `tm` (day of week 0-6).
int qv_sched_entry_matches(const qv_sched_entry* e, const struct tm* tm);
// The command line of an entry: each word followed by one blank (heap).
char* qv_sched_command_line(const qv_sched_entry* e);
void qv_sched_entry_free(qv_sched_entry* e);

// The minute loop on `path` until a stop. 0.
int qv_sched_loop(const char* path);

// Runs one command line as a worker does: /bin/sh -c in a new process
// group, standard output and error into the log line by line, standard
// input from /dev/null. Its exit status (128 + signal), or -1 when it could
// not be started.
int qv_sched_run_command(const char* line);
// Worker thread body on the job queue; a null item ends it.
void* qv_sched_worker(void* queue);
