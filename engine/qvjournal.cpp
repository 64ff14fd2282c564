#include "engine/qvjournal.h"

#include <limits.h>
#include <sqlite3.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_strings.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "transport/qv_sql.h"
#include "transport/qvxcfg.h"

namespace {

const char* or_null(const char* s) { return s ? s : "NULL"; }

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Frees a statement at the end of a scope.
struct StmtCloser {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

Stmt prepare(qv_dbh* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (qv_sql_prepare(db, sql, &st) != 0) return Stmt();
    return Stmt(st);
}

// Runs a prepared statement to its end. 0 or -1 (logged).
int run(qv_dbh* db, sqlite3_stmt* st) {
    int code = 0, done = 0;
    while (qv_sql_step(db, st, &code, &done) == 0) {
        if (done) return 0;
    }
    return -1;
}

int exec(qv_dbh* db, const std::string& sql) {
    int code = 0;
    return qv_exec_sql(db, sql.c_str(), &code, 1);
}

// "2024/01/31 12:00:00" of now.
std::string local_time_text() {
    char buf[32];
    return qv_log_timestamp(buf);
}

int bind_text(sqlite3_stmt* st, int i, const char* text) {
    return sqlite3_bind_text(st, i, text, -1, SQLITE_TRANSIENT) == SQLITE_OK ? 0 : -1;
}

const char* const kStatTables[] = {
    "create table if not exists \t\tfstatus(jobid integer,\t\tlink varchar, \t\treceiver varchar, \t\tfinished "
    "integer, \t\ttstart varchar, \t\ttend varchar, \t\ttexec double, \t\ttotsize integer, \t\tnbsent integer, "
    "\t\tnfailed integer, \t\tnsuccess integer);",
    "create table if not exists \t\tjoblist(jobid integer primary key,\t\tlink varchar, \t\treceiver varchar, "
    "\t\tdirname varchar, \t\ttstart varchar, \t\ttend varchar, \t\tstatus integer, \t\tvsfini integer, \t\tet1 "
    "double, \t\tet2 double, \t\ttmp0 integer, \t\ttmp1 integer, \t\ttmp2 integer);",
    "create table if not exists status(setname varchar primary key, link varchar not null,\t\t\t receiver "
    "varchar not null, paused integer);",
    "create table if not exists history(link varchar not null,\t\t\t receiver varchar not null, time varchar, "
    "\t\t\tstatus integer, txt1 varchar, txt2 varchar);",
};

// A journal table. One path, one row: a path queued again replaces its
// row. The path itself is the key (zfmd keeps its MD5 beside it): rows of a
// walk or a list come in path order, so that each new key lands next to
// the one before it and writing a row costs the same with ten million rows
// in the table as with ten (the MD5 sent every row to a page of its own).
// Tables made before keep their MD5 key and work as they are.
const char* const kJournalColumns =
    "(insertid integer NOT NULL,jobid integer NOT NULL,zfmd varchar NOT NULL, filename varchar NOT NULL UNIQUE, "
    "origfilename varchar, status integer default 0, numfailures integer default 0, iotype int NOT NULL, "
    "priority integer default 0, paused integer default 0, payload1 varchar,payload2 varchar, mtime default "
    "current_timestamp, lastcause varchar );";

// Rows given up: the journal row as it was, the cause of its last failure
// and when it was given up.
const char* const kGaveupColumns =
    "(zfmd varchar NOT NULL PRIMARY KEY, jobid integer NOT NULL, filename varchar NOT NULL, origfilename varchar, "
    "iotype int NOT NULL, numfailures integer default 0, lastcause varchar, givenup default current_timestamp );";

// Whether a table has a column (a journal made before the column existed
// gets it added).
bool has_column(qv_dbh* db, const std::string& quoted, const char* column) {
    QV_SQL_LOCK(db);
    bool found = false;
    {
        Stmt st = prepare(db, ("pragma table_info(" + quoted + ");").c_str());
        while (st && sqlite3_step(st.get()) == SQLITE_ROW) {
            const unsigned char* name = sqlite3_column_text(st.get(), 1);
            if (name && strcmp(reinterpret_cast<const char*>(name), column) == 0) found = true;
        }
    }
    QV_SQL_UNLOCK(db);
    return found;
}

// The indexes of a journal table: name stem, columns (and the condition of
// a partial index). Each matches what asks for it: the reader's select of
// pending rows in its order (idx_ready, which holds only pending rows, so
// that the reader reads it from its start and never sorts), the job
// requests and the job's end (jobid), and the few rows in transit or with
// failures (the start-up reset, the failure limit, the counts of the
// reports), which only those rows enter. A new row goes at the end of each
// index it enters, whatever the backlog.
const struct {
    const char* stem;
    const char* columns;
    const char* failure;
} kIndexes[] = {
    {"idx_jobid_", "jobid", "FATAL error create idx %s returned %d\n"},
    {"idx_failed_", "numfailures) where (numfailures > 0", "FATAL error create idx fl %s returned %d\n"},
    {"idx_transit_", "status) where (status > 0", "FATAL error create resume idx %s returned %d\n"},
    {"idx_ready_", "priority desc, numfailures) where (status <= 0) and (paused <= 0",
     "FATAL error create resume idx %s returned %d\n"},
};
// Indexes earlier journals had that the ones above replace: every row
// written paid for them.
const char* const kOldIndexes[] = {"idx_failures_", "idx_priority_", "idx_paused_", "idx_st_", "idx_all_"};

void apply_heap_limit() {
    long hwm = qv_getenv_long("QV_DB_SOFT_HWM", 0x4000000L);
    if (hwm < 1) {
        QV_LOG(QV_LOG_ERROR, "Journal HWM must be > 0, reset to 1024*1024*64 \n");
        sqlite3_soft_heap_limit64(0x4000000LL);
        return;
    }
    sqlite3_soft_heap_limit64(hwm);
    QV_LOG(QV_LOG_INFO, "Journal HWM %ld\n", hwm);
}

}  // namespace

std::string qv_journal_file_name(const char* linkname) {
    if (!linkname || !*linkname) return "";
    std::string out;
    for (const char* p = linkname; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool keep = isalnum(c) || c == '-' || c == '_' || (c == '.' && p != linkname);
        if (keep && c < 0x80) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02x", c);
            out += hex;
        }
    }
    return out + "_db";
}

