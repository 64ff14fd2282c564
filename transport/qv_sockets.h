// TCP under every connection of the system: the receiver's data port, the
// engine's control port and their clients. Owns the socket handle
// qv_sohandle (the descriptor, the peer and the time-outs; a connection,
// qv_conn, holds one with its session), listening and connecting IPv4
// sockets, their options, bounded waits, and the two byte movers: paced,
// stall-limited sends and exact or peeking receives.
//
// Result codes of this layer:
//   n >= 0   bytes moved, or success
//   -1       failure (logged)
//   -3       closed by the peer, or no progress for the stall limit
//   -4       receive failed
//   -9999    not writable within the connection's time-out
//   -9998    not writable before a message could start (framing)
// The select-style wait helpers answer 1 ready, 10 time-out, 14 error or
// invalid socket; the one wait under them, qv_sock_wait, says its own.
//
// Every wait is bounded by a time-out: a peer that goes silent ends the wait
// with a failure, never hangs the process. Every descriptor made here is
// close-on-exec; sends never raise SIGPIPE.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#define QV_SOCK_READY 1
#define QV_SOCK_TIMEOUT 10
#define QV_SOCK_ERROR 14
#define QV_SOCK_CLOSED (-3)
#define QV_SOCK_RECV_FAILED (-4)
#define QV_SOCK_NOT_READY (-9999)
#define QV_MSG_NOT_SENT (-9998)
#define QV_REQUEST_TOO_LARGE (-911)

#define QV_DEFAULT_SOCKET_TIMEOUT 180
#define QV_DEFAULT_SOCKET_BUF_SIZE 0x400000
#define QV_CONNECT_TIMEOUT 5
#define QV_LISTEN_BACKLOG 20
// Largest length-prefixed item a receive accepts by default (128 MiB).
#define QV_SOCK_MAX_LENBUF 0x8000000

// Per-socket state that callers never touch: the pacing window and the
// TLS session.
struct qv_sockstate;
typedef struct ssl_st SSL;

struct qv_sohandle {
    struct sockaddr_in peer;  // peer address (accept side)
    uint32_t peer_ip;         // network order
    char* hname;              // peer host name: confirmed reverse name, else hip
    char* hip;                // peer address, dotted
    int fd;                   // -1 when closed
    char* remote;             // name given to the connect, or the peer's name
    int32_t port;             // -1 at creation
    int32_t bufsize;          // send and receive buffer size last set
    int32_t timeout;          // seconds; bound of every wait (0: process value)
    int32_t peer_len;         // in/out length of the accept call
    char* errtext;            // why the connection or its login failed (also told to a rejected peer)
    char* childprog;          // program that serves this connection in a child
    qv_sockstate* state;
};

// The socket layer's start: its settings are read (qv_settings_get) and
// OpenSSL started (so that its clean-up at exit comes after every exit hook
// that closes a TLS connection). 0.
int qv_sockets_init(void);

// A zeroed handle (fd -1, port -1). nullptr when memory runs out.
qv_sohandle* qv_sohandle_new(void);
// Creates *hv when null, then records the remote name, port and socket and
// applies the buffer size and time-out.
int qv_sohandle_attach(qv_sohandle** hv, const char* remote, int port, int fd);
// Size <= 0 takes QV_SOCKET_BUF_SIZE ("sockbufsize", 4 MiB). Returns 0.
int qv_sohandle_set_bufsize(qv_sohandle* h, int size);
int qv_last_socket_buf_size(void);
void qv_sohandle_set_port(qv_sohandle* h, int port);
// Accept side: peer address, dotted text and host name. A reverse name is
// kept only when it resolves back to the peer's address, so that whoever
// controls the reverse zone cannot claim another host's name.
void qv_sohandle_peer_info(qv_sohandle* h);
qv_sohandle* qv_sohandle_set_error(qv_sohandle* h, const char* text);
// Closes the socket; a TLS session says close_notify first, so that the
// peer can tell an orderly end from a cut connection.
void qv_sohandle_close(qv_sohandle* h);
// Frees the handle's texts (all but the child program path) and the handle.
void qv_sohandle_free(qv_sohandle* h);
// Closes the socket, frees the child program path, then qv_sohandle_free.
void qv_sohandle_destroy(qv_sohandle* h);

