// A connected pair of connections over 127.0.0.1 on a free port,
// for the socket, framing and hello tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/qv_testctl.h"
#include "transport/qv_conn.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"

// The secret both ends key the transport with, unless a test changes it.
#define QV_TEST_SECRET "0123456789abcdef0123456789abcdef"

struct Loopback {
    qv_conn* client = nullptr;
    qv_conn* server = nullptr;
    int port = -1;

    Loopback() {
        int ls = qv_tcp_server(0);
        EXPECT_GE(ls, 0);
        port = qv_socket_local_port(ls);
        int cfd = qv_tcp_client("127.0.0.1", port);
        EXPECT_GE(cfd, 0);
        int sfd = qv_tcp_accept(ls, 5);
        EXPECT_GE(sfd, 0);
        close(ls);
        EXPECT_EQ(qv_conn_attach(&client, "127.0.0.1", port, cfd), 0);
        EXPECT_EQ(qv_conn_attach(&server, nullptr, port, sfd), 0);
        qv_sohandle_peer_info(server->so);
        set_secret(client, QV_TEST_SECRET);
        set_secret(server, QV_TEST_SECRET);
    }
    ~Loopback() {
        qv_conn_free(client);
        qv_conn_free(server);
    }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    static void set_secret(qv_conn* h, const char* secret) { qv_conn_set_secret(h, secret); }
    // Writes raw bytes from the client end, bypassing the framing.
    void raw_send(const void* data, size_t len) { ASSERT_EQ(qv_send_buf_n(client->so, data, (int)len), (int)len); }
};

// Transport encryption forced on (the default) or off for what follows.
inline void set_force_encryption(bool on) {
    if (on)
        unsetenv("QV_FORCE_ENCRYPTION");
    else
        setenv("QV_FORCE_ENCRYPTION", "N", 1);
    qv_test_restart();
}
