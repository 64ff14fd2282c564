/*
 * Moves bytes over IPv4 TCP connections, as plain text or through a TLS session, and opens,
 * accepts, configures and closes the sockets underneath. A qv_sohandle carries the descriptor and
 * the peer's names, while its qv_sockstate holds the pacing window and the session; once
 * qv_sohandle_set_tls attaches one, the buffer and frame calls branch to the tls_ movers. Both
 * kinds of mover try the socket first and wait in qv_sock_wait, by poll, only when it would block.
 * A handle's own time-out bounds such a wait, else the process-wide value in `g`, else the
 * setting. Framed calls compare a mover's result with the exact count they asked for, since a
 * failure in the middle leaves the stream cut inside a message.
 */
#include "transport/qv_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "core/qv_testctl.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "core/qvnet.h"

// The handle itself is plain memory from calloc, so members that need a constructor, such as the
// string, live here. Made with new in qv_sohandle_new and deleted in qv_sohandle_free.
struct qv_sockstate {
    // Pacing window: bytes sent since `pace_start` under the cap `pace_rate`.
    double pace_start = 0;
    // Counts what the socket or session accepted, added by the movers after each successful send,
    // not what they were asked to send.
    double pace_bytes = 0;
    // A call with a different rate finds a mismatch here and opens a new window.
    int pace_rate = 0;
    SSL* ssl = nullptr;  // the TLS session, once the handshake made one
    // Belongs to the session: end_tls hands it to free_extra once the session itself is freed.
    void* tls_extra = nullptr;
    void (*free_extra)(void*) = nullptr;
    std::string tls_error;  // why it failed, once it has
};

