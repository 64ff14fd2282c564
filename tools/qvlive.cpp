/*
 * Asks the engine for its live report, turns the report's tables into a snapshot and works out
 * rates, ETAs and chart points from successive snapshots. qvlive_fetch hands the reply to
 * qvlive_parse, which finds tables by title and cells by heading, so their order in the report
 * does not matter. qvlive_fetch_all does this for each link and receiver pair and merges the
 * results by key. The derived fields keep their defaults until the snapshot goes through
 * qvlive_history::add, which holds the samples between calls and needs snapshots in order of time.
 * The text functions at the end only format numbers.
 */
#include "tools/qvlive.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/qv_time.h"
#include "tools/qvcli.h"
#include "transport/qv_conn.h"
#include "transport/qv_transmsg.h"
#include "transport/qvparse_xml_reply.h"

namespace {

// The cells of one row by column heading; a column the report does not
// have reads "" (an older engine), one it has more of is ignored.
class Row {
  public:
    Row(const qv_xml_table& t, const std::vector<std::string>& cells) : t_(t), cells_(cells) {}
    std::string text(const char* column) const {
        // The second bound covers a row with fewer cells than the table has headings: its lacking
        // cells count as lacking columns.
        for (size_t i = 0; i < t_.columns.size() && i < cells_.size(); ++i)
            if (t_.columns[i] == column) return cells_[i];
        return "";
    }
    // Tells a lacking column from an empty cell, which text cannot do as it returns "" for both.
    bool has(const char* column) const {
        for (size_t i = 0; i < t_.columns.size() && i < cells_.size(); ++i)
            if (t_.columns[i] == column) return true;
        return false;
    }
    // The number in the column; `missing` when the report has no such column.
    double number(const char* column, double missing = 0) const {
        // `missing` stands for a lacking column only. A column that is there with an empty or
        // unreadable cell gives 0, so "files out" reads -1 in the first case and 0 in the second.
        if (!has(column)) return missing;
        std::string s = text(column);
        char* end = nullptr;
        double v = strtod(s.c_str(), &end);
        // end stays at the start when strtod finds no number. strtod also accepts "inf" and "nan",
        // which would spoil the sums later on, so they become 0.
        return end != s.c_str() && std::isfinite(v) ? v : 0;
    }

