// The receiver's exchange of the windowed delta: the strategy, then for
// each file of the update list its windows, their segment lists and the
// segments fetched into the output (qv_updates_output.cpp).

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/qv_cbuf.h"
#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_fhandle.h"
#include "core/qv_log.h"
#include "core/qv_posixmeta.h"
#include "core/qv_util.h"
#include "transport/qv_conn.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sql.h"
#include "transport/qv_transmsg.h"
#include "transport/qv_updates_internal.h"

using namespace qv_updates_impl;

// ---- Receiver side -----------------------------------------------------

int qv_updates_get_strategy(qv_conn* h, int* strategy, bool* ahead) {
    qv_pmsg* raw = nullptr;
    if (qv_recv_pmsg_timed(h, &raw, qv_conn_timeout(h)) != 0 || !raw || raw->error != 0 ||
        raw->msg != QV_MSG_STRATEGY || raw->data_len == 0) {
        QV_LOG(QV_LOG_ERROR, "Fatal error: version mismatch strategy\n");
        qv_pmsg_free(&raw);
        return -1;
    }
    qv_pmsg_ptr m(raw);
    // The text must end inside the body; the framing adds zero bytes after
    // the data, which do not count.
    if (memchr(m->data, 0, m->data_len) == nullptr || m->data[0] == 0) {
        QV_LOG(QV_LOG_ERROR, "Fatal error: version mismatch strategy value\n");
        return -1;
    }
    // Only a POSIX sender sends window digests ahead: from any other peer
    // the flag means nothing.
    if (ahead) *ahead = m->more != 0 && m->sender_os == QV_OS_POSIX;
    if (strcmp(m->data, "1000") == 0) {
        *strategy = QV_FORWARD;
    } else if (strcmp(m->data, "2000") == 0) {
        *strategy = QV_BACKWARD;
    } else {
        QV_LOG(QV_LOG_ERROR, "Fatal error: invalid strategy value\n");
        return -1;
    }
    return 0;
}

int qv_updates_get_window_hash(qv_conn* h, qv_pmsg** msg, uint32_t* fid, uint32_t* segsize, uint64_t* start,
                               uint64_t* end, unsigned char* digest, int dlen) {
    QV_ASSERT(dlen == QV_DIGEST_FIELD, "digest length");
    *msg = nullptr;
    if (qv_recv_pmsg_timed(h, msg, qv_conn_timeout(h)) != 0 || !*msg) {
        QV_LOG(QV_LOG_ERROR, "Error getting the window digest\n");
        return -1;
    }
    const qv_pmsg* m = *msg;
    if (m->msg != QV_MSG_WINDOW_HASH) {
        QV_LOG(QV_LOG_ERROR, "Expecting msg %d but got %d instead\n", QV_MSG_WINDOW_HASH, m->msg);
        return -1;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m->data);
    const unsigned char* e = p + m->data_len;
    if (m->data_len < QV_WINDOW_HASH_BODY) {
        // An abandon may come without a body; its fid is then unknown.
        if (m->error != 0 && m->data_len < 4) return 1;
        QV_LOG(QV_LOG_ERROR, "Window digest of %u bytes, expected %d\n", m->data_len, QV_WINDOW_HASH_BODY);
        return -1;
    }
    p = qv_get_u32(p, e, fid);
    p = qv_get_u32(p, e, segsize);
    p = qv_get_u64(p, e, start);
    p = qv_get_u64(p, e, end);
    qv_get_raw(p, e, digest, QV_DIGEST_FIELD);
    if (m->error != 0) return 1;
    if (*end < *start || *end - *start > QV_UPDATE_WINDOW) {
        QV_LOG(QV_LOG_ERROR, "Bad fid %lu offsets: start=%lldend=%lld\n", (unsigned long)*fid, (long long)*start,
               (long long)*end);
        return -1;
    }
    if (*segsize < QV_FLIST_MIN_SEG || *segsize > QV_UPDATE_WINDOW) {
        QV_LOG(QV_LOG_ERROR, "Segment size %lu refused\n", (unsigned long)*segsize);
        return -1;
    }
    return 0;
}

