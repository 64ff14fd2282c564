// The collector thread, the matching of changes to links and receivers,
// the commit barriers and the start and stop of the collector and insert
// threads (see qvjournal_collector.h).
#include "engine/qvjournal_collector.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/qv_snap_provider.h"
#include "core/platform/qv_startup.h"
#include "core/qv_capacity_q.h"
#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "core/qv_regex.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "transport/qv_sql.h"
#include "transport/qvxcfg.h"

namespace {

// Control items of the collector queue: qv_change records with an operation
// no change carries. A barrier's job id is its number.
const uint32_t kOpBarrier = 0xFFFFFF01u;
const uint32_t kOpStop = 0xFFFFFF02u;

// When the cache holds this many pairs it is emptied whole before the next one is added; the pairs
// still in use are simply worked out again.
const size_t kMaxCachedPairs = 256;

// The receivers a link and receiver pattern pair selects, by link (with
// the link's place among the engine's links).
struct Targets {
    struct Link {
        qvdist_link* link;
        size_t index;
        std::vector<qvdist_receiver*> receivers;
    };
    std::vector<Link> links;
};

// One caller of qv_journal_wait_committed waits on each of these. The collector sets the count
// when it passes the barrier on, and every receiver queue that reaches it takes one off.
struct Barrier {
    int remaining = -1;  // insert threads still to reach it; -1 until the collector has seen it
    bool failed = false;
    bool done = false;
};

// State shared by the collector thread, the callers that wait for a commit and the insert threads
// that report to them. Only the barriers need the mutex; running is atomic because waiters read it
// without a common lock.
struct Collector {
    qvdist_engine* engine = nullptr;
    qv_capacity_q* q = nullptr;
    std::thread thread;
    std::atomic<int> running{0};
    double starvation_time = 3;
    int starvation_limit = 64;
    std::map<std::string, Targets> cache;  // collector thread only
    std::vector<double> clocks;            // starvation clock per link

