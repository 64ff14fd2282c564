#include "core/qv_regex.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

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

// What glibc's regcomp costs, worked out from the expression before it is
// handed over. regcomp copies what a repetition repeats ("x+" is "xx*",
// "x{1,n}" is n nested copies), and then works out, for every node, what it
// reaches without consuming a character; an anchor ("^", "$", "\b", "\<")
// makes it copy that reach once more for every context it may hold in.
// Three shapes make this explode, each found by fuzzing the password file's
// host pattern ("*++++\xd5\xd4$**++$**++++" took 20 s and 600 MB):
// - a repetition of something that can match nothing ("(.*)+", "(a|)*",
//   "$*"; an optional one, "(.*)?", is harmless): seconds for a handful,
//   days for a dozen;
// - a long run of things that can match nothing around anchors ("\b(a*|b*)"
//   a hundred times takes 6 s, "(a*|\b)" sixteen times a day);
// - repetitions whose copies multiply ("((a){1,255}){1,255}").
// So a pattern is refused when it repeats what can be empty, stacks more
// than QV_REGEX_MAX_STACKED operators, has an interval bound above
// QV_REGEX_MAX_BOUND, reaches more than QV_REGEX_MAX_EMPTY_RUN things that
// match nothing in a row, or when its estimated copying work exceeds
// QV_REGEX_MAX_WORK. None of it costs an honest pattern anything:
// repeating what can be empty matches nothing a single repetition would
// not, and host patterns and filters hold a few anchors and stars apiece.
struct rx_cost {
    bool nullable = false;  // matches the empty string
    double empty = 0;       // nullable: weight of what matches nothing in it
    double lead = 0;        // not nullable: that weight before its first character
    double tail = 0;        // ... and after its last
    double size = 0;        // nodes after regcomp has copied the repetitions
    double work = 0;        // estimate of regcomp's copying work
};

class rx_analyzer {
  public:
    explicit rx_analyzer(const char* p) : p_(p) {}
    // True when the expression would be too costly to compile. Syntax that
    // regcomp refuses anyway is passed over: regcomp says so at once.
    // Runs are checked within each top-level branch: a file of filters is
    // one branch a line, and its lines do not run into each other.
    bool costly(void) {
        rx_cost c = alternation(0);
        return refused_ || c.work > QV_REGEX_MAX_WORK;
    }
    // What matches nothing, over the whole expression: each anchor (a
    // word boundary twice) and each repetition that may match no copy.
    double empty_total(void) const { return empty_total_; }

  private:
    const char* p_;
    bool refused_ = false;
    double empty_total_ = 0;

    // A run of things that match nothing, met somewhere in the expression.
    void run(double weight) {
        if (weight > QV_REGEX_MAX_EMPTY_RUN) refused_ = true;
    }

    rx_cost alternation(int depth) {
        rx_cost all;
        std::vector<rx_cost> branches;
        for (;;) {
            branches.push_back(branch(depth));
            if (*p_ != '|' || refused_) break;
            ++p_;
        }
        for (const rx_cost& b : branches) {
            all.nullable = all.nullable || b.nullable;
            all.size += b.size;
            all.work += b.work;
        }
        // Every branch is entered and left from the same places: their
        // runs add up.
        for (const rx_cost& b : branches) {
            if (all.nullable)
                all.empty += b.nullable ? b.empty : b.lead + b.tail;
            else
                all.lead += b.lead, all.tail += b.tail;
        }
        return all;
    }

    rx_cost branch(int depth) {
        rx_cost all;
        all.nullable = true;
        double current = 0;  // the run so far
        while (*p_ && *p_ != '|' && !(*p_ == ')' && depth > 0) && !refused_) {
            rx_cost c = piece(depth);
            all.size += c.size;
            all.work += c.work;
            if (c.nullable) {
                current += c.empty;
                continue;
            }
            current += c.lead;
            run(current);
            if (all.nullable) all.lead = current;
            all.nullable = false;
            current = c.tail;
        }
        run(current);
        if (all.nullable)
            all.empty = current;
        else
            all.tail = current;
        return all;
    }

