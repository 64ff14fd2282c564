/*
 * Builds, feeds and tears down the state of one connection around an owned socket handle.
 * qv_conn_new takes the handle over, the setters replace the secret and the communication pair and
 * dispose of the old ones, and qv_conn_free releases what has gathered since. Message code borrows
 * scratch memory in between and trims it afterwards. Nothing here locks, so calls on one
 * connection must not overlap.
 */
#include "transport/qv_conn.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "transport/qv_crypt.h"
#include "transport/qv_msgstream.h"
#include "transport/qv_sockets.h"

#define QV_CONN_SCRATCH_SLOTS 4

// Allocated apart from qv_conn, which comes from calloc and goes to free: neither would run the
// constructors and destructors of these vectors.
struct qv_conn_scratch {
    std::vector<unsigned char> slot[QV_CONN_SCRATCH_SLOTS];
};

namespace {

// Secrets are wiped before their memory goes back to the allocator.
void drop_secret(char** text) {
    // The wipe must precede free and needs the text's length while it is still there.
    if (*text) OPENSSL_cleanse(*text, strlen(*text));
    free(*text);
    *text = nullptr;
}

}  // namespace

qv_conn* qv_conn_new(qv_sohandle* so) {
    if (!so) so = qv_sohandle_new();
    if (!so) return nullptr;
    qv_conn* c = static_cast<qv_conn*>(calloc(1, sizeof(qv_conn)));
    qv_conn_scratch* scratch = c ? new (std::nothrow) qv_conn_scratch() : nullptr;
    // One test covers both allocations, since scratch is also null when c is. The handle goes too,
    // so a caller must not reuse `so` after a failure.
    if (!scratch) {
        QV_LOG(QV_LOG_ERROR, "Memory allocation failure for socket info\n");
        free(c);
        qv_sohandle_destroy(so);
        return nullptr;
    }
    c->so = so;
    c->scratch = scratch;
    return c;
}

void qv_conn_free(qv_conn* c) {
    if (!c) return;
    // file_pair is left out on purpose: it is borrowed, and freeing it here would pull it from
    // under its owner.
    qv_sohandle_destroy(c->so);
    drop_secret(&c->secret);
    qv_crypt_keyiv_free(c->com_pair);
    qv_msgstream_out_free(c->stream_out);
    qv_msgstream_in_free(c->stream_in);
    delete c->scratch;
    free(c);
}

bool qv_conn_pending(const qv_conn* c) { return c && qv_msgstream_in_pending(c->stream_in); }

int qv_conn_attach(qv_conn** cv, const char* remote, int port, int fd) {
    QV_ASSERT(cv != nullptr, "connection");
    if (!*cv) {
        *cv = qv_conn_new(nullptr);
        if (!*cv) return -1;
    }
    qv_conn* c = *cv;
    // A connection created above stays in *cv even when the attach fails, so the caller still has
    // to free it.
    return qv_sohandle_attach(&c->so, remote, port, fd);
}

void qv_conn_set_secret(qv_conn* c, const char* secret) {
    QV_ASSERT(c != nullptr, "connection");
    // Copied before the old text is dropped, because `secret` may point at the connection's own.
    char* copy = secret ? strdup(secret) : nullptr;
    drop_secret(&c->secret);
    c->secret = copy;
}

void qv_conn_set_com_pair(qv_conn* c, qv_key_iv* pair) {
    QV_ASSERT(c != nullptr, "connection");
    // Setting the pair already held would otherwise free it and keep the dead pointer.
    if (pair == c->com_pair) return;
    qv_crypt_keyiv_free(c->com_pair);
    c->com_pair = pair;
}

unsigned char* qv_conn_scratch_buf(qv_conn* c, int slot, size_t size) {
    QV_ASSERT(c != nullptr && c->scratch != nullptr, "connection");
    QV_ASSERT(slot >= 0 && slot < QV_CONN_SCRATCH_SLOTS, "scratch slot");
    std::vector<unsigned char>& v = c->scratch->slot[slot];
    // Slots only grow here. Growing can move the buffer, so a pointer from an earlier call on the
    // same slot is then stale.
    if (v.size() < size) {
        try {
            v.resize(size);
        } catch (const std::bad_alloc&) {
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return nullptr;
        }
    }
    return v.data();
}

void qv_conn_scratch_trim(qv_conn* c) {
    if (!c || !c->scratch) return;
    // Swapping with an empty vector returns the memory; clear() would keep the capacity.
    for (std::vector<unsigned char>& v : c->scratch->slot)
        if (v.capacity() > QV_CONN_SCRATCH_KEEP) std::vector<unsigned char>().swap(v);
}

qv_msgstream_link qv_conn_link(const qv_conn* c) {
    qv_msgstream_link l;
    const int fd = c && c->so ? c->so->fd : -1;
    if (fd < 0) return l;
    int unsent = 0;
    if (ioctl(fd, SIOCOUTQNSD, &unsent) == 0) l.unsent = unsent;
    tcp_info ti;
    memset(&ti, 0, sizeof ti);
    socklen_t len = sizeof ti;
    // The kernel reports how much of tcp_info it filled. An older one may stop before this field,
    // whose zero would then pass for a real measurement.
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_rwnd_limited) + sizeof ti.tcpi_rwnd_limited)
        l.receiver_held_us = (int64_t)ti.tcpi_rwnd_limited;
    return l;
}

int qv_conn_timeout(const qv_conn* c) { return qv_sohandle_timeout(c->so); }

void qv_conn_close(qv_conn* c) {
    if (c) qv_sohandle_close(c->so);
}
