// Who may replace the schedule or the password file, or fetch the password
// file: a client on this host, or one whose login was checked against a
// real password. A client elsewhere is refused when the password file
// admits any password. A connection over a local socket pair stands for a
// peer elsewhere: its peer is no loopback address.
#include <sys/socket.h>
#include <unistd.h>

#include "engine/qv_ddistmsg.h"
#include "tests/engine/engine_env.h"

using namespace eng;

namespace {

// A connection whose peer is on 127.0.0.1 (a real TCP connection), or one
// whose peer is not (a socket pair).
struct Peer {
    qv_conn* served = nullptr;  // the engine's side
    qv_conn* client = nullptr;
    explicit Peer(bool loopback) {
        int fds[2] = {-1, -1};
        if (loopback) {
            int port = e2e::free_port();
            int ls = qv_tcp_server(port);
            fds[1] = qv_tcp_client("127.0.0.1", port);
            fds[0] = accept(ls, nullptr, nullptr);
            close(ls);
        } else {
            socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        }
        served = qv_conn_new(nullptr);
        client = qv_conn_new(nullptr);
        served->so->fd = fds[0];
        client->so->fd = fds[1];
        qv_conn_set_secret(served, "0123456789abcdef0123456789abcdef");
        qv_conn_set_secret(client, "0123456789abcdef0123456789abcdef");
    }
    ~Peer() {
        qv_conn_free(served);
        qv_conn_free(client);
    }
};

TEST(AdminRequests, OnlyThisHostOrTheAdministratorsPassword) {
    const std::string dir = qv_test_make_dir("admin");
    struct Case {
        const char* name;
        const char* passwd;  // first line of the password file
        bool loopback;
        int allowed;
    } cases[] = {
        {"elsewhere, any password admitted", "*:*", false, 0},
        {"elsewhere, real password checked", "*:s3cret", false, 1},
        {"this host, any password admitted", "*:*", true, 1},
        {"elsewhere, no readable password file", nullptr, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir + "/pw_" + std::to_string(&c - cases);
        if (c.passwd) qv_test_write_file(file, std::string(c.passwd) + "\n");
        QvScopedEnv secret("QV_SECRET", file.c_str());
        Peer peer(c.loopback);
        qv_ddistmsg_conn conn{};
        conn.conn = peer.served;
        conn.logged_in = 1;
        EXPECT_EQ(qv_ddistmsg_admin_allowed(&conn), c.allowed);
        if (c.allowed) continue;
        // Each of the three requests is refused with a reply that says so.
        for (int type : {QV_MSG_SCHED_PUT, QV_MSG_PASSWD_PUT, QV_MSG_PASSWD_GET}) {
            SCOPED_TRACE(type);
            qv_pmsg* m = qv_pmsg_new(type, 0, 0, "x", 2);
            EXPECT_EQ(qv_ddistmsg_find(type)->handler(&conn, m), -1);
            qv_pmsg_free(&m);
            qv_pmsg* reply = nullptr;
            ASSERT_EQ(qv_recv_pmsg(peer.client, &reply), 0);
            EXPECT_EQ(reply->msg, type);
            EXPECT_EQ(reply->error, static_cast<uint32_t>(QV_REPLY_LOGIN_REJECTED));
            qv_pmsg_free(&reply);
        }
    }
    QvScopedEnv any("QV_SECRET", "*");
    Peer elsewhere(false);
    qv_ddistmsg_conn conn{};
    conn.conn = elsewhere.served;
    conn.logged_in = 1;
    EXPECT_EQ(qv_ddistmsg_admin_allowed(&conn), 0);
}

}  // namespace
