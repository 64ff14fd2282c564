// The receiver's front door through the real programs: hellos accepted and
// refused, stop requests, first messages too large for a hello, the
// unconfigured host, configuration pushes and the engine notice.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "agents/qv_receiver.h"
#include "core/qv_defs.h"
#include "tests/e2e/e2e_env.h"
#include "transport/qv_conn.h"
#include "transport/qv_gencom.h"
#include "transport/qv_login.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"

using namespace e2e;

namespace {

class LoginTest : public ::testing::Test {
  protected:
    Site rsite{"receiver"};
    Site ssite{"sender"};
    std::string store, empty_list, src;

    void SetUp() override {
        store = rsite.base + "/store";
        make_dirs(store);
        empty_list = ssite.base + "/empty.list";
        qv_test_write_file(empty_list, "");
        src = ssite.base + "/src";
        make_dirs(src);
        qv_test_write_file(src + "/f.txt", "payload\n");
        // The test program is a client of its own (pushes, raw hellos).
        make_dirs(qv_test_base_dir() + "/etc");
        qv_test_write_file(qv_test_base_dir() + "/etc/qvpasswd", std::string("*:") + kSharedPassword + "\n");
    }

    // A sender run with an empty list: 0 exactly when the hello was accepted.
    QvRunResult hello(int port, const std::string& link = "L1", const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"-i", empty_list};
        args.insert(args.end(), more.begin(), more.end());
        return send(ssite, port, link, args);
    }
};