int qv_journal_check_names(const qv_config* cfg) {
    QV_ASSERT(cfg != nullptr, "pcfg");
    int rc = 0;
    std::map<std::string, const char*> files;  // lower-case file name -> link
    for (int i = 0; i < cfg->numlinks; ++i) {
        const qv_link* lnk = &cfg->link[i];
        if (!qvdist_sends_on(lnk)) continue;
        std::string file = qv_journal_file_name(lnk->name);
        if (file.empty() || file.size() > NAME_MAX) {
            QV_LOG(QV_LOG_ERROR, "Link [%s]: its name does not make a journal file name of at most %d bytes\n",
                   or_null(lnk->name), NAME_MAX);
            rc = -1;
            continue;
        }
        auto seen = files.emplace(lower(file), lnk->name);
        if (!seen.second) {
            QV_LOG(QV_LOG_ERROR, "Links [%s] and [%s] would share the journal file %s: rename one of them\n",
                   seen.first->second, lnk->name, file.c_str());
            rc = -1;
        }
        std::map<std::string, const char*> tables;  // lower-case receiver name -> receiver
        for (int j = 0; j < lnk->nreceivers; ++j) {
            const char* r = lnk->receiver[j].hname;
            if (!r) continue;
            auto t = tables.emplace(lower(r), r);
            if (!t.second) {
                QV_LOG(QV_LOG_ERROR,
                       "Receivers [%s] and [%s] of link [%s] would share one journal table: receiver names of a "
                       "link must differ in more than case\n",
                       t.first->second, r, lnk->name);
                rc = -1;
            }
        }
    }
    return rc;
}

