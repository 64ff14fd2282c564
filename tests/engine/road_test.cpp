// The whole road with the real programs: qvq (or the real monitor) hands
// work to the real engine, which journals it and runs the real qv_sender
// against a real qv_receiver on 127.0.0.1; the files arrive in the
// receiver's store. Also a receiver that is down for a while, an engine
// killed with SIGKILL in the middle of a transfer, and a receiver paused
// with qvpause and resumed with qvresume.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

#include "tests/engine/road_env.h"
#include "transport/qv_sql.h"

using namespace eng;

namespace {

class Road : public RoadFixture {};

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
    // The history line is written after the run's results are committed.
    const std::string history = esite.base + "/logs/history_L1_localhost_to_127.0.0.1.log";
    EXPECT_TRUE(
        eventually([&] { return qv_test_read_file(history).find(src + "/d2/file 19.txt") != std::string::npos; }));
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

// A receiver that is down is the receiver's state, not the files' fault:
// the rows use up none of their tries (one here), the workers wait longer
// and longer between runs, the cause is told once and shown by qvstat, and
// the receiver is tried again as soon as its port answers.
TEST_F(Road, AReceiverThatIsDownGetsTheFilesWhenItComesBack) {
    tree_of_files(1, 5);
    // The receiver's port is held while it is down, so that no other
    // program of a parallel run takes it meanwhile.
    int held = -1;
    int port = e2e::free_port(&held);
    ASSERT_GT(port, 0);
    configure_engine(port, "maxfailures='1'");
    ASSERT_TRUE(engine.start({{"QV_MAX_TSLEEP", "60"}}));
    ASSERT_EQ(qvq({"-l", "L1", "-n", src}).status, 0);
    const std::string statdb = esite.base + "/data/statdb";
    // Six failed runs: waits of 1, 2, 4, 8 and 16 s lie behind, 32 s
    // ahead, far beyond the run that delivers the files once the receiver
    // is back, even on a loaded machine.
    ASSERT_TRUE(eventually([&] { return atoi(sql_value(statdb, "select count(*) from fstatus").c_str()) >= 6; }, 180));
    EXPECT_EQ(sql_value(journal(), "select max(numfailures) from " + table()), "0");
    EXPECT_EQ(rows_left(), "7");
    const std::string log = engine.log_since_start();
    size_t told = log.find("could not connect to 127.0.0.1 port " + std::to_string(port));
    EXPECT_NE(told, std::string::npos) << log;
    EXPECT_EQ(log.find("could not connect", told + 1), std::string::npos) << "told more than once\n" << log;
    QvRunResult stat = tool("qvstat", {"-l", "L1", "-i"});
    EXPECT_NE(stat.out.find("could not connect to 127.0.0.1"), std::string::npos) << stat.out;
    EXPECT_TRUE(e2e::tree(store).empty());
    close(held);
    ASSERT_TRUE(start_receiver_on(port));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(same_trees(60));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 24.0)
        << "the receiver waited out its back-off";
    EXPECT_TRUE(same_contents());
    EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }));
    EXPECT_NE(engine.log_since_start().find("answers again"), std::string::npos);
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
    // What the killed run left in tmp/ goes at the restart: its list and
    // status files, whatever their worker; a kept failed list and files
    // that are not the engine's stay.
    const std::string tmp = esite.base + "/tmp";
    const std::vector<std::string> left = {"trans_L_L1_H_127.0.0.1_t1_Ab3dEf",
                                           "trans_L_L1_H_127.0.0.1_t1_Ab3dEf.status"};
    const std::vector<std::string> kept = {"trans_L_L1_H_127.0.0.1_t0_xYz123_failed", "paths-for-qvq.txt"};
    for (const std::string& name : left) ASSERT_TRUE(qv_test_write_file(tmp + "/" + name, "x\n"));
    for (const std::string& name : kept) ASSERT_TRUE(qv_test_write_file(tmp + "/" + name, "x\n"));
    ASSERT_TRUE(engine.start());
    EXPECT_TRUE(same_trees(180));
    EXPECT_TRUE(same_contents());
    EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }, 120));
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
    std::vector<std::string> in_tmp = e2e::tree(tmp);
    std::sort(in_tmp.begin(), in_tmp.end());
    std::vector<std::string> want = kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(in_tmp, want);
    EXPECT_NE(engine.log_since_start().find("list and status files of runs that an earlier start left"),
              std::string::npos);
}

