/*
 * Runs child programs, sets file times and sizes, finds the mount points of fixed drives and
 * converts text between UTF-8 and UTF-16, all on Linux calls. Program launches end in qv_spawn and
 * qv_spawn_wait, and the wrappers differ in what they count as failure. A few process-wide
 * switches sit in one structure of atomics, and an explicitly set value outranks the settings. The
 * two text converters share one escape scheme for bytes that are not UTF-8, so a change to one has
 * to be matched in the other.
 */
#include "core/qv_windows.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/platform/qv_mounts.h"
#include "core/platform/qv_spawn.h"
#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "core/qv_testctl.h"
#include "core/qv_util.h"

namespace {

// The switches as the program set them (-1: not set, the setting holds).
struct Switches {
    std::atomic<int> take_ownership{-1};
    std::atomic<int> do_acls{-1};
    // The remap switches have no setting behind them: they start on and can only be turned off.
    std::atomic<int> remap_colon{1};
    std::atomic<int> remap_case{1};
    std::atomic<int> windows_init{0};  // qv_windows_init ran
};
Switches g;

// Negative means unset, so -1 with a setting of 1 gives 1, while an explicit 0 with the same
// setting gives 0.
int switch_value(const std::atomic<int>& sw, int setting) {
    const int v = sw.load();
    return v >= 0 ? v : setting;
}

// Has to store the same values as the initialisers in Switches, or a restart would begin in a
// different state.
void forget_switches() {
    g.take_ownership.store(-1);
    g.do_acls.store(-1);
    g.remap_colon.store(1);
    g.remap_case.store(1);
    g.windows_init.store(0);
}

// The variable exists only so that the registration runs during static initialisation.
[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_switches);

// Starts and waits; the exit code, or -1 (logged) when it did not start.
int run(const std::vector<std::string>& argv, long timeout_ms, bool* timed_out) {
    qv_spawn_opts opts;
    opts.new_group = timeout_ms > 0;
    pid_t pid;
    if (qv_spawn(argv, &opts, &pid) != 0) {
        // Logging may change errno, so it is saved first and put back for the caller afterwards.
        int e = errno;
        QV_LOG_ERRNO(argv.empty() ? "(no program)" : argv[0].c_str());
        QV_LOG(QV_LOG_ERROR, "CreateProcess failed (%d).\n", e);
        errno = e;
        return -1;
    }
    return qv_spawn_wait(pid, timeout_ms, timed_out);
}

}  // namespace

int qv_run_exit_code(const std::vector<std::string>& argv, long timeout_ms) { return run(argv, timeout_ms, nullptr); }

int qv_run_command(const std::vector<std::string>& argv) {
    std::string text = qv_argv_text(argv);
    QV_LOG(QV_LOG_SUBS, "Executing: %s\n", text.c_str());
    qv_spawn_opts opts;
    pid_t pid;
    if (qv_spawn(argv, &opts, &pid) != 0) {
        int e = errno;
        QV_LOG_ERRNO(argv.empty() ? "(no program)" : argv[0].c_str());
        QV_LOG(QV_LOG_ERROR, "CreateProcess failed (%d).\n", e);
        return -1;
    }
    QV_LOG(QV_LOG_SUBS, "Waiting for process to finish: %s\n", text.c_str());
    int code = qv_spawn_wait(pid, 0, nullptr);
    // Unlike qv_run_wait, any non-zero exit code counts as failure here.
    if (code != 0) {
        QV_LOG(QV_LOG_ERROR, "Failed to execute  %s ret=%.0lf error: %.0lf\n", text.c_str(), (double)code,
               (double)errno);
        return -1;
    }
    QV_LOG(QV_LOG_SUBS, "Finished cxecuting : %s ret=%.0lf\n", text.c_str(), (double)code);
    return 0;
}

int qv_run_wait_timeout(const std::vector<std::string>& argv) {
    // The limit is in milliseconds and the message divides it: 90000 is reported as 90 seconds.
    long limit = qv_settings_get().max_proc_wait_ms;
    bool timed_out = false;
    int code = run(argv, limit, &timed_out);
    if (timed_out)
        QV_LOG(QV_LOG_ERROR,
               "Process timed out after %ld seconds \ntry setting maxprocwait reg key to a higher value in seconds\n",
               limit / 1000);
    return code == 0 ? 0 : -1;
}

// Only a negative result is a failure; a program that ran and exited with 3 still gives 0.
int qv_run_wait(const std::vector<std::string>& argv) { return run(argv, 0, nullptr) < 0 ? -1 : 0; }

int qv_shell_open(const char* file, const char* params, int* r) {
    QV_ASSERT(r != nullptr, "r");
    (void)params;
    // Nothing is launched for a null or empty name, but *r is still set so the caller can read it.
    if (file == nullptr || *file == '\0') {
        *r = -1;
        return -1;
    }
    *r = run({"xdg-open", file}, 0, nullptr);
    return *r == 0 ? 0 : -1;
}

