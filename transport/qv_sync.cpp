#include "transport/qv_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/qv_cbuf.h"
#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_fhandle.h"
#include "core/qv_flist.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "core/qv_wdigest.h"
#include "core/vsscp.h"
#include "transport/qv_conn.h"
#include "transport/qv_crypt.h"
#include "transport/qv_gencom.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sql.h"
#include "transport/qv_syncbody.h"
#include "transport/qv_sendahead.h"
#include "transport/qv_transmsg.h"
#include "transport/qv_updates.h"
#include "transport/qvxcfg.h"

namespace {

struct CbufFree {
    void operator()(qv_cbuf* b) const { qv_cbuf_destroy(&b); }
};
using CbufPtr = std::unique_ptr<qv_cbuf, CbufFree>;

bool listed(const qv_row* r) { return r && !r->skip && r->readable == 0; }

void reset_compression(qv_conn* h) { h->active_compression = h->compression; }

bool changed_since(const struct stat& now, const struct stat& then, bool with_ctime) {
    return now.st_size != then.st_size || now.st_mtim.tv_sec != then.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != then.st_mtim.tv_nsec ||
           (with_ctime && (now.st_ctim.tv_sec != then.st_ctim.tv_sec || now.st_ctim.tv_nsec != then.st_ctim.tv_nsec));
}

// Offsets and sizes travel as value / 33 and value % 33 in two 32-bit
// words: a file larger than that cannot be sent at all. It fails on its own
// before it is listed, so that the rest of its batch goes on.
bool too_large(const char* path) {
    struct stat st;
    if (qv_stat_snap(path, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size <= QV_U64_WIRE_MAX)
        return false;
    QV_LOG(QV_LOG_ERROR, "%s holds %llu bytes, more than a transfer can carry (%llu); not sent\n", path,
           (unsigned long long)st.st_size, (unsigned long long)QV_U64_WIRE_MAX);
    return true;
}

// A built list message (header and body in the buffer) sent as `type`.
int send_cbuf(qv_conn* h, qv_cbuf* buf, int type) {
    qv_pmsg m;
    qv_pmsg_ntoh(buf->data, &m);
    m.data = reinterpret_cast<char*>(buf->data + QV_PMSG_HDR_SIZE);
    m.msg = (uint16_t)type;
    m.error = 0;
    m.encryption = 0;
    return qv_send_pmsg(h, &m);
}

// A fid list of the receiver, checked against the batch.
struct FidList {
    std::vector<uint32_t> fids;
    std::vector<uint64_t> sizes;
    std::vector<int32_t> statuses;  // only the error list carries them
};

// Parses a fid-list body. Counts above the batch and bodies shorter than
// their entries are refused; fids are checked by the caller, who knows
// which answer tells what.
int parse_fidlist(const qv_pmsg* m, int count, FidList* out, bool with_status) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m->data);
    const unsigned char* e = p + m->data_len;
    uint32_t n = 0;
    if (!(p = qv_get_u32(p, e, &n))) return -1;
    if (n > (uint32_t)count) {
        QV_LOG(QV_LOG_ERROR, "Invalid count: %lu list size: %d\n", (unsigned long)n, count);
        return -1;
    }
    size_t room = (size_t)(e - p);
    if (room / QV_FIDLIST_ENTRY < n) {
        QV_LOG(QV_LOG_ERROR, "Fid list of %lu entries in %u bytes\n", (unsigned long)n, m->data_len);
        return -1;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint32_t fid = 0;
        uint64_t size = 0;
        p = qv_get_u32(p, e, &fid);
        p = qv_get_u64(p, e, &size);
        out->fids.push_back(fid);
        out->sizes.push_back(size);
    }
    if (with_status && n > 0 && (size_t)(e - p) >= (size_t)n * 4) {
        for (uint32_t i = 0; i < n; i++) {
            uint32_t v = 0;
            p = qv_get_u32(p, e, &v);
            out->statuses.push_back((int32_t)v);
        }
    }
    return 0;
}

