// The engine's running state, made from the configuration once it is
// loaded: one qvdist_link per link this host sends on and, within it, one
// qvdist_receiver per receiver of the link. A receiver's record owns all
// that moves its files: its journal table, its queues, the collector's
// batch for it, its counters and its threads. A link's record owns its
// journal database, its return queue and its return thread; the engine's
// record (qvdist_engine) holds the links, the status database and the
// snapshot cleaner.
//
// The configuration is only read from here on: nothing of the engine's is
// written into it. The records point into it, so it is released only
// after them (qvdist_release_config).
//
// Life. qvdist_main makes the records right after the configuration is
// loaded; the journal module opens their databases (qv_journal_init) and
// closes them (qv_journal_close); the journal and outbound starts make
// the queues and start the threads (qv_journal_start_threads,
// qv_remote_start); the stop routine joins every thread
// (qvdist_stop_threads); only then are the records freed, with their
// queues and what is still queued in them. A record whose threads are
// still running is never freed.
//
// Locks. What is made from the configuration is read-only. What the starts
// set up (table names, compiled filters, queue pointers, thread objects)
// is written before the threads that use it start, and only read
// afterwards. The databases have their own locks (QV_SQL_LOCK). A
// receiver's counters and pause flag are guarded by its own mutex
// (qvdist_receiver::mu); the collector's pending batch belongs to the
// collector thread alone. engine/README.md maps the threads and queues.
#pragma once

#include <regex.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "transport/qv_sql.h"

struct qv_capacity_q;
struct qv_change;
struct qv_config;
struct qv_host_cfg;
struct qv_link;
struct qv_row;
struct qvdist_engine;
struct qvdist_link;
struct qvdist_receiver;

// Counters of one receiver, kept by the journal reader, the transfer
// workers and the return thread; read by the status reports as a copy.
// Times are seconds since the epoch, 0 for never.
struct qv_rcv_stats {
    int16_t paused;            // the pause flag (qvpause, qvresume, the status row at start)
    int64_t tstart;            // latest sender run started
    int64_t tend;              // latest sender run ended
    int64_t tsuccess;          // end of the latest run that succeeded
    int64_t tfailure;          // end of the latest run that failed
    double cumexec;            // seconds of sender runs in total
    uint64_t intransitq;       // rows of the run under way (0 between runs)
    uint64_t remaining;        // bytes sent in total
    uint64_t lastbps;          // bytes per second of the latest run
    uint64_t cumbps;           // bytes per second over all runs
    uint64_t failures;         // rows given up (over the failure limit, or unreadable) since the start
    uint64_t bytesqueued;      // bytes in batches queued and not yet run
    uint64_t recentpayload;    // bytes listed by the latest run
    uint64_t recentintransit;  // (filled by the reports from the journal)
    uint64_t recentsent;       // bytes sent by the latest run
};

// How a receiver answers, kept by its transfer workers. While runs fail
// for reasons of the receiver or the connection (it is down, refuses the
// login, has no storepath, its disk is full), no run starts before
// `retry_at`; each such failure doubles the wait (1, 2, 4 ... s up to
// QV_MAX_TSLEEP), and the first run that gets through ends it.
struct qv_rcv_health {
    int backoff = 0;           // seconds of the current wait; 0 while the receiver answers
    double retry_at = 0;       // monotonic time before which no run starts
    bool unreachable = false;  // the latest failure was a failed connect: a probe may end the wait
    int64_t sick_since = 0;    // first failure of the current spell (seconds since the epoch), 0 for none
    std::string cause;         // the latest cause of a failed run or row ("" for none)
    int64_t cause_time = 0;    // when it was seen (seconds since the epoch)
};

// Jobs whose files a receiver's snapshot worker read live, without a
// point-in-time copy (no snapshots on their file system, or a subvolume
// that could not be snapshotted): each job is told once.
struct qv_rcv_live_reads {
    std::set<int> jobs;  // the jobs told (the latest 64)
    std::string latest;  // "job N: why" of the latest, "" for none
    int64_t when = 0;    // when it was told (seconds since the epoch)
};

