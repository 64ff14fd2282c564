// The control server inside this test program, so that what the
// distribution threads see can be read directly: silent connections do
// not count as clients and are closed at the control time-out, logged-in
// ones count only while they are served, the connection cap holds, and a
// listening socket that fails ends the server.
#include <atomic>
#include <memory>
#include <thread>

#include "core/qv_dirconfig.h"
#include "core/qv_testctl.h"
#include "core/qv_util.h"
#include "engine/qv_ddistmsg.h"
#include "engine/qvdist.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "tests/engine/engine_env.h"
#include "transport/qvxcfg.h"

using namespace eng;

namespace {

class ServerTest : public ::testing::Test {
  protected:
    qv_config cfg{};
    std::unique_ptr<qvdist_engine> engine;
    std::thread server;
    std::atomic<int> result{1};  // qv_ddistmsg_server's, once it has returned
    std::atomic<bool> ended{false};
    int port = -1;
    std::unique_ptr<QvScopedEnv> port_env, timeout_env, cap_env;

    void start(const char* timeout, const char* cap) {
        const std::string etc = qv_test_base_dir() + "/etc";
        e2e::make_dirs(etc);
        qv_test_write_file(etc + "/qvpasswd", std::string("*:") + kSharedPassword + "\n");
        qv_test_write_file(etc + "/qvdist.cfg", config_xml({link_xml("L", {"r1"})}));
        int configured = 0;
        ASSERT_EQ(qv_cfg_load(&cfg, &configured, nullptr), 0);
        engine = std::make_unique<qvdist_engine>(&cfg);
        port = e2e::free_port();
        port_env = std::make_unique<QvScopedEnv>("QV_COLLECTOR_PORT", std::to_string(port).c_str());
        timeout_env = std::make_unique<QvScopedEnv>("QV_SOCKET_TIMEOUT", timeout);
        cap_env = std::make_unique<QvScopedEnv>("QV_MAX_CONTROL_CONNECTIONS", cap);
        server = std::thread([this] {
            result = qv_ddistmsg_server(engine.get());
            ended = true;
        });
        ASSERT_TRUE(eventually([&] {
            int fd = qv_tcp_client("127.0.0.1", port);
            if (fd >= 0) close(fd);
            return fd >= 0;
        }));
    }

    void TearDown() override {
        qvdist_set_stopping();
        if (server.joinable()) server.join();
        qv_ddistmsg_quiesce();
        engine.reset();
        qv_cfg_destroy(&cfg);
        qv_test_restart();
        qv_test_restart();
    }
};

TEST_F(ServerTest, SilentConnectionsAreNotClientsAndCloseAtTheDeadline) {
    // Long enough for all 50 to be taken from the listen backlog, some of
    // them after their connects were retried, and room for all of them at
    // the door.
    QvScopedEnv door("QV_MAX_CONTROL_LOGINS", "64");
    QvScopedEnv login("QV_LOGIN_TIMEOUT", "10");
    start("10", nullptr);
    std::vector<int> silent = open_silent(port, 50);
    ASSERT_EQ(silent.size(), 50u);
    ASSERT_TRUE(eventually([] { return qv_ddistmsg_connections() >= 50; }, 8)) << qv_ddistmsg_connections();
    EXPECT_EQ(qvdist_clients_active(), 0) << "a silent connection holds the distribution back";
    {
        // A real client is served meanwhile, and counts while it is.
        Client cl(port);
        ASSERT_TRUE(cl.login());
        EXPECT_EQ(qvdist_clients_active(), 1);
    }
    EXPECT_TRUE(eventually([] { return qvdist_clients_active() == 0; }));
    // Each silent connection is closed by the server at its deadline.
    for (int fd : silent) {
        struct pollfd p = {fd, POLLIN, 0};
        char byte;
        EXPECT_EQ(poll(&p, 1, 20000), 1);
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
        close(fd);
    }
    EXPECT_TRUE(eventually([] { return qv_ddistmsg_connections() == 0; }));
}

// The cap counts logged-in connections: over it, new connections wait in
// the backlog until one ends. Connections that never log in take no slot,
// and beyond the door's places the longest waiting is pushed out, so they
// cannot keep a client out however many they are.
TEST_F(ServerTest, ConnectionsOverTheCapWait) {
    QvScopedEnv door("QV_MAX_CONTROL_LOGINS", "8");
    QvScopedEnv login("QV_LOGIN_TIMEOUT", "60");
    start("60", "5");
    std::vector<int> silent = open_silent(port, 40);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(clients.back()->login()) << "client " << i << " behind " << silent.size() << " silent ones";
    }
    // The door keeps at most its places; the five sessions theirs.
    EXPECT_TRUE(eventually([] { return qv_ddistmsg_connections() <= 5 + 8; })) << qv_ddistmsg_connections();
    Client sixth(port);
    ASSERT_TRUE(sixth.connected());
    ASSERT_TRUE(sixth.send(QV_MSG_HELLO, std::string(".*|.*|") + kSharedPassword));
    EXPECT_TRUE(sixth.receive(1).timed_out) << "served over the cap";
    // As a session ends, the waiting one is served.
    clients.pop_back();
    Reply r = sixth.receive(30);
    EXPECT_FALSE(r.closed || r.timed_out);
    EXPECT_EQ(r.error, 0u);
    for (int fd : silent) close(fd);
}

// The listening socket of `port` in this process, or -1.
int listening_socket(int port) {
    for (int fd = 3; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
        if (qv_socket_local_port(fd) == port) return fd;
    }
    return -1;
}

// When the listening socket itself fails, the server gives up with a
// failure (the engine then ends with status 1) instead of retrying for
// ever without a control port.
TEST_F(ServerTest, AListeningSocketThatFailsEndsTheServer) {
    start("60", nullptr);
    int fd = listening_socket(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
    ASSERT_TRUE(eventually([&] { return ended.load(); }, 20)) << "the server kept going without its port";
    EXPECT_EQ(result.load(), -1);
}

}  // namespace