  private:
    // References, not copies: a Row must not outlive the table and the row it was made from.
    const qv_xml_table& t_;
    const std::vector<std::string>& cells_;
};

// The result points into the vector and holds only as long as that is left unchanged. Null when no
// table has the title.
const qv_xml_table* find_table(const std::vector<qv_xml_table>& tables, const char* title) {
    for (const qv_xml_table& t : tables)
        if (t.title == title) return &t;
    return nullptr;
}

template <typename F>
void each_row(const std::vector<qv_xml_table>& tables, const char* title, F fn) {
    // A table the report lacks counts as one without rows, so the list it would fill just stays
    // empty.
    const qv_xml_table* t = find_table(tables, title);
    if (!t) return;
    for (const auto& cells : t->rows) fn(Row(*t, cells));
}

qvlive_receiver receiver_of(const Row& r) {
    qvlive_receiver x;
    x.link = r.text("link");
    x.sender = r.text("sender");
    x.receiver = r.text("receiver");
    x.storepath = r.text("storepath");
    x.state = r.text("state");
    x.cause = r.text("cause");
    x.pending = r.number("pending");
    x.in_transit = r.number("in transit");
    x.queued_batches = r.number("queued batches");
    x.failing = r.number("failing");
    x.given_up = r.number("given up");
    x.files_sent = r.number("files sent");
    x.bytes_sent = r.number("bytes sent");
    x.runs = r.number("runs");
    x.runs_with_failures = r.number("runs with failures");
    x.failed_files = r.number("failed files");
    // Yes-or-no columns come as numbers; above 0 means yes.
    x.sending = r.number("sending") > 0;
    x.last_start = r.number("last start");
    x.last_end = r.number("last end");
    x.last_success = r.number("last success");
    x.last_failure = r.number("last failure");
    x.last_bps = r.number("last bps");
    x.run_seconds = r.number("run seconds");
    // -1 keeps "not told" apart from a true count of 0; qvlive_history::add falls back on
    // files_sent and bytes_sent when it sees a negative count.
    x.files_out = r.number("files out", -1);
    x.bytes_out = r.number("bytes out", -1);
    x.given_up_rows = r.number("given up rows", -1);
    return x;
}

qvlive_job job_of(const Row& r) {
    qvlive_job j;
    j.job = static_cast<long long>(r.number("job"));
    j.link = r.text("link");
    j.receiver = r.text("receiver");
    j.path = r.text("path");
    j.started = r.number("started");
    j.last = r.number("last");
    j.pending = r.number("pending");
    j.in_transit = r.number("in transit");
    j.files_sent = r.number("files sent");
    j.failed_files = r.number("failed files");
    j.bytes_sent = r.number("bytes sent");
    j.runs = r.number("runs");
    j.finished = r.number("finished") > 0;
    j.paused = r.number("paused");
    j.files_out = r.number("files out", -1);
    j.bytes_out = r.number("bytes out", -1);
    return j;
}

// Takes the table itself and not just a Row, because the histogram's bounds are in the headings
// and have to be walked.
qvlive_run_times run_times_of(const qv_xml_table& t, const std::vector<std::string>& cells) {
    Row r(t, cells);
    qvlive_run_times x;
    x.link = r.text("link");
    x.receiver = r.text("receiver");
    x.runs = r.number("runs");
    x.seconds = r.number("seconds");
    for (size_t i = 0; i < t.columns.size() && i < cells.size(); ++i) {
        const std::string& c = t.columns[i];
        // The bound is the number after the three characters "le ": a heading "le 2.5" over a cell
        // 4 adds {2.5, 4}. The pairs keep the order of the columns.
        if (c.compare(0, 3, "le ") == 0) x.le.push_back({strtod(c.c_str() + 3, nullptr), r.number(c.c_str())});
    }
    return x;
}

// The job number alone is not enough: the same job can have a row for more than one link receiver.
// Job 7 of link a and receiver b gives "7|a|b".
std::string job_key(const qvlive_job& j) { return std::to_string(j.job) + "|" + qvlive_key(j.link, j.receiver); }

// Divides by step until the value fits or the last unit is reached: 1536 with step 1024 becomes
// "1.5 KiB", while 512 stays "512 B", without a decimal. count must be the length of units, as it
// keeps u inside the array.
std::string with_unit(double v, const char* const units[], int count, double step) {
    int u = 0;
    while (std::fabs(v) >= step && u < count - 1) {
        v /= step;
        ++u;
    }
    char buf[64];
    snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return buf;
}

}  // namespace

std::string qvlive_key(const std::string& link, const std::string& receiver) { return link + "|" + receiver; }

int qvlive_parse(const std::string& report, qvlive_snapshot* out, std::string* error) {
    *out = qvlive_snapshot();
    // Set before the text is looked at, so an empty snapshot has its time too. It is this host's
    // clock, not a time from the report.
    out->at = qv_now();
    // The lengths given to compare must equal those of the literals beside them, 5 and 29; change
    // both together. A report that nothing matched returns 0 with empty lists.
    if (report.compare(0, 5, "<?xml") != 0) {
        // The engine's word that nothing matched.
        if (report.compare(0, 29, "No statistics are available f") == 0) return 0;
        *error = "the engine sent no live report: " + report.substr(0, 200);
        return -1;
    }
    std::vector<qv_xml_table> tables;
    // "Live receivers" is the one table a report must have. The others may be lacking and leave
    // their lists empty.
    if (qv_xml_tables_parse(report.c_str(), report.size(), &tables) != 0 || !find_table(tables, "Live receivers")) {
        *error = "the engine's live report could not be read";
        return -1;
    }
    each_row(tables, "Live receivers", [&](const Row& r) { out->receivers.push_back(receiver_of(r)); });
    each_row(tables, "Live jobs", [&](const Row& r) { out->jobs.push_back(job_of(r)); });
    each_row(tables, "Recent failures", [&](const Row& r) {
        qvlive_failure f;
        f.time = r.number("time");
        f.link = r.text("link");
        f.receiver = r.text("receiver");
        f.job = static_cast<long long>(r.number("job"));
        f.files = r.number("failed files");
        f.cause = r.text("cause");
        out->failures.push_back(f);
    });
    each_row(tables, "Failure causes", [&](const Row& r) {
        qvlive_cause c;
        c.link = r.text("link");
        c.receiver = r.text("receiver");
        c.cause = r.text("cause");
        c.files = r.number("failed files");
        out->causes.push_back(c);
    });
    // Looked up by hand instead of through each_row, since run_times_of needs the table's headings
    // and a Row keeps them private.
    if (const qv_xml_table* t = find_table(tables, "Run durations"))
        for (const auto& cells : t->rows) out->run_times.push_back(run_times_of(*t, cells));
    return 0;
}

