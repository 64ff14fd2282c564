// A sick receiver, through the real engine, sender and receiver on
// 127.0.0.1: a store on a small file system that fills and frees, a wrong
// link password, a storepath that is missing. None of it is the files'
// fault: no row uses up a try, the receiver's reason reaches the engine's
// log and qvstat, and once the receiver is well every file arrives. A file
// that fails for a reason of its own is given up after its tries, listed
// by qvjob -g and queued again by qvjob -G.
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/engine/road_env.h"

using namespace eng;

namespace {

class SickReceiver : public RoadFixture {
  protected:
    bool mounted = false;

    void TearDown() override {
        if (mounted) umount2(store.c_str(), MNT_DETACH);
        RoadFixture::TearDown();
    }
    // A store of `kb` KiB on a file system of its own. False where this
    // machine refuses mounts.
    bool small_store(int kb) {
        std::string opts = "size=" + std::to_string(kb) + "k,mode=0700";
        if (mount("f35_qvstore", store.c_str(), "tmpfs", 0, opts.c_str()) != 0) return false;
        mounted = true;
        return true;
    }
    bool resize_store(int kb) {
        std::string opts = "size=" + std::to_string(kb) + "k,mode=0700";
        return mount("f35_qvstore", store.c_str(), "tmpfs", MS_REMOUNT, opts.c_str()) == 0;
    }
    // Text files of `kb` KiB each.
    void text_files(int n, int kb) {
        for (int i = 0; i < n; ++i) {
            std::string text;
            for (int line = 0; text.size() < static_cast<size_t>(kb) * 1024; ++line)
                text += "file " + std::to_string(i) + " line " + std::to_string(line) + " of a replicated tree\n";
            qv_test_write_file(src + "/f" + std::to_string(i) + ".txt", text);
        }
    }
    std::string statdb() const { return esite.base + "/data/statdb"; }
    int runs() const { return atoi(sql_value(statdb(), "select count(*) from fstatus").c_str()); }
    std::string given_up() const { return sql_value(journal(), "select count(*) from \"gaveup_qv_L1_127.0.0.1\""); }
    std::string most_failures() const {
        return sql_value(journal(), "select ifnull(max(numfailures), 0) from " + table());
    }
    std::string qvstat() { return tool("qvstat", {"-l", "L1", "-i"}).out; }
};

// 1.5 MB of files into a store of 512 KiB: the receiver's disk fills. The
// rows fail again and again, well past their two tries, and use none of
// them; the cause is the receiver's own words. Once the store grows,
// everything arrives without a hand.
TEST_F(SickReceiver, AStoreThatFillsAndFreesGetsEveryFile) {
    if (!small_store(512)) GTEST_SKIP() << "this machine refuses mounts (a tmpfs for the store): " << strerror(errno);
    text_files(24, 64);
    ASSERT_TRUE(receiver.start());
    configure_engine(receiver.port(), "maxfailures='2'");
    ASSERT_TRUE(engine.start({{"QV_MAX_TSLEEP", "2"}}));
    ASSERT_EQ(qvq({"-l", "L1", "-n", src}).status, 0);
    const std::string full = "No space left on device";
    ASSERT_TRUE(eventually([&] { return engine.log_since_start().find(full) != std::string::npos; }, 90))
        << engine.log_since_start();
    const int before = runs();
    ASSERT_TRUE(eventually([&] { return runs() >= before + 5; }, 90));
    EXPECT_EQ(most_failures(), "0");
    EXPECT_EQ(given_up(), "0");
    EXPECT_NE(qvstat().find(full), std::string::npos);
    EXPECT_NE(rows_left(), "0");
    ASSERT_TRUE(resize_store(16 * 1024));
    EXPECT_TRUE(same_trees(120));
    EXPECT_TRUE(same_contents());
    EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }));
    EXPECT_EQ(given_up(), "0");
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