// A fid the receiver names must be a file this sender listed.
bool valid_fid(qv_row** rows, int count, uint32_t fid) {
    if (fid < (uint32_t)count && listed(rows[fid])) return true;
    QV_LOG(QV_LOG_ERROR, "Invalid fid: %lu\n", (unsigned long)fid);
    return false;
}

// Receives one message of `type` with error 0 and data. nullptr (logged)
// otherwise.
qv_pmsg* expect_message(qv_conn* h, int type, const char* what) {
    qv_pmsg* m = nullptr;
    if (qv_recv_pmsg_timed(h, &m, qv_conn_timeout(h)) != 0 || !m || m->error != 0 || m->data_len == 0 ||
        m->msg != type) {
        QV_LOG(QV_LOG_ERROR, "%s: expected msg %d but got %d error %u length %u\n", what, type, m ? m->msg : -1,
               m ? m->error : 0, m ? m->data_len : 0);
        qv_pmsg_free(&m);
        return nullptr;
    }
    return m;
}

}  // namespace

void qv_sync_set_all_status(qv_row** rows, int value, int count) {
    for (int i = 0; i < count; i++)
        if (rows[i]) rows[i]->status = value;
}

int qv_sync_chunk_size(void) {
    int size = qv_get_max_payload_sz();
    if (size <= 0) size = 0x8000;
    int bs = qv_crypt_block_size();
    return (size + bs - 1) / bs * bs;
}

namespace {

// Why a piece ended its file early, told in its turn.
enum class PieceEnd { none, changed, short_read, not_encrypted, too_large };

// What making one data message left for its turn on the sending thread.
struct PieceState {
    std::unique_ptr<unsigned char[]> plain;  // the read bytes, when they are encrypted after
    int64_t offset = 0;
    int64_t piece = 0;
    bool read = false;
    bool unmade = false;  // the message could not be built at all
    long got = 0;
    double secs = 0;
    int blen = 0;
    PieceEnd end = PieceEnd::none;
};

}  // namespace

