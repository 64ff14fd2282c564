#include "core/qv_regex.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"

#define QV_PATTERN_FILE_MAX 1048576
#define QV_PATTERN_LINE_MAX 8192

namespace {

std::atomic<int> g_icase{0};

int compile_flags(void) { return REG_EXTENDED | REG_NOSUB | (g_icase.load(std::memory_order_relaxed) ? REG_ICASE : 0); }

struct regex_deleter {
    void operator()(regex_t* re) const {
        regfree(re);
        delete re;
    }
};
using regex_ptr = std::unique_ptr<regex_t, regex_deleter>;

// Whether regcomp would spend seconds to years on the expression: glibc
// compiles a repetition by copying what it repeats, so every repetition
// operator stacked straight onto another ("(.*)+++") multiplies the work
// (eleven take six seconds, a dozen more than a day), and an interval
// bound costs in proportion to its square ("x{1,5000}" takes three
// seconds). Escapes and bracket expressions are read past.
bool costly_repetition(const char* p) {
    int stacked = 0;  // repetition operators in a row
    for (; *p; ++p) {
        if (*p == '*' || *p == '+' || *p == '?') {
            if (++stacked > QV_REGEX_MAX_STACKED) return true;
            continue;
        }
        if (*p == '{') {
            char* end = nullptr;
            unsigned long lo = strtoul(p + 1, &end, 10), hi = lo;
            if (end != p + 1 && *end == ',' && end[1] != '}')
                hi = strtoul(end + 1, &end, 10);
            else if (end != p + 1 && *end == ',')
                ++end;
            if (end != p + 1 && *end == '}') {
                if (lo > QV_REGEX_MAX_BOUND || hi > QV_REGEX_MAX_BOUND || ++stacked > QV_REGEX_MAX_STACKED) return true;
                p = end;
                continue;
            }
        }
        stacked = 0;
        if (*p == '\\' && p[1]) {
            ++p;
        } else if (*p == '[') {
            const char* q = p + 1;
            if (*q == '^') ++q;
            if (*q == ']') ++q;
            while (*q && *q != ']') {
                // "[:alpha:]", "[.a.]" and "[=a=]" end at their own "x]".
                if (q[0] == '[' && (q[1] == ':' || q[1] == '.' || q[1] == '=')) {
                    const char* close = q + 2;
                    while (*close && !(close[0] == q[1] && close[1] == ']')) ++close;
                    q = *close ? close + 2 : close;
                } else {
                    ++q;
                }
            }
            if (!*q) return false;  // unbalanced: regcomp refuses it at once
            p = q;
        }
    }
    return false;
}

// Compiles into a private object; nullptr when the pattern does not compile.
regex_ptr compile(const char* pattern, int cflags) {
    regex_ptr re(new regex_t);
    if (qv_regcomp(re.get(), pattern, cflags) != 0) {
        delete re.release();
        return nullptr;
    }
    return re;
}

// POSIX matching is leftmost-longest, so when any match covers the whole
// text, the match found starts at 0 and ends at the end. Testing the match
// span is safer than wrapping the pattern in "^(...)$", which a pattern with
// an unbalanced parenthesis could break out of.
bool exec_whole(const regex_t* re, const char* text) {
    regmatch_t m;
    if (regexec(re, text, 1, &m, 0) != 0) return false;
    return m.rm_so == 0 && static_cast<size_t>(m.rm_eo) == strlen(text);
}

bool match(const char* text, const char* pattern, bool whole) {
    if (!text || !pattern) return false;
    int cflags = compile_flags();
    if (whole) cflags &= ~REG_NOSUB;
    regex_ptr re = compile(pattern, cflags);
    if (!re) return false;
    return whole ? exec_whole(re.get(), text) : regexec(re.get(), text, 0, nullptr, 0) == 0;
}

// Every run of backslashes read as one '/'. Only the caller's thread uses
// `out`, whose capacity is kept between calls.
const char* squeeze_backslashes(const char* s, std::string& out) {
    if (!strchr(s, '\\')) return s;
    out.clear();
    for (const char* p = s; *p; ++p) {
        if (*p != '\\')
            out += *p;
        else if (p == s || p[-1] != '\\')
            out += '/';
    }
    return out.c_str();
}

bool wildcard_match(const char* name, const char* pattern, bool whole) {
    if (!name || !pattern || !*name || !*pattern) return false;
    // A pattern without '*' is literal text, whatever else it holds.
    if (!strpbrk(pattern, "^$*+?{[]\\|()") || !strchr(pattern, '*')) return strcmp(name, pattern) == 0;
    if (strchr(pattern, '(') || strchr(pattern, '|')) return match(name, pattern, whole);

    std::string re;
    re.reserve(strlen(pattern) * 4);
    for (const char* p = pattern; *p; ++p) {
        if (*p == '*' && (p == pattern || p[-1] != '.'))
            re += "(.*)";
        else if (*p == '.' && p[1] != '*')
            re += "\\.";
        else
            re += *p;
    }
    return match(name, re.c_str(), whole);
}

}  // namespace