TEST_F(LoginTest, RefusedHellosWriteNothing) {
    // Each refusal on the legacy wire (transport='legacy' on both hosts) and
    // over TLS, where the link's secret keys the handshake: both sides name
    // the cause.
    const std::string legacy = "transport='legacy'";
    struct Case {
        const char* name;
        std::string receiver_cfg;
        std::string sender_cfg;
        const char* sender_passwd;  // etc/qvpasswd of the sender, null: the shared one
        int want_status;
        const char* want_in_sender_log;
        const char* never_in_sender_log = nullptr;
        const char* want_in_receiver_log = nullptr;
    } cases[] = {
        {"legacy: wrong link password", link_xml("L1", store, legacy),
         link_xml("L1", store, legacy, "not-the-password"), nullptr, 1,
         "hello refused: wrong link password: it is not the password of receiver 127.0.0.1 in link L1 of the "
         "receiver's qvdist.cfg",
         "qvpasswd"},
        {"legacy: unknown link", link_xml("L1", store, legacy), link_xml("L2", store, legacy), nullptr, 1,
         "hello refused: this host has no link L2"},
        {"legacy: unknown receiver",
         "<config><link name='L1'><sender hname='localhost'/><receiver hname='localhost' storepath='" + store +
             "' password='" + kLinkPassword + "' " + legacy + "/></link></config>\n",
         link_xml("L1", store, legacy), nullptr, 1, "hello refused: link L1 has no receiver 127.0.0.1 on this host"},
        // The one refusal that a peer without the transport password gets.
        {"legacy: other transport password", link_xml("L1", store, legacy), link_xml("L1", store, legacy),
         "*:another-shared", 1,
         "hello refused: it could not be decrypted: etc/qvpasswd holds another password on the receiver than on "
         "the sending host"},
        {"tls: wrong link password", link_xml("L1", store), link_xml("L1", store, "", "not-the-password"), nullptr, 1,
         "failed: the peer holds another secret for link L1 receiver 127.0.0.1 (it refused the PSK binder)", "qvpasswd",
         "failed: the client holds another secret for link L1 receiver 127.0.0.1 (bad PSK binder)"},
        {"tls: unknown link", link_xml("L1", store), link_xml("L2", store), nullptr, 1,
         "failed: unknown PSK identity (link L2 receiver 127.0.0.1)", nullptr,
         "unknown PSK identity 'qvcdist1 link|L2|127.0.0.1': this host has no link L2 with receiver 127.0.0.1"},
        // A sender that speaks only the legacy wire, to a receiver that
        // takes TLS for the link: told why, on both sides.
        {"legacy sender, tls receiver", link_xml("L1", store), link_xml("L1", store, legacy), nullptr, 1,
         "hello refused: link L1 receiver 127.0.0.1 takes TLS only on this host", nullptr,
         "hello refused: link L1 receiver 127.0.0.1 takes TLS only on this host"},
        {"tls: unknown receiver",
         "<config><link name='L1'><sender hname='localhost'/><receiver hname='localhost' storepath='" + store +
             "' password='" + kLinkPassword + "'/></link></config>\n",
         link_xml("L1", store), nullptr, 1, "failed: unknown PSK identity (link L1 receiver 127.0.0.1)", nullptr,
         "this host has no link L1 with receiver 127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rsite.configure(c.receiver_cfg);
        ssite.configure(c.sender_cfg);
        qv_test_write_file(ssite.etc + "/qvpasswd",
                           c.sender_passwd ? c.sender_passwd : std::string("*:") + kSharedPassword + "\n");
        Receiver r(rsite);
        ASSERT_TRUE(r.start());
        std::string link = c.sender_cfg.find("'L2'") != std::string::npos ? "L2" : "L1";
        std::string status = ssite.base + "/status";
        const std::string log_name = "qv_sender_" + link + "_127.0.0.1.log";
        const size_t from = ssite.log(log_name).size();
        QvRunResult run = send(ssite, r.port(), link, {"-n", src, "-s", status});
        EXPECT_EQ(run.status, c.want_status) << run.err;
        const std::string log = ssite.log(log_name).substr(from);
        EXPECT_NE(log.find(c.want_in_sender_log), std::string::npos) << log;
        if (c.never_in_sender_log) {
            EXPECT_EQ(log.find(c.never_in_sender_log), std::string::npos) << log;
        }
        if (c.want_in_receiver_log) {
            EXPECT_TRUE(eventually(
                [&] { return rsite.log("qv_receiver.log").find(c.want_in_receiver_log) != std::string::npos; }, 10))
                << rsite.log("qv_receiver.log");
        }
        EXPECT_TRUE(tree(store).empty());
        // The status file holds the cause alone, for the engine to tell.
        std::vector<std::string> said = lines_of(qv_test_read_file(status));
        ASSERT_EQ(said.size(), 1u) << qv_test_read_file(status);
        EXPECT_EQ(said[0].rfind("!login|", 0), 0u) << said[0];
        EXPECT_NE(said[0].find("refused the login"), std::string::npos) << said[0];
        unlink(status.c_str());
    }
}

TEST_F(LoginTest, OverTlsTheControlPasswordKeysNoDataConnection) {
    // Two hosts whose etc/qvpasswd differ still replicate over TLS: the
    // link's secret keys a data connection.
    rsite.configure(link_xml("L1", store));
    ssite.configure(link_xml("L1", store));
    qv_test_write_file(ssite.etc + "/qvpasswd", "*:another-shared\n");
    Receiver r(rsite);
    ASSERT_TRUE(r.start());
    QvRunResult run = send(ssite, r.port(), "L1", {"-n", src});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(tree(store).empty());
}

TEST_F(LoginTest, UnconfiguredReceiverListensAndRefusesSenders) {
    Receiver r(rsite);
    ASSERT_TRUE(r.start());
    EXPECT_NE(rsite.log("qv_receiver.log").find("System needs configuration"), std::string::npos);
    // A host without a configuration knows no link's secret: over TLS the
    // sender hears of an unknown identity, on the legacy wire of a host to
    // configure.
    struct Case {
        const char* name;
        std::string receiver_attrs;
        const char* want;
    } cases[] = {
        {"legacy", "transport='legacy'", "remote system needs to be configured"},
        {"tls", "", "unknown PSK identity (link L1 receiver 127.0.0.1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ssite.configure(link_xml("L1", store, c.receiver_attrs));
        QvRunResult run = send(ssite, r.port(), "L1", {"-n", src});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(ssite.log("qv_sender_L1_127.0.0.1.log").find(c.want), std::string::npos);
        EXPECT_TRUE(tree(store).empty());
        EXPECT_TRUE(r.running());
    }
}

// Sends one configuration as a command-line client: the reply's error.
int push_config(int port, const std::string& xml) {
    qv_conn* h = nullptr;
    int result = -100;
    if (qv_send_request_hello(&h, ".*", ".*", kSharedPassword, "127.0.0.1", port) == 0 &&
        qv_send_msg(h, QV_MSG_CONFIG, xml.data(), (uint32_t)xml.size()) == 0) {
        qv_pmsg* reply = nullptr;
        if (qv_recv_pmsg_timed(h, &reply, 30) == 0 && reply) result = (int)reply->error;
        qv_pmsg_free(&reply);
    }
    qv_conn_free(h);
    return result;
}

// Stands in for the engine's control port: takes one login and one
// request, answers both, and remembers the request.
class FakeEngine {
  public:
    FakeEngine() {
        fd_ = qv_tcp_server(0);
        port_ = qv_socket_local_port(fd_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeEngine() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int type() const { return type_.load(); }
    std::string payload() const { return payload_; }

  private:
    void serve() {
        int c = qv_tcp_accept(fd_, 60);
        if (c < 0) return;
        qv_conn* h = nullptr;
        qv_conn_attach(&h, "engine", 0, c);
        qv_sync_load_secret(h);  // as the engine keys a connection it takes
        qv_pmsg* m = nullptr;
        if (qv_recv_pmsg_timed(h, &m, 30) == 0 && m && m->msg == QV_MSG_HELLO) {
            qv_pmsg_free(&m);
            qv_send_empty_msg(h, QV_MSG_HELLO);
            if (qv_recv_pmsg_timed(h, &m, 30) == 0 && m) {
                payload_.assign(m->data, m->data_len);
                qv_send_empty_msg(h, m->msg);
                type_.store(m->msg);
            }
        }
        qv_pmsg_free(&m);
        qv_conn_free(h);
    }
    int fd_ = -1;
    int port_ = -1;
    std::atomic<int> type_{0};
    std::string payload_;
    std::thread thread_;
};

TEST_F(LoginTest, ConfigurationPushRefusedFailedApplied) {
    const std::string good = link_xml("L1", store);
    struct Case {
        const char* name;
        const char* apply;  // QV_APPLY_CONFIG
        std::string pushed;
        int want_error;
        bool installed;
    } cases[] = {
        {"refused", nullptr, good, QV_REPLY_PUSH_REFUSED, false},
        {"failed", "1", "<config><link name='L1'><sender", QV_REPLY_CONFIG_FAILED, false},
        {"applied", "1", good, QV_REPLY_DONE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site(std::string("push-") + c.name);
        const std::string before = link_xml("OLD", store);
        if (c.installed) {
            // The first configuration of a host that has none.
        } else {
            site.configure(before);
        }
        FakeEngine engine;
        std::map<std::string, std::string> env = {{"QV_COLLECTOR_PORT", std::to_string(engine.port())}};
        if (c.apply) env["QV_APPLY_CONFIG"] = c.apply;
        Receiver r(site);
        ASSERT_TRUE(r.start({}, env));
        EXPECT_EQ(push_config(r.port(), c.pushed), c.want_error);
        std::string live = qv_test_read_file(site.etc + "/qvdist.cfg");
        EXPECT_EQ(live, c.installed ? c.pushed : before);
        std::vector<std::string> etc = tree(site.etc);
        bool leftover = std::any_of(etc.begin(), etc.end(),
                                    [](const std::string& n) { return n.find("ztmpcfg") != std::string::npos; });
        EXPECT_FALSE(leftover);
        if (c.installed) {
            // The engine on this host hears of the new configuration.
            EXPECT_TRUE(eventually([&] { return engine.type() == QV_MSG_CONFIG; }));
            EXPECT_EQ(engine.payload(), std::string(".*|.*", 6));
            // And a sender of the pushed link is now served.
            ssite.configure(good);
            EXPECT_EQ(hello(r.port()).status, 0);
        }
    }
}

// A configuration push from another host comes over TLS keyed by the
// control password; over the legacy wire it is refused and told why. The
// receiver and this test's client count the loopback as another host.
TEST_F(LoginTest, ConfigurationPushFromAnotherHostTakesTls) {
    rsite.configure(link_xml("L1", store));
    Receiver r(rsite);
    ASSERT_TRUE(r.start({}, {{"QV_CONTROL_TLS", "always"}}));
    struct Case {
        const char* name;
        const char* client;
        int want;  // the push's answer: refused for want of QV_APPLY_CONFIG, or no login at all
    } cases[] = {
        {"tls", "always", QV_REPLY_PUSH_REFUSED},
        {"legacy", "legacy", -100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("QV_CONTROL_TLS", c.client, 1);
        EXPECT_EQ(push_config(r.port(), link_xml("L1", store)), c.want);
        unsetenv("QV_CONTROL_TLS");
    }
    EXPECT_NE(rsite.log("qv_receiver.log").find("this host takes control clients from this address over TLS only"),
              std::string::npos);
}

TEST_F(LoginTest, UserNamesInTheHello) {
    rsite.configure(link_xml("L1", store));
    ssite.configure(link_xml("L1", store));
    struct Case {
        const char* name;
        std::string user;
        bool accepted;
    } cases[] = {
        {"letters and digits", "alice42", true},
        {"root in any case", "Root", false},
        {"underscore", "a_b", false},
        {"65 characters", std::string(65, 'u'), false},
    };
    for (const char* mode : {"fork", "inline"}) {
        Receiver r(rsite);
        ASSERT_TRUE(r.start({"-f", std::string(mode) == "fork" ? "1" : "0"}));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + ": " + c.name);
            QvRunResult run = hello(r.port(), "L1", {"-u", c.user});
            // A refused name gets no reply at all: the sender's hello fails.
            EXPECT_EQ(run.status, c.accepted ? 0 : 255) << run.err;
        }
        // Refused names stop only what served them: the listener goes on.
        EXPECT_EQ(hello(r.port()).status, 0);
        EXPECT_TRUE(r.running());
    }
}

TEST_F(LoginTest, StopWordEndsOnlyItsConnection) {
    const std::string stop_link = std::string(QV_RECEIVER_STOP_WORD) + "X";
    std::string both = "<config>" + link_xml("L1", store).substr(8);
    both = both.substr(0, both.rfind("</config>")) + link_xml(stop_link, store).substr(8);
    rsite.configure(both);
    ssite.configure(both);
    for (const char* quit : {"1", static_cast<const char*>(nullptr)}) {
        for (const char* fork : {"1", "0"}) {
            SCOPED_TRACE(std::string("QV_QUIT ") + (quit ? "set" : "unset") + ", fork " + fork);
            std::map<std::string, std::string> env;
            if (quit) env["QV_QUIT"] = quit;
            Receiver r(rsite);
            ASSERT_TRUE(r.start({"-f", fork}, env));
            EXPECT_EQ(hello(r.port(), stop_link).status, quit ? 255 : 0);
            EXPECT_EQ(hello(r.port()).status, 0);
            EXPECT_TRUE(r.running());
        }
    }
}

TEST_F(LoginTest, FirstMessageLargerThanAHelloIsRefusedUnread) {
    rsite.configure(link_xml("L1", store));
    ssite.configure(link_xml("L1", store));
    for (const char* fork : {"1", "0"}) {
        SCOPED_TRACE(std::string("fork ") + fork);
        Receiver r(rsite);
        ASSERT_TRUE(r.start({"-f", fork}));
        int fd = qv_tcp_client("127.0.0.1", r.port());
        ASSERT_GE(fd, 0);
        qv_pmsg hdr;
        qv_pmsg_init(&hdr, QV_MSG_HELLO, 1);
        hdr.data_len = 100u << 20;
        hdr.total_len = hdr.data_len + QV_PMSG_HDR_SIZE;
        hdr.signature = QV_SNDR_SIGNATURE;
        unsigned char wire[QV_PMSG_HDR_SIZE];
        qv_pmsg_hton(&hdr, wire);
        ASSERT_EQ(write(fd, wire, sizeof wire), (ssize_t)sizeof wire);
        // The receiver hangs up at once instead of waiting for 100 MiB.
        struct timeval tv = {60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char b;
        ssize_t n = recv(fd, &b, 1, 0);
        EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << strerror(errno);
        close(fd);
        EXPECT_EQ(hello(r.port()).status, 0);
    }
}

}  // namespace