int qv_sync_send_file_data(qv_conn* h, int type, const char* path, uint32_t fid, int chunk, int64_t offset,
                           int64_t length, int fd, uint64_t* sent, int rate, const qv_key_iv* pair,
                           const struct stat* stamp) {
    if (length < 0) length = 0;
    QV_LOG(QV_LOG_SUBS, "Sending %.0lf bytes using segsize of %.0lf starting at %.0lf from file: %s\n",
           (double)length, (double)chunk, (double)offset, path);
    const int bs = qv_crypt_block_size();
    const uint32_t room = (uint32_t)chunk + 8 * (uint32_t)bs;
    const int64_t pieces = length == 0 ? 1 : (length + chunk - 1) / chunk;
    if (pieces > INT32_MAX) return -1;
    std::vector<PieceState> states((size_t)qv_sendahead_ring());
    int64_t current = offset;  // where the message being sent starts
    bool unmade = false;
    uint64_t total = 0;

    qv_sendahead_ops ops;
    ops.room = room + QVPREAMBLESIZE;
    ops.make = [&](int index, qv_pmsg* m, int slot) {
        PieceState& ps = states[(size_t)slot];
        ps.offset = offset + (int64_t)index * chunk;
        ps.piece = std::min<int64_t>(chunk, length - (int64_t)index * chunk);
        ps.read = false;
        ps.unmade = false;
        ps.end = PieceEnd::none;
        const bool last = index == pieces - 1;
        unsigned char* pre = reinterpret_cast<unsigned char*>(m->data);
        unsigned char* data = pre + QVPREAMBLESIZE;
        uint32_t wire_len = 0;
        m->error = 0;
        m->encryption = 0;
        if (ps.piece > 0) {
            if (pair && !ps.plain) ps.plain.reset(new (std::nothrow) unsigned char[chunk]);
            if (pair && !ps.plain) {
                ps.unmade = true;
                return -1;
            }
            unsigned char* dst = pair ? ps.plain.get() : data;
            int eof = 0;
            double t0 = qv_mono_now();
            ps.got = qv_read_at(&dst, ps.offset, (long)ps.piece, fd, &eof);
            ps.secs = qv_mono_now() - t0;
            ps.read = true;
            if (ps.got != (long)ps.piece) {
                ps.end = PieceEnd::short_read;
            } else if (pair) {
                unsigned char* block = data;
                ps.blen = 0;
                if ((uint32_t)qv_crypt_block_alloc_size((int)ps.piece) > room ||
                    qv_crypt_encrypt_block(ps.plain.get(), (int)ps.piece, &block, &ps.blen, pair->key, pair->iv) !=
                        0) {
                    ps.end = PieceEnd::not_encrypted;
                } else if ((uint32_t)ps.blen > room) {
                    ps.end = PieceEnd::too_large;
                } else {
                    wire_len = (uint32_t)ps.blen;
                    m->encryption = QV_ENCRYPTED_FILE_FLAG;
                }
            } else {
                wire_len = (uint32_t)ps.piece;
            }
        }
        // A file that changed since it was opened would arrive torn: its
        // last piece is made after every other piece was read, and once it
        // is read too the file is checked once more, so that it ends with
        // an error instead and the receiver keeps its copy.
        struct stat now;
        if (last && stamp && ps.end == PieceEnd::none && (fstat(fd, &now) != 0 || changed_since(now, *stamp, true)))
            ps.end = PieceEnd::changed;
        const bool abort = ps.end != PieceEnd::none;
        if (abort) {
            wire_len = 0;
            m->error = 1;
            m->encryption = 0;
        }
        unsigned char* p = qv_put_u32(pre, fid);
        if (!(p = qv_put_u64(p, (uint64_t)ps.offset))) {
            ps.unmade = true;
            return -1;
        }
        qv_put_u32(p, wire_len);
        m->more = (!abort && !last) ? 1 : 0;
        m->data_len = m->udata_len = QVPREAMBLESIZE + wire_len;
        m->total_len = m->data_len + QV_PMSG_HDR_SIZE;
        return abort ? 1 : 0;
    };
    ops.before = [&](int, const qv_pmsg*, int slot) {
        const PieceState& ps = states[(size_t)slot];
        current = ps.offset;
        unmade = ps.unmade;
        if (ps.read)
            QV_LOG(QV_LOG_SYNC, "Read %d bytes in %.0lfs @ %.0lf BPS from offset %lld\n", (int)ps.got, ps.secs,
                   ps.secs > 0 ? ps.got / ps.secs : 0.0, (long long)ps.offset);
        switch (ps.end) {
        case PieceEnd::changed:
            QV_LOG(QV_LOG_ERROR, "%s changed while it was sent; not delivered\n", path);
            break;
        case PieceEnd::short_read:
            QV_LOG(QV_LOG_ERROR, "Short read of %s at offset %lld\n", path, (long long)ps.offset);
            break;
        case PieceEnd::not_encrypted:
            QV_LOG(QV_LOG_ERROR, "Error encrypting message %d encryption=%d\n", type, QV_ENCRYPTED_FILE_FLAG);
            break;
        case PieceEnd::too_large:
            QV_LOG(QV_LOG_ERROR, "Got an abnormally large encrypted buffer: %d, expected no more than %d\n",
                   ps.blen, (int)room);
            break;
        case PieceEnd::none:
            break;
        }
    };
    ops.after = [&](int, const qv_pmsg*, int slot) {
        const PieceState& ps = states[(size_t)slot];
        if (ps.end != PieceEnd::none) return;
        total += (uint64_t)ps.piece;
        if (sent) *sent += (uint64_t)ps.piece;
    };
    // Reading ahead pays only where each message has encryption or
    // compression to wait for; plain data leave as they are read.
    const bool encoded =
        pair || qv_get_force_encryption() || h->compression != 0 || qv_pmsg_type_level(h, type) > 0;
    int rc = qv_sendahead_run(h, type, (int)pieces, rate, encoded ? 0 : -1, ops);
    if (rc < 0) {
        if (unmade) return -1;
        QV_LOG(QV_LOG_ERROR, "Failed(ret=%d) to send segment to %s at offset %.0lf from %s\n", rc,
               h->so->remote ? h->so->remote : "", (double)current, path);
        return rc;
    }
    if (rc == 1) return 1;
    QV_LOG(QV_LOG_SYNC, "seg/sent %.0lf bytes from %s\n", (double)total, path);
    return 0;
}

