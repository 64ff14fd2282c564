// The status and statistics requests of the control port: the counter
// line of one receiver (185), the statistics and journal reports (180,
// 181), the progress tables (186) and the job history (600, 700).
//
// Reports are written into a file of the tmp directory with a name of its
// own (mkstemps), so that two reports made at the same moment never share
// one, and sent whole. A report that does not fit the size limit
// (QV_MAX_STATS_SIZE) is never cut: the reply is an error text instead.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/qv_log.h"
#include "core/qv_regex.h"
#include "core/qv_strings.h"
#include "core/qv_util.h"
#include "engine/qv_ddistmsg.h"
#include "engine/qv_getstats.h"
#include "engine/qvdist_engine.h"
#include "engine/qvjournal.h"
#include "transport/qv_conn.h"
#include "transport/qv_sql.h"
#include "transport/qv_transmsg.h"
#include "transport/qvxcfg.h"

namespace {

// 134217728 bytes, that is 128 MiB.
const long kDefaultMaxStats = 0x8000000L;
// Taken off the limit for the statistics report, and also the value a configured limit must
// exceed.
const long kHeadroom = 1024;
const char kTooBig[] = "File too big. Please break it into small jobs";
const char kStatdbTooBig[] = "Statdb too big. need to trim it";

// A setting of 1024 or less falls back to the default, so the limit minus kHeadroom is at least 1:
// a setting of 1025 leaves exactly 1.
long max_stats_size() {
    long v = qv_getenv_long("QV_MAX_STATS_SIZE", kDefaultMaxStats);
    return v > kHeadroom ? v : kDefaultMaxStats;
}

// The '|'-separated fields of a request, read for its data length only.
std::vector<std::string> fields_of(const qv_pmsg* m) {
    // An empty list makes the callers' size checks treat an empty payload like one with too few
    // fields.
    if (!m->data || m->data_len == 0) return {};
    return qv_split_fields(std::string(m->data, strnlen(m->data, m->data_len)), '|');
}

// The payload as one string, up to the first NUL, for log lines and error texts.
std::string payload_text(const qv_pmsg* m) {
    return m->data && m->data_len ? std::string(m->data, strnlen(m->data, m->data_len)) : std::string();
}

// Returns the result of the send, not the error code: a request answered with an error text is
// still a success to the caller if the text went out.
int reply_text(qv_ddistmsg_conn* c, const qv_pmsg* m, const std::string& text, uint32_t error) {
    return qv_send_msg_error(c->conn, m->msg, text.c_str(), static_cast<uint32_t>(text.size() + 1), error);
}

// A malformed request goes back as it came, with error 10.
int refuse(qv_ddistmsg_conn* c, const qv_pmsg* m, const std::string& why) {
    QV_LOG(QV_LOG_ERROR, "%s\n", why.c_str());
    // The raw bytes go back with their own length; the reason in `why` reaches only the log.
    qv_send_msg_error(c->conn, m->msg, m->data, m->data_len, QV_REPLY_BAD_PAYLOAD);
    return -1;
}

// Takes the whole field or nothing: "12" and "-1" parse, while "", "12x" and a number too large
// for long return false and leave *out untouched.
bool parse_long(const std::string& s, long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtol does not reset errno on success, so an old value would look like an overflow.
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno || *end) return false;
    *out = v;
    return true;
}

// Lets a client leave a field out or empty to mean everything: "|R" selects receiver R on all
// links when the default is "*".
std::string or_pattern(const std::vector<std::string>& f, size_t i, const char* dflt) {
    return i < f.size() && !f[i].empty() ? f[i] : dflt;
}

// A link whose journal is open.
bool journal_open(const qvdist_link* lnk) { return lnk->journal.signature == QV_SIGNATURE; }

