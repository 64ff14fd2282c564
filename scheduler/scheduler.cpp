// The scheduler's program body: start-up, the clock and its waits, the
// minute loop with its ready list, and the stop.
#include "scheduler/scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/qv_capacity_q.h"
#include "core/qv_dirconfig.h"
#include "core/qv_log.h"
#include "core/qv_redact.h"
#include "core/qv_strings.h"
#include "core/qv_testctl.h"
#include "core/qv_threads.h"
#include "core/qv_util.h"

namespace {

#define QV_SCHED_STOP_WAIT_SECONDS 15
#define QV_SCHED_CATCH_UP (366 * 24 * 3600)

struct Scheduler {
    std::atomic<int> stopping{0};
    // Wakes every wait at a stop.
    std::mutex wait_mu;
    std::condition_variable wait_cv;
    std::atomic<qv_sched_clock_fn> clock{nullptr};
    std::atomic<double> step{1.0};
    // Lets the stop wait for the end of qv_scheduler_run.
    qv_run_mark run_mark;
    // Copies of the entries that matched minutes not yet run; the main
    // loop's alone.
    std::vector<qv_sched_entry*> ready;
    qv_capacity_q* queue = nullptr;
};

Scheduler g;

qv_sched_entry* copy_entry(const qv_sched_entry* e) {
    auto* c = static_cast<qv_sched_entry*>(calloc(1, sizeof(qv_sched_entry)));
    if (c == nullptr) return nullptr;
    memcpy(c, e, sizeof *c);
    c->next = nullptr;
    c->command = e->command ? strdup(e->command) : nullptr;
    bool ok = !e->command || c->command;
    for (int i = 0; i < QV_SCHED_MAX_ARGS + 2; ++i) {
        c->argv[i] = e->argv[i] ? strdup(e->argv[i]) : nullptr;
        ok = ok && (!e->argv[i] || c->argv[i]);
    }
    if (!ok) {
        qv_sched_entry_free(c);
        return nullptr;
    }
    return c;
}

time_t minute_start(time_t t) {
    struct tm tm;
    if (!localtime_r(&t, &tm)) return t - t % 60;
    return t - tm.tm_sec;
}

std::string time_text(time_t t) {
    char buf[32];
    return qv_ctime(t, buf);
}

// Copies every entry that matches the minute `t` to the ready list, each
// entry at most once: after a jump of the clock, the minutes it skipped
// run an entry once, not once for each.
void match(time_t t) {
    struct tm tm;
    if (!localtime_r(&t, &tm)) return;
    int found = 0;
    for (const qv_sched_entry* e = qv_sched_schedule(); e; e = e->next) {
        if (!qv_sched_entry_matches(e, &tm)) continue;
        found++;
        bool waiting =
            std::any_of(g.ready.begin(), g.ready.end(), [e](const qv_sched_entry* r) { return r->index == e->index; });
        if (waiting) continue;
        qv_sched_entry* c = copy_entry(e);
        if (c == nullptr) {
            QV_LOG(QV_LOG_ERROR, "Could not allocate memory for %s\n", e->command);
            continue;
        }
        g.ready.push_back(c);
    }
    if (qv_sched_count() > 0 && found > 0)
        QV_LOG(QV_LOG_INFO, "Found %d cronjobs, %d readyjobs to run\n", qv_sched_count(), (int)g.ready.size());
}

// Queues every ready entry's command line; the number queued.
int queue_ready() {
    int queued = 0;
    for (qv_sched_entry* e : g.ready) {
        char* line = qv_sched_command_line(e);
        if (line == nullptr) {
            fprintf(stderr, "Memory allocation failure\n");
            QV_LOG(QV_LOG_ERROR, "Could not allocate memory for %s\n", e->command);
        } else {
            int n = qv_capacity_q_put(g.queue, line);
            if (n < 0) {
                QV_LOG(QV_LOG_ERROR, "Could not queue %s\n", qv_redact_line(line).c_str());
                free(line);
            } else {
                QV_LOG(QV_LOG_INFO, "schedule queue has %d items\n", n);
                queued++;
            }
        }
        qv_sched_entry_free(e);
    }
    g.ready.clear();
    return queued;
}

// Waits for the minute boundary, queueing what is ready while the loop is
// on time. When the boundary has passed already (a jump of the clock, a
// suspend), nothing is queued: the ready entries wait for a pass on time.
// 0 at the boundary; -1 after a stop, 1 when the clock went back.
int wait_minute(time_t boundary) {
    for (;;) {
        if (qv_sched_stopping()) return -1;
        if (qv_sched_now() >= boundary) return 0;
        if (queue_ready() > 0) continue;
        int r = qv_sched_sleep_until(boundary);
        if (r != 0) return r;
    }
}

void free_ready() {
    for (qv_sched_entry* e : g.ready) qv_sched_entry_free(e);
    g.ready.clear();
}

int worker_count(int argc, char** argv) {
    if (argc > 1) {
        int n = atoi(argv[1]);
        if (n >= 1 && n < QV_SCHED_MAX_WORKERS) return n;
    }
    int n = qv_setting_int("QV_JQUEUE_WORKERS", "schedworkers", QV_SCHED_DEFAULT_WORKERS);
    return n <= 0 || n > QV_SCHED_MAX_WORKERS ? QV_SCHED_MAX_WORKERS : n;
}

std::string schedule_path(int argc, char** argv) {
    if (argc >= 3) return argv[2];
    const char* env = qv_getenv_str("QV_SCHEDULER_CFG", nullptr);
    if (env && *env) return env;
    return qv_path_join(qv_dirconfig_etc_dir(), QV_SCHED_FILE);
}

// Scheduled commands find the system's tools by name.
void put_bin_first_on_path() {
    // A raw read: the system's own search path, not a setting of ours.
    const char* old = getenv("PATH");
    std::string path = qv_dirconfig_bin_dir();
    if (old && *old) path += std::string(":") + old;
    setenv("PATH", path.c_str(), 1);
}

// Lets the workers finish what they run and end. Lines still queued are
// not run.
void end_workers(std::vector<std::thread>* workers) {
    while (qv_capacity_q_count(g.queue) > 0) {
        char* line = static_cast<char*>(qv_capacity_q_try_get(g.queue));
        if (line == nullptr) break;
        QV_LOG(QV_LOG_INFO, "Not run, the scheduler stops: %s\n", qv_redact_line(line).c_str());
        free(line);
    }
    for (size_t i = 0; i < workers->size(); ++i) qv_capacity_q_put(g.queue, nullptr);
    for (std::thread& t : *workers) t.join();
    workers->clear();
    qv_capacity_q_destroy(&g.queue, free);
}

int run(int argc, char** argv) {
    qv_log_init(QV_SCHED_APP_NAME, 0, nullptr);
    char* pid = qv_write_pidfile(QV_SCHED_APP_NAME);
    free(pid);
    put_bin_first_on_path();
    const int workers = worker_count(argc, argv);
    int capacity = qv_setting_int("QV_JQUEUE_SIZE", "schedsize", QV_SCHED_DEFAULT_QUEUE);
    if (capacity <= 0) capacity = QV_SCHED_DEFAULT_QUEUE;
    g.queue = qv_capacity_q_create(QV_SCHED_QUEUE_NAME, capacity);
    if (g.queue == nullptr) {
        QV_LOG(QV_LOG_ERROR, "Memory allocation failure.\n");
        return 1;
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) {
        std::thread t;
        if (qv_thread_launch(&t, "scheduler worker", [] { qv_sched_worker(g.queue); }) != 0) break;
        threads.push_back(std::move(t));
    }
    if (threads.empty()) {
        QV_LOG(QV_LOG_ERROR, "No scheduler worker could be started\n");
        qv_capacity_q_destroy(&g.queue, free);
        return 1;
    }
    qv_sched_loop(schedule_path(argc, argv).c_str());
    end_workers(&threads);
    free_ready();
    QV_LOG(QV_LOG_ERROR, "qvscheduler service done\n");
    return 0;
}

}  // namespace

