/*
 * Keeps the engine's shared state in one static object that small accessor functions reach through
 * g. The flags are atomics, the texts and the queuing count sit behind mutexes, and the settings
 * are a plain struct, to be filled by qvdist_read_settings before other threads look at them. A
 * stop sets its flag and then writes once to an eventfd, which ends the poll inside qvdist_nap.
 * forget_state closes what is open and puts fields back to their starting values.
 */
#include "engine/qvdist_state.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "core/qv_capacity_q.h"
#include "core/qv_defs.h"
#include "core/qv_dirconfig.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "core/qv_testctl.h"
#include "core/qv_threads.h"
#include "core/qv_time.h"
#include "core/qv_util.h"

namespace {

struct State {
    std::atomic<int> stopping{0};
    std::atomic<int> finished{0};
    std::atomic<int> exit_status{0};
    std::atomic<int> exit_status_set{0};
    std::mutex wake_mu;
    std::atomic<int> wake_fd{-1};
    // Positional values in the field order of qvdist_settings: a field added there shifts them,
    // here and in forget_state.
    qvdist_settings settings{2, 1, 8192, 0, 100000, 0, 0, 0, 0, 0, 120};
    std::atomic<int> sender_excludes{0};
    std::mutex text_mu;  // guards the texts below
    std::string digest;
    bool have_digest = false;
    std::string sender_pgm;
    std::atomic<FILE*> history{nullptr};
    qv_capacity_q* collector_q = nullptr;
    std::atomic<int> clients{0};
    std::atomic<long> sync_requests{0};
    std::mutex queuing_mu;  // guards queuing
    int queuing = 0;
};

State st;
State* const g = &st;

void wake_all() {
    int fd = qvdist_wake_fd();
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
}

}  // namespace

int qvdist_stopping(void) { return g->stopping.load(); }
int qvdist_finished(void) { return g->finished.load(); }

void qvdist_set_stopping(void) {
    // The flag is up before the write, so a thread that wakes finds it set; the exchange lets only
    // the first caller write.
    if (g->stopping.exchange(1) == 0) wake_all();
}

void qvdist_set_finished(void) {
    g->finished = 1;
    qvdist_set_stopping();
}

int qvdist_wake_fd(void) {
    int fd = g->wake_fd.load();
    if (fd >= 0) return fd;
    std::lock_guard<std::mutex> lock(g->wake_mu);
    // Checked again under the lock: a second eventfd would replace the one others already poll,
    // and they would miss the wake-up. After a failure -1 stays and the next call tries again.
    if (g->wake_fd.load() < 0) g->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return g->wake_fd.load();
}

int qvdist_nap(double seconds) {
    if (qvdist_stopping()) return 1;
    int fd = qvdist_wake_fd();
    double end = qv_mono_now() + seconds;
    for (;;) {
        // The flag alone decides, whatever poll returned.
        if (qvdist_stopping()) return 1;
        double left = end - qv_mono_now();
        if (left <= 0) return 0;
        if (fd < 0) {
            // With no descriptor to wait on, 2.5 s is slept as 1, 1 and 0.5, so a stop is noticed
            // within about a second.
            qv_sleep(left < 1 ? left : 1);
            continue;
        }
        struct pollfd p = {fd, POLLIN, 0};
        // Rounded up: 0.4 ms left would truncate to a timeout of 0 and spin until the deadline.
        int r = poll(&p, 1, static_cast<int>(std::ceil(left * 1000)));
        if (r < 0 && errno != EINTR) qv_sleep(left < 1 ? left : 1);
    }
}

void qvdist_request_stop(int status) {
    // The status goes in before the flag that wakes the threads which may read it.
    qvdist_set_exit_status(status);
    qvdist_set_stopping();
}

int qvdist_exit_status(void) { return g->exit_status.load(); }

void qvdist_set_exit_status(int status) {
    int expected = 0;
    // A separate flag marks the status as taken, because 0 is a valid first choice: 0 and then 100
    // leaves 0.
    if (g->exit_status_set.compare_exchange_strong(expected, 1)) g->exit_status = status;
}

