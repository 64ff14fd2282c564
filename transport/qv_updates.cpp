#include "transport/qv_updates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/qv_cbuf.h"
#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_fhandle.h"
#include "core/qv_files.h"
#include "core/qv_flist.h"
#include "core/qv_log.h"
#include "core/qv_util.h"
#include "core/qv_wdigest.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sql.h"
#include "transport/qv_transmsg.h"

struct qv_update_prep {
    qv_wdigest* digests = nullptr;
    int dirfd = -1;       // O_PATH: the directory the temporary file was made in
    char* tmp = nullptr;  // its name there, null once gone or taken over
    dev_t tmp_dev = 0;
    ino_t tmp_ino = 0;
    uint64_t reserved = 0;  // its share of what prepared files may hold
    uint64_t filled = 0;    // bytes of the file copied into it
};

namespace {

// A segment list that frees itself.
struct Flist {
    qv_flist l;
    Flist() { qv_flist_init(&l); }
    ~Flist() { qv_flist_free(&l); }
    Flist(const Flist&) = delete;
    Flist& operator=(const Flist&) = delete;
};

uint64_t window_end(uint64_t start, uint64_t size) {
    return size - start > QV_UPDATE_WINDOW ? start + QV_UPDATE_WINDOW : size;
}

uint32_t seg_count(uint64_t start, uint64_t end, uint64_t segsize) {
    return (uint32_t)((end - start + segsize - 1) / segsize);
}

void fill_digest(unsigned char* field, const char* filler) {
    memset(field, 0, QV_DIGEST_FIELD);
    memcpy(field, filler, strlen(filler));
}

int send_message(qv_sohandle* h, int type, const void* data, uint32_t len, int more, uint32_t error, int rate) {
    qv_pmsg_ptr m(qv_pmsg_new(type, 0, error, data, len));
    if (!m) return -1;
    m->more = (uint16_t)more;
    return qv_send_pmsg_ex(h, m.get(), rate);
}

using WdigestPtr = std::unique_ptr<qv_wdigest, qv_wdigest_deleter>;

// The parts of a window's digests each side needs for a strategy.
int lists_for(int strategy) { return QV_WD_FWD | (strategy == QV_BACKWARD ? QV_WD_BWD : 0); }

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
int send_hash_list(qv_sohandle* h, const qv_flist* list, uint32_t nseg, uint64_t start, uint64_t end) {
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

bool same_content_stamp(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

// ---- Sender side -------------------------------------------------------

int qv_sync_send_hash_header(qv_sohandle* h, uint32_t fid, uint32_t* nseg, uint64_t start, uint64_t end,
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

int qv_sync_send_chunk_hashes(qv_sohandle* h, int direction, uint32_t nseg, int fd, uint64_t start,
                              uint64_t end) {
    Flist list;
    bool built = qv_flist_build_fd(fd, direction, qv_seg_size(), start, end, &list.l) == 0;
    return send_hash_list(h, built ? &list.l : nullptr, nseg, start, end);
}

int qv_sync_get_dirty_segments(qv_sohandle* h, uint32_t fid, uint32_t nseg, uint64_t start, uint64_t end,
                               qv_flist* list) {
    qv_flist_init(list);
    qv_pmsg* raw = nullptr;
    if (qv_recv_pmsg_timed(h, &raw, qv_sohandle_timeout(h)) != 0 || !raw) {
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
    uint32_t most = nseg > 0 ? nseg : 1;
    if (count > most || (size_t)(e - p) / QV_SEGMENT_RANGE < count) {
        QV_LOG(QV_LOG_ERROR, "Segment request of %lu ranges refused (window holds %lu, %u bytes)\n",
               (unsigned long)count, (unsigned long)most, m->data_len);
        return -1;
    }
    for (uint32_t i = 0; i < count; i++) {
        qv_chunkinfo c{};
        p = qv_get_u64(p, e, &c.offset);
        p = qv_get_u64(p, e, &c.len);
        if (c.offset < start || c.offset > end || c.len > end - c.offset) {
            QV_LOG(QV_LOG_ERROR, "Requested range %llu+%llu lies outside the window %llu-%llu\n",
                   (unsigned long long)c.offset, (unsigned long long)c.len, (unsigned long long)start,
                   (unsigned long long)end);
            qv_flist_free(list);
            return -1;
        }
        c.local_offset = c.offset;
        if (c.len > 0 && qv_flist_append(list, &c) != 0) {
            qv_flist_free(list);
            return -1;
        }
    }
    return 0;
}

int qv_sync_send_segments(qv_sohandle* h, const char* path, int fd, uint32_t fid, qv_flist* list, uint64_t* sent,
                          int rate) {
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
    if (flush(0) != 0) {
        QV_LOG(QV_LOG_ERROR, "Failed to send segments of %s\n", path);
        return -1;
    }
    if (sent) *sent += total;
    QV_LOG(QV_LOG_SYNC, "sent %lld from %s\n", (long long)total, path);
    return 0;
}

int qv_updates_send_file(qv_sohandle* h, const char* path, int fd, uint32_t fid, const struct stat* listed,
                         uint64_t his_size, int strategy, uint64_t* sent, int rate) {
    return qv_updates_send_file_ex(h, path, fd, fid, listed, his_size, strategy, sent, rate, nullptr);
}

int qv_updates_send_file_ex(qv_sohandle* h, const char* path, int fd, uint32_t fid, const struct stat* listed,
                            uint64_t his_size, int strategy, uint64_t* sent, int rate, qv_wdigest* digests) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        QV_LOG_ERRNO(path);
        return -1;
    }
    WdigestPtr own;
    qv_wdigest* wd = nullptr;
    if (use_digests(digests, fd, path, QV_WD_MD5 | lists_for(strategy), &own, &wd) != 0) return -1;
    const uint32_t segsize = qv_seg_size();
    // The receiver walks the windows of the size it was listed with.
    const uint64_t size = (uint64_t)listed->st_size;
    if (size == 0) return same_content_stamp(st, *listed) ? 0 : QV_UPDATE_ABANDONED;
    uint64_t start = 0;
    while (start < size) {
        uint64_t end = window_end(start, size);
        int more = end < size;
        unsigned char digest[QV_DIGEST_FIELD];
        fill_digest(digest, "source");
        // The receiver sized its expectations from the listed stat, and a
        // file that changes under the last window would be delivered torn:
        // either way the file is given up in step with the receiver.
        struct stat now;
        bool changed = false;
        if (start == 0 || !more) {
            changed = fstat(fd, &now) != 0 || !same_content_stamp(now, *listed) || !same_content_stamp(now, st);
        }
        if (!changed && his_size >= end &&
            qv_wdigest_window(wd, start, end, segsize, QV_WD_MD5, digest, nullptr, nullptr) != 0)
            changed = true;
        if (changed) {
            QV_LOG(QV_LOG_ERROR, "%s changed or could not be read while being sent; not updated\n", path);
            return qv_sync_send_hash_header(h, fid, nullptr, start, end, digest, QV_DIGEST_FIELD, 0, 1) == 0
                       ? QV_UPDATE_ABANDONED
                       : -1;
        }
        uint32_t nseg = 0;
        if (qv_sync_send_hash_header(h, fid, &nseg, start, end, digest, QV_DIGEST_FIELD, more, 0) != 0) return -1;

        qv_pmsg* raw = nullptr;
        if (qv_recv_pmsg_timed(h, &raw, qv_sohandle_timeout(h)) != 0 || !raw || raw->error != 0) {
            QV_LOG(QV_LOG_ERROR, "Error getting remote data\n");
            qv_pmsg_free(&raw);
            return -1;
        }
        qv_pmsg_ptr answer(raw);
        if (answer->msg == QV_MSG_WINDOW_SAME) {
            start = end;
            continue;
        }
        if (answer->msg == QV_MSG_WINDOW_HASH) {
            Flist fwd, bwd;
            bool built = qv_wdigest_window(wd, start, end, segsize, lists_for(strategy), nullptr, &fwd.l, &bwd.l) == 0;
            int rc = send_hash_list(h, built ? &fwd.l : nullptr, nseg, start, end);
            if (rc == 0 && strategy == QV_BACKWARD) rc = send_hash_list(h, &bwd.l, nseg, start, end);
            if (rc != 0) return rc;
        } else if (answer->msg != QV_MSG_SEGMENTS) {
            QV_LOG(QV_LOG_ERROR, "received unexpected message: %d\n", answer->msg);
            return -1;
        }
        Flist request;
        if (qv_sync_get_dirty_segments(h, fid, nseg, start, end, &request.l) != 0) return -1;
        if (request.l.count > 0) {
            int rc = qv_sync_send_segments(h, path, fd, fid, &request.l, sent, rate);
            if (rc != 0) return rc;
        }
        start = end;
    }
    return 0;
}

// ---- Both sides ----------------------------------------------------------

namespace {

int candidate_md5(int fd, const char* path, int64_t seg_size, int strategy, char* hex, size_t hexlen,
                  qv_wdigest** digests) {
    QV_ASSERT(digests != nullptr && hex != nullptr, "candidate md5");
    *digests = nullptr;
    WdigestPtr wd(qv_wdigest_new(fd, path, seg_size, QV_WD_MD5 | lists_for(strategy)));
    unsigned char md5[QV_MD5_LEN];
    if (!wd || qv_wdigest_scan(wd.get(), md5) != 0) return -1;
    qv_md5_to_hex(md5, hex, hexlen);
    *digests = wd.release();
    return 0;
}

}  // namespace

int qv_updates_candidate_md5(int fd, const char* path, int strategy, char* hex, size_t hexlen,
                             qv_wdigest** digests) {
    return candidate_md5(fd, path, qv_seg_size(), strategy, hex, hexlen, digests);
}

void qv_updates_in_parallel(int n, const std::function<void(int)>& body) {
    // Each file of several windows has workers of its own besides.
    const unsigned hw = std::thread::hardware_concurrency();
    const int threads = std::min(n, hw >= 8 ? 3 : hw >= 4 ? 2 : 1);
    std::atomic<int> next{0};
    auto run = [&] {
        for (int i; (i = next++) < n;) body(i);
    };
    std::vector<std::thread> pool;
    for (int k = 1; k < threads; k++) {
        try {
            pool.emplace_back(run);
        } catch (const std::system_error&) {
            break;  // fewer threads: the others take more
        }
    }
    run();
    for (std::thread& t : pool) t.join();
}

// ---- Receiver side -----------------------------------------------------

int qv_updates_get_strategy(qv_sohandle* h, int* strategy) {
    qv_pmsg* raw = nullptr;
    if (qv_recv_pmsg_timed(h, &raw, qv_sohandle_timeout(h)) != 0 || !raw || raw->error != 0 ||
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

int qv_updates_get_window_hash(qv_sohandle* h, qv_pmsg** msg, uint32_t* fid, uint32_t* segsize, uint64_t* start,
                               uint64_t* end, unsigned char* digest, int dlen) {
    QV_ASSERT(dlen == QV_DIGEST_FIELD, "digest length");
    *msg = nullptr;
    if (qv_recv_pmsg_timed(h, msg, qv_sohandle_timeout(h)) != 0 || !*msg) {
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

int qv_sync_get_hashinfo(qv_sohandle* h, uint32_t fid, uint32_t segsize, uint64_t start, uint64_t end,
                         qv_flist* list) {
    qv_flist_init(list);
    qv_pmsg* raw = nullptr;
    if (qv_recv_pmsg_timed(h, &raw, 10 * qv_sohandle_timeout(h)) != 0 || !raw) {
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
        QV_LOG(QV_LOG_ERROR, "Error getting remotesgh ofs %.0lf: msg %d, %lu of %lu segments\n", (double)start,
               m->msg, (unsigned long)count, (unsigned long)expect);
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
        if (c.len > segsize || qv_flist_append(list, &c) != 0) {
            QV_LOG(QV_LOG_ERROR, "Error getting remotesgh ofs %.0lf: segment %lu refused\n", (double)start,
                   (unsigned long)i);
            qv_flist_free(list);
            return -1;
        }
    }
    if (qv_flist_within(list, start, end) != 0) {
        qv_flist_free(list);
        return -1;
    }
    return 0;
}

namespace {

// The file being updated: the directory that holds it and its current
// content, both held open for the whole update, so that every read, the
// temporary output and the final rename stay with that directory even if
// a name on the way is swapped for a link meanwhile.
struct Target {
    const char* path = nullptr;  // for the log
    std::string leaf;
    int dir = -1;    // O_PATH descriptor of the directory
    int local = -1;  // the current file, read-only
    struct stat opened {};  // the file as it was opened

    ~Target() {
        if (local >= 0) close(local);
        if (dir >= 0) close(dir);
    }

    // With a store descriptor, `p` must lie beneath `storepath` and is
    // reached from the descriptor without following any link; without
    // one, the directory is opened by name. The file itself is never a link.
    int open(int storefd, const char* storepath, const char* p) {
        path = p;
        std::string rel = p;
        if (storefd >= 0) {
            size_t n = strlen(storepath);
            if (rel.compare(0, n, storepath) != 0 || rel.size() <= n + 1 || rel[n] != QV_SEP) {
                QV_LOG(QV_LOG_ERROR, "%s lies outside the store %s\n", p, storepath);
                return -1;
            }
            rel = rel.substr(n + 1);
        }
        size_t slash = rel.rfind(QV_SEP);
        leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
        std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
        if (leaf.empty() || leaf == "." || leaf == "..") {
            QV_LOG(QV_LOG_ERROR, "%s names no file\n", p);
            return -1;
        }
        if (storefd >= 0) {
            dir = parent.empty() ? fcntl(storefd, F_DUPFD_CLOEXEC, 0)
                                 : qv_open_beneath(storefd, parent.c_str(), O_PATH | O_DIRECTORY, 0);
        } else {
            const char* d = slash == std::string::npos ? "." : slash == 0 ? QV_SEP_STR : parent.c_str();
            dir = ::open(d, O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (dir >= 0) local = openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0 || local < 0 || fstat(local, &opened) != 0) {
            QV_LOG_ERRNO(p);
            return -1;
        }
        return 0;
    }

    // 0 when the name still leads to the open file, its size is still the
    // one recorded in `recorded` (the stat taken when it became a
    // candidate) and nothing was written into it since it was opened:
    // windows that matched are copied from it late, so a write in place
    // would mix its new bytes into the sender's. Nothing is changed.
    int unchanged(const struct stat* recorded) const {
        struct stat open_st, named;
        if (fstat(local, &open_st) != 0 || fstatat(dir, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            QV_LOG_ERRNO(path);
            return -1;
        }
        if (open_st.st_dev != named.st_dev || open_st.st_ino != named.st_ino) {
            QV_LOG(QV_LOG_ERROR, "%s was replaced during its update\n", path);
            return -1;
        }
        if (open_st.st_size != recorded->st_size) {
            QV_LOG(QV_LOG_ERROR, "%s size changed from %lld to %lld\n", path, (long long)recorded->st_size,
                   (long long)open_st.st_size);
            return -1;
        }
        if (open_st.st_mtim.tv_sec != opened.st_mtim.tv_sec || open_st.st_mtim.tv_nsec != opened.st_mtim.tv_nsec ||
            open_st.st_ctim.tv_sec != opened.st_ctim.tv_sec || open_st.st_ctim.tv_nsec != opened.st_ctim.tv_nsec) {
            QV_LOG(QV_LOG_ERROR, "%s was written during its update\n", path);
            return -1;
        }
        return 0;
    }
};

// The temporary file a target is rebuilt in, beside it. Segments kept
// from the local file are copied into it on a thread of its own, so that
// the exchange of the next windows goes on while those bytes move; the
// output is installed only after every copy has succeeded.
struct Output {
    const Target* target = nullptr;
    int fd = -1;
    char* tmp = nullptr;  // name in the target's directory
    bool used = false;    // some window needed the output
    uint64_t filled = 0;  // bytes already holding the local file's own bytes

    explicit Output(const Target* t) : target(t) {}
    ~Output() { discard(); }

    // Takes over the temporary file the candidate phase filled with the
    // local file's bytes, when it is the one made then, in the target's own
    // directory. 0, or -1 when it cannot be used (it stays with `prep`).
    int adopt(qv_update_prep* prep);

    // Queues a copy of the segments of `list` (taken from it, merged where
    // contiguous) from the local file. 0, or -1 when an earlier copy failed.
    int copy_later(qv_flist* list) {
        auto job = std::make_unique<Flist>();
        qv_flist_coalesce(list, &job->l);
        // Bytes that stay where they are were copied with the whole file.
        qv_flist& l = job->l;
        int32_t n = 0;
        for (int32_t i = 0; i < l.count; i++) {
            const qv_chunkinfo& c = l.segs[i];
            if (c.offset != c.local_offset || c.offset + c.len > filled) l.segs[n++] = c;
        }
        l.count = n;
        if (n == 0) return copy_failed() ? -1 : 0;
        return queue(std::move(job), 0, 0);
    }
    // Asks for [start, start + len), complete in the output, to be written
    // out early, so that little is left for the sync before the rename.
    void write_out_later(uint64_t start, uint64_t len) { queue(nullptr, start, len); }
    // Waits for every queued copy: 0, or -1 when one failed.
    int settle() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return jobs_.empty() && !busy_; });
        return copy_rc_;
    }
    bool copy_failed() {
        std::lock_guard<std::mutex> lk(mu_);
        return copy_rc_ != 0;
    }

    int open() {
        used = true;
        if (fd >= 0) return 0;
        fd = qv_open_tagrot_file_at(target->dir, target->leaf.c_str(), &tmp);
        if (fd < 0) {
            QV_LOG(QV_LOG_ERROR, "Could not create temporary file for %s\n", target->path);
            return -1;
        }
        return 0;
    }
    // Sizes, syncs and closes the output, then moves it over the target.
    int install(uint64_t size) {
        stop_copies();
        int rc = 0;
        if (qv_fd_set_size(fd, (int64_t)size) != 0 || fsync(fd) != 0) {
            QV_LOG_ERRNO(tmp);
            rc = -1;
        }
        if (close(fd) != 0 && rc == 0) {
            QV_LOG_ERRNO(tmp);
            rc = -1;
        }
        fd = -1;
        if (rc == 0 && renameat(target->dir, tmp, target->dir, target->leaf.c_str()) != 0) {
            QV_LOG_ERRNO(target->path);
            rc = -1;
        }
        QV_LOG(rc == 0 ? QV_LOG_SYNC : QV_LOG_ERROR, "Renaming(%d) %s to %s sz=%lld\n", rc, tmp, target->path,
               (long long)size);
        if (rc == 0) {
            free(tmp);
            tmp = nullptr;
            // The new name must last too before the file counts as received.
            // A directory its owner may not read cannot be synced.
            int d = openat(target->dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (d >= 0) {
                if (fsync(d) != 0) {
                    QV_LOG_ERRNO(target->path);
                    rc = -1;
                }
                close(d);
            }
        }
        return rc;
    }
    void discard() {
        stop_copies();
        if (fd >= 0) close(fd);
        fd = -1;
        if (tmp) unlinkat(target->dir, tmp, 0);
        free(tmp);
        tmp = nullptr;
    }

private:
    struct Job {
        std::unique_ptr<Flist> list;  // null: write out [start, start + len)
        uint64_t start, len;
    };
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    std::thread copier_;
    bool stopping_ = false, busy_ = false;
    int copy_rc_ = 0;

    int run(Job& j) {
        if (!j.list) {
            // Only a hint: the sync before the rename is what counts.
            sync_file_range(fd, (off64_t)j.start, (off64_t)j.len, SYNC_FILE_RANGE_WRITE);
            return 0;
        }
        int infd = target->local;
        return qv_flist_copy_local(target->path, &infd, &j.list->l, fd);
    }

    int queue(std::unique_ptr<Flist> list, uint64_t start, uint64_t len) {
        std::unique_lock<std::mutex> lk(mu_);
        if (copy_rc_ != 0) return -1;
        jobs_.push_back(Job{std::move(list), start, len});
        if (!copier_.joinable()) {
            try {
                copier_ = std::thread([this] { copy_loop(); });
            } catch (const std::system_error&) {
                // No thread to be had: the copy is done here and now.
                Job j = std::move(jobs_.front());
                jobs_.pop_front();
                lk.unlock();
                int rc = run(j);
                lk.lock();
                if (rc != 0) copy_rc_ = -1;
                return copy_rc_;
            }
        }
        cv_.notify_all();
        return 0;
    }

    void copy_loop() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            cv_.wait(lk, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            Job j = std::move(jobs_.front());
            jobs_.pop_front();
            if (copy_rc_ != 0) continue;
            busy_ = true;
            lk.unlock();
            int rc = run(j);
            lk.lock();
            busy_ = false;
            if (rc != 0) copy_rc_ = -1;
            cv_.notify_all();
        }
    }

    void stop_copies() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stopping_ = true;
            jobs_.clear();
        }
        cv_.notify_all();
        if (copier_.joinable()) copier_.join();
    }
};

// Prepared temporary files alive at once, and the bytes they hold: each
// keeps a directory open and takes the room of its file on the disk until
// its delta. A file is prepared only while it fits within an eighth of the
// memory and a quarter of the room left on its disk.
constexpr int kMaxPrefilled = 64;
std::mutex g_prefill_mu;
int g_prefilled = 0;
uint64_t g_prefilled_bytes = 0;

bool reserve_prefill(int dirfd, uint64_t size) {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    struct statvfs vs;
    if (size <= QV_UPDATE_WINDOW || pages <= 0 || page <= 0 || fstatvfs(dirfd, &vs) != 0 ||
        (uint64_t)vs.f_bavail * vs.f_frsize / 4 < size)
        return false;
    std::lock_guard<std::mutex> lk(g_prefill_mu);
    if (g_prefilled >= kMaxPrefilled || g_prefilled_bytes + size > (uint64_t)pages * (uint64_t)page / 8) return false;
    g_prefilled++;
    g_prefilled_bytes += size;
    return true;
}

void release_prefill(qv_update_prep* prep) {
    if (prep->reserved == 0) return;
    std::lock_guard<std::mutex> lk(g_prefill_mu);
    g_prefilled--;
    g_prefilled_bytes -= prep->reserved;
    prep->reserved = 0;
}

// Removes a prepared temporary file that was not taken over.
void drop_prefill(qv_update_prep* prep) {
    if (prep->tmp) {
        unlinkat(prep->dirfd, prep->tmp, 0);
        free(prep->tmp);
        prep->tmp = nullptr;
    }
    release_prefill(prep);
    if (prep->dirfd >= 0) close(prep->dirfd);
    prep->dirfd = -1;
}

// Copies the whole of `in` into `out` during the candidate phase, asking
// for each piece to go to disk at once: the file is expected to change, so
// its new version will be written anyway, and the sync before its rename
// then finds little left to do. 0 or -1.
int prefill(const char* path, int in, int out, uint64_t size) {
    const uint64_t piece = QV_UPDATE_WINDOW;
    for (uint64_t at = 0; at < size; at += piece) {
        Flist one;
        qv_chunkinfo c{};
        c.offset = c.local_offset = at;
        c.len = size - at < piece ? size - at : piece;
        int infd = in;
        if (qv_flist_append(&one.l, &c) != 0 || qv_flist_copy_local(path, &infd, &one.l, out) != 0) return -1;
        sync_file_range(out, (off64_t)at, (off64_t)c.len, SYNC_FILE_RANGE_WRITE);
    }
    return 0;
}

bool same_file(int a, int b) {
    struct stat x, y;
    return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

int Output::adopt(qv_update_prep* prep) {
    if (!prep->tmp || fd >= 0 || !same_file(prep->dirfd, target->dir)) return -1;
    int f = openat(target->dir, prep->tmp, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (f < 0 || fstat(f, &st) != 0 || st.st_dev != prep->tmp_dev || st.st_ino != prep->tmp_ino) {
        if (f >= 0) close(f);
        return -1;
    }
    fd = f;
    tmp = prep->tmp;
    filled = prep->filled;
    prep->tmp = nullptr;
    release_prefill(prep);
    return 0;
}

// Requested ranges and the bytes of them still to arrive, in order.
struct Expect {
    std::vector<qv_chunkinfo> ranges;
    size_t at = 0;
    uint64_t done = 0;  // bytes of ranges[at] received
};

// Reads segment data messages until one has `more` 0. Each piece must be
// the next bytes of what was requested. 0, 1 when the sender abandoned the
// file, -1 otherwise.
int qv_sync_receive_segments(qv_sohandle* h, int outfd, uint32_t fid, qv_row* row, Expect* want) {
    uint64_t total = 0;
    for (;;) {
        qv_pmsg* raw = nullptr;
        if (qv_recv_pmsg_timed(h, &raw, qv_sohandle_timeout(h)) != 0 || !raw) return -1;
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
            if (want->at >= want->ranges.size() || len == 0 ||
                off != want->ranges[want->at].offset + want->done ||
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
               (unsigned long long)(want->at < want->ranges.size()
                                        ? want->ranges[want->at].len - want->done
                                        : 0));
        return -1;
    }
    QV_LOG(QV_LOG_SYNC, "Updated %lld bytes for %s\n", (long long)total, row->filename);
    return 0;
}

// Sends the request for the ranges of `list` (coalesced, non-empty ones)
// and receives their data when there are any. 0, 1 (abandoned) or -1.
int qv_sync_request_segments(qv_sohandle* h, int outfd, uint32_t fid, qv_flist* list, qv_row* row) {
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
        QV_LOG(QV_LOG_ERROR, "An error occured while getting remote count of %ld ret=%d\n", (long)want.ranges.size(),
               rc);
    }
    return rc;
}

// Whole-window request after an empty 96.
int qv_sync_request_range(qv_sohandle* h, int outfd, uint32_t fid, uint64_t start, uint64_t len, qv_row* row) {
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

// One window of a file whose digest differs: the segment exchange. 0, 1
// (abandoned by the sender) or -1.
int update_window(qv_sohandle* h, uint32_t fid, qv_row* row, int strategy, uint32_t segsize, uint64_t start,
                  uint64_t end, qv_wdigest* wd, Output* out) {
    if (send_message(h, QV_MSG_WINDOW_HASH, nullptr, 0, 0, 0, 0) != 0) return -1;
    bool failed = false;
    Flist mine_fwd, mine_bwd, his_fwd, his_bwd, remote, fromlocal;
    if (qv_wdigest_window(wd, start, end, segsize, lists_for(strategy), nullptr, &mine_fwd.l, &mine_bwd.l) != 0) {
        QV_LOG(QV_LOG_ERROR, "Error getting fwd ofs %.0lf\n", (double)start);
        failed = true;
    }
    int rc = qv_sync_get_hashinfo(h, fid, segsize, start, end, &his_fwd.l);
    if (rc == 0 && strategy == QV_BACKWARD) rc = qv_sync_get_hashinfo(h, fid, segsize, start, end, &his_bwd.l);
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

void set_all_status(qv_row** rows, uint32_t maxf, int value) {
    for (uint32_t i = 0; i < maxf; i++)
        if (rows[i]) rows[i]->status = value;
}

// One file of the update list. 0, 1 (abandoned by the sender) or -1.
int update_file(qv_sohandle* h, uint32_t fid, qv_row* row, int strategy, int storefd, const char* storepath,
                qv_update_prep* prep) {
    const struct stat* his = reinterpret_cast<const struct stat*>(row->payload1);
    const struct stat* local = reinterpret_cast<const struct stat*>(row->payload2);
    const char* path = row->filename;
    const uint64_t size = (uint64_t)his->st_size;
    Target target;
    if (target.open(storefd, storepath, path) != 0) return -1;
    WdigestPtr own;
    qv_wdigest* wd = prep ? prep->digests : nullptr;
    int changed = 0;
    if (wd) {
        if ((changed = qv_wdigest_attach(wd, target.local)) < 0) return -1;
    } else {
        own.reset(qv_wdigest_new(target.local, path, qv_seg_size(), QV_WD_MD5 | lists_for(strategy)));
        if (!(wd = own.get())) return -1;
    }
    Output out(&target);
    // The copy made with the candidate's MD5 holds the bytes its digests
    // were taken from: it serves only while the file is still that one.
    if (prep && prep->tmp && (changed != 0 || out.adopt(prep) != 0)) drop_prefill(prep);
    uint64_t written = 0;  // the output up to here has been asked to go to disk
    Flist kept;
    kept.l.fid = (int32_t)fid;
    for (uint64_t start = 0; start < size;) {
        const uint64_t end = window_end(start, size);
        if (target.unchanged(local) != 0) return -1;
        if (out.fd >= 0 && out.copy_failed()) return -1;
        const uint64_t lsize = (uint64_t)local->st_size;
        unsigned char mine[QV_DIGEST_FIELD];
        fill_digest(mine, "receiver");
        bool computed = false;
        if (lsize >= end) {
            if (qv_wdigest_window(wd, start, end, 0, QV_WD_MD5, mine, nullptr, nullptr) != 0) return -1;
            computed = true;
        }
        qv_pmsg* raw = nullptr;
        uint32_t hisfid = 0, segsize = 0;
        uint64_t hstart = 0, hend = 0;
        unsigned char theirs[QV_DIGEST_FIELD];
        int rc = qv_updates_get_window_hash(h, &raw, &hisfid, &segsize, &hstart, &hend, theirs, QV_DIGEST_FIELD);
        qv_pmsg_ptr m(raw);
        if (rc == 1 && (m->data_len < 4 || hisfid == fid)) return 1;
        if (rc != 0) return -1;
        if (hisfid != fid) {
            QV_LOG(QV_LOG_ERROR, "Bad hisfid %lu update\n", (unsigned long)hisfid);
            return -1;
        }
        if (hstart != start || hend != end) {
            QV_LOG(QV_LOG_ERROR, "Remote may be busy changing %s: window %lld-%lld, expected %lld-%lld\n", path,
                   (long long)hstart, (long long)hend, (long long)start, (long long)end);
            return -1;
        }
        if (computed && memcmp(mine, theirs, QV_MD5_LEN) == 0) {
            QV_LOG(QV_LOG_SYNC, "Skip %s [%lld - %lld]\n", path, (long long)start, (long long)end);
            if (send_message(h, QV_MSG_WINDOW_SAME, nullptr, 0, 0, 0, 0) != 0) return -1;
            qv_chunkinfo c{};
            c.offset = c.local_offset = start;
            c.len = end - start;
            if (qv_flist_append(&kept.l, &c) != 0) return -1;
        } else if (lsize >= start) {
            rc = update_window(h, fid, row, strategy, segsize, start, end, wd, &out);
            if (rc != 0) return rc;
        } else {
            if (send_message(h, QV_MSG_SEGMENTS, nullptr, 0, 0, 0, 0) != 0) return -1;
            bool opened = out.open() == 0;
            // Asked for in any case to stay in step; a missing output fails
            // the file after the exchange.
            rc = qv_sync_request_range(h, out.fd, fid, start, opened ? end - start : 0, row);
            if (!opened) return -1;
            if (rc != 0) return rc;
        }
        // Windows that matched are copied as soon as an output is needed.
        if (out.used && kept.l.count > 0) {
            QV_LOG(QV_LOG_SYNC, ">> Updating %ld segments from local\n", (long)kept.l.count);
            if (out.copy_later(&kept.l) != 0) return -1;
        }
        if (out.used) {
            out.write_out_later(written, end - written);
            written = end;
        }
        start = end;
    }
    // A local file of another size must be rebuilt even when every window
    // matched: the target is only ever replaced, never resized.
    if (!out.used && (uint64_t)local->st_size == size) return 0;
    if (out.open() != 0) return -1;
    if (kept.l.count > 0) {
        QV_LOG(QV_LOG_SYNC, ">> Updating %ld segments from local\n", (long)kept.l.count);
        if (out.copy_later(&kept.l) != 0) return -1;
    }
    int rc = out.settle();
    QV_LOG(QV_LOG_SYNC, "<< Finished updating  from local ret = %d\n", rc);
    if (rc != 0) return -1;
    if (target.unchanged(local) != 0) return -1;
    return out.install(size);
}

}  // namespace

int qv_update_files(qv_sohandle* h, const uint32_t* fids, int nfids, qv_row** rows, uint32_t maxf) {
    return qv_update_files_beneath(h, fids, nfids, rows, maxf, -1, nullptr);
}

int qv_update_files_beneath(qv_sohandle* h, const uint32_t* fids, int nfids, qv_row** rows, uint32_t maxf,
                            int storefd, const char* storepath) {
    return qv_update_files_ex(h, fids, nfids, rows, maxf, storefd, storepath, nullptr);
}

int qv_update_files_ex(qv_sohandle* h, const uint32_t* fids, int nfids, qv_row** rows, uint32_t maxf, int storefd,
                       const char* storepath, qv_update_prep* const* preps) {
    QV_ASSERT(storefd < 0 || storepath != nullptr, "storepath");
    if (nfids <= 0) return 0;
    int strategy = 0;
    if (qv_updates_get_strategy(h, &strategy) != 0) {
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
        int rc = update_file(h, fid, row, strategy, storefd, storepath, prep);
        // Its digests and the bytes read for them are of no more use: a
        // long list must not keep them all until its end.
        if (prep) {
            qv_wdigest_free(prep->digests);
            prep->digests = nullptr;
        }
        if (rc == 1) {
            QV_LOG(QV_LOG_ERROR, "The sender gave up %s; the current file is kept\n", row->filename);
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

int qv_updates_prepare(int dirfd, const char* leaf, int fd, const char* path, int64_t seg_size,
                       bool expect_change, char* hex, size_t hexlen, qv_update_prep** prep) {
    QV_ASSERT(prep != nullptr && leaf != nullptr, "prepare");
    *prep = nullptr;
    std::unique_ptr<qv_update_prep, qv_update_prep_deleter> p(new (std::nothrow) qv_update_prep);
    struct stat st;
    if (!p || fstat(fd, &st) != 0) {
        QV_LOG_ERRNO(path);
        return -1;
    }
    // The copy runs beside the scan: both read the same bytes once from
    // the disk, and the copy is done by the time the MD5 is.
    int tmpfd = -1, copy_rc = -1;
    std::thread copier;
    const uint64_t size = (uint64_t)st.st_size;
    if (expect_change && reserve_prefill(dirfd, size)) {
        p->reserved = size;
        p->dirfd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        tmpfd = p->dirfd >= 0 ? qv_open_tagrot_file_at(p->dirfd, leaf, &p->tmp) : -1;
        struct stat tst;
        if (tmpfd >= 0 && fstat(tmpfd, &tst) == 0) {
            p->tmp_dev = tst.st_dev;
            p->tmp_ino = tst.st_ino;
            try {
                copier = std::thread([&] { copy_rc = prefill(path, fd, tmpfd, size); });
            } catch (const std::system_error&) {
                copy_rc = -1;
            }
        }
    }
    int rc = candidate_md5(fd, path, seg_size, 0, hex, hexlen, &p->digests);
    if (copier.joinable()) copier.join();
    if (tmpfd >= 0) close(tmpfd);
    // The copy began before the digests took the file's stamp: a write in
    // between would pass later checks, so the copy is kept only when the
    // file is still as it was when the copy began.
    struct stat after;
    if (copy_rc == 0 && (fstat(fd, &after) != 0 || !same_content_stamp(after, st) ||
                         after.st_ctim.tv_sec != st.st_ctim.tv_sec || after.st_ctim.tv_nsec != st.st_ctim.tv_nsec))
        copy_rc = -1;
    if (copy_rc == 0)
        p->filled = size;
    else
        drop_prefill(p.get());
    if (rc != 0) return -1;
    *prep = p.release();
    return 0;
}

void qv_update_prep_free(qv_update_prep* prep) {
    if (!prep) return;
    drop_prefill(prep);
    qv_wdigest_free(prep->digests);
    delete prep;
}
