// Link, job and settings requests: see qv_ddistmsg_links.h.
#include "engine/qv_ddistmsg_links.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/qv_log.h"
#include "engine/qv_ddistmsg.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "engine/qvjournal.h"
#include "engine/qvjournal_collector.h"
#include "transport/qv_conn.h"
#include "transport/qv_sql.h"
#include "transport/qv_transmsg.h"

namespace {

// Error code of the reply when receivers were selected but the change failed for at least one of
// them. A request that selects no receiver answers QV_REPLY_NO_MATCH instead, so a client can tell
// the two apart.
const uint32_t kReplyFailed = 0xFFFFFFFFu;

// Every letter the logger takes, and the ones it ignores or answers with
// its list.
const char kLogLetters[] = "dcJDtmjrPpbRszlnokqweaxVN*+AS 0?hH";

// The text ends at the first NUL or after data_len bytes, whichever comes first, so a payload sent
// without a terminator is not read past its end.
std::string payload_text(const qv_pmsg* m) {
    if (!m->data || m->data_len == 0) return "";
    return std::string(m->data, strnlen(m->data, m->data_len));
}

// Gives one field more than there are bars, empty ones included: "a||b" gives three fields, "a|"
// two, and an empty text one empty field. The handlers check a minimum count before they index the
// result; surplus fields are ignored.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t bar = text.find('|', start);
        f.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) return f;
        start = bar + 1;
    }
}

// The whole field has to be a number: "12x", an empty field and a value too big for a long all
// fail, and *out then keeps its old value. A sign is accepted, which run_range relies on for its
// negative bounds.
bool parse_long(const std::string& text, long* out) {
    if (text.empty()) return false;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look bad.
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *out = v;
    return true;
}

// An empty link or receiver field stands for all of them. The replacement also shows up in log
// lines and in the replies of qv_ddistmsg_pause_link.
std::string pattern(const std::string& f) { return f.empty() ? ".*" : f; }

// The length sent includes the terminating NUL. The result is that of the send, so a handler
// ending in this call can return success for a request whose reply carries an error.
int reply(qv_ddistmsg_conn* c, const qv_pmsg* m, uint32_t error, const std::string& text) {
    return qv_send_msg_error(c->conn, m->msg, text.c_str(), static_cast<uint32_t>(text.size() + 1), error);
}

// Returns -1 whatever the send gave, so callers can return it directly and a malformed request
// counts as failed even when the client got its answer.
int refuse(qv_ddistmsg_conn* c, const qv_pmsg* m, const std::string& why) {
    QV_LOG(QV_LOG_ERROR, "Invalid message payload: [%s]\n", payload_text(m).c_str());
    reply(c, m, QV_REPLY_BAD_PAYLOAD, why);
    return -1;
}

// Receivers with a journal table that the patterns select.
std::vector<qvdist_receiver*> targets(const qv_ddistmsg_conn* c, const std::string& link, const std::string& receiver) {
    // The pointers are borrowed: each receiver stays owned by its link, so the list must not
    // outlive the engine's links.
    std::vector<qvdist_receiver*> out;
    for (const auto& lnk : c->engine->links) {
        // Only a result of 1 selects; any other value leaves the link out. Receivers without a
        // table name are skipped below because the statements need a table to work on.
        if (qv_journal_pattern_match(lnk->name.c_str(), link.c_str(), 'l') != 1) continue;
        for (const auto& r : lnk->receivers)
            if (!r->table.empty() && qv_journal_pattern_match(r->name.c_str(), receiver.c_str(), 'r') == 1)
                out.push_back(r.get());
    }
    return out;
}

// One kind of job-range request.
struct RangeOp {
    // A minimum: 4 means link|receiver|first|last, 5 adds a number. run_range parses the fifth
    // field only when this is above 4; otherwise n stays 0.
    int fields;  // payload fields required
    // Both lines are used as log formats with link name, receiver name, first and last job, so
    // each must keep %s, %s, %ld, %ld in that order.
    const char* ok_line;
    const char* failed_line;
    // The statement for one journal table (quoted) and the numbers.
    std::function<std::string(const std::string& table, long first, long last, long n)> sql;
    // The reply text when every target was handled.
    std::function<std::string(long first, long last, int targets, long n)> done;
};

