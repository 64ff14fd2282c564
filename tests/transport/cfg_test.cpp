/*
 * Checks the configuration loader end to end: the defaults of a fresh configuration, the rules for
 * single attributes, and whole XML files read from disk. The tests share one fixture, which holds
 * the configuration under test, restarts the process state around each test and destroys the
 * configuration afterwards. Most file tests write a small XML text, load it by path and then
 * inspect the links, their sender and receiver blocks, and the error text. Tests that change the
 * environment or the registry file restart before they initialise, so the new values are in place
 * when defaults are worked out. A file loaded by name is only examined, while loading with a null
 * path takes the installed file and applies its process-wide settings.
 */
#include <cstring>
#include <functional>
#include <string>

#include "core/qv_digest.h"
#include "core/qv_log.h"
#include "core/qv_regex.h"
#include "core/qv_windows.h"
#include "tests/transport/transport_test_env.h"
#include "transport/qvxcfg.h"

namespace {

// The result is a temporary string, so its c_str() may be used only within the same full
// expression, as the loads below do.
std::string fixture(const char* name) { return std::string(QV_TEST_SRC_DIR) + "/transport/cfg/" + name; }

// Owns the configuration that the file tests load into. A test may destroy it early, for example
// to reload it inside a loop, because TearDown's further destroy of an already destroyed
// configuration is accepted.
class CfgTest : public qvtest::BaseDirTest {
  protected:
    // Zeroed at construction because TearDown destroys it even after tests that work on a local
    // configuration and never fill this one.
    qv_config cfg{};
    // Starts at a value that no test expects, so a check for 0 or 1 proves that the load wrote it.
    int configured = -1;

