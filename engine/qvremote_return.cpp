// The return thread of a link: results into the journal, run figures and
// job ends into statdb, sent files into the history log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/qv_capacity_q.h"
#include "core/qv_dirconfig.h"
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

// One name for each column of the lines below.
const char kHeader[] =
    "time                    |  op|   job|link|sender|receiver|status|             size (B)| sent (B)|md5|path|"
    "renamed from|note\n";

// History files are shared by the return threads of every link.
std::mutex g_history_mu;

std::string history_path(const qvdist_receiver* rcv) {
    const char* global = qv_getenv_str("QV_HISTORY_LOG_FILE", nullptr);
    if (qvdist_history_log() && global && *global) return global;
    if (rcv->cfg->history == 0) return "";
    const char* sender = rcv->link->cfg->sender.hname;
    std::string name = "history_" + rcv->link->name + "_" + (sender ? sender : "") + "_to_" + rcv->name + ".log";
    qv_safe_file_chars(&name[0]);
    return qv_path_join(qv_dirconfig_log_dir(), name);
}

const size_t kLiveJobs = 64;
// The most batches whose results go into the journal in one transaction.
const size_t kResultsTogether = 32;
const size_t kLiveFailures = 20;
const size_t kLiveCauses = 32;

// Why a run failed when its rows do not tell (a sender that ended before
// it wrote a status file).
std::string cause_of(const qv_run_result& run) {
    if (run.status < 0) return "the transfer failed (" + std::to_string(run.status) + ")";
    if (run.status > 0) return "the sender ended with status " + std::to_string(run.status);
    return "";
}

// The receiver's live counters, once a batch's results are in the journal:
// its rows are no longer carried, and each is counted as sent or failed,
// failures by their cause (each row's own, as the run's status file told
// it); a run adds its bytes, its time and its outcome. Rows given up are
// counted where the journal gives them up (qv_rcv_stats::failures).
void account(const qv_ret_batch* b, bool finished) {
    const qv_run_result& run = b->run;
    uint64_t sent = 0, failed = 0;
    std::map<std::string, uint64_t> causes;  // failed rows by cause
    if (b->rows && (b->kind & 1)) {
        for (int i = 0; i < b->nrows && b->rows[i]; ++i) {
            const qv_row* r = b->rows[i];
            // Of a kind not replicated (a FIFO, say), given up, or gone
            // before its run: neither sent nor failed.
            if (r->flag & (QV_ROW_NOT_CARRIED | QV_ROW_DROP | QV_ROW_GONE)) continue;
            // A delete the receiver skipped (its deletes are off) is done.
            if (r->status == 0 || r->status == QV_ROW_DELETE_SKIPPED) {
                sent++;
                continue;
            }
            failed++;
            causes[r->cause && *r->cause ? r->cause : cause_of(run)]++;
        }
    }
    const bool ran = run.carried > 0;
    const bool down = ran && run.status != 0 && sent == 0;
    // The batch's cause: the one most of its failed rows share.
    std::string cause = cause_of(run);
    uint64_t most = 0;
    for (const auto& c : causes)
        if (c.second > most) {
            most = c.second;
            cause = c.first;
        }
    const double now = qv_now();
    b->rcv->update_live([&](qv_rcv_live& l) {
        if (!ran) return;
        const uint64_t carried = static_cast<uint64_t>(run.carried);
        qv_rcv_live::job& j = l.jobs[run.jobid];
        l.rows_carried -= std::min(carried, l.rows_carried);
        j.carried -= std::min(carried, j.carried);
        l.files_sent += sent;
        j.files_sent += sent;
        l.files_failed += failed;
        j.files_failed += failed;
        l.bytes_sent += run.nbsent;
        j.bytes_sent += run.nbsent;
        l.runs++;
        j.runs++;
        j.last = now;
        j.finished = finished;
        l.run_seconds += run.texec;
        for (int i = 0; i < QV_RUN_BOUNDS; ++i)
            if (run.texec <= qv_run_bounds[i]) l.run_le[i]++;
        l.down = down;
        for (const auto& c : causes) {
            const bool known = l.failed_by_cause.count(c.first) > 0 || l.failed_by_cause.size() < kLiveCauses;
            l.failed_by_cause[known ? c.first : "other causes"] += c.second;
        }
        if (failed > 0 || down) {
            l.runs_with_failures++;
            l.cause = cause;
            l.failures.push_front({now, run.jobid, failed, cause});
            if (l.failures.size() > kLiveFailures) l.failures.pop_back();
        } else {
            l.cause.clear();
        }
        // The oldest jobs that no run carries make room for new ones.
        while (l.jobs.size() > kLiveJobs) {
            auto oldest = l.jobs.end();
            for (auto it = l.jobs.begin(); it != l.jobs.end(); ++it)
                if (it->second.carried == 0 && (oldest == l.jobs.end() || it->second.last < oldest->second.last))
                    oldest = it;
            if (oldest == l.jobs.end()) break;
            l.jobs.erase(oldest);
        }
    });
}