int qv_journal_create_stat_tables(qv_dbh* statdb) {
    for (const char* sql : kStatTables) {
        if (exec(statdb, sql) != 0) {
            QV_LOG(QV_LOG_ERROR, "FATAL ERROR %s failed in %s\n", sql, statdb->name);
            return -1;
        }
    }
    return 0;
}

int qv_journal_create_receiver_tables(qv_dbh* db, qvdist_receiver* rcv) {
    QV_ASSERT(db != nullptr && rcv != nullptr, "receiver");
    QV_ASSERT(rcv->table.empty(), "table not yet named");
    CharPtr name(qv_cfg_table_name(rcv->link->name.c_str(), rcv->cfg->hname));
    if (!name) return -1;
    rcv->table = name.get();
    const std::string& table = rcv->table;
    const std::string quoted = qv_sql_quote_ident(table.c_str());
    int code = 0;

    std::string sql = " create table if not exists " + quoted + " " + kJournalColumns;
    if (qv_exec_sql(db, sql.c_str(), &code, 1) != 0) {
        QV_LOG(QV_LOG_ERROR, "FATAL ERROR create journal %s returned %d\n", table.c_str(), code);
        return -1;
    }
    if (!has_column(db, quoted, "lastcause")) {
        sql = "alter table " + quoted + " add column lastcause varchar;";
        if (qv_exec_sql(db, sql.c_str(), &code, 1) != 0) {
            QV_LOG(QV_LOG_ERROR, "FATAL ERROR %s returned %d\n", sql.c_str(), code);
            return -1;
        }
    }
    rcv->gaveup_table = "gaveup_" + table;
    sql = "create table if not exists " + qv_sql_quote_ident(rcv->gaveup_table.c_str()) + " " + kGaveupColumns;
    if (qv_exec_sql(db, sql.c_str(), &code, 1) != 0) {
        QV_LOG(QV_LOG_ERROR, "FATAL ERROR %s returned %d\n", sql.c_str(), code);
        return -1;
    }
    rcv->jobs_table = "jobs_" + table;
    sql = "create table if not exists " + qv_sql_quote_ident(rcv->jobs_table.c_str()) +
          "(jobid integer NOT NULL, finished VARCHAR , post VARCHAR, timepost VARCHAR, statuspost integer, pre "
          "VARCHAR, timepre VARCHAR, statuspre integer ) ;";
    if (qv_exec_sql(db, sql.c_str(), &code, 1) != 0) {
        QV_LOG(QV_LOG_ERROR, "FATAL ERROR %s returned %d\n", sql.c_str(), code);
        return -1;
    }
    for (const auto& idx : kIndexes) {
        sql = " create index if not exists " + qv_sql_quote_ident((idx.stem + table).c_str()) + " on " + quoted + "(" +
              idx.columns + ");";
        if (qv_exec_sql(db, sql.c_str(), &code, 1) != 0) {
            QV_LOG(QV_LOG_ERROR, idx.failure, table.c_str(), code);
            return -1;
        }
    }
    for (const char* stem : kOldIndexes) {
        sql = "drop index if exists " + qv_sql_quote_ident((stem + table).c_str()) + ";";
        if (qv_exec_sql(db, sql.c_str(), &code, 1) != 0) {
            QV_LOG(QV_LOG_ERROR, "FATAL error drop idx %s returned %d\n", table.c_str(), code);
            return -1;
        }
    }
    // Rows in transit at the last stop are pending again and failure counts
    // start from 0: only those rows are written (through their indexes),
    // not the whole backlog.
    for (const char* reset : {" set status = 0 where status > 0;", " set numfailures = 0 where numfailures > 0;",
                              " set lastcause = null where lastcause is not null;"}) {
        sql = "update " + quoted + reset;
        if (qv_exec_sql(db, sql.c_str(), &code, 1) != 0) {
            QV_LOG(QV_LOG_ERROR, "FATAL error update of journal %s failed\n", table.c_str());
            return -1;
        }
    }
    QV_LOG(QV_LOG_INFO, "Journal %s is ready\n", table.c_str());
    QV_ASSERT(db->signature == QV_SIGNATURE, "db->signature == QV_SIGNATURE");
    apply_heap_limit();
    return 0;
}

