// The whole road with the real programs: an engine site and a receiver
// site of their own, the link "L1" from "localhost" to "127.0.0.1" on both,
// and the real tools (qvq, qvstat, qvpause, ...) run against the engine.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "engine/qvjournal.h"
#include "tests/engine/engine_env.h"

namespace eng {

class RoadFixture : public ::testing::Test {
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
        esite.configure(
            e2e::link_xml("L1", store, "strip='" + src + "' delete='1' port='" + std::to_string(port) + "' " + attrs));
    }
    void tree_of_files(int dirs, int per_dir) {
        for (int d = 0; d < dirs; ++d) {
            e2e::make_dirs(src + "/d" + std::to_string(d));
            for (int f = 0; f < per_dir; ++f)
                qv_test_write_file(src + "/d" + std::to_string(d) + "/file " + std::to_string(f) + ".txt",
                                   "line " + std::to_string(d * 1000 + f) + " of a text file\n");
        }
    }
    // A tool of the build run against the engine's control port.
    QvRunResult tool(const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {e2e::bin(name), "-p", std::to_string(engine.port())};
        argv.insert(argv.end(), args.begin(), args.end());
        return qv_test_run(argv, esite.env());
    }
    QvRunResult qvq(const std::vector<std::string>& args) { return tool("qvq", args); }
    // The receiver of link L1, as the pause tools name it.
    const std::vector<std::string> target = {"-l", "L1", "-r", "127.0.0.1"};
    // Starts the receiver and the engine, pauses the receiver and queues
    // the source tree: its rows wait in the journal until qvresume.
    void queue_paused() {
        ASSERT_TRUE(receiver.start());
        configure_engine(receiver.port());
        ASSERT_TRUE(engine.start());
        ASSERT_EQ(tool("qvpause", target).status, 0);
        ASSERT_EQ(qvq({"-l", "L1", "-n", src}).status, 0);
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
        held_receiver =
            qv_test_spawn({e2e::bin("qv_receiver")}, env, rsite.base + "/r.out", rsite.base + "/r.err", true);
        std::string ready = "listening on port " + std::to_string(port) + "\n";
        return held_receiver > 0 &&
               eventually([&] { return rsite.log("qv_receiver.log").find(ready, from) != std::string::npos; }, 60);
    }
};

}  // namespace eng