// The attribute lets the compiler check the arguments against the format, as it does for printf.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 1023 characters is cut. The SQL builders therefore pass only numbers through here
// and join the table name with +, so a long name cannot shorten a statement.
std::string fmt(const char* f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Common path of the job requests: parse the fields, settle the range, run one statement per
// selected receiver on its link's journal, then send a single reply for all of them. The RangeOp
// supplies what differs between the types.
int run_range(qv_ddistmsg_conn* c, qv_pmsg* m, const RangeOp& op) {
    std::vector<std::string> f = split(payload_text(m));
    if (static_cast<int>(f.size()) < op.fields) return refuse(c, m, "Too few fields\n");
    long first = 0, last = 0, n = 0;
    if (!parse_long(f[2], &first) || !parse_long(f[3], &last) || (op.fields > 4 && !parse_long(f[4], &n)))
        return refuse(c, m, "Job ids and counts must be decimal numbers\n");
    std::string link = pattern(f[0]), receiver = pattern(f[1]);
    // The three types named here carry a fifth field, so their line shows the value; pause and
    // resume log the payload alone, and cancel logs nothing at this point.
    if (m->msg == QV_MSG_JOB_FAILURES || m->msg == QV_MSG_JOB_PRIORITY || m->msg == QV_MSG_FAILURE_LIMIT)
        QV_LOG(QV_LOG_INFO, "request for link %s receiver %s, min job: %ld maxjob %ld value=%ld\n", link.c_str(),
               receiver.c_str(), first, last, n);
    else if (m->msg != QV_MSG_JOB_CANCEL)
        QV_LOG(QV_LOG_INFO, "Pause/Resume request  [%s] \n", payload_text(m).c_str());
    // A negative bound means "not given" and takes the other one's value: 5|-1 becomes jobs 5 to
    // 5, and -1|9 becomes 9 to 9. With both negative they stay negative, and the check below
    // answers that no jobs were specified.
    if (last < 0) last = first;
    if (first < 0) first = last;
    if (first < 0 || last < 0) {
        QV_LOG(QV_LOG_ERROR, "Invalid job id received: request[%s] \n", payload_text(m).c_str());
        return reply(c, m, QV_REPLY_NO_MATCH, "No matches were found. You did not specify  any jobs \n");
    }
    std::vector<qvdist_receiver*> ts = targets(c, link, receiver);
    if (ts.empty()) return reply(c, m, QV_REPLY_NO_MATCH, "No matches\n");
    int failed = 0;
    for (qvdist_receiver* t : ts) {
        // Of the payload, only the parsed numbers enter the statement. The table name comes from
        // the receiver's own record and is quoted as an identifier.
        std::string sql = op.sql(qv_sql_quote_ident(t->table.c_str()), first, last, n);
        int code = 0;
        // A failure is counted and the loop goes on, so the remaining receivers still get the
        // change.
        bool ok = qv_exec_sql(&t->link->journal, sql.c_str(), &code, 1) == 0;
        if (!ok) failed++;
        // Resumed, re-prioritised or forgiven rows may be read at once.
        if (ok) t->signal_new_rows();
        QV_LOG(ok ? QV_LOG_INFO : QV_LOG_ERROR, ok ? op.ok_line : op.failed_line, t->link->name.c_str(),
               t->name.c_str(), first, last);
    }
    // One failure is enough for the error reply, but changes already made for other receivers are
    // not undone. With three targets and one failure the text says "failed for 1 of 3
    // receiver(s)".
    if (failed > 0)
        return reply(c, m, kReplyFailed,
                     fmt("Jobs %ld to %ld: the change failed for %d of %d receiver(s)\n", first, last, failed,
                         static_cast<int>(ts.size())));
    return reply(c, m, QV_REPLY_DONE, op.done(first, last, static_cast<int>(ts.size()), n));
}

// Both ends are included: 10 and 12 select three job ids. The parentheses keep the condition whole
// inside a larger one, as in qv_ddistmsg_failure_limit.
std::string range_where(long first, long last) { return fmt("(jobid >= %ld and jobid <= %ld)", first, last); }

}  // namespace

