// The string toolkit's records: texts split into fields (arrays and lists),
// the colon-record file reader, growing text buffers and string pairs. These
// log their failures, so they sit above the logger, unlike the plain texts
// of qv_strings.cpp.
#include "core/qv_strings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/qv_list.h"
#include "core/qv_log.h"

// Counting first lets the array be allocated once: n separator characters make n + 1 fields.
// "a::b" cut at ":" has two, so it gives "a", "" and "b" plus a fourth, null slot. *count stays 0
// until every copy has succeeded. A null `s` still returns an array, holding just the null slot,
// which the caller must free.
char** qv_split(const char* s, const char* sep, int* count) {
    QV_ASSERT(count, "nv");
    QV_ASSERT(sep, "sep");
    *count = 0;
    int fields = s ? qv_count_chars(s, sep) + 1 : 0;
    char** v = static_cast<char**>(calloc(fields + 1, sizeof(char*)));
    if (!v) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return nullptr;
    }
    const char* start = s;
    for (int i = 0; i < fields; i++) {
        size_t len = strcspn(start, sep);
        v[i] = qv_strndup(start, len);
        if (!v[i]) {
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            // calloc left the slots from i on null, so the partial array is already terminated
            // when it is released.
            qv_strv_free(v);
            return nullptr;
        }
        // After the last field this steps one past the terminator, but the loop ends before that
        // pointer is read.
        start += len + 1;
    }
    *count = fields;
    return v;
}

void qv_strv_free(char** v) { qv_free_str_array(v); }

// A null text adds nothing and succeeds. On failure the fields appended so far stay in the list.
int qv_split_to_list(qv_list* list, const char* text, char sep) {
    QV_ASSERT(list, "pl");
    if (!text) return 0;
    const char* start = text;
    for (;;) {
        const char* end = strchr(start, sep);
        size_t len = end ? static_cast<size_t>(end - start) : strlen(start);
        char* field = qv_strndup(start, len);
        // The list owns the field once the append returns 0; until then it must be freed here.
        if (!field || qv_list_append(list, field) != 0) {
            free(field);
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return -1;
        }
        if (!end) return 0;
        start = end + 1;
    }
}

// The signature tells a buffer that went through qv_textbuf_init from one that did not.
static void textbuf_check(const qv_textbuf* buf) {
    QV_ASSERT(buf, "buf");
    QV_ASSERT(buf->signature == SIGNATURE, "buf->signature == SIGNATURE");
}

void qv_textbuf_init(qv_textbuf* buf) {
    QV_ASSERT(buf, "buf");
    memset(buf, 0, sizeof(*buf));
    buf->signature = SIGNATURE;
}

// The first allocation is 2 x (L + 512) bytes rounded to a multiple of 4;
// later ones double the allocation (or more, for one very long text), so
// building a large text costs linear time. The bytes past the used length
// are kept zero, which keeps the text terminated at all times.
int qv_textbuf_append(qv_textbuf* buf, const char* sep, const char* text) {
    textbuf_check(buf);
    QV_ASSERT(text, "text");
    size_t len = strlen(text);
    // The test is on items, not on length, so an empty first text counts: "" and then "a" with ","
    // give ",a".
    size_t sep_len = (sep && buf->items > 0) ? strlen(sep) : 0;
    size_t used = static_cast<size_t>(buf->length);
    size_t cap = used + static_cast<size_t>(buf->room);
    // The 2 spare bytes leave zeros after the text even when it fills the allocation. Length and
    // room are ints, hence the INT_MAX limit below.
    size_t need = used + sep_len + len + 2;
    if (need > INT_MAX) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    if (!buf->data || cap < need) {
        // A first text of 10 bytes allocates 2 x 522 = 1044; once that is too small, the next size
        // is 2088, or `need` if that is larger.
        size_t grown = buf->data ? cap * 2 : 2 * (len + 512);
        if (grown < need) grown = need;
        grown = (grown + 3) & ~static_cast<size_t>(3);
        // Doubling may pass what an int can count; `need` was checked above and still fits.
        if (grown > INT_MAX) grown = need;
        // A separate pointer keeps the old text valid and owned by the buffer when realloc fails.
        char* data = static_cast<char*>(realloc(buf->data, grown));
        if (!data) {
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return -1;
        }
        memset(data + used, 0, grown - used);
        buf->data = data;
        // Counted from the old length, so that length + room equals the allocation both here and
        // after the updates below.
        buf->room = static_cast<int>(grown - used);
    }
    if (sep_len) memcpy(buf->data + used, sep, sep_len);
    memcpy(buf->data + used + sep_len, text, len);
    buf->length += static_cast<int>(sep_len + len);
    buf->room -= static_cast<int>(sep_len + len);
    buf->items++;
    return 0;
}

