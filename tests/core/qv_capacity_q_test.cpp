// The bounded blocking queue with real threads: blocking at the capacity,
// the low-water mark, stop marks, drain and destroy, and many producers and
// consumers losing or duplicating nothing.
#include "core/qv_capacity_q.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_walk.h"
#include "support/qv_test_env.h"

namespace {

// Checks the queue from outside by the counts its puts return, the items its gets hand back and
// the number of threads blocked inside it. Items are small integers disguised as pointers, so no
// test has to allocate them, and null serves as the stop mark. Blocking tests start a thread, wait
// until the queue itself counts it as a waiter, and then make the call that should or should not
// release it. The last test feeds a directory walk into a queue and reads the entries back.
struct queue_deleter {
    void operator()(qv_capacity_q* q) const { qv_capacity_q_destroy(&q, nullptr); }
};
using queue_ptr = std::unique_ptr<qv_capacity_q, queue_deleter>;

// Zero would turn into the null stop mark, so the tests number their items from 1.
void* as_item(intptr_t v) { return reinterpret_cast<void*>(v); }

intptr_t as_int(void* item) { return reinterpret_cast<intptr_t>(item); }

// Reads the field under the queue's own mutex, because other threads change it while the test
// polls. Blocked producers and blocked consumers both show up in this count.
int waiters(qv_capacity_q* q) {
    pthread_mutex_lock(&q->mutex);
    int n = q->waiters;
    pthread_mutex_unlock(&q->mutex);
    return n;
}

// Returns once `n` threads are blocked inside the queue. The bound only
// keeps a broken queue from hanging the suite.
void wait_for_waiters(qv_capacity_q* q, int n) {
    // The assertion below returns from this helper alone, so a test carries on after a timeout
    // with the failure recorded.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waiters(q) != n) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "threads never blocked in the queue";
        sched_yield();
    }
}

// A producer thread whose put can be watched from the test.
struct producer {
    // Both flags are declared before the thread, so they are initialised before the thread can
    // write to them.
    std::atomic<int> result{0};
    std::atomic<bool> returned{false};
    std::thread thread;
    producer(qv_capacity_q* q, intptr_t item)
        : thread([this, q, item] {
              // The result is stored before the returned flag, so whoever sees the flag set can
              // also read the final result.
              result = qv_capacity_q_put(q, as_item(item));
              returned = true;
          }) {}
    // Destroying a joinable std::thread ends the process. Tests declare the producer after the
    // queue, so this join comes before the queue is destroyed.
    ~producer() {
        if (thread.joinable()) thread.join();
    }
};

TEST(CapacityQueue, PutBlocksAtCapacityUntilAGet) {
    queue_ptr q(qv_capacity_q_create("cap2", 2));
    // A put returns the number of items queued after it, here 1 and then 2.
    EXPECT_EQ(1, qv_capacity_q_put(q.get(), as_item(1)));
    EXPECT_EQ(2, qv_capacity_q_put(q.get(), as_item(2)));
    producer third(q.get(), 3);
    wait_for_waiters(q.get(), 1);
    EXPECT_FALSE(third.returned);
    EXPECT_EQ(2, qv_capacity_q_count(q.get()));

    EXPECT_EQ(1, as_int(qv_capacity_q_get(q.get(), 1)));
    third.thread.join();
    // The get left one item, so the released put brought the count back to 2.
    EXPECT_EQ(2, third.result);
    EXPECT_EQ(2, as_int(qv_capacity_q_try_get(q.get())));
    EXPECT_EQ(3, as_int(qv_capacity_q_try_get(q.get())));
}

TEST(CapacityQueue, UnboundedQueuesNeverBlock) {
    // Zero and negative capacities both mean no bound.
    for (int cap : {0, -3}) {
        queue_ptr q(qv_capacity_q_create("unbounded", cap));
        for (int i = 1; i <= 1000; i++) ASSERT_EQ(i, qv_capacity_q_put(q.get(), as_item(i))) << cap;
        for (int i = 1; i <= 1000; i++) ASSERT_EQ(i, as_int(qv_capacity_q_try_get(q.get()))) << cap;
    }
    queue_ptr named(qv_capacity_q_new_named(nullptr));
    EXPECT_EQ(1, qv_capacity_q_add(named.get(), as_item(9)));
}

