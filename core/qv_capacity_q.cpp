/*
 * Hands pointers from thread to thread through a linked list under one mutex, with one condition
 * for blocked producers and another for waiting consumers. A put appends at the tail and wakes
 * consumers when the queue stops being empty; a take unlinks the head and wakes producers once
 * there is enough room. The get variants, draining and destruction all end up in the same take
 * routine, and the tree walk feeds the ordinary put. Both waits test the count again after waking,
 * so waking too many threads does no harm.
 */
#include "core/qv_capacity_q.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/qv_defs.h"
#include "core/qv_list.h"
#include "core/qv_log.h"
#include "core/qv_walk.h"

namespace {

void check_queue(const qv_capacity_q* q) {
    QV_ASSERT(q != nullptr, "q");
    QV_ASSERT(q->signature == QV_SIGNATURE, "q->signature == QV_SIGNATURE");
}

const char* qname(const qv_capacity_q* q) { return q->name ? q->name : ""; }

// Producers are woken when consumers have made room: below the low-water
// mark when there is one, else as soon as the queue is below its capacity.
bool should_wake_producers(const qv_capacity_q* q) {
    // With capacity 100 and mark 20, producers that blocked at 100 are woken when the count
    // reaches 19, and then work in a burst. Without a mark they are woken at 99. The test for 0
    // below also reaches producers that blocked before the queue was made unbounded.
    if (q->lwm > 0) return q->qnmsg < q->lwm;
    return q->qnmsg == 0 || (q->capacity > 0 && q->qnmsg < q->capacity);
}

}  // namespace

qv_capacity_q* qv_capacity_q_create(const char* name, int capacity) {
    auto* q = static_cast<qv_capacity_q*>(calloc(1, sizeof(qv_capacity_q)));
    if (!q) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return nullptr;
    }
    if (name) {
        // The queue owns a copy, so the caller's text need not outlive the call.
        q->name = strdup(name);
        if (!q->name) {
            free(q);
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return nullptr;
        }
    }
    q->capacity = capacity;
    q->lwm = 0;
    pthread_mutexattr_init(&q->mutex_attr);
    pthread_mutex_init(&q->mutex, &q->mutex_attr);
    // Producers wait without a deadline, so the default clock will do here.
    pthread_cond_init(&q->not_full, nullptr);
    // Consumers wait with a deadline on the monotonic clock: a change of
    // the wall clock neither cuts a wait short nor stretches it.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&q->not_empty, &attr);
    pthread_condattr_destroy(&attr);
    // Set last, and zeroed by destruction: check_queue accepts only a fully built queue.
    q->signature = QV_SIGNATURE;
    QV_LOG(QV_LOG_INFO, "Created Queue:%s with a cap  of %d\n", qname(q), capacity);
    return q;
}

qv_capacity_q* qv_capacity_q_new_named(const char* name) { return qv_capacity_q_create(name, 0); }

int qv_capacity_q_put(qv_capacity_q* q, void* item) {
    check_queue(q);
    // Allocated before the lock is taken, which keeps the critical section short and leaves the
    // queue untouched on failure.
    auto* node = static_cast<qv_capacity_q_node*>(malloc(sizeof(qv_capacity_q_node)));
    if (!node) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    node->item = item;
    node->next = nullptr;

    pthread_mutex_lock(&q->mutex);
    while (q->capacity > 0 && q->qnmsg >= q->capacity) {
        QV_LOG(QV_LOG_QUEUES, "Queue full: %s   has %d msgs  over capacity %d\n", qname(q), q->qnmsg, q->capacity);
        pthread_cond_broadcast(&q->not_empty);
        // Changed only under the mutex; destruction asserts that it is 0.
        q->waiters++;
        pthread_cond_wait(&q->not_full, &q->mutex);
        q->waiters--;
    }
    QV_LOG(QV_LOG_QUEUES, "Queue:: adding items: %s   has %d msgs  capacity is %d\n", qname(q), q->qnmsg, q->capacity);
    // The tail is read only when there is a head.
    if (q->phead)
        q->ptail->next = node;
    else
        q->phead = node;
    q->ptail = node;
    // Copied under the lock, because other threads may change qnmsg as soon as it is released.
    int count = ++q->qnmsg;
    // Consumers sleep only at count 0, so the step from 0 to 1 is the one that must wake them. It
    // has to be a broadcast: later puts stay silent, and a second sleeper would otherwise miss an
    // item that follows at once.
    if (count == 1) pthread_cond_broadcast(&q->not_empty);
    pthread_mutex_unlock(&q->mutex);
    return count;
}

