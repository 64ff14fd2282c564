// One connection: its socket handle and the session that travels over it.
// The framing (qv_transmsg), the synchronisation, the receiver, the sender,
// the control clients and the engine's control server all work on a
// qv_conn. Everything one connection needs besides its socket lives here:
// the secret that keys its transport encryption, its communication and
// file key pairs, both compression levels and the scratch buffers its
// messages pass through. Logging one connection in, choosing its key or
// fetching its file key changes nothing that another connection of the
// same process uses, so a process may serve many connections at once, one
// thread each.
//
// A connection belongs to one thread at a time. Secrets and keys are wiped
// before their memory is freed and never reach the log.
#pragma once

#include <cstddef>
#include <cstdint>

struct qv_sohandle;
struct qv_key_iv;
struct qv_conn_scratch;
struct qv_msgstream_out;
struct qv_msgstream_in;
struct qv_msgstream_link;

struct qv_conn {
    qv_sohandle* so;             // the socket: descriptor, peer, time-outs (owned)
    char* secret;                // MD5 hex of the password; keys the transport
    qv_key_iv* com_pair;         // communication pair chosen at login (owned)
    const qv_key_iv* file_pair;  // file pair (header encryption 16), kept alive by its owner
    int32_t compression;         // level A: the receiver's configured level
    int32_t active_compression;  // level B: bulk data; 0 after poor compression
    qv_conn_scratch* scratch;    // buffers reused from message to message
    // 1 when the receiver named no update candidate for the last list sent
    // over this connection (a first copy): the sender then leaves the
    // digests of the next list until they are asked for.
    int32_t last_list_all_new;
    // The OS type the peer's hello reply carried (1 Windows, 2 POSIX), 0
    // until then: a sender carries what only POSIX hosts keep (links as
    // links, hard links, ACLs, attributes, holes) to a POSIX peer alone.
    int peer_os;
    // Between two hosts of this build, the file data travel in packs of
    // several messages (qv_msgstream): the sender's packer, once started,
    // and the peer's last pack as it is read. `stream_ok` is set while
    // packs are expected (the receiver's missing phase); at any other time
    // one is refused.
    qv_msgstream_out* stream_out;
    qv_msgstream_in* stream_in;
    bool stream_ok;
    // Receiver: whole copies are checked against the sender's digests after
    // they arrive (set where nothing authenticates the connection: the
    // legacy wire).
    bool check_copies;
};

// A connection over `so` (taken over; null: a new, unconnected socket
// handle), without a secret: the login code keys it (qv_sync_load_secret,
// qv_conn_set_secret). nullptr when memory runs out (`so` is destroyed
// then).
qv_conn* qv_conn_new(qv_sohandle* so);
// Closes the socket and frees the connection with everything it owns.
// Null is ignored.
void qv_conn_free(qv_conn* c);
// Creates *cv when null, then attaches the socket as qv_sohandle_attach
// does. 0 or -1.
int qv_conn_attach(qv_conn** cv, const char* remote, int port, int fd);

// Replaces the secret with a copy of `secret` (null clears it).
void qv_conn_set_secret(qv_conn* c, const char* secret);

// Replaces the communication pair (taken over; null clears it).
void qv_conn_set_com_pair(qv_conn* c, qv_key_iv* pair);

// A scratch buffer of at least `size` bytes owned by the connection and
// reused across messages (slot 0 to 3). Its content is not kept between
// uses. nullptr when memory runs out.
unsigned char* qv_conn_scratch_buf(qv_conn* c, int slot, size_t size);

// Scratch buffers up to this size are kept from message to message; a
// larger one, grown for an outsized message, is given back once that
// message is done with (qv_conn_scratch_trim).
#define QV_CONN_SCRATCH_KEEP (4u << 20)
void qv_conn_scratch_trim(qv_conn* c);

// Whether messages of the peer's last pack were read and not yet taken: a
// wait for the socket would then wait for nothing.
bool qv_conn_pending(const qv_conn* c);

// What the connection's socket tells of its link (qv_msgstream_link): the
// bytes queued and not yet sent, and how long the peer's receive window
// has held the sending back. Each is -1 where the socket cannot tell (not
// TCP, or closed).
qv_msgstream_link qv_conn_link(const qv_conn* c);

// The socket's time-out (qv_sohandle_timeout).
int qv_conn_timeout(const qv_conn* c);
// Closes the socket; the connection stays until qv_conn_free.
void qv_conn_close(qv_conn* c);
