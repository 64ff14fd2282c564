/*
 * Watches the listed directory trees and passes their changes to the engine on this host as
 * journal files. The thread in qvfsmonitor_run polls the watches and puts changes into a queue;
 * the journal thread folds renames, gathers batches, writes each batch to a file and sends the
 * file's name over a kept connection. Both threads share g and end through request_stop, whose
 * eventfd cuts their waits short. The queue has to exist before the watches and go after the
 * journal thread is joined; a null entry put last tells that thread that nothing follows. Batches
 * that cannot be handed over stay on disk for the next start.
 */
#include "agents/qvfsmonitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/qv_dirwatch.h"
#include "core/qv_capacity_q.h"
#include "core/qv_cmdline.h"
#include "core/qv_defs.h"
#include "core/qv_dirconfig.h"
#include "core/qv_durable.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_service.h"
#include "core/qv_strings.h"
#include "core/qv_threads.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "transport/qv_auth.h"
#include "transport/qv_conn.h"
#include "transport/qv_login.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"
#include "transport/qvxcfg.h"

namespace {

const int kDefaultQueueSize = 0x100000;
const int kDefaultPollTime = 60;
const int kDefaultMaxRows = 65536;
const int kDefaultMaxWait = 5000;
const int kListWaitSeconds = 20;
const int kConnectRetrySeconds = 20;
// Pause after a journal file could not be written; the batch stays in memory meanwhile.
const double kWriteRetrySeconds = 5;
// Upper bound in seconds of the pause between failed hand-offs, which starts at 1 and doubles.
const double kHandoffBackoffMax = 60;
const int kStopWaitSeconds = 15;
// Changes are handed over once none came for this long (QV_RT_QUIET_MS).
const int kDefaultQuietMs = 100;
// qvfsmonitor_open_journal names new files with this prefix and leftover_journals finds them by it
// plus an underscore, so both have to keep using the same one.
const char* const kJournalPrefix = "rtjournal";

// Process-wide monitor state: one monitor per process.
struct Monitor {
    std::atomic<int> stopping{0};
    std::atomic<int> status{0};    // exit status of a failure, 0 otherwise
    std::atomic<int> stop_fd{-1};  // eventfd: readable once a stop was requested
    // -1 means not given; 0 is a valid value and hands a batch over without waiting.
    int poll_time_opt = -1;        // -t, when given
    std::string local_path;        // -l
    // Written by the journal thread, so it is opened before that thread starts and closed after it
    // is joined.
    int local_fd = -1;
    std::string list_path;
    qv_dirwatch* watch = nullptr;
    // Null while the list cannot be watched; the monitor then runs on but does not notice a
    // rewritten list.
    qv_filewatch* listwatch = nullptr;
    qv_capacity_q* queue = nullptr;
    std::thread journal_thread;

    // Lets the stop routine wait for the end of qvfsmonitor_start.
    qv_run_mark run_mark;
};

// Plain fields the journal thread reads are set before it starts and changed again after it is
// joined. The two watches are touched just by the thread in qvfsmonitor_run, and what both threads
// use at the same time is atomic.
Monitor g;

// Every wait of the monitor ends early once a stop was requested.
void request_stop() {
    // The flag is set before the eventfd is written, so whoever wakes on the descriptor already
    // sees it. The counter is not read back anywhere here, so the descriptor stays readable and
    // later polls on it return at once too.
    g.stopping = 1;
    int fd = g.stop_fd.load();
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(fd, &one, sizeof one);
        (void)n;
    }
}

// Records an exit status and stops the monitor. The exchange succeeds only while the status is
// still 0, so the first failure decides what qvfsmonitor_run returns and errors that follow from
// it do not replace it.
void fail(int status) {
    int expected = 0;
    g.status.compare_exchange_strong(expected, status);
    request_stop();
}

// Sleeps up to `seconds`; false when a stop request cut the sleep short.
bool nap(double seconds) {
    if (g.stopping) return false;
    int fd = g.stop_fd.load();
    if (fd < 0) {
        qv_sleep(seconds);
        return !g.stopping;
    }
    // A fixed deadline on the monotonic clock: after a signal interrupts the poll, the loop waits
    // for the rest of the time and does not start over.
    double end = qv_mono_now() + seconds;
    for (;;) {
        double left = end - qv_mono_now();
        if (left <= 0) return !g.stopping;
        struct pollfd p = {fd, POLLIN, 0};
        // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop
        // spin until the deadline.
        int r = poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
        if (r > 0 || g.stopping) return false;
        if (r < 0 && errno != EINTR) {
            qv_sleep(left);
            return !g.stopping;
        }
    }
}

// '|' separates the fields of a journal line and a newline ends it, so a path holding either would
// be read back as something else.
bool travels_in_line(const char* path) { return strpbrk(path, "|\n") == nullptr; }

// Returns a change that owns its copy of the path, with orig null from calloc, or null when memory
// runs out. It is released with qvfsmonitor_change_free.
qvfsmonitor_change* change_new(int action, const char* path) {
    auto* c = static_cast<qvfsmonitor_change*>(calloc(1, sizeof(qvfsmonitor_change)));
    if (c == nullptr) return nullptr;
    c->action = action;
    c->path = qv_strdup(path);
    if (c->path == nullptr) {
        free(c);
        return nullptr;
    }
    return c;
}

// The -t option wins over the setting. The journal thread calls this on each pass with a batch in
// hand, so the value is looked up anew each time.
int poll_time_setting() {
    if (g.poll_time_opt >= 0) return g.poll_time_opt;
    return qv_setting_int("QV_Q_POLL_TIME", "maxpolltime", kDefaultPollTime);
}

// ---------------------------------------------------------------------
// Journal thread