void qv_message_box(const char* caption, const char* text) {
    fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
    // The log gets a copy only when a log file is set; stderr gets the text either way. Null
    // strings become empty ones because %s must not be given null.
    if (qv_log_get_file() != nullptr) QV_LOG(QV_LOG_ERROR, "%s: %s\n", caption ? caption : "", text ? text : "");
}

int qv_set_file_times(const char* path, int64_t ctime_s, int64_t atime_s, int64_t mtime_s) {
    (void)ctime_s;  // no creation time to set on Linux
    // With neither time given there is nothing to change, so the path is not even looked at.
    if (atime_s <= 0 && mtime_s <= 0) return 0;
    struct timespec ts[2];
    ts[0].tv_sec = atime_s > 0 ? (time_t)atime_s : 0;
    // UTIME_OMIT leaves that stamp as it is and its tv_sec is ignored. With atime_s 0 and mtime_s
    // 1000, only the modification time changes.
    ts[0].tv_nsec = atime_s > 0 ? 0 : UTIME_OMIT;
    ts[1].tv_sec = mtime_s > 0 ? (time_t)mtime_s : 0;
    ts[1].tv_nsec = mtime_s > 0 ? 0 : UTIME_OMIT;
    // A symbolic link is stamped itself, not its target.
    if (utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW) != 0) {
        QV_LOG_ERRNO(path);
        return -1;
    }
    return 0;
}

int qv_set_file_size(int fd, int64_t size) {
    if (fd < 0 || size < 0) {
        errno = EINVAL;
        return -1;
    }
    int rc;
    do {
        // Growing a file this way fills the new part with zeros; a call interrupted by a signal is
        // repeated.
        rc = ftruncate(fd, (off_t)size);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

int qv_drive_root(const char* path, qv_volname* root) {
    if (path == nullptr || root == nullptr) return -1;
    std::string abs = path;
    if (abs.empty()) return -1;
    if (abs[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return -1;
        // The lookup needs an absolute path, so a relative one is joined to the working directory.
        abs = std::string(cwd) + "/" + abs;
    }
    qv_mount m;
    if (qv_mount_of(abs.c_str(), &m) != 0 || !qv_mount_is_fixed(m)) return -1;
    // The >= keeps room for the terminator; a root that does not fit is refused rather than cut to
    // a different path.
    if (m.mount_point.size() >= sizeof root->root) return -1;
    snprintf(root->root, sizeof root->root, "%s", m.mount_point.c_str());
    return 0;
}

int qv_fixed_drives(qv_volname* table[QV_MAX_FIXED_DRIVES], int* count) {
    // Slots past the last drive found stay null, and the whole table is null when reading the
    // mounts fails.
    for (int i = 0; i < QV_MAX_FIXED_DRIVES; ++i) table[i] = nullptr;
    if (count) *count = 0;
    std::vector<qv_mount> mounts;
    if (qv_mounts_read(&mounts) != 0) {
        QV_LOG_ERRNO("Getting drive letters");
        return -1;
    }
    int n = 0;
    for (const qv_mount& m : mounts) {
        if (n >= QV_MAX_FIXED_DRIVES) break;
        if (!qv_mount_is_fixed(m) || m.mount_point.size() >= QV_VOLNAME_MAX) continue;
        // One mount point can appear several times when file systems are stacked on it; it is
        // listed once.
        bool seen = false;
        for (int i = 0; i < n; ++i) seen = seen || m.mount_point == table[i]->root;
        if (seen) continue;
        table[n] = static_cast<qv_volname*>(calloc(1, sizeof(qv_volname)));
        if (table[n] == nullptr) {
            // Frees the n entries already made; *count is still 0 from the start.
            qv_free_ptr_array(reinterpret_cast<void**>(table), n);
            return -1;
        }
        snprintf(table[n]->root, QV_VOLNAME_MAX, "%s", m.mount_point.c_str());
        ++n;
    }
    if (count) *count = n;
    return n;
}

int qv_free_ptr_array(void** array, int n) {
    for (int i = 0; array && i < n; ++i) {
        free(array[i]);
        // Clearing the slot makes a second call on the same array harmless.
        array[i] = nullptr;
    }
    return n;
}

int qv_take_ownership_init(void) { return switch_value(g.take_ownership, qv_settings_get().take_ownership); }
int qv_do_acls_init(void) { return switch_value(g.do_acls, qv_settings_get().do_acls); }
// Any non-zero value is stored as 1, so a negative argument cannot be mistaken for "not set".
void qv_set_take_ownership(int on) { g.take_ownership.store(on ? 1 : 0); }
void qv_set_do_acls(int on) { g.do_acls.store(on ? 1 : 0); }
int qv_get_take_ownership(void) { return qv_take_ownership_init(); }
int qv_get_do_acls(void) { return qv_do_acls_init(); }
void qv_no_remap_colon(void) {
    if (qv_getenv_set("QV_NO_REMAP_COLON")) g.remap_colon.store(0);
}
void qv_no_remap_case(void) {
    if (qv_getenv_set("QV_NO_REMAP_CASE")) g.remap_case.store(0);
}
int qv_remap_colon(void) { return g.remap_colon.load(); }
int qv_remap_case(void) { return g.remap_case.load(); }

size_t qv_wide_len(const char16_t* w) {
    size_t n = 0;
    while (w && w[n]) ++n;
    return n;
}

// A negative len means up to the terminator. The result is allocated with strdup and is the
// caller's to free.
char* qv_wide_to_mb(const char16_t* w, int len) {
    if (w == nullptr) return nullptr;
    size_t n = len < 0 ? qv_wide_len(w) : (size_t)len;
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = w[i];
        // Tested before the surrogates because these values lie in the low surrogate range: 0xDCE9
        // becomes the single byte 0xE9. The low half of a valid pair never gets here, as the pair
        // branch skips it.
        if (c >= 0xDC80 && c <= 0xDCFF) {  // an escaped raw byte
            out += (char)(c - 0xDC00);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            // For example 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return nullptr;  // a lone surrogate that is not an escaped byte
        }
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Six bits go into each following byte: 0x20AC becomes E2 82 AC.
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return strdup(out.c_str());
}

// Decodes one UTF-8 sequence at s[i]; 0 when it is not well formed.
static size_t utf8_seq(const unsigned char* s, size_t i, size_t n, uint32_t* cp) {
    unsigned char b = s[i];
    size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (len == 0 || i + len > n) return 0;
    // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    uint32_t c = b & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms and encoded surrogates. ED B2 80 would otherwise decode to 0xDC80,
    // which stands for the raw byte 0x80.
    if ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)))
        return 0;
    *cp = c;
    return len;
}

