#include "transport/qv_sendahead.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "transport/qv_conn.h"
#include "transport/qv_gencom.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"

namespace {

// Many small files need many messages in flight for the workers to keep
// busy; large messages are held back by kRingBytes instead.
const int kRing = 256;
// Messages a worker takes at once: their encryption runs side by side.
const int kBatch = 8;
// Free slots before the sending thread wakes an idle worker: when the
// socket sets the pace, a worker woken for every slot that frees would
// make one message per wake-up.
const int kWakeRoom = kBatch;
// Bytes of messages after which a worker hands over what it made so far.
const size_t kPublishBytes = 32u << 10;
// Shorter runs are made on the sending thread: starting workers would cost
// more than the overlap gains.
const int kMinThreadedRun = 3;
// Bytes the slots in flight may hold between them (each slot keeps the
// message, its compressed and its encrypted form): large messages get
// fewer slots.
const size_t kRingBytes = 64u << 20;
const int kMinDepth = 8;

struct Slot {
    qv_pmsg* msg = nullptr;
    qv_wire_room room;
    qv_encoding enc;  // its wire form, at enc.level; enc.dropped: it switches level B off
    int made = 0;     // what `make` returned
    int index = -1;   // the message it holds when ready
    bool ready = false;
    ~Slot() { qv_pmsg_free(&msg); }
};

// A message taken by a worker, with what was known when it was taken.
struct Job {
    int index = 0;
    bool drop = false;  // its group already ended before it
    int active = 0;     // level B as guessed for it
};

struct Run {
    qv_conn* h = nullptr;
    int type = 0;
    int count = 0;
    int depth = kRing;  // slots in flight at most
    const qv_sendahead_ops* ops = nullptr;
    std::mutex mu;
    std::condition_variable work_cv;  // workers: a message may be taken, or the run stops
    std::condition_variable sent_cv;  // the sending thread: the message it waits for was made
    int idle = 0;                     // workers waiting on work_cv
    int send_waits_for = -1;          // the message the sending thread waits for, if any
    Slot slots[kRing];
    int next_make = 0;  // the next message in order no worker took yet
    int next_send = 0;  // the next message to leave
    // Groups' last messages that next_make passed while others of their
    // group were still being made, in order: each is taken once those are
    // made, and the messages after it need not wait for that meanwhile.
    std::vector<int> waiting_lasts;
    int start_active = 0;  // level B when the run started
    // The earliest message known to switch level B off, in the latest
    // group where one did, and the earliest known to end its group early.
    int off_group = -1, off_at = -1;
    int ended_group = -1, ended_at = -1;
    bool stop = false;
    bool inline_run = false;  // no workers: everything goes through slot 0

    // The slot of message `index`. A run without workers keeps to one
    // slot, whose buffers then stay in the processor's cache.
    int slot_of(int index) const { return inline_run ? 0 : index % kRing; }

    int first_of(int index) const { return ops->first_of ? ops->first_of(index) : 0; }
    bool last_of_group(int index) const { return index == count - 1 || first_of(index + 1) == index + 1; }
    // A group of one message: a worker may take it with others.
    bool alone_in_group(int index) const { return first_of(index) == index && last_of_group(index); }

    // Whether message j was made (the lock is held; j < next_send + depth).
    bool is_made(int j) const {
        if (j < next_send) return true;
        const Slot& s = slots[j % kRing];
        return s.ready && s.index == j;
    }

    // A group's last message is made after all others (to see that nothing
    // changed while they were read): whether message i may be made now.
    bool others_made(int i) const {
        const int first = first_of(i);
        if (i == first || !last_of_group(i)) return true;
        for (int j = std::max(first, next_send); j < i; j++)
            if (!is_made(j)) return false;
        return true;
    }

    bool all_taken() const { return next_make >= count && waiting_lasts.empty(); }

    // The message a worker should take next, or -1 when none may be taken
    // now (the lock is held): a waiting last message whose group is made,
    // since an earlier message leaves first, else the next in order.
    int next_job() {
        for (int i : waiting_lasts)
            if (others_made(i)) return i;
        while (next_make < count && next_make < next_send + depth) {
            if (others_made(next_make)) return next_make;
            waiting_lasts.push_back(next_make++);
        }
        return -1;
    }

    bool can_take() { return next_job() >= 0; }

