/*
 * Checks the login text, integer framing, key handling and the hand-off of sockets to child
 * programs, mostly over a Loopback with both ends in one process. What one end sends is read raw
 * to check its wire form, or through the message calls to check what the receiver makes of it.
 * Environment settings, kept TLS keys and key files outlast a single call, so tests that change
 * them restart the library state or unlink the file. Hand-off tests run a helper program and end
 * by waiting for the threads that serve it.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "loopback.h"
#include "support/qv_test_env.h"
#include "transport/qv_conn.h"
#include "transport/qv_crypt.h"
#include "transport/qv_gencom.h"
#include "transport/qv_sockets.h"
#include "transport/qv_tls.h"
#include "transport/qv_transmsg.h"
#include "transport/qvxcfg.h"

namespace {

// A null among the four inputs stands for a part that was not given.
struct HelloCase {
    const char* name;
    const char* link;
    const char* receiver;
    const char* user;
    const char* secret;
    const char* want;  // nullptr: refused
};

// With "lnk|rcv|" in front this makes 258 characters, over the limit of 255. It must be defined
// before kHellos, which takes its c_str() during static initialisation.
const std::string kLong(250, 'x');

const HelloCase kHellos[] = {
    {"without a user: two separators", "lnk", "rcv", nullptr, "s3cr3t", "lnk|rcv|s3cr3t"},
    {"with a user: three separators", "lnk", "rcv", "bob", "s3cr3t", "lnk|rcv|s3cr3t|bob"},
    {"missing parts travel as *", nullptr, nullptr, nullptr, nullptr, "*|*|*"},
    {"a '|' in a name is refused", "l|nk", "rcv", nullptr, "s", nullptr},
    {"a '|' in the secret is refused", "lnk", "rcv", nullptr, "a|b", nullptr},
    {"longer than 255 characters is refused", "lnk", "rcv", nullptr, kLong.c_str(), nullptr},
};

TEST(Hello, TextAndLimits) {
    for (const HelloCase& c : kHellos) {
        SCOPED_TRACE(c.name);
        char* text = qv_sync_hello_text(c.link, c.receiver, c.user, c.secret);
        if (c.want) {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, c.want);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        // The caller owns the text; for a refused hello this frees null, which does nothing.
        free(text);
    }
}

TEST(Hello, TravelsEncryptedWithTheCallersSignatureAndItsZeroByte) {
    // The variable is set before the restart so that the restarted state picks it up. With
    // encryption not forced, an encrypted hello shows that the login asks for it itself.
    setenv("QV_FORCE_ENCRYPTION", "N", 1);
    qv_test_restart();
    Loopback lb;
    ASSERT_EQ(qv_sync_send_hello(lb.client, "lnk", "rcv", nullptr, "digest", QV_SNDR_SIGNATURE), 0);
    unsigned char wire[QV_PMSG_HDR_SIZE];
    // The last argument 1 only peeks: the header stays in the socket, and qv_recv_pmsg below reads
    // the same message from its start.
    ASSERT_EQ(qv_recv_buf(lb.server->so, wire, QV_PMSG_HDR_SIZE, 1), QV_PMSG_HDR_SIZE);
    qv_pmsg hdr;
    qv_pmsg_ntoh(wire, &hdr);
    EXPECT_EQ(hdr.encryption, QV_ENCRYPTED_COM_FLAG);
    EXPECT_EQ(hdr.signature, QV_SNDR_SIGNATURE);
    qv_pmsg* m = nullptr;
    ASSERT_EQ(qv_recv_pmsg(lb.server, &m), 0);
    EXPECT_EQ(m->msg, QV_MSG_HELLO);
    // 14 characters and the zero byte make 15, so the receiver can use the data as a C string.
    EXPECT_EQ(m->data_len, strlen("lnk|rcv|digest") + 1);
    EXPECT_STREQ(m->data, "lnk|rcv|digest");
    qv_pmsg_free(&m);
    unsetenv("QV_FORCE_ENCRYPTION");
    qv_test_restart();
}

// The password file is read where keys are made: by the hello on the
// client's side, by the server as it takes a connection. The framing keys
// messages only with the secret a connection already holds.
TEST(Hello, KeysComeFromThePasswordFileOnlyThroughTheLogin) {
    mkdir((qv_test_base_dir() + "/etc").c_str(), 0700);
    ASSERT_TRUE(qv_test_write_file(qv_test_base_dir() + "/etc/qvpasswd", "*:transportpw\n"));
    Loopback lb;
    // Both ends start without a secret, so any key seen later must come from the password file.
    Loopback::set_secret(lb.client, nullptr);
    Loopback::set_secret(lb.server, nullptr);
    EXPECT_EQ(qv_send_msg(lb.client, QV_MSG_FILE_LIST, "list", 5), -1) << "a message is never keyed from the file";

    ASSERT_EQ(qv_sync_send_hello(lb.client, "lnk", "rcv", nullptr, "pw", QV_CLI_SIGNATURE), 0);
    // A connection holds the MD5 of the password in hex, not the password itself.
    char* want = qv_md5_hex("transportpw");
    ASSERT_NE(lb.client->secret, nullptr);
    EXPECT_STREQ(lb.client->secret, want);
    qv_pmsg* m = nullptr;
    EXPECT_EQ(qv_recv_pmsg(lb.server, &m), -1) << "nor is a message decrypted with a key from the file";
    EXPECT_EQ(lb.server->secret, nullptr);

    ASSERT_EQ(qv_sync_load_secret(lb.server), 0);
    EXPECT_STREQ(lb.server->secret, want);
    // The first hello was refused for want of a secret, so the client sends another now that both
    // ends hold the same one.
    ASSERT_EQ(qv_sync_send_hello(lb.client, "lnk", "rcv", nullptr, "pw", QV_CLI_SIGNATURE), 0);
    ASSERT_EQ(qv_recv_pmsg(lb.server, &m), 0);
    EXPECT_STREQ(m->data, "lnk|rcv|pw");
    qv_pmsg_free(&m);
    free(want);
    // Later tests share the base directory and must not find this password file.
    unlink((qv_test_base_dir() + "/etc/qvpasswd").c_str());
}

TEST(WireIntegers, BigEndianBothWays) {
    Loopback lb;
    ASSERT_EQ(qv_send_u16(lb.client, 0x0102), 0);
    ASSERT_EQ(qv_send_u32(lb.client, 0x0A0B0C0D), 0);
    unsigned char raw[6];
    ASSERT_EQ(qv_recv_buf(lb.server->so, raw, 6, 1), 6);
    // Two bytes, then four, high byte first and with nothing between them. The read above only
    // peeked, so the typed receives below get the same six bytes.
    const unsigned char want[6] = {0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D};
    EXPECT_EQ(memcmp(raw, want, 6), 0);
    uint16_t a = 0;
    uint32_t b = 0;
    ASSERT_EQ(qv_recv_u16(lb.server, &a), 0);
    ASSERT_EQ(qv_recv_u32(lb.server, &b), 0);
    EXPECT_EQ(a, 0x0102);
    EXPECT_EQ(b, 0x0A0B0C0Du);

    // The 4 counts the zero byte of "abc", and the result covers the data alone. The receiver is
    // told no size: it learns it from the stream and allocates a buffer that the test frees.
    ASSERT_EQ(qv_gencom_send_lenbuf(lb.client, "abc", 4), 4);
    unsigned char* buf = nullptr;
    int len = 0;
    ASSERT_EQ(qv_gencom_recv_lenbuf(lb.server, &buf, &len), 0);
    EXPECT_EQ(len, 4);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "abc");
    free(buf);
    qv_conn_close(lb.client);
    // With the peer closed and nothing left to read, the receive must fail instead of returning an
    // old value.
    EXPECT_EQ(qv_recv_u32(lb.server, &b), -1);
}

TEST(SyncKeys, CommunicationPairNeedsBothKeyAndIv) {
    qv_conn* c = qv_conn_new(nullptr);
    ASSERT_NE(c, nullptr);
    qv_host_cfg block{};
    // The host block's strings stay with the test, which frees them at the end, after the
    // connection.
    block.key = strdup("k1k1k1");
    // A key without an IV does not make the pair; there is no key file.
    EXPECT_EQ(qv_sync_init_com_key(c, &block), nullptr);
    EXPECT_EQ(qv_sync_get_com_key(c), nullptr);
    block.iv = strdup("i1i1i1");
    const char* key = qv_sync_init_com_key(c, &block);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, "k1k1k1");
    ASSERT_NE(qv_sync_get_com_key(c), nullptr);
    EXPECT_STREQ(qv_sync_get_com_key(c)->iv, "i1i1i1");

    qv_sync_set_com_key(c, nullptr);  // a null pair changes nothing
    EXPECT_NE(qv_sync_get_com_key(c), nullptr);
    // The connection takes over this pair, which replaces the one made from the host block; the
    // test never frees it.
    qv_sync_set_com_key(c, qv_crypt_keyiv_new("k2", "i2"));
    EXPECT_STREQ(qv_sync_get_com_key(c)->key, "k2");
    qv_sync_free_com_key(c);
    EXPECT_EQ(qv_sync_get_com_key(c), nullptr);
    qv_conn_free(c);
    free(block.key);
    free(block.iv);
}

TEST(SyncKeys, FilePairPrefersTheSecondBlockThenTheFirstThenTheKeyFile) {
    qv_key_iv* first = qv_crypt_keyiv_new("first", "iv1");
    qv_key_iv* second = qv_crypt_keyiv_new("second", "iv2");

    qv_key_iv* k = qv_sync_make_key("qvfilecrypt", first, second);
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ(k->key, "second");
    // The result is a new pair, not the one passed in, so the caller frees both it and the
    // originals.
    EXPECT_NE(k, second);
    qv_crypt_keyiv_free(k);

    k = qv_sync_make_key("qvfilecrypt", first, nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ(k->key, "first");
    qv_crypt_keyiv_free(k);

    // With neither block given and no key file written yet, there is no key at all.
    EXPECT_EQ(qv_sync_make_key("qvfilecrypt", nullptr, nullptr), nullptr);
    mkdir((qv_test_base_dir() + "/etc").c_str(), 0700);
    ASSERT_TRUE(qv_test_write_file(qv_test_base_dir() + "/etc/qvfilecrypt", "filekey:fileiv\n"));
    k = qv_sync_make_key("qvfilecrypt", nullptr, nullptr);
    ASSERT_NE(k, nullptr);
    // A key from the file is hashed with MD5, unlike the keys from the blocks above, which are
    // used as they stand.
    char* md5 = qv_md5_hex("filekey");
    EXPECT_STREQ(k->key, md5);
    free(md5);

    qv_conn* c = qv_conn_new(nullptr);
    ASSERT_NE(c, nullptr);
    // Unlike the communication pair, the file pair is only borrowed: the getter returns the same
    // pointer, and the test frees it after the connection is gone.
    qv_sync_set_file_key(c, k);
    EXPECT_EQ(qv_sync_get_file_key(c), k);
    qv_conn_free(c);
    qv_crypt_keyiv_free(k);
    qv_crypt_keyiv_free(first);
    qv_crypt_keyiv_free(second);
    unlink((qv_test_base_dir() + "/etc/qvfilecrypt").c_str());
}

// Reads one line from a client connection.
std::string read_line(qv_sohandle* h) {
    char* line = nullptr;
    // A result of zero or less becomes an empty string, which then fails the caller's comparison.
    if (qv_recv_line(h, &line) <= 0) return "";
    std::string s = line;
    free(line);
    return s;
}

// The hand-off threads are detached: let them finish (they end with their
// children) before the test program checks for leaks at exit.
void wait_for_other_threads() {
    // Waits at most 200 times 50 ms, about ten seconds, and then returns without reporting
    // anything.
    for (int i = 0; i < 200; ++i) {
        int n = 0;
        // The directory has one entry per thread of this process; names starting with a dot are
        // not threads.
        if (DIR* d = opendir("/proc/self/task")) {
            while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
            closedir(d);
        }
        // One is the calling thread itself; zero means the directory could not be opened, so
        // waiting would tell nothing.
        if (n <= 1) return;
        usleep(50000);
    }
}

TEST(Handoff, EachChildServesItsOwnConnectionAndNothingElse) {
    // Port 0 lets the system pick a free port, which is then read back from the socket.
    int ls = qv_tcp_server(0);
    ASSERT_GE(ls, 0);
    int port = qv_socket_local_port(ls);
    const int kChildren = 4;
    std::vector<qv_sohandle*> clients(kChildren, nullptr);
    for (int i = 0; i < kChildren; ++i) {
        int fd = qv_tcp_client("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(qv_sohandle_attach(&clients[i], "127.0.0.1", port, fd), 0);
        // A child that hangs makes the read fail after the timeout instead of blocking the test
        // program.
        clients[i]->timeout = 20;
    }
    // Every child is running before any client speaks.
    std::string prog = "\"" + qv_test_prog("handoff") + "\"";
    // The handle goes to the hand-off together with its socket; the test does not use or destroy
    // it afterwards.
    for (int i = 0; i < kChildren; ++i) {
        int fd = qv_tcp_accept(ls, 10);
        ASSERT_GE(fd, 0);
        qv_sohandle* h = nullptr;
        ASSERT_EQ(qv_sohandle_attach(&h, nullptr, port, fd), 0);
        h->childprog = strdup(prog.c_str());
        EXPECT_EQ(qv_spawn_socket_worker(h), 0);
    }
    close(ls);
    for (int i = 0; i < kChildren; ++i) {
        // The tokens differ, so an answer carrying another client's token would reveal crossed
        // connections.
        std::string token = "child-" + std::to_string(i) + "\n";
        ASSERT_EQ(qv_send_buf_n(clients[i], token.data(), (int)token.size()), (int)token.size());
    }
    for (int i = 0; i < kChildren; ++i) {
        SCOPED_TRACE(i);
        // The exact descriptor list shows that the child inherited neither the client sockets nor
        // the other accepted connections of its parent.
        EXPECT_EQ(read_line(clients[i]), "child-" + std::to_string(i) + " fds=0,1,2," + std::to_string(QV_HANDOFF_FD));
        // The child has ended; end of stream shows that no other process,
        // the parent included, still holds the connection.
        char c;
        EXPECT_EQ(qv_recv_buf(clients[i], &c, 1, 0), QV_SOCK_CLOSED);
        qv_sohandle_destroy(clients[i]);
    }
    wait_for_other_threads();
}

// The TLS keys the parent keeps go to the child in a pipe at QV_KEYS_FD,
// read to its end; a child of a parent that keeps none gets no pipe.
TEST(Handoff, TheChildGetsTheKeysItsParentKeeps) {
    unsigned char key[QV_TLS_KEY_LEN];
    // Deriving a key is what makes this process keep one; without it the text below would be empty
    // and the child would get no pipe.
    ASSERT_EQ(qv_tls_derive_key("handoff secret", "handoff salt", key), 0);
    std::string kept = qv_tls_kept_keys();
    ASSERT_FALSE(kept.empty());
    Loopback lb;
    qv_sohandle* served = lb.server->so;
    // The hand-off now owns the socket, so it is taken out of the loopback before that can close
    // it as well.
    lb.server->so = nullptr;
    served->childprog = strdup(("\"" + qv_test_prog("handoff") + "\"").c_str());
    EXPECT_EQ(qv_spawn_socket_worker(served), 0);
    lb.client->so->timeout = 20;
    ASSERT_EQ(qv_send_buf_n(lb.client->so, "keys\n", 5), 5);
    // The child reports QV_KEYS_FD as one extra descriptor and the number of key bytes it read,
    // which must equal the whole kept text.
    EXPECT_EQ(read_line(lb.client->so), "keys fds=0,1,2," + std::to_string(QV_HANDOFF_FD) + "," +
                                            std::to_string(QV_KEYS_FD) + " keys=" + std::to_string(kept.size()));
    wait_for_other_threads();
    qv_test_restart();
}

// Kept keys taken by another process are used as they came: a key is
// looked up by its secret and salt, not derived again; a secret or salt
// not among them is derived; a damaged text is refused whole.
TEST(TlsKeys, KeptKeysAreTakenAsTheyCame) {
    // Starting with no kept keys makes the text hold a single entry, whose key bytes come last.
    qv_test_restart();
    unsigned char real[QV_TLS_KEY_LEN], got[QV_TLS_KEY_LEN];
    ASSERT_EQ(qv_tls_derive_key("secret", "salt", real), 0);
    std::string kept = qv_tls_kept_keys();
    ASSERT_GT(kept.size(), (size_t)QV_TLS_KEY_LEN);
    // The last bytes are the key: a changed one shows it was taken, not derived.
    std::string changed = kept;
    changed.back() ^= 1;
    std::string cut = kept.substr(0, kept.size() - 1);
    // The restart forgets the derived key; otherwise the look-ups below could be answered from it
    // and not from the text handed in.
    qv_test_restart();
    EXPECT_EQ(qv_tls_take_kept_keys(&cut), -1);
    // The text is emptied whether it was refused or taken, so the caller keeps no copy of the
    // keys.
    EXPECT_TRUE(cut.empty());
    ASSERT_EQ(qv_tls_derive_key("secret", "salt", got), 0);
    EXPECT_EQ(memcmp(got, real, sizeof got), 0) << "nothing of a damaged text is taken";
    qv_test_restart();
    EXPECT_EQ(qv_tls_take_kept_keys(&changed), 0);
    EXPECT_TRUE(changed.empty());
    ASSERT_EQ(qv_tls_derive_key("secret", "salt", got), 0);
    // The flipped bit comes back, so the key was looked up; deriving it again would have given the
    // real byte.
    EXPECT_EQ(got[QV_TLS_KEY_LEN - 1], real[QV_TLS_KEY_LEN - 1] ^ 1);
    unsigned char other[QV_TLS_KEY_LEN];
    ASSERT_EQ(qv_tls_derive_key("another secret", "salt", other), 0);
    EXPECT_NE(memcmp(other, got, sizeof other), 0);
    qv_test_restart();
}

TEST(Handoff, MissingProgramClosesTheConnection) {
    Loopback lb;
    // The hand-off takes the server's socket away from its connection.
    qv_sohandle* served = lb.server->so;
    lb.server->so = nullptr;
    served->childprog = strdup("/nonexistent/qv_receiver");
    // The hand-off reports success although the program does not exist; the client learns of the
    // failure by seeing its connection closed.
    EXPECT_EQ(qv_spawn_socket_worker(served), 0);
    lb.client->so->timeout = 20;
    char c;
    EXPECT_EQ(qv_recv_buf(lb.client->so, &c, 1, 0), QV_SOCK_CLOSED);
    wait_for_other_threads();
}

}  // namespace
