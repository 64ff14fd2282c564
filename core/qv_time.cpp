// Wall-clock and monotonic time, deadlines for timed waits, and the local
// time stamp.
#include "core/qv_time.h"

#include <cerrno>
#include <cstdio>

#include "core/qv_defs.h"
#include "core/qv_strings.h"

static double clock_seconds(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    // The integer division drops the digits below a microsecond: 1 s and 234567890 ns give
    // 1.234567.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec / 1000) * 1e-6;
}

double qv_now(void) { return clock_seconds(CLOCK_REALTIME); }

double qv_mono_now(void) { return clock_seconds(CLOCK_MONOTONIC); }

void qv_deadline(struct timespec* ts, double seconds) {
    QV_ASSERT(ts, "ts");
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    auto whole = static_cast<time_t>(seconds);
    // The sum can pass a full second: 0.9 s on the clock plus 1.25 gives 1150000000 ns, which
    // carries one second and leaves 150000000.
    long nsec = now.tv_nsec + static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
    ts->tv_sec = now.tv_sec + whole + nsec / 1000000000L;
    nsec %= 1000000000L;
    // A negative `seconds` can leave a negative remainder, which timed waits reject; -150000000
    // becomes 850000000 with one second borrowed.
    if (nsec < 0) {
        nsec += 1000000000L;
        ts->tv_sec--;
    }
    ts->tv_nsec = nsec;
}

char* qv_time_stamp(void) { return qv_time_stamp_of(time(nullptr)); }

char* qv_time_stamp_of(time_t t) {
    struct tm tm;
    // Stays empty when the time cannot be converted, so the result is then a copy of "".
    char text[64] = "";
    if (localtime_r(&t, &tm)) {
        snprintf(text, sizeof(text), "%04d:%02d:%02d@%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return qv_strdup(text);
}

void qv_sleep(double seconds) {
    if (seconds <= 0) return;
    struct timespec left;
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    // An interrupted nanosleep stores the unslept time in `left`, so the loop sleeps just the
    // remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}
