// Change journals (128) and file lists (126) through the real engine, the
// real qvq and the real qvfsmonitor: rows in SQLite, request files the
// engine may not touch, and a stop in the middle of a flood of journals.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_dirconfig.h"
#include "tests/engine/intake_env.h"

using namespace intake;

namespace {

// The one directory from which these tests have journals accepted: requests for files elsewhere
// get error 10 in RequestFilesAreConfined. Tests build journal paths from it, for writing a
// request and for checking afterwards that the file has gone.
std::string rt_dir(const Bed& b) { return b.site.base + "/rtjournal"; }

// Makes the directory before writing, so a test can call it first thing, and returns the full path
// because a request naming only the file is refused. The flood test calls it from several threads
// at once, so each call there needs a name of its own.
std::string write_journal(const Bed& b, const std::string& name, const std::string& text) {
    e2e::make_dirs(rt_dir(b));
    std::string p = rt_dir(b) + "/" + name;
    qv_test_write_file(p, text);
    return p;
}

TEST(ChangeJournal, LinesBecomeRows) {
    Bed b("rt_lines");
    ASSERT_TRUE(b.start());
    const std::string t = b.tree;
    // Only these three files exist. The journal names the directory "new" and not what it holds,
    // so the rows for n1, sub and n2 can come only from a walk. mod.txt, gone.txt and old.txt are
    // never made, yet their lines become rows, while "vanished", a line with number 1 and nothing
    // on disk, leaves none.
    b.file("new/n1");
    b.file("new/sub/n2");
    b.file("renamed.txt");
    // A line is number|path|third field, and the third field is the old name for 5120 and X
    // otherwise. The first five lines are good; the other six (a vanished path, two fields, no
    // number, a blank line, an empty path, a name of 5000 bytes) must leave no row and must not
    // stop the request.
    std::string journal = write_journal(b, "rtjournal_1",
                                        "1|" + t +
                                            "/new|X\n"
                                            "3|" +
                                            t +
                                            "/mod.txt|X\n"
                                            "2048|" +
                                            t +
                                            "/gone.txt|X\n"
                                            "4|" +
                                            t +
                                            "/old.txt|X\n"
                                            "5120|" +
                                            t + "/renamed.txt|" + t +
                                            "/old.txt\n"
                                            "1|" +
                                            t +
                                            "/vanished|X\n"
                                            "3|" +
                                            t +
                                            "/two-fields\n"
                                            "x|" +
                                            t +
                                            "/not-a-number|X\n"
                                            "\n"
                                            "3||X\n"
                                            "3|" +
                                            t + "/" + std::string(5000, 'a') + "|X\n");
    // Error 0 is expected although six lines yield nothing: a bad line is passed over and does not
    // fail its journal.
    Reply r = b.request(QV_MSG_RT_JOURNAL, ".*|host10|" + journal);
    ASSERT_FALSE(r.closed);
    EXPECT_EQ(r.error, 0u) << r.payload;
    EXPECT_FALSE(e2e::exists(journal)) << "a journal whose lines are all taken is removed";
    // A directory made is walked with a mirror row for each directory
    // ("<dir>/.", 91): the receiver keeps nothing else beneath its name.
    std::vector<std::string> want = {
        t + "/gone.txt:2048", t + "/mod.txt:3",
        t + "/new:90",        t + "/new/.:91",
        t + "/new/n1:90",     t + "/new/sub:90",
        t + "/new/sub/.:91",  t + "/new/sub/n2:90",
        t + "/old.txt:4",     t + "/renamed.txt:5120:" + t + "/old.txt",
    };
    // The whole list is compared, so a row made from a bad line fails the test as surely as a
    // missing one. "new" accounts for six of the ten rows, the other four good lines for one each.
    EXPECT_EQ(b.rows("web", "host10"), want);
    EXPECT_EQ(b.count("web", "host1"), 0);
    // One request is one job under the name __RT__, however many lines it holds.
    EXPECT_EQ(sql_value(b.site.base + "/data/statdb", "select count(*) from joblist where dirname = '__RT__'"), "1");
}

TEST(ChangeJournal, RequestFilesAreConfined) {
    Bed b("rt_confined");
    ASSERT_TRUE(b.start());
    // The content is a well-formed line, so a refusal can only be about where the file lies or how
    // it is named.
    std::string outside = b.file("elsewhere.journal", "3|/x|X\n");
    // A good journal in the right place, asked for below only by its bare name. That it is still
    // there at the end shows the refused request did not consume it.
    std::string inside = write_journal(b, "rtjournal_ok", "3|/y|X\n");
    // The path lies in the journal directory but leads out of it, so a check of the path's text
    // alone would let it through.
    std::string link = rt_dir(b) + "/rtjournal_link";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    std::string listlink = b.tree + "/list.link";
    ASSERT_EQ(symlink(outside.c_str(), listlink.c_str()), 0);
    // The third case begins with the right directory and climbs out with "..", which a comparison
    // of prefixes would miss. The file list cases are a link to a regular file, a directory and a
    // name that does not exist.
    struct Case {
        int type;
        std::string file;
    } cases[] = {
        {QV_MSG_RT_JOURNAL, outside},
        {QV_MSG_RT_JOURNAL, link},
        {QV_MSG_RT_JOURNAL, rt_dir(b) + "/../tree/elsewhere.journal"},
        {QV_MSG_RT_JOURNAL, rt_dir(b)},
        {QV_MSG_RT_JOURNAL, "rtjournal_ok"},
        {QV_MSG_FILE_LIST_REQUEST, listlink},
        {QV_MSG_FILE_LIST_REQUEST, b.tree},
        {QV_MSG_FILE_LIST_REQUEST, b.tree + "/none"},
    };
    // One engine answers every case in turn, so a refusal must also leave it able to serve the
    // next request.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.file);
        Reply r = b.request(c.type, ".*|.*|" + c.file);
        EXPECT_EQ(r.error, 10u);
    }
    // An accepted journal is removed, so the files still being there, with the link itself, shows
    // that nothing was consumed on the way to the refusal.
    EXPECT_EQ(qv_test_read_file(outside), "3|/x|X\n");
    EXPECT_TRUE(e2e::exists(link));
    EXPECT_TRUE(e2e::exists(inside));
    EXPECT_EQ(b.count("web", "host10"), 0);
}

