/*
 * Fetches a snapshot of the engine's links, receivers and jobs again and again and prints it,
 * until a fetch fails or the chosen jobs are done. qvstat_watch runs the loop: each round adds the
 * new snapshot to a history kept across rounds and passes it to draw_screen on a terminal or to
 * write_lines otherwise. Both build their text with the same formatting functions and filter jobs
 * through in_range. The set of receiver states is carried from round to round so that write_lines
 * can tell what changed.
 */
#include "tools/qvstat_watch.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <string>

#include "core/qv_time.h"
#include "tools/qvcli.h"
#include "tools/qvlive.h"

namespace {

const int kBarWidth = 30;
const size_t kPathWidth = 40;

// Names come from the engine: nothing in them may steer the terminal.
std::string shown(const std::string& s) {
    std::string out = s;
    // The cast keeps bytes from 0x80 up, such as those of UTF-8 names: as a signed char they would
    // be negative and count as below 0x20.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// Keeps the end of the text. With a width of 40, a longer text becomes three dots and its last 37
// characters; a width below 3 would make the unsigned subtraction wrap.
std::string tail(const std::string& s, size_t width) {
    return s.size() <= width ? s : "..." + s.substr(s.size() - (width - 3));
}

std::string clock_text(double at) {
    char buf[32];
    time_t t = static_cast<time_t>(at);
    struct tm tmv;
    localtime_r(&t, &tmv);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    return buf;
}

std::string bar(double progress) {
    // Rounds to the nearest cell: 0.5 gives 15 of 30, while 0.99 comes to 30.2 and already fills
    // the bar. The clamps keep both string lengths from going negative when progress lies outside
    // 0 to 1.
    int full = static_cast<int>(progress * kBarWidth + 0.5);
    if (full > kBarWidth) full = kBarWidth;
    if (full < 0) full = 0;
    return "[" + std::string(full, '#') + std::string(kBarWidth - full, '.') + "]";
}

std::string job_line(const qvlive_job& j) {
    char buf[256];
    // The total after the slash is the sum of files sent, pending and in transit. snprintf cuts
    // off a line too long for the buffer.
    snprintf(buf, sizeof buf, "%s %3.0f%%  %.0f/%.0f files  %s  %s  ETA %s", bar(j.progress).c_str(), j.progress * 100,
             j.files_sent, j.files_sent + j.pending + j.in_transit, qvlive_bytes_text(j.bytes_sent).c_str(),
             qvlive_rate_text(j.rate_bytes).c_str(), j.ended ? "done" : qvlive_duration_text(j.eta).c_str());
    return buf;
}

std::string pair_text(const std::string& link, const std::string& receiver) {
    return shown(link) + " -> " + shown(receiver);
}

// A negative `first` lets every job through; qvstat_watch sets it so when no full range was given.
bool in_range(const qvlive_job& j, long first, long last) { return first < 0 || (j.job >= first && j.job <= last); }

void draw_screen(const qvcli_opts* opts, const qvlive_snapshot& s, double seconds, long first, long last) {
    // Moves the cursor to the top left and clears the screen, so each round replaces the one
    // before.
    printf("\033[H\033[2J");
    printf("qvstat: the engine on %s:%d at %s, every %g s\n\n", shown(opts->source).c_str(), opts->port,
           clock_text(s.at).c_str(), seconds);
    if (s.receivers.empty()) printf("No link receiver matches.\n");
    for (const qvlive_receiver& r : s.receivers) {
        printf("%s  %s%s\n", pair_text(r.link, r.receiver).c_str(), shown(r.state).c_str(),
               r.sending ? ", sending" : "");
        if (!r.cause.empty()) printf("  last failure: %s\n", shown(r.cause).c_str());
        printf("  pending %.0f  in transit %.0f  given up %.0f  sent %.0f files, %s  %s  ETA %s\n", r.pending,
               r.in_transit, r.given_up_rows >= 0 ? r.given_up_rows : r.given_up, r.files_sent,
               qvlive_bytes_text(r.bytes_sent).c_str(), qvlive_rate_text(r.rate_bytes).c_str(),
               qvlive_duration_text(r.eta).c_str());
    }
    // The heading waits for the first job in range, so no empty Jobs section appears.
    bool header = false;
    for (const qvlive_job& j : s.jobs) {
        if (!in_range(j, first, last)) continue;
        if (!header) printf("\nJobs\n");
        header = true;
        printf("%6lld  %s  %s\n        %s\n", j.job, pair_text(j.link, j.receiver).c_str(),
               tail(shown(j.path), kPathWidth).c_str(), job_line(j).c_str());
    }
    fflush(stdout);
}

// Lines for a log: each job of the range, and a receiver whenever its
// state changes.
void write_lines(const qvlive_snapshot& s, long first, long last, std::set<std::string>* states) {
    const std::string now = clock_text(s.at);
    std::set<std::string> current;
    for (const qvlive_receiver& r : s.receivers) {
        // The cause is part of the text compared, so a new failure in an unchanged state is
        // written too.
        std::string state = qvlive_key(r.link, r.receiver) + "|" + r.state + "|" + r.cause;
        current.insert(state);
        if (!states->count(state))
            printf("%s  %s  %s%s%s\n", now.c_str(), pair_text(r.link, r.receiver).c_str(), shown(r.state).c_str(),
                   r.cause.empty() ? "" : ": ", shown(r.cause).c_str());
    }
    // Only the last round is remembered, so a receiver that leaves a state and later returns to it
    // gets a line again.
    states->swap(current);
    for (const qvlive_job& j : s.jobs)
        if (in_range(j, first, last))
            printf("%s  job %lld  %s  %s\n", now.c_str(), j.job, pair_text(j.link, j.receiver).c_str(),
                   job_line(j).c_str());
    fflush(stdout);
}

// Also true when the snapshot holds no job of the range: jobs no longer listed count as ended.
bool range_ended(const qvlive_snapshot& s, long first, long last) {
    for (const qvlive_job& j : s.jobs)
        if (in_range(j, first, last) && !j.ended) return false;
    return true;
}

}  // namespace

int qvstat_watch(const qvcli_opts* opts, double seconds, long first, long last) {
    const bool screen = isatty(STDOUT_FILENO) == 1;
    // Both bounds are needed; with only one, the range is dropped and the watch runs until a fetch
    // fails.
    const bool ranged = first >= 0 && last >= 0;
    if (!ranged) first = last = -1;
    qvlive_history history;
    std::set<std::string> states;
    for (;;) {
        qvlive_snapshot s;
        std::string error;
        if (qvlive_fetch_all(opts, &s, &error) != 0) {
            printf("qvstat: the engine on %s:%d went away (%s)\n", shown(opts->source).c_str(), opts->port,
                   shown(error).c_str());
            fflush(stdout);
            return -1;
        }
        history.add(&s);
        if (screen)
            draw_screen(opts, s, seconds, first, last);
        else
            write_lines(s, first, last, &states);
        // Checked after printing, so the final state of the jobs is shown before the watch ends.
        if (ranged && range_ended(s, first, last)) return 0;
        qv_sleep(seconds);
    }
}
