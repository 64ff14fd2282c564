// The live report (message 187): what a watching client (qvweb, qvstat -W)
// needs in one request, as machine-readable tables of the usual <qvtables>
// form. Numbers are plain decimals, times are seconds since the epoch (0:
// never), texts from data are escaped as in every report. Columns are only
// ever added at the end of a table, so that older clients keep reading it.
//
// Where the figures come from:
// - rows, and rows held back by a job pause, by job: counted on the
//   receiver's journal table through a read-only connection of the
//   report's own, so that a count never holds the engine's journal lock
//   (the journal is in WAL mode: the count reads a snapshot while the
//   engine writes). A count that took long is reused for four times as
//   long, so that a journal of millions of rows costs a watcher a fifth
//   of a core at most;
// - rows in transit: those that sender runs carry now, until their
//   results are counted (the receiver's live counters); rows of batches
//   that wait in a send queue (a paused receiver's, say) are pending;
// - files and bytes sent, failures by cause, run times, the state and its
//   cause: the receiver's counters since the engine started, each failed
//   row counted under its own cause as the run's status file told it;
// - rows given up (unreadable, or over the failure limit): "given up",
//   as the journal moved them to its given-up table since the engine
//   started, and "given up rows", the rows that table holds now (counted
//   with the journal's rows);
// - files and bytes out: what the senders tell they have sent while their
//   runs go on (files that fail in the end too), for rates that move
//   during a long run;
// - a job's path and times: statdb's job list.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/qv_capacity_q.h"
#include "core/qv_log.h"
#include "core/qv_regex.h"
#include "core/qv_strings.h"
#include "core/qv_time.h"
#include "engine/qv_getstats.h"
#include "engine/qvdist_engine.h"
#include "engine/qvjournal.h"
#include "transport/qv_sql.h"
#include "transport/qvxcfg.h"

namespace {

// Jobs stay in the report this long after their last run.
const double kRecentJobSeconds = 3600;
const size_t kMaxJobRows = 50;
const size_t kMaxFailureRows = 20;
// A journal count that took longer than this is reused for a while.
const double kCheapCount = 0.05;
const double kReuseFactor = 4;

struct StmtCloser {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

std::string esc(const std::string& s) { return qv_xml_escape(s.c_str()); }
std::string esc(const char* s) { return qv_xml_escape(s ? s : ""); }
std::string num(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.0lf", v);
    return buf;
}
std::string num3(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.3lf", v);
    return buf;
}
std::string column_text(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// Rows of one job in a journal table; of them in transit (moving: from the
// receiver record).
struct JobRows {
    double rows = 0, moving = 0, paused = 0;
};

// Counts of one journal table, and the rows of its given-up table.
struct TableCounts {
    double rows = 0, moving = 0, failing = 0, given_up = 0;
    std::map<long long, JobRows> jobs;
};

// The rows of a table ("" for none: 0) on the report's connection, or -1.
double count_rows(sqlite3* db, const std::string& table) {
    if (table.empty()) return 0;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, ("select count(*) from " + qv_sql_quote_ident(table.c_str()) + ";").c_str(), -1, &st,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return -1;
    }
    Stmt stmt(st);
    return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_double(stmt.get(), 0) : -1;
}

// Counts a journal table and its given-up table on a read-only connection
// of its own. False when the database could not be read (logged).
bool count_table(const char* path, const std::string& table, const std::string& gaveup, TableCounts* out) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Db db(raw);
    sqlite3_stmt* st = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db.get(), 2000);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db.get(),
                                ("select jobid, count(*), total(numfailures > 0), total(paused > 0) from " +
                                 qv_sql_quote_ident(table.c_str()) + " group by jobid;")
                                    .c_str(),
                                -1, &st, nullptr);
    Stmt stmt(st);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW) break;
        JobRows& j = out->jobs[sqlite3_column_int64(stmt.get(), 0)];
        j.rows = sqlite3_column_double(stmt.get(), 1);
        j.paused = sqlite3_column_double(stmt.get(), 3);
        out->rows += j.rows;
        out->failing += sqlite3_column_double(stmt.get(), 2);
    }
    if (rc == SQLITE_DONE && (out->given_up = count_rows(db.get(), gaveup)) >= 0) return true;
    out->given_up = 0;
    QV_LOG(QV_LOG_ERROR, "Live report: could not count %s in %s: %s\n", table.c_str(), path,
           db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
    return false;
}

