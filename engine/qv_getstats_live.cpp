// The live report (message 187): what a watching client (qvweb, qvstat -w)
// needs in one request, as machine-readable tables of the usual <qvtables>
// form. Numbers are plain decimals, times are seconds since the epoch (0:
// never), texts from data are escaped as in every report. Columns are only
// ever added at the end of a table, so that older clients keep reading it.
//
// Where the figures come from: the receiver's counters (state, times,
// rates, rows given up since the engine started), counts on its journal
// table (rows, rows in transit, rows with failures), its send queues, and
// statdb's per-run records (files and bytes sent, failures, run times)
// and job list. Each database is locked for its own queries only.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/qv_capacity_q.h"
#include "core/qv_log.h"
#include "core/qv_regex.h"
#include "core/qv_strings.h"
#include "engine/qv_getstats.h"
#include "engine/qvdist_engine.h"
#include "engine/qvjournal.h"
#include "transport/qv_sql.h"
#include "transport/qvxcfg.h"

namespace {

// Jobs stay in the report this long after their last run.
const int kRecentJobSeconds = 3600;
const int kMaxJobRows = 50;
const int kMaxFailureRows = 20;
// Upper bounds of the run-time histogram, in seconds.
const char* const kRunBounds[] = {"0.5", "1", "2", "5", "10", "30", "60", "300", "900"};
const size_t kNumBounds = sizeof kRunBounds / sizeof kRunBounds[0];

struct StmtCloser {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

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

// Runs `sql` on `db` (whose lock the caller holds) and hands each row to
// `row`. false when it could not be prepared or a step failed (logged).
template <typename F>
bool each_row(qv_dbh* db, const std::string& sql, F row) {
    sqlite3_stmt* raw = nullptr;
    if (qv_sql_prepare(db, sql.c_str(), &raw) != 0) return false;
    Stmt st(raw);
    int step;
    while ((step = qv_journal_report_step(db, st.get())) == 1) row(st.get());
    return step == 0;
}

// What statdb's run records say about one link receiver (or one job of
// it).
struct Runs {
    double runs = 0, files = 0, failed = 0, bytes = 0, seconds = 0, failed_runs = 0, finished = 0;
    double le[kNumBounds] = {};
};

using PairKey = std::pair<std::string, std::string>;             // link, receiver
using JobKey = std::tuple<long long, std::string, std::string>;  // job, link, receiver

struct Receiver {
    qvdist_link* lnk;
    qvdist_receiver* rcv;
    qv_rcv_stats s;
    double rows = 0, moving = 0, failing = 0, queued = 0;
};

struct JobRows {
    double rows = 0, moving = 0, paused = 0;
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
            if (lnk->journal.signature != QV_SIGNATURE || qv_wildcard_match(lnk->name.c_str(), linkpat_) != 1) continue;
            for (const auto& rp : lnk->receivers) {
                qvdist_receiver* rcv = rp.get();
                if (rcv->name.empty() || rcv->table.empty() || qv_wildcard_match(rcv->name.c_str(), rcvpat_) != 1)
                    continue;
                receivers_.push_back(journal_counts(lnk, rcv));
            }
        }
        if (!receivers_.empty()) read_statdb();
        return receivers_.size();
    }

    void write(FILE* f) const {
        write_receivers(f);
        write_jobs(f);
        write_failures(f);
        write_run_times(f);
    }

