#include "transport/qv_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/qv_cbuf.h"
#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_fhandle.h"
#include "core/qv_files.h"
#include "core/qv_flist.h"
#include "core/qv_list.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_parallel.h"
#include "core/qv_posixmeta.h"
#include "core/qv_regex.h"
#include "core/qv_strings.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "core/qv_walk.h"
#include "core/qv_wdigest.h"
#include "core/vsscp.h"
#include "transport/qv_conn.h"
#include "transport/qv_crypt.h"
#include "transport/qv_digest_cache.h"
#include "transport/qv_gencom.h"
#include "transport/qv_sendahead.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sql.h"
#include "transport/qv_syncbody.h"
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

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && !changed_since(a, b, true);
}

// Offsets and sizes travel as value / 33 and value % 33 in two 32-bit
// words: a file larger than that cannot be sent at all. It fails on its own
// before it is listed, so that the rest of its batch goes on.
bool too_large(const char* path, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || (uint64_t)st.st_size <= QV_U64_WIRE_MAX) return false;
    QV_LOG(QV_LOG_ERROR, "%s holds %llu bytes, more than a transfer can carry (%llu); not sent\n", path,
           (unsigned long long)st.st_size, (unsigned long long)QV_U64_WIRE_MAX);
    return true;
}

// Whether the row's file can be read, from its look, as far as the look
// tells: 0, -1, or 1 for a regular file that must still be opened
// (opens_all_readable).
int readable(const qv_row* r, const qv_entry_look& look) {
    if (look.rc != 0) return -1;
    if (!S_ISREG(look.st.st_mode)) return 0;
    return too_large(r->filename, look.st) ? -1 : 1;
}

// Settles the rows readable() left at 1: each file must open, unless the
// digest cache holds its digest for its status as looked at (same device,
// inode, size and times): the file was read whole since its mode, owner
// and access lists last changed (any such change moves its change time),
// so it opens as it did. A file that no longer opens when its bytes are
// needed fails then, with its error. The digests found are kept in `st`
// for the digest list.
void opens_all_readable(qv_row** rows, int count, const std::vector<qv_entry_look>& looks, qv_sync_send_state* st) {
    std::vector<int> asked;
    for (int i = 0; i < count; i++)
        if (rows[i] && rows[i]->readable == 1) asked.push_back(i);
    if (asked.empty()) return;
    const int n = (int)asked.size();
    std::vector<const char*> paths((size_t)n);
    std::vector<struct stat> sts((size_t)n);
    for (int k = 0; k < n; k++) {
        paths[(size_t)k] = rows[asked[(size_t)k]]->filename;
        sts[(size_t)k] = looks[(size_t)asked[(size_t)k]].st;
    }
    std::unique_ptr<unsigned char[][QV_MD5_LEN]> md5s(new unsigned char[n][QV_MD5_LEN]);
    std::unique_ptr<bool[]> found(new bool[n]);
    qv_digest_cache_for_list cache;
    qv_digest_cache_get_many(cache.get(), n, paths.data(), sts.data(), md5s.get(), found.get());
    st->known.assign((size_t)count, 0);
    st->known_md5.assign((size_t)count * QV_MD5_LEN, 0);
    qv_parallel_for(n, [&](int k, int) {
        const int i = asked[(size_t)k];
        qv_row* r = rows[i];
        if (found[k]) {
            r->readable = 0;
            st->known[(size_t)i] = 1;
            memcpy(&st->known_md5[(size_t)i * QV_MD5_LEN], md5s[k], QV_MD5_LEN);
            return;
        }
        Fd f(qv_open_snap(r->filename));
        r->readable = f.fd >= 0 ? 0 : -1;
    });
}

// A list compressed ahead on another thread (encode_ahead) reads whether
// the connection is inside TLS, which a close clears: qv_sync_close_conn
// waits for it.
std::mutex& encoding_ahead() {
    static std::mutex* m = new std::mutex;  // never destroyed: threads may use it until the process ends
    return *m;
}

// The message of a built list (header and body in the buffer) of `type`.
void list_message(qv_cbuf* buf, int type, qv_pmsg* m) {
    qv_pmsg_ntoh(buf->data, m);
    m->data = reinterpret_cast<char*>(buf->data + QV_PMSG_HDR_SIZE);
    m->msg = (uint16_t)type;
    m->error = 0;
    m->encryption = 0;
}