    // Whether a worker woken by the sending thread finds enough to do: a
    // last message it may take now, the last messages of the run, or room
    // for a batch. Workers that finish a batch look for work themselves.
    bool worth_waking() {
        for (int i : waiting_lasts)
            if (others_made(i)) return true;
        if (next_make >= count || next_make >= next_send + depth) return false;
        return next_make + kWakeRoom <= next_send + depth || next_send + depth >= count || next_make == next_send;
    }

    // Level B as it will most likely be for message i of the group that
    // starts at `first`: on, unless an earlier message of the group is
    // known to have switched it off.
    int guess_active(int i, int first) const {
        if (off_group == first && off_at < i) return 0;
        return first == 0 ? start_active : h->compression;
    }

    // Takes message `index`, which next_job() gave.
    Job take(int index) {
        Job j;
        j.index = index;
        if (index == next_make) {
            next_make++;
        } else {
            waiting_lasts.erase(std::find(waiting_lasts.begin(), waiting_lasts.end(), index));
        }
        const int first = first_of(j.index);
        j.drop = ended_group == first && ended_at < j.index;
        j.active = guess_active(j.index, first);
        return j;
    }

    // What a made message tells the workers (the lock is held).
    void learn(int index) {
        Slot& s = slots[index % kRing];
        const int first = first_of(index);
        if (s.made == QV_SENDAHEAD_ENDS && (ended_group < first || (ended_group == first && index < ended_at))) {
            ended_group = first;
            ended_at = index;
        }
        if (s.enc.dropped && (off_group < first || (off_group == first && index < off_at))) {
            off_group = first;
            off_at = index;
        }
        s.index = index;
        s.ready = true;
    }
};

// Makes and encodes the messages of `jobs` into their slots, their
// encryption together, and stops early once they hold kPublishBytes, so
// that the sending thread need not wait for a whole batch of large
// messages before the first of them. `scratch`: the connection's own
// buffers are used (sending thread only). The number of jobs done.
int make_batch(Run& run, const Job* jobs, int n, bool scratch) {
    qv_encoding* made[kBatch];
    int nmade = 0;
    size_t bytes = 0;
    int k = 0;
    while (k < n && bytes < kPublishBytes) {
        const Job& job = jobs[k++];
        Slot& s = run.slots[run.slot_of(job.index)];
        s.enc.dropped = false;
        if (job.drop) {
            s.made = QV_SENDAHEAD_NOTHING;
            continue;
        }
        if (!s.msg) s.msg = qv_pmsg_new_room(run.type, run.ops->room);
        if (!s.msg) {
            s.made = QV_SENDAHEAD_FAILED;
            continue;
        }
        s.msg->msg = (uint16_t)run.type;
        s.made = run.ops->make(job.index, s.msg, run.slot_of(job.index));
        if (s.made == QV_SENDAHEAD_FAILED || s.made == QV_SENDAHEAD_NOTHING) continue;
        bytes += s.msg->data_len;
        s.enc.msg = s.msg;
        s.enc.level = qv_pmsg_level(s.msg->msg, run.h->compression, job.active);
        s.enc.active = job.active;
        s.enc.room = scratch ? nullptr : &s.room;
        made[nmade++] = &s.enc;
    }
    qv_pmsg_encode(run.h, made, nmade);
    return k;
}

// Wakes one idle worker when a message can be taken (the lock is held).
// Each woken worker wakes the next while there is more to take, so that
// no one is woken for nothing.
void wake_worker(Run& run) {
    if (run.idle > 0 && run.can_take()) run.work_cv.notify_one();
}

// The same from the sending thread, once a slot is free again: only when
// the woken worker finds enough to do (the lock is held).
void wake_worker_for_room(Run& run) {
    if (run.idle > 0 && run.worth_waking()) run.work_cv.notify_one();
}

void worker(Run* run) {
    std::unique_lock<std::mutex> lock(run->mu);
    for (;;) {
        while (!(run->stop || run->all_taken() || run->can_take())) {
            ++run->idle;
            run->work_cv.wait(lock);
            --run->idle;
        }
        if (run->stop || run->all_taken()) return;
        // One-message files are taken several at once; a message of a
        // larger file is work enough alone, and the others of its file go
        // to the other workers.
        Job jobs[kBatch];
        int n = 0;
        int next = run->next_job();
        jobs[n++] = run->take(next);
        while (n < kBatch && run->alone_in_group(jobs[0].index) && (next = run->next_job()) >= 0 &&
               run->alone_in_group(next))
            jobs[n++] = run->take(next);
        wake_worker(*run);
        for (int from = 0; from < n;) {
            lock.unlock();
            const int done = make_batch(*run, jobs + from, n - from, false);
            lock.lock();
            bool awaited = false;
            for (int k = from; k < from + done; k++) {
                run->learn(jobs[k].index);
                awaited = awaited || jobs[k].index == run->send_waits_for;
            }
            if (awaited) run->sent_cv.notify_one();
            from += done;
        }
        // All but a group's last message made: its last may be taken now.
        wake_worker(*run);
    }
}

// The sending thread's side of one message in its turn: level B as the
// messages before it left it, and whether its group already ended.
struct SendState {
    bool ended = false;      // the current group ended early
    bool any_ended = false;  // some group did
};

// Sends the message in `s` in its turn. 0 to go on, otherwise the run's
// result.
int send_one(Run& run, Slot& s, int index, int rate, SendState* st) {
    qv_conn* h = run.h;
    if (s.made == QV_SENDAHEAD_NOTHING || st->ended) return 0;
    if (s.made >= 0) {
        // The guess was wrong: an earlier message switched level B off (or
        // did not, where the guess was that it had).
        if (qv_pmsg_type_level(h, s.msg->msg) != s.enc.level) qv_pmsg_encode_one(h, s.msg, &s.enc);
        if (s.enc.dropped) h->active_compression = 0;
    }
    if (run.ops->before) run.ops->before(index, s.msg, run.slot_of(index));
    if (s.made < 0) return -1;
    int rc = qv_send_encoded(h, &s.enc, rate);
    if (rc != 0) return rc;
    if (run.ops->after) run.ops->after(index, s.msg, run.slot_of(index));
    if (s.made == QV_SENDAHEAD_ENDS) st->ended = st->any_ended = true;
    return 0;
}

int default_workers() {
    const int hw = (int)std::thread::hardware_concurrency();
    return std::max(1, std::min(hw - 1, 8));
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
    run.start_active = h->active_compression;
    const size_t per_slot = 3 * ((size_t)ops.room + QV_PMSG_HDR_SIZE + 1024);
    run.depth = (int)std::min<size_t>(kRing, std::max<size_t>(kMinDepth, kRingBytes / per_slot));
    if (workers == 0) workers = default_workers();

    std::vector<std::thread> pool;
    for (int k = 0; k < workers && count >= kMinThreadedRun; k++) {
        try {
            pool.emplace_back(worker, &run);
        } catch (const std::system_error&) {
            break;  // fewer workers: the others take more
        }
    }
    // Written only while no worker exists to read it.
    if (pool.empty()) run.inline_run = true;
    SendState st;
    int rc = 0;
    // With workers, the lock is held between sends: giving a slot back
    // and waiting for the next message are one step.
    std::unique_lock<std::mutex> lock(run.mu, std::defer_lock);
    if (!run.inline_run) lock.lock();
    for (int i = 0; i < count && rc == 0; i++) {
        if (i > 0 && run.first_of(i) == i) {
            h->active_compression = h->compression;
            st.ended = false;
        }
        if (run.inline_run) {
            // On this thread, one message after the other, as plain sends would.
            Job job;
            job.index = i;
            job.drop = st.ended;
            job.active = h->active_compression;
            make_batch(run, &job, 1, true);
            rc = send_one(run, run.slots[0], i, rate, &st);
            continue;
        }
        Slot& s = run.slots[i % kRing];
        if (!(s.ready && s.index == i)) {
            run.send_waits_for = i;
            run.sent_cv.wait(lock, [&] { return s.ready && s.index == i; });
            run.send_waits_for = -1;
        }
        lock.unlock();
        rc = send_one(run, s, i, rate, &st);
        lock.lock();
        s.ready = false;
        run.next_send = i + 1;
        wake_worker_for_room(run);
    }
    if (!pool.empty()) {
        if (!lock.owns_lock()) lock.lock();
        run.stop = true;
        run.work_cv.notify_all();
        lock.unlock();
        for (std::thread& t : pool) t.join();
    }
    if (rc != 0) return rc;
    return st.any_ended ? 1 : 0;
}