    void SetUp() override {
        BaseDirTest::SetUp();
        qv_test_restart();
        qv_test_restart();
    }
    void TearDown() override {
        // The configuration goes first, while the process state and the base directory it was
        // loaded under still exist.
        qv_cfg_destroy(&cfg);
        qv_test_restart();
        BaseDirTest::TearDown();
    }
    // Loads XML text as a file named by the caller (not installed).
    int load_text(const std::string& xml) {
        // Each call overwrites the same file, so one test can load several texts in turn. Passing
        // the path makes this an examination of a named file, not a load of the installed one.
        std::string path = base + "/test.cfg";
        qv_test_write_file(path, xml);
        return qv_cfg_load(&cfg, &configured, path.c_str());
    }
    // Compares names with exact case, unlike the library's own look-up. The pointer leads into cfg
    // and is good only until cfg is destroyed or loaded again; nullptr means the link was not
    // kept.
    qv_link* link(const char* name) {
        for (int i = 0; i < cfg.numlinks; ++i)
            if (strcmp(cfg.link[i].name, name) == 0) return &cfg.link[i];
        return nullptr;
    }
};

TEST_F(CfgTest, FreshConfigurationDefaults) {
    ASSERT_EQ(qv_cfg_init(&cfg), 0);
    const qv_host_cfg& h = cfg.common;
    // The values are copied as the table is built, so the initialisation above has to come first.
    // They are widened to long so that fields of different integer types fit one table.
    struct Case {
        const char* field;
        long got;
        long want;
    } cases[] = {
        {"port", h.port, 8888},
        {"maxqlen", h.maxqlen, 4},
        {"minqlen", h.minqlen, 2},
        {"compression", h.compression, 9},
        {"timeout", h.timeout, -1},
        {"maxfailures", h.maxfailures, 64},
        {"rowsize", h.rowsize, 256},
        {"cblocksize", h.cblocksize, 1024},
        {"workers", h.workers, 1},
        {"history", h.history, 1},
        {"uid", h.uid, -1},
        {"gid", h.gid, -1},
        {"snap", h.snap, 1},
        {"snapfailures", h.snapfailures, 1},
        {"maxcpuload", h.maxcpuload, 500},
        {"maxpayloadbytes", h.maxpayloadbytes, 0x8000000},
        {"maxpayload", h.maxpayload, 65536},
        {"alwayscopylarge", h.alwayscopylarge, -1},
        {"controlport", cfg.controlport, -1},
        {"signature", (long)cfg.signature, (long)QV_SIGNATURE},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.field;
    // Without a setting of its own, the journal directory is the data directory.
    EXPECT_STREQ(cfg.journaldir, cfg.dircfg.datadir);
}

// Zero does not mean the same for each setting. A capacity of 0 counts as unset and gives 4, while
// a payload of 0 selects 262144 instead of the unset default of 65536.
TEST_F(CfgTest, DefaultsFollowSettings) {
    struct Case {
        const char* name;
        // A null value stands for the variable being unset, which makes the plain default one more
        // row of the table.
        const char* var;
        const char* value;
        // A function and not a value, because the configuration it reads is only created later,
        // inside the loop.
        std::function<long(const qv_config&)> field;
        long want;
    } cases[] = {
        {"capacity unset", "QV_MAX_CAPACITY", nullptr, [](const qv_config& c) { return c.common.maxqlen; }, 4},
        {"capacity 0", "QV_MAX_CAPACITY", "0", [](const qv_config& c) { return c.common.maxqlen; }, 4},
        {"capacity 10", "QV_MAX_CAPACITY", "10", [](const qv_config& c) { return c.common.maxqlen; }, 10},
        {"min capacity 3", "QV_MIN_CAPACITY", "3", [](const qv_config& c) { return c.common.minqlen; }, 3},
        {"payload unset", "QV_MAX_PAYLOAD_SZ", nullptr, [](const qv_config& c) { return c.common.maxpayload; }, 65536},
        {"payload 0", "QV_MAX_PAYLOAD_SZ", "0", [](const qv_config& c) { return c.common.maxpayload; }, 262144},
        {"rowsize kept", "QV_MAX_ROWS", "20000", [](const qv_config& c) { return c.common.rowsize; }, 20000},
        {"port", "QV_DISTRIBUTION_PORT", "7777", [](const qv_config& c) { return c.common.port; }, 7777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: set the variable, restart, then initialise, so that the defaults are
        // worked out with the new value in place. The variable is scoped to one pass and does not
        // reach the next row.
        QvScopedEnv env(c.var, c.value);
        qv_test_restart();
        qv_config fresh{};
        ASSERT_EQ(qv_cfg_init(&fresh), 0);
        EXPECT_EQ(c.field(fresh), c.want);
        qv_cfg_destroy(&fresh);
    }
    // The setter hands back the value now in force, and the getter then agrees with it.
    EXPECT_EQ(qv_set_max_payload_sz(32768), 32768);
    EXPECT_EQ(qv_get_max_payload_sz(), 32768);
}

TEST_F(CfgTest, RegistryPayloadBytesOfZeroGivesTheLargeDefault) {
    // The registry is a plain text file under the base directory here. It is written before the
    // restart so that the initialisation below finds it.
    qv_test_write_file(base + "/registry.reg",
                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRINDLECOT\\qvcdist]\n\"maxpayloadbytes\"=dword:00000000\n");
    qv_test_restart();
    ASSERT_EQ(qv_cfg_init(&cfg), 0);
    // An explicit 0 gives 0x10000000, which is twice the 0x8000000 a fresh configuration has when
    // the value is absent.
    EXPECT_EQ(cfg.common.maxpayloadbytes, 268435456);
}

TEST_F(CfgTest, DestroyTwiceIsHarmless) {
    ASSERT_EQ(qv_cfg_init(&cfg), 0);
    EXPECT_EQ(qv_cfg_destroy(&cfg), 0);
    // The cleared signature marks the structure as no longer initialised. The second destroy must
    // still return 0, which the fixture relies on after tests that clean up themselves.
    EXPECT_EQ(cfg.signature, 0u);
    EXPECT_EQ(qv_cfg_destroy(&cfg), 0);
}

// One attribute applied to a block: its result and the field it set.
TEST_F(CfgTest, AttributeRules) {
    // Numbers are pulled into range in different ways. Workers of 40 become 32, a compression of
    // 12 or -1 becomes 9, snapfailures of -3 becomes 3 and a maxbw of -5 becomes 0. Text is read
    // up to the first non-digit, so "12abc" gives 12 and "x" gives 0.
    struct Case {
        const char* attr;
        const char* value;
        // A result of -1 does not prove the field is untouched. A key or fiv of 17 characters is
        // refused and yet leaves a non-null field, whereas a refused delete, email or cipher
        // leaves the default.
        int rc;
        // Reads the outcome from the block, or through pcfg for attributes such as cipher and acls
        // that are stored on the whole configuration. The archive row packs two fields into one
        // number: 10 means archive 1 and versions 0.
        std::function<long(const qv_host_cfg&)> field;
        // Oversized numbers wrap to the width kept: a delete of 70000 becomes 70000 - 65536 =
        // 4464, and an alwayscopy of 4294967297, which is 2^32 + 1, becomes 1. Flags differ as
        // well: encrypt takes "yes" as 1 and keeps 2, acls turns 7 into 1, and winownership reads
        // "Y" as 0. A 16-character key is stored as 32 characters.
        long want;
    } cases[] = {
        {"archive", "0", 0, [](const qv_host_cfg& h) { return h.archive * 10 + h.versions; }, 10},
        {"workers", "40", 0, [](const qv_host_cfg& h) { return h.workers; }, 32},
        {"NumThreads", "5", 0, [](const qv_host_cfg& h) { return h.workers; }, 5},
        {"compression", "12", 0, [](const qv_host_cfg& h) { return h.compression; }, 9},
        {"compression", "-1", 0, [](const qv_host_cfg& h) { return h.compression; }, 9},
        {"compression", "4", 0, [](const qv_host_cfg& h) { return h.compression; }, 4},
        {"delete", "-1", -1, [](const qv_host_cfg& h) { return h.deletes; }, 0},
        {"delete", "70000", 0, [](const qv_host_cfg& h) { return h.deletes; }, 4464},
        {"snapfailures", "-3", 0, [](const qv_host_cfg& h) { return h.snapfailures; }, 3},
        {"maxbw", "-5", 0, [](const qv_host_cfg& h) { return h.maxbw; }, 0},
        {"bwlimit", "12abc", 0, [](const qv_host_cfg& h) { return h.maxbw; }, 12},
        {"port", "x", 0, [](const qv_host_cfg& h) { return h.port; }, 0},
        {"decrypt", "N", 0, [](const qv_host_cfg& h) { return h.decrypt; }, 0},
        {"encrypt", "2", 0, [](const qv_host_cfg& h) { return h.encrypt; }, 2},
        {"encrypt", "yes", 0, [](const qv_host_cfg& h) { return h.encrypt; }, 1},
        {"alwayscopy", "4294967297", 0, [](const qv_host_cfg& h) { return h.alwayscopy; }, 1},
        {"alwayscopylarge", "2147483647", 0, [](const qv_host_cfg& h) { return h.alwayscopylarge; }, -1},
        {"alwayscopysmall", "4096", 0, [](const qv_host_cfg& h) { return h.alwayscopysmall; }, 4096},
        {"retrylimit", "3", 0, [](const qv_host_cfg& h) { return h.maxfailures; }, 3},
        {"srcpath", "/a;/b;/c", 0, [](const qv_host_cfg& h) { return h.srcpath && h.srcpath[2] ? 3 : 0; }, 3},
        {"email", "", -1, [](const qv_host_cfg& h) { return h.email != nullptr; }, 0},
        {"replacepath", "/a", -1, [](const qv_host_cfg& h) { return h.replace_path != nullptr; }, 0},
        {"name", "x", -1, [](const qv_host_cfg& h) { return h.hname != nullptr; }, 0},
        {"nosuchthing", "x", -1, [](const qv_host_cfg&) { return 0; }, 0},
        {"key", "0123456789abcdef", 0, [](const qv_host_cfg& h) { return h.key ? (long)strlen(h.key) : 0; }, 32},
        {"key", "0123456789abcdefg", -1, [](const qv_host_cfg& h) { return h.key != nullptr; }, 1},
        {"fkey", "a long file key text beyond sixteen", 0, [](const qv_host_cfg& h) { return h.fkey != nullptr; }, 1},
        {"fiv", "0123456789abcdefg", -1, [](const qv_host_cfg& h) { return h.fiv != nullptr; }, 1},
        {"cipher", "aes-128-ecb", -1, [](const qv_host_cfg& h) { return h.pcfg->ciphername != nullptr; }, 0},
        {"cipher", "aes-256-cbc", 0, [](const qv_host_cfg& h) { return h.pcfg->ciphername != nullptr; }, 1},
        {"winownership", "Y", 0, [](const qv_host_cfg& h) { return h.pcfg->winownership; }, 0},
        {"winownership", "1", 0, [](const qv_host_cfg& h) { return h.pcfg->winownership; }, 1},
        {"acls", "7", 0, [](const qv_host_cfg& h) { return h.pcfg->acls; }, 1},
        {"controlport", "9100", 0, [](const qv_host_cfg& h) { return h.pcfg->controlport; }, 9100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.attr) + "=" + c.value);
        // A new configuration for each row keeps one attribute from influencing the next, which
        // matters because several rows set the same field.
        qv_config fresh{};
        ASSERT_EQ(qv_cfg_init(&fresh), 0);
        EXPECT_EQ(qv_host_cfg_set(&fresh.common, c.attr, c.value), c.rc);
        EXPECT_EQ(c.field(fresh.common), c.want);
        qv_cfg_destroy(&fresh);
    }
}

// Keywords match whatever their case, and an unknown word gives -1. The attribute "name" has a
// code here although the block setter in AttributeRules refuses it, so having a code does not mean
// that a sender or receiver block accepts the attribute.
TEST_F(CfgTest, KeywordTables) {
    EXPECT_EQ(qv_cfg_element_code("RCVR"), 3);
    EXPECT_EQ(qv_cfg_element_code("global"), 4);
    EXPECT_EQ(qv_cfg_element_code("nothing"), -1);
    EXPECT_EQ(qv_cfg_attribute_code("StorePath"), 113);
    EXPECT_EQ(qv_cfg_attribute_code("acls"), 162);
    EXPECT_EQ(qv_cfg_attribute_code("name"), 100);
    EXPECT_EQ(qv_cfg_attribute_code("bogus"), -1);
}

TEST_F(CfgTest, InheritanceAndRolesFromSampleConfiguration) {
    ASSERT_EQ(qv_cfg_load(&cfg, &configured, fixture("sender.cfg").c_str()), 0);
    // Zero because the file was named by the caller; only the installed file sets this to 1.
    EXPECT_EQ(configured, 0);
    EXPECT_STREQ(cfg.name, "cfgA");
    ASSERT_EQ(cfg.numlinks, 1) << "the link that does not involve this host is dropped";
    qv_link* lnk = link("lnkA");
    ASSERT_NE(lnk, nullptr);
    EXPECT_EQ(lnk->issender, 1);
    EXPECT_EQ(lnk->isreceiver, 0);
    EXPECT_EQ(cfg.nsendlinks, 1);
    EXPECT_EQ(cfg.nrecvlinks, 0);
    // The flag on a block differs from the one on its link. The link says 1 when this host sends,
    // while the block that describes this host itself says 2.
    EXPECT_EQ(lnk->sender.issender, 2);
    EXPECT_NE(lnk->sender.incre, nullptr);
    ASSERT_EQ(lnk->nreceivers, 2);
    // References into the link's receiver array, usable as long as cfg is not destroyed or loaded
    // again. The look-ups further down are compared with these addresses.
    qv_host_cfg& r1 = lnk->receiver[0];
    qv_host_cfg& r2 = lnk->receiver[1];

    EXPECT_EQ(r1.compression, 3) << "from the config element";
    EXPECT_EQ(r1.maxqlen, 4) << "a workers attribute leaves the queue sizes";
    EXPECT_EQ(r1.workers, 8);
    EXPECT_STREQ(r1.password, "linkpw") << "inherited from the link";
    EXPECT_EQ(r1.email, nullptr) << "lists are not inherited";
    EXPECT_EQ(r1.maxfailures, 7);
    EXPECT_EQ(r1.port, 9999);
    EXPECT_STREQ(r2.password, "own");
    EXPECT_EQ(lnk->sender.email, nullptr);
    // The list is split into separate strings, so index 1 is the second path of the attribute.
    ASSERT_NE(lnk->sender.srcpath, nullptr);
    EXPECT_STREQ(lnk->sender.srcpath[1], "/srv/b");
    // The back pointers have to lead to the link where it now stands in cfg, after the other link
    // has been dropped.
    EXPECT_EQ(r1.parentlink, lnk);
    EXPECT_EQ(r2.parentlink, lnk);
    EXPECT_EQ(r1.pcfg, &cfg);

    // The block stores the MD5 of the key text in hex, not the text itself. The returned string
    // belongs to the caller, hence the free once it has been compared.
    char* fk = qv_md5_hex("filekey");
    EXPECT_STREQ(lnk->sender.fkey, fk);
    free(fk);
    ASSERT_NE(lnk->sender.filekey, nullptr);
    EXPECT_EQ(r1.filekey, nullptr) << "remote receivers get no file key here";

    qv_link* found_link = nullptr;
    qv_host_cfg* found = nullptr;
    // Link and receiver names are both matched without regard to case. The result points at the
    // block inside cfg and is not a copy.
    EXPECT_EQ(qv_cfg_find_receiver(&cfg, "LNKA", "rcv1.EXAMPLE", &found_link, &found), 0);
    EXPECT_EQ(found, &r1);
    EXPECT_EQ(qv_cfg_find_receiver(&cfg, "lnkA", "node17", &found_link, &found), 0);
    EXPECT_EQ(found, &r2) << "found by its alias";
    // When only the receiver is unknown, the link is still handed back, so a caller can tell this
    // from an unknown link.
    EXPECT_EQ(qv_cfg_find_receiver(&cfg, "lnkA", "unknown", &found_link, &found), -1);
    EXPECT_EQ(found_link, lnk);
    // The previous call left found_link set, so the null check below proves that a failed link
    // look-up clears it. A null link name fails in the same way.
    EXPECT_EQ(qv_cfg_find_receiver(&cfg, "nolink", "rcv1.example", &found_link, &found), -1);
    EXPECT_EQ(found_link, nullptr);
    EXPECT_EQ(qv_cfg_find_receiver(&cfg, nullptr, "rcv1.example", &found_link, &found), -1);
}

// The sample configuration of the README's quick start is sound, and each
// of its two hosts finds its own part in it by its name.
TEST_F(CfgTest, TheSampleConfigurationServesBothItsHosts) {
    const std::string sample = std::string(QV_TEST_SRC_DIR) + "/../samples/qvdist.cfg";
    struct {
        const char* host;
        int issender, isreceiver;
    } hosts[] = {{"alpha.example.com", 1, 0}, {"beta.example.com", 0, 1}};
    for (const auto& h : hosts) {
        SCOPED_TRACE(h.host);
        // The loader takes this host's name from HOSTNAME, so the variable has to be set before
        // the load. The same file then gives opposite roles on each pass.
        QvScopedEnv name("HOSTNAME", h.host);
        // The fallback to an empty text is needed because a null char pointer must not be
        // streamed.
        ASSERT_EQ(qv_cfg_load(&cfg, &configured, sample.c_str()), 0) << (cfg.firsterror ? cfg.firsterror : "");
        EXPECT_STREQ(cfg.name, "example");
        qv_link* lnk = link("projects");
        ASSERT_NE(lnk, nullptr);
        EXPECT_EQ(lnk->issender, h.issender);
        EXPECT_EQ(lnk->isreceiver, h.isreceiver);
        EXPECT_STREQ(lnk->sender.hname, "alpha.example.com");
        EXPECT_EQ(lnk->sender.workers, 2);
        // The value is the default and not a sample setting that differs from it, as with the port
        // of 8888, the 64 failures and the history of 1 below.
        EXPECT_EQ(lnk->sender.rowsize, 256);
        ASSERT_EQ(lnk->nreceivers, 1);
        const qv_host_cfg& r = lnk->receiver[0];
        EXPECT_STREQ(r.hname, "beta.example.com");
        EXPECT_EQ(r.port, 8888);
        EXPECT_STREQ(r.password, "a-long-link-password-of-your-own");
        EXPECT_STREQ(r.storepath, "/backup/alpha");
        EXPECT_STREQ(r.strip, "/srv/projects");
        EXPECT_EQ(r.deletes, 1);
        EXPECT_EQ(r.versions, 3);
        EXPECT_EQ(r.compression, 6);
        EXPECT_EQ(r.maxfailures, 64);
        EXPECT_EQ(r.history, 1);
        // Only the sending host is checked, because the filters are compiled for the block that
        // describes the local host.
        if (h.issender) {
            // The sender's filters take sources and leave build output and .git.
            ASSERT_NE(lnk->sender.exre, nullptr);
            // A result of 1 means the path is taken. The loop below accepts whatever else is
            // returned as left out, without fixing on one value.
            for (const char* path : {"/srv/projects/a.c", "/srv/projects/doc/x.txt"})
                EXPECT_EQ(qv_regex_incex(lnk->sender.incre, lnk->sender.exre, path), 1) << path;
            for (const char* path : {"/srv/projects/a.o", "/srv/projects/b.tmp", "/srv/projects/.git/HEAD"})
                EXPECT_NE(qv_regex_incex(lnk->sender.incre, lnk->sender.exre, path), 1) << path;
        }
        // The fixture's configuration is loaded again on the next pass, so what this pass holds is
        // released first.
        qv_cfg_destroy(&cfg);
    }
}

TEST_F(CfgTest, LocalReceiverGetsFiltersAndFileKey) {
    ASSERT_EQ(qv_cfg_load(&cfg, &configured, fixture("receiver.cfg").c_str()), 0);
    ASSERT_EQ(cfg.numlinks, 1);
    qv_link* lnk = &cfg.link[0];
    EXPECT_EQ(lnk->issender, 0);
    EXPECT_EQ(lnk->isreceiver, 1);
    EXPECT_EQ(cfg.nrecvlinks, 1);
    qv_host_cfg& r = lnk->receiver[0];
    // Two marks the block of this host itself, as it does for the sender in the test above; that
    // is why this receiver gets compiled filters and a file key.
    EXPECT_EQ(r.isreceiver, 2);
    EXPECT_NE(r.incre, nullptr);
    EXPECT_EQ(r.decrypt, 1);
    ASSERT_NE(r.filekey, nullptr);
    // The IV is random, so only its length can be checked: it is kept as text of 32 characters.
    EXPECT_EQ(strlen(r.filekey->iv), 32u) << "no fiv: a random IV";
    // Where this host only receives, the sender-side look-up finds no block.
    qv_link* found_link = nullptr;
    qv_host_cfg* found = nullptr;
    EXPECT_EQ(qv_cfg_find_receiver(&cfg, "inbound", "localhost", &found_link, &found), -1);
    EXPECT_EQ(found_link, lnk);
}

// A link takes the configuration values in force when it is read. With 3 set at the top, link a
// gets 3; the nested element then changes the value to 5, and only link b, which follows it, sees
// that.
TEST_F(CfgTest, LaterConfigElementDoesNotReachEarlierLink) {
    ASSERT_EQ(load_text("<config compression='3'>\n"
                        " <link name='a'><sender hname='localhost'/>"
                        "  <receiver hname='r' storepath='/s' password='p'/></link>\n"
                        " <config compression='5'/>\n"
                        " <link name='b'><sender hname='localhost'/>"
                        "  <receiver hname='r' storepath='/s' password='p'/></link>\n"
                        "</config>"),
              0);
    EXPECT_EQ(link("a")->receiver[0].compression, 3);
    EXPECT_EQ(link("b")->receiver[0].compression, 5);
}

// Each broken file fails the load with its own message; nothing of it is
// reported as loaded.
TEST_F(CfgTest, BadConfigurationsFail) {
    // A receiver with nothing wrong in it, so that a case using it fails for the one fault its
    // name states.
    const std::string ok_rcv = "<receiver hname='r' storepath='/s' password='p'/>";
    struct Case {
        const char* name;
        std::string xml;
        // Compared as a part of the message and not the whole, so the loader may add details such
        // as a position.
        const char* errtext;  // nullptr: not checked
    } cases[] = {
        {"malformed xml", "<config><link name='a'></config>", "mismatched tag"},
        {"unknown element", "<config><bogus a='1'/></config>", "fatal error in xml: unsupported token"},
        {"common element", "<config><common port='1'/></config>", "fatal error in xml: unsupported token"},
        {"unknown config attribute", "<config nonsense='1'/>", "fatal error in xml: unsupported token"},
        {"sender before any link", "<config><sender hname='localhost'/></config>", "No valid links in configuration"},
        {"link name not alphabetic",
         "<config><link name='9to5'><sender hname='localhost'/>" + ok_rcv + "</link></config>", nullptr},
        {"link name with bar", "<config><link name='a|b'><sender hname='localhost'/>" + ok_rcv + "</link></config>",
         nullptr},
        {"receiver name with colon",
         "<config><link name='a'><sender hname='localhost'/><receiver hname='r:1' storepath='/s' password='p'/></link></config>",
         nullptr},
        {"receiver name with control",
         "<config><link name='a'><sender hname='localhost'/><receiver hname='r&#9;1' storepath='/s' password='p'/></link></config>",
         nullptr},
        {"receiver with name attribute",
         "<config><link name='a'><sender hname='localhost'/><receiver name='x' hname='r' storepath='/s' password='p'/></link></config>",
         nullptr},
        {"duplicate receivers",
         "<config><link name='a'><sender hname='localhost'/><receiver hname='hostA' storepath='/s' password='p'/><receiver hname='HOSTA' storepath='/s' password='p'/></link></config>",
         nullptr},
        {"duplicate links",
         "<config><link name='a'><sender hname='localhost'/>" + ok_rcv +
             "</link><link name='A'><sender hname='localhost'/>" + ok_rcv + "</link></config>",
         nullptr},
        {"receiver without password",
         "<config><link name='a'><sender hname='localhost'/><receiver hname='r' storepath='/s'/></link></config>",
         nullptr},
        {"receiver with empty password",
         "<config><link name='a'><sender hname='localhost'/><receiver hname='r' storepath='/s' password=''/></link></config>",
         nullptr},
        {"empty password from the link",
         "<config><link name='a' password=''><sender hname='localhost'/><receiver hname='r' storepath='/s'/></link></config>",
         nullptr},
        {"value longer than any setting",
         "<config><link name='a'><sender hname='localhost' include='" + std::string(QV_CFG_MAX_VALUE + 1, 'x') + "'/>" +
             ok_rcv + "</link></config>",
         "attribute too long"},
        {"element larger than any setting",
         "<config><link name='a'><sender hname='localhost' " +
             [] {
                 // Five values of a fifth of the limit each make the element too large as a whole.
                 // The division may lose up to four characters, but the attribute names, quotes
                 // and spaces add far more than that.
                 std::string a;
                 for (const char* n : {"include", "exclude", "alias", "prefix", "strip"})
                     a += std::string(n) + "='" + std::string(QV_CFG_MAX_ELEMENT / 5, 'x') + "' ";
                 return a;
             }() +
             "/>" + ok_rcv + "</link></config>",
         "attribute too long"},
        {"receiver without storepath",
         "<config><link name='a'><sender hname='localhost'/><receiver hname='r' password='p'/></link></config>",
         nullptr},
        {"link without receiver", "<config><link name='a'><sender hname='localhost'/></link></config>", nullptr},
        {"pre command with dots",
         "<config><link name='a'><sender hname='localhost'/><receiver hname='r' storepath='/s' password='p' pre='run..cmd'/></link></config>",
         nullptr},
        {"encrypt and decrypt",
         "<config><link name='a'><sender hname='localhost'/><receiver hname='r' storepath='/s' password='p' encrypt='Y' decrypt='yes'/></link></config>",
         nullptr},
        {"decrypt without fkey",
         "<config><link name='a'><sender hname='far'/><receiver hname='localhost' storepath='/s' password='p' decrypt='1'/></link></config>",
         nullptr},
        {"decrypt on sender",
         "<config><link name='a'><sender hname='localhost' decrypt='1'/>" + ok_rcv + "</link></config>", nullptr},
        {"replacepath",
         "<config><link name='a' replacepath='/x'><sender hname='localhost'/>" + ok_rcv + "</link></config>", nullptr},
        {"bad include expression",
         "<config><link name='a'><sender hname='localhost' include='(['/>" + ok_rcv + "</link></config>", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_text(c.xml), -1);
        if (c.errtext) {
            // The error text stays readable in cfg after a failed load, until the destroy below.
            // The check has to stop the test on null, since a string cannot be built from a null
            // pointer.
            ASSERT_NE(cfg.errtext, nullptr);
            EXPECT_NE(std::string(cfg.errtext).find(c.errtext), std::string::npos) << cfg.errtext;
        }
        // A failed load still leaves memory and messages in cfg, which must not carry over into
        // the next case.
        qv_cfg_destroy(&cfg);
    }
}

// Names repeated many times fail the load with one line for each repeated
// name, not one for every pair.
TEST_F(CfgTest, RepeatedNamesCostOneLineEach) {
    std::string logfile = base + "/logs/repeated.log";
    QvScopedLogFile to_log(logfile);
    std::string xml = "<config>";
    // Seven hundred equal names form 700 * 699 / 2 = 244650 pairs, so a line for each pair would
    // be impossible to miss. The receivers below repeat the same load inside a single link.
    for (int i = 0; i < 700; ++i)
        xml += "<link name='same'><sender hname='localhost'/><receiver hname='r' storepath='/s' password='p'/></link>";
    xml += "<link name='other'><sender hname='localhost'/>";
    for (int i = 0; i < 700; ++i) xml += "<receiver hname='R' storepath='/s' password='p'/>";
    xml += "</link></config>";
    EXPECT_EQ(load_text(xml), -1);
    qv_log_reset();
    std::string log = qv_test_read_file(logfile);
    // Counts the places where a text occurs by searching again from one character past each match.
    // It reads the log copied into memory, so later output is not seen.
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("link same is duplicated"), 1u);
    EXPECT_EQ(count("Duplicate receiver \"R\""), 1u);
    // The XML is about 105000 characters, which allows a log of roughly 420000. One line for each
    // pair would need several million.
    EXPECT_LT(log.size(), xml.size() * 4) << "the log grew faster than the file";
}

