// The whole road with the real programs: qvq (or the real monitor) hands
// work to the real engine, which journals it and runs the real qv_sender
// against a real qv_receiver on 127.0.0.1; the files arrive in the
// receiver's store. Also a receiver that is down for a while, and an engine
// killed with SIGKILL in the middle of a transfer.
#include <signal.h>
#include <sys/stat.h>

#include "engine/qvjournal.h"
#include "tests/engine/engine_env.h"

using namespace eng;

namespace {

class Road : public ::testing::Test {
protected:
    Site rsite{"road_receiver"};
    Site esite{"road_engine"};
    e2e::Receiver receiver{rsite};
    Engine engine{esite};
    std::string store, src;
    pid_t held_receiver = -1;

    void SetUp() override {
        store = rsite.base + "/store";
        src = esite.base + "/src";
        e2e::make_dirs(store);
        e2e::make_dirs(src);
        rsite.configure(e2e::link_xml("L1", store, "strip='" + src + "' delete='1'"));
    }
    void TearDown() override {
        if (held_receiver > 0) {
            killpg(held_receiver, SIGKILL);
            waitpid(held_receiver, nullptr, 0);
        }
    }
    // The engine's side of the link, pointed at the receiver's port.
    void configure_engine(int port, const std::string& attrs = "") {
        esite.configure(e2e::link_xml("L1", store,
                                      "strip='" + src + "' delete='1' port='" + std::to_string(port) + "' " + attrs));
    }
    void tree_of_files(int dirs, int per_dir) {
        for (int d = 0; d < dirs; ++d) {
            e2e::make_dirs(src + "/d" + std::to_string(d));
            for (int f = 0; f < per_dir; ++f)
                qv_test_write_file(src + "/d" + std::to_string(d) + "/file " + std::to_string(f) + ".txt",
                                   "line " + std::to_string(d * 1000 + f) + " of a text file\n");
        }
    }
    QvRunResult qvq(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {e2e::bin("qvq"), "-p", std::to_string(engine.port())};
        argv.insert(argv.end(), args.begin(), args.end());
        return qv_test_run(argv, esite.env());
    }
    std::string journal() const { return esite.base + "/data/" + qv_journal_file_name("L1"); }
    std::string table() const { return "\"qv_L1_127.0.0.1\""; }
    std::string rows_left() const { return sql_value(journal(), "select count(*) from " + table()); }
    bool same_trees(int seconds = 120) {
        return eventually([&] { return e2e::tree(store) == e2e::tree(src); }, seconds);
    }
    bool same_contents() {
        for (const std::string& rel : e2e::tree(src)) {
            if (rel.back() == '/') continue;
            if (qv_test_read_file(src + "/" + rel) != qv_test_read_file(store + "/" + rel)) return false;
        }
        return true;
    }
    // A receiver started on a port of our choosing, so that it can come
    // back where the engine expects it.
    bool start_receiver_on(int port) {
        std::map<std::string, std::string> env = rsite.env();
        env["QV_DISTRIBUTION_PORT"] = std::to_string(port);
        size_t from = rsite.log("qv_receiver.log").size();
        held_receiver = qv_test_spawn({e2e::bin("qv_receiver")}, env, rsite.base + "/r.out", rsite.base + "/r.err", true);
        std::string ready = "listening on port " + std::to_string(port) + "\n";
        return held_receiver > 0 &&
               eventually([&] { return rsite.log("qv_receiver.log").find(ready, from) != std::string::npos; }, 60);
    }
};

TEST_F(Road, AQueuedTreeArrives) {
    tree_of_files(3, 20);
    qv_test_write_file(src + "/empty", "");
    ASSERT_TRUE(receiver.start());
    configure_engine(receiver.port());
    ASSERT_TRUE(engine.start());
    QvRunResult q = qvq({"-l", "L1", "-n", src});
    ASSERT_EQ(q.status, 0) << q.out << q.err;
    EXPECT_TRUE(same_trees()) << engine.log_since_start();
    EXPECT_TRUE(same_contents());
    EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }));
    std::string statdb = esite.base + "/data/statdb";
    EXPECT_TRUE(eventually([&] { return sql_value(statdb, "select max(finished) from fstatus") == "1"; }));
    std::string history = qv_test_read_file(esite.base + "/logs/history_L1_localhost_to_127.0.0.1.log");
    EXPECT_NE(history.find(src + "/d2/file 19.txt"), std::string::npos);
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