int qv_sync_serve_missing(qv_conn* h, qv_row** rows, int count, int rate) {
    const int chunk = qv_sync_chunk_size();
    const qv_key_iv* pair = qv_sync_get_file_key(h);
    qv_pmsg* raw = nullptr;
    if (qv_recv_pmsg_timed(h, &raw, qv_conn_timeout(h)) != 0 || !raw || raw->error != 0 || raw->data_len == 0) {
        QV_LOG(QV_LOG_ERROR, "Error getting missing files\n");
        qv_pmsg_free(&raw);
        return QV_SOCK_NOT_READY;
    }
    qv_pmsg_ptr m(raw);
    FidList list;
    if (m->msg != QV_MSG_MISSING || parse_fidlist(m.get(), count, &list, false) != 0) {
        if (m->msg != QV_MSG_MISSING) QV_LOG(QV_LOG_ERROR, "Expected msg %d but got %d\n", QV_MSG_MISSING, m->msg);
        return QV_SOCK_NOT_READY;
    }
    QV_LOG(QV_LOG_SYNC, "Missing count = %lu\n", (unsigned long)list.fids.size());
    for (uint32_t fid : list.fids) {
        if (!valid_fid(rows, count, fid)) return fid >= (uint32_t)count ? -1 : QV_SOCK_NOT_READY;
        qv_row* r = rows[fid];
        QV_LOG(QV_LOG_SYNC, "Processing: %s\n", r->filename);
        reset_compression(h);
        struct stat st;
        Fd f;
        // The file must still be the one that was listed, or the receiver
        // would store new content under the listed size and times.
        bool changed = false;
        if (qv_stat_snap(r->filename, &st) != 0 || !S_ISREG(st.st_mode) ||
            (changed = changed_since(st, r->st, false)) || (f.fd = qv_open_snap(r->filename)) < 0 ||
            fstat(f.fd, &st) != 0 || (changed = changed_since(st, r->st, false))) {
            if (changed) QV_LOG(QV_LOG_ERROR, "%s changed since it was listed; skipped\n", r->filename);
            else QV_LOG(QV_LOG_ERROR, "Cannot read %s: %s; skipped\n", r->filename, strerror(errno));
            if (qv_send_skip(h) != 0) return -1;
            r->status = -1;
            continue;
        }
        double t0 = qv_mono_now();
        uint64_t sent = 0;
        int rc = qv_sync_send_file_data(h, QV_MSG_DATA, r->filename, fid, chunk, 0, (int64_t)st.st_size, f.fd, &sent,
                                        rate, pair, &st);
        double secs = qv_mono_now() - t0;
        double bps = (st.st_size > 0 && secs > 0) ? sent * 8.0 / secs : 0.0;
        QV_LOG(QV_LOG_PERF,
               "%s [%d]: Took %.6lf s to send %0.lf out of %.0lf bytes (%.0lf bps)  payloadsize=%d socketbufsize=%d "
               "to %s from %s\n",
               rc < 0 ? "socket error" : "OK", rc, secs, (double)sent, (double)st.st_size, bps, chunk,
               h->so->bufsize, h->so->remote ? h->so->remote : "", r->filename);
        r->nbytes += sent;
        if (rc < 0) {
            r->status = -1;
            return rc;
        }
        struct stat after;
        if (rc != 0 || qv_stat_snap(r->filename, &after) != 0 || changed_since(after, st, true)) {
            if (rc == 0) QV_LOG(QV_LOG_ERROR, "%s changed while it was sent\n", r->filename);
            r->status = -1;
        }
    }
    return 0;
}