// Null or empty letters pass; otherwise a single unknown letter fails the whole set.
int qv_ddistmsg_log_letters_ok(const char* letters) {
    if (!letters) return 1;
    for (const char* p = letters; *p; ++p)
        if (!strchr(kLogLetters, *p)) return 0;
    return 1;
}

// Sets the paused column of the journal rows in the range. The receiver itself keeps its state;
// qv_ddistmsg_pause_link changes that.
int qv_ddistmsg_job_set_paused(qv_ddistmsg_conn* c, qv_pmsg* m, int paused) {
    RangeOp op{4, "JOBPAUSE(OK): %s:%s jobs[%ld-%ld]\n", "JOBPAUSE(FAILED): %s:%s jobs[%ld-%ld]\n",
               [paused](const std::string& t, long a, long b, long) {
                   // For jobs 5 to 9 and paused 1 this gives: update <table> set paused=1 where
                   // (jobid >= 5 and jobid <= 9);
                   return "update " + t + fmt(" set paused=%d where ", paused) + range_where(a, b) + ";";
               },
               [paused](long a, long b, int n, long) {
                   return fmt("Jobs %ld to %ld for %d receiver(s) were set to %s\n", a, b, n,
                              paused ? "PAUSED" : "RUNNING");
               }};
    return run_range(c, m, op);
}

int qv_ddistmsg_job_pause(qv_ddistmsg_conn* c, qv_pmsg* m) { return qv_ddistmsg_job_set_paused(c, m, 1); }
int qv_ddistmsg_job_resume(qv_ddistmsg_conn* c, qv_pmsg* m) { return qv_ddistmsg_job_set_paused(c, m, 0); }

// The rows are deleted by the statement itself, so they are already gone from the tables when the
// reply speaks of scheduling.
int qv_ddistmsg_job_cancel(qv_ddistmsg_conn* c, qv_pmsg* m) {
    RangeOp op{4, "JOBCANCEL(OK): %s:%s jobs[%ld-%ld]\n", "JOBCANCEL(FAILED): %s:%s jobs[%ld-%ld]\n",
               [](const std::string& t, long a, long b, long) {
                   return "delete from " + t + " where " + range_where(a, b) + ";";
               },
               [](long a, long b, int n, long) {
                   return fmt("Jobs %ld to %ld for %d receiver(s) were scheduled for cancelation\n", a, b, n);
               }};
    return run_range(c, m, op);
}

namespace {

// 610 and 620: one column of the range's rows set to the request's number.
RangeOp set_column(const char* column, const char* ok, const char* failed, const char* what) {
    // The lambdas outlive this call, so they capture string copies rather than the pointers. The
    // column name goes into the statement unquoted and must be a literal from this code, not text
    // from a request.
    std::string col = column, done = what;
    return RangeOp{5, ok, failed,
                   [col](const std::string& t, long a, long b, long n) {
                       return "update " + t + " set " + col + fmt("=%ld where ", n) + range_where(a, b) + ";";
                   },
                   [done](long a, long b, int n, long) {
                       return fmt("Jobs %ld to %ld for %d receiver(s) were scheduled for %s\n", a, b, n, done.c_str());
                   }};
}

}  // namespace

// The fifth field becomes the new failure count, so "||10|12|0" sets numfailures to 0 in rows 10
// to 12 of every receiver that has a journal table.
int qv_ddistmsg_job_failures(qv_ddistmsg_conn* c, qv_pmsg* m) {
    return run_range(c, m,
                     set_column("numfailures", "RESET JOBFAILURE OK: %s:%s jobs[%ld-%ld]\n",
                                "FAILED TO RESET JOB FAILURE: %s:%s jobs[%ld-%ld]\n", "failure reset"));
}

