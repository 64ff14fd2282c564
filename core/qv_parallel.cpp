#include "core/qv_parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

// The core count is read from sysfs at each call of hardware_concurrency:
// asked once.
int qv_parallel_threads() {
    static const int threads = (int)std::max(1u, std::thread::hardware_concurrency());
    return threads;
}

void qv_parallel_for(int n, const std::function<void(int, int)>& body) {
    const int threads = std::max(1, std::min(n, qv_parallel_threads()));
    // Runs of neighbouring items go to one thread: neighbouring names mostly
    // share a directory, which the thread then finds where it looked last.
    const int run_len = std::max(1, std::min(16, n / (threads * 8)));
    std::atomic<int> next{0};
    auto run = [&](int worker) {
        for (int first; (first = next.fetch_add(run_len)) < n;)
            for (int i = first; i < std::min(n, first + run_len); i++) body(i, worker);
    };
    std::vector<std::thread> pool;
    for (int k = 1; k < threads; k++) {
        try {
            pool.emplace_back(run, k);
        } catch (const std::system_error&) {
            break;  // fewer threads: the others take more
        }
    }
    run(0);
    for (std::thread& t : pool) t.join();
}
