// Thread, mutex and condition-variable wrappers. POSIX calls return their
// error number instead of setting errno, so the messages use that number.
#include "core/qv_threads.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/qv_defs.h"
#include "core/qv_log.h"

int qv_thread_attr_init(pthread_attr_t* attr) {
    int rc = pthread_attr_init(attr);
    if (rc != 0) {
        QV_LOG(QV_LOG_FATAL, "Error %s ", strerror(rc));
        return 1;
    }
    return 0;
}

int qv_thread_create(pthread_t* tid, pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    if (!tid) {
        QV_LOG(QV_LOG_FATAL, "Null thread ID ");
        return 1;
    }
    int rc = pthread_create(tid, attr, routine, arg);
    if (rc != 0) {
        QV_LOG(QV_LOG_FATAL, "error: %s ", strerror(rc));
        return 1;
    }
    return 0;
}

void qv_thread_free(pthread_t** tid_holder) {
    if (!tid_holder) return;
    free(*tid_holder);
    *tid_holder = nullptr;
}

void qv_thread_attr_free(pthread_attr_t** attr_holder) {
    if (!attr_holder || !*attr_holder) return;
    pthread_attr_destroy(*attr_holder);
    free(*attr_holder);
    *attr_holder = nullptr;
}

int qv_thread_start(pthread_t** tid_holder, pthread_attr_t** attr_holder, void* (*routine)(void*), void* arg) {
    QV_ASSERT(tid_holder, "tid");
    if (!*tid_holder) {
        *tid_holder = static_cast<pthread_t*>(calloc(1, sizeof(pthread_t)));
        if (!*tid_holder) {
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return 1;
        }
    }
    if (attr_holder && !*attr_holder) {
        *attr_holder = static_cast<pthread_attr_t*>(calloc(1, sizeof(pthread_attr_t)));
        if (!*attr_holder) {
            qv_thread_free(tid_holder);
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return 1;
        }
    }
    if (attr_holder && qv_thread_attr_init(*attr_holder) != 0) {
        QV_LOG(QV_LOG_FATAL, "failed initialize thread attribute\n");
        qv_thread_free(tid_holder);
        // Never initialised, so it is freed without a destroy.
        free(*attr_holder);
        *attr_holder = nullptr;
        return 1;
    }
    int rc = pthread_create(*tid_holder, attr_holder ? *attr_holder : nullptr, routine, arg);
    if (rc != 0) {
        QV_LOG(QV_LOG_FATAL, "errno=%d error: %s ", rc, strerror(rc));
        qv_thread_free(tid_holder);
        qv_thread_attr_free(attr_holder);
        return 1;
    }
    return 0;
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