// The connection's TLS session (qv_tls makes it): taken over and freed with
// the handle. From then on every byte mover of this header reads and writes
// through it, and the socket is non-blocking. Null until then.
// `extra` is the session's record of its maker, freed with `free_extra`
// right after the session.
void qv_sohandle_set_tls(qv_sohandle* h, SSL* ssl, void* extra = nullptr, void (*free_extra)(void*) = nullptr);
SSL* qv_sohandle_tls(const qv_sohandle* h);
void* qv_sohandle_tls_extra(const qv_sohandle* h);
// Whether bytes of the peer already wait in this process (read from the
// socket into the TLS session, not yet taken): a wait on the socket would
// then wait for nothing.
bool qv_sohandle_pending(const qv_sohandle* h);
// qv_sock_wait for a connection: ready for reading at once when bytes of
// the peer wait in this process.
int qv_sohandle_wait(qv_sohandle* h, int events, int millis);
// Why the TLS session failed, as one line ("TLS record from 10.0.0.5:8888
// failed: bad record mac"); "" while it has not. The receive and send
// failures of a TLS connection set it (and log it).
const char* qv_sohandle_tls_error(const qv_sohandle* h);

// Shuts down both directions and closes. 1 for a socket <= 0.
int qv_socket_close(int fd);

// Listening socket on every local address; port 0 takes a free port
// (qv_socket_local_port tells which). -1 on failure.
int qv_tcp_server(int port);
// Accepts one connection within `timeout` seconds (<= 0: the process
// socket time-out). The new socket is close-on-exec, blocking, with
// keep-alive, linger 1 s and no Nagle delay. -1 on failure or time-out.
int qv_tcp_accept(int lsock, int timeout);
// What an accept error (errno) says to a listener: the listening socket is
// fine and the next accept may work (an interrupted call, a connection
// that failed before it was taken), it is fine but the process or the
// system is out of descriptors or memory (wait for something to be
// released), or the listening socket itself failed.
#define QV_ACCEPT_RETRY 1
#define QV_ACCEPT_PAUSE 2
#define QV_ACCEPT_FATAL 0
int qv_accept_error_kind(int err);
// Connected socket to host:port (a name or a dotted address); the connect
// is given QV_CONNECT_TIMEOUT seconds. -1 on failure.
int qv_tcp_client(const char* host, int port);
// The local port a socket is bound to; -1 on failure.
int qv_socket_local_port(int fd);

int qv_socket_set_blocking(int fd);
int qv_socket_set_nonblocking(int fd);
int qv_socket_set_timeouts(int fd, int seconds, int useconds);
// Blocking or not, keep-alive, address reuse, linger 1 s, and no Nagle delay
// (message headers are corked onto their data instead).
int qv_socket_set_options(int fd, int blocking, int keepalive, int reuse);
int qv_socket_set_linger(int fd, int on, int seconds);

// Sends `count` bytes in payload-unit pieces, each within the connection's
// time-out (-9999) and with progress at least every stall limit (-3). A
// rate cap above 0 (bytes per second) paces the connection as a whole, not
// only this call. Returns `count`, or a code.
int qv_send_buf(qv_sohandle* h, const void* buf, int count, int rate);
int qv_send_buf_n(qv_sohandle* h, const void* buf, int count);
// As qv_send_buf, telling the kernel that more data follows at once (the
// bytes may be held back until the next send).
int qv_send_buf_more(qv_sohandle* h, const void* buf, int count);
// A message's header and data (`blen` may be 0) with one system call when
// the socket takes them at once. Nothing goes out unless the socket takes
// bytes within `start_secs`; after the first byte the rest goes as
// qv_send_buf sends it. 0 when all went out, QV_MSG_NOT_SENT when the
// socket took nothing in time (nothing was sent), QV_SOCK_NOT_READY when
// it stalled after the first bytes, -1 on error.
int qv_send_frame(qv_sohandle* h, const void* head, int hlen, const void* body, int blen, int start_secs);
// Receives exactly `count` bytes, or with `peek` set what one receive gives
// (left in the socket). Bytes received, -1 when the peer stays silent past
// the time-out, -3 when it closed, -4 on a receive error.
int qv_recv_buf(qv_sohandle* h, void* buf, int count, int peek);
// Receives exactly `len` bytes announced by the peer into room that grows
// with the bytes that came, doubling from QV_SOCK_FIRST_ROOM: a peer that
// announces much and sends little costs about what it sent. `grow(ctx,
// size)` gives a buffer of at least `size` bytes that keeps what it held,
// or nullptr when memory runs out. `len`, or -1 (memory) or what
// qv_recv_buf gave for the piece that failed.
#define QV_SOCK_FIRST_ROOM (1u << 20)
int qv_recv_growing(qv_sohandle* h, uint32_t len, unsigned char* (*grow)(void* ctx, size_t size), void* ctx);