// The figures of one sender run, stored as an fstatus row of statdb.
struct qv_run_result {
    int valid;  // 0: no run figures in the record
    int jobid;
    char tstart[32];  // local time texts
    char tend[32];
    double texec;    // seconds
    double totsize;  // bytes listed
    double nbsent;   // bytes sent
    int nfailed;
    int nsuccess;
    int status;   // the sender's exit status (-1: it could not be started)
    int carried;  // rows the worker counted as carried by this run (0: no run)
};

// Upper bounds, in seconds, of the run-time histogram of qv_rcv_live.
#define QV_RUN_BOUNDS 9
extern const double qv_run_bounds[QV_RUN_BOUNDS];

// What the live report tells of a receiver beyond its journal's counts,
// since the engine started. The transfer workers count the rows a run
// carries when it starts; the return thread counts the rest once the
// run's results are in the journal (so a row is carried until it has left
// the journal or is pending again). Guarded by qvdist_receiver::mu.
struct qv_rcv_live {
    uint64_t rows_carried = 0;  // rows of sender runs whose results are not applied yet
    uint64_t files_sent = 0;    // rows that left the journal as sent
    uint64_t files_failed = 0;  // failed tries of rows
    double bytes_sent = 0;
    // Files and plain bytes of file data that went out, as the senders
    // tell while their runs go on (also for files that fail in the end):
    // what rates are worked out from.
    uint64_t files_out = 0;
    double bytes_out = 0;
    uint64_t runs = 0;
    uint64_t runs_with_failures = 0;
    uint64_t run_le[QV_RUN_BOUNDS] = {};  // runs that took at most each bound
    double run_seconds = 0;
    // The latest run failed as a whole (the sender failed and sent
    // nothing); `cause` tells why, for the latest run that failed.
    bool down = false;
    std::string cause;
    struct job {
        uint64_t carried = 0, files_sent = 0, files_failed = 0, runs = 0, files_out = 0;
        double bytes_sent = 0, bytes_out = 0;
        double last = 0;        // end of its latest run, seconds since the epoch
        bool finished = false;  // its latest run left no row of it and failed nothing
    };
    std::map<int, job> jobs;  // the most recent jobs (at most 64), by job id
    struct failure {
        double time;
        int job;
        uint64_t files;
        std::string cause;
    };
    std::deque<failure> failures;  // the latest runs with failures, newest first (at most 20)
    // Failed tries of rows by cause ("" when none was told); at most 32
    // causes, the later ones counted under "other causes".
    std::map<std::string, uint64_t> failed_by_cause;
};

// The element of a receiver's "dbq_" queue: an array of changes and its
// count (see qvjournal_collector.h for barriers and the stop mark).
struct qv_row_batch {
    int count;
    qv_change** rows;
};
// Frees a qv_row_batch with its rows (the dbq_ queues' element function).
void qv_row_batch_free(void* batch);

// The element of a link's return queue: what a transfer worker hands to
// the return thread.
struct qv_ret_batch {
    int kind;  // bit set: 1 apply results, 2 record job end
    int nrows;
    qv_row** rows;         // owned
    qvdist_receiver* rcv;  // not owned
    qv_run_result run;
};
// Frees a qv_ret_batch with its rows (the return queues' element function).
void qv_ret_batch_free(void* batch);

// One transfer worker of a receiver: its place among the workers, whether
// it was meant to use snapshots, and its thread.
struct qv_dist_worker {
    qvdist_receiver* rcv;  // not owned
    int usesnap;
    int index;
    std::thread thread;
};

struct qvdist_receiver {
    // Made from the receiver's block; `link` holds it.
    qvdist_receiver(qvdist_link* link, const qv_host_cfg* cfg);
    // Frees the queues with what is left in them and the pending batch.
    // The threads must have been joined.
    ~qvdist_receiver();
    qvdist_receiver(const qvdist_receiver&) = delete;
    qvdist_receiver& operator=(const qvdist_receiver&) = delete;

    // ---- From the configuration: read-only ------------------------------
    qvdist_link* const link;
    const qv_host_cfg* const cfg;  // the receiver's block: port, rowsize, limits, filters' texts
    const std::string name;        // the receiver's host name ("" without one)
    // Transfer workers and send queue capacity: the configured values, at
    // least one worker (one with QV_ALWAYS_USE_SNAPSHOTS), and a capacity
    // of 4 x workers when the configured one is below the workers.
    const int worker_count;
    const int maxqlen;