int qv_sync_get_update_candidates(qv_conn* h, qv_row** rows, int count, uint32_t** fids, int* nfids) {
    *fids = nullptr;
    *nfids = 0;
    reset_compression(h);
    QV_LOG(QV_LOG_SYNC, "Getting update candidates\n");
    qv_pmsg_ptr m(expect_message(h, QV_MSG_UPDATE_CANDIDATES, "Update candidates"));
    if (!m) return -1;
    FidList list;
    if (parse_fidlist(m.get(), count, &list, false) != 0) return -1;
    for (uint32_t fid : list.fids) {
        if (!valid_fid(rows, count, fid)) return -1;
    }
    if (!list.fids.empty()) {
        *fids = static_cast<uint32_t*>(malloc(list.fids.size() * sizeof(uint32_t)));
        if (!*fids) return -1;
        memcpy(*fids, list.fids.data(), list.fids.size() * sizeof(uint32_t));
    }
    *nfids = (int)list.fids.size();
    return 0;
}

namespace {

// Tells the receiver that a file of its update list will not come, at the
// point where it waits for the file's first window.
int give_up_update(qv_conn* h, qv_row* r, uint32_t fid) {
    r->status = -1;
    uint64_t size = (uint64_t)r->st.st_size;
    if (size == 0) return 0;  // the receiver waits for no window at all
    unsigned char digest[QV_DIGEST_FIELD] = {};
    uint64_t end = size < QV_UPDATE_WINDOW ? size : QV_UPDATE_WINDOW;
    return qv_sync_send_hash_header(h, fid, nullptr, 0, end, digest, QV_DIGEST_FIELD, 0, 1) == 0 ? 0 : -1;
}

int update_one(qv_conn* h, qv_row* r, uint32_t fid, uint64_t his_size, int strategy, int rate,
               qv_wdigest* digests) {
    r->status = -1;
    QV_LOG(QV_LOG_SYNC, "Processing: %s\n", r->filename);
    struct stat st;
    Fd f;
    if (qv_stat_snap(r->filename, &st) != 0 || (f.fd = qv_open_snap(r->filename)) < 0) {
        if (errno != ENOENT) QV_LOG_ERRNO(r->filename);
        return give_up_update(h, r, fid);
    }
    QV_LOG(QV_LOG_SYNC, "sync attempt for file %s has %lld bytes\n", r->filename, (long long)st.st_size);
    uint64_t sent = 0;
    int rc = qv_updates_send_file_ex(h, r->filename, f.fd, fid, &r->st, his_size, strategy, &sent, rate, digests);
    r->nbytes += sent;
    if (rc < 0) return -1;
    struct stat after;
    if (rc == 0 && (fstat(f.fd, &after) != 0 || changed_since(after, st, true))) {
        QV_LOG(QV_LOG_ERROR, "%s changed while it was sent\n", r->filename);
        rc = QV_UPDATE_ABANDONED;
    }
    r->status = rc == 0 ? 0 : -1;
    return 0;
}

using WdigestPtr = std::unique_ptr<qv_wdigest, qv_wdigest_deleter>;

// The digest list of the candidates. Each file's MD5 is read in one pass
// with the window digests its delta will want, kept by fid in `digests`.
int pack_candidate_md5s(qv_cbuf** holder, const uint32_t* cand, int ncand, qv_row** rows, int strategy,
                        std::vector<WdigestPtr>* digests) {
    std::vector<std::string> texts(ncand);
    // A fid the receiver names twice keeps the digests of its first entry.
    std::vector<bool> first(ncand, false), seen(digests->size(), false);
    for (int i = 0; i < ncand; i++) {
        first[i] = !seen[cand[i]];
        seen[cand[i]] = true;
    }
    qv_updates_in_parallel(ncand, [&](int i) {
        qv_row* r = rows[cand[i]];
        QV_LOG(QV_LOG_SYNC, "Getting md5 for %s\n", r->filename);
        char hex[QV_MD5_HEX_SIZE] = "";
        Fd f;
        f.fd = qv_open_snap(r->filename);
        qv_wdigest* wd = nullptr;
        if (f.fd < 0 || qv_updates_candidate_md5(f.fd, r->filename, strategy, hex, sizeof hex, &wd) != 0) {
            // The plain digest, with its own ways of reaching a file.
            char* md5 = qv_md5_file_hex(r->filename);
            snprintf(hex, sizeof hex, "%s", md5 ? md5 : "");
            free(md5);
        }
        if (first[i])
            (*digests)[cand[i]].reset(wd);
        else
            qv_wdigest_free(wd);
        QV_LOG(QV_LOG_SYNC, "Finished md5 %s for %s\n", hex, r->filename);
        texts[i] = hex;
    });
    std::vector<const char*> ptrs;
    for (const std::string& t : texts) ptrs.push_back(t.c_str());
    return qv_pack_md5_texts(holder, cand, ptrs.data(), ncand);
}

}  // namespace