namespace {

// What the process set for its sockets.
struct Sockets {
    std::atomic<int> timeout{0};       // the time-out as the program set it (0: the setting)
    std::atomic<int> last_bufsize{0};  // the buffer size last given to a socket
};
// Shared by all threads without a lock, which is why each value is an atomic that stands on its
// own.
Sockets g;

void forget_timeout() { g.timeout.store(0); }

// Only the registration done by the initialiser matters; the value is never read, hence
// maybe_unused.
[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_timeout);

// Each mover reads this once into a local, so the piece size cannot change halfway through a send.
int payload_unit() { return qv_settings_get().payload_unit; }

// A new handle's time-out is 0 from calloc, so it follows the process-wide value until
// qv_sohandle_attach or qv_sohandle_peer_info gives it one of its own.
int handle_timeout(const qv_sohandle* h) { return h->timeout > 0 ? h->timeout : qv_get_socket_timeout(); }

// Computed in 64 bits and then capped: 3000000 s would be 3000000000 ms, which does not fit an
// int. Microseconds are cut to whole milliseconds, so (2, 500000) gives 2500 and (0, 1) gives 0, a
// look without waiting.
int to_millis(int seconds, int useconds) {
    long long ms = (long long)seconds * 1000 + useconds / 1000;
    if (ms > INT_MAX) ms = INT_MAX;
    return (int)ms;
}

// The answer of the select-style helpers: 1 ready, 10 time-out, 14 error.
int select_code(int wait_result) {
    // The argument is qv_sock_wait's result: negative for failure, 0 for time-out, else a mask of
    // events. Any bit counts as ready, even the error bit alone, so a caller that cares must sort
    // that out first, as qv_select_write does.
    if (wait_result < 0) return QV_SOCK_ERROR;
    return wait_result > 0 ? QV_SOCK_READY : QV_SOCK_TIMEOUT;
}

// A closed or invalid socket is the caller's state, not an error worth a line.
void log_wait_error(const char* subject) {
    // Relies on errno as qv_sock_wait left it, so nothing that may change errno can come between
    // the two calls.
    if (errno != EBADF) QV_LOG_ERRNO(subject);
}

// The pointer is cleared as well, so freeing the same field again does nothing.
void free_text(char** text) {
    free(*text);
    *text = nullptr;
}

// Copies before it frees, because `value` may be the very text being replaced, as when a handle is
// attached again with its own remote name. A null value clears the field.
void replace_text(char** text, const char* value) {
    char* copy = value ? strdup(value) : nullptr;
    free(*text);
    *text = copy;
}

// Holds the next piece back until the connection's average rate since the
// window began is within the cap. A window holding more than a second of
// unused allowance starts over, so an idle connection never earns a burst.
void pace(qv_sohandle* h, int rate) {
    qv_sockstate* st = h->state;
    double now = qv_mono_now();
    // The last test measures unused allowance in bytes. At rate 1000, 3 s into a window with 1500
    // bytes sent, 3000 - 1500 = 1500 is more than one second's worth, so the window restarts and
    // this piece leaves at once.
    if (st->pace_rate != rate || st->pace_start == 0 || (now - st->pace_start) * rate - st->pace_bytes > rate) {
        st->pace_rate = rate;
        st->pace_start = now;
        st->pace_bytes = 0;
        return;
    }
    for (;;) {
        // The movers charge bytes after sending, so a piece waits for those before it and not for
        // its own size. At rate 1000 with 2500 bytes charged, the next piece is due 2.5 s after
        // the window began. The rate must be positive; callers check that before calling.
        double due = st->pace_start + st->pace_bytes / rate;
        double wait = due - qv_mono_now();
        if (wait <= 0) return;
        // Sleeps at most 50 ms at a time and then measures again, so an inexact sleep does not add
        // up.
        qv_sleep(wait < 0.05 ? wait : 0.05);
    }
}

int tls_send(qv_sohandle* h, const char* p, int count, int rate);

// Returns `count` when everything was handed to the kernel, 0 for nothing to do, otherwise a code.
// A code does not tell how many bytes had already left, so after one the caller cannot resume the
// message.
int send_pieces(qv_sohandle* h, const void* buf, int count, int rate, int more) {
    QV_LOG(QV_LOG_NET, "Trying to read %d byes\n", count);
    int unit = payload_unit();
    if (!h || h->fd < 0) return -1;
    if (count <= 0) return 0;
    QV_ASSERT(buf != nullptr, "buf");
    const char* p = static_cast<const char*>(buf);
    // The session does its own framing into records, so `more` plays no part on this path.
    if (h->state->ssl) return tls_send(h, p, count, rate);
    double t0 = qv_mono_now();
    double stall_start = 0;
    int sent = 0;
    int tmo = handle_timeout(h);
    // MSG_DONTWAIT keeps this call from blocking even on a blocking descriptor, so the time-outs
    // below stay in charge. MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead
    // of a SIGPIPE that could end the process.
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    while (sent < count) {
        int piece = count - sent < unit ? count - sent : unit;
        if (rate > 0) pace(h, rate);
        int last = sent + piece >= count;
        QV_LOG(QV_LOG_SYNC, "Trying to send %d bytes to remote fd %d remote %s port %d\n", piece, h->fd,
               h->remote ? h->remote : "", h->port);
        // MSG_MORE on all but the last piece lets the kernel fill whole segments across pieces.
        // The last piece goes without it, unless the caller promised more, so that the tail is not
        // held back.
        ssize_t n = send(h->fd, p + sent, (size_t)piece, flags | ((more || !last) ? MSG_MORE : 0));
        if (n > 0) {
            QV_LOG(QV_LOG_SYNC, "sent %d bytes out of %d to remote fd %d\n", (int)n, count, h->fd);
            sent += (int)n;
            if (rate > 0) h->state->pace_bytes += (double)n;
            // Any progress ends the stall; the limit below is for a socket that takes nothing at
            // all.
            stall_start = 0;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket buffer (EAGAIN) and a shortage of kernel buffers (ENOBUFS) both pass, so
        // they lead to a wait; other errors end the send.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
            QV_LOG_ERRNO("send");
            return -1;
        }
        // The first refusal only starts the clock. A later one means the wait below reported room
        // and the send was refused again; time spent in that wait counts towards the stall limit.
        double now = qv_mono_now();
        if (stall_start == 0) {
            stall_start = now;
        } else if (now - stall_start >= qv_get_socket_lwm()) {
            printf("(E4) qv_send_buf: nothing sent, timeout reached, aborting\n");
            fflush(stdout);
            return QV_SOCK_CLOSED;
        } else {
            // Writable by poll's word yet nothing went out: do not spin.
            qv_sleep(0.01);
        }
        int r = qv_timed_attend_write(h->fd, tmo, 0);
        // A time-out (0) and a failed wait (-1) are reported alike.
        if (r != 1) return QV_SOCK_NOT_READY;
    }
    double took = qv_mono_now() - t0;
    QV_LOG(QV_LOG_NET, "QV_MAX_PAYLOAD_SZ= %6d Done sending %d bytes to fd %d in %14.6lf sec [ %.0lf BPS]\n", unit,
           sent, h->fd, took, took > 0 ? sent / took : 0.0);
    return sent;
}

// ---- TLS: the byte movers of a connection that has a session ----------

// The largest plain text a TLS record carries.
constexpr int kTlsRecord = 16384;

// "address:port" of the peer, as a TLS line names it.
std::string peer_text(const qv_sohandle* h) {
    // qv_sohandle_peer_info sets `hip` from the same address it stores in `peer`, so with `hip`
    // present the port comes from there, in network order. Otherwise the name and port given to
    // the handle are used.
    if (h->hip) return std::string(h->hip) + ":" + std::to_string(ntohs(h->peer.sin_port));
    return std::string(h->remote ? h->remote : "?") + ":" + std::to_string(h->port);
}

// What OpenSSL says of a failed read or write, in words a user can act on.
std::string tls_io_cause(int err) {
    // Only peeks at the error queue; tls_failed empties it after the text is built.
    unsigned long e = ERR_peek_last_error();
    if (err == SSL_ERROR_SSL && ERR_GET_LIB(e) == ERR_LIB_SSL) {
        // An alert from the peer: in TLS 1.3 a server that refuses the
        // client's certificate says so after the client's handshake ended.
        const int reason = ERR_GET_REASON(e);
        // OpenSSL reports a received alert as a reason of 1000 plus the alert number: 1048 is
        // alert 48, an unknown certificate authority. The certificate alerts get their own wording
        // because the user can act on them here.
        if (reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
            const int alert = reason - SSL_AD_REASON_OFFSET;
            const bool cert = alert == SSL_AD_BAD_CERTIFICATE || alert == SSL_AD_UNSUPPORTED_CERTIFICATE ||
                              alert == SSL_AD_CERTIFICATE_REVOKED || alert == SSL_AD_CERTIFICATE_EXPIRED ||
                              alert == SSL_AD_CERTIFICATE_UNKNOWN || alert == SSL_AD_UNKNOWN_CA ||
                              alert == SSL_AD_CERTIFICATE_REQUIRED;
            return (cert ? std::string("the peer refused this host's certificate (")
                         : std::string("the peer sent the alert '")) +
                   SSL_alert_desc_string_long(alert) + (cert ? ")" : "'");
        }
        switch (reason) {
            case SSL_R_UNEXPECTED_EOF_WHILE_READING:
                return "the connection was cut without close_notify (truncated on the way or the peer died)";
            case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
                return "a record failed to authenticate (bad record mac): the stream was changed, reordered, cut "
                       "or replayed on the way";
            default:
                break;
        }
    }
    // The movers set errno to 0 before each OpenSSL call, so a zero here means the system reported
    // no error and the stream just ended.
    if (err == SSL_ERROR_SYSCALL) return errno ? strerror(errno) : "the connection was cut";
    // An empty queue gives e == 0 and no reason text; the bare error number is then all there is
    // to show.
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    return reason ? reason : "error " + std::to_string(err);
}

// Records and logs why the session failed; later failures keep the first.
void tls_failed(qv_sohandle* h, const char* what, int err) {
    std::string line = std::string("TLS ") + what + " " + peer_text(h) + " failed: " + tls_io_cause(err);
    // SSL_get_error looks at this thread's error queue, so an entry left behind could make a later
    // call on another session look failed. It is emptied even when the line itself is dropped as a
    // repeat.
    ERR_clear_error();
    if (!h->state->tls_error.empty()) return;
    // A non-empty text also marks the session as broken: end_tls then sends no close_notify.
    h->state->tls_error = line;
    QV_LOG(QV_LOG_ERROR, "%s\n", line.c_str());
}

// A stream that ends without close_notify shows up in one of two ways: as a protocol error with
// its own reason, or as a system error with errno still 0. Must be asked before tls_failed, which
// empties the queue read here.
bool unexpected_eof(int err) {
    unsigned long e = ERR_peek_last_error();
    return (err == SSL_ERROR_SSL && ERR_GET_LIB(e) == ERR_LIB_SSL &&
            ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
           (err == SSL_ERROR_SYSCALL && errno == 0);
}

// What a session that cannot go on now waits for: QV_WAIT_READ or
// QV_WAIT_WRITE, or 0 when it failed.
int tls_wants(int err) {
    // The direction comes from the session and not from the caller: a read may first need to
    // write, and a write to read, when TLS has messages of its own to exchange. Waiting for the
    // wrong one could last until the time-out.
    if (err == SSL_ERROR_WANT_READ) return QV_WAIT_READ;
    if (err == SSL_ERROR_WANT_WRITE) return QV_WAIT_WRITE;
    return 0;
}

// Sends `count` bytes through the session in payload-unit pieces, each
// within the connection's time-out, paced at `rate`. `count`, or a code.
int tls_send(qv_sohandle* h, const char* p, int count, int rate) {
    SSL* ssl = h->state->ssl;
    const int unit = payload_unit();
    const int tmo = handle_timeout(h);
    int sent = 0;
    while (sent < count) {
        const int piece = count - sent < unit ? count - sent : unit;
        if (rate > 0) pace(h, rate);
        size_t n = 0;
        errno = 0;
        // After a would-block result OpenSSL expects the same write again. `sent` and `unit` have
        // not changed by then, so the next round offers the same bytes and length.
        int r = SSL_write_ex(ssl, p + sent, (size_t)piece, &n);
        if (r == 1) {
            sent += (int)n;
            if (rate > 0) h->state->pace_bytes += (double)n;
            continue;
        }
        const int err = SSL_get_error(ssl, r);
        const int wants = tls_wants(err);
        if (!wants) {
            tls_failed(h, "connection with", err);
            return -1;
        }
        // Each wait has the whole time-out to itself, so a long send may take much longer in total
        // as long as the peer keeps reading.
        if (qv_sock_wait(h->fd, wants, to_millis(tmo, 0)) <= 0) {
            QV_LOG(QV_LOG_ERROR, "TLS connection with %s: not ready for %d s\n", peer_text(h).c_str(), tmo);
            return QV_SOCK_NOT_READY;
        }
    }
    return sent;
}

// Receives exactly `count` bytes through the session, or with `peek` what
// one read gives (left in the session). As qv_recv_buf answers.
int tls_recv(qv_sohandle* h, char* p, int count, int peek) {
    SSL* ssl = h->state->ssl;
    const int tmo = handle_timeout(h);
    int got = 0;
    while (got < count) {
        size_t n = 0;
        errno = 0;
        int r = peek ? SSL_peek_ex(ssl, p + got, (size_t)(count - got), &n)
                     : SSL_read_ex(ssl, p + got, (size_t)(count - got), &n);
        if (r == 1) {
            got += (int)n;
            // Peeked bytes stay in the session, so a second round would only return the same bytes
            // again.
            if (peek) break;
            continue;
        }
        const int err = SSL_get_error(ssl, r);
        // The peer's close_notify, a proper end of the stream; a cut without it is logged as a
        // failure further down. Both end in QV_SOCK_CLOSED, also when part of `count` had already
        // arrived.
        if (err == SSL_ERROR_ZERO_RETURN) {
            ERR_clear_error();
            QV_LOG(QV_LOG_SYNC, "TLS connection with %s closed by the peer\n", peer_text(h).c_str());
            return QV_SOCK_CLOSED;
        }
        const int wants = tls_wants(err);
        if (!wants) {
            // Asked first, because tls_failed empties the error queue this answer is read from.
            const bool cut = unexpected_eof(err);
            tls_failed(h, "connection with", err);
            return cut ? QV_SOCK_CLOSED : QV_SOCK_RECV_FAILED;
        }
        // A wait that runs out gets one more of 2 s: with a time-out of 30 s, the read gives up
        // after 32 s of silence. Data that arrives starts the clock anew.
        if (qv_sock_wait(h->fd, wants, to_millis(tmo, 0)) <= 0 && qv_sock_wait(h->fd, wants, 2000) <= 0) {
            QV_LOG(QV_LOG_ERROR, "Socket %d not ready remote=%s port=%d timeout=%d\n", h->fd,
                   h->remote ? h->remote : "", h->port, tmo);
            return -1;
        }
    }
    return got;
}

// A message's header rides in one record with the first bytes of its data.
int tls_send_frame(qv_sohandle* h, const void* head, int hlen, const void* body, int blen, int start_secs) {
    // Waits before anything is written, so QV_MSG_NOT_SENT means that no byte of this frame has
    // left.
    if (qv_sock_wait(h->fd, QV_WAIT_WRITE, to_millis(start_secs, 0)) <= 0) {
        QV_LOG(QV_LOG_ERROR, "Socket not ready for write, timeout=%d\n", start_secs);
        return QV_MSG_NOT_SENT;
    }
    unsigned char first[kTlsRecord];
    // With a 100-byte header and a 20000-byte body, 16284 body bytes join the header and the other
    // 3716 follow in a second tls_send.
    const int take = std::min(blen, kTlsRecord - hlen);
    QV_ASSERT(hlen <= kTlsRecord, "frame");
    memcpy(first, head, (size_t)hlen);
    // Skipped for an empty body, whose pointer may be null.
    if (take > 0) memcpy(first + hlen, body, (size_t)take);
    int rc = tls_send(h, reinterpret_cast<const char*>(first), hlen + take, 0);
    if (rc == hlen + take && blen > take)
        rc = tls_send(h, static_cast<const char*>(body) + take, blen - take, 0) + hlen + take;
    if (rc == hlen + blen) return 0;
    return rc == QV_SOCK_NOT_READY ? rc : -1;
}

}  // namespace

// qv_tcp_server, qv_tcp_client and qv_resolve_check call this each time, so it has to stay cheap
// and harmless to repeat.
int qv_sockets_init(void) {
    qv_settings_get();
    // OpenSSL's start here, so that its clean-up at exit comes after every
    // exit hook that closes a TLS connection (it runs once).
    OPENSSL_init_ssl(0, nullptr);
    QV_LOG(QV_LOG_DEBUG2, "init sockets ...\n");
    return 0;
}

// Zero or a negative number removes the override, just as qv_reset_socket_timeout does.
void qv_set_socket_timeout(int seconds) { g.timeout.store(seconds > 0 ? seconds : 0); }
void qv_reset_socket_timeout(void) { g.timeout.store(0); }
int qv_get_socket_timeout(void) {
    // Loaded once, so the value tested is the value returned even if another thread changes it in
    // between.
    const int set = g.timeout.load();
    return set > 0 ? set : qv_settings_get().socket_timeout;
}
int qv_sohandle_timeout(const qv_sohandle* h) { return h->timeout > 0 ? h->timeout : qv_get_socket_timeout(); }
int qv_get_socket_lwm(void) { return qv_settings_get().socket_lwm; }

qv_sohandle* qv_sohandle_new(void) {
    // Zeroed memory makes all the text fields null, so the free functions work on a handle that
    // was never filled in.
    qv_sohandle* h = static_cast<qv_sohandle*>(calloc(1, sizeof(qv_sohandle)));
    if (!h) {
        QV_LOG(QV_LOG_ERROR, "Memory allocation failure for socket info\n");
        return nullptr;
    }
    h->state = new (std::nothrow) qv_sockstate();
    if (!h->state) {
        free(h);
        QV_LOG(QV_LOG_ERROR, "Memory allocation failure for socket info\n");
        return nullptr;
    }
    // 0 is a valid descriptor number, so the zero from calloc would not say "no socket".
    h->fd = -1;
    h->port = -1;
    h->peer_len = (int32_t)sizeof(struct sockaddr_in);
    return h;
}

// Makes the handle when *hv is null, otherwise updates the one given. The name is copied, and a
// null `remote` clears it.
int qv_sohandle_attach(qv_sohandle** hv, const char* remote, int port, int fd) {
    QV_ASSERT(hv != nullptr, "handle");
    if (!*hv) {
        *hv = qv_sohandle_new();
        if (!*hv) return -1;
    }
    qv_sohandle* h = *hv;
    replace_text(&h->remote, remote);
    h->port = port;
    // Without a descriptor above 0 only the name and port change; socket, buffer size and time-out
    // stay as they were.
    if (fd > 0) {
        h->fd = fd;
        // Has to follow the assignment of `fd`: the size is applied to the socket only when the
        // handle already has one.
        qv_sohandle_set_bufsize(h, 0);
        h->timeout = qv_settings_get().socket_timeout;
    }
    return 0;
}

int qv_sohandle_set_bufsize(qv_sohandle* h, int size) {
    QV_ASSERT(h != nullptr, "handle");
    // No size given means the configured one, and a configured value that is not positive falls
    // back to the built-in default.
    if (size <= 0) {
        size = qv_setting_int("QV_SOCKET_BUF_SIZE", "sockbufsize", QV_DEFAULT_SOCKET_BUF_SIZE);
        if (size <= 0) size = QV_DEFAULT_SOCKET_BUF_SIZE;
    }
    if (h->fd >= 0) {
        setsockopt(h->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(h->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // This is the size asked for, kept even without an open socket; the kernel may round or limit
    // what it really uses.
    h->bufsize = size;
    g.last_bufsize.store(size);
    return 0;
}

int qv_last_socket_buf_size(void) { return g.last_bufsize.load(); }

void qv_sohandle_set_port(qv_sohandle* h, int port) { h->port = port; }

void qv_sohandle_peer_info(qv_sohandle* h) {
    QV_ASSERT(h != nullptr, "handle");
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    // When getpeername fails, this zeroed address is what ends up in h->peer.
    memset(&addr, 0, sizeof addr);
    if (getpeername(h->fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        QV_LOG_ERRNO("getpeername");
    } else {
        char dotted[INET_ADDRSTRLEN];
        qv_ip_to_text(addr.sin_addr.s_addr, dotted);
        // Kept in network byte order, as the socket call delivered it.
        h->peer_ip = addr.sin_addr.s_addr;
        replace_text(&h->hip, dotted);
        char name[NI_MAXHOST];
        // The dotted address is the fallback and gives way only to a name that passes the check
        // below. Both buffers are local, so replace_text copies whichever is chosen.
        const char* hname = dotted;
        if (qvnet_dns_ok()) {
            int rc =
                getnameinfo(reinterpret_cast<struct sockaddr*>(&addr), len, name, sizeof name, nullptr, 0, NI_NAMEREQD);
            if (rc != 0) {
                QV_LOG(QV_LOG_ERROR, "%s: %s[%d]\n", "get peer address", gai_strerror(rc), rc);
            } else {
                // Forward-confirm: the name must resolve back to this address.
                qv_hostinfo* info = qvnet_resolve(name, -1);
                bool confirmed = false;
                for (int i = 0; info && info->addresses && info->addresses[i]; ++i) {
                    // Compares the four raw bytes of an IPv4 address, in network order on both
                    // sides.
                    if (memcmp(info->addresses[i], &addr.sin_addr.s_addr, 4) == 0) confirmed = true;
                }
                qvnet_hostinfo_free(info);
                if (confirmed) {
                    hname = name;
                } else {
                    QV_LOG(QV_LOG_ERROR, "Reverse name %s of %s does not resolve back to it; using the address\n", name,
                           dotted);
                }
            }
        }
        replace_text(&h->hname, hname);
    }
    // Replaces whatever time-out the handle had, so a value set by qv_sohandle_attach does not
    // outlive this call.
    int tmo = qv_getenv_int("QV_SOCKET_TIMEOUT", QV_DEFAULT_SOCKET_TIMEOUT);
    h->timeout = tmo > 0 ? tmo : QV_DEFAULT_SOCKET_TIMEOUT;
    h->peer = addr;
    h->peer_len = (int32_t)len;
    QV_LOG(QV_LOG_DEBUG, "IP = [%s] hname= [%s]\n", h->hip ? h->hip : "", h->hname ? h->hname : "");
    // Only fills a gap: a remote name the caller gave earlier is kept.
    if (!h->remote && h->hname) h->remote = strdup(h->hname);
}

// Copies the text, or clears it when null, and returns the handle so that the call can be used
// inside an expression.
qv_sohandle* qv_sohandle_set_error(qv_sohandle* h, const char* text) {
    QV_ASSERT(h != nullptr, "handle");
    replace_text(&h->errtext, text);
    return h;
}

namespace {

// Says close_notify when the socket takes it at once, and frees the session.
void end_tls(qv_sohandle* h, bool notify) {
    SSL* ssl = h->state ? h->state->ssl : nullptr;
    if (!ssl) return;
    // Cleared before the session is freed, so the handle never points to a freed one.
    h->state->ssl = nullptr;
    // OpenSSL does not allow a shutdown after a fatal error on the session, hence the test on
    // tls_error. The call is made once and does not wait for the peer's own close_notify.
    if (notify && h->fd >= 0 && h->state->tls_error.empty()) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
    // Comes after SSL_free, so the extra data outlives the session it was given with.
    if (h->state->free_extra) h->state->free_extra(h->state->tls_extra);
    h->state->tls_extra = nullptr;
    h->state->free_extra = nullptr;
}

}  // namespace

// The session ends first because its close_notify travels through the descriptor closed next. With
// `fd` at -1 afterwards, a second call finds nothing to close.
void qv_sohandle_close(qv_sohandle* h) {
    if (!h) return;
    end_tls(h, true);
    qv_socket_close(h->fd);
    h->fd = -1;
}

// The handle takes over `ssl` and `extra` and frees them later. An earlier session is freed here
// without a close_notify, so `ssl` must not be the one the handle already holds. Null detaches the
// session.
void qv_sohandle_set_tls(qv_sohandle* h, SSL* ssl, void* extra, void (*free_extra)(void*)) {
    QV_ASSERT(h != nullptr && h->state != nullptr, "handle");
    end_tls(h, false);
    h->state->ssl = ssl;
    h->state->tls_extra = extra;
    h->state->free_extra = free_extra;
    // tls_failed keeps only the first failure, so an old text would hide those of the new session.
    h->state->tls_error.clear();
    // On a blocking descriptor OpenSSL would sit inside the read or write instead of returning
    // with what it waits for, and the time-outs of tls_send and tls_recv would not apply.
    if (ssl) qv_socket_set_nonblocking(h->fd);
}

SSL* qv_sohandle_tls(const qv_sohandle* h) { return h && h->state ? h->state->ssl : nullptr; }

void* qv_sohandle_tls_extra(const qv_sohandle* h) { return h && h->state ? h->state->tls_extra : nullptr; }

// Bytes the session has already taken off the socket are invisible to poll. They may be only part
// of a record, so a read can still have to wait after a true answer.
bool qv_sohandle_pending(const qv_sohandle* h) {
    SSL* ssl = qv_sohandle_tls(h);
    return ssl && SSL_has_pending(ssl);
}

int qv_sohandle_wait(qv_sohandle* h, int events, int millis) {
    // Without this, a caller could wait on a silent socket while the rest of a message already
    // lies in the session. Only readability is reported then, even if writing was asked for too.
    if ((events & QV_WAIT_READ) && qv_sohandle_pending(h)) return QV_WAIT_READ;
    return qv_sock_wait(h ? h->fd : -1, events, millis);
}

// The text belongs to the handle: a caller that needs it after the handle is freed or given a new
// session must copy it.
const char* qv_sohandle_tls_error(const qv_sohandle* h) { return h && h->state ? h->state->tls_error.c_str() : ""; }

// Frees the handle but does not close the descriptor, and says no close_notify, so a connection
// still used elsewhere is not ended.
void qv_sohandle_free(qv_sohandle* h) {
    if (!h) return;
    free_text(&h->hname);
    free_text(&h->hip);
    free_text(&h->remote);
    free_text(&h->errtext);
    end_tls(h, false);
    delete h->state;
    free(h);
}

void qv_sohandle_destroy(qv_sohandle* h) {
    if (!h) return;
    // Closes while the session and the descriptor still exist, so the peer can be told;
    // qv_sohandle_free then finds no session left.
    qv_sohandle_close(h);
    free_text(&h->childprog);
    qv_sohandle_free(h);
}

int qv_socket_close(int fd) {
    // 0 counts as "not open" here, as do negative values.
    if (fd <= 0) return 1;
    // shutdown ends the connection even if another process shares the socket through a copied
    // descriptor; close alone would only drop this one.
    shutdown(fd, SHUT_RDWR);
    close(fd);
    QV_LOG(QV_LOG_NET, "Shutdown socket %d \n", fd);
    return 0;
}

int qv_tcp_server(int port) {
    qv_sockets_init();
    // SOCK_CLOEXEC keeps programs started by this process from inheriting the socket and holding
    // the port open.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QV_LOG(QV_LOG_ERROR, "Socket creation error(%d): %s", errno, strerror(errno));
        return -1;
    }
    // Must come before bind: address reuse has its effect there, letting a restarted server take a
    // port whose old connections are still winding down.
    qv_socket_set_options(fd, 1, 1, 1);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // With port 0 the system picks a free port, which qv_socket_local_port can then tell.
    addr.sin_port = htons((uint16_t)port);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        QV_LOG(QV_LOG_ERROR, "Socket bind to port %d error(%d): %s\n", port, errno, strerror(errno));
        close(fd);
        return -1;
    }
    qv_socket_set_timeouts(fd, qv_get_socket_timeout(), 0);
    if (listen(fd, QV_LISTEN_BACKLOG) != 0) {
        QV_LOG(QV_LOG_ERROR, "Socket listen error(%d): %s\n", errno, strerror(errno));
        close(fd);
        return -1;
    }
    QV_LOG(QV_LOG_DEBUG, "created tcp server on port %d socket %d\n", port, fd);
    return fd;
}

// -1 stands for a time-out, a failed wait and a failed accept alike.
int qv_tcp_accept(int lsock, int timeout) {
    if (lsock < 0) return -1;
    if (timeout <= 0) timeout = qv_get_socket_timeout();
    if (qv_sock_wait(lsock, QV_WAIT_READ, to_millis(timeout, 0)) <= 0) return -1;
    int fd;
    do {
        // Flags are not inherited from the listening socket on Linux, so close-on-exec is asked
        // for again.
        fd = accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        QV_LOG_ERRNO("accept");
        return -1;
    }
    qv_socket_set_options(fd, 1, 1, 0);
    return fd;
}

int qv_accept_error_kind(int err) {
    switch (err) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ETIMEDOUT:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            // These concern the one pending connection or a passing state of the network, which
            // Linux reports through accept; the listening socket itself still works.
            return QV_ACCEPT_RETRY;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            // Out of descriptors or memory: the connection stays in the queue, so trying again at
            // once would fail the same way and spin.
            return QV_ACCEPT_PAUSE;
        default:
            return QV_ACCEPT_FATAL;
    }
}

int qv_socket_local_port(int fd) {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        QV_LOG_ERRNO("getsockname");
        return -1;
    }
    return ntohs(addr.sin_port);
}

int qv_tcp_client(const char* host, int port) {
    QV_ASSERT(host != nullptr, "host");
    if (qv_trace_func) QV_LOG(QV_LOG_ERROR, "%s:%s\n", "qv_tcp_client", "start");
    qv_sockets_init();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QV_LOG(QV_LOG_ERROR, "Socket creation error(%d): %s\n", errno, strerror(errno));
        return -1;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    bool have_addr = false;
    // A dotted address is used as it stands, without asking the resolver.
    if (inet_pton(AF_INET, host, &addr.sin_addr) == 1) {
        have_addr = true;
    } else {
        qv_hostinfo* info = qvnet_resolve(host, -1);
        if (info && info->addresses && info->addresses[0]) {
            // Only the first address is tried. It is copied out because the list is freed before
            // the connect.
            memcpy(&addr.sin_addr.s_addr, info->addresses[0], 4);
            have_addr = true;
        }
        qvnet_hostinfo_free(info);
    }
    int rc = -1;
    errno = 0;
    if (!have_addr) {
        errno = EHOSTUNREACH;
    } else {
        // On a non-blocking socket connect returns at once with EINPROGRESS, so QV_CONNECT_TIMEOUT
        // sets the limit instead of the kernel's much longer one.
        qv_socket_set_nonblocking(fd);
        rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno == EINPROGRESS) rc = qv_connect_wait(fd, QV_CONNECT_TIMEOUT, 0);
    }
    if (rc != 0) {
        // Saved first, since logging and close may change errno.
        int err = errno;
        if (err) {
            QV_LOG(QV_LOG_ERROR, "Socket connect [%s:%d] ret = %d error(%ld): %s\n", host, port, rc, (long)err,
                   strerror(err));
            QV_LOG(QV_LOG_DEBUG, "[%d:%s]\n", err, strerror(err));
        }
        close(fd);
        return -1;
    }
    // Also puts the socket back into blocking mode after the non-blocking connect.
    qv_socket_set_options(fd, 1, 1, 1);
    qv_socket_set_timeouts(fd, qv_get_socket_timeout(), 0);
    if (qv_trace_func) QV_LOG(QV_LOG_ERROR, "%s:%s\n", "qv_tcp_client", "end");
    return fd;
}

