// The control port's front door through the real engine: which logins are
// accepted, refused with a reason or dropped without a word, what is served
// before a login, connections of different links side by side, and the
// configuration notice of the receiver on this host.
#include <arpa/inet.h>
#include <ifaddrs.h>

#include <iostream>
#include <thread>

#include "core/qv_dirconfig.h"
#include "tests/engine/engine_env.h"

using namespace eng;

namespace {

class LoginTest : public ::testing::Test {
  protected:
    Site site{"login"};
    Engine engine{site};

    void SetUp() override {
        site.configure(config_xml({link_xml("L1", {"r1"}), link_xml("L2", {"r2"})}));
        ASSERT_TRUE(engine.start());
    }
    void TearDown() override {
        engine.qvexit();
        engine.wait();
    }
};

TEST_F(LoginTest, LoginTable) {
    const std::string pw = kSharedPassword;
    enum Want { accept, refuse, silence };
    struct Case {
        const char* name;
        uint32_t signature;
        std::string payload;
        Want want;
        const char* says;                   // in the refusal
        std::string key = kSharedPassword;  // the password the client's transport is keyed with
    } cases[] = {
        {"command line", QV_CLI_SIGNATURE, "L1|r1|" + pw, accept, ""},
        {"GUI", QV_GUI_SIGNATURE, "L1|r1|" + pw, accept, ""},
        {"all links", QV_CLI_SIGNATURE, ".*|.*|" + pw, accept, ""},
        {"with a user name", QV_CLI_SIGNATURE, "L1|r1|" + pw + "|admin", accept, ""},
        {"sender's signature", QV_SNDR_SIGNATURE, "L1|r1|" + pw, silence, ""},
        {"ordinary signature", QV_SIGNATURE, "L1|r1|" + pw, silence, ""},
        {"no secret", QV_CLI_SIGNATURE, "L1|r1", silence, ""},
        {"empty secret", QV_CLI_SIGNATURE, "L1|r1|", silence, ""},
        {"empty link", QV_CLI_SIGNATURE, "|r1|" + pw, silence, ""},
        {"link only", QV_CLI_SIGNATURE, "L1", silence, ""},
        {"wrong password", QV_CLI_SIGNATURE, "L1|r1|not-the-password", refuse, "login refused: wrong control password"},
        {"unknown link", QV_CLI_SIGNATURE, "L9|r1|" + pw, refuse,
         "login refused: no link matching 'L9' has a receiver matching 'r1' on this engine"},
        {"receiver of another link", QV_CLI_SIGNATURE, "L1|r2|" + pw, refuse,
         "login refused: no link matching 'L1' has a receiver matching 'r2'"},
        // A client keyed with another password cannot be read: it learns
        // that the password is wrong, and nothing of the links.
        {"keyed with another password", QV_CLI_SIGNATURE, "L1|r1|guess", refuse,
         "login refused: wrong control password", "guess"},
        {"another password, unknown link", QV_CLI_SIGNATURE, "L9|r9|guess", refuse,
         "login refused: wrong control password", "guess"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client cl(engine.port(), c.key);
        ASSERT_TRUE(cl.connected());
        // The legacy wire carries no check of the key: a hello keyed with
        // another password shows only in its padding, which noise passes
        // about once in 256 tries, and the engine then reads a hello
        // without fields. A fixed vector sends the same bytes every run.
        ASSERT_TRUE(cl.send_with_vector(QV_MSG_HELLO, c.payload, "00112233445566778899aabbccddeeff", c.signature));
        Reply r = cl.receive();
        ASSERT_FALSE(r.timed_out);
        switch (c.want) {
            case accept: {
                ASSERT_FALSE(r.closed);
                EXPECT_EQ(r.error, 0u);
                std::string fields = c.payload.substr(0, c.payload.find('|', c.payload.find('|') + 1));
                EXPECT_EQ(r.payload, fields + "|");
                EXPECT_EQ(r.payload.find(pw), std::string::npos) << "the secret came back";
                // Logged in, the connection stays open for the next message.
                EXPECT_TRUE(cl.login("L2", "r2"));
                break;
            }
            case refuse:
                ASSERT_FALSE(r.closed);
                EXPECT_EQ(r.error, static_cast<uint32_t>(QV_REPLY_LOGIN_REJECTED));
                EXPECT_EQ(r.payload.rfind(c.says, 0), 0u) << r.payload;
                if (c.key != pw) {
                    EXPECT_EQ(r.payload.find("link"), std::string::npos) << "a stranger learnt of the links";
                    EXPECT_EQ(r.payload.find("receiver"), std::string::npos) << "a stranger learnt of the links";
                }
                EXPECT_TRUE(cl.closed_by_peer());
                break;
            case silence:
                EXPECT_TRUE(r.closed);
                break;
        }
    }
    EXPECT_EQ(engine.log().find(pw), std::string::npos) << "a password reached the log";
}

TEST_F(LoginTest, NothingButALoginBeforeALogin) {
    Client before(engine.port());
    EXPECT_TRUE(before.request(QV_MSG_STATS, ".*|.*").closed);
    // Types without a handler, and the ignored ones, close without a reply.
    for (int type : {4242, 630}) {
        SCOPED_TRACE(type);
        Client cl(engine.port());
        ASSERT_TRUE(cl.login());
        EXPECT_TRUE(cl.request(type, ".*|.*").closed);
    }
    EXPECT_NE(engine.log().find("Unknown message: 4242"), std::string::npos);
    EXPECT_EQ(engine.log().find("Unknown message: 630"), std::string::npos);
}

// Logins of different links, each with its own key-file pair, at the same
// time: every connection still reads its own replies.
TEST_F(LoginTest, ConnectionsOfDifferentLinksSideBySide) {
    qv_test_write_file(site.etc + "/qvkeys", "L1:*:*:key-of-link-1\nL2:*:*:key-of-link-2\n");
    const std::string schedule = "0 * * * * qvq -n /srv/data\n";
    qv_test_write_file(site.etc + "/qvscheduler.cfg", schedule);
    auto run = [&](const char* link, const char* receiver, int* good) {
        for (int i = 0; i < 20; ++i) {
            Client cl(engine.port());
            if (!cl.login(link, receiver) || !cl.login(link, receiver)) continue;
            Reply r = cl.request(QV_MSG_SCHED_GET, std::string(link) + "|" + receiver);
            if (!r.closed && r.error == 0 && r.payload == schedule) ++*good;
        }
    };
    // The layout is built on first use, once per process: before the threads.
    qv_dirconfig_get();
    int good1 = 0, good2 = 0;
    std::thread t1(run, "L1", "r1", &good1);
    std::thread t2(run, "L2", "r2", &good2);
    t1.join();
    t2.join();
    EXPECT_EQ(good1, 20);
    EXPECT_EQ(good2, 20);
}

// An IPv4 address of this host that is not a loopback address, or "".
std::string outside_address() {
    struct ifaddrs* list = nullptr;
    std::string found;
    if (getifaddrs(&list) != 0) return found;
    for (struct ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        auto* a = reinterpret_cast<struct sockaddr_in*>(i->ifa_addr);
        if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) found = text;
    }
    freeifaddrs(list);
    return found;
}

// A configuration notice restarts the engine (status 100) only when it
// comes from this host's loopback and qvdist.cfg really changed.
TEST(ConfigNotice, OnlyFromThisHostAndOnlyForAChange) {
    const std::string outside = outside_address();
    struct Case {
        const char* name;
        bool change;
        bool from_outside;
        bool want_restart;
    } cases[] = {
        {"unchanged, from the loopback", false, false, false},
        {"changed, from another address", true, true, false},
        {"changed, from the loopback", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.from_outside && outside.empty()) {
            std::cout << "[  SKIPPED ] no address besides the loopback\n";
            continue;
        }
        Site s("notice");
        s.configure(config_xml({link_xml("L", {"r1"})}));
        Engine e(s);
        ASSERT_TRUE(e.start());
        if (c.change) s.configure(config_xml({link_xml("L", {"r1", "r2"})}));
        {
            Client cl(e.port(), kSharedPassword, c.from_outside ? outside : "127.0.0.1");
            ASSERT_TRUE(cl.login());
            Reply r = cl.request(QV_MSG_CONFIG, ".*|.*");
            ASSERT_FALSE(r.closed);
            EXPECT_EQ(r.type, QV_MSG_CONFIG);
            EXPECT_EQ(r.payload, ".*|.*");
        }
        if (c.want_restart) {
            EXPECT_EQ(e.wait(), QV_EXIT_RESTART);
            EXPECT_NE(e.log().find("Shutdown complete"), std::string::npos);
        } else {
            EXPECT_TRUE(e.running());
            EXPECT_EQ(e.qvexit().status, 0);
            EXPECT_EQ(e.wait(), 0);
        }
        if (c.from_outside) {
            EXPECT_NE(e.log().find("Non authorized configuration message"), std::string::npos);
        }
    }
}

// The real receiver on this host installs a pushed configuration and tells
// the real engine, which ends to be started again with it.
TEST(ConfigNotice, PushToTheReceiverRestartsTheEngine) {
    Site s("push");
    s.configure(config_xml({link_xml("L", {"127.0.0.1"})}));
    Engine e(s);
    ASSERT_TRUE(e.start());
    e2e::Receiver r(s);
    ASSERT_TRUE(r.start({}, {{"QV_APPLY_CONFIG", "Y"}, {"QV_COLLECTOR_PORT", std::to_string(e.port())}}));
    const std::string fresh = s.base + "/fresh.cfg";
    qv_test_write_file(fresh, config_xml({link_xml("L", {"127.0.0.1", "r2"})}));
    Client cl(r.port());
    ASSERT_TRUE(cl.login());
    std::string text = qv_test_read_file(fresh);
    ASSERT_EQ(qv_send_msg(cl.handle(), QV_MSG_CONFIG, text.data(), static_cast<uint32_t>(text.size())), 0);
    Reply reply = cl.receive();
    EXPECT_FALSE(reply.closed);
    EXPECT_EQ(reply.error, 0u) << reply.payload;
    EXPECT_EQ(e.wait(), QV_EXIT_RESTART) << e.log();
}

// Tools on another host log in over TLS keyed by the control password; a
// client of the legacy wire, or one with another password, is refused with
// the cause on both sides. Without an address besides the loopback, the
// loopback counts as another host (QV_CONTROL_TLS=always at both ends).
TEST(ControlTls, ToolsOnAnotherHostSpeakTls) {
    std::string host = outside_address();
    std::map<std::string, std::string> tls_env;
    if (host.empty()) {
        host = "127.0.0.1";
        tls_env["QV_CONTROL_TLS"] = "always";
    }
    Site s("control-tls");
    s.configure(config_xml({link_xml("L1", {"r1"})}));
    Engine e(s);
    ASSERT_TRUE(e.start(tls_env));
    struct Case {
        const char* name;
        const char* client_tls;  // the client's QV_CONTROL_TLS, null: as the engine's
        std::vector<std::string> args;
        bool accepted;
        const char* tool_says;
        const char* engine_says;
    } cases[] = {
        {"the shared password", nullptr, {}, true, nullptr, nullptr},
        {"another password",
         nullptr,
         {"-w", "not-the-password"},
         false,
         "failed: the peer holds another secret for the control password (etc/qvpasswd) (it refused the PSK binder)",
         "failed: the client holds another secret for the control password (etc/qvpasswd) (bad PSK binder)"},
        {"the legacy wire",
         "legacy",
         {},
         false,
         "login refused: this engine takes logins from this address over TLS only",
         "login refused: this engine takes logins from this address over TLS only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> env = s.env();
        for (const auto& kv : tls_env) env[kv.first] = kv.second;
        if (c.client_tls) env["QV_CONTROL_TLS"] = c.client_tls;
        std::vector<std::string> argv = {
            e2e::bin("qvresume"), "-s", host, "-p", std::to_string(e.port()), "-l", "L1", "-r", "r1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const size_t from = e.log().size();
        QvRunResult run = qv_test_run(argv, env);
        EXPECT_EQ(run.status == 0, c.accepted) << run.out << run.err;
        if (c.tool_says) {
            EXPECT_NE((run.out + run.err).find(c.tool_says), std::string::npos) << run.out << run.err;
            EXPECT_TRUE(eventually([&] { return e.log().find(c.engine_says, from) != std::string::npos; }, 10))
                << e.log().substr(from);
        }
    }
    EXPECT_TRUE(e.running());
}

}  // namespace