int qv_sync_serve_updates(qv_conn* h, qv_row** rows, int count, int rate) {
    uint32_t* cand = nullptr;
    int ncand = 0;
    int rc = qv_sync_get_update_candidates(h, rows, count, &cand, &ncand);
    std::unique_ptr<uint32_t, decltype(&free)> owned(cand, &free);
    QV_LOG(QV_LOG_SYNC, "Will process %d update candidates.\n", ncand);
    const int strategy = qv_update_strategy();
    std::vector<WdigestPtr> digests(count > 0 ? (size_t)count : 0);
    if (rc == 0 && ncand > 0) {
        qv_cbuf* raw = nullptr;
        rc = pack_candidate_md5s(&raw, cand, ncand, rows, strategy, &digests);
        CbufPtr buf(raw);
        if (rc == 0) rc = send_cbuf(h, buf.get(), QV_MSG_MD5_LIST);
        if (rc != 0) QV_LOG(QV_LOG_ERROR, "Failed to get/pack check sum signatures for %d files.\n", ncand);
    }
    if (rc != 0) {
        qv_sync_set_all_status(rows, -1, count);
        qv_conn_close(h);
        return -1;
    }

    qv_pmsg_ptr m(expect_message(h, QV_MSG_UPDATE_LIST, "Update list"));
    FidList list;
    if (!m || parse_fidlist(m.get(), count, &list, false) != 0) return -1;
    // Only a candidate can differ, and each file is updated once: any other
    // list would put the peers out of step, so it is refused before any
    // file is touched.
    std::vector<bool> seen(count, false);
    for (uint32_t fid : list.fids) {
        if (!valid_fid(rows, count, fid)) return -1;
        bool candidate = false;
        for (int c = 0; c < ncand && !candidate; c++) candidate = cand[c] == fid;
        if (!candidate || seen[fid]) {
            QV_LOG(QV_LOG_ERROR, "Update of fid %lu refused: not a candidate, or asked twice\n", (unsigned long)fid);
            return -1;
        }
        seen[fid] = true;
    }
    char text[16];
    snprintf(text, sizeof text, "%d", strategy);
    if (qv_send_msg(h, QV_MSG_STRATEGY, text, (uint32_t)strlen(text) + 1) != 0) return -1;

    QV_LOG(QV_LOG_SYNC, "update count = %lu\n", (unsigned long)list.fids.size());
    for (size_t i = 0; i < list.fids.size(); i++) {
        reset_compression(h);
        uint32_t fid = list.fids[i];
        int rc = update_one(h, rows[fid], fid, list.sizes[i], strategy, rate, digests[fid].get());
        // A long list must not keep every file's digests and the bytes read
        // for them until its end.
        digests[fid].reset();
        if (rc != 0) return -1;
    }
    return 0;
}

