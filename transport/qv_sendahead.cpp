#include "transport/qv_sendahead.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "transport/qv_conn.h"
#include "transport/qv_crypt.h"
#include "transport/qv_gencom.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"

namespace {

const int kRing = 24;
// Messages a worker takes at once once compression is off: their
// encryption runs side by side.
const int kBatch = 8;
// Shorter runs are made on the sending thread: starting workers would cost
// more than the overlap gains.
const int kMinThreadedRun = 3;

struct Slot {
    qv_pmsg* msg = nullptr;
    qv_wire_room room;
    qv_pmsg hdr{};
    const unsigned char* payload = nullptr;
    int made = 0;          // what `make` returned
    int code = 0;          // what the encoding gave
    int active_after = 0;  // level B once this message was encoded
    int index = -1;        // the message it holds when ready
    bool ready = false;
    ~Slot() { qv_pmsg_free(&msg); }
};

struct Run {
    qv_conn* h = nullptr;
    int type = 0;
    int count = 0;
    const qv_sendahead_ops* ops = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    Slot slots[kRing];
    int next_make = 0;   // the next message a worker takes
    int next_send = 0;   // the next message to leave
    int made = 0;        // messages made and encoded
    int encoding = 0;    // messages being made right now
    int halt = 0;        // no message after this one is made
    int active = 0;      // level B as the messages encoded so far left it
    bool stop = false;
    bool inline_run = false;  // no workers: everything goes through slot 0

    // The slot of message `index`. A run without workers keeps to one
    // slot, whose buffers then stay in the processor's cache.
    int slot_of(int index) const { return inline_run ? 0 : index % kRing; }

    int level() const { return qv_pmsg_level(type, h->compression, active); }

    // Whether a worker may take message next_make now (the lock is held).
    bool can_take() const {
        if (next_make > halt || next_make >= next_send + kRing) return false;
        // Compression still on: whether it stays on depends on the message
        // before, so messages are encoded one at a time.
        if (level() > 0 && encoding > 0) return false;
        // The last message is read after all others.
        if (next_make == count - 1 && made < count - 1) return false;
        return true;
    }
};

// Makes and encodes messages first..first+n-1 into their slots, their
// encryption together. `scratch`: the connection's own buffers are used
// (sending thread only).
void make_batch(Run& run, int first, int n, int level, int* active, bool scratch) {
    const unsigned char* plain[kBatch];
    int len[kBatch];
    unsigned char* block[kBatch];
    int blen[kBatch];
    Slot* due[kBatch];
    int ndue = 0;
    for (int k = 0; k < n; k++) {
        const int index = first + k;
        const int slot = run.slot_of(index);
        Slot& s = run.slots[slot];
        if (!s.msg) s.msg = qv_pmsg_new(run.type, 0, 0, nullptr, run.ops->room);
        if (!s.msg) {
            s.made = -1;
            continue;
        }
        s.msg->msg = (uint16_t)run.type;
        s.made = run.ops->make(index, s.msg, slot);
        if (s.made < 0) continue;
        qv_wire_room* room = scratch ? nullptr : &s.room;
        s.code = qv_pmsg_encode_plain(run.h, s.msg, level, active, room, &s.hdr, &s.payload);
        if (s.code != QV_ENCODE_CRYPT_DUE) continue;
        unsigned char* b = qv_pmsg_crypt_room(run.h, room, s.hdr.data_len);
        if (!b) {
            s.code = QV_ENCODE_NO_CRYPT;
            s.hdr.data_len = s.msg->data_len;
            continue;
        }
        plain[ndue] = s.payload;
        len[ndue] = (int)s.hdr.data_len;
        block[ndue] = b;
        due[ndue++] = &s;
    }
    if (ndue == 0) return;
    const bool sealed = qv_crypt_encrypt_blocks(ndue, plain, len, block, blen, run.h->secret) == 0;
    for (int k = 0; k < ndue; k++) {
        Slot& s = *due[k];
        if (sealed) {
            s.code = qv_pmsg_encode_sealed(&s.hdr, block[k], blen[k], &s.payload);
        } else {
            s.code = QV_ENCODE_NO_CRYPT;
            s.hdr.data_len = s.msg->data_len;
        }
    }
}

void worker(Run* run) {
    std::unique_lock<std::mutex> lock(run->mu);
    for (;;) {
        run->cv.wait(lock, [run] { return run->stop || run->next_make > run->halt || run->can_take(); });
        if (run->stop || run->next_make > run->halt) return;
        const int first = run->next_make;
        const int level = run->level();
        int active = run->active;
        // While compression is on, one message at a time (see can_take).
        int n = 0;
        do {
            run->next_make++;
            n++;
        } while (n < kBatch && level == 0 && run->can_take());
        run->encoding += n;
        lock.unlock();
        make_batch(*run, first, n, level, &active, false);
        lock.lock();
        run->encoding -= n;
        run->made += n;
        // Only a message encoded alone can turn compression off.
        if (active < run->active) run->active = active;
        for (int index = first; index < first + n; index++) {
            Slot& s = run->slots[index % kRing];
            s.active_after = run->active;
            if (s.made != 0 && index < run->halt) run->halt = index;
            s.index = index;
            s.ready = true;
        }
        run->cv.notify_all();
    }
}

// Sends the message in `s` in its turn. 0 to go on, otherwise the run's
// result.
int send_one(Run& run, Slot& s, int index, int rate) {
    run.h->active_compression = s.active_after;
    if (run.ops->before) run.ops->before(index, s.msg, run.slot_of(index));
    if (s.made < 0) return -1;
    int rc = qv_send_encoded(run.h, &s.hdr, s.payload, s.code, rate);
    if (rc != 0) return rc;
    if (run.ops->after) run.ops->after(index, s.msg, run.slot_of(index));
    return s.made == 1 ? 1 : 0;
}

int default_workers() {
    const unsigned hw = std::thread::hardware_concurrency();
    return hw >= 4 ? 2 : 1;
}

}  // namespace

