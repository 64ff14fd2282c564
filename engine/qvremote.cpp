// Start and stop of the outbound threads, the choice of send queue, and
// the return queue's records.
#include "engine/qvremote.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/qv_capacity_q.h"
#include "core/qv_log.h"
#include "core/qv_time.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "engine/qvjournal.h"
#include "transport/qvxcfg.h"

namespace {

// One instance for the whole process, reached through g: both locks and the run-start time are
// shared by every engine, link and receiver.
struct Remote {
    std::mutex mu;      // serialises the start and the stop
    // Separate from mu, which qv_remote_stop holds through all its joins: a thread that notes or
    // reads a run start meanwhile does not wait for the stop.
    std::mutex run_mu;  // the run-start lock: guards last_run
    double last_run = 0;
};

// Never destroyed: a process that ends without the stop routine (a fatal
// exit) must not wait for a lock of a thread still running.
Remote& g = *new Remote;

// Brings up one receiver in dependency order: both queues, their thresholds, the stored pause,
// then the reader and the workers. A failure returns -1 at once and undoes nothing; threads
// already started stay in the receiver's record, where qv_remote_stop finds and joins them.
int start_receiver(qvdist_link* lnk, qvdist_receiver* rcv) {
    const qv_host_cfg* c = rcv->cfg;
    const qvdist_settings* s = qvdist_get_settings();
    if (c->maxqlen < rcv->worker_count) QV_LOG(QV_LOG_INFO, "Changing csndq capacity=%d\n", rcv->maxqlen);
    QV_LOG(QV_LOG_INFO, "csndq actual capacity=%d, always using snapshots: %d\n", rcv->maxqlen, s->always_snapshots);
    std::string tag = lnk->name + "_" + rcv->name;
    rcv->vsssend_q = qv_capacity_q_create(("vsssndq_" + tag).c_str(), rcv->maxqlen);
    rcv->send_q = qv_capacity_q_create(("sndq_" + tag).c_str(), rcv->maxqlen);
    if (!rcv->vsssend_q || !rcv->send_q) return -1;
    qv_capacity_q_set_threshold(rcv->vsssend_q, c->minqlen);
    qv_capacity_q_set_threshold(rcv->send_q, c->minqlen);
    if (qv_journal_load_pause(rcv) > 0)
        QV_LOG(QV_LOG_NOTICE, "Distribution IS PAUSED to link:%s host:%s\n", lnk->name.c_str(), rcv->name.c_str());
    else
        QV_LOG(QV_LOG_NOTICE, "Distribution ACTIVATED to link:%s host:%s\n", lnk->name.c_str(), rcv->name.c_str());
    if (qvdist_start_thread(&rcv->reader_thread, "journal reader", [rcv] { qv_remote_reader_thread(rcv); }) != 0)
        return -1;
    for (int i = 0; i < rcv->worker_count; ++i) {
        auto w = std::make_unique<qv_dist_worker>();
        w->rcv = rcv;
        w->index = i;
        // forcesnaps flags every worker and a receiver without snap flags none; otherwise only
        // worker 0 is flagged, unless snapshots are off. With snap set and three workers the flags
        // are 1, 0, 0.
        w->usesnap = c->forcesnaps ? 1 : (!c->snap ? 0 : (i == 0 && !s->no_snapshots));
        bool snapshot_mode = false;
        // Called only for the mode shown in the log line below. It reads rcv, index and usesnap,
        // so those must be set first.
        qv_remote_worker_queue(w.get(), &snapshot_mode);
        qv_dist_worker* worker = w.get();
        if (qvdist_start_thread(&w->thread, "transfer worker", [worker] { qv_remote_worker_thread(worker); }) != 0)
            return -1;
        // The running thread holds a plain pointer to the record. Moving the unique_ptr leaves the
        // record at its address, so that pointer stays good.
        rcv->workers.push_back(std::move(w));
        QV_LOG(QV_LOG_NOTICE, "Creating Dist RTQ  worker#%d  for link %s:%s ; %s\n", i, lnk->name.c_str(),
               rcv->name.c_str(), snapshot_mode ? "using snapshots" : "not using snapshots");
    }
    return 0;
}

}  // namespace

