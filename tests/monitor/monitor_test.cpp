// The monitor programs, run for real: file operations in a temporary tree
// must reach a stand-in engine on a loopback socket as journal lines, in
// order, through logins and type-128 requests it checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs_ops.h"
#include "standin_engine.h"
#include "support/qv_test_env.h"

namespace {

// Starts the monitor programs as child processes on a temporary base directory and checks what
// they hand to a StandInEngine run by the test. The fixture writes the password file,
// configuration and directory list, and passes their places and the engine's port through the
// environment, so the engine has to be started before the monitor. Most tests wait until the log
// announces the watched directories, change files, and poll the engine's lines until the expected
// ones arrive. The rest of the checks concern failed hand-overs, timing, start-up errors, the
// directory list, and changes kept over a restart.
const char* const kPassword = "monitor-test-pw";
// localhost stands as the sender here and as the receiver in kReceiverOnlyCfg, so the same machine
// sends on a link with the one and only receives with the other. The opposite end is an address
// reserved for documentation.
const char* const kSenderCfg =
    "<config><link name='rt'><sender hname='localhost'/>"
    "<receiver hname='192.0.2.1' storepath='/s' password='p'/></link></config>\n";
const char* const kReceiverOnlyCfg =
    "<config><link name='in'><sender hname='192.0.2.1'/>"
    "<receiver hname='localhost' storepath='/s' password='p'/></link></config>\n";

// Asks `done` about every 20 ms until it gives true or the time is up. `done` runs before the
// clock is read, so it is called at least once even with 0 seconds. It may be called many times,
// so it must bear repetition.
bool wait_until(const std::function<bool()>& done, double seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A monitor process that runs until it ends or the test kills it.
class Child {
  public:
    // An environment value "<unset>" removes the variable for the child.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& out_dir) {
        // Variables to set are passed to the spawn, while each one to remove is held by a
        // QvScopedEnv in `unset`. Those objects have to live across the spawn and are gone when
        // the constructor returns.
        std::map<std::string, std::string> set;
        std::vector<std::unique_ptr<QvScopedEnv>> unset;
        for (const auto& kv : env) {
            if (kv.second == "<unset>")
                unset.push_back(std::make_unique<QvScopedEnv>(kv.first.c_str(), nullptr));
            else
                set[kv.first] = kv.second;
        }
        err_ = out_dir + "/child.err";
        pid_ = qv_test_spawn(argv, set, out_dir + "/child.out", err_);
    }
    // Ends a child that is still running, so a failed assertion leaves no monitor behind. SIGKILL
    // cannot be caught, so the blocking waitpid comes back, and it also reaps the process. After a
    // successful wait_exit, pid_ is -1 and nothing is signalled, as the system may have given the
    // number to another process.
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // Use it only before a successful wait_exit: that sets pid_ to -1, which kill() takes to mean
    // all processes it may signal.
    void signal(int sig) { kill(pid_, sig); }
    // The exit status (128 + signal when killed), or -1 while still running
    // after `seconds`.
    int wait_exit(double seconds) {
        int status = -1;
        // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which
        // also reaps it. The pid is therefore forgotten right after. A child ended by SIGKILL,
        // signal 9, gives 137.
        if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds)) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string err() const { return qv_test_read_file(err_); }

  private:
    pid_t pid_ = -1;
    std::string err_;
};

