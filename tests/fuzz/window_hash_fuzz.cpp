// The receiver's reading of a sender's window header (type 92).
#include "fuzz/fuzz_target.h"
#include "transport/qv_updates.h"

// Feeds arbitrary bytes to the window header reader as one framed message and aborts when an
// accepted header breaks its limits: end before start, a span above QV_UPDATE_WINDOW, or a segment
// size outside 512 to QV_UPDATE_WINDOW.
QV_FUZZ_TARGET(window_hash) {
    uint32_t shape = qv_fuzz_take_u32(&data, &size);
    qv_conn* c = qv_fuzz_framed_conn(QV_MSG_WINDOW_HASH, QV_MSG_CHUNK_HASHES, shape, data, size);
    if (!c) return 0;
    qv_pmsg* m = nullptr;
    uint32_t fid = 0, segsize = 0;
    uint64_t start = 0, end = 0;
    unsigned char digest[QV_DIGEST_FIELD];
    if (qv_updates_get_window_hash(c, &m, &fid, &segsize, &start, &end, digest, sizeof digest) == 0) {
        if (end < start || end - start > QV_UPDATE_WINDOW || segsize < 512 || segsize > QV_UPDATE_WINDOW) abort();
    }
    qv_pmsg_free(&m);
    qv_fuzz_conn_free(c);
    return 0;
}
