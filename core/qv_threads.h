// Starting threads, and thin wrappers over POSIX mutexes and condition
// variables. Each returns 0 on success and 1 on failure, after logging the
// failure. Mutexes and condition variables live in caller-owned holders: a
// pointer slot that is empty until the object is made and emptied again
// when it is freed.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Every joinable thread starts here: `body` runs on a new thread held in
// *thread for the join. On failure (logged, naming the thread by `what`)
// *thread is left as it was.
int qv_thread_launch(std::thread* thread, const char* what, std::function<void()> body);

// A program's main routine marked as running, so that a stop asked for
// from another thread (a signal's or a service control's) can wait for it
// to end.
class qv_run_mark {
  public:
    // Runs `routine` marked as running and returns its status.
    int run(const std::function<int()>& routine);
    // Waits at most `seconds` for the run to end; returns at once when
    // nothing runs or when called from the run's own thread.
    void wait_end(int seconds);

  private:
    std::mutex mu_;
    std::condition_variable ended_;
    bool running_ = false;
    std::thread::id thread_;
};

// Threads that nobody joins are created detached.
int qv_thread_run(void* (*routine)(void*), void* arg);
int qv_thread_run_detached(void* (*routine)(void*), void* arg);

// Condition variables wait on the monotonic clock: deadlines come from
// qv_deadline. A holder that already holds an object keeps it as it is.
int qv_cond_new(pthread_cond_t** holder);
void qv_cond_free(pthread_cond_t** holder);
int qv_mutex_new(pthread_mutex_t** holder);
void qv_mutex_free(pthread_mutex_t** holder);