// Reads the flags first so that the others survive the change. Failure has two values,
// QV_SOCK_ERROR for a negative descriptor and -1 from fcntl, so callers should test against 0.
static int set_nonblock_flag(int fd, int on) {
    if (fd < 0) return QV_SOCK_ERROR;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0) {
        QV_LOG_ERRNO("Could not set socket non blocking mode");
        return -1;
    }
    return 0;
}

int qv_socket_set_blocking(int fd) { return set_nonblock_flag(fd, 0); }
int qv_socket_set_nonblocking(int fd) { return set_nonblock_flag(fd, 1); }

// These kernel limits apply to blocking calls; the movers here use non-blocking calls and their
// own waits. Zero in both arguments means no limit.
int qv_socket_set_timeouts(int fd, int seconds, int useconds) {
    if (fd < 0) return QV_SOCK_ERROR;
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = useconds;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return 0;
}

int qv_socket_set_options(int fd, int blocking, int keepalive, int reuse) {
    if (fd <= 0) return QV_SOCK_ERROR;
    // Only exactly 1 asks for blocking mode; any other value makes the socket non-blocking.
    if (blocking == 1 ? qv_socket_set_blocking(fd) != 0 : qv_socket_set_nonblocking(fd) != 0) return -1;
    int on = 1;
    if (keepalive && setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        QV_LOG(QV_LOG_ERROR, "Socket setopt keepalive error(%d): %s", errno, strerror(errno));
        return -1;
    }
    if (reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        QV_LOG(QV_LOG_ERROR, "Socket setopt socket reuse address error(%d): %s", errno, strerror(errno));
        return -1;
    }
    struct linger lg;
    // close may then wait up to one second for unsent bytes to go out. A failure to set this is
    // logged but does not fail the call.
    lg.l_onoff = 1;
    lg.l_linger = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
        QV_LOG(QV_LOG_ERROR, "Socket setopt linguer error(%d): %s", errno, strerror(errno));
    // Headers go out corked with their data (MSG_MORE), so Nagle's delay
    // would only hold back the tail of each message behind a delayed ACK.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return 0;
}