namespace {

// Where segment i of [start, end) cut in `direction` lies: forward cuts
// start at the window start and end with the short segment, backward cuts
// begin with it so that every later boundary is aligned to the window end.
void expected_segment(int direction, uint64_t start, uint64_t end, uint64_t segsize, uint32_t i, uint64_t* off,
                      uint64_t* len) {
    const uint64_t first = direction == QV_BACKWARD && (end - start) % segsize ? (end - start) % segsize : segsize;
    *off = i == 0 ? start : start + first + (uint64_t)(i - 1) * segsize;
    *len = std::min<uint64_t>(i == 0 ? first : segsize, end - *off);
}

}  // namespace

int qv_sync_get_hashinfo(qv_conn* h, uint32_t fid, int direction, uint32_t segsize, uint64_t start, uint64_t end,
                         qv_flist* list) {
    qv_flist_init(list);
    qv_pmsg* raw = nullptr;
    if (qv_recv_pmsg_timed(h, &raw, 10 * qv_conn_timeout(h)) != 0 || !raw) {
        QV_LOG(QV_LOG_ERROR, "Error getting remotesgh ofs %.0lf\n", (double)start);
        return -1;
    }
    qv_pmsg_ptr m(raw);
    if (m->error != 0 && (m->msg == QV_MSG_CHUNK_HASHES || m->msg == QV_MSG_SEGMENTS)) return 1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m->data);
    const unsigned char* e = p + m->data_len;
    uint32_t count = 0;
    uint32_t expect = seg_count(start, end, segsize);
    if (m->msg != QV_MSG_CHUNK_HASHES || m->error != 0 || !(p = qv_get_u32(p, e, &count)) || count != expect ||
        (size_t)(e - p) / QV_CHUNK_HASH_ENTRY < count) {
        QV_LOG(QV_LOG_ERROR, "Error getting remotesgh ofs %.0lf: msg %d, %lu of %lu segments\n", (double)start, m->msg,
               (unsigned long)count, (unsigned long)expect);
        return -1;
    }
    list->fid = (int32_t)fid;
    list->start_offset = start;
    list->end_offset = end;
    list->seg_size = segsize;
    for (uint32_t i = 0; i < count; i++) {
        qv_chunkinfo c{};
        p = qv_get_u64(p, e, &c.offset);
        p = qv_get_u64(p, e, &c.len);
        p = qv_get_raw(p, e, c.sha1, QV_SHA1_LEN);
        c.local_offset = c.offset;
        // The list must cut the window exactly as the strategy says: a
        // segment named twice, or one out of place, would leave part of the
        // window that nothing fills.
        uint64_t off = 0, len = 0;
        expected_segment(direction, start, end, segsize, i, &off, &len);
        if (c.offset != off || c.len != len || qv_flist_append(list, &c) != 0) {
            QV_LOG(QV_LOG_ERROR, "Error getting remotesgh ofs %.0lf: segment %lu refused\n", (double)start,
                   (unsigned long)i);
            qv_flist_free(list);
            return -1;
        }
    }
    return 0;
}

