// Thread starts, mutex and condition-variable wrappers. POSIX calls return
// their error number instead of setting errno, so the messages use that
// number.
#include "core/qv_threads.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "core/qv_defs.h"
#include "core/qv_log.h"

int qv_thread_launch(std::thread* thread, const char* what, std::function<void()> body) {
    try {
        *thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        QV_LOG(QV_LOG_ERROR, "Could not start the %s thread: %s\n", what, e.what());
        return 1;
    }
    return 0;
}

int qv_run_mark::run(const std::function<int()>& routine) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        running_ = true;
        thread_ = std::this_thread::get_id();
    }
    const int status = routine();
    {
        std::lock_guard<std::mutex> lock(mu_);
        running_ = false;
    }
    ended_.notify_all();
    return status;
}

void qv_run_mark::wait_end(int seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!running_ || thread_ == std::this_thread::get_id()) return;
    ended_.wait_for(lock, std::chrono::seconds(seconds), [this] { return !running_; });
}

// Created detached rather than detached after the start, so that no thread
// is ever left joinable with nobody to join it.
int qv_thread_run_detached(void* (*routine)(void*), void* arg) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t tid;
        if (rc == 0) rc = pthread_create(&tid, &attr, routine, arg);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        QV_LOG(QV_LOG_FATAL, "errno=%d error: %s ", rc, strerror(rc));
        return 1;
    }
    return 0;
}

int qv_thread_run(void* (*routine)(void*), void* arg) { return qv_thread_run_detached(routine, arg); }

// A holder that already holds an object keeps it: initialising a live mutex
// or condition variable a second time would break whoever is using it.
int qv_cond_new(pthread_cond_t** holder) {
    QV_ASSERT(holder, "cv");
    if (*holder) return 0;
    auto* cv = static_cast<pthread_cond_t*>(calloc(1, sizeof(pthread_cond_t)));
    if (!cv) {
        QV_LOG(QV_LOG_ERROR, "Unable to allocate memory");
        return 1;
    }
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (rc == 0) rc = pthread_cond_init(cv, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (rc != 0) {
        QV_LOG(QV_LOG_ERROR, "Unable to initialize CV");
        free(cv);
        return 1;
    }
    *holder = cv;
    return 0;
}

void qv_cond_free(pthread_cond_t** holder) {
    if (!holder || !*holder) return;
    pthread_cond_destroy(*holder);
    free(*holder);
    *holder = nullptr;
}

int qv_mutex_new(pthread_mutex_t** holder) {
    if (!holder) {
        QV_LOG(QV_LOG_ERROR, "lck can't be null\n");
        return 1;
    }
    if (*holder) return 0;
    auto* m = static_cast<pthread_mutex_t*>(calloc(1, sizeof(pthread_mutex_t)));
    if (!m) {
        QV_LOG(QV_LOG_ERROR, "Can't allocate memory.\n");
        return 1;
    }
    pthread_mutex_init(m, nullptr);
    *holder = m;
    return 0;
}

void qv_mutex_free(pthread_mutex_t** holder) {
    if (!holder || !*holder) return;
    pthread_mutex_destroy(*holder);
    free(*holder);
    *holder = nullptr;
}