// `on` with 0 seconds makes close drop unsent data and reset the connection.
int qv_socket_set_linger(int fd, int on, int seconds) {
    struct linger lg;
    lg.l_onoff = on;
    lg.l_linger = seconds;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
        QV_LOG_ERRNO("Socket setopt linguer error:");
        return -1;
    }
    return 0;
}

int qv_send_buf(qv_sohandle* h, const void* buf, int count, int rate) { return send_pieces(h, buf, count, rate, 0); }

int qv_send_buf_n(qv_sohandle* h, const void* buf, int count) { return send_pieces(h, buf, count, 0, 0); }

// The last piece also carries MSG_MORE, so the kernel may hold it back for a moment; the caller
// should follow up with the rest.
int qv_send_buf_more(qv_sohandle* h, const void* buf, int count) { return send_pieces(h, buf, count, 0, 1); }

// 0 means the whole frame was handed over. QV_MSG_NOT_SENT means none of it left, so the stream is
// still at a message boundary; after any other result the stream may be cut inside the frame.
int qv_send_frame(qv_sohandle* h, const void* head, int hlen, const void* body, int blen, int start_secs) {
    QV_ASSERT(head != nullptr && hlen > 0 && (blen == 0 || body != nullptr), "frame");
    if (!h || h->fd < 0) return -1;
    if (h->state->ssl) return tls_send_frame(h, head, hlen, body, blen, start_secs);
    struct iovec iov[2];
    iov[0].iov_base = const_cast<void*>(head);
    iov[0].iov_len = (size_t)hlen;
    iov[1].iov_base = const_cast<void*>(body);
    iov[1].iov_len = (size_t)blen;
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = iov;
    // Header and body leave in one call, and an empty body, whose pointer may be null, is left out
    // of the vector.
    mh.msg_iovlen = blen > 0 ? 2 : 1;
    // Only the first bytes are tried here: the socket usually has room,
    // and a wait is asked for only when it has none.
    ssize_t n;
    for (;;) {
        n = sendmsg(h->fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)) {
            QV_LOG_ERRNO("send");
            return -1;
        }
        if (qv_select_write(h->fd, start_secs, 0) != QV_SOCK_READY) {
            QV_LOG(QV_LOG_ERROR, "Socket not ready for write, timeout=%d\n", start_secs);
            return QV_MSG_NOT_SENT;
        }
    }
    int rc = 0;
    // The kernel may stop inside the header. With a 100-byte header and n = 60, the other 40 bytes
    // go first, marked as having more to follow when there is a body, and then the whole body.
    if (n < hlen) {
        const int left = hlen - (int)n;
        rc = send_pieces(h, static_cast<const char*>(head) + n, left, 0, blen > 0);
        if (rc == left) rc = blen > 0 ? send_pieces(h, body, blen, 0, 0) : blen;
        return rc == blen ? 0 : rc == QV_SOCK_NOT_READY ? rc : -1;
    }
    // The header is out, perhaps with some body. For a 100-byte header, a 1000-byte body and n =
    // 700, 600 body bytes have left and 400 remain. With nothing remaining, rc and left are both 0
    // and the result is 0.
    const int left = blen - (int)(n - hlen);
    if (left > 0) rc = send_pieces(h, static_cast<const char*>(body) + (n - hlen), left, 0, 0);
    return rc == left ? 0 : rc == QV_SOCK_NOT_READY ? rc : -1;
}