// Renames arrive as the old name (4) directly followed by the new one (5);
// the pair becomes the old-name line and a 5120 line carrying both names.
struct Folder {
    int prev_action = -1;
    std::string old_name;
    bool have_old = false;

    // Rewrites one change in place and has to see the changes in queue order. For example, 4 with
    // /d/a followed by 5 with /d/b becomes the lines "4|/d/a|X" and "5120|/d/b|/d/a". Codes 2, 7
    // and 9 become the delete operation; other codes pass through unchanged.
    void fold(qvfsmonitor_change* c) {
        int raw = c->action;
        if (raw == 2 || raw == 7 || raw == 9) {
            c->action = QVFSMONITOR_OP_DELETE;
        } else if (raw == 5 && prev_action == 4 && have_old) {
            c->action = QVFSMONITOR_OP_RENAME;
            free(c->orig);
            c->orig = qv_strdup(old_name.c_str());
        }
        // The old name is dropped after each change, so it pairs only with the change directly
        // after it. In the sequence 4, 1, 5 the last one finds no old name and keeps its code 5.
        have_old = false;
        old_name.clear();
        if (raw == 4) {
            old_name = c->path;
            have_old = true;
        }
        prev_action = raw;
    }
};

typedef std::vector<qvfsmonitor_change*> Batch;

// Frees the first n changes and removes them from the batch, so no freed pointer stays behind. An
// n beyond the batch size is cut to the size.
void free_changes(Batch* b, size_t n) {
    for (size_t i = 0; i < n && i < b->size(); i++) qvfsmonitor_change_free((*b)[i]);
    b->erase(b->begin(), b->begin() + static_cast<long>(std::min(n, b->size())));
}

// The watchers report; the monitor logs.
void log_watch_reports() {
    std::vector<std::string> lines;
    qv_dirwatch_take_reports(&lines);
    for (const std::string& l : lines) QV_LOG(QV_LOG_ERROR, "%s\n", l.c_str());
}

// A write may take just part of the text or be interrupted by a signal, so it goes on from the
// offset reached. A return of 0 counts as failure, or the loop might never end.
bool write_all(int fd, const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Writes the first `n` changes of the batch as one journal file. The
// changes stay in the batch; on failure no file is left behind.
int write_journal(const Batch& b, size_t n, std::string* out_path) {
    std::string text;
    for (size_t i = 0; i < n; i++) {
        const qvfsmonitor_change* c = b[i];
        // Three fields a line: operation, path and original name, with "X" holding the place of a
        // missing original. qvfsmonitor_enqueue has already refused paths with '|' or a newline,
        // so nothing needs escaping here.
        text += std::to_string(c->action) + "|" + c->path + "|" + (c->orig ? c->orig : "X") + "\n";
    }
    qv_durable journal;
    journal.fd = qvfsmonitor_open_journal(&journal.tmp);
    if (journal.fd < 0) return -1;
    // Copied while the journal still holds its name, since the string qv_durable_keep returns is
    // freed at once and the name is needed for the log and the caller.
    const std::string path = journal.tmp;
    if (qv_durable_write(&journal, text.data(), text.size()) != 0 || qv_durable_seal(&journal, -1) != 0) return -1;
    free(qv_durable_keep(&journal));
    for (size_t i = 0; i < n; i++) {
        const qvfsmonitor_change* c = b[i];
        QV_LOG(QV_LOG_JOURNAL, "WROTE FSCHANGE:%04d: op=%d file: %s %s\n", static_cast<int>(i), c->action, c->path,
               c->orig ? c->orig : "X");
    }
    // The local journal is an extra copy. A failure there is logged but does not fail the batch,
    // whose journal file is already complete.
    if (g.local_fd >= 0 && !write_all(g.local_fd, text)) QV_LOG_ERRNO(g.local_path.c_str());
    QV_LOG(QV_LOG_JOURNAL, "Wrote %d entries and closed journal file %s\n", static_cast<int>(n), path.c_str());
    *out_path = path;
    return 0;
}

// Clears the caller's pointer as well, which is how hand_over knows that it has to connect again.
void close_engine(qv_conn** h) {
    qv_conn_free(*h);
    *h = nullptr;
}

// Whether a kept connection may still carry a request: between requests
// the engine says nothing, so anything to read (its end, mostly) means it
// has closed the connection.
bool still_open(qv_conn* h) {
    struct pollfd p = {h->so->fd, POLLIN | POLLRDHUP, 0};
    // Input the handle already holds would not show up in poll, so it is asked first. The poll has
    // a zero timeout and returns 0 only when nothing is readable and the peer has not hung up; an
    // error counts as closed.
    return !qv_sohandle_pending(h->so) && poll(&p, 1, 0) == 0;
}

// Hands one journal file to the engine over the kept connection *h, made
// (again) as needed, retrying until the file is taken. -1 when the monitor
// gave up (no engine within the max wait) or is stopping: the file then
// stays for the next start.
int hand_over(const std::string& path, qv_conn** h, int maxwait, double waited) {
    // Serves the log lines only and wraps at 1024; the back-off goes by failures, which does not
    // wrap.
    int attempt = 0;
    int failures = 0;
    double backoff = 1;
    bool fresh = false;  // *h was made for this file
    for (;;) {
        if (g.stopping) return -1;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            // Nothing is left to hand over; the engine cannot take it.
            QV_LOG(QV_LOG_ERROR, "Journal file %s is gone: %s[%d]\n", path.c_str(), strerror(errno), errno);
            // Counts as done so that the caller goes on with the next file and does not retry this
            // one for ever.
            return 0;
        }
        if (*h != nullptr && !still_open(*h)) close_engine(h);
        // One quick attempt without waiting. If it fails, the pass is counted as unanswered and
        // the waiting connect below takes over.
        if (*h == nullptr) {
            *h = qvfsmonitor_connect_engine();
            fresh = true;
        }
        const bool kept = !fresh;
        int ret = *h != nullptr ? qvfsmonitor_send_journal(*h, path.c_str()) : QVFSMONITOR_NO_ANSWER;
        attempt = (attempt + 1) % 1024;
        if (ret == 0) {
            QV_LOG(QV_LOG_JOURNAL, " SENT JOURNAL FILE %s, ret = %d @ retry %d, delta wait = %.6lf sec\n", path.c_str(),
                   ret, attempt, waited);
            return 0;
        }
        // The connection is dropped after a refusal too. The next try therefore starts on a new
        // one and cannot take a late reply to this request for its own.
        close_engine(h);
        fresh = false;
        ++failures;
        // A kept connection that the engine closed as the request went out
        // is tried again at once on a new one.
        if (kept && ret == QVFSMONITOR_NO_ANSWER) continue;
        if (ret == QVFSMONITOR_NO_ANSWER)
            QV_LOG(QV_LOG_ERROR, "No reply from the engine for journal file %s\n", path.c_str());
        // The first three failures are retried without a pause. From the fourth on the pauses are
        // 1, 2, 4, 8, 16 and 32 seconds, then 60 each time, as 64 is cut to the maximum. A stop
        // during the pause leads back to the check at the top of the loop, which returns -1.
        if (failures >= 4) {
            QV_LOG(QV_LOG_ERROR, " FAILED TO SEND JOURNAL FILE %s, ret = %d, retry nunber %d\n", path.c_str(), ret,
                   attempt);
            if (!nap(backoff)) continue;
            backoff = std::min(backoff * 2, kHandoffBackoffMax);
        }
        *h = qvfsmonitor_connect_engine_wait(maxwait);
        fresh = true;
        // Null means that the wait ran out or that a stop cut it short. Only the first is a
        // failure; a requested stop has to leave the exit status at 0.
        if (*h == nullptr) {
            if (!g.stopping) fail(QV_EXIT_ERROR);
            return -1;
        }
    }
}

