// The insert thread of one receiver: takes batches from its dbq_ queue and
// writes them into the receiver's journal table, several batches to a
// transaction (see qvjournal_collector.h).
//
// Intake gives way. The link's journal has one connection for every
// writer: the readers marking batches in transit and the return thread
// applying results take its lock before the insert threads
// (qv_sql_lock_yielding), and an insert thread that finds them waiting in
// the middle of its rows commits what it has written, lets them go and
// goes on in a new transaction; insert threads that wait take their turns
// every 2,048 rows. No commit waits for the disk under the lock: once the
// unit is committed the thread syncs the journal's log, which writes its
// commits and every one before them, so that rows are durable, as ever,
// before the barrier behind them tells a client they are queued. Meanwhile
// the rows already committed can be sent.
//
// A unit that fails (BEGIN, a row, or COMMIT) is rolled back and written
// again whole after a pause (a path is one row: rows committed before the
// failure are replaced, at worst sent twice); the rows are only given up
// after kMaxAttempts tries (or a few once the engine is stopping), each of
// them then logged as an error and reported at the next barrier.
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/qv_capacity_q.h"
#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "engine/qvjournal_collector.h"
#include "transport/qv_sql.h"

namespace {

const int kMaxAttempts = 150;
const int kMaxAttemptsStopping = 3;
const double kRetryPause = 2.0;
// Rows written before the unit gives way to the readers' marks and the
// results that wait for the lock (about 10 ms of work), before it gives
// the next insert thread its turn, and the longest it waits for the marks
// and results to be done before it takes the lock anyway. With eight
// receivers marks and results come one after the other: intake must go on
// between them (rows it holds back are rows the readers cannot send).
const int kRowsBeforeGivingWay = 1024;
const int kRowsPerTurn = 2048;
const double kPatience = 0.01;
// Rows written by one statement: each statement opens and closes a cursor
// on the table and on each of its indexes, which cost as much as writing
// a row. A divisor of kRowsBeforeGivingWay.
const int kRowsPerStatement = 64;

// A row as it goes into the journal: its path as stored and the key made
// from it, worked out before the journal is locked.
struct Prepared {
    const qv_change* row;
    std::string path, orig;
    CharPtr key;
};

struct Inserter {
    qvdist_receiver* rcv;
    qv_dbh* db;
    sqlite3_stmt* stmt = nullptr;       // one row
    sqlite3_stmt* stmt_many = nullptr;  // kRowsPerStatement rows
    int max_inserts = 3;
    bool gave_up = false;  // rows were given up since the last barrier
    bool damaged = false;  // the latest attempt found the journal file damaged
};

int queue_count(qv_capacity_q* q) { return q ? qv_capacity_q_count(q) : 0; }

// Values bound per row: key, path, original path, job, operation. Insert
// id 1 and empty payloads are what every journaled change carries.
const int kBoundPerRow = 5;

// The insert statement of `rows` rows: the later of two rows of one path
// replaces the earlier, as two statements would.
std::string insert_sql(const std::string& table, int rows) {
    std::string sql = "insert or replace into " + qv_sql_quote_ident(table.c_str()) +
                      "(insertid, zfmd, filename, origfilename, jobid, iotype, payload1, payload2) values";
    for (int i = 0; i < rows; ++i) {
        const int p = i * kBoundPerRow;
        sql += (i ? "," : "") + std::string("(1, ?") + std::to_string(p + 1) + ", ?" + std::to_string(p + 2) + ", ?" +
               std::to_string(p + 3) + ", ?" + std::to_string(p + 4) + ", ?" + std::to_string(p + 5) + ", '', '')";
    }
    return sql + ";";
}

bool prepare(Inserter* in) {
    QV_SQL_LOCK(in->db);
    int rc = qv_sql_prepare(in->db, insert_sql(in->rcv->table, 1).c_str(), &in->stmt);
    if (rc == 0) rc = qv_sql_prepare(in->db, insert_sql(in->rcv->table, kRowsPerStatement).c_str(), &in->stmt_many);
    QV_SQL_UNLOCK(in->db);
    if (rc != 0) {
        QV_LOG(QV_LOG_ERROR, "Fatal error while trying to prepapre work for journaling\n");
        sqlite3_finalize(in->stmt);
        in->stmt = nullptr;
    }
    return rc == 0;
}

// Works out the rows' paths and keys. A row whose path is not usable can
// never be written: it is logged and left out (gave_up set).
bool prepare_rows(Inserter* in, const std::vector<qv_row_batch*>& batches, std::vector<Prepared>* out) {
    for (const qv_row_batch* b : batches)
        for (int k = 0; k < b->count && b->rows[k]; ++k) {
            const qv_change* r = b->rows[k];
            const char* name = r->path();
            const char* oldname = r->oldname();
            Prepared p;
            p.row = r;
            if (qv_journal_clean_path(name, &p.path) != 0 ||
                (r->op == QV_OP_RENAME && oldname && qv_journal_clean_path(oldname, &p.orig) != 0)) {
                qv_journal_path_ok(strlen(name) > QV_JOURNAL_MAX_PATH ? name : oldname, "the journal");
                QV_LOG(QV_LOG_ERROR, "Row of job %d for %s not journaled: its path is not usable\n", r->jobid,
                       in->rcv->table.c_str());
                in->gave_up = true;
                continue;
            }
            // The key is that of the path as stored: one path, one row.
            p.key.reset(qv_md5_hex(p.path.c_str()));
            if (!p.key) return false;
            out->push_back(std::move(p));
        }
    return true;
}

// Binds and steps `count` rows (1, or kRowsPerStatement) from `first`. 0
// written, -1 the statement failed (the transaction must go).
int insert_rows(Inserter* in, const Prepared* first, int count) {
    sqlite3_stmt* st = count == 1 ? in->stmt : in->stmt_many;
    QV_ASSERT(count == 1 || count == kRowsPerStatement, "rows per statement");
    for (int i = 0; i < count; ++i) {
        const Prepared& p = first[i];
        const qv_change* r = p.row;
        QV_LOG(QV_LOG_DB, "got %s JDBT %u %s db[%s]\n", p.path.c_str(), r->op, in->rcv->table.c_str(), in->db->name);
        const int at = i * kBoundPerRow;
        sqlite3_bind_text(st, at + 1, p.key.get(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st, at + 2, p.path.c_str(), static_cast<int>(p.path.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, at + 3, p.orig.c_str(), static_cast<int>(p.orig.size()), SQLITE_STATIC);
        sqlite3_bind_int(st, at + 4, r->jobid);
        sqlite3_bind_int64(st, at + 5, r->op);
    }
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW || rc == SQLITE_OK) return 0;
    qv_sql_note_code(in->db, rc);
    if (qv_sql_damage_code(rc)) in->damaged = true;
    QV_LOG(QV_LOG_ERROR, "%s DB prepare error for %s:(%d:%s)\n", first->path.c_str(), in->db->name, rc,
           sqlite3_errmsg(in->db->db));
    return -1;
}

// Commits the rows written so far, lets the writers that wait have the
// journal, and begins again. False when the commit or the BEGIN failed
// (the transaction, if open, is the caller's to roll back).
bool give_way(Inserter* in, int* code) {
    if (qv_exec_sql(in->db, "COMMIT;", code, 0) != 0) return false;
    QV_SQL_UNLOCK_YIELDING(in->db);
    in->rcv->signal_new_rows();
    QV_SQL_LOCK_YIELDING(in->db, kPatience);
    // The writers in between set the connection back to syncing.
    qv_exec_sql(in->db, "PRAGMA synchronous=NORMAL;", code, 0);
    return qv_exec_sql(in->db, "BEGIN TRANSACTION;", code, 0) == 0;
}

// One attempt at the whole unit. The number of rows written, or -1
// (rolled back).
int try_transaction(Inserter* in, const std::vector<Prepared>& rows) {
    int code = 0;
    int written = 0;
    QV_SQL_LOCK_YIELDING(in->db, kPatience);
    in->damaged = false;
    // The commits do not wait for the disk (the unit syncs once it has let
    // go of the lock). SQLite takes the setting only between transactions.
    qv_exec_sql(in->db, "PRAGMA synchronous=NORMAL;", &code, 0);
    bool ok = qv_exec_sql(in->db, "BEGIN TRANSACTION;", &code, 0) == 0;
    int since = 0;  // rows written in this transaction
    for (size_t i = 0; ok && i < rows.size();) {
        if (since >= kRowsBeforeGivingWay && since % kRowsBeforeGivingWay == 0) {
            const int waiting = qv_sql_waiting(in->db);
            if (waiting == QV_SQL_WAIT_URGENT || (waiting == QV_SQL_WAIT_TURN && since >= kRowsPerTurn)) {
                ok = give_way(in, &code);
                since = 0;
                if (!ok) break;
            }
        }
        const int count =
            in->stmt_many && rows.size() - i >= static_cast<size_t>(kRowsPerStatement) ? kRowsPerStatement : 1;
        ok = insert_rows(in, &rows[i], count) == 0;
        if (ok) {
            written += count;
            since += count;
            i += static_cast<size_t>(count);
        }
    }
    if (ok) ok = qv_exec_sql(in->db, "COMMIT;", &code, 0) == 0;
    if (!ok && qv_sql_damage_code(code)) in->damaged = true;
    if (!ok && !sqlite3_get_autocommit(in->db->db)) qv_exec_sql(in->db, "ROLLBACK;", &code, 0);
    int ignored = 0;
    qv_exec_sql(in->db, "PRAGMA synchronous=FULL;", &ignored, 0);
    QV_SQL_UNLOCK_YIELDING(in->db);
    // Durable before the barrier behind these rows is passed, synced
    // without the lock so that the link's other writers go on meanwhile.
    if (ok && qv_sql_sync_log(in->db) != 0) ok = false;
    qv_sql_checkpoint_if_due(in->db);
    return ok ? written : -1;
}

int row_count(const std::vector<qv_row_batch*>& batches) {
    int n = 0;
    for (const qv_row_batch* b : batches) n += b->count;
    return n;
}

void write_batches(Inserter* in, const std::vector<qv_row_batch*>& batches) {
    double t0 = qv_mono_now();
    std::vector<Prepared> rows;
    const bool prepared = prepare_rows(in, batches, &rows);
    if (!prepared) QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
    if (prepared && rows.empty()) return;  // every row refused (logged)
    for (int attempt = 1; prepared; ++attempt) {
        int written = try_transaction(in, rows);
        if (written >= 0) {
            if (written > 0) in->rcv->signal_new_rows();
            QV_LOG(QV_LOG_INFO,
                   "INSERTTID  took %.6lf INSERTED %d rows %d out of %d in %s(qdbsize=%d, qxmitsize=%d "
                   "vssqxmitsize=%d)\n",
                   qv_mono_now() - t0, written, static_cast<int>(batches.size()), in->max_inserts,
                   in->rcv->dbstore_q->name ? in->rcv->dbstore_q->name : "", queue_count(in->rcv->dbstore_q),
                   queue_count(in->rcv->send_q), queue_count(in->rcv->vsssend_q));
            return;
        }
        int limit = qvdist_stopping() ? kMaxAttemptsStopping : kMaxAttempts;
        QV_LOG(QV_LOG_ERROR, "Journal write of %d rows into %s failed (attempt %d of %d); rolled back\n",
               row_count(batches), in->rcv->table.c_str(), attempt, limit);
        // A damaged file fails every try: the client hears of it now, not
        // minutes later.
        if (in->damaged) {
            QV_LOG(QV_LOG_ERROR,
                   "Journal %s is damaged: nothing more is written into it; restart the engine, "
                   "which sets it aside and starts a fresh one\n",
                   in->db->name);
            break;
        }
        if (attempt >= limit) break;
        qv_sleep(kRetryPause);
    }
    in->gave_up = true;
    for (const qv_row_batch* b : batches)
        for (int k = 0; k < b->count && b->rows[k]; ++k)
            QV_LOG(QV_LOG_ERROR, "NOT JOURNALED (job %d) for %s: %s\n", b->rows[k]->jobid, in->rcv->table.c_str(),
                   b->rows[k]->path());
}

int batch_limit(const Inserter* in) {
    const qvdist_receiver* r = in->rcv;
    int limit = queue_count(r->vsssend_q) == 0 ? 1 : in->max_inserts;
    int busy = 4 * (r->worker_count > 0 ? r->worker_count : 1);
    if (queue_count(r->send_q) > busy || queue_count(r->vsssend_q) > busy) limit *= 2;
    return limit;
}

void barrier(Inserter* in, qv_row_batch* b) {
    qv_journal_barrier_reached(-b->count, in->gave_up ? 1 : 0);
    in->gave_up = false;
    qv_row_batch_free(b);
}

}  // namespace

void qv_journal_insert_thread(qvdist_receiver* rcv) {
    Inserter in;
    in.rcv = rcv;
    QV_ASSERT(in.rcv && in.rcv->dbstore_q && !in.rcv->table.empty(), "insert thread");
    in.db = &in.rcv->link->journal;
    QV_ASSERT(in.db->signature == QV_SIGNATURE, "journal handle");
    int mi = qv_getenv_int("QV_MAX_INSERTS", 3);
    in.max_inserts = mi > 0 ? mi : 3;
    // Without the statement nothing can be written; it is tried again,
    // and the batches wait in the queue meanwhile.
    while (!prepare(&in) && !qvdist_stopping()) qv_sleep(kRetryPause);
    qv_capacity_q* q = in.rcv->dbstore_q;
    for (;;) {
        double t0 = qv_mono_now();
        auto* b = static_cast<qv_row_batch*>(qv_capacity_q_wait_get(q));
        QV_LOG(QV_LOG_PERF, "PERF: GETSTRDBQ %.6lf\n", qv_mono_now() - t0);
        if (!b) {
            if (qvdist_stopping()) break;
            QV_LOG(QV_LOG_ERROR, "Error: got empty row from dbstore_q %s!\n", q->name ? q->name : "");
            continue;
        }
        if (b->count < 0) {
            barrier(&in, b);
            continue;
        }
        if (b->count == 0) {
            qv_row_batch_free(b);
            continue;
        }
        std::vector<qv_row_batch*> txn{b};
        qv_row_batch* held = nullptr;  // a barrier behind the transaction
        bool stop_mark = false;
        const int limit = batch_limit(&in);
        // Only this thread takes from the queue: a count above 0 means the
        // next get returns at once.
        while (static_cast<int>(txn.size()) < limit && qv_capacity_q_count(q) > 0) {
            auto* next = static_cast<qv_row_batch*>(qv_capacity_q_wait_get(q));
            if (!next) {
                stop_mark = true;
                break;
            }
            if (next->count < 0) {
                held = next;
                break;
            }
            if (next->count == 0) {
                qv_row_batch_free(next);
                continue;
            }
            txn.push_back(next);
        }
        if (in.stmt) {
            write_batches(&in, txn);
        } else {
            in.gave_up = true;
            QV_LOG(QV_LOG_ERROR, "%d rows for %s not journaled: no statement\n", row_count(txn), in.rcv->table.c_str());
        }
        for (qv_row_batch* done : txn) qv_row_batch_free(done);
        if (held) barrier(&in, held);
        if (stop_mark) {
            if (qvdist_stopping()) break;
            QV_LOG(QV_LOG_ERROR, "Error: got empty row from dbstore_q %s!\n", q->name ? q->name : "");
        }
    }
    sqlite3_finalize(in.stmt);
    sqlite3_finalize(in.stmt_many);
    QV_LOG(QV_LOG_NOTICE, "CTJ finished.\n");
}
