// The scheduler as its programs run it, with a clock the test moves: runs
// every minute, reloads a changed file, catches up once after a jump of the
// clock, stops while it waits for a schedule, masks passwords in its log,
// and runs the real queue tool that replicates a tree every minute.
// The service program stops on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "core/qv_testctl.h"
#include "tests/engine/engine_env.h"
#include "tests/scheduler/sched_env.h"

using namespace sched;

namespace {

// Runs qv_scheduler_run on a thread of its own against the clock in g_now, so a test moves time by
// assigning to it and then polls the log and the output file until the effect shows. start() sets
// the clock before it creates the thread; stop() asks the scheduler to end and joins, after which
// status can be read without a race. A test that moves the clock first waits for the log line
// about the first minute. Log checks see only text added after log_from. The last test instead
// runs the service program as a child process and ends it with SIGTERM.
class SchedulerLoop : public ::testing::Test {
  protected:
    std::string dir, path, out, log_path;
    // Size of the log when the test began. Tests that run the scheduler once per table case move
    // it forward each time, so that a line from one case cannot satisfy the next.
    size_t log_from = 0;
    std::thread runner;
    std::atomic<bool> done{false};
    int status = -1;

    void SetUp() override {
        qv_test_restart();
        dir = schedule_dir();
        path = dir + "/qvscheduler.cfg";
        out = dir + "/out";
        log_path = qv_test_base_dir() + "/logs/qvscheduler.log";
        log_from = qv_test_read_file(log_path).size();
    }
    void TearDown() override {
        // The scheduler must be joined before the restart resets the state it uses. This also
        // covers a failed ASSERT, which leaves the test body early: destroying a joinable
        // std::thread would end the whole process.
        stop();
        qv_test_restart();
    }
    void start(time_t now, const std::string& workers = "2") {
        g_now = now;
        qv_sched_set_clock(fake_now, 0.005);
        // workers is captured by value because the reference may name a temporary, such as the
        // default argument, that is gone before the thread reads it.
        runner = std::thread([this, workers] {
            std::vector<std::string> words = {"qvscheduler", workers, path};
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(&w[0]);
            // status is stored before done, so whoever sees done as true also sees the final
            // status.
            status = qv_scheduler_run((int)argv.size(), argv.data());
            done = true;
        });
    }
    void stop() {
        // A test may call stop() itself and TearDown calls it again; the second call finds nothing
        // to join.
        if (!runner.joinable()) return;
        qv_scheduler_stop();
        runner.join();
    }
    std::string log() const { return qv_test_read_file(log_path).substr(log_from); }
    bool logged(const std::string& s, int times = 1) const { return count_of(log(), s) >= times; }
    // Counts the word only with its newline, so a line still being written does not count.
    int lines(const std::string& word) const { return count_of(qv_test_read_file(out), word + "\n"); }
};

TEST_F(SchedulerLoop, RunsEveryMinuteAndReloadsAChangedFile) {
    write_schedule(path, "* * * * * echo tick >> " + out + " ; true -w hunter2\n* * * * * false\n");
    const time_t t0 = local_time(2024, 3, 11, 10, 0, 30);
    start(t0);
    // If the clock moved before the scheduler had read its start time, it could begin at the later
    // minute and the counts below would be off.
    ASSERT_TRUE(eventually([&] { return logged("First minute of the schedule"); })) << log();
    for (int minute = 1; minute <= 2; ++minute) {
        // t0 is 10:00:30, so minute 1 sets the clock to 10:01:00 and minute 2 to 10:02:00.
        g_now = t0 + 60 * minute - 30;
        ASSERT_TRUE(eventually([&] { return lines("tick") == minute && logged("exit status 1", minute); })) << log();
    }
    // Same size, same second, another nanosecond: a change all the same.
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    write_schedule(path, "* * * * * echo tock >> " + out + " ; true -w hunter2\n* * * * * false\n");
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    // The wrap keeps the value in the range utimensat accepts: 999999999 becomes 0, which still
    // differs from the old time.
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    g_now = t0 + 150;
    ASSERT_TRUE(eventually([&] { return logged("has changed. Reloading all jobs"); })) << log();
    // At 10:03:00 the old or the new command may run, depending on when the reload takes effect,
    // so only the sum is fixed. By 10:04:00 at least one tock is required.
    ASSERT_TRUE(eventually([&] { return lines("tick") + lines("tock") == 3; })) << log();
    g_now = t0 + 210;
    ASSERT_TRUE(eventually([&] { return lines("tock") >= 1 && lines("tick") + lines("tock") == 4; })) << log();
    stop();
    EXPECT_EQ(status, 0);
    // The logged command line has a blank after each word, hence the blank before the newline here
    // and the two blanks after "false" below.
    EXPECT_TRUE(logged("Executing scheduled task echo tock >> " + out + " ; true -w ******** \n")) << log();
    EXPECT_TRUE(logged("Scheduled task false  ended with exit status 1\n")) << log();
    EXPECT_FALSE(logged("hunter2")) << log();
}

TEST_F(SchedulerLoop, AJumpOfThreeHoursRunsEachEntryOnce) {
    write_schedule(path, "* * * * * echo every >> " + out +
                             "\n"
                             "15 * * * * echo hourly >> " +
                             out +
                             "\n"
                             "0 0 1 1 * echo new-year >> " +
                             out + "\n");
    const time_t t0 = local_time(2024, 3, 11, 10, 0, 30);
    start(t0);
    ASSERT_TRUE(eventually([&] { return logged("First minute of the schedule"); })) << log();
    g_now = t0 + 30;
    ASSERT_TRUE(eventually([&] { return lines("every") == 1; })) << log();

    // The clock goes from 10:01:00 to 13:01:00. The hourly entry was due at 10:15, 11:15 and 12:15
    // and the first entry in every minute, yet each runs once.
    g_now = t0 + 3 * 3600 + 30;
    ASSERT_TRUE(eventually([&] { return lines("every") == 2 && lines("hourly") == 1; })) << log();
    // One further minute adds exactly one run, which shows that the jump left no backlog.
    g_now = t0 + 3 * 3600 + 90;
    ASSERT_TRUE(eventually([&] { return lines("every") == 3; })) << log();
    stop();
    EXPECT_EQ(lines("hourly"), 1);
    EXPECT_EQ(lines("new-year"), 0);
    // Three runs of the first entry and one of the hourly entry make four.
    EXPECT_EQ(count_of(log(), "Executing scheduled task"), 4) << log();
    EXPECT_FALSE(logged("Not run")) << log();
}

TEST_F(SchedulerLoop, AClockThatGoesBackIsFollowed) {
    write_schedule(path, "* * * * * echo every >> " + out + "\n");
    const time_t t0 = local_time(2024, 3, 11, 10, 0, 30);
    start(t0);
    ASSERT_TRUE(eventually([&] { return logged("First minute of the schedule"); })) << log();
    g_now = t0 - 2 * 3600;
    ASSERT_TRUE(eventually([&] { return logged("The clock went back"); })) << log();
    // This is 08:01:00. A scheduler still holding on to the old time would run nothing before
    // 10:01.
    g_now = t0 - 2 * 3600 + 30;
    ASSERT_TRUE(eventually([&] { return lines("every") == 1; })) << log();
}

TEST_F(SchedulerLoop, AStopIsHonouredWhileWaitingForASchedule) {
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        const char* waits;
    } cases[] = {
        {"no file", nullptr, "Could not find or read schedule"},
        {"a file with an error", "61 * * * * cmd\n", "has one or more errors"},
        {"a file without entries", "# later\n", "has 0 scheduled jobs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv_test_restart();
        done = false;
        log_from = qv_test_read_file(log_path).size();
        unlink(path.c_str());
        if (c.text) write_schedule(path, c.text);
        // The clock stands still: only the stop can end the waits.
        start(local_time(2024, 3, 11, 10, 0, 30));
        ASSERT_TRUE(eventually([&] { return logged(c.waits); })) << log();
        // Not stop(), which would join at once and hang if the scheduler ignored the request; done
        // is polled for five seconds first.
        qv_scheduler_stop();
        // The stop waits for the program body to return.
        EXPECT_TRUE(eventually([&] { return done.load(); }, 5));
        runner.join();
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(logged("qvscheduler service done\n")) << log();
    }
}

TEST_F(SchedulerLoop, WorkerCountFromTheCommandLineOrTheSettings) {
    // An argument of 4 beats the setting 3, and 0 gives way to it. An argument of 20 without a
    // setting yields 8, and x with a setting of 40 yields 16.
    struct Case {
        const char* arg;
        const char* setting;  // QV_JQUEUE_WORKERS, nullptr: unset
        int workers;
    } cases[] = {
        {"4", "3", 4},
        {"0", "3", 3},
        {"20", nullptr, 8},
        {"x", "40", 16},
    };
    write_schedule(path, "# nothing\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        qv_test_restart();
        QvScopedEnv env("QV_JQUEUE_WORKERS", c.setting);
        log_from = qv_test_read_file(log_path).size();
        start(local_time(2024, 3, 11, 10, 0, 30), c.arg);
        ASSERT_TRUE(eventually([&] { return logged("has 0 scheduled jobs"); })) << log();
        stop();
        // Each worker logs this line as it ends, so the count is complete only after stop() has
        // joined the scheduler.
        EXPECT_EQ(count_of(log(), "Terminating qvscheduler worker thread"), c.workers);
    }
}

// The whole road with the real programs: each minute of the injected clock
// the schedule's qvq (found by name in bin/) queues the tree with the real
// engine as a job of its own, and the engine sends it with the real sender
// to the real receiver.
TEST_F(SchedulerLoop, ItsQvqReplicatesEveryMinute) {
    e2e::Site rsite("sched_receiver");
    const std::string store = rsite.base + "/store";
    e2e::make_dirs(store);
    rsite.configure(e2e::link_xml("L", store));
    e2e::Receiver receiver(rsite);
    ASSERT_TRUE(receiver.start());
    e2e::Site esite("sched_engine");
    // The receiver's port is known only once it has started, so the engine's site is configured
    // after it.
    esite.configure(e2e::link_xml("L", store, "port='" + std::to_string(receiver.port()) + "'"));
    eng::Engine engine(esite);
    ASSERT_TRUE(engine.start());

    const std::string bindir = qv_test_base_dir() + "/bin";
    e2e::make_dirs(bindir);
    unlink((bindir + "/qvq").c_str());
    ASSERT_EQ(symlink((std::string(QV_TEST_BIN_DIR) + "/qvq").c_str(), (bindir + "/qvq").c_str()), 0);
    // qvq logs in with the engine's password.
    QvScopedEnv secret("QV_SECRET", (esite.etc + "/qvpasswd").c_str());
    const std::string src = qv_test_make_dir("sched_src");
    write_schedule(path, "* * * * * qvq -p " + std::to_string(engine.port()) + " -l L -n " + src + "\n");

    const std::string statdb = esite.base + "/data/statdb";
    auto jobs = [&] { return eng::sql_value(statdb, "select count(*) from joblist where dirname = '" + src + "'"); };
    auto replicated = [&](const std::string& file) {
        return qv_test_read_file(store + file) == qv_test_read_file(file);
    };

    const time_t t0 = local_time(2024, 3, 11, 10, 0, 30);
    start(t0);
    ASSERT_TRUE(eventually([&] { return logged("First minute of the schedule"); })) << log();
    for (int minute = 1; minute <= 3; ++minute) {
        SCOPED_TRACE(minute);
        const std::string file = src + "/minute-" + std::to_string(minute) + ".txt";
        // The file must exist before the clock moves, as the job of that minute has to pick it up.
        qv_test_write_file(file, "written before minute " + std::to_string(minute) + "\n");
        g_now = t0 + 60 * minute - 30;
        ASSERT_TRUE(eventually([&] { return jobs() == std::to_string(minute) && replicated(file); }, 120))
            << log() << engine.log();
        EXPECT_EQ(count_of(log(), "Executing scheduled task qvq"), minute) << log();
    }
    stop();
    EXPECT_EQ(count_of(log(), "Scheduled task qvq -p"), 3) << log();
    EXPECT_EQ(count_of(log(), "ended with exit status 0"), 3) << log();
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

TEST(SchedulerService, StopsOnSigtermWhileWaitingForItsSchedule) {
    std::string base = qv_test_make_dir("svc");
    std::string logs = base + "/logs";
    pid_t pid = qv_test_spawn({std::string(QV_TEST_BIN_DIR) + "/qvschedsvc"}, {{"QV_BASE_DIR", base}}, base + "/out",
                              base + "/err");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] {
        return qv_test_read_file(logs + "/qvscheduler.log").find("Could not find or read schedule") !=
               std::string::npos;
    }));
    EXPECT_EQ(qv_test_read_file(logs + "/qvscheduler.pid"), std::to_string(pid));
    kill(pid, SIGTERM);
    int st = 0;
    // WNOHANG with polling keeps a service that ignores the signal from hanging the test. Polling
    // ends with the call that reaps the child, so status stays valid.
    ASSERT_TRUE(eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_NE(qv_test_read_file(logs + "/qvscheduler.log").find("qvscheduler service done"), std::string::npos);
}

}  // namespace
