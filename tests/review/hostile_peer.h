// A hand-written peer of the real qv_receiver: it logs in as a link's
// sender (or not at all) over 127.0.0.1 and then says whatever a test
// wants, through the project's own framing.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "syncrecv/recv_peer.h"
#include "tests/e2e/e2e_env.h"
#include "transport/qv_gencom.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"

namespace review {

// The test program speaks as a client of its own: its etc/qvpasswd holds
// the shared password that keys the transport.
inline void share_transport_password() {
    e2e::make_dirs(qv_test_base_dir() + "/etc");
    qv_test_write_file(qv_test_base_dir() + "/etc/qvpasswd", std::string("*:") + e2e::kSharedPassword + "\n");
}

// A receiver's site serving one link, L1, that stores in <base>/store.
class OneLinkSite : public ::testing::Test {
  protected:
    e2e::Site site{"site"};
    std::string store;
    void SetUp() override {
        share_transport_password();
        store = site.base + "/store";
        e2e::make_dirs(store);
        site.configure(e2e::link_xml("L1", store));
    }
};

struct HostilePeer {
    qv_conn* h = nullptr;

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
        char* digest = qv_sha1_hex(password, strlen(password));
        int rc = qv_sync_send_hello(h, link.c_str(), "127.0.0.1", nullptr, digest, QV_SNDR_SIGNATURE);
        free(digest);
        if (rc != 0) return -1;
        Msg reply = recv_msg(h);
        return reply ? (int)reply->error : -1;
    }
    bool connect_and_login(int port, const std::string& link) { return connect(port) && login(link) == 0; }

    // True once the receiver has hung up (reads nothing more).
    bool closed_by_receiver(int seconds = 30) {
        struct timeval tv = {seconds, 0};
        setsockopt(h->so->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char b;
        for (;;) {
            ssize_t n = recv(h->so->fd, &b, 1, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n < 0) return false;
        }
    }
};

}  // namespace review