// The receiver refuses every run for a reason of its own: the reason, as
// the receiver gave it, is in the engine's log and in qvstat, no row uses
// a try, and once mended the files arrive.
TEST_F(SickReceiver, TheReceiversReasonReachesTheEngine) {
    struct Case {
        const char* name;
        std::string engine_attrs;  // the engine's side of the link
        bool remove_store;
        const char* reason;  // as qvstat shows it
    } cases[] = {
        {"wrong link password", "password='not-the-link-password'", false, "refused the login"},
        {"storepath missing", "", true, "Storage path does not exist or is not accessible"},
    };
    text_files(3, 1);
    ASSERT_TRUE(receiver.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(journal().c_str());
        esite.configure(e2e::link_xml(
            "L1", store,
            "strip='" + src + "' delete='1' port='" + std::to_string(receiver.port()) + "' maxfailures='1'",
            c.engine_attrs.empty() ? e2e::kLinkPassword : "not-the-link-password"));
        if (c.remove_store) {
            ASSERT_EQ(rmdir(store.c_str()), 0);
        }
        ASSERT_TRUE(engine.start({{"QV_MAX_TSLEEP", "2"}}));
        ASSERT_EQ(qvq({"-l", "L1", "-n", src}).status, 0);
        const int before = runs();
        ASSERT_TRUE(eventually([&] { return runs() >= before + 3; }, 90));
        std::string stat = qvstat();
        EXPECT_NE(stat.find(c.reason), std::string::npos) << stat;
        EXPECT_NE(engine.log_since_start().find(c.reason), std::string::npos);
        EXPECT_EQ(most_failures(), "0");
        EXPECT_EQ(given_up(), "0");
        // Mended: the files arrive.
        EXPECT_EQ(engine.qvexit().status, 0);
        EXPECT_EQ(engine.wait(), 0);
        if (c.remove_store) e2e::make_dirs(store);
        configure_engine(receiver.port(), "maxfailures='1'");
        ASSERT_TRUE(engine.start({{"QV_MAX_TSLEEP", "2"}}));
        ASSERT_EQ(qvq({"-l", "L1", "-n", src}).status, 0);
        EXPECT_TRUE(same_trees(60));
        EXPECT_EQ(engine.qvexit().status, 0);
        EXPECT_EQ(engine.wait(), 0);
        for (const std::string& rel : e2e::tree(store)) unlink((store + "/" + rel).c_str());
    }
}

// A file that fails for a reason of its own (the receiver holds a
// directory with files where the file goes) uses up its tries and is given
// up: not lost from sight, qvjob -g lists it with its cause and qvstat
// counts it; once the way is clear, qvjob -G queues it again and it
// arrives.
TEST_F(SickReceiver, AFileGivenUpIsListedAndQueuedAgain) {
    text_files(2, 1);
    e2e::make_dirs(store + "/f1.txt/inside");
    qv_test_write_file(store + "/f1.txt/inside/x", "x");
    // Deletes off: a receiver with deletes on replaces the directory.
    rsite.configure(e2e::link_xml("L1", store, "strip='" + src + "'"));
    ASSERT_TRUE(receiver.start());
    configure_engine(receiver.port(), "maxfailures='1'");
    ASSERT_TRUE(engine.start({{"QV_MAX_TSLEEP", "1"}}));
    ASSERT_EQ(qvq({"-l", "L1", "-n", src}).status, 0);
    ASSERT_TRUE(eventually([&] { return given_up() == "1"; }, 90)) << engine.log_since_start();
    EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }));
    EXPECT_EQ(qv_test_read_file(store + "/f0.txt"), qv_test_read_file(src + "/f0.txt"));
    QvRunResult list = tool("qvjob", {"-g"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find(src + "/f1.txt"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("the receiver failed it: Is a directory"), std::string::npos) << list.out;
    EXPECT_NE(qvstat().find("Number of files given up"), std::string::npos);
    EXPECT_NE(engine.log_since_start().find("given up after 2 failures"), std::string::npos);
    // The way is cleared; the file is queued again and arrives.
    ASSERT_EQ(unlink((store + "/f1.txt/inside/x").c_str()), 0);
    ASSERT_EQ(rmdir((store + "/f1.txt/inside").c_str()), 0);
    ASSERT_EQ(rmdir((store + "/f1.txt").c_str()), 0);
    QvRunResult again = tool("qvjob", {"-G"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("1 given-up row(s)"), std::string::npos) << again.out;
    EXPECT_TRUE(eventually([&] { return qv_test_read_file(store + "/f1.txt") == qv_test_read_file(src + "/f1.txt"); }));
    EXPECT_EQ(given_up(), "0");
    EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }));
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

}  // namespace