int qv_regcomp(regex_t* re, const char* pattern, int cflags) {
    if (costly_repetition(pattern)) {
        QV_LOG(QV_LOG_ERROR,
               "Regular expression of %lu characters refused: its repetitions would take too long to compile\n",
               (unsigned long)strlen(pattern));
        memset(re, 0, sizeof *re);
        return REG_ESIZE;
    }
    return regcomp(re, pattern, cflags);
}

int qv_regex_match(const char* text, const char* pattern) { return match(text, pattern, false) ? 1 : 0; }

int qv_regex_match_text(const char* text, const char* pattern) { return qv_regex_match(text, pattern); }

int qv_path_regex_match(const char* text, const char* pattern) {
    if (!text || !pattern) return 0;
    std::string t, p;
    const char* st = squeeze_backslashes(text, t);
    const char* sp = squeeze_backslashes(pattern, p);
    return qv_regex_match(st, sp);
}

int qv_regex_match_whole(const char* text, const char* pattern) { return match(text, pattern, true) ? 1 : 0; }

int qv_regex_exec_whole(const regex_t* re, const char* text) {
    QV_ASSERT(re != nullptr, "re");
    return text && exec_whole(re, text) ? 1 : 0;
}

int qv_wildcard_match(const char* name, const char* pattern) { return wildcard_match(name, pattern, false) ? 1 : 0; }

int qv_host_wildcard_match(const char* name, const char* pattern) {
    return wildcard_match(name, pattern, true) ? 1 : 0;
}

int qv_word_in_list(const char* word, const char* list, const char* delimiters) {
    if (!word || !list || !*list) return 0;
    int n = 0;
    char** pieces = qv_split(list, delimiters, &n);
    if (!pieces) return 0;
    int found = 0;
    for (int i = 0; i < n && !found; i++) found = strcasecmp(word, pieces[i]) == 0;
    qv_strv_free(pieces);
    return found;
}

int qv_regex_set_icase(int flag) {
    g_icase.store(flag ? 1 : 0);
    return flag ? 1 : 0;
}

int qv_regex_get_icase(void) { return g_icase.load(); }

