// The loops that spread independent items over every core.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/qv_parallel.h"

namespace {

// Polls until `done` holds, for at most a generous deadline.
template <typename Pred>
bool eventually(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

// Every item runs once, on a worker of its own numbering, for the loop and
// for a feed (of items or of runs) whatever the count's place against the
// feed's batches; runs hold neighbouring items, at most 64.
TEST(Parallel, EveryItemRunsOnceOnANamedWorker) {
    const int threads = qv_parallel_threads();
    ASSERT_GE(threads, 1);
    enum Kind { kFor, kFeed, kRuns };
    for (int n : {0, 1, 4, 15, 16, 17, 100, 5000}) {
        for (Kind kind : {kFor, kFeed, kRuns}) {
            const char* what = kind == kFor ? "for " : kind == kFeed ? "feed " : "runs ";
            std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[(size_t)n + 1]);
            for (int i = 0; i <= n; i++) runs[(size_t)i] = 0;
            std::atomic<int> bad_worker{0}, bad_run{0};
            auto body = [&](int i, int worker) {
                runs[(size_t)i]++;
                if (worker < 0 || worker >= threads) bad_worker++;
            };
            if (kind == kFeed || kind == kRuns) {
                qv_parallel_feed_ptr f(kind == kFeed
                                           ? qv_parallel_feed_new(body)
                                           : qv_parallel_feed_new_runs([&](const int* items, int count, int worker) {
                                                 if (count < 1 || count > 64) bad_run++;
                                                 for (int k = 0; k < count; k++) {
                                                     if (k > 0 && items[k] != items[k - 1] + 1) bad_run++;
                                                     body(items[k], worker);
                                                 }
                                             }));
                for (int i = 0; i < n; i++) qv_parallel_feed_add(f.get(), i);
                qv_parallel_feed_finish(f.get());
                qv_parallel_feed_finish(f.get());  // a second finish has nothing to wait for
            } else {
                qv_parallel_for(n, body);
            }
            for (int i = 0; i < n; i++) EXPECT_EQ(runs[(size_t)i].load(), 1) << what << n << " item " << i;
            EXPECT_EQ(runs[(size_t)n].load(), 0) << what << n;
            EXPECT_EQ(bad_worker.load(), 0) << what << n;
            EXPECT_EQ(bad_run.load(), 0) << what << n;
        }
    }
}

// A feed's items are worked on while the caller is still adding: the
// caller here waits for work done on other threads before it adds more.
// Freeing a feed waits for what was added.
TEST(Parallel, FeedWorksWhileItemsStillCome) {
    if (qv_parallel_threads() < 2) GTEST_SKIP() << "one core: the caller does every item at the end";
    std::atomic<int> done{0};
    std::atomic<int> on_caller{0};
    const std::thread::id caller = std::this_thread::get_id();
    qv_parallel_feed_ptr f(qv_parallel_feed_new([&](int, int worker) {
        if (std::this_thread::get_id() == caller) {
            on_caller++;
            EXPECT_EQ(worker, 0);
        }
        done++;
    }));
    for (int round = 1; round <= 5; round++) {
        for (int i = 0; i < 40; i++) qv_parallel_feed_add(f.get(), i);
        // Batches of the first 32 of each round are out for sure.
        EXPECT_TRUE(eventually([&] { return done.load() >= (round - 1) * 40 + 32; })) << "round " << round;
        EXPECT_EQ(on_caller.load(), 0) << "round " << round;
    }
    f.reset();
    EXPECT_EQ(done.load(), 200);
}

// The loops' threads are kept from loop to loop: loops from several threads
// at once, a loop inside a loop's body, and loops of waiting work with more
// threads than cores each run every item once, on workers of their own
// numbering within the loop.
TEST(Parallel, LoopsAtOnceAndInsideEachOtherRunEveryItemOnce) {
    const int n = 2000;
    auto check_loop = [n](bool waits, int inner) {
        std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[(size_t)n]);
        for (int i = 0; i < n; i++) runs[(size_t)i] = 0;
        std::atomic<int> bad{0};
        const int threads = waits ? 24 : qv_parallel_threads();
        std::vector<std::atomic<int>> busy((size_t)threads);
        auto body = [&](int i, int worker) {
            if (worker < 0 || worker >= threads) {
                bad++;
                return;
            }
            // No two threads of one loop share a worker number.
            if (busy[(size_t)worker]++ != 0) bad++;
            if (inner > 0 && i % 500 == 0) {
                std::atomic<int> in{0};
                qv_parallel_for(inner, [&](int, int) { in++; });
                if (in.load() != inner) bad++;
            }
            runs[(size_t)i]++;
            busy[(size_t)worker]--;
        };
        if (waits)
            qv_parallel_for_waits(n, threads, body);
        else
            qv_parallel_for(n, body);
        int wrong = bad.load();
        for (int i = 0; i < n; i++) wrong += runs[(size_t)i].load() != 1;
        return wrong;
    };
    for (int round = 0; round < 3; round++) {
        std::vector<std::thread> callers;
        std::atomic<int> wrong{0};
        for (int c = 0; c < 4; c++) callers.emplace_back([&, c] { wrong += check_loop(c == 3, c == 2 ? 100 : 0); });
        for (std::thread& t : callers) t.join();
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
    }
}
