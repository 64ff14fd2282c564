// The real receiver against peers that have not logged in: whatever they
// send, they get no further than the hello and the listener goes on.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "review/hostile_peer.h"

namespace {

using review::HostilePeer;

class FrontDoor : public review::OneLinkSite {};

// A header announcing a hello, then its bytes one at a time, each well
// within the socket time-out: the hello as a whole still has to arrive
// within that time-out, so a listener serving inline is not held.
TEST_F(FrontDoor, HelloMustArriveWholeWithinTheTimeOut) {
    e2e::Receiver r(site);
    ASSERT_TRUE(r.start({"-f", "0"}, {{"QV_SOCKET_TIMEOUT", "4"}}));
    int fd = qv_tcp_client("127.0.0.1", r.port());
    ASSERT_GE(fd, 0);
    const uint32_t len = 100;
    qv_pmsg hdr;
    qv_pmsg_init(&hdr, QV_MSG_HELLO, 1);
    hdr.data_len = hdr.udata_len = len;
    hdr.total_len = len + QV_PMSG_HDR_SIZE;
    hdr.signature = QV_SNDR_SIGNATURE;
    unsigned char wire[QV_PMSG_HDR_SIZE];
    qv_pmsg_hton(&hdr, wire);
    ASSERT_EQ(send(fd, wire, sizeof wire, MSG_NOSIGNAL), (ssize_t)sizeof wire);
    bool cut = false;
    for (uint32_t i = 0; i < len && !cut; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        struct pollfd p = {fd, POLLIN, 0};
        char b;
        cut = (poll(&p, 1, 0) == 1 && recv(fd, &b, 1, MSG_DONTWAIT) <= 0) || send(fd, "x", 1, MSG_NOSIGNAL) != 1;
    }
    close(fd);
    EXPECT_TRUE(cut) << "the receiver waited for the whole trickled hello";

    // A hello that arrives in two pieces within the time-out is served.
    HostilePeer split;
    ASSERT_TRUE(split.connect(r.port()));
    char* digest = qv_sha1_hex(e2e::kLinkPassword, strlen(e2e::kLinkPassword));
    std::string text = std::string("L1|127.0.0.1|") + digest;
    free(digest);
    text.push_back('\0');
    // Encrypted as every hello travels: a plain one is refused.
    qv_pmsg* hello = qv_pmsg_new(QV_MSG_HELLO, 1, 0, text.data(), (uint32_t)text.size());
    ASSERT_NE(hello, nullptr);
    hello->signature = QV_SNDR_SIGNATURE;
    ASSERT_EQ(qv_sync_load_secret(split.h), 0);
    qv_encoding e;
    e.msg = hello;
    qv_encoding* one = &e;
    qv_pmsg_encode(split.h, &one, 1);
    ASSERT_EQ(e.code, QV_ENCODE_DONE);
    qv_pmsg_hton(&e.hdr, wire);
    ASSERT_EQ(send(split.h->so->fd, wire, sizeof wire, MSG_NOSIGNAL), (ssize_t)sizeof wire);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(send(split.h->so->fd, e.payload, e.hdr.data_len, MSG_NOSIGNAL), (ssize_t)e.hdr.data_len);
    qv_pmsg_free(&hello);
    Msg reply = recv_msg(split.h);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error, 0u);
    EXPECT_TRUE(r.running());
}

// Peers that connect and say nothing cost the listener a socket each: no
// child, and no turn of a listener serving inline. Senders behind them log
// in within their own time-out, also when only one child at a time may be
// logging in.
TEST_F(FrontDoor, SilentPeersHoldNothing) {
    struct Mode {
        const char* fork;
        const char* max_logins;
    } const modes[] = {{"0", "10"}, {"1", "10"}, {"1", "1"}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(std::string("fork ") + m.fork + ", logging in at once " + m.max_logins);
        e2e::Receiver r(site);
        ASSERT_TRUE(r.start({"-f", m.fork}, {{"QV_MAX_LOGINS", m.max_logins}}));
        std::vector<int> silent;
        for (int i = 0; i < 40; ++i) silent.push_back(qv_tcp_client("127.0.0.1", r.port()));
        // Each sender says its hello as soon as it is connected: one that
        // waited for the logins before it could outlast the receiver's
        // login time-out on a loaded machine.
        std::vector<std::unique_ptr<HostilePeer>> senders;
        for (int i = 0; i < 4; ++i) {
            senders.push_back(std::make_unique<HostilePeer>());
            auto& p = senders.back();
            ASSERT_TRUE(p->connect(r.port()));
            p->h->so->timeout = 20;
            EXPECT_EQ(p->login("L1"), 0);
            if (m.fork[0] == '0') p.reset();  // inline: one at a time
        }
        if (m.fork[0] == '1') {
            EXPECT_LE(qv_test_children(r.pid()).size(), 4u);
        }
        for (int fd : silent) close(fd);
    }
}

