// The control server inside this test program, so that what the
// distribution threads see can be read directly: silent connections do
// not count as clients and are closed at the control time-out, logged-in
// ones count only while they are served, the connection cap holds, and a
// listening socket that fails ends the server.
#include <atomic>
#include <thread>

#include "core/qv_dirconfig.h"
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
        qvdist_state_reset_for_tests();
        qv_ddistmsg_reset_for_tests();
    }
};

TEST_F(ServerTest, SilentConnectionsAreNotClientsAndCloseAtTheDeadline) {
    // Long enough for all 50 to be taken from the listen backlog, some of
    // them after their connects were retried.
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

TEST_F(ServerTest, ConnectionsOverTheCapWait) {
    start("60", "5");
    std::vector<int> silent = open_silent(port, 12);
    ASSERT_TRUE(eventually([] { return qv_ddistmsg_connections() == 5; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(qv_ddistmsg_connections(), 5);
    // As connections end, waiting ones are served.
    for (int fd : silent) close(fd);
    EXPECT_TRUE(eventually([] { return qv_ddistmsg_connections() == 0; }));
    Client cl(port);
    EXPECT_TRUE(cl.login());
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
