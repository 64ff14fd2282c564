/*
 * Secures a handle's socket with TLS 1.3, on either side, using a pre-shared key derived by scrypt
 * from a secret, or certificates when the CA, certificate and key files are all set.
 * qv_tls_connect and qv_tls_accept take a shared context, attach a TlsState to a new session and
 * pass both to handshake(), which drives OpenSSL against a deadline and on success hands session
 * and state to the handle. OpenSSL's callbacks run inside that drive and reach the connection only
 * through the state stored in the session. The contexts and the derived keys are process-wide,
 * each behind its own mutex, and are kept until forget_tls drops them.
 */
#include "transport/qv_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "core/qv_testctl.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "transport/qv_sockets.h"

namespace {

const char kIdPrefix[] = "qvcdist1 ";
const char kLinkKind[] = "link|";
const char kControlKind[] = "control|";
const char kSaltLabel[] = "qvcdist1 tls psk";
// The suites a pre-shared key may pair with: those of its hash (SHA-256).
const char kSuites[] = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// TLS_AES_128_GCM_SHA256, the suite the pre-shared key is made for.
const unsigned char kPskSuite[] = {0x13, 0x01};
// Derivations at once: each takes 16 MiB.
const int kMaxDerivations = 2;
// Keys kept at most.
const size_t kMaxKeys = 64;

// OPENSSL_cleanse is used because a compiler may drop plain writes to memory that is not read
// again. It has to run before clear(), which sets the size to zero.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// What a handshake keeps beside its session: the key it uses, why it
// failed where our own callbacks decided, and the alerts that crossed.
struct TlsState {
    bool server = false;
    std::string identity;  // the PSK identity offered (client) or taken (server)
    // Used only in messages. It stays empty on a certificate connection and, on a server, until
    // the offered identity has been resolved and its key derived.
    std::string what;      // the identity in words
    unsigned char key[QV_TLS_KEY_LEN] = {};
    // Set only after key, identity and what are filled in; use_psk and find_psk offer no key until
    // it is true.
    bool have_key = false;
    // Borrowed from the caller of qv_tls_accept, so it must not be used once that call has
    // returned.
    const qv_tls_resolver* resolve = nullptr;  // server, during the handshake
    std::string why;                           // a cause our callbacks found
    // -1 stands for none because 0 is a real alert, close_notify.
    int alert_in = -1;                         // the alert received, if any
    ~TlsState() { OPENSSL_cleanse(key, sizeof key); }
};

// The state lives as long as its session: the socket handle frees it with
// the session (OpenSSL's own clean-up may come first at exit).
void free_state(void* ptr) { delete static_cast<TlsState*>(ptr); }

// One index serves the whole process. The static initialiser runs once even when several threads
// arrive together, so every session stores its state in the same place.
int state_index() {
    static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return idx;
}

TlsState* state_of(const SSL* ssl) { return static_cast<TlsState*>(SSL_get_ex_data(ssl, state_index())); }

// ---- Settings and contexts ------------------------------------------------

struct Certs {
    std::string ca, cert, key;
    // complete() and any() differ exactly when some but not all of the three are set, which
    // new_context refuses as a half-made configuration.
    bool complete() const { return !ca.empty() && !cert.empty() && !key.empty(); }
    bool any() const { return !ca.empty() || !cert.empty() || !key.empty(); }
};

Certs read_certs() {
    Certs c;
    c.ca = qv_setting_text("QV_TLS_CA_FILE", "tlscafile", nullptr);
    c.cert = qv_setting_text("QV_TLS_CERT_FILE", "tlscertfile", nullptr);
    c.key = qv_setting_text("QV_TLS_KEY_FILE", "tlskeyfile", nullptr);
    return c;
}

// The client and server contexts are made together and either both exist or neither does; mu
// guards all the other fields.
struct Contexts {
    std::mutex mu;
    // Set even when making the contexts failed, so the failure and its reason are kept and not
    // retried until forget_tls resets it.
    bool made = false;
    // The settings the contexts were made from; qv_tls_have_certificates answers from these so
    // that it agrees with the contexts in use.
    Certs certs;
    SSL_CTX* client = nullptr;
    SSL_CTX* server = nullptr;
    std::string problem;  // why no context could be made
};

// Allocated once and never deleted, so the contexts remain usable while other static objects are
// destroyed at exit.
Contexts& contexts() {
    static Contexts* c = new Contexts;
    return *c;
}

// Reports the newest error in this thread's queue and then empties the queue, so a later failure
// is not explained by an old error. Calling it twice for one failure loses the reason the second
// time.
std::string openssl_reason() {
    unsigned long e = ERR_peek_last_error();
    const char* r = e ? ERR_reason_error_string(e) : nullptr;
    std::string out = r ? r : "unknown error";
    ERR_clear_error();
    return out;
}

// For an alert OpenSSL passes the level in the high byte and the description in the low one: a
// fatal handshake_failure arrives as 0x228, and 0x228 & 0xff is 0x28, or 40. Only the first alert
// received is kept, since that is the one that names the cause.
void on_info(const SSL* ssl, int where, int ret) {
    if (!(where & SSL_CB_ALERT) || !(where & SSL_CB_READ)) return;
    TlsState* st = state_of(ssl);
    if (st && st->alert_in < 0) st->alert_in = ret & 0xff;
}

// Wraps a raw key as the TLS 1.3 session OpenSSL expects for an external pre-shared key: secret,
// cipher and version must all be set. The caller owns the result. Both sides build theirs here,
// which keeps the cipher and its hash the same at each end.
SSL_SESSION* psk_session(SSL* ssl, const unsigned char* key) {
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kPskSuite);
    SSL_SESSION* s = cipher ? SSL_SESSION_new() : nullptr;
    if (!s) return nullptr;
    if (!SSL_SESSION_set1_master_key(s, key, QV_TLS_KEY_LEN) || !SSL_SESSION_set_cipher(s, cipher) ||
        !SSL_SESSION_set_protocol_version(s, TLS1_3_VERSION)) {
        // A session with only some of its fields set is released here, so callers see either a
        // usable session or null.
        SSL_SESSION_free(s);
        return nullptr;
    }
    return s;
}

