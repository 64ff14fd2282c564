// The string toolkit: rounded duplicates, splitting, owned string arrays
// (qv_sarray), growable text buffers (qv_textbuf), string pairs, colon-record
// files, path splitting and joining, unique identifiers and time texts.
// Everything works on caller-owned data; only qv_make_uid takes a lock.
// The plain texts (qv_strings.cpp) log nothing, so the logger can stand on
// them; splitting, records, text buffers and pairs (qv_strings_records.cpp)
// log their failures.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "core/platform/qv_paths.h"
#include "core/qv_defs.h"

struct qv_list;

// Strings. Every string allocated here is zero-filled and its size
// (length + 1) is rounded up to a multiple of 4.
char* qv_strdup(const char* s);
// The first `len` bytes of `s` (which needs no terminator) as such a string.
char* qv_strndup(const char* s, size_t len);
// Replaces *s (may hold nullptr) by a new string holding *s then `text`;
// -1 on a null argument or a failed allocation, *s then unchanged.
int qv_str_append(char** s, const char* text);
// In place; `to` may be '\0' to cut the text. Returns the old length.
int qv_str_replace_char(char* s, char from, char to);
// In place: every character but letters, digits, '.', '-' and '_' becomes
// '_', so that a text from a peer or a configuration can be part of a file
// name without adding a directory or a control character to it.
void qv_safe_file_chars(char* s);
// New string with every run of `c` replaced by one `replacement`.
char* qv_squeeze_char(const char* s, char c, char replacement);
// New string with every occurrence of `pattern` (left to right, no overlap)
// replaced by `text`; an empty pattern occurs nowhere. nullptr for a null
// argument.
char* qv_str_substitute(const char* s, const char* pattern, const char* text);
// Text from data (a path, a host name) made fit for an XML document: "&",
// "'", '"', "<" and ">" become their entities; a byte XML cannot carry (a
// control character, tab and newline included, DEL, or a byte that is not
// part of well-formed UTF-8 or that encodes U+FFFE or U+FFFF) becomes the
// four characters "\xHH" (lower-case hex), and a backslash becomes "\\",
// so that every name has one readable form and no two names share it.
std::string qv_xml_escape(const char* s);
// -1 when `s` holds only blanks, tabs, CR and LF (or nothing), else 0.
int qv_is_blank(const char* s);
// 1 when the line, after leading blanks, tabs and LFs, is empty or starts
// with '#' or ';'.
int qv_is_comment_line(const char* line);
int qv_status_of(int flag);
// How many characters of `s` belong to `set`.
int qv_count_chars(const char* s, const char* set);

// Splitting. qv_split cuts at any character of `sep`; empty fields count,
// and a null `s` gives no fields. The result has *count + 1 slots, the last
// nullptr; free it with qv_strv_free.
char** qv_split(const char* s, const char* sep, int* count);
void qv_strv_free(char** v);
// Appends a heap copy of each field (empty ones and the last included).
int qv_split_to_list(qv_list* list, const char* text, char sep);
// The fields of `text` between the `sep` characters, empty ones and the
// last included ("" gives one empty field).
std::vector<std::string> qv_split_fields(const std::string& text, char sep);
// Copy of field n (from 1) at the one-character separator sep[0], or nullptr.
char* qv_nth_field(const char* text, const char* sep, int n);

struct qv_sarray {
    uint32_t signature;
    int len;
    char** element;
};

qv_sarray* qv_sarray_init(qv_sarray* sa);
int qv_sarray_append(qv_sarray* sa, const char* s);
int qv_sarray_add_unique(qv_sarray* sa, const char* s);
int qv_sarray_print(qv_sarray* sa);
void qv_sarray_free(qv_sarray* sa);

// A growing text. `data` is always terminated: every byte from `length` to
// the end of the allocation (`length` + `room`) is zero.
struct qv_textbuf {
    int items;   // texts appended
    int room;    // free bytes left in the allocation
    int length;  // bytes used
    uint32_t signature;
    char* data;
};

void qv_textbuf_init(qv_textbuf* buf);
// Appends `sep` (not before the first item; may be nullptr) and `text`.
int qv_textbuf_append(qv_textbuf* buf, const char* sep, const char* text);
// Frees the data; the buffer is then empty and ready for reuse.
void qv_textbuf_free(qv_textbuf* buf);

struct qv_strpair {
    char* first;
    char* second;
};

qv_strpair* qv_strpair_new(const char* first, const char* second);
void qv_strpair_free(qv_strpair** pair);

// Reads a colon-separated record file into `list` (one qv_split array per
// record, a field "*" stored as ".*"), skipping comment and blank lines.
// Returns the field count of the last record, 0 for a missing file, -1 on an
// unreadable file or a record whose count differs from `required_fields`
// (when above 0); records read before the failure stay in the list.
int qv_read_colon_file(const char* path, qv_list* list, int required_fields);

// Paths as text; the separator is QV_SEP. qv_split_path: a path ending in
// the separator is all directory; otherwise the text before the last
// separator is the directory ("" for "/name") and the rest the file; no
// separator: all file. Parts not present are nullptr; -1 for a null or
// empty path.
int qv_split_path(const char* path, char** dir, char** file);
// Copy of the path before its last separator, or nullptr without one.
char* qv_dirname(const char* path);
// 1 when the path starts with the separator (an absolute path).
int qv_starts_with_backslash(const char* path);

// A file operation: kind (iotype), path and original path, both owned.
struct qv_farg {
    int kind;
    char* path;
    char* orig;
};
void qv_farg_free(qv_farg* farg);

// Identifiers and time texts.
// "<seconds>_<microseconds>_<n>", or a random tail when n is 0; safe from
// any thread.
char* qv_make_uid(char* buf, long n, size_t size);
// The ctime text without its newline; `buf` holds at least 26 bytes.
char* qv_ctime(time_t t, char* buf);
int qv_today_yyyymmdd(void);
// Local time parts as separate texts in a buffer of at least 51 bytes:
// YYYYMMDD at 0, day at 16, month at 19, year at 22, hour at 27, minute at
// 30, second at 33, day of the year (000-365) at 36, lower-case weekday name
// at 41. Bytes 9-15 and 40 are left alone.
char* qv_format_time_fields(time_t t, char* buf);
// Fills the third text of a file-list entry: always empty on this platform.
int qv_get_file_aux_text(char* buf, size_t size);
