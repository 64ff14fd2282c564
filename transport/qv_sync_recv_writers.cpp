/*
 * One mutex guards the queue, the pending count and the stop flag, and one condition variable
 * announces their changes to submit, drain and the thread alike. The thread starts with the first
 * job and ends in the destructor, after a drain.
 */
#include "transport/qv_sync_recv_writers.h"

#include <system_error>
#include <utility>

namespace qv_sync_recv_impl {

// A depth of 0 would leave submit waiting for good, so it counts as 1.
Writers::Writers(size_t depth) : depth_(depth > 0 ? depth : 1) {}

Writers::~Writers() {
    drain();
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Writers::submit(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            lock.unlock();
            job();
            return;
        }
    }
    changed_.wait(lock, [this] { return pending_ < depth_; });
    jobs_.push_back(std::move(job));
    ++pending_;
    changed_.notify_all();
}

void Writers::drain() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return pending_ == 0; });
}

void Writers::run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        changed_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // The job runs without the lock, so that submit can queue more meanwhile.
        lock.unlock();
        job();
        job = nullptr;  // what the job held goes before it counts as done
        lock.lock();
        --pending_;
        changed_.notify_all();
    }
}

}  // namespace qv_sync_recv_impl
