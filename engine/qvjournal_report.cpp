// The report tables filled from the journals: the journal dump of one
// receiver and the list of jobs that still have (or no longer have) rows
// in its journal.
#include <sqlite3.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "engine/qvjournal.h"
#include "transport/qv_sql.h"

namespace {

// The link database is attached to statdb under this name, whatever the
// link is called: a link name is no SQL name ("east.web") and never
// becomes SQL text.
const char kAlias[] = "qvjournal";
// The operation code of rows that carry a second path: for these the tables also show
// origfilename.
const int kRenameOp = 5120;

// Finalizes the statement on every way out of a function. A unique_ptr never calls its deleter on
// null, so a Stmt built from a failed prepare is harmless.
struct StmtCloser {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Column text escaped for the XML report. An SQL null gives `none` instead, which goes through the
// same escaping.
std::string text_at(sqlite3_stmt* st, int i, const char* none = "") {
    const unsigned char* t = sqlite3_column_text(st, i);
    return qv_xml_escape(t ? reinterpret_cast<const char*>(t) : none);
}

// Runs one statement to its end, with `value` bound to ?1, or nothing bound when it is null. Rows
// it may return are stepped over. Returns 0 once the statement is done, -1 when preparing, binding
// or stepping fails.
int exec_bound(qv_dbh* db, const char* sql, const char* value) {
    sqlite3_stmt* raw = nullptr;
    if (qv_sql_prepare(db, sql, &raw) != 0) return -1;
    Stmt st(raw);
    if (value && sqlite3_bind_text(st.get(), 1, value, -1, SQLITE_TRANSIENT) != SQLITE_OK) return -1;
    int code = 0, done = 0;
    while (qv_sql_step(db, st.get(), &code, &done) == 0)
        if (done) return 0;
    return -1;
}

}  // namespace

// Writes the header cells and leaves <rows> open: the caller writes its rows and then closes both
// <rows> and <table>. Names go out unescaped, so they must hold no markup characters.
void qv_journal_report_columns(FILE* f, std::initializer_list<const char*> columns) {
    fprintf(f, "<columns>\n");
    for (const char* col : columns) fprintf(f, "  <column>%s</column>\n", col);
    fprintf(f, "</columns>\n");
    fprintf(f, "<rows>\n");
}

// Folds a step into one value for the callers' loops: 1 with a row to read, 0 at the end, -1 on an
// error, which is logged here. Looping while it equals 1 leaves the last value to tell an end from
// a failure.
int qv_journal_report_step(qv_dbh* db, sqlite3_stmt* st) {
    int code = 0, done = 0;
    if (qv_sql_step(db, st, &code, &done) != 0) {
        QV_LOG(QV_LOG_ERROR, "Error occurred when reading db: %s\n", db->name);
        return -1;
    }
    return done ? 0 : 1;
}

std::string qv_journal_report_time(void) {
    char buf[64];
    return qv_xml_escape(qv_ctime(time(nullptr), buf));
}

// Nothing is written to `f` until the statement is prepared, so a failure there leaves the report
// untouched. It then returns the SQLite error code, which is positive, so callers must test for
// nonzero and not just for below zero.
int qv_journal_dump_table(FILE* f, qv_dbh* db, const char* table, long first, long last) {
    if (!f) return -1;
    QV_ASSERT(db != nullptr && table != nullptr, "journal dump");
    // Both bounds must be given: 7 and 7 dump job 7 alone, while 7 and -1 dump the whole table.
    // The same flag decides the where clause and the binds, which have to agree.
    const bool ranged = first >= 0 && last >= 0;
    std::string sql =
        "select  jobid, insertid, rowid, filename, origfilename, status, numfailures, priority, paused, iotype, "
        "payload1, payload2, datetime(mtime, 'localtime') from " +
        qv_sql_quote_ident(table) + (ranged ? " where (jobid >= ?1 and jobid <= ?2) " : "") +
        " order by priority desc, numfailures asc;";
    sqlite3_stmt* raw = nullptr;
    if (qv_sql_prepare(db, sql.c_str(), &raw) != 0) {
        int code = sqlite3_errcode(db->db);
        return code != SQLITE_OK ? code : -1;
    }
    Stmt st(raw);
    if (ranged) {
        sqlite3_bind_int64(st.get(), 1, first);
        sqlite3_bind_int64(st.get(), 2, last);
    }
    fprintf(f, "<table name='%s tallowix v(%s)' title='Journal dump for %s' >", qv_journal_report_time().c_str(),
            QV_REPORT_RELEASE, qv_xml_escape(table).c_str());
    fprintf(f, "\n<formats>\n");
    // The doubled percent signs print as single ones: the reader of the report gets "%-6s | " as
    // text. One format per column, in the order of the column list below.
    fprintf(f,
            "<fmt>%%-6s | </fmt><fmt>%%-6s | </fmt><fmt>%%-8s | </fmt><fmt>%%-6s | </fmt><fmt>%%-8s | </fmt>"
            "<fmt>%%-8s | </fmt><fmt>%%-8s | </fmt><fmt>%%-8s | </fmt><fmt>%%-30s | </fmt> <fmt>%%-30s |</fmt> "
            "<fmt>%%20s </fmt>\n");
    fprintf(f, "</formats>\n");
    qv_journal_report_columns(f, {"jobid", "insid", "row", "ioop", "status", "failures", "paused", "priority",
                                  "filename", "origfilename", "mTime"});
    int step;
    while ((step = qv_journal_report_step(db, st.get())) == 1) {
        sqlite3_stmt* s = st.get();
        const int iotype = sqlite3_column_int(s, 9);
        std::string path;
        // A row without a path is still listed, with an error text in its filename cell, so that
        // the dump hides no row.
        if (sqlite3_column_type(s, 3) == SQLITE_NULL) {
            QV_LOG(QV_LOG_ERROR, "Journal %s: row %lld has no path\n", table,
                   static_cast<long long>(sqlite3_column_int64(s, 2)));
            path = "ERROR: no path in the journal";
        } else {
            path = text_at(s, 3);
        }
        fprintf(f, "<row>\n");
        // Cells follow the column list, not the select: paused (8) comes before priority (7), and
        // the paths come after both. The temporary strings behind c_str() live until the call
        // ends.
        fprintf(f,
                "<cell>%6lld</cell><cell>%6lld</cell><cell>%4lld</cell><cell>%6d</cell><cell>%3d</cell>"
                "<cell>%8lld</cell><cell>%s</cell><cell>%6lld</cell><cell>%s</cell><cell>%s</cell><cell>%s</cell>\n",
                static_cast<long long>(sqlite3_column_int64(s, 0)), static_cast<long long>(sqlite3_column_int64(s, 1)),
                static_cast<long long>(sqlite3_column_int64(s, 2)), iotype, sqlite3_column_int(s, 5),
                static_cast<long long>(sqlite3_column_int64(s, 6)), sqlite3_column_int(s, 8) > 0 ? "Y" : "N",
                static_cast<long long>(sqlite3_column_int64(s, 7)), path.c_str(),
                iotype == kRenameOp ? text_at(s, 4).c_str() : " ", text_at(s, 12).c_str());
        fprintf(f, "</row>\n");
    }
    fprintf(f, "</rows>\n");
    fprintf(f, "</table>\n");
    // The closing tags are written even when a step failed, so the table stays well formed with
    // the rows read so far; only the result tells that it is cut short.
    return step < 0 ? -1 : 0;
}

// Compares the job list in statdb with the jobs found in the journal. A nonzero `mode` lists jobs
// that still have rows there (finished "N"), zero those that have none (finished "Y"). On a failed
// attach or query the table is still written, without rows, and -1 is returned.
int qv_journal_job_report(FILE* f, int mode, const char* title, qv_dbh* db, qv_dbh* statdb, const char* table) {
    if (!f) return -1;
    QV_ASSERT(db != nullptr && statdb != nullptr && table != nullptr, "job report");
    int result = 0;
    // The journal's file name is bound as a value, so quotes or spaces in it cannot break the
    // statement.
    const bool attached =
        exec_bound(statdb, (std::string("attach database ?1 as ") + kAlias + ";").c_str(), db->name) == 0;
    if (!attached) {
        QV_LOG(QV_LOG_ERROR, "Could not attach %s to %s\n", db->name, statdb->name);
        result = -1;
    }
    std::string sql =
        std::string(mode ? " select jobid, 'N',  dirname, tstart, tend, et2-et1  from joblist where jobid in"
                         : " select jobid, 'Y',  dirname, tstart, tend , et2-et1 from joblist where jobid "
                           "not in") +
        " (select distinct jobid from " + kAlias + "." + qv_sql_quote_ident(table) + " ) ;";
    sqlite3_stmt* raw = nullptr;
    // Without the attach the alias names no database, so the query is not even prepared; `st` then
    // stays null and the row loop is skipped.
    if (attached && qv_sql_prepare(statdb, sql.c_str(), &raw) != 0) result = -1;
    Stmt st(raw);

    fprintf(f, "<table name='%s tallowix(%s)' title=' %s ' >\n", qv_journal_report_time().c_str(), QV_REPORT_RELEASE,
            qv_xml_escape(title).c_str());
    fprintf(f, "\n<formats>\n");
    // These formats are passed as arguments to %s, so their percent signs are not doubled here.
    for (const char* fmt : {" %8s", " %12s", " %24s", " %24s", " %24s", " %s"}) fprintf(f, "  <fmt>%s</fmt>\n", fmt);
    fprintf(f, "</formats>\n");
    qv_journal_report_columns(f, {"Jobid ", "Finished ", "Start Time   ", "Recent Event ", "T(sec) ", "Path   "});
    if (st) {
        fprintf(f, "<row>\n");
        // A blank row of six cells, one per column, comes before the jobs.
        for (int i = 0; i < 6; ++i) fprintf(f, "  <cell> </cell>\n");
        fprintf(f, "</row>\n");
        int step;
        while ((step = qv_journal_report_step(statdb, st.get())) == 1) {
            sqlite3_stmt* s = st.get();
            // Jobs without a directory name are left out of the list.
            if (sqlite3_column_type(s, 2) == SQLITE_NULL) continue;
            fprintf(f, "<row>\n");
            // The path is selected third but shown last. Null times show as a blank, and a null
            // time difference reads as 0.000000.
            fprintf(f,
                    "<cell>%5lld</cell> <cell> %5s </cell><cell> %-20s</cell> <cell>%-20s</cell><cell>%24.6lf</cell>"
                    "<cell>%s</cell>\n",
                    static_cast<long long>(sqlite3_column_int64(s, 0)), mode ? "N" : "Y", text_at(s, 3, " ").c_str(),
                    text_at(s, 4, " ").c_str(), sqlite3_column_double(s, 5), text_at(s, 2).c_str());
            fprintf(f, "</row>\n");
        }
        if (step < 0) result = -1;
    }
    fprintf(f, "</rows>\n");
    fprintf(f, "</table>\n");
    // The select must be finalized before the detach: SQLite refuses to detach a database that an
    // open statement is still reading.
    st.reset();
    // The alias must not outlive the report: statdb stays open, and the next attach under the same
    // name would fail.
    if (attached && exec_bound(statdb, (std::string("detach ") + kAlias + ";").c_str(), nullptr) != 0) {
        QV_LOG(QV_LOG_ERROR, "Could not detach %s from %s\n", db->name, statdb->name);
        result = -1;
    }
    return result;
}

namespace {

// One table of rows with their failures and causes: `sql` selects path,
// original path, operation, failures, cause and a time, in that order.
int cause_table(FILE* f, qv_dbh* db, const std::string& sql, const std::string& title, const char* when) {
    sqlite3_stmt* raw = nullptr;
    if (qv_sql_prepare(db, sql.c_str(), &raw) != 0) return -1;
    Stmt st(raw);
    fprintf(f, "<table name='%s tallowix v(%s)' title='%s' >", qv_journal_report_time().c_str(), QV_REPORT_RELEASE,
            qv_xml_escape(title.c_str()).c_str());
    fprintf(f, "\n<formats>\n");
    fprintf(f, "<fmt>%%-40s | </fmt><fmt>%%-6s | </fmt><fmt>%%-8s | </fmt><fmt>%%-40s | </fmt><fmt>%%20s </fmt>\n");
    fprintf(f, "</formats>\n");
    qv_journal_report_columns(f, {"filename", "ioop", "failures", "last cause", when});
    int step;
    while ((step = qv_journal_report_step(db, st.get())) == 1) {
        sqlite3_stmt* s = st.get();
        std::string path = text_at(s, 0);
        // A rename shows both paths in one cell, as in "new (from old)".
        if (sqlite3_column_int(s, 2) == kRenameOp) path += " (from " + text_at(s, 1) + ")";
        fprintf(f, "<row>\n");
        fprintf(f, "<cell>%s</cell><cell>%6d</cell><cell>%8d</cell><cell>%s</cell><cell>%s</cell>\n", path.c_str(),
                sqlite3_column_int(s, 2), sqlite3_column_int(s, 3), text_at(s, 4, "-").c_str(), text_at(s, 5).c_str());
        fprintf(f, "</row>\n");
    }
    fprintf(f, "</rows>\n");
    fprintf(f, "</table>\n");
    return step < 0 ? -1 : 0;
}

}  // namespace

// Rows with a cause but no counted failure are listed too: a result flagged QV_ROW_AGAIN stores
// its cause without raising numfailures. The worst rows come first, and rowid settles ties. In
// SQLite a `limit` of 0 gives no rows and a negative one gives all.
int qv_journal_failing_table(FILE* f, qv_dbh* db, const char* table, int limit) {
    if (!f) return -1;
    QV_ASSERT(db != nullptr && table != nullptr, "failing rows");
    std::string sql =
        "select filename, origfilename, iotype, numfailures, lastcause, datetime(mtime, 'localtime') from " +
        qv_sql_quote_ident(table) +
        " where (numfailures > 0 or ifnull(lastcause, '') != '') order by numfailures desc, rowid limit " +
        std::to_string(limit) + ";";
    return cause_table(f, db, sql, std::string("Files with failures in ") + table, "queued");
}

// `table` is the given-up table here, not the journal: its rows carry a givenup time, which takes
// the place of mtime and sets the order.
int qv_journal_gaveup_table(FILE* f, qv_dbh* db, const char* table) {
    if (!f) return -1;
    QV_ASSERT(db != nullptr && table != nullptr, "given-up rows");
    std::string sql =
        "select filename, origfilename, iotype, numfailures, lastcause, datetime(givenup, 'localtime') from " +
        qv_sql_quote_ident(table) + " order by givenup, filename;";
    return cause_table(f, db, sql, std::string("Files given up in ") + table, "given up");
}
