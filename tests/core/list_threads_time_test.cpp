// Lists, thread and lock wrappers, clocks and time stamps.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_list.h"
#include "core/qv_strings.h"
#include "core/qv_threads.h"
#include "core/qv_time.h"

namespace {

// Exercises the linked list, the thread, mutex and condition wrappers, the run mark, and the clock
// and time stamp functions. The list tests store addresses, drain the list from either end with
// the helpers here and then look at its count and end pointers. The thread tests pass a small
// struct or captured variables to the new thread and read the results back under a mutex or after
// a join. None of them relies on sleeping for its order of events.
std::vector<int> pop_all(qv_list* list, bool from_tail) {
    std::vector<int> out;
    while (void* p = from_tail ? qv_list_pop_tail(list) : qv_list_pop(list)) out.push_back(*static_cast<int*>(p));
    return out;
}

// Checks both ends besides the count, since a pop that forgets one of them leaves a pointer to a
// freed node that the count does not show.
void expect_empty(const qv_list& list, const char* name) {
    EXPECT_EQ(list.count, 0) << name;
    EXPECT_EQ(list.head, nullptr) << name;
    EXPECT_EQ(list.tail, nullptr) << name;
}

}  // namespace

TEST(List, PopsInOrderFromEitherEnd) {
    int items[] = {1, 2, 3};
    struct Case {
        const char* name;
        bool from_tail;
        std::vector<int> order;
    } cases[] = {{"head", false, {1, 2, 3}}, {"tail", true, {3, 2, 1}}};
    for (const auto& c : cases) {
        qv_list list;
        qv_list_init(&list);
        // The list holds the addresses of the array's elements, which is why pop_all casts back to
        // int* and frees nothing.
        for (int& i : items) ASSERT_EQ(qv_list_append(&list, &i), 0);
        EXPECT_EQ(list.count, 3);
        EXPECT_EQ(pop_all(&list, c.from_tail), c.order) << c.name;
        EXPECT_EQ(qv_list_pop(&list), nullptr) << c.name;
        EXPECT_EQ(qv_list_pop_tail(&list), nullptr) << c.name;
        expect_empty(list, c.name);
        // Draining must not wipe the signature, or the next append to the same list would stop the
        // program.
        EXPECT_EQ(list.signature, QV_LLIST_SIGNATURE);
    }
}

// Taking from both ends must keep the links of the remaining nodes right.
TEST(List, MixedEndsKeepLinksConsistent) {
    int items[] = {1, 2, 3, 4, 5};
    qv_list list;
    qv_list_init(&list);
    for (int& i : items) qv_list_append(&list, &i);
    EXPECT_EQ(*static_cast<int*>(qv_list_pop(&list)), 1);
    EXPECT_EQ(*static_cast<int*>(qv_list_pop_tail(&list)), 5);
    ASSERT_EQ(list.count, 3);
    EXPECT_EQ(list.head->prev, nullptr);
    EXPECT_EQ(list.tail->next, nullptr);
    // The nodes left are 2, 3 and 4, so two steps from either end must arrive at the other.
    EXPECT_EQ(list.head->next->next, list.tail);
    EXPECT_EQ(list.tail->prev->prev, list.head);
    EXPECT_EQ(*static_cast<int*>(qv_list_pop_tail(&list)), 4);
    EXPECT_EQ(*static_cast<int*>(qv_list_pop(&list)), 2);
    // The 3 is now the sole node, both head and tail, so taking it from the tail must reset the
    // head too.
    EXPECT_EQ(*static_cast<int*>(qv_list_pop_tail(&list)), 3);
    expect_empty(list, "drained");
    qv_list_append(&list, &items[0]);
    EXPECT_EQ(list.head, list.tail);
    EXPECT_EQ(*static_cast<int*>(qv_list_pop(&list)), 1);
}

namespace {
// Global because count_and_free receives nothing but the item; a test sets it to zero before it
// counts.
int g_freed;
void count_and_free(void* p) {
    g_freed++;
    free(p);
}
}  // namespace

TEST(List, ClearFreesEachItemAndStaysUsable) {
    qv_list list;
    qv_list_init(&list);
    for (int i = 0; i < 4; i++) qv_list_append(&list, qv_strdup("item"));
    g_freed = 0;
    // The call returns the list it was given.
    EXPECT_EQ(qv_list_clear(&list, count_and_free), &list);
    EXPECT_EQ(g_freed, 4);
    expect_empty(list, "cleared");
    ASSERT_EQ(qv_list_append(&list, qv_strdup("after")), 0);
    EXPECT_EQ(list.count, 1);
    qv_list_clear(&list, count_and_free);
    // The counter was not reset in between: four items from the first clearing and one from the
    // second.
    EXPECT_EQ(g_freed, 5);
}

