// Both sides of the windowed delta: the one way its messages are sent, and
// the MD5 of an update candidate read with its window digests.
#include "transport/qv_updates.h"

#include <cstdio>
#include <cstring>

#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_util.h"
#include "transport/qv_conn.h"
#include "transport/qv_transmsg.h"
#include "transport/qv_updates_internal.h"

namespace qv_updates_impl {

// The `more` flag is set on the built message, narrowed to 16 bits, because the constructor call
// does not take it. Failing to allocate gives -1 before anything is sent.
int send_message(qv_conn* h, int type, const void* data, uint32_t len, int more, uint32_t error, int rate) {
    qv_pmsg_ptr m(qv_pmsg_new(type, 0, error, data, len));
    if (!m) return -1;
    m->more = (uint16_t)more;
    return qv_send_pmsg_ex(h, m.get(), rate);
}

int candidate_md5(int fd, const char* path, int64_t seg_size, int parts, char* hex, size_t hexlen,
                  qv_wdigest** digests) {
    QV_ASSERT(digests != nullptr && hex != nullptr, "candidate md5");
    *digests = nullptr;
    unsigned char md5[QV_MD5_LEN];
    // One scan yields both the file's MD5 and the window digests. If it fails, the caller sees
    // `*digests` null and `hex` unwritten.
    WdigestPtr wd(qv_wdigest_new_scanned(fd, path, seg_size, parts, md5));
    if (!wd) return -1;
    qv_md5_to_hex(md5, hex, hexlen);
    *digests = wd.release();
    return 0;
}

}  // namespace qv_updates_impl

// Going ahead adds SHA-1 to the MD5 rather than replacing it.
int qv_updates_candidate_parts(bool ahead) { return QV_WD_MD5 | (ahead ? QV_WD_SHA1 : 0); }

// Depends on `peer_os`, so the peer's hello must have been handled first.
bool qv_updates_windows_ahead(const qv_conn* h) { return h->peer_os == QV_OS_POSIX; }

int qv_updates_send_strategy(qv_conn* h, int strategy) {
    char text[16];
    snprintf(text, sizeof text, "%d", strategy);
    // The length counts the terminating zero, so 1000 travels as 5 bytes. `more` comes from the
    // same test that tells the sender whether to go ahead, which keeps announcement and behaviour
    // in step.
    return qv_updates_impl::send_message(h, QV_MSG_STRATEGY, text, (uint32_t)strlen(text) + 1,
                                         qv_updates_windows_ahead(h) ? 1 : 0, 0, 0);
}
