// What every peer of the data and control ports shares beyond the framing:
// the hello that opens a connection, the key/IV pairs of the
// synchronisation (the connection's communication pair and file pair),
// small integer and length-prefixed sends, and the hand-off of an accepted
// socket to a child process that serves it. Used by the sender, the
// receiver, the control clients and the engine's login.
#pragma once

#include <cstdint>

struct qv_sohandle;
struct qv_conn;
struct qv_key_iv;
struct qv_host_cfg;

// Hello texts are at most this many characters (the zero byte travels too).
#define QV_HELLO_MAX 255

// The descriptor at which a served child finds its connection ("-s 3").
#define QV_HANDOFF_FD 3

// Where a connection's transport key is made: stores the MD5 hex of the
// client password (QV_SECRET's file, else etc/qvpasswd) as its secret. The
// client side calls it through qv_sync_send_hello; a server calls it when
// it takes a connection, before the hello that it must decrypt. -1 without
// a password; the old secret then stays.
int qv_sync_load_secret(qv_conn* c);

// Sends the hello "link|receiver|secret" or "link|receiver|secret|user" as
// type 1 with `signature` in the header; a missing part travels as "*".
// A connection without a secret is keyed first (qv_sync_load_secret).
// A part that holds '|', or a text over QV_HELLO_MAX characters, is refused
// (-1, logged without the secret) instead of being cut. Otherwise the send
// result.
int qv_sync_send_hello(qv_conn* h, const char* link, const char* receiver, const char* user, const char* secret,
                       uint32_t signature);
// Builds the hello text into a new string (free()); nullptr when refused.
char* qv_sync_hello_text(const char* link, const char* receiver, const char* user, const char* secret);

// The connection's communication pair: from the block's key and iv when it
// has both, else a copy of the process's key-file choice
// (qv_crypt_get_com_key), else none. Returns the new pair's key text, or
// nullptr.
const char* qv_sync_init_com_key(qv_conn* c, const qv_host_cfg* block);
void qv_sync_free_com_key(qv_conn* c);
qv_key_iv* qv_sync_get_com_key(const qv_conn* c);
// Takes ownership of a non-null pair, freeing the one it replaces.
void qv_sync_set_com_key(qv_conn* c, qv_key_iv* pair);
// The connection's file pair (header encryption 16). Not copied: the
// caller keeps it alive as long as the connection uses it.
const qv_key_iv* qv_sync_get_file_key(const qv_conn* c);
void qv_sync_set_file_key(qv_conn* c, const qv_key_iv* pair);
// A new pair: a copy of `second`, else of `first`, else the one-line
// "key:iv" file `keyfile` in the etc directory, else nullptr.
qv_key_iv* qv_sync_make_key(const char* keyfile, const qv_key_iv* first, const qv_key_iv* second);
// Gives the connection the key-file pair chosen for (link, sender,
// receiver) as its communication pair, when there is one. Nothing another
// connection uses changes.
void qv_sync_choose_comkey(qv_conn* h, const char* link, const char* sender, const char* receiver);

// 2 or 4 bytes big-endian. 0, -1, or -9999.
int qv_send_u16(qv_conn* h, uint16_t value);
int qv_send_u32(qv_conn* h, uint32_t value);
// 0 or -1.
int qv_recv_u16(qv_conn* h, uint16_t* value);
int qv_recv_u32(qv_conn* h, uint32_t* value);
// The length-prefixed pair of the socket layer; the receive returns 0 or -1.
int qv_gencom_send_lenbuf(qv_conn* h, const void* buf, int count);
int qv_gencom_recv_lenbuf(qv_conn* h, unsigned char** buf, int* len);

// Hands the accepted connection to a child: a detached thread starts the
// handle's child program with "-s 3" and the socket at descriptor 3 (the
// only descriptor besides 0-2 that the child inherits), closes its own copy
// at once, waits for the child and destroys the handle. The caller no
// longer touches the handle. 0, or -1 when the thread cannot start (the
// handle is destroyed then).
int qv_spawn_socket_worker(qv_sohandle* h);
void* qv_socket_worker_thread(void* handle);
// The hand-off itself, in the caller's thread. With `logged_in` set, the
// child also gets the write end of a pipe at QV_LOGIN_FD, named by
// QV_LOGIN_FD_ENV in its environment; it closes it once its peer has
// logged in or been turned away, and `logged_in(arg)` is called then (or
// when the child could not start or has ended), before the wait for the
// child.
// The TLS keys this process keeps (qv_tls_kept_keys) go to the child too,
// in a pipe it reads at QV_KEYS_FD, named by QV_KEYS_FD_ENV (see
// qv_take_handed_keys).
void qv_socket_handoff(qv_sohandle* h, void (*logged_in)(void*), void* arg);
#define QV_LOGIN_FD 4
#define QV_LOGIN_FD_ENV "QV_LOGIN_FD"
#define QV_KEYS_FD 5
#define QV_KEYS_FD_ENV "QV_KEYS_FD"

// In a child started by qv_socket_handoff: takes the TLS keys its parent
// handed over, if any, among its own. Called once, early.
void qv_take_handed_keys(void);
