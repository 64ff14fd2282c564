/*
 * Reads a program's arguments with getopt_long and ends the process itself on help or a usage
 * error, so callers only see valid option letters and a checked argument count. Progress lives in
 * getopt's globals and in g_reading, so one command line is read at a time, and `optind` is
 * meaningful to the caller once -1 has come back. The error paths meet in usage_error, which does
 * not return.
 */
#include "core/qv_cmdline.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The record whose arguments are being read: a call with another record,
// or after the options ended, starts again from argv[1].
const qv_cmdline* g_reading = nullptr;

// Maps --help to the letter h, so both spellings reach the same case. getopt_long needs the zero
// entry as the end mark.
const struct option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};

[[noreturn]] void usage_error(const qv_cmdline* cl, const std::string& text) {
    fflush(stdout);
    fprintf(stderr, "%s: %s; see '%s --help'\n", cl->name, text.c_str(), cl->name);
    fflush(stderr);
    exit(QV_EXIT_USAGE);
}

// Every line of `text` after the first starts with `indent`.
void print_lines(const char* text, const char* first, const char* indent) {
    const char* p = text;
    const char* lead = first;
    // A final newline adds no empty line, and an empty text prints nothing. "a\nb" with the usage
    // prefixes gives "Usage: a" and then "b" aligned beneath it.
    while (*p) {
        const char* nl = strchr(p, '\n');
        size_t n = nl ? (size_t)(nl - p) : strlen(p);
        printf("%s%.*s\n", lead, (int)n, p);
        lead = indent;
        p += n + (nl ? 1 : 0);
    }
}

void check_operands(const qv_cmdline* cl, int argc, char** argv) {
    // With argc 4, optind 2 and at most 1 argument, n is 2 and the message names argv[3], the
    // first one too many.
    int n = argc - optind;
    if (n < cl->min_operands) usage_error(cl, std::string("missing ") + (cl->operands ? cl->operands : "argument"));
    if (cl->max_operands >= 0 && n > cl->max_operands)
        usage_error(cl, std::string("unexpected argument '") + argv[optind + cl->max_operands] + "'");
}

}  // namespace

void qv_cmdline_usage(const qv_cmdline* cl) {
    print_lines(cl->synopsis, "Usage: ", "       ");
    if (cl->summary && *cl->summary) print_lines(cl->summary, "", "");
    printf("\nOptions:\n");
    if (cl->details && *cl->details) print_lines(cl->details, "", "");
    printf("  -h, --help     print this help and exit\n");
    if (cl->service) printf("  --unit         print the systemd unit of this service and exit (alone)\n");
    printf("\nExit status:\n");
    print_lines(cl->statuses, "", "");
    fflush(stdout);
}

int qv_cmdline_next(const qv_cmdline* cl, int argc, char** argv) {
    if (g_reading != cl) {
        optind = 0;  // glibc starts afresh
        g_reading = cl;
    }
    // Silences getopt's own messages, as usage_error prints the one line.
    opterr = 0;
    // '+' stops at the first argument, and ':' reports a missing value as ':' instead of '?'.
    // Options "p:v" become "+:p:vh".
    const std::string letters = std::string("+:") + cl->options + "h";
    const int before = optind;
    int c = getopt_long(argc, argv, letters.c_str(), kLong, nullptr);
    switch (c) {
        case -1:
            // Cleared so that a later call with the same record starts over.
            g_reading = nullptr;
            check_operands(cl, argc, argv);
            return -1;
        case 'h':
            qv_cmdline_usage(cl);
            exit(0);
        case ':':
            usage_error(cl, std::string("option -") + (char)optopt + " needs a value");
        case '?': {
            // glibc sets optopt to 0 for an unknown long option and has already stepped past the
            // word, hence argv[optind - 1] below.
            if (optopt != 0) usage_error(cl, std::string("unknown option -") + (char)optopt);
            // A long option: the word itself.
            const char* word = optind > before && optind - 1 < argc ? argv[optind - 1] : "";
            usage_error(cl, std::string("unknown option ") + word);
        }
        default:
            // The value of an option that takes one is in getopt's `optarg`.
            return c;
    }
}

int qv_cmdline_check(const qv_cmdline* cl, int argc, char** argv) {
    while (qv_cmdline_next(cl, argc, argv) != -1) {}
    return optind;
}

void qv_cmdline_fail(const qv_cmdline* cl, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // A longer message is cut to fit.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    usage_error(cl, text);
}

void qv_cmdline_bad_value(const qv_cmdline* cl, int opt, const char* value, const char* what) {
    usage_error(cl, std::string("bad value '") + (value ? value : "") + "' for -" + (char)opt + ": " + what);
}

long qv_cmdline_number(const qv_cmdline* cl, int opt, const char* value, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    // strtol would skip leading blanks, so " 5" is not parsed at all and `end` stays nullptr,
    // which the next test refuses. "12x" fails because `end` stops at the x, and an overflow shows
    // in errno, cleared beforehand because strtol never resets it.
    long v = value && *value && !(*value == ' ' || *value == '\t') ? strtol(value, &end, 10) : 0;
    if (!value || !*value || !end || *end != '\0' || errno != 0 || v < lo || v > hi) {
        char what[96];
        if (lo == 0 && hi == LONG_MAX)
            snprintf(what, sizeof what, "a whole number of 0 or more");
        else
            snprintf(what, sizeof what, "a whole number from %ld to %ld", lo, hi);
        qv_cmdline_bad_value(cl, opt, value, what);
    }
    return v;
}
