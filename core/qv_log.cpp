#include "core/qv_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_dirconfig.h"
#include "core/qv_strings.h"
#include "core/qv_time.h"
#include "core/qv_util.h"

#if __has_include("qv_build_stamp.h")
#include "qv_build_stamp.h"
#endif
#ifndef QV_BUILD_STAMP
#define QV_BUILD_STAMP "unknown build"
#endif

std::atomic<int> qv_trace_func{0};

namespace {

const int64_t k_default_size_limit = 268435456;  // 256 MiB
const off_t k_truncated_size = 33554432;         // 32 MiB kept by the size guard
const char k_help[] =
    " e EXEC\n d DEBUG\n t THREADS\n m MSG\n s SYNC\n r RUN\n j DB\n p PREP\n b SUBSCRIPTIONS\n l OPERATIONS\n n "
    "NETWORK\n o OFFENSES\n z PERF\n c CRYPT\n k LOCKS\n q QUEUES\n S SILENCE\n w WAITS\n  x EXCLUDES\n  0 OFF\n J "
    "Journal\n D Deletes\n";

// The logger's state, one per process. Category flags are read without
// the lock on every call; everything else is guarded by `mu`. Lines are
// formatted into one buffer and written with one write(2) on an O_APPEND
// descriptor, so threads and processes sharing a file never tear each
// other's lines.
// The budget of one source that threads limit their lines for.
struct limit_window {
    double start = 0;              // when the current window opened
    unsigned lines = 0;            // lines written in it
    unsigned long suppressed = 0;  // lines left out in it
};

struct Logger {
    std::atomic<unsigned char> flags[QV_LOG_MAX];
    std::atomic<bool> reset_pending{true};  // categories to be set from QV_LOG_LEVEL
    std::atomic<bool> reopen{true};         // the file to be opened again
    std::atomic<unsigned> counter{0};       // calls, for the size guard

    std::recursive_mutex mu;
    char* level = nullptr;      // the letter string in force
    char* file_name = nullptr;  // the destination, null: standard error
    int fd = -1;                // the open log file, or -1

    // Read at the first call.
    std::once_flag first_call;
    int64_t size_limit = k_default_size_limit;
    std::atomic<bool> show_source{false};
    bool stdout_mode = false;
    double check_interval = 60;
    std::string trace_path, logdetail_path;

    std::atomic<double> last_check{-1};  // of the trace file
    struct timespec trace_mtime {};
    bool banner_done = false;