// Must agree with qv_remote_worker_queue: whenever this picks vsssndq_, worker 0 has to be serving
// it, or the batch would wait with no taker. A change to either condition needs the matching
// change in the other.
qv_capacity_q* qv_remote_queue_for(qvdist_receiver* rcv, int most_failures) {
    const qvdist_settings* s = qvdist_get_settings();
    const qv_host_cfg* c = rcv->cfg;
    if (rcv->worker_count <= 1 || c->forcesnaps || s->always_snapshots) return rcv->vsssend_q;
    // At least one failure is needed even when snapfailures is 0. With snapfailures 3, batches
    // with 0 to 2 failures go to sndq_, and from 3 on to vsssndq_ if the receiver has snap set.
    if (s->no_snapshots || most_failures < 1 || most_failures < c->snapfailures) return rcv->send_q;
    return c->snap ? rcv->vsssend_q : rcv->send_q;
}

qv_capacity_q* qv_remote_worker_queue(const qv_dist_worker* w, bool* snapshot_mode) {
    const qvdist_settings* s = qvdist_get_settings();
    const qvdist_receiver* rcv = w->rcv;
    // The queue and the mode are decided apart: a sole worker under no_snapshots still serves
    // vsssndq_, since its batches are queued there, but runs without a snapshot.
    bool vss = w->index == 0 && (w->usesnap || s->always_snapshots || rcv->cfg->forcesnaps || rcv->worker_count <= 1);
    *snapshot_mode = vss && !s->no_snapshots;
    return vss ? rcv->vsssend_q : rcv->send_q;
}

double qv_remote_last_run_start(void) {
    // The three log lines bracket the lock, so a GETLCK with no HAVELCK after it shows a thread
    // still waiting.
    QV_LOG(QV_LOG_THREADS, "GETLCK %p @ (%s [%d]\n", static_cast<void*>(&g.run_mu), __FILE__, __LINE__);
    double t;
    {
        std::lock_guard<std::mutex> lock(g.run_mu);
        QV_LOG(QV_LOG_THREADS, "HAVELCK %p @ (%s [%d]\n", static_cast<void*>(&g.run_mu), __FILE__, __LINE__);
        t = g.last_run;
    }
    QV_LOG(QV_LOG_THREADS, "RELEASELCK %p @ (%s [%d]\n", static_cast<void*>(&g.run_mu), __FILE__, __LINE__);
    return t;
}

void qv_remote_note_run_start(void) {
    std::lock_guard<std::mutex> lock(g.run_mu);
    // Monotonic, so the time elapsed since a run start is not distorted when the wall clock is
    // set.
    g.last_run = qv_mono_now();
}

int qv_remote_start(qvdist_engine* engine) {
    QV_ASSERT(engine != nullptr, "engine");
    std::lock_guard<std::mutex> lock(g.mu);
    const qvdist_settings* s = qvdist_get_settings();
    qv_remote_remove_leftover_run_files();
    for (const auto& lp : engine->links) {
        qvdist_link* lnk = lp.get();
        if (!lnk->retq) {
            const int sender_workers = lnk->cfg->sender.workers;
            int workers = s->always_snapshots ? 1 : (sender_workers > 0 ? sender_workers : 1);
            int receivers = static_cast<int>(lnk->receivers.size());
            // Room for one result per worker of each receiver, plus 32: three receivers and four
            // sender workers give 44, or 35 when always_snapshots counts one worker each.
            lnk->retq = qv_capacity_q_create(("ret_q_" + lnk->name).c_str(), receivers * workers + 32);
            if (!lnk->retq) {
                QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
                return -1;
            }
            // Started ahead of the link's workers, so the first result posted already has a
            // consumer.
            if (qvdist_start_thread(&lnk->return_thread, "return", [lnk] { qv_remote_return_thread(lnk); }) != 0)
                return -1;
        }
        for (const auto& rcv : lnk->receivers) {
            // A receiver without a journal table gets no queues or threads; the stop passes over
            // it, as its reader is not joinable and its worker list is empty.
            if (rcv->table.empty()) continue;
            if (start_receiver(lnk, rcv.get()) != 0) {
                QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
                return -1;
            }
        }
    }
    return qvdist_start_thread(&engine->snapshot_cleaner, "snapshot cleaner",
                               [engine] { qv_journal_vss_cleaner_thread(engine); });
}

