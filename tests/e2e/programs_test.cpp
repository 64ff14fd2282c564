// The receiver's and the sender's command lines, settings and files through
// the real programs: iteration limits, the service build's stop, storepath
// tokens, list files and the status file.
#include <signal.h>

#include "tests/e2e/e2e_env.h"
#include "transport/qv_sockets.h"

using namespace e2e;

namespace {

// Runs the real receiver and sender as separate processes and judges them by exit status, logs,
// status files and what reaches the store. Each test starts with two sites that share link L1,
// with the store under the receiver's base directory. A test may rewrite either configuration,
// then starts a Receiver and points senders at its port. Because every sender run is a new
// process, its site can be reconfigured between runs while one receiver keeps serving.
class ProgramsTest : public ::testing::Test {
  protected:
    Site rsite{"receiver"};
    Site ssite{"sender"};
    std::string store, empty_list;

    void SetUp() override {
        store = rsite.base + "/store";
        make_dirs(store);
        empty_list = ssite.base + "/empty.list";
        qv_test_write_file(empty_list, "");
        rsite.configure(link_xml("L1", store));
        ssite.configure(link_xml("L1", store));
    }
    // An empty list leaves nothing to transfer, so the status reflects the login alone.
    QvRunResult hello(int port) { return send(ssite, port, "L1", {"-i", empty_list}); }
};

TEST_F(ProgramsTest, ListenerEndsAfterItsIterations) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        // Exactly as many connections as should end the listener. With -n 5 and QV_MAX_ITERATIONS
        // 1, a single one must do, or the wait below would not see the listener end.
        int connections;
        // Here and in logs, an empty string is found in any text, so it checks nothing.
        const char* says;
        const char* logs;  // in the listener's own log, after the connections
    } cases[] = {
        {"-n 2", {"-n", "2"}, {}, 2, "Bailing out because the user/sys admin requested param -n", "Run number 2"},
        {"-n 2 serving inline", {"-f", "0", "-n", "2"}, {}, 2, "Bailing out", "Run number 2"},
        {"QV_MAX_ITERATIONS over -n", {"-n", "5"}, {{"QV_MAX_ITERATIONS", "1"}}, 1, "Bailing out", "Run number 1"},
        {"QV_VALGRIND one pass", {"-f", "0"}, {{"QV_VALGRIND", "1"}}, 1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one site, so a "Run number 2" left by an earlier case would otherwise
        // satisfy a later one.
        unlink((rsite.base + "/logs/qv_receiver.log").c_str());
        Receiver r(rsite);
        ASSERT_TRUE(r.start(c.args, c.env));
        // The comparison is exact: the file holds the process id in decimal, without a newline.
        EXPECT_EQ(qv_test_read_file(rsite.base + "/logs/qv_receiver.pid"), std::to_string(r.pid()));
        for (int i = 0; i < c.connections; ++i) EXPECT_EQ(hello(r.port()).status, 0);
        EXPECT_EQ(r.wait(), 0);
        EXPECT_NE(r.output().find(c.says), std::string::npos) << r.output();
        EXPECT_NE(rsite.log("qv_receiver.log").find(c.logs), std::string::npos);
    }
}

TEST_F(ProgramsTest, ServiceBuildStopsOnSigterm) {
    Receiver r(rsite);
    ASSERT_TRUE(r.start({}, {}, "qvrcvrsvc"));
    // Connections go to qv_receiver children as in the console build.
    EXPECT_EQ(hello(r.port()).status, 0);
    // Status 0 asks for an orderly exit on the signal, not death by it.
    EXPECT_EQ(r.signal_and_wait(SIGTERM), 0);
}