// Client: offers the connection's key under its identity.
int use_psk(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idlen, SSL_SESSION** sess) {
    *sess = nullptr;
    *id = nullptr;
    *idlen = 0;
    TlsState* st = state_of(ssl);
    // Returning 1 with no session means "go on without a pre-shared key", which is the path of a
    // certificate connection. Returning 0 aborts the handshake.
    if (!st || !st->have_key) return 1;
    // On success OpenSSL takes over this session, while the identity is passed as a pointer into
    // the state and so must not be changed during the handshake.
    SSL_SESSION* s = psk_session(ssl, st->key);
    if (!s) return 0;
    // md is set once the handshake hash is already fixed. A key tied to another hash cannot be
    // used then, so the session is freed and none is offered.
    if (md && md != SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(s))) {
        SSL_SESSION_free(s);
        return 1;
    }
    *sess = s;
    *id = reinterpret_cast<const unsigned char*>(st->identity.data());
    *idlen = st->identity.size();
    return 1;
}

// The first identity of a ClientHello's pre_shared_key extension.
bool first_identity(const unsigned char* p, size_t len, std::string* out) {
    // The extension starts with a two-byte length of the identity list, then each entry has a
    // two-byte length, the identity and a four-byte ticket age. Four bytes are needed before both
    // lengths can be read.
    if (len < 4) return false;
    size_t ids = (size_t)p[0] << 8 | p[1];
    // The list must fit in what was received, counting its own two length bytes.
    if (ids + 2 > len || ids < 2) return false;
    size_t n = (size_t)p[2] << 8 | p[3];
    // An entry takes 2 + n + 4 bytes. A five-byte identity needs a list of at least 11; with ids
    // at 10 it is refused before any byte past the list is read. An empty identity is refused too.
    if (n == 0 || n + 2 + 4 > ids) return false;
    out->assign(reinterpret_cast<const char*>(p + 4), n);
    return true;
}

// The peer's words as they may stand in a log line.
std::string printable(const std::string& s) {
    // Keeps at most 200 bytes and turns control and non-ASCII bytes into '?', so "a\nb" becomes
    // "a?b" and a peer's identity cannot break a log line in two.
    std::string out;
    for (unsigned char c : s.substr(0, 200)) out += (c < 0x20 || c >= 0x7F) ? '?' : (char)c;
    return out;
}

