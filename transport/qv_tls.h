// TLS 1.3 between two hosts of this build. After its handshake every byte
// of a connection travels in TLS records (AES-GCM) that authenticate it:
// a change, a reordering, a truncation or a replay of what travels ends the
// connection, and a recorded session cannot be played again (each
// handshake makes keys of its own). The messages inside are the framing's
// (qv_transmsg), without its own AES-CBC layer.
//
// What keys a handshake:
// - a pre-shared key (TLS 1.3 external PSK) with an (EC)DHE exchange, so
//   that a secret learnt later opens no recorded session. The key is
//   derived from a secret both hosts hold, with scrypt salted with the
//   identity's names: the receiver block's password for a data connection
//   (identity: link and receiver), the password of etc/qvpasswd for a
//   control connection (identity: a salt of the client process);
// - or, on hosts given a certificate, its key and a CA file (tlscertfile,
//   tlskeyfile, tlscafile), certificates verified both ways: the client
//   checks that the server's names the host it dialled.
// Either way the hello inside still proves the link's or the control
// password, as on the legacy wire.
//
// Used by the sender and the receiver (data port), the control clients and
// the servers of the control port (engine) and of configuration pushes
// (receiver). The session is handed to the socket handle (qv_sockets),
// whose byte movers then read and write through it.
#pragma once

#include <functional>
#include <string>

struct qv_sohandle;

// Bytes of a derived pre-shared key.
#define QV_TLS_KEY_LEN 32
// scrypt's cost per derivation: 16 MiB and some tens of milliseconds of
// one core, for both hosts and for every guess of an attacker.
#define QV_TLS_SCRYPT_N (1u << 14)
#define QV_TLS_SCRYPT_R 8u
#define QV_TLS_SCRYPT_P 1u
// Secrets shorter than this draw a warning (qvverify).
#define QV_TLS_MIN_SECRET 16
// The first byte of a TLS handshake record: what tells a TLS client from
// one that speaks the legacy wire, whose header starts with a zero byte.
#define QV_TLS_RECORD_HANDSHAKE 0x16
// The largest record a client's first flight (its ClientHello) may take.
#define QV_TLS_MAX_HELLO_RECORD 4096
// A handshake's time when the caller names none (seconds).
#define QV_TLS_HANDSHAKE_TIMEOUT 30

// What a connection's key is derived from. `identity` travels in the clear
// in the ClientHello; `what` names it in messages ("link L receiver R").
struct qv_tls_key_source {
    std::string identity;
    std::string secret;
    std::string salt;
    std::string what;
    ~qv_tls_key_source();
};

// Kinds of identity.
#define QV_TLS_ID_LINK 1
#define QV_TLS_ID_CONTROL 2

// The key source of a data connection: the link's receiver `receiver`
// (its host name as the configuration writes it), keyed by the receiver
// block's password.
void qv_tls_link_key(const char* link, const char* receiver, const char* password, qv_tls_key_source* out);
// The key source of a control connection, keyed by a control password: its
// identity carries a salt drawn once per process.
void qv_tls_control_key(const char* password, qv_tls_key_source* out);
// Server side: the key source of an identity a client offered, keyed by
// the secret this host holds for it (`what` names it in messages).
void qv_tls_server_key(const std::string& identity, const char* secret, const std::string& what,
                       qv_tls_key_source* out);
// The kind of an identity (QV_TLS_ID_*), with the link and receiver of a
// link identity; -1 for anything else. The salt is the identity's own.
int qv_tls_parse_identity(const std::string& identity, std::string* link, std::string* receiver);

// The key of `secret` and `salt`: scrypt (N, r, p above), 32 bytes. Keys
// made in this process are kept (a bounded number), so that a process that
// connects again, or serves the same client again, derives once. 0 or -1.
int qv_tls_derive_key(const std::string& secret, const std::string& salt, unsigned char key[QV_TLS_KEY_LEN]);