// Without `peek` it returns only once all of `count` has arrived, or a code; with `peek` it
// returns what one read finds, left in place. Bytes received before a failure are gone from the
// stream, and their number is not reported.
int qv_recv_buf(qv_sohandle* h, void* buf, int count, int peek) {
    QV_ASSERT(buf != nullptr, "buf");
    QV_LOG(QV_LOG_NET, "Trying to get a buf of %d B\n", count);
    if (!h || h->fd < 0) return -1;
    char* p = static_cast<char*>(buf);
    if (h->state->ssl) {
        int rc = tls_recv(h, p, count, peek);
        if (rc >= 0) QV_LOG(QV_LOG_NET, "Got  a buf of %d out of %d B\n", rc, count);
        return rc;
    }
    int got = 0;
    int tmo = handle_timeout(h);
    int flags = MSG_DONTWAIT | (peek ? MSG_PEEK : 0);
    while (got < count) {
        ssize_t n = recv(h->fd, p + got, (size_t)(count - got), flags);
        if (n > 0) {
            got += (int)n;
            if (peek) break;
            continue;
        }
        if (n == 0) {
            QV_LOG(QV_LOG_SYNC, "received 0 B error %d : %s\n", errno, strerror(errno));
            // The peer ended its side; this is the answer even if part of `count` came first.
            return QV_SOCK_CLOSED;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            QV_LOG_ERRNO("recv");
            return QV_SOCK_RECV_FAILED;
        }
        // As in tls_recv, a first wait that runs out is followed by one of 2 s before giving up.
        if (qv_sock_wait(h->fd, QV_WAIT_READ, to_millis(tmo, 0)) <= 0 && qv_sock_wait(h->fd, QV_WAIT_READ, 2000) <= 0) {
            QV_LOG(QV_LOG_ERROR, "Socket %d not ready remote=%s port=%d timeout=%d\n", h->fd,
                   h->remote ? h->remote : "", h->port, tmo);
            return -1;
        }
    }
    QV_LOG(QV_LOG_NET, "Got  a buf of %d out of %d B\n", got, count);
    return got;
}

