// Many connections in one process at once, as the engine's control port
// serves them: each logged in for its own link with its own secret and key
// pair, one thread per end, all exchanging encrypted and compressed
// messages at the same time over loopback sockets.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_digest.h"
#include "core/qv_dirconfig.h"
#include "loopback.h"
#include "tests/transport/transport_test_env.h"
#include "transport/qv_conn.h"
#include "transport/qv_crypt.h"
#include "transport/qv_gencom.h"
#include "transport/qv_keyfile.h"
#include "transport/qv_login.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"

namespace {

// Both ends count their finished rounds, and the test expects this number from each, so a loop
// that stops early shows up as a smaller count.
constexpr int kRounds = 12;
constexpr int kLevel = 6;
constexpr int kTimeout = 60;

// Copies the result into a string and frees the library's buffer, so callers have nothing to
// release. A null result becomes an empty string.
std::string md5(const std::string& s) {
    char* hex = qv_md5_hex(s.c_str());
    std::string out = hex ? hex : "";
    free(hex);
    return out;
}

// A text that compresses well and names its link, round and direction, so
// that a message that reached the wrong connection cannot pass for a right one.
std::string body(const std::string& link, int round, const char* way) {
    // The text depends only on the arguments, so the receiving end can rebuild what it should get
    // without sharing data with the sender. Whole lines are added until it reaches at least three
    // times QV_COMPRESS_MIN.
    std::string line = link + " round " + std::to_string(round) + " " + way + ": the same words again; ";
    std::string s;
    while (s.size() < 3 * QV_COMPRESS_MIN) s += line;
    return s;
}

// Shared by the two threads of one connection without a lock. The names, secret and port are set
// before the threads start, and each result field is written by one thread only: the client fills
// frame and the client fields, the server the server fields. The test reads them after joining
// both.
struct Link {
    std::string name;
    std::string receiver;
    std::string secret;  // keys the transport of this connection
    std::string key;     // the key-file pair's key for this link
    int listener = -1;
    int port = -1;
    std::vector<unsigned char> frame;  // one message as the client put it on the wire
    std::string client_key, server_key;
    int client_rounds = 0, server_rounds = 0;
};

// Both ends must do this before their first message, the client even before it logs in. The
// secrets have to be equal or the peer cannot open the messages.
void set_session(qv_conn* c, const Link& l) {
    qv_conn_set_secret(c, l.secret.c_str());
    c->compression = kLevel;
    c->active_compression = kLevel;
}

// Receives one message and checks it is the expected text of its type.
bool expect_message(qv_conn* c, int type, const std::string& want, const std::string& who) {
    qv_pmsg* m = nullptr;
    if (qv_recv_pmsg_timed(c, &m, kTimeout) != 0 || !m) {
        ADD_FAILURE() << who << ": no message";
        return false;
    }
    // The length comes from the message, so the text is compared in full and need not end in a
    // zero byte.
    bool ok = m->msg == type && std::string(m->data, m->data_len) == want;
    EXPECT_TRUE(ok) << who << ": got message " << m->msg << " of " << m->data_len << " bytes";
    qv_pmsg_free(&m);
    return ok;
}

// Server end of one link: accepts a connection, reads the hello, picks the key pair, confirms,
// then answers each message in turn. Strict turns keep the two ends in step, and the first failure
// ends the loop and leaves the count short.
void serve(Link* l) {
    int fd = qv_tcp_accept(l->listener, kTimeout);
    qv_conn* c = nullptr;
    if (fd < 0 || qv_conn_attach(&c, nullptr, l->port, fd) != 0) {
        ADD_FAILURE() << l->name << ": no connection";
        // When attaching fails, no connection has taken over the socket, so it is closed here.
        if (fd >= 0) close(fd);
        return;
    }
    set_session(c, *l);
    qv_pmsg* hello = nullptr;
    if (qv_recv_pmsg_timed(c, &hello, kTimeout) == 0 && hello) {
        EXPECT_EQ(std::string(hello->data), l->name + "|" + l->receiver + "|pw") << l->name;
        qv_pmsg_free(&hello);
        // Chosen from the key file by link and receiver name before the reply goes out, so the
        // pair is in place ahead of the first data message.
        qv_sync_choose_comkey(c, l->name.c_str(), nullptr, l->receiver.c_str());
        if (c->com_pair) l->server_key = c->com_pair->key;
        // The length of 3 includes the zero byte that ends "ok".
        EXPECT_EQ(qv_send_msg_error(c, QV_MSG_HELLO, "ok", 3, 0), 0) << l->name;
        for (int r = 0; r < kRounds; ++r) {
            if (!expect_message(c, QV_MSG_DATA, body(l->name, r, "up"), l->name + " server")) break;
            std::string reply = body(l->name, r, "down");
            if (qv_send_msg(c, QV_MSG_DATA, reply.data(), (uint32_t)reply.size()) != 0) break;
            l->server_rounds++;
        }
    } else {
        ADD_FAILURE() << l->name << ": no hello";
    }
    qv_conn_free(c);
}

// Client end of the same exchange. It encodes each message itself instead of calling qv_send_msg,
// so that the header can be checked and the bytes kept before they are sent.
void call(Link* l) {
    qv_conn* c = qv_conn_new(nullptr);
    ASSERT_NE(c, nullptr);
    set_session(c, *l);
    int fd = qv_tcp_client("127.0.0.1", l->port);
    if (fd < 0 || qv_conn_attach(&c, "127.0.0.1", l->port, fd) != 0 ||
        qv_login_client(c, l->name.c_str(), l->receiver.c_str(), "pw", "127.0.0.1") != 0) {
        ADD_FAILURE() << l->name << ": no login";
        qv_conn_free(c);
        return;
    }
    // Copied into the link because the connection, and its pair with it, is gone by the time the
    // test compares keys.
    if (c->com_pair) l->client_key = c->com_pair->key;
    for (int r = 0; r < kRounds; ++r) {
        std::string text = body(l->name, r, "up");
        qv_pmsg* m = qv_pmsg_new(QV_MSG_DATA, 0, 0, text.data(), (uint32_t)text.size());
        qv_encoding e;
        qv_pmsg_encode_one(c, m, &e);
        EXPECT_EQ(e.code, QV_ENCODE_DONE) << l->name;
        EXPECT_NE(e.hdr.compression, 0) << l->name << ": compressed";
        EXPECT_EQ(e.hdr.encryption, QV_ENCRYPTED_COM_FLAG) << l->name << ": encrypted";
        // Keeps the first message as it goes on the wire: the header in network byte order, then
        // the encoded payload. The test replays it later against other secrets.
        if (r == 0) {
            l->frame.resize(QV_PMSG_HDR_SIZE);
            qv_pmsg_hton(&e.hdr, l->frame.data());
            l->frame.insert(l->frame.end(), e.payload, e.payload + e.hdr.data_len);
        }
        int rc = qv_send_encoded(c, &e, 0);
        // The message is released only after the send, since the encoding was made from it.
        qv_pmsg_free(&m);
        if (rc != 0 || !expect_message(c, QV_MSG_DATA, body(l->name, r, "down"), l->name + " client")) break;
        l->client_rounds++;
    }
    qv_conn_free(c);
}

class ConcurrentConnections : public qvtest::BaseDirTest {
  protected:
    void SetUp() override {
        BaseDirTest::SetUp();
        qv_test_restart();
    }
    void TearDown() override {
        qv_test_restart();
        BaseDirTest::TearDown();
    }
};

TEST_F(ConcurrentConnections, EachKeepsItsOwnKeysAndDecryptsOnlyItsOwnMessages) {
    // Sized once and never grown, because the threads hold pointers to the elements.
    std::vector<Link> links(4);
    const char* names[] = {"alpha", "bravo", "charlie", "delta"};
    std::string keyfile;
    for (size_t i = 0; i < links.size(); ++i) {
        Link& l = links[i];
        l.name = names[i];
        l.receiver = std::string("rcv_") + names[i];
        l.secret = md5(std::string("password of ") + names[i]);
        l.key = md5(std::string("key text of ") + names[i]);
        // One key-file line for each link, carrying the key text itself. What a connection ends up
        // with is the MD5 of that text, which is why l.key is hashed above.
        keyfile += l.name + ":.*:" + l.receiver + ":key text of " + names[i] + "\n";
        // Port 0 lets the system pick a free port, which is then read back. The socket listens
        // before the threads start, so a client may connect before its server thread reaches
        // accept.
        l.listener = qv_tcp_server(0);
        ASSERT_GE(l.listener, 0);
        l.port = qv_socket_local_port(l.listener);
    }
    ASSERT_TRUE(qv_test_write_file(etc + "/qvkeys", keyfile));

    // As every program does, the directory layout is built before any
    // thread starts.
    ASSERT_NE(qv_dirconfig_get(), nullptr);
    std::vector<std::thread> threads;
    for (Link& l : links) {
        threads.emplace_back(serve, &l);
        threads.emplace_back(call, &l);
    }
    for (std::thread& t : threads) t.join();

    for (Link& l : links) {
        close(l.listener);
        EXPECT_EQ(l.client_rounds, kRounds) << l.name;
        EXPECT_EQ(l.server_rounds, kRounds) << l.name;
        EXPECT_EQ(l.client_key, l.key) << l.name << ": the client's pair is its link's";
        EXPECT_EQ(l.server_key, l.key) << l.name << ": the server's pair is its link's";
    }
    EXPECT_EQ(qv_crypt_get_com_key(), nullptr) << "no connection touched the process pair";

    // A message of one connection opens only with that connection's secret.
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& own = links[i];
        // Pairs each link with the next one and wraps at the end, so delta's message is tried with
        // alpha's secret.
        const Link& other = links[(i + 1) % links.size()];
        ASSERT_FALSE(own.frame.empty()) << own.name;
        // The wrong secret is tried first and has to fail. The right one then opens the same
        // bytes, which shows that the failure came from the secret and not from a damaged frame.
        for (const Link* reader : {&other, &own}) {
            Loopback lb;
            qv_conn_set_secret(lb.server, reader->secret.c_str());
            lb.raw_send(own.frame.data(), own.frame.size());
            qv_pmsg* m = nullptr;
            int rc = qv_recv_pmsg(lb.server, &m);
            if (reader == &own) {
                EXPECT_EQ(rc, 0) << own.name;
                // Round 0 and "up" because the frame was captured from the client's first message.
                EXPECT_TRUE(m && std::string(m->data, m->data_len) == body(own.name, 0, "up")) << own.name;
            } else {
                EXPECT_EQ(rc, -1) << own.name << " read with " << other.name << "'s secret";
            }
            qv_pmsg_free(&m);
        }
    }
}

}  // namespace