TEST_F(Road, AReceiverThatIsDownGetsTheFilesWhenItComesBack) {
    tree_of_files(1, 5);
    int port = e2e::free_port();
    configure_engine(port, "maxfailures='0'");
    ASSERT_TRUE(engine.start({{"QV_MAX_TSLEEP", "3"}, {"QV_LOG_LEVEL", "s"}}));
    ASSERT_EQ(qvq({"-l", "L1", "-n", src}).status, 0);
    // Every run fails: the rows count their failures and the worker backs
    // off 1, 2, 3 s, then starts again at 1.
    ASSERT_TRUE(eventually(
        [&] { return atoi(sql_value(journal(), "select min(numfailures) from " + table()).c_str()) >= 4; }, 90));
    std::string log = engine.log_since_start();
    for (const char* s : {"Will sleep for 1\n", "Will sleep for 2\n", "Will sleep for 3\n"})
        EXPECT_NE(log.find(s), std::string::npos) << s;
    EXPECT_EQ(log.find("Will sleep for 4\n"), std::string::npos);
    EXPECT_TRUE(e2e::tree(store).empty());
    ASSERT_TRUE(start_receiver_on(port));
    EXPECT_TRUE(same_trees());
    EXPECT_TRUE(same_contents());
    EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }));
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

TEST_F(Road, AnEngineKilledMidTransferDeliversEverythingOnceAfterARestart) {
    tree_of_files(10, 50);
    ASSERT_TRUE(receiver.start());
    configure_engine(receiver.port(), "rowsize='25'");
    ASSERT_TRUE(engine.start());
    ASSERT_EQ(qvq({"-l", "L1", "-n", src}).status, 0);
    // Some files have arrived, not all of them.
    ASSERT_TRUE(eventually([&] { return e2e::tree(store).size() > 20; }, 120));
    ASSERT_EQ(kill(engine.pid(), SIGKILL), 0);
    engine.wait();
    ASSERT_TRUE(engine.start());
    EXPECT_TRUE(same_trees(180));
    EXPECT_TRUE(same_contents());
    EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }, 120));
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

// The real monitor sees the changes; the engine carries them over.
TEST_F(Road, ChangesSeenByTheMonitorArrive) {
    ASSERT_TRUE(receiver.start());
    configure_engine(receiver.port());
    ASSERT_TRUE(engine.start());
    qv_test_write_file(esite.etc + "/qvfsmonitor.cfg", src + "\n");
    std::map<std::string, std::string> env = esite.env();
    env["QV_COLLECTOR_PORT"] = std::to_string(engine.port());
    pid_t mon = qv_test_spawn({e2e::bin("qvfsmonitor"), "-t", "1"}, env, esite.base + "/mon.out",
                              esite.base + "/mon.err", true);
    ASSERT_GT(mon, 0);
    ASSERT_TRUE(eventually([&] { return esite.log("qvfsmonitor.log").find("to monitor") != std::string::npos; }, 60));
    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> want;
    } steps[] = {
        {"create", [&] { qv_test_write_file(src + "/a.txt", "one\n"); }, {"a.txt"}},
        {"modify", [&] { qv_test_write_file(src + "/a.txt", "one and two\n"); }, {"a.txt"}},
        {"rename", [&] { rename((src + "/a.txt").c_str(), (src + "/b.txt").c_str()); }, {"b.txt"}},
        {"create in a new directory",
         [&] {
             e2e::make_dirs(src + "/sub");
             qv_test_write_file(src + "/sub/c.txt", "c\n");
         },
         {"b.txt", "sub/", "sub/c.txt"}},
        {"delete", [&] { unlink((src + "/b.txt").c_str()); }, {"sub/", "sub/c.txt"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        EXPECT_TRUE(eventually([&] { return e2e::tree(store) == s.want && same_contents(); }, 90))
            << engine.log_since_start();
    }
    killpg(mon, SIGKILL);
    waitpid(mon, nullptr, 0);
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

}  // namespace