TEST(CapacityQueue, LowWaterMarkHoldsProducersUntilBelowIt) {
    queue_ptr q(qv_capacity_q_create("lwm", 10));
    // With a threshold of 4, a producer blocked at 10 items stays blocked until fewer than 4
    // remain, not merely until there is room.
    qv_capacity_q_set_threshold(q.get(), 4);
    for (int i = 1; i <= 10; i++) qv_capacity_q_put(q.get(), as_item(i));
    producer late(q.get(), 11);
    wait_for_waiters(q.get(), 1);

    // Gets that leave 9 down to 4 items wake nobody.
    for (int left = 9; left >= 4; left--) {
        qv_capacity_q_get(q.get(), 0);
        EXPECT_EQ(1, waiters(q.get())) << left << " left";
        EXPECT_FALSE(late.returned) << left << " left";
    }
    qv_capacity_q_get(q.get(), 0);  // leaves 3
    late.thread.join();
    // Three items were left when the put went through, which makes four.
    EXPECT_EQ(4, late.result);
}

TEST(CapacityQueue, RaisedCapacityWaitsForTheNextGet) {
    queue_ptr q(qv_capacity_q_create("raise", 1));
    qv_capacity_q_put(q.get(), as_item(1));
    producer blocked(q.get(), 2);
    wait_for_waiters(q.get(), 1);
    // Raising the capacity from 1 to 5 makes room at once but wakes nobody; the blocked producer
    // moves on at the next get. That get empties the queue, so the put returns 1.
    EXPECT_EQ(1, qv_capacity_q_set_capacity(q.get(), 5));
    EXPECT_EQ(1, waiters(q.get()));
    EXPECT_FALSE(blocked.returned);
    EXPECT_EQ(1, as_int(qv_capacity_q_get(q.get(), 0)));
    blocked.thread.join();
    EXPECT_EQ(1, blocked.result);
}

TEST(CapacityQueue, GetWaitsOnlyWhenAsked) {
    queue_ptr q(qv_capacity_q_create("get", 0));
    EXPECT_EQ(nullptr, qv_capacity_q_try_get(q.get()));

    std::atomic<intptr_t> got{0};
    std::thread consumer([&] { got = as_int(qv_capacity_q_wait_get(q.get())); });
    wait_for_waiters(q.get(), 1);
    EXPECT_EQ(0, got);
    qv_capacity_q_put(q.get(), as_item(42));
    consumer.join();
    EXPECT_EQ(42, got);

    // A bounded wait: nothing within the time, a queued null mark told
    // apart from that, and an item put while it waits.
    void* item = as_item(7);
    EXPECT_EQ(0, qv_capacity_q_timed_get(q.get(), 0.05, &item));
    EXPECT_EQ(nullptr, item);
    qv_capacity_q_put(q.get(), nullptr);
    item = as_item(7);
    EXPECT_EQ(1, qv_capacity_q_timed_get(q.get(), 0.05, &item));
    EXPECT_EQ(nullptr, item);
    // The wait of 60 seconds is far longer than the put should take, and -1 would show that it ran
    // out.
    std::thread timed([&] { got = qv_capacity_q_timed_get(q.get(), 60, &item) == 1 ? as_int(item) : -1; });
    wait_for_waiters(q.get(), 1);
    qv_capacity_q_put(q.get(), as_item(43));
    timed.join();
    EXPECT_EQ(43, got);
}

