/*
 * Carries a control tool from its command line to the engine and back. Options gather in a
 * qvcli_opts, qvcli_defaults fills the gaps, and qvcli_for_each_target opens one logged-in
 * connection per link and receiver pair and passes it to the tool's callback. The callback sends
 * its requests through the helpers here, which differ mainly in how they treat the reply. Options
 * must be parsed before the defaults are filled, and the defaults filled before connecting,
 * because an empty pattern list means no runs at all.
 */
#include "tools/qvcli.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/qv_cmdline.h"
#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "core/qv_util.h"
#include "transport/qv_auth.h"
#include "transport/qv_conn.h"
#include "transport/qv_keyfile.h"
#include "transport/qv_login.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"

namespace {

// Clearing a string only resets its length and leaves the characters in its buffer, so they are
// overwritten first.
void wipe(std::string& s) {
    if (!s.empty()) memset(&s[0], 0, s.size());
    s.clear();
}

// The transport key of the connection: the MD5 of the password it logs in
// with, as the engine keys from the password of its own password file.
int key_from_password(qv_conn* h, const char* password) {
    char* secret = qv_md5_hex(password);
    if (!secret) return -1;
    qv_conn_set_secret(h, secret);
    // The digest is itself the key, so it is zeroed before its memory goes back to the heap.
    memset(secret, 0, strlen(secret));
    free(secret);
    return 0;
}

std::string now_text() {
    // The text becomes a std::string before buf goes out of scope, so callers can use the result
    // freely.
    char buf[32];
    return qv_ctime(time(nullptr), buf);
}

}  // namespace

void qvcli_startup(const char* name) {
    // Set before anything else, so that files created from here on are closed to group and others.
    umask(077);
    qv_set_app_name(name);
    qv_log_set_level(nullptr);
    qv_set_interactive(1);
    qv_sockets_init();
}

int qvcli_parse_option(const qv_cmdline* cl, qvcli_opts* opts, int opt, char* arg) {
    switch (opt) {
        case 'p':
            // The accepted range starts at 1, which leaves 0 free to mean "not given" for
            // qvcli_defaults.
            opts->port = static_cast<int>(qv_cmdline_number(cl, 'p', arg, 1, 65535));
            return 1;
        case 's':
            opts->source = arg ? arg : "";
            return 1;
        case 'l':
            // An empty argument still adds an entry, so the ".*" default is then not used.
            opts->links.push_back(arg ? arg : "");
            return 1;
        case 'r':
            opts->receivers.push_back(arg ? arg : "");
            return 1;
        case 'w':
            // With a repeated -w the last one wins, and the earlier password is zeroed rather than
            // just replaced.
            wipe(opts->password);
            opts->password = arg ? arg : "";
            // A flag is needed because an empty password is a valid choice: -w "" must not fall
            // back to the password file.
            opts->password_given = true;
            // Gone from /proc/<pid>/cmdline from here on.
            if (arg) memset(arg, 'x', strlen(arg));
            return 1;
        default:
            return 0;
    }
}

// Changes just the fields still at their unset value. With only "-l a" given, links stays {"a"}
// while receivers becomes {".*"}. An empty -s counts as not given.
void qvcli_defaults(qvcli_opts* opts) {
    if (opts->links.empty()) opts->links.push_back(".*");
    if (opts->receivers.empty()) opts->receivers.push_back(".*");
    if (opts->source.empty()) opts->source = "localhost";
    if (opts->port == 0) opts->port = qv_setting_int("QV_COLLECTOR_PORT", "controlport", 9000);
    if (!opts->password_given) {
        char* pw = qv_cfg_get_password();
        opts->password = pw ? pw : "*";
        if (pw) {
            memset(pw, 0, strlen(pw));
            free(pw);
        }
    }
}

qv_conn* qvcli_open(const qvcli_opts* opts, const char* link, const char* receiver, std::string* why) {
    qv_crypt_set_com_key(link, opts->source.c_str(), receiver);
    qv_conn* c = qv_conn_new(nullptr);
    // The order matters: the connection must exist before it can take the key, and the key must be
    // set before the login starts. The login gets the address of c and may change it, so c is
    // tested again before its error text is read.
    if (!c || key_from_password(c, opts->password.c_str()) != 0 ||
        qv_send_request_hello(&c, link, receiver, opts->password.c_str(), opts->source.c_str(), opts->port) != 0) {
        // The whole chain of tests is the condition: without a connection, a socket or an error
        // text, *why becomes empty.
        if (why) *why = c && c->so && c->so->errtext ? c->so->errtext : "";
        qv_conn_free(c);
        return nullptr;
    }
    return c;
}

