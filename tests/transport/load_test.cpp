/*
 * Checks how a configuration is found, parsed and related to this host, and what it leaves in the
 * log. Most tests write a small XML file, load it into the fixture's structure and look at the
 * links that were kept and the roles they got. The fixture releases both that structure and the
 * global configuration after each test. The last tests cover table names, command checks and the
 * secrecy of passwords and keys.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/qv_digest.h"
#include "core/qv_log.h"
#include "tests/transport/transport_test_env.h"
#include "transport/qvxcfg.h"

namespace {

// The placeholders are filled in the order link, sender, receiver.
const char* kLinkTemplate =
    "<config><link name='%s'><sender hname='%s'/>"
    "<receiver hname='%s' storepath='/s' password='p'/></link></config>";

// The result is cut at 511 characters, so the names passed in must stay short for the XML to
// remain whole.
std::string one_link(const char* link, const char* sender, const char* receiver) {
    char buf[512];
    snprintf(buf, sizeof buf, kLinkTemplate, link, sender, receiver);
    return buf;
}

class LoadTest : public qvtest::BaseDirTest {
  protected:
    qv_config cfg{};
    // Starts at a value that no test expects, so a load that fails to set it is noticed.
    int configured = -1;

    void TearDown() override {
        qv_cfg_destroy(&cfg);
        qv_cfg_destroy(&qv_global_cfg);
        BaseDirTest::TearDown();
    }
    // Writes the default configuration file, the one read when neither an argument nor the
    // environment names another.
    void install(const std::string& xml) { qv_test_write_file(etc + "/qvdist.cfg", xml); }
};

TEST_F(LoadTest, WhichFileIsRead) {
    std::string named = base + "/named.cfg";
    std::string env_file = base + "/env.cfg";
    qv_test_write_file(named, one_link("fromarg", "localhost", "r"));
    qv_test_write_file(env_file, one_link("fromenv", "localhost", "r"));
    // All three files exist at once and differ in their link name, so the name found after loading
    // tells which file was read.
    install(one_link("fromdefault", "localhost", "r"));

    struct Case {
        const char* name;
        const char* env;
        const char* path;
        const char* want_link;
        int want_configured;
    } cases[] = {
        {"default file", nullptr, nullptr, "fromdefault", 1},
        {"QV_XML_CFG", env_file.c_str(), nullptr, "fromenv", 1},
        {"empty QV_XML_CFG", "", nullptr, "fromdefault", 1},
        {"path argument wins", env_file.c_str(), named.c_str(), "fromarg", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round only, so a case does not inherit the variable from the one before. A
        // null value stands for no variable, which the empty string must equal in effect.
        QvScopedEnv env("QV_XML_CFG", c.env);
        ASSERT_EQ(qv_cfg_load(&cfg, &configured, c.path), 0);
        // The flag is 0 for a file passed as an argument even though it loads; it is 1 for a file
        // found through the environment or the default place.
        EXPECT_EQ(configured, c.want_configured);
        // The same structure is loaded again in each round without being destroyed, so a count of
        // 1 also shows that a load replaces the old links instead of adding to them.
        ASSERT_EQ(cfg.numlinks, 1);
        EXPECT_STREQ(cfg.link[0].name, c.want_link);
    }
}

TEST_F(LoadTest, MissingAndBrokenFiles) {
    EXPECT_EQ(qv_cfg_load(&cfg, &configured, nullptr), -1);
    EXPECT_EQ(configured, 0);
    // A host that keeps retrying does not fail differently.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(qv_cfg_load(&cfg, &configured, nullptr), -1);

    install("<config><link");
    EXPECT_EQ(qv_cfg_load(&cfg, &configured, nullptr), -1);
    // Both failures return -1, and the flag tells them apart: 0 when there was no file, 1 when
    // there was one that could not be parsed.
    EXPECT_EQ(configured, 1);
}

TEST_F(LoadTest, RolesFromEveryNameOfThisHost) {
    char host[256] = {0};
    // One byte is held back so that the zeroed buffer stays terminated even for a name that fills
    // it.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    setenv("HOSTNAME", "alpha.test", 1);
    setenv("COMPUTERNAME", "beta.test", 1);
    // Each case gives one link and the roles expected from its two ends. ALPHA.test against
    // alpha.test shows that case is ignored, and a link with both ends here counts once but in
    // both roles. A link between two other hosts is dropped, yet the load succeeds.
    struct Case {
        const char* name;
        const char* sender;
        const char* receiver;
        int numlinks;
        int sends;
        int receives;
    } cases[] = {
        {"sender is localhost", "localhost", "far.test", 1, 1, 0},
        {"sender is loopback address", "127.0.0.1", "far.test", 1, 1, 0},
        {"receiver by HOSTNAME", "far.test", "ALPHA.test", 1, 0, 1},
        {"receiver by COMPUTERNAME", "far.test", "beta.test", 1, 0, 1},
        {"receiver by host name", "far.test", host, 1, 0, 1},
        {"both ends here", "localhost", "alpha.test", 1, 1, 1},
        {"not this host", "far.test", "other.test", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = base + "/roles.cfg";
        qv_test_write_file(path, one_link("lnk", c.sender, c.receiver));
        ASSERT_EQ(qv_cfg_load(&cfg, &configured, path.c_str()), 0);
        EXPECT_EQ(cfg.numlinks, c.numlinks);
        EXPECT_EQ(cfg.nsendlinks, c.sends);
        EXPECT_EQ(cfg.nrecvlinks, c.receives);
        // With no link kept there is no first entry to look at.
        if (c.numlinks) {
            EXPECT_EQ(cfg.link[0].issender, c.sends);
            EXPECT_EQ(cfg.link[0].isreceiver, c.receives);
        }
    }
    // The last case kept no links, so these answers come from the names of the host and not from
    // the link table.
    EXPECT_EQ(qv_cfg_is_local_or_any(&cfg, "*"), 1);
    EXPECT_EQ(qv_cfg_is_local_or_any(&cfg, "BETA.TEST"), 1);
    EXPECT_EQ(qv_cfg_is_local_or_any(&cfg, nullptr), 0);
    EXPECT_EQ(qv_cfg_is_local_name(&cfg, "far.test"), 0);
}

TEST_F(LoadTest, TableNamesAndCommandChecks) {
    // Names stay as they are, so that "a.b" and "a-b" never share a table.
    char* t = qv_cfg_table_name("a.b", "c-d@e");
    EXPECT_STREQ(t, "qv_a.b_c-d@e");
    free(t);
    // Null means that no command is set and passes, but an empty string is refused. So are two
    // dots in a row, semicolons, commas, spaces and tabs, while a plain absolute path is accepted.
    struct Case {
        const char* cmd;
        int rc;
    } cases[] = {{nullptr, 0}, {"", -1},     {"run..cmd", -1}, {"a;b", -1},
                 {"a b", -1},  {"a\tb", -1}, {"a,b", -1},      {"/opt/qv/post.sh", 0}};
    for (const Case& c : cases) EXPECT_EQ(qv_check_prepost_cmd(c.cmd), c.rc) << (c.cmd ? c.cmd : "null");
}

// Passwords, keys and IVs stay out of the log, also where a bad value of
// theirs is reported and in the dump.
TEST_F(LoadTest, NoSecretInAnyLogLine) {
    std::string logfile = base + "/logs/secrets.log";
    QvScopedLogFile to_log(logfile);
    qv_log_set_level("*");
    // Each value is distinctive, so finding one in the log can only mean that it leaked.
    const char* secrets[] = {"Pw-Secret-1",   "KeyTextLongerThan16", "IvTextLongerThan16x",
                             "FileKeySecret", "FileIvSecret",        "Misspelt-Secret"};
    std::string xml = std::string("<config><link name='a' password='") + secrets[0] +
                      "'><sender hname='localhost' fkey='" + secrets[3] +
                      "'/><receiver hname='r' storepath='/s' fiv='" + secrets[4] +
                      "' fkey='x'/><receiver hname='r2' storepath='/s' key='" + secrets[1] + "' iv='" + secrets[2] +
                      "'/></link></config>";
    std::string path = base + "/secret.cfg";
    qv_test_write_file(path, xml);
    // This load has to fail, which exercises the error messages while secrets are in the
    // attributes. The dump after it must cope with what a failed load leaves.
    EXPECT_EQ(qv_cfg_load(&cfg, &configured, path.c_str()), -1);
    qv_cfg_dump(&cfg);
    qv_test_write_file(path, std::string("<config><link name='a' password='") + secrets[0] +
                                 "'><sender hname='localhost' fkey='" + secrets[3] +
                                 "'/><receiver hname='r' storepath='/s'/></link></config>");
    // The second text is accepted, so the dump now has a real link with secrets to print.
    ASSERT_EQ(qv_cfg_load(&cfg, &configured, path.c_str()), 0);
    qv_cfg_dump(&cfg);
    qv_host_cfg_set(&cfg.link[0].receiver[0], "passwd", secrets[0]);
    // A misspelt field name takes the path for unknown settings, where a message might easily
    // quote the value.
    qv_host_cfg_set(&cfg.link[0].receiver[0], "pasword", secrets[5]);
    qv_log_set_level(nullptr);
    qv_log_reset();

    std::string log = qv_test_read_file(logfile);
    // Guards the checks below, which an empty log would also pass.
    EXPECT_NE(log.find("lnk sender"), std::string::npos) << "the dump was written";
    for (const char* s : secrets) {
        EXPECT_EQ(log.find(s), std::string::npos) << s;
        // The digest must stay out as well, since it is the MD5 of a key text that serves as the
        // key.
        char* hex = qv_md5_hex(s);
        EXPECT_EQ(log.find(hex), std::string::npos) << "digest of " << s;
        free(hex);
    }
}

}  // namespace