    std::mutex mu;  // guards the barriers
    std::condition_variable cv;
    std::map<int, Barrier> barriers;
    int next_barrier = 0;
};

// Never destroyed: a process that ends without the stop routine (a fatal
// exit) must not run the destructor of a thread still running.
Collector& gc = *new Collector;

// Zero and negative settings fall back to the default, so neither starvation bound can be switched
// off this way.
int env_positive(const char* name, int dflt) {
    int v = qv_getenv_int(name, dflt);
    return v > 0 ? v : dflt;
}

// The result refers into the cache and holds only until the next call, which may empty it. A null
// pattern shares its key with an empty one; that does no harm, as both select nothing.
const Targets& targets_of(const char* linkpat, const char* rcvpat) {
    std::string key = std::string(linkpat ? linkpat : "") + '\n' + (rcvpat ? rcvpat : "");
    auto it = gc.cache.find(key);
    if (it != gc.cache.end()) return it->second;
    if (gc.cache.size() >= kMaxCachedPairs) gc.cache.clear();
    Targets t;
    const auto& links = gc.engine->links;
    for (size_t i = 0; i < links.size(); ++i) {
        qvdist_link* lnk = links[i].get();
        if (!linkpat || qv_journal_pattern_match(lnk->name.c_str(), linkpat, 'l') != 1) {
            QV_LOG(QV_LOG_DB, " No link match for %s \n", lnk->name.c_str());
            continue;
        }
        Targets::Link entry{lnk, i, {}};
        for (const auto& r : lnk->receivers) {
            if (r->name.empty() || !rcvpat || qv_journal_pattern_match(r->name.c_str(), rcvpat, 'r') != 1) {
                QV_LOG(QV_LOG_DB, " No dest node matched for %s \n", r->name.c_str());
                continue;
            }
            entry.receivers.push_back(r.get());
        }
        t.links.push_back(std::move(entry));
    }
    return gc.cache.emplace(key, std::move(t)).first->second;
}

// A rename passes only when both its names pass the filters; a change of any other operation is
// judged by its path alone.
bool accepted(const regex_t* inc, const regex_t* exc, const qv_change* item) {
    if (qv_regex_incex(inc, exc, item->path()) != 1) return false;
    if (item->op == QV_OP_RENAME && item->oldname() && qv_regex_incex(inc, exc, item->oldname()) != 1) return false;
    return true;
}

// A copy of the change for one receiver's batch (without the patterns);
// retried while memory is short.
qv_change* copy_change(const qvdist_receiver* rcv, const qv_change* item) {
    for (;;) {
        qv_change* r =
            qv_change_new(item->jobid, item->op, item->kind, item->path(), item->oldname(), nullptr, nullptr);
        if (r) {
            QV_LOG(QV_LOG_DB, "Journaled %s  for link %s:%s\n", r->path(), rcv->link->name.c_str(), rcv->name.c_str());
            return r;
        }
        QV_LOG(QV_LOG_ERROR, "Low on memory resources\n");
        qv_sleep(5.0);
    }
}

// Hands the receiver's gathered rows to its insert thread (blocking while
// its queue is full).
void flush(qvdist_receiver* rcv) {
    // Without a queue the rows stay gathered in the receiver, which goes on owning them.
    if (!rcv->pending || rcv->npending <= 0 || !rcv->dbstore_q) return;
    qv_row_batch* b = nullptr;
    while (!(b = static_cast<qv_row_batch*>(malloc(sizeof *b)))) {
        QV_LOG(QV_LOG_ERROR, "Low on memory resources\n");
        qv_sleep(2.0);
    }
    b->count = rcv->npending;
    b->rows = rcv->pending;
    double t0 = qv_mono_now();
    // Once queued the batch belongs to the insert thread.
    while (qv_capacity_q_put(rcv->dbstore_q, b) < 0) {
        QV_LOG(QV_LOG_ERROR, "Low on memory resources\n");
        qv_sleep(2.0);
    }
    QV_LOG(QV_LOG_DEBUG2, "PUTDBSTOREQ: took %.6lf has %d msg nf=%d\n", qv_mono_now() - t0,
           qv_capacity_q_count(rcv->dbstore_q), rcv->npending);
    // The array now belongs to the batch, so the receiver must let go of it; add_to_batch
    // allocates a new one for the next row.
    rcv->pending = nullptr;
    rcv->npending = 0;
}

void flush_all() {
    gc.engine->for_each_receiver([](qvdist_receiver* r) { flush(r); });
}

int queue_count(qv_capacity_q* q) { return q ? qv_capacity_q_count(q) : 0; }

// Decides whether a partly filled batch should go early because the threads behind it have run out
// of work. With the defaults, 64 gathered rows go once more than 3 seconds have passed since the
// link's clock was set, if the insert queue is empty or both send queues are. The clock belongs to
// the link, so handing on one receiver's batch also delays the early batches of its siblings.
bool starving(size_t link_index, qvdist_receiver* rcv) {
    if (rcv->npending < gc.starvation_limit) return false;
    int nsq = queue_count(rcv->send_q);
    int vssnsq = queue_count(rcv->vsssend_q);
    int ndbq = queue_count(rcv->dbstore_q);
    double waited = qv_mono_now() - gc.clocks[link_index];
    if (waited <= gc.starvation_time || !((nsq == 0 && vssnsq == 0) || ndbq == 0)) return false;
    QV_LOG(QV_LOG_DEBUG2, "STARVING: %lf loadsz=%d vssnsq=%d nsq=%d ndbq=%d\n", waited, rcv->npending, vssnsq, nsq,
           ndbq);
    return true;
}

// Takes over the copy. The array is allocated at the first row after a flush, with write_rows + 1
// zeroed slots; lack of memory only delays the row, it is not dropped.
void add_to_batch(qvdist_receiver* rcv, qv_change* copy) {
    const int write_rows = qvdist_get_settings()->write_rows;
    while (!rcv->pending) {
        rcv->pending = static_cast<qv_change**>(calloc(static_cast<size_t>(write_rows) + 1, sizeof(qv_change*)));
        rcv->npending = 0;
        if (!rcv->pending) {
            QV_LOG(QV_LOG_ERROR, "Low on memory resources\n");
            qv_sleep(2.0);
        }
    }
    rcv->pending[rcv->npending++] = copy;
}

// Sorts one change into the batches of the receivers it is meant for: its patterns choose links
// and receivers, then the link's sender filters and the receiver's own filters must both let it
// through. Each receiver gets a copy of its own, because the insert threads free their batches
// independently; the item itself stays the caller's.
void collect(const qv_change* item) {
    const int write_rows = qvdist_get_settings()->write_rows;
    int subscribers = 0;
    const char* path = item->path();
    const char* oldname = item->oldname();
    // The engine's own snapshots are never queued, however they are named.
    if (qv_snap_dir_in_path(path) || (item->op == QV_OP_RENAME && qv_snap_dir_in_path(oldname))) {
        QV_LOG(QV_LOG_EXCLUDES, "Excluded %s: a snapshot folder of the engine\n", path);
        return;
    }
    const Targets& t = targets_of(item->linkpat(), item->rcvpat());
    for (const auto& entry : t.links) {
        const qv_link* lnk = entry.link->cfg;
        const char* lname = entry.link->name.c_str();
        QV_LOG(QV_LOG_DB, " link  %s being considered \n", lname);
        if (!accepted(lnk->sender.incre, lnk->sender.exre, item)) {
            QV_LOG(QV_LOG_DB, " EXCLUDING %s \n", path);
            continue;
        }
        const size_t li = entry.index;
        for (qvdist_receiver* rcv : entry.receivers) {
            const char* rname = rcv->name.c_str();
            QV_LOG(QV_LOG_DB, " receiver  %s being considered \n", rname);
            if (qv_regex_incex(rcv->incre, rcv->exre, path) != 1) {
                QV_LOG(QV_LOG_DB, " RECEIVER WILL REJECT %s  for link %s:%s\n", path, lname, rname);
                continue;
            }
            if (item->op == QV_OP_RENAME && oldname && qv_regex_incex(rcv->incre, rcv->exre, oldname) != 1) {
                QV_LOG(QV_LOG_DB, " RECEIVER WILL REJECT ORIG %s  for link %s:%s\n", oldname, lname, rname);
                continue;
            }
            add_to_batch(rcv, copy_change(rcv, item));
            subscribers++;
            // Checked only when a row is added, so a small batch with nothing following it waits
            // for a null item, a barrier or the stop mark.
            if (rcv->npending >= write_rows || starving(li, rcv)) {
                flush(rcv);
                gc.clocks[li] = qv_mono_now();
            }
        }
    }
    QV_LOG(QV_LOG_DEBUG2, "Found %d subscribers for %s\n", subscribers, path);
}

// The caller holds gc.mu. All waiters share one condition variable, so every one is woken and
// looks at its own barrier.
void barrier_done_locked(Barrier* b) {
    b->done = true;
    gc.cv.notify_all();
}

// Everything gathered goes on, then the barrier behind it into every
// receiver's queue.
void pass_barrier(int id) {
    // The gathered rows must enter the queues ahead of the barrier; otherwise it would report as
    // committed rows that are still held here.
    flush_all();
    std::vector<qvdist_receiver*> rcvs;
    gc.engine->for_each_receiver([&](qvdist_receiver* r) {
        if (r->dbstore_q) rcvs.push_back(r);
    });
    {
        std::lock_guard<std::mutex> lock(gc.mu);
        auto it = gc.barriers.find(id);
        if (it == gc.barriers.end()) return;
        // The count is set before the first put, since an insert thread may reach the barrier, and
        // count it down, as soon as it is queued.
        it->second.remaining = static_cast<int>(rcvs.size());
        // With no queue to pass through, nobody would ever count this barrier down, so it is done
        // at once.
        if (rcvs.empty()) barrier_done_locked(&it->second);
    }
    // The puts happen without gc.mu: a full queue blocks them until its insert thread moves on,
    // and that thread may itself need the mutex in qv_journal_barrier_reached.
    for (qvdist_receiver* r : rcvs) {
        qv_row_batch* b = nullptr;
        while (!(b = static_cast<qv_row_batch*>(calloc(1, sizeof *b)))) qv_sleep(2.0);
        // A negative count marks a barrier: number 5 travels as -5. It cannot be taken for rows,
        // as flush sends only counts above 0.
        b->count = -id;
        while (qv_capacity_q_put(r->dbstore_q, b) < 0) qv_sleep(2.0);
    }
}

// Ends the barriers nobody will reach any more (the collector ended).
void fail_open_barriers() {
    std::lock_guard<std::mutex> lock(gc.mu);
    for (auto& kv : gc.barriers) {
        // A barrier with a count of 0 or more is already on its way to the insert threads, which
        // will still finish it.
        if (kv.second.done || kv.second.remaining >= 0) continue;
        kv.second.failed = true;
        barrier_done_locked(&kv.second);
    }
}

// The only consumer of the collector queue. It works through the items in the order they were
// queued, which is what lets a barrier or the stop mark vouch for everything put in before it.
void collector_thread() {
    QV_LOG(QV_LOG_DEBUG, "Collector \n");
    gc.starvation_time = env_positive("QV_STARVATION_TIME", 3);
    gc.starvation_limit = env_positive("QV_STARVATION_LIMIT", 64);
    // The clocks are indexed by the link's place in the engine's list, so that list must keep its
    // size and order while this thread runs.
    gc.clocks.assign(gc.engine->links.empty() ? 1 : gc.engine->links.size(), qv_mono_now());
    for (;;) {
        double t0 = qv_mono_now();
        qv_change* item = static_cast<qv_change*>(qv_capacity_q_wait_get(gc.q));
        QV_LOG(QV_LOG_PERF, "PERF: collector waited %.6lf\n", qv_mono_now() - t0);
        // A null item carries no change; it serves as the cue to hand on the batches that are not
        // full yet.
        if (!item) {
            flush_all();
            continue;
        }
        if (item->op == kOpStop) {
            qv_change_free(item);
            flush_all();
            break;
        }
        if (item->op == kOpBarrier) {
            // The number is taken out first, because the item is freed before the barrier is
            // passed on.
            int id = item->jobid;
            qv_change_free(item);
            pass_barrier(id);
            continue;
        }
        collect(item);
        qv_change_free(item);
    }
    // running drops before the sweep, so a barrier registered after the sweep is ended by its own
    // waiter, which looks at running about once a second.
    gc.running = 0;
    fail_open_barriers();
    QV_LOG(QV_LOG_NOTICE, "CollectorT finished.\n");
}

// Filters of receivers on other hosts are compiled here, once, into the
// receivers' records: the configuration compiles only those of this
// host's own roles.
void compile_receiver_filters(qvdist_engine* engine) {
    engine->for_each_receiver([](qvdist_receiver* r) {
        const qv_host_cfg* c = r->cfg;
        // Only the own_ expressions belong to the record. incre and exre may point into the
        // configuration, so they are never freed here; freeing the own_ ones first lets the
        // collector be started again without leaking them.
        qv_regex_free(&r->own_incre);
        qv_regex_free(&r->own_exre);
        r->incre = c->incre;
        r->exre = c->exre;
        if (c->isreceiver == 2) return;  // compiled with the configuration
        int bad = 0;
        // An expression the configuration has already compiled is used as it is; only a missing
        // one is built from its text or file.
        if (!r->incre && (c->include || c->incfile)) {
            bad |= qv_regex_compile_incex(c->include, c->incfile, &r->own_incre);
            r->incre = r->own_incre;
        }
        if (!r->exre && (c->exclude || c->exfile)) {
            bad |= qv_regex_compile_incex(c->exclude, c->exfile, &r->own_exre);
            r->exre = r->own_exre;
        }
        if (bad) {
            // A filter that cannot be read must not let through what it
            // would have kept out: the receiver takes nothing.
            QV_LOG(QV_LOG_ERROR, "The filters of receiver %s of link %s cannot be used: it will get no files\n",
                   r->name.c_str(), r->link->name.c_str());
            // The expression "^$" matches nothing but an empty text, so no real path gets through.
            // It replaces the include filter even when the exclude filter was the one that failed.
            qv_regex_free(&r->own_incre);
            qv_regex_compile_incex("^$", nullptr, &r->own_incre);
            r->incre = r->own_incre;
        }
    });
}

}  // namespace

