// The service wrapper driven for real: a small service program runs as a
// child, a datagram socket stands in for the service manager's notify
// socket, and controls arrive as signals.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/qv_test_env.h"

// Starts a service program as a child with an environment the test chooses, and reads the
// datagrams it sends to the Unix socket named in NOTIFY_SOCKET. parse() turns each datagram into a
// Report, which holds either a probe line from the program or a state with its checkpoint and
// hint. Tests take the reports strictly in the order sent, with signals in between, so one report
// too many or too few shifts the checks that follow. The tests without the fixture run programs to
// their end and look at the exit status or at the systemd unit printed for --unit.
extern char** environ;

namespace {

// One status report as the service manager receives it.
struct Report {
    // The whole datagram, for failure messages and for checks on fields that parse() does not
    // split out, such as READY=1.
    std::string raw;
    std::string probe;  // what the test service said of itself
    std::string state;
    // -1 means that no number was found, as 0 is a real value in the running and stopped reports.
    int checkpoint = -1;
    int hint = -1;
};

Report parse(const std::string& raw) {
    Report r;
    r.raw = raw;
    if (raw.compare(0, 6, "PROBE=") == 0) {
        r.probe = raw.substr(6);
        return r;
    }
    size_t at = raw.find("STATUS=");
    // A datagram without a status yields a Report with an empty state, which then fails the
    // comparison in expect_report.
    if (at == std::string::npos) return r;
    std::string status = raw.substr(at + 7);
    // "<name> <state> checkpoint=N hint=M exit=E"
    size_t sp = status.find(' ');
    // For "qvdist stop-pending checkpoint=3 hint=3000" the blanks are at 6 and 19, so the state is
    // the 12 characters from 7. The service name must hold no blank.
    size_t sp2 = status.find(' ', sp + 1);
    r.state = status.substr(sp + 1, sp2 - sp - 1);
    sscanf(status.c_str() + sp2, " checkpoint=%d hint=%d", &r.checkpoint, &r.hint);
    return r;
}

class ServiceWrapper : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = qv_test_make_dir("service");
        ASSERT_FALSE(dir_.empty());
        sock_path_ = dir_ + "/notify";
        sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(sock_, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // Strictly less, so that strcpy below has room for the terminating null.
        ASSERT_LT(sock_path_.size(), sizeof addr.sun_path);
        strcpy(addr.sun_path, sock_path_.c_str());
        // The socket is bound before any child starts, so reports sent before the test reads them
        // wait in its queue.
        ASSERT_EQ(bind(sock_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    }
    void TearDown() override {
        // A child is still there only if the test ended before wait_exit(). The check matters,
        // because kill with -1 would signal every process this user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(sock_);
    }

    void start(const std::map<std::string, std::string>& extra) {
        // A map holds each name once, so a value from the test replaces the inherited one instead
        // of standing beside it.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const char* eq = strchr(*e, '=');
            if (eq) env[std::string(*e, eq - *e)] = eq + 1;
        }
        env["NOTIFY_SOCKET"] = sock_path_;
        for (const auto& kv : extra) env[kv.first] = kv.second;
        std::vector<std::string> env_text;
        for (const auto& kv : env) env_text.push_back(kv.first + "=" + kv.second);
        std::vector<char*> envp;
        // Pointers are taken only when env_text is complete, since a later push_back could move
        // the strings.
        for (auto& s : env_text) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        std::string prog = qv_test_prog("svcprobe");
        std::vector<std::string> args = {prog, "alpha", "beta"};
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, prog.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    }

    // The next report; an empty one when none comes (a hung child).
    Report next() {
        struct pollfd p = {sock_, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) return Report{};
        char buf[4096];
        ssize_t n = recv(sock_, buf, sizeof buf, 0);
        return n > 0 ? parse(std::string(buf, n)) : Report{};
    }

    // Takes what is already queued and never waits. Called after wait_exit(), it sees everything
    // the child sent, as a dead child can add nothing.
    std::vector<Report> drain() {
        std::vector<Report> rest;
        char buf[4096];
        ssize_t n;
        while ((n = recv(sock_, buf, sizeof buf, MSG_DONTWAIT)) > 0) rest.push_back(parse(std::string(buf, n)));
        return rest;
    }

    int wait_exit() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        // Once reaped, the pid may be given to another process, so TearDown must not signal it.
        pid_ = -1;
        // A death by signal maps to 128 plus its number, so SIGKILL gives 137 and cannot be taken
        // for the expected 0 or 7.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string dir_;
    std::string sock_path_;
    int sock_ = -1;
    pid_t pid_ = -1;
};

void expect_report(const Report& r, const char* state, int checkpoint, int hint) {
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(r.state, state);
    EXPECT_EQ(r.checkpoint, checkpoint);
    EXPECT_EQ(r.hint, hint);
}

TEST_F(ServiceWrapper, StartInterrogateAndStop) {
    struct Case {
        const char* name;
        // Passed to the program as PROBE_HINT and expected back in the report with checkpoint 3;
        // the hints of the two earlier pending reports are the same for each case.
        int hint;
        const char* mode;
        int signal;
    } cases[] = {
        {"qv_receiver", 2000, "return", SIGTERM},
        {"qvdist", 3000, "return", SIGINT},
        {"qvfsmonitor", 3000, "block", SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " " << c.mode);
        start({{"PROBE_NAME", c.name}, {"PROBE_HINT", std::to_string(c.hint)}, {"PROBE_MODE", c.mode}});

        Report r = next();
        expect_report(r, "start-pending", 1, 3000);
        // The hint is in milliseconds and this field in microseconds, so 3000 becomes 3000000.
        EXPECT_NE(r.raw.find("EXTEND_TIMEOUT_USEC=3000000"), std::string::npos);
        EXPECT_NE(r.raw.find(std::string("STATUS=") + c.name + " "), std::string::npos);
        r = next();
        expect_report(r, "running", 0, 0);
        EXPECT_NE(r.raw.find("READY=1"), std::string::npos);
        EXPECT_EQ(next().probe, "main argc=3 alpha beta");

        // Any control but stop reports the current state again.
        ASSERT_EQ(kill(pid_, SIGUSR1), 0);
        expect_report(next(), "running", 0, 0);

        ASSERT_EQ(kill(pid_, c.signal), 0);
        r = next();
        expect_report(r, "stop-pending", 2, 20000);
        EXPECT_NE(r.raw.find("STOPPING=1"), std::string::npos);
        EXPECT_NE(r.raw.find("EXTEND_TIMEOUT_USEC=20000000"), std::string::npos);
        EXPECT_EQ(next().probe, "stop");
        expect_report(next(), "stop-pending", 3, c.hint);
        expect_report(next(), "stopped", 0, 0);
        // The exit is awaited before the drain, so that a late report cannot slip in after it and
        // be read as the first one of the next case.
        EXPECT_EQ(wait_exit(), 0);
        // The service thread may report stopped once more; nothing else.
        for (const Report& extra : drain()) EXPECT_EQ(extra.state, "stopped") << extra.raw;
    }
}

// A program that fails, through the fatal exit or by returning its
// status, stops the service and ends the process with that status.
TEST_F(ServiceWrapper, FailureStopsAndKeepsItsStatus) {
    for (const char* mode : {"fatal", "status"}) {
        SCOPED_TRACE(mode);
        start({{"PROBE_MODE", mode}, {"PROBE_HINT", "2000"}, {"QV_SERVICE_EXIT_DELAY", "0"}});
        expect_report(next(), "start-pending", 1, 3000);
        expect_report(next(), "running", 0, 0);
        EXPECT_EQ(next().probe, "main argc=3 alpha beta");
        // No signal is sent in this test: the failure itself sets off the same stop reports as a
        // stop control does.
        expect_report(next(), "stop-pending", 2, 20000);
        EXPECT_EQ(next().probe, "stop");
        expect_report(next(), "stop-pending", 3, 2000);
        expect_report(next(), "stopped", 0, 0);
        // The status of the failure must survive the orderly stop, which on its own ends with 0.
        EXPECT_EQ(wait_exit(), 7);
    }
}

TEST(ServiceWithoutManager, RunsWithoutANotifySocket) {
    // With no manager to report to, the program must still run its body and pass on the failure's
    // status.
    QvRunResult r = qv_test_run({qv_test_prog("svcprobe")},
                                {{"NOTIFY_SOCKET", ""}, {"PROBE_MODE", "fatal"}, {"QV_SERVICE_EXIT_DELAY", "0"}});
    EXPECT_EQ(r.status, 7) << r.err;
}

TEST(ServiceInstall, PrintsASystemdUnit) {
    QvRunResult r = qv_test_run({qv_test_prog("svcprobe"), "--unit"}, {{"PROBE_NAME", "qvsched"}});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& line : {std::string("Description=qvcdist probe service\n"), std::string("Type=notify\n"),
                                    std::string("KillMode=process\n"),
                                    "ExecStart=\"" + qv_test_prog("svcprobe") + "\"\n", std::string("[Install]\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin\n" << r.out;
}

// Each service program prints a unit that runs it, from the base directory
// in force, with the programs' directory when they are not in its bin/; a
// package names where the programs will be. systemd-analyze must accept
// each unit where it can run.
TEST(ServiceInstall, EachServiceProgramPrintsAUnitSystemdAccepts) {
    const std::string bin = QV_TEST_BIN_DIR;
    const std::string base = qv_test_make_dir("unitbase");
    const std::string units = qv_test_make_dir("units");
    struct Case {
        const char* name;
        const char* program;
        std::map<std::string, std::string> env;
        std::vector<std::string> lines;  // each a whole line of the unit
        std::vector<std::string> never;  // pieces it must not hold
        // False where the unit names /usr/bin or /opt/qv/bin, since the programs under test are
        // not installed there and verification would fail on the missing executable.
        bool verify;                     // the programs are where the unit says
    } cases[] = {
        {"qv_receiver",
         "qvrcvrsvc",
         {{"QV_BASE_DIR", base}},
         {"Environment=\"QV_BASE_DIR=" + base + "\"", "Environment=\"QV_BIN_DIR=" + bin + "\"",
          "ExecStart=\"" + bin + "/qvrcvrsvc\"", "Type=notify", "TimeoutStopSec=27", "WantedBy=multi-user.target"},
         {},
         true},
        {"qvdist",
         "qvdistsvc",
         {{"QV_BASE_DIR", base}},
         {"ExecStart=\"" + bin + "/qvdistsvc\"", "TimeoutStopSec=28", "Documentation=man:qvdistsvc(8)"},
         {},
         true},
        {"qvfsmonitor",
         "qvfsmonitorsvc",
         {{"QV_BASE_DIR", base}},
         {"ExecStart=\"" + bin + "/qvfsmonitorsvc\""},
         {},
         true},
        {"qvsched", "qvschedsvc", {{"QV_BASE_DIR", base}}, {"ExecStart=\"" + bin + "/qvschedsvc\""}, {}, true},
        {"packaged, default base directory",
         "qvschedsvc",
         {{"QV_BASE_DIR", ""}, {"QV_INSTALL_BIN_DIR", "/usr/bin"}},
         {"Environment=\"QV_BASE_DIR=/var/lib/qvcdist\"", "Environment=\"QV_BIN_DIR=/usr/bin\"",
          "ExecStart=\"/usr/bin/qvschedsvc\""},
         {},
         false},
        {"programs in the base directory's bin",
         "qvschedsvc",
         {{"QV_BASE_DIR", "/opt/qv"}, {"QV_INSTALL_BIN_DIR", "/opt/qv/bin"}},
         {"Environment=\"QV_BASE_DIR=/opt/qv\"", "ExecStart=\"/opt/qv/bin/qvschedsvc\""},
         {"QV_BIN_DIR"},
         false},
    };
    std::string analyze;
    for (const char* dir : {"/usr/bin", "/bin"}) {
        std::string path = std::string(dir) + "/systemd-analyze";
        if (analyze.empty() && access(path.c_str(), X_OK) == 0) analyze = path;
    }
    bool verified = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvRunResult r = qv_test_run({bin + "/" + c.program, "--unit"}, c.env);
        ASSERT_EQ(r.status, 0) << r.err;
        // The newlines on both sides demand a whole line; a longer line that merely contains the
        // text does not count.
        for (const std::string& line : c.lines)
            EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.out;
        for (const std::string& piece : c.never) EXPECT_EQ(r.out.find(piece), std::string::npos) << r.out;
        if (!c.verify || analyze.empty()) continue;
        const std::string file = units + "/" + c.name + ".service";
        ASSERT_TRUE(qv_test_write_file(file, r.out));
        // --man=no leaves out the check that the pages named under Documentation are installed.
        QvRunResult v = qv_test_run({analyze, "verify", "--man=no", file});
        // A failure that does not name the unit file comes from the tool or the machine, not from
        // the unit, so the test is skipped. If the file is named, the checks below fail.
        if (v.status != 0 && v.err.find(file) == std::string::npos)
            GTEST_SKIP() << "systemd-analyze cannot verify units on this machine: " << v.err;
        EXPECT_EQ(v.status, 0) << v.err;
        // The tool can warn about a unit and still exit with 0, so a mention of the file counts as
        // a failure too.
        EXPECT_EQ(v.err.find(file), std::string::npos) << v.err;
        verified = true;
    }
    if (!verified) GTEST_SKIP() << "no systemd-analyze on this machine: the units were printed but not verified";
}

}  // namespace