namespace {

// Requested ranges and the bytes of them still to arrive, in order.
struct Expect {
    std::vector<qv_chunkinfo> ranges;
    size_t at = 0;
    uint64_t done = 0;  // bytes of ranges[at] received
};

// Reads segment data messages until one has `more` 0. Each piece must be
// the next bytes of what was requested. 0, 1 when the sender abandoned the
// file, -1 otherwise.
int qv_sync_receive_segments(qv_conn* h, int outfd, uint32_t fid, qv_row* row, Expect* want) {
    uint64_t total = 0;
    for (;;) {
        qv_pmsg* raw = nullptr;
        if (qv_recv_pmsg_timed(h, &raw, qv_conn_timeout(h)) != 0 || !raw) return -1;
        qv_pmsg_ptr m(raw);
        if (m->error != 0 && (m->msg == QV_MSG_SEGMENTS || m->msg == QV_MSG_CHUNK_HASHES)) return 1;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(m->data);
        const unsigned char* e = p + m->data_len;
        uint32_t hisfid = 0;
        if (m->msg != QV_MSG_SEGMENTS || m->error != 0 || !(p = qv_get_u32(p, e, &hisfid)) || hisfid != fid) {
            QV_LOG(QV_LOG_ERROR, "Expected segment data for fid %lu but got msg %d error %u fid %lu\n",
                   (unsigned long)fid, m->msg, m->error, (unsigned long)hisfid);
            return -1;
        }
        while (p < e) {
            uint64_t off = 0, len = 0;
            if (!(p = qv_get_u64(p, e, &off)) || !(p = qv_get_u64(p, e, &len)) || len > (uint64_t)(e - p)) {
                QV_LOG(QV_LOG_ERROR, "Segment data for fid %lu run past their message\n", (unsigned long)fid);
                return -1;
            }
            if (want->at >= want->ranges.size() || len == 0 || off != want->ranges[want->at].offset + want->done ||
                len > want->ranges[want->at].len - want->done) {
                QV_LOG(QV_LOG_ERROR, "Fatal error fid = %ld offset changed offset=%lld len=%ld\n", (long)fid,
                       (long long)off, (long)len);
                return -1;
            }
            if (qv_write_at(p, (int64_t)off, (long)len, outfd) != (long)len) {
                QV_LOG_ERRNO("segment write");
                return -1;
            }
            p += len;
            total += len;
            row->nbytes += len;
            want->done += len;
            if (want->done == want->ranges[want->at].len) {
                want->at++;
                want->done = 0;
            }
            QV_LOG(QV_LOG_SYNC, "total=%lld Updated %ld bytes at offset %lld for %s\n", (long long)total, (long)len,
                   (long long)off, row->filename);
        }
        if (m->more == 0) break;
    }
    if (want->at != want->ranges.size()) {
        QV_LOG(QV_LOG_ERROR, "Segment data for fid %lu ended %llu bytes short\n", (unsigned long)fid,
               (unsigned long long)(want->at < want->ranges.size() ? want->ranges[want->at].len - want->done : 0));
        return -1;
    }
    QV_LOG(QV_LOG_SYNC, "Updated %lld bytes for %s\n", (long long)total, row->filename);
    return 0;
}

// Sends the request for the ranges of `list` (coalesced, non-empty ones)
// and receives their data when there are any. 0, 1 (abandoned) or -1.
int qv_sync_request_segments(qv_conn* h, int outfd, uint32_t fid, qv_flist* list, qv_row* row) {
    Expect want;
    for (int32_t i = 0; i < list->count; i++)
        if (list->segs[i].len > 0) want.ranges.push_back(list->segs[i]);
    std::vector<unsigned char> body(8 + want.ranges.size() * QV_SEGMENT_RANGE);
    unsigned char* p = qv_put_u32(body.data(), fid);
    p = qv_put_u32(p, (uint32_t)want.ranges.size());
    for (const qv_chunkinfo& c : want.ranges) {
        if (!(p = qv_put_u64(p, c.offset)) || !(p = qv_put_u64(p, c.len))) return -1;
    }
    QV_LOG(QV_LOG_SYNC, "Requesting remote count of %ld for fid%ld\n", (long)want.ranges.size(), (long)fid);
    if (send_message(h, QV_MSG_SEGMENTS, body.data(), (uint32_t)body.size(), 0, 0, 0) != 0) return -1;
    if (want.ranges.empty()) return 0;
    int rc = qv_sync_receive_segments(h, outfd, fid, row, &want);
    if (rc < 0) {
        QV_LOG(QV_LOG_ERROR, "An error occurred while getting remote count of %ld ret=%d\n", (long)want.ranges.size(),
               rc);
    }
    return rc;
}

// Whole-window request after an empty 96.
int qv_sync_request_range(qv_conn* h, int outfd, uint32_t fid, uint64_t start, uint64_t len, qv_row* row) {
    Flist one;
    qv_chunkinfo c{};
    c.offset = c.local_offset = start;
    c.len = len;
    if (qv_flist_append(&one.l, &c) != 0) return -1;
    QV_LOG(QV_LOG_SYNC, "Requesting %ld bytes for ofs=%lld\n", (long)len, (long long)start);
    int rc = qv_sync_request_segments(h, outfd, fid, &one.l, row);
    if (rc < 0) QV_LOG(QV_LOG_ERROR, "Error getting ofs %.0lf\n", (double)start);
    return rc;
}

// One window of a file whose digest differs, once the sender was asked for
// its segment lists: the segment exchange. 0, 1 (abandoned by the sender)
// or -1.
int update_window(qv_conn* h, uint32_t fid, qv_row* row, int strategy, uint32_t segsize, uint64_t start, uint64_t end,
                  qv_wdigest* wd, Output* out) {
    bool failed = false;
    Flist mine_fwd, mine_bwd, his_fwd, his_bwd, remote, fromlocal;
    if (qv_wdigest_window(wd, start, end, segsize, lists_for(strategy), nullptr, &mine_fwd.l, &mine_bwd.l) != 0) {
        QV_LOG(QV_LOG_ERROR, "Error getting fwd ofs %.0lf\n", (double)start);
        failed = true;
    }
    int rc = qv_sync_get_hashinfo(h, fid, QV_FORWARD, segsize, start, end, &his_fwd.l);
    if (rc == 0 && strategy == QV_BACKWARD)
        rc = qv_sync_get_hashinfo(h, fid, QV_BACKWARD, segsize, start, end, &his_bwd.l);
    if (rc != 0) return rc;

    if (!failed && (his_fwd.l.count > 0 || mine_fwd.l.count > 0)) {
        if (qv_flist_diff(&his_fwd.l, &mine_fwd.l, &remote.l, &fromlocal.l) != 0) failed = true;
        double ur = his_fwd.l.count > 0 ? fromlocal.l.count * 100.0 / his_fwd.l.count : 0.0;
        QV_LOG(QV_LOG_SYNC,
               "startofs=%lld endofs=%lld fwd(ur=%6.2f): remotesegs=%4d fromlocal: %4d cache: %4d remote: %4d \n",
               (long long)start, (long long)end, ur, his_fwd.l.count, fromlocal.l.count, 0, remote.l.count);
        if (!failed && strategy == QV_BACKWARD && ur < QV_REUSE_THRESHOLD && remote.l.count > 0) {
            if (qv_flist_diff(&his_bwd.l, &mine_bwd.l, &remote.l, &fromlocal.l) != 0) failed = true;
            ur = his_bwd.l.count > 0 ? fromlocal.l.count * 100.0 / his_bwd.l.count : 0.0;
            QV_LOG(QV_LOG_SYNC,
                   "startofs=%lld endofs=%lld bak(ur=%6.2f): remotesegs=%4d fromlocal: %4d cache: %4d remote: %4d\n",
                   (long long)start, (long long)end, ur, his_bwd.l.count, fromlocal.l.count, 0, remote.l.count);
        }
    }
    if (!failed && (remote.l.count > 0 || fromlocal.l.count > 0)) {
        if (out->open() != 0) {
            failed = true;
        } else if (out->copy_later(&fromlocal.l) != 0) {
            failed = true;
        }
    }
    // The request goes out in every case, so that the sender stays in step;
    // after a failure it asks for nothing.
    Flist wanted;
    if (failed) qv_flist_free(&remote.l);
    qv_flist_coalesce_src(&remote.l, &wanted.l);
    rc = qv_sync_request_segments(h, out->fd, fid, &wanted.l, row);
    if (failed) return -1;
    return rc;
}

// Starts the rebuilt file's MD5 once an output is needed. The output begins
// with the windows that matched, copied from the file the digests were
// taken of: its MD5 goes on from the state the scan of that file reached
// there. 0 or -1.
int start_hash(qv_wdigest* wd, uint64_t same_until, Output* out) {
    if (out->hashing()) return 0;
    uint64_t from = 0;
    qv_md5_ctx* state = nullptr;
    if (qv_wdigest_md5_prefix(wd, same_until, &from, &state) != 0) return -1;
    return out->hash_from(from, state);
}

void set_all_status(qv_row** rows, uint32_t maxf, int value) {
    for (uint32_t i = 0; i < maxf; i++)
        if (rows[i]) rows[i]->status = value;
}

// A window of the file being updated and the answer to the sender's
// digest of it: QV_MSG_WINDOW_SAME (kept), QV_MSG_WINDOW_HASH (its segment
// lists asked for) or QV_MSG_SEGMENTS (fetched whole: the local file ends
// before it).
struct Window {
    uint64_t start = 0, end = 0;
    uint32_t segsize = 0;
    int answer = 0;
};

// One file of the update list. 0; 1 when the file was not delivered but
// the peers are still in step (the sender gave it up, or the result is not
// the file it announced); -1 when the exchange broke. A rebuilt file that
// was checked against the announced digest and installed gets it in
// `record`, when given.
int update_file(qv_conn* h, uint32_t fid, qv_row* row, int strategy, bool ahead, int storefd, const char* storepath,
                qv_update_prep* prep, qv_received_digest* record) {
    const struct stat* his = reinterpret_cast<const struct stat*>(row->payload1);
    const struct stat* local = reinterpret_cast<const struct stat*>(row->payload2);
    const char* path = row->filename;
    const uint64_t size = (uint64_t)his->st_size;
    Target target;
    if (target.open(storefd, storepath, path) != 0) return -1;
    WdigestPtr own;
    const int kind = qv_updates_candidate_parts(ahead);
    qv_wdigest* wd = prep ? prep->digests : nullptr;
    int changed = 0;
    if (wd) {
        if ((changed = qv_wdigest_attach(wd, target.local)) < 0) return -1;
    } else {
        own.reset(qv_wdigest_new(target.local, path, qv_seg_size(), kind));
        if (!(wd = own.get())) return -1;
    }
    Output out(&target);
    // The copy made with the candidate's MD5 holds the bytes its digests
    // were taken from: it serves only while the file is still that one.
    if (prep && prep->fd >= 0 && (changed != 0 || out.adopt(prep) != 0)) drop_prefill(prep);
    // The file the sender's digest was announced for is the only result
    // that counts: a rebuilt file of other content, or a current file left
    // as it is while the sender's differs, is not delivered.
    const char* announced = row->hismd5 && *row->hismd5 ? row->hismd5 : nullptr;
    uint64_t written = 0;     // the output up to here has been asked to go to disk
    uint64_t same_until = 0;  // every window before it matched the sender's
    Flist kept;
    kept.l.fid = (int32_t)fid;
    // The sender's digest of a window, compared with ours, and the answer.
    auto answer = [&](Window* w) {
        if (target.unchanged(local) != 0) return -1;
        if (out.fd >= 0 && out.copy_failed()) return -1;
        const uint64_t lsize = (uint64_t)local->st_size;
        unsigned char mine[QV_DIGEST_FIELD];
        fill_digest(mine, "receiver");
        bool computed = false;
        if (lsize >= w->end) {
            if (qv_wdigest_window(wd, w->start, w->end, 0, kind, mine, nullptr, nullptr) != 0) return -1;
            computed = true;
        }
        qv_pmsg* raw = nullptr;
        uint32_t hisfid = 0;
        uint64_t hstart = 0, hend = 0;
        unsigned char theirs[QV_DIGEST_FIELD];
        int rc = qv_updates_get_window_hash(h, &raw, &hisfid, &w->segsize, &hstart, &hend, theirs, QV_DIGEST_FIELD);
        qv_pmsg_ptr m(raw);
        if (rc == 1 && (m->data_len < 4 || hisfid == fid)) return 1;
        if (rc != 0) return -1;
        if (hisfid != fid) {
            QV_LOG(QV_LOG_ERROR, "Bad hisfid %lu update\n", (unsigned long)hisfid);
            return -1;
        }
        if (hstart != w->start || hend != w->end) {
            QV_LOG(QV_LOG_ERROR, "Remote may be busy changing %s: window %lld-%lld, expected %lld-%lld\n", path,
                   (long long)hstart, (long long)hend, (long long)w->start, (long long)w->end);
            return -1;
        }
        if (computed && memcmp(mine, theirs, QV_MD5_LEN) == 0)
            w->answer = QV_MSG_WINDOW_SAME;
        else
            w->answer = lsize >= w->start ? QV_MSG_WINDOW_HASH : QV_MSG_SEGMENTS;
        return send_message(h, w->answer, nullptr, 0, 0, 0, 0) != 0 ? -1 : 0;
    };
    // What follows the answer: the window kept, or its exchange into the
    // output.
    auto finish = [&](const Window& w) {
        if (w.answer == QV_MSG_WINDOW_SAME) {
            QV_LOG(QV_LOG_SYNC, "Skip %s [%lld - %lld]\n", path, (long long)w.start, (long long)w.end);
            qv_chunkinfo c{};
            c.offset = c.local_offset = w.start;
            c.len = w.end - w.start;
            if (qv_flist_append(&kept.l, &c) != 0) return -1;
            if (same_until == w.start) same_until = w.end;
        } else {
            // The file is checked again before it is installed.
            if (w.answer == QV_MSG_WINDOW_HASH) {
                int rc = update_window(h, fid, row, strategy, w.segsize, w.start, w.end, wd, &out);
                if (rc != 0) return rc;
            } else {
                bool opened = out.open() == 0;
                // Asked for in any case to stay in step; a missing output
                // fails the file after the exchange.
                int rc = qv_sync_request_range(h, out.fd, fid, w.start, opened ? w.end - w.start : 0, row);
                if (!opened) return -1;
                if (rc != 0) return rc;
            }
        }
        // Windows that matched are copied as soon as an output is needed.
        if (out.used && kept.l.count > 0) {
            QV_LOG(QV_LOG_SYNC, ">> Updating %ld segments from local\n", (long)kept.l.count);
            if (out.copy_later(&kept.l) != 0) return -1;
        }
        if (out.used) {
            out.write_out_later(written, w.end - written);
            written = w.end;
            if (announced && start_hash(wd, same_until, &out) != 0) return -1;
            out.hash_upto(w.end);
        }
        return 0;
    };
    if (!ahead) {
        for (uint64_t start = 0; start < size;) {
            Window w;
            w.start = start;
            w.end = window_end(start, size);
            int rc = answer(&w);
            if (rc == 0) rc = finish(w);
            if (rc != 0) return rc;
            start = w.end;
        }
    } else {
        // The sender sends every window's digest without waiting: each is
        // answered as it comes, then the windows that differ go on in order.
        std::vector<Window> windows;
        for (uint64_t start = 0; start < size; start = windows.back().end) {
            windows.emplace_back();
            windows.back().start = start;
            windows.back().end = window_end(start, size);
            int rc = answer(&windows.back());
            if (rc != 0) return rc;
        }
        for (const Window& w : windows) {
            int rc = finish(w);
            if (rc != 0) return rc;
        }
    }
    // A local file of another size must be rebuilt even when every window
    // matched: the target is only ever replaced, never resized.
    if (!out.used && (uint64_t)local->st_size == size) {
        if (announced && (!row->mymd5 || strcmp(row->mymd5, announced) != 0)) {
            QV_LOG(QV_LOG_ERROR, "%s: every window matched, but the sender's digest %s is not the file's\n", path,
                   announced);
            return 1;
        }
        return 0;
    }
    if (out.open() != 0) return -1;
    if (kept.l.count > 0) {
        QV_LOG(QV_LOG_SYNC, ">> Updating %ld segments from local\n", (long)kept.l.count);
        if (out.copy_later(&kept.l) != 0) return -1;
    }
    if (announced) {
        if (start_hash(wd, same_until, &out) != 0) return -1;
        out.hash_upto(size);
    }
    int rc = out.settle();
    QV_LOG(QV_LOG_SYNC, "<< Finished updating  from local ret = %d\n", rc);
    if (rc != 0) return -1;
    if (target.unchanged(local) != 0) return -1;
    // The output is synced while its digest is worked out to its end: it
    // replaces the target only once both are done.
    if (out.finish(size) != 0) return -1;
    qv_received_digest checked;
    if (announced) {
        char rebuilt[QV_MD5_HEX_SIZE] = "";
        if (out.hash_result(size, rebuilt, sizeof rebuilt, checked.md5) != 0) return -1;
        if (strcmp(rebuilt, announced) != 0) {
            QV_LOG(QV_LOG_ERROR, "%s rebuilt with digest %s, but the sender announced %s; not installed\n", path,
                   rebuilt, announced);
            return 1;
        }
    }
    // A POSIX peer's ACLs and attributes are the file's before it has its name.
    if (row->posix) qv_posix_meta_apply_fd(out.fd, row->posix, false, path);
    struct stat done {};
    checked.have = announced && fstat(out.fd, &done) == 0 && clock_gettime(CLOCK_REALTIME, &checked.taken) == 0;
    checked.dev = done.st_dev;
    checked.ino = done.st_ino;
    if (out.install() != 0) return -1;
    if (record && checked.have) *record = checked;
    return 0;
}

}  // namespace

