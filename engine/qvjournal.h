// The engine's journal databases: the status database `statdb` (job list,
// per-run statistics, pause rows, history) and one journal database per
// link this host sends on, holding for each receiver a journal table (one
// row per file waiting to go to that receiver) and a jobs_ table. This
// module owns their names and schema, opens them at start-up and resets
// rows left in transit, allocates job ids and writes the job list and
// pause rows. It opens and closes them for the engine's records
// (qvdist_engine.h): statdb is the engine record's, each journal its
// link record's. The control requests, the collector and insert threads,
// the journal readers, the return threads and the reports use them.
//
// Names. A journal file is "<link>_db" in the journal directory, where
// the link name keeps its letters, digits, '.', '-' and '_' and every
// other byte (and a leading '.') becomes "%xx" (two lower-case hex
// digits; '%' itself is "%25"): links "a.b", "a-b" and "a_b" get three
// files, and no name leaves the directory. A receiver's journal table is
// "qv_<link>_<receiver>" with both names as they stand (qv_cfg_table_name),
// its jobs table
// "jobs_" followed by that; both are always written as quoted SQL
// identifiers (qv_sql_quote_ident). Each journal table has its own six
// indexes, "idx_<column>_" followed by the table name. SQLite compares
// identifiers without regard to case, and receivers are looked up that
// way too, so two receivers of a link whose names differ only in case
// would share a table: such a configuration is refused
// (qv_journal_check_names), as is a link whose file name would be too
// long.
//
// Durability: the wrapper opens every database with synchronous=FULL in
// write-ahead-log mode, so a row committed here survives a crash or a
// power loss.
//
// Values always travel as bound parameters. The status database's own
// lock (QV_SQL_LOCK) serialises its users; the job functions expect their
// caller to hold it.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

struct qv_config;
struct qv_dbh;
struct qvdist_engine;
struct qvdist_receiver;
struct sqlite3_stmt;

// Results of qv_journal_init besides 0.
#define QV_JOURNAL_NO_RECEIVERS (-1)  // no receiver on any link this host sends on
#define QV_JOURNAL_DB_FAILED (-2)     // a database could not be opened or set up

// Dirname texts of the special jobs in joblist.
#define QV_JOB_RT "__RT__"
#define QV_JOB_FILE_LIST "__FILE_LIST__"

// The journal file name of a link (without the directory); "" when the
// name is empty.
std::string qv_journal_file_name(const char* linkname);

// 0 when every link this host sends on gets a journal file of its own
// that fits a file name, and every receiver of such a link a table of its
// own; otherwise -1, after one error line per clash naming both parties.
int qv_journal_check_names(const qv_config* cfg);

// Opens the engine's statdb and the journal of each of its links (the
// links this host sends on), creates the tables and indexes, and makes
// every row pending again with no failures (rows left in transit by an
// earlier run are sent again). Names each receiver's tables. 0, or a
// QV_JOURNAL_* code after the cause was logged. Every statement is
// checked: one failure is QV_JOURNAL_DB_FAILED.
int qv_journal_init(qvdist_engine* engine);
// Closes every database qv_journal_init opened. Safe when none was, and
// twice.
void qv_journal_close(qvdist_engine* engine);
// Closes one database and forgets its name.
// Checks whole the databases qv_journal_init opened unchecked after a
// crash (the body of qvdist_engine::journal_check, started once the control
// port serves; it ends early when the engine stops). A damaged one is
// marked on its handle (requests that write into it fail, naming it, and
// its close notes nothing, so that the next start sets it aside) and
// logged as an error; one whose check the stop cut short is checked at
// the next start.
void qv_journal_check_unchecked(qvdist_engine* engine);
void qv_journal_close_db(qv_dbh* db);
// The four statdb tables. 0 or -1.
int qv_journal_create_stat_tables(qv_dbh* statdb);
// Tables, indexes and the start-up reset of one receiver, in `db` (its
// link's journal); sets the receiver's table names. 0 or -1.
int qv_journal_create_receiver_tables(qv_dbh* db, qvdist_receiver* rcv);

// Job ids; the caller holds the statdb lock. A new id is one above the
// highest in joblist and gets its joblist row at once (empty link,
// receiver and dirname). The real-time id is that of the open real-time
// job (dirname __RT__, snapshot not yet retired), or a new one. -1 on a
// database error.
int qv_journal_new_jobid(qv_dbh* statdb);
int qv_journal_rt_jobid(qv_dbh* statdb);
int qv_journal_find_jobid(qv_dbh* statdb, int realtime);

// Inserts or replaces the joblist row of a job: start time now, end "0";
// a missing link or receiver is "*". The caller holds the statdb lock.
// 0 or -1.
int qv_journal_insert_job(qv_dbh* statdb, int jobid, const char* link, const char* receiver, const char* dirname);
// Stamps the job's latest end (tend, et2). The caller holds the lock.
int qv_journal_set_job_end(qv_dbh* statdb, int jobid);
// Records (paused != 0) or clears the pause row of a link receiver; takes
// the statdb lock itself. 0 or -1.
int qv_journal_set_link_pause(qv_dbh* statdb, const char* link, const char* receiver, int paused);
// The pause row's value of a link receiver: 0 without a row, -1 when
// statdb is not open or the query failed. Takes the statdb lock itself.
int qv_journal_read_link_pause(qv_dbh* statdb, const char* link, const char* receiver);
// Sets the receiver's pause flag from its pause row in its engine's
// statdb (at start). The row's value, or -1 (the flag unchanged).
int qv_journal_load_pause(qvdist_receiver* rcv);

