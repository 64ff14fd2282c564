// qvweb: the engine seen live in a web browser. One poller asks the engine
// for its live report every few seconds (whatever number of pages are
// open) and keeps the samples for the charts; an HTTP server serves the
// page, the same data as JSON under /api/, and Prometheus metrics under
// /metrics. Actions (pausing and resuming receivers, pausing, resuming and
// cancelling jobs) exist only when switched on, and only for a browser
// that signed in with the engine's control password.
//
// The program's parts: qvweb.cpp (options, start), qvweb_settings.cpp (the
// settings, shared with qvgui), qvweb_poll.cpp (the
// poller), qvweb_json.cpp (the /api/ documents), qvweb_metrics.cpp (the
// /metrics text), qvweb_http.cpp (the server, sessions and actions) and
// the page itself (qvweb_page.html, .css, .js, built into the program).
#pragma once

#include <mutex>
#include <string>

#include "tools/qvcli.h"
#include "tools/qvlive.h"

// What the program was told, fixed once it runs.
struct qvweb_settings {
    std::string address;   // -a, QV_WEB_ADDRESS / "webaddress": 127.0.0.1
    int port = 9080;       // -P, QV_WEB_PORT / "webport"
    int poll_seconds = 5;  // -i, QV_WEB_POLL / "webpoll": how often the engine is asked
    bool actions = false;  // -A, QV_WEB_ACTIONS / "webactions": the page may steer the engine
    std::string chartjs;   // QV_WEB_CHARTJS: the chart library the page loads
    qvcli_opts engine;     // how to reach and log in to the engine
};

// The settings as the environment and the registry give them (the
// defaults above where they say nothing), and the connection options with
// nothing given yet. qvweb and qvgui read them alike (qvweb_settings.cpp,
// in the tools' library).
void qvweb_settings_read(qvweb_settings* s);
// The host part of the page's address for a browser on this host: the
// address, in brackets when it is IPv6; 127.0.0.1 or [::1] for an address
// that means every interface.
std::string qvweb_url_host(const std::string& address);
// 1 when the address is a loopback address or "localhost".
int qvweb_loopback(const std::string& address);

// What the poller knows. Every field is guarded by `lock`.
struct qvweb_state {
    std::mutex lock;
    bool up = false;         // the last report came
    double asked_at = 0;     // the last time the engine was asked
    double seen_at = 0;      // the last time a report came
    std::string error;       // why the last ask failed
    qvlive_snapshot snap;    // the last report, with rates and ETAs
    qvlive_history history;  // the charts' samples
};

// The one conversation with the engine at a time: logins choose the
// process's key-file pair, so the poller and the actions take turns.
std::mutex& qvweb_engine_lock(void);

// The poller: asks the engine now and then every poll period (less often
// while it does not answer) until the process ends. Runs on a thread of
// its own, started by qvweb_serve once the address is bound.
void qvweb_poll_forever(const qvweb_settings* settings, qvweb_state* state);
// One ask, for the first answer before the server starts and for tests of
// the parts. 0 when a report came.
int qvweb_poll_once(const qvweb_settings* settings, qvweb_state* state);

// The /api/ documents, from the state (whose lock the caller holds).
std::string qvweb_json_status(const qvweb_settings* settings, const qvweb_state* state);
std::string qvweb_json_part(const qvweb_settings* settings, const qvweb_state* state, const char* part);
std::string qvweb_json_history(const qvweb_state* state);

// The Prometheus text exposition of the state (whose lock the caller
// holds).
std::string qvweb_metrics_text(const qvweb_settings* settings, const qvweb_state* state);

// Binds the address, starts the poller and serves until the process
// ends. -1 when the address cannot be bound (logged).
int qvweb_serve(const qvweb_settings* settings, qvweb_state* state);