int qv_sendahead_ring(void) { return kRing; }

int qv_sendahead_run(qv_conn* h, int type, int count, int rate, int workers, const qv_sendahead_ops& ops) {
    QV_ASSERT(h != nullptr && ops.make, "send ahead");
    if (count <= 0) return 0;
    Run run;
    run.h = h;
    run.type = type;
    run.count = count;
    run.ops = &ops;
    run.halt = count - 1;
    run.active = h->active_compression;
    if (workers == 0) workers = default_workers();

    std::vector<std::thread> pool;
    for (int k = 0; k < workers && count >= kMinThreadedRun; k++) {
        try {
            pool.emplace_back(worker, &run);
        } catch (const std::system_error&) {
            break;  // fewer workers: the others take more
        }
    }
    if (pool.empty()) {
        // On this thread, one message after the other, as plain sends would.
        run.inline_run = true;
        Slot& s = run.slots[0];
        for (int i = 0; i < count; i++) {
            make_batch(run, i, 1, qv_pmsg_type_level(h, type), &h->active_compression, true);
            s.active_after = h->active_compression;
            int rc = send_one(run, s, i, rate);
            if (rc != 0) return rc;
        }
        return 0;
    }
    int rc = 0;
    for (int i = 0; i < count && rc == 0; i++) {
        Slot& s = run.slots[i % kRing];
        {
            std::unique_lock<std::mutex> lock(run.mu);
            run.cv.wait(lock, [&] { return s.ready && s.index == i; });
        }
        rc = send_one(run, s, i, rate);
        std::lock_guard<std::mutex> lock(run.mu);
        s.ready = false;
        run.next_send = i + 1;
        run.cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(run.mu);
        run.stop = true;
        run.cv.notify_all();
    }
    for (std::thread& t : pool) t.join();
    return rc;
}