// qvpause holds the receiver's reader: work queued meanwhile stays pending
// in the journal, across a restart of the engine too, and nothing reaches
// the receiver; qvresume lets it go.
TEST_F(Road, APausedReceiverGetsNothingUntilResumed) {
    tree_of_files(2, 5);
    ASSERT_TRUE(receiver.start());
    configure_engine(receiver.port());
    ASSERT_TRUE(engine.start());
    auto counters = [&] {
        std::vector<std::string> args = target;
        args.push_back("-b");
        QvRunResult r = tool("qvstat", args);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.out;
    };
    // One counter of qvstat -b: the value on the line of its name.
    auto counter = [](const std::string& out, const std::string& name) {
        size_t at = out.find("\n" + name + " ");
        if (at == std::string::npos) return std::string("(no " + name + ")");
        size_t from = out.find_first_not_of(' ', at + 1 + name.size());
        return out.substr(from, out.find('\n', from) - from);
    };
    QvRunResult pause = tool("qvpause", target);
    ASSERT_EQ(pause.status, 0) << pause.out << pause.err;
    EXPECT_NE(pause.out.find("Paused"), std::string::npos) << pause.out;
    ASSERT_EQ(qvq({"-l", "L1", "-n", src}).status, 0);
    // Every entry of the tree and the tree itself are journalled.
    const std::string all = std::to_string(e2e::tree(src).size() + 1);
    ASSERT_TRUE(eventually([&] { return rows_left() == all; })) << rows_left();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round ? "after a restart" : "first start");
        // Unpaused, the reader takes new rows within a second: a few
        // seconds of nothing is the pause at work.
        sleep(5);
        EXPECT_TRUE(e2e::tree(store).empty());
        EXPECT_EQ(sql_value(journal(), "select count(*) from " + table() + " where status = 0"), all);
        const std::string c = counters();
        EXPECT_EQ(counter(c, "paused (1 yes)"), "1") << c;
        EXPECT_EQ(counter(c, "rows in transit"), "0") << c;
        EXPECT_EQ(counter(c, "rows in the journal"), all) << c;
        if (round == 0) {
            ASSERT_EQ(engine.qvexit().status, 0);
            ASSERT_EQ(engine.wait(), 0);
            ASSERT_TRUE(engine.start());
            EXPECT_NE(engine.log_since_start().find("Distribution IS PAUSED to link:L1 host:127.0.0.1"),
                      std::string::npos);
        }
    }
    QvRunResult resume = tool("qvresume", target);
    ASSERT_EQ(resume.status, 0) << resume.out << resume.err;
    EXPECT_NE(resume.out.find("Running"), std::string::npos) << resume.out;
    EXPECT_TRUE(same_trees()) << engine.log_since_start();
    EXPECT_TRUE(same_contents());
    EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }));
    const std::string c = counters();
    EXPECT_EQ(counter(c, "paused (1 yes)"), "0") << c;
    EXPECT_EQ(counter(c, "rows in the journal"), "0") << c;
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

// A pause in the middle of a transfer: the worker ends the batch it is
// sending and takes no other, though batches wait in its queue; after a
// resume the rest arrives.
TEST_F(Road, APauseInTheMiddleOfATransferHoldsTheRest) {
    tree_of_files(5, 20);
    ASSERT_TRUE(receiver.start());
    configure_engine(receiver.port(), "rowsize='10'");
    ASSERT_TRUE(engine.start());
    ASSERT_EQ(qvq({"-l", "L1", "-n", src}).status, 0);
    ASSERT_TRUE(eventually([&] { return e2e::tree(store).size() > 10; }, 120));
    ASSERT_EQ(tool("qvpause", target).status, 0);
    ASSERT_TRUE(eventually([&] { return engine.log_since_start().find("QVT0x0 paused\n") != std::string::npos; }, 120))
        << engine.log_since_start();
    const size_t arrived = e2e::tree(store).size();
    sleep(5);
    EXPECT_EQ(e2e::tree(store).size(), arrived);
    EXPECT_LT(arrived, e2e::tree(src).size());
    ASSERT_EQ(tool("qvresume", target).status, 0);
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
    // The engine's snapshot folder appears: it is neither watched nor
    // queued, and a file made after it arrives alone.
    e2e::make_dirs(src + "/.qvsnap/1/sub");
    qv_test_write_file(src + "/.qvsnap/1/sub/c.txt", "a snapshot's copy\n");
    qv_test_write_file(src + "/d.txt", "d\n");
    EXPECT_TRUE(eventually(
        [&] {
            return e2e::tree(store) == std::vector<std::string>{"d.txt", "sub/", "sub/c.txt"};
        },
        90))
        << engine.log_since_start();
    EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }));
    EXPECT_EQ(qv_test_read_file(esite.base + "/logs/history_L1_localhost_to_127.0.0.1.log").find(".qvsnap"),
              std::string::npos);
    killpg(mon, SIGKILL);
    waitpid(mon, nullptr, 0);
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