// Server: the key of the identity a client offers is found and derived
// before the handshake goes on, so that an identity nobody here knows gets
// the alert that says so.
int on_client_hello(SSL* ssl, int* alert, void*) {
    TlsState* st = state_of(ssl);
    // Without a resolver no identity could be looked up, so the handshake stops here.
    if (!st || !st->resolve) return SSL_CLIENT_HELLO_ERROR;
    const unsigned char* ext = nullptr;
    size_t len = 0;
    // No offer of a pre-shared key leaves certificates as the only way on. When this host has them
    // the handshake continues and the client must present its own.
    if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &ext, &len)) {
        if (qv_tls_have_certificates()) return SSL_CLIENT_HELLO_SUCCESS;
        st->why = "the client offered no pre-shared key and this host has no certificate (tlscertfile)";
        *alert = SSL_AD_HANDSHAKE_FAILURE;
        return SSL_CLIENT_HELLO_ERROR;
    }
    std::string identity;
    // Only the first identity offered is looked up; find_psk later passes over any other that the
    // client listed.
    if (!first_identity(ext, len, &identity)) {
        st->why = "a malformed pre-shared key offer";
        *alert = SSL_AD_DECODE_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    // Its destructor wipes the secret on each way out of this function.
    qv_tls_key_source src;
    std::string why;
    if ((*st->resolve)(identity, &src, &why) != 0) {
        // The cause is stored in st->why, which handshake_cause prefers over OpenSSL's own, vaguer
        // error. The identity is the peer's text, hence printable().
        st->why = "unknown PSK identity '" + printable(identity) + "'" + (why.empty() ? "" : ": " + why);
        *alert = SSL_AD_UNKNOWN_PSK_IDENTITY;
        return SSL_CLIENT_HELLO_ERROR;
    }
    // This may run scrypt or wait for a turn, all inside SSL_accept. The deadline is checked only
    // between calls in drive(), so it does not interrupt a derivation.
    if (qv_tls_derive_key(src.secret, src.salt, st->key) != 0) {
        st->why = "no key could be derived for " + src.what;
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    // find_psk compares against this copy when OpenSSL reaches the pre-shared key extension, so it
    // must hold the exact bytes offered.
    st->identity = identity;
    st->what = src.what;
    st->have_key = true;
    return SSL_CLIENT_HELLO_SUCCESS;
}

// Server: the session of the key found for the identity.
int find_psk(SSL* ssl, const unsigned char* id, size_t idlen, SSL_SESSION** sess) {
    *sess = nullptr;
    TlsState* st = state_of(ssl);
    // The length is compared first, which keeps memcmp within both buffers. A mismatch returns 1
    // with no session: the identity is passed over and the handshake is not aborted.
    if (!st || !st->have_key || idlen != st->identity.size() || memcmp(id, st->identity.data(), idlen) != 0) return 1;
    *sess = psk_session(ssl, st->key);
    // Reached only for the right identity, so a missing session here is an internal failure and 0
    // ends the handshake.
    return *sess ? 1 : 0;
}

// Returns a context the caller owns, or null with the reason in *problem. Certificates are loaded
// only when all three settings are present; with none the context works by pre-shared key alone.
SSL_CTX* new_context(bool server, const Certs& certs, std::string* problem) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        *problem = "no TLS context: " + openssl_reason();
        return nullptr;
    }
    // Minimum and maximum are both TLS 1.3, so no older version can be negotiated, and the suites
    // are limited to those whose hash fits the pre-shared key.
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) && SSL_CTX_set_ciphersuites(ctx, kSuites);
    // A write may take only part of the data, and a write repeated after "want write" may come
    // from a different buffer address. Without the second mode OpenSSL rejects such a retry as a
    // bad write.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // OpenSSL may now read more from the socket than the record it needs. Data can therefore wait
    // inside the session while the socket itself shows nothing to read.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_info_callback(ctx, on_info);
    if (server) {
        // No tickets: nothing to resume from, every connection keys afresh.
        SSL_CTX_set_num_tickets(ctx, 0);
        // The hello callback runs before the extensions are processed, so the key is already in
        // the state when find_psk is asked for it.
        SSL_CTX_set_client_hello_cb(ctx, on_client_hello, nullptr);
        SSL_CTX_set_psk_find_session_callback(ctx, find_psk);
    } else {
        SSL_CTX_set_psk_use_session_callback(ctx, use_psk);
    }
    if (ok && certs.complete()) {
        // The certificate goes in before the key because SSL_CTX_check_private_key compares the
        // two.
        if (SSL_CTX_use_certificate_chain_file(ctx, certs.cert.c_str()) != 1) {
            *problem = "cannot use the certificate " + certs.cert + " (tlscertfile): " + openssl_reason();
            ok = false;
        } else if (SSL_CTX_use_PrivateKey_file(ctx, certs.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
                   SSL_CTX_check_private_key(ctx) != 1) {
            *problem = "cannot use the key " + certs.key + " (tlskeyfile): " + openssl_reason();
            ok = false;
        } else if (SSL_CTX_load_verify_locations(ctx, certs.ca.c_str(), nullptr) != 1) {
            *problem = "cannot use the CA file " + certs.ca + " (tlscafile): " + openssl_reason();
            ok = false;
        } else {
            // A server demands a certificate from a client that comes without a pre-shared key; a
            // client verifies the server's, and qv_tls_connect adds the name to check it against.
            SSL_CTX_set_verify(ctx, server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                               nullptr);
        }
    } else if (ok && certs.any()) {
        *problem = "tlscafile, tlscertfile and tlskeyfile go together: set all three or none";
        // A partial configuration fails outright and does not fall back to pre-shared keys, so a
        // forgotten setting shows up at the first use.
        ok = false;
    } else if (!ok && problem->empty()) {
        *problem = "TLS 1.3 is not available: " + openssl_reason();
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// The context for one side, made at its first use. Null with the reason.
SSL_CTX* context(bool server, std::string* problem) {
    Contexts& c = contexts();
    std::lock_guard<std::mutex> lock(c.mu);
    if (!c.made) {
        // Set before the attempt, so a failure is logged once and later callers get the stored
        // reason.
        c.made = true;
        c.certs = read_certs();
        c.client = new_context(false, c.certs, &c.problem);
        // The server context is tried only if the client one succeeded, so problem keeps the first
        // reason found.
        if (c.client) c.server = new_context(true, c.certs, &c.problem);
        if (!c.server) {
            // Freeing null is allowed, so this covers both a failed client context and a client
            // context left without its server.
            SSL_CTX_free(c.client);
            c.client = nullptr;
            QV_LOG(QV_LOG_ERROR, "TLS cannot be used: %s\n", c.problem.c_str());
        }
    }
    *problem = c.problem;
    return server ? c.server : c.client;
}

// ---- Key derivation -------------------------------------------------------

struct KeyStore {
    // Guards running and keys. It is released while scrypt runs.
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;  // derivations under way
    // Indexed by key_slot(), so a changed secret or salt leads to another entry and not to a stale
    // key.
    std::map<std::string, std::array<unsigned char, QV_TLS_KEY_LEN>> keys;
    ~KeyStore() { clear(); }
    // Overwrites the keys before the map releases their memory. On the shared store the caller
    // must hold mu.
    void clear() {
        for (auto& kv : keys) OPENSSL_cleanse(kv.second.data(), kv.second.size());
        keys.clear();
    }
};

KeyStore& key_store() {
    static KeyStore* k = new KeyStore;
    return *k;
}

// Where a derived key is kept: the salt and a digest of the secret, never
// the secret itself.
std::string key_slot(const std::string& secret, const std::string& salt) {
    // The slot is the salt, a NUL and a 32-byte SHA-256 digest. With a 40-byte salt it is 40 + 1 +
    // 32 = 73 bytes; because the tail has a fixed length, two different pairs of salt and digest
    // cannot give the same slot.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(secret.data(), secret.size(), md, &n, EVP_sha256(), nullptr);
    return salt + '\0' + std::string(reinterpret_cast<char*>(md), n);
}

int scrypt(const std::string& secret, const std::string& salt, unsigned char* key) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
    EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context holds its own reference to the algorithm, so ours can go at once, also when the
    // fetch failed and kdf is null.
    EVP_KDF_free(kdf);
    if (!kctx) return -1;
    // The parameter array stores pointers to these variables and to both strings, so all of them
    // must live until EVP_KDF_derive returns.
    uint64_t n = QV_TLS_SCRYPT_N;
    uint32_t r = QV_TLS_SCRYPT_R, p = QV_TLS_SCRYPT_P;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_end(),
    };
    int rc = EVP_KDF_derive(kctx, key, QV_TLS_KEY_LEN, params) == 1 ? 0 : -1;
    EVP_KDF_CTX_free(kctx);
    if (rc != 0) QV_LOG(QV_LOG_ERROR, "scrypt failed: %s\n", openssl_reason().c_str());
    return rc;
}