    rx_cost piece(int depth) {
        rx_cost c = atom(depth);
        int stacked = 0;
        for (;;) {
            double times;
            bool empty_ok;  // the repetition may match zero copies
            if (*p_ == '*' || *p_ == '?') {
                times = 1;
                empty_ok = true;
                ++p_;
            } else if (*p_ == '+') {
                times = 2;
                empty_ok = false;
                ++p_;
            } else if (*p_ == '{' && interval(&times, &empty_ok)) {
                // interval() has read past it
            } else {
                return c;
            }
            if (++stacked > QV_REGEX_MAX_STACKED) refused_ = true;
            // "x?" of an empty match only adds a way round it; any other
            // repetition of one loops or copies it.
            if (c.nullable && !(times == 1 && *(p_ - 1) == '?')) refused_ = true;
            if (refused_) return c;
            if (c.nullable) {
                c.empty += 1;
                empty_total_ += 1;
                c.size += 1;
                continue;
            }
            // Where one copy ends and the next begins.
            if (times > 1 || !empty_ok) run(c.tail + c.lead);
            c.work = c.work * times + c.size * times * times;
            c.size = c.size * times + 1;
            if (empty_ok) {
                empty_total_ += 1;
                c.nullable = true;
                c.empty = c.lead + c.tail + 1;
            }
        }
    }

    // "{m}", "{m,}", "{m,n}" or "{,n}" at p_: how many copies regcomp makes
    // and whether zero copies will do. False, with p_ unmoved, for a brace
    // that is no interval (regcomp refuses those).
    bool interval(double* times, bool* empty_ok) {
        const char* q = p_ + 1;
        char* end = nullptr;
        unsigned long lo = 0, hi;
        bool has_lo = isdigit((unsigned char)*q) != 0;
        if (has_lo) lo = strtoul(q, &end, 10), q = end;
        if (*q == '}') {
            hi = lo;
        } else if (*q == ',') {
            ++q;
            if (isdigit((unsigned char)*q)) {
                hi = strtoul(q, &end, 10);
                q = end;
            } else {
                hi = lo + 1;
            }
        } else {
            return false;
        }
        if (*q != '}' || (!has_lo && q == p_ + 2)) return false;
        if (lo > QV_REGEX_MAX_BOUND || hi > QV_REGEX_MAX_BOUND) refused_ = true;
        *times = hi > 0 ? (double)hi : 1;
        *empty_ok = lo == 0;
        p_ = q + 1;
        return true;
    }

    rx_cost atom(int depth) {
        rx_cost c;
        c.size = c.work = 1;
        char ch = *p_++;
        switch (ch) {
            case '(': {
                rx_cost in = alternation(depth + 1);
                if (*p_ == ')') ++p_;
                in.size += 1;
                in.work += 1;
                return in;
            }
            case '^':
            case '$':
                c.nullable = true;
                c.empty = 1;
                empty_total_ += 1;
                return c;
            case '[':
                skip_bracket();
                return c;
            case '\\':
                if (!*p_) return c;
                // A word boundary is two anchors to regcomp, the other
                // anchors one; a back-reference may stand for an empty group.
                if (*p_ == 'b' || *p_ == 'B') {
                    c.nullable = true;
                    c.empty = 2;
                } else if (strchr("<>`'123456789", *p_)) {
                    c.nullable = true;
                    c.empty = 1;
                }
                empty_total_ += c.empty;
                ++p_;
                return c;
            default:
                return c;
        }
    }

    // Past a bracket expression; "[]a]", "[^]a]" and "[:alpha:]", "[.a.]",
    // "[=a=]" inside it end where regcomp ends them.
    void skip_bracket(void) {
        if (*p_ == '^') ++p_;
        if (*p_ == ']') ++p_;
        while (*p_ && *p_ != ']') {
            if (p_[0] == '[' && (p_[1] == ':' || p_[1] == '.' || p_[1] == '=')) {
                const char* close = p_ + 2;
                while (*close && !(close[0] == p_[1] && close[1] == ']')) ++close;
                p_ = *close ? close + 2 : close;
            } else {
                ++p_;
            }
        }
        if (*p_) ++p_;
    }
};

int refuse(regex_t* re, const char* pattern, const char* why) {
    QV_LOG(QV_LOG_ERROR, "Regular expression of %lu characters refused: %s\n", (unsigned long)strlen(pattern), why);
    memset(re, 0, sizeof *re);
    return REG_ESIZE;
}

// Compiles into a private object; nullptr when the pattern does not compile.
regex_ptr compile(const char* pattern, int cflags) {
    regex_ptr re(new regex_t);
    if (qv_regcomp_pattern(re.get(), pattern, cflags) != 0) {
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
    if (rx_analyzer(pattern).costly()) return refuse(re, pattern, "it would take too long to compile");
    return regcomp(re, pattern, cflags);
}

int qv_regcomp_pattern(regex_t* re, const char* pattern, int cflags) {
    rx_analyzer a(pattern);
    if (a.costly()) return refuse(re, pattern, "it would take too long to compile");
    if (strlen(pattern) > QV_REGEX_MAX_PATTERN || a.empty_total() > QV_REGEX_MAX_PATTERN_EMPTY)
        return refuse(re, pattern, "a name pattern may not be that long or hold that many anchors and stars");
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
