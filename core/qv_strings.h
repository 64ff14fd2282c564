// The string toolkit: rounded duplicates, splitting, owned string arrays
// (qv_sarray), growable text buffers (qv_textbuf), string pairs, colon-record
// files, path splitting and joining, unique identifiers and time texts.
// Everything works on caller-owned data and takes no lock.
#pragma once

#include <ctime>
#include <string>

#include "core/qv_defs.h"

struct qv_list;

// Strings. Every string allocated here is zero-filled and its size
// (length + 1) is rounded up to a multiple of 4.
char* qv_strdup(const char* s);
int qv_str_append(char** s, const char* text);
int qv_str_replace_char(char* s, char from, char to);
char* qv_squeeze_char(const char* s, char c, char replacement);
char* qv_str_substitute(const char* s, const char* pattern, const char* text);
int qv_is_blank(const char* s);
int qv_is_comment_line(const char* line);
int qv_status_of(int flag);
int qv_count_chars(const char* s, const char* set);

// Splitting.
char** qv_split(const char* s, const char* sep, int* count);
void qv_strv_free(char** v);
int qv_split_to_list(qv_list* list, const char* text, char sep);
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

struct qv_textbuf {
    int items;
    int room;
    int length;
    uint32_t signature;
    char* data;
};

void qv_textbuf_init(qv_textbuf* buf);
int qv_textbuf_append(qv_textbuf* buf, const char* sep, const char* text);
void qv_textbuf_free(qv_textbuf* buf);

struct qv_strpair {
    char* first;
    char* second;
};

qv_strpair* qv_strpair_new(const char* first, const char* second);
void qv_strpair_free(qv_strpair** pair);

// Reads a colon-separated record file into `list` (one qv_split array per
// record). A missing file adds nothing and gives 0.
int qv_read_colon_file(const char* path, qv_list* list, int required_fields);

// Paths as text; the separator is QV_SEP.
int qv_split_path(const char* path, char** dir, char** file);
char* qv_dirname(const char* path);
int qv_starts_with_backslash(const char* path);

// The one way to join a directory and a name: "dir/name", or "/name" under
// the root. An empty directory gives the name alone.
std::string qv_path_join(const std::string& dir, const std::string& name);

// A file operation: kind (iotype), path and original path, both owned.
struct qv_farg {
    int kind;
    char* path;
    char* orig;
};
void qv_farg_free(qv_farg* farg);

// Identifiers and time texts.
char* qv_make_uid(char* buf, long n, size_t size);
char* qv_ctime(time_t t, char* buf);
int qv_today_yyyymmdd(void);
char* qv_format_time_fields(time_t t, char* buf);
int qv_get_file_aux_text(char* buf, size_t size);
