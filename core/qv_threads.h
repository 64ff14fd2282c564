// Thin wrappers over POSIX threads, mutexes and condition variables. Each
// returns 0 on success and 1 on failure, after logging the failure. Objects
// live in caller-owned holders: a pointer slot that is empty until the
// object is made and emptied again when it is freed.
#pragma once

#include <pthread.h>

int qv_thread_attr_init(pthread_attr_t* attr);
int qv_thread_create(pthread_t* tid, pthread_attr_t* attr, void* (*routine)(void*), void* arg);

// Starts a joinable thread; the id stays in *tid_holder for the join.
int qv_thread_start(pthread_t** tid_holder, pthread_attr_t** attr_holder, void* (*routine)(void*), void* arg);
// Frees a thread id made by qv_thread_start (after the join).
void qv_thread_free(pthread_t** tid_holder);
// Destroys and frees an attribute made by qv_thread_start.
void qv_thread_attr_free(pthread_attr_t** attr_holder);

// Threads that nobody joins are created detached.
int qv_thread_run(void* (*routine)(void*), void* arg);
int qv_thread_run_detached(void* (*routine)(void*), void* arg);

// Condition variables wait on the monotonic clock: deadlines come from
// qv_deadline. A holder that already holds an object keeps it as it is.
int qv_cond_new(pthread_cond_t** holder);
void qv_cond_free(pthread_cond_t** holder);
int qv_mutex_new(pthread_mutex_t** holder);
void qv_mutex_free(pthread_mutex_t** holder);
