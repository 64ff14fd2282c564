// The journal module on real SQLite files of a temporary directory: file
// names, job ids, job rows and pause rows, and values that would be SQL
// if they were pasted into statements; and the engine's records of links
// and receivers that own the journals, queues and counters.
#include "core/qv_capacity_q.h"
#include "engine/qvdist_engine.h"
#include "engine/qvjournal.h"
#include "engine/qvjournal_collector.h"
#include "tests/engine/engine_env.h"
#include "transport/qv_sql.h"
#include "transport/qvxcfg.h"

using namespace eng;

namespace {

class JournalTest : public ::testing::Test {
  protected:
    qv_dbh statdb{};
    std::string path;

    void SetUp() override {
        path = qv_test_make_dir("journal") + "/statdb";
        ASSERT_EQ(qv_sql_open(&statdb, path.c_str()), 0);
        ASSERT_EQ(qv_journal_create_stat_tables(&statdb), 0);
    }
    void TearDown() override {
        qv_sql_close(&statdb);
        free(statdb.name);
    }
};

TEST(JournalNames, FileNamesAreDistinctAndStayInTheirDirectory) {
    struct Case {
        const char* link;
        const char* want;
    } cases[] = {
        {"east.web", "east.web_db"},     {"east-web", "east-web_db"},     {"east_web", "east_web_db"},
        {"a/../b", "a%2f..%2fb_db"},     {".hidden", "%2ehidden_db"},     {"50%", "50%25_db"},
        {"two words", "two%20words_db"}, {"caf\xc3\xa9", "caf%c3%a9_db"}, {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(qv_journal_file_name(c.link), c.want) << c.link;
}

TEST_F(JournalTest, JobIds) {
    QV_SQL_LOCK(&statdb);
    EXPECT_EQ(qv_journal_new_jobid(&statdb), 1);
    EXPECT_EQ(qv_journal_new_jobid(&statdb), 2);
    // No real-time job is open: a new one, which stays the real-time job.
    int rt = qv_journal_rt_jobid(&statdb);
    EXPECT_EQ(rt, 3);
    ASSERT_EQ(qv_journal_insert_job(&statdb, rt, "L", "r1", QV_JOB_RT), 0);
    EXPECT_EQ(qv_journal_rt_jobid(&statdb), rt);
    // Once its snapshot is retired, the next change opens another.
    int code = 0;
    ASSERT_EQ(qv_exec_sql(&statdb, "update joblist set vsfini = 1;", &code, 0), 0);
    EXPECT_EQ(qv_journal_rt_jobid(&statdb), 4);
    QV_SQL_UNLOCK(&statdb);
}

TEST_F(JournalTest, JobRowsTakeTextsAsTheyAre) {
    const std::string odd = "/data/it's \"quoted\"; drop table joblist; --";
    QV_SQL_LOCK(&statdb);
    ASSERT_EQ(qv_journal_insert_job(&statdb, 7, "l'nk", nullptr, odd.c_str()), 0);
    ASSERT_EQ(qv_journal_set_job_end(&statdb, 7), 0);
    QV_SQL_UNLOCK(&statdb);
    EXPECT_EQ(sql_value(path, "select dirname from joblist where jobid = 7"), odd);
    EXPECT_EQ(sql_value(path, "select link || '/' || receiver from joblist where jobid = 7"), "l'nk/*");
    EXPECT_NE(sql_value(path, "select tend from joblist where jobid = 7"), "0");
}

TEST_F(JournalTest, PauseRowsOfNamesThatJoinAlike) {
    // "a_b" + "c" and "a" + "b_c" would both be "a_b_c" joined with '_'.
    ASSERT_EQ(qv_journal_set_link_pause(&statdb, "a_b", "c", 1), 0);
    ASSERT_EQ(qv_journal_set_link_pause(&statdb, "a", "b_c", 1), 0);
    EXPECT_EQ(sql_value(path, "select count(*) from status where paused = 1"), "2");
    ASSERT_EQ(qv_journal_set_link_pause(&statdb, "a", "b_c", 0), 0);
    EXPECT_EQ(sql_value(path, "select link || '|' || receiver from status"), "a_b|c");
    ASSERT_EQ(qv_journal_set_link_pause(&statdb, "x' or '1'='1", "c", 0), 0);
    EXPECT_EQ(sql_value(path, "select count(*) from status"), "1");
}

// The engine's records come from the configuration: one per link this host
// sends on and per receiver of it, found by name as the configuration finds
// them. A receiver's pause flag comes from its status row at start.
TEST(EngineRecords, MadeFromTheConfigurationWithThePauseFromTheStatusRow) {
    const std::string base = qv_test_base_dir();
    e2e::make_dirs(base + "/etc");
    e2e::make_dirs(base + "/data");
    qv_test_write_file(base + "/etc/qvdist.cfg",
                       config_xml({link_xml("lnk", {"rcv.test", "other"}),
                                   "<link name='inbound'><sender hname='elsewhere.example'/><receiver "
                                   "hname='localhost' storepath='/srv/in' password='p'/></link>"}));
    qv_config cfg{};
    int configured = 0;
    ASSERT_EQ(qv_cfg_load(&cfg, &configured, nullptr), 0);
    {
        qvdist_engine engine(&cfg);
        ASSERT_EQ(engine.links.size(), 1u) << "only the link this host sends on";
        EXPECT_EQ(engine.links[0]->receivers.size(), 2u);
        ASSERT_EQ(qv_journal_init(&engine), 0);
        qvdist_receiver* r = engine.find("lnk", "rcv.test");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->table, "qv_lnk_rcv.test");
        EXPECT_EQ(engine.find("LNK", "RCV.TEST"), r);
        EXPECT_EQ(engine.find("lnk", "nobody"), nullptr);
        EXPECT_EQ(engine.find("lnk' or '1'='1", "rcv.test"), nullptr);
        EXPECT_EQ(engine.find("inbound", "localhost"), nullptr);

        EXPECT_EQ(qv_journal_load_pause(r), 0);
        EXPECT_FALSE(r->paused());
        ASSERT_EQ(qv_journal_set_link_pause(&engine.statdb, "lnk", "rcv.test", 1), 0);
        EXPECT_EQ(qv_journal_load_pause(r), 1);
        EXPECT_TRUE(r->paused());
        EXPECT_FALSE(engine.find("lnk", "other")->paused()) << "the flag is the receiver's own";
        r->set_paused(0);
        EXPECT_EQ(r->stats_copy().paused, 0);
        qv_journal_close(&engine);
        EXPECT_NE(engine.statdb.signature, QV_SIGNATURE);
    }
    qv_cfg_destroy(&cfg);
}

// What a record's queues still hold when it goes is freed with it, each
// element by the free function of its kind (leak checking proves it).
TEST(EngineRecords, WhatIsLeftInTheQueuesGoesWithTheRecord) {
    qv_link cfg_link{};
    cfg_link.name = const_cast<char*>("L");
    qv_host_cfg cfg_rcv{};
    cfg_rcv.hname = const_cast<char*>("r1");
    auto rows = [](int n) {
        qv_row** rows = qv_rows_new(n);
        for (int i = 0; i < n; ++i) rows[i] = qv_row_new(1, 1, i + 1, "/x", 0, 0, 1, nullptr, nullptr);
        return rows;
    };
    {
        qvdist_link lnk(nullptr, &cfg_link);
        qvdist_receiver* r = lnk.add_receiver(&cfg_rcv);
        r->dbstore_q = qv_capacity_q_create("dbq_L_r1", 4);
        r->send_q = qv_capacity_q_create("sndq_L_r1", 4);
        r->vsssend_q = qv_capacity_q_create("vsssndq_L_r1", 4);
        lnk.retq = qv_capacity_q_create("ret_q_L", 4);
        auto changes = [](int n) {
            auto** changes = static_cast<qv_change**>(calloc(static_cast<size_t>(n) + 1, sizeof(qv_change*)));
            for (int i = 0; i < n; ++i) changes[i] = qv_change_new(1, 1, 2, "/x", "/y", ".*", nullptr);
            return changes;
        };
        auto* batch = static_cast<qv_row_batch*>(calloc(1, sizeof(qv_row_batch)));
        batch->rows = changes(2);
        batch->count = 2;
        ASSERT_EQ(qv_capacity_q_put(r->dbstore_q, batch), 1);
        ASSERT_EQ(qv_capacity_q_put(r->send_q, rows(3)), 1);
        ASSERT_EQ(qv_capacity_q_put(r->vsssend_q, rows(1)), 1);
        auto* ret = static_cast<qv_ret_batch*>(calloc(1, sizeof(qv_ret_batch)));
        ret->rows = rows(2);
        ret->nrows = 2;
        ret->rcv = r;
        ASSERT_EQ(qv_capacity_q_put(lnk.retq, ret), 1);
        r->pending = changes(2);
        r->npending = 2;
    }
    qv_row_batch_free(nullptr);
    qv_ret_batch_free(nullptr);
}

}  // namespace