// Calls fn(link, receiver) for each named receiver whose link (with an open
// journal) and name match the patterns; the number of calls.
int each_receiver(qvdist_engine* engine, const std::string& linkpat, const std::string& rcvpat,
                  const std::function<void(qvdist_link*, qvdist_receiver*)>& fn) {
    // Counts the calls made, whatever fn does with them. No lock is taken here, so an fn that
    // reads the journal must see to its own locking.
    int n = 0;
    for (const auto& lnk : engine->links) {
        if (!journal_open(lnk.get()) || qv_wildcard_match(lnk->name.c_str(), linkpat.c_str()) != 1) continue;
        for (const auto& rp : lnk->receivers) {
            if (rp->name.empty() || qv_wildcard_match(rp->name.c_str(), rcvpat.c_str()) != 1) continue;
            fn(lnk.get(), rp.get());
            n++;
        }
    }
    return n;
}

// A report file of its own in the engine's tmp directory, removed at the
// end unless kept.
class ReportFile {
  public:
    // Success is told by file() alone. Without a tmp directory the path stays empty; after a
    // failed mkstemps it holds the template, for the error text.
    ReportFile(const qv_ddistmsg_conn* c, const char* stem) {
        const char* tmp = c->engine->cfg->dircfg.tmpdir;
        if (!tmp) return;
        std::string tmpl = qv_path_join(tmp, std::string(stem) + "_XXXXXX.tmp");
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        // The 4 is the length of ".tmp", the part after the X's. mkstemps writes the chosen name
        // into the buffer, hence the writable, NUL-ended copy.
        int fd = mkstemps(name.data(), 4);
        if (fd < 0) {
            QV_LOG(QV_LOG_ERROR, "%s: %s[%d]\n", tmpl.c_str(), strerror(errno), errno);
            // created_ stays false, so the destructor does not try to remove a file that was never
            // made.
            path_ = tmpl;
            return;
        }
        path_ = name.data();
        // Set before fdopen, so that the file is removed even when no stream can be opened on it.
        created_ = true;
        f_ = fdopen(fd, "w+b");
        // Once fdopen succeeds the stream owns the descriptor and fclose closes it; only on
        // failure is it closed by hand.
        if (!f_) close(fd);
    }
    ~ReportFile() {
        if (f_) fclose(f_);
        if (created_ && !keep_) unlink(path_.c_str());
    }
    // A copy would close the same stream and remove the same file a second time.
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    FILE* file() const { return f_; }
    const std::string& path() const { return path_; }
    void keep() { keep_ = true; }
    // Bytes written so far, or -1.
    long size() const {
        // Without the flush, fstat would miss the bytes still in the stream's buffer.
        if (!f_ || fflush(f_) != 0) return -1;
        struct stat st;
        return fstat(fileno(f_), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }
    // The whole report, or false when it could not be read back.
    bool read_all(std::string* out) const {
        // size() also flushes, and together with the seek this makes the switch from writing to
        // reading valid on the one stream. The position ends up behind the data read, so call this
        // after the last write.
        long n = size();
        if (n < 0 || fseek(f_, 0, SEEK_SET) != 0) return false;
        out->assign(static_cast<size_t>(n), '\0');
        // An empty report is a success with empty text; a short read is a failure.
        return n == 0 || fread(&(*out)[0], 1, out->size(), f_) == out->size();
    }

  private:
    std::string path_;
    FILE* f_ = nullptr;
    bool created_ = false;
    bool keep_ = false;
};

std::string no_stats_text(const std::string& link, const std::string& rcv) {
    return "No statistics are available for link " + link + " and receiver " + rcv + "\n";
}

// The report's text when it fits the limit. The reply is an error in
// every other case: never a cut document.
int send_report(qv_ddistmsg_conn* c, const qv_pmsg* m, const ReportFile& report, long limit, const char* too_big) {
    long n = report.size();
    // A report of exactly `limit` bytes is already refused. A size of -1 passes this test and is
    // caught by read_all, which asks for the size again.
    if (n >= limit) {
        QV_LOG(QV_LOG_ERROR, "Report of %ld bytes for message %d is over the limit of %ld bytes\n", n, m->msg, limit);
        return reply_text(c, m, too_big, QV_REPLY_BAD_PAYLOAD);
    }
    std::string text;
    if (!report.read_all(&text)) {
        QV_LOG(QV_LOG_ERROR, "could not read the report %s back\n", report.path().c_str());
        return reply_text(c, m, "Server error: could not read the report", QV_REPLY_BAD_PAYLOAD);
    }
    return reply_text(c, m, text, QV_REPLY_DONE);
}

// The report file and the fields of a request that needs two; false after
// the request was refused (echoed with error 10).
bool report_request(qv_ddistmsg_conn* c, const qv_pmsg* m, const ReportFile& report, std::vector<std::string>* f) {
    // The file is checked before the fields, so f is filled only when there is somewhere to write.
    if (!report.file()) {
        QV_LOG(QV_LOG_ERROR, "could not open temporary file : %s\n", report.path().c_str());
        refuse(c, m, "Server error: could not open temp file " + report.path() + "\n");
        return false;
    }
    *f = fields_of(m);
    // Further fields are allowed and ignored by the callers.
    if (f->size() >= 2) return true;
    refuse(c, m, "Invalid message payload: [" + payload_text(m) + "]");
    return false;
}

}  // namespace