// The engine's snapshot folder (.qvsnap) beneath a queued tree is never
// walked, and a path in it queued by name is not taken: nothing of it is
// journalled, sent or named in the history.
TEST_F(Road, TheEnginesSnapshotFolderIsNeverQueued) {
    tree_of_files(2, 3);
    e2e::make_dirs(src + "/.qvsnap/7/d0");
    qv_test_write_file(src + "/.qvsnap/7/d0/file 0.txt", "a snapshot's copy\n");
    const std::vector<std::string> want = e2e::tree(src);
    queue_paused();
    ASSERT_EQ(qvq({"-l", "L1", "-n", src + "/.qvsnap/7/d0/file 0.txt"}).status, 0);
    // The tree, its two directories and six files.
    ASSERT_TRUE(eventually([&] { return rows_left() == "9"; })) << rows_left();
    EXPECT_EQ(sql_value(journal(), "select count(*) from " + table() + " where filename like '%.qvsnap%'"), "0");
    ASSERT_EQ(tool("qvresume", target).status, 0);
    std::vector<std::string> expected;
    for (const std::string& rel : want)
        if (rel.compare(0, 7, ".qvsnap") != 0) expected.push_back(rel);
    EXPECT_TRUE(eventually([&] { return e2e::tree(store) == expected; })) << engine.log_since_start();
    EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }));
    EXPECT_EQ(qv_test_read_file(esite.base + "/logs/history_L1_localhost_to_127.0.0.1.log").find(".qvsnap"),
              std::string::npos);
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

// Deletes are off (the default): a file removed at the source stays on
// the receiver, and the delete is told as skipped, not as done: in the
// history, with the row gone from the journal instead of tried again.
TEST_F(Road, ADeleteWithDeletesOffIsToldAsSkipped) {
    rsite.configure(e2e::link_xml("L1", store, "strip='" + src + "'"));
    ASSERT_TRUE(receiver.start());
    esite.configure(e2e::link_xml("L1", store, "strip='" + src + "' port='" + std::to_string(receiver.port()) + "'"));
    ASSERT_TRUE(engine.start());
    qv_test_write_file(esite.etc + "/qvfsmonitor.cfg", src + "\n");
    std::map<std::string, std::string> env = esite.env();
    env["QV_COLLECTOR_PORT"] = std::to_string(engine.port());
    pid_t mon = qv_test_spawn({e2e::bin("qvfsmonitor")}, env, esite.base + "/mon.out", esite.base + "/mon.err", true);
    ASSERT_GT(mon, 0);
    ASSERT_TRUE(eventually([&] { return esite.log("qvfsmonitor.log").find("to monitor") != std::string::npos; }, 60));
    qv_test_write_file(src + "/a.txt", "one\n");
    ASSERT_TRUE(eventually([&] { return e2e::tree(store) == std::vector<std::string>{"a.txt"}; }, 90));
    unlink((src + "/a.txt").c_str());
    const std::string history_file = esite.base + "/logs/history_L1_localhost_to_127.0.0.1.log";
    EXPECT_TRUE(eventually(
        [&] { return qv_test_read_file(history_file).find("skipped, deletes are off") != std::string::npos; }, 90))
        << qv_test_read_file(history_file) << engine.log_since_start();
    std::string history = qv_test_read_file(history_file);
    size_t line = history.rfind('\n', history.find("skipped, deletes are off"));
    EXPECT_NE(history.find("|2048|", line), std::string::npos) << history;
    EXPECT_NE(history.find("|  8193|", line), std::string::npos) << history;
    EXPECT_EQ(e2e::tree(store), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }));
    killpg(mon, SIGKILL);
    waitpid(mon, nullptr, 0);
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

