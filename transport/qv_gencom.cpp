/*
 * Opens connections with the hello text, gives each connection its communication and file pairs,
 * sends and receives small integers, and hands an accepted socket to a child program. On the
 * connection side, the secret is loaded before the first send, and communication pairs are copied
 * so that the connection owns its own. On the hand-off side, the parent prepares pipes for the
 * login notice and the kept TLS keys, starts the child, closes its own copies, waits for the
 * notice and then for the child. The child picks the keys up again with qv_take_handed_keys, so
 * the descriptor numbers and environment names must agree on both sides.
 */
#include "transport/qv_gencom.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform/qv_spawn.h"
#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_log.h"
#include "core/qv_threads.h"
#include "transport/qv_auth.h"
#include "transport/qv_conn.h"
#include "transport/qv_crypt.h"
#include "transport/qv_keyfile.h"
#include "transport/qv_sockets.h"
#include "transport/qv_tls.h"
#include "transport/qv_transmsg.h"
#include "transport/qvxcfg.h"

extern char** environ;

namespace {

// A pair without a key text counts as no pair, so callers get nullptr rather than a half-filled
// one.
qv_key_iv* copy_pair(const qv_key_iv* pair) {
    if (!pair || !pair->key) return nullptr;
    return qv_crypt_keyiv_new(pair->key, pair->iv);
}

}  // namespace

char* qv_sync_hello_text(const char* link, const char* receiver, const char* user, const char* secret) {
    // The order here is the order on the wire, and `names` below must follow it. Only a missing
    // user shortens the text; with no link, receiver "r1", no secret and no user the result is
    // "*|r1|*".
    const char* parts[] = {link ? link : "*", receiver ? receiver : "*", secret ? secret : "*", user};
    int nparts = user ? 4 : 3;
    static const char* const names[] = {"link", "receiver", "secret", "user"};
    std::string text;
    for (int i = 0; i < nparts; ++i) {
        if (strchr(parts[i], '|')) {
            // Names the part at fault instead of printing it, since it may be the secret.
            QV_LOG(QV_LOG_ERROR, "Cannot send a hello whose %s holds a '|'\n", names[i]);
            return nullptr;
        }
        if (i) text += '|';
        text += parts[i];
    }
    if (text.size() > QV_HELLO_MAX) {
        QV_LOG(QV_LOG_ERROR, "Cannot send a hello of %zu characters, at most %d fit\n", text.size(), QV_HELLO_MAX);
        return nullptr;
    }
    return strdup(text.c_str());
}

int qv_sync_load_secret(qv_conn* c) {
    QV_ASSERT(c != nullptr, "connection");
    char* password = qv_cfg_get_password();
    if (!password) return -1;
    char* secret = qv_md5_hex(password);
    // Wiped before the result is checked, so the password is also cleared when the hash could not
    // be made.
    OPENSSL_cleanse(password, strlen(password));
    free(password);
    if (!secret) return -1;
    // The connection must hold its own copy once this returns, because the text is wiped and freed
    // right after.
    qv_conn_set_secret(c, secret);
    OPENSSL_cleanse(secret, strlen(secret));
    free(secret);
    return 0;
}

int qv_sync_send_hello(qv_conn* h, const char* link, const char* receiver, const char* user, const char* secret,
                       uint32_t signature) {
    QV_ASSERT(h != nullptr, "handle");
    // h->secret keys the connection; the `secret` argument is something else, the third part of
    // the hello text.
    if (!h->secret) qv_sync_load_secret(h);
    char* text = qv_sync_hello_text(link, receiver, user, secret);
    if (!text) return -1;
    // Counts the zero byte, so "*|r1|*" goes out as 7 bytes and the longest text as 256.
    uint32_t len = (uint32_t)strlen(text) + 1;
    qv_pmsg* m = qv_pmsg_new(QV_MSG_HELLO, 0, 0, text, len);
    // The message is still to be sent after this, so it has to carry its own copy of the text;
    // that copy is wiped in turn below.
    memset(text, 0, len);
    free(text);
    if (!m) return -1;
    m->signature = signature;
    int rc = qv_send_pmsg(h, m);
    memset(m->data, 0, len);
    qv_pmsg_free(&m);
    return rc;
}

const char* qv_sync_init_com_key(qv_conn* c, const qv_host_cfg* block) {
    QV_ASSERT(c != nullptr, "connection");
    if (block && block->key && block->iv) {
        qv_conn_set_com_pair(c, qv_crypt_keyiv_new(block->key, block->iv));
    } else {
        // A copy, because the process's pair is freed when qv_crypt_set_com_key replaces it or
        // qv_crypt_clear_com_key drops it, while the connection goes on using its own.
        qv_conn_set_com_pair(c, copy_pair(qv_crypt_get_com_key()));
    }
    // The text belongs to the connection's pair and goes with it when the pair is replaced.
    return c->com_pair ? c->com_pair->key : nullptr;
}

void qv_sync_free_com_key(qv_conn* c) { qv_conn_set_com_pair(c, nullptr); }

qv_key_iv* qv_sync_get_com_key(const qv_conn* c) { return c->com_pair; }