    // Lines about strangers (qv_log_limit_begin): at most limit_lines per
    // source in limit_seconds, both read at the first call.
    unsigned limit_lines = 20;  // QV_LOG_LIMIT_LINES
    int limit_seconds = 60;     // QV_LOG_LIMIT_SECONDS
    std::mutex limit_mu;        // guards limits
    std::unordered_map<std::string, limit_window> limits;
};
Logger g;

void set_all(unsigned char on) {
    for (auto& f : g.flags) f.store(on, std::memory_order_relaxed);
}

void set_on(int cat) { g.flags[cat].store(1, std::memory_order_relaxed); }

void first_call_setup(void) {
    g.size_limit = qv_getenv_int("QV_MAX_LOG_SIZE", static_cast<int>(k_default_size_limit));
    if (qv_getenv_set("QV_NO_SCRUB")) g.show_source = true;
    g.check_interval = qv_getenv_int("QV_CHECK_TRACE_INTERVAL", 60);
    const char* etc = qv_dirconfig_etc_dir();
    g.trace_path = qv_path_join(etc, "trace");
    g.logdetail_path = qv_path_join(etc, "logdetail");
    g.stdout_mode = qv_getenv_set("QV_LOG_STDOUT");
    const int lines = qv_getenv_int("QV_LOG_LIMIT_LINES", 20);
    g.limit_lines = lines > 0 ? static_cast<unsigned>(lines) : 20;
    const int seconds = qv_getenv_int("QV_LOG_LIMIT_SECONDS", 60);
    g.limit_seconds = seconds > 0 ? seconds : 60;
}

// Applies a letter string; the caller holds g.mu.
int apply_level(const char* level_in) {
    qv_log_reset();
    std::string level;
    if (level_in) {
        level = level_in;
        size_t nl = level.find('\n');
        if (nl != std::string::npos) level.resize(nl);
    } else if (const char* env = qv_getenv_str("QV_LOG_LEVEL", nullptr)) {
        level = env;
    } else {
        free(g.level);
        g.level = nullptr;
        return 0;
    }
    free(g.level);
    g.level = qv_strdup(level.c_str());
    set_all(0);
    for (int c = QV_LOG_NOTICE; c <= QV_LOG_FATAL; ++c) set_on(c);

    bool unknown = false;
    for (char c : level) {
        switch (c) {
            case 'd':
                set_on(1);
                set_on(3);
                break;
            case 'c':
                set_on(2);
                break;
            case 'J':
                set_on(4);
                break;
            case 'D':
                set_on(5);
                break;
            case 't':
                set_on(6);
                break;
            case 'm':
                set_on(7);
                break;
            case 'j':
                set_on(8);
                break;
            case 'r':
                set_on(9);
                break;
            case 'P':
                set_on(10);
                break;
            case 'p':
                set_on(11);
                set_on(16);
                break;
            case 'b':
                set_on(12);
                break;
            case 'R':
                set_on(13);
                break;
            case 's':
                set_on(14);
                break;
            case 'z':
                set_on(15);
                break;
            case 'l':
                set_on(21);
                break;
            case 'n':
                set_on(22);
                break;
            case 'o':
                set_on(23);
                break;
            case 'k':
                set_on(24);
                break;
            case 'q':
                set_on(25);
                break;
            case 'w':
                set_on(26);
                break;
            case 'e':
                set_on(27);
                break;
            case 'x':
                set_on(28);
                break;
            case 'V':
                set_on(29);
                break;
            case 'N':
                set_on(30);
                break;
            case '*':
            case '+':
            case 'a':
            case 'A':
                set_all(1);
                break;
            case 'S':
                set_all(0);
                break;
            case ' ':
            case '0':
                break;
            case '?':
            case 'h':
            case 'H':
                QV_LOG(QV_LOG_ERROR, "%s", k_help);
                break;
            default:
                unknown = true;
                QV_LOG(QV_LOG_ERROR, "Unknown log level: [%c] from [QV_LOG_LEVEL=%s]. Turning off all logging\n", c,
                       level.c_str());
                QV_LOG(QV_LOG_ERROR, "%s", k_help);
                break;
        }
    }
    if (unknown) {
        set_all(0);
        return -1;
    }
    return 0;
}

// Set on a thread whose check for a wanted line (re)applied the trace file,
// for the line it then writes.
thread_local bool t_trace_applied = false;

// Looks at the trace and logdetail files once per interval. Returns true
// when the trace file was (re)applied by this call.
bool check_trace_file(void) {
    double now = qv_mono_now();
    double last = g.last_check.load(std::memory_order_relaxed);
    bool first = last < 0;
    if (!first && now - last < g.check_interval) return false;
    std::lock_guard<std::recursive_mutex> lock(g.mu);
    last = g.last_check.load();
    first = last < 0;
    if (!first && now - last < g.check_interval) return false;
    g.last_check.store(now);

    bool applied = false;
    struct stat st;
    if (stat(g.trace_path.c_str(), &st) == 0 &&
        (first || st.st_mtim.tv_sec > g.trace_mtime.tv_sec ||
         (st.st_mtim.tv_sec == g.trace_mtime.tv_sec && st.st_mtim.tv_nsec > g.trace_mtime.tv_nsec))) {
        char buf[32];
        g.trace_mtime = st.st_mtim;
        qv_log_read_trace_file(g.trace_path.c_str(), buf, sizeof buf);
        applied = true;
    }
    if (access(g.logdetail_path.c_str(), F_OK) == 0) g.show_source = true;
    return applied;
}

// Opens the log file when its name or the level changed; the caller holds g.mu.
void reopen_if_needed(void) {
    if (!g.reopen.load() || qv_is_interactive()) return;
    g.reopen = false;
    const char* name = qv_log_get_file();
    if (!name) return;
    if (g.fd > 2) close(g.fd);
    g.fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (g.fd < 0 && errno == ENOENT) {
        // The logs directory is made on first use.
        std::string dir = name;
        size_t slash = dir.rfind(QV_SEP);
        if (slash != std::string::npos && slash > 0) {
            dir.resize(slash);
            mkdir(dir.c_str(), 0700);
            g.fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        }
    }
    if (g.fd < 0) {
        perror(name);
        g.fd = 2;
    }
}

void write_all(int fd, const std::string& s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string vformat(const char* fmt, va_list ap) {
    char stack[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(stack, sizeof stack, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof stack) return std::string(stack, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&big[0], big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

}  // namespace

void qv_assert_fail(const char* what, const char* file, int line) {
    fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", what, file, line);
    fflush(stderr);
    abort();
}

void qv_log_reset(void) {
    std::lock_guard<std::recursive_mutex> lock(g.mu);
    g.reopen = true;
    QV_ASSERT(qv_get_app_name(), "appname");
    g.reset_pending = false;
    qv_get_base_dir();
    qv_trace_func = qv_getenv_int("QV_TRACE_FUNC", 0);
    set_all(0);
    for (int c = QV_LOG_NOTICE; c <= QV_LOG_FATAL; ++c) set_on(c);
    set_on(QV_LOG_OFFENSE);
    if (qv_getenv_set("QV_LOG_SOCKETS")) set_on(QV_LOG_NET);
}

int qv_log_set_level(const char* level) {
    std::lock_guard<std::recursive_mutex> lock(g.mu);
    return apply_level(level);
}

const char* qv_log_get_level(void) { return g.level; }

void qv_log_set_file(const char* file_name) {
    QV_ASSERT(file_name, "fn");
    std::lock_guard<std::recursive_mutex> lock(g.mu);
    std::string clean;
    for (const char* p = file_name; *p; ++p)
        if (*p != '"') clean.push_back(*p);
    free(g.file_name);
    g.file_name = qv_strdup(clean.c_str());
    g.reopen = true;
}

void qv_log_clear_file(void) {
    std::lock_guard<std::recursive_mutex> lock(g.mu);
    free(g.file_name);
    g.file_name = nullptr;
    if (g.fd > 2) close(g.fd);
    g.fd = -1;
    g.reopen = true;
}

const char* qv_log_get_file(void) {
    std::lock_guard<std::recursive_mutex> lock(g.mu);
    if (!g.file_name) {
        const char* env = qv_getenv_str("QV_LOG_FILE", nullptr);
        if (env) g.file_name = qv_strdup(env);
    }
    return g.file_name;
}

int qv_log_category_on(int category) { return g.flags[category].load(std::memory_order_relaxed); }

int qv_log_check_category(int category) {
    QV_ASSERT(category > QV_LOG_MIN && category < QV_LOG_MAX, "flags > QV_LOG_MIN && flags < QV_LOG_MAX");
    return g.flags[category].load(std::memory_order_relaxed) ? 1 : 0;
}

int qv_log_read_trace_file(const char* path, char* buf, int size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qv_log_set_level("0");
        QV_LOG(QV_LOG_ERROR, "Can't open %s\n", path);
        return -1;
    }
    ssize_t n = size > 1 ? read(fd, buf, static_cast<size_t>(size - 1)) : 0;
    close(fd);
    buf[n > 0 ? n : 0] = '\0';
    char* nl = strchr(buf, '\n');
    if (nl) *nl = '\0';
    return qv_log_set_level(buf);
}

char* qv_log_timestamp(char* buf) {
    QV_ASSERT(buf, "tbuf");
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    if (strftime(buf, 20, "%Y/%m/%d %H:%M:%S", &tm) == 0) buf[0] = '\0';
    return buf;
}

namespace {

thread_local bool t_limited = false;
thread_local std::string t_limit_source;

void write_suppressed(const std::string& source, unsigned long count) {
    // Written outside the limit, or it could be left out in turn.
    bool was = t_limited;
    t_limited = false;
    qv_log_message(__FILE__, __LINE__, QV_LOG_OFFENSE, nullptr, "%lu more log lines about %s were left out in %d s\n",
                   count, source.c_str(), g.limit_seconds);
    t_limited = was;
}

// Whether this thread may write one more line about its source now.
bool limit_allows(void) {
    double now = qv_mono_now();
    unsigned long left_out = 0;
    bool allowed;
    {
        std::lock_guard<std::mutex> lock(g.limit_mu);
        limit_window& w = g.limits[t_limit_source];
        if (w.lines == 0 && w.suppressed == 0) w.start = now;
        if (now - w.start >= g.limit_seconds) {
            left_out = w.suppressed;
            w = limit_window();
            w.start = now;
        }
        allowed = w.lines < g.limit_lines;
        if (allowed)
            w.lines++;
        else
            w.suppressed++;
    }
    if (left_out) write_suppressed(t_limit_source, left_out);
    return allowed;
}

}  // namespace

void qv_log_limit_begin(const char* source) {
    std::call_once(g.first_call, first_call_setup);
    t_limited = true;
    t_limit_source = source ? source : "";
    // Windows that have closed: their counts are written now, and sources
    // that went quiet are forgotten.
    double now = qv_mono_now();
    std::vector<std::pair<std::string, unsigned long>> closed;
    {
        std::lock_guard<std::mutex> lock(g.limit_mu);
        for (auto it = g.limits.begin(); it != g.limits.end();) {
            if (now - it->second.start < g.limit_seconds) {
                ++it;
                continue;
            }
            if (it->second.suppressed) closed.emplace_back(it->first, it->second.suppressed);
            it = g.limits.erase(it);
        }
    }
    for (const auto& c : closed) write_suppressed(c.first, c.second);
}

void qv_log_limit_end(void) {
    t_limited = false;
    t_limit_source.clear();
}

namespace {

// One message, already formatted: `warning` marks an error-category line
// that is a warning (start-up goes on), so that its prefix says so.
int log_text(const char* file, int line, int category, bool warning, const std::string& msg) {
    std::call_once(g.first_call, first_call_setup);
    unsigned counter = (g.counter.fetch_add(1, std::memory_order_relaxed) + 1) % 1000;

    // The line that (re)applied the trace file shows its source, whether
    // the file was read here or when the line was found wanted.
    bool show_source = check_trace_file() || g.show_source.load();
    if (t_trace_applied) {
        show_source = true;
        t_trace_applied = false;
    }
    const char* source = show_source && file ? file : "";

    if (!qv_get_base_dir()) qv_assert_fail("qvbdir", __FILE__, __LINE__);
    QV_ASSERT(category > QV_LOG_MIN && category < QV_LOG_MAX, "flags > QV_LOG_MIN && flags < QV_LOG_MAX");
    if (g.reset_pending.load()) {
        std::lock_guard<std::recursive_mutex> lock(g.mu);
        if (g.reset_pending.load()) qv_log_reset();
    }
    if (!g.flags[category].load(std::memory_order_relaxed) && !g.stdout_mode) return 0;
    if (t_limited && !limit_allows()) return 0;

    int interactive = qv_is_interactive();
    const char* app = qv_get_app_name();
    const char* name = interactive ? " " : (app ? app : "");
    int pid = static_cast<int>(getpid());
    char tbuf[32];
    time_t now = time(nullptr);
    if (!ctime_r(&now, tbuf)) tbuf[0] = '\0';
    tbuf[strcspn(tbuf, "\n")] = '\0';
    const bool is_error = category == QV_LOG_ERROR || category == QV_LOG_FATAL;
    const char* kind = warning ? "WARN " : is_error ? "ERROR" : "INFO ";

    std::lock_guard<std::recursive_mutex> lock(g.mu);
    reopen_if_needed();
    int dest = 1;
    if (is_error && !g.stdout_mode) dest = 2;
    if (g.fd >= 0) dest = g.fd;
    if (interactive) {
        if (g.fd > 2) close(g.fd);
        g.fd = -1;
        dest = 1;
    }
    const bool to_file = dest != 1 && dest != 2;
    const std::string short_prefix = format("%s(#%05d) [%s(%d) [%s] ", source, line, name, pid, tbuf);

    std::string out;
    if (!interactive) {
        if (counter == 900 && g.size_limit > 0 && to_file) {
            struct stat st;
            if (fstat(dest, &st) == 0 && st.st_size >= g.size_limit) {
                // Keep the first 32 MiB, or less when the limit is lower:
                // the guard never makes a file longer.
                off_t keep = g.size_limit < k_truncated_size ? static_cast<off_t>(g.size_limit) : k_truncated_size;
                int rc = ftruncate(dest, keep) == 0 ? 0 : -1;
                out += format("%s: %s(#%05d) [%s(%d) [%s] **** log file truncated ***(QV_MAX_LOG_SIZE=%d) st=%d\n",
                              kind, source, line, name, pid, tbuf, static_cast<int>(g.size_limit), rc);
            }
        }
        out += format("%s: ", kind);
        out += short_prefix;
    }
    out += msg;
    if (dest == 1) fflush(stdout);
    write_all(dest, out);

    if (g.stdout_mode && to_file) {
        fflush(stdout);
        write_all(1, short_prefix + msg);
    }
    if (category == QV_LOG_FATAL && dest != 2) write_all(2, short_prefix + msg);
    return 0;
}

}  // namespace

namespace {

// Whether a line of `category` would be written: checked before the line is
// formatted, so that the many lines of categories that are off cost a look
// at a flag. The trace file is looked at here too, as often as log_text
// does, since it may switch the category on.
bool wanted(int category) {
    std::call_once(g.first_call, first_call_setup);
    if (check_trace_file()) t_trace_applied = true;
    if (category <= QV_LOG_MIN || category >= QV_LOG_MAX) return true;  // log_text stops the process
    return g.flags[category].load(std::memory_order_relaxed) || g.stdout_mode || g.reset_pending.load();
}

}  // namespace

int qv_log_message(const char* file, int line, int category, void* reserved, const char* fmt, ...) {
    (void)reserved;
    if (!wanted(category)) return 0;
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    return log_text(file, line, category, false, msg);
}

int qv_log_warning(const char* file, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    return log_text(file, line, QV_LOG_ERROR, true, msg);
}

void qv_log_cannot_start(const char* file, int line, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    bool to_file;
    {
        std::lock_guard<std::recursive_mutex> lock(g.mu);
        to_file = g.fd > 2;
    }
    // The log keeps it beside what led to it; the terminal, or the service
    // manager's journal, gets the one line.
    if (to_file && qv_get_app_name()) log_text(file, line, QV_LOG_ERROR, false, msg + "\n");
    const char* app = qv_get_app_name();
    fflush(stdout);
    std::string text = std::string(app ? app : "") + (app ? ": " : "") + msg + "\n";
    write_all(2, text);
}

void qv_log_banner(void) {
    {
        std::lock_guard<std::recursive_mutex> lock(g.mu);
        if (g.banner_done) return;
        g.banner_done = true;
    }
    const char* app = qv_get_app_name();
    if (app && qv_get_base_dir()) {
        std::string marker = qv_path_join(qv_dirconfig_log_dir(), app);
        int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return;  // present already: this application wrote its banner before
        close(fd);
    }
    std::string stars(70, '*');
    QV_LOG(QV_LOG_NOTICE, "%s\n", stars.c_str());
    QV_LOG(QV_LOG_NOTICE, "Brindlecot version information: %d.%d.%d \n", QV_VERSION_MAJOR, QV_VERSION_MINOR,
           QV_VERSION_PATCH);
    QV_LOG(QV_LOG_NOTICE, "Brindlecot software build information: %s\n", QV_BUILD_STAMP);
    QV_LOG(QV_LOG_NOTICE, "Running as uid %d gid = %d\n", static_cast<int>(getuid()), static_cast<int>(getgid()));
    QV_LOG(QV_LOG_NOTICE, "%s\n", stars.c_str());
}

int qv_log_init(const char* app_name, int interactive, const char* level) {
    qv_set_app_name(app_name);
    qv_log_set_level(level);
    if (!interactive) qv_log_set_file(qv_path_join(qv_dirconfig_log_dir(), std::string(app_name) + ".log").c_str());
    qv_set_interactive(interactive);
    return 0;
}

void qv_log_free(void) {
    std::lock_guard<std::recursive_mutex> lock(g.mu);
    free(g.level);
    g.level = nullptr;
    free(g.file_name);
    g.file_name = nullptr;
    if (g.fd > 2) close(g.fd);
    g.fd = -1;
    qv_set_app_name(nullptr);
    qv_set_base_dir(nullptr);
}

const char* qv_log_letter_list(void) {
    return "Log letters (QV_LOG_LEVEL, etc/trace, qvstat -t); errors, notices and information\n"
           "are always on:\n"
           "  d  debug             c  encryption        J  journal\n"
           "  D  deletes           t  threads and locks m  messages\n"
           "  j  databases         r  runs              P  pre and post commands\n"
           "  p  preparation       b  substitutions     R  compression rates\n"
           "  s  synchronisation   z  performance       l  operations\n"
           "  n  network           o  offenses          k  database locks\n"
           "  q  queues            w  waits             e  programs run\n"
           "  x  excludes          V  (unused)          N  connections\n"
           "  a, A, *, +  every category      S  none at all\n"
           "  0 or blank  nothing more        ?, h, H  this list, in the log\n";
}

int qv_log_letters_valid(const char* letters) {
    static const char known[] = "dcJDtmjrPpbRszlnokqwexVN*+aAS 0?hH";
    if (!letters || !*letters) return 0;
    for (const char* p = letters; *p; ++p)
        if (!strchr(known, *p)) return 0;
    return 1;
}