// ---- Handshakes -----------------------------------------------------------

// OpenSSL's socket BIO writes with write(2): a peer that has gone would
// raise SIGPIPE in a process that does not ignore it. Ours sends with
// MSG_NOSIGNAL and is the socket BIO otherwise.
int nosignal_write(BIO* b, const char* data, int len) {
    int fd = -1;
    BIO_get_fd(b, &fd);
    // A retry flag left from an earlier call would make a real error look like "try again later".
    BIO_clear_retry_flags(b);
    errno = 0;
    ssize_t n = send(fd, data, (size_t)len, MSG_NOSIGNAL);
    // These errors are temporary; the flag makes SSL_get_error report "want write", and drive()
    // then waits and repeats the call. Any other error reaches the caller through errno.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
    return (int)n;
}

// Copies the socket BIO's functions and replaces only its write. The method is made once and never
// freed, because every BIO made from it keeps pointing to it.
const BIO_METHOD* socket_method() {
    static const BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "qv socket");
        // If the method cannot be allocated the plain socket BIO is used: connections still work,
        // but without MSG_NOSIGNAL.
        if (!m) return base;
        BIO_meth_set_write(m, nosignal_write);
        BIO_meth_set_read(m, BIO_meth_get_read(base));
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return static_cast<const BIO_METHOD*>(m);
    }();
    return method;
}

// The session reads and writes the socket `fd`. False when out of memory.
bool attach_socket(SSL* ssl, int fd) {
    BIO* bio = BIO_new(socket_method());
    if (!bio) return false;
    // BIO_NOCLOSE leaves the descriptor with the handle: freeing the session must not close it,
    // since handshake() still sets it back to blocking afterwards.
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    // One BIO serves both directions. SSL_set_bio takes over a single reference in that case, so
    // the BIO must not be freed here.
    SSL_set_bio(ssl, bio, bio);
    return true;
}

// A server names the address and port the client came from; a client names the host and port it
// dialled. sin_port is in network byte order, h->port is printed as it is.
std::string peer_of(const qv_sohandle* h, bool server) {
    if (server && h->hip) return std::string(h->hip) + ":" + std::to_string(ntohs(h->peer.sin_port));
    return std::string(h->remote ? h->remote : "?") + ":" + std::to_string(h->port);
}

std::string alert_cause(int alert, const TlsState* st) {
    switch (alert) {
        case SSL_AD_UNKNOWN_PSK_IDENTITY:
            return "unknown PSK identity" + (st->what.empty() ? std::string() : " (" + st->what + ")") +
                   ": the peer has no such link and receiver, or another name for them";
        // These alerts point to a wrong secret only if a pre-shared key was in play. Otherwise the
        // break leads to the general text below the switch.
        case SSL_AD_DECRYPT_ERROR:
        case SSL_AD_ILLEGAL_PARAMETER:
            // What a server says of a binder it cannot verify.
            if (!st->have_key) break;
            return "the peer holds another secret" + (st->what.empty() ? std::string() : " for " + st->what) +
                   " (it refused the PSK binder)";
        case SSL_AD_HANDSHAKE_FAILURE:
            return "handshake failure: the peer and this host share no way to authenticate (the same secret, or "
                   "certificates on both)";
        case SSL_AD_PROTOCOL_VERSION:
            return "the peer does not speak TLS 1.3";
        case SSL_AD_CERTIFICATE_REQUIRED:
            return "the peer requires a certificate of this host (tlscertfile, tlskeyfile, tlscafile)";
        case SSL_AD_BAD_CERTIFICATE:
        case SSL_AD_UNSUPPORTED_CERTIFICATE:
        case SSL_AD_CERTIFICATE_REVOKED:
        case SSL_AD_CERTIFICATE_EXPIRED:
        case SSL_AD_CERTIFICATE_UNKNOWN:
        case SSL_AD_UNKNOWN_CA:
            return std::string("the peer refused this host's certificate (") + SSL_alert_desc_string_long(alert) + ")";
        default:
            break;
    }
    return std::string("the peer sent the alert '") + SSL_alert_desc_string_long(alert) + "'";
}

