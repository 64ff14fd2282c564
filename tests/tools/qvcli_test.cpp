// The control client helpers against the real engine, and qvexit as a
// user runs it: every link given is logged in for on its own, an error
// reply is a failure, exit statuses are 0 or 1, and a password given with
// -w is neither logged nor left on the command line.
#include <string>
#include <vector>

#include "core/qv_cmdline.h"
#include "tests/engine/engine_env.h"
#include "tools/qvcli.h"

using namespace eng;

namespace {

// Members are built in declaration order, so the site exists before the engine that is bound to
// it. Every test gets its own engine, and opts is filled in only once that engine runs.
class QvcliTest : public ::testing::Test {
  protected:
    Site site{"qvcli"};
    Engine engine{site};
    qvcli_opts opts;

    void SetUp() override {
        site.configure(config_xml({link_xml("a", {"r1"}), link_xml("b", {"r2"})}));
        ASSERT_TRUE(engine.start());
        qvcli_startup("qvtest");
        // The port is asked for after a successful start, so the helpers connect to the engine of
        // this very test.
        opts.port = engine.port();
        opts.password = kSharedPassword;
        opts.password_given = true;
    }
    void TearDown() override {
        engine.qvexit();
        engine.wait();
    }
};

struct Seen {
    std::vector<std::string> targets;
};

// Returning 0 reports success for the target, so a -1 from the walk in the test below cannot come
// from this callback.
int record(qv_conn*, const char* link, const char* receiver, void* arg) {
    static_cast<Seen*>(arg)->targets.push_back(std::string(link) + "|" + receiver);
    return 0;
}

// An unknown link makes the whole walk return -1, yet the known one is still visited: with links a
// and nope, record sees just "a|.*".
TEST_F(QvcliTest, EveryLinkIsLoggedInForOnItsOwn) {
    struct Case {
        const char* name;
        std::vector<std::string> links;
        int want;
        std::vector<std::string> want_targets;
    } cases[] = {
        {"two links", {"a", "b"}, 0, {"a|.*", "b|.*"}},
        {"one link unknown", {"a", "nope"}, -1, {"a|.*"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opts.links = c.links;
        // opts is shared by the cases. Emptying the receivers makes every pass depend on
        // qvcli_defaults for the ".*" that the targets expect.
        opts.receivers.clear();
        qvcli_defaults(&opts);
        Seen seen;
        EXPECT_EQ(qvcli_for_each_target(&opts, record, &seen), c.want);
        EXPECT_EQ(seen.targets, c.want_targets);
    }
}

// The request's result is handed back unchanged, which is how an error reply reaches the return
// value of qvcli_for_each_target.
int fetch_schedule(qv_conn* h, const char* link, const char* receiver, void*) {
    return qvcli_request(h, QV_MSG_SCHED_GET, (std::string(link) + "|" + receiver).c_str());
}

TEST_F(QvcliTest, AnErrorReplyIsAFailure) {
    qvcli_defaults(&opts);
    // Without a schedule file the engine answers with an error.
    EXPECT_EQ(qvcli_for_each_target(&opts, fetch_schedule, nullptr), -1);
    // The engine is not restarted and opts stays the same, so the new file alone turns the -1 into
    // 0.
    qv_test_write_file(site.etc + "/qvscheduler.cfg", "0 * * * * true\n");
    EXPECT_EQ(qvcli_for_each_target(&opts, fetch_schedule, nullptr), 0);
}

TEST_F(QvcliTest, QvexitStatuses) {
    const std::string secret = "never-in-a-log-42";
    const std::string port = std::to_string(engine.port());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int want;
    } cases[] = {
        {"help", {"-h"}, 0},
        {"usage", {"-x"}, 1},
        {"port not a number", {"-p", "ninety"}, 1},
        {"a word after the options", {"-p", port, "now"}, 1},
        {"no engine there", {"-p", std::to_string(e2e::free_port())}, 1},
        {"wrong password", {"-p", port, "-w", secret}, 1},
        {"unknown link", {"-p", port, "-l", "nope"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {e2e::bin("qvexit")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        QvRunResult r = qv_test_run(argv, site.env());
        EXPECT_EQ(r.status, c.want) << r.err;
        EXPECT_EQ(r.out.find(secret), std::string::npos);
        EXPECT_EQ(r.err.find(secret), std::string::npos);
    }
    // This has to come before the qvexit below: it shows that none of the failed calls stopped the
    // engine.
    EXPECT_TRUE(engine.running());
    EXPECT_EQ(engine.log().find(secret), std::string::npos);
    // The password of the password file, and the engine stops.
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

TEST(Qvcli, PasswordLeavesTheCommandLine) {
    const qv_cmdline cl = {"qvtest", QVCLI_OPTIONS, "qvtest", "", "", "", nullptr, 0, 0, 0};
    qvcli_opts o;
    qvcli_startup("qvtest");
    // A writable array is needed because the parser overwrites the password in place; a string
    // literal must not be modified.
    char arg[] = "s3cret-word";
    EXPECT_EQ(qvcli_parse_option(&cl, &o, 'w', arg), 1);
    EXPECT_EQ(o.password, "s3cret-word");
    EXPECT_EQ(std::string(arg).find("s3cret"), std::string::npos);
    EXPECT_EQ(qvcli_parse_option(&cl, &o, 'x', nullptr), 0);
    // The parser ends the process on a bad value, so EXPECT_EXIT runs it in a child. 70000 lies
    // above the limit of 65535.
    EXPECT_EXIT(qvcli_parse_option(&cl, &o, 'p', const_cast<char*>("70000")), ::testing::ExitedWithCode(1),
                "qvtest: bad value '70000' for -p: a whole number from 1 to 65535; see 'qvtest --help'");
}

TEST(Qvcli, PauseWords) {
    EXPECT_EQ(qvcli_parse_pause_word("PAUSE"), 1);
    EXPECT_EQ(qvcli_parse_pause_word("Resume"), 0);
    // The empty pattern matches any message, so just the exit status of 1 is checked here.
    EXPECT_EXIT(qvcli_parse_pause_word("stop"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