char* qv_regex_read_pattern_file(const char* path) {
    FILE* f = path ? fopen(path, "re") : nullptr;
    if (!f) {
        QV_LOG_ERRNO(path ? path : "(null)");
        return nullptr;
    }
    std::string alt;
    long room = QV_PATTERN_FILE_MAX - 16;
    char line[QV_PATTERN_LINE_MAX];
    bool cut = false;  // the previous piece ended without its newline
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        bool has_newline = len > 0 && line[len - 1] == '\n';
        // The newline of a line cut into pieces is not a line of its own.
        if (cut && len == 1 && has_newline) {
            cut = false;
            continue;
        }
        cut = !has_newline;
        if (room < static_cast<long>(len) + 4) {
            QV_LOG(QV_LOG_ERROR, "%s exceeds limit of 1 MB\n", path);
            break;
        }
        if (has_newline) line[len - 1] = '\0';
        // A blank line would add "()", an alternative that matches every
        // name: one stray empty line in an excludes file would stop all
        // replication. Blank lines are skipped.
        if (line[strspn(line, " \t\r")] == '\0') continue;
        if (!alt.empty()) alt += '|';
        alt += '(';
        alt += line;
        alt += ')';
        room -= static_cast<long>(len) + 4;
    }
    if (ferror(f)) {
        QV_LOG_ERRNO(path);
        fclose(f);
        return nullptr;
    }
    fclose(f);
    QV_LOG(QV_LOG_DEBUG, "------------ INCEXFILE: %s ------------\n[%s]\n-------------------\n", path, alt.c_str());
    char* out = static_cast<char*>(malloc(alt.size() + 1));
    if (!out) {
        QV_LOG_ERRNO("Memory allocation:");
        return nullptr;
    }
    memcpy(out, alt.c_str(), alt.size() + 1);
    return out;
}

int qv_regex_compile_incex(const char* expression, const char* file, regex_t** holder) {
    QV_ASSERT(holder != nullptr, "holder");
    if (!expression && !file) return 0;
    if (file) {
        int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            QV_LOG(QV_LOG_ERROR, "%s not found or not readable\n", file);
            // A filter file that is there but cannot be read must not turn
            // into no filter at all.
            return err == ENOENT || err == ENOTDIR ? 0 : -1;
        }
        close(fd);
    }
    if (expression && !*expression) {
        QV_LOG(QV_LOG_ERROR, "An zero length expression was ignored\n");
        return 0;
    }

    std::string text;
    if (expression) text = std::string("(") + expression + ")";
    if (file) {
        char* alt = qv_regex_read_pattern_file(file);
        if (!alt) return -1;
        if (*alt) {
            if (!text.empty()) text += '|';
            text += alt;
        }
        free(alt);
    }
    if (text.empty()) return 0;
    std::string squeezed;
    const char* final_text = squeeze_backslashes(text.c_str(), squeezed);

    auto* re = new (std::nothrow) regex_t;
    if (!re) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    int rc = qv_regcomp(re, final_text, compile_flags());
    if (rc != 0) {
        qv_regex_report_error("Regular expression ", final_text, re, rc);
        delete re;
        return -1;
    }
    qv_regex_free(holder);
    *holder = re;
    return 0;
}

void qv_regex_free(regex_t** holder) {
    if (!holder || !*holder) return;
    regfree(*holder);
    delete *holder;
    *holder = nullptr;
}

int qv_regex_test(const regex_t* re, const char* name) {
    QV_ASSERT(re != nullptr, "re");
    if (!name) return 0;
    thread_local std::string buf;
    return regexec(re, squeeze_backslashes(name, buf), 0, nullptr, 0) == 0 ? 1 : 0;
}

static int incex(const regex_t* include, const regex_t* exclude, const char* name, bool quiet) {
    QV_ASSERT(name != nullptr, "name");
    bool included = !include || qv_regex_test(include, name);
    bool excluded = exclude && qv_regex_test(exclude, name);
    if (excluded && !quiet) QV_LOG(QV_LOG_EXCLUDES, "Excluded %s\n", name);
    return included && !excluded ? 1 : 0;
}

int qv_regex_incex(const regex_t* include, const regex_t* exclude, const char* name) {
    return incex(include, exclude, name, false);
}

int qv_regex_incex_quiet(const regex_t* include, const regex_t* exclude, const char* name) {
    return incex(include, exclude, name, true);
}

void qv_regex_report_error(const char* prefix, const char* expression, const regex_t* re, int code) {
    if (code == 0 || !expression || !re) return;
    char text[1024];
    regerror(code, re, text, sizeof text);
    QV_LOG(QV_LOG_ERROR, "%s \"%s\"  evaluation error:  %s\n", prefix ? prefix : "", expression, text);
}
