#include "transport/qv_msgstream.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/qv_log.h"
#include "core/qv_parallel.h"

namespace {

constexpr size_t kHeader = 64;
// A pack is sent once it holds this much: large enough for the files in it
// to share their compression, small enough for a batch of small files to
// keep several threads compressing.
constexpr size_t kPack = 1 << 20;
// The level is looked at again after this many seconds.
constexpr double kSpell = 0.1;
// A socket that still holds bytes it has not sent when a wait for the
// compressors ends kept its link busy all through the wait: nothing was
// written to it meanwhile. A few segments' worth, not one byte, so that a
// short tail left for the next segment does not count. (Bytes sent and not
// yet acknowledged do not count either: on a fast link with a round trip
// of a few milliseconds they are more than a pack whether the link is
// full or not.)
constexpr long kBusyBacklog = 8 << 10;
// A receiver whose window held the socket back for this share of a spell
// is what the packs wait for, not the link.
constexpr double kReceiverShare = 0.25;

double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

struct Pack {
    std::vector<unsigned char> plain;
    int level = 1;
    qv_msgstream_send send;  // set once it is encoded
    bool done = false;
};

}  // namespace

bool qv_msgstream_carries(int type) { return type == 124 || type == 695; }

int qv_msgstream_next_level(int level, int ceiling, const qv_msgstream_spell& spell) {
    if (ceiling < 1) ceiling = 1;
    // Waits of a few milliseconds in a spell say nothing either way.
    const double noise = kSpell / 20;
    const bool receiver = spell.receiver_held > noise && spell.receiver_held >= kReceiverShare * spell.seconds;
    const bool link = (spell.covered > noise && spell.covered > 2 * spell.compressing) ||
                      (spell.sending > noise && spell.sending > 2 * spell.compressing);
    if (link && !receiver)
        level++;
    else if (spell.compressing > noise && spell.compressing > 2 * (spell.sending + spell.covered))
        level--;
    return std::clamp(level, 1, ceiling);
}

// ---- Sending -----------------------------------------------------------------

struct qv_msgstream_out {
    qv_msgstream_encoder encode;
    int ceiling = 1;
    int level = 1;
    size_t most_in_flight = 2;
    std::shared_ptr<Pack> filling;  // sending thread only
    bool unflushed = false;
    // The current spell: seconds the sending thread waited for a pack to be
    // compressed (while the link ran dry, and while it still had bytes to
    // carry) and for the socket since it began; how long the receiver had
    // held the socket back when it began.
    double spell_start = 0, compressing = 0, covered = 0, sending = 0;
    qv_msgstream_probe probe;
    int64_t held_us = -1;

    std::mutex mu;  // guards what follows
    std::condition_variable cv;
    std::deque<std::shared_ptr<Pack>> flight;  // packs handed on and not yet sent, in order
    std::deque<std::shared_ptr<Pack>> todo;    // packs waiting for a thread
    std::vector<std::thread> threads;
    bool stopping = false;

    void work() {
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
            cv.wait(lk, [this] { return stopping || !todo.empty(); });
            if (stopping) return;
            std::shared_ptr<Pack> p = todo.front();
            todo.pop_front();
            lk.unlock();
            qv_msgstream_send send = encode(p->plain, p->level);
            lk.lock();
            p->send = std::move(send);
            p->done = true;
            cv.notify_all();
        }
    }

    void hand_on() {
        if (!filling) return;
        filling->level = level;
        std::lock_guard<std::mutex> lk(mu);
        flight.push_back(filling);
        if (threads.empty()) {
            filling->send = encode(filling->plain, filling->level);
            filling->done = true;
        } else {
            todo.push_back(filling);
            cv.notify_all();
        }
        filling.reset();
    }

    // Sends the packs that are ready, in order; with `all`, waits for each
    // until none is left, otherwise only while too many are in flight.
    int send_ready(bool all, int rate) {
        for (;;) {
            std::shared_ptr<Pack> p;
            {
                std::unique_lock<std::mutex> lk(mu);
                if (flight.empty()) return 0;
                if (!flight.front()->done) {
                    if (!all && flight.size() < most_in_flight) return 0;
                    double t0 = now_s();
                    cv.wait(lk, [this] { return flight.front()->done; });
                    // A wait the link spent carrying what it had cost
                    // nothing: it is the link's, not the compressors'.
                    const double waited = now_s() - t0;
                    if (probe && probe().unsent >= kBusyBacklog)
                        covered += waited;
                    else
                        compressing += waited;
                }
                p = flight.front();
                flight.pop_front();
            }
            if (!p->send) return -1;
            double t0 = now_s();
            int rc = p->send(rate);
            sending += now_s() - t0;
            if (rc != 0) return rc;
        }
    }

    void review() {
        double t = now_s();
        if (t - spell_start < kSpell) return;
        qv_msgstream_spell spell;
        spell.seconds = t - spell_start;
        spell.compressing = compressing;
        spell.sending = sending;
        spell.covered = covered;
        const int64_t held = probe ? probe().receiver_held_us : -1;
        if (held >= 0 && held_us >= 0 && held > held_us) spell.receiver_held = (double)(held - held_us) / 1e6;
        int next = qv_msgstream_next_level(level, ceiling, spell);
        if (next != level)
            QV_LOG(QV_LOG_PERF,
                   "Pack level %d -> %d (%.3f s: %.3f s compressing, %.3f s more while the link was busy, %.3f s "
                   "sending, %.3f s held by the receiver)\n",
                   level, next, spell.seconds, compressing, covered, sending, spell.receiver_held);
        level = next;
        spell_start = t;
        compressing = covered = sending = 0;
        held_us = held;
    }

    ~qv_msgstream_out() {
        {
            std::lock_guard<std::mutex> lk(mu);
            stopping = true;
        }
        cv.notify_all();
        for (std::thread& t : threads) t.join();
    }
};

