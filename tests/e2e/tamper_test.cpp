// Someone on the path: the real sender and receiver talk through a relay
// on 127.0.0.1 that knows no secret and changes what the sender says (one
// bit of a data message, a message dropped, two swapped) or plays a
// recorded session again. Over TLS every change ends the connection and
// nothing wrong is installed; the legacy wire's answers are recorded as
// they are, with what it does not catch.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "tests/e2e/e2e_env.h"
#include "transport/qv_sockets.h"

using namespace e2e;

namespace {

enum class Tamper { none, flip, drop, swap };

// Forwards one connection at a time between the sender and the receiver.
// The sender's bytes are cut into the units that carry them (TLS records,
// or the legacy wire's frames) and the `nth` unit carrying file data is
// changed as told; everything the sender sent on the first connection is
// kept.
class Relay {
  public:
    Relay(int target, bool tls, Tamper how, int nth = 3) : target_(target), tls_(tls), how_(how), nth_(nth) {
        lfd_ = qv_tcp_server(0);
        port_ = qv_socket_local_port(lfd_);
        thread_ = std::thread([this] { serve(); });
    }
    ~Relay() {
        stop_ = true;
        shutdown(lfd_, SHUT_RDWR);
        thread_.join();
        close(lfd_);
    }
    int port() const { return port_; }
    int changed() const { return changed_.load(); }
    std::string recorded() {
        std::lock_guard<std::mutex> lock(mu_);
        return recorded_;
    }

  private:
    // Whether a whole unit carries file data: a full-size TLS record of
    // application data, or a legacy data message (type 124) or a pack of
    // them (type 125).
    bool carries_data(const std::string& u) const {
        if (tls_) return (unsigned char)u[0] == 0x17 && u.size() > 16000;
        const int type = (unsigned char)u[6] << 8 | (unsigned char)u[7];
        return type == 124 || type == 125;
    }
    // The length of the unit at the start of `b`, 0 while its head is short.
    size_t unit_length(const std::string& b) const {
        if (tls_) return b.size() < 5 ? 0 : 5 + ((size_t)(unsigned char)b[3] << 8 | (unsigned char)b[4]);
        if (b.size() < 64) return 0;
        size_t total = 0;
        for (int i = 10; i < 14; ++i) total = total << 8 | (unsigned char)b[i];
        return total < 64 ? 64 : total;
    }
    bool send_all(int fd, const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += (size_t)n;
        }
        return true;
    }
    // Passes the whole units of `pending` on, changing the chosen one.
    bool pass_units(int to, std::string* pending, int* seen, std::string* held) {
        for (size_t len; (len = unit_length(*pending)) > 0 && pending->size() >= len;) {
            std::string unit = pending->substr(0, len);
            pending->erase(0, len);
            const bool chosen = how_ != Tamper::none && carries_data(unit) && (*seen)++ == nth_;
            if (chosen) changed_++;
            if (chosen && how_ == Tamper::flip) unit[unit.size() / 2] ^= 0x01;
            if (chosen && how_ == Tamper::drop) continue;
            if (chosen && how_ == Tamper::swap) {
                *held = unit;
                continue;
            }
            if (!send_all(to, unit)) return false;
            if (!held->empty()) {
                if (!send_all(to, *held)) return false;
                held->clear();
            }
        }
        return true;
    }
    void relay(int client, bool first) {
        int server = qv_tcp_client("127.0.0.1", target_);
        if (server < 0) return;
        std::string pending, held;
        int seen = 0;
        bool client_open = true, server_open = true;
        while ((client_open || server_open) && !stop_) {
            struct pollfd p[2] = {{client_open ? client : -1, POLLIN, 0}, {server_open ? server : -1, POLLIN, 0}};
            if (poll(p, 2, 200) <= 0) continue;
            char buf[65536];
            if (p[0].revents) {
                ssize_t n = recv(client, buf, sizeof buf, 0);
                if (n <= 0) {
                    client_open = false;
                    shutdown(server, SHUT_WR);
                } else {
                    if (first) {
                        std::lock_guard<std::mutex> lock(mu_);
                        recorded_.append(buf, (size_t)n);
                    }
                    pending.append(buf, (size_t)n);
                    if (!pass_units(server, &pending, &seen, &held)) break;
                }
            }
            if (p[1].revents) {
                ssize_t n = recv(server, buf, sizeof buf, 0);
                if (n <= 0) {
                    server_open = false;
                    shutdown(client, SHUT_WR);
                } else if (!send_all(client, std::string(buf, (size_t)n))) {
                    break;
                }
            }
        }
        close(server);
    }
    void serve() {
        for (int served = 0; !stop_;) {
            int c = qv_tcp_accept(lfd_, 1);
            if (c < 0) continue;
            relay(c, served++ == 0);
            close(c);
        }
    }