void qv_sync_set_com_key(qv_conn* c, qv_key_iv* pair) {
    // Null leaves the present pair in place; dropping it takes qv_sync_free_com_key.
    if (pair) qv_conn_set_com_pair(c, pair);
}

const qv_key_iv* qv_sync_get_file_key(const qv_conn* c) { return c->file_pair; }

void qv_sync_set_file_key(qv_conn* c, const qv_key_iv* pair) { c->file_pair = pair; }

qv_key_iv* qv_sync_make_key(const char* keyfile, const qv_key_iv* first, const qv_key_iv* second) {
    if (second && second->key) return copy_pair(second);
    if (first && first->key) return copy_pair(first);
    return qv_crypt_read_keyfile(nullptr, keyfile);
}

void qv_sync_choose_comkey(qv_conn* c, const char* link, const char* sender, const char* receiver) {
    qv_key_iv* pair = qv_crypt_find_com_key(link, sender, receiver);
    // Without a matching record the connection keeps the pair it had, unlike qv_sync_init_com_key,
    // which replaces it even with none.
    if (pair) qv_conn_set_com_pair(c, pair);
}

// 0x1234 goes out as 0x12, 0x34. A short send counts as -1, while "not ready" is passed on so that
// the caller can tell it from a failure.
int qv_send_u16(qv_conn* h, uint16_t value) {
    unsigned char b[2] = {(unsigned char)(value >> 8), (unsigned char)value};
    int rc = qv_send_buf_n(h->so, b, 2);
    return rc == 2 ? 0 : (rc == QV_SOCK_NOT_READY ? rc : -1);
}

int qv_send_u32(qv_conn* h, uint32_t value) {
    unsigned char b[4] = {(unsigned char)(value >> 24), (unsigned char)(value >> 16), (unsigned char)(value >> 8),
                          (unsigned char)value};
    int rc = qv_send_buf_n(h->so, b, 4);
    return rc == 4 ? 0 : (rc == QV_SOCK_NOT_READY ? rc : -1);
}

int qv_recv_u16(qv_conn* h, uint16_t* value) {
    unsigned char b[2];
    if (qv_recv_buf(h->so, b, 2, 0) != 2) return -1;
    *value = (uint16_t)((b[0] << 8) | b[1]);
    return 0;
}

// The first byte is widened before the shift, since from 0x80 on it would overflow an int when
// moved up by 24. On failure `value` is left untouched.
int qv_recv_u32(qv_conn* h, uint32_t* value) {
    unsigned char b[4];
    if (qv_recv_buf(h->so, b, 4, 0) != 4) return -1;
    *value = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
    return 0;
}

int qv_gencom_send_lenbuf(qv_conn* h, const void* buf, int count) { return qv_send_lenbuf(h->so, buf, count); }

int qv_gencom_recv_lenbuf(qv_conn* h, unsigned char** buf, int* len) {
    return qv_recv_lenbuf(h->so, buf, len) < 0 ? -1 : 0;
}

int qv_spawn_socket_worker(qv_sohandle* h) {
    QV_ASSERT(h != nullptr, "vsource");
    if (qv_thread_run_detached(qv_socket_worker_thread, h) != 0) {
        QV_LOG(QV_LOG_ERROR, "Could not start the hand-off thread for socket %d\n", h->fd);
        qv_sohandle_destroy(h);
        return -1;
    }
    return 0;
}

void* qv_socket_worker_thread(void* handle) {
    // Without a callback no notice pipe is made, and the thread stays until the child has ended.
    qv_socket_handoff(static_cast<qv_sohandle*>(handle), nullptr, nullptr);
    return nullptr;
}

namespace {

// A pipe holding this process's kept TLS keys, its read end above
// QV_KEYS_FD (so that placing the child's descriptors cannot land on it);
// -1 when there are none or they could not be put there.
int hand_keys_pipe() {
    std::string kept = qv_tls_kept_keys();
    if (kept.empty()) return -1;
    int p[2] = {-1, -1};
    int read_end = -1;
    // Written whole before the child starts: a pipe takes far more than
    // the keys a process keeps.
    if (kept.size() <= 32768 && pipe2(p, O_CLOEXEC) == 0) {
        size_t at = 0;
        while (at < kept.size()) {
            ssize_t n = write(p[1], kept.data() + at, kept.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            at += (size_t)n;
        }
        // With the write end closed, the child's read meets end of file after the last key instead
        // of waiting for more.
        close(p[1]);
        // Keys that were only partly written are not passed on. The duplicate gets the lowest free
        // number from 6 up.
        if (at == kept.size()) read_end = fcntl(p[0], F_DUPFD_CLOEXEC, QV_KEYS_FD + 1);
        close(p[0]);
    }
    OPENSSL_cleanse(&kept[0], kept.size());
    return read_end;
}

}  // namespace

void qv_take_handed_keys(void) {
    const char* named = getenv(QV_KEYS_FD_ENV);
    if (!named) return;
    // Only the one number the parent uses is accepted, so another value in the environment cannot
    // make this process read and close some other descriptor.
    const int fd = strcmp(named, "5") == 0 ? QV_KEYS_FD : -1;
    // Removed so that programs started later do not inherit the name of a descriptor that is
    // closed by then.
    unsetenv(QV_KEYS_FD_ENV);
    if (fd < 0) return;
    std::string kept;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        kept.append(buf, (size_t)n);
        // Bounds the memory used: reading in steps of 4096, it ends with at most 69632 bytes.
        if (kept.size() > 65536) break;
    }
    OPENSSL_cleanse(buf, sizeof buf);
    close(fd);
    if (qv_tls_take_kept_keys(&kept) != 0)
        QV_LOG(QV_LOG_ERROR, "The keys handed over by the listener were not taken\n");
}

