// A hand-written peer of the real qv_receiver: it logs in as a link's
// sender (or not at all) over 127.0.0.1 and then says whatever a test
// wants, through the project's own framing.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <string>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "syncrecv/recv_peer.h"
#include "tests/e2e/e2e_env.h"
#include "transport/qv_gencom.h"
#include "transport/qv_sockets.h"
#include "transport/qv_tls.h"
#include "transport/qv_transmsg.h"

namespace review {

// The test program speaks as a client of its own: its etc/qvpasswd holds
// the shared password that keys the transport.
inline void share_transport_password() {
    e2e::make_dirs(qv_test_base_dir() + "/etc");
    qv_test_write_file(qv_test_base_dir() + "/etc/qvpasswd", std::string("*:") + e2e::kSharedPassword + "\n");
}

// A receiver's site serving one link, L1, that stores in <base>/store. Its
// peers speak the legacy wire, frames as the tests write them (the same
// frames travel inside TLS).
class OneLinkSite : public ::testing::Test {
  protected:
    e2e::Site site{"site"};
    std::string store;
    void SetUp() override {
        share_transport_password();
        store = site.base + "/store";
        e2e::make_dirs(store);
        site.configure(e2e::link_xml("L1", store, "transport='legacy'"));
    }
};

struct HostilePeer {
    qv_conn* h = nullptr;
    // The login goes through a TLS handshake keyed by the link's password
    // (what every sender of this build does); off, the hello goes straight
    // onto the legacy wire (the site allows it).
    bool tls = true;

    ~HostilePeer() { qv_conn_free(h); }

    bool connect(int port) {
        int fd = qv_tcp_client("127.0.0.1", port);
        if (fd < 0 || qv_conn_attach(&h, "127.0.0.1", port, fd) != 0) return false;
        h->so->timeout = 30;
        return true;
    }
    // Logs in as the sender of `link` with the receiver block's password.
    // The reply's error, or -1 without a reply.
    int login(const std::string& link, const char* password = e2e::kLinkPassword) {
        if (tls) {
            qv_tls_key_source key;
            qv_tls_link_key(link.c_str(), "127.0.0.1", password, &key);
            if (qv_tls_connect(h->so, "127.0.0.1", &key, 30) != 0) return -1;
        }
        char* digest = qv_sha1_hex(password, strlen(password));
        int rc = qv_sync_send_hello(h, link.c_str(), "127.0.0.1", nullptr, digest, QV_SNDR_SIGNATURE);
        free(digest);
        if (rc != 0) return -1;
        Msg reply = recv_msg(h);
        return reply ? (int)reply->error : -1;
    }
    bool connect_and_login(int port, const std::string& link) { return connect(port) && login(link) == 0; }

    // True once the receiver has hung up (reads nothing more). The rest of
    // a TLS session's records (its close_notify) are read as bytes like any
    // other; the socket may be non-blocking (it is under TLS).
    bool closed_by_receiver(int seconds = 30) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            char b[4096];
            ssize_t n = recv(h->so->fd, b, sizeof b, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n > 0) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            struct pollfd p = {h->so->fd, POLLIN, 0};
            poll(&p, 1, (int)left.count());
        }
    }
};

}  // namespace review