qv_msgstream_out* qv_msgstream_out_new(int ceiling, int workers, qv_msgstream_encoder encode,
                                       qv_msgstream_probe probe) {
    qv_msgstream_out* s = new qv_msgstream_out;
    s->encode = std::move(encode);
    s->probe = std::move(probe);
    s->ceiling = std::clamp(ceiling, 1, 9);
    s->level = (s->ceiling + 1) / 2;
    if (workers <= 0) workers = std::clamp(qv_parallel_threads() - 1, 1, 8);
    for (int i = 0; i < workers; i++) {
        try {
            s->threads.emplace_back([s] { s->work(); });
        } catch (const std::system_error&) {
            break;  // fewer threads; without any, packs are compressed on the sending thread
        }
    }
    s->most_in_flight = 2 * s->threads.size() + 2;
    s->spell_start = now_s();
    if (s->probe) s->held_us = s->probe().receiver_held_us;
    return s;
}

void qv_msgstream_out_free(qv_msgstream_out* s) { delete s; }

int qv_msgstream_out_put(qv_msgstream_out* s, const unsigned char* wire, const unsigned char* data, size_t len,
                         int rate) {
    s->unflushed = true;
    // A pack ends before the message that would take it past its size, so
    // that it is never larger than that size or a single message.
    if (s->filling && s->filling->plain.size() + kHeader + len > kPack) s->hand_on();
    if (!s->filling) {
        s->filling = std::make_shared<Pack>();
        s->filling->plain.reserve(kPack + kHeader);
    }
    std::vector<unsigned char>& plain = s->filling->plain;
    plain.insert(plain.end(), wire, wire + kHeader);
    if (len > 0) plain.insert(plain.end(), data, data + len);
    if (plain.size() >= kPack) s->hand_on();
    int rc = s->send_ready(false, rate);
    s->review();
    return rc;
}

int qv_msgstream_out_flush(qv_msgstream_out* s, int rate) {
    if (!s->unflushed) return 0;
    s->hand_on();
    int rc = s->send_ready(true, rate);
    s->review();
    if (rc == 0) s->unflushed = false;
    return rc;
}

bool qv_msgstream_out_unflushed(const qv_msgstream_out* s) { return s && s->unflushed; }

int qv_msgstream_out_level(const qv_msgstream_out* s) { return s->level; }

// ---- Receiving ---------------------------------------------------------------

struct qv_msgstream_in {
    const unsigned char* pack = nullptr;
    size_t size = 0;
    size_t at = 0;  // the next message of the pack begins here
    std::function<void()> release;

    void drop() {
        if (release) release();
        release = nullptr;
        pack = nullptr;
        size = at = 0;
    }
    ~qv_msgstream_in() { drop(); }
};

qv_msgstream_in* qv_msgstream_in_new(void) { return new qv_msgstream_in; }

void qv_msgstream_in_free(qv_msgstream_in* s) { delete s; }

int qv_msgstream_in_feed(qv_msgstream_in* s, const unsigned char* bytes, size_t len, std::function<void()> release) {
    if (s->at < s->size) return -1;
    s->drop();
    s->pack = bytes;
    s->size = len;
    s->release = std::move(release);
    return 0;
}

bool qv_msgstream_in_pending(const qv_msgstream_in* s) { return s && s->at < s->size; }

int qv_msgstream_in_next(qv_msgstream_in* s, const std::function<int64_t(const unsigned char* wire)>& data_len,
                         const unsigned char** msg, size_t* len) {
    const size_t left = s->size - s->at;
    if (left == 0) return 0;
    const unsigned char* p = s->pack + s->at;
    const int64_t n = left >= kHeader ? data_len(p) : -1;
    if (n < 0 || (uint64_t)n > left - kHeader) {
        QV_LOG(QV_LOG_ERROR, "A pack of %zu bytes holds a message cut short or refused at byte %zu\n", s->size, s->at);
        s->at = s->size;
        return -1;
    }
    *msg = p;
    *len = kHeader + (size_t)n;
    s->at += *len;
    return 1;
}
