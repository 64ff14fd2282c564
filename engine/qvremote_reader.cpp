// The journal reader of one receiver: pending rows become batches in the
// send queues.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform/qv_startup.h"
#include "core/qv_capacity_q.h"
#include "core/qv_log.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "engine/qvjournal.h"
#include "engine/qvremote.h"
#include "transport/qv_sql.h"
#include "transport/qvxcfg.h"

namespace {

const double kReindexIdle = 3600;
const double kReindexAfterRun = 120;
// The longest a reader waits for its new-rows signal before it looks at
// its journal anyway (QV_READER_WAIT, seconds).
const int kWaitForRows = 30;

enum class PassEnd { exhausted, more, db_error, read_error };

struct Pass {
    std::vector<qv_row*> rows;
    std::vector<qv_cut_row> cut;
    ~Pass() {
        for (qv_row* r : rows) qv_row_free(r);
    }
};

const char* column_text(sqlite3_stmt* st, int i) { return reinterpret_cast<const char*>(sqlite3_column_text(st, i)); }

// Selects up to `limit` pending rows in the journal's order through `db`
// (the reader's own connection, or the link's), leaving out the rows in
// transit (they are pending in the journal: the select reads that many
// more). The rows and their cutting data go to `pass`.
PassEnd select_rows(qvdist_receiver* rcv, qv_dbh* db, int limit, Pass* pass) {
    std::string sql = qv_remote_pending_sql(qv_sql_quote_ident(rcv->table.c_str()));
    PassEnd end = PassEnd::exhausted;
    const int64_t marked = static_cast<int64_t>(rcv->transit_marks());
    const int64_t select_limit = limit + marked;
    QV_SQL_LOCK(db);
    sqlite3_stmt* st = qv_sql_cached(db, sql);
    if (!st) {
        QV_LOG(QV_LOG_ERROR, "Failed to get data from %s\n", db->name);
        QV_SQL_UNLOCK(db);
        return PassEnd::db_error;
    }
    sqlite3_bind_int64(st, 1, select_limit);
    int code = 0, done = 0;
    int64_t stepped = 0;  // rows the select returned, in transit or not
    for (;;) {
        if (qv_sql_step(db, st, &code, &done) != 0) {
            if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
                QV_LOG(QV_LOG_ERROR, "Journal access error: possible access by  external application\n");
                end = PassEnd::db_error;
            } else {
                end = PassEnd::read_error;
            }
            break;
        }
        if (done) break;
        stepped++;
        const char* path = column_text(st, 3);
        if (!path || rcv->in_transit(sqlite3_column_int64(st, 2), path)) continue;
        qv_row* r =
            qv_row_new(sqlite3_column_int(st, 0), sqlite3_column_int(st, 1), sqlite3_column_int(st, 2), path,
                       sqlite3_column_int(st, 5), sqlite3_column_int(st, 6),
                       static_cast<uint32_t>(sqlite3_column_int(st, 7)), column_text(st, 8), column_text(st, 9));
        if (!r) {
            QV_LOG(QV_LOG_ERROR, "SYNCTH: Fatal memory allocation error occurred when reading jtb: %s\n",
                   rcv->table.c_str());
            end = PassEnd::read_error;
            break;
        }
        if (const char* orig = column_text(st, 4)) r->oldname = strdup(orig);
        QV_LOG(QV_LOG_PREP2, "SYNCTH insid=%4ld dbfid=%4ld fn=%s origf=%s st=%d nf=%ld iot=%d p1=%s p2=%s\n",
               static_cast<long>(r->insertid), static_cast<long>(r->rowid), r->filename, r->oldname ? r->oldname : "",
               r->status, static_cast<long>(r->numfailures), static_cast<int>(r->iotype),
               r->payload1 ? r->payload1 : "", r->payload2 ? r->payload2 : "");
        pass->rows.push_back(r);
    }
    // Reset at once: a statement left stepping would hold its read of the
    // journal open.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    QV_SQL_UNLOCK(db);
    // The files are looked at once the select is over.
    for (qv_row* r : pass->rows) {
        qv_cut_row c{r->jobid, 0, 0, r->numfailures};
        struct stat sb;
        // A link is where it is, whatever it points to.
        if (lstat(r->filename, &sb) == 0) {
            // Kept for the worker: the times it notes against a change
            // while the batch is sent.
            r->st = sb;
            c.dev = sb.st_dev;
            if (S_ISREG(sb.st_mode)) c.size = r->fsize = static_cast<double>(sb.st_size);
        } else {
            c.dev = qv_remote_path_dev(r->filename);
        }
        pass->cut.push_back(c);
    }
    if (end == PassEnd::exhausted && stepped >= select_limit) end = PassEnd::more;
    return end;
}

