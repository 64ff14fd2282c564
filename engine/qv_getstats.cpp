/*
 * Writes the engine's statistics as XML tables to a stream the caller has opened and gathers the
 * figures behind them. A document starts with qv_getstats_begin_doc, takes any number of tables
 * from the info, progress and job history writers, and ends with qv_getstats_end_doc, which closes
 * the root element. Figures come from two sources: a receiver's in-memory statistics, copied
 * before use, and counts run on its table in the link's journal database. Text taken from the
 * configuration or a database is XML-escaped on its way into a cell.
 */
#include "engine/qv_getstats.h"

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/qv_capacity_q.h"
#include "core/qv_log.h"
#include "core/qv_regex.h"
#include "core/qv_strings.h"
#include "core/qv_time.h"
#include "engine/qvdist_engine.h"
#include "engine/qvjournal.h"
#include "transport/qv_sql.h"
#include "transport/qvxcfg.h"

namespace {

// Lets a unique_ptr own a prepared statement, so it is finalized on each way out of the function
// that holds it.
struct StmtCloser {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// A null pointer gives an empty string, so a NULL database column becomes an empty cell.
std::string esc(const char* s) { return qv_xml_escape(s ? s : ""); }

// A ctime text of a time, escaped, or `never` for 0.
std::string time_or(int64_t t, const char* never) {
    // The replacement text is returned as it stands, without escaping, so it must already be fit
    // for XML.
    if (t == 0) return never;
    char buf[64];
    return esc(qv_ctime(static_cast<time_t>(t), buf));
}

// One count on the journal table; the caller decides about the lock.
// -1 when it failed.
double timed_count(qv_dbh* db, const std::string& sql, bool take_lock) {
    // The time logged below spans the whole call, so with take_lock it also includes any wait for
    // the lock.
    double t0 = qv_mono_now();
    int code = 0;
    int64_t n =
        take_lock ? qv_sql_query_int64_locked(db, sql.c_str(), &code) : qv_sql_query_int64(db, sql.c_str(), &code);
    QV_LOG(QV_LOG_DB, "ZTOOKX: %.6lf %s\n", qv_mono_now() - t0, sql.c_str());
    return static_cast<double>(n);
}

// second_format is printed as an argument, so its percent sign reaches the report unchanged. The
// first format sits inside a printf format string and therefore needs its percent sign doubled.
void two_columns(FILE* f, const char* second_format) {
    fprintf(f, "\n<formats>\n");
    fprintf(f, "  <fmt>%%-40s | </fmt>\n");
    fprintf(f, "  <fmt>%s</fmt>\n", second_format);
    fprintf(f, "</formats>\n");
    qv_journal_report_columns(f, {"Variable", "Value"});
}

const char* state_word(int16_t paused) { return paused ? "Paused" : "Running"; }

// Rows with failures listed per receiver in the statistics report.
const int kFailingRows = 100;

// "yes", or since when the receiver's runs fail and when it is tried next.
std::string answers_text(const qv_rcv_health& h) {
    // A backoff of 0 is what marks a receiver as answering; the other fields are not looked at
    // then.
    if (h.backoff == 0) return "yes";
    // retry_at is on the monotonic clock, unlike sick_since, which is printed as a calendar time.
    // Adding 0.5 before the cut to a whole number rounds to the nearest second: 12.6 s ahead
    // becomes 13, 12.4 s becomes 12. A retry time already past shows as 0.
    long next = static_cast<long>(h.retry_at - qv_mono_now() + 0.5);
    return "no, since " + time_or(h.sick_since, "") + "; next try in " + std::to_string(next > 0 ? next : 0) + " s";
}

// Tests a stored link or receiver text against the caller's wildcard. Job rows hold the pattern of
// the request, where an empty one was stored as ".*"; such a row concerns every name, so it passes
// whatever the caller asks for. A NULL column matches nothing.
bool matches(const unsigned char* stored, const char* pattern) {
    if (!stored) return false;
    const char* s = reinterpret_cast<const char*>(stored);
    return strcmp(s, ".*") == 0 || qv_wildcard_match(s, pattern) == 1;
}

// The pointer belongs to SQLite and lasts only until the statement is stepped or finalized, so
// callers copy the text at once, as esc does.
const char* column_text(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char*>(t) : nullptr;
}

}  // namespace

int qv_getstats_begin_doc(FILE* f) {
    if (!f) return -1;
    fprintf(f, "<?xml version='1.0' encoding='UTF-8'?> \n");
    fprintf(f, " <qvtables>\n");
    return 0;
}

int qv_getstats_end_doc(FILE* f) {
    if (!f) return -1;
    fprintf(f, " </qvtables>\n");
    return 0;
}

std::string qv_getstats_now_text(void) { return qv_journal_report_time(); }

void qv_getstats_copy(const qvdist_receiver* rcv, qv_rcv_stats* out) { *out = rcv->stats_copy(); }

// Only the paused state is taken from the copied statistics; the file counts are read afresh from
// the journal and the receiver. Both journal counts pass take_lock as false, so this function
// takes no lock for them, whereas qv_getstats_counts does.
int qv_getstats_info(FILE* f, qvdist_receiver* rcv, int active_jobs, int dump, long first, long last) {
    if (!f || !rcv || rcv->table.empty()) return -1;
    qvdist_link* lnk = rcv->link;
    qv_rcv_stats stats;
    qv_getstats_copy(rcv, &stats);
    // A table name cannot be bound as an SQL parameter, so it is quoted as an identifier before it
    // is joined into the queries.
    const std::string table = qv_sql_quote_ident(rcv->table.c_str());
    qv_dbh* db = &lnk->journal;
    double injournal = timed_count(db, "select count(status) from " + table + " where(status < 100000);", false);
    double intransit = static_cast<double>(rcv->moving());
    double failures = timed_count(db, "select count(status) from " + table + " where (numfailures > 0);", false);

    fprintf(f, "<table name=' %s tallowix v(%s) ' title=' Information for %s ' >", qv_getstats_now_text().c_str(),
            QV_REPORT_RELEASE, esc(lnk->name.c_str()).c_str());
    two_columns(f, "%-40s ");
    fprintf(f, "<row>\n<cell> Sender name </cell><cell>%s</cell> \n</row>\n", esc(lnk->cfg->sender.hname).c_str());
    fprintf(f, "<row>\n<cell> Receiver name </cell><cell>%s</cell>\n</row>\n", esc(rcv->cfg->hname).c_str());
    fprintf(f, "<row>\n<cell> Receiver Storage Path </cell><cell>%s</cell>\n</row>\n",
            esc(rcv->cfg->storepath).c_str());
    fprintf(f, "<row>\n<cell> Link status </cell><cell>%s</cell>\n</row>\n", state_word(stats.paused));
    fprintf(f, "<row>\n<cell> Number of files in journal </cell><cell>%12.0lf</cell>\n</row>\n", injournal);
    fprintf(f, "<row>\n<cell> Number of files in transit </cell><cell>%12.0lf</cell>\n</row>\n", intransit);
    fprintf(f, "<row>\n<cell> Number of files with failures </cell><cell>%12.0lf</cell>\n</row>\n", failures);
    fprintf(f, "<row>\n<cell> Number of  files with zero failures </cell><cell>%12.0lf</cell>\n</row>\n",
            injournal - failures);
    fprintf(f, "<row>\n<cell> Number of files given up </cell><cell>%12ld</cell>\n</row>\n",
            qv_journal_gaveup_count(rcv));
    const qv_rcv_health health = rcv->health_copy();
    fprintf(f, "<row>\n<cell> Receiver answers </cell><cell>%s</cell>\n</row>\n", answers_text(health).c_str());
    fprintf(f, "<row>\n<cell> Last failure cause </cell><cell>%s</cell>\n</row>\n",
            health.cause.empty() ? "-" : esc((time_or(health.cause_time, "") + " " + health.cause).c_str()).c_str());
    const qv_rcv_live_reads live_reads = rcv->live_reads_copy();
    fprintf(f, "<row>\n<cell> Read without a point-in-time copy </cell><cell>%s</cell>\n</row>\n",
            live_reads.latest.empty() ? "-"
                                      : esc((time_or(live_reads.when, "") + " " + live_reads.latest).c_str()).c_str());
    fprintf(f, "</rows>\n");
    fprintf(f, "</table>\n");

    // The job and failure tables follow as separate tables, after the information table has been
    // closed. The dump below depends on its own flag, not on this one.
    if (active_jobs) {
        std::string title = "Current active jobs for " + lnk->name + " receiver " + rcv->name;
        qv_journal_job_report(f, 1, title.c_str(), db, &lnk->engine->statdb, rcv->table.c_str());
        qv_journal_failing_table(f, db, rcv->table.c_str(), kFailingRows);
    }
    if (dump) qv_journal_dump_table(f, db, rcv->table.c_str(), first, last);
    return 0;
}

// Starts from the in-memory statistics and replaces the fields that can be counted now. With no
// table name or an unopened journal, remaining, failures and recentintransit keep their copied
// values; intransitq is set in either case. Returns the send queue's length, 0 without a queue.
int64_t qv_getstats_counts(qvdist_receiver* rcv, qv_rcv_stats* out) {
    qv_getstats_copy(rcv, out);
    qvdist_link* lnk = rcv->link;
    int64_t queued = rcv->send_q ? qv_capacity_q_count(rcv->send_q) : 0;
    // A negative count must not reach the unsigned cast below, where -1 would turn into
    // 18446744073709551615.
    if (queued < 0) queued = 0;
    if (!rcv->table.empty() && lnk->journal.signature == QV_SIGNATURE) {
        const std::string table = qv_sql_quote_ident(rcv->table.c_str());
        auto count = [&](const std::string& sql) {
            double n = timed_count(&lnk->journal, sql, true);
            // A failed count is -1, and converting a negative double to an unsigned type is
            // undefined, so it is reported as 0.
            return n < 0 ? 0 : static_cast<uint64_t>(n);
        };
        // Counts every row of the table, while the information table leaves out rows whose status
        // is 100000 or more.
        out->remaining = count("select count(status) from " + table + ";");
        out->recentintransit = rcv->moving();
        out->failures = count("select count(status) from " + table + " where (numfailures > 0);");
    }
    out->intransitq = static_cast<uint64_t>(queued);
    return queued;
}

// Prints the figures in s and runs no query, so they are as fresh as the caller's last fill; rcv
// supplies only the names in the title.
int qv_getstats_progress(FILE* f, const qvdist_receiver* rcv, const qv_rcv_stats* s) {
    if (!f) return -1;
    if (!rcv || !s) {
        QV_LOG(QV_LOG_ERROR, "Invalid stats parameters\n");
        return -1;
    }
    const qvdist_link* lnk = rcv->link;
    fprintf(f, "<table name='%s tallowix v(%s) ' title='Progress info for link %s sending from  %s  to %s ' >",
            qv_getstats_now_text().c_str(), QV_REPORT_RELEASE, esc(lnk->name.c_str()).c_str(),
            esc(lnk->cfg->sender.hname).c_str(), esc(rcv->cfg->hname).c_str());
    two_columns(f, "%-40s  ");
    fprintf(f, "<row> <cell>Status</cell> <cell> %s </cell></row>\n", state_word(s->paused));
    fprintf(f, "<row> <cell>Transmit started</cell> <cell> %s </cell></row>\n", time_or(s->tstart, "Not yet").c_str());
    fprintf(f, "<row> <cell>Transmit ended</cell> <cell> %s </cell></row>\n", time_or(s->tend, "Not yet").c_str());
    fprintf(f, "<row> <cell>Last Success</cell> <cell> %s </cell></row>\n", time_or(s->tsuccess, "Not Yet").c_str());
    fprintf(f, "<row> <cell>Last Failure</cell> <cell> %s </cell></row>\n", time_or(s->tfailure, "None").c_str());
    const struct {
        const char* label;
        double value;
    } counters[] = {
        {"Total files remaining ", static_cast<double>(s->remaining)},
        {"Total files with failures ", static_cast<double>(s->failures)},
        {"Files in transit queue ", static_cast<double>(s->intransitq)},
        {"Last BPS rate ", static_cast<double>(s->lastbps)},
        {"Cumulative BPS rate ", static_cast<double>(s->cumbps)},
        {"Cumulative exec time ", s->cumexec},
        {"Recent # bytes sent ", static_cast<double>(s->recentsent)},
        {"Recent payload size(B) ", static_cast<double>(s->recentpayload)},
        {"Recent files in transit ", static_cast<double>(s->recentintransit)},
    };
    // All values were turned into doubles so that one format serves them. Fractions are rounded
    // away: an exec time of 12.7 prints as 13.
    for (const auto& c : counters) fprintf(f, "<row> <cell>%s</cell> <cell> %16.0lf </cell></row>\n", c.label, c.value);
    fprintf(f, "</rows>\n");
    fprintf(f, "</table>\n");
    return 0;
}

int qv_getstats_job_history(FILE* f, qv_dbh* statdb, const char* linkpat, const char* rcvpat) {
    if (!f || !statdb) return -1;
    sqlite3_stmt* raw = nullptr;
    int rc = qv_sql_prepare(statdb,
                            "select jobid, link, receiver, dirname, tstart, tend, et2-et1, status from joblist "
                            "order by jobid desc;",
                            &raw);
    // Prefers SQLite's own error code, which is positive, and falls back to the helper's result
    // when the connection records no error. Nothing has been written to the stream at this point.
    if (rc != 0) return sqlite3_errcode(statdb->db) != SQLITE_OK ? sqlite3_errcode(statdb->db) : rc;
    Stmt st(raw);
    fprintf(f, "<table name='%s tallowix v(%s) ' title='Jobs Database History ' >", qv_getstats_now_text().c_str(),
            QV_REPORT_RELEASE);
    fprintf(f, "\n<formats>\n");
    // Formats, column headings and the cells of each row must agree in number and order, seven of
    // each.
    for (const char* fmt : {"%-6s | ", "%-20s | ", "%-20s | ", "%-19s | ", "%-19s | ", "%-11s | ", "%-32s"})
        fprintf(f, "  <fmt>%s</fmt>\n", fmt);
    fprintf(f, "</formats>\n");
    qv_journal_report_columns(f, {"Jobid", "Link", "Receiver", "start", "last", "T(sec)", "Path"});
    int step;
    // The filter runs here rather than in the query, so each job row is read, newest job id first,
    // and those that do not match are dropped.
    while ((step = qv_journal_report_step(statdb, st.get())) == 1) {
        if (!matches(sqlite3_column_text(st.get(), 1), linkpat) || !matches(sqlite3_column_text(st.get(), 2), rcvpat))
            continue;
        // Cells do not follow the order of the select: dirname, column 3, is printed last as the
        // path. The status column is selected but not shown.
        fprintf(f,
                "<row> <cell>%5.0lf</cell> <cell>%s</cell> <cell>%s</cell> <cell>%s</cell> <cell>%s</cell> "
                "<cell>%11.3lf</cell> <cell>%s</cell></row> \n",
                sqlite3_column_double(st.get(), 0), esc(column_text(st.get(), 1)).c_str(),
                esc(column_text(st.get(), 2)).c_str(), esc(column_text(st.get(), 4)).c_str(),
                esc(column_text(st.get(), 5)).c_str(), sqlite3_column_double(st.get(), 6),
                esc(column_text(st.get(), 3)).c_str());
    }
    fprintf(f, "</rows>\n");
    fprintf(f, "</table>\n");
    // A failed step ends the loop like the last row does, so the table is closed properly and the
    // rows read so far stay in it; only the result tells the caller that it is incomplete.
    return step < 0 ? -1 : 0;
}
