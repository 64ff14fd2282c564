// How a receiver answers: the back-off of its workers while runs fail for
// reasons of the receiver or the connection, the latest cause of a
// failure, and what tells a failure of the receiver from one of a file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/qv_log.h"
#include "core/qv_time.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "engine/qvremote.h"
#include "transport/qv_sockets.h"
#include "transport/qvxcfg.h"

namespace {

// Whether a connection to the receiver's data port can be opened now.
bool answers(const qvdist_receiver* rcv) {
    const char* host = rcv->cfg->hname;
    if (!host || !*host) return false;
    int fd = qv_tcp_client(host, rcv->cfg->port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

int qv_remote_receiver_state_error(int err) {
    switch (err) {
        case ENOSPC:
        case EDQUOT:
        case EROFS:
        case EIO:
        case ENOMEM:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case EAGAIN:
        case EINTR:
        case ESTALE:
        case ENOTCONN:
        case ETIMEDOUT:
        case ECONNRESET:
        case EPIPE:
        case ENODEV:
        case ENXIO:
            return 1;
        default:
            return 0;
    }
}

void qv_remote_note_failure(qvdist_receiver* rcv, const std::string& cause, bool unreachable) {
    int backoff;
    bool changed, first;
    {
        std::lock_guard<std::mutex> lock(rcv->mu);
        qv_rcv_health& h = rcv->health;
        first = h.backoff == 0;
        changed = h.cause != cause;
        // A run that started before the wait in force failed for the same
        // spell: the wait does not grow for it.
        if (first || qv_mono_now() >= h.retry_at) {
            h.backoff = first ? 1 : std::min(h.backoff * 2, qvdist_get_settings()->backoff_ceiling);
            h.retry_at = qv_mono_now() + h.backoff;
        }
        h.unreachable = unreachable;
        if (first) h.sick_since = static_cast<int64_t>(qv_now());
        h.cause = cause;
        h.cause_time = static_cast<int64_t>(qv_now());
        backoff = h.backoff;
    }
    // Once per change of cause, not once per run.
    if (first || changed)
        QV_LOG(QV_LOG_ERROR, "Receiver %s of link %s: %s; trying again in %d s, then less often while it lasts\n",
               rcv->name.c_str(), rcv->link->name.c_str(), cause.c_str(), backoff);
}

void qv_remote_note_row_cause(qvdist_receiver* rcv, const std::string& cause) {
    bool changed;
    {
        std::lock_guard<std::mutex> lock(rcv->mu);
        changed = rcv->health.cause != cause;
        rcv->health.cause = cause;
        rcv->health.cause_time = static_cast<int64_t>(qv_now());
    }
    if (changed)
        QV_LOG(QV_LOG_ERROR, "Receiver %s of link %s: %s\n", rcv->name.c_str(), rcv->link->name.c_str(), cause.c_str());
}

void qv_remote_note_success(qvdist_receiver* rcv) {
    int64_t since;
    {
        std::lock_guard<std::mutex> lock(rcv->mu);
        qv_rcv_health& h = rcv->health;
        if (h.backoff == 0) return;
        since = h.sick_since;
        h.backoff = 0;
        h.retry_at = 0;
        h.unreachable = false;
        h.sick_since = 0;
    }
    QV_LOG(QV_LOG_NOTICE, "Receiver %s of link %s answers again, after %lld s\n", rcv->name.c_str(),
           rcv->link->name.c_str(), static_cast<long long>(qv_now()) - static_cast<long long>(since));
}

void qv_remote_wait_healthy(qvdist_receiver* rcv) {
    for (;;) {
        qv_rcv_health h = rcv->health_copy();
        double left = h.retry_at - qv_mono_now();
        if (h.backoff == 0 || left <= 0 || qvdist_stopping()) return;
        // A receiver that could not be reached is tried again as soon as
        // its port answers.
        if (h.unreachable && answers(rcv)) {
            std::lock_guard<std::mutex> lock(rcv->mu);
            rcv->health.retry_at = 0;
            return;
        }
        if (qvdist_nap(left < 1 ? left : 1)) return;
    }
}