    int target_;
    bool tls_;
    Tamper how_;
    int nth_;
    int lfd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> changed_{0};
    std::mutex mu_;
    std::string recorded_;
    std::thread thread_;
};

// Bytes no compression shrinks: every piece of the file travels as it is.
std::string incompressible(size_t n) {
    std::mt19937_64 rng(34);
    std::string s(n, '\0');
    for (char& c : s) c = (char)(rng() & 0xff);
    return s;
}

class TamperTest : public ::testing::Test {
  protected:
    Site rsite{"tamper-receiver"};
    Site ssite{"tamper-sender"};
    std::string store, src;
    const std::string big = incompressible(1 << 20);
    const std::string note = "a small text file\n";

    void SetUp() override {
        store = rsite.base + "/store";
        src = ssite.base + "/src";
        make_dirs(store);
        make_dirs(src);
        qv_test_write_file(src + "/big.bin", big);
        qv_test_write_file(src + "/note.txt", note);
    }
    void configure(bool tls) {
        const std::string xml =
            link_xml("L1", store, std::string("strip='") + src + "'" + (tls ? "" : " transport='legacy'"));
        rsite.configure(xml);
        ssite.configure(xml);
    }
    // Every file in the store holds what its source holds.
    void expect_nothing_wrong() {
        for (const std::string& name : tree(store)) {
            if (name.back() == '/') continue;
            EXPECT_EQ(qv_test_read_file(store + "/" + name) == qv_test_read_file(src + "/" + name), true)
                << name << " was installed with other bytes than the sender's";
        }
    }
    std::string receiver_logs() {
        std::string all;
        for (const std::string& name : tree(rsite.base + "/logs"))
            if (name.find(".log") != std::string::npos) all += rsite.log(name);
        return all;
    }
};

