// The one command-line convention of every program of the suite. Each
// program describes itself once in a qv_cmdline record (options in getopt
// form, its usage, its exit statuses) and reads its arguments through
// qv_cmdline_next, which keeps these rules before anything is started,
// read or written:
//
//  - "-h" or "--help" prints the usage on standard output and ends the
//    process with 0;
//  - an unknown option, an option without its value, a bad value, a
//    missing or an unexpected argument prints one line on standard error
//    that names it and points to --help, and ends the process with
//    QV_EXIT_USAGE.
//
// Options come before the arguments (scanning stops at the first argument
// or at "--"), so that a command line handed on, as qvexec's, keeps its own
// options. A service program also takes "--unit" alone (qv_service.h).
#pragma once

// The exit status of every usage error.
#define QV_EXIT_USAGE 1

struct qv_cmdline {
    const char* name;      // the program's name, as the usage shows it
    const char* options;   // getopt letters, ':' after each that takes a value; "" for none
    const char* synopsis;  // one line per form of the command, without "Usage:"
    const char* summary;   // what the program does, one or a few lines
    const char* details;   // the options and arguments, one per line ("" for none)
    const char* statuses;  // the exit statuses, one per line: "  0  what it means"
    const char* operands;  // what the arguments are, for the message when some are missing
    int min_operands;      // arguments after the options: at least
    int max_operands;      // and at most (-1: any number)
    int service;           // 1: a service program (the usage tells of --unit)
};

// The next option of argv: its letter, or -1 once the options end; the
// arguments then start at `optind`, and their count has been checked. The
// first call starts from argv[1] (so a program may read its arguments more
// than once). -h, --help and every usage error end the process here.
int qv_cmdline_next(const qv_cmdline* cl, int argc, char** argv);

// Checks the arguments of a program that takes no options; the index of
// its first argument in argv.
int qv_cmdline_check(const qv_cmdline* cl, int argc, char** argv);

// The usage text (what --help prints) to standard output.
void qv_cmdline_usage(const qv_cmdline* cl);

// A usage error of the program's own (conflicting options, a missing
// required option): "<name>: <text>; see '<name> --help'" on standard
// error, and the process ends with QV_EXIT_USAGE.
[[noreturn]] void qv_cmdline_fail(const qv_cmdline* cl, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// The value of option `opt` as a whole decimal number from `lo` to `hi`
// (a sign is allowed, nothing else); anything else is a usage error that
// names the option, the value and the range.
long qv_cmdline_number(const qv_cmdline* cl, int opt, const char* value, long lo, long hi);

// A bad value for `opt`: "<name>: bad value '<value>' for -<opt>: <what>".
[[noreturn]] void qv_cmdline_bad_value(const qv_cmdline* cl, int opt, const char* value, const char* what);