// A file that has gone from the source before its run does not travel and
// is not tried again, but the history says it was gone, not sent: status
// ENOENT, nothing sent, and a note; the files beside it are sent as ever.
TEST_F(Road, AFileGoneBeforeItsRunIsNotToldAsSent) {
    tree_of_files(1, 3);
    queue_paused();
    ASSERT_TRUE(eventually([&] { return rows_left() == "5"; })) << rows_left();
    const std::string gone = src + "/d0/file 1.txt";
    ASSERT_EQ(unlink(gone.c_str()), 0);
    ASSERT_EQ(tool("qvresume", target).status, 0);
    EXPECT_TRUE(same_trees()) << engine.log_since_start();
    EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }));
    const std::string history_file = esite.base + "/logs/history_L1_localhost_to_127.0.0.1.log";
    std::string history;
    auto line_of = [&](const std::string& path) {
        size_t at = history.find("|" + path + "|");
        if (at == std::string::npos) return std::string();
        size_t from = history.rfind('\n', at) + 1;
        return history.substr(from, history.find('\n', at) - from);
    };
    ASSERT_TRUE(eventually([&] {
        history = qv_test_read_file(history_file);
        return !line_of(gone).empty() && !line_of(src + "/d0/file 2.txt").empty();
    })) << history;
    // time|op|job|link|sender|receiver|status|size|sent|md5|path|renamed from|note
    auto columns = [](const std::string& line) {
        std::vector<std::string> out;
        std::stringstream in(line);
        for (std::string col; std::getline(in, col, '|');) {
            size_t a = col.find_first_not_of(' '), b = col.find_last_not_of(' ');
            out.push_back(a == std::string::npos ? "" : col.substr(a, b - a + 1));
        }
        return out;
    };
    const std::vector<std::string> was_gone = columns(line_of(gone)),
                                   was_sent = columns(line_of(src + "/d0/file 2.txt"));
    ASSERT_EQ(was_gone.size(), 13u) << line_of(gone);
    ASSERT_GE(was_sent.size(), 11u) << line_of(src + "/d0/file 2.txt");
    EXPECT_EQ(atoi(was_gone[6].c_str()), ENOENT) << line_of(gone);
    EXPECT_EQ(was_gone[8], "0") << line_of(gone);
    EXPECT_EQ(was_gone[12], "not sent: gone from the source before its run");
    EXPECT_EQ(was_sent[6], "0");
    EXPECT_NE(was_sent[8], "0");
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