// A receiver that cannot start ends with status 1 and says why in one line
// on standard error: the port and the system's reason, the configuration
// file and line.
TEST_F(ProgramsTest, ReceiverThatCannotStartSaysWhy) {
    int taken_port = free_port();
    // This socket stays open until after the loop, so that no receiver started in between can bind
    // the port.
    int taken = qv_tcp_server(taken_port);
    ASSERT_GE(taken, 0);
    struct Case {
        const char* name;
        const char* program;
        std::string config;
        std::string err;  // in the one line
    } cases[] = {
        {"data port taken", "qv_receiver", link_xml("L1", store),
         "qv_receiver: cannot listen on port " + std::to_string(taken_port) +
             " (QV_DISTRIBUTION_PORT): Address already in use\n"},
        {"data port taken, service build", "qvrcvrsvc", link_xml("L1", store),
         "qv_receiver: cannot listen on port " + std::to_string(taken_port)},
        {"configuration that does not parse", "qv_receiver", "<config>\n<link name='L1'>\n</config>\n",
         "/etc/qvdist.cfg line 3: mismatched tag\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rsite.configure(c.config);
        std::map<std::string, std::string> env = rsite.env();
        env["QV_DISTRIBUTION_PORT"] = std::to_string(taken_port);
        env["QV_SERVICE_EXIT_DELAY"] = "0";
        env["NOTIFY_SOCKET"] = "";
        // A receiver that did start would keep running; timeout ends it after 60 seconds with a
        // status other than 1, so the case fails instead of hanging.
        QvRunResult r = qv_test_run({"/usr/bin/timeout", "60", bin(c.program)}, env);
        EXPECT_EQ(r.status, 1) << r.err;
        // The prefix is qv_receiver for the service build as well, whichever program was run.
        EXPECT_EQ(r.err.rfind("qv_receiver: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    close(taken);
}

TEST_F(ProgramsTest, StorepathTokensAndRefusedStorepaths) {
    struct Case {
        const char* name;
        std::string storepath;
        bool accepted;
        std::string made;  // directory the connection creates
    } cases[] = {
        {"link and address tokens", store + "/%link%/%ip%", true, store + "/L_1/127_0_0_1"},
        {"relative path", "relative/dir", false, ""},
        {"dot-dot component", store + "/%link%/../x", false, ""},
        {"unknown token", store + "/%nothing%", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rsite.configure(link_xml("L.1", c.storepath));
        // The sender's own copy has a plain storepath in every case, so a refusal can only stem
        // from the receiver's configuration.
        ssite.configure(link_xml("L.1", store));
        Receiver r(rsite);
        ASSERT_TRUE(r.start({}, {{"QV_CREATE_STOREPATH", "1"}}));
        QvRunResult run = send(ssite, r.port(), "L.1", {"-i", empty_list});
        std::string log = ssite.log("qv_sender_L.1_127.0.0.1.log");
        if (c.accepted) {
            EXPECT_EQ(run.status, 0) << log;
            // The receiver makes the directory in its own process, so the test polls for it
            // instead of looking once.
            EXPECT_TRUE(eventually([&] { return exists(c.made); }));
        } else {
            EXPECT_EQ(run.status, 1);
            // The refusal is looked for in the sender's log: the receiver's reason has to travel
            // back to the host that asked.
            EXPECT_NE(log.find("Invalid storepath"), std::string::npos) << log;
        }
    }
}

TEST_F(ProgramsTest, ListFilesAndTheStatusFile) {
    Receiver r(rsite);
    ASSERT_TRUE(r.start());
    const std::string list = ssite.base + "/in.list";
    const std::string status = ssite.base + "/out.status";
    struct Case {
        const char* name;
        std::string list_text;
        std::vector<std::string> extra;
        std::string sender_attrs;  // of the sender's receiver block
        int want_status;
        // Searched for in the sender's log and standard error together; empty matches anything.
        const char* want_log;
        // The exact content wanted, or "-" when the file must not exist at all.
        std::string want_status_file;
    } cases[] = {
        {"four fields", "0|a|b|c\n", {}, "", 1, "has an invalid number of parameters", ""},
        {"operation not a number", "copy|a\n", {}, "", 1, "has an invalid number of parameters", ""},
        {"more entries than rowsize",
         "/x1\n/x2\n/x3\n",
         {},
         "rowsize='2'",
         1,
         "You need to limit the number of entries in a file to: 2",
         ""},
        {"-n together with -i", "", {"-n", ssite.base}, "", 1, "options -n and -i can't be used together!", "-"},
        {"empty list", "", {}, "", 0, "", ""},
        {"vanished file",
         "/no/such/file\n",
         {},
         "",
         0,
         "",
         "    0|     0|   1|                   0|                   0|0|/no/such/file\n"},
        {"a bad line after good ones", "/x1\n0|a|b|c\n/x3\n", {}, "", 1, "Bad line 2 in", ""},
        {"a bad line past the batch",
         "/x1\n/x2\n0|a|b|c\n",
         {},
         "rowsize='2'",
         1,
         "You need to limit the number of entries in a file to: 2",
         ""},
        {"a bad line within the batch", "/x1\n0|a|b|c\n/x3\n", {}, "rowsize='2'", 1, "Bad line 2 in", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ssite.configure(link_xml("L1", store, c.sender_attrs));
        qv_test_write_file(list, c.list_text);
        // Without this, the file of the previous case could pass for one written by this run,
        // above all where none may exist.
        unlink(status.c_str());
        std::vector<std::string> args = {"-i", list, "-s", status};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        QvRunResult run = send(ssite, r.port(), "L1", args);
        EXPECT_EQ(run.status, c.want_status);
        // Usage errors are told on standard error, before the log is opened.
        std::string log = ssite.log("qv_sender_L1_127.0.0.1.log") + run.err;
        EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
        if (c.want_status_file == "-")
            EXPECT_FALSE(exists(status));
        else
            EXPECT_EQ(qv_test_read_file(status), c.want_status_file);
        // No case may store anything, not even those that end with status 0.
        EXPECT_TRUE(tree(store).empty());
    }
}

// The sender's pre command runs after the list was read and before the
// transfer, and may change the files: a file missing when the list was
// read stays skipped even if the command makes it, and one the command
// removes is not sent. Without a pre command, one look at each name does.
TEST_F(ProgramsTest, PreCommandSeesTheListAsReadAndTheTransferWhatItLeft) {
    Receiver r(rsite);
    ASSERT_TRUE(r.start());
    const std::string src = ssite.base + "/src";
    make_dirs(src);
    const std::string list = ssite.base + "/pre.list", status = ssite.base + "/pre.status";
    qv_test_write_file(list, src + "/removed\n" + src + "/made\n" + src + "/kept\n");
    const std::string postpre = ssite.base + "/postpre";
    make_dirs(postpre);
    // The script swaps the two files between the reading of the list and the transfer: "removed"
    // was there and goes, "made" was missing and appears.
    qv_test_write_file(postpre + "/prep.sh", "#!/bin/sh\nrm -f '" + src + "/removed'\necho made >'" + src + "/made'\n");
    chmod((postpre + "/prep.sh").c_str(), 0700);
    // Both rounds want the same outcome, reached differently: with the command, "removed"
    // disappears after the list was read; without it, the test deletes the file beforehand.
    for (bool with_pre : {true, false}) {
        SCOPED_TRACE(with_pre ? "with a pre command" : "without one");
        // Written anew in each round, because the first round's command deleted one of them. Each
        // file holds its own name, so "kept" is 4 bytes long.
        for (const char* name : {"removed", "kept"}) qv_test_write_file(src + "/" + name, name);
        unlink((src + "/made").c_str());
        if (!with_pre) unlink((src + "/removed").c_str());
        // A stored file lies at its full source path below the store. Clearing all three ensures
        // that what is found afterwards came from this round.
        for (const char* name : {"removed", "made", "kept"}) unlink((store + src + "/" + name).c_str());
        ssite.configure(link_xml("L1", store, "", kLinkPassword, with_pre ? "pre='prep.sh' prewait='1'" : ""));
        QvRunResult run = send(ssite, r.port(), "L1", {"-i", list, "-s", status});
        EXPECT_EQ(run.status, 0);
        const std::string text = qv_test_read_file(status);
        // Both names must be listed as skipped, with a 1 and zero sizes. Only the end of the line
        // is matched, which leaves its first fields open.
        for (const char* name : {"removed", "made"})
            EXPECT_NE(text.find("|   1|                   0|                   0|0|" + src + "/" + name + "\n"),
                      std::string::npos)
                << name << " in\n"
                << text;
        // Only "kept" can give this line: its 4 bytes appear in both size fields after a 0.
        // "removed" would have 7 bytes, and "made" 5 with the newline from echo.
        EXPECT_NE(text.find("|   0|                   4|                   4|"), std::string::npos) << text;
        EXPECT_TRUE(exists(store + src + "/kept"));
        EXPECT_FALSE(exists(store + src + "/removed"));
        EXPECT_FALSE(exists(store + src + "/made"));
    }
}

// The exit status tells the kinds of failure apart: 255 when no connection came about, 1 for a
// wrong command line, 5 when there is no base directory.
TEST_F(ProgramsTest, FailuresNeverExitWithSuccess) {
    // Nobody listens on the port: the connection fails.
    QvRunResult run = send(ssite, free_port(), "L1", {"-i", empty_list});
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(ssite.log("qv_sender_L1_127.0.0.1.log").find("Failed to connect"), std::string::npos);
    // No link given, and an option that does not exist.
    EXPECT_EQ(qv_test_run({bin("qv_sender"), "-t", "-i", empty_list}, ssite.env()).status, 1);
    EXPECT_EQ(qv_test_run({bin("qv_sender"), "-Q"}, ssite.env()).status, 1);
    EXPECT_EQ(qv_test_run({bin("qv_receiver"), "-Q"}, rsite.env()).status, 1);
    // No base directory at all.
    EXPECT_EQ(qv_test_run({bin("qv_sender"), "-l", "L1"}, {{"QV_BASE_DIR", ""}}).status, 5);
    EXPECT_EQ(qv_test_run({bin("qv_receiver")}, {{"QV_BASE_DIR", ""}}).status, 5);
}

TEST_F(ProgramsTest, WalkedListIsMadeNewAndRemoved) {
    Receiver r(rsite);
    ASSERT_TRUE(r.start());
    std::string src = ssite.base + "/src";
    // The file sits one level down, so the walk has to descend to find it.
    make_dirs(src + "/sub");
    qv_test_write_file(src + "/sub/f", "x");
    send(ssite, r.port(), "L1", {"-n", src});
    std::vector<std::string> tmp = tree(ssite.base + "/tmp");
    // Only names with the walked list's prefix count; other files may remain in tmp.
    EXPECT_TRUE(std::none_of(tmp.begin(), tmp.end(),
                             [](const std::string& n) { return n.find("tmp_qv_sender_") != std::string::npos; }));
}

}  // namespace
