// The /api/ documents of qvweb (their fields are listed in the README).
// Counts are whole numbers, rates numbers per second, times seconds since
// the epoch; a time that never came and an ETA that cannot be told are
// null. Texts from the engine are carried as they are: the page shows
// them as text, never as markup.
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/qvweb.h"

using nlohmann::json;

namespace {

json count(double v) { return static_cast<long long>(std::llround(v)); }
// Zero and negative times become null, so a reader cannot take them for a moment in 1970.
json when(double t) { return t > 0 ? json(count(t)) : json(nullptr); }
// Keeps three decimals: 12.34567 becomes 12.346, and a rate under 0.0005 becomes 0. The result
// stays a floating number, so 5 is written as 5.0.
json per_second(double v) { return std::round(v * 1000) / 1000; }
// Unlike in when(), zero is a real answer here (nothing left to wait for) and is written as 0; a
// negative value gives null.
json eta(double seconds) { return seconds < 0 ? json(nullptr) : count(seconds); }
// A counter the engine may not tell (below 0 then): null.
json told(double v) { return v < 0 ? json(nullptr) : count(v); }

// The list of name and value pairs becomes a JSON object, whose keys come out sorted by name, not
// in the order written here. Fields wrapped in told() may be null, so a reader must handle that;
// those wrapped in count() are numbers even when negative. The last run's speed is rounded to a
// whole number, unlike the two rates.
json receiver_json(const qvlive_receiver& r) {
    return {
        {"link", r.link},
        {"sender", r.sender},
        {"receiver", r.receiver},
        {"storepath", r.storepath},
        {"state", r.state},
        {"cause", r.cause},
        {"sending", r.sending},
        {"pending", count(r.pending)},
        {"in_transit", count(r.in_transit)},
        {"queued_batches", count(r.queued_batches)},
        {"failing", count(r.failing)},
        {"given_up", count(r.given_up)},
        {"given_up_rows", told(r.given_up_rows)},
        {"files_sent", count(r.files_sent)},
        {"bytes_sent", count(r.bytes_sent)},
        {"runs", count(r.runs)},
        {"runs_with_failures", count(r.runs_with_failures)},
        {"failed_files", count(r.failed_files)},
        {"files_out", told(r.files_out)},
        {"bytes_out", told(r.bytes_out)},
        {"rate_files", per_second(r.rate_files)},
        {"rate_bytes", per_second(r.rate_bytes)},
        {"eta_seconds", eta(r.eta)},
        {"last_start", when(r.last_start)},
        {"last_end", when(r.last_end)},
        {"last_success", when(r.last_success)},
        {"last_failure", when(r.last_failure)},
        {"last_run_bytes_per_second", count(r.last_bps)},
    };
}

// Progress keeps four decimals: 0.123456 becomes 0.1235. The field paused goes through count() and
// is a number, while ended and finished are passed on as they stand.
json job_json(const qvlive_job& j) {
    return {
        {"job", j.job},
        {"link", j.link},
        {"receiver", j.receiver},
        {"path", j.path},
        {"started", when(j.started)},
        {"last", when(j.last)},
        {"pending", count(j.pending)},
        {"in_transit", count(j.in_transit)},
        {"files_sent", count(j.files_sent)},
        {"failed_files", count(j.failed_files)},
        {"bytes_sent", count(j.bytes_sent)},
        {"runs", count(j.runs)},
        {"ended", j.ended},
        {"finished", j.finished},
        {"paused", count(j.paused)},
        {"files_out", told(j.files_out)},
        {"bytes_out", told(j.bytes_out)},
        {"progress", std::round(j.progress * 10000) / 10000},
        {"rate_files", per_second(j.rate_files)},
        {"rate_bytes", per_second(j.rate_bytes)},
        {"eta_seconds", eta(j.eta)},
    };
}

// The count is published as failed_files, the same key that part() uses for the causes.
json failure_json(const qvlive_failure& f) {
    return {{"time", when(f.time)},           {"link", f.link},  {"receiver", f.receiver}, {"job", f.job},
            {"failed_files", count(f.files)}, {"cause", f.cause}};
}

// Picks one list of the snapshot by name; a name that matches none gives an empty array, not an
// error. No lock is taken here, while qvweb_poll_once replaces the snapshot under state->lock, so
// callers that run beside the poller must hold that lock.
json part(const qvweb_state* state, const std::string& name) {
    // A default json value is null; starting from an array makes an empty list come out as [].
    json out = json::array();
    if (name == "receivers")
        for (const auto& r : state->snap.receivers) out.push_back(receiver_json(r));
    else if (name == "jobs")
        for (const auto& j : state->snap.jobs) out.push_back(job_json(j));
    else if (name == "failures")
        for (const auto& f : state->snap.failures) out.push_back(failure_json(f));
    else if (name == "causes")
        for (const auto& c : state->snap.causes)
            out.push_back(
                {{"link", c.link}, {"receiver", c.receiver}, {"cause", c.cause}, {"failed_files", count(c.files)}});
    return out;
}

// Names that are not UTF-8 never stop a document: such bytes become
// U+FFFD.
std::string text_of(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string qvweb_json_status(const qvweb_settings* settings, const qvweb_state* state) {
    // A failed poll changes up, asked_at and error but leaves seen_at and the snapshot alone. The
    // lists below may therefore be old, and up and seen_at let the page tell.
    json engine = {
        {"host", settings->engine.source},        {"port", settings->engine.port},   {"up", state->up},
        {"asked_at", when(state->asked_at)},      {"seen_at", when(state->seen_at)}, {"error", state->error},
        {"poll_seconds", settings->poll_seconds},
    };
    json doc = {{"engine", engine},
                {"actions", settings->actions},
                {"receivers", part(state, "receivers")},
                {"jobs", part(state, "jobs")},
                {"failures", part(state, "failures")},
                {"causes", part(state, "causes")}};
    return text_of(doc);
}

// The name becomes a std::string on the way to part(), so it must not be null.
std::string qvweb_json_part(const qvweb_settings*, const qvweb_state* state, const char* name) {
    return text_of(part(state, name));
}

// The receivers of the current snapshot decide which series appear; one that has left the snapshot
// gets none, whatever the history holds.
std::string qvweb_json_history(const qvweb_state* state) {
    json series = json::array();
    for (const auto& r : state->snap.receivers) {
        json points = json::array();
        // A point is an array read by position: time, bytes per second, backlog. For example
        // 1000.4, 2.34567 and 7 give [1000, 2.346, 7]. Changing the order breaks readers of the
        // document.
        for (const auto& p : state->history.series(qvlive_key(r.link, r.receiver)))
            points.push_back({count(p.at), per_second(p.rate_bytes), count(p.backlog)});
        series.push_back({{"link", r.link}, {"receiver", r.receiver}, {"points", points}});
    }
    return text_of({{"span_seconds", count(state->history.span())}, {"series", series}});
}
