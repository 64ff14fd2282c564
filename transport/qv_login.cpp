/*
 * Opens a TCP connection, attaches it to a connection handle, starts TLS where the handle asks for
 * it, then logs in over it and turns the peer's answer into a result code. The login can also run
 * alone on a connection that is already set up. The hello carries the secret, so the handshake has
 * to come before it.
 */
#include "transport/qv_login.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "core/qv_util.h"
#include "transport/qv_conn.h"
#include "transport/qv_gencom.h"
#include "transport/qv_sockets.h"
#include "transport/qv_tls.h"
#include "transport/qv_transmsg.h"

int qv_login_client(qv_conn* c, const char* link, const char* receiver, const char* secret, const char* host) {
    QV_ASSERT(c != nullptr, "handle");
    int rc = qv_sync_send_hello(c, link, receiver, nullptr, secret, QV_CLI_SIGNATURE);
    if (rc < 0) return rc;
    qv_pmsg* reply = nullptr;
    if (qv_recv_pmsg_timed(c, &reply, 0) != 0 || !reply) {
        QV_LOG(QV_LOG_ERROR, "Failed to get a reply to the login from %s: is it an engine's control port?\n",
               host ? host : "the server");
        // An error text already on the handle is kept, as it may be more specific than this one.
        if (!c->so->errtext) qv_sohandle_set_error(c->so, "no reply to the login");
        return -1;
    }
    int result = 0;
    if (reply->error == QV_REPLY_NOT_CONFIGURED) {
        QV_LOG(QV_LOG_ERROR, "The remote system needs to be configured.\n");
        result = -1;
    } else if (reply->error != 0) {
        // The length is bounded by data_len because the text may arrive without a terminating NUL.
        // The copy also outlives the reply.
        const std::string why = reply->data_len ? std::string(reply->data, strnlen(reply->data, reply->data_len)) : "";
        QV_LOG(QV_LOG_ERROR, "Error: %d [%s]\n", (int)reply->error, why.c_str());
        qv_sohandle_set_error(c->so, why.empty() ? "the login was refused" : why.c_str());
        result = -1;
    }
    qv_pmsg_free(&reply);
    // Reached after a refusal too, so the key choice does not depend on `result`.
    qv_sync_choose_comkey(c, link, host, receiver);
    return result;
}

int qv_send_request_hello(qv_conn** cv, const char* link, const char* receiver, const char* secret, const char* host,
                          int port) {
    QV_ASSERT(cv != nullptr, "handle");
    QV_ASSERT(host != nullptr, "source");
    if (qv_trace_func) QV_LOG(QV_LOG_ERROR, "%s:%s\n", "qv_send_request_hello", "start");
    int fd = qv_tcp_client(host, port);
    if (fd < 0) {
        QV_LOG(QV_LOG_ERROR, "Could not connect to %s at port %d\n", host, port);
        return -1;
    }
    if (qv_conn_attach(cv, host, port, fd) != 0) {
        // Until the attach succeeds the descriptor belongs to this function; after that, no
        // failure path here closes it.
        close(fd);
        return -1;
    }
    // To another host the login travels inside TLS keyed by the password
    // it proves; never on the legacy wire instead.
    if (qv_tls_control_client_wants((*cv)->so)) {
        qv_tls_key_source key;
        qv_tls_control_key(secret, &key);
        if (qv_tls_connect((*cv)->so, host, &key, 0) != 0) return -1;
    }
    int result = qv_login_client(*cv, link, receiver, secret, host);
    if (result == 0 && qv_trace_func) QV_LOG(QV_LOG_ERROR, "%s:%s\n", "qv_send_request_hello", " end");
    return result;
}