void qv_textbuf_free(qv_textbuf* buf) {
    textbuf_check(buf);
    free(buf->data);
    // Restores the signature along with the zeros, so the next append passes the check and
    // allocates afresh.
    qv_textbuf_init(buf);
}

// One of the texts may be null. With both null there is no pair, and nothing is logged.
qv_strpair* qv_strpair_new(const char* first, const char* second) {
    if (!first && !second) return nullptr;
    auto* pair = static_cast<qv_strpair*>(calloc(1, sizeof(qv_strpair)));
    if (pair) {
        pair->first = qv_strdup(first);
        pair->second = qv_strdup(second);
        // A null copy is a failure only where a text was given.
        if ((!first || pair->first) && (!second || pair->second)) return pair;
        qv_strpair_free(&pair);
    }
    QV_LOG(QV_LOG_ERROR, "Memory allocation error\n");
    return nullptr;
}

// Takes the caller's pointer by address to clear it, so a second call does nothing.
void qv_strpair_free(qv_strpair** pair) {
    if (!pair || !*pair) return;
    free((*pair)->first);
    free((*pair)->second);
    free(*pair);
    *pair = nullptr;
}

// Lines are read whole whatever their length, so a long line can never be
// cut into two records.
int qv_read_colon_file(const char* path, qv_list* list, int required_fields) {
    QV_ASSERT(path, "path");
    QV_ASSERT(list, "pl");
    FILE* f = fopen(path, "re");
    if (!f) {
        if (errno == ENOENT) return 0;
        QV_LOG(QV_LOG_ERROR, "Could not open file: %s\n", path);
        return -1;
    }
    char* line = nullptr;
    size_t line_size = 0;
    int line_no = 0;
    int result = 0;
    while (getline(&line, &line_size, f) != -1) {
        line_no++;
        char* nl = strchr(line, '\n');
        // Without this the newline would become part of the last field. A final line that has none
        // is read just as well.
        if (nl) *nl = '\0';
        if (qv_is_comment_line(line)) continue;
        int count = 0;
        char** fields = qv_split(line, ":", &count);
        if (!fields) {
            result = -1;
            break;
        }
        for (int i = 0; i < count; i++) {
            // Only a field that is exactly "*" is replaced; "a*" stays as written. The new text
            // exists before the old one is freed, so the slot never holds a dangling pointer.
            if (strcmp(fields[i], "*") != 0) continue;
            char* any = qv_strdup(".*");
            if (!any) continue;
            free(fields[i]);
            fields[i] = any;
        }
        // Empty fields count too: "a:b:" has 3.
        if (required_fields > 0 && count != required_fields) {
            QV_LOG(QV_LOG_ERROR, "File %s has only %d fields instead of the required %d [ line %d ]\n", path, count,
                   required_fields, line_no);
            qv_strv_free(fields);
            result = -1;
            break;
        }
        // The list takes over the array only when the append succeeds.
        if (qv_list_append(list, fields) != 0) {
            qv_strv_free(fields);
            result = -1;
            break;
        }
        result = count;
    }
    // getline returns -1 both at the end of the file and on a read error; ferror tells them apart.
    // A failure that ended the loop keeps its own result.
    if (result >= 0 && ferror(f)) {
        QV_LOG_ERRNO(path);
        result = -1;
    }
    // getline reuses this one buffer for each line, and the fields are copies, so one free after
    // the loop is enough.
    free(line);
    fclose(f);
    return result;
}