TEST(List, ClearArraysFreesSplitRecords) {
    qv_list list;
    qv_list_init(&list);
    int n = 0;
    qv_list_append(&list, qv_split("a:b:c", ":", &n));
    qv_list_append(&list, qv_split("", ":", &n));
    qv_list_clear_arrays(&list);  // the leak checker sees anything left behind
    expect_empty(list, "cleared");
    qv_free_str_array(nullptr);
}

TEST(List, BrokenSignatureStops) {
    // Zeroed but never passed to qv_list_init, so the signature is wrong. Each EXPECT_DEATH runs
    // its statement in a child process and matches the text against that child's standard error,
    // so this process goes on unharmed.
    qv_list list = {};
    int x = 0;
    EXPECT_DEATH(qv_list_append(&list, &x), "signature");
    EXPECT_DEATH(qv_list_pop(&list), "signature");
    EXPECT_DEATH(qv_list_pop_tail(nullptr), "list");
}

TEST(IntArray, HasOneExtraZeroSlot) {
    for (int n : {0, 1, 7}) {
        int* a = qv_int_array_new(n);
        ASSERT_NE(a, nullptr) << n;
        // The bound is i <= n on purpose: an array for 7 has eight slots to check, and one for 0
        // still has one.
        for (int i = 0; i <= n; i++) EXPECT_EQ(a[i], 0) << "n " << n << " slot " << i;
        free(a);
    }
    EXPECT_EQ(qv_int_array_new(-1), nullptr);
}

namespace {

// Reports whether the thread it runs in was created detached.
struct DetachProbe {
    pthread_mutex_t* lock = nullptr;
    pthread_cond_t* cv = nullptr;
    bool done = false;
    // Stays -1 when the attributes cannot be read, a value that matches neither of the pthread
    // constants on Linux, so a failed query cannot pass as detached.
    int detach_state = -1;
};

void* probe_detach_state(void* arg) {
    auto* probe = static_cast<DetachProbe*>(arg);
    pthread_attr_t attr;
    int state = -1;
    // Asks for the attributes of the running thread itself, not those of a default thread. The
    // attr object is filled only on success and must then be destroyed.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &state);
        pthread_attr_destroy(&attr);
    }
    pthread_mutex_lock(probe->lock);
    probe->detach_state = state;
    probe->done = true;
    // Signalled with the lock still held: the test cannot return from its wait, and so cannot free
    // the condition variable or the probe on its stack, before the unlock.
    pthread_cond_signal(probe->cv);
    pthread_mutex_unlock(probe->lock);
    return nullptr;
}

}  // namespace

TEST(Threads, LaunchedThreadRunsItsBodyAndIsJoined) {
    std::thread t;
    int value = 0;
    ASSERT_EQ(qv_thread_launch(&t, "test", [&value] { value = 7; }), 0);
    ASSERT_TRUE(t.joinable());
    t.join();
    // The join orders the thread's write before this read, so a plain int is enough.
    EXPECT_EQ(value, 7);
}

// Threads nobody joins must be created detached, or each one leaves its
// stack and descriptor behind for the life of the process.
TEST(Threads, UnjoinedThreadsRunDetached) {
    struct Case {
        const char* name;
        int (*run)(void* (*)(void*), void*);
    } cases[] = {{"qv_thread_run", qv_thread_run}, {"qv_thread_run_detached", qv_thread_run_detached}};
    for (const auto& c : cases) {
        DetachProbe probe;
        ASSERT_EQ(qv_mutex_new(&probe.lock), 0);
        ASSERT_EQ(qv_cond_new(&probe.cv), 0);
        // Held from before the launch until the wait, so the thread cannot report in between. The
        // loop on done also covers wakeups without a signal.
        pthread_mutex_lock(probe.lock);
        ASSERT_EQ(c.run(probe_detach_state, &probe), 0) << c.name;
        while (!probe.done) pthread_cond_wait(probe.cv, probe.lock);
        pthread_mutex_unlock(probe.lock);
        EXPECT_EQ(probe.detach_state, PTHREAD_CREATE_DETACHED) << c.name;
        qv_cond_free(&probe.cv);
        qv_mutex_free(&probe.lock);
    }
}

namespace {
struct Counter {
    pthread_mutex_t* lock = nullptr;
    long value = 0;
};
// The increment is a read, an addition and a write; without the lock, two threads could read the
// same value and one of their updates would be lost.
void add_many(Counter* c) {
    for (int i = 0; i < 20000; i++) {
        pthread_mutex_lock(c->lock);
        c->value++;
        pthread_mutex_unlock(c->lock);
    }
}
}  // namespace