// Stops in the direction the rows flow: readers, workers, return threads, then the snapshot
// cleaner. Each stage is joined before the next gets its stop marks, so nothing can be queued
// behind a mark.
void qv_remote_stop(qvdist_engine* engine) {
    if (!engine) return;
    std::lock_guard<std::mutex> lock(g.mu);
    // Readers end on the stopping flag. Workers meanwhile set aside what
    // they take, so a reader blocked on a full queue gets free.
    engine->for_each_receiver([](qvdist_receiver* r) {
        if (r->reader_thread.joinable()) r->reader_thread.join();
    });
    engine->for_each_receiver([](qvdist_receiver* r) {
        for (const auto& w : r->workers) {
            bool snapshot_mode = false;
            qv_capacity_q* q = qv_remote_worker_queue(w.get(), &snapshot_mode);
            qv_capacity_q_set_capacity(q, 0);
            // One mark per worker, on the queue that worker serves: with three workers and worker
            // 0 on vsssndq_, that queue gets one mark and sndq_ two.
            qv_capacity_q_put(q, nullptr);
        }
    });
    engine->for_each_receiver([](qvdist_receiver* r) {
        for (const auto& w : r->workers)
            if (w->thread.joinable()) w->thread.join();
    });
    // Every result is posted by now: the return threads apply them all
    // before their stop mark.
    for (const auto& lnk : engine->links) {
        if (!lnk->return_thread.joinable()) continue;
        qv_capacity_q_set_capacity(lnk->retq, 0);
        qv_capacity_q_put(lnk->retq, nullptr);
    }
    // A second loop, so that all links drain at the same time instead of one after another.
    for (const auto& lnk : engine->links)
        if (lnk->return_thread.joinable()) lnk->return_thread.join();
    if (engine->snapshot_cleaner.joinable()) engine->snapshot_cleaner.join();
    // Only after the joins, because each worker thread uses its record through a plain pointer.
    engine->for_each_receiver([](qvdist_receiver* r) { r->workers.clear(); });
}

// Retries until the record is queued or the engine has finished. On 0 the rows belong to the
// record; on -1 they are still the caller's.
int qv_remote_post_result(qv_capacity_q* q, qvdist_receiver* rcv, qv_row** rows, int count, int kind,
                          const qv_run_result* run) {
    int pause = 1;
    for (;;) {
        // Zeroed, so the run part stays all zero when no run is given.
        qv_ret_batch* b = static_cast<qv_ret_batch*>(calloc(1, sizeof(qv_ret_batch)));
        if (b) {
            b->kind = kind;
            b->nrows = count;
            b->rows = rows;
            b->rcv = rcv;
            if (run) b->run = *run;
            if (qv_capacity_q_put(q, b) >= 0) return 0;
            // Detached before the record is freed, since the same rows go into the next attempt.
            b->rows = nullptr;
            free(b);
        }
        QV_LOG(QV_LOG_ERROR, "Fatal error: could not allocate memory\n");
        // Tests for finished, not stopping: during a stop the workers still post results, and
        // these must reach the return thread.
        if (qvdist_finished()) return -1;
        qv_sleep(pause);
        // The pause goes 1, 2, 3, 4, 5 and then back to 1, so it never grows beyond 5.
        pause = pause % 5 + 1;
    }
}
