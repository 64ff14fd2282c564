// Sync requests (120) through the real engine into its SQLite journals:
// which links and receivers a change reaches by patterns and filters, one
// row per path, walks that never leave the tree, and rows that are in the
// files by the time the job id is sent.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/intake_env.h"

using namespace intake;

namespace {

TEST(Collector, PatternsAndFiltersChooseTheJournals) {
    Bed b("collector_table");
    ASSERT_TRUE(b.start());
    // The table shows both sides of a choice: "host1" as a receiver does not take in host10, while
    // empty patterns reach the same journals as ".*". The names kept.tmp and refused.log are held
    // back from some journals by filters, although their patterns match.
    struct Case {
        const char* link;
        const char* receiver;
        const char* file;
        std::set<std::string> want;  // "link:receiver" of every row
    } cases[] = {
        {".*", ".*", "all.txt", {"web:host1", "web:host10", "web2:host1"}},
        {"web", ".*", "exact.txt", {"web:host1", "web:host10"}},
        {".*", "host1", "whole.txt", {"web:host1", "web2:host1"}},
        {"w.*", "host1.*", "regex.txt", {"web:host1", "web:host10", "web2:host1"}},
        {".*", ".*", "kept.tmp", {"web2:host1"}},
        {"web", ".*", "refused.log", {"web:host10"}},
        {"", "", "empty.txt", {"web:host1", "web:host10", "web2:host1"}},
    };
    const std::vector<std::pair<std::string, std::string>> journals = {
        {"web", "host1"}, {"web", "host10"}, {"web2", "host1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Each case has a file name of its own, so rows left by earlier cases cannot be counted
        // for it.
        std::string path = b.file(c.file);
        Reply r;
        long job = b.queue(c.link, c.receiver, path, &r);
        ASSERT_GT(job, 0) << "error " << r.error << " " << r.payload << " closed " << r.closed << b.diag();
        std::set<std::string> got;
        // Exactly one row is asked for: a path entered twice drops out of `got` and fails the case
        // just as a missing one does.
        for (const auto& j : journals)
            if (b.count(j.first, j.second, "filename = '" + path + "' and jobid = " + std::to_string(job)) == 1)
                got.insert(j.first + ":" + j.second);
        EXPECT_EQ(got, c.want);
    }
    Reply r;
    // A request that matches no journal gets error 1 and no job, although the file exists.
    EXPECT_EQ(b.queue("nolink", ".*", b.file("x.txt"), &r), -1);
    EXPECT_EQ(r.error, 1u);
    EXPECT_EQ(b.queue(".*", "host", b.file("y.txt"), &r), -1) << "a receiver pattern matches whole names";
    EXPECT_EQ(r.error, 1u);
}

TEST(Collector, OnePathOneRow) {
    Bed b("collector_one_row");
    ASSERT_TRUE(b.start());
    std::string path = b.file("d/same.txt");
    // The same file spelt with repeated separators. It must be reduced to the plain path before it
    // is stored, or the journal would hold two rows for one file.
    std::string doubled = b.tree + "//d///same.txt";
    ASSERT_GT(b.queue("web", "host10", path), 0);
    long second = b.queue("web", "host10", doubled);
    ASSERT_GT(second, 0);
    EXPECT_EQ(b.rows("web", "host10", path), std::vector<std::string>{path + ":90"});
    EXPECT_EQ(b.count("web", "host10", "jobid = " + std::to_string(second)), 1) << "the second request replaces";
}

TEST(Collector, WalksStayInTheTree) {
    Bed b("collector_walk");
    ASSERT_TRUE(b.start());
    std::string outside = b.site.base + "/outside";
    e2e::make_dirs(outside);
    qv_test_write_file(outside + "/secret.txt", "s");
    b.file("top/a.txt");
    b.file("top/sub/b.txt");
    ASSERT_EQ(symlink(outside.c_str(), (b.tree + "/top/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (b.tree + "/top/filelink").c_str()), 0);
    ASSERT_EQ(mkfifo((b.tree + "/top/fifo").c_str(), 0600), 0);
    // Binding creates the socket's entry in the tree, and closing the descriptor leaves that entry
    // behind for the walk to find.
    int us = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::string sock = b.tree + "/top/sock";
    // A path too long for sun_path, with its final zero, cannot be bound; the same test further
    // down then leaves the socket out of the expected rows.
    if (sock.size() < sizeof a.sun_path) {
        strcpy(a.sun_path, sock.c_str());
        ASSERT_EQ(bind(us, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    close(us);
    // The bar separates the fields of requests, so this name cannot be queued; the walk must drop
    // it and still deliver the others.
    b.file("top/bar|name");
    std::string top = b.tree + "/top";
    // A trailing separator is dropped.
    ASSERT_GT(b.queue("web", "host10", top + "/"), 0);
    // Links, the FIFO and the socket are queued as themselves (the sender
    // reports the last two as not replicated); nothing is followed.
    std::vector<std::string> want = {top + ":90", top + "/a.txt:90", top + "/dirlink:90", top + "/fifo:90",
                                     top + "/filelink:90"};
    if (sock.size() < sizeof a.sun_path) want.push_back(top + "/sock:90");
    want.insert(want.end(), {top + "/sub:90", top + "/sub/b.txt:90"});
    // Comparing the full list also shows that nothing of "outside" came in through dirlink.
    EXPECT_EQ(b.rows("web", "host10"), want);
    EXPECT_NE(b.engine.log().find("Refused path from a directory walk"), std::string::npos)
        << "a name holding '|' is refused with an error";

    Reply r;
    EXPECT_EQ(b.queue("web", "host10", b.tree + "/missing", &r), -1);
    EXPECT_EQ(r.error, 10u);
    // The FIFO was queued when the walk met it, but as the path of a request it is refused, with
    // the same error as a missing path.
    EXPECT_EQ(b.queue("web", "host10", top + "/fifo", &r), -1);
    EXPECT_EQ(r.error, 10u);
    // Root can read a directory whatever its mode, so the failure could not be produced.
    if (geteuid() != 0) {
        // A directory the engine may not read is a failure, not a job.
        std::string locked = b.tree + "/locked";
        e2e::make_dirs(locked);
        chmod(locked.c_str(), 0);
        EXPECT_EQ(b.queue("web", "host10", locked, &r), -1);
        EXPECT_EQ(r.error, 0xFFFFFFFFu);
        // The mode is put back so that the directory can be read and emptied again.
        chmod(locked.c_str(), 0700);
    }
}

TEST(Collector, AJobIdMeansTheRowsAreOnDisk) {
    Bed b("collector_kill9");
    ASSERT_TRUE(b.start());
    const int files = 300;
    for (int i = 0; i < files; ++i) b.file("big/f" + std::to_string(i) + ".txt");
    long job = b.queue("web", "host10", b.tree + "/big");
    ASSERT_GT(job, 0);
    // No chance to write anything after the reply.
    ASSERT_EQ(kill(b.engine.pid(), SIGKILL), 0);
    // The killed engine is reaped before another is started on the same site.
    b.engine.wait();
    ASSERT_TRUE(b.start());
    // 300 files and the directory itself make 301 rows, counted after a restart on the files the
    // killed engine left.
    EXPECT_EQ(b.count("web", "host10", "jobid = " + std::to_string(job)), files + 1);
    EXPECT_EQ(b.engine.qvexit().status, 0);
    EXPECT_EQ(b.engine.wait(), 0);
}

TEST(Collector, AFailedWriteIsRolledBackAndRetried) {
    Bed b("collector_retry");
    ASSERT_TRUE(b.start());
    for (int i = 0; i < 20; ++i) b.file("r/f" + std::to_string(i));
    // The journal table is away while the rows arrive, and back soon after.
    ASSERT_TRUE(sql_exec(b.db("web"), "alter table qv_web_host10 rename to away"));
    // The request below does not return until the engine answers, so the table has to be brought
    // back from another thread.
    std::thread back([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        sql_exec(b.db("web"), "alter table away rename to qv_web_host10");
    });
    long job = b.queue("web", "host10", b.tree + "/r");
    // Joined before the assertion: leaving the test with the thread still joinable would end the
    // whole process.
    back.join();
    ASSERT_GT(job, 0) << b.diag();
    // Twenty files and their directory: the attempts that failed have neither lost a row nor
    // doubled one.
    EXPECT_EQ(b.count("web", "host10", "jobid = " + std::to_string(job)), 21);
    // Proves that a write did fail; otherwise the count above could be right without any retry.
    EXPECT_NE(b.engine.log().find("rolled back"), std::string::npos);
}

}  // namespace