namespace {

// A damaged database is set aside before it is opened, so that the engine
// starts with a fresh one instead of failing on it request after request.
// 0 when it may be opened, -1 (logged) when it is damaged and stays.
int set_aside_if_damaged(const std::string& path, const char* lost) {
    std::string aside, why;
    int rc = qv_sql_set_aside_if_damaged(path.c_str(), &aside, &why);
    if (rc == 0 && !why.empty()) QV_LOG_WARN("%s was not checked: %s\n", path.c_str(), why.c_str());
    if (rc == 1)
        QV_LOG(QV_LOG_ERROR, "%s is damaged (%s): set aside as %s; a fresh one starts, %s\n", path.c_str(), why.c_str(),
               aside.c_str(), lost);
    if (rc < 0) {
        QV_LOG(QV_LOG_ERROR, "%s is damaged (%s) and could not be set aside: %s\n", path.c_str(), why.c_str(),
               strerror(errno));
        return -1;
    }
    return 0;
}

// Opens a database for use and makes its tables (`tables`, 0 or -1). The
// start checks the whole file only where its last close was not clean. A
// file a crash left (its write-ahead log beside it; SQLite recovers its
// commits) is opened at once and goes on `unchecked`, to be checked once
// the control port serves: the check reads the whole file, seconds for
// millions of rows. A file that a clean close left sound but that is found
// damaged on opening (its disk spoilt it since) is closed, checked whole
// and set aside, and a fresh one opened. 0 or -1 (logged).
int open_checked(qv_dbh* db, const std::string& path, const char* lost, const std::function<int(qv_dbh*)>& tables,
                 std::vector<qv_dbh*>* unchecked) {
    for (int round = 0;; ++round) {
        const bool crashed = round == 0 && qv_sql_left_by_crash(path.c_str());
        if (!crashed && set_aside_if_damaged(path, lost) != 0) return -1;
        if (qv_sql_open(db, path.c_str()) != 0) {
            QV_LOG(QV_LOG_ERROR, "Could not create %s \n", path.c_str());
            return -1;
        }
        if (tables(db) == 0) {
            if (crashed) {
                db->unchecked = true;
                QV_LOG(QV_LOG_NOTICE, "%s was not closed cleanly: it is checked once the control port serves\n",
                       path.c_str());
                unchecked->push_back(db);
            }
            return 0;
        }
        const bool damaged = db->damaged;
        qv_journal_close_db(db);
        if (!damaged || round > 0) return -1;
    }
}

}  // namespace

int qv_journal_init(qvdist_engine* engine) {
    QV_ASSERT(engine != nullptr && engine->cfg != nullptr, "engine");
    const qv_config* cfg = engine->cfg;
    QV_ASSERT(cfg->myhostnames.len > 0, "myhostnames");
    QV_ASSERT(cfg->journaldir != nullptr, "journaldir");
    std::string statpath = qv_path_join(cfg->journaldir, "statdb");
    engine->unchecked.clear();
    if (open_checked(
            &engine->statdb, statpath, "without the jobs and run figures it held",
            [](qv_dbh* db) { return qv_journal_create_stat_tables(db); }, &engine->unchecked) != 0)
        return QV_JOURNAL_DB_FAILED;
    QV_LOG(QV_LOG_DEBUG, "Content journals ready ...\n");

    int receivers = 0;
    for (const auto& lnk : engine->links) {
        std::string path = qv_path_join(cfg->journaldir, qv_journal_file_name(lnk->name.c_str()));
        auto tables = [&](qv_dbh* db) {
            for (const auto& rcv : lnk->receivers) {
                rcv->table.clear();  // named again when a fresh journal replaces a damaged one
                if (qv_journal_create_receiver_tables(db, rcv.get()) != 0) {
                    QV_LOG(QV_LOG_NOTICE, "Failed to create journal %s_%s (%s)\n", lnk->name.c_str(),
                           or_null(rcv->cfg->hname), path.c_str());
                    return -1;
                }
                QV_LOG(QV_LOG_NOTICE, "Created journal %s_%s in %s\n", lnk->name.c_str(), or_null(rcv->cfg->hname),
                       path.c_str());
            }
            return 0;
        };
        if (open_checked(
                &lnk->journal, path,
                ("without the rows queued on link " + lnk->name + ": queue their trees again (qvq -n)").c_str(), tables,
                &engine->unchecked) != 0)
            return QV_JOURNAL_DB_FAILED;
        receivers += static_cast<int>(lnk->receivers.size());
    }
    if (receivers == 0) {
        QV_LOG(QV_LOG_ERROR, "0 Receivers were found in the configuration!\n");
        return QV_JOURNAL_NO_RECEIVERS;
    }
    QV_LOG(QV_LOG_NOTICE, "Content journals ready for %d receiver(s)...\n", receivers);
    return 0;
}

