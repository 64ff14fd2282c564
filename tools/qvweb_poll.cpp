// The poller of qvweb: the engine is asked by this thread alone, at its
// own pace, and the pages read what it found. While the engine does not
// answer, the asks come less often (twice the period each time, up to a
// minute), and the log says so once per change.
#include <algorithm>
#include <string>

#include "core/qv_log.h"
#include "core/qv_time.h"
#include "tools/qvweb.h"

namespace {

const double kMaxBackOff = 60;

int fetch(const qvcli_opts* opts, qvlive_snapshot* out, std::string* error) {
    std::lock_guard<std::mutex> talk(qvweb_engine_lock());
    return qvlive_fetch_all(opts, out, error);
}

}  // namespace

std::mutex& qvweb_engine_lock(void) {
    static std::mutex m;
    return m;
}

int qvweb_poll_once(const qvweb_settings* settings, qvweb_state* state) {
    qvlive_snapshot snap;
    std::string error;
    const double asked = qv_now();
    int rc = fetch(&settings->engine, &snap, &error);
    std::lock_guard<std::mutex> hold(state->lock);
    const bool was_up = state->up;
    const std::string was_error = state->error;
    state->asked_at = asked;
    if (rc == 0) {
        state->history.add(&snap);
        state->snap = std::move(snap);
        state->seen_at = state->snap.at;
        state->up = true;
        state->error.clear();
        if (!was_up)
            QV_LOG(QV_LOG_NOTICE, "The engine on %s:%d answers\n", settings->engine.source.c_str(),
                   settings->engine.port);
    } else {
        state->up = false;
        state->error = error;
        if (was_up || was_error != error)
            QV_LOG(QV_LOG_ERROR, "The engine on %s:%d does not answer: %s\n", settings->engine.source.c_str(),
                   settings->engine.port, error.c_str());
    }
    return rc;
}

void qvweb_poll_forever(const qvweb_settings* settings, qvweb_state* state) {
    double wait = settings->poll_seconds;
    for (;;) {
        bool answered = qvweb_poll_once(settings, state) == 0;
        wait =
            answered ? settings->poll_seconds : std::min(kMaxBackOff, std::max(wait * 2, 1.0 * settings->poll_seconds));
        qv_sleep(wait);
    }
}