// u32 big-endian count, then the bytes.
int qv_send_lenbuf(qv_sohandle* h, const void* buf, int count);
// u32 big-endian length, then exactly that many bytes into a new buffer
// (free()) with a zero byte after them, grown as they arrive. The length must be below `limit` (0: 128 MiB). Length
// 0 gives 0 and no buffer; a short receive or refused length gives -1.
int qv_recv_lenbuf(qv_sohandle* h, unsigned char** buf, int* len, int limit = 0);
int qv_recv_peek(qv_sohandle* h);
// One line (at most 4096 bytes) without its line feed, in a new text.
int qv_recv_line(qv_sohandle* h, char** line);

// The one bounded wait under every socket wait of the system. `events` is
// a set of QV_WAIT_READ and QV_WAIT_WRITE; `millis` bounds the wait (below
// 0 counts as 0: no wait here is endless). A signal does not cut it short.
//   > 0  ready: what the socket shows, a set of QV_WAIT_READ (data or the
//        end of the stream: a receive will not block), QV_WAIT_WRITE and
//        QV_WAIT_ERROR (a pending socket error, or a hang-up on a wait
//        that did not ask to read)
//   0    timed out
//   -1   failed; errno says why (EBADF for a closed or invalid socket)
#define QV_WAIT_READ 1
#define QV_WAIT_WRITE 2
#define QV_WAIT_ERROR 4
int qv_sock_wait(int fd, int events, int millis);

// Named helpers, thin calls onto qv_sock_wait (or onto one another), each
// with its own answer. Times are seconds and microseconds.
//
// 1 writable, 0 time-out, -1 error (14 for an invalid socket).
int qv_timed_attend_write(int fd, int seconds, int useconds);
// Bounded by the process socket time-out: 1 writable, -1 otherwise.
int qv_wait_writable(int fd);
// Bounded by the process socket time-out: 1 readable, -1 otherwise.
int qv_wait_readable(int fd);
// 1 readable, -1 on a time-out or an error.
int qv_wait_read_state(int fd, int seconds, int useconds);
// Both parts negative: qv_wait_readable; otherwise qv_wait_read_state with
// negative parts taken as 0.
int qv_wait_read(int fd, int seconds, int useconds);
// QV_SOCK_READY, QV_SOCK_TIMEOUT or QV_SOCK_ERROR. A read wait with
// negative seconds waits 2 seconds; only writability counts as ready for a
// write wait.
int qv_select_read(int fd, int seconds, int useconds);
int qv_select_write(int fd, int seconds, int useconds);
// As qv_select_read, filling in what the socket shows.
int qv_select_state(int fd, int seconds, int useconds, int* readable, int* writable, int* error);
// 1 when readable or writable, 0 on a time-out, -14 on an error.
int qv_socket_readable(int fd, int seconds, int useconds);
// Without waiting: 1 when the socket has an error or cannot be waited on.
int qv_socket_has_error(qv_sohandle* h);
// Without waiting: 1 when writable without error; otherwise 0, logged.
int qv_check_writable(qv_sohandle* h);
// The end of a non-blocking connect: 0 connected, -1 (logged) on a time-out
// or a connect error, with errno set.
int qv_connect_wait(int fd, int seconds, int useconds);

void qv_log_peer(int category, qv_sohandle* h, const char* text, int type);
int qv_resolve_check(const char* host);
char* qv_ip_to_text(uint32_t ip, char* buf);

// The process socket time-out in seconds: as the program set it, else
// QV_SOCKET_TIMEOUT (qv_settings_get); a reset goes back to the setting.
void qv_set_socket_timeout(int seconds);
void qv_reset_socket_timeout(void);
int qv_get_socket_timeout(void);
// The connection's own time-out when it has one, else the process's.
int qv_sohandle_timeout(const qv_sohandle* h);
// The stall limit in seconds (QV_SOCKET_LWM, qv_settings_get).
int qv_get_socket_lwm(void);
