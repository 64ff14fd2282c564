// The small tools: abspath, liststat, qvversion, qvresolve, qvm, qvverify,
// qvtestp and the two launchers, run as programs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tools/tools_env.h"

using namespace tools;

namespace {

// Each test builds an Install, a base directory of its own, writes the input files there, runs a
// built program as a child process and checks its exit status and the text it put on the two
// output streams. Most tests walk a table of cases in one Install, with SCOPED_TRACE naming the
// case that failed. The two launcher tests put a script named xdg-open first on PATH; it appends
// its arguments to a log, which is removed before each run. The qvgui cases depend on their order,
// since the qvweb that the first one starts has to serve the later ones. Where a port must be
// taken, the test holds a listening socket on it until the child has ended.
TEST(Utilities, AbspathIsLexicalAndUnlimited) {
    Install in("abspath");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // This makes 602 characters, and each component of 300 is longer than the 255 that usual file
    // systems allow for a name. Such a path cannot exist there, so the expected result can only
    // come from working on the text: "/../c" drops the b component and leaves the a component
    // followed by "/c".
    std::string deep = "/" + std::string(300, 'a') + "/" + std::string(300, 'b');
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"."}, 0, std::string(cwd) + "\n"},
        {{"/x/./y/../z//w"}, 0, "/x/z/w\n"},
        {{"/.."}, 0, "/\n"},
        // Neither a path longer than 260 characters nor a missing one stops it.
        {{deep + "/../c"}, 0, "/" + std::string(300, 'a') + "/c\n"},
        {{}, 1, ""},
    };
    for (const Case& c : cases) {
        // The last case has no args[0] to be named by.
        SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
        QvRunResult r = run(in, "abspath", c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

// Three lists go in: list1 with a file of 5 bytes, a blank line and a missing path, a list that
// does not exist, and list2 with a very long path to a file of 3 bytes. Neither the missing path
// nor the missing list changes the exit status, and list2 is still read after the list that could
// not be opened.
TEST(Utilities, ListstatShowsModeOwnerAndTotals) {
    Install in("liststat");
    std::string file = in.path("f600");
    in.write("f600", "12345", 0600);
    // A name longer than the old 2047-character line limit.
    std::string longdir = in.path(std::string(250, 'd'));
    // Ten components of 250 characters, each short enough to be a legal name, come to 2510
    // characters with their slashes, before the base and "/x" are added. That passes 2047 and
    // still leaves room below the Linux path limit of 4096.
    std::string longname = longdir;
    for (int i = 0; i < 9; ++i) longname += "/" + std::string(250, 'd');
    make_dirs(longname);
    longname += "/x";
    qv_test_write_file(longname, "abc");
    in.write("list1", file + "\n\n" + in.path("missing") + "\n");
    in.write("list2", longname + "\n");
    QvRunResult r = run(in, "liststat", {in.path("list1"), in.path("nolist"), in.path("list2")});
    EXPECT_EQ(r.status, 0);
    char owner[32];
    // The mode is the whole st_mode in octal: 0100000 for a regular file plus 0600. The owner is
    // the numeric user id, in octal as well, so user 1000 is expected as 01750.
    snprintf(owner, sizeof owner, "|0100600|0%o | ", (unsigned)getuid());
    // Searching backwards from position 0 can match only at the start, so the row of f600 has to
    // be the very first output.
    EXPECT_EQ(r.out.rfind("           5 |", 0), 0u) << r.out;
    EXPECT_TRUE(has(r.out, owner + file + "\n")) << r.out;
    // The number in brackets is the errno, and 2 is ENOENT.
    EXPECT_TRUE(has(r.out, "ACESS ERR(2)| " + in.path("missing") + "\n")) << r.out;
    EXPECT_TRUE(has(r.out, "| " + longname + "\n")) << r.out;
    char totals[256];
    // The sums are 5 + 3 = 8 bytes in 2 files, 1 path that could not be reached and 3 in all. The
    // blank line in list1 and the missing list count nowhere.
    snprintf(totals, sizeof totals,
             "\nTotal files verified:              %8ld  Total size: %20.0lf Bytes \n"
             "Total files that could not access: %8ld\nTotal files:                       %8ld\n",
             2L, 8.0, 1L, 3L);
    EXPECT_TRUE(has(r.out, totals)) << r.out;
    EXPECT_TRUE(has(r.err, in.path("nolist"))) << r.err;
}

TEST(Utilities, VersionAndResolve) {
    Install in("resolve");
    QvRunResult v = run(in, "qvversion", {});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "4_0_1_E\n");

    QvRunResult r = run(in, "qvresolve", {"localhost", "3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("max=3\n", 0), 0u) << r.out;
    size_t blocks = 0;
    // The search leaves p on the match it found, and ++p moves past it; without that step the same
    // match would be found again without end.
    for (size_t p = 0; (p = r.out.find("hostname  or IP = ", p)) != std::string::npos; ++p) ++blocks;
    EXPECT_EQ(blocks, 3u) << r.out;
    EXPECT_TRUE(has(r.out, "\tIP    #0: 127.0.0.1\n")) << r.out;

    QvRunResult usage = run(in, "qvresolve", {});
    EXPECT_EQ(usage.status, 1);
    EXPECT_TRUE(has(usage.err, "qvresolve: missing a host name; see 'qvresolve --help'")) << usage.err;
}

TEST(Utilities, QvmDigestsFilesAndFailsOnMissingOnes) {
    Install in("qvm");
    in.write("data", "hello\n");
    in.write("empty", "");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        // Pieces that standard output must hold, in whatever order. An empty list is a demand of
        // its own: nothing may be printed, which the loop over the pieces could not check.
        std::vector<std::string> out;
    } cases[] = {
        {"a file", {in.path("data")}, 0, {"B| ", "MD5: b1946ac92492d2347c6235b4d2611184  | " + in.path("data")}},
        // Empty, or read faster than the clock ticks: no rate, never a division by zero.
        {"an empty file", {in.path("empty")}, 0, {"             -1 KBPS| MD5: d41d8cd98f00b204e9800998ecf8427e"}},
        {"a directory says nothing", {in.base}, 0, {}},
        {"a missing file fails", {in.path("data"), in.path("gone")}, 1, {"MD5: b1946ac9"}},
        {"no argument", {}, 1, {}},
    };
    // In the case of the missing file the digest of the file before it is still expected, so the
    // failure shows in the status and does not suppress what could be read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvRunResult r = run(in, "qvm", c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const auto& piece : c.out) EXPECT_TRUE(has(r.out, piece)) << r.out;
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(Utilities, QvverifyExitsWithTheLoadsResult) {
    Install in("verify");
    in.write("good.cfg", e2e::link_xml("L1", in.path("store")));
    in.write("bad.cfg", "<config><link name='L1'><sender hname='localhost'/>");
    struct Case {
        const char* file;
        int status;
        const char* says;
    } cases[] = {
        {"good.cfg", 0, "Your configuration may be ok, it had 0 error"},
        {"bad.cfg", 1, "Found some errors while verifying"},
        {"none.cfg", 1, "Found some errors while verifying"},
        {"attribute.cfg", 1, "Found some errors while verifying"},
        {"transport.cfg", 1, "Found some errors while verifying"},
    };
    // The first error, and where it is, on a line of its own.
    const std::map<std::string, std::string> first = {
        {"bad.cfg", "bad.cfg line 1: no element found\n"},
        {"none.cfg", "none.cfg: No such file or directory\n"},
        {"attribute.cfg", "attribute.cfg line 2: unknown attribute host in <receiver>\n"},
        {"transport.cfg", "transport.cfg line 1: bad value of transport='tls1.2' in <receiver>\n"},
    };
    in.write("attribute.cfg",
             "<config><link name='L1'><sender hname='localhost'/>\n<receiver host='r'/></link></config>\n");
    in.write("transport.cfg", e2e::link_xml("L1", in.path("store"), "transport='tls1.2'"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        QvRunResult r = run(in, "qvverify", {in.path(c.file)});
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(has(r.out, c.says)) << r.out;
        // The case good.cfg has no first error and no entry in the map, where at() would throw.
        if (first.count(c.file)) {
            // The messages in the map begin with the bare file name, so the directory is cut from
            // the path, up to and including its last slash, and put in front of them.
            EXPECT_TRUE(has(
                r.out, "The first: " + in.path(c.file).substr(0, in.path(c.file).rfind('/') + 1) + first.at(c.file)))
                << r.out;
        }
    }
    // The installed configuration by default.
    in.write("etc/qvdist.cfg", e2e::link_xml("L1", in.path("store")));
    EXPECT_EQ(run(in, "qvverify", {}).status, 0);
}

// Secrets that key TLS and are short enough to guess from one recorded
// connection are named, without their text, and change no exit status.
TEST(Utilities, QvverifyWarnsOfShortSecrets) {
    Install in("verify-secrets");
    // The cases lie on both sides of the limit without fixing it: passwords of 5, 9 and 15
    // characters are warned of, those of 30 and 32 are not.
    struct Case {
        const char* name;
        const char* link_password;
        const char* control_password;
        std::vector<std::string> warned;
    } cases[] = {
        {"both long", "a-link-password-of-32-characters", "a-control-password-long-enough", {}},
        {"link short",
         "tiny-link",
         "a-control-password-long-enough",
         {"The password of receiver 127.0.0.1 in link L1 has 9 characters"}},
        {"both short",
         "fifteen-chars-x",
         "Zq7k5",
         {"The password of receiver 127.0.0.1 in link L1 has 15 characters",
          "The control password (etc/qvpasswd) has 5 characters"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are written anew for each case, so nothing of the previous passwords remains
        // in the shared installation.
        in.write("etc/qvdist.cfg", e2e::link_xml("L1", in.path("store"), "", c.link_password));
        in.write("etc/qvpasswd", std::string("*:") + c.control_password + "\n");
        QvRunResult r = run(in, "qvverify", {});
        EXPECT_EQ(r.status, 0) << r.out;
        for (const std::string& w : c.warned) EXPECT_TRUE(has(r.out, w)) << r.out;
        // The comparison works in both directions: a warning must appear when one is expected, and
        // the case with two long passwords fails on any such warning.
        EXPECT_EQ(has(r.out, "can be guessed from one recorded connection"), !c.warned.empty()) << r.out;
        // A new test password must be a text that the report would not contain anyway, for example
        // in a path, or this check fails without a leak.
        EXPECT_FALSE(has(r.out, c.link_password)) << r.out;
        EXPECT_FALSE(has(r.out, c.control_password)) << r.out;
    }
}

TEST(Utilities, QvtestpReportsATakenPortAndWritesNoPidFile) {
    Install in("testp");
    // The address stays zero apart from its family, so bind takes every interface and a port of
    // the kernel's choice, which getsockname then tells. SOCK_CLOEXEC keeps the child from
    // inheriting the socket.
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t len = sizeof a;
    getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    const int taken = ntohs(a.sin_port);
    const int free = e2e::free_port();
    // With /dev/null as its input the program meets end of file at its "Continue ?" prompt and
    // cannot wait for an answer. The redirection needs a shell, so the test calls qv_test_run
    // itself.
    std::string cmd = bin("qvtestp") + " < /dev/null";
    auto env = in.env();
    env["QV_COLLECTOR_PORT"] = std::to_string(taken);
    env["QV_DISTRIBUTION_PORT"] = std::to_string(free);
    QvRunResult r = qv_test_run({"/bin/sh", "-c", cmd}, env);
    // The socket may be closed only now, as the port has to stay taken for the whole run.
    close(held);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "Continue ? ")) << r.out;
    EXPECT_TRUE(has(r.err, "Could not start TCP server for management commands(qvdist): ")) << r.err;
    EXPECT_TRUE(has(r.err, "Receiver port was " + std::to_string(taken) + "\n")) << r.err;
    // The second port was free, so only the failure of the first one may be reported.
    EXPECT_FALSE(has(r.err, "Could not start TCP for receiving data")) << r.err;
    EXPECT_FALSE(e2e::exists(in.path("logs/qvdist.pid")));
    EXPECT_FALSE(e2e::exists(in.path("logs/qvtestp.pid")));
}

// The launchers hand their document to xdg-open (qvgui's below); a stand-in records what
// it was given and answers with the status in $OPENER_STATUS.
TEST(Utilities, LaunchersOpenThroughTheDesktopAndReportFailures) {
    Install in("launch");
    make_dirs(in.path("opener"));
    // The script prints each argument on a line of its own. "my document" on one line therefore
    // proves that the two words came as one argument; passed apart, they would give two lines.
    in.write("opener/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$OPENER_LOG\"\nexit ${OPENER_STATUS:-0}\n",
             0755);
    const std::string log = in.path("opener.log");
    // The directory of the script comes first in PATH, so it is found before an installed
    // xdg-open. The variables that run() adds do not replace those set here.
    auto env = [&](const char* status) {
        return std::map<std::string, std::string>{
            {"PATH", in.path("opener") + ":/usr/bin:/bin"}, {"OPENER_LOG", log}, {"OPENER_STATUS", status}};
    };
    struct Case {
        const char* name;
        std::string tool;
        std::vector<std::string> args;
        const char* opener_status;
        bool make_lib;
        int status;
        std::string opened;  // what the opener was given, "" when not run
        std::string says;    // on standard error
    } cases[] = {
        {"qvexec joins its words", "qvexec", {"my", "document"}, "0", false, 0, "my document\n", ""},
        {"qvexec refused",
         "qvexec",
         {"nothing.txt"},
         "3",
         false,
         1,
         "nothing.txt\n",
         "nothing.txt: Failed to execute: nothing.txt\nReturned 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script appends to its log, so the lines of the previous case have to go first.
        unlink(log.c_str());
        if (c.make_lib) make_dirs(in.path("lib"));
        QvRunResult r = run(in, c.tool, c.args, env(c.opener_status));
        // The opener's status of 3 is found only in the message, while the tool itself ends with
        // 1.
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(qv_test_read_file(log), c.opened);
        if (!c.says.empty()) {
            EXPECT_TRUE(has(r.err, c.says)) << r.err;
            // The failure has to be in the tool's log in the installation as well as on standard
            // error.
            EXPECT_TRUE(has(qv_test_read_file(in.path("logs/" + c.tool + ".log")), c.says));
        }
    }
}

// qvgui opens the live page: it starts qvweb where none answers, uses the
// one that runs otherwise, and says so when the opener or qvweb fails.
TEST(Utilities, QvguiOpensTheLivePageStartingQvwebWhenNeeded) {
    Install in("gui");
    make_dirs(in.path("opener"));
    in.write("opener/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$OPENER_LOG\"\nexit ${OPENER_STATUS:-0}\n",
             0755);
    const std::string log = in.path("opener.log");
    int port = e2e::free_port();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    // The port is captured by reference, so the environment follows when the test later moves to
    // another port.
    auto env = [&](const char* status) {
        return std::map<std::string, std::string>{{"PATH", in.path("opener") + ":/usr/bin:/bin"},
                                                  {"OPENER_LOG", log},
                                                  {"OPENER_STATUS", status},
                                                  {"QV_WEB_PORT", std::to_string(port)},
                                                  {"QV_COLLECTOR_PORT", std::to_string(e2e::free_port())}};
    };
    // The result is 0 when the file holds no number, which the check for a positive pid below
    // catches.
    auto qvweb_pid = [&] { return atoi(qv_test_read_file(in.path("logs/qvweb.pid")).c_str()); };
    struct Case {
        const char* name;
        const char* opener_status;
        int status;
        std::string says;  // on standard error
    } cases[] = {
        {"starts qvweb and opens its page", "0", 0, ""},
        {"opens the page of the qvweb that runs", "0", 0, ""},
        {"refused by the opener", "4", 1, "Failed to execute: " + url + "\nReturned 4"},
    };
    int first = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log.c_str());
        QvRunResult r = run(in, "qvgui", {}, env(c.opener_status));
        EXPECT_EQ(r.status, c.status) << r.err;
        // The opener is given the address in the refused case too; only its status differs.
        EXPECT_EQ(qv_test_read_file(log), url + "\n");
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
        // The pid is kept from the first case. The later ones must find the same pid in the file,
        // which shows that no second qvweb replaced the first.
        if (first == 0) first = qvweb_pid();
        EXPECT_GT(first, 0);
        EXPECT_EQ(qvweb_pid(), first);
        // Signal 0 delivers nothing and only tests that the process exists: qvweb has to outlive
        // the qvgui that started it, even when the opener refused.
        EXPECT_EQ(kill(first, 0), 0);
    }
    kill(first, SIGKILL);
    // A killed process that nobody has waited for still counts as existing, so this waits until it
    // has been reaped too.
    EXPECT_TRUE(e2e::eventually([&] { return kill(first, 0) != 0; }));

    // Something else holds the port: qvweb cannot serve there.
    port = e2e::free_port();
    // The address is a string built from the old port and has to be built again, unlike the
    // environment, which reads the port at each call.
    url = "http://127.0.0.1:" + std::to_string(port) + "/";
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes connections to a listening socket even though the test never accepts
    // one, so a client can connect here but gets no HTTP answer.
    ASSERT_EQ(listen(held, 1), 0);
    unlink(log.c_str());
    QvRunResult r = run(in, "qvgui", {}, env("0"));
    close(held);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "qvweb did not start serving " + url)) << r.err;
    // The log was removed before the run, so an empty text means that no page was opened when
    // nothing could serve it.
    EXPECT_EQ(qv_test_read_file(log), "");
}

}  // namespace
