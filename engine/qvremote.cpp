// Start and stop of the outbound threads, the choice of send queue, and
// the return queue's records.
#include "engine/qvremote.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_capacity_q.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "engine/qvdist_state.h"
#include "transport/qvxcfg.h"

namespace {

struct WorkerSlot {
    qv_dist_worker* record;
    qv_capacity_q* queue;
};

struct Remote {
    std::mutex mu;  // guards the vectors
    std::vector<std::thread> readers;
    std::vector<std::thread> workers;
    std::vector<std::thread> returns;
    std::vector<std::thread> cleaners;
    std::vector<WorkerSlot> slots;
    std::vector<qv_capacity_q*> return_queues;
    int always_snap = 0;
    int no_snaps = 0;
    std::mutex run_mu;  // the run-start lock: guards last_run
    double last_run = 0;
};

// Never destroyed: a process that ends without the stop routine (a fatal
// exit) must not run the destructors of threads still running.
Remote& g = *new Remote;

bool sends_on(const qv_link* lnk) { return lnk->sender.hname != nullptr && lnk->sender.issender > 0; }

int start_receiver(qv_link* lnk, qv_host_cfg* rcv) {
    QV_ASSERT(rcv->parentlink == lnk, "rcv->parentlink");
    if (g.always_snap) rcv->workers = 1;
    if (rcv->workers < 1) rcv->workers = 1;
    free(rcv->linkname);
    rcv->linkname = qv_strdup(lnk->name);
    if (rcv->maxqlen < rcv->workers) {
        QV_LOG(QV_LOG_INFO, "Changing csndq capacity=%d\n", 4 * rcv->workers);
        rcv->maxqlen = 4 * rcv->workers;
    }
    QV_LOG(QV_LOG_INFO, "csndq actual capacity=%d, always using snapshots: %d\n", rcv->maxqlen, g.always_snap);
    std::string tag = std::string(lnk->name) + "_" + rcv->hname;
    rcv->vsssend_q = qv_capacity_q_create(("vsssndq_" + tag).c_str(), rcv->maxqlen);
    rcv->send_q = qv_capacity_q_create(("sndq_" + tag).c_str(), rcv->maxqlen);
    if (!rcv->linkname || !rcv->vsssend_q || !rcv->send_q) return -1;
    qv_capacity_q_set_threshold(rcv->vsssend_q, rcv->minqlen);
    qv_capacity_q_set_threshold(rcv->send_q, rcv->minqlen);
    if (qv_cfg_read_paused(lnk->name, rcv->hname) > 0)
        QV_LOG(QV_LOG_NOTICE, "Distribution IS PAUSED to link:%s host:%s\n", lnk->name, rcv->hname);
    else
        QV_LOG(QV_LOG_NOTICE, "Distribution ACTIVATED to link:%s host:%s\n", lnk->name, rcv->hname);
    g.readers.emplace_back(qv_remote_reader_thread, rcv);
    for (int i = 0; i < rcv->workers; ++i) {
        qv_dist_worker* w = static_cast<qv_dist_worker*>(calloc(1, sizeof(qv_dist_worker)));
        if (!w) return -1;
        w->rcv = rcv;
        w->index = i;
        w->usesnap = rcv->forcesnaps ? 1 : (!rcv->snap ? 0 : (i == 0 && !g.no_snaps));
        bool snapshot_mode = false;
        qv_capacity_q* q = qv_remote_worker_queue(w, &snapshot_mode);
        g.slots.push_back({w, q});
        g.workers.emplace_back(qv_remote_worker_thread, w);
        QV_LOG(QV_LOG_NOTICE, "Creating Dist RTQ  worker#%d  for link %s:%s ; %s\n", i, lnk->name, rcv->hname,
               snapshot_mode ? "using snapshots" : "not using snapshots");
    }
    return 0;
}

}  // namespace

qv_capacity_q* qv_remote_queue_for(qv_host_cfg* rcv, int most_failures) {
    if (rcv->workers <= 1 || rcv->forcesnaps || g.always_snap) return rcv->vsssend_q;
    if (g.no_snaps || most_failures < 1 || most_failures < rcv->snapfailures) return rcv->send_q;
    return rcv->snap ? rcv->vsssend_q : rcv->send_q;
}