void qv_journal_check_unchecked(qvdist_engine* engine) {
    for (qv_dbh* db : engine->unchecked) {
        if (qvdist_stopping()) return;
        std::string found;
        const double t0 = qv_mono_now();
        const int rc = qv_sql_quick_check(db->name, &found, qvdist_stopping);
        if (rc == 1) {
            db->damaged = true;
            QV_LOG(QV_LOG_ERROR, "%s is damaged (%s): restart the engine, which sets it aside and starts a fresh one\n",
                   db->name, found.c_str());
        } else if (rc < 0 && !qvdist_stopping()) {
            QV_LOG_WARN("%s was not checked: %s\n", db->name, found.c_str());
        } else if (rc == 0) {
            db->unchecked = false;
            QV_LOG(QV_LOG_NOTICE, "%s is sound (checked in %.1f s)\n", db->name, qv_mono_now() - t0);
        }
    }
}

void qv_journal_close_db(qv_dbh* db) {
    qv_sql_close(db);
    free(db->name);
    db->name = nullptr;
}

void qv_journal_close(qvdist_engine* engine) {
    if (!engine) return;
    for (const auto& lnk : engine->links) qv_journal_close_db(&lnk->journal);
    qv_journal_close_db(&engine->statdb);
}

int qv_journal_find_jobid(qv_dbh* statdb, int realtime) {
    QV_ASSERT(statdb != nullptr, "statdb");
    Stmt st = realtime ? prepare(statdb, "select max(jobid) from joblist where ( (dirname == ?1) and (vsfini==0));")
                       : prepare(statdb, "select max(jobid) from joblist;");
    if (!st) {
        QV_LOG(QV_LOG_ERROR, "Failed to get count data from job\n");
        return -1;
    }
    if (realtime && bind_text(st.get(), 1, QV_JOB_RT) != 0) return -1;
    int code = 0, done = 0;
    if (qv_sql_step(statdb, st.get(), &code, &done) != 0) return -1;
    sqlite3_int64 max = done ? 0 : sqlite3_column_int64(st.get(), 0);
    st.reset();
    if (realtime) return static_cast<int>(max);
    if (max >= INT_MAX) {
        QV_LOG(QV_LOG_ERROR, "No job id left in %s\n", statdb->name);
        return -1;
    }
    int jobid = static_cast<int>(max) + 1;
    if (qv_journal_insert_job(statdb, jobid, "", "", "") != 0) return -1;
    return jobid;
}

int qv_journal_new_jobid(qv_dbh* statdb) { return qv_journal_find_jobid(statdb, 0); }

int qv_journal_rt_jobid(qv_dbh* statdb) {
    int id = qv_journal_find_jobid(statdb, 1);
    return id != 0 ? id : qv_journal_find_jobid(statdb, 0);
}