// Binds to port 0, which lets the kernel pick a free port, reads the number back and closes the
// socket. Nobody listens there afterwards, which is what a test of an unreachable engine needs.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = qv_test_make_dir("monitor");
        // No rtjournal is made here; BatchThatCannotBeWrittenIsKeptAndWrittenLater puts a plain
        // file under that name, which a directory would prevent.
        for (const char* d : {"/etc", "/logs", "/tree", "/out"}) ASSERT_EQ(mkdir((base_ + d).c_str(), 0700), 0);
        tree_ = base_ + "/tree";
        list_ = base_ + "/etc/qvfsmonitor.cfg";
        ASSERT_TRUE(qv_test_write_file(base_ + "/etc/qvpasswd", std::string("*:") + kPassword + "\n"));
        secret_ = std::make_unique<QvScopedEnv>("QV_SECRET", (base_ + "/etc/qvpasswd").c_str());
        ASSERT_TRUE(qv_test_write_file(base_ + "/etc/qvdist.cfg", kSenderCfg));
        ASSERT_TRUE(qv_test_write_file(list_, tree_ + "\n"));
    }

    // Call it before start(), because env() reads the port when the child is launched and a
    // running monitor does not learn of a later engine.
    void start_engine() { engine_ = std::make_unique<StandInEngine>(kPassword, base_ + "/rtjournal"); }

    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> e = {
            {"QV_BASE_DIR", base_},
            {"QV_REGISTRY_FILE", base_ + "/registry.reg"},
            {"QV_SECRET", base_ + "/etc/qvpasswd"},
            {"QV_COLLECTOR_PORT", std::to_string(engine_ ? engine_->port() : free_port())},
            {"QV_SERVICE_EXIT_DELAY", "0"},
            {"QV_LOG_LEVEL", "J"},
        };
        // Assigned last, so a test's own values replace the defaults. The value "<unset>" passes
        // through unchanged for Child to act on.
        for (const auto& kv : extra) e[kv.first] = kv.second;
        return e;
    }

    // The monitor lives as long as the returned pointer: dropping it kills the process, so a test
    // must hold on to the result even if it does not use it again. A failed launch is recorded but
    // does not end the test here.
    std::unique_ptr<Child> start(const char* program, std::vector<std::string> args = {"-t", "1"},
                                 std::map<std::string, std::string> extra = {}) {
        std::vector<std::string> argv = {std::string(QV_TEST_BIN_DIR) + "/" + program};
        argv.insert(argv.end(), args.begin(), args.end());
        auto c = std::make_unique<Child>(argv, env(extra), base_);
        EXPECT_TRUE(c->started());
        return c;
    }

    std::string log() const { return qv_test_read_file(base_ + "/logs/qvfsmonitor.log"); }
    // Reads the log afresh at each call. A log that is not there yet simply counts as 0 while
    // wait_log keeps polling.
    int log_count(const std::string& text) const {
        std::string l = log();
        int n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) n++;
        return n;
    }
    bool wait_log(const std::string& text, int times = 1) {
        return wait_until([&] { return log_count(text) >= times; });
    }
    // The log keeps growing over restarts and new readings of the list, so the announcement is
    // counted: a second monitor in one test, or a rewritten list, is ready at `times` = 2. Waiting
    // for 1 would return at once on the old line.
    bool wait_ready(int times = 1) { return wait_log("directories to monitor.", times); }

    // "op|rel|rel-or-X" with paths relative to the tree, made absolute.
    std::string line(const std::string& rel) const {
        // For "5120|4/new|4/old" the bars are at 4 and 10, and with the tree at /t the result is
        // "5120|/t/4/new|/t/4/old". An X in the last field means that there is no former name, so
        // it gets no path.
        size_t a = rel.find('|');
        size_t b = rel.find('|', a + 1);
        std::string orig = rel.substr(b + 1);
        return rel.substr(0, a + 1) + tree_ + "/" + rel.substr(a + 1, b - a - 1) + "|" +
               (orig == "X" ? orig : tree_ + "/" + orig);
    }

    std::string dump(const std::vector<std::string>& lines, size_t from = 0) const {
        std::string s;
        for (size_t i = from; i < lines.size(); i++) s += "\n  " + lines[i];
        return s;
    }

    std::string base_, tree_, list_;
    std::unique_ptr<QvScopedEnv> secret_;
    std::unique_ptr<StandInEngine> engine_;
};