// A refused name fails the load through the error count, but the link keeps its place in the
// array. Code that runs after a failed load must therefore not take numlinks for the number of
// valid links.
TEST_F(CfgTest, RejectedLinkNameStillCounts) {
    EXPECT_EQ(load_text("<config><link name='9to5'/></config>"), -1);
    EXPECT_EQ(cfg.numlinks, 1);
    EXPECT_GT(cfg.nerrors, 0);
}

TEST_F(CfgTest, FilesOfAnySizeAndLeadingLineFeeds) {
    const std::string body =
        "<config><link name='a'><sender hname='localhost'/>"
        "<receiver hname='r' storepath='/s' password='p'/></link></config>";
    // Pad with a comment so the file is exactly two chunks long.
    std::string exact = "<?xml version='1.0'?>\n" + body;
    // The 7 is the length of the comment's own marks, four characters to open and three to close,
    // which brings the total to exactly 16384. With that size the last read ends on a chunk
    // boundary, and the end of the file must still be noticed.
    exact += "<!--" + std::string(16384 - exact.size() - 7, 'x') + "-->";
    ASSERT_EQ(exact.size(), 16384u);
    EXPECT_EQ(load_text(exact), 0);
    // XML allows nothing before its declaration, so the loader has to drop the leading line feeds
    // itself. A file that is empty, or holds nothing but line feeds, has no document left and must
    // fail.
    EXPECT_EQ(load_text("\n\n\n<?xml version='1.0'?>\n" + body), 0);
    EXPECT_EQ(load_text(""), -1);
    EXPECT_EQ(load_text("\n\n"), -1);
}