// Journal files an earlier run wrote but could not hand over, oldest first.
std::vector<std::string> leftover_journals() {
    // The modification time is kept with each path because changes have to reach the engine in the
    // order they happened, and readdir returns names in no useful order.
    std::vector<std::pair<struct timespec, std::string>> found;
    const char* dir = qv_dirconfig_rtjournal_dir();
    DIR* d = opendir(dir);
    if (d == nullptr) return {};
    std::string prefix = std::string(kJournalPrefix) + "_";
    while (struct dirent* e = readdir(d)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        std::string path = qv_path_join(dir, e->d_name);
        struct stat st;
        // lstat does not follow links, so a symbolic link or directory with a matching name is
        // passed over, as is a file that vanished since readdir.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        found.push_back({st.st_mtim, path});
    }
    closedir(d);
    // Compares seconds, then nanoseconds, then the path, so files with equal times still get one
    // fixed order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
        if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
        return a.second < b.second;
    });
    std::vector<std::string> paths;
    for (auto& f : found) paths.push_back(std::move(f.second));
    return paths;
}

// At the end every change still held is written for the next start; only
// what cannot be written is discarded.
void save_remaining(Batch* batch, size_t maxrows) {
    size_t saved = 0;
    // Files hold at most maxrows changes: with 65536, a rest of 150000 becomes files of 65536,
    // 65536 and 18928. The first failed write ends the loop, and what is still in the batch is
    // logged line by line and freed.
    while (!batch->empty()) {
        size_t n = std::min(batch->size(), maxrows);
        std::string path;
        if (write_journal(*batch, n, &path) != 0) break;
        saved += n;
        free_changes(batch, n);
    }
    if (saved > 0)
        QV_LOG(QV_LOG_INFO, "Saved %d changes in journal files for the next start\n", static_cast<int>(saved));
    for (size_t i = 0; i < batch->size(); i++) {
        const qvfsmonitor_change* c = (*batch)[i];
        QV_LOG(QV_LOG_ERROR, "DISCARDING FSCHANGE:%04d: op=%d file: %s \n", static_cast<int>(i), c->action, c->path);
    }
    free_changes(batch, batch->size());
}

}  // namespace

// Takes a void pointer so that qv_capacity_q_destroy can call it for entries left in the queue.
// Null is accepted, as the stop mark is a null entry.
void qvfsmonitor_change_free(void* change) {
    auto* c = static_cast<qvfsmonitor_change*>(change);
    if (c == nullptr) return;
    free(c->path);
    free(c->orig);
    free(c);
}

// Creates the journal directory if needed, with access for its owner alone, and opens a new file
// there. Returns the descriptor and stores the name in *path, or returns -1 after logging.
int qvfsmonitor_open_journal(char** path) {
    const char* dir = qv_dirconfig_rtjournal_dir();
    int fd = -1;
    if (qv_mkdirs(dir, 0700, 1) == 0) {
        std::string base = qv_path_join(dir, kJournalPrefix);
        fd = qv_mktemp_open(base.c_str(), path);
    }
    if (fd < 0) QV_LOG(QV_LOG_ERROR, "Unable to open journal file in directory %s\n", dir);
    return fd;
}

