// Work spread over every core: the same call for each of many independent
// items (the names of a list, the digests of update candidates), each of
// which costs a few system calls and a read or two.
#pragma once

#include <functional>

// Runs body(i, worker) for every i below n on up to one thread per core and
// returns when all are done. `worker` (0 to qv_parallel_threads() - 1)
// names the thread running the call, for state kept per thread; runs of
// neighbouring i go to one thread. `body` must be safe to run for
// different i at the same time.
void qv_parallel_for(int n, const std::function<void(int, int)>& body);
// The most threads qv_parallel_for runs: one per core.
int qv_parallel_threads();
