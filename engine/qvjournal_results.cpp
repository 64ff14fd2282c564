// Transfer results in the journals: sent rows deleted, failed rows
// counted, the run figures and job ends in statdb.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_time.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "engine/qvjournal.h"
#include "engine/qvremote.h"
#include "transport/qv_sql.h"
#include "transport/qvxcfg.h"

namespace {

const int kTransactionTries = 5;
const int kDeleteOp = 2048;

struct Statement {
    qv_dbh* db;
    sqlite3_stmt* st = nullptr;
    bool owned;
    // `kept`: the statement stays prepared with the connection
    // (qv_sql_cached), for statements run at every batch; its user holds
    // the connection's lock.
    Statement(qv_dbh* h, const std::string& sql, bool kept = false) : db(h), owned(!kept) {
        if (kept)
            st = qv_sql_cached(db, sql);
        else if (qv_sql_prepare(db, sql.c_str(), &st) != 0)
            st = nullptr;
    }
    ~Statement() {
        if (owned) sqlite3_finalize(st);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    explicit operator bool() const { return st != nullptr; }
    // Runs the bound statement to its end and resets it for the next use.
    int run() {
        int code = 0, done = 0;
        int rc = 0;
        while ((rc = qv_sql_step(db, st, &code, &done)) == 0 && !done) {}
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        return rc;
    }
};

// Runs `body` between BEGIN and COMMIT under the database lock. Any failure
// rolls back, so that no transaction is left open for the next user, and
// the unit is tried again. 0 once committed, -1 when every try failed.
//
// The units here are the bookkeeping of transfers (rows in transit, rows
// sent or failed, run figures, a job's last activity): they are committed
// without waiting for the disk, where what a client was told is queued is
// synced at every commit (the connections' setting). The next synced
// commit or checkpoint writes them, and a power cut before that can only
// undo the last of them, so that files already sent are sent again and a
// failure is tried once more. A commit that waits for the disk takes
// milliseconds to tens of them, with the link's database locked: waited for
// at every batch, those commits held all the receivers of a link to the
// pace of a few disk flushes per batch.
int in_transaction(qv_dbh* db, const char* what, const std::function<int()>& body) {
    for (int attempt = 1; attempt <= kTransactionTries; ++attempt) {
        int code = 0;
        QV_SQL_LOCK(db);
        qv_exec_sql(db, "PRAGMA synchronous=NORMAL;", &code, 0);
        int rc = qv_exec_sql(db, "BEGIN TRANSACTION;", &code, 0);
        if (rc == 0) rc = body();
        if (rc == 0) rc = qv_exec_sql(db, "COMMIT TRANSACTION;", &code, 0);
        if (rc != 0 && !sqlite3_get_autocommit(db->db)) qv_exec_sql(db, "ROLLBACK TRANSACTION;", &code, 0);
        int ignored = 0;
        qv_exec_sql(db, "PRAGMA synchronous=FULL;", &ignored, 0);
        QV_SQL_UNLOCK(db);
        if (rc == 0) return 0;
        QV_LOG(QV_LOG_ERROR, "%s in %s failed (try %d of %d), rolled back\n", what, db->name, attempt,
               kTransactionTries);
        if (attempt < kTransactionTries && qvdist_nap(0.5 * attempt)) break;
    }
    return -1;
}

qv_dbh* journal_of(qvdist_receiver* rcv) {
    QV_ASSERT(rcv != nullptr && !rcv->table.empty(), "receiver journal");
    return &rcv->link->journal;
}

// The status database of the receiver's engine.
qv_dbh* statdb_of(qvdist_receiver* rcv) {
    QV_ASSERT(rcv != nullptr && rcv->link->engine != nullptr, "engine");
    return &rcv->link->engine->statdb;
}

std::string table_of(const qvdist_receiver* rcv) { return qv_sql_quote_ident(rcv->table.c_str()); }

bool file_is_gone(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    if (errno == ELOOP) return false;  // a symbolic link is there
    return qv_gone_error(errno);
}

int bind_text(sqlite3_stmt* st, int i, const char* text) {
    return sqlite3_bind_text(st, i, text ? text : "", -1, SQLITE_TRANSIENT) == SQLITE_OK ? 0 : -1;
}

std::string gaveup_of(const qvdist_receiver* rcv) { return qv_sql_quote_ident(rcv->gaveup_table.c_str()); }

// Moves the rows `where` selects (with ?1 bound to `value`) from the
// journal into the given-up table, each logged with its cause, counted in
// *moved. The caller holds the transaction.
int give_up(qvdist_receiver* rcv, qv_dbh* db, const std::string& where, int64_t value, int* moved) {
    const std::string table = table_of(rcv);
    Statement sel(db, "select filename, numfailures, lastcause from " + table + " where " + where + ";");
    if (!sel) return -1;
    sqlite3_bind_int64(sel.st, 1, value);
    int code = 0, done = 0, step = 0;
    *moved = 0;
    while ((step = qv_sql_step(db, sel.st, &code, &done)) == 0 && !done) {
        const unsigned char* name = sqlite3_column_text(sel.st, 0);
        const unsigned char* cause = sqlite3_column_text(sel.st, 2);
        QV_LOG(QV_LOG_ERROR,
               "Not replicated to %s: %s given up after %d failures (%s); qvjob -g lists it, -G queues it again\n",
               rcv->name.c_str(), name ? reinterpret_cast<const char*>(name) : "", sqlite3_column_int(sel.st, 1),
               cause ? reinterpret_cast<const char*>(cause) : "no cause known");
        (*moved)++;
    }
    if (step != 0) return -1;
    if (*moved == 0) return 0;
    Statement copy(db, "insert or replace into " + gaveup_of(rcv) +
                           " (zfmd, jobid, filename, origfilename, iotype, numfailures, lastcause) select zfmd, jobid, "
                           "filename, origfilename, iotype, numfailures, lastcause from " +
                           table + " where " + where + ";");
    Statement del(db, "delete from " + table + " where " + where + ";");
    if (!copy || !del) return -1;
    sqlite3_bind_int64(copy.st, 1, value);
    sqlite3_bind_int64(del.st, 1, value);
    return copy.run() == 0 && del.run() == 0 ? 0 : -1;
}

// Gives up the rows that failed more often than the limit.
int drop_over_limit(qvdist_receiver* rcv, qv_dbh* db, int* dropped) {
    // (numfailures > 0) lets the select use the index of failed rows.
    return give_up(rcv, db, "(numfailures > 0) and (numfailures > ?1)", rcv->cfg->maxfailures, dropped);
}

}  // namespace

namespace {

// The statements a result needs, kept prepared with the journal's
// connection. Each finds its row by row id and path: a row queued again while the batch
// was under way (a path is one row) and a row id given again to another
// path once its row was deleted (a cancelled job) are not the row sent.
// Rows that leave the journal go kDeletesPerStatement to a statement where
// there are that many: a statement opens and closes a cursor on the table
// and on each of its indexes, which costs as much as deleting a row.
const int kDeletesPerStatement = 64;

// The delete of kDeletesPerStatement rows, each by its row id (?1, ?3, ...)
// and path (?2, ?4, ...).
std::string delete_many_sql(const std::string& table) {
    std::string ids, paths;
    for (int i = 0; i < kDeletesPerStatement; ++i) {
        const std::string id = "?" + std::to_string(2 * i + 1);
        ids += (i ? ", " : "") + id;
        paths += " when " + id + " then ?" + std::to_string(2 * i + 2);
    }
    return "delete from " + table + " where rowid in (" + ids + ") and filename = (case rowid" + paths + " end);";
}

struct ResultStatements {
    Statement del;
    Statement del_many;
    Statement fail;
    Statement again;
    Statement cause;
    explicit ResultStatements(qvdist_receiver* rcv)
        : del(journal_of(rcv), "delete from " + table_of(rcv) + " where rowid=?1 and filename=?3;", true),
          del_many(journal_of(rcv), delete_many_sql(table_of(rcv)), true),
          fail(journal_of(rcv),
               "update " + table_of(rcv) +
                   " set numfailures = (numfailures + 1), status=0, lastcause=?2 where rowid=?1 and "
                   "filename=?3;",
               true),
          again(journal_of(rcv),
                "update " + table_of(rcv) + " set status=0, lastcause=?2 where rowid=?1 and filename=?3;", true),
          cause(journal_of(rcv), "update " + table_of(rcv) + " set lastcause=?2 where rowid=?1 and filename=?3;",
                true) {}
    explicit operator bool() const { return del && del_many && fail && again && cause; }
};

// Binds a row's id and path (?1, ?3) to a result statement.
int bind_row(Statement& st, const qv_row* row) {
    sqlite3_bind_int64(st.st, 1, row->rowid);
    return bind_text(st.st, 3, row->filename);
}

// Deletes the rows, by row id and path. 0 or -1.
int delete_rows(ResultStatements& sql, const std::vector<const qv_row*>& rows) {
    size_t i = 0;
    for (; rows.size() - i >= static_cast<size_t>(kDeletesPerStatement); i += kDeletesPerStatement) {
        for (int k = 0; k < kDeletesPerStatement; ++k) {
            const qv_row* r = rows[i + static_cast<size_t>(k)];
            sqlite3_bind_int64(sql.del_many.st, 2 * k + 1, r->rowid);
            if (bind_text(sql.del_many.st, 2 * k + 2, r->filename) != 0) return -1;
        }
        if (sql.del_many.run() != 0) return -1;
    }
    for (; i < rows.size(); ++i)
        if (bind_row(sql.del, rows[i]) != 0 || sql.del.run() != 0) return -1;
    return 0;
}

// One row's result. A row that leaves the journal goes on `leaving`, for
// delete_rows; the others are written here.
int apply_one(qvdist_receiver* rcv, qv_row* row, ResultStatements& sql, int* given_up,
              std::vector<const qv_row*>* leaving) {
    bool dropped = (row->flag & QV_ROW_DROP) != 0;
    // A delete the receiver skipped (its deletes are off) is done too: sent
    // again it would be skipped again.
    bool sent = (row->status == 0 || row->status == QV_ROW_DELETE_SKIPPED) && !dropped;
    // A failed row whose file has gone needs no further try; a failed
    // delete is the exception, since the file's absence here is why it is
    // being deleted there.
    if (!sent && !dropped && row->iotype != kDeleteOp && file_is_gone(row->filename)) {
        QV_LOG(QV_LOG_SYNC, "%s had gone from the source before it was sent\n", row->filename);
        sent = true;
        row->status = 0;
        row->flag |= QV_ROW_GONE;
    }
    // A row of a kind not replicated (dropped) is neither sent nor given up.
    if (sent || (dropped && (row->flag & QV_ROW_NOT_CARRIED))) {
        leaving->push_back(row);
        return 0;
    }
    if (dropped) {
        // Unreadable after repeated tries: given up, with its cause.
        if (bind_row(sql.cause, row) != 0) return -1;
        if (bind_text(sql.cause.st, 2, row->cause) != 0 || sql.cause.run() != 0) return -1;
        int moved = 0;
        if (give_up(rcv, journal_of(rcv), "(rowid == ?1)", row->rowid, &moved) != 0) return -1;
        *given_up += moved;
        return 0;
    }
    Statement& st = (row->flag & QV_ROW_AGAIN) ? sql.again : sql.fail;
    if (!(row->flag & QV_ROW_AGAIN)) row->numfailures++;
    if (bind_row(st, row) != 0 || bind_text(st.st, 2, row->cause) != 0) return -1;
    return st.run();
}

}  // namespace

int qv_journal_apply_one_result(qvdist_receiver* rcv, qv_row* row) {
    ResultStatements sql(rcv);
    if (!sql) return -1;
    int given_up = 0;
    std::vector<const qv_row*> leaving;
    return apply_one(rcv, row, sql, &given_up, &leaving) == 0 ? delete_rows(sql, leaving) : -1;
}

int qv_journal_apply_results(const std::vector<qv_journal_results>& batches) {
    if (batches.empty()) return 0;
    qv_dbh* db = journal_of(batches[0].rcv);
    // The in-memory failure counts are raised once per committed try.
    std::vector<std::vector<int>> failures(batches.size());
    for (size_t b = 0; b < batches.size(); ++b) {
        QV_ASSERT(journal_of(batches[b].rcv) == db, "results of one link");
        for (int i = 0; i < batches[b].count && batches[b].rows[i]; ++i)
            failures[b].push_back(batches[b].rows[i]->numfailures);
    }
    std::vector<int> dropped(batches.size());
    int rc = in_transaction(db, "Applying transfer results", [&]() {
        for (size_t b = 0; b < batches.size(); ++b) {
            qvdist_receiver* rcv = batches[b].rcv;
            qv_row** rows = batches[b].rows;
            ResultStatements sql(rcv);
            if (!sql) return -1;
            int given_up = 0;
            std::vector<const qv_row*> leaving;
            for (size_t i = 0; i < failures[b].size(); ++i) {
                rows[i]->numfailures = failures[b][i];
                if (apply_one(rcv, rows[i], sql, &given_up, &leaving) != 0) return -1;
            }
            if (delete_rows(sql, leaving) != 0) return -1;
            int over = 0;
            if (rcv->cfg->maxfailures > 0 && drop_over_limit(rcv, db, &over) != 0) return -1;
            dropped[b] = given_up + over;
        }
        return 0;
    });
    if (rc != 0) return rc;
    for (size_t b = 0; b < batches.size(); ++b) {
        qvdist_receiver* rcv = batches[b].rcv;
        // The journal shows the results: the rows are no longer in transit,
        // and failed rows are pending again: the reader may take them.
        rcv->release_transit(batches[b].rows, batches[b].count);
        rcv->signal_new_rows();
        if (dropped[b] > 0)
            rcv->update_stats([&](qv_rcv_stats& s) { s.failures += static_cast<uint64_t>(dropped[b]); });
    }
    return 0;
}

int qv_journal_job_end(qvdist_receiver* rcv, qv_row** rows) {
    if (!rows || !rows[0]) return 0;
    qv_dbh* statdb = statdb_of(rcv);
    int jobid = rows[0]->jobid;
    return in_transaction(statdb, "Recording a job end", [&]() { return qv_journal_set_job_end(statdb, jobid); });
}

int qv_journal_job_has_rows(qvdist_receiver* rcv, int jobid) {
    qv_dbh* db = journal_of(rcv);
    QV_SQL_LOCK(db);
    int result = -1;
    {
        sqlite3_stmt* sel = qv_sql_cached(db, "select 1 from " + table_of(rcv) + " where (jobid == ?1) limit 1 ;");
        if (sel) {
            sqlite3_bind_int(sel, 1, jobid);
            int code = 0, done = 0;
            if (qv_sql_step(db, sel, &code, &done) == 0) result = done ? 0 : 1;
            sqlite3_reset(sel);
        }
    }
    QV_SQL_UNLOCK(db);
    return result;
}

int qv_journal_store_run(qvdist_receiver* rcv, const qv_run_result* run, int finished) {
    QV_ASSERT(run != nullptr, "run");
    qv_dbh* statdb = statdb_of(rcv);
    int rc = in_transaction(statdb, "Storing run figures", [&]() {
        Statement ins(statdb,
                      "insert into fstatus(jobid, link, receiver, finished, tstart, tend, texec, totsize, nbsent, "
                      "nfailed, nsuccess) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11);",
                      true);
        if (!ins) return -1;
        sqlite3_bind_int(ins.st, 1, run->jobid);
        if (bind_text(ins.st, 2, rcv->link->name.c_str()) != 0 || bind_text(ins.st, 3, rcv->name.c_str()) != 0)
            return -1;
        sqlite3_bind_int(ins.st, 4, finished);
        if (bind_text(ins.st, 5, run->tstart) != 0 || bind_text(ins.st, 6, run->tend) != 0) return -1;
        sqlite3_bind_double(ins.st, 7, run->texec);
        sqlite3_bind_double(ins.st, 8, run->totsize);
        sqlite3_bind_double(ins.st, 9, run->nbsent);
        sqlite3_bind_int(ins.st, 10, run->nfailed);
        sqlite3_bind_int(ins.st, 11, run->nsuccess);
        return ins.run();
    });
    if (rc != 0) QV_LOG(QV_LOG_ERROR, "Failed to update stats: rc = %d\n", rc);
    return rc;
}

int qv_journal_finish_last_run(qvdist_receiver* rcv, int jobid) {
    qv_dbh* statdb = statdb_of(rcv);
    return in_transaction(statdb, "Recording a finished job", [&]() {
        Statement up(statdb,
                     "update fstatus set finished = 1 where rowid = (select max(rowid) from fstatus where jobid = ?1 "
                     "and link = ?2 and receiver = ?3);");
        if (!up) return -1;
        sqlite3_bind_int(up.st, 1, jobid);
        if (bind_text(up.st, 2, rcv->link->name.c_str()) != 0 || bind_text(up.st, 3, rcv->name.c_str()) != 0) return -1;
        return up.run();
    });
}

int qv_journal_requeue_gaveup(qvdist_receiver* rcv) {
    qv_dbh* db = journal_of(rcv);
    int taken = 0;
    int rc = in_transaction(db, "Queuing given-up rows again", [&]() {
        const std::string table = table_of(rcv), gaveup = gaveup_of(rcv);
        Statement copy(db,
                       "insert or ignore into " + table +
                           " (insertid, jobid, zfmd, filename, origfilename, iotype, status, numfailures, lastcause)"
                           " select 1, jobid, zfmd, filename, origfilename, iotype, 0, 0, lastcause from " +
                           gaveup + ";");
        Statement del(db, "delete from " + gaveup + ";");
        if (!copy || !del || copy.run() != 0) return -1;
        taken = sqlite3_changes(db->db);
        return del.run();
    });
    if (rc != 0) return -1;
    // A reader waiting for rows takes them at once.
    rcv->signal_new_rows();
    return taken;
}

long qv_journal_gaveup_count(qvdist_receiver* rcv) {
    qv_dbh* db = journal_of(rcv);
    Statement sel(db, "select count(*) from " + gaveup_of(rcv) + ";");
    if (!sel) return -1;
    int code = 0, done = 0;
    if (qv_sql_step(db, sel.st, &code, &done) != 0 || done) return -1;
    return static_cast<long>(sqlite3_column_int64(sel.st, 0));
}