int qv_sync_get_errors(qv_conn* h, qv_row** rows, int count) {
    qv_pmsg* raw = nullptr;
    if (qv_recv_pmsg_timed(h, &raw, qv_conn_timeout(h)) != 0 || !raw || raw->error != 0 ||
        raw->msg != QV_MSG_ERRORS) {
        QV_LOG(QV_LOG_ERROR, "Error getting the error list: msg %d error %u\n", raw ? raw->msg : -1,
               raw ? raw->error : 0);
        qv_pmsg_free(&raw);
        return -1;
    }
    qv_pmsg_ptr m(raw);
    FidList list;
    if (m->data_len < 4 || parse_fidlist(m.get(), count, &list, true) != 0) return -1;
    for (size_t i = 0; i < list.fids.size(); i++) {
        uint32_t fid = list.fids[i];
        if (!valid_fid(rows, count, fid)) return -1;
        int32_t status = list.statuses.empty() ? -1 : list.statuses[i];
        if (status == 0 || status == QV_SYNC_RENAME_AS_COPY) continue;
        QV_LOG(QV_LOG_ERROR, "The receiver reports %s failed (%d)\n", rows[fid]->filename, (int)status);
        rows[fid]->status = -1;
    }
    return 0;
}

int qv_sync_send_filelist(qv_conn* h, const qv_host_cfg* hsender, qv_row** rows, int count,
                          const qv_host_cfg* myreceiver) {
    QV_ASSERT(h != nullptr && hsender != nullptr && rows != nullptr && myreceiver != nullptr, "sync send");
    int nlisted = 0, unreadable = 0;
    for (int i = 0; i < count; i++) {
        qv_row* r = rows[i];
        if (!r) continue;
        r->status = 0;
        if (r->iotype == 2048 || r->iotype == 5120) {
            r->readable = 0;
        } else if (!r->skip) {
            r->readable = qv_check_readable_snap(r->filename);
            if (r->readable == 0 && too_large(r->filename)) r->readable = -1;
            if (r->readable != 0) unreadable++;
        }
        if (listed(r)) nlisted++;
    }
    if (nlisted == 0) return unreadable > 0 ? -1 : 0;

    const int rate = myreceiver->maxbw;
    const int type = (hsender->encrypt && hsender->fkey) ? QV_MSG_FILE_LIST_FULL : QV_MSG_FILE_LIST;
    qv_cbuf* raw = nullptr;
    int rc = qv_pack_file_list(&raw, rows, count);
    CbufPtr buf(raw);
    if (rc == 0) rc = send_cbuf(h, buf.get(), type);
    buf.reset();
    if (rc != 0) {
        qv_sync_set_all_status(rows, -1, count);
        return rc < 0 ? rc : -1;
    }

    QV_LOG(QV_LOG_SYNC, "Processing missing request\n");
    rc = qv_sync_serve_missing(h, rows, count, rate);
    if (rc < 0) {
        qv_sync_set_all_status(rows, -1, count);
        qv_conn_close(h);
        return rc;
    }
    QV_LOG(QV_LOG_SYNC, "Processing update request\n");
    if (qv_sync_serve_updates(h, rows, count, rate) != 0) {
        qv_sync_set_all_status(rows, -1, count);
        return -1;
    }
    QV_LOG(QV_LOG_SYNC, "Processing errors request\n");
    if (qv_sync_get_errors(h, rows, count) != 0) {
        qv_sync_set_all_status(rows, -1, count);
        return -1;
    }
    return 0;
}
