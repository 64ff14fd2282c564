// The engine seen live, for the tools that watch it (qvstat -w, qvweb):
// the live report (request 187) read into records, and the samples kept
// between reports from which rates, ETAs and the charts' series come.
//
// A report carries counters; rates come from how they moved. A receiver's
// rate is the files and bytes that went out over the last minute of
// samples, as the senders tell while their runs go on ("files out",
// "bytes out"; from an engine that does not tell them, what its runs sent,
// counted when each run ends); a job's rate likewise. An ETA is what is left
// divided by the file rate, or unknown (-1) while nothing moves. A counter
// that goes back (the engine started again) starts its samples anew.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct qvcli_opts;

struct qvlive_receiver {
    std::string link, sender, receiver, storepath;
    std::string state;  // running, paused, failing or down
    std::string cause;  // of the last failure, when the engine knows it
    double pending = 0, in_transit = 0, queued_batches = 0, failing = 0;
    double given_up = 0;        // rows given up since the engine started
    double given_up_rows = -1;  // rows given up now (queued again by qvjob -G); -1 when not told
    double files_sent = 0, bytes_sent = 0, runs = 0, runs_with_failures = 0, failed_files = 0;
    bool sending = false;
    double last_start = 0, last_end = 0, last_success = 0, last_failure = 0;  // seconds since the epoch, 0: never
    double last_bps = 0, run_seconds = 0;
    // Files and bytes that went out, told while runs go on; both -1 when
    // the engine does not tell them.
    double files_out = -1, bytes_out = -1;
    // Worked out from the samples.
    double rate_files = 0, rate_bytes = 0;
    double eta = -1;  // seconds, -1 when unknown
};

struct qvlive_job {
    long long job = 0;
    std::string link, receiver, path;
    double started = 0, last = 0;  // seconds since the epoch
    double pending = 0, in_transit = 0, files_sent = 0, failed_files = 0, bytes_sent = 0, runs = 0;
    bool finished = false;                  // no row left, and its last run went without a failure
    double paused = 0;                      // rows held back by a job pause
    double files_out = -1, bytes_out = -1;  // as a receiver's
    // Worked out.
    bool ended = false;   // no row left
    double progress = 0;  // 0 to 1: files sent of files sent and left
    double rate_files = 0, rate_bytes = 0;
    double eta = -1;
};

struct qvlive_failure {
    double time = 0;
    std::string link, receiver;
    long long job = 0;
    double files = 0;
    std::string cause;
};

// Run durations of one link receiver as a histogram: counts of runs that
// took at most each bound (cumulative), their count and their seconds.
struct qvlive_run_times {
    std::string link, receiver;
    double runs = 0, seconds = 0;
    std::vector<std::pair<double, double>> le;  // bound, runs
};

// Failed tries of files of one link receiver with one cause ("" when the
// engine was told none).
struct qvlive_cause {
    std::string link, receiver, cause;
    double files = 0;
};

struct qvlive_snapshot {
    double at = 0;  // when it was taken, seconds since the epoch
    std::vector<qvlive_receiver> receivers;
    std::vector<qvlive_job> jobs;
    std::vector<qvlive_failure> failures;
    std::vector<qvlive_run_times> run_times;
    std::vector<qvlive_cause> causes;
};

// Reads a live report. 0, or -1 when the text is no such report (*error
// says why).
int qvlive_parse(const std::string& report, qvlive_snapshot* out, std::string* error);

// Asks the engine of `opts` for the live report of the link and receiver
// patterns on a login of its own. 0, or -1 with the cause in *error (the
// engine could not be reached or refused the login, or its reply was no
// report). A reply that nothing matched is an empty snapshot.
int qvlive_fetch(const qvcli_opts* opts, const char* link, const char* receiver, qvlive_snapshot* out,
                 std::string* error);

// The same for every link and receiver pair of the options, merged into
// one snapshot (a receiver or job that two pairs match appears once;
// failures newest first).
int qvlive_fetch_all(const qvcli_opts* opts, qvlive_snapshot* out, std::string* error);

// "link|receiver", the key of a link receiver in the samples.
std::string qvlive_key(const std::string& link, const std::string& receiver);

// The samples of every link receiver and job over the kept span; fills in
// the rates, ETAs and progress of each snapshot added. Not locked: its
// owner serialises the calls.
class qvlive_history {
  public:
    // One point of a receiver's chart.
    struct point {
        double at;
        double rate_bytes;  // over the rate window ending here
        double backlog;     // rows pending and in transit
    };

    explicit qvlive_history(double span_seconds = 3600, double window_seconds = 60);
    // Adds the snapshot's counters and works out its derived fields.
    void add(qvlive_snapshot* s);
    // The chart of one link receiver, oldest point first.
    const std::deque<point>& series(const std::string& key) const;
    // How far back the points go, in seconds.
    double span() const { return span_; }

  private:
    struct sample {
        double at, files, bytes;
    };
    struct track {
        std::deque<sample> samples;  // within the rate window (and the one before it)
        std::deque<point> points;    // within the span
    };
    // Adds a sample to the track and returns the files and bytes per
    // second over the window.
    std::pair<double, double> rate(track* t, double at, double files, double bytes);

    double span_, window_;
    std::map<std::string, track> receivers_;
    std::map<std::string, track> jobs_;
};

// Texts for people: "1.5 MiB", "12.0 MiB/s", "1:02:03" (or "-" for an
// unknown time).
std::string qvlive_bytes_text(double bytes);
std::string qvlive_rate_text(double bytes_per_second);
std::string qvlive_duration_text(double seconds);
