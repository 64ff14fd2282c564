// Where the engine's distribution threads enter the life cycle (see
// engine/qvdist.h). Each part adds its start to the matching function and
// its stop, in order, to qvdist_stop_threads: the collector is flushed and
// joined first (its queue then holds nothing a client was told is
// queued), then the insert threads, then the journal readers, transfer
// workers, return threads and the snapshot cleaner. Every thread ends on
// qvdist_stopping() or on a stop mark, and is joined here: after this
// function nothing uses the queues, the records or the configuration.
#include "core/qv_capacity_q.h"
#include "core/qv_log.h"
#include "engine/qvdist.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "engine/qvjournal_collector.h"
#include "engine/qvremote.h"
#include "transport/qv_sql.h"

void qvdist_remove_leftover_snapshots(void) { qv_remote_clean_all_snapshots(); }

int qvdist_start_insert_threads(qvdist_engine* engine) { return qv_journal_start_threads(engine); }

int qvdist_start_transfer_threads(qvdist_engine* engine) { return qv_remote_start(engine); }

int qvdist_start_collector(qvdist_engine* engine, int capacity) {
    return qv_journal_start_collector(engine, qvdist_collector_queue_holder(), capacity, "nrt_collectorq");
}

void qvdist_stop_threads(qvdist_engine* engine) {
    // The check of journals a crash left sees the stop and ends at once.
    if (engine && engine->journal_check.joinable()) engine->journal_check.join();
    qv_journal_shutdown(engine, qvdist_collector_queue());
    qv_remote_stop(engine);
}