// A journal damaged while the engine was down (random bytes over its
// pages, or over its first page: not a database at all) is found at start:
// it is set aside under a name of its own, the error names both files, and
// a fresh journal serves at once: qvq gets its answer and the tree queued
// again arrives. A clean stop lets the next start skip the whole-file check
// of a journal nobody wrote to since. Damage that no write shows (the disk
// spoilt the file under the note of a clean close) is found as the journal
// opens and set aside the same way; where the opening does not read the
// spoilt pages (an index only rows written use), the first request that
// meets it fails at once, naming the file, and the next start sets it
// aside.
TEST_F(Road, ADamagedJournalIsSetAsideAndAFreshOneServes) {
    enum Spoilt { kAfterFirstPage, kFromFirstPage, kOneIndex };
    enum Left {
        kStopped,     // the bytes written after a clean stop
        kNotedClean,  // as if the disk had changed them under the note of a clean stop
        kCrashed,     // a write-ahead log beside the file, as a crash leaves it
    };
    struct Case {
        const char* name;
        Spoilt spoilt;
        Left left;
    } cases[] = {{"pages after the first", kAfterFirstPage, kStopped},
                 {"the first page", kFromFirstPage, kStopped},
                 {"pages after the first, under a clean note", kAfterFirstPage, kNotedClean},
                 {"an index that only writes read, under a clean note", kOneIndex, kNotedClean},
                 {"an index that only writes read, left by a crash", kOneIndex, kCrashed}};
    tree_of_files(1, 4);
    ASSERT_TRUE(receiver.start());
    configure_engine(receiver.port());
    auto queue_again = [&] {
        std::vector<std::string> argv = {
            "/usr/bin/timeout", "60", e2e::bin("qvq"), "-p", std::to_string(engine.port()), "-l", "L1", "-n", src};
        return qv_test_run(argv, esite.env());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& rel : e2e::tree(store))
            if (rel.back() != '/') unlink((store + "/" + rel).c_str());
        ASSERT_TRUE(engine.start());
        ASSERT_EQ(tool("qvpause", target).status, 0);
        ASSERT_EQ(qvq({"-l", "L1", "-n", src}).status, 0);
        ASSERT_TRUE(eventually([&] { return rows_left() == "6"; })) << rows_left();
        ASSERT_EQ(engine.qvexit().status, 0);
        ASSERT_EQ(engine.wait(), 0);
        // Closed cleanly: the write-ahead log is folded in and gone, and
        // the close is noted.
        struct stat st;
        ASSERT_NE(stat((journal() + "-wal").c_str(), &st), 0);
        ASSERT_EQ(stat((journal() + "-clean").c_str(), &st), 0);
        ASSERT_EQ(stat(journal().c_str(), &st), 0);
        ASSERT_GT(st.st_size, 8192);
        {
            // Pages are 4 KiB; page n starts at (n - 1) x 4 KiB.
            std::vector<std::pair<size_t, size_t>> spans;  // offset, length
            if (c.spoilt == kOneIndex) {
                std::istringstream pages(
                    sql_value(journal(),
                              "select group_concat(pageno, ' ') from dbstat where name = 'idx_jobid_qv_L1_127.0.0.1'"));
                for (size_t n; pages >> n;) spans.emplace_back((n - 1) * 4096, 4096);
                ASSERT_FALSE(spans.empty());
            } else {
                const size_t from = c.spoilt == kFromFirstPage ? 0 : 4096;
                spans.emplace_back(from, static_cast<size_t>(st.st_size) - from);
            }
            unsigned seed = 35;
            FILE* f = fopen(journal().c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            for (const auto& span : spans) {
                std::string noise(span.second, '\0');
                for (char& ch : noise) ch = static_cast<char>(rand_r(&seed));
                ASSERT_EQ(fseek(f, static_cast<long>(span.first), SEEK_SET), 0);
                ASSERT_EQ(fwrite(noise.data(), 1, noise.size(), f), noise.size());
            }
            ASSERT_EQ(fclose(f), 0);
        }
        if (c.left == kCrashed) {
            ASSERT_TRUE(qv_test_write_file(journal() + "-wal", ""));
        }
        if (c.left == kNotedClean) {
            // A clean close noted over the damage (opening reads only the
            // first page).
            qv_dbh h{};
            ASSERT_EQ(qv_sql_open(&h, journal().c_str()), 0);
            ASSERT_EQ(qv_sql_close(&h), 0);
            free(h.name);
            ASSERT_EQ(stat((journal() + "-clean").c_str(), &st), 0);
        }
        bool started = false;
        if (c.left != kStopped) {
            // Under a clean note, found as the journal opens where the
            // opening reads a spoilt page (the table's), and set aside at
            // once as above. An index that only writes read is not: that
            // start serves on the journal, the first rows written meet the
            // damage and the request fails at once, naming the file;
            // nothing notes the next stop as clean. A journal a crash left
            // opens unchecked and is checked once the port serves.
            ASSERT_TRUE(engine.start());
            started = engine.log_since_start().find("set aside as " + journal() + ".damaged-") != std::string::npos;
            EXPECT_EQ(started, c.left == kNotedClean && c.spoilt != kOneIndex);
            if (c.left == kCrashed) {
                EXPECT_NE(engine.log_since_start().find(journal() + " was not closed cleanly"), std::string::npos);
                EXPECT_TRUE(eventually([&] {
                    return engine.log_since_start().find(journal() + " is damaged (") != std::string::npos;
                })) << engine.log_since_start();
            }
            if (!started) {
                QvRunResult q = queue_again();
                EXPECT_EQ(q.status, 1) << q.out << q.err;
                EXPECT_NE(q.err.find("the journal " + journal() + " is damaged: restart the engine"), std::string::npos)
                    << q.err;
                ASSERT_EQ(engine.qvexit().status, 0);
                ASSERT_EQ(engine.wait(), 0);
                ASSERT_NE(stat((journal() + "-clean").c_str(), &st), 0);
            }
        }
        if (!started) {
            ASSERT_TRUE(engine.start());
        }
        const std::string log = engine.log_since_start();
        size_t told = log.find(journal() + " is damaged (");
        ASSERT_NE(told, std::string::npos) << log;
        size_t as = log.find("set aside as ", told);
        ASSERT_NE(as, std::string::npos) << log;
        as += strlen("set aside as ");
        const std::string aside = log.substr(as, log.find(';', as) - as);
        EXPECT_EQ(aside.compare(0, journal().size() + 9, journal() + ".damaged-"), 0) << aside;
        EXPECT_EQ(stat(aside.c_str(), &st), 0) << aside;
        // A fresh journal answers: the tree is queued again and arrives.
        QvRunResult q = queue_again();
        EXPECT_EQ(q.status, 0) << q.out << q.err;
        tool("qvresume", target);
        EXPECT_TRUE(same_trees()) << engine.log_since_start();
        EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }));
        EXPECT_EQ(engine.qvexit().status, 0);
        EXPECT_EQ(engine.wait(), 0);
        unlink(aside.c_str());
    }
}

}  // namespace