// ---- Results of transfers (engine/qvjournal_results.cpp) ----------------
// Every function here takes the database lock it needs itself and runs
// its statements in one checked transaction: a BEGIN, a statement or a
// COMMIT that fails rolls the transaction back, and the whole unit is
// tried again (five times, 0.5 to 2 s apart) before it is given up.

struct qv_row;
struct qv_run_result;

// The results of one batch: its receiver and its rows (up to `count` or
// the first empty slot).
struct qv_journal_results {
    qvdist_receiver* rcv;
    qv_row** rows;
    int count;
};
// Applies batches' results, of receivers of one link, in one transaction:
// sent rows and dropped rows (QV_ROW_DROP) leave the journal; a failed row
// is pending again with one more failure, unless its file is gone (a
// delete that failed is always tried again). Rows over the receiver's
// maxfailures (when above 0) are then dropped, each logged as an error and
// counted among the receiver's failures. Once committed, the batches' rows
// are released from transit (qvdist_receiver::release_transit). 0 or -1
// (nothing applied; the rows stay in transit until the engine restarts).
int qv_journal_apply_results(const std::vector<qv_journal_results>& batches);
// One row of the above; the caller holds the lock and the transaction.
// 0 or -1.
int qv_journal_apply_one_result(qvdist_receiver* rcv, qv_row* row);
// Stamps the end of the first row's job in statdb. 0, also without a row.
int qv_journal_job_end(qvdist_receiver* rcv, qv_row** rows);
// 1 when the receiver's journal still holds a row of the job (pending or
// in transit), 0 when none, -1 on a database error.
int qv_journal_job_has_rows(qvdist_receiver* rcv, int jobid);
// Inserts the fstatus row of one run. 0 or -1.
int qv_journal_store_run(qvdist_receiver* rcv, const qv_run_result* run, int finished);
// Marks the receiver's latest run of the job as the one that finished it
// (a job whose last rows went while a request was still queuing rows). 0
// or -1.
int qv_journal_finish_last_run(qvdist_receiver* rcv, int jobid);

// ---- Report tables (qvjournal_report.cpp) ------------------------------
// Tables of the engine's XML reports filled from the journals (the
// document around them: qv_getstats). Texts from the databases are written
// through qv_xml_escape. Neither writer takes a database lock: the report
// builder holds them.

// The release shown in every table name.
#define QV_REPORT_RELEASE "4_0_1"

// The ctime text of now, escaped, for table names.
std::string qv_journal_report_time(void);

// Writes the columns element of a report table and opens its rows.
void qv_journal_report_columns(FILE* f, std::initializer_list<const char*> columns);
// The next row of a report query on `db`: 1 for a row, 0 at the end, -1
// after a step error (logged as an error reading the database).
int qv_journal_report_step(qv_dbh* db, sqlite3_stmt* st);

// The journal dump of one receiver's journal table (the link database
// `db`), highest priority first, then fewest failures; with both bounds at
// 0 or above only the rows of jobs first..last. A row without a path is
// written with an error text in its place and logged. 0; the SQLite code
// of a failed prepare (nothing written); -1 without a file or after a step
// error (the table is closed all the same).
int qv_journal_dump_table(FILE* f, qv_dbh* db, const char* table, long first, long last);

// The active-jobs table: mode 1 lists the jobs of joblist that still have
// rows in the journal table ("N"), mode 0 those that have none ("Y"). The
// link database is attached to `statdb` by its file name under a fixed
// alias for the query and detached afterwards. 0; -1 without a file, or
// when the attach, a step or the detach failed (the table is still closed,
// written without rows when the query could not run).
int qv_journal_job_report(FILE* f, int mode, const char* title, qv_dbh* db, qv_dbh* statdb, const char* table);
// The rows of a journal table that failed or have a cause of failure, at
// most `limit`, most failures first: path (and the original of a rename),
// operation, failures, last cause, when queued. The caller holds the
// database. 0, or -1 (the table may be cut short).
int qv_journal_failing_table(FILE* f, qv_dbh* db, const char* table, int limit);
// Every row of a given-up table ("gaveup_<table>"), in the order given up,
// with its failures, its last cause and when it was given up. The caller
// holds the database. 0 or -1.
int qv_journal_gaveup_table(FILE* f, qv_dbh* db, const char* table);
// Moves every given-up row of a receiver back into its journal, pending
// with no failures (a row of the same path queued meanwhile stays as it
// is), in one transaction under the database lock. The number of rows
// taken, or -1.
int qv_journal_requeue_gaveup(qvdist_receiver* rcv);
// Rows in a receiver's given-up table; -1 on a database error. The caller
// holds the database.
long qv_journal_gaveup_count(qvdist_receiver* rcv);
