// The real engine sending journal rows through a stand-in sender
// (QV_SENDER_PGM): rows written straight into the link's SQLite journal
// before the engine starts, the stand-in's scripted status files, and what
// the engine makes of them in the journal, statdb and the history log.
#include <sys/stat.h>

#include <set>

#include "core/qv_strings.h"
#include "engine/qvdist_engine.h"
#include "engine/qvjournal.h"
#include "tests/engine/engine_env.h"
#include "transport/qv_sql.h"
#include "transport/qvxcfg.h"

using namespace eng;

namespace {

struct Row {
    int jobid;
    std::string path;
    int iotype = 1;
    std::string orig;
};

class Outbound : public ::testing::Test {
  protected:
    Site site{"outbound"};
    Engine engine{site};
    std::string src;
    std::string script;
    std::string record;

    void SetUp() override {
        src = qv_test_make_dir("src");
        script = site.base + "/standin.mode";
        record = site.base + "/standin.log";
    }

    void configure(const std::string& receiver_attrs) {
        site.configure(
            config_xml({"<link name='L'><sender hname='localhost'/><receiver hname='r1' "
                        "storepath='/srv/store' password='p' " +
                        receiver_attrs + "/></link>"}));
    }
    std::string journal() const { return site.base + "/data/" + qv_journal_file_name("L"); }
    std::string statdb() const { return site.base + "/data/statdb"; }
    std::string history() const { return site.base + "/logs/history_L_localhost_to_r1.log"; }

