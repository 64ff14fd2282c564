/*
 * Checks how keys are looked up, installed, reloaded and generated, using real files in a scratch
 * directory. A lookup takes a link, a sender and a receiver, finds the first record whose patterns
 * fit, and returns a pair holding the MD5 of the record's text and a new IV. One pair can also be
 * installed for the whole process, so the fixture restarts that shared state around each test. The
 * generator tests add a loaded configuration and write the same file that the lookups then read.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <string>

#include "core/qv_digest.h"
#include "tests/transport/transport_test_env.h"
#include "transport/qv_keyfile.h"
#include "transport/qvxcfg.h"

namespace {

// Copies the digest into a string and frees the C buffer, so that expectations can compare by
// value without leaking.
std::string md5(const std::string& s) {
    char* hex = qv_md5_hex(s.c_str());
    std::string out = hex;
    free(hex);
    return out;
}

class KeyFileTest : public qvtest::BaseDirTest {
  protected:
    // Where lookups expect the key file. They are given no path, so tests must write to this name
    // to be seen.
    std::string keys;
    void SetUp() override {
        BaseDirTest::SetUp();
        qv_test_restart();
        keys = etc + "/qvkeys";
    }
    void TearDown() override {
        qv_test_restart();
        BaseDirTest::TearDown();
    }
    // Sets explicit times, so the reload test does not depend on the clock or on how fast it runs.
    // A failed assertion here only leaves this helper, not the calling test.
    void set_mtime(time_t t) {
        struct utimbuf tb = {t, t};
        ASSERT_EQ(utime(keys.c_str(), &tb), 0);
    }
};

TEST_F(KeyFileTest, ChoiceByPatterns) {
    // Order matters: lnkA fits both records and must get the first one. The comment and the blank
    // line must neither count as records nor end the reading.
    qv_test_write_file(keys, "# comment\n\nlnkA:hostS:hostR:first text\n*:*:*:catch all\n");
    struct Case {
        const char* link;
        const char* sender;
        const char* receiver;
        const char* key_text;
    } cases[] = {
        {"lnkA", "hostS", "hostR", "first text"},
        {"lnkB", "hostS", "hostR", "catch all"},
        {"mylnkA2", "xhostSx", "hostR", "first text"},  // patterns are not anchored
        {nullptr, "hostS", ".*", "first text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.link ? c.link : "null") + "/" + c.sender + "/" + c.receiver);
        qv_key_iv* pair = qv_crypt_find_com_key(c.link, c.sender, c.receiver);
        ASSERT_NE(pair, nullptr);
        // The pair never holds the text from the file, only its MD5 in hex.
        EXPECT_EQ(pair->key, md5(c.key_text));
        qv_crypt_keyiv_free(pair);
    }
    qv_key_iv* a = qv_crypt_find_com_key("lnkA", "hostS", "hostR");
    qv_key_iv* b = qv_crypt_find_com_key("lnkA", "hostS", "hostR");
    EXPECT_STRNE(a->iv, b->iv) << "a new IV at every choice";
    qv_crypt_keyiv_free(a);
    qv_crypt_keyiv_free(b);
}

TEST_F(KeyFileTest, NoMatchAndNoFile) {
    EXPECT_EQ(qv_crypt_find_com_key("l", "s", "r"), nullptr);
    qv_crypt_set_com_key("l", "s", "r");
    EXPECT_EQ(qv_crypt_get_com_key(), nullptr);

    // Starts over before the file appears, so that the second lookup is judged against the new
    // record and not against anything kept from the time without a file.
    qv_test_restart();
    qv_test_write_file(keys, "only:this:one:k\n");
    EXPECT_EQ(qv_crypt_find_com_key("other", "s", "r"), nullptr);
}

TEST_F(KeyFileTest, BadLineEndsReadingEarlierRecordsStay) {
    // The second line has three fields instead of four. Reading stops there with -1: record a is
    // already in the list, and c is not reached although it is well formed.
    qv_test_write_file(keys, "a:s:r:k1\nb:s:r\nc:s:r:k3\n");
    qv_list list;
    qv_list_init(&list);
    EXPECT_EQ(qv_read_comkeylist(&list), -1);
    EXPECT_EQ(list.count, 1);
    qv_key_iv* pair = qv_comkeylist_select("c", "s", "r", &list);
    EXPECT_EQ(pair, nullptr);
    pair = qv_comkeylist_select("a", "s", "r", &list);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->key, md5("k1"));
    qv_crypt_keyiv_free(pair);
    // The records are string arrays owned by the list and need their own release function. The
    // selected pair is a separate object and was freed before.
    qv_list_clear(&list, [](void* p) { qv_strv_free(static_cast<char**>(p)); });
}

TEST_F(KeyFileTest, ProcessPairInstalledAndKept) {
    qv_test_write_file(keys, "lnk:.*:.*:one\n");
    qv_crypt_set_com_key("lnk", "s", "r");
    qv_key_iv* pair = qv_crypt_get_com_key();
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->key, md5("one"));
    qv_crypt_set_com_key("unknown", "s", "r");
    // Compares pointers, not contents: a failed choice must leave the very same object installed.
    // The getter lends the pair, so this test does not free it and ends it through the clear call.
    EXPECT_EQ(qv_crypt_get_com_key(), pair) << "no match keeps the pair";
    qv_crypt_clear_com_key();
    EXPECT_EQ(qv_crypt_get_com_key(), nullptr);
}

TEST_F(KeyFileTest, ReloadOnlyWhenTheFileChanged) {
    qv_test_write_file(keys, "lnk:.*:.*:one\n");
    // A fixed time in the past, which the rewritten file can be given again exactly.
    set_mtime(1000000);
    qv_crypt_reload_keys();
    qv_crypt_set_com_key("lnk", "s", "r");
    ASSERT_NE(qv_crypt_get_com_key(), nullptr);
    EXPECT_EQ(qv_crypt_get_com_key()->key, md5("one"));

    // Same time: the new text is not read.
    qv_test_write_file(keys, "lnk:.*:.*:two\n");
    // Writing the file moved its time to now, so it is set back before the reload.
    set_mtime(1000000);
    qv_crypt_reload_keys();
    qv_crypt_set_com_key("lnk", "s", "r");
    EXPECT_EQ(qv_crypt_get_com_key()->key, md5("one"));

    // The text "two" is already on disk from the step before; only the time moves, by 100 seconds,
    // and that alone must trigger the reading. The pair is then chosen again from the reloaded
    // records.
    set_mtime(1000100);
    qv_crypt_reload_keys();
    qv_crypt_set_com_key("lnk", "s", "r");
    EXPECT_EQ(qv_crypt_get_com_key()->key, md5("two"));
}

// This format is one key:iv line, unlike the four-field records of the key list. Only the first
// line counts, and a wrong number of fields or an empty IV gives null.
TEST_F(KeyFileTest, SinglePairFile) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
    } cases[] = {
        {"key and iv", "mykey:myiv\nignored:line\n", true},
        {"four fields", "a:b:c:d\n", false},
        {"empty iv", "mykey:\n", false},
        {"one field", "mykey\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = base + "/pair";
        qv_test_write_file(path, c.text);
        qv_key_iv* pair = qv_crypt_read_keyfile(path.c_str(), nullptr);
        EXPECT_EQ(pair != nullptr, c.ok);
        if (pair) {
            EXPECT_EQ(pair->key, md5("mykey"));
            EXPECT_EQ(pair->iv, md5("myiv"));
        }
        // Also runs for the refused cases, where the pair is null.
        qv_crypt_keyiv_free(pair);
    }
    EXPECT_EQ(qv_crypt_read_keyfile((base + "/missing").c_str(), nullptr), nullptr);
    // Without a path, the second argument names a file in the etc directory.
    qv_test_write_file(etc + "/other", "k:v\n");
    qv_key_iv* named = qv_crypt_read_keyfile(nullptr, "other");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->key, md5("k"));
    qv_crypt_keyiv_free(named);
}

// Adds a configuration with two links, one sending to two receivers and one receiving. Localhost
// is an end of both, because loading drops links that do not involve this host.
class GenerateTest : public KeyFileTest {
  protected:
    qv_config cfg{};
    void SetUp() override {
        KeyFileTest::SetUp();
        std::string path = base + "/gen.cfg";
        qv_test_write_file(path,
                           "<config name='cfgN'>"
                           "<link name='l1'><sender hname='localhost'/>"
                           "<receiver hname='r1' storepath='/s' password='p'/>"
                           "<receiver hname='r2' storepath='/s' password='p'/></link>"
                           "<link name='l2'><sender hname='far'/>"
                           "<receiver hname='localhost' storepath='/s' password='p'/></link></config>");
        int configured = 0;
        ASSERT_EQ(qv_cfg_load(&cfg, &configured, path.c_str()), 0);
    }
    void TearDown() override {
        // Released before the base fixture takes its state down, the reverse of the order in
        // SetUp.
        qv_cfg_destroy(&cfg);
        KeyFileTest::TearDown();
    }
};

TEST_F(GenerateTest, OneRecordPerReceiverPrivateToItsOwner) {
    QvScopedEnv secret("QV_KEYGEN_SECRET", "ABCDEFGHIJKLMNOP");
    ASSERT_EQ(qv_generate_keyfile(&cfg, keys.c_str()), 0);
    struct stat sb;
    ASSERT_EQ(stat(keys.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // The 16-letter secret is cut into pieces of 3, 5, 1 and 7 letters, with link, sender and
    // receiver placed between them and the configuration name at the end. For the first record:
    // ABC, l1, DEFGH, localhost, I, r1, JKLMNOP, cfgN.
    std::string want = "l1:localhost:r1:" + md5("ABCl1DEFGHlocalhostIr1JKLMNOPcfgN") + "\n" +
                       "l1:localhost:r2:" + md5("ABCl1DEFGHlocalhostIr2JKLMNOPcfgN") + "\n" +
                       "l2:far:localhost:" + md5("ABCl2DEFGHfarIlocalhostJKLMNOPcfgN") + "\n";
    EXPECT_EQ(qv_test_read_file(keys), want);
    // The keys were published whole under their name: nothing else is left
    // beside them.
    std::string dir = keys.substr(0, keys.rfind('/'));
    std::string leaf = keys.substr(keys.rfind('/') + 1);
    // The smart pointer closes the directory even if an assertion ends the test early.
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    ASSERT_TRUE(d);
    for (struct dirent* e; (e = readdir(d.get())) != nullptr;) {
        std::string n = e->d_name;
        if (n != leaf) {
            // Compares only the prefix, so a leftover such as the key file's name with a suffix
            // fails, while unrelated files may stay.
            EXPECT_NE(n.compare(0, leaf.size(), leaf), 0) << n;
        }
    }

    // Every host with the same secret finds the same key.
    qv_key_iv* pair = qv_crypt_find_com_key("l1", "localhost", "r2");
    ASSERT_NE(pair, nullptr);
    // Digested twice: the file holds an MD5 as its key text, and the lookup takes the MD5 of that
    // text again.
    EXPECT_EQ(pair->key, md5(md5("ABCl1DEFGHlocalhostIr2JKLMNOPcfgN")));
    qv_crypt_keyiv_free(pair);
}

TEST_F(GenerateTest, ExistingFileOrNoSecretWritesNothing) {
    qv_test_write_file(keys, "mine:.*:.*:kept\n");
    QvScopedEnv secret("QV_KEYGEN_SECRET", "ABCDEFGHIJKLMNOP");
    // An existing file counts as success and keeps its contents, so keys set by hand survive a
    // generation.
    EXPECT_EQ(qv_generate_keyfile(&cfg, keys.c_str()), 0);
    EXPECT_EQ(qv_test_read_file(keys), "mine:.*:.*:kept\n");

    unlink(keys.c_str());
    QvScopedEnv none("QV_KEYGEN_SECRET", nullptr);
    // No secret means nothing to generate, which is not an error; a secret that is too short,
    // below, is one. Neither may leave a file behind.
    EXPECT_EQ(qv_generate_keyfile(&cfg, keys.c_str()), 0);
    EXPECT_NE(access(keys.c_str(), F_OK), 0);

    QvScopedEnv shortsecret("QV_KEYGEN_SECRET", "short");
    EXPECT_EQ(qv_generate_keyfile(&cfg, keys.c_str()), -1);
    EXPECT_NE(access(keys.c_str(), F_OK), 0);
}

}  // namespace
