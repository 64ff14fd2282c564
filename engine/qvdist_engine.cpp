// The engine's records of links and receivers (see qvdist_engine.h).
#include "engine/qvdist_engine.h"

#include <ctime>

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "core/qv_capacity_q.h"
#include "core/qv_log.h"
#include "core/qv_regex.h"
#include "core/qv_time.h"
#include "engine/qvdist_state.h"
#include "engine/qvjournal_change.h"
#include "transport/qvxcfg.h"

// Builds and frees the records that distribution runs on: an engine holds links, and a link holds
// receivers. A receiver combines an eventfd that wakes its journal reader, figures copied out
// under mu, and the marks of rows under way. The reader marks a row, whoever is done with it
// releases it, and the mark goes when the reader next calls forget_released. Destroying a record
// also frees what its queues still hold, so its threads must be joined first.
int qvdist_sends_on(const qv_link* lnk) {
    return lnk && lnk->name && lnk->sender.hname && lnk->sender.issender > 0 ? 1 : 0;
}

// The batch struct is released with free, so its maker has to take it from malloc or calloc, not
// new.
void qv_row_batch_free(void* item) {
    qv_row_batch* batch = static_cast<qv_row_batch*>(item);
    if (!batch) return;
    qv_changes_free(batch->rows, batch->count);
    free(batch);
}

void qv_ret_batch_free(void* item) {
    qv_ret_batch* batch = static_cast<qv_ret_batch*>(item);
    if (!batch) return;
    qv_rows_free(batch->rows, batch->nrows);
    free(batch);
}

// ---- Receiver -------------------------------------------------------------

qvdist_receiver::qvdist_receiver(qvdist_link* owner, const qv_host_cfg* block)
    : link(owner),
      cfg(block),
      name(block->hname ? block->hname : ""),
      worker_count(qvdist_get_settings()->always_snapshots || block->workers < 1 ? 1 : block->workers),
      maxqlen(block->maxqlen < worker_count ? 4 * worker_count : block->maxqlen),
      rows_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (rows_fd_ < 0) QV_LOG_ERRNO("eventfd");
}

qvdist_receiver::~qvdist_receiver() {
    // Each queue is emptied with the free function of what it carries.
    qv_capacity_q_destroy_if(&dbstore_q, qv_row_batch_free);
    qv_capacity_q_destroy_if(&send_q, qv_rows_free_item);
    qv_capacity_q_destroy_if(&vsssend_q, qv_rows_free_item);
    qv_changes_free(pending, npending);
    // Only the own_ filters are freed: incre and exre may point at filters that belong to the
    // configuration.
    qv_regex_free(&own_incre);
    qv_regex_free(&own_exre);
    if (rows_fd_ >= 0) close(rows_fd_);
}

void qvdist_receiver::signal_new_rows() {
    uint64_t one = 1;
    // EAGAIN means the eventfd's counter is full, so the signal is already set and nothing is
    // lost.
    if (rows_fd_ >= 0 && write(rows_fd_, &one, sizeof one) < 0 && errno != EAGAIN) QV_LOG_ERRNO("eventfd");
}

bool qvdist_receiver::take_new_rows() {
    uint64_t count = 0;
    // One read returns the whole count and resets it: after three signals the first call gives
    // true and the next false.
    return rows_fd_ >= 0 && read(rows_fd_, &count, sizeof count) == (ssize_t)sizeof count;
}

bool qvdist_receiver::wait_new_rows(double seconds) {
    const double end = qv_mono_now() + seconds;
    const int stop = qvdist_wake_fd();
    for (;;) {
        const double left = end - qv_mono_now();
        if (qvdist_stopping() || left <= 0) return false;
        // Without a descriptor of its own the reader looks again every
        // second.
        struct pollfd p[2] = {{rows_fd_, POLLIN, 0}, {stop, POLLIN, 0}};
        // Rounding up keeps a remainder of 0.4 ms from becoming a zero timeout and a busy loop.
        // Without a descriptor, poll ignores the negative entry and the timeout itself counts as a
        // signal below.
        int ms = rows_fd_ < 0 ? (int)std::min(1000.0, left * 1000) : (int)std::ceil(left * 1000);
        int r = poll(p, 2, ms);
        if (r < 0 && errno != EINTR) {
            QV_LOG_ERRNO("poll");
            qv_sleep(std::min(1.0, left));
        }
        if (r > 0 && (p[0].revents & POLLIN)) return true;
        if (r > 0 && (p[1].revents & POLLIN)) return false;
        if (rows_fd_ < 0 && r == 0) return true;
    }
}

// Kept ascending, with exactly QV_RUN_BOUNDS values. As run_le is cumulative, a 7 s run belongs
// under 10 and every later bound, and a 1000 s run under none.
const double qv_run_bounds[QV_RUN_BOUNDS] = {0.5, 1, 2, 5, 10, 30, 60, 300, 900};

qv_rcv_stats qvdist_receiver::stats_copy() const {
    std::lock_guard<std::mutex> lock(mu);
    return stats;
}

void qvdist_receiver::copy_all(qv_rcv_stats* s, qv_rcv_live* l) const {
    std::lock_guard<std::mutex> lock(mu);
    *s = stats;
    *l = live;
}

qv_rcv_health qvdist_receiver::health_copy() const {
    std::lock_guard<std::mutex> lock(mu);
    return health;
}