// The keys this process keeps, for a child of its own that serves a
// connection it hands over: written into a pipe whose other end the child
// reads (qv_tls_take_kept_keys), so that the child does not derive again
// what its parent derived. Each entry stands for a secret and salt only
// through a digest of the secret; none holds a secret. Wipe it after use.
std::string qv_tls_kept_keys(void);
// Takes the keys `kept` holds (from qv_tls_kept_keys) among this process's
// own, and wipes it. 0, or -1 when it is not such a text (nothing is
// taken).
int qv_tls_take_kept_keys(std::string* kept);
// Derives the key of `source` now, so that it is kept before a client
// offers it; for a server that knows which keys its clients use. 0 or -1.
int qv_tls_derive_ahead(const qv_tls_key_source& source);

// Client handshake on the handle's connected socket with `host` (the name
// or address dialled: a server certificate must name it). With the host's
// certificates set up they authenticate it, else `key` does (null: none).
// 0 with the session handed to the handle; otherwise the cause is logged
// and left in the handle's error text ("TLS handshake with 10.0.0.5:8888
// failed: unknown PSK identity ..."), and the result is QV_TLS_REFUSED
// when the peer refused this host's key or certificate (or this host the
// peer's), -1 when the handshake broke (time-out, closed, not TLS). Never
// falls back to the legacy wire.
#define QV_TLS_REFUSED (-2)
int qv_tls_connect(qv_sohandle* h, const char* host, const qv_tls_key_source* key, int seconds);

// Finds the key source of an identity a client offered: 0, or -1 with why
// not (the client is told "unknown PSK identity").
using qv_tls_resolver = std::function<int(const std::string& identity, qv_tls_key_source* out, std::string* why)>;
// Server handshake on the handle's accepted socket, within `seconds`. 0
// with the session handed to the handle; -1 with the cause logged and in
// the handle's error text.
int qv_tls_accept(qv_sohandle* h, const qv_tls_resolver& resolve, int seconds);
// After a handshake: the PSK identity the client used ("" when
// certificates authenticated it), and a line describing the session.
std::string qv_tls_peer_identity(const qv_sohandle* h);
std::string qv_tls_describe(const qv_sohandle* h);

// What the first byte a peer sent says, waiting for it at most `millis`:
// 1 a TLS handshake, 0 something else (the legacy wire), -1 nothing came
// or the peer closed.
int qv_tls_first_byte(int fd, int millis);
// For a peer whose first byte opens a TLS handshake: whether its whole
// first record has arrived, without taking it. 1 yes; 0 not yet (the
// socket's low-water mark is set to what is missing); -1 never: closed,
// failed, or a record longer than QV_TLS_MAX_HELLO_RECORD or not a
// handshake (logged as an offense naming `peer`).
int qv_tls_hello_arrived(int fd, const char* peer);

// Control connections. QV_CONTROL_TLS ("controltls"): "auto" (the default)
// takes TLS to and from other hosts and the legacy wire on loopback;
// "always" takes TLS on loopback too; "legacy" never starts TLS and lets a
// server take the legacy wire from anyone (for a peer that speaks nothing
// else). Servers take TLS whatever the setting.
#define QV_CONTROL_TLS_AUTO 0
#define QV_CONTROL_TLS_ALWAYS 1
#define QV_CONTROL_TLS_LEGACY 2
int qv_tls_control_mode(void);
// Whether a control client on the handle's connected socket starts TLS.
bool qv_tls_control_client_wants(const qv_sohandle* h);
// Whether a control server refuses the legacy wire from the handle's peer.
bool qv_tls_control_server_requires(const qv_sohandle* h);
// Whether the peer of a connected or accepted socket is this host
// (127.0.0.0/8 or ::1).
bool qv_tls_peer_is_loopback(int fd);

// Whether this host authenticates with certificates (all three settings
// given).
bool qv_tls_have_certificates(void);
