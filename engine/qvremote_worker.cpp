// The transfer workers: each batch goes to the sender the worker keeps
// (qvremote_sender.cpp), its status file is read back into the batch's
// rows, and the results are posted to the return thread.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/platform/qv_spawn.h"
#include "core/qv_capacity_q.h"
#include "core/qv_dirconfig.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_regex.h"
#include "core/qv_strings.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "core/qv_vss.h"
#include "core/qv_windows.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "engine/qvjournal.h"
#include "engine/qvremote.h"
#include "transport/qv_sql.h"
#include "transport/qv_sync.h"
#include "transport/qvxcfg.h"

namespace {

const int kDeleteOp = 2048;
const int kRenameOp = 5120;
const int kStatusFields = 6;                     // fields before the path of a status line
const double kMaxCount = 9223372036854775807.0;  // 2^63: beyond any file size

bool is_access_error(int status) { return status == EACCES || status == EBUSY || status == EFBIG; }

// Log letters go on the sender's command line only when they are plain
// letters and digits.
bool letters_ok(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

bool parse_long(const std::string& text, long long* v) {
    std::string t = text;
    size_t a = t.find_first_not_of(' ');
    if (a == std::string::npos) return false;
    t = t.substr(a);
    char* end = nullptr;
    errno = 0;
    long long x = strtoll(t.c_str(), &end, 10);
    if (errno != 0 || end == t.c_str() || *end != '\0') return false;
    *v = x;
    return true;
}

// A size or byte count of a status line: a number that a file's size can
// be (strtod also takes "nan", "inf" and 1e300, which no count can hold).
bool parse_double(const std::string& text, double* v) {
    char* end = nullptr;
    errno = 0;
    double x = strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    if (!std::isfinite(x) || std::fabs(x) >= kMaxCount) return false;
    *v = x;
    return true;
}

// Splits a status line into its six leading fields and the path (the rest
// of the line, which may hold '|' itself). False for a line of another shape.
bool split_status(const std::string& line, std::vector<std::string>* fields, std::string* path) {
    fields->clear();
    size_t start = 0;
    for (int i = 0; i < kStatusFields; ++i) {
        size_t bar = line.find('|', start);
        if (bar == std::string::npos) return false;
        fields->push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
    *path = line.substr(start);
    return !path->empty();
}

void set_cause(qv_row* r, const std::string& text) {
    free(r->cause);
    r->cause = qv_strdup(text.c_str());
}

void fail_listed(qv_row** rows, const std::vector<int>& listed) {
    for (int i : listed) rows[i]->status = -1;
}

// Why a row failed, from its status line's status.
std::string row_cause(int st) {
    if (st == 1) return "skipped: not readable, or changed while it was sent";
    if (st > 1) return std::string("cannot be read here: ") + strerror(st);
    if (st < -1) return std::string("the receiver failed it: ") + strerror(-st);
    return "failed";
}

// A run that failed as a whole: its rows failed for a reason of the
// receiver or the connection, and use up none of their tries.
void fail_whole(qv_row** rows, const std::vector<int>& listed, const std::string& cause) {
    for (int i : listed) {
        if (rows[i]->status == 0) continue;
        rows[i]->flag |= QV_ROW_AGAIN;
        set_cause(rows[i], cause);
    }
}

struct Worker {
    qv_dist_worker* w;
    qvdist_receiver* rcv;
    qvdist_link* lnk;
    qv_capacity_q* queue;
    bool snapshot_mode;
    int consecutive_failures = 0;
    bool keep_files = false;
    int runs = 0;
    // The sender the worker keeps, its list and status files (one name for
    // the worker's life, chosen with its first batch), and when it is let
    // go: after QV_SENDER_BATCHES batches (0: never), and after
    // QV_SENDER_IDLE seconds without a batch.
    qv_kept_sender sender;
    int sender_batches = 0;
    double sender_idle = 60;
    // Batches the sender has at once (QV_BATCHES_IN_FLIGHT, 2): while the
    // receiver makes one durable, the next one's list is on its way. A
    // batch read from a snapshot goes alone. The processor time a batch is
    // judged by (maxcpuload) is the sender's while the batch was in flight.
    int depth = 2;
    // The sender answered a broken transfer: it answers the batches asked
    // after it and ends.
    bool sender_ending = false;
    int sender_asked = 0;  // batches asked of the running sender
};

// A batch asked of the worker's sender and not answered yet: its rows, the
// slot of its list and status files, and its run's figures so far.
struct Flight {
    qv_row** rows = nullptr;
    int n = 0;
    std::vector<int> listed;
    int slot = 0;
    std::string list, status;
    qv_run_result run;
    qv_sender_args args;
    double t0 = 0;
    long cpu0 = 0;
    bool snap_locked = false;  // read from a snapshot: it holds them
    bool asked = false;        // its request went to the running sender
    int tries = 0;             // senders asked
    bool ended = false;        // no answer will come: `code` is its run's
    int code = -1;
    uint64_t told_files = 0, told_bytes = 0;
};

// The list files of the workers, and their status files ("<list>.status"),
// start with this in the tmp directory.
const char kListPrefix[] = "trans_L_";

// With QV_NO_UNLINK or the OPS log category, the list and status files of
// every run are kept for a look afterwards.
bool keep_run_files() { return qv_getenv_str("QV_NO_UNLINK", nullptr) != nullptr || qv_log_category_on(QV_LOG_OPS); }

// Makes the worker's list file, created exclusively under a name of its
// own: "<tmp>/trans_L_<link>_H_<receiver>_t<index>_XXXXXX".
int make_list_file(const Worker& k, std::string* path) {
    std::string link = k.lnk->name;
    std::string host = k.rcv->name;
    if (!link.empty()) qv_safe_file_chars(&link[0]);
    if (!host.empty()) qv_safe_file_chars(&host[0]);
    const char* tmp = qv_dirconfig_tmp_dir();
    qv_mkdirs(tmp, 0700, 1);
    char index[16];
    snprintf(index, sizeof index, "%x", k.w->index);
    std::string name = qv_path_join(tmp, kListPrefix + link + "_H_" + host + "_t" + index + "_XXXXXX");
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) {
        QV_LOG_ERRNO(name.c_str());
        return -1;
    }
    *path = buf.data();
    return fd;
}

// Tells, once per job, that a batch of the job is read live: in the log and
// in qvstat (-i).
void tell_live_read(Worker& k, int jobid, const std::string& why) {
    if (!k.rcv->note_live_read(jobid, why)) return;
    QV_LOG_WARN("Job %d to %s is read live, without a point-in-time copy: %s\n", jobid, k.rcv->name.c_str(),
                why.c_str());
}

// Why the batch's first file is read live with the snapshot of `meta`, ""
// when it is read through a point-in-time copy. *elsewhere: the snapshot
// is of another subvolume than the file's.
std::string live_reason(const std::string& meta, const char* path, bool* elsewhere) {
    *elsewhere = false;
    qv_vss_ctx* ctx = nullptr;
    struct stat st;
    if (stat(meta.c_str(), &st) == 0 && qv_load_vss_metadata(meta.c_str(), &ctx) != 0) qv_destroy_vss_handle(&ctx);
    std::string why = qv_vss_live_reason(ctx, path);
    // Only the handle goes; the snapshot stays for the sender.
    qv_destroy_vss_handle(&ctx);
    *elsewhere = why.find("is not in the job's snapshot") != std::string::npos;
    return why;
}

// Names the snapshot the batch is read from in the sender's arguments,
// making it first where it is due. True when the batch reads a
// point-in-time copy (or may: the sender makes it), false when it reads
// the live files.
bool add_snapshot_args(Worker& k, qv_row** rows, int n, const std::vector<int>& listed, qv_sender_args* a) {
    if (!k.snapshot_mode || !qvdist_get_settings()->use_snapshots || rows[0]->jobid < 0) return false;
    // Off a fixed drive there is nothing to take a snapshot of.
    a->volume = qv_remote_volume_of(rows[0]->filename);
    if (a->volume.empty()) {
        tell_live_read(k, rows[0]->jobid, qv_vss_live_reason(nullptr, rows[0]->filename));
        return false;
    }
    if (qv_setting_int("QV_NO_VSSMETA", "novssmeta", 0)) return true;
    a->meta = qv_remote_meta_path(rows[0]->jobid);
    if (a->meta.empty()) return true;
    time_t latest_m = 0, latest_c = 0;
    for (int i : listed) {
        if (rows[i]->st.st_mtime > latest_m) latest_m = rows[i]->st.st_mtime;
        if (rows[i]->st.st_ctime > latest_c) latest_c = rows[i]->st.st_ctime;
    }
    (void)n;
    struct stat ms;
    bool need = stat(a->meta.c_str(), &ms) != 0 || k.rcv->cfg->maxsnapage < 0 || latest_m >= ms.st_mtime ||
                latest_c >= ms.st_ctime;
    bool elsewhere = false;
    std::string why = need ? "" : live_reason(a->meta, rows[0]->filename, &elsewhere);
    // A job that spans subvolumes: this batch's subvolume is snapshotted
    // in its turn.
    if (!need && !elsewhere) {
        if (!why.empty()) tell_live_read(k, rows[0]->jobid, why);
        return why.empty();
    }
    double t0 = qv_mono_now();
    if (qv_remote_ensure_snapshot(rows[0]->filename, a->meta.c_str(), elsewhere ? -1 : k.rcv->cfg->maxsnapage) == 0)
        QV_LOG(QV_LOG_INFO, "Created snapshot using  %s as a template and %s, took %.6lf seconds\n", rows[0]->filename,
               a->meta.c_str(), qv_mono_now() - t0);
    else
        QV_LOG(QV_LOG_ERROR, "Failed to create snapshot using  %s as a template and %s, took %.6lf seconds\n",
               rows[0]->filename, a->meta.c_str(), qv_mono_now() - t0);
    why = live_reason(a->meta, rows[0]->filename, &elsewhere);
    if (!why.empty()) tell_live_read(k, rows[0]->jobid, why);
    return why.empty();
}

// What a run's outcome says of the receiver: a run that failed as a whole,
// or rows the receiver failed for its own state, make its workers wait; a
// run that got through ends the wait. The latest cause is the receiver's.
void judge_receiver(qvdist_receiver* rcv, qv_row** rows, const std::vector<int>& listed, const qv_status_read& res) {
    if (res.batch_failed || !res.cause_kind.empty()) {
        qv_remote_note_failure(rcv, res.cause, res.cause_kind == "connect");
        return;
    }
    if (res.receiver_state > 0) {
        qv_remote_note_failure(rcv, res.receiver_cause, false);
        return;
    }
    qv_remote_note_success(rcv);
    for (int i : listed)
        if (rows[i]->status != 0 && rows[i]->cause) {
            qv_remote_note_row_cause(rcv, std::string(rows[i]->filename) + ": " + rows[i]->cause);
            break;
        }
}

// The first free slot of list and status files: slot i's files are those
// of the sender's list with qv_slot_file.
int free_slot(const std::deque<Flight>& flights) {
    for (int slot = 0;; ++slot) {
        bool used = false;
        for (const Flight& f : flights) used = used || f.slot == slot;
        if (!used) return slot;
    }
}

// Has the worker's sender take the flight's batch, starting a sender
// first when none runs. False when no sender could be started.
bool ask(Worker& k, Flight& f) {
    if (k.sender.pid <= 0) {
        qv_sender_args start = f.args;
        start.meta.clear();  // each request names its snapshot
        start.volume.clear();
        start.list = k.sender.list;
        start.status = k.sender.list + ".status";
        if (qv_kept_sender_start(&k.sender, start) != 0) return false;
        k.sender_ending = false;
        k.sender_asked = 0;
    }
    QV_LOG(QV_LOG_SYNC, "TRM0x%X [%d] batch %d of sender %d (slot %d)\n", static_cast<unsigned>(k.w->index), k.runs,
           k.sender.batches + 1, static_cast<int>(k.sender.pid), f.slot);
    f.cpu0 = qv_kept_sender_cpu_tenths(&k.sender);
    f.asked = qv_kept_sender_ask(&k.sender, f.args.meta, f.args.volume, f.slot);
    k.sender_asked++;
    f.tries++;
    return true;
}

// Lets the worker's sender go (see Worker).
void end_sender(Worker& k);

// Reads the flight's status file into its rows and posts the results;
// `code` is its run's (see await_answer), `cpu` the sender's processor
// time meanwhile (tenths of a second).
void finish_flight(Worker& k, Flight& f, int code, long cpu);
// Waits for the answer of the oldest batch in flight and finishes it.
void finish_batch(Worker& k, std::deque<Flight>* flights);

void start_batch(Worker& k, qv_row** rows, std::deque<Flight>* flights) {
    qvdist_receiver* rcv = k.rcv;
    const qv_host_cfg* c = rcv->cfg;
    int n = 0;
    while (rows[n]) n++;
    k.runs = (k.runs + 1) % 0x7fffffff;
    Flight f;
    f.rows = rows;
    f.n = n;
    f.slot = free_slot(*flights);
    // The slot's list file serves its batches: the first made with the
    // worker's first batch, each written anew for each.
    std::string& base = k.sender.list;
    int fd = -1;
    if (base.empty()) {
        fd = make_list_file(k, &base);
        if (fd >= 0 && f.slot != 0) {
            close(fd);
            fd = -1;
        }
    }
    f.list = qv_slot_file(base, f.slot);
    if (fd < 0 && !base.empty()) fd = open(f.list.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && !base.empty()) QV_LOG_ERRNO(f.list.c_str());
    if (fd < 0 || qv_remote_write_list(fd, rows, n, &f.listed) != 0) {
        if (fd >= 0) {
            close(fd);
            unlink(f.list.c_str());
        }
        // Not the files' fault: the rows wait, pending, for another run.
        QV_LOG(QV_LOG_ERROR, "Bailed out because could not write the list file for %d rows; they stay pending\n", n);
        rcv->release_transit(rows, n);
        rcv->signal_new_rows();  // the reader takes them again
        qv_rows_free_item(rows);
        qv_remote_note_failure(rcv, "the engine could not write a list file in its tmp directory", false);
        return;
    }
    close(fd);
    f.status = qv_slot_file(base + ".status", f.slot);
    unlink(f.status.c_str());

    memset(&f.run, 0, sizeof f.run);
    f.run.jobid = rows[0]->jobid;
    if (!f.listed.empty()) {
        qv_sender_args& a = f.args;
        a.program = qvdist_sender_pgm();
        a.levels = qv_log_get_level() ? qv_log_get_level() : "";
        a.link = k.lnk->name;
        a.receiver = rcv->name;
        a.port = c->port;
        a.snapshot = k.snapshot_mode;
        a.excludes = qvdist_sender_excludes() != 0;
        a.list = f.list;
        a.status = f.status;
        const bool copy = add_snapshot_args(k, rows, n, f.listed, &a);
        if (qvdist_stopping()) {
            // No new batch once the engine stops: the rows are pending in
            // the journal and go after the next start.
            unlink(f.list.c_str());
            qv_rows_free_item(rows);
            return;
        }
        rcv->update_stats([&](qv_rcv_stats& s) {
            s.tstart = static_cast<int64_t>(qv_now());
            s.intransitq += static_cast<uint64_t>(n);
        });
        // The run carries its rows until the return thread has applied
        // its results.
        f.run.carried = n;
        rcv->update_live([&](qv_rcv_live& l) {
            l.rows_carried += static_cast<uint64_t>(n);
            l.jobs[f.run.jobid].carried += static_cast<uint64_t>(n);
        });
        qv_log_timestamp(f.run.tstart);
        qv_remote_note_run_start();
        // A batch read from a snapshot goes alone, holding the snapshots
        // (the cleaner waits meanwhile); batches read live go side by side.
        if (copy) {
            while (!flights->empty()) finish_batch(k, flights);
            qv_remote_snap_lock(0);
            f.snap_locked = true;
        }
        f.t0 = qv_mono_now();
        if (!ask(k, f)) f.asked = false;
    }
    // A batch with nothing to list is done with at once.
    if (f.listed.empty())
        finish_flight(k, f, -1, 0);
    else
        flights->push_back(std::move(f));
}

// The sender has ended (its exit status `code`) without answering the
// flight at the front. Ended cleanly, it took none of those in flight (its
// receiver closed the connection between batches): each goes to a new
// sender, at most twice in all. Otherwise each fails with that status.
void sender_ended(Worker& k, std::deque<Flight>* flights, int code) {
    const bool again = code == 0 && !k.sender_ending;
    if (again)
        QV_LOG(QV_LOG_SYNC, "The sender's connection to %s had ended; a new sender takes the batch\n",
               k.rcv->name.c_str());
    for (Flight& f : *flights) {
        f.asked = false;
        if (again && f.tries < 2 && ask(k, f)) continue;
        f.ended = true;
        f.code = code == 0 ? -1 : code;
    }
}

// Waits for the answer of the flight at the front: its run's code (0, the
// transfer's negative result, or the sender's exit status when it ended
// without answering; -1 when no sender could be started).
int await_answer(Worker& k, std::deque<Flight>* flights, const qv_sender_progress& progress) {
    Flight& f = flights->front();
    for (;;) {
        if (f.ended) return f.code;
        long answer = 0;
        int got = f.asked && k.sender.pid > 0 ? qv_kept_sender_answer(&k.sender, &answer, progress) : 0;
        if (got == 1) {
            // A transfer that broke ends the sender once it has answered
            // every batch in flight.
            if (answer < 0) k.sender_ending = true;
            return static_cast<int>(answer);
        }
        sender_ended(k, flights, k.sender.pid > 0 ? qv_kept_sender_stop(&k.sender) : -1);
    }
}

void finish_batch(Worker& k, std::deque<Flight>* flights) {
    Flight& f = flights->front();
    qvdist_receiver* rcv = k.rcv;
    qv_run_result& run = f.run;
    // What the sender tells it has sent so far counts at once, so that
    // rates move while a long run goes on.
    auto count_progress = [&](uint64_t files, uint64_t bytes) {
        if (files < f.told_files || bytes < f.told_bytes) f.told_files = f.told_bytes = 0;  // a new sender took it
        const uint64_t more_files = files - f.told_files, more_bytes = bytes - f.told_bytes;
        f.told_files = files;
        f.told_bytes = bytes;
        if (more_files == 0 && more_bytes == 0) return;
        rcv->update_live([&](qv_rcv_live& l) {
            qv_rcv_live::job& j = l.jobs[run.jobid];
            l.files_out += more_files;
            j.files_out += more_files;
            l.bytes_out += static_cast<double>(more_bytes);
            j.bytes_out += static_cast<double>(more_bytes);
        });
    };
    int code = await_answer(k, flights, count_progress);
    long cpu = k.sender.pid > 0 ? qv_kept_sender_cpu_tenths(&k.sender) - f.cpu0 : 0;
    if (f.snap_locked) qv_remote_snap_unlock();
    run.texec = qv_mono_now() - f.t0;
    run.status = code;
    qv_log_timestamp(run.tend);
    Flight done = std::move(f);
    flights->pop_front();
    finish_flight(k, done, code, cpu);
    // A sender that answered a broken transfer ends once nothing is left in
    // flight.
    if (k.sender.pid > 0 && k.sender_ending && flights->empty()) end_sender(k);
    if (k.sender_batches > 0 && k.sender.batches >= k.sender_batches && flights->empty()) end_sender(k);
    k.sender.idle_since = qv_mono_now();
}

void finish_flight(Worker& k, Flight& f, int code, long cpu) {
    qvdist_receiver* rcv = k.rcv;
    const qv_host_cfg* c = rcv->cfg;
    qv_row** rows = f.rows;
    const int n = f.n;
    qv_run_result& run = f.run;
    bool failed = code != 0;
    if (failed) {
        if (k.consecutive_failures == 0) QV_LOG(QV_LOG_ERROR, "qvsender failed: %d\n", code);
        k.consecutive_failures = k.consecutive_failures % 2048 + 1;
    } else {
        k.consecutive_failures = 0;
        QV_LOG(QV_LOG_RUN, "Finished: ret=[%d]  list=[%s]\n", code, f.list.c_str());
    }
    if (c->maxcpuload > 0 && c->cpuidle > 0) {
        if (cpu >= 1 && cpu >= c->maxcpuload) {
            QV_LOG(QV_LOG_EXEC, "T0x%X %s_to_%s IN WAIT STATE CPU load = %4ld jid=%d texec=%.6lf\n",
                   static_cast<unsigned>(k.w->index), k.lnk->name.c_str(), rcv->name.c_str(), cpu, run.jobid,
                   run.texec);
            qvdist_nap(c->cpuidle);
        } else {
            QV_LOG(QV_LOG_EXEC, "T0x%X %s_to_%s CPU load = %4ld jid=%d texec=%.6lf\n",
                   static_cast<unsigned>(k.w->index), k.lnk->name.c_str(), rcv->name.c_str(), cpu, run.jobid,
                   run.texec);
        }
    }

    qv_status_read res;
    if (!f.listed.empty())
        qv_remote_read_status(f.status.c_str(), rows, f.listed, qvdist_get_settings()->drop_special_failures,
                              &k.lnk->cfg->sender, &res);
    if (!f.listed.empty()) judge_receiver(rcv, rows, f.listed, res);
    run.totsize = res.bytes_listed;
    run.nbsent = res.bytes_sent;
    run.nsuccess = res.successes;
    const bool whole = res.batch_failed || !res.cause_kind.empty();
    run.nfailed = whole ? static_cast<int>(f.listed.size()) - res.successes
                        : res.lines - res.successes - res.not_carried - res.gone;
    run.valid = !f.listed.empty() && (res.lines > 0 || whole);

    rcv->update_stats([&](qv_rcv_stats& s) {
        s.tend = static_cast<int64_t>(qv_now());
        if (failed)
            s.tfailure = s.tend;
        else
            s.tsuccess = s.tend;
        s.intransitq = s.intransitq > static_cast<uint64_t>(n) ? s.intransitq - static_cast<uint64_t>(n) : 0;
        s.recentsent = static_cast<uint64_t>(res.bytes_sent);
        s.recentpayload = static_cast<uint64_t>(res.bytes_listed);
        uint64_t listed_bytes = static_cast<uint64_t>(res.bytes_listed);
        s.bytesqueued = s.bytesqueued > listed_bytes ? s.bytesqueued - listed_bytes : 0;
        s.cumexec += run.texec;
        s.remaining += static_cast<uint64_t>(res.bytes_sent);  // bytes sent in total
        if (run.texec > 0) s.lastbps = static_cast<uint64_t>(res.bytes_sent / run.texec);
        if (s.cumexec > 0) s.cumbps = static_cast<uint64_t>(s.remaining / s.cumexec);
    });

    if (k.keep_files) {
        if (failed) rename(f.list.c_str(), (f.list + "_failed").c_str());
    } else {
        unlink(f.status.c_str());
        unlink(f.list.c_str());
    }
    if (qv_getenv_str("QV_SHOW_PROGRESS", nullptr))
        QV_LOG(QV_LOG_SYNC, "T0x%X  JID %d  sz=%.0lf snt=%.0lf nf %4d t %.6lf\n", static_cast<unsigned>(k.w->index),
               run.jobid, run.totsize, run.nbsent, run.nfailed, run.texec);
    QV_LOG(QV_LOG_SYNC, "FINISHED TRM0x%X [ %8d ok  / %8d] \n", static_cast<unsigned>(k.w->index), res.successes, n);
    qv_remote_post_result(k.lnk->retq, rcv, rows, n, 3, &run);
}

void end_sender(Worker& k) {
    if (k.sender.pid <= 0) return;
    int code = qv_kept_sender_stop(&k.sender);
    QV_LOG(QV_LOG_SYNC, "Sender of worker %d ended with status %d\n", k.w->index, code);
}

}  // namespace

int qv_remote_write_list(int fd, qv_row** rows, int count, std::vector<int>* listed) {
    listed->clear();
    std::string out;
    for (int i = 0; i < count && rows[i]; ++i) {
        qv_row* r = rows[i];
        r->status = 1;
        const char* orig = (r->iotype == 5120 && r->oldname) ? r->oldname : "";
        if (strpbrk(r->filename, "|\n") || strpbrk(orig, "|\n")) {
            QV_LOG(QV_LOG_ERROR, "Not replicated: the name %s holds '|' or a line feed\n", r->filename);
            r->flag |= QV_ROW_DROP;
            r->status = -1;
            continue;
        }
        out += std::to_string(r->iotype) + "|" + r->filename + "|" + orig + "\n";
        QV_LOG(QV_LOG_SYNC, "REMOTE PAYLOAD: type=%6d|FN=%s|ORIG=%s\n", static_cast<int>(r->iotype), r->filename, orig);
        // A link is judged by itself (it travels as one), not by its target.
        // The reader looked at each row as it cut the batch; a change since
        // then shows against that look after the run, and the row goes
        // again.
        if (r->st.st_ino == 0) {
            struct stat sb;
            if (lstat(r->filename, &sb) == 0)
                r->st = sb;
            else
                memset(&r->st, 0, sizeof r->st);
        }
        listed->push_back(i);
    }
    size_t done = 0;
    while (done < out.size()) {
        ssize_t w = write(fd, out.data() + done, out.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            QV_LOG_ERRNO("list file");
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    return 0;
}

std::vector<std::string> qv_remote_sender_argv(const qv_sender_args& a) {
    std::vector<std::string> v = {a.program};
    if (a.snapshot) v.push_back("-y");
    if (letters_ok(a.levels)) {
        v.push_back("-d");
        v.push_back(a.levels);
    } else if (!a.levels.empty()) {
        QV_LOG(QV_LOG_ERROR, "Log letters [%s] are not passed to the sender: letters and digits only\n",
               a.levels.c_str());
    }
    v.insert(v.end(), {"-t", "-m", "-l", a.link, "-r", a.receiver, "-p", std::to_string(a.port)});
    if (a.excludes) v.push_back("-e");
    v.insert(v.end(), {"-i", a.list, "-s", a.status});
    if (!a.volume.empty()) {
        if (!a.meta.empty()) v.insert(v.end(), {"-f", a.meta});
        v.insert(v.end(), {"-w", a.volume});
    }
    return v;
}

void qv_remote_read_status(const char* status_path, qv_row** rows, const std::vector<int>& listed, int drop_special,
                           const qv_host_cfg* filters, qv_status_read* out) {
    *out = qv_status_read();
    FILE* f = fopen(status_path, "re");
    if (!f) {
        QV_LOG(QV_LOG_ERROR, "No status from the sender for %zu rows: %s: %s[%d]\n", listed.size(), status_path,
               strerror(errno), errno);
        out->batch_failed = true;
        out->cause = "the sender wrote no status";
        fail_listed(rows, listed);
        fail_whole(rows, listed, out->cause);
        return;
    }
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    std::vector<std::string> fields;
    std::string path;
    // The sender reports each row once; a second line for one row would
    // count it twice.
    std::vector<bool> seen(listed.size(), false);
    while ((len = getline(&buf, &cap, f)) >= 0) {
        std::string line(buf, static_cast<size_t>(len));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        // The cause line of a run that failed as a whole: "!kind|text".
        if (!line.empty() && line[0] == '!') {
            size_t bar = line.find('|');
            out->cause_kind = line.substr(1, bar == std::string::npos ? std::string::npos : bar - 1);
            out->cause = bar == std::string::npos ? "" : line.substr(bar + 1);
            continue;
        }
        out->lines++;
        long long index = -1, status = 0;
        double size = 0, sent = 0;
        bool ok = split_status(line, &fields, &path) && parse_long(fields[0], &index) &&
                  parse_long(fields[2], &status) && parse_double(fields[3], &size) && parse_double(fields[4], &sent);
        if (ok && (index < 0 || index >= static_cast<long long>(listed.size()) || seen[static_cast<size_t>(index)]))
            ok = false;
        if (ok) seen[static_cast<size_t>(index)] = true;
        qv_row* r = ok ? rows[listed[static_cast<size_t>(index)]] : nullptr;
        if (r && path != r->filename) ok = false;
        if (!ok) {
            QV_LOG(QV_LOG_ERROR, "Unknown error: buf=**[%.200s]*** \n in %s maxfiles=%zu\n", line.c_str(), status_path,
                   listed.size());
            out->batch_failed = true;
            break;
        }
        if (sent < 0) {
            QV_LOG(QV_LOG_ERROR, "Nbsent < 0: %.200s \n Status file: %s\n", line.c_str(), status_path);
            sent = 0;
        }
        if (size < 0) {
            QV_LOG(QV_LOG_ERROR, "fsize < 0: %.200s \n Status file: %s\n", line.c_str(), status_path);
            size = 0;
        }
        int st = static_cast<int>(status);
        if (st == QV_SYNC_NOT_CARRIED) {
            struct stat sb;
            QV_LOG(QV_LOG_INFO, "Not replicated: %s is a %s\n", r->filename,
                   lstat(r->filename, &sb) == 0 ? qv_file_type_name(sb.st_mode) : "file of a kind not replicated");
            r->flag |= QV_ROW_DROP | QV_ROW_NOT_CARRIED;
            out->not_carried++;
        } else if (st < -1 && qv_remote_receiver_state_error(-st)) {
            // The receiver's own state (its disk is full): not the file's
            // fault.
            r->flag |= QV_ROW_AGAIN;
            out->receiver_state++;
            out->receiver_cause = std::string("the receiver cannot store files: ") + strerror(-st);
            set_cause(r, out->receiver_cause);
        } else if (st != 0 && drop_special != 0 && r->numfailures >= drop_special && is_access_error(st)) {
            QV_LOG(QV_LOG_ERROR, "Permissions problems? Failed to replicate %s after %d tries: given up\n", r->filename,
                   r->numfailures + 1);
            r->flag |= QV_ROW_DROP;
        } else if (st != 0 && r->iotype != kDeleteOp) {
            struct stat sb;
            bool excluded = filters && (filters->incre || filters->exre) &&
                            qv_regex_incex(filters->incre, filters->exre, r->filename) != 1;
            if (excluded) {
                st = 0;
            } else if (lstat(r->filename, &sb) != 0 && qv_gone_error(errno)) {
                QV_LOG(QV_LOG_SYNC, "%s had gone from the source before it was sent\n", r->filename);
                st = 0;
                r->flag |= QV_ROW_GONE;
                out->gone++;
            }
        }
        if (st == 0) {
            // A file changed while it was sent goes again.
            struct stat sb;
            if (r->st.st_mtime != 0 && lstat(r->filename, &sb) == 0 &&
                (sb.st_mtime != r->st.st_mtime || sb.st_ctime != r->st.st_ctime ||
                 sb.st_mtim.tv_nsec != r->st.st_mtim.tv_nsec))
                st = 1;
        }
        if (size > 0) out->bytes_listed += size;
        // Besides deletes, rows the sender worked out as deletes (an old
        // name that is gone, a rename whose names are both gone) and
        // mirror rows are skipped by a receiver with deletes off.
        const bool may_skip = r->iotype == kDeleteOp || r->iotype == QV_SYNC_OP_MIRROR ||
                              r->iotype == QV_SYNC_OP_OLD_NAME || r->iotype == kRenameOp;
        if (st == QV_ROW_DELETE_SKIPPED && may_skip) {
            QV_LOG(QV_LOG_INFO, "The receiver did not delete %s%s: deletes are off for it\n",
                   r->iotype == QV_SYNC_OP_MIRROR ? "what the source does not hold in " : "", r->filename);
            out->successes++;
        } else if (st == QV_ROW_DELETE_SKIPPED) {
            st = 1;
        }
        if (st == 0 && !(r->flag & QV_ROW_GONE)) {
            out->successes++;
            if (sent > 0) out->bytes_sent += sent;
        }
        if (st != 0 && !(r->flag & QV_ROW_AGAIN)) set_cause(r, row_cause(st));
        r->status = st;
        r->nbytes = static_cast<uint64_t>(sent);
        r->fsize = size;
        free(r->mymd5);
        r->mymd5 = qv_strdup(fields[5].c_str());
    }
    free(buf);
    if (ferror(f)) {
        QV_LOG_ERRNO(status_path);
        out->batch_failed = true;
    }
    fclose(f);
    if (out->batch_failed) {
        fail_listed(rows, listed);
        out->successes = 0;
        if (out->cause.empty()) out->cause = "the sender's status file is not whole";
    }
    if (out->batch_failed || !out->cause_kind.empty()) fail_whole(rows, listed, out->cause);
}

// Holds the worker while its receiver is paused, or until the engine stops.
static void wait_while_paused(const Worker& k) {
    bool told_paused = false;
    while (k.rcv->paused() && !qvdist_stopping()) {
        if (!told_paused) QV_LOG(QV_LOG_INFO, "QVT0x%X paused\n", static_cast<unsigned>(k.w->index));
        told_paused = true;
        qvdist_nap(2);
    }
    if (told_paused) QV_LOG(QV_LOG_INFO, "QVT0x%X resumed\n", static_cast<unsigned>(k.w->index));
}

int qv_remote_remove_leftover_run_files(void) {
    if (keep_run_files()) return 0;
    const char* tmp = qv_dirconfig_tmp_dir();
    DIR* d = opendir(tmp);
    if (!d) return errno == ENOENT ? 0 : -1;
    DirPtr hold(d);
    int removed = 0;
    const size_t prefix = strlen(kListPrefix);
    while (struct dirent* e = readdir(d)) {
        struct stat st;
        // Kept files of a failed run ("_failed") were kept on purpose.
        const size_t len = strlen(e->d_name);
        if (strncmp(e->d_name, kListPrefix, prefix) != 0 || (len > 7 && !strcmp(e->d_name + len - 7, "_failed")) ||
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (unlinkat(dirfd(d), e->d_name, 0) == 0)
            removed++;
        else
            QV_LOG_ERRNO(qv_path_join(tmp, e->d_name).c_str());
    }
    if (removed > 0)
        QV_LOG(QV_LOG_INFO, "Removed %d list and status files of runs that an earlier start left in %s\n", removed,
               tmp);
    return removed;
}

// Starts a batch the worker took from its queue; false for the null item
// that ends the worker.
static bool take_batch(Worker& k, void* item, std::deque<Flight>* flights) {
    qv_row** rows = static_cast<qv_row**>(item);
    if (!rows) return false;
    // A pause may have come while this worker waited on its queue, after
    // the reader had already taken the batch: it waits here too, once the
    // batches in flight are answered, so that nothing is sent once a pause
    // was answered.
    if (k.rcv->paused()) {
        while (!flights->empty()) finish_batch(k, flights);
        wait_while_paused(k);
    }
    if (qvdist_stopping()) {
        // Stopping: the batch's rows are pending in the journal and go
        // after the next start.
        qv_rows_free_item(rows);
        return true;
    }
    if (!rows[0]) {
        free(rows);
        return true;
    }
    start_batch(k, rows, flights);
    return true;
}

void qv_remote_worker_thread(qv_dist_worker* worker) {
    Worker k;
    k.w = worker;
    k.rcv = k.w->rcv;
    QV_ASSERT(k.rcv != nullptr, "worker receiver");
    k.lnk = k.rcv->link;
    k.queue = qv_remote_worker_queue(k.w, &k.snapshot_mode);
    k.keep_files = keep_run_files();
    k.sender_batches = qv_getenv_int("QV_SENDER_BATCHES", 0);
    int idle = qv_getenv_int("QV_SENDER_IDLE", 60);
    k.sender_idle = idle > 0 ? idle : 60;
    QV_LOG(QV_LOG_INFO,
           "QVT0x%X (w:%d) %s_to_%s ready, rowsize=%d proc limit: %d proc steps: %d  maxpayloadbytes=%d.\n", 0u,
           k.w->index, k.lnk->name.c_str(), k.rcv->name.c_str(), k.rcv->cfg->rowsize, k.rcv->cfg->maxcpuload,
           k.rcv->cfg->cpuidle, k.rcv->cfg->maxpayloadbytes);
    int depth = qv_getenv_int("QV_BATCHES_IN_FLIGHT", 2);
    k.depth = depth < 1 ? 1 : depth > QV_MAX_SLOTS ? QV_MAX_SLOTS : depth;
    std::deque<Flight> flights;
    bool closing = false;
    for (;;) {
        if (flights.empty()) {
            if (closing) break;
            wait_while_paused(k);
            // While the receiver does not answer, no run starts before its
            // wait is over.
            qv_remote_wait_healthy(k.rcv);
            // A kept sender is let go once no batch came for a while: its
            // connection holds a process on the receiver.
            void* item = nullptr;
            if (k.sender.pid > 0) {
                double left = k.sender.idle_since + k.sender_idle - qv_mono_now();
                if (left <= 0 || qv_capacity_q_timed_get(k.queue, left, &item) == 0) {
                    end_sender(k);
                    continue;
                }
            } else {
                item = qv_capacity_q_wait_get(k.queue);
            }
            if (!take_batch(k, item, &flights)) closing = true;
            continue;
        }
        // Batches in flight: another joins them while there is room, the
        // receiver is neither paused nor waited for and a batch is queued,
        // until the oldest one's answer comes.
        const Flight& front = flights.front();
        bool room = !closing && static_cast<int>(flights.size()) < k.depth && !k.sender_ending && k.sender.pid > 0 &&
                    front.asked && !front.ended && !k.rcv->paused() && k.rcv->health_copy().backoff == 0 &&
                    !qvdist_stopping();
        for (const Flight& f : flights) room = room && !f.snap_locked;
        // A sender let go after QV_SENDER_BATCHES batches is asked no more.
        if (k.sender_batches > 0 && k.sender_asked >= k.sender_batches) room = false;
        void* item = nullptr;
        bool got = false;
        while (room && !got && !qv_kept_sender_answered(&k.sender, 2)) got = qv_capacity_q_timed_get(k.queue, 0, &item);
        if (got) {
            if (!take_batch(k, item, &flights)) closing = true;
            continue;
        }
        finish_batch(k, &flights);
    }
    end_sender(k);
    if (!k.sender.list.empty() && !k.keep_files) unlink(k.sender.list.c_str());
    QV_LOG(QV_LOG_INFO, "Worker bailing out after processing %d runs\n", k.runs);
}
