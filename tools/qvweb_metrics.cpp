// The /metrics text of qvweb: the Prometheus text exposition format
// (version 0.0.4). Every family has its HELP and TYPE lines and all its
// samples together; per-receiver families carry the labels link and
// receiver. While the engine does not answer only the engine's own
// families are written, so that no stale figure passes for a fresh one.
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "tools/qvweb.h"

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string label(const std::string& v) {
    // An unescaped quote would end the label value early and a raw line feed would cut the sample
    // line in two. The text a"b\c becomes a\"b\\c.
    std::string out;
    // One pass over the input, so a backslash added for a quote is not escaped again. Bytes of
    // multi-byte UTF-8 characters match none of the three cases and pass unchanged.
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string value(double v) {
    // The format spells these NaN, +Inf and -Inf, while printf would write nan and inf, so they
    // are handled before any formatting.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Whole numbers below 1e15 are written in plain digits, as 1048576, which doubles hold exactly
    // at that size. Other values get 17 significant digits, enough to read the same double back:
    // 0.5 stays 0.5, but 0.1 becomes 0.10000000000000001. Both forms fit the buffer with room to
    // spare.
    char buf[64];
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        snprintf(buf, sizeof buf, "%.0f", v);
    else
        snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Gathers the text in call order and checks nothing: the caller must call family() first and then
// write that family's samples before opening the next one.
class Writer {
  public:
    // Name and help go in unescaped, so they must hold no line feed or backslash; the literals
    // used below keep to that.
    void family(const char* name, const char* type, const char* help) {
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // Labels come already joined and escaped, without braces. When they are empty the braces are
    // left out too, as in "qvcdist_engine_up 1".
    void sample(const std::string& name, const std::string& labels, double v) {
        out_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value(v) + "\n";
    }
    std::string text() const { return out_; }

  private:
    std::string out_;
};

// Returned without braces so that callers can append a further label, such as state, cause or le.
std::string pair_labels(const std::string& link, const std::string& receiver) {
    return "link=\"" + label(link) + "\",receiver=\"" + label(receiver) + "\"";
}

// One row of the per-receiver table. Counters use it as well as gauges; the type field decides
// what the TYPE line says.
struct Gauge {
    const char* name;
    const char* type;
    const char* help;
    // Reads the figure from one receiver; a negative result means that no sample is written for
    // it.
    std::function<double(const qvlive_receiver&)> get;
};

// A receiver whose state is not in this list gets 0 for all four samples.
const char* const kStates[] = {"running", "paused", "failing", "down"};

}  // namespace

// Reads the state without locking it, so a caller running beside the poller must hold state->lock
// for the whole call.
std::string qvweb_metrics_text(const qvweb_settings*, const qvweb_state* state) {
    Writer w;
    w.family("qvcdist_engine_up", "gauge", "1 when the engine answered qvweb's last ask, else 0.");
    w.sample("qvcdist_engine_up", "", state->up ? 1 : 0);
    w.family("qvcdist_engine_last_report_timestamp_seconds", "gauge",
             "When the engine's last live report came, in seconds since the epoch (0: never).");
    // Written before the check below, so it is there during an outage too; a failed poll does not
    // touch seen_at, and its age shows how long the engine has been silent.
    w.sample("qvcdist_engine_last_report_timestamp_seconds", "", state->seen_at);
    // The last good snapshot stays in the state after a failed poll, so without this return its
    // figures would be exported as current.
    if (!state->up) return w.text();

    const auto& receivers = state->snap.receivers;
    // To add a per-receiver family, add a row here; the loop below does the rest. The paused row
    // turns a text into 1 or 0, so it gives a sample for every receiver.
    const Gauge per_receiver[] = {
        {"qvcdist_rows_pending", "gauge", "Journal rows waiting to be sent to the receiver.",
         [](const qvlive_receiver& r) { return r.pending; }},
        {"qvcdist_rows_in_transit", "gauge", "Journal rows that sender runs are carrying to the receiver now.",
         [](const qvlive_receiver& r) { return r.in_transit; }},
        {"qvcdist_rows_failing", "gauge", "Journal rows that failed at least once and wait for another try.",
         [](const qvlive_receiver& r) { return r.failing; }},
        {"qvcdist_rows_given_up_total", "counter",
         "Journal rows given up (unreadable, or after too many failures) since the engine started.",
         [](const qvlive_receiver& r) { return r.given_up; }},
        {"qvcdist_rows_given_up", "gauge", "Rows given up that wait to be queued again (qvjob -G).",
         [](const qvlive_receiver& r) { return r.given_up_rows; }},
        {"qvcdist_send_queue_batches", "gauge", "Batches read from the journal and waiting for a transfer worker.",
         [](const qvlive_receiver& r) { return r.queued_batches; }},
        {"qvcdist_receiver_paused", "gauge", "1 while the receiver is paused.",
         [](const qvlive_receiver& r) { return r.state == "paused" ? 1.0 : 0.0; }},
        {"qvcdist_files_sent_total", "counter", "Files (and other entries) sent to the receiver.",
         [](const qvlive_receiver& r) { return r.files_sent; }},
        {"qvcdist_sent_bytes_total", "counter", "Bytes sent to the receiver.",
         [](const qvlive_receiver& r) { return r.bytes_sent; }},
        {"qvcdist_sender_runs_total", "counter", "Sender runs for the receiver.",
         [](const qvlive_receiver& r) { return r.runs; }},
        {"qvcdist_files_transferred_total", "counter",
         "Files whose data went out to the receiver, counted while sender runs go on (also files that fail later).",
         [](const qvlive_receiver& r) { return r.files_out; }},
        {"qvcdist_transferred_bytes_total", "counter",
         "Plain bytes of file data that went out to the receiver, counted while sender runs go on.",
         [](const qvlive_receiver& r) { return r.bytes_out; }},
    };
    // A figure below 0 is one the engine does not tell.
    for (const Gauge& g : per_receiver) {
        // Families are the outer loop and receivers the inner one, which keeps the samples of a
        // family together. The header is written even when no receiver has a figure to show.
        w.family(g.name, g.type, g.help);
        for (const auto& r : receivers)
            if (g.get(r) >= 0) w.sample(g.name, pair_labels(r.link, r.receiver), g.get(r));
    }

    // Each receiver gets one sample per state, so a change shows as one series falling to 0 and
    // another rising to 1. A paused receiver gives running 0, paused 1, failing 0, down 0.
    w.family("qvcdist_receiver_state", "gauge",
             "1 for the receiver's state (running, paused, failing or down), 0 for the others.");
    for (const auto& r : receivers)
        for (const char* s : kStates)
            w.sample("qvcdist_receiver_state", pair_labels(r.link, r.receiver) + ",state=\"" + s + "\"",
                     r.state == s ? 1 : 0);

    // An empty cause is written as "unknown", because Prometheus treats an empty label value as a
    // missing label.
    w.family("qvcdist_failures_total", "counter", "Failed tries of files for the receiver, by cause.");
    for (const auto& c : state->snap.causes)
        w.sample("qvcdist_failures_total",
                 pair_labels(c.link, c.receiver) + ",cause=\"" + label(c.cause.empty() ? "unknown" : c.cause) + "\"",
                 c.files);

    w.family("qvcdist_jobs_active", "gauge", "Jobs with rows left for the receiver.");
    // Going by receivers rather than by jobs gives a receiver without jobs a sample of 0 instead
    // of none. With three jobs for it, one of them ended, the sample is 2.
    for (const auto& r : receivers) {
        double active = 0;
        for (const auto& j : state->snap.jobs)
            if (j.link == r.link && j.receiver == r.receiver && !j.ended) active++;
        w.sample("qvcdist_jobs_active", pair_labels(r.link, r.receiver), active);
    }

    w.family("qvcdist_sender_run_duration_seconds", "histogram", "How long sender runs for the receiver took.");
    // Histogram buckets must be cumulative, each counting all runs up to its bound. The counts are
    // passed on as they come and not summed here, so run_times has to hold them that way, with
    // bounds in seconds.
    for (const auto& t : state->snap.run_times) {
        const std::string labels = pair_labels(t.link, t.receiver);
        for (const auto& b : t.le)
            w.sample("qvcdist_sender_run_duration_seconds_bucket", labels + ",le=\"" + value(b.first) + "\"", b.second);
        // The format wants the +Inf bucket to equal the _count sample, so both are taken from
        // t.runs.
        w.sample("qvcdist_sender_run_duration_seconds_bucket", labels + ",le=\"+Inf\"", t.runs);
        w.sample("qvcdist_sender_run_duration_seconds_sum", labels, t.seconds);
        w.sample("qvcdist_sender_run_duration_seconds_count", labels, t.runs);
    }
    // Every line added by the writer ends in a line feed, the last one included, as the format
    // requires.
    return w.text();
}