// Looks for the most specific cause first: what our callbacks recorded, then the alert received,
// then OpenSSL's error queue, then errno. It must run before the queue is cleared or the session
// freed.
std::string handshake_cause(SSL* ssl, const TlsState* st, int err) {
    if (!st->why.empty()) return st->why;
    if (st->alert_in >= 0) return alert_cause(st->alert_in, st);
    unsigned long e = ERR_peek_last_error();
    // Reason codes are numbered per library, so the library is checked before the code is compared
    // with SSL_R_ values.
    if (err == SSL_ERROR_SSL && ERR_GET_LIB(e) == ERR_LIB_SSL) {
        switch (ERR_GET_REASON(e)) {
            case SSL_R_BINDER_DOES_NOT_VERIFY:
                return "the client holds another secret" + (st->what.empty() ? std::string() : " for " + st->what) +
                       " (bad PSK binder)";
            case SSL_R_CERTIFICATE_VERIFY_FAILED:
                return std::string("certificate verify failed: ") +
                       X509_verify_cert_error_string(SSL_get_verify_result(ssl));
            case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
                return "the client sent no certificate";
            // These arise when the bytes received do not form the TLS record or message expected,
            // as when the peer talks another protocol.
            case SSL_R_WRONG_VERSION_NUMBER:
            case SSL_R_PACKET_LENGTH_TOO_LONG:
            case SSL_R_UNEXPECTED_RECORD:
            case SSL_R_UNEXPECTED_MESSAGE:
            case SSL_R_HTTP_REQUEST:
                return "the peer does not speak TLS (it sent something else: the legacy wire?)";
            case SSL_R_UNSUPPORTED_PROTOCOL:
                return "the peer does not speak TLS 1.3";
            case SSL_R_UNEXPECTED_EOF_WHILE_READING:
                return st->server ? "the client closed the connection"
                                  : "the peer closed the connection (does it speak only the legacy wire?)";
            default:
                break;
        }
    }
    // drive() sets errno to 0 before each attempt, so a zero here means the connection ended
    // without a system error.
    if (err == SSL_ERROR_SYSCALL)
        return errno ? strerror(errno)
                     : (st->server ? "the client closed the connection"
                                   : "the peer closed the connection (does it speak only the legacy wire?)");
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    return reason ? reason : "error " + std::to_string(err);
}

// Runs the handshake until it is done, fails or the deadline passes.
// 1 done; 0 the deadline passed; -1 failed, with the error in *err.
int drive(SSL* ssl, int fd, double deadline, bool server, int* err) {
    for (;;) {
        // SSL_get_error also looks at this thread's error queue, and handshake_cause at errno;
        // leftovers from earlier work would be taken for the outcome of this call.
        ERR_clear_error();
        errno = 0;
        int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
        if (r == 1) return 1;
        *err = SSL_get_error(ssl, r);
        int wants = *err == SSL_ERROR_WANT_READ ? QV_WAIT_READ : *err == SSL_ERROR_WANT_WRITE ? QV_WAIT_WRITE : 0;
        // Neither reading nor writing would help, so this is a final error and *err says which
        // kind.
        if (!wants) return -1;
        double left = deadline - qv_mono_now();
        if (left <= 0) return 0;
        // Adding 1 rounds up: with 0.0004 s left the product truncates to 0, and a wait of 0 ms
        // would make the loop spin until the deadline.
        int w = qv_sock_wait(fd, wants, (int)(left * 1000) + 1);
        if (w == 0) return 0;
        if (w < 0) {
            *err = SSL_ERROR_SYSCALL;
            return -1;
        }
    }
}

// The handshake on the handle's socket, either side. 0, or -1 (logged).
int handshake(qv_sohandle* h, SSL* ssl, TlsState* st, int seconds) {
    // Takes over ssl and st whatever happens: a failure frees both, a success gives them to the
    // handle. Callers must not touch either afterwards.
    const bool server = st->server;
    const std::string peer = peer_of(h, server);
    if (!SSL_set_ex_data(ssl, state_index(), st) || !attach_socket(ssl, h->fd) ||
        qv_socket_set_nonblocking(h->fd) != 0) {
        SSL_free(ssl);
        delete st;
        return -1;
    }
    int err = 0;
    // Zero or negative seconds select the default limit. The clock starts here, after a client has
    // derived its key.
    double deadline = qv_mono_now() + (seconds > 0 ? seconds : QV_TLS_HANDSHAKE_TIMEOUT);
    int done = drive(ssl, h->fd, deadline, server, &err);
    if (done != 1) {
        std::string cause =
            done == 0 ? "no answer within " + std::to_string(seconds > 0 ? seconds : QV_TLS_HANDSHAKE_TIMEOUT) + " s"
                      : handshake_cause(ssl, st, err);
        std::string line = "TLS handshake with " + peer + " failed: " + cause;
        ERR_clear_error();
        QV_LOG(QV_LOG_ERROR, "%s\n", line.c_str());
        qv_sohandle_set_error(h, line.c_str());
        // Separates a refusal, by an alert, by our own callbacks or by certificate verification,
        // from a timeout or a broken connection. It reads st and ssl, so it has to come before
        // they are freed.
        const bool refused =
            done != 0 && (st->alert_in >= 0 || !st->why.empty() || SSL_get_verify_result(ssl) != X509_V_OK);
        // The session goes first because it still points to the state.
        SSL_free(ssl);
        delete st;
        qv_socket_set_blocking(h->fd);
        return refused ? QV_TLS_REFUSED : -1;
    }
    // The resolver belongs to the caller and may be gone once qv_tls_accept returns, while the
    // state lives on with the session.
    st->resolve = nullptr;
    // Must come before the log line, since qv_tls_describe reads the session back from the handle.
    qv_sohandle_set_tls(h, ssl, st, free_state);
    QV_LOG(QV_LOG_INFO, "TLS handshake with %s: %s\n", peer.c_str(), qv_tls_describe(h).c_str());
    return 0;
}