int qv_ddistmsg_job_priority(qv_ddistmsg_conn* c, qv_pmsg* m) {
    return run_range(c, m,
                     set_column("priority", "JOBSETPRIORITY(OK): %s:%s jobs[%ld-%ld]\n",
                                "JOBSETPRIORITY(FAILED): %s:%s jobs[%ld-%ld]\n", "priority reset"));
}

// Deletes only rows in the range that have reached the limit: with limit 3, a row with three
// failures goes and one with two stays. In the first lambda n is that limit; in the second n is
// the number of receivers and the limit comes last.
int qv_ddistmsg_failure_limit(qv_ddistmsg_conn* c, qv_pmsg* m) {
    RangeOp op{5, "FAILURELIMIT(OK): %s:%s jobs[%ld-%ld]\n", "FAILURELIMIT(FAILED): %s:%s jobs[%ld-%ld]\n",
               [](const std::string& t, long a, long b, long n) {
                   return "delete from " + t + fmt(" where (numfailures >= %ld and ", n) + range_where(a, b) + ");";
               },
               [](long a, long b, int n, long limit) {
                   return fmt(
                       "%d receiver(s) were scheduled to remove items with a failure>= %ld for jobs in the "
                       "range [%ld to %ld]\n",
                       n, limit, a, b);
               }};
    return run_range(c, m, op);
}

// Serves both pause and resume; the message type decides which. Each selected receiver changes in
// memory first and is then recorded in the engine's statdb.
int qv_ddistmsg_pause_link(qv_ddistmsg_conn* c, qv_pmsg* m) {
    std::vector<std::string> f = split(payload_text(m));
    // Three fields are required although only the first two are used. A shorter request gets its
    // own payload back with the error.
    if (f.size() <= 2) {
        QV_LOG(QV_LOG_ERROR, "Unknown message payload: %ld [%s]\n", static_cast<long>(m->msg), payload_text(m).c_str());
        qv_send_msg_error(c->conn, m->msg, m->data, m->data_len, QV_REPLY_BAD_PAYLOAD);
        return -1;
    }
    QV_LOG(QV_LOG_DEBUG, "Request for [%s] \n", payload_text(m).c_str());
    const int paused = m->msg == QV_MSG_PAUSE ? 1 : 0;
    const char* word = paused ? "Paused " : "Running ";
    std::string link = pattern(f[0]), receiver = pattern(f[1]);
    int handled = 0, failed = 0;
    for (qvdist_receiver* t : targets(c, link, receiver)) {
        const char* lname = t->link->name.c_str();
        // The running state changes before the record is written and is not taken back if the
        // write fails; the failure only shows in the log and the reply.
        t->set_paused(paused);
        bool ok = qv_journal_set_link_pause(&c->engine->statdb, lname, t->name.c_str(), paused) == 0;
        handled++;
        if (!ok) failed++;
        QV_LOG(QV_LOG_INFO, "PAUSE/RESUME: Changed status for link %s receiver %s to %s [ %s ]\n", lname,
               t->name.c_str(), word, ok ? "done" : "failed");
    }
    // The state word whole, and what it applies to.
    std::string text = paused ? "Paused" : "Running";
    // No match and a failed record share one error code; the text tells them apart, for example
    // "Paused: 1 of 3 receivers could not be recorded".
    uint32_t error = handled == 0 || failed > 0 ? QV_REPLY_NO_MATCH : QV_REPLY_DONE;
    if (handled == 0)
        text += ": no receiver matches link " + link + " receiver " + receiver + "\n";
    else if (failed > 0)
        text += fmt(": %d of %d receivers could not be recorded\n", failed, handled);
    else
        text += fmt(": %d receiver(s) of link %s receiver %s\n", handled, link.c_str(), receiver.c_str());
    if (error)
        QV_LOG(QV_LOG_DEBUG, "Pause failed [%s]\n", text.c_str());
    else
        QV_LOG(QV_LOG_DEBUG, "(Link %s/ destination %s) status changed to : %s \n", link.c_str(), receiver.c_str(),
               word);
    return qv_send_msg_error(c->conn, m->msg, text.c_str(), static_cast<uint32_t>(text.size() + 1), error);
}