TEST(CapacityQueue, NullItemIsAMarkThatComesOutInOrder) {
    queue_ptr q(qv_capacity_q_create("marks", 3));
    qv_capacity_q_put(q.get(), as_item(1));
    qv_capacity_q_put(q.get(), nullptr);
    qv_capacity_q_put(q.get(), as_item(2));
    EXPECT_EQ(1, as_int(qv_capacity_q_wait_get(q.get())));
    EXPECT_EQ(nullptr, qv_capacity_q_wait_get(q.get()));
    // The mark has been taken like any other item, and the one behind it is still queued.
    EXPECT_EQ(1, qv_capacity_q_count(q.get()));
    EXPECT_EQ(2, as_int(qv_capacity_q_wait_get(q.get())));
}

// The free callback receives nothing but the item, so the record has to be global; the tests that
// use it clear it first.
std::vector<intptr_t> g_freed;
void record_free(void* item) { g_freed.push_back(as_int(item)); }

TEST(CapacityQueue, DrainPassesEveryItemAndEmptiesTheQueue) {
    g_freed.clear();
    queue_ptr q(qv_capacity_q_create("drain", 0));
    for (intptr_t v : {'a', 'b', 'c'}) qv_capacity_q_put(q.get(), as_item(v));
    EXPECT_EQ(0, qv_capacity_q_drain(q.get(), record_free));
    EXPECT_EQ((std::vector<intptr_t>{'a', 'b', 'c'}), g_freed);
    EXPECT_EQ(0, qv_capacity_q_count(q.get()));
}

TEST(CapacityQueue, DestroyFreesItemsBehindAStopMarkAndClearsTheHolder) {
    g_freed.clear();
    qv_capacity_q* q = qv_capacity_q_create("destroy", 0);
    ASSERT_NE(nullptr, q);
    qv_capacity_q_put(q, as_item(1));
    qv_capacity_q_put(q, nullptr);
    qv_capacity_q_put(q, as_item(2));
    qv_capacity_q_destroy(&q, record_free);
    EXPECT_EQ(nullptr, q);
    // The null mark neither stops the clean-up nor reaches the callback.
    EXPECT_EQ((std::vector<intptr_t>{1, 2}), g_freed);

    // The holder is already null here, and the next call has no holder at all; both must leave the
    // record untouched.
    qv_capacity_q_destroy_if(&q, record_free);
    qv_capacity_q_destroy_if(nullptr, record_free);
    EXPECT_EQ(2u, g_freed.size());
}

struct contention_case {
    const char* name;
    int capacity;
    int lwm;
    int producers;
    int consumers;
};

// Every item put is taken exactly once, whatever the interleaving; stop
// marks end the consumers.
TEST(CapacityQueue, ManyProducersAndConsumersLoseAndDuplicateNothing) {
    const contention_case cases[] = {
        {"tight capacity", 1, 0, 4, 4},
        {"capacity with low-water mark", 16, 4, 4, 3},
        {"more producers than room", 3, 2, 8, 2},
        {"unbounded", 0, 0, 3, 5},
    };
    const int per_producer = 5000;
    for (const auto& c : cases) {
        queue_ptr q(qv_capacity_q_create(c.name, c.capacity));
        qv_capacity_q_set_threshold(q.get(), c.lwm);
        const int total = per_producer * c.producers;
        // Indexed by item value, with slot 0 unused because items start at 1.
        std::vector<std::atomic<int>> seen(static_cast<size_t>(total) + 1);
        std::vector<std::thread> threads;
        // A consumer leaves its loop at the first null, so it takes exactly one stop mark.
        for (int i = 0; i < c.consumers; i++)
            threads.emplace_back([&] {
                while (void* item = qv_capacity_q_wait_get(q.get())) seen[static_cast<size_t>(as_int(item))]++;
            });
        std::vector<std::thread> producers;
        for (int p = 0; p < c.producers; p++)
            producers.emplace_back([&, p] {
                // Gives the producers separate ranges: producer 0 puts 1 to 5000, producer 1 puts
                // 5001 to 10000. A slot that is not 1 at the end is therefore a lost or repeated
                // item.
                for (int i = 1; i <= per_producer; i++) qv_capacity_q_put(q.get(), as_item(p * per_producer + i));
            });
        // The producers must be done before the marks go in. A mark queued ahead of items could
        // end the consumers early and leave those items behind.
        for (auto& t : producers) t.join();
        for (int i = 0; i < c.consumers; i++) qv_capacity_q_put(q.get(), nullptr);
        for (auto& t : threads) t.join();

        int wrong = 0;
        for (int v = 1; v <= total; v++) wrong += seen[static_cast<size_t>(v)] != 1;
        EXPECT_EQ(0, wrong) << c.name;
        EXPECT_EQ(0, qv_capacity_q_count(q.get())) << c.name;
    }
}

