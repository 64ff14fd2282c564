/*
 * Publishes the current environment through one atomic pointer and runs the registered callbacks
 * that drop kept state. Setting an environment first copies it to the heap, then stores the copy's
 * address. The two lists have separate locks, and reading the environment takes neither.
 */
#include "core/qv_testctl.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Every environment ever put in place stays alive: a thread may still hold
// the one it read when the next is set.
struct Envs {
    std::mutex mu;
    std::vector<std::unique_ptr<qv_test_env>> kept;
};

Envs& envs() {
    static Envs e;
    return e;
}

const qv_test_env kReal{};
std::atomic<const qv_test_env*> g_env{&kReal};

struct Forgets {
    std::mutex mu;
    std::vector<void (*)(void)> fns;
};

// Built on first use, because registrations come from static initialisers whose order across
// source files is not fixed.
Forgets& forgets() {
    static Forgets f;
    return f;
}

}  // namespace

void qv_test_env_set(const qv_test_env* env) {
    if (!env) {
        g_env.store(&kReal);
        return;
    }
    Envs& e = envs();
    std::lock_guard<std::mutex> lock(e.mu);
    e.kept.push_back(std::make_unique<qv_test_env>(*env));
    g_env.store(e.kept.back().get());
}

const qv_test_env& qv_test_env_get(void) { return *g_env.load(std::memory_order_acquire); }

void qv_test_restart(void) {
    std::vector<void (*)(void)> fns;
    {
        std::lock_guard<std::mutex> lock(forgets().mu);
        // Copied so that the callbacks run without the lock, and one of them may register another.
        fns = forgets().fns;
    }
    for (void (*fn)(void) : fns) fn();
}

bool qv_test_on_restart(void (*forget)(void)) {
    std::lock_guard<std::mutex> lock(forgets().mu);
    forgets().fns.push_back(forget);
    return true;
}
