// Name matching for every selection by name in the system: the include and
// exclude filters of links, senders and receivers (compiled once at
// configuration load, tested for every file), link and host patterns in
// lookups and logins, and the wildcard arguments of control requests.
// Matching uses POSIX extended regular expressions without sub-matches; a
// process-wide flag makes expressions compiled after it case-insensitive.
//
// Filters and ad hoc matches find a match anywhere in the name ("*.log"
// matches "x.log.old"). Matches that decide access to a host use the
// whole-name forms below instead.
#pragma once

#include <regex.h>

// regcomp for every expression of the system, from a file, a client or the
// configuration alike. It refuses (REG_ESIZE, logged) the expressions whose
// compilation alone would hold a process for seconds to days: a repetition
// of something that can match nothing ("(.*)+", "(a|)*"), more than
// QV_REGEX_MAX_STACKED repetition operators in a row, an interval bound
// above QV_REGEX_MAX_BOUND, a run of more than QV_REGEX_MAX_EMPTY_RUN things
// that match nothing (anchors, "a*", "(b|)"; "\b" counts twice), or copies
// of repeated parts that multiply past QV_REGEX_MAX_WORK
// ("((a){1,255}){1,255}"). What it lets through compiles in well under a
// second even under the sanitizers.
#define QV_REGEX_MAX_STACKED 4
#define QV_REGEX_MAX_BOUND 1000UL
#define QV_REGEX_MAX_EMPTY_RUN 16
#define QV_REGEX_MAX_WORK 2e6
int qv_regcomp(regex_t* re, const char* pattern, int cflags);
// qv_regcomp for a pattern that names hosts, links or receivers, as a
// password file, a client or a lookup brings it: also refused beyond
// QV_REGEX_MAX_PATTERN characters or QV_REGEX_MAX_PATTERN_EMPTY anchors
// and optional repetitions in all, so that what a peer or a line of a file
// may hold compiles at once. The one-off matches below use it.
#define QV_REGEX_MAX_PATTERN 1024
#define QV_REGEX_MAX_PATTERN_EMPTY 64
int qv_regcomp_pattern(regex_t* re, const char* pattern, int cflags);

// 1 when the text contains a match of the pattern; a pattern that does not
// compile matches nothing. Compiles per call: for one-off matches.
int qv_regex_match(const char* text, const char* pattern);
int qv_regex_match_text(const char* text, const char* pattern);
// Both strings with every run of backslashes squeezed to one '/' first.
int qv_path_regex_match(const char* text, const char* pattern);
// 1 when the pattern matches the whole text, not only a part of it.
int qv_regex_match_whole(const char* text, const char* pattern);
// 1 when an expression compiled without REG_NOSUB matches the whole text.
int qv_regex_exec_whole(const regex_t* re, const char* text);

// A pattern without '*' is compared as exact, case-sensitive text. One with
// '*' is a regular expression: used unchanged when it holds '(' or '|', else
// converted ("*" becomes "(.*)" unless after '.', "." becomes "\." unless
// before '*'). The converted expression matches anywhere in the name. Empty
// or null arguments never match.
int qv_wildcard_match(const char* name, const char* pattern);
// As qv_wildcard_match, but the expression must match the whole name: for
// host names and addresses.
int qv_host_wildcard_match(const char* name, const char* pattern);

// 1 when the word equals one of the list's pieces (split at any of the
// delimiter characters), ignoring case.
int qv_word_in_list(const char* word, const char* list, const char* delimiters);

// The case flag; returns the flag as 0 or 1. Set it before compiling the
// expressions that depend on it.
int qv_regex_set_icase(int flag);
int qv_regex_get_icase(void);

// Builds one include or exclude filter from an expression and a pattern file
// and compiles it into *holder (free it with qv_regex_free). 0 with the
// holder untouched when there is nothing to filter, or the expression is
// empty, or the named file does not exist; -1 (logged) when the file exists
// but cannot be read or the expression does not compile.
int qv_regex_compile_incex(const char* expression, const char* file, regex_t** holder);
// Reads a pattern file into one alternation "(line1)|(line2)..." of at most
// 1 MiB; malloc'ed (caller frees), nullptr when the file cannot be read.
char* qv_regex_read_pattern_file(const char* path);
void qv_regex_free(regex_t** holder);

// 1 when the compiled filter matches the name, read with backslashes as '/'.
// Safe from several threads at once; allocates nothing of its own.
int qv_regex_test(const regex_t* re, const char* name);
// 1 when the name passes: included (no include filter, or it matches) and
// not excluded. An excluded name is logged as "Excluded %s".
int qv_regex_incex(const regex_t* include, const regex_t* exclude, const char* name);
// The same without a word in the log, for work done ahead of the row's
// own turn.
int qv_regex_incex_quiet(const regex_t* include, const regex_t* exclude, const char* name);

void qv_regex_report_error(const char* prefix, const char* expression, const regex_t* re, int code);