// Forgets the contexts, the certificate settings read and the keys kept.
void forget_tls() {
    Contexts& c = contexts();
    {
        std::lock_guard<std::mutex> lock(c.mu);
        // Sessions already open hold their own reference to the context and go on working after
        // this.
        SSL_CTX_free(c.client);
        SSL_CTX_free(c.server);
        c.client = c.server = nullptr;
        // The next call of context() reads the settings again and builds new contexts.
        c.made = false;
        c.problem.clear();
        c.certs = Certs();
    }
    // The two mutexes are taken one after the other, never together, so no lock order arises
    // between them.
    KeyStore& ks = key_store();
    std::lock_guard<std::mutex> lock(ks.mu);
    ks.clear();
}

// Exists only for its initialiser, which registers forget_tls when the program starts.
[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_tls);

}  // namespace

qv_tls_key_source::~qv_tls_key_source() { wipe(secret); }

// Link "L1" with receiver "r2" gives the identity "qvcdist1 link|L1|r2". A null or empty name, or
// one containing '|', gives an identity that qv_tls_parse_identity refuses.
void qv_tls_link_key(const char* link, const char* receiver, const char* password, qv_tls_key_source* out) {
    qv_tls_server_key(std::string(kIdPrefix) + kLinkKind + (link ? link : "") + "|" + (receiver ? receiver : ""),
                      password, std::string("link ") + (link ? link : "") + " receiver " + (receiver ? receiver : ""),
                      out);
}

// The salt is part of the identity, so the other side can derive the same key from the identity it
// receives. It is drawn once per process: later connections with the same password find their key
// in the store and need no new scrypt run.
void qv_tls_control_key(const char* password, qv_tls_key_source* out) {
    static std::once_flag once;
    static std::string salt;
    std::call_once(once, [] {
        unsigned char r[16];
        QV_ASSERT(RAND_bytes(r, sizeof r) == 1, "random salt");
        static const char hex[] = "0123456789abcdef";
        // Two hex digits per byte, so 0xA7 becomes "a7" and the 16 bytes become 32 characters
        // without a '|'.
        for (unsigned char b : r) {
            salt += hex[b >> 4];
            salt += hex[b & 15];
        }
    });
    qv_tls_server_key(std::string(kIdPrefix) + kControlKind + salt, password, "the control password (etc/qvpasswd)",
                      out);
}

// Both sides must come through here with the same identity and secret, because the salt is built
// from the identity and any difference gives another key. A null secret becomes an empty one.
void qv_tls_server_key(const std::string& identity, const char* secret, const std::string& what,
                       qv_tls_key_source* out) {
    out->identity = identity;
    // sizeof counts the closing NUL, so the label adds 17 bytes, 16 characters and a separator.
    // Leaving the NUL out would change every derived key and shut out peers that still include it.
    out->salt = std::string(kSaltLabel, sizeof kSaltLabel) + identity;
    // A reused object may still hold an earlier secret, which the assignment alone might leave in
    // memory.
    wipe(out->secret);
    out->secret = secret ? secret : "";
    out->what = what;
}

// Returns the kind of identity, or -1 if it is not one of ours. link and receiver may be null and
// are written only for a valid link identity.
int qv_tls_parse_identity(const std::string& identity, std::string* link, std::string* receiver) {
    const std::string prefix = kIdPrefix;
    if (identity.compare(0, prefix.size(), prefix) != 0) return -1;
    std::string rest = identity.substr(prefix.size());
    if (rest.compare(0, strlen(kControlKind), kControlKind) == 0) return QV_TLS_ID_CONTROL;
    if (rest.compare(0, strlen(kLinkKind), kLinkKind) != 0) return -1;
    rest = rest.substr(strlen(kLinkKind));
    size_t bar = rest.find('|');
    // Exactly one bar with text on both sides is accepted. "L1|r2" has its bar at 2 and length 5,
    // so it passes; "|r2", "L1|" and "a|b|c" do not.
    if (bar == std::string::npos || bar == 0 || bar + 1 >= rest.size() || rest.find('|', bar + 1) != std::string::npos)
        return -1;
    if (link) *link = rest.substr(0, bar);
    if (receiver) *receiver = rest.substr(bar + 1);
    return QV_TLS_ID_LINK;
}