TEST(CapacityQueue, OneProducerOneConsumerKeepOrder) {
    queue_ptr q(qv_capacity_q_create("fifo", 4));
    const int n = 20000;
    std::thread producer_thread([&] {
        for (int i = 1; i <= n; i++) qv_capacity_q_put(q.get(), as_item(i));
    });
    int out_of_order = 0;
    // Mismatches are counted, not asserted, so the loop takes all the items and the producer can
    // finish and be joined.
    for (int i = 1; i <= n; i++) out_of_order += as_int(qv_capacity_q_wait_get(q.get())) != i;
    producer_thread.join();
    EXPECT_EQ(0, out_of_order);
}

// Takes every queued path item: path -> kind, and the order of the paths.
void take_items(qv_capacity_q* q, std::map<std::string, int>* kinds, std::vector<std::string>* order) {
    while (auto* item = static_cast<qv_path_item*>(qv_capacity_q_try_get(q))) {
        (*kinds)[item->path] = item->kind;
        order->push_back(item->path);
        qv_path_item_free(&item);
    }
}

// A missing path gives the list's size, so it compares as later than any path that is present.
size_t position(const std::vector<std::string>& order, const std::string& path) {
    for (size_t i = 0; i < order.size(); i++)
        if (order[i] == path) return i;
    return order.size();
}

TEST(CapacityQueue, WalkTreeQueuesEveryEntryWithoutFollowingLinks) {
    std::string root = qv_test_make_dir("walk");
    ASSERT_EQ(0, mkdir((root + "/sub").c_str(), 0700));
    ASSERT_TRUE(qv_test_write_file(root + "/a", "a"));
    ASSERT_TRUE(qv_test_write_file(root + "/sub/b", "b"));
    // Were the link followed, entries below it would appear and the comparison with the wanted map
    // would fail.
    ASSERT_EQ(0, symlink("/etc", (root + "/link").c_str()));

    queue_ptr q(qv_capacity_q_create("walk", 0));
    ASSERT_EQ(0, qv_capacity_q_walk_tree(root.c_str(), q.get()));
    std::map<std::string, int> kinds;
    std::vector<std::string> order;
    take_items(q.get(), &kinds, &order);
    // Kind 1 is a directory; kind 2 covers the plain files and the link.
    const std::map<std::string, int> want = {
        {root, 1}, {root + "/a", 2}, {root + "/sub", 1}, {root + "/sub/b", 2}, {root + "/link", 2}};
    EXPECT_EQ(want, kinds);
    EXPECT_EQ(0u, position(order, root));
    // A directory is queued before what it contains.
    EXPECT_LT(position(order, root + "/sub"), position(order, root + "/sub/b"));

    ASSERT_EQ(0, qv_capacity_q_walk_tree((root + "/a").c_str(), q.get()));
    kinds.clear();
    order.clear();
    take_items(q.get(), &kinds, &order);
    EXPECT_EQ((std::map<std::string, int>{{root + "/a", 2}}), kinds);

    // A root that does not exist fails without leaving anything in the queue.
    EXPECT_EQ(-1, qv_capacity_q_walk_tree((root + "/missing").c_str(), q.get()));
    EXPECT_EQ(0, qv_capacity_q_count(q.get()));
}

}  // namespace