bool qvdist_receiver::note_live_read(int jobid, const std::string& why) {
    std::lock_guard<std::mutex> lock(mu);
    if (!live_reads.jobs.insert(jobid).second) return false;
    // The set is ordered by id, so a 65th job pushes out the lowest id.
    if (live_reads.jobs.size() > 64) live_reads.jobs.erase(live_reads.jobs.begin());
    live_reads.latest = "job " + std::to_string(jobid) + ": " + why;
    live_reads.when = static_cast<int64_t>(time(nullptr));
    return true;
}

qv_rcv_live_reads qvdist_receiver::live_reads_copy() const {
    std::lock_guard<std::mutex> lock(mu);
    return live_reads;
}

bool qvdist_receiver::paused() const {
    std::lock_guard<std::mutex> lock(mu);
    return stats.paused > 0;
}

void qvdist_receiver::set_paused(int value) {
    std::lock_guard<std::mutex> lock(mu);
    if (stats.paused == value)
        QV_LOG(QV_LOG_NOTICE, "Pause status not changed changed was %d and is %d \n", stats.paused, value);
    else
        stats.paused = static_cast<int16_t>(value);
    // Sent even when the flag did not change. Holding mu is harmless, as signal_new_rows takes no
    // lock.
    if (value <= 0) signal_new_rows();
}

// ---- Link -----------------------------------------------------------------

qvdist_link::qvdist_link(qvdist_engine* owner, const qv_link* block)
    : engine(owner), cfg(block), name(block->name ? block->name : "") {
    for (int j = 0; j < block->nreceivers; ++j) add_receiver(&block->receiver[j]);
}

qvdist_link::~qvdist_link() { qv_capacity_q_destroy_if(&retq, qv_ret_batch_free); }

qvdist_receiver* qvdist_link::add_receiver(const qv_host_cfg* rcv) {
    // Held by pointer, so the address returned stays valid when the vector grows.
    receivers.push_back(std::make_unique<qvdist_receiver>(this, rcv));
    return receivers.back().get();
}

// ---- Engine ---------------------------------------------------------------

qvdist_engine::qvdist_engine(const qv_config* config) : cfg(config) {
    // Skipped links leave no gap: if this host sends only on config links 1 and 2, links[0] stands
    // for link 1.
    for (int i = 0; config && i < config->numlinks; ++i)
        if (qvdist_sends_on(&config->link[i])) links.push_back(std::make_unique<qvdist_link>(this, &config->link[i]));
}

qvdist_engine::~qvdist_engine() = default;

qvdist_receiver* qvdist_engine::find(const char* linkname, const char* rcvname) const {
    if (!cfg || !linkname || !rcvname) return nullptr;
    const qv_link* block = nullptr;
    for (int i = 0; i < cfg->numlinks && !block; ++i)
        if (cfg->link[i].name && strcasecmp(cfg->link[i].name, linkname) == 0) block = &cfg->link[i];
    for (const auto& lnk : links) {
        // Records are matched by block address. An unknown name leaves block null, and a link this
        // host does not send on has no record, so both end in the null return.
        if (lnk->cfg != block) continue;
        qv_host_cfg* found = nullptr;
        // The look-up only reads the link's block.
        if (qv_link_find_receiver(const_cast<qv_link*>(block), rcvname, &found) != 0) return nullptr;
        for (const auto& r : lnk->receivers)
            if (r->cfg == found) return r.get();
    }
    return nullptr;
}

qvdist_receiver::TransitKey qvdist_receiver::transit_key(const qv_row* r) {
    return {r->rowid, std::hash<std::string_view>()(r->filename ? r->filename : "")};
}

// Call this before a worker can get the batch: a release that came first would find no count to
// lower, and the job would then stay counted as moving.
void qvdist_receiver::mark_transit(qv_row* const* rows, int count) {
    std::lock_guard<std::mutex> lock(transit_mu_);
    for (int i = 0; i < count && rows[i]; ++i) {
        transit_.insert(transit_key(rows[i]));
        moving_[rows[i]->jobid]++;
    }
}

void qvdist_receiver::release_transit(qv_row* const* rows, int count) {
    std::lock_guard<std::mutex> lock(transit_mu_);
    for (int i = 0; i < count && rows[i]; ++i) {
        // The mark itself stays in transit_, which has no lock and belongs to the reader; the key
        // only waits here for forget_released.
        released_.push_back(transit_key(rows[i]));
        auto it = moving_.find(rows[i]->jobid);
        // A job's entry goes with its last row: three marked rows and two releases leave 1, and
        // the third release removes the job.
        if (it != moving_.end() && --it->second == 0) moving_.erase(it);
    }
}

void qvdist_receiver::forget_released() {
    std::vector<TransitKey> done;
    {
        std::lock_guard<std::mutex> lock(transit_mu_);
        // The swap keeps the lock short; the erasing below needs none, since it touches only the
        // reader's own set.
        done.swap(released_);
    }
    for (const TransitKey& k : done) transit_.erase(k);
}

bool qvdist_receiver::in_transit(int64_t rowid, const char* path) const {
    // The path must not be null; transit_key hashes a missing filename as "", so pass that for
    // such a row.
    return !transit_.empty() && transit_.count({rowid, std::hash<std::string_view>()(path)}) > 0;
}

size_t qvdist_receiver::transit_marks() const { return transit_.size(); }

uint64_t qvdist_receiver::moving() const {
    std::lock_guard<std::mutex> lock(transit_mu_);
    uint64_t n = 0;
    // Summed from moving_ rather than transit_, which other threads may not read.
    for (const auto& j : moving_) n += j.second;
    return n;
}

std::map<int, uint64_t> qvdist_receiver::moving_by_job() const {
    std::lock_guard<std::mutex> lock(transit_mu_);
    return moving_;
}
