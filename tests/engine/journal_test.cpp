// The journal module on real SQLite files of a temporary directory: file
// names, job ids, job rows and pause rows, and values that would be SQL
// if they were pasted into statements.
#include "engine/qvjournal.h"
#include "tests/engine/engine_env.h"
#include "transport/qv_sql.h"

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

}  // namespace