int qv_scheduler_run(int argc, char** argv) {
    return g.run_mark.run([argc, argv] { return run(argc, argv); });
}

void qv_scheduler_stop(void) {
    {
        std::lock_guard<std::mutex> lock(g.wait_mu);
        g.stopping = 1;
    }
    g.wait_cv.notify_all();
    g.run_mark.wait_end(QV_SCHED_STOP_WAIT_SECONDS);
}

int qv_sched_stopping(void) { return g.stopping.load(); }

void qv_sched_set_clock(qv_sched_clock_fn now, double step) {
    g.clock = now;
    g.step = step > 0 ? step : 1.0;
    g.wait_cv.notify_all();
}

time_t qv_sched_now(void) {
    qv_sched_clock_fn f = g.clock.load();
    return f ? f() : time(nullptr);
}

int qv_sched_sleep_until(time_t t) {
    std::unique_lock<std::mutex> lock(g.wait_mu);
    time_t last = qv_sched_now();
    for (;;) {
        if (g.stopping) return -1;
        time_t now = qv_sched_now();
        if (now >= t) return 0;
        if (now < last) return 1;
        last = now;
        double wait = std::min((double)(t - now), g.step.load());
        g.wait_cv.wait_for(lock, std::chrono::duration<double>(wait));
    }
}

int qv_sched_loop(const char* path) {
    QV_LOG(QV_LOG_INFO, "Starting scheduler. Schedule file is %s\n", path);
    int loaded = qv_sched_load(path);
    // Wait for a file that gives at least one entry, or for a stop.
    while (loaded <= 0) {
        if (qv_sched_sleep_until(qv_sched_now() + 20) < 0) return 0;
        loaded = qv_sched_reload_if_changed(path);
    }
    time_t boundary = minute_start(qv_sched_now()) + 60;
    QV_LOG(QV_LOG_INFO, "First minute of the schedule: %s\n", time_text(boundary).c_str());
    while (!qv_sched_stopping()) {
        qv_sched_reload_if_changed(path);
        time_t now = qv_sched_now();
        if (boundary > now + 60) {
            // The clock went back: the next minute comes from the new time.
            boundary = minute_start(now) + 60;
            QV_LOG(QV_LOG_INFO, "The clock went back; the next minute is %s\n", time_text(boundary).c_str());
        } else if (boundary + 60 <= now && (int)g.ready.size() >= qv_sched_count()) {
            // Far behind with every entry already ready: the minutes in
            // between can add nothing.
            boundary = minute_start(now);
        } else if (boundary < now - QV_SCHED_CATCH_UP) {
            // Catching up looks back a year at most: a clock that was years
            // off is not walked through minute by minute.
            boundary = minute_start(now - QV_SCHED_CATCH_UP);
            QV_LOG(QV_LOG_INFO, "The clock jumped ahead; entries of the year before %s run once\n",
                   time_text(now).c_str());
        }
        if (wait_minute(boundary) != 0) continue;
        match(boundary);
        boundary += 60;
    }
    return 0;
}

namespace {

// The stop request, the clock and the jobs made ready (the schedule
// forgets itself, see scheduler_parse.cpp).
void forget_loop() {
    g.stopping = 0;
    g.clock = nullptr;
    g.step = 1.0;
    free_ready();
}

[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_loop);

}  // namespace