TEST(Threads, MutexSerialisesManyThreads) {
    Counter counter;
    ASSERT_EQ(qv_mutex_new(&counter.lock), 0);
    std::vector<std::thread> threads(8);
    for (auto& t : threads) ASSERT_EQ(qv_thread_launch(&t, "test", [&counter] { add_many(&counter); }), 0);
    for (auto& t : threads) t.join();
    // Eight threads with 20000 rounds each give 160000; a single lost update makes the total
    // smaller.
    EXPECT_EQ(counter.value, 8 * 20000);
    qv_mutex_free(&counter.lock);
}

// A stop asked for from another thread returns only once the run has
// ended; asked for with nothing running, or from the run itself, it
// returns at once (the waits here are long enough to fail the test's time
// limit instead).
TEST(Threads, RunMarkLetsAStopWaitForTheEndOfTheRun) {
    qv_run_mark mark;
    mark.wait_end(600);
    // The wait inside the body would wait for itself if the mark did not recognise its own run.
    // The body's 3 must also come back as the result of run.
    const int status = mark.run([&mark] {
        mark.wait_end(600);
        return 3;
    });
    EXPECT_EQ(status, 3);

    std::mutex mu;
    std::condition_variable cv;
    // Both flags are guarded by mu. The first tells the test that the run has begun, the second
    // lets the body finish.
    bool started = false, go = false;
    std::atomic<bool> ended{false};
    std::thread runner([&] {
        mark.run([&] {
            std::unique_lock<std::mutex> lock(mu);
            started = true;
            cv.notify_all();
            cv.wait(lock, [&] { return go; });
            ended = true;
            return 0;
        });
    });
    {
        // Without this wait the stopper might find nothing running yet, return at once and see
        // ended still false.
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return started; });
    }
    bool ended_at_return = false;
    std::thread stopper([&] {
        mark.wait_end(600);
        // Records what was true at the moment the stop returned; the plain bool is read only after
        // stopper has been joined.
        ended_at_return = ended;
    });
    {
        // It does not matter whether the stopper is already waiting: if the run ends first,
        // wait_end returns at once and ended is true by then.
        std::lock_guard<std::mutex> lock(mu);
        go = true;
    }
    cv.notify_all();
    stopper.join();
    runner.join();
    EXPECT_TRUE(ended_at_return);
}

TEST(Locks, HoldersAreFilledOnceAndEmptiedByFree) {
    // With no holder to fill, the call reports 1 instead of storing through a null pointer.
    EXPECT_EQ(qv_mutex_new(nullptr), 1);
    pthread_mutex_t* m = nullptr;
    ASSERT_EQ(qv_mutex_new(&m), 0);
    ASSERT_NE(m, nullptr);
    pthread_mutex_t* first = m;
    // A second call must not re-initialise a mutex that may be held.
    pthread_mutex_lock(m);
    EXPECT_EQ(qv_mutex_new(&m), 0);
    EXPECT_EQ(m, first);
    // Still busy, so the second call left the locked mutex as it was; the same address alone would
    // not prove that.
    EXPECT_EQ(pthread_mutex_trylock(m), EBUSY);
    pthread_mutex_unlock(m);
    qv_mutex_free(&m);
    EXPECT_EQ(m, nullptr);
    // The first free set the holder to null, so freeing again must do nothing, as must a null
    // holder.
    qv_mutex_free(&m);
    qv_mutex_free(nullptr);

    pthread_cond_t* cv = nullptr;
    ASSERT_EQ(qv_cond_new(&cv), 0);
    pthread_cond_t* first_cv = cv;
    EXPECT_EQ(qv_cond_new(&cv), 0);
    EXPECT_EQ(cv, first_cv);
    qv_cond_free(&cv);
    EXPECT_EQ(cv, nullptr);
    qv_cond_free(&cv);
    qv_cond_free(nullptr);
}

namespace {
struct Wake {
    pthread_mutex_t* lock;
    pthread_cond_t* cv;
    bool flag = false;
};
void* wake_up(void* arg) {
    auto* w = static_cast<Wake*>(arg);
    pthread_mutex_lock(w->lock);
    w->flag = true;
    pthread_cond_signal(w->cv);
    pthread_mutex_unlock(w->lock);
    return nullptr;
}
}  // namespace