    // ---- Set up before the threads start: read-only afterwards -----------
    // The journal table "qv_<link>_<receiver>" and its jobs table, named
    // by the journal module when it opens the link's journal ("" before).
    std::string table;
    std::string jobs_table;
    // "gaveup_<table>": rows given up (failed too often, or unreadable),
    // kept for qvjob to list and queue again.
    std::string gaveup_table;
    // The filters the collector tests changes against: those of this host's
    // own receiver blocks come compiled with the configuration, the others
    // are compiled when the collector starts and owned here.
    const regex_t* incre = nullptr;
    const regex_t* exre = nullptr;
    regex_t* own_incre = nullptr;
    regex_t* own_exre = nullptr;

    // ---- Queues: made by the starts, drained and freed with the record ---
    qv_capacity_q* dbstore_q = nullptr;  // "dbq_": collector -> insert thread (qv_row_batch)
    qv_capacity_q* send_q = nullptr;     // "sndq_": journal reader -> workers (row arrays)
    qv_capacity_q* vsssend_q = nullptr;  // "vsssndq_": the same for batches read from a snapshot

    // ---- The collector thread's alone -----------------------------------
    qv_change** pending = nullptr;  // changes gathered for the next dbq_ batch
    int npending = 0;

    // ---- Threads: started by the starts, joined by the stop routine ------
    std::thread insert_thread;
    std::thread reader_thread;
    std::vector<std::unique_ptr<qv_dist_worker>> workers;

    // ---- New rows: the journal reader's wake-up ---------------------------
    // Whoever makes rows of this receiver pending (its insert thread, the
    // return thread putting failed rows back, a worker that could not run
    // a batch, the job, pause and resume requests) signals it; the reader
    // takes the signal before each pass over the journal, so that rows made
    // pending during a pass bring it back at once, and waits for it when
    // the journal is exhausted. Each receiver has its own: one reader never
    // takes another's. An eventfd, so that the engine's stop ends the wait.
    void signal_new_rows();
    // Clears the signal; true when it was set.
    bool take_new_rows();
    // Waits at most `seconds` for the signal (it stays set) or the engine's
    // stop. True when signalled.
    bool wait_new_rows(double seconds);

    // ---- Guarded by mu --------------------------------------------------
    // The counters and the pause flag (stats.paused), and how the receiver
    // answers (health: back-off and the latest cause of a failure).
    // Per-receiver state that the threads share belongs here too, under
    // the same lock.
    mutable std::mutex mu;
    qv_rcv_stats stats{};
    qv_rcv_health health;

    // A copy of the health record, taken under the lock.
    qv_rcv_health health_copy() const;

    qv_rcv_live_reads live_reads;
    // Records that job `jobid` is read live for `why`; true the first time
    // for the job (the caller then logs it).
    bool note_live_read(int jobid, const std::string& why);
    qv_rcv_live_reads live_reads_copy() const;

    qv_rcv_live live;

    // A copy of the counters, taken under the lock.
    qv_rcv_stats stats_copy() const;
    // Copies of both, taken together under the lock.
    void copy_all(qv_rcv_stats* s, qv_rcv_live* l) const;
    // Runs fn(live) under the lock.
    template <typename F>
    void update_live(F fn) {
        std::lock_guard<std::mutex> lock(mu);
        fn(live);
    }
    // Runs fn(stats) under the lock.
    template <typename F>
    void update_stats(F fn) {
        std::lock_guard<std::mutex> lock(mu);
        fn(stats);
    }
    bool paused() const;
    // Sets the pause flag (a pause or resume request, or the status row
    // read at start); a resume wakes the reader.
    void set_paused(int value);