int qv_ddistmsg_get_status(qv_ddistmsg_conn* c, qv_pmsg* m) {
    std::vector<std::string> f = fields_of(m);
    if (f.size() < 2)
        return refuse(c, m, "Unknown message payload: " + std::to_string(m->msg) + " [" + payload_text(m) + "]");
    qvdist_receiver* rcv = c->engine->find(f[0].c_str(), f[1].c_str());
    // The null test has to come first, as the other two look into the receiver. One answer covers
    // an unknown pair, a receiver without a table and a closed journal.
    if (!rcv || rcv->table.empty() || !journal_open(rcv->link))
        return reply_text(c, m, "Invalid link/receiver", QV_REPLY_BAD_PAYLOAD);
    qv_dbh* db = &rcv->link->journal;
    // The name is pasted into the SQL text, so it has to be quoted as an identifier.
    const std::string table = qv_sql_quote_ident(rcv->table.c_str());
    int code = 0;
    // Each count is a query of its own and the moving figure is read in between, so the numbers
    // can stem from slightly different moments.
    long long all = qv_sql_query_int64_locked(db, ("select count(zfmd) from " + table + ";").c_str(), &code);
    long long moving = static_cast<long long>(rcv->moving());
    long long failed = qv_sql_query_int64_locked(
        db, ("select count(zfmd) from " + table + " where (numfailures > 0);").c_str(), &code);
    qv_rcv_stats s;
    qv_getstats_copy(rcv, &s);
    char line[1024];
    // The client tells the eleven fields apart by position only: link, receiver, paused, moving,
    // all, recentsent, lastbps, cumbps, failed, recentintransit, bytesqueued. A paused receiver
    // with 5 rows, 1 of them failed, starts "L|R|1|0|5|" if nothing is moving.
    snprintf(line, sizeof line, "%s|%s|%d|%lld|%lld|%llu|%llu|%llu|%lld|%llu|%llu", f[0].c_str(), f[1].c_str(),
             s.paused, moving, all, static_cast<unsigned long long>(s.recentsent),
             static_cast<unsigned long long>(s.lastbps), static_cast<unsigned long long>(s.cumbps), failed,
             static_cast<unsigned long long>(s.recentintransit), static_cast<unsigned long long>(s.bytesqueued));
    return reply_text(c, m, line, QV_REPLY_DONE);
}