TEST(ChangeJournal, FileListsAreReadWhole) {
    Bed b("list_lines");
    ASSERT_TRUE(b.start());
    std::string dir = b.tree + "/adir";
    e2e::make_dirs(dir);
    // The line after this one matters as much: "two" gets its row only if the reader skips to the
    // end of the long line and carries on from there.
    std::string longline = b.tree + "/" + std::string(9000, 'b');
    std::string list = b.file("list.txt", b.tree + "/one\n" + dir + "\n" + longline + "\n" + b.tree + "/two\n");
    Reply r = b.request(QV_MSG_FILE_LIST_REQUEST, "web|host10|" + list);
    // An error here does not mean that nothing was queued: three rows are in the journal all the
    // same. A change journal with an overlong line differs, as it is answered with 0.
    EXPECT_EQ(r.error, 0xFFFFFFFFu) << "a line over the limit is refused, and the reply says so";
    // The other lines are queued; nothing becomes two bogus entries.
    std::vector<std::string> want = {dir + ":0", b.tree + "/one:0", b.tree + "/two:0"};
    // Listed paths are taken as they stand, with 0 as their type: "one" and "two" were never
    // created, and adir gets a single row without the "/." row that a journal's new directory has.
    EXPECT_EQ(b.rows("web", "host10"), want);
    EXPECT_TRUE(e2e::exists(list)) << "a list file is never removed";
    EXPECT_EQ(sql_value(b.site.base + "/data/statdb", "select count(*) from joblist where dirname = '__FILE_LIST__'"),
              "1");
}