int qv_recv_growing(qv_sohandle* h, uint32_t len, unsigned char* (*grow)(void* ctx, size_t size), void* ctx) {
    // The result is an int, so a longer length could not be returned.
    QV_ASSERT(len <= INT32_MAX, "length");
    uint32_t have = 0;
    // Memory grows only as data arrives, so a huge announced length costs little until the peer
    // really sends it. The room doubles up to the length: for five times QV_SOCK_FIRST_ROOM the
    // steps are 1, 2, 4 and 5 times. With length 0, `grow` is never called and 0 is returned.
    for (uint32_t room = std::min(len, QV_SOCK_FIRST_ROOM); have < len;
         room = (uint32_t)std::min<uint64_t>(len, (uint64_t)room * 2)) {
        // `grow` must keep the bytes already received, as realloc does. It may move them, so the
        // pointer is taken afresh in each round.
        unsigned char* buf = grow(ctx, room);
        if (!buf) {
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return -1;
        }
        int want = (int)(room - have);
        int rc = qv_recv_buf(h, buf + have, want, 0);
        if (rc != want) return rc < 0 ? rc : -1;
        have = room;
    }
    return (int)len;
}

int qv_send_lenbuf(qv_sohandle* h, const void* buf, int count) {
    unsigned char len[4];
    // Big-endian, whatever the machine: a count of 258 goes out as 0, 0, 1, 2.
    len[0] = (unsigned char)((uint32_t)count >> 24);
    len[1] = (unsigned char)((uint32_t)count >> 16);
    len[2] = (unsigned char)((uint32_t)count >> 8);
    len[3] = (unsigned char)count;
    int with_data = buf && count > 0;
    // The prefix is marked as having more to follow, so it can share a segment with the data.
    // Without data it is all that is sent and the result is 4; with data the result is `count`.
    int rc = send_pieces(h, len, 4, 0, with_data);
    if (rc == 4 && with_data) rc = qv_send_buf_n(h, buf, count);
    return rc;
}

