// The control server inside this test program, so that what the
// distribution threads see can be read directly: silent connections do
// not count as clients and are closed at the control time-out, logged-in
// ones count only while they are served, and the connection cap holds.
#include <thread>

#include "core/qv_dirconfig.h"
#include "core/qv_util.h"
#include "engine/qv_ddistmsg.h"
#include "engine/qvdist.h"
#include "engine/qvdist_state.h"
#include "tests/engine/engine_env.h"
#include "transport/qvxcfg.h"

// The engine library ends the process on a fatal error.
void qv_fatal_exit(int status) { _exit(status); }

using namespace eng;

namespace {

class ServerTest : public ::testing::Test {
protected:
    std::thread server;
    int port = -1;
    std::unique_ptr<QvScopedEnv> port_env, timeout_env, cap_env;

    void start(const char* timeout, const char* cap) {
        const std::string etc = qv_test_base_dir() + "/etc";
        e2e::make_dirs(etc);
        qv_test_write_file(etc + "/qvpasswd", std::string("*:") + kSharedPassword + "\n");
        qv_test_write_file(etc + "/qvdist.cfg", config_xml({link_xml("L", {"r1"})}));
        int configured = 0;
        ASSERT_EQ(qv_cfg_load(&qv_global_cfg, &configured, nullptr), 0);
        port = e2e::free_port();
        port_env = std::make_unique<QvScopedEnv>("QV_COLLECTOR_PORT", std::to_string(port).c_str());
        timeout_env = std::make_unique<QvScopedEnv>("QV_SOCKET_TIMEOUT", timeout);
        cap_env = std::make_unique<QvScopedEnv>("QV_MAX_CONTROL_CONNECTIONS", cap);
        server = std::thread([] { qv_ddistmsg_server(); });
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
        qv_cfg_destroy(&qv_global_cfg);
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
    EXPECT_EQ(qv_ddistmsg_client_active(), 0) << "a silent connection holds the distribution back";
    {
        // A real client is served meanwhile, and counts while it is.
        Client cl(port);
        ASSERT_TRUE(cl.login());
        EXPECT_EQ(qv_ddistmsg_client_active(), 1);
    }
    EXPECT_TRUE(eventually([] { return qv_ddistmsg_client_active() == 0; }));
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

}  // namespace