// Groups of lines that must arrive in this order, the lines of one group
// next to each other; other lines may come between groups.
bool arrived_in_order(const std::vector<std::string>& lines, size_t from,
                      const std::vector<std::vector<std::string>>& groups) {
    // Each group takes the first place where it fits, and the search for the next begins behind
    // it. Taking the earliest place leaves the most room for later groups, so no other choice need
    // be tried. Lines A, x, B, C satisfy the groups {A}, {B, C}, but not {A, B}, as x stands
    // between.
    size_t at = from;
    for (const auto& g : groups) {
        bool found = false;
        // The bound keeps the whole group within the lines, so std::equal does not read past the
        // end. When too few lines have arrived the group is just not found, and a polling caller
        // asks again.
        for (; at + g.size() <= lines.size(); at++) {
            if (std::equal(g.begin(), g.end(), lines.begin() + static_cast<long>(at))) {
                at += g.size();
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

struct Step {
    std::vector<FsOp> ops;
    // Each inner list is one group for arrived_in_order. The two lines of a rename, 4 for the old
    // name and 5120 for the new, share a group because they must be neighbours; the 1 and 3 of a
    // new file stand in separate groups.
    std::vector<std::vector<std::string>> expect;  // relative "op|path|orig" lines
};

struct OpCase {
    const char* name;
    std::vector<FsOp> setup;
    std::vector<Step> steps;
};

TEST_F(MonitorTest, FileOperationsReachTheEngineAsJournalLines) {
    // Each case works in its own directory below the tree ("tree/<n>"), and
    // "out" lies outside the tree.
    const OpCase cases[] = {
        {"create", {}, {{{{WRITE, "tree/1/f", nullptr}}, {{"1|1/f|X"}, {"3|1/f|X"}}}}},
        {"modify", {{WRITE, "tree/2/f", nullptr}}, {{{{APPEND, "tree/2/f", nullptr}}, {{"3|2/f|X"}}}}},
        {"delete", {{WRITE, "tree/3/f", nullptr}}, {{{{REMOVE, "tree/3/f", nullptr}}, {{"2048|3/f|X"}}}}},
        {"rename within",
         {{WRITE, "tree/4/old", nullptr}},
         {{{{RENAME, "tree/4/old", "tree/4/new"}}, {{"4|4/old|X", "5120|4/new|4/old"}}}}},
        {"move out", {{WRITE, "tree/5/f", nullptr}}, {{{{RENAME, "tree/5/f", "out/5"}}, {{"2048|5/f|X"}}}}},
        {"move in", {{WRITE, "out/6", nullptr}}, {{{{RENAME, "out/6", "tree/6/f"}}, {{"1|6/f|X"}}}}},
        {"new nested directories",
         {},
         {{{{MKDIR, "tree/7/a", nullptr}, {MKDIR, "tree/7/a/b", nullptr}}, {{"1|7/a|X"}}},
          {{{WRITE, "tree/7/a/b/f", nullptr}}, {{"1|7/a/b/f|X"}}}}},
        {"renamed directory, then changes inside it",
         {{MKDIR, "tree/8/d", nullptr}, {MKDIR, "tree/8/d/sub", nullptr}},
         {{{{RENAME, "tree/8/d", "tree/8/e"}}, {{"4|8/d|X", "5120|8/e|8/d"}}},
          {{{WRITE, "tree/8/e/sub/f", nullptr}, {REMOVE, "tree/8/e/sub/f", nullptr}},
           {{"1|8/e/sub/f|X"}, {"2048|8/e/sub/f|X"}}}}},
        {"removed directory", {{MKDIR, "tree/9/d", nullptr}}, {{{{RMDIR, "tree/9/d", nullptr}}, {{"2048|9/d|X"}}}}},
        {"a name that cannot travel is left out",
         {},
         {{{{WRITE, "tree/10/a|b", nullptr}, {WRITE, "tree/10/after", nullptr}}, {{"1|10/after|X"}}}}},
    };
    start_engine();
    // Poll time 0: every change is handed over as soon as it is taken. The
    // local journal (-l) keeps a copy of every line written.
    std::string local = base_ + "/local.journal";
    auto mon = start("qvfsmonitor", {"-t", "0", "-l", local});
    ASSERT_TRUE(wait_ready()) << log();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts from 1 in table order and must agree with the number written in the case's paths,
        // so a case put in the middle of the table renumbers those after it.
        n++;
        // The case directory is watched once it has been reported.
        ASSERT_EQ(mkdir((tree_ + "/" + std::to_string(n)).c_str(), 0700), 0);
        ASSERT_TRUE(wait_until([&] {
            return arrived_in_order(engine_->lines(), 0, {{line("1|" + std::to_string(n) + "|X")}});
        })) << dump(engine_->lines());
        for (const auto& op : c.setup) run_fs_op(base_, op);
        // Everything the set-up caused has arrived once this marker has.
        std::string marker = std::to_string(n) + "/.sync";
        // FsOp holds a bare pointer into the temporary string, which lives until the end of this
        // statement and so for the whole call.
        run_fs_op(base_, {WRITE, ("tree/" + marker).c_str(), nullptr});
        ASSERT_TRUE(wait_until([&] { return arrived_in_order(engine_->lines(), 0, {{line("1|" + marker + "|X")}}); }))
            << dump(engine_->lines());
        // Without this mark the set-up's lines could satisfy a step: writing tree/2/f in
        // preparation may already give the "3|2/f|X" that the append is meant to cause.
        size_t from = engine_->lines().size();
        for (size_t s = 0; s < c.steps.size(); s++) {
            for (const auto& op : c.steps[s].ops) run_fs_op(base_, op);
            // The search begins at `from` for each step and not behind the previous step's lines,
            // so the lines a step expects should be ones that no earlier step of its case
            // produces.
            std::vector<std::vector<std::string>> want;
            for (const auto& g : c.steps[s].expect) {
                want.emplace_back();
                for (const auto& l : g) want.back().push_back(line(l));
            }
            EXPECT_TRUE(wait_until([&] { return arrived_in_order(engine_->lines(), from, want); }))
                << c.name << " step " << s << ":" << dump(engine_->lines(), from);
        }
        // The bar separates the fields of a line, so a name that contains one must not reach the
        // engine. In the last case that name is written before "after", so its line would have
        // come first.
        for (const auto& l : engine_->lines()) EXPECT_EQ(l.find("a|b"), std::string::npos) << l;
    }
    EXPECT_NE(log().find("cannot travel in a journal line"), std::string::npos);
    EXPECT_EQ(engine_->violations(), std::vector<std::string>{});
    // A line reaches the local journal just before the engine: the last
    // ones may still be on their way.
    std::string all;
    // Builds `all` anew at each poll, because the engine may have received more since. The last
    // value stays for the comparison below, which prints both texts if they still differ; that is
    // why the result of the wait is not tested.
    auto same = [&] {
        all.clear();
        for (const auto& l : engine_->lines()) all += l + "\n";
        return qv_test_read_file(local) == all;
    };
    wait_until(same);
    EXPECT_EQ(qv_test_read_file(local), all);
    EXPECT_NE(mon->err().find("opened journal: " + local), std::string::npos);
}

TEST_F(MonitorTest, RefusedOrUnansweredJournalIsHandedOverAgainInOrder) {
    start_engine();
    // Two unanswered and two refused requests make four failures, so the fifth request is the
    // first that can succeed.
    engine_->vanish_next(2);
    engine_->refuse_next(2);
    auto mon = start("qvfsmonitor");
    ASSERT_TRUE(wait_ready()) << log();
    run_fs_op(base_, {WRITE, "tree/first", nullptr});
    ASSERT_TRUE(wait_until([&] { return arrived_in_order(engine_->lines(), 0, {{line("1|first|X")}}); }))
        << dump(engine_->lines()) << log();
    // Written once the first line has arrived, so this change cannot be part of the first journal
    // and needs a request of its own.
    run_fs_op(base_, {WRITE, "tree/second", nullptr});
    ASSERT_TRUE(wait_until([&] {
        return arrived_in_order(engine_->lines(), 0, {{line("1|first|X")}, {line("1|second|X")}});
    })) << dump(engine_->lines());
    std::vector<std::string> req = engine_->requests();
    ASSERT_GE(req.size(), 6u);
    // Requests 0 to 4 are the four failures and the success, all for the same journal file;
    // request 5 is for the journal with the second change.
    for (int i = 1; i < 5; i++) EXPECT_EQ(req[i], req[0]) << "attempt " << i << " handed over another file";
    EXPECT_NE(req[5], req[0]);
    EXPECT_EQ(engine_->journals().size(), 2u) << "no line may be queued twice";
    EXPECT_GE(log_count("FAILED TO SEND JOURNAL FILE"), 1) << log();
    EXPECT_EQ(engine_->violations(), std::vector<std::string>{});
}

// Changes go to the engine once they have settled (no change for the
// quiet time), or once the first of them has waited the poll time, and
// every hand-off travels over the one connection the monitor keeps.
TEST_F(MonitorTest, ChangesGoOnceSettledOrAtThePollTimeOverOneConnection) {
    struct Case {
        const char* name;
        const char* poll_time;
        const char* quiet_ms;
    } cases[] = {
        // An hour's poll time: only settling can hand the changes over.
        {"settled", "3600", "100"},
        // An hour's quiet time: only the poll time can.
        {"at the poll time", "1", "3600000"},
    };
    int started = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_engine();
        // Set before the monitor starts, so that it holds from the first connection on.
        engine_->keep_open(true);
        auto mon = start("qvfsmonitor", {"-t", c.poll_time}, {{"QV_RT_QUIET_MS", c.quiet_ms}});
        ASSERT_TRUE(wait_ready(++started)) << log();
        for (int i = 0; i < 3; i++) {
            // Gives s0 to s2 in the first case and p0 to p2 in the second. The files stay in the
            // tree between the cases, and writing to one that exists would not give the line with
            // code 1 that is awaited.
            std::string name = std::string(c.name[0] == 's' ? "s" : "p") + std::to_string(i);
            run_fs_op(base_, {WRITE, ("tree/" + name).c_str(), nullptr});
            ASSERT_TRUE(wait_until([&] { return arrived_in_order(engine_->lines(), 0, {{line("1|" + name + "|X")}}); }))
                << dump(engine_->lines()) << log();
        }
        // Each file is written after the line of the one before has arrived, so the three changes
        // need at least three journals. A single login for all of them shows that the connection
        // was kept.
        EXPECT_GE(engine_->journals().size(), 3u);
        EXPECT_EQ(engine_->logins(), 1);
        EXPECT_EQ(engine_->violations(), std::vector<std::string>{});
        // The monitor ends first; in the other order it would lose its engine while still running.
        mon.reset();
        engine_.reset();
    }
}

struct StartCase {
    const char* name;
    const char* program;
    const char* cfg;   // qvdist.cfg, or null for none
    const char* list;  // directory list text ("<tree>" stands for the tree), or null to keep it
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* message;        // in the log or on standard error
    const char* err = nullptr;  // in the one line on standard error of a monitor that cannot start
};

TEST_F(MonitorTest, StartupFailuresEndWithNonZeroStatus) {
    // No engine is started in this test, so env() hands out a port where nobody listens. Rows that
    // fail earlier do not get as far as using it.
    const StartCase cases[] = {
        {"unknown option",
         "qvfsmonitor",
         kSenderCfg,
         nullptr,
         {"-x"},
         {},
         "qvfsmonitor: unknown option -x; see 'qvfsmonitor --help'"},
        {"no base directory",
         "qvfsmonitor",
         kSenderCfg,
         nullptr,
         {},
         {{"QV_BASE_DIR", "<unset>"}},
         "You must set QV_BASE_DIR environment variable or use -c configfilename"},
        {"no configuration",
         "qvfsmonitor",
         nullptr,
         nullptr,
         {},
         {},
         "There was an error reading the configuration(qvdist.cfg)",
         "/etc/qvdist.cfg: No such file or directory\n"},
        {"not a sender",
         "qvfsmonitor",
         kReceiverOnlyCfg,
         nullptr,
         {},
         {},
         "This host is not a sender. Server will stop.",
         "qvfsmonitor: this host sends on no link of "},
        {"not a sender, service build",
         "qvfsmonitorsvc",
         kReceiverOnlyCfg,
         nullptr,
         {},
         {},
         "SVC STOP. You can restart"},
        {"local journal cannot be opened",
         "qvfsmonitor",
         kSenderCfg,
         nullptr,
         {"-l", "/no/such/dir/journal"},
         {},
         "Coult not open journal: /no/such/dir/journal"},
        {"no directory to watch",
         "qvfsmonitor",
         kSenderCfg,
         "\n\n/no/such/dir\n",
         {},
         {},
         "missing, unreadable or has no paths to monitor",
         " names no directory that can be watched\n"},
        {"engine unreachable",
         "qvfsmonitor",
         kSenderCfg,
         nullptr,
         {},
         {{"QV_MAX_RT_WAIT", "1"}},
         "Could not connect to local server. Giving up after"},
        {"engine unreachable, service build",
         "qvfsmonitorsvc",
         kSenderCfg,
         nullptr,
         {},
         {{"QV_MAX_RT_WAIT", "1"}},
         "Could not connect to local server. Giving up after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed for each case, since text left by the case before could otherwise supply the
        // expected message, and an old qvdist.cfg would defeat the row that wants none.
        unlink((base_ + "/logs/qvfsmonitor.log").c_str());
        unlink((base_ + "/etc/qvdist.cfg").c_str());
        if (c.cfg) {
            ASSERT_TRUE(qv_test_write_file(base_ + "/etc/qvdist.cfg", c.cfg));
        }
        ASSERT_TRUE(qv_test_write_file(list_, c.list ? c.list : tree_ + "\n"));
        std::vector<std::string> argv = {std::string(QV_TEST_BIN_DIR) + "/" + c.program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Child child(argv, env(c.env), base_);
        // A program that does not stop by itself gives -1 here and so fails the check for status
        // 1; the destructor then kills it.
        int status = child.wait_exit(120);
        EXPECT_EQ(status, 1) << c.name;
        // Where a message goes depends on the program and on how far its start got, so log and
        // standard error are searched together. `c.err` is looked for on standard error alone.
        std::string text = log() + child.err();
        EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ":\n" << text;
        if (c.err) {
            EXPECT_NE(child.err().find(c.err), std::string::npos) << child.err();
        }
    }
}

// The sample list of the README's quick start, with its tree here: its
// comments name no tree, its one line is watched.
TEST_F(MonitorTest, TheSampleListWatchesItsOneTree) {
    std::string list = qv_test_read_file(std::string(QV_TEST_SRC_DIR) + "/../samples/qvfsmonitor.cfg");
    ASSERT_NE(list.find("\n/srv/projects\n"), std::string::npos);
    // The + 1 steps over the newline that was searched for, so only the path is replaced and the
    // line keeps both its ends. The assertion above must come first: npos + 1 is 0, and the
    // replacement would then hit the start of the list.
    list.replace(list.find("\n/srv/projects\n") + 1, strlen("/srv/projects"), tree_);
    ASSERT_TRUE(qv_test_write_file(list_, list));
    start_engine();
    auto mon = start("qvfsmonitor");
    ASSERT_TRUE(wait_log("Found configuration file with 1 directories to monitor.")) << log();
    EXPECT_EQ(log_count("Unable to create file handle"), 0) << log();
}

TEST_F(MonitorTest, AtMostThirtyTwoTreesEmptyLinesAndCommentsSkipped) {
    std::string list = "\n# the trees to watch\n";
    // One tree more than the limit of 32, so the error must be logged exactly once. Each tree is
    // followed by an empty line and a comment; if these took up places, the limit would be reached
    // long before d32.
    for (int i = 1; i <= 33; i++) {
        std::string d = tree_ + "/d" + std::to_string(i);
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        // Comments count as no tree.
        list += d + "\n\n#" + d + "x\n";
    }
    ASSERT_TRUE(qv_test_write_file(list_, list));
    start_engine();
    auto mon = start("qvfsmonitor");
    ASSERT_TRUE(wait_log("Found configuration file with 32 directories to monitor.")) << log();
    EXPECT_EQ(log_count("Fatal error: monitored dir index out of bounds"), 1);
    // d33 is written before d32 so that its absence means something: had it been watched, its line
    // would have come ahead of the one awaited.
    run_fs_op(base_, {WRITE, "tree/d33/f", nullptr});
    run_fs_op(base_, {WRITE, "tree/d32/f", nullptr});
    ASSERT_TRUE(wait_until([&] { return arrived_in_order(engine_->lines(), 0, {{line("1|d32/f|X")}}); }))
        << dump(engine_->lines());
    for (const auto& l : engine_->lines()) EXPECT_EQ(l.find("d33"), std::string::npos) << l;
}

TEST_F(MonitorTest, DirectoryListIsWaitedForAndReadAgainWhenRewritten) {
    // Takes away the list that SetUp wrote, so the monitor starts without one and has to wait.
    ASSERT_EQ(unlink(list_.c_str()), 0);
    std::string other = base_ + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    start_engine();
    auto mon = start("qvfsmonitor");
    ASSERT_TRUE(wait_log("Looking for " + list_)) << log();
    ASSERT_TRUE(qv_test_write_file(list_, tree_ + "\n"));
    ASSERT_TRUE(wait_ready()) << log();
    run_fs_op(base_, {WRITE, "tree/one", nullptr});
    ASSERT_TRUE(wait_until([&] { return arrived_in_order(engine_->lines(), 0, {{line("1|one|X")}}); }));

    // Replaced the way editors save: a new file renamed over the list.
    ASSERT_TRUE(qv_test_write_file(list_ + ".new", other + "\n"));
    ASSERT_EQ(rename((list_ + ".new").c_str(), list_.c_str()), 0);
    ASSERT_TRUE(wait_ready(2)) << log();
    // Written before other/three, so once that line has arrived, a line for this file from the old
    // tree would be there as well.
    run_fs_op(base_, {WRITE, "tree/two", nullptr});
    run_fs_op(base_, {WRITE, "other/three", nullptr});
    // Spelled out in full because line() would place the path below the tree, and this directory
    // lies beside it.
    ASSERT_TRUE(wait_until([&] { return arrived_in_order(engine_->lines(), 0, {{"1|" + other + "/three|X"}}); }))
        << dump(engine_->lines());
    for (const auto& l : engine_->lines()) EXPECT_EQ(l.find(tree_ + "/two"), std::string::npos) << l;
    EXPECT_EQ(engine_->violations(), std::vector<std::string>{});
}

// Ten changes queued while the engine's login is held; with at most ten
// rows a journal is written at nine, and the poll time and the quiet time
// (an hour each) hold the tenth. SIGTERM stops the service, which keeps the tenth in a journal
// file; the next start hands that file over before anything else.
TEST_F(MonitorTest, ServiceStopKeepsHeldChangesForTheNextStart) {
    // The files are made outside the tree and moved in later, because a move in is a single change
    // while writing a file in place can give two. Ten moves thus make exactly ten messages.
    for (int i = 0; i < 10; i++) run_fs_op(base_, {WRITE, ("out/f" + std::to_string(i)).c_str(), nullptr});
    start_engine();
    engine_->hold_login();
    auto svc = start("qvfsmonitorsvc", {"-t", "3600"}, {{"QV_MAX_RT_ROWS", "10"}, {"QV_RT_QUIET_MS", "3600000"}});
    ASSERT_TRUE(wait_ready()) << log();
    for (int i = 0; i < 10; i++) {
        std::string name = "f" + std::to_string(i);
        run_fs_op(base_, {RENAME, ("out/" + name).c_str(), ("tree/" + name).c_str()});
    }
    // Nothing can be handed over while the login is held, so all ten changes gather in the queue.
    // Releasing the login earlier could let a smaller batch go out.
    ASSERT_TRUE(wait_log("Added file, queue has 10 messages")) << log();
    engine_->release_login();
    ASSERT_TRUE(wait_until([&] { return engine_->journals().size() == 1; })) << log();
    std::vector<std::string> first = engine_->journals()[0];
    // The first journal holds f0 to f8 in the order of the moves, and f9 is the change left
    // waiting.
    ASSERT_EQ(first.size(), 9u) << dump(first);
    for (int i = 0; i < 9; i++) EXPECT_EQ(first[i], line("1|f" + std::to_string(i) + "|X"));

    svc->signal(SIGTERM);
    EXPECT_EQ(svc->wait_exit(60), 0);
    // The engine is still there during the stop, yet the count stays at 1: the held change goes to
    // a file on disk and not over the connection.
    EXPECT_EQ(engine_->journals().size(), 1u);
    EXPECT_NE(log().find("Saved 1 changes in journal files for the next start"), std::string::npos) << log();

    // Runs on the same base directory and so finds the saved file. Nothing in the tree has changed
    // in between, which is why the second journal must hold f9 and no other line.
    auto again = start("qvfsmonitorsvc", {"-t", "1"});
    ASSERT_TRUE(wait_until([&] { return engine_->journals().size() == 2; })) << log();
    EXPECT_EQ(engine_->journals()[1], std::vector<std::string>{line("1|f9|X")});
    EXPECT_EQ(engine_->violations(), std::vector<std::string>{});
}

TEST_F(MonitorTest, BatchThatCannotBeWrittenIsKeptAndWrittenLater) {
    // A plain file where the journal directory belongs: no journal can be made.
    ASSERT_TRUE(qv_test_write_file(base_ + "/rtjournal", "in the way"));
    start_engine();
    auto mon = start("qvfsmonitor");
    ASSERT_TRUE(wait_ready()) << log();
    run_fs_op(base_, {WRITE, "tree/kept", nullptr});
    // Waits for a failed attempt before the obstacle is removed; otherwise the journal might be
    // written at the first try and the test would not show that the batch is kept.
    ASSERT_TRUE(wait_log("Unable to open journal file in directory")) << log();
    ASSERT_EQ(unlink((base_ + "/rtjournal").c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return arrived_in_order(engine_->lines(), 0, {{line("1|kept|X")}}); }))
        << dump(engine_->lines()) << log();
    EXPECT_EQ(log().find("DISCARDING"), std::string::npos);
}

}  // namespace
