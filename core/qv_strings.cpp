// The string toolkit's plain texts: rounded duplicates, substitutions,
// owned string arrays, path texts, identifiers and time texts. Nothing here
// logs, so the logger and the settings beneath it can use these; the parts
// that report their failures live in qv_strings_records.cpp.
#include "core/qv_strings.h"

#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace {

// Every string of this toolkit is zero-filled with its size (length + 1)
// rounded up to a multiple of 4, so a reader that looks a few bytes past the
// terminator still finds zeros inside the allocation.
char* alloc_text(size_t len) {
    // The 1 is for the terminator and the 3 makes the mask round up instead of down: a length of 3
    // gives 4 bytes, a length of 4 gives 8.
    size_t size = (len + 1 + 3) & ~static_cast<size_t>(3);
    return static_cast<char*>(calloc(1, size));
}

char* copy_std(const std::string& s) { return qv_strndup(s.data(), s.size()); }

bool is_space_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

char* qv_strdup(const char* s) {
    if (!s) return nullptr;
    return qv_strndup(s, strlen(s));
}

// Copies exactly `len` bytes without looking for a terminator, so the caller must know that many
// are readable; with a length of 0, `s` is not touched. The terminator comes from the zero fill.
// Null when memory runs out.
char* qv_strndup(const char* s, size_t len) {
    char* out = alloc_text(len);
    if (out && len) memcpy(out, s, len);
    return out;
}

// `*s` must be null or heap memory, since it is freed and replaced; null counts as empty text. On
// -1 the old string is still in place and still the caller's.
int qv_str_append(char** s, const char* text) {
    if (!s || !text) return -1;
    size_t old_len = *s ? strlen(*s) : 0;
    size_t add = strlen(text);
    // Joined in a new block instead of a realloc, so `text` may point into `*s` itself: the old
    // string is freed only after both copies.
    char* joined = alloc_text(old_len + add);
    if (!joined) return -1;
    if (old_len) memcpy(joined, *s, old_len);
    memcpy(joined + old_len, text, add);
    free(*s);
    *s = joined;
    return 0;
}

// Returns the length before the replacement, not the number of characters changed.
int qv_str_replace_char(char* s, char from, char to) {
    if (!s) return 0;
    // Measured once up front: with `to` as '\0', as qv_ctime passes it, a loop that looked for the
    // terminator would stop at the first replacement.
    int len = static_cast<int>(strlen(s));
    for (int i = 0; i < len; i++) {
        if (s[i] == from) s[i] = to;
    }
    return len;
}

// Works byte by byte in place, so the length never changes and a multi-byte UTF-8 character
// becomes several underscores, one for each byte.
void qv_safe_file_chars(char* s) {
    if (!s) return;
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
        if (!ok) *s = '_';
    }
}

// Each run of `c` becomes one `replacement`, a run of one included: "a///b" squeezed on '/' with
// '-' gives "a-b". The caller frees the result.
char* qv_squeeze_char(const char* s, char c, char replacement) {
    if (!s) return nullptr;
    std::string out;
    for (const char* p = s; *p; p++) {
        if (*p != c) {
            out += *p;
            continue;
        }
        out += replacement;
        while (p[1] == c) p++;
    }
    return copy_std(out);
}

// An empty pattern occurs nowhere: substituting it would never advance.
char* qv_str_substitute(const char* s, const char* pattern, const char* text) {
    if (!s || !pattern || !text) return nullptr;
    size_t plen = strlen(pattern);
    if (plen == 0) return qv_strdup(s);
    std::string out;
    const char* p = s;
    // The search resumes behind the hit in the source, never in the inserted text, so replacing
    // "a" by "aa" ends. Hits do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
    for (const char* hit; (hit = strstr(p, pattern)) != nullptr; p = hit + plen) {
        out.append(p, hit - p);
        out += text;
    }
    out += p;
    return copy_std(out);
}