// Logs in to the engine on this host with the configured password, or "*" when there is none.
// Makes one attempt and returns null on failure, so callers need to test just the pointer.
qv_conn* qvfsmonitor_connect_engine(void) {
    char* password = qv_cfg_get_password();
    int port = qv_setting_int("QV_COLLECTOR_PORT", "controlport", 9000);
    qv_conn* h = nullptr;
    int rc = qv_send_request_hello(&h, ".*", ".*", password != nullptr ? password : "*", "localhost", port);
    // The password's bytes are overwritten before the memory goes back to the heap.
    if (password != nullptr) {
        memset(password, 0, strlen(password));
        free(password);
    }
    if (rc != 0) close_engine(&h);
    return h;
}

// Makes at least one attempt, even when seconds is 0 or less. With 50 seconds and attempts that
// fail at once, it tries at about 0, 20, 40 and 50 seconds, the last pause being cut to what is
// left. The caller owns the connection returned.
qv_conn* qvfsmonitor_connect_engine_wait(int seconds) {
    double start = qv_mono_now();
    qv_conn* h = qvfsmonitor_connect_engine();
    while (h == nullptr && !g.stopping && seconds > 0 && seconds > qv_mono_now() - start) {
        double left = seconds - (qv_mono_now() - start);
        if (!nap(std::min<double>(kConnectRetrySeconds, left))) break;
        h = qvfsmonitor_connect_engine();
    }
    if (h == nullptr)
        QV_LOG(QV_LOG_ERROR, "Could not connect to local server. Giving up after %.0lf seconds\n",
               qv_mono_now() - start);
    return h;
}

