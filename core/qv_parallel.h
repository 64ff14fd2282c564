// Work spread over every core: the same call for each of many independent
// items (the names of a list, the digests of update candidates), each of
// which costs a few system calls and a read or two.
#pragma once

#include <functional>
#include <memory>

// Runs body(i, worker) for every i below n on up to one thread per core and
// returns when all are done. `worker` (0 to qv_parallel_threads() - 1)
// names the thread running the call, for state kept per thread; runs of
// neighbouring i go to one thread. `body` must be safe to run for
// different i at the same time. The caller's thread works too; the others
// are started with the first loop and kept for every later one (at their
// own priority: a caller's lowered priority does not pass to them). Loops
// may run at once, and a body may run a loop of its own.
void qv_parallel_for(int n, const std::function<void(int, int)>& body);
// The same for work that mostly waits on the device (the syncs of many
// files): up to `threads` threads, which may be more than the cores, kept
// apart from the loops above so that a wait never holds one of them up.
// `worker` runs from 0 to threads - 1.
void qv_parallel_for_waits(int n, int threads, const std::function<void(int, int)>& body);
// The most threads qv_parallel_for runs: one per core.
int qv_parallel_threads();

// Lowers the calling thread's scheduling priority; threads it starts (a
// feed's, below) inherit it. For work done ahead of need, which then leaves
// the cores to the work in hand (the process's other threads keep theirs).
void qv_parallel_lower_priority();

// Items handed over one at a time while the ones before are being worked
// on: body(item, worker) runs on the other cores as items come, at a lower
// priority than the caller's (see qv_parallel_lower_priority), and on the
// caller's thread too once it waits for the end. `worker` is as above.
// Items are handed to the other threads at least every 16 added. The
// threads start with the first item, so a feed given none costs nothing.
struct qv_parallel_feed;
qv_parallel_feed* qv_parallel_feed_new(std::function<void(int, int)> body);
// The same, with body(items, n, worker) given runs of up to 64 neighbouring
// items at a time, for work that pays to do on several items together.
qv_parallel_feed* qv_parallel_feed_new_runs(std::function<void(const int*, int, int)> body);
// Only from the thread that made the feed, before qv_parallel_feed_finish.
void qv_parallel_feed_add(qv_parallel_feed* feed, int item);
// Returns once body has run for every item added; nothing may be added
// afterwards.
void qv_parallel_feed_finish(qv_parallel_feed* feed);
// Finishes the feed first.
void qv_parallel_feed_free(qv_parallel_feed* feed);
struct qv_parallel_feed_deleter {
    void operator()(qv_parallel_feed* feed) const { qv_parallel_feed_free(feed); }
};
using qv_parallel_feed_ptr = std::unique_ptr<qv_parallel_feed, qv_parallel_feed_deleter>;