    // ---- Rows in transit -------------------------------------------------
    // A row is in transit from the moment the reader queues its batch until
    // the journal shows its result (deleted, or pending again with one more
    // failure). The mark is kept here, not written into the journal: the
    // journal's rows stay pending, so that queuing a batch writes nothing
    // and a crash leaves every row either sent or pending. The reader marks
    // each batch it queues and skips marked rows as it reads the journal;
    // whoever is done with a batch (the return thread once its results are
    // committed, a worker or the reader that could not run it) releases its
    // rows; the reader forgets released rows before it next reads the
    // journal, so that a read that began before the results were committed
    // never takes a sent row again. A row is known by its row id and its
    // path: a row id that the journal gives again to another path is not
    // the marked row.
    void mark_transit(qv_row* const* rows, int count);  // the reader
    void release_transit(qv_row* const* rows, int count);
    void forget_released();                                  // the reader, before it reads
    bool in_transit(int64_t rowid, const char* path) const;  // the reader
    size_t transit_marks() const;                            // the reader: rows marked, released or not
    // Rows marked and not yet released, in all and by job (the reports).
    uint64_t moving() const;
    std::map<int, uint64_t> moving_by_job() const;

  private:
    int rows_fd_ = -1;  // the new-rows eventfd (-1 when none could be made: the reader then polls)
    using TransitKey = std::pair<int64_t, size_t>;  // row id, hash of the path
    struct TransitHash {
        size_t operator()(const TransitKey& k) const { return std::hash<int64_t>()(k.first) * 31 + k.second; }
    };
    static TransitKey transit_key(const qv_row* r);
    std::unordered_set<TransitKey, TransitHash> transit_;  // the reader's alone
    mutable std::mutex transit_mu_;                        // guards released_ and moving_
    std::vector<TransitKey> released_;
    std::map<int, uint64_t> moving_;  // by job
};

struct qvdist_link {
    // Made from the link's block with a receiver record per receiver.
    qvdist_link(qvdist_engine* engine, const qv_link* cfg);
    // Frees the return queue with what is left in it, then the receivers.
    // The threads must have been joined and the journal closed.
    ~qvdist_link();
    qvdist_link(const qvdist_link&) = delete;
    qvdist_link& operator=(const qvdist_link&) = delete;

    // ---- From the configuration: read-only ------------------------------
    qvdist_engine* const engine;  // null for a record made on its own (tests)
    const qv_link* const cfg;     // the link's block; cfg->sender is this host's sender block
    const std::string name;

    // The link's journal database ("<link>_db"): one journal table per
    // receiver. Opened and closed by the journal module; its own lock
    // serialises its users. (Each receiver's reader has a wake-up of its
    // own: qvdist_receiver::signal_new_rows.)
    qv_dbh journal{};

    // "ret_q_<link>": the workers of every receiver -> the return thread
    // (qv_ret_batch). Made, and the thread started, by the outbound start.
    qv_capacity_q* retq = nullptr;
    std::thread return_thread;

    std::vector<std::unique_ptr<qvdist_receiver>> receivers;  // in configuration order

    // Adds the record of one receiver block (used by the constructor, and
    // by tests that make a link of their own).
    qvdist_receiver* add_receiver(const qv_host_cfg* rcv);
};

struct qvdist_engine {
    // A link record for every link this host sends on (it names a sender
    // that is this host), in configuration order.
    explicit qvdist_engine(const qv_config* cfg);
    // The threads must have been joined and the databases closed.
    ~qvdist_engine();
    qvdist_engine(const qvdist_engine&) = delete;
    qvdist_engine& operator=(const qvdist_engine&) = delete;

    const qv_config* const cfg;
    // The status database "statdb": jobs, run figures, pause rows.
    // Opened and closed by the journal module; its own lock.
    qv_dbh statdb{};
    std::vector<std::unique_ptr<qvdist_link>> links;
    // The snapshot cleaner, started by the outbound start.
    std::thread snapshot_cleaner;
    // Databases a crash left (opened unchecked, so that the start does not
    // wait for a whole-file check) and the thread that checks them once
    // the control port serves (qv_journal_check_unchecked).
    std::vector<qv_dbh*> unchecked;
    std::thread journal_check;

    // The receiver the configuration finds for a link and a receiver name
    // (qv_cfg_find_receiver: names without regard to case, then receiver
    // aliases), or null when none, or when this host does not send on the
    // link.
    qvdist_receiver* find(const char* linkname, const char* rcvname) const;
    // Calls fn(receiver) for every receiver of every link.
    template <typename F>
    void for_each_receiver(F fn) const {
        for (const auto& lnk : links)
            for (const auto& r : lnk->receivers) fn(r.get());
    }
};

// 1 when this host sends on the link: the link names a sender, and the
// sender is this host.
int qvdist_sends_on(const qv_link* lnk);
