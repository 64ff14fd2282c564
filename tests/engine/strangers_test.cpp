// The real engine against strangers on its control port: connections that
// say nothing, first messages that announce far more than a login, wrong
// passwords and garbage by the thousand. None of them may keep a client
// out, swell the engine's memory or fill its log.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/engine_env.h"

using namespace eng;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct StrangersSite {
    Site site{"strangers"};
    Engine engine{site};
    std::string tree;
    StrangersSite() {
        site.configure(config_xml({link_xml("L", {"r1"})}));
        tree = site.base + "/tree";
        e2e::make_dirs(tree);
        qv_test_write_file(tree + "/a.txt", "a");
    }
    QvRunResult tool(const std::string& name, std::vector<std::string> args) {
        std::vector<std::string> argv = {e2e::bin(name), "-p", std::to_string(engine.port())};
        argv.insert(argv.end(), args.begin(), args.end());
        return qv_test_run(argv, site.env());
    }
};

// 200 connections that never say a word, reopened as soon as the engine
// drops them, for as long as the clients run: every tool is answered in
// seconds (it waited 179 s behind 64 such connections, and for ever behind
// 200).
TEST(Strangers, SilentConnectionsKeepNoClientOut) {
    StrangersSite s;
    ASSERT_TRUE(s.engine.start());
    std::atomic<bool> done{false};
    std::thread strangers([&] {
        std::vector<int> fds = open_silent(s.engine.port(), 200);
        while (!done) {
            for (int& fd : fds) {
                char b;
                if (recv(fd, &b, 1, MSG_DONTWAIT) == 0) {
                    close(fd);
                    std::vector<int> one = open_silent(s.engine.port(), 1);
                    fd = one.empty() ? -1 : one[0];
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const struct {
        const char* tool;
        std::vector<std::string> args;
    } clients[] = {
        {"qvstat", {"-i"}},
        {"qvq", {"-n", s.tree}},
        {"qvjob", {}},
    };
    for (const auto& c : clients) {
        SCOPED_TRACE(c.tool);
        auto t0 = Clock::now();
        QvRunResult r = s.tool(c.tool, c.args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_LT(seconds_since(t0), 20.0) << "held up by silent connections";
    }
    done = true;
    strangers.join();
    auto t0 = Clock::now();
    EXPECT_EQ(s.engine.qvexit().status, 0);
    EXPECT_EQ(s.engine.wait(), 0);
    EXPECT_LT(seconds_since(t0), 30.0);
}

// Six peers announce first messages of 120 MiB and stream them: each is
// dropped once its header is read, and the engine's memory stays where it
// was (it grew by 830 MB).
TEST(Strangers, OversizedFirstMessagesAreRefusedAtTheHeader) {
    StrangersSite s;
    ASSERT_TRUE(s.engine.start());
    const long before = qv_test_status_kb(s.engine.pid(), "VmHWM");
    ASSERT_GT(before, 0);
    const uint32_t announced = 120u << 20;
    std::vector<std::thread> peers;
    std::atomic<int> cut{0};
    for (int i = 0; i < 6; ++i) {
        peers.emplace_back([&] {
            int fd = qv_tcp_client("127.0.0.1", s.engine.port());
            if (fd < 0) return;
            qv_pmsg hdr;
            qv_pmsg_init(&hdr, QV_MSG_HELLO, 1);
            hdr.signature = QV_CLI_SIGNATURE;
            hdr.data_len = hdr.udata_len = announced;
            hdr.total_len = announced + QV_PMSG_HDR_SIZE;
            unsigned char wire[QV_PMSG_HDR_SIZE];
            qv_pmsg_hton(&hdr, wire);
            std::string chunk(1 << 20, 'x');
            bool sent_all = send(fd, wire, sizeof wire, MSG_NOSIGNAL) == (ssize_t)sizeof wire;
            for (uint32_t done = 0; sent_all && done < announced; done += chunk.size())
                sent_all = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) == (ssize_t)chunk.size();
            if (!sent_all) cut++;
            close(fd);
        });
    }
    for (auto& t : peers) t.join();
    EXPECT_EQ(cut.load(), 6) << "an oversized first message was taken whole";
    const long after = qv_test_status_kb(s.engine.pid(), "VmHWM");
    EXPECT_LT(after - before, 32 * 1024) << before << " kB -> " << after << " kB";
    Client c(s.engine.port());
    EXPECT_TRUE(c.login());
}

// A thousand wrong passwords and a hundred connections of random bytes
// from one address leave a few lines and a count of the rest in the log
// (1.8 MB and 140 KB before); the right password is served at once
// meanwhile.
TEST(Strangers, WhatStrangersMakeTheEngineLogIsLimited) {
    StrangersSite s;
    ASSERT_TRUE(s.engine.start({{"QV_LOG_LIMIT_SECONDS", "3"}}));
    const size_t before = s.engine.log().size();
    auto t0 = Clock::now();
    std::mt19937 rng(35);
    for (int i = 0; i < 1000; ++i) {
        Client bad(s.engine.port(), "not-the-password");
        ASSERT_TRUE(bad.connected());
        Reply r = bad.request(QV_MSG_HELLO, std::string(".*|.*|not-the-password"));
        ASSERT_FALSE(r.timed_out);
        if (i % 10 == 0) {
            int fd = qv_tcp_client("127.0.0.1", s.engine.port());
            std::string junk(300, '\0');
            for (char& ch : junk) ch = static_cast<char>(rng());
            send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
            close(fd);
        }
        if (i == 500) {
            Client good(s.engine.port());
            EXPECT_TRUE(good.login()) << "the right password was not served during the flood";
        }
    }
    const size_t grown = s.engine.log().size() - before;
    EXPECT_LT(grown, 64u * 1024) << "log grew by " << grown << " bytes in " << seconds_since(t0) << " s";
    // Once the window has closed, the count of what was left out is told.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    Client bad(s.engine.port(), "not-the-password");
    bad.request(QV_MSG_HELLO, std::string(".*|.*|not-the-password"));
    EXPECT_TRUE(eventually(
        [&] { return s.engine.log().find("more log lines about 127.0.0.1 were left out") != std::string::npos; }, 10))
        << s.engine.log().substr(before, 4000);
}

}  // namespace