// Runs qvq to its end against this bed's engine. The port goes in front, so `args` holds only what
// the test itself passes, and positions in it can be relied on below.
QvRunResult qvq(const Bed& b, std::vector<std::string> args) {
    std::vector<std::string> argv = {e2e::bin("qvq"), "-p", std::to_string(b.engine.port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return qv_test_run(argv, b.site.env());
}

TEST(ChangeJournal, QvqQueuesAndItsStatusFollowsTheReply) {
    Bed b("qvq");
    ASSERT_TRUE(b.start());
    std::string dir = b.tree + "/q";
    b.file("q/a.txt");
    std::string list = b.file("q.list", b.tree + "/listed\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* out;  // expected on stdout or stderr
    } cases[] = {
        {"directory", {"-l", "web", "-r", "host10", "-n", dir}, 0, "queued ["},
        {"list file", {"-l", "web", "-r", "host10", "-f", list}, 0, "] queued [web|host10|"},
        {"unknown link", {"-l", "nolink", "-n", dir}, 1, ""},
        {"missing path", {"-n", b.tree + "/missing"}, 1, "No such file"},
        {"bar in name", {"-n", b.tree + "/a|b"}, 1, "cannot be queued"},
        {"nothing to do", {}, 1, "qvq: nothing to do: give a file or a directory with -n"},
        {"bad option", {"-x"}, 1, "qvq: unknown option -x; see 'qvq --help'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvRunResult r = qvq(b, c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // An empty `out` is found at position 0 of any text, so for "unknown link" only the exit
        // status is really checked.
        EXPECT_NE((r.out + r.err).find(c.out), std::string::npos) << r.out << r.err;
        // "queued" only for what was taken (a path with its job id, a list
        // file once its rows are in); no empty
        // lines where the job id comes back.
        EXPECT_EQ(r.out.find("] queued [") != std::string::npos,
                  c.status == 0 && c.args.size() > 4 && (c.args[4] == "-n" || c.args[4] == "-f"))
            << r.out;
        EXPECT_EQ(r.out.find("\n\n"), std::string::npos) << r.out;
    }
    // The same directory once more: it gets a new job, the highest id so far, but its rows take
    // the place of the earlier ones, so the list below still has each path once.
    QvRunResult again = qvq(b, {"-l", "web", "-r", "host10", "-n", dir});
    const std::string job = sql_value(b.site.base + "/data/statdb", "select max(jobid) from joblist");
    EXPECT_NE(again.out.find("] job " + job + "\n"), std::string::npos) << again.out << " job " << job;
    std::vector<std::string> want = {b.tree + "/listed:0", dir + ":90", dir + "/a.txt:90"};
    EXPECT_EQ(b.rows("web", "host10"), want);
    EXPECT_EQ(b.count("web2", "host1"), 0);
}

// An engine that dies while it queues a request has committed nothing it
// can vouch for: qvq says so and ends with 1, never "queued". The journal
// is held locked from outside, so that the engine is still writing when
// it is killed.
TEST(ChangeJournal, QvqSaysQueuedOnlyWhenEveryRowIsCommitted) {
    Bed b("qvq_killed");
    ASSERT_TRUE(b.start());
    for (int i = 0; i < 300; ++i) b.file("many/f" + std::to_string(i));
    sqlite3* lock = nullptr;
    ASSERT_EQ(sqlite3_open(b.db("web").c_str(), &lock), SQLITE_OK);
    // Taken before qvq starts: otherwise the engine could commit the rows first, and "queued"
    // would then be true.
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::map<std::string, std::string> env = b.site.env();
    const std::string out = b.site.base + "/qvq.out", err = b.site.base + "/qvq.err";
    // Started in the background, since the test has to kill the engine while qvq is still waiting
    // for its answer.
    pid_t q = qv_test_spawn(
        {e2e::bin("qvq"), "-p", std::to_string(b.engine.port()), "-l", "web", "-r", "host10", "-n", b.tree + "/many"},
        env, out, err);
    ASSERT_GT(q, 0);
    // The log line shows that the request has reached the engine; the short sleep after it lets
    // the engine get as far as the locked journal.
    EXPECT_TRUE(eventually([&] { return b.engine.log_since_start().find("Starting job id") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The kill must come before the ROLLBACK below. With the lock released first, the engine could
    // finish its commit.
    b.engine.kill_now();
    EXPECT_EQ(e2e::wait_exit(q, 60), 1);
    sqlite3_exec(lock, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(lock);
    const std::string said = qv_test_read_file(out), complained = qv_test_read_file(err);
    // Without "started" the missing "queued" would prove nothing, as qvq might never have reached
    // the engine.
    EXPECT_NE(said.find("] started ["), std::string::npos) << said;
    EXPECT_EQ(said.find("] queued ["), std::string::npos) << said;
    EXPECT_NE(complained.find("] not queued ["), std::string::npos) << complained;
}

TEST(ChangeJournal, MonitorChangesReachTheJournals) {
    Bed b("monitor_engine");
    ASSERT_TRUE(b.start());
    qv_test_write_file(b.site.etc + "/qvfsmonitor.cfg", b.tree + "\n");
    std::map<std::string, std::string> env = b.site.env();
    env["QV_COLLECTOR_PORT"] = std::to_string(b.engine.port());
    pid_t mon = qv_test_spawn({e2e::bin("qvfsmonitor"), "-t", "1"}, env, b.site.base + "/mon.out",
                              b.site.base + "/mon.err", true);
    ASSERT_GT(mon, 0);
    // The changes below must wait for this line: one made before the monitor watches the tree
    // might not be noticed as a change.
    ASSERT_TRUE(eventually([&] { return b.site.log("qvfsmonitor.log").find("to monitor") != std::string::npos; }, 60))
        << b.site.log("qvfsmonitor.log");
    std::string a = b.file("m/a.txt", "hello");
    std::string c = b.file("c.txt", "c");
    // The file is renamed right after it is made, and the row must still be a rename, with 5120 as
    // its type and the old name beside the new one.
    ASSERT_EQ(rename(c.c_str(), (b.tree + "/d.txt").c_str()), 0);
    // The result is kept rather than asserted at once, so that the monitor is killed and reaped
    // whether or not the rows came.
    bool seen = eventually(
        [&] {
            return b.count("web2", "host1", "filename = '" + a + "'") == 1 &&
                   b.count("web2", "host1",
                           "filename = '" + b.tree + "/d.txt' and iotype = 5120 and origfilename = '" + c + "'") == 1;
        },
        60);
    killpg(mon, SIGKILL);
    waitpid(mon, nullptr, 0);
    EXPECT_TRUE(seen) << b.site.log("qvfsmonitor.log");
    // Every journal handed over was taken and removed.
    EXPECT_TRUE(eventually([&] { return e2e::tree(rt_dir(b)).empty(); }, 30));
}

// The readers go on while clients are served, and the stand-in holds the
// batch they take until the stop: the files exist, so that rows of that
// batch are pending again afterwards rather than gone with their files.
TEST(ChangeJournal, StopInAFloodKeepsEveryAcknowledgedRow) {
    Bed b("rt_flood");
    ASSERT_TRUE(b.start());
    const int clients = 4;
    // The clients' threads share this process's directory layout, built
    // once here rather than by whichever thread comes first.
    qv_dirconfig_get();
    std::atomic<int> next{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<int> acked;
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
        threads.emplace_back([&] {
            while (!stop) {
                // The atomic counter gives every journal a number of its own, so no two threads
                // write the same files or request file.
                int n = next++;
                std::string text;
                for (int i = 0; i < 50; ++i)
                    text += "3|" + b.file("flood/j" + std::to_string(n) + "/f" + std::to_string(i)) + "|X\n";
                std::string j = write_journal(b, "rtjournal_f" + std::to_string(n), text);
                Reply r = b.request(QV_MSG_RT_JOURNAL, ".*|.*|" + j);
                // With no reply the fate of the journal is unknown, so its number is not recorded
                // and the client ends.
                if (r.closed || r.timed_out) break;
                // Only error 0 counts as an acknowledgement; a refused journal is left out and the
                // client goes on with the next.
                if (r.error == 0) {
                    std::lock_guard<std::mutex> lock(mu);
                    acked.push_back(n);
                }
            }
        });
    }
    // With next at 21 and at most one request in hand for each of the four clients, at least 17
    // have been answered before the stop.
    ASSERT_TRUE(eventually([&] { return next > 20; }, 60));
    // The clients are still sending at this point: `stop` is set only once the engine has ended,
    // so the shutdown meets live requests.
    QvRunResult r = b.engine.qvexit();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(b.engine.wait(), 0);
    stop = true;
    // After the joins no thread touches `acked`, which is why it is read below without the mutex.
    for (auto& t : threads) t.join();
    ASSERT_FALSE(acked.empty());
    for (int n : acked) {
        // The slash after the number keeps j1 from matching the files of j10.
        std::string where = "filename like '" + b.tree + "/flood/j" + std::to_string(n) + "/%'";
        EXPECT_EQ(b.count("web2", "host1", where), 50) << "journal " << n;
        EXPECT_FALSE(e2e::exists(rt_dir(b) + "/rtjournal_f" + std::to_string(n)));
    }
}

}  // namespace
