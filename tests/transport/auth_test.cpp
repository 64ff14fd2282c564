/*
 * Drives the password and host checks for control clients and link senders, along with the two
 * name matchers beneath them, against a fixed name table instead of real lookups. The base fixture
 * installs the fake resolver, clears QV_SECRET and creates a peer handle; a test then sets the
 * peer's address and name, runs a check, and compares the return code with the error text left on
 * that handle. A derived fixture adds a link, a receiver and the digest a sender has to present.
 * The password file and QV_SECRET outlive a single check, so the fixture and the table loops reset
 * them between uses.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_digest.h"
#include "core/qv_strings.h"
#include "core/qvnet.h"
#include "support/qv_test_env.h"
#include "transport/qv_auth.h"
#include "transport/qv_conn.h"
#include "transport/qv_gencom.h"
#include "transport/qv_sockets.h"
#include "transport/qvxcfg.h"

namespace {

// A small name service of its own, so that no test depends on the
// machine's resolver.
struct FakeHost {
    const char* canonical;
    const char* address;
    const char* alias;
};

// hostS can be found by its short and its canonical name, while hostr.example.test appears only as
// the canonical name of hostR and does not resolve as a key. Lookup is case sensitive, so "HOSTS"
// is unknown here and a match on it has to come from comparing text.
const std::map<std::string, FakeHost> kHosts = {
    {"hostS", {"hosts.example.test", "10.0.0.5", "sendbox"}},
    {"hosts.example.test", {"hosts.example.test", "10.0.0.5", "sendbox"}},
    {"hostR", {"hostr.example.test", "10.0.0.9", nullptr}},
    {"evil.example.test", {"evil.example.test", "10.0.0.66", nullptr}},
    {"backup1.example.test", {"backup1.example.test", "10.0.0.77", nullptr}},
    {"localhost", {"localhost", "127.0.0.1", nullptr}},
};

// A table name yields its row, an IPv4 literal yields itself as both name and address, and
// anything else yields null as an unknown host. The name must not be null, because the map lookup
// builds a std::string from it.
qv_hostinfo* fake_resolve(const char* name) {
    FakeHost host{name, name, nullptr};
    struct in_addr addr;
    auto it = kHosts.find(name);
    if (it != kHosts.end()) {
        host = it->second;
    } else if (inet_pton(AF_INET, name, &addr) != 1) {
        return nullptr;
    }
    // Parses the address finally chosen: a table row has not been through inet_pton yet, and for a
    // literal this just repeats the same result.
    if (inet_pton(AF_INET, host.address, &addr) != 1) return nullptr;
    char* addrs[] = {reinterpret_cast<char*>(&addr), nullptr};
    // With no alias the first entry is already null, which makes this an empty list rather than a
    // list holding a null name.
    char* aliases[] = {const_cast<char*>(host.alias), nullptr};
    struct hostent he;
    he.h_name = const_cast<char*>(host.canonical);
    he.h_aliases = aliases;
    he.h_addrtype = AF_INET;
    he.h_length = 4;
    he.h_addr_list = addrs;
    // The hostent and its arrays live in this stack frame, so the caller must get an object that
    // does not point back into them.
    return qvnet_hostinfo_copy(&he);
}

// Tests share one process environment and one base directory, so SetUp and TearDown both clear
// QV_SECRET and TearDown deletes the password file.
class Auth : public ::testing::Test {
  protected:
    qv_sohandle* peer = nullptr;
    void SetUp() override {
        qv_test_env_change([](qv_test_env& e) { e.resolve = fake_resolve; });
        unsetenv("QV_SECRET");
        // The result is ignored because the directory may remain from an earlier test.
        mkdir((qv_test_base_dir() + "/etc").c_str(), 0700);
        peer = qv_sohandle_new();
    }
    void TearDown() override {
        qv_sohandle_destroy(peer);
        qv_test_env_set(nullptr);
        unsetenv("QV_SECRET");
        unlink(passwd_path().c_str());  // later tests of this program expect none
    }
    // Replaces the peer's identity; a null argument stands for an unknown address or name. Both
    // fields are released with free, so they must hold heap strings or null.
    void set_peer(const char* ip, const char* name) {
        free(peer->hip);
        free(peer->hname);
        peer->hip = ip ? strdup(ip) : nullptr;
        peer->hname = name ? strdup(name) : nullptr;
    }
    std::string passwd_path() { return qv_test_base_dir() + "/etc/qvpasswd"; }
    // Gives an empty string when no error is set, so searches in the text need no null check.
    std::string error() { return peer->errtext ? peer->errtext : ""; }
};

struct ClientCase {
    const char* name;
    const char* file;    // qvpasswd content; nullptr: no file
    const char* env;     // QV_SECRET; nullptr: unset
    const char* secret;  // what the client sent
    const char* ip;
    const char* host;
    int want;
    // Searched for only when want is not 0.
    const char* want_error;  // a part of the error text
};

const ClientCase kClientCases[] = {
    {"any host, exact password", "*:pw", nullptr, "pw", "10.9.9.9", "x.example.test", 0, ""},
    {"any host, wrong password", "*:pw", nullptr, "pX", "10.9.9.9", "x.example.test", -1,
     "wrong control password: it is not the password of the server's etc/qvpasswd"},
    {"password * admits any from the host", "hosts.example.test:*", nullptr, "anything", "10.0.0.5",
     "hosts.example.test", 0, ""},
    {"password * still checks the host", "hosts.example.test:*", nullptr, "anything", "10.0.0.66", "evil.example.test",
     -1, "host 10.0.0.66 (evil.example.test) is not allowed by the host pattern of the server's etc/qvpasswd"},
    {"QV_SECRET * admits everyone", nullptr, "*", "whatever", "10.0.0.66", "evil.example.test", 0, ""},
    {"three fields", "*:pw:more", nullptr, "pw", "10.9.9.9", "x", -1, "Invalid format in"},
    {"no colon", "justtext", nullptr, "pw", "10.9.9.9", "x", -1, "Invalid format in"},
    {"empty password", "hostS:", nullptr, "", "10.0.0.5", "hosts.example.test", -1, "Invalid format in"},
    {"second line has no effect", "*:pw\n*:other\n", nullptr, "other", "10.9.9.9", "x", -1, "wrong control password"},
    {"first line counts", "*:pw\n*:other\n", nullptr, "pw", "10.9.9.9", "x", 0, ""},
    {"carriage return is not part of the password", "*:pw\r\n", nullptr, "pw", "10.9.9.9", "x", 0, ""},
    {"address pattern matches whole addresses only", "10.0.0.1:pw", nullptr, "pw", "110.0.0.15", "110.0.0.15", -1,
     "is not allowed by the host pattern"},
    {"name pattern matches whole names only", "good.example:pw", nullptr, "pw", "10.1.1.1", "notgood.example.evil", -1,
     "is not allowed by the host pattern"},
    {"expression pattern", "10\\.0\\.0\\.[0-9]+:pw", nullptr, "pw", "10.0.0.7", "10.0.0.7", 0, ""},
    {"loop-back peer matches localhost", "localhost:pw", nullptr, "pw", "127.0.0.1", "somebox", 0, ""},
    {"host name by its resolved names", "hosts.example.test:pw", nullptr, "pw", "10.0.0.5", "hostS", 0, ""},
    {"no password file", nullptr, nullptr, "pw", "10.9.9.9", "x", -1, "no password"},
    {"QV_SECRET names a missing file", nullptr, "/nonexistent/qvpasswd", "pw", "10.9.9.9", "x", -1, "no password"},
    {"empty file", "", nullptr, "pw", "10.9.9.9", "x", -1, "no password"},
    {"no secret received", "*:pw", nullptr, nullptr, "10.9.9.9", "x", -1, "wrong control password"},
};

TEST_F(Auth, ClientCheckAgainstThePasswordFile) {
    for (const ClientCase& c : kClientCases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's file, so that a row without a file really runs without one.
        unlink(passwd_path().c_str());
        if (c.file) {
            ASSERT_TRUE(qv_test_write_file(passwd_path(), c.file));
        }
        if (c.env) {
            setenv("QV_SECRET", c.env, 1);
        } else {
            unsetenv("QV_SECRET");
        }
        set_peer(c.ip, c.host);
        // Configuration, link and receiver are null, which leaves the password file or QV_SECRET
        // to decide.
        EXPECT_EQ(qv_cfg_auth_client(1, 1, 1, nullptr, c.secret, nullptr, nullptr, peer), c.want);
        if (c.want == 0) {
            // The peer handle is reused across rows, so a success that follows a refusal also
            // shows that the old error text is cleared.
            EXPECT_EQ(peer->errtext, nullptr);
        } else {
            EXPECT_NE(error().find(c.want_error), std::string::npos) << error();
            // A refusal must not echo the secret that was sent. An empty secret is left out
            // because find("") succeeds at position 0 in any text.
            if (c.secret && *c.secret) {
                EXPECT_EQ(error().find(c.secret), std::string::npos);
            }
        }
    }
}

// The sample password file of the README's quick start: its first line is
// the password and the hosts of the example, what follows it is comment.
TEST_F(Auth, TheSamplePasswordFile) {
    const std::string sample = std::string(QV_TEST_SRC_DIR) + "/../samples/qvpasswd";
    setenv("QV_SECRET", sample.c_str(), 1);
    const char* pw = "REPLACE-with-a-long-random-password";
    // alphaXexample.com differs from an accepted name only where the dot stands, so it passes if
    // that dot is read as a wildcard. The last row sends a line of comment text as the password.
    struct {
        const char* ip;
        const char* host;
        const char* secret;
        int want;
    } cases[] = {
        {"127.0.0.1", "localhost", pw, 0},
        {"10.0.0.5", "alpha.example.com", pw, 0},
        {"10.0.0.6", "beta.example.com", pw, 0},
        {"10.0.0.7", "gamma.example.com", pw, -1},
        {"10.0.0.8", "alphaXexample.com", pw, -1},
        {"127.0.0.1", "localhost", "# etc/qvpasswd: copy to etc/qvpasswd on every host of a link, mode 0600", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        set_peer(c.ip, c.host);
        EXPECT_EQ(qv_cfg_auth_client(1, 1, 1, nullptr, c.secret, nullptr, nullptr, peer), c.want) << error();
    }
    // The same file must serve the client side, which reads its password from the first line. The
    // caller owns the returned string.
    char* got = qv_cfg_get_password();
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, pw);
    free(got);
    unsetenv("QV_SECRET");
}

TEST_F(Auth, NoBaseDirectoryRefusesEveryone) {
    set_peer("127.0.0.1", "localhost");
    // The third argument is 0 here and 1 in the other calls. No password file exists either, so
    // the exact text below shows which of the two causes is reported.
    EXPECT_EQ(qv_cfg_auth_client(1, 1, 0, nullptr, "pw", nullptr, nullptr, peer), -1);
    EXPECT_EQ(error(), "QV_BASE_DIR not set on server");
}

// A configured receiver: link lnkA from hostS to hostR with a password.
class LinkAuth : public Auth {
  protected:
    qv_config cfg{};
    qv_link lnk{};
    qv_host_cfg rcv{};
    std::string digest;

    void SetUp() override {
        // The base part runs first because it creates the peer and installs the resolver; TearDown
        // undoes things in the opposite order.
        Auth::SetUp();
        qv_sarray_init(&cfg.myhostnames);
        qv_sarray_append(&cfg.myhostnames, "hostR");
        qv_sarray_append(&cfg.myhostnames, "10.0.0.9");
        lnk.name = strdup("lnkA");
        lnk.sender.hname = strdup("hostS");
        rcv.hname = strdup("hostR");
        rcv.password = strdup("rcvpw");
        // The sender presents the SHA-1 of the password as 40 hex digits, not the password itself;
        // 5 is the length of "rcvpw".
        char* d = qv_sha1_hex("rcvpw", 5);
        digest = d;
        free(d);
    }
    void TearDown() override {
        qv_sarray_free(&cfg.myhostnames);
        free(lnk.name);
        free(lnk.sender.hname);
        free(lnk.sender.alias);
        free(rcv.hname);
        free(rcv.password);
        Auth::TearDown();
    }
};

struct PeerCase {
    const char* name;
    const char* ip;
    const char* host;
    const char* alias;  // the sender's alias, if any
    bool right_digest;
    int want;
    const char* want_error;
};

const PeerCase kPeerCases[] = {
    {"the link's sender", "10.0.0.5", "hosts.example.test", nullptr, true, 0, ""},
    {"the sender by its address only", "10.0.0.5", "10.0.0.5", nullptr, true, 0, ""},
    {"wrong digest", "10.0.0.5", "hosts.example.test", nullptr, false, -1,
     "wrong link password: it is not the password of receiver hostR in link lnkA of the receiver's qvdist.cfg"},
    {"right digest from another host", "10.0.0.66", "evil.example.test", nullptr, true, -1,
     "Got connection from non authorized host: endpoint[10.0.0.66:evil.example.test] cfg:[link lnkA : hname:hostR]: "
     "the link's sender is hostS"},
    {"this host itself", "10.0.0.9", "hostr.example.test", nullptr, true, 0, ""},
    {"the sender's alias", "10.0.0.77", "backup1.example.test", "backup*", true, 0, ""},
    {"a peer name is never a pattern", "10.0.0.88", ".*", nullptr, true, -1, "non authorized host"},
    {"an alias pattern is anchored", "10.0.0.78", "xbackup1.example.test", "backup*", true, -1, "non authorized host"},
};

TEST_F(LinkAuth, SenderCheck) {
    for (const PeerCase& c : kPeerCases) {
        SCOPED_TRACE(c.name);
        free(lnk.sender.alias);
        lnk.sender.alias = c.alias ? strdup(c.alias) : nullptr;
        set_peer(c.ip, c.host);
        // The wrong digest has the same 40 characters in length as a real one, so content and not
        // length causes the refusal.
        std::string secret = c.right_digest ? digest : std::string(40, 'a');
        EXPECT_EQ(qv_cfg_auth_client(0, 1, 1, &cfg, secret.c_str(), &lnk, &rcv, peer), c.want);
        if (c.want != 0) {
            EXPECT_NE(error().find(c.want_error), std::string::npos) << error();
            // The link's password is in qvdist.cfg: etc/qvpasswd is not to blame.
            EXPECT_EQ(error().find("qvpasswd"), std::string::npos) << error();
        }
    }
}

TEST_F(LinkAuth, RefusalsThatNeedNoHostRules) {
    set_peer("10.0.0.5", "hosts.example.test");
    EXPECT_EQ(qv_cfg_auth_link_peer(&cfg, peer, digest.c_str(), nullptr, &rcv), -1);
    EXPECT_EQ(error(), "Link not specified");

    // Text after the 40 digits, here "|extra", does not spoil a match, but a digest cut to 39
    // digits is refused.
    std::string longer = digest + "|extra";
    EXPECT_EQ(qv_cfg_auth_link_peer(&cfg, peer, longer.c_str(), &lnk, &rcv), 0);
    EXPECT_EQ(qv_cfg_auth_link_peer(&cfg, peer, digest.substr(0, 39).c_str(), &lnk, &rcv), -1);

    free(rcv.password);
    // An empty configured password refuses even the digest that matches it. The replacement is a
    // heap string because TearDown frees it.
    rcv.password = strdup("");
    char* empty_digest = qv_sha1_hex("", 0);
    EXPECT_EQ(qv_cfg_auth_link_peer(&cfg, peer, empty_digest, &lnk, &rcv), -1);
    free(empty_digest);

    // The receiver's password is still empty at this point, so the expected text also fixes the
    // order: an unidentified peer is reported ahead of the password.
    set_peer(nullptr, nullptr);
    EXPECT_EQ(qv_cfg_auth_link_peer(&cfg, peer, digest.c_str(), &lnk, &rcv), -1);
    EXPECT_EQ(error(), "Could not determine sender's IP or hostname");
}

// A second argument of 0 moves the decision from the link to the password file. The host pattern *
// then admits a peer that the link itself would refuse, and the link digest no longer counts as a
// password.
TEST_F(LinkAuth, UnconfiguredReceiverChecksSendersAgainstThePasswordFile) {
    ASSERT_TRUE(qv_test_write_file(passwd_path(), "*:pw\n"));
    set_peer("10.0.0.66", "evil.example.test");
    EXPECT_EQ(qv_cfg_auth_client(0, 0, 1, &cfg, "pw", &lnk, &rcv, peer), 0);
    EXPECT_EQ(qv_cfg_auth_client(0, 0, 1, &cfg, digest.c_str(), &lnk, &rcv, peer), -1);
}

// Shared by both matchers. 1 is a match and 0 is none; qv_access_match also returns -1 when the
// name or the pattern is null, where qv_host_matches gives 0 for a null name.
struct MatchCase {
    const char* name;
    const char* host;
    const char* pattern;
    int want;
};

const MatchCase kHostMatches[] = {
    {"word of a list, any case", "HOSTS", "other|hostS", 1},
    {"address of the configured name", "10.0.0.5", "hostS", 1},
    {"canonical name of the configured name", "hosts.example.test", "hostS", 1},
    {"alias of the peer", "hostS", "sendbox", 1},
    {"exact address only", "10.0.0.15", "10.0.0.1", 0},
    {"wildcard over the whole address", "110.0.0.1", "10.0.0.1*", 0},
    {"wildcard", "10.0.0.12", "10.0.0.1*", 1},
    {"loop-back address is localhost", "127.0.0.1", "localhost", 1},
    {"the peer's name is not a pattern", ".*", "hostS", 0},
    {"unknown names", "nobody", "somebody", 0},
    {"no name", nullptr, "hostS", 0},
};

TEST_F(Auth, HostMatches) {
    for (const MatchCase& c : kHostMatches) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv_host_matches(c.host, c.pattern), c.want);
    }
}

const MatchCase kAccessMatches[] = {
    {"the name itself", "hostS", "hostS", 1},       {"a resolved name", "hostS", "hosts.example.test", 1},
    {"a resolved address", "hostS", "10.0.0.*", 1}, {"anchored", "110.0.0.15", "10.0.0.1", 0},
    {"no pattern", "hostS", nullptr, -1},           {"no name", nullptr, "hostS", -1},
};

TEST_F(Auth, AccessMatch) {
    for (const MatchCase& c : kAccessMatches) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv_access_match(c.host, c.pattern), c.want);
    }
}

// Zero bytes in the line are no part of any password: without this rule
// "*:\0..." read as the empty password.
TEST_F(Auth, ZeroBytesMakeThePasswordLineMalformed) {
    // The explicit lengths keep the bytes after the first zero; building from the literal alone
    // would stop there. The second text would read as a valid "*:pw" if parsing ended at the zero
    // byte, and the third has its zero in the host part.
    const std::string cases[] = {
        std::string("*:\0\0\0\x8a", 6),
        std::string("*:pw\0tail\n", 10),
        std::string("ho\0st:pw\n", 9),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        set_peer("10.9.9.9", "x.example.test");
        ASSERT_TRUE(qv_test_write_file(passwd_path(), text));
        char* pw = qv_cfg_get_password();
        // The message is streamed only on failure, when pw is not null.
        EXPECT_EQ(pw, nullptr) << pw;
        free(pw);
        // "pw" is the secret a truncated reading of the second text would accept.
        EXPECT_EQ(qv_cfg_auth_password_file("pw", peer), -1);
        EXPECT_NE(error().find("Invalid format in"), std::string::npos) << error();
    }
}

TEST_F(Auth, ClientPasswordAndConnectionSecret) {
    ASSERT_TRUE(qv_test_write_file(passwd_path(), "*:clientpw\nignored\n"));
    char* pw = qv_cfg_get_password();
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw, "clientpw");
    free(pw);

    qv_conn* h = qv_conn_new(nullptr);
    EXPECT_EQ(h->secret, nullptr) << "a new connection is keyed by its login";
    // Loading takes the password from the same file and stores its MD5 in hex as the connection's
    // secret, so the plain password is not what the handle holds.
    ASSERT_EQ(qv_sync_load_secret(h), 0);
    char* md5 = qv_md5_hex("clientpw");
    ASSERT_NE(h->secret, nullptr);
    EXPECT_STREQ(h->secret, md5);
    free(md5);
    qv_conn_free(h);

    std::string other = qv_test_base_dir() + "/other_passwd";
    // Three fields are as malformed for the client's reader as for the server's check, and both
    // this file and a missing one give null.
    ASSERT_TRUE(qv_test_write_file(other, "h:a:b"));
    setenv("QV_SECRET", other.c_str(), 1);
    EXPECT_EQ(qv_cfg_get_password(), nullptr);
    setenv("QV_SECRET", (qv_test_base_dir() + "/missing").c_str(), 1);
    EXPECT_EQ(qv_cfg_get_password(), nullptr);
}

}  // namespace