namespace {

// Length of the well-formed UTF-8 sequence at p that XML may carry, or 0.
size_t xml_char_length(const unsigned char* p) {
    const unsigned char c = p[0];
    auto cont = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };
    // Control characters, tab and newline among them, and 0x7F miss this range and end up at 0, as
    // do stray continuation bytes and the overlong leads 0xC0 and 0xC1.
    if (c >= 0x20 && c < 0x7F) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // Checked left to right with short circuit: a terminator is no continuation byte, so a
        // sequence cut off by the end of the string is never read past it.
        if (!cont(p[1]) || !cont(p[2])) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;                   // overlong
        if (c == 0xED && p[1] >= 0xA0) return 0;                  // surrogate
        if (c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;  // U+FFFE, U+FFFF
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
        if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

// Makes text fit for XML content and quoted attributes. Bytes that xml_char_length refuses are
// written out as "\xNN", so no input is dropped or makes the call fail; null gives an empty
// string.
std::string qv_xml_escape(const char* s) {
    std::string out;
    if (!s) return out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        switch (*p) {
            case '&':
                out += "&amp;";
                ++p;
                continue;
            case '\'':
                out += "&apos;";
                ++p;
                continue;
            case '"':
                out += "&quot;";
                ++p;
                continue;
            case '<':
                out += "&lt;";
                ++p;
                continue;
            case '>':
                out += "&gt;";
                ++p;
                continue;
            // Doubled so that a literal backslash cannot be mistaken for the start of a "\xNN"
            // escape written below.
            case '\\':
                out += "\\\\";
                ++p;
                continue;
            default:
                break;
        }
        size_t n = xml_char_length(p);
        if (n == 0) {
            // Room for the backslash, the x, two hex digits and the terminator. Only this one byte
            // is consumed, so the bytes after a broken lead are judged afresh: 0xE2 followed by
            // 'A' gives "\xe2A".
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", *p);
            out += hex;
            ++p;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
            p += n;
        }
    }
    return out;
}

// Here true is -1, not 1: test the result against 0. The empty string counts as blank.
int qv_is_blank(const char* s) {
    QV_ASSERT(s, "str");
    for (; *s; s++) {
        if (!is_space_char(*s)) return 0;
    }
    return -1;
}

// An empty line or one of skipped blanks alone also counts as a comment, so a reader can pass over
// both with one test.
int qv_is_comment_line(const char* line) {
    if (!line) return 0;
    while (*line == ' ' || *line == '\t' || *line == '\n') line++;
    return (*line == '\0' || *line == '#' || *line == ';') ? 1 : 0;
}

// Turns a truth value into the status convention of this file: any non-zero flag is success (0),
// zero is failure (-1).
int qv_status_of(int flag) { return flag ? 0 : -1; }

int qv_count_chars(const char* s, const char* set) {
    if (!s || !set) return 0;
    int n = 0;
    for (; *s; s++) {
        if (strchr(set, *s)) n++;
    }
    return n;
}

// Fields count from 1 and only the first character of `sep` separates. "a,b,c" with n = 2 moves
// `start` to "b,c" and cuts at the next comma, giving "b". An empty field gives an empty string, a
// missing one null; the caller frees the result.
char* qv_nth_field(const char* text, const char* sep, int n) {
    if (!text || !sep || n < 1) return nullptr;
    char c = sep[0];
    const char* start = text;
    for (int i = 1; i < n; i++) {
        // strchr would find the terminator when asked for '\0', so an empty `sep` is kept away
        // from it: the whole text is then field 1 and there are no others.
        const char* hit = c ? strchr(start, c) : nullptr;
        if (!hit) return nullptr;
        start = hit + 1;
    }
    const char* end = c ? strchr(start, c) : nullptr;
    return qv_strndup(start, end ? static_cast<size_t>(end - start) : strlen(start));
}

static void sarray_check(const qv_sarray* sa) {
    QV_ASSERT(sa, "sarray");
    QV_ASSERT(sa->signature == QV_SIGNATURE, "sarray->signature == QV_SIGNATURE");
}

// Overwrites whatever the structure held without freeing it, so an array in use goes through
// qv_sarray_free first. The signature set here is what sarray_check looks for in the other calls.
qv_sarray* qv_sarray_init(qv_sarray* sa) {
    QV_ASSERT(sa, "sarray");
    memset(sa, 0, sizeof(*sa));
    sa->signature = QV_SIGNATURE;
    return sa;
}

int qv_sarray_append(qv_sarray* sa, const char* s) {
    sarray_check(sa);
    // Without storage the length must be 0; otherwise the slots before the new one would be
    // uninitialised pointers, which qv_sarray_free would later free.
    if (!sa->element) QV_ASSERT(sa->len == 0, "sarray->len == 0");
    // Copied before the array grows, so either failure leaves the array as it was. A null `s` is
    // stored as a null element and is no error.
    char* copy = qv_strdup(s);
    if (s && !copy) return -1;
    char** grown = static_cast<char**>(realloc(sa->element, (sa->len + 1) * sizeof(char*)));
    if (!grown) {
        free(copy);
        return -1;
    }
    sa->element = grown;
    sa->element[sa->len++] = copy;
    return 0;
}

// Returns 0 both when the string was added and when it was already there. The pointer comparison
// lets a null match a stored null, so at most one is added this way. The search is linear.
int qv_sarray_add_unique(qv_sarray* sa, const char* s) {
    sarray_check(sa);
    for (int i = 0; i < sa->len; i++) {
        const char* e = sa->element[i];
        if (e == s || (e && s && strcmp(e, s) == 0)) return 0;
    }
    return qv_sarray_append(sa, s);
}

int qv_sarray_print(qv_sarray* sa) {
    sarray_check(sa);
    for (int i = 0; i < sa->len; i++) {
        if (sa->element[i]) {
            printf("[%4d] : %s\n", i, sa->element[i]);
        } else {
            printf("[%4d] : NULL\n", i);
        }
    }
    return sa->len;
}

// Frees the elements and their storage but not the structure itself. The signature stays, so the
// array can be filled again or freed twice.
void qv_sarray_free(qv_sarray* sa) {
    sarray_check(sa);
    for (int i = 0; i < sa->len; i++) free(sa->element[i]);
    free(sa->element);
    sa->element = nullptr;
    sa->len = 0;
}

// With '/' as the separator, "a/b" gives "a" and "b", "a/b/" gives "a/b/" and no file, and "b"
// gives no directory and "b". A part that does not exist is null; the caller frees both.
int qv_split_path(const char* path, char** dir, char** file) {
    QV_ASSERT(dir, "dir");
    QV_ASSERT(file, "f");
    *dir = nullptr;
    *file = nullptr;
    if (!path || !*path) return -1;
    size_t len = strlen(path);
    const char* last = strrchr(path, QV_SEP);
    if (path[len - 1] == QV_SEP) {
        *dir = qv_strdup(path);
    } else if (last) {
        *dir = qv_strndup(path, last - path);
        *file = qv_strdup(last + 1);
    } else {
        *file = qv_strdup(path);
    }
    return 0;
}

// Unlike qv_split_path, a trailing separator is cut off here too. Null means that the path holds
// no separator; a path whose only separator comes first gives an empty string.
char* qv_dirname(const char* path) {
    QV_ASSERT(path, "fname");
    const char* last = strrchr(path, QV_SEP);
    return last ? qv_strndup(path, last - path) : nullptr;
}

// The test is for QV_SEP, whatever the name says; null and empty paths give 0.
int qv_starts_with_backslash(const char* path) { return (path && path[0] == QV_SEP) ? 1 : 0; }

// Frees the structure along with its texts, so it must come from the heap, unlike the one given to
// qv_sarray_free.
void qv_farg_free(qv_farg* farg) {
    QV_ASSERT(farg, "farg");
    free(farg->path);
    free(farg->orig);
    free(farg);
}

// The generator is shared by every thread, so it sits behind a mutex; it is
// seeded once, with the microseconds of the first call.
static long uid_random(long usec) {
    static struct {
        std::mutex mu;  // guards the two below
        std::minstd_rand gen;
        bool seeded = false;
    } r;
    std::lock_guard<std::mutex> hold(r.mu);
    if (!r.seeded) {
        // The 1 keeps the seed off 0, which minstd_rand replaces by 1: without it, 0 and 1
        // microseconds would start the same sequence.
        r.gen.seed(static_cast<unsigned>(usec) + 1);
        r.seeded = true;
    }
    return static_cast<long>(r.gen() & 0x7fffffff);
}

// Builds seconds, microseconds and a tail joined by '_'. A non-zero `n` becomes the tail; 0 asks
// for a random one, which keeps apart identifiers made in the same microsecond. Text beyond `size`
// is cut off.
char* qv_make_uid(char* buf, long n, size_t size) {
    QV_ASSERT(buf, "oid");
    memset(buf, 0, size);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    long tail = n ? n : uid_random(tv.tv_usec);
    snprintf(buf, size, "%ld_%ld_%ld", static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec), tail);
    return buf;
}