// A built list message sent as `type`.
int send_cbuf(qv_conn* h, qv_cbuf* buf, int type) {
    qv_pmsg m;
    list_message(buf, type, &m);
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

bool qv_sync_mirror_dir(const char* name, std::string* dir) {
    const size_t n = name ? strlen(name) : 0;
    if (n < 2 || name[0] != '/' || strcmp(name + n - 2, "/.") != 0) return false;
    *dir = n == 2 ? "/" : std::string(name, n - 2);
    if (dir->empty()) *dir = "/";
    return true;
}

void qv_sync_set_all_status(qv_row** rows, int value, int count) {
    for (int i = 0; i < count; i++)
        if (rows[i]) rows[i]->status = value;
}

namespace {
std::atomic<uint64_t> g_progress_files{0}, g_progress_bytes{0};
}  // namespace

qv_sync_progress qv_sync_progress_now(void) {
    qv_sync_progress p;
    p.files = g_progress_files.load(std::memory_order_relaxed);
    p.bytes = g_progress_bytes.load(std::memory_order_relaxed);
    return p;
}

void qv_sync_progress_add(uint64_t files, uint64_t bytes) {
    if (files) g_progress_files.fetch_add(files, std::memory_order_relaxed);
    if (bytes) g_progress_bytes.fetch_add(bytes, std::memory_order_relaxed);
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

// One file's data on its way: what all its pieces share.
struct FilePieces {
    const char* path = nullptr;
    uint32_t fid = 0;
    int fd = -1;
    int chunk = 0;
    uint32_t room = 0;  // wire bytes a piece may take after its preamble
    int64_t offset = 0;
    int64_t length = 0;
    int64_t pieces = 0;
    const qv_key_iv* pair = nullptr;
    const struct stat* stamp = nullptr;
    // A file with holes sent to a POSIX peer: its pieces, (offset, length)
    // each, in order; the holes between them are never sent.
    const std::vector<std::pair<uint64_t, uint64_t>>* plan = nullptr;
    // Where the digest of a file read whole in one piece is kept (null:
    // nowhere), and the time before the file was looked at.
    qv_digest_cache* cache = nullptr;
    struct timespec taken {};
};

int64_t piece_count(int64_t length, int chunk) { return length <= 0 ? 1 : (length + chunk - 1) / chunk; }

FilePieces file_pieces(const char* path, uint32_t fid, int fd, int chunk, int64_t offset, int64_t length,
                       const qv_key_iv* pair, const struct stat* stamp) {
    FilePieces f;
    f.path = path;
    f.fid = fid;
    f.fd = fd;
    f.chunk = chunk;
    f.room = (uint32_t)chunk + 8 * (uint32_t)qv_crypt_block_size();
    f.offset = offset;
    f.length = length < 0 ? 0 : length;
    f.pieces = piece_count(f.length, chunk);
    f.pair = pair;
    f.stamp = stamp;
    return f;
}

// Fills `m` with piece `index` of the file (on a worker thread): reads it,
// encrypts it with the file key when there is one, and ends the file with
// an error-flagged message when it cannot be read whole or changed. A
// QV_SENDAHEAD_* value.
int make_piece(const FilePieces& f, int64_t index, qv_pmsg* m, PieceState& ps) {
    if (f.plan) {
        ps.offset = (int64_t)(*f.plan)[(size_t)index].first;
        ps.piece = (int64_t)(*f.plan)[(size_t)index].second;
    } else {
        ps.offset = f.offset + index * f.chunk;
        ps.piece = std::min<int64_t>(f.chunk, f.length - index * f.chunk);
    }
    ps.read = false;
    ps.unmade = false;
    ps.end = PieceEnd::none;
    const bool last = index == f.pieces - 1;
    unsigned char* pre = reinterpret_cast<unsigned char*>(m->data);
    unsigned char* data = pre + QVPREAMBLESIZE;
    uint32_t wire_len = 0;
    m->error = 0;
    m->encryption = 0;
    if (ps.piece > 0) {
        if (f.pair && !ps.plain) ps.plain.reset(new (std::nothrow) unsigned char[f.chunk]);
        if (f.pair && !ps.plain) {
            ps.unmade = true;
            return QV_SENDAHEAD_FAILED;
        }
        unsigned char* dst = f.pair ? ps.plain.get() : data;
        int eof = 0;
        double t0 = qv_mono_now();
        ps.got = qv_read_at(&dst, ps.offset, (long)ps.piece, f.fd, &eof);
        ps.secs = qv_mono_now() - t0;
        ps.read = true;
        if (ps.got != (long)ps.piece) {
            ps.end = PieceEnd::short_read;
        } else if (f.pair) {
            unsigned char* block = data;
            ps.blen = 0;
            if ((uint32_t)qv_crypt_block_alloc_size((int)ps.piece) > f.room ||
                qv_crypt_encrypt_block(ps.plain.get(), (int)ps.piece, &block, &ps.blen, f.pair->key, f.pair->iv) != 0) {
                ps.end = PieceEnd::not_encrypted;
            } else if ((uint32_t)ps.blen > f.room) {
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
    // an error instead and the receiver keeps its copy. The stamp may
    // come from the name before the open: the descriptor must also still
    // be that file.
    struct stat now;
    if (last && f.stamp && ps.end == PieceEnd::none &&
        (fstat(f.fd, &now) != 0 || now.st_dev != f.stamp->st_dev || now.st_ino != f.stamp->st_ino ||
         changed_since(now, *f.stamp, true)))
        ps.end = PieceEnd::changed;
    const bool abort = ps.end != PieceEnd::none;
    // A file of one piece was read whole and found unchanged: its digest
    // costs little now and saves reading it again for the next comparison.
    if (!abort && f.cache && f.pieces == 1 && !f.plan && f.offset == 0 && ps.piece == f.length && f.stamp) {
        unsigned char md5[QV_MD5_LEN];
        if (qv_md5_buf(f.pair ? ps.plain.get() : data, (size_t)ps.piece, md5) == 0)
            qv_digest_cache_put(f.cache, f.path, f.stamp, &f.taken, md5);
    }
    if (abort) {
        wire_len = 0;
        m->error = 1;
        m->encryption = 0;
    }
    unsigned char* p = qv_put_u32(pre, f.fid);
    if (!(p = qv_put_u64(p, (uint64_t)ps.offset))) {
        ps.unmade = true;
        return QV_SENDAHEAD_FAILED;
    }
    qv_put_u32(p, wire_len);
    m->more = (!abort && !last) ? 1 : 0;
    m->data_len = m->udata_len = QVPREAMBLESIZE + wire_len;
    m->total_len = m->data_len + QV_PMSG_HDR_SIZE;
    return abort ? QV_SENDAHEAD_ENDS : QV_SENDAHEAD_MORE;
}

// What was read for a piece and why it ended its file, in its turn.
void log_piece(const FilePieces& f, const PieceState& ps, int type) {
    if (ps.read)
        QV_LOG(QV_LOG_SYNC, "Read %d bytes in %.0lfs @ %.0lf BPS from offset %lld\n", (int)ps.got, ps.secs,
               ps.secs > 0 ? ps.got / ps.secs : 0.0, (long long)ps.offset);
    switch (ps.end) {
        case PieceEnd::changed:
            QV_LOG(QV_LOG_ERROR, "%s changed while it was sent; not delivered\n", f.path);
            break;
        case PieceEnd::short_read:
            QV_LOG(QV_LOG_ERROR, "Short read of %s at offset %lld\n", f.path, (long long)ps.offset);
            break;
        case PieceEnd::not_encrypted:
            QV_LOG(QV_LOG_ERROR, "Error encrypting message %d encryption=%d\n", type, QV_ENCRYPTED_FILE_FLAG);
            break;
        case PieceEnd::too_large:
            QV_LOG(QV_LOG_ERROR, "Got an abnormally large encrypted buffer: %d, expected no more than %d\n", ps.blen,
                   (int)f.room);
            break;
        case PieceEnd::none:
            break;
    }
}

// Whether the data messages of `type` have compression or encryption to
// wait for: reading ahead on workers pays only then.
bool encoded_data(qv_conn* h, int type, const qv_key_iv* pair) {
    return pair || qv_force_encryption() || h->compression != 0 || qv_pmsg_type_level(h, type) > 0;
}

void log_send_failure(qv_conn* h, int rc, int64_t offset, const char* path) {
    QV_LOG(QV_LOG_ERROR, "Failed(ret=%d) to send segment to %s at offset %.0lf from %s\n", rc,
           h->so->remote ? h->so->remote : "", (double)offset, path);
}

}  // namespace

int qv_sync_send_file_data(qv_conn* h, int type, const char* path, uint32_t fid, int chunk, int64_t offset,
                           int64_t length, int fd, uint64_t* sent, int rate, const qv_key_iv* pair,
                           const struct stat* stamp) {
    const FilePieces f = file_pieces(path, fid, fd, chunk, offset, length, pair, stamp);
    QV_LOG(QV_LOG_SUBS, "Sending %.0lf bytes using segsize of %.0lf starting at %.0lf from file: %s\n",
           (double)f.length, (double)chunk, (double)offset, path);
    if (f.pieces > INT32_MAX) return -1;
    std::vector<PieceState> states((size_t)qv_sendahead_ring());
    int64_t current = offset;  // where the message being sent starts
    bool unmade = false;
    uint64_t total = 0;

    qv_sendahead_ops ops;
    ops.room = f.room + QVPREAMBLESIZE;
    ops.make = [&](int index, qv_pmsg* m, int slot) { return make_piece(f, index, m, states[(size_t)slot]); };
    ops.before = [&](int, const qv_pmsg*, int slot) {
        const PieceState& ps = states[(size_t)slot];
        current = ps.offset;
        unmade = ps.unmade;
        log_piece(f, ps, type);
    };
    ops.after = [&](int, const qv_pmsg*, int slot) {
        const PieceState& ps = states[(size_t)slot];
        if (ps.end != PieceEnd::none) return;
        total += (uint64_t)ps.piece;
        if (sent) *sent += (uint64_t)ps.piece;
        qv_sync_progress_add(0, (uint64_t)ps.piece);
    };
    int rc = qv_sendahead_run(h, type, (int)f.pieces, rate, encoded_data(h, type, pair) ? 0 : -1, ops);
    if (rc < 0) {
        if (unmade) return -1;
        log_send_failure(h, rc, current, path);
        return rc;
    }
    if (rc == 1) return 1;
    QV_LOG(QV_LOG_SYNC, "seg/sent %.0lf bytes from %s\n", (double)total, path);
    return 0;
}

namespace {

// One file the receiver asked for, on its way in the run of the batch.
struct MissingFile {
    qv_row* row = nullptr;
    uint32_t fid = 0;
    int first = 0;  // its first message in the run
    int64_t pieces = 1;
    // Set by the worker that makes the first of its messages to be made
    // (its pieces are made side by side, its last after all others).
    std::once_flag opened;
    Fd f;
    struct stat st {};
    FilePieces data;
    std::vector<std::pair<uint64_t, uint64_t>> plan;  // the pieces of a file sent around its holes
    bool skipped = false;                             // a skip went instead: it changed or cannot be read
    bool changed = false;
    int err = 0;
    // Set by the worker that makes its last message, once it was read:
    // the name no longer shows the file as it was when it was opened.
    bool moved = false;
    // Sending thread only.
    double t0 = 0;
    uint64_t sent = 0;
    struct timespec taken {};  // before the file was looked at
};

// The file must still be the one that was listed, or the receiver would
// store new content under the listed size and times. Only a regular file
// is opened (a device or a pipe put in its place is never touched); that
// the descriptor is the file looked at is checked with its last piece,
// when it is looked at once more anyway.
bool open_listed(MissingFile& mf) {
    const qv_row* r = mf.row;
    struct stat& st = mf.st;
    mf.taken = qv_digest_cache_now();
    if (qv_stat_snap(r->filename, &st) != 0 || !S_ISREG(st.st_mode) || (mf.changed = changed_since(st, r->st, false)) ||
        (mf.f.fd = qv_open_snap(r->filename)) < 0) {
        mf.err = errno;
        mf.f.reset();
        return false;
    }
    return true;
}

// The name looked at again once the file was read whole: a file replaced
// or changed since it was opened fails its row (on the worker that made
// its last message, away from the sending thread).
void check_name_after(MissingFile& mf) {
    struct stat after;
    mf.moved = qv_stat_snap(mf.row->filename, &after) != 0 || changed_since(after, mf.st, true);
}

// The pieces of a file with holes, for a POSIX peer: each data region of
// the listed size cut into pieces of at most `chunk` bytes, and, where the
// file ends in a hole, an empty piece at its end. False when the file
// cannot be looked at that way: it goes whole then.
bool plan_around_holes(MissingFile& mf, int chunk) {
    const uint64_t size = (uint64_t)mf.row->st.st_size;
    Fd f(qv_open_snap(mf.row->filename));
    std::vector<std::pair<uint64_t, uint64_t>> regions;
    if (f.fd < 0 || qv_posix_data_regions(f.fd, size, &regions) != 0) return false;
    mf.plan.clear();
    uint64_t end = 0;
    for (const auto& [at, len] : regions) {
        for (uint64_t done = 0; done < len; done += (uint64_t)chunk)
            mf.plan.emplace_back(at + done, std::min<uint64_t>((uint64_t)chunk, len - done));
        end = at + len;
    }
    if (end < size || mf.plan.empty()) mf.plan.emplace_back(size, 0);
    return true;
}

// What a file that was sent to its end (or ended early) leaves in its row.
void finish_file(qv_conn* h, MissingFile& mf, bool ended, int chunk) {
    qv_row* r = mf.row;
    double secs = qv_mono_now() - mf.t0;
    double bps = (mf.st.st_size > 0 && secs > 0) ? mf.sent * 8.0 / secs : 0.0;
    QV_LOG(QV_LOG_PERF,
           "OK [%d]: Took %.6lf s to send %0.lf out of %.0lf bytes (%.0lf bps)  payloadsize=%d socketbufsize=%d "
           "to %s from %s\n",
           ended ? 1 : 0, secs, (double)mf.sent, (double)mf.st.st_size, bps, chunk, h->so->bufsize,
           h->so->remote ? h->so->remote : "", r->filename);
    r->nbytes += mf.sent;
    if (!ended) qv_sync_progress_add(1, 0);
    if (ended || mf.moved) {
        if (!ended) QV_LOG(QV_LOG_ERROR, "%s changed while it was sent\n", r->filename);
        r->status = -1;
    }
}

// Sends the files of `list` (fids already checked) as one run of
// messages: the next files are read, compressed and encrypted while the
// one before them is sent.
int send_missing_run(qv_conn* h, qv_row** rows, const std::vector<uint32_t>& fids, int chunk, int rate,
                     const qv_key_iv* pair, qv_digest_cache* cache) {
    std::vector<MissingFile> files(fids.size());
    std::vector<int> firsts(fids.size());
    int64_t count = 0;
    // Holes are left out only for a POSIX peer, and only of plain data: an
    // encrypted file travels as the blocks of all its bytes.
    const bool holes = h->peer_os == QV_OS_POSIX && !pair;
    for (size_t k = 0; k < fids.size(); k++) {
        MissingFile& mf = files[k];
        mf.row = rows[fids[k]];
        mf.fid = fids[k];
        mf.first = (int)count;
        mf.pieces = piece_count((int64_t)mf.row->st.st_size, chunk);
        if (holes && mf.row->posix && (mf.row->posix->flags & QV_PM_SPARSE) && plan_around_holes(mf, chunk))
            mf.pieces = (int64_t)mf.plan.size();
        firsts[k] = mf.first;
        count += mf.pieces;
    }
    if (count > INT32_MAX) {
        QV_LOG(QV_LOG_ERROR, "%s would take %lld messages, more than a run can carry\n", files[0].row->filename,
               (long long)count);
        return -1;
    }
    auto file_of = [&](int index) -> MissingFile& {
        return files[(size_t)(std::upper_bound(firsts.begin(), firsts.end(), index) - firsts.begin()) - 1];
    };
    std::vector<PieceState> states((size_t)qv_sendahead_ring());
    const FilePieces shape = file_pieces(nullptr, 0, -1, chunk, 0, 0, pair, nullptr);
    MissingFile* current = nullptr;
    int64_t current_offset = 0;
    bool unmade = false;

    qv_sendahead_ops ops;
    ops.room = shape.room + QVPREAMBLESIZE;
    ops.first_of = [&](int index) { return file_of(index).first; };
    ops.make = [&](int index, qv_pmsg* m, int slot) {
        MissingFile& mf = file_of(index);
        const int64_t piece = index - mf.first;
        std::call_once(mf.opened, [&] {
            if (open_listed(mf)) {
                mf.data =
                    file_pieces(mf.row->filename, mf.fid, mf.f.fd, chunk, 0, (int64_t)mf.st.st_size, pair, &mf.st);
                if (!mf.plan.empty()) {
                    mf.data.plan = &mf.plan;
                    mf.data.pieces = (int64_t)mf.plan.size();
                }
                mf.data.cache = cache;
                mf.data.taken = mf.taken;
            } else {
                mf.skipped = true;
            }
        });
        if (piece == 0) {
            if (mf.skipped) {
                m->msg = QV_MSG_SKIP;
                m->error = 0;
                m->encryption = 0;
                m->more = 0;
                m->data_len = m->udata_len = 0;
                m->total_len = QV_PMSG_HDR_SIZE;
                return QV_SENDAHEAD_ENDS;
            }
        }
        if (mf.skipped) return QV_SENDAHEAD_NOTHING;
        int made = make_piece(mf.data, piece, m, states[(size_t)slot]);
        // Every other piece was made before the last one.
        if (piece == mf.pieces - 1) {
            if (made == QV_SENDAHEAD_MORE) check_name_after(mf);
            mf.f.reset();
        }
        return made;
    };
    ops.before = [&](int index, const qv_pmsg* m, int slot) {
        MissingFile& mf = file_of(index);
        if (index == mf.first) {
            QV_LOG(QV_LOG_SYNC, "Processing: %s\n", mf.row->filename);
            mf.t0 = qv_mono_now();
        }
        current = &mf;
        if (m->msg == QV_MSG_SKIP) {
            if (mf.changed)
                QV_LOG(QV_LOG_ERROR, "%s changed since it was listed; skipped\n", mf.row->filename);
            else
                QV_LOG(QV_LOG_ERROR, "Cannot read %s: %s; skipped\n", mf.row->filename, strerror(mf.err));
            mf.row->status = -1;
            return;
        }
        const PieceState& ps = states[(size_t)slot];
        unmade = ps.unmade;
        current_offset = ps.offset;
        log_piece(mf.data, ps, QV_MSG_DATA);
    };
    ops.after = [&](int index, const qv_pmsg* m, int slot) {
        MissingFile& mf = file_of(index);
        if (m->msg == QV_MSG_SKIP) return;
        const PieceState& ps = states[(size_t)slot];
        const bool ended = ps.end != PieceEnd::none;
        if (!ended) {
            mf.sent += (uint64_t)ps.piece;
            qv_sync_progress_add(0, (uint64_t)ps.piece);
        }
        if (ended || index - mf.first == mf.pieces - 1) finish_file(h, mf, ended, chunk);
    };
    reset_compression(h);
    int rc = qv_sendahead_run(h, QV_MSG_DATA, (int)count, rate, encoded_data(h, QV_MSG_DATA, pair) ? 0 : -1, ops);
    if (rc >= 0) return 0;
    if (current) {
        current->row->status = -1;
        if (!unmade) log_send_failure(h, rc, current_offset, current->row->filename);
    }
    return unmade ? -1 : rc;
}

}  // namespace

namespace {

class EarlyDigests;
void halt_early(EarlyDigests* early);

// The most bytes of missing files sent while early digests go on.
constexpr uint64_t kEarlyDigestsBeside = 16u << 20;

int serve_missing(qv_conn* h, qv_row** rows, int count, int rate, EarlyDigests* early, qv_digest_cache* cache) {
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
    uint64_t asked = 0;
    for (uint32_t fid : list.fids) {
        if (!valid_fid(rows, count, fid)) return fid >= (uint32_t)count ? -1 : QV_SOCK_NOT_READY;
        asked += (uint64_t)rows[fid]->st.st_size;
    }
    // Files to send want the cores; a few small ones (empty files always
    // come whole) do not.
    if (asked > kEarlyDigestsBeside) halt_early(early);
    // A peer of this build takes the files' data in compressed packs.
    if (!list.fids.empty() && h->peer_os == QV_OS_POSIX && h->compression > 0 && !pair)
        qv_conn_stream_start(h, h->compression);
    // Runs of at most this many messages, so that any batch fits.
    const int64_t kRunMessages = 1 << 30;
    size_t from = 0;
    while (from < list.fids.size()) {
        std::vector<uint32_t> run;
        int64_t messages = 0;
        for (; from < list.fids.size(); from++) {
            int64_t pieces = piece_count((int64_t)rows[list.fids[from]]->st.st_size, chunk);
            if (!run.empty() && messages + pieces > kRunMessages) break;
            run.push_back(list.fids[from]);
            messages += pieces;
        }
        int rc = send_missing_run(h, rows, run, chunk, rate, pair, cache);
        if (rc < 0) return rc;
    }
    return 0;
}

}  // namespace

int qv_sync_serve_missing(qv_conn* h, qv_row** rows, int count, int rate) {
    return serve_missing(h, rows, count, rate, nullptr, nullptr);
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

int update_one(qv_conn* h, qv_row* r, uint32_t fid, uint64_t his_size, int strategy, int rate, qv_wdigest* digests) {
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
    qv_sync_progress_add(0, sent);
    if (rc < 0) return -1;
    struct stat after;
    if (rc == 0 && (fstat(f.fd, &after) != 0 || changed_since(after, st, true))) {
        QV_LOG(QV_LOG_ERROR, "%s changed while it was sent\n", r->filename);
        rc = QV_UPDATE_ABANDONED;
    }
    r->status = rc == 0 ? 0 : -1;
    if (rc == 0) qv_sync_progress_add(1, 0);
    return 0;
}

using WdigestPtr = std::unique_ptr<qv_wdigest, qv_wdigest_deleter>;

// The MD5 (and the window digests for its delta) of one file, read in one
// pass through a descriptor opened here.
struct Digested {
    bool ok = false;
    char hex[QV_MD5_HEX_SIZE] = "";
    struct stat st {};  // the file as it was read
    WdigestPtr wd;
};

// The digests of several files at once (the MD5s of small ones are worked
// out side by side): out[k] for rows[k]; ok stays false for a file that
// cannot be opened or read, and for the files left once `stop` is set. A
// file the cache knows as it is now is not read: it has its MD5 and no
// window digests (its delta, if any, works them out as it goes). With
// `as_listed`, "now" is the row's status as the list took it.
void digest_files(qv_row* const* rows, int n, int parts, Digested* out, qv_digest_cache* cache, bool as_listed,
                  const std::atomic<bool>* stop = nullptr) {
    qv_wdigest_batch* batch = qv_wdigest_batch_new(qv_seg_size(), parts);
    std::vector<int> which;
    const struct timespec taken = qv_digest_cache_now();
    // The files the cache may know, looked up together.
    std::vector<const char*> asked((size_t)n, nullptr);
    std::vector<struct stat> sts((size_t)n);
    std::unique_ptr<unsigned char[][QV_MD5_LEN]> known(new unsigned char[n > 0 ? n : 1][QV_MD5_LEN]);
    std::unique_ptr<bool[]> found(new bool[n > 0 ? n : 1]);
    for (int k = 0; k < n && cache; k++) {
        bool looked = true;
        if (as_listed)
            sts[(size_t)k] = rows[k]->st;
        else
            looked = qv_stat_snap(rows[k]->filename, &sts[(size_t)k]) == 0;
        if (looked && S_ISREG(sts[(size_t)k].st_mode)) asked[(size_t)k] = rows[k]->filename;
    }
    qv_digest_cache_get_many(cache, n, asked.data(), sts.data(), known.get(), found.get());
    for (int k = 0; k < n && !(stop && *stop); k++) {
        const char* path = rows[k]->filename;
        if (cache && found[k]) {
            out[k].ok = true;
            out[k].st = sts[(size_t)k];
            qv_md5_to_hex(known[k], out[k].hex, sizeof out[k].hex);
            continue;
        }
        Fd f(qv_open_snap(path));
        if (f.fd < 0 || fstat(f.fd, &out[k].st) != 0) continue;
        qv_wdigest_batch_add(batch, f.fd, path, &out[k].st);
        which.push_back(k);
    }
    const size_t m = which.size();
    std::unique_ptr<unsigned char[][QV_MD5_LEN]> md5s(new unsigned char[m][QV_MD5_LEN]);
    std::vector<qv_wdigest*> sets(m, nullptr);
    qv_wdigest_batch_end(batch, md5s.get(), sets.data());
    for (size_t j = 0; j < m; j++) {
        Digested& d = out[which[j]];
        d.wd.reset(sets[j]);
        d.ok = d.wd != nullptr;
        if (!d.ok) continue;
        qv_md5_to_hex(md5s[j], d.hex, sizeof d.hex);
        qv_digest_cache_put(cache, rows[which[j]]->filename, &d.st, &taken, md5s[j]);
    }
}

// Files are digested this many at a time on each thread.
constexpr int kDigestGroup = 64;

// Digests of the listed files taken while the receiver decides what it
// has: the receiver asks for the digests of every file it finds, which in
// a re-run is nearly every file. They are taken in list order on every
// core until the receiver asks for missing files (which then need the
// cores) or names its candidates; a digest is used only for a file whose
// size, times and inode are still those it was read with. Files above
// kEarlyDigestsBeside are left for when they are named: stopping waits for
// the files being read, and a large one would hold up the missing files
// for the seconds its digest takes.
class EarlyDigests {
  public:
    // Only when `on`: otherwise every candidate is digested when named.
    // Rows whose digests the list found in the cache (`known`) are not
    // taken again.
    EarlyDigests(qv_row** rows, int count, int parts, bool on, qv_digest_cache* cache, const std::vector<char>& known)
        : rows_(rows), count_(count), parts_(parts), cache_(cache), known_(known), taken_((size_t)count) {
        if (!on) return;
        try {
            runner_ = std::thread([this] {
                qv_parallel_lower_priority();
                qv_parallel_for((count_ + kDigestGroup - 1) / kDigestGroup,
                                [this](int group, int) { take(group * kDigestGroup); });
            });
        } catch (const std::system_error&) {
            // No early digests: every candidate is digested when named.
        }
    }
    ~EarlyDigests() { halt(); }
    int parts() const { return parts_; }
    EarlyDigests(const EarlyDigests&) = delete;
    EarlyDigests& operator=(const EarlyDigests&) = delete;

    // Takes no more; returns once none is being taken.
    void halt() {
        stop_ = true;
        if (runner_.joinable()) runner_.join();
    }

    // The digests of `fid` when they were taken and the file is as it was
    // then; *wd receives the window digests unless `wd` is null (they go
    // to the first caller only). Only after halt().
    bool use(uint32_t fid, char* hex, size_t hexlen, qv_wdigest** wd) {
        Digested& t = taken_[fid];
        struct stat now;
        if (!t.ok || qv_stat_snap(rows_[fid]->filename, &now) != 0 || !same_file(now, t.st)) return false;
        snprintf(hex, hexlen, "%s", t.hex);
        if (wd) *wd = t.wd.release();
        return true;
    }

  private:
    // The files of the group that starts at `first` the receiver can ask
    // about: listed, and not listed empty (an empty file always comes
    // whole).
    void take(int first) {
        if (stop_) return;
        qv_row* group[kDigestGroup];
        int fids[kDigestGroup];
        int n = 0;
        for (int fid = first; fid < std::min(count_, first + kDigestGroup); fid++) {
            qv_row* r = rows_[fid];
            if (!listed(r) || r->iotype == 2048 || !S_ISREG(r->st.st_mode) || r->st.st_size <= 0 ||
                (uint64_t)r->st.st_size > kEarlyDigestsBeside || ((size_t)fid < known_.size() && known_[(size_t)fid]))
                continue;
            group[n] = r;
            fids[n++] = fid;
        }
        Digested got[kDigestGroup];
        digest_files(group, n, parts_, got, cache_, true, &stop_);
        for (int k = 0; k < n; k++) taken_[(size_t)fids[k]] = std::move(got[k]);
    }

    qv_row** rows_;
    const int count_;
    const int parts_;  // the window digests taken with each MD5
    qv_digest_cache* cache_;
    const std::vector<char>& known_;
    std::vector<Digested> taken_;
    std::atomic<bool> stop_{false};
    std::thread runner_;
};

// The digest the list found in the cache for row `fid`, when the file is
// still as listed.
bool known_unchanged(const qv_sync_send_state* st, qv_row* const* rows, uint32_t fid, char* hex, size_t hexlen) {
    struct stat now;
    if (!st || fid >= st->known.size() || !st->known[fid] || qv_stat_snap(rows[fid]->filename, &now) != 0 ||
        !same_file(now, rows[fid]->st))
        return false;
    qv_md5_to_hex(&st->known_md5[(size_t)fid * QV_MD5_LEN], hex, hexlen);
    return true;
}

// The digest list of the candidates. Each file's MD5 is read in one pass
// with the window digests its delta will want, kept by fid in `digests`;
// one the list found in the cache or one taken early is used when the file
// is unchanged since.
int pack_candidate_md5s(qv_cbuf** holder, const uint32_t* cand, int ncand, qv_row** rows, int parts,
                        std::vector<WdigestPtr>* digests, EarlyDigests* early, qv_digest_cache* cache,
                        const qv_sync_send_state* st) {
    std::vector<std::string> texts(ncand);
    // A fid the receiver names twice keeps the digests of its first entry.
    std::vector<bool> first(ncand, false), seen(digests->size(), false);
    for (int i = 0; i < ncand; i++) {
        first[i] = !seen[cand[i]];
        seen[cand[i]] = true;
    }
    // Each group's candidates not taken early are digested together.
    qv_parallel_for((ncand + kDigestGroup - 1) / kDigestGroup, [&](int group, int) {
        const int from = group * kDigestGroup, to = std::min(ncand, from + kDigestGroup);
        qv_row* pending[kDigestGroup];
        int at[kDigestGroup];
        int n = 0;
        std::vector<qv_wdigest*> early_wd((size_t)(to - from), nullptr);
        for (int i = from; i < to; i++) {
            qv_row* r = rows[cand[i]];
            QV_LOG(QV_LOG_SYNC, "Getting md5 for %s\n", r->filename);
            char hex[QV_MD5_HEX_SIZE] = "";
            if (known_unchanged(st, rows, cand[i], hex, sizeof hex) ||
                (early && early->use(cand[i], hex, sizeof hex, first[i] ? &early_wd[(size_t)(i - from)] : nullptr))) {
                texts[i] = hex;
                continue;
            }
            pending[n] = r;
            at[n++] = i;
        }
        Digested got[kDigestGroup];
        digest_files(pending, n, parts, got, cache, false);
        for (int k = 0; k < n; k++) {
            const int i = at[k];
            if (got[k].ok) {
                texts[i] = got[k].hex;
                early_wd[(size_t)(i - from)] = got[k].wd.release();
                continue;
            }
            // The plain digest, with its own ways of reaching a file.
            char* md5 = qv_md5_file_hex(pending[k]->filename);
            texts[i] = md5 ? md5 : "";
            free(md5);
        }
        for (int i = from; i < to; i++) {
            qv_wdigest* wd = early_wd[(size_t)(i - from)];
            if (first[i])
                (*digests)[cand[i]].reset(wd);
            else
                qv_wdigest_free(wd);
            QV_LOG(QV_LOG_SYNC, "Finished md5 %s for %s\n", texts[i].c_str(), rows[cand[i]]->filename);
        }
    });
    std::vector<const char*> ptrs;
    for (const std::string& t : texts) ptrs.push_back(t.c_str());
    return qv_pack_md5_texts(holder, cand, ptrs.data(), ncand);
}

void halt_early(EarlyDigests* early) {
    if (early) early->halt();
}

int serve_updates(qv_conn* h, qv_row** rows, int count, int rate, EarlyDigests* early, qv_digest_cache* cache,
                  const qv_sync_send_state* st) {
    uint32_t* cand = nullptr;
    int ncand = 0;
    int rc = qv_sync_get_update_candidates(h, rows, count, &cand, &ncand);
    if (rc == 0) h->last_list_all_new = ncand == 0;
    std::unique_ptr<uint32_t, decltype(&free)> owned(cand, &free);
    QV_LOG(QV_LOG_SYNC, "Will process %d update candidates.\n", ncand);
    const int strategy = qv_update_strategy();
    halt_early(early);
    const int parts = qv_updates_candidate_parts(qv_updates_windows_ahead(h));
    if (early && early->parts() != parts) early = nullptr;
    std::vector<WdigestPtr> digests(count > 0 ? (size_t)count : 0);
    if (rc == 0 && ncand > 0) {
        qv_cbuf* raw = nullptr;
        rc = pack_candidate_md5s(&raw, cand, ncand, rows, parts, &digests, early, cache, st);
        CbufPtr buf(raw);
        if (rc == 0) rc = send_cbuf(h, buf.get(), QV_MSG_MD5_LIST);
        if (rc != 0) QV_LOG(QV_LOG_ERROR, "Failed to get/pack check sum signatures for %d files.\n", ncand);
    }
    if (rc != 0) {
        qv_sync_set_all_status(rows, -1, count);
        qv_sync_close_conn(h);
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
    if (qv_updates_send_strategy(h, strategy) != 0) return -1;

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

}  // namespace

int qv_sync_serve_updates(qv_conn* h, qv_row** rows, int count, int rate) {
    return serve_updates(h, rows, count, rate, nullptr, nullptr, nullptr);
}

int qv_sync_get_errors(qv_conn* h, qv_row** rows, int count) {
    qv_pmsg* raw = nullptr;
    if (qv_recv_pmsg_timed(h, &raw, qv_conn_timeout(h)) != 0 || !raw || raw->error != 0 || raw->msg != QV_MSG_ERRORS) {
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
        if (status == QV_ROW_DELETE_SKIPPED && rows[fid]->iotype == 2048) {
            QV_LOG(QV_LOG_INFO, "The receiver did not delete %s: its deletes are off\n", rows[fid]->filename);
            rows[fid]->status = QV_ROW_DELETE_SKIPPED;
            continue;
        }
        if (status == QV_ROW_DELETE_SKIPPED && rows[fid]->iotype == QV_SYNC_OP_MIRROR) {
            QV_LOG(QV_LOG_INFO, "The receiver kept what %s does not hold: its deletes are off\n", rows[fid]->filename);
            rows[fid]->status = QV_ROW_DELETE_SKIPPED;
            continue;
        }
        // A positive status is the receiver's system error: the row keeps
        // it, negated, so that the engine can tell the receiver's state (a
        // full disk) from a fault of the file.
        if (status > 0 && status < QV_SYNC_RENAME_AS_COPY) {
            QV_LOG(QV_LOG_ERROR, "The receiver reports %s failed: %s\n", rows[fid]->filename, strerror(status));
            rows[fid]->status = -status;
        } else {
            QV_LOG(QV_LOG_ERROR, "The receiver reports %s failed (%d)\n", rows[fid]->filename, (int)status);
            rows[fid]->status = -1;
        }
    }
    return 0;
}

namespace {

// Whether a looked-at row is of a kind not replicated to this peer.
bool not_carried(const qv_row* r, const qv_entry_look& look, bool posix) {
    if (look.rc != 0 || r->iotype == 2048 || r->iotype == 5120) return false;
    if (posix) return look.what == QV_LOOK_SPECIAL;
    // A Windows peer gets what it got before links were walked.
    return look.what == QV_LOOK_LINK && (r->iotype == QV_SYNC_OP_WALK || r->iotype == QV_SYNC_OP_WITH_DIR);
}

// What a row asks of the receiver depends on its names as they are now,
// not as they were when it was queued: changes may have come after it, in
// any order, and the replica must end as the source is.
//  - A rename whose new name is gone: its old name goes (a delete of the
//    old name), unless the old name is back; the new name's later rows
//    carry the rest. A rename whose old name is back (made again after
//    the rename) is a copy of the new name: the old name's own rows carry
//    the old name.
//  - The old name of a rename (QV_SYNC_OP_OLD_NAME) that is gone is a
//    delete of it; one that is back is a copy.
//  - A mirror row names "<dir>/.": the directory, listed with every name
//    it holds (to a POSIX peer), when it is still a directory; nothing to
//    do otherwise.
// The row is listed as what it asks for and given back its own names and
// operation once the transfer is over, for the status file.
struct RowPlan {
    bool changed = false;
    char* filename = nullptr;
    char* oldname = nullptr;
    uint32_t iotype = 0;
    bool listing = false;  // the listed name is a directory whose names go with it (POSIX peers)
};

bool name_gone(const char* path) {
    struct stat st;
    return lstat(path, &st) != 0 && qv_gone_error(errno);
}

// Lists the row as `name` (null: keeps its own) with `old` (null: none)
// and `iotype`, keeping what it was in `plan`.
void relist(qv_row* r, RowPlan* plan, const char* name, const char* old, uint32_t iotype) {
    plan->changed = true;
    plan->filename = r->filename;
    plan->oldname = r->oldname;
    plan->iotype = r->iotype;
    r->filename = qv_strdup(name ? name : plan->filename);
    r->oldname = old ? qv_strdup(old) : nullptr;
    r->iotype = iotype;
}

// `renamed_from`: the old names of the batch's renames.
void resolve_row(qv_row* r, RowPlan* plan, const std::set<std::string>& renamed_from) {
    if (r->iotype == QV_SYNC_OP_MIRROR) {
        std::string dir;
        struct stat st;
        if (!qv_sync_mirror_dir(r->filename, &dir)) return;
        if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            relist(r, plan, dir.c_str(), nullptr, QV_SYNC_OP_MIRROR);
            plan->listing = true;
        } else {
            r->readable = QV_SYNC_NOTHING_TO_DO;
        }
        return;
    }
    if (r->iotype == QV_SYNC_OP_OLD_NAME) {
        // A rename of the batch moves it (or works out what else it asks).
        if (renamed_from.count(r->filename))
            r->readable = QV_SYNC_NOTHING_TO_DO;
        else if (name_gone(r->filename))
            relist(r, plan, nullptr, nullptr, 2048);
        return;
    }
    if (r->iotype != 5120 || !r->oldname || !*r->oldname) return;
    const bool old_gone = name_gone(r->oldname);
    if (name_gone(r->filename)) {
        if (old_gone) {
            QV_LOG(QV_LOG_SYNC, "%s is gone since it was renamed from %s: %s goes\n", r->filename, r->oldname,
                   r->oldname);
            relist(r, plan, r->oldname, nullptr, 2048);
        } else {
            r->readable = QV_SYNC_NOTHING_TO_DO;  // gone; the old name's own rows carry it
        }
    } else if (!old_gone) {
        QV_LOG(QV_LOG_SYNC, "%s is there again since it was renamed to %s: %s is sent as a copy\n", r->oldname,
               r->filename, r->filename);
        relist(r, plan, nullptr, nullptr, QV_SYNC_OP_ADDED);
    }
}

// Gives every relisted row back its own names and operation.
struct RowPlans {
    qv_row** rows;
    std::vector<RowPlan> plans;
    RowPlans(qv_row** r, int count) : rows(r), plans(count > 0 ? (size_t)count : 0) {}
    ~RowPlans() {
        for (size_t i = 0; i < plans.size(); i++) {
            RowPlan& p = plans[i];
            if (!p.changed) continue;
            qv_row* r = rows[i];
            free(r->filename);
            free(r->oldname);
            r->filename = p.filename;
            r->oldname = p.oldname;
            r->iotype = p.iotype;
        }
    }
};

// Names of one file in the batch: each after the first is sent as a link
// to the first (POSIX peers only).
void mark_hard_links(qv_row** rows, int count, std::vector<qv_entry_look>* looks) {
    std::map<std::pair<dev_t, ino_t>, int> first;
    for (int i = 0; i < count; i++) {
        const qv_row* r = rows[i];
        qv_entry_look& look = (*looks)[(size_t)i];
        if (!listed(r) || r->iotype == 2048 || r->iotype == 5120 || look.rc != 0 || !look.posix ||
            !S_ISREG(look.st.st_mode) || look.st.st_nlink < 2)
            continue;
        auto known = first.emplace(std::make_pair(look.st.st_dev, look.st.st_ino), i);
        if (known.second) continue;
        look.posix->flags |= QV_PM_HARDLINK;
        look.posix->leader = (uint32_t)known.first->second;
    }
}

// The names each mirrored directory holds, read once every name of the
// batch was looked at: a name the batch found is in its directory's
// listing unless it went meanwhile. (A renamed directory is mirrored by
// the rows that follow its rename: send_moved_tree.) Only a POSIX peer
// takes listings; to another the directory is listed alone.
void add_listings(qv_row** rows, int count, const RowPlans& plans, std::vector<qv_entry_look>* looks, bool posix) {
    std::vector<int> dirs;
    for (int i = 0; i < count; i++) {
        const qv_row* r = rows[i];
        const qv_entry_look& look = (*looks)[(size_t)i];
        if (!listed(r) || look.rc != 0 || !S_ISDIR(look.st.st_mode) || look.what != QV_LOOK_PLAIN) continue;
        if (plans.plans[(size_t)i].listing) dirs.push_back(i);
    }
    if (dirs.empty()) return;
    if (!posix) {
        QV_LOG(QV_LOG_INFO, "%d directories are not mirrored: the receiver is not a POSIX host\n", (int)dirs.size());
        return;
    }
    qv_parallel_for((int)dirs.size(), [&](int k, int) {
        const int i = dirs[(size_t)k];
        qv_entry_look& look = (*looks)[(size_t)i];
        if (look.posix) qv_posix_meta_read_listing(rows[i]->filename, look.posix);
    });
}

// What a renamed directory holds on the receiver may not be what it holds
// here: the receiver may have lacked its old name (a chain of renames, a
// delete of the old name that came first), and entries may have come and
// gone between the renames without rows of their own. After the rename,
// every entry under its new name is listed again: files as rows the
// receiver takes as they are when their size and modification time are
// ours, directories as mirror rows, which also remove what is no longer
// here (a POSIX peer with deletes on). In lists of at most the receiver's
// row size. 0, or -1 when a list failed.
int list_moved_tree(qv_conn* h, const qv_host_cfg* hsender, const std::string& top, int jobid,
                    const qv_host_cfg* myreceiver) {
    qv_list items;
    qv_list_init(&items);
    if (qv_tree_collect(top.c_str(), &items, nullptr) != 0) {
        qv_list_clear(&items, free);
        return -1;
    }
    const int per_list = myreceiver->rowsize > 0 ? myreceiver->rowsize : 1000;
    std::vector<qv_row*> batch;
    int rc = 0, entries = 0;
    auto flush = [&] {
        if (!batch.empty() && rc == 0) {
            if (qv_sync_send_filelist(h, hsender, batch.data(), (int)batch.size(), myreceiver, true) < 0) rc = -1;
            for (qv_row* r : batch)
                if (r->status != 0 && r->status != QV_SYNC_NOT_CARRIED && r->status != QV_ROW_DELETE_SKIPPED) rc = -1;
        }
        for (qv_row* r : batch) qv_row_free(r);
        batch.clear();
    };
    while (char* item = static_cast<char*>(qv_list_pop(&items))) {
        CharPtr path(item);
        struct stat st;
        if (lstat(path.get(), &st) != 0) continue;
        const bool dir = S_ISDIR(st.st_mode);
        if (!dir && (hsender->incre || hsender->exre) &&
            qv_regex_incex_quiet(hsender->incre, hsender->exre, path.get()) != 1)
            continue;
        const std::string name = dir ? std::string(path.get()) + "/." : std::string(path.get());
        qv_row* r = qv_row_new(jobid, 0, 0, name.c_str(), 0, 0, dir ? QV_SYNC_OP_MIRROR : QV_SYNC_OP_WITH_DIR, nullptr,
                               nullptr);
        if (!r) {
            rc = -1;
            break;
        }
        batch.push_back(r);
        entries++;
        if ((int)batch.size() >= per_list) flush();
    }
    flush();
    qv_list_clear(&items, free);
    QV_LOG(QV_LOG_SYNC, "%d entries under %s, renamed, listed again: %s\n", entries, top.c_str(),
           rc == 0 ? "up to date" : "some failed");
    return rc;
}

// The tree listed again until it is up to date; a directory whose entries
// changed on the receiver too lately for it to tell whether they are ours
// is mirrored once they are older (a few seconds). The rename's row fails
// only when the tree could not be brought up to date in a few tries.
int send_moved_tree(qv_conn* h, const qv_host_cfg* hsender, const std::string& top, int jobid,
                    const qv_host_cfg* myreceiver) {
    const int kTries = 3;
    const double kPause = 2.5;  // seconds: longer than the receiver's margin for entries changed lately
    int rc = -1;
    for (int attempt = 0; attempt < kTries && rc != 0 && h->so->fd >= 0; attempt++) {
        if (attempt > 0) qv_sleep(kPause);
        rc = list_moved_tree(h, hsender, top, jobid, myreceiver);
    }
    return rc;
}

}  // namespace

namespace {

// Whatever else the transfer says of them, rows left alone were not
// replicated: marked once the transfer is over.
struct LeftAlone {
    qv_sync_send_state* st;
    ~LeftAlone() {
        for (size_t i = 0; i < st->left_alone.size(); i++)
            if (st->left_alone[i] && st->rows[i]->status == 0) {
                QV_LOG(QV_LOG_INFO, "Not replicated: %s is a device, FIFO or socket\n", st->rows[i]->filename);
                st->rows[i]->status = QV_SYNC_NOT_CARRIED;
            }
    }
};

}  // namespace

int qv_sync_send_filelist(qv_conn* h, const qv_host_cfg* hsender, qv_row** rows, int count,
                          const qv_host_cfg* myreceiver, bool unseen) {
    qv_sync_send_state st;
    int rc = qv_sync_send_filelist_begin(h, hsender, rows, count, myreceiver, unseen, &st);
    return rc != 0 || st.done ? rc : qv_sync_send_filelist_end(h, &st, nullptr);
}

// What a prepared list keeps until it is sent: the look at each name, the
// rows listed under other names (given back their own once it went), and
// the list's message when it was packed and compressed ahead.
struct qv_sync_prepared {
    std::vector<qv_entry_look> looks;
    RowPlans plans;
    CbufPtr packed;
    qv_pmsg msg{};
    qv_wire_room room;
    qv_encoding enc;
    bool encoded = false;
    qv_sync_prepared(qv_row** rows, int count) : looks(count > 0 ? (size_t)count : 0), plans(rows, count) {}
};

namespace {

int list_type(const qv_host_cfg* hsender) {
    return (hsender->encrypt && hsender->fkey) ? QV_MSG_FILE_LIST_FULL : QV_MSG_FILE_LIST;
}

// Packs and compresses the prepared list for the connection `view` (with
// room of its own, so that it may be done on another thread). Not when a
// directory's listing in it tells its age as the list goes: it is packed
// when sent then, as is a list that cannot be packed (it fails there).
void encode_ahead(qv_conn* view, qv_sync_send_state* st) {
    qv_sync_prepared* p = st->prepared.get();
    for (const qv_entry_look& look : p->looks)
        if (look.posix && (look.posix->flags & QV_PM_LISTING)) return;
    qv_cbuf* raw = nullptr;
    if (qv_pack_file_list_looked(&raw, st->rows, st->count, p->looks.data()) != 0) {
        qv_cbuf_destroy(&raw);
        return;
    }
    p->packed.reset(raw);
    const int type = list_type(st->hsender);
    list_message(raw, type, &p->msg);
    p->enc.msg = &p->msg;
    p->enc.level = qv_pmsg_level(type, view->compression, 0);
    p->enc.room = &p->room;
    qv_encoding* one = &p->enc;
    std::lock_guard<std::mutex> hold(encoding_ahead());
    qv_pmsg_encode(view, &one, 1);
    p->encoded = true;
}

}  // namespace

void qv_sync_prepared_deleter::operator()(qv_sync_prepared* p) const { delete p; }

void qv_sync_close_conn(qv_conn* h) {
    std::lock_guard<std::mutex> hold(encoding_ahead());
    qv_conn_close(h);
}

int qv_sync_send_filelist_begin(qv_conn* h, const qv_host_cfg* hsender, qv_row** rows, int count,
                                const qv_host_cfg* myreceiver, bool unseen, qv_sync_send_state* st) {
    QV_ASSERT(h != nullptr, "sync send");
    int rc = qv_sync_send_filelist_prepare(h->peer_os, hsender, rows, count, myreceiver, unseen, st);
    return rc != 0 || st->done ? rc : qv_sync_send_filelist_send(h, st);
}

int qv_sync_send_filelist_prepare(int peer_os, const qv_host_cfg* hsender, qv_row** rows, int count,
                                  const qv_host_cfg* myreceiver, bool unseen, qv_sync_send_state* st,
                                  qv_conn* encode_for) {
    QV_ASSERT(hsender != nullptr && rows != nullptr && myreceiver != nullptr && st != nullptr, "sync send");
    st->hsender = hsender;
    st->rows = rows;
    st->count = count;
    st->myreceiver = myreceiver;
    const bool posix = peer_os == QV_OS_POSIX;
    // Each name is looked at once, for whether it can be read and for its
    // entry in the list; each row is its own, so a long list is looked at
    // on every core, then packed in order.
    st->prepared.reset(new qv_sync_prepared(rows, count));
    std::vector<qv_entry_look>& looks = st->prepared->looks;
    const RowPlans& plans = st->prepared->plans;
    // Devices, FIFOs and sockets a Windows peer is sent as before: it
    // leaves them alone, and their rows say so afterwards.
    std::vector<char>& left_alone = st->left_alone;
    left_alone.assign(looks.size(), 0);
    std::set<std::string> renamed_from;
    for (int i = 0; i < count; i++)
        if (rows[i] && !rows[i]->skip && rows[i]->iotype == 5120 && rows[i]->oldname && *rows[i]->oldname)
            renamed_from.insert(rows[i]->oldname);
    qv_parallel_for(count, [&](int i, int) {
        qv_row* r = rows[i];
        if (!r) return;
        r->status = 0;
        if (r->skip) return;
        resolve_row(r, &st->prepared->plans.plans[(size_t)i], renamed_from);
        if (r->skip || r->readable == QV_SYNC_NOTHING_TO_DO) return;
        const bool del = r->iotype == 2048, ren = r->iotype == 5120;
        qv_entry_look& look = looks[(size_t)i];
        qv_look_file_entry(r->filename, del, &look, posix);
        if (unseen && !del && look.rc != 0) {
            if (qv_gone_error(look.err) || look.err == EACCES) {
                r->skip = 1;
                return;
            }
            QV_LOG(QV_LOG_ERROR, "%s: %s[%d]\n", r->filename, strerror(look.err), look.err);
        }
        if (not_carried(r, look, posix)) {
            QV_LOG(QV_LOG_INFO, "Not sent: %s is a %s\n", r->filename, qv_file_type_name(look.st.st_mode));
            r->skip = 1;
            r->status = QV_SYNC_NOT_CARRIED;
            return;
        }
        if (!del && !ren && look.rc == 0 && !S_ISREG(look.st.st_mode) && !S_ISDIR(look.st.st_mode) &&
            !S_ISLNK(look.st.st_mode))
            left_alone[(size_t)i] = 1;
        r->readable = del || ren ? 0 : readable(r, look);
    });
    opens_all_readable(rows, count, looks, st);
    int nlisted = 0, unreadable = 0;
    for (int i = 0; i < count; i++) {
        const qv_row* r = rows[i];
        if (!r) continue;
        if (r->iotype != 2048 && r->iotype != 5120 && !r->skip && r->readable != 0 &&
            r->readable != QV_SYNC_NOTHING_TO_DO)
            unreadable++;
        if (listed(r)) nlisted++;
    }
    if (posix) mark_hard_links(rows, count, &looks);
    add_listings(rows, count, plans, &looks, posix);
    if (nlisted == 0) {
        st->done = true;
        LeftAlone left{st};
        st->prepared.reset();
        return unreadable > 0 ? -1 : 0;
    }

    // Directories renamed: what they hold is brought up to date after the
    // list (below). One sent as a copy, its old name being back, also has
    // the old name's tree brought up to date: the receiver's old name still
    // holds what went with the rename.
    std::vector<std::pair<int, std::string>>& moved_dirs = st->moved_dirs;
    for (int i = 0; i < count; i++) {
        const qv_row* r = rows[i];
        const RowPlan& plan = plans.plans[(size_t)i];
        const bool back = r && plan.changed && plan.iotype == 5120 && r->iotype == QV_SYNC_OP_ADDED;
        if (!listed(r) || !(r->iotype == 5120 || back) || looks[(size_t)i].rc != 0 ||
            !S_ISDIR(looks[(size_t)i].st.st_mode))
            continue;
        moved_dirs.emplace_back(i, r->filename);
        struct stat st;
        if (back && plan.oldname && lstat(plan.oldname, &st) == 0 && S_ISDIR(st.st_mode))
            moved_dirs.emplace_back(i, plan.oldname);
    }
    if (encode_for) encode_ahead(encode_for, st);
    return 0;
}

int qv_sync_send_filelist_send(qv_conn* h, qv_sync_send_state* st) {
    QV_ASSERT(h != nullptr && st != nullptr && !st->done && st->prepared, "sync send");
    qv_row** rows = st->rows;
    const int count = st->count;
    qv_sync_prepared* p = st->prepared.get();
    int rc = 0;
    if (p->encoded) {
        rc = qv_send_encoded(h, &p->enc, 0);
        if (p->enc.dropped) h->active_compression = 0;
        st->prepared.reset();
    } else {
        std::vector<qv_entry_look>& looks = p->looks;
        qv_cbuf* raw = nullptr;
        // A listing's age is told as the list goes.
        const double now = qv_mono_now();
        for (const qv_entry_look& look : looks)
            if (look.posix && (look.posix->flags & QV_PM_LISTING))
                look.posix->listing_age_ms =
                    (uint32_t)std::min(3600000.0, (now - look.posix->listing_read_at) * 1000 + 1);
        rc = qv_pack_file_list_looked(&raw, rows, count, looks.data());
        // The rows have their own names again.
        st->prepared.reset();
        CbufPtr buf(raw);
        if (rc == 0) rc = send_cbuf(h, buf.get(), list_type(st->hsender));
    }
    if (rc != 0) {
        st->done = true;
        LeftAlone left{st};
        qv_sync_set_all_status(rows, -1, count);
        return rc < 0 ? rc : -1;
    }
    return 0;
}

int qv_sync_send_filelist_end(qv_conn* h, qv_sync_send_state* st, const std::function<void()>& before_errors) {
    QV_ASSERT(h != nullptr && st != nullptr && !st->done, "sync send");
    st->done = true;
    LeftAlone left{st};
    qv_row** rows = st->rows;
    const int count = st->count;
    const qv_host_cfg* hsender = st->hsender;
    const qv_host_cfg* myreceiver = st->myreceiver;
    const int rate = myreceiver->maxbw;
    // Digests this host took before, of files unchanged since.
    qv_digest_cache_for_list cache;
    // Early digests pay when the receiver has files to compare: not while
    // the lists before this one on the connection were all new to it.
    EarlyDigests early(rows, count, qv_updates_candidate_parts(qv_updates_windows_ahead(h)), !h->last_list_all_new,
                       cache.get(), st->known);
    QV_LOG(QV_LOG_SYNC, "Processing missing request\n");
    int rc = serve_missing(h, rows, count, rate, &early, cache.get());
    if (rc < 0) {
        qv_sync_set_all_status(rows, -1, count);
        qv_sync_close_conn(h);
        return rc;
    }
    QV_LOG(QV_LOG_SYNC, "Processing update request\n");
    if (serve_updates(h, rows, count, rate, &early, cache.get(), st) != 0) {
        qv_sync_set_all_status(rows, -1, count);
        return -1;
    }
    // Nothing more goes out before the error list, unless directories
    // renamed follow it: the next list may go now.
    if (before_errors && st->moved_dirs.empty()) before_errors();
    QV_LOG(QV_LOG_SYNC, "Processing errors request\n");
    if (qv_sync_get_errors(h, rows, count) != 0) {
        qv_sync_set_all_status(rows, -1, count);
        return -1;
    }
    for (const auto& moved : st->moved_dirs) {
        qv_row* r = rows[moved.first];
        if (r->status != 0) continue;
        if (send_moved_tree(h, hsender, moved.second, r->jobid, myreceiver) != 0) {
            r->status = -1;
            if (h->so->fd < 0) {
                qv_sync_set_all_status(rows, -1, count);
                return -1;
            }
        }
    }
    return 0;
}