// A link pattern without a '*' is compared byte for byte, so "a.b" selects that link alone,
// whatever '.' means to the pattern matcher. Receiver patterns always go through the matcher.
// Empty names and patterns match nothing, and a matcher result other than 1 counts as no match.
int qv_journal_pattern_match(const char* name, const char* pattern, char kind) {
    if (!name || !pattern || !*name || !*pattern) return 0;
    if (kind == 'l' && !strchr(pattern, '*')) return strcmp(name, pattern) == 0 ? 1 : 0;
    return qv_regex_match_whole(name, pattern) == 1 ? 1 : 0;
}

// Looks at the sender filters of the matching links only, not at the receivers. A path accepted
// here can therefore still be turned away by every receiver's filter in collect.
int qv_journal_link_accepts(const qv_config* cfg, const char* path, const char* linkpat) {
    if (!cfg || !path || !linkpat) return 0;
    for (int i = 0; i < cfg->numlinks; ++i) {
        const qv_link* lnk = &cfg->link[i];
        if (!qvdist_sends_on(lnk) || qv_journal_pattern_match(lnk->name, linkpat, 'l') != 1) continue;
        if (qv_regex_incex(lnk->sender.incre, lnk->sender.exre, path) == 1) return 1;
    }
    return 0;
}

// Squeezes runs of slashes and drops a trailing one: "//a///b/" becomes "/a/b", while "/" stays as
// it is. The length is judged after cleaning, so a path may be over the limit only because of its
// extra slashes and still pass. When the result is too long, out keeps it although -1 is returned.
int qv_journal_clean_path(const char* path, std::string* out) {
    out->clear();
    if (!path) return -1;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' && !out->empty() && out->back() == '/') continue;
        out->push_back(*p);
    }
    if (out->size() > 1 && out->back() == '/') out->pop_back();
    return out->empty() || out->size() > QV_JOURNAL_MAX_PATH ? -1 : 0;
}