int qv_ddistmsg_get_stats(qv_ddistmsg_conn* c, qv_pmsg* m, int active_jobs, int dump) {
    std::vector<std::string> f = fields_of(m);
    if (f.size() < 2)
        return refuse(c, m, "Unknown message payload: " + std::to_string(m->msg) + " [" + payload_text(m) + "]");
    const std::string linkpat = or_pattern(f, 0, "*"), rcvpat = or_pattern(f, 1, "*");
    // Both stay -1 when the request has fewer than four fields, and are handed on as such.
    long first = -1, last = -1;
    if (f.size() >= 4) {
        if (!parse_long(f[2], &first) || !parse_long(f[3], &last))
            return refuse(c, m, "Invalid job range: [" + payload_text(m) + "]");
        // A single job can be asked for with a negative last id: "L|R|5|-1" becomes 5 to 5.
        if (last < 0) last = first;
    }
    qvdist_engine* engine = c->engine;
    // The answer if no table gets written; a receiver whose statistics fail replaces it with a
    // text naming that receiver.
    std::string text = engine->cfg->numlinks > 0
                           ? no_stats_text(linkpat, rcvpat)
                           : "No statistics are available because responder is not a sender for any links\n";
    ReportFile report(c, "status");
    FILE* out = report.file();
    qv_getstats_begin_doc(out);
    int tables = 0;
    for (size_t i = 0; out && i < engine->links.size(); ++i) {
        qvdist_link* lnk = engine->links[i].get();
        if (!journal_open(lnk) || qv_wildcard_match(lnk->name.c_str(), linkpat.c_str()) != 1) continue;
        // The statistics database is locked before the journal and released after it. Code that
        // holds both must take them in this order, or two threads could wait for each other. The
        // locks cover all receivers of one link and are dropped between links.
        QV_SQL_LOCK(&engine->statdb);
        QV_SQL_LOCK(&lnk->journal);
        for (const auto& rp : lnk->receivers) {
            qvdist_receiver* rcv = rp.get();
            if (rcv->name.empty() || qv_wildcard_match(rcv->name.c_str(), rcvpat.c_str()) != 1) continue;
            if (qv_getstats_info(out, rcv, active_jobs, dump, first, last) != 0) {
                QV_LOG(QV_LOG_ERROR, "No statistics are available for link %s  and receiver %s\n", lnk->name.c_str(),
                       rcv->name.c_str());
                text = no_stats_text(lnk->name, rcv->name);
                // Goes on with the next receiver of the inner loop, so the unlocks below are still
                // reached.
                continue;
            }
            tables++;
        }
        QV_SQL_UNLOCK(&lnk->journal);
        QV_SQL_UNLOCK(&engine->statdb);
    }
    qv_getstats_end_doc(out);
    if (tables == 0) return reply_text(c, m, text, QV_REPLY_BAD_PAYLOAD);
    // The limit is lowered by the headroom here: 134216704 bytes with the default setting.
    return send_report(c, m, report, max_stats_size() - kHeadroom, kTooBig);
}

int qv_ddistmsg_table_stats(qv_ddistmsg_conn* c, qv_pmsg* m) {
    // Made before the request is checked, since report_request tests both; on an early return the
    // destructor removes it.
    ReportFile report(c, "tblst");
    std::vector<std::string> f;
    if (!report_request(c, m, report, &f)) return -1;
    const std::string linkpat = or_pattern(f, 0, "*"), rcvpat = or_pattern(f, 1, "*");
    bool begun = false;
    int tables = each_receiver(c->engine, linkpat, rcvpat, [&](qvdist_link*, qvdist_receiver* rcv) {
        // The document is begun at the first match, so end_doc below is reached only for one that
        // was begun.
        if (!begun) qv_getstats_begin_doc(report.file());
        begun = true;
        qv_rcv_stats s;
        qv_getstats_counts(rcv, &s);
        qv_getstats_progress(report.file(), rcv, &s);
    });
    // No match is answered with the text but without an error, as in the live status and unlike
    // the given-up report.
    if (tables == 0) return reply_text(c, m, no_stats_text(linkpat, rcvpat), QV_REPLY_DONE);
    qv_getstats_end_doc(report.file());
    return send_report(c, m, report, max_stats_size(), kTooBig);
}

