// The sender's half of the windowed delta: for each file of the
// receiver's update list, the window digests, the segment lists of the
// windows that differ and the segments the receiver asks for.

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "core/qv_cbuf.h"
#include "core/qv_digest.h"
#include "core/qv_fhandle.h"
#include "core/qv_log.h"
#include "core/qv_util.h"
#include "transport/qv_conn.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"
#include "transport/qv_updates_internal.h"

using namespace qv_updates_impl;

namespace {

// The digest set a file's windows are taken from: the caller's, moved onto
// `fd`, or a new one of our own.
int use_digests(qv_wdigest* given, int fd, const char* path, int what, WdigestPtr* own, qv_wdigest** wd) {
    if (given) {
        *wd = given;
        return qv_wdigest_attach(given, fd) < 0 ? -1 : 0;
    }
    own->reset(qv_wdigest_new(fd, path, qv_seg_size(), what));
    *wd = own->get();
    return *wd ? 0 : -1;
}

// Sends `list` as the 91 of a window of `nseg` segments; a list that could
// not be built (null) or does not hold them is replaced by the abandon
// message. 0, -1 when the send failed, QV_UPDATE_ABANDONED.
int send_hash_list(qv_conn* h, const qv_flist* list, uint32_t nseg, uint64_t start, uint64_t end) {
    if (!list || (uint32_t)list->count != nseg) {
        QV_LOG(QV_LOG_ERROR, "Segment digests of %lld-%lld could not be built (%d of %u)\n", (long long)start,
               (long long)end, list ? list->count : 0, nseg);
        return send_message(h, QV_MSG_CHUNK_HASHES, nullptr, 0, 0, 1, 0) == 0 ? QV_UPDATE_ABANDONED : -1;
    }
    std::vector<unsigned char> body(4 + (size_t)nseg * QV_CHUNK_HASH_ENTRY);
    unsigned char* p = qv_put_u32(body.data(), nseg);
    for (int32_t i = 0; i < list->count; i++) {
        const qv_chunkinfo& c = list->segs[i];
        if (!(p = qv_put_u64(p, c.offset)) || !(p = qv_put_u64(p, c.len))) return -1;
        p = qv_put_raw(p, c.sha1, QV_SHA1_LEN);
    }
    return send_message(h, QV_MSG_CHUNK_HASHES, body.data(), (uint32_t)body.size(), 0, 0, 0) == 0 ? 0 : -1;
}

}  // namespace

// ---- Sender side -------------------------------------------------------

int qv_sync_send_hash_header(qv_conn* h, uint32_t fid, uint32_t* nseg, uint64_t start, uint64_t end,
                             const unsigned char* digest, int dlen, int more, uint32_t error) {
    QV_ASSERT(dlen == QV_DIGEST_FIELD, "digest length");
    uint32_t segsize = qv_seg_size();
    unsigned char body[QV_WINDOW_HASH_BODY];
    unsigned char* p = qv_put_u32(body, fid);
    p = qv_put_u32(p, segsize);
    if (!(p = qv_put_u64(p, start)) || !(p = qv_put_u64(p, end))) return -1;
    qv_put_raw(p, digest, QV_DIGEST_FIELD);
    if (nseg) *nseg = seg_count(start, end, segsize);
    QV_LOG(QV_LOG_SYNC, "Sending hash header info: fid = %ld cksz=%ld startofs=%lld endofs=%lld\n", (long)fid,
           (long)segsize, (long long)start, (long long)end);
    return send_message(h, QV_MSG_WINDOW_HASH, body, sizeof body, more, error, 0);
}

int qv_sync_send_chunk_hashes(qv_conn* h, int direction, uint32_t nseg, int fd, uint64_t start, uint64_t end) {
    Flist list;
    bool built = qv_flist_build_fd(fd, direction, qv_seg_size(), start, end, &list.l) == 0;
    return send_hash_list(h, built ? &list.l : nullptr, nseg, start, end);
}

