#include "core/qv_parallel.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// The core count is read from sysfs at each call of hardware_concurrency:
// asked once.
int qv_parallel_threads() {
    static const int threads = (int)std::max(1u, std::thread::hardware_concurrency());
    return threads;
}

void qv_parallel_for(int n, const std::function<void(int, int)>& body) {
    const int threads = std::max(1, std::min(n, qv_parallel_threads()));
    // Runs of neighbouring items go to one thread: neighbouring names mostly
    // share a directory, which the thread then finds where it looked last.
    const int run_len = std::max(1, std::min(16, n / (threads * 8)));
    std::atomic<int> next{0};
    auto run = [&](int worker) {
        for (int first; (first = next.fetch_add(run_len)) < n;)
            for (int i = first; i < std::min(n, first + run_len); i++) body(i, worker);
    };
    std::vector<std::thread> pool;
    for (int k = 1; k < threads; k++) {
        try {
            pool.emplace_back(run, k);
        } catch (const std::system_error&) {
            break;  // fewer threads: the others take more
        }
    }
    run(0);
    for (std::thread& t : pool) t.join();
}

void qv_parallel_lower_priority() {
    // A nice value is per thread on Linux. Not being able to lower it
    // costs nothing but the head start.
    const id_t tid = (id_t)gettid();
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) setpriority(PRIO_PROCESS, tid, std::min(19, now + 10));
}

namespace {

// Items are published to the workers this many at a time, so that the
// caller wakes them once per batch rather than once per item; a worker
// takes at most kRun neighbouring items at a time (kLongRun when the body
// takes runs).
constexpr size_t kBatch = 16;
constexpr size_t kRun = 4;
constexpr size_t kLongRun = 64;

}  // namespace

struct qv_parallel_feed {
    std::function<void(const int*, int, int)> body;
    size_t run_len = kRun;
    std::vector<int> pending;  // the caller's, not yet published
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> items;  // published
    size_t next = 0;         // first item not yet taken
    bool closed = false;     // nothing more will be published
    int waiting = 0;         // workers waiting for items
    bool started = false;
    bool finished = false;
    std::vector<std::thread> pool;

    // Takes the next run of items; false once there are none and none will
    // come (or, for the caller, none are there now).
    bool take(std::unique_lock<std::mutex>& lk, std::vector<int>* run) {
        waiting++;
        cv.wait(lk, [this] { return closed || next < items.size(); });
        waiting--;
        if (next >= items.size()) return false;
        const size_t end = std::min(items.size(), next + run_len);
        run->assign(items.begin() + (long)next, items.begin() + (long)end);
        next = end;
        return true;
    }

    void work(int worker) {
        std::vector<int> run;
        std::unique_lock<std::mutex> lk(mu);
        while (take(lk, &run)) {
            lk.unlock();
            body(run.data(), (int)run.size(), worker);
            lk.lock();
        }
    }

    void publish() {
        if (pending.empty()) return;
        bool wake;
        {
            std::lock_guard<std::mutex> lk(mu);
            items.insert(items.end(), pending.begin(), pending.end());
            wake = waiting > 0;
        }
        pending.clear();
        if (wake) cv.notify_all();
    }

    void start() {
        started = true;
        for (int k = 1; k < qv_parallel_threads(); k++) {
            try {
                pool.emplace_back([this, k] {
                    qv_parallel_lower_priority();
                    work(k);
                });
            } catch (const std::system_error&) {
                break;  // fewer threads: the caller takes the rest at the end
            }
        }
    }
};

qv_parallel_feed* qv_parallel_feed_new(std::function<void(int, int)> body) {
    qv_parallel_feed* feed = new qv_parallel_feed;
    feed->body = [one = std::move(body)](const int* items, int n, int worker) {
        for (int k = 0; k < n; k++) one(items[k], worker);
    };
    return feed;
}

qv_parallel_feed* qv_parallel_feed_new_runs(std::function<void(const int*, int, int)> body) {
    qv_parallel_feed* feed = new qv_parallel_feed;
    feed->body = std::move(body);
    feed->run_len = kLongRun;
    return feed;
}

void qv_parallel_feed_add(qv_parallel_feed* feed, int item) {
    if (!feed->started) feed->start();
    feed->pending.push_back(item);
    if (feed->pending.size() >= kBatch) feed->publish();
}

void qv_parallel_feed_finish(qv_parallel_feed* feed) {
    if (feed->finished) return;
    feed->finished = true;
    feed->publish();
    {
        std::lock_guard<std::mutex> lk(feed->mu);
        feed->closed = true;
    }
    feed->cv.notify_all();
    feed->work(0);
    for (std::thread& t : feed->pool) t.join();
    feed->pool.clear();
}

void qv_parallel_feed_free(qv_parallel_feed* feed) {
    if (!feed) return;
    qv_parallel_feed_finish(feed);
    delete feed;
}