int qv_ddistmsg_list_jobs(qv_ddistmsg_conn* c, qv_pmsg* m) {
    ReportFile report(c, "tblst");
    std::vector<std::string> f;
    if (!report_request(c, m, report, &f)) return -1;
    const std::string payload = payload_text(m);
    QV_LOG(QV_LOG_INFO, "Request for list jobs [%s] n = %d \n", payload.c_str(), static_cast<int>(payload.size()));
    // The defaults are ".*" and not "*" here: these patterns go to the job history query and not
    // to qv_wildcard_match.
    const std::string linkpat = or_pattern(f, 0, ".*"), rcvpat = or_pattern(f, 1, ".*");
    qv_dbh* statdb = &c->engine->statdb;
    // A statistics database that is not open is answered before anything is locked or written.
    if (statdb->signature != QV_SIGNATURE)
        return reply_text(c, m, no_stats_text(linkpat, rcvpat), QV_REPLY_BAD_PAYLOAD);
    qv_getstats_begin_doc(report.file());
    QV_SQL_LOCK(statdb);
    // The result is looked at only after the unlock, so a failed read cannot leave the database
    // locked.
    int rc = qv_getstats_job_history(report.file(), statdb, linkpat.c_str(), rcvpat.c_str());
    QV_SQL_UNLOCK(statdb);
    qv_getstats_end_doc(report.file());
    if (qv_getenv_set("QV_KEEP_STAT_FILES")) {
        // Has to come before the returns below, so that a file is kept even when its report is
        // refused.
        report.keep();
        QV_LOG(QV_LOG_INFO, "Sending joblist file size of %ld\n", report.size());
    }
    if (rc != 0) {
        QV_LOG(QV_LOG_ERROR, "Error occurred when reading db: %s\n", statdb->name);
        return reply_text(c, m, "Server error: could not read the job list", QV_REPLY_BAD_PAYLOAD);
    }
    // This test lets a report of exactly the limit through, and the + 1 below makes the >= in
    // send_report agree: with a limit of 2000, 2000 bytes are sent and 2001 are not.
    if (report.size() > max_stats_size()) {
        QV_LOG(QV_LOG_ERROR, "statdb database is too big. Need to trim it\n");
        return reply_text(c, m, kStatdbTooBig, QV_REPLY_BAD_PAYLOAD);
    }
    return send_report(c, m, report, max_stats_size() + 1, kStatdbTooBig);
}

int qv_ddistmsg_live_status(qv_ddistmsg_conn* c, qv_pmsg* m) {
    ReportFile report(c, "live");
    if (!report.file()) {
        QV_LOG(QV_LOG_ERROR, "could not open temporary file : %s\n", report.path().c_str());
        return reply_text(c, m, "Server error: could not open temp file " + report.path() + "\n", QV_REPLY_BAD_PAYLOAD);
    }
    std::vector<std::string> f = fields_of(m);
    // No field is required here: an empty payload selects every link and receiver.
    const std::string linkpat = or_pattern(f, 0, "*"), rcvpat = or_pattern(f, 1, "*");
    qv_getstats_begin_doc(report.file());
    // Any result but 1 counts as nothing to show; the begun document is dropped with its file.
    if (qv_getstats_live(report.file(), c->engine, linkpat.c_str(), rcvpat.c_str()) != 1)
        return reply_text(c, m, no_stats_text(linkpat, rcvpat), QV_REPLY_DONE);
    qv_getstats_end_doc(report.file());
    return send_report(c, m, report, max_stats_size(), kTooBig);
}

int qv_ddistmsg_given_up(qv_ddistmsg_conn* c, qv_pmsg* m) {
    ReportFile report(c, "gaveup");
    std::vector<std::string> f;
    if (!report_request(c, m, report, &f)) return -1;
    const std::string linkpat = or_pattern(f, 0, "*"), rcvpat = or_pattern(f, 1, "*");
    // Counted apart from the return value of each_receiver, which includes receivers without a
    // given-up table.
    int tables = 0;
    each_receiver(c->engine, linkpat, rcvpat, [&](qvdist_link* lnk, qvdist_receiver* rcv) {
        if (rcv->gaveup_table.empty()) return;
        if (tables++ == 0) qv_getstats_begin_doc(report.file());
        // Locked for one receiver's table at a time, so other users of the journal can get in
        // between two tables.
        QV_SQL_LOCK(&lnk->journal);
        qv_journal_gaveup_table(report.file(), &lnk->journal, rcv->gaveup_table.c_str());
        QV_SQL_UNLOCK(&lnk->journal);
    });
    if (tables == 0) return reply_text(c, m, no_stats_text(linkpat, rcvpat), QV_REPLY_NO_MATCH);
    qv_getstats_end_doc(report.file());
    return send_report(c, m, report, max_stats_size(), kTooBig);
}