int qv_sync_get_dirty_segments(qv_conn* h, uint32_t fid, uint32_t nseg, uint64_t start, uint64_t end, qv_flist* list) {
    qv_flist_init(list);
    qv_pmsg* raw = nullptr;
    if (qv_recv_pmsg_timed(h, &raw, qv_conn_timeout(h)) != 0 || !raw) {
        QV_LOG(QV_LOG_ERROR, "Error getting remote data\n");
        return -1;
    }
    qv_pmsg_ptr m(raw);
    if (m->msg != QV_MSG_SEGMENTS || m->error != 0 || m->data_len < 8) {
        QV_LOG(QV_LOG_ERROR, "Expected a segment request but got msg %d error %u length %u\n", m->msg, m->error,
               m->data_len);
        return -1;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m->data);
    const unsigned char* e = p + m->data_len;
    uint32_t hisfid = 0, count = 0;
    p = qv_get_u32(p, e, &hisfid);
    p = qv_get_u32(p, e, &count);
    QV_LOG(QV_LOG_SYNC, "%ld dirty segment(s) for fid %ld need(s) updates\n", (long)count, (long)hisfid);
    if (hisfid != fid) {
        QV_LOG(QV_LOG_ERROR, "hisfid=%ld fid=%ld\n", (long)hisfid, (long)fid);
        return -1;
    }
    // Ranges come in order, apart, and inside the window: overlapping ones
    // would have every byte of the window sent many times over.
    uint32_t most = nseg > 0 ? nseg : 1;
    if (count > most || (size_t)(e - p) / QV_SEGMENT_RANGE < count) {
        QV_LOG(QV_LOG_ERROR, "Segment request of %lu ranges refused (window holds %lu, %u bytes)\n",
               (unsigned long)count, (unsigned long)most, m->data_len);
        return -1;
    }
    uint64_t from = start;  // where the next range may begin
    for (uint32_t i = 0; i < count; i++) {
        qv_chunkinfo c{};
        p = qv_get_u64(p, e, &c.offset);
        p = qv_get_u64(p, e, &c.len);
        if (c.offset < from || c.offset > end || c.len > end - c.offset) {
            QV_LOG(QV_LOG_ERROR, "Requested range %llu+%llu overlaps another or lies outside the window %llu-%llu\n",
                   (unsigned long long)c.offset, (unsigned long long)c.len, (unsigned long long)start,
                   (unsigned long long)end);
            qv_flist_free(list);
            return -1;
        }
        c.local_offset = c.offset;
        from = c.offset + c.len;
        if (c.len > 0 && qv_flist_append(list, &c) != 0) {
            qv_flist_free(list);
            return -1;
        }
    }
    return 0;
}

int qv_sync_send_segments(qv_conn* h, const char* path, int fd, uint32_t fid, qv_flist* list, uint64_t* sent, int rate,
                          const struct stat* stamp) {
    uint32_t n = (uint32_t)list->count;
    const uint32_t room = ((n < 16 ? n : 16) + 1) * QV_SEGMENT_UNIT - 2;
    qv_pmsg_ptr m(qv_pmsg_new(QV_MSG_SEGMENTS, 0, 0, nullptr, room));
    if (!m) return -1;
    unsigned char* buf = reinterpret_cast<unsigned char*>(m->data);
    qv_put_u32(buf, fid);
    uint32_t pos = 4;
    uint64_t total = 0;
    auto flush = [&](int more) {
        m->data_len = pos;
        m->udata_len = pos;
        m->total_len = pos + QV_PMSG_HDR_SIZE;
        m->more = (uint16_t)more;
        m->error = 0;
        int rc = qv_send_pmsg_ex(h, m.get(), rate);
        QV_LOG(QV_LOG_SYNC, "gSent datalen %ld ret = %d\n", (long)pos, rc);
        pos = 4;
        return rc;
    };
    for (uint32_t i = 0; i < n; i++) {
        uint64_t off = list->segs[i].offset;
        uint64_t remaining = list->segs[i].len;
        while (remaining > 0) {
            if (room - pos <= QV_SEGMENT_PIECE_RESERVE && flush(1) != 0) return -1;
            uint64_t piece = room - pos - QV_SEGMENT_PIECE_RESERVE;
            if (piece > remaining) piece = remaining;
            unsigned char* p = qv_put_u64(buf + pos, off);
            p = qv_put_u64(p, piece);
            int eof = 0;
            if (qv_read_at(&p, (int64_t)off, (long)piece, fd, &eof) != (long)piece) {
                QV_LOG(QV_LOG_ERROR, "Short read of %llu bytes at %llu from %s\n", (unsigned long long)piece,
                       (unsigned long long)off, path);
                return send_message(h, QV_MSG_SEGMENTS, buf, 4, 0, 1, rate) == 0 ? QV_UPDATE_ABANDONED : -1;
            }
            QV_LOG(QV_LOG_SYNC, "Packed %ld bytes for offset: %lld\n", (long)piece, (long long)off);
            pos += (uint32_t)(2 * 8 + piece);
            off += piece;
            remaining -= piece;
            total += piece;
        }
    }
    // Every byte is read: a file that changed meanwhile would be
    // installed torn, so it is given up in place of the last message.
    struct stat now;
    if (stamp && (fstat(fd, &now) != 0 || !same_stamp(now, *stamp))) {
        QV_LOG(QV_LOG_ERROR, "%s changed while its segments were read; not updated\n", path);
        return send_message(h, QV_MSG_SEGMENTS, buf, 4, 0, 1, rate) == 0 ? QV_UPDATE_ABANDONED : -1;
    }
    if (flush(0) != 0) {
        QV_LOG(QV_LOG_ERROR, "Failed to send segments of %s\n", path);
        return -1;
    }
    if (sent) *sent += total;
    QV_LOG(QV_LOG_SYNC, "sent %lld from %s\n", (long long)total, path);
    return 0;
}