// The caller's *out is left as it was when the login or the request fails; once there is a reply,
// qvlive_parse resets it.
int qvlive_fetch(const qvcli_opts* opts, const char* link, const char* receiver, qvlive_snapshot* out,
                 std::string* error) {
    std::string why;
    qv_conn* c = qvcli_open(opts, link, receiver, &why);
    if (!c) {
        *error = "no login at the engine on " + std::string(opts->source) + ":" + std::to_string(opts->port) +
                 (why.empty() ? "" : ": " + why);
        return -1;
    }
    std::string reply;
    // reply receives the report or, when rc is not 0, the text that goes into *error. The
    // connection is freed right after, ahead of both ways out.
    int rc = qvcli_ask(c, QV_MSG_LIVE_STATUS, std::string(link) + "|" + receiver, &reply);
    qv_conn_free(c);
    if (rc != 0) {
        *error = rc < 0 ? "the engine gave no live report: " + reply : "the engine refused the live report: " + reply;
        return -1;
    }
    return qvlive_parse(reply, out, error);
}

int qvlive_fetch_all(const qvcli_opts* opts, qvlive_snapshot* out, std::string* error) {
    *out = qvlive_snapshot();
    // One time for the merged snapshot, taken before the first login; the times of the single
    // snapshots are dropped.
    out->at = qv_now();
    // One set serves all five lists; the letter before the bar keeps their keys apart, so a
    // receiver and a run-times entry with the same link and receiver do not shut each other out.
    std::set<std::string> seen;
    for (const std::string& link : opts->links) {
        for (const std::string& rcv : opts->receivers) {
            qvlive_snapshot one;
            // One pair that fails ends the whole fetch. *out then holds what earlier pairs gave,
            // so its content counts only when the result is 0.
            if (qvlive_fetch(opts, link.c_str(), rcv.c_str(), &one, error) != 0) return -1;
            // insert tells whether the key is new, so the row of the first pair that matched is
            // the one kept.
            for (auto& r : one.receivers)
                if (seen.insert("r|" + qvlive_key(r.link, r.receiver)).second) out->receivers.push_back(r);
            for (auto& j : one.jobs)
                if (seen.insert("j|" + job_key(j)).second) out->jobs.push_back(j);
            for (auto& t : one.run_times)
                if (seen.insert("t|" + qvlive_key(t.link, t.receiver)).second) out->run_times.push_back(t);
            // The cause is part of the key because a link receiver has a row for each of its
            // causes.
            for (auto& c : one.causes)
                if (seen.insert("c|" + qvlive_key(c.link, c.receiver) + "|" + c.cause).second) out->causes.push_back(c);
            for (auto& f : one.failures)
                if (seen.insert("f|" + std::to_string(f.time) + "|" + std::to_string(f.job) + "|" +
                                qvlive_key(f.link, f.receiver))
                        .second)
                    out->failures.push_back(f);
        }
    }
    // Each pair's failures were appended behind the last pair's, so the whole list needs sorting.
    // The stable sort leaves failures of the same time in the order they came.
    std::stable_sort(out->failures.begin(), out->failures.end(),
                     [](const qvlive_failure& a, const qvlive_failure& b) { return a.time > b.time; });
    return 0;
}

qvlive_history::qvlive_history(double span_seconds, double window_seconds)
    : span_(span_seconds), window_(window_seconds) {}