int qv_recv_lenbuf(qv_sohandle* h, unsigned char** buf, int* len, int limit) {
    QV_ASSERT(buf != nullptr && len != nullptr, "buf");
    *buf = nullptr;
    *len = 0;
    unsigned char raw[4];
    int rc = qv_recv_buf(h, raw, 4, 0);
    if (rc != 4) return rc < 0 ? rc : -1;
    uint32_t n = ((uint32_t)raw[0] << 24) | ((uint32_t)raw[1] << 16) | ((uint32_t)raw[2] << 8) | raw[3];
    // An empty item is a success: 0 with *buf null.
    if (n == 0) return 0;
    uint32_t cap = limit > 0 ? (uint32_t)limit : QV_SOCK_MAX_LENBUF;
    // The limit itself is already too long: with a limit of 100, at most 99 bytes are accepted.
    // Checked before any memory is reserved.
    if (n >= cap) {
        QV_LOG(QV_LOG_ERROR, "Refusing a length-prefixed item of %u bytes (limit %u)\n", n, cap);
        return -1;
    }
    // Frees the partly filled buffer on every early return below.
    struct Room {
        unsigned char* data = nullptr;
        ~Room() { free(data); }
    } room;
    auto grow = [](void* ctx, size_t size) -> unsigned char* {
        Room* r = static_cast<Room*>(ctx);
        // One byte more than asked for holds a terminator, so text can be used as a C string; *len
        // does not count it.
        void* p = realloc(r->data, size + 1);
        if (!p) return nullptr;
        r->data = static_cast<unsigned char*>(p);
        r->data[size] = 0;
        return r->data;
    };
    if (qv_recv_growing(h, n, grow, &room) != (int)n) return -1;
    unsigned char* data = room.data;
    // Ownership passes to the caller, so the destructor must find nothing to free.
    room.data = nullptr;
    *buf = data;
    *len = (int)n;
    return (int)n;
}

int qv_recv_peek(qv_sohandle* h) {
    char scratch[4096];
    // The bytes are thrown away here but stay in the stream; the result tells how many could be
    // seen, at most 4096.
    return qv_recv_buf(h, scratch, sizeof scratch, 1);
}

int qv_recv_line(qv_sohandle* h, char** line) {
    QV_ASSERT(line != nullptr, "line");
    *line = nullptr;
    char peeked[4096];
    // Looks before taking, because bytes past the newline belong to the next read. For "ab\ncd" it
    // takes 3 bytes, hands back "ab", returns 3 and leaves "cd" in the stream.
    int n = qv_recv_buf(h, peeked, sizeof peeked, 1);
    if (n <= 0) return n;
    const char* nl = static_cast<const char*>(memchr(peeked, '\n', (size_t)n));
    // Without a newline in what was peeked, that much is handed over as it is, so a line arriving
    // in parts comes back in parts.
    int take = nl ? (int)(nl - peeked) + 1 : n;
    char* text = static_cast<char*>(calloc(1, (size_t)take + 1));
    if (!text) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    int rc = qv_recv_buf(h, text, take, 0);
    if (rc != take) {
        free(text);
        return rc < 0 ? rc : -1;
    }
    // The newline is replaced but still counted in the result. Text without one is ended by the
    // extra zero byte from calloc.
    if (text[take - 1] == '\n') text[take - 1] = '\0';
    *line = text;
    return rc;
}

// Returns a mask of QV_WAIT_ bits, 0 on time-out, or -1 with errno set. A mask may hold
// QV_WAIT_ERROR though nobody asked for it, so callers should test the bit they need.
int qv_sock_wait(int fd, int events, int millis) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    struct pollfd p;
    p.fd = fd;
    p.events = (short)(((events & QV_WAIT_READ) ? POLLIN : 0) | ((events & QV_WAIT_WRITE) ? POLLOUT : 0));
    if (millis < 0) millis = 0;
    // Fixed before the loop, so that signals interrupting poll cannot stretch the wait; each retry
    // gets only what is left.
    double deadline = qv_mono_now() + millis / 1000.0;
    int rc;
    for (;;) {
        p.revents = 0;
        rc = poll(&p, 1, millis);
        if (rc >= 0 || errno != EINTR) break;
        double left = deadline - qv_mono_now();
        millis = left > 0 ? (int)(left * 1000) : 0;
    }
    if (rc <= 0) return rc < 0 ? -1 : 0;
    // poll itself succeeds on a descriptor that is not open, so the mark is turned into the same
    // EBADF as for a negative one.
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    int ready = 0;
    if (p.revents & POLLIN) ready |= QV_WAIT_READ;
    if (p.revents & POLLOUT) ready |= QV_WAIT_WRITE;
    if (p.revents & POLLERR) ready |= QV_WAIT_ERROR;
    // The end of the stream is something to read: the receive reports it.
    if (p.revents & POLLHUP) ready |= (events & QV_WAIT_READ) ? QV_WAIT_READ : QV_WAIT_ERROR;
    return ready;
}