qv_capacity_q* qv_remote_worker_queue(const qv_dist_worker* w, bool* snapshot_mode) {
    const qv_host_cfg* rcv = w->rcv;
    bool vss = w->index == 0 && (w->usesnap || g.always_snap || rcv->forcesnaps || rcv->workers <= 1);
    *snapshot_mode = vss && !g.no_snaps;
    return vss ? rcv->vsssend_q : rcv->send_q;
}

double qv_remote_last_run_start(void) {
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
    g.last_run = qv_mono_now();
}

int qv_remote_start(qv_config* cfg) {
    QV_ASSERT(cfg != nullptr, "pcfg");
    std::lock_guard<std::mutex> lock(g.mu);
    g.always_snap = qv_setting_int("QV_ALWAYS_USE_SNAPSHOTS", "alwayssnap", 0);
    g.no_snaps = qv_setting_int("QV_NO_SNAPSHOTS", "nosnaps", 0);
    if (g.no_snaps) g.always_snap = 0;
    for (int i = 0; i < cfg->numlinks; ++i) {
        qv_link* lnk = &cfg->link[i];
        if (!sends_on(lnk)) continue;
        if (g.always_snap) lnk->sender.workers = 1;
        if (!lnk->retq) {
            int workers = lnk->sender.workers > 0 ? lnk->sender.workers : 1;
            lnk->retq =
                qv_capacity_q_create(("ret_q_" + std::string(lnk->name)).c_str(), lnk->nreceivers * workers + 32);
            if (!lnk->retq) {
                QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
                return -1;
            }
            g.return_queues.push_back(lnk->retq);
            g.returns.emplace_back(qv_remote_return_thread, lnk);
        }
        for (int j = 0; j < lnk->nreceivers; ++j) {
            qv_host_cfg* rcv = &lnk->receiver[j];
            if (!rcv->jtable) continue;
            if (start_receiver(lnk, rcv) != 0) {
                QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
                return -1;
            }
        }
    }
    g.cleaners.emplace_back(qv_journal_vss_cleaner_thread, cfg);
    return 0;
}

void qv_remote_stop(qv_config*) {
    std::lock_guard<std::mutex> lock(g.mu);
    // Readers end on the stopping flag. Workers meanwhile set aside what
    // they take, so a reader blocked on a full queue gets free.
    for (auto& t : g.readers) t.join();
    for (const WorkerSlot& s : g.slots) {
        qv_capacity_q_set_capacity(s.queue, 0);
        qv_capacity_q_put(s.queue, nullptr);
    }
    for (auto& t : g.workers) t.join();
    // Every result is posted by now: the return threads apply them all
    // before their stop mark.
    for (qv_capacity_q* q : g.return_queues) {
        qv_capacity_q_set_capacity(q, 0);
        qv_capacity_q_put(q, nullptr);
    }
    for (auto& t : g.returns) t.join();
    for (auto& t : g.cleaners) t.join();
    for (WorkerSlot& s : g.slots) qv_dist_worker_free(&s.record);
    g.readers.clear();
    g.workers.clear();
    g.returns.clear();
    g.cleaners.clear();
    g.slots.clear();
    g.return_queues.clear();
}

int qv_remote_post_result(qv_capacity_q* q, qv_host_cfg* rcv, qv_row** rows, int count, int kind,
                          const qv_run_result* run) {
    int pause = 1;
    for (;;) {
        qv_ret_batch* b = static_cast<qv_ret_batch*>(calloc(1, sizeof(qv_ret_batch)));
        if (b) {
            b->kind = kind;
            b->nrows = count;
            b->rows = rows;
            b->rcv = rcv;
            if (run) b->run = *run;
            if (qv_capacity_q_put(q, b) >= 0) return 0;
            b->rows = nullptr;
            free(b);
        }
        QV_LOG(QV_LOG_ERROR, "Fatal error: could not allocate memory\n");
        if (qvdist_finished()) return -1;
        qv_sleep(pause);
        pause = pause % 5 + 1;
    }
}