// Peers that send a part of a hello, or a header and a part of what it
// announces, and then close: each is dropped as soon as it has closed, long
// before the login deadline, and the listener sleeps meanwhile (it used to
// peek at the same bytes in a loop, a whole core until the deadline).
TEST_F(FrontDoor, APartialHelloThenACloseIsDroppedAtOnce) {
    qv_pmsg hdr;
    qv_pmsg_init(&hdr, QV_MSG_HELLO, 1);
    hdr.data_len = hdr.udata_len = 200;
    hdr.total_len = 264;
    hdr.signature = QV_SNDR_SIGNATURE;
    unsigned char wire[QV_PMSG_HDR_SIZE];
    qv_pmsg_hton(&hdr, wire);
    const std::string header(reinterpret_cast<char*>(wire), sizeof wire);
    const struct {
        const char* name;
        std::string sent;
    } parts[] = {
        {"ten bytes of a header", header.substr(0, 10)},
        {"a header and half of what it announces", header + std::string(100, 'x')},
        {"half of a TLS ClientHello record", std::string("\x16\x03\x01\x02\x00", 5) + std::string(100, 'x')},
    };
    for (const char* fork : {"0", "1"}) {
        for (const auto& part : parts) {
            SCOPED_TRACE(std::string("fork ") + fork + ": " + part.name);
            e2e::Receiver r(site);
            ASSERT_TRUE(r.start({"-f", fork}, {{"QV_LOGIN_TIMEOUT", "60"}}));
            std::vector<int> fds;
            for (int i = 0; i < 4; ++i) {
                int fd = qv_tcp_client("127.0.0.1", r.port());
                ASSERT_GE(fd, 0);
                ASSERT_EQ(send(fd, part.sent.data(), part.sent.size(), MSG_NOSIGNAL), (ssize_t)part.sent.size());
                shutdown(fd, SHUT_WR);
                fds.push_back(fd);
            }
            const double cpu_before = qv_test_cpu_seconds(r.pid());
            const auto t0 = std::chrono::steady_clock::now();
            for (int fd : fds) {
                struct timeval tv = {20, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                char b;
                EXPECT_EQ(recv(fd, &b, 1, 0), 0) << "the receiver kept a peer that had closed";
                close(fd);
            }
            // Two more seconds of nothing to do.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double cpu = qv_test_cpu_seconds(r.pid()) - cpu_before;
            EXPECT_LT(cpu, 0.25 * wall) << cpu << " CPU-s in " << wall << " s";
            HostilePeer next;
            EXPECT_TRUE(next.connect_and_login(r.port(), "L1"));
        }
    }
}

// One frame as it travels: a header (its lengths as given) and the bytes.
void write_frame(int fd, int type, uint32_t signature, const std::string& data, uint8_t compression = 0,
                 uint8_t encryption = 0, uint32_t udata_len = 0, uint32_t total_len = 0) {
    qv_pmsg hdr;
    qv_pmsg_init(&hdr, type, 1);
    hdr.signature = signature;
    hdr.data_len = (uint32_t)data.size();
    hdr.udata_len = udata_len ? udata_len : hdr.data_len;
    hdr.total_len = total_len ? total_len : hdr.data_len + QV_PMSG_HDR_SIZE;
    hdr.compression = compression;
    hdr.encryption = encryption;
    unsigned char wire[QV_PMSG_HDR_SIZE];
    qv_pmsg_hton(&hdr, wire);
    std::string all(reinterpret_cast<char*>(wire), sizeof wire);
    all += data;
    EXPECT_EQ(send(fd, all.data(), all.size(), MSG_NOSIGNAL), (ssize_t)all.size());
}

// Whatever a peer sends before it has logged in, it writes nothing, installs
// nothing, gets no further than the hello, and the listener serving inline
// goes on to the next connection.
TEST_F(FrontDoor, NothingBeyondTheHelloBeforeLogin) {
    const std::string pushed = e2e::link_xml("L1", site.base + "/elsewhere");
    const std::string live = qv_test_read_file(site.etc + "/qvdist.cfg");
    const std::string good_digest = [] {
        char* d = qv_sha1_hex(e2e::kLinkPassword, strlen(e2e::kLinkPassword));
        std::string s = d;
        free(d);
        return s;
    }();
    struct Case {
        const char* name;
        // Sends the attack on a fresh connection (raw socket or framed peer).
        std::function<void(int port)> attack;
    } cases[] = {
        {"configuration push instead of a hello",
         [&](int port) {
             int fd = qv_tcp_client("127.0.0.1", port);
             write_frame(fd, QV_MSG_CONFIG, QV_CLI_SIGNATURE, pushed);
             close(fd);
         }},
        {"file list instead of a hello",
         [&](int port) {
             HostilePeer p;
             ASSERT_TRUE(p.connect(port));
             send_raw(p.h, QV_MSG_FILE_LIST, list_body(1, {{0, "/f"}}));
             EXPECT_TRUE(p.closed_by_receiver());
         }},
        {"client hello with a wrong password, then a push",
         [&](int port) {
             HostilePeer p;
             ASSERT_TRUE(p.connect(port));
             ASSERT_EQ(qv_sync_send_hello(p.h, ".*", ".*", nullptr, "not-the-password", QV_CLI_SIGNATURE), 0);
             Msg reply = recv_msg(p.h);
             EXPECT_TRUE(reply && reply->error != 0);
             send_raw(p.h, QV_MSG_CONFIG, std::vector<unsigned char>(pushed.begin(), pushed.end()));
             EXPECT_TRUE(p.closed_by_receiver());
         }},
        {"sender hello with a wrong digest, then a file list",
         [&](int port) {
             HostilePeer p;
             p.tls = false;
             ASSERT_TRUE(p.connect(port));
             EXPECT_GT(p.login("L1", "not-the-password"), 0);
             send_raw(p.h, QV_MSG_FILE_LIST, list_body(1, {{0, "/f"}}));
             EXPECT_TRUE(p.closed_by_receiver());
         }},
        {"sender hello for a link this host does not serve",
         [&](int port) {
             HostilePeer p;
             p.tls = false;
             ASSERT_TRUE(p.connect(port));
             EXPECT_GT(p.login("L2"), 0);
             EXPECT_TRUE(p.closed_by_receiver());
         }},
        {"hello that inflates far beyond its size",
         [&](int port) {
             int fd = qv_tcp_client("127.0.0.1", port);
             write_frame(fd, QV_MSG_HELLO, QV_SNDR_SIGNATURE, std::string(64, 'x'), 9, 0, 0x7000000);
             close(fd);
         }},
        {"hello shorter than its header says",
         [&](int port) {
             int fd = qv_tcp_client("127.0.0.1", port);
             write_frame(fd, QV_MSG_HELLO, QV_SNDR_SIGNATURE, "L1|127.0.0.1|" + good_digest, 0, 0, 0, 40);
             close(fd);
         }},
        {"hello in a forged encrypted block",
         [&](int port) {
             int fd = qv_tcp_client("127.0.0.1", port);
             write_frame(fd, QV_MSG_HELLO, QV_SNDR_SIGNATURE, std::string(48, '\x7f'), 0, QV_ENCRYPTED_COM_FLAG);
             close(fd);
         }},
        {"plain hello without separators",
         [&](int port) {
             int fd = qv_tcp_client("127.0.0.1", port);
             write_frame(fd, QV_MSG_HELLO, QV_SNDR_SIGNATURE, std::string(255, 'A'));
             close(fd);
         }},
        {"hello cut off after its header",
         [&](int port) {
             int fd = qv_tcp_client("127.0.0.1", port);
             qv_pmsg hdr;
             qv_pmsg_init(&hdr, QV_MSG_HELLO, 1);
             hdr.data_len = hdr.udata_len = 200;
             hdr.total_len = 264;
             unsigned char wire[QV_PMSG_HDR_SIZE];
             qv_pmsg_hton(&hdr, wire);
             send(fd, wire, sizeof wire, MSG_NOSIGNAL);
             close(fd);
         }},
    };
    e2e::Receiver r(site);
    ASSERT_TRUE(r.start({"-f", "0"}, {{"QV_APPLY_CONFIG", "1"}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.attack(r.port());
        HostilePeer next;
        EXPECT_TRUE(next.connect_and_login(r.port(), "L1"));
        EXPECT_TRUE(e2e::tree(store).empty());
        EXPECT_FALSE(e2e::exists(site.base + "/elsewhere"));
        EXPECT_EQ(qv_test_read_file(site.etc + "/qvdist.cfg"), live);
        ASSERT_TRUE(r.running());
    }
    // Only peers that logged in have logs of their own; refusals are in the
    // receiver's log.
    for (const std::string& name : e2e::tree(site.base + "/logs")) {
        EXPECT_EQ(name.find("_peer.log"), std::string::npos) << name;
        EXPECT_EQ(name.find("_gui.log"), std::string::npos) << name;
    }
    EXPECT_NE(site.log("qv_receiver.log").find("Connection rejected"), std::string::npos);
}

}  // namespace