int qv_timed_attend_write(int fd, int seconds, int useconds) {
    if (fd < 0) return QV_SOCK_ERROR;
    QV_LOG(QV_LOG_NET, "Waiting for write\n");
    int r = qv_select_write(fd, seconds, useconds);
    // Turns the select-style codes into 1 ready, -1 error and 0 time-out, which send_pieces tests.
    if (r == QV_SOCK_READY) return 1;
    if (r == QV_SOCK_ERROR) return -1;
    QV_LOG(QV_LOG_NET, "Wait for write over\n");
    return 0;
}

int qv_wait_writable(int fd) { return qv_select_write(fd, qv_get_socket_timeout(), 0) == QV_SOCK_READY ? 1 : -1; }

int qv_wait_readable(int fd) {
    QV_LOG(QV_LOG_NET, "Blocking for read\n");
    return qv_wait_read_state(fd, qv_get_socket_timeout(), 0);
}

int qv_wait_read_state(int fd, int seconds, int useconds) {
    return qv_select_read(fd, seconds, useconds) == QV_SOCK_READY ? 1 : -1;
}

int qv_wait_read(int fd, int seconds, int useconds) {
    // Both negative means the configured time-out. A single negative part counts as 0, so (-1,
    // 500000) waits half a second.
    if (seconds < 0 && useconds < 0) return qv_wait_readable(fd);
    return qv_wait_read_state(fd, seconds < 0 ? 0 : seconds, useconds < 0 ? 0 : useconds);
}

int qv_select_read(int fd, int seconds, int useconds) {
    // Negative seconds wait 2 s here, whereas qv_select_write has no such case and does not wait.
    int r = qv_sock_wait(fd, QV_WAIT_READ, seconds < 0 ? 2000 : to_millis(seconds, useconds));
    if (r < 0) log_wait_error("Encountered a socket error:");
    return select_code(r);
}

int qv_select_write(int fd, int seconds, int useconds) {
    int r = qv_sock_wait(fd, QV_WAIT_WRITE, to_millis(seconds, useconds));
    if (r < 0) log_wait_error("Encountered a socket error:");
    if (r > 0 && (r & QV_WAIT_ERROR)) QV_LOG(QV_LOG_ERROR, "Socket error: fd %d\n", fd);
    // An error bit without the write bit is reported as a time-out, so that "ready" always means
    // that a write can be tried.
    return select_code(r > 0 && !(r & QV_WAIT_WRITE) ? 0 : r);
}

// All three outputs are set in every case, and are 0 after a time-out or a failed wait.
int qv_select_state(int fd, int seconds, int useconds, int* readable, int* writable, int* error) {
    QV_ASSERT(readable && writable && error, "state");
    int r = qv_sock_wait(fd, QV_WAIT_READ | QV_WAIT_WRITE, to_millis(seconds, useconds));
    if (r < 0) log_wait_error("Error getting connection state: ");
    *readable = r > 0 && (r & QV_WAIT_READ);
    *writable = r > 0 && (r & QV_WAIT_WRITE);
    *error = r > 0 && (r & QV_WAIT_ERROR);
    return select_code(r);
}

int qv_socket_readable(int fd, int seconds, int useconds) {
    int r, w, e;
    int rc = qv_select_state(fd, seconds, useconds, &r, &w, &e);
    if (rc == QV_SOCK_ERROR || e) return -14;
    // Room to write is enough for 1, so a connected socket with nothing to read also gives 1.
    return (r || w) ? 1 : 0;
}

int qv_socket_has_error(qv_sohandle* h) {
    int r, w, e;
    // One microsecond becomes 0 ms in to_millis, so this looks at the socket without waiting.
    int rc = qv_select_state(h->fd, 0, 1, &r, &w, &e);
    return (rc == QV_SOCK_ERROR || e) ? 1 : 0;
}

int qv_check_writable(qv_sohandle* h) {
    int r, w, e;
    int rc = qv_select_state(h->fd, 0, 0, &r, &w, &e);
    int ok = rc != QV_SOCK_ERROR;
    // Readable and writable at once is logged, since it may be the end of the stream, but still
    // counts as writable in the result.
    if (!ok || e || (r && w)) {
        QV_LOG(QV_LOG_ERROR,
               "(E1) qv_send_buf: socket (%d) not ready for writes [%d] e=%d r=%d w=%d remote=%s port=%d!!\n", h->fd,
               rc, e, r, w, h->remote ? h->remote : "", h->port);
    }
    return (ok && w && !e) ? 1 : 0;
}

int qv_connect_wait(int fd, int seconds, int useconds) {
    // A socket turns writable when the connection attempt ends, whether it worked or not; SO_ERROR
    // below tells which.
    if (qv_sock_wait(fd, QV_WAIT_WRITE, to_millis(seconds, useconds)) <= 0) {
        errno = ETIMEDOUT;
        QV_LOG(QV_LOG_ERROR, "Timeout , error %d - %s\n", errno, strerror(errno));
        return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
        errno = err;
        QV_LOG_ERRNO("Socket  connect error:");
        QV_LOG(QV_LOG_ERROR, "Connect error  %d - %s\n", err, strerror(err));
        // Set again because logging may have changed it, and qv_tcp_client reads errno after this
        // call.
        errno = err;
        return -1;
    }
    return 0;
}

void qv_log_peer(int category, qv_sohandle* h, const char* text, int type) {
    QV_LOG(category, "message %d: %s : %s %s\n", type, text ? text : "", h && h->hname ? h->hname : "unknown",
           h && h->hip ? h->hip : "unknown");
}

int qv_resolve_check(const char* host) {
    qv_sockets_init();
    qv_hostinfo* info = host ? qvnet_resolve(host, -1) : nullptr;
    if (!info) {
        QV_LOG(QV_LOG_ERROR, "Failed to resolve hostname for %s", host ? host : "(null)");
        return -1;
    }
    // Only whether the name resolves matters here; the addresses are dropped.
    qvnet_hostinfo_free(info);
    return 0;
}

char* qv_ip_to_text(uint32_t ip, char* buf) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&ip);
    sprintf(buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return buf;
}