TEST_F(TamperTest, ChangesOnThePathEndTheConnectionOverTls) {
    struct Case {
        const char* name;
        bool tls;
        Tamper how;
        int want_status;      // the sender's exit status
        bool big_installed;   // the changed file is in the store afterwards (as the sender has it)
        const char* in_logs;  // what the receiver's logs say
    } cases[] = {
        {"tls: one bit flipped", true, Tamper::flip, 255, false, "a record failed to authenticate (bad record mac)"},
        {"tls: a message dropped", true, Tamper::drop, 255, false, "a record failed to authenticate (bad record mac)"},
        {"tls: two messages swapped", true, Tamper::swap, 255, false,
         "a record failed to authenticate (bad record mac)"},
        // The legacy wire: the flipped bit decrypts to other bytes without
        // an error, and the copy is installed; the digest the sender then
        // sends for it shows the difference and the delta mends it.
        {"legacy: one bit flipped", false, Tamper::flip, 0, true, "Checking 2 whole copies against the sender's"},
        // A pack missing, or two swapped: the receiver sees data of a later
        // file where the earlier one's is due and ends the connection.
        {"legacy: a message dropped", false, Tamper::drop, 255, false, " was expected"},
        {"legacy: two messages swapped", false, Tamper::swap, 255, false, " was expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.tls);
        Receiver r(rsite);
        // The sync letter: the check of whole copies is logged there.
        ASSERT_TRUE(r.start({}, {{"QV_LOG_LEVEL", "s"}}));
        // A TLS record of the big file's middle; the first pack of the
        // legacy wire (its data travel in a few packs of about 1 MiB).
        Relay relay(r.port(), c.tls, c.how, c.tls ? 3 : 0);
        QvRunResult run = send(ssite, relay.port(), "L1", {"-n", src, "-s", ssite.base + "/status"});
        EXPECT_EQ(relay.changed(), 1);
        EXPECT_EQ(run.status, c.want_status) << run.err;
        expect_nothing_wrong();
        EXPECT_EQ(exists(store + "/big.bin"), c.big_installed);
        // Where the sender ran to its end, its status file says how the
        // changed file went.
        if (c.want_status == 0) {
            std::string line;
            for (const std::string& l : lines_of(qv_test_read_file(ssite.base + "/status")))
                if (l.find("big.bin") != std::string::npos) line = l;
            EXPECT_EQ(field(line, 2) == "0", c.big_installed) << line;
        }
        EXPECT_TRUE(eventually([&] { return receiver_logs().find(c.in_logs) != std::string::npos; }, 10))
            << receiver_logs();
        r.kill_all();
        for (const std::string& name : tree(store))
            if (name.back() != '/') unlink((store + "/" + name).c_str());
    }
}

TEST_F(TamperTest, ARecordedSessionPlayedAgain) {
    struct Case {
        const char* name;
        bool tls;
        bool comes_back;  // the file deleted since the recording is there again
    } cases[] = {
        {"tls", true, false},
        // The legacy wire has no challenge: the recording still logs in and
        // brings the deleted file back.
        {"legacy", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.tls);
        Receiver r(rsite);
        ASSERT_TRUE(r.start());
        std::string recording;
        {
            Relay relay(r.port(), c.tls, Tamper::none);
            QvRunResult run = send(ssite, relay.port(), "L1", {"-n", src});
            ASSERT_EQ(run.status, 0) << run.err;
            recording = relay.recorded();
        }
        ASSERT_TRUE(qv_test_read_file(store + "/note.txt") == note);
        // The file goes at both ends; then the recording is played to the
        // receiver on a connection of its own.
        unlink((store + "/note.txt").c_str());
        unlink((store + "/big.bin").c_str());
        int fd = qv_tcp_client("127.0.0.1", r.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, recording.data(), recording.size(), MSG_NOSIGNAL), (ssize_t)recording.size());
        shutdown(fd, SHUT_WR);
        // The receiver answers as it will and ends the connection.
        struct timeval tv = {60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        while (recv(fd, buf, sizeof buf, 0) > 0) {}
        close(fd);
        EXPECT_TRUE(eventually([&] { return qv_test_children(r.pid()).empty(); }));
        EXPECT_EQ(exists(store + "/note.txt"), c.comes_back);
        if (!c.comes_back) {
            EXPECT_NE(receiver_logs().find("TLS handshake with 127.0.0.1"), std::string::npos) << receiver_logs();
        }
        r.kill_all();
        for (const std::string& name : tree(store))
            if (name.back() != '/') unlink((store + "/" + name).c_str());
    }
}

// A peer that answers a ClientHello with the legacy wire, as a host of the
// old build does: the sender says why and stops; it never says its hello
// in the clear instead.
TEST_F(TamperTest, NoFallBackToTheLegacyWire) {
    configure(true);
    int lfd = qv_tcp_server(0);
    const int port = qv_socket_local_port(lfd);
    std::string heard;
    int connections = 0;
    std::thread peer([&] {
        for (int fd; (fd = qv_tcp_accept(lfd, 20)) >= 0;) {
            connections++;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) heard.append(buf, (size_t)n);
            // A legacy reply: a header with error 1 and a text.
            const std::string text = "hello refused: speak the legacy wire";
            unsigned char hdr[64] = {0, 4, 0, 0, 0, 1, 0, 1};
            const uint32_t total = 64 + (uint32_t)text.size();
            for (int i = 0; i < 4; ++i) hdr[10 + i] = (unsigned char)(total >> (24 - 8 * i));
            const uint32_t sig = 0x0ABAB02B;
            for (int i = 0; i < 4; ++i) hdr[14 + i] = (unsigned char)(sig >> (24 - 8 * i));
            hdr[29] = 1;
            hdr[35] = (unsigned char)text.size();
            hdr[43] = (unsigned char)text.size();
            send(fd, hdr, sizeof hdr, MSG_NOSIGNAL);
            send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            close(fd);
            if (connections == 1) shutdown(lfd, SHUT_RDWR);
        }
    });
    QvRunResult run = send(ssite, port, "L1", {"-n", src});
    peer.join();
    close(lfd);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(connections, 1);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ((unsigned char)heard[0], 0x16) << "the sender's first bytes are not a TLS handshake";
    EXPECT_EQ(heard.find("L1|127.0.0.1|"), std::string::npos) << "the hello went out in the clear";
    const std::string log = ssite.log("qv_sender_L1_127.0.0.1.log");
    EXPECT_NE(log.find("TLS handshake with 127.0.0.1:" + std::to_string(port) + " failed: the peer does not speak TLS"),
              std::string::npos)
        << log;
}

}  // namespace