// The results of the batches in the journal, all in one transaction (the
// journal's lock taken once, one commit), or each on its own when that
// failed.
void apply_results(const std::vector<qv_ret_batch*>& group) {
    std::vector<qv_journal_results> all;
    for (qv_ret_batch* b : group) {
        QV_ASSERT(b->rcv != nullptr, "result receiver");
        if (b->rows && (b->kind & 1)) all.push_back({b->rcv, b->rows, b->nrows});
    }
    if (all.empty() || qv_journal_apply_results(all) == 0) return;
    for (const qv_journal_results& one : all)
        if (all.size() == 1 || qv_journal_apply_results({one}) != 0)
            QV_LOG(QV_LOG_ERROR,
                   "Results of %d rows for %s could not be applied: they are sent again after a restart\n", one.count,
                   one.rcv->table.c_str());
}

// Jobs whose latest run left no row of them in the journal while a request
// was still queuing rows, so that the job could not be called finished:
// once no request queues any more, the return thread looks at them again
// (finish_waiting). A receiver's rows are sent while other receivers' rows
// are still being journaled, so that a receiver may well be done first.
using Waiting = std::set<std::pair<qvdist_receiver*, int>>;

// Marks the latest run of the job to the receiver as the one that finished
// it, and the live report's job with it.
void mark_finished(qvdist_receiver* rcv, int jobid) {
    if (qv_journal_finish_last_run(rcv, jobid) != 0) return;
    rcv->update_live([&](qv_rcv_live& l) {
        auto j = l.jobs.find(jobid);
        if (j != l.jobs.end()) j->second.finished = true;
    });
}

// The waiting jobs that no request holds back any more: finished when no
// row of them is left, else a later run decides.
void finish_waiting(Waiting* waiting) {
    if (waiting->empty() || qvdist_queuing() != 0) return;
    for (const auto& w : *waiting)
        if (qv_journal_job_has_rows(w.first, w.second) == 0) mark_finished(w.first, w.second);
    waiting->clear();
}

// What follows a batch's results: the job's end, the run's figures, the
// live counters and the history. `last` when no later batch of the group
// is of the same receiver and job: only that one may finish the job.
void apply(qv_ret_batch* b, bool last, Waiting* waiting) {
    qvdist_receiver* rcv = b->rcv;
    if (b->rows && (b->kind & 2)) qv_journal_job_end(rcv, b->rows);
    int finished = 0;
    if (b->run.valid) {
        // A job is finished when no row of it is left in the journal, and
        // no request is still queuing rows.
        int left = last ? qv_journal_job_has_rows(rcv, b->run.jobid) : 1;
        const bool done = left == 0 && b->run.nfailed == 0;
        finished = done && qvdist_queuing() == 0;
        if (done && !finished) waiting->insert({rcv, b->run.jobid});
        if (left != 0 || finished) waiting->erase({rcv, b->run.jobid});
        qv_journal_store_run(rcv, &b->run, finished);
    }
    account(b, finished != 0);
    if (b->rows) {
        std::string path = history_path(rcv);
        const qvdist_settings* s = qvdist_get_settings();
        if (!path.empty())
            qv_remote_write_history(path.c_str(), rcv, b->rows, b->nrows, s->history_keep ? 0 : s->history_size,
                                    s->history_modified_only);
    }
}

}  // namespace