int qv_updates_send_file(qv_conn* h, const char* path, int fd, uint32_t fid, const struct stat* listed,
                         uint64_t his_size, int strategy, uint64_t* sent, int rate) {
    return qv_updates_send_file_ex(h, path, fd, fid, listed, his_size, strategy, sent, rate, nullptr);
}

namespace {

// Windows whose digests may be on their way to the receiver before its
// answer to the first of them is read (the answers are read as they come).
constexpr size_t kWindowsAhead = 64;

// One window of the file being sent.
struct SentWindow {
    uint64_t start = 0, end = 0;
    uint32_t nseg = 0;
    int answer = 0;  // the receiver's: QV_MSG_WINDOW_SAME, QV_MSG_WINDOW_HASH or QV_MSG_SEGMENTS
};

// Sends the 92 of window `w` with its digest of `kind` (the candidate
// parts), after checking that the file is still the one listed: 0, QV_UPDATE_ABANDONED when it is not (the abandon went
// in its place), -1 when the send failed.
int announce_window(qv_conn* h, const char* path, int fd, uint32_t fid, const struct stat* listed,
                    const struct stat& st, uint64_t his_size, qv_wdigest* wd, int kind, SentWindow* w) {
    const uint64_t size = (uint64_t)listed->st_size;
    const int more = w->end < size;
    unsigned char digest[QV_DIGEST_FIELD];
    fill_digest(digest, "source");
    // The receiver sized its expectations from the listed stat, and a
    // file that changes under the last window would be delivered torn:
    // either way the file is given up in step with the receiver.
    bool changed = his_size >= w->end &&
                   qv_wdigest_window(wd, w->start, w->end, qv_seg_size(), kind, digest, nullptr, nullptr) != 0;
    // After the window's digest was read: when the receiver finds it
    // unchanged, nothing more is read before the file is installed.
    struct stat now;
    if (!changed && (w->start == 0 || !more))
        changed = fstat(fd, &now) != 0 || !same_content_stamp(now, *listed) || !same_stamp(now, st);
    if (changed) {
        QV_LOG(QV_LOG_ERROR, "%s changed or could not be read while being sent; not updated\n", path);
        return qv_sync_send_hash_header(h, fid, nullptr, w->start, w->end, digest, QV_DIGEST_FIELD, 0, 1) == 0
                   ? QV_UPDATE_ABANDONED
                   : -1;
    }
    return qv_sync_send_hash_header(h, fid, &w->nseg, w->start, w->end, digest, QV_DIGEST_FIELD, more, 0) == 0 ? 0 : -1;
}

// Reads the receiver's answer to a window's 92 into w->answer. 0 or -1.
int read_answer(qv_conn* h, SentWindow* w) {
    qv_pmsg* raw = nullptr;
    if (qv_recv_pmsg_timed(h, &raw, qv_conn_timeout(h)) != 0 || !raw || raw->error != 0) {
        QV_LOG(QV_LOG_ERROR, "Error getting remote data\n");
        qv_pmsg_free(&raw);
        return -1;
    }
    qv_pmsg_ptr answer(raw);
    if (answer->msg != QV_MSG_WINDOW_SAME && answer->msg != QV_MSG_WINDOW_HASH && answer->msg != QV_MSG_SEGMENTS) {
        QV_LOG(QV_LOG_ERROR, "received unexpected message: %d\n", answer->msg);
        return -1;
    }
    w->answer = answer->msg;
    return 0;
}

// The rest of a window the receiver did not find unchanged: its segment
// lists when asked for, then the segments it requests. `stamp`: see
// qv_sync_send_segments.
int finish_window(qv_conn* h, const char* path, int fd, uint32_t fid, qv_wdigest* wd, int strategy, const SentWindow& w,
                  uint64_t* sent, int rate, const struct stat* stamp) {
    if (w.answer == QV_MSG_WINDOW_HASH) {
        Flist fwd, bwd;
        bool built =
            qv_wdigest_window(wd, w.start, w.end, qv_seg_size(), lists_for(strategy), nullptr, &fwd.l, &bwd.l) == 0;
        int rc = send_hash_list(h, built ? &fwd.l : nullptr, w.nseg, w.start, w.end);
        if (rc == 0 && strategy == QV_BACKWARD) rc = send_hash_list(h, &bwd.l, w.nseg, w.start, w.end);
        if (rc != 0) return rc;
    }
    Flist request;
    if (qv_sync_get_dirty_segments(h, fid, w.nseg, w.start, w.end, &request.l) != 0) return -1;
    if (request.l.count == 0) return 0;
    return qv_sync_send_segments(h, path, fd, fid, &request.l, sent, rate, stamp);
}

}  // namespace