// The counts of a journal table, reused while a count that took long is
// fresh enough.
TableCounts journal_counts(const char* path, const std::string& table, const std::string& gaveup) {
    struct Cached {
        double at = 0, took = 0;
        TableCounts counts;
    };
    static std::mutex mu;
    static std::map<std::string, Cached> cache;
    const std::string key = std::string(path) + "|" + table;
    const double now = qv_mono_now();
    {
        std::lock_guard<std::mutex> hold(mu);
        auto it = cache.find(key);
        if (it != cache.end() && now - it->second.at < kReuseFactor * it->second.took) return it->second.counts;
    }
    Cached fresh;
    count_table(path, table, gaveup, &fresh.counts);
    fresh.at = now;
    fresh.took = qv_mono_now() - now;
    std::lock_guard<std::mutex> hold(mu);
    if (fresh.took > kCheapCount)
        cache[key] = fresh;
    else
        cache.erase(key);
    return fresh.counts;
}

double pending_of(double rows, double moving, uint64_t carried) {
    return std::max(0.0, rows - std::min(static_cast<double>(carried), moving));
}

struct Receiver {
    qvdist_link* lnk;
    qvdist_receiver* rcv;
    qv_rcv_stats s;
    qv_rcv_live l;
    TableCounts counts;
    double queued = 0;
    // Rows of runs whose results are not counted yet, and the rows left:
    // the carried rows still in the journal are not pending (a run's rows
    // leave the journal just before they are counted as sent).
    double in_transit() const { return static_cast<double>(l.rows_carried); }
    double pending() const { return pending_of(counts.rows, counts.moving, l.rows_carried); }
};

struct Job {
    std::string dirname;
    double started = 0, last = 0;
};

class Live {
  public:
    Live(qvdist_engine* engine, const char* linkpat, const char* rcvpat)
        : engine_(engine), linkpat_(linkpat), rcvpat_(rcvpat) {}

    // Gathers everything; no lock is held afterwards. The number of
    // receivers that matched.
    size_t gather() {
        for (const auto& lp : engine_->links) {
            qvdist_link* lnk = lp.get();
            if (lnk->journal.signature != QV_SIGNATURE || !lnk->journal.name ||
                qv_wildcard_match(lnk->name.c_str(), linkpat_) != 1)
                continue;
            for (const auto& rp : lnk->receivers) {
                qvdist_receiver* rcv = rp.get();
                if (rcv->name.empty() || rcv->table.empty() || qv_wildcard_match(rcv->name.c_str(), rcvpat_) != 1)
                    continue;
                Receiver r;
                r.lnk = lnk;
                r.rcv = rcv;
                rcv->copy_all(&r.s, &r.l);
                for (qv_capacity_q* q : {rcv->send_q, rcv->vsssend_q}) {
                    int64_t n = q ? qv_capacity_q_count(q) : 0;
                    if (n > 0) r.queued += static_cast<double>(n);
                }
                r.counts = journal_counts(lnk->journal.name, rcv->table, rcv->gaveup_table);
                // Rows in transit are pending in the journal: the receiver
                // record knows them.
                for (const auto& m : rcv->moving_by_job()) {
                    auto j = r.counts.jobs.find(m.first);
                    if (j == r.counts.jobs.end()) continue;
                    j->second.moving = static_cast<double>(m.second);
                    r.counts.moving += j->second.moving;
                }
                receivers_.push_back(std::move(r));
            }
        }
        read_jobs();
        return receivers_.size();
    }

    void write(FILE* f) const {
        write_receivers(f);
        write_jobs(f);
        write_failures(f);
        write_run_times(f);
        write_causes(f);
    }

  private:
    // The jobs shown: those with rows in a journal, and those that ran
    // within the last hour; their paths and times from the job list.
    void read_jobs() {
        const double since = qv_now() - kRecentJobSeconds;
        for (const Receiver& r : receivers_) {
            for (const auto& j : r.counts.jobs) jobs_[j.first];
            for (const auto& j : r.l.jobs)
                if (j.second.carried > 0 || j.second.last >= since) jobs_[j.first];
        }
        qv_dbh* statdb = &engine_->statdb;
        if (jobs_.empty() || statdb->signature != QV_SIGNATURE) return;
        QV_SQL_LOCK(statdb);
        sqlite3_stmt* raw = nullptr;
        if (qv_sql_prepare(statdb, "select dirname, et1, et2 from joblist where jobid = ?1;", &raw) == 0) {
            Stmt st(raw);
            for (auto& j : jobs_) {
                sqlite3_reset(st.get());
                sqlite3_bind_int64(st.get(), 1, j.first);
                if (qv_journal_report_step(statdb, st.get()) != 1) continue;
                j.second.dirname = column_text(st.get(), 0);
                j.second.started = sqlite3_column_double(st.get(), 1);
                j.second.last = sqlite3_column_double(st.get(), 2);
            }
        }
        QV_SQL_UNLOCK(statdb);
    }