// The first reason that applies is the one logged; `what` tells the log where the path came from.
int qv_journal_path_ok(const char* path, const char* what) {
    const char* why = nullptr;
    if (!path || !*path)
        why = "empty";
    else if (strpbrk(path, "|\n"))
        why = "holds '|' or a line feed, which cannot travel in the journal";
    else if (strlen(path) > QV_JOURNAL_MAX_PATH)
        why = "too long for a journal row";
    if (!why) return 0;
    std::string shown(path ? path : "");
    for (char& ch : shown)
        if (ch == '\n') ch = '?';
    // Only the logged copy is altered: line feeds are already '?' so that the message stays on one
    // line, and at most 256 bytes are shown.
    if (shown.size() > 256) shown = shown.substr(0, 256) + "...";
    QV_LOG(QV_LOG_ERROR, "Refused path from %s: %s [%s]\n", what, why, shown.c_str());
    return -1;
}

int qv_journal_start_collector(qvdist_engine* engine, qv_capacity_q** holder, int capacity, const char* name) {
    QV_ASSERT(engine && holder && name, "collector");
    // A second start while the collector runs changes nothing and counts as success.
    if (gc.running) return 0;
    compile_receiver_filters(engine);
    // A queue the caller already has is reused, together with whatever waits in it. One created
    // here stays in *holder even when the thread then fails to start.
    if (!*holder) *holder = qv_capacity_q_create(name, capacity);
    if (!*holder) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    gc.engine = engine;
    gc.q = *holder;
    // The cached targets point at links and receivers of the engine used before, so they must go
    // before the new thread looks anything up.
    gc.cache.clear();
    // Set before the thread starts: set afterwards, it could overwrite the 0 of a thread that had
    // already ended.
    gc.running = 1;
    if (qvdist_start_thread(&gc.thread, "collector", collector_thread) != 0) {
        gc.running = 0;
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    return 0;
}

// Gives every receiver its queue and insert thread. A failure returns at once and leaves the
// receivers started so far running; qv_journal_shutdown stops those.
int qv_journal_start_threads(qvdist_engine* engine) {
    const qvdist_settings* s = qvdist_get_settings();
    int mult = qv_getenv_int("QV_JOURNAL_QSZ_MULTIPLIER", 2);
    if (mult <= 0) mult = 2;
    // The queues hold batches of up to write_rows rows: their capacities in
    // batches keep the rows waiting in all of them together under the
    // bound, however many receivers share it, so that the engine's memory
    // does not grow with its receivers (each keeps at least two batches).
    long receivers = 0;
    for (const auto& lnk : engine->links) receivers += static_cast<long>(lnk->receivers.size());
    // For example, a collector capacity of 20000 with multiplier 2 and 4 receivers gives 10000
    // rows each, which at 500 rows a batch is 20 batches. With 100 receivers it would be 400 rows,
    // less than one batch, and the minimum of 2 applies.
    long rows = static_cast<long>(s->collector_capacity) * mult / (receivers > 0 ? receivers : 1);
    long batches = rows / (s->write_rows > 0 ? s->write_rows : 1);
    int capacity = static_cast<int>(batches < 2 ? 2 : batches > 1000000 ? 1000000 : batches);
    for (const auto& lnk : engine->links) {
        for (const auto& rp : lnk->receivers) {
            qvdist_receiver* r = rp.get();
            QV_ASSERT(!r->dbstore_q, "dbstore_q");
            std::string qname = "dbq_" + lnk->name + "_" + r->name;
            for (char& ch : qname)
                if (ch == '.') ch = '_';
            r->dbstore_q = qv_capacity_q_create(qname.c_str(), capacity);
            if (!r->dbstore_q) {
                QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
                return -1;
            }
            QV_LOG(QV_LOG_INFO, "Created MSQCAP[%s::%d]\n", qname.c_str(), capacity);
            // Rows left in the receiver from before are discarded, so gathering starts with an
            // empty batch.
            qv_changes_free(r->pending, r->npending);
            r->pending = nullptr;
            r->npending = 0;
            if (qvdist_start_thread(&r->insert_thread, "insert", [r] { qv_journal_insert_thread(r); }) != 0) {
                // The queue goes again, since without its thread nobody would empty it and a flush
                // into it would block once it was full.
                qv_capacity_q_destroy_if(&r->dbstore_q, qv_row_batch_free);
                return -1;
            }
            QV_LOG(QV_LOG_NOTICE, "Started  CJT for %s:%s ...\n", lnk->name.c_str(), r->name.c_str());
        }
    }
    return 0;
}

void qv_journal_shutdown(qvdist_engine* engine, qv_capacity_q* collector_q) {
    QV_LOG(QV_LOG_NOTICE, "Shutting  down cdist db queues ...\n");
    // The collector first: it hands on everything queued before the stop
    // mark, and only then do the insert threads get theirs, behind it.
    if (gc.thread.joinable()) {
        // Without the queue no stop mark can be sent, and the join then waits for the collector to
        // end by other means.
        if (collector_q) {
            qv_change* stop = nullptr;
            while (!(stop = qv_change_new(0, kOpStop, 0, "", nullptr, nullptr, nullptr))) qv_sleep(1.0);
            while (qv_capacity_q_put(collector_q, stop) < 0) qv_sleep(1.0);
        }
        gc.thread.join();
        gc.running = 0;
        // Catches barriers registered after the collector's own sweep, so that their waiters need
        // not wait for their next look.
        fail_open_barriers();
    }
    if (!engine) return;
    engine->for_each_receiver([](qvdist_receiver* r) {
        // A null batch is the insert thread's stop mark. It queues behind the rows and barriers
        // already there, so those are dealt with first.
        if (r->insert_thread.joinable() && r->dbstore_q) {
            while (qv_capacity_q_put(r->dbstore_q, nullptr) < 0) qv_sleep(1.0);
            r->insert_thread.join();
        }
        // Destroyed only after the join, as the insert thread reads from the queue until it ends;
        // batches still inside are freed with it.
        qv_capacity_q_destroy_if(&r->dbstore_q, qv_row_batch_free);
        qv_changes_free(r->pending, r->npending);
        r->pending = nullptr;
        r->npending = 0;
    });
}

// Queues a numbered mark behind the changes already in the collector queue and sleeps until every
// receiver's insert queue has reported it. 0 means that none reported a failure. It must not be
// called on the collector or an insert thread, which would wait for itself.
int qv_journal_wait_committed(qv_capacity_q* collector_q) {
    if (!collector_q || !gc.running) return -1;
    int id;
    {
        std::lock_guard<std::mutex> lock(gc.mu);
        id = ++gc.next_barrier;
        // Numbers run from 1 to 0x3FFFFFFF and then start again at 1, so a number is never 0 and
        // its negative always fits the batch count.
        if (gc.next_barrier >= 0x3FFFFFFF) gc.next_barrier = 0;
        // Registered before the mark is queued; otherwise the collector could get to the mark
        // first, find no entry and drop it, and the wait would never be answered.
        gc.barriers[id] = Barrier();
    }
    // The empty path is there because qv_change_new refuses a null one.
    qv_change* mark = qv_change_new(id, kOpBarrier, 0, "", nullptr, nullptr, nullptr);
    if (!mark || qv_capacity_q_put(collector_q, mark) < 0) {
        // Freeing a null mark does nothing, so both kinds of failure can share this way out. The
        // entry is removed too, as no mark will ever finish it.
        qv_change_free(mark);
        std::lock_guard<std::mutex> lock(gc.mu);
        gc.barriers.erase(id);
        return -1;
    }
    std::unique_lock<std::mutex> lock(gc.mu);
    // The reference stays good while the mutex is released in the wait: a std::map does not move
    // its entries when others are added or erased.
    Barrier& b = gc.barriers[id];
    while (!b.done) {
        // The wait is bounded so that the end of the collector is noticed even when no
        // notification comes.
        gc.cv.wait_for(lock, std::chrono::seconds(1));
        // The collector ended before it saw the barrier: nobody will.
        if (!b.done && !gc.running && b.remaining < 0) b.failed = b.done = true;
    }
    int rc = b.failed ? -1 : 0;
    gc.barriers.erase(id);
    lock.unlock();
    // Nothing more on its way in: what the request's rows took goes back.
    if (qv_capacity_q_count(collector_q) == 0) qv_memory_give_back();
    return rc;
}

// Expected once per receiver queue the barrier was put into. With three receivers the count goes
// 3, 2, 1, 0 and the third call wakes the waiter; if any one of them failed, the failure sticks
// and the waiter returns -1. A number no longer registered is ignored.
void qv_journal_barrier_reached(int id, int failed) {
    std::lock_guard<std::mutex> lock(gc.mu);
    auto it = gc.barriers.find(id);
    if (it == gc.barriers.end()) return;
    Barrier& b = it->second;
    if (failed) b.failed = true;
    if (--b.remaining <= 0) barrier_done_locked(&b);
}