int qvcli_request(qv_conn* h, int type, const char* payload) {
    const char* text = payload ? payload : "";
    // The count includes the zero byte: "a|b|1" goes out as 6 bytes, and a null payload as a
    // single zero byte.
    int rc = qv_send_request(h, type, text, static_cast<uint32_t>(strlen(text) + 1));
    return rc == 0 ? 0 : -1;
}

int qvcli_ask(qv_conn* h, int type, const std::string& payload, std::string* reply) {
    reply->clear();
    if (qv_send_msg(h, type, payload.c_str(), static_cast<uint32_t>(payload.size() + 1)) != 0) {
        *reply = "the request could not be sent";
        return -1;
    }
    qv_pmsg* m = nullptr;
    if (qv_recv_pmsg_timed(h, &m, 0) != 0 || !m) {
        // A message may have been set even though the receive failed, so it is released on this
        // path too.
        qv_pmsg_free(&m);
        *reply = "no reply came";
        return -1;
    }
    // The text ends at its first zero byte, or at data_len when it has none, so the copy stays
    // within the message.
    if (m->data && m->data_len) reply->assign(m->data, strnlen(m->data, m->data_len));
    // The code is capped so that a large one cannot turn negative and pass for "no reply":
    // 4294967295 gives 2147483647, not -1.
    int rc = m->error == 0 ? 0 : static_cast<int>(m->error > INT32_MAX ? INT32_MAX : m->error);
    qv_pmsg_free(&m);
    return rc;
}

int qvcli_request_text(qv_conn* h, int type, const char* payload, std::string* reply) {
    const char* text = payload ? payload : "";
    reply->clear();
    if (qv_send_msg(h, type, text, static_cast<uint32_t>(strlen(text) + 1)) != 0) return -1;
    qv_pmsg* m = nullptr;
    if (qv_recv_pmsg_timed(h, &m, 0) != 0 || !m) {
        QV_LOG(QV_LOG_ERROR, "Error getting reply\n");
        return -1;
    }
    // Text and code are copied out here because the message is freed before either is used. On
    // failure *reply stays empty and the engine's text goes to the log.
    std::string got = m->data_len ? std::string(m->data, strnlen(m->data, m->data_len)) : "";
    uint32_t error = m->error;
    qv_pmsg_free(&m);
    if (error != 0) {
        QV_LOG(QV_LOG_ERROR, "The engine refused the request (%u): %s\n", error, got.c_str());
        return -1;
    }
    *reply = got;
    return 0;
}

int qvcli_send_pause(qv_conn* h, const char* link, const char* receiver) {
    std::string payload = std::string(link) + "|" + receiver + "|" + std::to_string(qvcli_parse_pause_word("pause"));
    return qvcli_request(h, QV_MSG_PAUSE, payload.c_str());
}

int qvcli_send_resume(qv_conn* h, const char* link, const char* receiver) {
    std::string payload = std::string(link) + "|" + receiver + "|" + std::to_string(qvcli_parse_pause_word("resume"));
    return qvcli_request(h, QV_MSG_RESUME, payload.c_str());
}

int qvcli_send_shutdown(qv_conn* h) {
    const char payload[] = "*|*";
    // sizeof counts the terminating zero, so 4 bytes are sent.
    if (qv_send_msg(h, QV_MSG_SHUTDOWN, payload, sizeof payload) != 0) {
        fprintf(stderr, "Could not send the shutdown request\n");
        return -1;
    }
    // The engine takes the request and closes the connection without a
    // word; anything it sends instead means it did not take it.
    qv_pmsg* reply = nullptr;
    int rc = qv_recv_pmsg_timed(h, &reply, 0);
    // A failed or empty receive is the expected outcome here. A message that does arrive is a
    // failure whatever its error code, even 0.
    if (rc == 0 && reply) {
        fprintf(stderr, "Error: %d [%s]\n", static_cast<int>(reply->error), reply->data_len ? reply->data : "");
        qv_pmsg_free(&reply);
        return -1;
    }
    return 0;
}