int qv_journal_insert_job(qv_dbh* statdb, int jobid, const char* link, const char* receiver, const char* dirname) {
    QV_ASSERT(statdb != nullptr, "statdb");
    Stmt st = prepare(statdb,
                      "insert or replace into joblist(jobid, link, receiver, dirname, tstart, tend, et1, et2, status, "
                      "vsfini) values(?1, ?2, ?3, ?4, ?5, '0', ?6, ?6, 0, 0);");
    if (!st) {
        QV_LOG(QV_LOG_ERROR, "JID: Journal memory allocation failure: %s\n", or_null(dirname));
        return -1;
    }
    std::string now = local_time_text();
    bool ok = sqlite3_bind_int(st.get(), 1, jobid) == SQLITE_OK && bind_text(st.get(), 2, link ? link : "*") == 0 &&
              bind_text(st.get(), 3, receiver ? receiver : "*") == 0 &&
              bind_text(st.get(), 4, dirname ? dirname : "") == 0 && bind_text(st.get(), 5, now.c_str()) == 0 &&
              sqlite3_bind_double(st.get(), 6, qv_now()) == SQLITE_OK;
    return ok ? run(statdb, st.get()) : -1;
}

int qv_journal_set_job_end(qv_dbh* statdb, int jobid) {
    QV_ASSERT(statdb != nullptr, "statdb");
    Stmt st = prepare(statdb, "update  joblist set tend=?1, et2=?2 where ( jobid == ?3 );");
    if (!st) return -1;
    std::string now = local_time_text();
    bool ok = bind_text(st.get(), 1, now.c_str()) == 0 && sqlite3_bind_double(st.get(), 2, qv_now()) == SQLITE_OK &&
              sqlite3_bind_int(st.get(), 3, jobid) == SQLITE_OK;
    return ok ? run(statdb, st.get()) : -1;
}

int qv_journal_set_link_pause(qv_dbh* statdb, const char* link, const char* receiver, int paused) {
    QV_ASSERT(statdb != nullptr && statdb->name != nullptr, "statdb");
    if (!link || !receiver) return -1;
    // The row key joins the two names with '|', which no link or host name
    // may hold: "a_b" + "c" and "a" + "b_c" keep rows of their own.
    const char* sql = paused ? "insert or replace into status(setname, link, receiver, paused) "
                               "values(?1 || '|' || ?2, ?1, ?2, ?3);"
                             : "delete from status where (link == ?1  and receiver == ?2);";
    QV_SQL_LOCK(statdb);
    int rc = -1;
    Stmt st = prepare(statdb, sql);
    if (st && bind_text(st.get(), 1, link) == 0 && bind_text(st.get(), 2, receiver) == 0 &&
        (!paused || sqlite3_bind_int(st.get(), 3, paused) == SQLITE_OK))
        rc = run(statdb, st.get());
    st.reset();
    QV_SQL_UNLOCK(statdb);
    return rc;
}

int qv_journal_read_link_pause(qv_dbh* statdb, const char* link, const char* receiver) {
    if (!statdb || statdb->signature != QV_SIGNATURE || !link || !receiver) return -1;
    int result = -1;
    QV_SQL_LOCK(statdb);
    Stmt st = prepare(statdb, "select paused from status where link = ?1 and receiver = ?2;");
    if (st && bind_text(st.get(), 1, link) == 0 && bind_text(st.get(), 2, receiver) == 0) {
        int code = 0, done = 0;
        if (qv_sql_step(statdb, st.get(), &code, &done) == 0) result = done ? 0 : sqlite3_column_int(st.get(), 0);
    }
    st.reset();
    QV_SQL_UNLOCK(statdb);
    return result;
}

int qv_journal_load_pause(qvdist_receiver* rcv) {
    QV_ASSERT(rcv != nullptr && rcv->link->engine != nullptr, "receiver");
    int paused = qv_journal_read_link_pause(&rcv->link->engine->statdb, rcv->link->name.c_str(), rcv->name.c_str());
    if (paused >= 0) rcv->update_stats([&](qv_rcv_stats& s) { s.paused = static_cast<int16_t>(paused); });
    return paused;
}