int qv_update_files(qv_conn* h, const uint32_t* fids, int nfids, qv_row** rows, uint32_t maxf) {
    return qv_update_files_beneath(h, fids, nfids, rows, maxf, -1, nullptr);
}

int qv_update_files_beneath(qv_conn* h, const uint32_t* fids, int nfids, qv_row** rows, uint32_t maxf, int storefd,
                            const char* storepath) {
    return qv_update_files_ex(h, fids, nfids, rows, maxf, storefd, storepath, nullptr);
}

int qv_update_files_ex(qv_conn* h, const uint32_t* fids, int nfids, qv_row** rows, uint32_t maxf, int storefd,
                       const char* storepath, qv_update_prep* const* preps, qv_received_digests* rebuilt) {
    QV_ASSERT(storefd < 0 || storepath != nullptr, "storepath");
    if (nfids <= 0) return 0;
    int strategy = 0;
    bool ahead = false;
    if (qv_updates_get_strategy(h, &strategy, &ahead) != 0) {
        set_all_status(rows, maxf, -1);
        return -1;
    }
    for (int i = 0; i < nfids; i++) {
        uint32_t fid = fids[i];
        qv_row* row = fid < maxf ? rows[fid] : nullptr;
        if (!row || !row->payload1 || !row->payload2 || !row->filename) {
            QV_LOG(QV_LOG_ERROR, "Update of fid %lu without its file record\n", (unsigned long)fid);
            set_all_status(rows, maxf, -1);
            return -1;
        }
        row->flag = 0;
        qv_update_prep* prep = preps ? preps[fid] : nullptr;
        qv_received_digest* record = rebuilt && fid < rebuilt->size() ? &(*rebuilt)[fid] : nullptr;
        int rc = update_file(h, fid, row, strategy, ahead, storefd, storepath, prep, record);
        // Its digests and the bytes read for them are of no more use: a
        // long list must not keep them all until its end.
        if (prep) {
            qv_wdigest_free(prep->digests);
            prep->digests = nullptr;
        }
        if (rc == 1) {
            QV_LOG(QV_LOG_ERROR, "%s was not updated; the current file is kept\n", row->filename);
            row->status = -1;
            continue;
        }
        if (rc != 0) {
            set_all_status(rows, maxf, -1);
            return -1;
        }
    }
    return 0;
}