int qv_updates_send_file_ex(qv_conn* h, const char* path, int fd, uint32_t fid, const struct stat* listed,
                            uint64_t his_size, int strategy, uint64_t* sent, int rate, qv_wdigest* digests) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        QV_LOG_ERRNO(path);
        return -1;
    }
    WdigestPtr own;
    qv_wdigest* wd = nullptr;
    const int kind = qv_updates_candidate_parts(qv_updates_windows_ahead(h));
    if (use_digests(digests, fd, path, kind, &own, &wd) != 0) return -1;
    // The receiver walks the windows of the size it was listed with.
    const uint64_t size = (uint64_t)listed->st_size;
    if (size == 0) return same_content_stamp(st, *listed) ? 0 : QV_UPDATE_ABANDONED;
    if (!qv_updates_windows_ahead(h)) {
        // One window at a time: its digest, the answer, and what follows it.
        for (uint64_t start = 0; start < size;) {
            SentWindow w;
            w.start = start;
            w.end = window_end(start, size);
            int rc = announce_window(h, path, fd, fid, listed, st, his_size, wd, kind, &w);
            if (rc != 0) return rc;
            if (read_answer(h, &w) != 0) return -1;
            if (w.answer != QV_MSG_WINDOW_SAME) {
                rc = finish_window(h, path, fd, fid, wd, strategy, w, sent, rate, w.end < size ? nullptr : &st);
                if (rc != 0) return rc;
            }
            start = w.end;
        }
        return 0;
    }
    // Every window's digest goes out without waiting for the answers, which
    // are read as they come; then the windows that differ, in order.
    std::vector<SentWindow> windows;
    size_t answered = 0;
    for (uint64_t start = 0; start < size; start = windows.back().end) {
        windows.emplace_back();
        SentWindow& w = windows.back();
        w.start = start;
        w.end = window_end(start, size);
        int rc = announce_window(h, path, fd, fid, listed, st, his_size, wd, kind, &w);
        if (rc == QV_UPDATE_ABANDONED) {
            // The receiver answered every window before this one.
            windows.pop_back();
            while (answered < windows.size())
                if (read_answer(h, &windows[answered++]) != 0) return -1;
        }
        if (rc != 0) return rc;
        if (windows.size() - answered >= kWindowsAhead && read_answer(h, &windows[answered++]) != 0) return -1;
    }
    while (answered < windows.size())
        if (read_answer(h, &windows[answered++]) != 0) return -1;
    // Bytes read from here on come after every window's check: each read
    // is checked against the file as it was first looked at.
    for (const SentWindow& w : windows) {
        if (w.answer == QV_MSG_WINDOW_SAME) continue;
        int rc = finish_window(h, path, fd, fid, wd, strategy, w, sent, rate, &st);
        if (rc != 0) return rc;
    }
    return 0;
}