// Marks each batch in transit and queues it. A batch that could not be
// queued is released (its rows are pending again) and ends the pass.
bool queue_batches(qvdist_receiver* rcv, Pass* pass, const qv_cut_result& cut) {
    int most_failures = 0;
    double bytes = 0;
    for (const auto& b : cut.batches)
        for (int i : b) {
            if (pass->cut[i].numfailures > most_failures) most_failures = pass->cut[i].numfailures;
            bytes += pass->cut[i].size;
        }
    qv_capacity_q* q = qv_remote_queue_for(rcv, most_failures);
    int queued = 0;
    for (const auto& b : cut.batches) {
        qv_row** rows = qv_rows_new(rcv->cfg->rowsize > 0 ? rcv->cfg->rowsize : 1);
        if (!rows) {
            QV_LOG(QV_LOG_ERROR, "Out of memory\n");
            return false;
        }
        int n = 0;
        for (int i : b) rows[n++] = pass->rows[i];
        rcv->mark_transit(rows, n);
        for (int i : b) pass->rows[i] = nullptr;
        QV_LOG(QV_LOG_SYNC, "Added %d files to COM link\n", n);
        if (qv_capacity_q_put(q, rows) < 0) {
            // Not queued: the rows are pending again at once.
            rcv->release_transit(rows, n);
            qv_rows_free_item(rows);
            return false;
        }
        queued += n;
    }
    rcv->update_stats([&](qv_rcv_stats& s) { s.bytesqueued += static_cast<uint64_t>(bytes); });
    QV_LOG(QV_LOG_SYNC, "PREPW: Added %d files(%.0lf Bytes) to %s, qs(nmsg)=%6d\n", queued, bytes,
           q->name ? q->name : "", qv_capacity_q_count(q));
    return true;
}

// Waits for the receiver's new-rows signal (an insert, a result, a
// request); the signal is taken before the next pass.
void wait_for_rows(qvdist_receiver* rcv, int seconds) {
    QV_LOG(QV_LOG_DB, "Waiting for new rows for %s\n", rcv->table.c_str());
    rcv->wait_new_rows(seconds);
    QV_LOG(QV_LOG_DB, "Wait over for new rows for %s\n", rcv->table.c_str());
}

// Rebuilds the journal's indexes when the reader is idle: its journal is
// exhausted, an hour has passed since the reader started or last
// reindexed, and two minutes since the latest sender run began. True when
// the reindex ran (whether or not it succeeded).
bool maybe_reindex(qvdist_receiver* rcv, double* last_index) {
    const double now = qv_mono_now();
    const double since_index = now - *last_index;
    const double since_run = now - qv_remote_last_run_start();
    if (since_index <= kReindexIdle || since_run <= kReindexAfterRun) return false;
    qv_dbh* db = &rcv->link->journal;
    QV_LOG(QV_LOG_DB, "Indexing journal %s\n", db->name);
    int code = 0;
    const int rc = qv_exec_sql(db, "reindex ; ", &code, 1);
    const double took = qv_mono_now() - now;
    if (rc == 0)
        QV_LOG(QV_LOG_DB, "Re-inexed journal %s, idxt2=%.6lf idxt1=%.6lf dtx=%.6lf dtexec=%.6lfs took %.6lfs seconds\n",
               db->name, now, *last_index, since_index, since_run, took);
    else
        QV_LOG(QV_LOG_ERROR, "Failed to reindex journal %s, dtx=%.6lf dtexec=%.6lfs took %.6lf seconds\n", db->name,
               since_index, since_run, took);
    *last_index = qv_mono_now();
    return true;
}

}  // namespace