int qv_remote_write_history(const char* path, const qvdist_receiver* rcv, qv_row** rows, int count, long long max_size,
                            int modified_only) {
    std::lock_guard<std::mutex> lock(g_history_mu);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        QV_LOG(QV_LOG_ERROR, "Could not open history log file: %s\n", path);
        return -1;
    }
    struct stat sb;
    bool empty = fstat(fd, &sb) == 0 && sb.st_size == 0;
    time_t now = time(nullptr);
    char when[32];
    ctime_r(&now, when);
    when[strcspn(when, "\n")] = '\0';
    const char* sender = rcv->link->cfg->sender.hname;
    for (int i = 0; i < count && rows[i]; ++i) {
        const qv_row* r = rows[i];
        const bool skipped = r->status == QV_ROW_DELETE_SKIPPED;
        // Rows of a kind not replicated are named with their status.
        const bool not_carried = (r->flag & QV_ROW_NOT_CARRIED) != 0;
        // A file gone from the source before its run did not travel.
        const bool gone = (r->flag & QV_ROW_GONE) != 0;
        if (!not_carried && ((r->status != 0 && !skipped) || (r->flag & QV_ROW_DROP))) continue;
        if (modified_only && r->nbytes == 0 && !skipped && !not_carried && !gone) continue;
        if (empty) fputs(kHeader, f);
        empty = false;
        fprintf(f, "%s|%4d|%6d|%s|%s|%s|%6d|%21.0lf|%9.0lf|%s|%s|%s|%s\n", when, static_cast<int>(r->iotype), r->jobid,
                rcv->link->name.c_str(), sender ? sender : "", rcv->name.c_str(), gone ? ENOENT : r->status,
                gone ? 0.0 : r->fsize, gone ? 0.0 : static_cast<double>(r->nbytes),
                r->mymd5 && *r->mymd5 && !gone ? r->mymd5 : " ", r->filename, r->oldname ? r->oldname : " ",
                skipped       ? "skipped, deletes are off"
                : not_carried ? "not replicated: a device, FIFO or socket"
                : gone        ? "not sent: gone from the source before its run"
                              : " ");
    }
    fflush(f);
    off_t size = fstat(fd, &sb) == 0 ? sb.st_size : 0;
    int rc = ferror(f) ? -1 : 0;
    if (fclose(f) != 0) rc = -1;
    if (rc != 0) QV_LOG_ERRNO(path);
    // Kept, not emptied: the full file becomes "<path>.1", replacing the
    // one before it.
    if (max_size > 0 && size > max_size) {
        std::string old = std::string(path) + ".1";
        if (rename(path, old.c_str()) != 0) QV_LOG_ERRNO(path);
    }
    return rc;
}

void qv_remote_return_thread(qvdist_link* lnk) {
    QV_ASSERT(lnk != nullptr && lnk->retq != nullptr, "return queue");
    bool stop = false;
    Waiting waiting;
    while (!stop) {
        void* item = nullptr;
        // While jobs wait for the requests to end, the queue is looked at
        // every half second.
        if (!waiting.empty() && qv_capacity_q_timed_get(lnk->retq, 0.5, &item) == 0) {
            finish_waiting(&waiting);
            continue;
        }
        if (waiting.empty()) item = qv_capacity_q_wait_get(lnk->retq);
        qv_ret_batch* b = static_cast<qv_ret_batch*>(item);
        if (!b) break;
        // The results queued meanwhile (of any receiver of the link) go
        // with it. Only this thread takes from the queue: a count above 0
        // means the next get returns at once.
        std::vector<qv_ret_batch*> group{b};
        while (group.size() < kResultsTogether && qv_capacity_q_count(lnk->retq) > 0) {
            auto* next = static_cast<qv_ret_batch*>(qv_capacity_q_wait_get(lnk->retq));
            if (!next) {
                stop = true;
                break;
            }
            group.push_back(next);
        }
        apply_results(group);
        for (size_t i = 0; i < group.size(); ++i) {
            bool last = true;
            for (size_t j = i + 1; j < group.size() && last; ++j)
                last = !(group[j]->run.valid && group[j]->rcv == group[i]->rcv &&
                         group[j]->run.jobid == group[i]->run.jobid);
            apply(group[i], last, &waiting);
            qv_ret_batch_free(group[i]);
        }
        finish_waiting(&waiting);
    }
    QV_LOG(QV_LOG_INFO, "Return thread of link %s ends\n", lnk->name.c_str());
}