// Returns 0 with the key, from the store if it is there, or -1 with key left unwritten. It can
// block for the length of a derivation and of those ahead of it.
int qv_tls_derive_key(const std::string& secret, const std::string& salt, unsigned char key[QV_TLS_KEY_LEN]) {
    KeyStore& ks = key_store();
    const std::string slot = key_slot(secret, salt);
    std::unique_lock<std::mutex> lock(ks.mu);
    auto it = ks.keys.find(slot);
    if (it != ks.keys.end()) {
        memcpy(key, it->second.data(), QV_TLS_KEY_LEN);
        return 0;
    }
    // Each derivation takes its memory: strangers who offer keys to derive
    // wait their turn instead of taking more.
    ks.cv.wait(lock, [&] { return ks.running < kMaxDerivations; });
    ks.running++;
    // Released during scrypt so that keys already stored can still be fetched. Two threads may
    // derive the same slot at once; they get the same key and the second just stores it again.
    lock.unlock();
    std::array<unsigned char, QV_TLS_KEY_LEN> made{};
    int rc = scrypt(secret, salt, made.data());
    lock.lock();
    ks.running--;
    // One finished derivation frees one place, so waking one waiter is enough.
    ks.cv.notify_one();
    if (rc == 0) {
        memcpy(key, made.data(), QV_TLS_KEY_LEN);
        // A full store is emptied, not trimmed: after 64 keys the next one stands alone, and the
        // others are derived again when needed.
        if (ks.keys.size() >= kMaxKeys) ks.clear();
        ks.keys[slot] = made;
    }
    OPENSSL_cleanse(made.data(), made.size());
    return rc;
}

// Packs each entry as a four-byte slot length in host byte order, the slot and the raw key: a
// 73-byte slot takes 4 + 73 + QV_TLS_KEY_LEN bytes. The result holds usable keys, so whoever
// receives it must wipe it.
std::string qv_tls_kept_keys(void) {
    KeyStore& ks = key_store();
    std::lock_guard<std::mutex> lock(ks.mu);
    std::string out;
    for (const auto& kv : ks.keys) {
        const uint32_t n = (uint32_t)kv.first.size();
        out.append(reinterpret_cast<const char*>(&n), sizeof n);
        out.append(kv.first);
        out.append(reinterpret_cast<const char*>(kv.second.data()), kv.second.size());
    }
    return out;
}

// Reads what qv_tls_kept_keys wrote. Entries are collected first and stored only if the whole text
// is well formed, so damaged input adds nothing; empty input succeeds. *kept is wiped in both
// cases.
int qv_tls_take_kept_keys(std::string* kept) {
    std::vector<std::pair<std::string, std::array<unsigned char, QV_TLS_KEY_LEN>>> got;
    size_t at = 0;
    bool ok = true;
    while (ok && at < kept->size()) {
        uint32_t n = 0;
        if (kept->size() - at < sizeof n) {
            ok = false;
            break;
        }
        memcpy(&n, kept->data() + at, sizeof n);
        at += sizeof n;
        // Comparing with the bytes that remain, and limiting n first, keeps the sum from
        // overflowing and the copies below inside the text.
        if (n == 0 || n > 4096 || kept->size() - at < (size_t)n + QV_TLS_KEY_LEN || got.size() >= kMaxKeys) {
            ok = false;
            break;
        }
        got.emplace_back();
        got.back().first.assign(*kept, at, n);
        memcpy(got.back().second.data(), kept->data() + at + n, QV_TLS_KEY_LEN);
        at += n + QV_TLS_KEY_LEN;
    }
    wipe(*kept);
    kept->clear();
    if (ok) {
        KeyStore& ks = key_store();
        std::lock_guard<std::mutex> lock(ks.mu);
        for (const auto& kv : got) {
            // Stops when the store is full and, unlike a new derivation, does not empty it, so
            // keys already there are not lost.
            if (ks.keys.size() >= kMaxKeys) break;
            ks.keys[kv.first] = kv.second;
        }
    }
    for (auto& kv : got) OPENSSL_cleanse(kv.second.data(), kv.second.size());
    return ok ? 0 : -1;
}

// Useful only for its side effect: the key stays in the store, so a later handshake with the same
// secret and salt skips scrypt.
int qv_tls_derive_ahead(const qv_tls_key_source& source) {
    unsigned char key[QV_TLS_KEY_LEN];
    int rc = qv_tls_derive_key(source.secret, source.salt, key);
    OPENSSL_cleanse(key, sizeof key);
    return rc;
}

int qv_tls_connect(qv_sohandle* h, const char* host, const qv_tls_key_source* key, int seconds) {
    QV_ASSERT(h != nullptr && h->fd >= 0, "handle");
    std::string problem;
    SSL_CTX* ctx = context(false, &problem);
    const std::string peer = peer_of(h, false);
    // Logs the cause, records it on the handle and yields -1. It frees nothing, so each caller
    // below releases ssl and st first.
    auto fail = [&](const std::string& cause) {
        std::string line = "TLS handshake with " + peer + " failed: " + cause;
        QV_LOG(QV_LOG_ERROR, "%s\n", line.c_str());
        qv_sohandle_set_error(h, line.c_str());
        return -1;
    };
    if (!ctx) return fail(problem);
    const bool certs = qv_tls_have_certificates();
    // With certificates the key is not used and may be null. Without them a missing or empty
    // secret is refused before anything is sent.
    if (!certs && (!key || key->secret.empty()))
        return fail("no secret to key it with" + (key ? " (" + key->what + " has no password)" : std::string()));
    SSL* ssl = SSL_new(ctx);
    TlsState* st = ssl ? new TlsState : nullptr;
    if (!st) {
        SSL_free(ssl);
        return fail("out of memory");
    }
    st->server = false;
    if (certs) {
        // The server's certificate must name the host dialled.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (!host || (X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1 && SSL_set1_host(ssl, host) != 1)) {
            delete st;
            SSL_free(ssl);
            return fail(std::string("cannot check a certificate against the name ") + (host ? host : "(none)"));
        }
        // A name that is not an address may leave an error queued by the first attempt.
        ERR_clear_error();
    } else {
        st->identity = key->identity;
        st->what = key->what;
        // Done before handshake() starts its clock, so a slow derivation does not use up the time
        // allowed for the peer.
        if (qv_tls_derive_key(key->secret, key->salt, st->key) != 0) {
            delete st;
            SSL_free(ssl);
            return fail("no key could be derived for " + key->what);
        }
        st->have_key = true;
    }
    return handshake(h, ssl, st, seconds);
}