void qv_socket_handoff(qv_sohandle* h, void (*logged_in)(void*), void* arg) {
    int fd = h->fd;
    h->fd = -1;  // the connection leaves this process with the child
    // The login notice: the child holds the write end until its peer has
    // logged in or been turned away; end of file here says so (or that the
    // child is gone).
    int notice[2] = {-1, -1};
    if (logged_in && pipe2(notice, O_CLOEXEC) != 0) QV_LOG_ERRNO("login notice pipe");
    // Above both fixed numbers, so that placing the socket cannot land on it.
    if (notice[1] >= 0 && notice[1] <= QV_LOGIN_FD) {
        int moved = fcntl(notice[1], F_DUPFD_CLOEXEC, QV_LOGIN_FD + 1);
        close(notice[1]);
        notice[1] = moved;
        // The hand-off goes on without a notice; `logged_in` is then called right after the start
        // instead of after the login.
        if (moved < 0) {
            QV_LOG_ERRNO("login notice pipe");
            close(notice[0]);
            notice[0] = -1;
        }
    }
    // The keys this process derived, so that the child need not derive
    // them again; they fit in the pipe, which the child reads to its end.
    int keys = hand_keys_pipe();
    // The child gets this process's environment without inherited copies of the two names. The
    // sizeof in the comparison counts the zero byte, which makes room for the "=", so a longer
    // name with the same beginning is kept.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, QV_LOGIN_FD_ENV "=", sizeof QV_LOGIN_FD_ENV) != 0 &&
            strncmp(*e, QV_KEYS_FD_ENV "=", sizeof QV_KEYS_FD_ENV) != 0)
            env.push_back(*e);
    if (notice[1] >= 0) env.push_back(QV_LOGIN_FD_ENV "=" + std::to_string(QV_LOGIN_FD));
    if (keys >= 0) env.push_back(QV_KEYS_FD_ENV "=" + std::to_string(QV_KEYS_FD));
    std::string prog = h->childprog ? h->childprog : "";
    // The path may come quoted for a command line; argv needs it bare.
    if (prog.size() >= 2 && prog.front() == '"' && prog.back() == '"') prog = prog.substr(1, prog.size() - 2);

    qv_spawn_opts opts;
    opts.fds.push_back({fd, QV_HANDOFF_FD});
    if (notice[1] >= 0) opts.fds.push_back({notice[1], QV_LOGIN_FD});
    if (keys >= 0) opts.fds.push_back({keys, QV_KEYS_FD});
    // Descriptors this process inherited without close-on-exec stay out too.
    opts.close_from = (keys >= 0 ? QV_KEYS_FD : notice[1] >= 0 ? QV_LOGIN_FD : QV_HANDOFF_FD) + 1;
    opts.env = &env;
    pid_t pid = -1;
    int rc = 0;
    if (prog.empty()) {
        // Takes the same way as a failed start, so the descriptors are closed, the callback runs
        // and the handle is destroyed.
        rc = ENOENT;
    } else if (qv_spawn({prog, "-s", std::to_string(QV_HANDOFF_FD)}, &opts, &pid) != 0) {
        rc = errno;
    }
    close(fd);
    // Must come before the read below: while this process held a write end itself, end of file
    // would never arrive.
    if (notice[1] >= 0) close(notice[1]);
    if (keys >= 0) close(keys);
    if (rc != 0) {
        QV_LOG(QV_LOG_ERROR, "Error creating process: %d\n", rc);
        QV_LOG(QV_LOG_ERROR, "%s: %s[%d]\n", prog.c_str(), strerror(rc), rc);
    } else {
        QV_LOG(QV_LOG_EXEC, "Started %s -s %d as process %d\n", prog.c_str(), QV_HANDOFF_FD, (int)pid);
    }
    if (notice[0] >= 0) {
        char b;
        // Bytes that arrive are ignored, only end of file or a real error ends the wait. After a
        // failed start the loop is not entered.
        for (ssize_t n; rc == 0;) {
            n = read(notice[0], &b, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        close(notice[0]);
    }
    // Runs once on every path, before the wait for the child, which may last as long as the
    // connection.
    if (logged_in) logged_in(arg);
    if (rc == 0) {
        int status = qv_spawn_wait(pid, 0, nullptr);
        QV_LOG(QV_LOG_EXEC, "Process %d ended with status %d\n", (int)pid, status);
    }
    qv_sohandle_destroy(h);
}
