// The process-wide logger: categories switched on by letters, one log file
// per program in the logs directory, the trace file that changes categories
// at run time, the size guard and the start-up banner. Every component logs
// through QV_LOG; a category that is off costs a counter step and a flag test.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#define QV_LOG_MIN 0
#define QV_LOG_MAX 31

// Categories (the letter of the level string that switches each on).
#define QV_LOG_DEBUG 1      // d
#define QV_LOG_CRYPT 2      // c
#define QV_LOG_DEBUG2 3     // d
#define QV_LOG_JOURNAL 4    // J
#define QV_LOG_DELETES 5    // D
#define QV_LOG_THREADS 6    // t
#define QV_LOG_MSG 7        // m
#define QV_LOG_DB 8         // j
#define QV_LOG_RUN 9        // r
#define QV_LOG_P 10         // P
#define QV_LOG_PREP 11      // p
#define QV_LOG_SUBS 12      // b
#define QV_LOG_R 13         // R
#define QV_LOG_SYNC 14      // s
#define QV_LOG_PERF 15      // z
#define QV_LOG_PREP2 16     // p
#define QV_LOG_NOTICE 17    // banners and notices, on
#define QV_LOG_ERROR 18     // errors, on
#define QV_LOG_INFO 19      // information, on
#define QV_LOG_FATAL 20     // errors echoed to standard error, on
#define QV_LOG_OPS 21       // l
#define QV_LOG_NET 22       // n
#define QV_LOG_OFFENSE 23   // o
#define QV_LOG_LOCKS 24     // k
#define QV_LOG_QUEUES 25    // q
#define QV_LOG_WAITS 26     // w
#define QV_LOG_EXEC 27      // e
#define QV_LOG_EXCLUDES 28  // x
#define QV_LOG_V 29         // V
#define QV_LOG_N 30         // N

// Writes one message. `reserved` is ignored (callers pass nullptr).
int qv_log_message(const char* file, int line, int category, void* reserved, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

#define QV_LOG(cat, ...) qv_log_message(__FILE__, __LINE__, (cat), nullptr, __VA_ARGS__)

// A warning: logged with the errors (category 18), its line marked WARN
// instead of ERROR, for what is wrong but lets the program go on.
int qv_log_warning(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define QV_LOG_WARN(...) qv_log_warning(__FILE__, __LINE__, __VA_ARGS__)

// Why a program cannot start, as one line "<program>: <why>" on standard
// error (no line end in `fmt`), and in the log when it has a file. The
// caller then ends the process with its status.
void qv_log_cannot_start(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define QV_CANNOT_START(...) qv_log_cannot_start(__FILE__, __LINE__, __VA_ARGS__)

// The usual failure line: "<subject>: <system error text>[<errno>]".
#define QV_LOG_ERRNO(subject)                                                                        \
    do {                                                                                             \
        int qv_saved_errno_ = errno;                                                                 \
        QV_LOG(QV_LOG_ERROR, "%s: %s[%d]\n", (subject), strerror(qv_saved_errno_), qv_saved_errno_); \
        errno = qv_saved_errno_;                                                                     \
    } while (0)

// Lines about a stranger. While a thread has a limit open, the lines it
// logs count against a budget of its source (a peer's address):
// QV_LOG_LIMIT_LINES (environment, 20) lines in each QV_LOG_LIMIT_SECONDS
// (environment, 60). Beyond it lines are counted, not written, and the
// count is written once the source's next window opens, or at the next
// qv_log_limit_begin of any thread after that: "%lu more log lines about
// %s were left out in %d s". So a peer that fails to log in a thousand
// times, or sends garbage, cannot fill the log; a login that succeeds
// meanwhile is served as ever.
void qv_log_limit_begin(const char* source);
void qv_log_limit_end(void);

// One-call set-up: application name (exit 5 without a base directory),
// level (nullptr = QV_LOG_LEVEL), log file in the logs directory unless
// interactive, then the interactive flag.
int qv_log_init(const char* app_name, int interactive, const char* level);

// Applies a letter string (nullptr = QV_LOG_LEVEL); -1 on an unknown letter,
// which leaves every category off.
int qv_log_set_level(const char* level);
const char* qv_log_get_level(void);
// 1 when `letters` is not empty and each of its characters is one that
// qv_log_set_level knows; 0 otherwise (such a string would switch every
// category off).
int qv_log_letters_valid(const char* letters);
// Every letter and what it switches on, for people.
const char* qv_log_letter_list(void);

void qv_log_set_file(const char* file_name);
// Forgets the file set by qv_log_set_file: messages go to standard output
// and standard error again (or to QV_LOG_FILE when that is set).
void qv_log_clear_file(void);
const char* qv_log_get_file(void);

void qv_log_reset(void);
int qv_log_category_on(int category);
int qv_log_check_category(int category);

int qv_log_read_trace_file(const char* path, char* buf, int size);

// "%04d/%02d/%02d %02d:%02d:%02d" local time into a buffer of 20 bytes or more.
char* qv_log_timestamp(char* buf);

void qv_log_banner(void);
void qv_log_free(void);

// Set from QV_TRACE_FUNC at every reset: entry and exit tracing of some
// socket and framing operations. Read by any thread.
extern std::atomic<int> qv_trace_func;