std::string qv_remote_pending_sql(const std::string& table) {
    return "select jobid, insertid, rowid, filename, origfilename, status, numfailures, iotype, payload1, payload2 "
           "from " +
           table +
           " where ((status <= 0 ) and (paused <= 0) ) order by priority desc, numfailures asc, rowid, jobid asc "
           "limit ?1 ;";
}

dev_t qv_remote_path_dev(const char* path) {
    std::string p = path ? path : "";
    struct stat sb;
    while (!p.empty()) {
        if (stat(p.c_str(), &sb) == 0) return sb.st_dev;
        size_t slash = p.find_last_of('/');
        if (slash == std::string::npos) break;
        p = slash == 0 ? "/" : p.substr(0, slash);
        if (p == "/") return stat("/", &sb) == 0 ? sb.st_dev : 0;
    }
    return 0;
}

void qv_remote_cut_batches(const std::vector<qv_cut_row>& rows, const qv_cut_params& p, qv_cut_result* out) {
    out->batches.clear();
    out->skipped = out->water = false;
    if (rows.empty()) return;
    const int rowsize = p.rowsize > 0 ? p.rowsize : 1;
    const int job = rows[0].jobid;
    const dev_t dev = rows[0].dev;
    std::vector<int> batch;
    double bytes = 0;
    int failing = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const qv_cut_row& r = rows[i];
        // Rows of another job or volume wait for a pass of their own, so
        // that a batch never mixes them and interleaved jobs keep full
        // batches.
        if (r.jobid != job || r.dev != dev) {
            out->skipped = true;
            continue;
        }
        if (static_cast<int>(batch.size()) >= rowsize || (p.maxpayloadbytes > 0 && bytes > p.maxpayloadbytes)) {
            out->batches.push_back(batch);
            batch.clear();
            bytes = 0;
        }
        batch.push_back(static_cast<int>(i));
        bytes += r.size;
        if (r.numfailures != 0) failing++;
        bool exempt = p.drop_special != 0 && r.numfailures < p.drop_special + 2;
        if (!exempt && failing == static_cast<int>(batch.size()) && r.numfailures > p.water_mark) {
            out->water = true;
            break;
        }
    }
    if (!batch.empty()) out->batches.push_back(batch);
}

