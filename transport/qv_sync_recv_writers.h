// The receiver's writer: work on files received whole (syncing a batch of
// them, renaming them over their targets) handed from the thread that
// reads the connection to a thread of its own, so that reading goes on
// while earlier files are made durable. Jobs run one after another in the
// order they were handed over; at most `depth` of them wait or run at
// once, so that what they hold (descriptors, temporary files) stays
// bounded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qv_sync_recv_impl {

class Writers {
  public:
    explicit Writers(size_t depth);
    // Waits for every job handed over.
    ~Writers();
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    // Hands `job` over, waiting while `depth` jobs are pending. When no
    // thread can be started the job runs here and now.
    void submit(std::function<void()> job);
    // Returns once every job handed over has run.
    void drain();

  private:
    void run();

    const size_t depth_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    size_t pending_ = 0;  // waiting or running
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qv_sync_recv_impl