  private:
    Receiver journal_counts(qvdist_link* lnk, qvdist_receiver* rcv) {
        Receiver r;
        r.lnk = lnk;
        r.rcv = rcv;
        qv_getstats_copy(rcv, &r.s);
        for (qv_capacity_q* q : {rcv->send_q, rcv->vsssend_q}) {
            int64_t n = q ? qv_capacity_q_count(q) : 0;
            if (n > 0) r.queued += static_cast<double>(n);
        }
        const std::string table = qv_sql_quote_ident(rcv->table.c_str());
        QV_SQL_LOCK(&lnk->journal);
        each_row(&lnk->journal,
                 "select jobid, count(*), total(status != 0), total(numfailures > 0), total(paused > 0) from " + table +
                     " group by jobid;",
                 [&](sqlite3_stmt* st) {
                     JobRows& j = job_rows_[JobKey(sqlite3_column_int64(st, 0), lnk->name, rcv->name)];
                     j.rows = sqlite3_column_double(st, 1);
                     j.moving = sqlite3_column_double(st, 2);
                     j.paused = sqlite3_column_double(st, 4);
                     r.rows += j.rows;
                     r.moving += j.moving;
                     r.failing += sqlite3_column_double(st, 3);
                 });
        QV_SQL_UNLOCK(&lnk->journal);
        return r;
    }

    bool matches(const std::string& link, const std::string& rcv) const {
        for (const Receiver& r : receivers_)
            if (link == r.lnk->name && rcv == r.rcv->name) return true;
        return false;
    }

    static void add_run(Runs* r, sqlite3_stmt* st, int first) {
        r->runs = sqlite3_column_double(st, first);
        r->files = sqlite3_column_double(st, first + 1);
        r->failed = sqlite3_column_double(st, first + 2);
        r->bytes = sqlite3_column_double(st, first + 3);
        r->seconds = sqlite3_column_double(st, first + 4);
        r->failed_runs = sqlite3_column_double(st, first + 5);
        r->finished = sqlite3_column_double(st, first + 6);
    }

    void read_statdb() {
        qv_dbh* statdb = &engine_->statdb;
        if (statdb->signature != QV_SIGNATURE) return;
        const std::string sums =
            "count(*), total(nsuccess), total(nfailed), total(nbsent), total(texec), total(nfailed > 0), "
            "max(finished)";
        std::string buckets;
        for (const char* b : kRunBounds) buckets += std::string(", total(texec <= ") + b + ")";
        const long long since = static_cast<long long>(time(nullptr)) - kRecentJobSeconds;
        QV_SQL_LOCK(statdb);
        each_row(statdb, "select link, receiver, " + sums + buckets + " from fstatus group by link, receiver;",
                 [&](sqlite3_stmt* st) {
                     PairKey key(column_text(st, 0), column_text(st, 1));
                     if (!matches(key.first, key.second)) return;
                     Runs& r = runs_[key];
                     add_run(&r, st, 2);
                     for (size_t i = 0; i < kNumBounds; ++i)
                         r.le[i] = sqlite3_column_double(st, 9 + static_cast<int>(i));
                 });
        // The jobs shown: those with rows in a journal, and those that ran
        // within the last hour.
        each_row(statdb,
                 "select jobid from joblist where et2 >= " + std::to_string(since) +
                     " and dirname != '' order by jobid desc limit " + std::to_string(kMaxJobRows) + ";",
                 [&](sqlite3_stmt* st) {
                     wanted_.insert({sqlite3_column_int64(st, 0), Job()});
                 });
        for (const auto& j : job_rows_) wanted_.insert({std::get<0>(j.first), Job()});
        if (!wanted_.empty()) {
            const std::string first = std::to_string(wanted_.begin()->first);
            each_row(statdb, "select jobid, dirname, et1, et2 from joblist where jobid >= " + first + ";",
                     [&](sqlite3_stmt* st) {
                         auto it = wanted_.find(sqlite3_column_int64(st, 0));
                         if (it == wanted_.end()) return;
                         it->second.dirname = column_text(st, 1);
                         it->second.started = sqlite3_column_double(st, 2);
                         it->second.last = sqlite3_column_double(st, 3);
                     });
            each_row(statdb,
                     "select jobid, link, receiver, " + sums + " from fstatus where jobid >= " + first +
                         " group by jobid, link, receiver;",
                     [&](sqlite3_stmt* st) {
                         JobKey key(sqlite3_column_int64(st, 0), column_text(st, 1), column_text(st, 2));
                         if (wanted_.count(std::get<0>(key)) && matches(std::get<1>(key), std::get<2>(key)))
                             add_run(&job_runs_[key], st, 3);
                     });
        }
        each_row(statdb,
                 "select cast(strftime('%s', replace(tend, '/', '-'), 'utc') as integer), link, receiver, jobid, "
                 "nfailed from fstatus where nfailed > 0 order by rowid desc limit " +
                     std::to_string(kMaxFailureRows * 4) + ";",
                 [&](sqlite3_stmt* st) {
                     if (failures_.size() >= static_cast<size_t>(kMaxFailureRows) ||
                         !matches(column_text(st, 1), column_text(st, 2)))
                         return;
                     failures_.push_back({num(sqlite3_column_double(st, 0)), esc(column_text(st, 1).c_str()),
                                          esc(column_text(st, 2).c_str()), num(sqlite3_column_double(st, 3)),
                                          num(sqlite3_column_double(st, 4)), ""});
                 });
        QV_SQL_UNLOCK(statdb);
    }