// Sends the name of a journal file, not its contents, and waits for the engine's answer. Returns 0
// once the engine has taken the file, QVFSMONITOR_REFUSED when it answers with an error and
// QVFSMONITOR_NO_ANSWER when no reply came; hand_over retries a kept connection at once only for
// the last.
int qvfsmonitor_send_journal(qv_conn* h, const char* path) {
    if (path == nullptr) {
        QV_LOG(QV_LOG_ERROR, "Invalid journal file name passed in\n");
        return 0;
    }
    std::string payload = std::string(".*|.*|") + path;
    // The length includes the closing zero byte, so the receiver gets a complete C string.
    qv_pmsg* m = qv_pmsg_new(QV_MSG_RT_JOURNAL, 0, 0, payload.c_str(), static_cast<uint32_t>(payload.size() + 1));
    if (m == nullptr) return -1;
    int rc = qv_send_pmsg(h, m);
    qv_pmsg_free(&m);
    if (rc < 0) return QVFSMONITOR_NO_ANSWER;
    // The engine answers once it has queued every line, which may take a
    // while for large trees; only a stop request cuts the wait short.
    int stop_fd = g.stop_fd.load();
    // Bytes already held by the handle would not wake the poll, so the wait is skipped when a
    // reply is pending there.
    while (!qv_sohandle_pending(h->so)) {
        struct pollfd p[2] = {{h->so->fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        // Without a stop eventfd only the socket is polled. There is no timeout, because a large
        // journal may keep the engine busy for long.
        int r = poll(p, stop_fd >= 0 ? 2 : 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            QV_LOG_ERRNO("poll");
            return QVFSMONITOR_NO_ANSWER;
        }
        // Tested before the reply is read, so a stop wins when both descriptors are ready. The
        // file then stays on disk for the next start.
        if (stop_fd >= 0 && (p[1].revents & POLLIN)) return QVFSMONITOR_NO_ANSWER;
        break;
    }
    qv_pmsg* reply = nullptr;
    if (qv_recv_pmsg(h, &reply) != 0 || reply == nullptr) return QVFSMONITOR_NO_ANSWER;
    int error = static_cast<int>(reply->error);
    if (error != 0) {
        QV_LOG(QV_LOG_ERROR, "The engine did not take journal file %s: error %d [%s]\n", path, error,
               reply->data_len > 0 ? reply->data : "");
    }
    qv_pmsg_free(&reply);
    return error == 0 ? 0 : QVFSMONITOR_REFUSED;
}

// Runs in three stages: hands over the files an earlier run left, then batches and hands over new
// changes until a stop, and at last drains the queue up to the stop mark and saves the rest.
// Leftovers go first so that older changes reach the engine before newer ones.
void* qvfsmonitor_journal_thread(void* arg) {
    auto* q = static_cast<qv_capacity_q*>(arg);
    int maxrows = qv_setting_int("QV_MAX_RT_ROWS", "maxrtrows", kDefaultMaxRows);
    if (maxrows <= 0) maxrows = kDefaultMaxRows;
    int maxwait = qv_setting_int("QV_MAX_RT_WAIT", "maxmonwait", kDefaultMaxWait);
    if (maxwait <= 0) maxwait = kDefaultMaxWait;
    int quiet_ms = qv_setting_int("QV_RT_QUIET_MS", "rtquietms", kDefaultQuietMs);
    // Zero is allowed and makes a batch due as soon as its last change is in; a negative setting
    // falls back to the default.
    const double quiet = quiet_ms >= 0 ? quiet_ms / 1000.0 : kDefaultQuietMs / 1000.0;
    Batch batch;
    // Lives as long as the thread, not the batch, so a rename is still paired when its old name
    // closed one batch and its new name opens the next.
    Folder folder;
    bool mark_seen = false;

    // One connection, kept from hand-off to hand-off while the engine keeps
    // it open.
    qv_conn* h = qvfsmonitor_connect_engine_wait(maxwait);
    // After a failure here the thread does not return. It skips the main loop, as stopping is now
    // set, and goes on to drain the queue, so changes already queued are still saved.
    if (h == nullptr) {
        if (!g.stopping) fail(QV_EXIT_ERROR);
    } else {
        std::vector<std::string> left = leftover_journals();
        if (!left.empty())
            QV_LOG(QV_LOG_INFO, "Handing over %d journal files left by an earlier run\n",
                   static_cast<int>(left.size()));
        for (const auto& path : left)
            if (hand_over(path, &h, maxwait, 0) != 0) break;
    }

    // A batch is handed over once no change came for the quiet time (the
    // changes have settled), once its first change has waited the poll time
    // (a stream that never settles), or once it is full (max rows - 1).
    double first_at = 0, last_at = 0;
    while (!g.stopping) {
        // With nothing held there is no deadline, so the wait is unlimited. The stop mark ends it,
        // since a stop request by itself puts nothing into the queue.
        if (batch.empty()) {
            auto* c = static_cast<qvfsmonitor_change*>(qv_capacity_q_wait_get(q));
            if (c == nullptr) {
                mark_seen = true;
                break;
            }
            folder.fold(c);
            batch.push_back(c);
            first_at = last_at = qv_mono_now();
            continue;
        }
        const int poll_time = poll_time_setting();
        // With a quiet time of 0.1 and a poll time of 60 seconds, changes at 0 and 0.05 make the
        // batch due at 0.15. If one arrives every 0.05 seconds, the quiet limit keeps moving and
        // the batch goes out at 60. A poll time of 0 gives first_at, which has already passed.
        const double due = std::min(last_at + quiet, first_at + std::max(poll_time, 0));
        const double now = qv_mono_now();
        // The limit is one below maxrows: with 65536 a batch goes out at 65535 changes. With
        // maxrows 1 the test fails at once and each change travels alone.
        if (static_cast<int>(batch.size()) < maxrows - 1 && now < due) {
            void* item = nullptr;
            // A result of 1 means an entry was taken, and a null entry is the stop mark. Otherwise
            // nothing came in time, and the next pass finds the batch due.
            if (qv_capacity_q_timed_get(q, due - now, &item) == 1) {
                if (item == nullptr) {
                    mark_seen = true;
                    break;
                }
                auto* c = static_cast<qvfsmonitor_change*>(item);
                folder.fold(c);
                batch.push_back(c);
                last_at = qv_mono_now();
            }
            continue;
        }

        const double waited = now - first_at;
        QV_LOG(QV_LOG_JOURNAL, "waited delta t=%.6lf\n", waited);
        std::string path;
        if (write_journal(batch, batch.size(), &path) != 0) {
            // Kept, and written again once the journal directory takes it.
            nap(kWriteRetrySeconds);
            continue;
        }
        // The changes are in the file by now, so memory is released before the hand-over, which
        // may retry for a long time. If it gives up, the file is what the next start picks up.
        free_changes(&batch, batch.size());
        if (hand_over(path, &h, maxwait, waited) != 0) break;
    }
    close_engine(&h);

    // The watch loop puts a stop mark once it has ended; everything queued
    // before it is kept.
    while (!mark_seen) {
        auto* c = static_cast<qvfsmonitor_change*>(qv_capacity_q_wait_get(q));
        if (c == nullptr) break;
        folder.fold(c);
        batch.push_back(c);
    }
    save_remaining(&batch, static_cast<size_t>(maxrows));
    QV_LOG(QV_LOG_INFO, "QVFSMONITOR RTQ finished; exiting ...\n");
    return nullptr;
}

// Creates the queue and starts the journal thread on it. g.queue is set first because the thread
// reads it when it starts. If the thread cannot be started, the queue is destroyed again and -1
// returned.
int qvfsmonitor_start_queue(void) {
    int capacity = qv_setting_int("QV_MAX_RT_Q_SIZE", "maxrtqsize", kDefaultQueueSize);
    g.queue = qv_capacity_q_create(QVFSMONITOR_QUEUE_NAME, capacity);
    if (g.queue == nullptr) {
        QV_LOG(QV_LOG_ERROR, "Failed to allocate memory to RT monitor queue\n");
        return -1;
    }
    if (qv_thread_launch(&g.journal_thread, "journal", [] { qvfsmonitor_journal_thread(g.queue); }) != 0) {
        qv_capacity_q_destroy(&g.queue, qvfsmonitor_change_free);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------
// Watching

int qvfsmonitor_enqueue(int action, const char* path, qv_capacity_q* queue) {
    if (path == nullptr) {
        QV_LOG(QV_LOG_ERROR, "Invalid file name: NULL\n");
        return -1;
    }
    if (!travels_in_line(path)) {
        QV_LOG(QV_LOG_ERROR, "Change of %s not journalled: '|' and newlines cannot travel in a journal line\n", path);
        return -1;
    }
    // A null change must not reach the queue: the journal thread would take it for the stop mark
    // and stop reading.
    qvfsmonitor_change* c = change_new(action, path);
    if (c == nullptr) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    int count = qv_capacity_q_put(queue, c);
    if (count < 0) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        // The queue did not take the change, so it still belongs to this function.
        qvfsmonitor_change_free(c);
        return -1;
    }
    QV_LOG(QV_LOG_JOURNAL, "Added file, queue has %ld messages\n", static_cast<long>(count));
    return 0;
}

// Adapter with the signature qv_dirwatch_read calls. The result is dropped: a change that cannot
// be queued has been logged and does not stop the watching.
void qvfsmonitor_on_change(int code, const char* path, void* queue) {
    qvfsmonitor_enqueue(code, path, static_cast<qv_capacity_q*>(queue));
}

// Does nothing without a watch, so qvfsmonitor_run can call it at the end even when the watch
// could not be created.
void qvfsmonitor_unregister_all(void) {
    if (g.watch == nullptr) return;
    for (int i = qv_dirwatch_tree_count(g.watch) - 1; i >= 0; i--) QV_LOG(QV_LOG_JOURNAL, "Unregistering path %d\n", i);
    qv_dirwatch_remove_all(g.watch);
}

// Fills dirs with the usable directories in file order, skipping empty lines, comments and lines
// that cannot be watched. Returns -1 when the list cannot be opened; dirs is then empty, which
// qvfsmonitor_register_paths treats like a list without directories.
int qvfsmonitor_read_list(const char* list, std::vector<std::string>* dirs) {
    dirs->clear();
    FILE* f = fopen(list, "re");
    if (f == nullptr) {
        QV_LOG(QV_LOG_ERROR, "Error: can't open configuration file: %s\n", list);
        return -1;
    }
    int index = 0;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) >= 0) {
        std::string dir(line, static_cast<size_t>(len));
        dir.erase(std::remove(dir.begin(), dir.end(), '\n'), dir.end());
        // A list saved with CRLF line ends names no directory ending in CR.
        if (!dir.empty() && dir.back() == '\r') dir.pop_back();
        // A line that starts with '#' is a comment: watched directories are
        // absolute paths.
        if (dir.empty() || dir[0] == '#') continue;
        // index also counts lines refused further down, so a bad line uses up a place. Reaching
        // the limit ends the reading, but the directories found so far are kept.
        if (index >= QVFSMONITOR_MAX_DIRS) {
            QV_LOG(QV_LOG_ERROR, "Fatal error: monitored dir index out of bounds");
            break;
        }
        index++;
        // A zero byte would cut the name short: another directory than
        // the one the line names would be watched.
        if (dir.size() > QVFSMONITOR_MAX_LINE || dir.find('\0') != std::string::npos || !travels_in_line(dir.c_str())) {
            QV_LOG(QV_LOG_ERROR, "Directory [%s] in %s not watched: too long, or holds '|' or a zero byte\n",
                   dir.c_str(), list);
            continue;
        }
        dirs->push_back(dir);
    }
    free(line);
    fclose(f);
    return 0;
}

// Replaces all watched trees with those of the current list and returns how many could be watched.
// Directories that fail are reported and passed over; 0 means none is left, and both callers end
// the monitor then.
int qvfsmonitor_register_paths(void) {
    const char* list = g.list_path.c_str();
    QV_LOG(QV_LOG_JOURNAL, "Registering paths from %s\n", list);
    qvfsmonitor_unregister_all();
    int registered = 0;
    std::vector<std::string> dirs;
    qvfsmonitor_read_list(list, &dirs);
    for (size_t index = 0; index < dirs.size(); index++) {
        const std::string& dir = dirs[index];
        int added = qv_dirwatch_add_tree(g.watch, dir.c_str());
        // Saved at once, because logging the watch reports may change errno before it is printed.
        long err = errno;
        log_watch_reports();
        if (added == 0) {
            registered++;
        } else {
            fprintf(stderr, "Unable to create file handle for [%s]. Error: %ld\n", dir.c_str(), err);
            QV_LOG(QV_LOG_ERROR, "Unable to create file handle for [%s]. Error: %ld\n", dir.c_str(), err);
        }
        QV_LOG(QV_LOG_JOURNAL, "Registering [%d] %s with qvfsmonitor\n", (int)index, dir.c_str());
    }
    if (registered == 0) {
        QV_LOG(QV_LOG_ERROR, "Configuration file %s missing, unreadable or has no paths to monitor\n", list);
        QV_CANNOT_START("%s names no directory that can be watched", list);
        return 0;
    }
    QV_LOG(QV_LOG_INFO, "Found configuration file with %d directories to monitor.\n", registered);
    QV_LOG(QV_LOG_JOURNAL, "Registered %d paths from %s, rc=%d\n", registered, list, 0);
    return registered;
}

void qvfsmonitor_close_cfg_handle(void) { qv_filewatch_free(&g.listwatch); }

namespace {

// Waits until the directory list can be read. The list's watch (when its
// directory exists) ends the wait as soon as the list is written.
bool wait_for_list() {
    // Access is tested again on each round, so the list is found within 20 seconds even when no
    // watch event announces it.
    while (!g.stopping && access(g.list_path.c_str(), R_OK) != 0) {
        QV_LOG(QV_LOG_ERROR, "Looking for %s ...\n", g.list_path.c_str());
        if (g.listwatch == nullptr) g.listwatch = qv_filewatch_new(g.list_path.c_str());
        log_watch_reports();
        // Without a watch on the list this falls back to plain retries, and each round tries again
        // to create the watch.
        if (g.listwatch == nullptr) {
            nap(kListWaitSeconds);
            continue;
        }
        struct pollfd p[2] = {{qv_filewatch_fd(g.listwatch), POLLIN, 0}, {g.stop_fd.load(), POLLIN, 0}};
        if (poll(p, 2, kListWaitSeconds * 1000) > 0 && (p[0].revents & POLLIN)) {
            // Takes the event off the watch, which would otherwise stay readable and make the next
            // poll return at once.
            qv_filewatch_changed(g.listwatch);
            log_watch_reports();
        }
    }
    return !g.stopping;
}

// The watch loop: changes into the queue, a rewritten list registered
// again, until a stop request or a failure.
void watch_loop() {
    while (!g.stopping) {
        // poll ignores an entry whose descriptor is negative and clears its revents, so a missing
        // list watch needs no separate case.
        struct pollfd p[3] = {{g.stop_fd.load(), POLLIN, 0},
                              {qv_dirwatch_fd(g.watch), POLLIN, 0},
                              {g.listwatch != nullptr ? qv_filewatch_fd(g.listwatch) : -1, POLLIN, 0}};
        int r = poll(p, 3, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            QV_LOG_ERRNO("poll");
            fail(QV_EXIT_ERROR);
            break;
        }
        // The stop is looked at first, so a steady stream of changes cannot delay it.
        if (p[0].revents & POLLIN) break;
        if (p[1].revents & POLLIN) {
            int read = qv_dirwatch_read(g.watch, qvfsmonitor_on_change, g.queue);
            log_watch_reports();
            if (read < 0) {
                QV_LOG(QV_LOG_ERROR, "io completion error\n");
                fail(QV_EXIT_ERROR);
                break;
            }
        }
        if (p[2].revents & POLLIN) {
            int changed = qv_filewatch_changed(g.listwatch);
            log_watch_reports();
            // A negative result means the list's watch is no longer usable. It is closed and the
            // trees stay watched, but later edits of the list go unnoticed. Zero means the event
            // left the list unchanged.
            if (changed < 0) {
                qvfsmonitor_close_cfg_handle();
            } else if (changed > 0) {
                QV_LOG(QV_LOG_INFO, "Directory list %s changed\n", g.list_path.c_str());
                // A new list without a single watchable directory ends the monitor, as it does at
                // start, since there would be nothing left to watch.
                if (qvfsmonitor_register_paths() == 0) {
                    fail(QV_EXIT_ERROR);
                    break;
                }
            }
        }
    }
}

}  // namespace

// Runs the monitor until a stop or a failure and returns the exit status. Once the journal thread
// runs, failures set the status through fail and go on to the common ending, so the thread is
// joined and its changes are saved.
int qvfsmonitor_run(const char* list_path) {
    g.list_path = list_path;
    QV_LOG(QV_LOG_JOURNAL, "Starting real time\n");
    // The local journal is open before the journal thread that writes it.
    if (!g.local_path.empty()) {
        // An earlier local journal is emptied. O_NOFOLLOW makes the open fail when the last part
        // of the path is a symbolic link, and O_CLOEXEC keeps the descriptor out of programs
        // started later.
        g.local_fd = open(g.local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (g.local_fd < 0) {
            fprintf(stderr, "Coult not open journal: %s\n", g.local_path.c_str());
            QV_LOG_ERRNO(g.local_path.c_str());
            return QV_EXIT_ERROR;
        }
        fprintf(stderr, "opened journal: %s\n", g.local_path.c_str());
    }
    if (qvfsmonitor_start_queue() != 0) {
        if (g.local_fd >= 0) close(g.local_fd);
        g.local_fd = -1;
        return QV_EXIT_ERROR;
    }

    // Created after the queue, because the callback puts changes into g.queue.
    g.watch = qv_dirwatch_new();
    log_watch_reports();
    if (g.watch == nullptr) fail(QV_EXIT_ERROR);
    if (!g.stopping && wait_for_list()) {
        // The list is watched before it is read, so a rewrite during registration is noticed in
        // the watch loop. wait_for_list may have created the watch already. Failing here is not
        // fatal.
        if (g.listwatch == nullptr) g.listwatch = qv_filewatch_new(list_path);
        long err = errno;
        log_watch_reports();
        if (g.listwatch == nullptr)
            QV_LOG(QV_LOG_ERROR, "Unable to create file handle for [%s]. Error: %ld\n", list_path, err);
        if (qvfsmonitor_register_paths() == 0)
            fail(QV_EXIT_ERROR);
        else
            watch_loop();
    }

    // The journal thread keeps taking changes until the stop mark, so this
    // put cannot wait for ever; the queue goes only after the thread.
    request_stop();
    qv_capacity_q_put(g.queue, nullptr);
    g.journal_thread.join();
    qv_capacity_q_destroy(&g.queue, qvfsmonitor_change_free);

    qvfsmonitor_unregister_all();
    qv_dirwatch_free(&g.watch);
    qvfsmonitor_close_cfg_handle();
    if (g.local_fd >= 0) close(g.local_fd);
    g.local_fd = -1;
    return g.status;
}

// ---------------------------------------------------------------------
// Start and stop

namespace {

// These texts are macros, not constants, because kService joins MONITOR_SUMMARY to its own first
// sentence as one string literal.
#define MONITOR_SUMMARY                                                                  \
    "Watches the directory trees listed in etc/qvfsmonitor.cfg (one directory a line,\n" \
    "at most 32) and hands their changes to the engine on this host as journals, once\n" \
    "they settle (no change for QV_RT_QUIET_MS, 100 ms), at the latest when the first\n" \
    "has waited QV_Q_POLL_TIME seconds (60). It runs only on a host that sends on at\n"  \
    "least one link; one that cannot start says why on standard error."
#define MONITOR_DETAILS                                                             \
    "  -c file        the directory list (default: etc/qvfsmonitor.cfg)\n"          \
    "  -l file        a local journal file, opened (and emptied) at start\n"        \
    "  -t seconds     the longest a change waits (instead of QV_Q_POLL_TIME, 60)\n" \
    "  -d             accepted; changes nothing\n"
#define MONITOR_STATUSES                                                                  \
    "  0  stopped by a stop request\n"                                                    \
    "  1  usage error; etc/qvdist.cfg is not sound, or this host sends on no link; the\n" \
    "     directory list names no directory that can be watched; the engine cannot be\n"  \
    "     reached\n"                                                                      \
    "  5  no base directory (QV_BASE_DIR)"

// The option string and the switch in parse_options have to name the same options; kService
// repeats the string for the service build.
const qv_cmdline kConsole = {
    QVFSMONITOR_APP_NAME,
    "t:l:c:d",
    "qvfsmonitor [-c listfile] [-l journalfile] [-t seconds] [-d]",
    MONITOR_SUMMARY,
    MONITOR_DETAILS,
    MONITOR_STATUSES,
    nullptr,
    0,
    0,
    0,
};

const qv_cmdline kService = {
    "qvfsmonitorsvc",
    "t:l:c:d",
    "qvfsmonitorsvc [-c listfile] [-l journalfile] [-t seconds] [-d]\nqvfsmonitorsvc --unit",
    "The monitor as the service qvfsmonitor (systemd, Type=notify; SIGTERM stops it).\n" MONITOR_SUMMARY,
    MONITOR_DETAILS,
    MONITOR_STATUSES,
    nullptr,
    0,
    0,
    1,
};

const qv_cmdline* cmdline() { return qv_service_build() ? &kService : &kConsole; }

// The options, into `list_opt` and the monitor's state.
void parse_options(int argc, char** argv, std::string* list_opt) {
    const qv_cmdline* cl = cmdline();
    int opt;
    // Results go partly into g, so -l and -t take effect for the process, while the list name goes
    // back to the caller. If an option is repeated, the last one counts.
    while ((opt = qv_cmdline_next(cl, argc, argv)) != -1) {
        switch (opt) {
            case 'c':
                *list_opt = optarg;
                break;
            case 'l':
                g.local_path = optarg;
                break;
            case 't':
                // The range ends at the largest int, so the cast cannot overflow, and 0 as lower
                // bound keeps -1 free to mean not given.
                g.poll_time_opt = static_cast<int>(qv_cmdline_number(cl, opt, optarg, 0, 0x7fffffff));
                break;
            case 'd':
                break;
        }
    }
}

// Checks the options and the configuration before anything is watched: it needs a sound
// configuration with at least one sending link. Reasons for not starting go to standard error as
// well as to the log.
int start(int argc, char** argv) {
    std::string list_opt;
    parse_options(argc, argv, &list_opt);
    // Without a base directory the default list cannot be found, so one of the two has to be
    // given.
    if (list_opt.empty() && !qv_getenv_set("QV_BASE_DIR")) {
        fprintf(stderr, "You must set QV_BASE_DIR environment variable or use -c configfilename\n");
        return QV_EXIT_ERROR;
    }

    qv_log_init(QVFSMONITOR_APP_NAME, 0, nullptr);
    char* pidfile = qv_write_pidfile(QVFSMONITOR_APP_NAME);
    // Only the written file matters here; the returned string is not used and is freed.
    free(pidfile);
    qv_sockets_init();
    qv_log_banner();
    QV_LOG(QV_LOG_INFO, "pid  %d using %s as basedir  \n", static_cast<int>(getpid()), qv_get_base_dir());
    std::string list = !list_opt.empty() ? list_opt : qv_path_join(qv_dirconfig_etc_dir(), QVFSMONITOR_LIST_FILE);

    QV_LOG(QV_LOG_INFO, "Reading configuration ..\n");
    qv_config cfg{};
    int configured = 0;
    int status = 0;
    // A failed load with configured set means the configuration was found but is not sound, and
    // its failure text is shown. With configured at 0 it is reported as a missing file.
    if (qv_cfg_load(&cfg, &configured, nullptr) != 0) {
        QV_LOG(QV_LOG_INFO,
               "There was an error reading the configuration(qvdist.cfg), did you configure yet?, will exit\n");
        if (configured)
            QV_CANNOT_START("%s", qv_cfg_failure_text(&cfg, nullptr, 0).c_str());
        else
            QV_CANNOT_START("%s: %s", qv_path_join(qv_dirconfig_etc_dir(), "qvdist.cfg").c_str(), strerror(ENOENT));
        status = QV_EXIT_ERROR;
    } else if (!configured || cfg.nsendlinks <= 0) {
        QV_CANNOT_START("this host sends on no link of %s: there is nothing to watch for",
                        cfg.cfgpath ? cfg.cfgpath : "etc/qvdist.cfg");
        QV_LOG(QV_LOG_ERROR, "This host is not a sender. Server will stop.\n");
        QV_LOG(QV_LOG_ERROR, "You can restart the server once you configure replication.\n");
        status = QV_EXIT_ERROR;
    }
    if (status == 0) status = qvfsmonitor_run(list.c_str());
    qv_cfg_destroy(&cfg);

    if (status != 0) {
        QV_LOG(QV_LOG_ERROR,
               "The reason the service is stopping is may be you did not configure the system yet or there was an "
               "error\n");
        if (qv_service_build())
            QV_LOG(QV_LOG_ERROR,
                   "SVC STOP. You can restart the FS change monitor  using(Run as administrator ): net start "
                   "qvfsmonitor\n");
        else
            QV_LOG(QV_LOG_ERROR,
                   "You can restart the FS change monitor  using(Run as administrator ): net start qvfsmonitor\n");
    }
    return status;
}

}  // namespace

// Runs the option parser without starting the monitor. The list name is discarded, but -l and -t
// are still stored in g.
void qvfsmonitor_check_args(int argc, char** argv) {
    std::string list_opt;
    parse_options(argc, argv, &list_opt);
}

int qvfsmonitor_start(int argc, char** argv) {
    return g.run_mark.run([argc, argv] {
        if (g.stop_fd < 0) {
            int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (fd < 0) QV_LOG_ERRNO("eventfd");
            // The descriptor is published before stopping is read, while request_stop sets
            // stopping before it reads the descriptor. Whichever order the two threads run in, at
            // least one of them sees the other's value and writes the eventfd.
            g.stop_fd = fd;
            // A stop requested before the latch existed is passed on to it.
            if (g.stopping) request_stop();
        }
        return start(argc, argv);
    });
}

// Asks for the stop and waits up to 15 seconds for qvfsmonitor_start to end, which leaves the
// journal thread time to save the changes it still holds.
void qvfsmonitor_stop(void) {
    request_stop();
    g.run_mark.wait_end(kStopWaitSeconds);
}