// The switch is one value for the whole engine: link and receiver must be present as fields but
// select nothing.
int qv_ddistmsg_set_excludes(qv_ddistmsg_conn* c, qv_pmsg* m) {
    std::vector<std::string> f = split(payload_text(m));
    if (f.size() < 3) return refuse(c, m, "Too few fields\n");
    long v = 0;
    // Where long is wider than int, a number such as 3000000000 parses but would not survive the
    // cast below, so the range is checked first.
    if (!parse_long(f[2], &v) || v < INT_MIN || v > INT_MAX) return refuse(c, m, "The switch must be a number\n");
    QV_LOG(QV_LOG_DEBUG, "Request for [%s] n = %d \n", payload_text(m).c_str(), static_cast<int>(m->data_len));
    // Read before the new value is set, because the reply reports both.
    int old = qvdist_sender_excludes();
    qvdist_set_sender_excludes(static_cast<int>(v));
    return reply(c, m, QV_REPLY_DONE, fmt("Exclude again was reset from %d to %d\n", old, static_cast<int>(v)));
}

// Sends no reply of its own on success, since the table entry's QV_CTL_ECHO returns the request as
// the reply.
int qv_ddistmsg_set_trace(qv_ddistmsg_conn* c, qv_pmsg* m) {
    std::string letters = payload_text(m);
    // Checked before the logger is touched, so letters like "dcZ" leave the current level whole
    // instead of being applied in part.
    if (!qv_ddistmsg_log_letters_ok(letters.c_str())) {
        QV_LOG(QV_LOG_ERROR, "Log letters [%s] refused: unknown letter; the current ones stay\n", letters.c_str());
        reply(c, m, QV_REPLY_BAD_PAYLOAD, "Unknown log letter; nothing changed\n");
        return -1;
    }
    qv_log_set_level(letters.c_str());
    return 0;
}

int qv_ddistmsg_queue_given_up(qv_ddistmsg_conn* c, qv_pmsg* m) {
    std::vector<std::string> f = split(payload_text(m));
    if (f.size() < 2) return refuse(c, m, "Too few fields\n");
    std::string link = pattern(f[0]), receiver = pattern(f[1]);
    std::vector<qvdist_receiver*> ts = targets(c, link, receiver);
    if (ts.empty()) return reply(c, m, QV_REPLY_NO_MATCH, "No matches\n");
    long rows = 0;
    int failed = 0;
    for (qvdist_receiver* t : ts) {
        // A negative result is a failure and anything else the number of rows queued. Zero is a
        // success that gets no log line.
        int n = qv_journal_requeue_gaveup(t);
        if (n < 0) {
            failed++;
            continue;
        }
        rows += n;
        if (n > 0)
            QV_LOG(QV_LOG_INFO, "%d given-up row(s) of %s:%s queued again\n", n, t->link->name.c_str(),
                   t->name.c_str());
    }
    // The error reply leaves out the rows that were queued for the other receivers. Results of 4,
    // 0 and -1 report a failure for 1 of 3; 4, 0 and 3 report 7 rows of 3 receivers.
    if (failed > 0)
        return reply(c, m, kReplyFailed,
                     fmt("Given-up rows could not be queued again for %d of %d receiver(s)\n", failed,
                         static_cast<int>(ts.size())));
    return reply(c, m, QV_REPLY_DONE,
                 fmt("%ld given-up row(s) of %d receiver(s) were queued again\n", rows, static_cast<int>(ts.size())));
}