int qvcli_parse_pause_word(const char* word) {
    if (word && strcasecmp(word, "pause") == 0) return 1;
    if (word && strcasecmp(word, "resume") == 0) return 0;
    printf("Usage error: -s pause|resume ");
    fflush(stdout);
    exit(QV_EXIT_ERROR);
}

int qvcli_queue_path(qv_conn* h, const char* link, const char* receiver, const char* source, int flag,
                     const char* path) {
    QV_ASSERT(path != nullptr, "fn");
    QV_ASSERT(h != nullptr, "sohandle");
    QV_ASSERT(h->so->fd > 0, "sohandle->fd > 0");
    struct stat st;
    // The path can be checked only when the source is this host. ENOENT alone ends the process;
    // after another failure, such as a denied directory, the request is still sent.
    if (source && strcmp(source, "localhost") == 0 && stat(path, &st) != 0 && errno == ENOENT) {
        fprintf(stderr, "%s: %s[%d]\n", path, strerror(errno), errno);
        exit(QV_EXIT_ERROR);
    }
    // Link "a", receiver ".*", path "/data" and flag 1 give "a|.*|/data|1".
    std::string payload = std::string(link) + "|" + receiver + "|" + path + "|" + std::to_string(flag);
    printf("[%s] started [%s]\n", now_text().c_str(), payload.c_str());
    fflush(stdout);
    // The engine answers with the job id once every row of the request is
    // committed to its journals; anything else (no answer, an error, a
    // refusal that echoes the request) means it was not queued whole.
    qv_pmsg* reply = nullptr;
    int rc = qv_send_msg(h, QV_MSG_SYNC_REQUEST, payload.c_str(), static_cast<uint32_t>(payload.size() + 1));
    if (rc == 0) rc = qv_recv_pmsg_timed(h, &reply, 0);
    if (rc == 0 && reply && reply->error == 0 && reply->data_len == 4) {
        uint32_t be;
        // The job id is a 4-byte number in network byte order, copied out because the buffer need
        // not be aligned for it. Bytes 0, 0, 1, 2 are job 258.
        memcpy(&be, reply->data, 4);
        printf("[%s] queued [%s] job %u\n", now_text().c_str(), payload.c_str(), static_cast<unsigned>(ntohl(be)));
        fflush(stdout);
        qv_pmsg_free(&reply);
        return 0;
    }
    // This reason stands when the send failed or no message came; a reply replaces it below.
    std::string why = "no answer from the engine";
    if (reply && reply->error != 0)
        why = "error " + std::to_string(static_cast<int>(reply->error)) +
              (reply->data_len ? ": " + std::string(reply->data, strnlen(reply->data, reply->data_len)) : "");
    else if (reply)
        why = "the engine took nothing" +
              (reply->data_len ? ": " + std::string(reply->data, strnlen(reply->data, reply->data_len)) : "");
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    fprintf(stderr, "[%s] not queued [%s]: %s\n", now_text().c_str(), payload.c_str(), why.c_str());
    qv_pmsg_free(&reply);
    return -1;
}

// The payload is also printed, so unlike in qvcli_request it must not be null. On failure no
// "queued" line follows the "started" one.
int qvcli_queue_request(qv_conn* h, int type, const char* payload) {
    printf("[%s] started [%s]\n", now_text().c_str(), payload);
    fflush(stdout);
    int rc = qvcli_request(h, type, payload);
    if (rc == 0) printf("[%s] queued [%s]\n", now_text().c_str(), payload);
    fflush(stdout);
    return rc;
}

// Two links and three receivers make six runs, one after the other. A failed pair does not stop
// the rest, and a later success does not clear the -1. The connection is freed here, so the
// callback must neither free nor keep it.
int qvcli_for_each_target(const qvcli_opts* opts, qvcli_target_fn fn, void* arg) {
    int result = 0;
    for (const std::string& link : opts->links) {
        for (const std::string& receiver : opts->receivers) {
            qv_conn* h = qvcli_open(opts, link.c_str(), receiver.c_str());
            int rc = h ? fn(h, link.c_str(), receiver.c_str(), arg) : -1;
            if (h) qv_conn_free(h);
            if (rc != 0) result = -1;
        }
    }
    return result;
}

int qvcli_exit_status(int result) { return result == 0 ? QV_EXIT_OK : QV_EXIT_ERROR; }