int qv_capacity_q_add(qv_capacity_q* q, void* item) { return qv_capacity_q_put(q, item); }

namespace {

// Takes the head item into *item, waiting while the queue is empty: not at
// all (seconds 0), at most `seconds`, or without limit (below 0). 1 when an
// item was taken, 0 when none came.
int take(qv_capacity_q* q, double seconds, void** item) {
    check_queue(q);
    struct timespec until;
    if (seconds > 0) {
        clock_gettime(CLOCK_MONOTONIC, &until);
        // The deadline is fixed once, so early wake-ups do not extend it. At 100.75 s a wait of
        // 0.5 s gives 101.25, split into 101 s and about 250000000 ns, which keeps tv_nsec below
        // one second as the timed wait requires.
        double whole = (double)until.tv_sec + until.tv_nsec / 1e9 + seconds;
        until.tv_sec = (time_t)whole;
        until.tv_nsec = (long)((whole - (double)until.tv_sec) * 1e9);
    }
    pthread_mutex_lock(&q->mutex);
    while (q->qnmsg == 0 && seconds != 0) {
        q->waiters++;
        int rc = seconds < 0 ? pthread_cond_wait(&q->not_empty, &q->mutex)
                             : pthread_cond_timedwait(&q->not_empty, &q->mutex, &until);
        q->waiters--;
        // Only the waiting ends here. The count is tested once more below, so an item that arrived
        // together with the time-out is still taken.
        if (rc == ETIMEDOUT) break;
    }
    if (q->qnmsg == 0) {
        pthread_mutex_unlock(&q->mutex);
        *item = nullptr;
        return 0;
    }
    QV_ASSERT(q->phead != nullptr && q->qnmsg > 0 && q->ptail != nullptr, "q->phead && q->qnmsg > 0");
    qv_capacity_q_node* node = q->phead;
    q->phead = node->next;
    if (!q->phead) q->ptail = nullptr;
    q->qnmsg--;
    if (should_wake_producers(q)) pthread_cond_broadcast(&q->not_full);
    pthread_mutex_unlock(&q->mutex);

    *item = node->item;
    // The node was unlinked under the lock and belongs to this thread alone, so it can be freed
    // outside it.
    free(node);
    return 1;
}

}  // namespace

void* qv_capacity_q_get(qv_capacity_q* q, int wait) {
    void* item = nullptr;
    take(q, wait ? -1 : 0, &item);
    return item;
}

int qv_capacity_q_timed_get(qv_capacity_q* q, double seconds, void** item) {
    // Negative times become 0, since take reads a value below 0 as a wait without limit.
    return take(q, seconds > 0 ? seconds : 0, item);
}

void* qv_capacity_q_wait_get(qv_capacity_q* q) { return qv_capacity_q_get(q, 1); }

void* qv_capacity_q_try_get(qv_capacity_q* q) { return qv_capacity_q_get(q, 0); }

int qv_capacity_q_count(qv_capacity_q* q) {
    check_queue(q);
    pthread_mutex_lock(&q->mutex);
    int n = q->qnmsg;
    pthread_mutex_unlock(&q->mutex);
    return n;
}

int qv_capacity_q_set_capacity(qv_capacity_q* q, int capacity) {
    check_queue(q);
    pthread_mutex_lock(&q->mutex);
    int old = q->capacity;
    // Nothing is dropped when the new capacity is below the count: with 10 items and capacity 5,
    // puts block until takes have brought the count down to 4.
    q->capacity = capacity;
    pthread_mutex_unlock(&q->mutex);
    return old;
}