    // The receiver's state: paused; down when its last run failed as a
    // whole; failing while rows of it have failed; running otherwise.
    static const char* state_of(const Receiver& r) {
        if (r.s.paused) return "paused";
        if (r.s.tfailure > 0 && r.s.tfailure >= r.s.tsuccess) return "down";
        if (r.failing > 0) return "failing";
        return "running";
    }

    static void table(FILE* f, const char* title, const std::vector<std::pair<const char*, const char*>>& columns,
                      const std::vector<std::vector<std::string>>& rows) {
        fprintf(f, "<table name='%s tallowix v(%s) ' title='%s' >\n<formats>\n", qv_journal_report_time().c_str(),
                QV_REPORT_RELEASE, title);
        for (const auto& c : columns) fprintf(f, "  <fmt>%s</fmt>\n", c.second);
        fprintf(f, "</formats>\n<columns>\n");
        for (const auto& c : columns) fprintf(f, "  <column>%s</column>\n", c.first);
        fprintf(f, "</columns>\n<rows>\n");
        for (const auto& row : rows) {
            fprintf(f, "<row>");
            for (const std::string& cell : row) fprintf(f, "<cell>%s</cell>", cell.c_str());
            fprintf(f, "</row>\n");
        }
        fprintf(f, "</rows>\n</table>\n");
    }

    const Runs& runs_of(const qvdist_link* lnk, const qvdist_receiver* rcv) const {
        static const Runs none;
        auto it = runs_.find(PairKey(lnk->name, rcv->name));
        return it == runs_.end() ? none : it->second;
    }

    void write_receivers(FILE* f) const {
        std::vector<std::vector<std::string>> rows;
        for (const Receiver& r : receivers_) {
            const Runs& runs = runs_of(r.lnk, r.rcv);
            const bool sending = r.s.tstart > 0 && r.s.tstart >= r.s.tend && r.s.intransitq > 0;
            rows.push_back({esc(r.lnk->name.c_str()),
                            esc(r.lnk->cfg->sender.hname),
                            esc(r.rcv->name.c_str()),
                            esc(r.rcv->cfg->storepath),
                            state_of(r),
                            "",
                            num(r.rows - r.moving),
                            num(r.moving),
                            num(r.queued),
                            num(r.failing),
                            num(static_cast<double>(r.s.failures)),
                            num(runs.files),
                            num(runs.bytes),
                            num(runs.runs),
                            num(runs.failed_runs),
                            num(runs.failed),
                            sending ? "1" : "0",
                            num(static_cast<double>(r.s.tstart)),
                            num(static_cast<double>(r.s.tend)),
                            num(static_cast<double>(r.s.tsuccess)),
                            num(static_cast<double>(r.s.tfailure)),
                            num(static_cast<double>(r.s.lastbps)),
                            num3(r.s.cumexec)});
        }
        table(f, "Live receivers", {{"link", "%-16s "},       {"sender", "%-12s "},      {"receiver", "%-16s "},
                                    {"storepath", "%-20s "},  {"state", "%-8s "},        {"cause", "%-20s "},
                                    {"pending", "%10s "},     {"in transit", "%10s "},   {"queued batches", "%6s "},
                                    {"failing", "%8s "},      {"given up", "%8s "},      {"files sent", "%10s "},
                                    {"bytes sent", "%14s "},  {"runs", "%8s "},          {"runs with failures", "%8s "},
                                    {"failed files", "%8s "}, {"sending", "%2s "},       {"last start", "%11s "},
                                    {"last end", "%11s "},    {"last success", "%11s "}, {"last failure", "%11s "},
                                    {"last bps", "%12s "},    {"run seconds", "%12s"}},
              rows);
    }

