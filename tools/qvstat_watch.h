// qvstat's watch mode (-W SECONDS): asks the engine for its live report
// every few seconds and shows each link receiver (state, rows pending, in
// transit and given up, files and bytes sent, rate, ETA) and each job with
// a progress bar, its rate and its ETA. On a terminal the screen is drawn
// again each time; otherwise one line per job is written each time, for
// logs and scripts.
#pragma once

struct qvcli_opts;

// Watches until the engine goes away (-1, after a line saying so) or,
// when a job range is given (first and last at 0 or above), until no job
// of the range has a row left (0).
int qvstat_watch(const qvcli_opts* opts, double seconds, long first, long last);
