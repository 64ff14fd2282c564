// The system's clocks. qv_now is wall-clock time (seconds since the epoch,
// microsecond resolution) for time stamps; durations and timed waits use the
// monotonic clock (qv_mono_now, qv_deadline), which never jumps.
#pragma once

#include <ctime>

double qv_now(void);
double qv_mono_now(void);

// Absolute monotonic time `seconds` from now, for pthread_cond_timedwait on
// a condition variable made by qv_cond_new.
void qv_deadline(struct timespec* ts, double seconds);

// Local time "%04d:%02d:%02d@%02d:%02d:%02d" of now, or of `t`; heap copy,
// caller frees.
char* qv_time_stamp(void);
char* qv_time_stamp_of(time_t t);

// Sleeps for a number of seconds (fractions allowed), resuming after signals.
void qv_sleep(double seconds);