    void write_jobs(FILE* f) const {
        std::map<JobKey, std::pair<JobRows, Runs>, std::greater<JobKey>> lines;
        for (const auto& j : job_rows_) lines[j.first].first = j.second;
        for (const auto& j : job_runs_) lines[j.first].second = j.second;
        std::vector<std::vector<std::string>> rows;
        for (const auto& l : lines) {
            auto job = wanted_.find(std::get<0>(l.first));
            if (job == wanted_.end() || rows.size() >= static_cast<size_t>(kMaxJobRows)) continue;
            const JobRows& left = l.second.first;
            const Runs& runs = l.second.second;
            rows.push_back({num(static_cast<double>(std::get<0>(l.first))), esc(std::get<1>(l.first).c_str()),
                            esc(std::get<2>(l.first).c_str()), esc(job->second.dirname.c_str()),
                            num(job->second.started), num(job->second.last), num(left.rows - left.moving),
                            num(left.moving), num(runs.files), num(runs.failed), num(runs.bytes), num(runs.runs),
                            left.rows == 0 && runs.finished > 0 ? "1" : "0", num(left.paused)});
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
               {"paused", "%10s"}},
              rows);
    }

    void write_failures(FILE* f) const {
        table(f, "Recent failures",
              {{"time", "%11s "},
               {"link", "%-16s "},
               {"receiver", "%-16s "},
               {"job", "%6s "},
               {"failed files", "%8s "},
               {"cause", "%s"}},
              failures_);
    }

    void write_run_times(FILE* f) const {
        std::vector<std::pair<const char*, const char*>> columns = {
            {"link", "%-16s "}, {"receiver", "%-16s "}, {"runs", "%8s "}, {"seconds", "%12s "}};
        std::vector<std::string> names;
        names.reserve(kNumBounds);
        for (const char* b : kRunBounds) names.push_back(std::string("le ") + b);
        for (const std::string& n : names) columns.push_back({n.c_str(), "%8s "});
        std::vector<std::vector<std::string>> rows;
        for (const Receiver& r : receivers_) {
            const Runs& runs = runs_of(r.lnk, r.rcv);
            std::vector<std::string> row = {esc(r.lnk->name.c_str()), esc(r.rcv->name.c_str()), num(runs.runs),
                                            num3(runs.seconds)};
            for (double n : runs.le) row.push_back(num(n));
            rows.push_back(row);
        }
        table(f, "Run durations", columns, rows);
    }

    qvdist_engine* engine_;
    const char* linkpat_;
    const char* rcvpat_;
    std::vector<Receiver> receivers_;
    std::map<PairKey, Runs> runs_;
    std::map<JobKey, JobRows> job_rows_;
    std::map<JobKey, Runs> job_runs_;
    std::map<long long, Job> wanted_;
    std::vector<std::vector<std::string>> failures_;
};

}  // namespace

int qv_getstats_live(FILE* f, qvdist_engine* engine, const char* linkpat, const char* rcvpat) {
    if (!f || !engine || !linkpat || !rcvpat) return -1;
    Live live(engine, linkpat, rcvpat);
    if (live.gather() == 0) return 0;
    live.write(f);
    return 1;
}