// A line feed that happens to start a later chunk belongs to the document:
// here it is the only thing between two attributes.
TEST_F(CfgTest, LineFeedAtChunkStartIsKept) {
    std::string head = "<config><link name='a'><sender hname='localhost'/><receiver hname='r' storepath='/s'";
    // The pad is 8192 - head.size() characters long, its marks included. The 8 characters of
    // "<config>" go before it and are cut from head after it, so they cancel out and the line feed
    // lands at index 8192, the first byte of the second chunk.
    std::string pad = "<!--" + std::string(8192 - head.size() - 7, 'x') + "-->";
    std::string xml = "<config>" + pad + head.substr(8) + "\npassword='p'/></link></config>";
    ASSERT_EQ(xml[8192], '\n');
    ASSERT_EQ(load_text(xml), 0);
    ASSERT_EQ(cfg.numlinks, 1);
    // If the line feed were dropped, the password attribute would touch the closing quote of
    // storepath, which is not well-formed XML, and the load would fail.
    EXPECT_STREQ(cfg.link[0].receiver[0].password, "p");
}

// A file that is only being examined must not change what the process does.
TEST_F(CfgTest, ExaminedFileChangesNoProcessValues) {
    const std::string xml =
        "<config cipher='aes-256-cbc' acls='1' winownership='1' controlport='9100' "
        "tmpdir='/elsewhere' journaldir='/jdir'>"
        "<link name='a'><sender hname='localhost'/>"
        "<receiver hname='r' storepath='/s' password='p'/></link></config>";
    // Read beforehand because the check is that the load changes nothing, whatever the values
    // happen to be.
    int acls = qv_get_do_acls();
    int own = qv_get_take_ownership();
    ASSERT_EQ(load_text(xml), 0);
    EXPECT_EQ(qv_crypt_cipher_name(), nullptr);
    EXPECT_EQ(qv_get_do_acls(), acls);
    EXPECT_EQ(qv_get_take_ownership(), own);
    EXPECT_EQ(qv_global_cfg.signature, 0u);
    // The values are still parsed and kept in the examined configuration; only their effect on the
    // process is held back.
    EXPECT_EQ(cfg.controlport, 9100);
    EXPECT_STREQ(cfg.dircfg.tmpdir, "/elsewhere");
    EXPECT_STREQ(cfg.journaldir, "/jdir");

    // Installed, it takes effect.
    qv_test_write_file(etc + "/qvdist.cfg", xml);
    // A null path selects the file installed under etc. The text is the same as before, so the
    // differences that follow come only from how it was loaded.
    ASSERT_EQ(qv_cfg_load(&cfg, &configured, nullptr), 0);
    EXPECT_EQ(configured, 1);
    EXPECT_STREQ(qv_crypt_cipher_name(), "aes-256-cbc");
    EXPECT_EQ(qv_get_do_acls(), 1);
    EXPECT_EQ(qv_get_take_ownership(), 1);
    // These two are process-wide and not part of cfg, so they are put back to what the test found.
    qv_set_do_acls(acls);
    qv_set_take_ownership(own);
}

}  // namespace