    // The receiver's state: paused; down when its last run failed as a
    // whole; failing while rows of it have failed, or its last run failed
    // files; running otherwise.
    static const char* state_of(const Receiver& r) {
        if (r.s.paused) return "paused";
        if (r.l.down) return "down";
        if (r.counts.failing > 0 || !r.l.cause.empty()) return "failing";
        return "running";
    }

    static void table(FILE* f, const char* title, const std::vector<std::pair<std::string, const char*>>& columns,
                      const std::vector<std::vector<std::string>>& rows) {
        fprintf(f, "<table name='%s tallowix v(%s) ' title='%s' >\n<formats>\n", qv_journal_report_time().c_str(),
                QV_REPORT_RELEASE, title);
        for (const auto& c : columns) fprintf(f, "  <fmt>%s</fmt>\n", c.second);
        fprintf(f, "</formats>\n<columns>\n");
        for (const auto& c : columns) fprintf(f, "  <column>%s</column>\n", c.first.c_str());
        fprintf(f, "</columns>\n<rows>\n");
        for (const auto& row : rows) {
            fprintf(f, "<row>");
            for (const std::string& cell : row) fprintf(f, "<cell>%s</cell>", cell.c_str());
            fprintf(f, "</row>\n");
        }
        fprintf(f, "</rows>\n</table>\n");
    }

    void write_receivers(FILE* f) const {
        std::vector<std::vector<std::string>> rows;
        for (const Receiver& r : receivers_) {
            const qv_rcv_live& l = r.l;
            rows.push_back({esc(r.lnk->name),
                            esc(r.lnk->cfg->sender.hname),
                            esc(r.rcv->name),
                            esc(r.rcv->cfg->storepath),
                            state_of(r),
                            esc(l.cause),
                            num(r.pending()),
                            num(r.in_transit()),
                            num(r.queued),
                            num(r.counts.failing),
                            num(static_cast<double>(r.s.failures)),
                            num(static_cast<double>(l.files_sent)),
                            num(l.bytes_sent),
                            num(static_cast<double>(l.runs)),
                            num(static_cast<double>(l.runs_with_failures)),
                            num(static_cast<double>(l.files_failed)),
                            l.rows_carried > 0 ? "1" : "0",
                            num(static_cast<double>(r.s.tstart)),
                            num(static_cast<double>(r.s.tend)),
                            num(static_cast<double>(r.s.tsuccess)),
                            num(static_cast<double>(r.s.tfailure)),
                            num(static_cast<double>(r.s.lastbps)),
                            num3(r.s.cumexec),
                            num(static_cast<double>(l.files_out)),
                            num(l.bytes_out),
                            num(r.counts.given_up)});
        }
        table(f, "Live receivers", {{"link", "%-16s "},       {"sender", "%-12s "},      {"receiver", "%-16s "},
                                    {"storepath", "%-20s "},  {"state", "%-8s "},        {"cause", "%-20s "},
                                    {"pending", "%10s "},     {"in transit", "%10s "},   {"queued batches", "%6s "},
                                    {"failing", "%8s "},      {"given up", "%8s "},      {"files sent", "%10s "},
                                    {"bytes sent", "%14s "},  {"runs", "%8s "},          {"runs with failures", "%8s "},
                                    {"failed files", "%8s "}, {"sending", "%2s "},       {"last start", "%11s "},
                                    {"last end", "%11s "},    {"last success", "%11s "}, {"last failure", "%11s "},
                                    {"last bps", "%12s "},    {"run seconds", "%12s "},  {"files out", "%10s "},
                                    {"bytes out", "%14s "},   {"given up rows", "%8s"}},
              rows);
    }