void qv_remote_reader_thread(qvdist_receiver* rcv) {
    QV_ASSERT(rcv != nullptr && !rcv->table.empty(), "reader receiver");
    const qv_host_cfg* c = rcv->cfg;
    const qvdist_link* lnk = rcv->link;
    const int min_rows = qv_getenv_int("QV_MIN_DB_ROWS", 8192);
    const int empty_sleep = qv_getenv_int("QV_EMPTY_SLEEP", 5);
    int wait_rows = qv_getenv_int("QV_READER_WAIT", kWaitForRows);
    if (wait_rows <= 0) wait_rows = kWaitForRows;
    qv_cut_params params;
    params.rowsize = c->rowsize > 0 ? c->rowsize : 1;
    params.maxpayloadbytes = c->maxpayloadbytes;
    params.water_mark = qv_getenv_int("QV_FAILURE_WATER_MARK", 16);
    params.drop_special = qvdist_get_settings()->drop_special_failures;
    // A pass reads at most what the receiver's queue holds or its share of
    // QV_MIN_DB_ROWS, whichever is more: the rows every reader holds at
    // once stay near that many however many receivers there are (each row
    // read is a file row of about half a kilobyte until its run ends).
    int receivers = 0;
    if (lnk->engine) lnk->engine->for_each_receiver([&](qvdist_receiver*) { receivers++; });
    int limit = params.rowsize * (rcv->maxqlen > 0 ? rcv->maxqlen : 4);
    const int share = min_rows / (receivers > 0 ? receivers : 1);
    if (limit < share) limit = share;
    QV_LOG(QV_LOG_INFO,
           "QVT0x%X for %s_%s_to_%s using a capacity of %d, limit of %d gmindbrows=%d for %d workers and rowsize of "
           "%d\n",
           0u, lnk->name.c_str(), lnk->cfg->sender.hname ? lnk->cfg->sender.hname : "", rcv->name.c_str(), rcv->maxqlen,
           limit, min_rows, rcv->worker_count, params.rowsize);
    QV_LOG(QV_LOG_INFO, "Starting wafs rtdbw thread %s on port %d grsz %d\n", rcv->table.c_str(), c->port,
           params.rowsize);
    // The reader selects through a connection of its own: it reads the
    // last committed rows while the link's connection writes (rows coming
    // in, other receivers' batches marked, results), and waits for that
    // connection's lock only to mark its own batches.
    qv_dbh own{};
    qv_dbh* db = &rcv->link->journal;
    if (qv_sql_open_reader(&own, rcv->link->journal.name) == 0)
        db = &own;
    else
        QV_LOG(QV_LOG_ERROR, "Reader of %s reads through the link's connection\n", rcv->table.c_str());
    double last_index = qv_mono_now();
    bool worked = false;   // rows were read since the reader was last idle
    int empty_passes = 0;  // passes in a row that found nothing
    while (!qvdist_stopping()) {
        if (rcv->paused()) {
            qvdist_nap(0.5);
            continue;
        }
        // Rows made pending from here on bring the reader back after this
        // pass, whatever the pass finds.
        rcv->take_new_rows();
        // Rows whose results were committed before this point are seen so
        // by the select below.
        rcv->forget_released();
        Pass pass;
        PassEnd end = select_rows(rcv, db, limit, &pass);
        if (end == PassEnd::db_error || end == PassEnd::read_error) {
            if (end == PassEnd::read_error)
                QV_LOG(QV_LOG_ERROR, "Error occurred when reading jtb: %s\n", rcv->table.c_str());
            qvdist_nap(2);
            continue;
        }
        // Idle again after work (a second pass that finds nothing, the
        // first having waited): the runs of the last rows are over, and
        // what the work took goes back to the system.
        if (!pass.rows.empty()) {
            worked = true;
            empty_passes = 0;
        } else if (worked && ++empty_passes >= 2) {
            qv_memory_give_back();
            worked = false;
        }
        qv_cut_result cut;
        qv_remote_cut_batches(pass.cut, params, &cut);
        if (!cut.batches.empty() && !queue_batches(rcv, &pass, cut)) {
            qvdist_nap(2);
            continue;
        }
        // The results of the last batches grew the journal's log: copied
        // into the journal here when due, while the link's connection
        // writes on.
        if (!cut.batches.empty()) qv_sql_checkpoint_if_due(&rcv->link->journal);
        bool exhausted = (end == PassEnd::exhausted && !cut.skipped) || cut.water;
        // An idle reader may reindex; after a reindex the journal is read
        // again before any wait. A reader with rows left (a backlog) never
        // holds the journal that long.
        if (exhausted && empty_sleep > 0 && maybe_reindex(rcv, &last_index)) continue;
        if (exhausted) wait_for_rows(rcv, wait_rows);
    }
    if (db == &own) qv_journal_close_db(&own);
    QV_LOG(QV_LOG_NOTICE, "Shutdown time: remote reader on port %d to %s\n", c->port, rcv->name.c_str());
}
