#include "core/qv_parallel.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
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

namespace {

// The loops' threads are started once and kept: a loop is often a few
// hundred items of a few system calls each (a batch of names), where
// starting a thread per core for each loop would cost as much as the work.
// Loops may run at once (from different threads, or a loop inside a loop's
// body); each caller works on its own loop too, so a loop finishes even
// when every kept thread is busy elsewhere.
struct Loop {
    const std::function<void(int, int)>* body;
    int n;
    int run_len;
    std::atomic<int> next{0};
    int inside = 0;  // kept threads working on it; guarded by the pool's mu
};

struct Pool {
    std::mutex mu;
    std::condition_variable work;  // a loop was queued
    std::condition_variable left;  // a kept thread left a loop
    std::deque<Loop*> loops;       // loops that may still have items
    int started = 0;               // kept threads
};

// Never destroyed: the kept threads wait in them until the process ends.
// Work that mostly waits (syncs) has threads of its own, so that it never
// holds up a loop that wants the cores.
Pool* pool(bool waits) {
    static Pool* cores = new Pool;
    static Pool* waiting = new Pool;
    return waits ? waiting : cores;
}

void run_items(Loop& loop, int worker) {
    for (int first; (first = loop.next.fetch_add(loop.run_len)) < loop.n;)
        for (int i = first; i < std::min(loop.n, first + loop.run_len); i++) (*loop.body)(i, worker);
}

void forget(Pool& p, Loop* loop) {
    auto it = std::find(p.loops.begin(), p.loops.end(), loop);
    if (it != p.loops.end()) p.loops.erase(it);
}

void kept_thread(Pool* pp, int worker) {
    Pool& p = *pp;
    std::unique_lock<std::mutex> lock(p.mu);
    for (;;) {
        p.work.wait(lock, [&] { return !p.loops.empty(); });
        Loop* loop = p.loops.front();
        loop->inside++;
        lock.unlock();
        run_items(*loop, worker);
        lock.lock();
        forget(p, loop);  // nothing is left to take
        if (--loop->inside == 0) p.left.notify_all();
    }
}

// Starts the kept threads that are missing (worker numbers 1 to
// threads - 1); fewer when the system refuses more. Called with mu held.
void start_kept(Pool& p, int threads) {
    while (p.started < threads - 1) {
        try {
            std::thread(kept_thread, &p, p.started + 1).detach();
        } catch (const std::system_error&) {
            return;  // fewer threads: the caller takes more
        }
        p.started++;
    }
}

void run_loop(Pool& p, int n, int threads, const std::function<void(int, int)>& body) {
    threads = std::max(1, std::min(n, threads));
    if (threads == 1) {
        for (int i = 0; i < n; i++) body(i, 0);
        return;
    }
    // Runs of neighbouring items go to one thread: neighbouring names mostly
    // share a directory, which the thread then finds where it looked last.
    Loop loop;
    loop.body = &body;
    loop.n = n;
    loop.run_len = std::max(1, std::min(16, n / (threads * 8)));
    {
        std::lock_guard<std::mutex> lock(p.mu);
        start_kept(p, threads);
        p.loops.push_back(&loop);
    }
    for (int k = 1; k < threads; k++) p.work.notify_one();
    run_items(loop, 0);
    std::unique_lock<std::mutex> lock(p.mu);
    forget(p, &loop);
    p.left.wait(lock, [&] { return loop.inside == 0; });
}

}  // namespace

void qv_parallel_for(int n, const std::function<void(int, int)>& body) {
    run_loop(*pool(false), n, qv_parallel_threads(), body);
}

void qv_parallel_for_waits(int n, int threads, const std::function<void(int, int)>& body) {
    run_loop(*pool(true), n, threads, body);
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