    void write_jobs(FILE* f) const {
        std::vector<std::vector<std::string>> rows;
        // Newest job first; per job the receivers in configuration order.
        for (auto it = jobs_.rbegin(); it != jobs_.rend() && rows.size() < kMaxJobRows; ++it) {
            for (const Receiver& r : receivers_) {
                auto left_it = r.counts.jobs.find(it->first);
                auto live_it = r.l.jobs.find(static_cast<int>(it->first));
                if (left_it == r.counts.jobs.end() && live_it == r.l.jobs.end()) continue;
                const JobRows left = left_it == r.counts.jobs.end() ? JobRows() : left_it->second;
                const qv_rcv_live::job run = live_it == r.l.jobs.end() ? qv_rcv_live::job() : live_it->second;
                rows.push_back({num(static_cast<double>(it->first)), esc(r.lnk->name), esc(r.rcv->name),
                                esc(it->second.dirname), num(it->second.started), num(it->second.last),
                                num(pending_of(left.rows, left.moving, run.carried)),
                                num(static_cast<double>(run.carried)), num(static_cast<double>(run.files_sent)),
                                num(static_cast<double>(run.files_failed)), num(run.bytes_sent),
                                num(static_cast<double>(run.runs)),
                                left.rows == 0 && run.carried == 0 && run.finished ? "1" : "0", num(left.paused),
                                num(static_cast<double>(run.files_out)), num(run.bytes_out)});
            }
        }
        table(f, "Live jobs",
              {{"job", "%6s "},
               {"link", "%-16s "},
               {"receiver", "%-16s "},
               {"path", "%-30s "},
               {"started", "%11s "},
               {"last", "%11s "},
               {"pending", "%10s "},
               {"in transit", "%10s "},
               {"files sent", "%10s "},
               {"failed files", "%8s "},
               {"bytes sent", "%14s "},
               {"runs", "%8s "},
               {"finished", "%2s "},
               {"paused", "%10s "},
               {"files out", "%10s "},
               {"bytes out", "%14s"}},
              rows);
    }

    void write_failures(FILE* f) const {
        struct Line {
            double time;
            const Receiver* r;
            const qv_rcv_live::failure* x;
        };
        std::vector<Line> lines;
        for (const Receiver& r : receivers_)
            for (const auto& x : r.l.failures) lines.push_back({x.time, &r, &x});
        std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.time > b.time; });
        if (lines.size() > kMaxFailureRows) lines.resize(kMaxFailureRows);
        std::vector<std::vector<std::string>> rows;
        for (const Line& l : lines)
            rows.push_back({num(l.time), esc(l.r->lnk->name), esc(l.r->rcv->name), num(l.x->job),
                            num(static_cast<double>(l.x->files)), esc(l.x->cause)});
        table(f, "Recent failures",
              {{"time", "%11s "},
               {"link", "%-16s "},
               {"receiver", "%-16s "},
               {"job", "%6s "},
               {"failed files", "%8s "},
               {"cause", "%s"}},
              rows);
    }

    void write_run_times(FILE* f) const {
        std::vector<std::pair<std::string, const char*>> columns = {
            {"link", "%-16s "}, {"receiver", "%-16s "}, {"runs", "%8s "}, {"seconds", "%12s "}};
        for (double b : qv_run_bounds) {
            char name[32];
            snprintf(name, sizeof name, "le %g", b);
            columns.push_back({name, "%8s "});
        }
        std::vector<std::vector<std::string>> rows;
        for (const Receiver& r : receivers_) {
            std::vector<std::string> row = {esc(r.lnk->name), esc(r.rcv->name), num(static_cast<double>(r.l.runs)),
                                            num3(r.l.run_seconds)};
            for (uint64_t n : r.l.run_le) row.push_back(num(static_cast<double>(n)));
            rows.push_back(row);
        }
        table(f, "Run durations", columns, rows);
    }

    void write_causes(FILE* f) const {
        std::vector<std::vector<std::string>> rows;
        for (const Receiver& r : receivers_)
            for (const auto& c : r.l.failed_by_cause)
                rows.push_back({esc(r.lnk->name), esc(r.rcv->name), esc(c.first), num(static_cast<double>(c.second))});
        table(f, "Failure causes",
              {{"link", "%-16s "}, {"receiver", "%-16s "}, {"cause", "%-40s "}, {"failed files", "%8s"}}, rows);
    }

    qvdist_engine* engine_;
    const char* linkpat_;
    const char* rcvpat_;
    std::vector<Receiver> receivers_;
    std::map<long long, Job> jobs_;
};

}  // namespace

int qv_getstats_live(FILE* f, qvdist_engine* engine, const char* linkpat, const char* rcvpat) {
    if (!f || !engine || !linkpat || !rcvpat) return -1;
    Live live(engine, linkpat, rcvpat);
    if (live.gather() == 0) return 0;
    live.write(f);
    return 1;
}