void qv_capacity_q_set_threshold(qv_capacity_q* q, int lwm) {
    check_queue(q);
    pthread_mutex_lock(&q->mutex);
    q->lwm = lwm;
    pthread_mutex_unlock(&q->mutex);
}

int qv_capacity_q_drain(qv_capacity_q* q, qv_capacity_q_free_fn free_fn) {
    check_queue(q);
    void* item;
    // Each item is taken under the lock, but free_fn runs with the lock released.
    while ((item = qv_capacity_q_get(q, 0)) != nullptr) {
        if (free_fn) free_fn(item);
    }
    QV_LOG(QV_LOG_INFO, "Drained Queue:%s\n", qname(q));
    return 0;
}

void qv_capacity_q_destroy(qv_capacity_q** holder, qv_capacity_q_free_fn free_fn) {
    QV_ASSERT(holder != nullptr, "holder");
    qv_capacity_q* q = *holder;
    check_queue(q);
    QV_LOG(QV_LOG_INFO, "Destroying Queue:%s\n", qname(q));
    qv_capacity_q_drain(q, free_fn);

    pthread_mutex_lock(&q->mutex);
    // A thread still blocked would wake up on freed memory, so this is checked before anything is
    // torn down.
    QV_ASSERT(q->waiters == 0, "no thread waits on a queue being destroyed");
    if (q->qnmsg > 0) QV_LOG(QV_LOG_ERROR, "Destroying a non empty qeueue:%s \n", qname(q));
    // What a null mark left behind would otherwise leak with the queue.
    qv_capacity_q_node* node = q->phead;
    q->phead = q->ptail = nullptr;
    q->qnmsg = 0;
    q->signature = 0;
    pthread_mutex_unlock(&q->mutex);
    // The list was detached under the lock and is freed without it. Null items are not passed to
    // free_fn.
    while (node) {
        qv_capacity_q_node* next = node->next;
        if (node->item && free_fn) free_fn(node->item);
        free(node);
        node = next;
    }

    // The mutex was unlocked before this point, since destroying a locked one is undefined.
    pthread_cond_destroy(&q->not_full);
    pthread_cond_destroy(&q->not_empty);
    pthread_mutex_destroy(&q->mutex);
    pthread_mutexattr_destroy(&q->mutex_attr);
    free(q->name);
    free(q);
    *holder = nullptr;
}

void qv_capacity_q_destroy_if(qv_capacity_q** holder, qv_capacity_q_free_fn free_fn) {
    // Destruction empties the holder, so a second call with the same holder does nothing.
    if (holder && *holder) qv_capacity_q_destroy(holder, free_fn);
}

int qv_capacity_q_walk_tree(const char* path, qv_capacity_q* q) {
    check_queue(q);
    if (!path) return -1;
    qv_list paths;
    qv_list_init(&paths);
    // The whole tree is listed before the first put. On a bounded queue the puts can block, so a
    // tree with more entries than the capacity needs a consumer running in another thread.
    int rc = qv_tree_collect(path, &paths, nullptr);
    // What was collected before a failure is queued all the same, as a
    // walk feeding the queue entry by entry would have done.
    bool top = true;
    while (char* p = static_cast<char*>(qv_list_pop(&paths))) {
        struct stat st;
        // The first path follows a symbolic link, so a link to a directory given as the top gets
        // kind 1. Below it lstat sees the link itself, which gets kind 2.
        bool known = (top ? stat(p, &st) : lstat(p, &st)) == 0;
        top = false;
        if (!known) {  // gone since it was listed
            free(p);
            continue;
        }
        auto* item = static_cast<qv_path_item*>(malloc(sizeof(qv_path_item)));
        if (!item) {
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            free(p);
            rc = -1;
            continue;
        }
        // The path now belongs to the item, and the item to the queue once the put succeeds. After
        // a failed put it is still ours to free, and the walk goes on with the next path.
        item->path = p;
        item->kind = S_ISDIR(st.st_mode) ? 1 : 2;
        if (qv_capacity_q_put(q, item) < 0) {
            qv_path_item_free(&item);
            rc = -1;
        }
    }
    return rc;
}
