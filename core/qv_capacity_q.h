// qv_capacity_q: the named first-in first-out queue of opaque pointers where
// the system's threads meet (the engine's collector, journal, send and
// return queues, the scheduler's and the monitor's queues). Producers block
// at the capacity and are woken below the low-water mark; consumers block
// while it is empty. The queue moves pointers only: who frees an item, and
// what a null item means (a flush or stop mark everywhere in the system),
// belong to its users.
#pragma once

#include <pthread.h>

#include <cstdint>

struct qv_capacity_q_node {
    void* item;
    qv_capacity_q_node* next;
};

struct qv_capacity_q {
    uint32_t signature;  // QV_SIGNATURE while the queue exists
    char* name;          // for log lines only; may be null
    pthread_cond_t not_full;
    pthread_cond_t not_empty;
    pthread_mutexattr_t mutex_attr;
    pthread_mutex_t mutex;  // guards every field below
    int32_t qnmsg;
    int32_t capacity;  // 0 or less: unbounded
    int32_t lwm;       // 0 or less: none
    qv_capacity_q_node* phead;
    qv_capacity_q_node* ptail;  // meaningful only while phead is set
    int32_t waiters;            // threads blocked in put or get
};

typedef void (*qv_capacity_q_free_fn)(void* item);

qv_capacity_q* qv_capacity_q_create(const char* name, int capacity);
qv_capacity_q* qv_capacity_q_new_named(const char* name);

// Appends the item (null allowed), blocking while the queue is full. Returns
// the new count, or -1 when no node could be allocated: the item is then not
// queued and stays the caller's.
int qv_capacity_q_put(qv_capacity_q* q, void* item);
int qv_capacity_q_add(qv_capacity_q* q, void* item);

// Removes the head item. With wait 0 an empty queue gives null at once, which
// a caller cannot tell from a queued null item; with wait 1 it blocks until
// an item arrives.
void* qv_capacity_q_get(qv_capacity_q* q, int wait);
void* qv_capacity_q_wait_get(qv_capacity_q* q);
// Removes the head item into *item, waiting at most `seconds` for one. 1
// when an item (null allowed) was taken, 0 when none came in time.
int qv_capacity_q_timed_get(qv_capacity_q* q, double seconds, void** item);
void* qv_capacity_q_try_get(qv_capacity_q* q);

int qv_capacity_q_count(qv_capacity_q* q);
// Returns the previous capacity. Blocked producers see the new one when they
// are next woken (by a get), not at once.
int qv_capacity_q_set_capacity(qv_capacity_q* q, int capacity);
void qv_capacity_q_set_threshold(qv_capacity_q* q, int lwm);

// Passes queued items to `free_fn` (may be null: items are dropped) until the
// queue is empty or a null item comes out. Returns 0.
int qv_capacity_q_drain(qv_capacity_q* q, qv_capacity_q_free_fn free_fn);

// Destroys the queue in *holder and empties the holder. Every remaining
// non-null item, also those behind a null item, goes to `free_fn`. No other
// thread may use the queue any more; one still blocked in it is a
// programming error and stops the process.
void qv_capacity_q_destroy(qv_capacity_q** holder, qv_capacity_q_free_fn free_fn);
void qv_capacity_q_destroy_if(qv_capacity_q** holder, qv_capacity_q_free_fn free_fn);

// Queues the path and, for a directory, everything below it as qv_path_item
// records (core/qv_walk.h; kind 1 directory, 2 anything else), parents
// before their entries. Symbolic links below the path are queued as entries
// and never followed. 0, or -1 when the path or a directory cannot be read;
// what was found before a failure is queued all the same.
int qv_capacity_q_walk_tree(const char* path, qv_capacity_q* q);