// Divides how far the counters moved by the time between the oldest kept sample and this one. With
// a window of 60, samples at 30 and 90 and files going from 100 to 220, that is 120 / 60 = 2 files
// a second.
std::pair<double, double> qvlive_history::rate(track* t, double at, double files, double bytes) {
    auto& s = t->samples;
    if (!s.empty() && (files < s.back().files || bytes < s.back().bytes || at <= s.back().at)) {
        // A snapshot no newer than the last sample is not stored, which keeps the times in the
        // deque strictly rising.
        if (at <= s.back().at) return {0, 0};
        s.clear();  // a counter went back: the engine started again
    }
    s.push_back({at, files, bytes});
    // Keep the newest sample at or before the window's start, so that the
    // window is covered whole once there are samples enough.
    while (s.size() > 2 && s[1].at <= at - window_) s.pop_front();
    const sample& from = s.front();
    const double dt = at - from.at;
    // The first sample, also the first after a restart of the counters, is its own starting point:
    // there is no rate yet, and dividing by 0 must be avoided.
    if (dt <= 0) return {0, 0};
    return {(files - from.files) / dt, (bytes - from.bytes) / dt};
}

// Changes the snapshot in place; its raw counters are only read.
void qvlive_history::add(qvlive_snapshot* snap) {
    const double at = snap->at;
    for (qvlive_receiver& r : snap->receivers) {
        // Creates the track on first sight. Unlike jobs, receivers are not dropped when a report
        // lacks them, so their charts remain.
        track& t = receivers_[qvlive_key(r.link, r.receiver)];
        std::pair<double, double> v =
            rate(&t, at, r.files_out < 0 ? r.files_sent : r.files_out, r.bytes_out < 0 ? r.bytes_sent : r.bytes_out);
        r.rate_files = v.first;
        r.rate_bytes = v.second;
        const double backlog = r.pending + r.in_transit;
        // The empty backlog is tested first, so an idle receiver reads 0 and not unknown. 120 rows
        // at 2 files a second give 60; a backlog with no rate gives -1.
        r.eta = backlog == 0 ? 0 : r.rate_files > 0 ? backlog / r.rate_files : -1;
        t.points.push_back({at, r.rate_bytes, backlog});
        while (!t.points.empty() && t.points.front().at < at - span_) t.points.pop_front();
    }
    // Collects the tracks of the jobs in this snapshot; what is left behind in jobs_ goes away
    // with the swap at the end, so ended jobs do not pile up.
    std::map<std::string, track> seen;
    for (qvlive_job& j : snap->jobs) {
        const std::string key = job_key(j);
        auto it = jobs_.find(key);
        track t = it == jobs_.end() ? track() : std::move(it->second);
        std::pair<double, double> v =
            rate(&t, at, j.files_out < 0 ? j.files_sent : j.files_out, j.bytes_out < 0 ? j.bytes_sent : j.bytes_out);
        j.rate_files = v.first;
        j.rate_bytes = v.second;
        const double left = j.pending + j.in_transit;
        j.ended = left == 0;
        // 30 files sent with 10 left give 0.75. The case of nothing left is taken apart because a
        // job that sent nothing would divide 0 by 0.
        j.progress = left == 0 ? 1 : j.files_sent / (j.files_sent + left);
        j.eta = left == 0 ? 0 : j.rate_files > 0 ? left / j.rate_files : -1;
        seen[key] = std::move(t);
    }
    // Jobs that left the report leave the samples.
    jobs_.swap(seen);
}

// Returns a reference to the live points: the next add may change them, so a caller that needs
// them longer takes a copy.
const std::deque<qvlive_history::point>& qvlive_history::series(const std::string& key) const {
    // Static, so that the reference returned for an unknown key stays valid after the call.
    static const std::deque<point> none;
    auto it = receivers_.find(key);
    return it == receivers_.end() ? none : it->second.points;
}

std::string qvlive_bytes_text(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    return with_unit(bytes, units, 6, 1024);
}

std::string qvlive_rate_text(double bytes_per_second) {
    static const char* const units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s"};
    return with_unit(bytes_per_second, units, 5, 1024);
}

std::string qvlive_duration_text(double seconds) {
    // Catches the -1 of an unknown ETA. The second test is needed for NaN, which is not below 0,
    // and for infinity, which has no whole number to convert to.
    if (seconds < 0 || !std::isfinite(seconds)) return "-";
    // Adding a half rounds to the nearest second before splitting, so 59.6 reads "0:01:00" and not
    // "0:00:60".
    long long s = static_cast<long long>(seconds + 0.5);
    char buf[64];
    // From a full day on the days stand in front and the hours get two digits: 90061 seconds read
    // "1d 01:01:01".
    if (s >= 86400)
        snprintf(buf, sizeof buf, "%lldd %02lld:%02lld:%02lld", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60);
    else
        snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}