// ctime_r writes up to 26 bytes, so `buf` must hold at least that many. Its closing newline is cut
// off; a time it cannot convert gives an empty string.
char* qv_ctime(time_t t, char* buf) {
    QV_ASSERT(buf, "buf");
    if (!ctime_r(&t, buf)) {
        buf[0] = '\0';
        return buf;
    }
    qv_str_replace_char(buf, '\n', '\0');
    return buf;
}

// The local date as one number, so that dates compare as integers: 5 March 2024 is 20240305. -1
// when the time cannot be converted.
int qv_today_yyyymmdd(void) {
    time_t now = time(nullptr);
    struct tm tm;
    char text[16] = "";
    if (!localtime_r(&now, &tm) || strftime(text, sizeof(text), "%Y%m%d", &tm) == 0) return -1;
    return atoi(text);
}

// Writes `width` decimal digits of a non-negative value and a terminator;
// higher digits are dropped so a field never leaves its slot.
static void put_digits(char* dst, int value, int width) {
    // The remainder of a negative number would be negative and give characters below '0'.
    if (value < 0) value = 0;
    dst[width] = '\0';
    for (int i = width - 1; i >= 0; i--, value /= 10) dst[i] = static_cast<char>('0' + value % 10);
}

// Fills fixed slots in `buf`, each with its own terminator, for callers that read a field by its
// offset. The weekday starts at 41 and "wednesday" needs 10 bytes, so `buf` must hold at least 51.
// Bytes between the slots are left as they were.
char* qv_format_time_fields(time_t t, char* buf) {
    static const char* const weekdays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                           "thursday", "friday", "saturday"};
    QV_ASSERT(buf, "buf");
    struct tm tm;
    // A failed conversion still fills each slot with defined text: year 1900, month 01, day 00,
    // sunday.
    if (!localtime_r(&t, &tm)) memset(&tm, 0, sizeof(tm));
    int year = tm.tm_year + 1900;
    put_digits(buf + 22, year, 4);
    // From here the order matters: the month overwrites the terminator the year left at 4, and the
    // day the one at 6, so offset 0 reads as a single "20240305".
    put_digits(buf + 0, year, 4);
    put_digits(buf + 4, tm.tm_mon + 1, 2);
    put_digits(buf + 6, tm.tm_mday, 2);
    put_digits(buf + 19, tm.tm_mon + 1, 2);
    put_digits(buf + 16, tm.tm_mday, 2);
    put_digits(buf + 27, tm.tm_hour, 2);
    put_digits(buf + 30, tm.tm_min, 2);
    put_digits(buf + 33, tm.tm_sec, 2);
    strcpy(buf + 41, weekdays[tm.tm_wday % 7]);
    put_digits(buf + 36, tm.tm_yday, 3);
    return buf;
}

int qv_get_file_aux_text(char* buf, size_t size) {
    if (buf && size > 0) buf[0] = '\0';
    return 0;
}

// Keeps empty pieces: "a,,b," gives "a", "", "b" and "". The result has one piece more than there
// are separators, so an empty text gives one empty piece, never an empty vector.
std::vector<std::string> qv_split_fields(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}