int qv_tls_accept(qv_sohandle* h, const qv_tls_resolver& resolve, int seconds) {
    QV_ASSERT(h != nullptr && h->fd >= 0, "handle");
    std::string problem;
    SSL_CTX* ctx = context(true, &problem);
    SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
    TlsState* st = ssl ? new TlsState : nullptr;
    if (!st) {
        SSL_free(ssl);
        std::string line = "TLS handshake with " + peer_of(h, true) + " failed: " + (ctx ? "out of memory" : problem);
        QV_LOG(QV_LOG_ERROR, "%s\n", line.c_str());
        qv_sohandle_set_error(h, line.c_str());
        return -1;
    }
    st->server = true;
    // Keeping a pointer to the caller's resolver works because the whole handshake runs inside
    // this call.
    st->resolve = &resolve;
    return handshake(h, ssl, st, seconds);
}

// Empty when the handle has no TLS or the session has no pre-shared key, as with certificates.
std::string qv_tls_peer_identity(const qv_sohandle* h) {
    SSL* ssl = qv_sohandle_tls(h);
    const TlsState* st = ssl ? state_of(ssl) : nullptr;
    return st && st->have_key ? st->identity : std::string();
}

// A link's line reads like "TLSv1.3 TLS_AES_128_GCM_SHA256, pre-shared key of link L1 receiver
// r2"; without such a key the subject of the peer's certificate is shown.
std::string qv_tls_describe(const qv_sohandle* h) {
    SSL* ssl = qv_sohandle_tls(h);
    if (!ssl) return "no TLS";
    const TlsState* st = state_of(ssl);
    std::string out = std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl);
    if (st && st->have_key) return out + ", pre-shared key of " + st->what;
    // The get1 form returns a reference of our own, which X509_free below gives back.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return out;
    char name[256] = "";
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    X509_free(cert);
    return out + ", certificate " + name;
}

// Tells a TLS client from any other by its first byte: 1 for a handshake record, 0 for something
// else, -1 if the peer closed, an error occurred or the time ran out. The byte is only peeked at,
// so whichever protocol takes over still reads it. Even with millis at 0 the socket is looked at
// once.
int qv_tls_first_byte(int fd, int millis) {
    double deadline = qv_mono_now() + millis / 1000.0;
    for (;;) {
        unsigned char b = 0;
        ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 1) return b == QV_TLS_RECORD_HANDSHAKE ? 1 : 0;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return -1;
        double left = deadline - qv_mono_now();
        if (left <= 0 || qv_sock_wait(fd, QV_WAIT_READ, (int)(left * 1000) + 1) <= 0) return -1;
    }
}

// Case does not matter, and a value not listed here, a misspelt one included, counts as auto.
int qv_tls_control_mode(void) {
    std::string mode = qv_setting_text("QV_CONTROL_TLS", "controltls", "auto");
    for (char& c : mode) c = (char)tolower((unsigned char)c);
    if (mode == "always" || mode == "on" || mode == "yes" || mode == "y" || mode == "1") return QV_CONTROL_TLS_ALWAYS;
    if (mode == "legacy" || mode == "off" || mode == "no" || mode == "n" || mode == "0") return QV_CONTROL_TLS_LEGACY;
    return QV_CONTROL_TLS_AUTO;
}

bool qv_tls_peer_is_loopback(int fd) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // An unknown peer counts as not local, so the auto mode then asks for TLS.
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return false;
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const struct sockaddr_in*>(&ss);
        return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const struct sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// In auto mode only a loopback peer is spared TLS; the other two modes ignore where the peer is.
bool qv_tls_control_client_wants(const qv_sohandle* h) {
    int mode = qv_tls_control_mode();
    return mode == QV_CONTROL_TLS_ALWAYS || (mode == QV_CONTROL_TLS_AUTO && !qv_tls_peer_is_loopback(h->fd));
}

// Shares the client's rule so that the two sides cannot drift apart; a change there changes what
// servers demand as well.
bool qv_tls_control_server_requires(const qv_sohandle* h) { return qv_tls_control_client_wants(h); }

bool qv_tls_have_certificates(void) {
    Contexts& c = contexts();
    {
        std::lock_guard<std::mutex> lock(c.mu);
        // Once the contexts exist the answer comes from the settings they were built with, even if
        // the settings have changed since.
        if (c.made) return c.certs.complete();
    }
    // Read outside the lock and not stored; only context() fixes the settings.
    return read_certs().complete();
}