    // Writes the rows into the link's journal as the insert threads would.
    void seed(const std::vector<Row>& rows) {
        e2e::make_dirs(site.base + "/data");
        qv_link cfg_link{};
        cfg_link.name = const_cast<char*>("L");
        qv_host_cfg cfg_rcv{};
        cfg_rcv.hname = const_cast<char*>("r1");
        qvdist_link lnk(nullptr, &cfg_link);
        qvdist_receiver* rcv = lnk.add_receiver(&cfg_rcv);
        ASSERT_EQ(qv_sql_open(&lnk.journal, journal().c_str()), 0);
        ASSERT_EQ(qv_journal_create_receiver_tables(&lnk.journal, rcv), 0);
        qv_journal_close_db(&lnk.journal);
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(journal().c_str(), &h), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(h,
                                     "insert into qv_L_r1(insertid, jobid, zfmd, filename, origfilename, iotype) "
                                     "values(?1, ?2, ?3, ?3, ?4, ?5);",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        int id = 0;
        for (const Row& r : rows) {
            sqlite3_bind_int(st, 1, ++id);
            sqlite3_bind_int(st, 2, r.jobid);
            sqlite3_bind_text(st, 3, r.path.c_str(), -1, SQLITE_TRANSIENT);
            if (r.orig.empty())
                sqlite3_bind_null(st, 4);
            else
                sqlite3_bind_text(st, 4, r.orig.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 5, r.iotype);
            ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_close(h);
    }

    std::vector<Row> files(int n, int jobid = 1) {
        std::vector<Row> rows;
        for (int i = 0; i < n; ++i) {
            std::string p = src + "/f" + std::to_string(i) + ".txt";
            qv_test_write_file(p, "content of file " + std::to_string(i) + "\n");
            rows.push_back({jobid, p, 1, ""});
        }
        return rows;
    }

    bool start(const std::string& mode, std::map<std::string, std::string> env = {}) {
        qv_test_write_file(script, mode + "\n");
        env["QV_SENDER_PGM"] = qv_test_prog("standin_sender");
        env["QV_STANDIN_SCRIPT"] = script;
        env["QV_STANDIN_LOG"] = record;
        env["QV_MAXDBWAIT"] = "2";
        return engine.start(env);
    }

    std::string rows_left() const { return sql_value(journal(), "select count(*) from qv_L_r1"); }
    bool drained(int seconds = 60) {
        return eventually([&] { return rows_left() == "0"; }, seconds);
    }
    int count(const std::string& text, const std::string& what) const {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
        return n;
    }
    void stop() {
        EXPECT_EQ(engine.qvexit().status, 0);
        EXPECT_EQ(engine.wait(), 0);
    }
};

// What the engine makes of each kind of status file. Rows that keep
// failing for reasons of their own are given up once past maxfailures (2
// here), each logged as an error and kept in the given-up table; rows of a
// run that failed as a whole, or that the receiver failed for its own
// state, use up none of their tries and stay pending, the cause logged
// once; only sent rows reach the history.
TEST_F(Outbound, StatusFilesOfEveryKind) {
    struct Case {
        const char* mode;
        bool exist;
        int history_lines;  // besides the header
        const char* note;   // each history line's note, "" unchecked
        const char* log_text;
        int log_count;
        int given_up;  // rows in the given-up table; -1: the rows stay pending, uncharged
    } cases[] = {
        {"good", true, 3, "", "", 0, 0},
        {"fail", true, 0, "", "given up after 3 failures", 3, 3},
        {"access", true, 0, "", "Permissions problems?", 3, 3},
        {"vanished", false, 3, "not sent: gone from the source before its run", "", 0, 0},
        {"badindex", true, 0, "", "is not whole", 1, -1},
        {"negindex", true, 0, "", "is not whole", 1, -1},
        {"nostatus", true, 0, "", "the sender wrote no status", 1, -1},
        {"exit3", true, 3, "", "qvsender failed", 1, 0},
        {"full", true, 0, "", "the receiver cannot store files: No space left on device", 1, -1},
        {"broken", true, 0, "", "the transfer to 127.0.0.1 port 1 broke", 1, -1},
        {"down", true, 0, "", "could not connect to 127.0.0.1 port 1", 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        unlink(journal().c_str());
        unlink(history().c_str());
        unlink(record.c_str());
        configure("maxfailures='2' rowsize='10'");
        std::vector<Row> rows = files(3);
        if (!c.exist) {
            for (Row& r : rows) r.path += ".gone";
        }
        seed(rows);
        std::string before = engine.log();
        ASSERT_TRUE(start(c.mode, {{"QV_MAX_TSLEEP", "1"}}));
        if (c.given_up >= 0) {
            EXPECT_TRUE(drained()) << rows_left();
        } else {
            // Well past the limit of tries: nothing is used up.
            EXPECT_TRUE(eventually([&] { return count(qv_test_read_file(record), "ARGS:") >= 5; }, 60));
            EXPECT_EQ(rows_left(), "3");
            EXPECT_EQ(sql_value(journal(), "select max(numfailures) from qv_L_r1"), "0");
        }
        stop();
        std::string log = engine.log().substr(before.size());
        std::vector<std::string> hist = e2e::lines_of(qv_test_read_file(history()));
        EXPECT_EQ(hist.empty() ? 0 : static_cast<int>(hist.size()) - 1, c.history_lines);
        for (size_t i = 1; *c.note && i < hist.size(); ++i) {
            EXPECT_NE(hist[i].find(std::string("|") + c.note), std::string::npos) << hist[i];
        }
        if (c.log_count) {
            EXPECT_GE(count(log, c.log_text), c.log_count) << log;
        }
        if (c.given_up < 0) {
            EXPECT_LE(count(log, c.log_text), 2) << "a cause is told once, not for every run\n" << log;
        }
        EXPECT_EQ(sql_value(journal(), "select count(*) from gaveup_qv_L_r1"),
                  std::to_string(c.given_up < 0 ? 0 : c.given_up));
        EXPECT_EQ(log.find("runtime error"), std::string::npos);
    }
}

// The worker keeps its sender (-k) from batch to batch: one process sends
// both batches of four rows two at a time; with QV_SENDER_BATCHES 1 each
// batch gets a sender of its own. Either way the sender is started from an
// argument vector and every batch goes through the worker's one list file,
// which is gone at the end.
TEST_F(Outbound, SenderKeptFromBatchToBatchFromAnArgumentVector) {
    struct Case {
        const char* name;
        const char* batches;  // QV_SENDER_BATCHES
        int senders;
    } cases[] = {{"kept", "0", 1}, {"a sender per batch", "1", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(journal().c_str());
        unlink(record.c_str());
        configure("rowsize='2'");
        std::vector<Row> rows = files(3);
        rows.push_back({1, src + "/renamed to", 5120, src + "/renamed from"});
        qv_test_write_file(src + "/renamed to", "x");
        seed(rows);
        ASSERT_TRUE(start("good kept", {{"QV_SENDER_BATCHES", c.batches}}));
        EXPECT_TRUE(drained());
        stop();
        std::string rec = qv_test_read_file(record);
        EXPECT_EQ(count(rec, "ARGS:"), 2);
        EXPECT_NE(rec.find("[-t] [-m] [-l] [L] [-r] [r1] [-p] ["), std::string::npos) << rec;
        EXPECT_NE(rec.find("[-k]"), std::string::npos) << rec;
        EXPECT_NE(rec.find("5120|" + src + "/renamed to|" + src + "/renamed from\n"), std::string::npos) << rec;
        EXPECT_NE(rec.find("1|" + src + "/f0.txt|\n"), std::string::npos) << rec;
        std::set<std::string> pids;
        for (size_t p = rec.find("KEPT "); p != std::string::npos; p = rec.find("KEPT ", p + 1))
            pids.insert(rec.substr(p + 5, rec.find(' ', p + 5) - p - 5));
        EXPECT_EQ(static_cast<int>(pids.size()), c.senders) << rec;
        std::vector<std::string> lists;
        for (size_t p = rec.find("[-i] ["); p != std::string::npos; p = rec.find("[-i] [", p + 1))
            lists.push_back(rec.substr(p + 6, rec.find(']', p + 6) - p - 6));
        ASSERT_EQ(lists.size(), 2u);
        EXPECT_EQ(lists[0], lists[1]);
        EXPECT_NE(lists[0].find("/tmp/trans_L_L_H_r1_t0_"), std::string::npos) << lists[0];
        EXPECT_FALSE(e2e::exists(lists[0]));
        EXPECT_FALSE(e2e::exists(lists[0] + ".status"));
        EXPECT_NE(rec.find("[-s] [" + lists[0] + ".status]"), std::string::npos);
    }
}

// Rows of a real-time job and a sync job interleaved in the journal: each
// batch holds one job's rows, full batches go out, and each job is
// finished in exactly one fstatus row, its last.
TEST_F(Outbound, InterleavedJobsFinishWhenTheirRowsAreDone) {
    configure("rowsize='3' workers='1'");
    std::vector<Row> a = files(6, 1), rows;
    for (int i = 0; i < 6; ++i) rows.push_back({i % 2 ? 2 : 1, a[i].path, 1, ""});
    seed(rows);
    ASSERT_TRUE(start("good"));
    EXPECT_TRUE(drained());
    stop();
    std::string rec = qv_test_read_file(record);
    EXPECT_EQ(count(rec, "ARGS:"), 2) << rec;
    for (int job : {1, 2}) {
        std::string j = std::to_string(job);
        EXPECT_EQ(sql_value(statdb(), "select count(*) from fstatus where jobid = " + j + " and finished = 1"), "1");
        EXPECT_EQ(
            sql_value(statdb(), "select finished from fstatus where jobid = " + j + " order by rowid desc limit 1"),
            "1");
        EXPECT_EQ(sql_value(statdb(), "select sum(nsuccess) from fstatus where jobid = " + j), "3");
    }
}

// A job whose rows all went while a request was still queuing rows (here
// for another link, whose journal another process holds) is finished once
// no request queues any more: a receiver may well be done before the rows
// of the others are journaled.
TEST_F(Outbound, AJobDoneWhileARequestQueuesIsFinishedWhenTheRequestEnds) {
    site.configure(
        config_xml({"<link name='L'><sender hname='localhost'/><receiver hname='r1' "
                    "storepath='/srv/store' password='p' rowsize='3' workers='1'/></link>",
                    "<link name='B'><sender hname='localhost'/><receiver hname='r2' "
                    "storepath='/srv/store' password='p'/></link>"}));
    ASSERT_TRUE(start("good", {{"QV_READER_WAIT", "1"}}));
    const std::string held = site.base + "/data/" + qv_journal_file_name("B");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(held.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string tree = qv_test_make_dir("tree");
    ASSERT_TRUE(qv_test_write_file(tree + "/a.txt", "a\n"));
    pid_t request = qv_test_spawn({e2e::bin("qvq"), "-p", std::to_string(engine.port()), "-l", "B", "-n", tree},
                                  site.env(), site.base + "/qvq.out", site.base + "/qvq.err", true);
    ASSERT_GT(request, 0);
    ASSERT_TRUE(eventually([&] { return engine.log_since_start().find("link=[B]") != std::string::npos; }, 30));
    // Rows of job 77 come for L meanwhile, and all go.
    for (const Row& r : files(3, 77))
        ASSERT_TRUE(sql_exec(journal(), "insert into qv_L_r1(insertid, jobid, zfmd, filename, iotype) values(1, 77, '" +
                                            r.path + "', '" + r.path + "', 1);"));
    EXPECT_TRUE(drained());
    const std::string finished = "select count(*) from fstatus where jobid = 77 and finished = 1";
    EXPECT_TRUE(eventually(
        [&] { return sql_value(statdb(), "select sum(nsuccess) from fstatus where jobid = 77") == "3"; }, 30));
    EXPECT_EQ(sql_value(statdb(), finished), "0") << "the request still queues";
    ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(e2e::wait_exit(request, 60), 0);
    EXPECT_TRUE(eventually([&] { return sql_value(statdb(), finished) == "1"; }, 30));
    stop();
}

// A run that fails as a whole (the exchange broke): the rows use up none of
// their tries, and the receiver's workers wait 1, 2, 4 ... seconds between
// runs, up to QV_MAX_TSLEEP; the receiver's state is in the report.
TEST_F(Outbound, FailedRunsBackOffWithoutUsingUpTries) {
    configure("rowsize='10' maxfailures='1' workers='2'");
    seed(files(2));
    ASSERT_TRUE(start("broken", {{"QV_LOG_LEVEL", "s"}, {"QV_MAX_TSLEEP", "4"}}));
    EXPECT_TRUE(eventually([&] { return count(qv_test_read_file(record), "ARGS:") >= 5; }, 60));
    EXPECT_EQ(sql_value(journal(), "select max(numfailures) from qv_L_r1"), "0");
    EXPECT_EQ(sql_value(journal(), "select count(*) from qv_L_r1 where lastcause like '%broke%'"), "2");
    // Gaps between runs: 1, 2, 4, 4 s (whichever worker runs).
    std::vector<double> starts;
    for (const std::string& line : e2e::lines_of(qv_test_read_file(record)))
        if (line.rfind("TIME:", 0) == 0) starts.push_back(atof(line.c_str() + 5));
    ASSERT_GE(starts.size(), 5u);
    // Each wait is at least its length; a loaded machine may only add.
    const double want[] = {1, 2, 4, 4};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_GE(starts[i + 1] - starts[i], want[i] - 0.1) << "gap " << i;
        EXPECT_LT(starts[i + 1] - starts[i], want[i] + 3) << "gap " << i;
    }
    Client cl(engine.port());
    ASSERT_TRUE(cl.login());
    Reply r = cl.request(QV_MSG_STATS, "L|r1");
    EXPECT_NE(r.payload.find("no, since"), std::string::npos) << r.payload;
    EXPECT_NE(r.payload.find("the transfer to 127.0.0.1 port 1 broke"), std::string::npos) << r.payload;
    // The receiver comes back: the rows go and leave the journal.
    qv_test_write_file(script, "good\n");
    EXPECT_TRUE(drained());
    stop();
}

// One worker, two batches of one file each: the second is asked of the
// sender while the first is in flight. The sender's transfer breaks: it
// answers the first as broken and ends, the second is never answered. Both
// rows are pending again, with the cause and no try used (maxfailures 1
// would give them up otherwise), and both arrive once the receiver answers.
TEST_F(Outbound, BatchesInFlightWhenTheTransferBreaksStayPending) {
    configure("rowsize='1' maxfailures='1'");
    seed(files(2));
    ASSERT_TRUE(start("broken", {{"QV_MAX_TSLEEP", "1"}}));
    EXPECT_TRUE(eventually(
        [&] { return sql_value(journal(), "select count(*) from qv_L_r1 where length(lastcause) > 0") == "2"; }, 60))
        << sql_value(journal(), "select group_concat(lastcause, ' / ') from qv_L_r1");
    EXPECT_EQ(sql_value(journal(), "select max(numfailures) from qv_L_r1"), "0");
    qv_test_write_file(script, "good\n");
    EXPECT_TRUE(drained());
    stop();
    EXPECT_EQ(count(qv_test_read_file(history()), "/f"), 2);
}

// Rows in transit are the engine's to know, not the journal's: while the
// sender holds every batch, the journal's rows stay pending and the status
// counters tell them in transit; an engine killed then (the stand-in with
// it) sends each of them, once, after its restart.
TEST_F(Outbound, RowsInTransitStayPendingInTheJournalAndGoOnceAfterAKill) {
    configure("rowsize='2' workers='1'");
    seed(files(6));
    ASSERT_TRUE(start("hold"));
    auto counters = [&] {
        Client client(engine.port());
        if (!client.login()) return std::vector<std::string>();
        return qv_split_fields(client.request(QV_MSG_STATUS, "L|r1").payload, '|');
    };
    // link|receiver|paused|in transit|rows|...
    EXPECT_TRUE(eventually(
        [&] {
            auto f = counters();
            return f.size() > 4 && f[3] == "6" && f[4] == "6";
        },
        60))
        << qv_test_read_file(record);
    EXPECT_EQ(sql_value(journal(), "select count(*) from qv_L_r1 where status = 0"), "6");
    {
        Client client(engine.port());
        ASSERT_TRUE(client.login());
        const std::string progress = client.request(QV_MSG_TABLE_STATS, "L|r1").payload;
        const std::string recent = "Recent files in transit </cell> <cell>";
        const size_t at = progress.find(recent);
        ASSERT_NE(at, std::string::npos) << progress;
        EXPECT_EQ(atoi(progress.c_str() + at + recent.size()), 6) << progress;
    }
    engine.kill_now();
    unlink(record.c_str());
    ASSERT_TRUE(start("good"));
    EXPECT_TRUE(drained());
    stop();
    std::string rec = qv_test_read_file(record);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(count(rec, "/f" + std::to_string(i) + ".txt|"), 1) << i << rec;
}

// A worker whose list file cannot be made (its directory is a plain file)
// puts the batch back to pending, without counting a failure, and takes
// the next one. The only worker of the receiver sends every batch once the
// directory is back: the pool did not shrink.
TEST_F(Outbound, AWorkerOutlivesAListFileItCannotWrite) {
    configure("rowsize='2' workers='1' maxfailures='1'");
    seed(files(5));
    const std::string lists = site.base + "/lists";
    qv_test_write_file(lists, "not a directory\n");
    ASSERT_TRUE(start("good", {{"QV_TMP_DIR", lists}, {"QV_MAX_TSLEEP", "2"}}));
    const std::string bailed = "could not write the list file for 2 rows; they stay pending";
    EXPECT_TRUE(eventually([&] { return count(engine.log(), bailed) >= 3; }, 60)) << engine.log();
    EXPECT_EQ(count(qv_test_read_file(record), "ARGS:"), 0);
    EXPECT_EQ(sql_value(journal(), "select count(*) from qv_L_r1 where numfailures > 0"), "0");
    ASSERT_EQ(unlink(lists.c_str()), 0);
    e2e::make_dirs(lists);
    EXPECT_TRUE(drained());
    stop();
    // Three runs of the one worker carried the five rows, each once.
    std::string rec = qv_test_read_file(record);
    EXPECT_EQ(count(rec, "ARGS:"), 3) << rec;
    EXPECT_EQ(count(rec, lists + "/trans_L_L_H_r1_t0_"), 3 * 2) << rec;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(count(rec, "/f" + std::to_string(i) + ".txt|"), 1) << i;
    std::vector<std::string> hist = e2e::lines_of(qv_test_read_file(history()));
    EXPECT_EQ(hist.size(), 1u + 5u);
}

}  // namespace

namespace {

// One-file jobs through sync requests while control sessions stay open:
// the engine with two receivers of one link, each reader waiting for its
// new rows for an hour (QV_READER_WAIT), so that a reader that missed its
// wake-up, or one held back by the sessions, keeps its rows far past the
// test's bound.
class Wakeups : public Outbound {
  protected:
    std::string rows_of(const std::string& rcv) const {
        return sql_value(journal(), "select count(*) from \"qv_L_" + rcv + "\"");
    }
};

}  // namespace

// Every receiver's reader takes new rows as soon as they are written, even
// while logged-in control sessions stay silent, and one reader never takes
// another's wake-up.
TEST_F(Wakeups, EveryReceiverTakesNewRowsWhileSessionsStayOpen) {
    site.configure(
        config_xml({"<link name='L'><sender hname='localhost'/>"
                    "<receiver hname='r1' storepath='/srv/store' password='p'/>"
                    "<receiver hname='r2' storepath='/srv/store' password='p'/></link>"}));
    ASSERT_TRUE(start("good", {{"QV_READER_WAIT", "3600"}}));
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<Client>(engine.port()));
        ASSERT_TRUE(idle.back()->connected() && idle.back()->login());
    }
    for (int job = 0; job < 8; ++job) {
        SCOPED_TRACE("job " + std::to_string(job));
        std::string f = src + "/one" + std::to_string(job) + ".txt";
        qv_test_write_file(f, "one file\n");
        Client c(engine.port());
        ASSERT_TRUE(c.connected() && c.login());
        Reply r = c.request(QV_MSG_SYNC_REQUEST, "L|.*|" + f + "|1");
        ASSERT_EQ(r.error, 0u) << r.payload;
        EXPECT_TRUE(eventually([&] { return rows_of("r1") == "0" && rows_of("r2") == "0"; }, 60))
            << rows_of("r1") << " " << rows_of("r2");
    }
    std::string rec = qv_test_read_file(record);
    EXPECT_EQ(count(rec, "one7.txt"), 2) << rec;
    // The silent sessions are still open: nothing ended them meanwhile.
    for (auto& c : idle) EXPECT_FALSE(c->closed_by_peer(0));
    stop();
}