// A deadline from qv_deadline lies on the monotonic clock. Were the
// condition variable on the wall clock, that deadline (seconds since boot)
// would be decades in the past and the wait would time out at once instead
// of waiting for the signal.
TEST(Locks, TimedWaitUsesTheDeadlineClock) {
    Wake w{nullptr, nullptr};
    ASSERT_EQ(qv_mutex_new(&w.lock), 0);
    ASSERT_EQ(qv_cond_new(&w.cv), 0);
    struct timespec deadline;
    // An hour, far longer than the waker needs, so a timeout here points to the wrong clock and
    // not to a slow machine.
    qv_deadline(&deadline, 3600);
    pthread_mutex_lock(w.lock);
    // The waker needs the mutex, so it can only signal once we are waiting.
    ASSERT_EQ(qv_thread_run_detached(wake_up, &w), 0);
    // The wait can wake without a signal, so the flag decides; a timeout sets rc and ends the loop
    // as well.
    int rc = 0;
    while (!w.flag && rc == 0) rc = pthread_cond_timedwait(w.cv, w.lock, &deadline);
    pthread_mutex_unlock(w.lock);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(w.flag);

    // A deadline already reached ends the wait without a signal.
    pthread_mutex_lock(w.lock);
    qv_deadline(&deadline, 0);
    EXPECT_EQ(pthread_cond_timedwait(w.cv, w.lock, &deadline), ETIMEDOUT);
    pthread_mutex_unlock(w.lock);
    qv_cond_free(&w.cv);
    qv_mutex_free(&w.lock);
}

TEST(Clock, DeadlineIsMonotonicNowPlusSeconds) {
    struct Case {
        double seconds;
    } cases[] = {{0}, {1}, {2.5}, {0.999999}, {86400}};
    for (const auto& c : cases) {
        struct timespec before, ts, after;
        // The readings before and after enclose the one inside qv_deadline, so its result must lie
        // between them plus the seconds, however long the calls take.
        clock_gettime(CLOCK_MONOTONIC, &before);
        qv_deadline(&ts, c.seconds);
        clock_gettime(CLOCK_MONOTONIC, &after);
        EXPECT_GE(ts.tv_nsec, 0) << c.seconds;
        // The fraction must carry into the seconds: 0.5 on the clock plus 0.999999 is one second
        // and 499999000 nanoseconds. The timed waits reject a tv_nsec of a full second or more.
        EXPECT_LT(ts.tv_nsec, 1000000000L) << c.seconds;
        double at = ts.tv_sec + ts.tv_nsec * 1e-9;
        double lo = before.tv_sec + before.tv_nsec * 1e-9 + c.seconds;
        double hi = after.tv_sec + after.tv_nsec * 1e-9 + c.seconds;
        // The microsecond of slack absorbs the rounding of the conversion to double.
        EXPECT_GE(at, lo - 1e-6) << c.seconds;
        EXPECT_LE(at, hi + 1e-6) << c.seconds;
    }
    EXPECT_DEATH(qv_deadline(nullptr, 1), "ts");
}

TEST(Clock, NowIsWallClockInMicroseconds) {
    time_t before = time(nullptr);
    double now = qv_now();
    time_t after = time(nullptr);
    EXPECT_GE(now, static_cast<double>(before));
    EXPECT_LT(now, static_cast<double>(after) + 1.0);
    double micros = now * 1e6;
    EXPECT_NEAR(micros, std::round(micros), 2.0);

    double m1 = qv_mono_now();
    double m2 = qv_mono_now();
    // Two readings in a row may be equal, so only a step backwards fails.
    EXPECT_GE(m2, m1);
}

TEST(Clock, TimeStampFields) {
    struct Case {
        int y, mo, d, h, mi, s;
        const char* text;
    } cases[] = {
        {2013, 1, 3, 7, 5, 9, "2013:01:03@07:05:09"},
        {1999, 12, 31, 23, 59, 59, "1999:12:31@23:59:59"},
        {2024, 2, 29, 0, 0, 0, "2024:02:29@00:00:00"},
    };
    for (const auto& c : cases) {
        struct tm tm = {};
        // struct tm counts years from 1900 and months from 0, so 2013 and January are stored as
        // 113 and 0.
        tm.tm_year = c.y - 1900;
        tm.tm_mon = c.mo - 1;
        tm.tm_mday = c.d;
        tm.tm_hour = c.h;
        tm.tm_min = c.mi;
        tm.tm_sec = c.s;
        // Lets mktime work out whether daylight saving applies; a fixed 0 could shift the hour in
        // some time zones.
        tm.tm_isdst = -1;
        char* stamp = qv_time_stamp_of(mktime(&tm));
        ASSERT_NE(stamp, nullptr);
        EXPECT_STREQ(stamp, c.text);
        free(stamp);
    }
    char* now = qv_time_stamp();
    ASSERT_NE(now, nullptr);
    // The current time cannot be known in advance, so only the shape is checked.
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}:\d\d:\d\d@\d\d:\d\d:\d\d)"))) << now;
    free(now);
}