void qvdist_read_settings(void) {
    qvdist_settings s;
    s.drop_special_failures = qv_getenv_int("QV_DROP_SPECIAL_FAILURES", 2);
    s.use_snapshots = qv_setting_int("QV_USE_VSS", "usevss", 1);
    s.write_rows = qv_setting_int("QV_WRITE_ROWS", "gwritesize", 8192);
    s.sender_excludes = qv_setting_int("QV_SENDER_EXCLUDES", "senderexcludes", 0);
    s.collector_capacity = qv_getenv_int("QV_NRT_CAPACITY", 100000);
    s.always_snapshots = qv_setting_int("QV_ALWAYS_USE_SNAPSHOTS", "alwayssnap", 0);
    s.no_snapshots = qv_setting_int("QV_NO_SNAPSHOTS", "nosnaps", 0);
    if (s.no_snapshots) s.always_snapshots = 0;
    s.history_size = qv_getenv_long("QV_HISTORY_LOG_SIZE", 0);
    s.history_keep = qv_getenv_int("QV_HISTORY_COMPRESS", 0);
    s.history_modified_only = qv_getenv_int("QV_HISTORY_MIDIFIED_ONLY", 0);
    s.backoff_ceiling = qv_getenv_int("QV_MAX_TSLEEP", 120);
    if (s.backoff_ceiling <= 0) s.backoff_ceiling = 120;
    g->settings = s;
    // The live switch is a copy, so later changes leave the settings as they were read.
    g->sender_excludes = s.sender_excludes;
}

const qvdist_settings* qvdist_get_settings(void) { return &g->settings; }

int qvdist_sender_excludes(void) { return g->sender_excludes.load(); }

void qvdist_set_sender_excludes(int value) { g->sender_excludes = value; }

// The pointer refers to the stored string and holds only until the digest is next set.
const char* qvdist_config_digest(void) {
    std::lock_guard<std::mutex> lock(g->text_mu);
    return g->have_digest ? g->digest.c_str() : nullptr;
}

void qvdist_set_config_digest(const char* md5hex) {
    std::lock_guard<std::mutex> lock(g->text_mu);
    g->have_digest = md5hex != nullptr;
    g->digest = md5hex ? md5hex : "";
}

FILE* qvdist_history_log(void) { return g->history.load(); }
void qvdist_set_history_log(FILE* f) { g->history = f; }

qv_capacity_q* qvdist_collector_queue(void) { return g->collector_q; }
qv_capacity_q** qvdist_collector_queue_holder(void) { return &g->collector_q; }

const char* qvdist_sender_pgm(void) {
    std::lock_guard<std::mutex> lock(g->text_mu);
    // An empty variable counts as unset. Once built, the path ignores later changes to the
    // environment.
    if (g->sender_pgm.empty()) {
        const char* env = qv_getenv_str("QV_SENDER_PGM", nullptr);
        g->sender_pgm = env && *env ? std::string(env) : qv_path_join(qv_dirconfig_bin_dir(), "qv_sender");
    }
    return g->sender_pgm.c_str();
}

int qvdist_clients_active(void) { return g->clients.load(); }

void qvdist_count_client(int delta) { g->clients += delta; }

void qvdist_set_queuing(int value) {
    std::lock_guard<std::mutex> lock(g->queuing_mu);
    // The test and the decrement need one lock; a surplus 0 leaves the count at 0 instead of
    // making it negative.
    if (value)
        g->queuing++;
    else if (g->queuing > 0)
        g->queuing--;
}

long qvdist_next_sync_request(void) { return ++g->sync_requests; }

int qvdist_queuing(void) {
    std::lock_guard<std::mutex> lock(g->queuing_mu);
    return g->queuing;
}

int qvdist_start_thread(std::thread* thread, const char* what, std::function<void()> body) {
    return qv_thread_launch(thread, what, std::move(body)) == 0 ? 0 : -1;
}

namespace {

void forget_state() {
    // A used eventfd stays readable and would end every later poll at once, so the next run must
    // make a new one.
    int fd = g->wake_fd.exchange(-1);
    if (fd >= 0) close(fd);
    FILE* history = g->history.exchange(nullptr);
    if (history) fclose(history);
    g->stopping = 0;
    g->finished = 0;
    g->exit_status = 0;
    g->exit_status_set = 0;
    g->settings = qvdist_settings{2, 1, 8192, 0, 100000, 0, 0, 0, 0, 0, 120};
    g->sender_excludes = 0;
    g->clients = 0;
    {
        std::lock_guard<std::mutex> lock(g->queuing_mu);
        g->queuing = 0;
    }
    // This call takes text_mu itself, so it must come before the lock below or it would deadlock.
    qvdist_set_config_digest(nullptr);
    std::lock_guard<std::mutex> lock(g->text_mu);
    g->sender_pgm.clear();
}

// The initializer is there for its side effect: it registers forget_state while statics are set
// up.
[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_state);

}  // namespace
