// Constants every component shares: signature words, the path separator,
// exit statuses, and the assertion that stops the process on a broken
// invariant (a programming error, never bad input).
#pragma once

#include <cstdint>

// Signature words carried by live records and checked on use.
#define QV_SIGNATURE 0x0ABAB02Bu
#define QV_CLI_SIGNATURE 0x0ABAB01Bu
#define QV_SNDR_SIGNATURE 0x0ABAB00Bu
#define QV_GUI_SIGNATURE 0x0ABADABAu
#define QV_LLIST_SIGNATURE 0xABABAu
#define SIGNATURE 0xDABABABAu
#define QV_CFG_LOADING_SIGNATURE 0x0ABAB04Bu
#define QV_FILE_SIGNATURE 0x0ABAB000u

// Every format that joins a directory and a name uses this separator.
#define QV_SEP '/'
#define QV_SEP_STR "/"

// Operating-system type carried in message headers: 1 Windows, 2 POSIX.
#define QV_OS_WINDOWS 1
#define QV_OS_POSIX 2
#define QV_OS_TYPE QV_OS_POSIX

// Exit statuses.
#define QV_EXIT_OK 0
#define QV_EXIT_ERROR 1
#define QV_EXIT_NO_BASEDIR 5
#define QV_EXIT_INIT_FAILED 19
#define QV_EXIT_RESTART 100

// A result as a process exit status: 0 stays 0 and 1 to 255 stay; anything
// else (a negative code, or one the exit would cut to its low byte) is 255,
// so that no failure ever reads as success.
inline int qv_exit_status_of(int result) { return (result >= 0 && result <= 255) ? result : 255; }

// Logs "Assertion failed: <what>" with the call site and aborts.
[[noreturn]] void qv_assert_fail(const char* what, const char* file, int line);

#define QV_ASSERT(cond, what)                                    \
    do {                                                         \
        if (!(cond)) qv_assert_fail((what), __FILE__, __LINE__); \
    } while (0)