// The caller frees the returned buffer; *out, when given, receives the same pointer, not a second
// copy. *out_len counts UTF-16 units without the terminator.
char16_t* qv_mb_to_wide(const char* s, int len, char16_t** out, int* out_len) {
    if (s == nullptr || out_len == nullptr) return nullptr;
    const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
    size_t n = len < 0 ? strlen(s) : (size_t)len;
    std::u16string w;
    for (size_t i = 0; i < n;) {
        uint32_t c;
        if (u[i] < 0x80) {
            w += (char16_t)u[i++];
            continue;
        }
        size_t k = utf8_seq(u, i, n, &c);
        if (k == 0) {
            // Only one byte is consumed, so decoding resumes at the very next one. The byte is at
            // least 0x80 here, which puts the unit in 0xDC80 to 0xDCFF, the range qv_wide_to_mb
            // turns back into bytes.
            w += (char16_t)(0xDC00 + u[i++]);
            continue;
        }
        i += k;
        if (c >= 0x10000) {
            // The reverse of the pairing in qv_wide_to_mb: 0x1F600 leaves 0xF600, split into
            // 0xD83D and 0xDE00.
            c -= 0x10000;
            w += (char16_t)(0xD800 + (c >> 10));
            w += (char16_t)(0xDC00 + (c & 0x3FF));
        } else {
            w += (char16_t)c;
        }
    }
    // The extra zeroed unit is the terminator.
    char16_t* r = static_cast<char16_t*>(calloc(w.size() + 1, sizeof(char16_t)));
    if (r == nullptr) return nullptr;
    memcpy(r, w.data(), w.size() * sizeof(char16_t));
    *out_len = (int)w.size();
    if (out) *out = r;
    return r;
}

uid_t qv_getuid(void) { return getuid(); }
gid_t qv_getgid(void) { return getgid(); }
uid_t qv_geteuid(void) { return geteuid(); }

// Changes the owner of a symbolic link itself, not of its target.
int qv_chown(const char* path, uid_t uid, gid_t gid) { return fchownat(AT_FDCWD, path, uid, gid, AT_SYMLINK_NOFOLLOW); }

int qv_chdir(const char* path) { return chdir(path); }

void qv_usleep(long seconds, long microseconds) {
    struct timespec ts;
    // Whole seconds are carried over because nanosleep rejects a tv_nsec of a second or more:
    // 2500000 microseconds become 2 s and 500000000 ns.
    ts.tv_sec = seconds + microseconds / 1000000;
    ts.tv_nsec = (microseconds % 1000000) * 1000;
    // An interrupted sleep writes the time left into ts, so the next round sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

int qv_set_exception_filter(void) {
    return 0;  // faults end the process on Linux; nothing to install
}

// Gives 0 to the first caller and 1 to later ones; the atomic exchange lets just one of several
// threads be first.
int qv_windows_init(void) {
    int expected = 0;
    return g.windows_init.compare_exchange_strong(expected, 1) ? 0 : 1;
}

int qv_startup_hook(void) { return 0; }
int qv_accept_idle_hook(void) { return 0; }
int qv_cpu_load_hook(void) { return 0; }
int qv_noop_hook(void) { return 0; }
