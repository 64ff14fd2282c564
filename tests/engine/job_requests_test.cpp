// Link, job and settings requests against the real engine: what each does
// to the journal rows and the pause rows, and replies that say what
// happened.
#include <string>

#include "tests/engine/intake_env.h"

using namespace intake;

namespace {

// The cases form one sequence over a single journal: each starts from the rows the case before it
// left, so reordering, removing or adding one shifts the expected counts after it.
TEST(JobRequests, RangesChangeTheRows) {
    Bed b("job_ranges");
    ASSERT_TRUE(b.start());
    b.file("a/1.txt");
    b.file("a/2.txt");
    // Only web/host10 gets this job, and the table below expects three rows for it there, although
    // the tree holds two files.
    const long A = b.queue("web", "host10", b.tree + "/a");
    // The patterns reach web/host1, web/host10 and web2/host1, so job B adds one row to each. With
    // job A, web/host10 then starts the cases with 3 + 1 = 4 rows.
    const long B = b.queue(".*", ".*", b.file("b.txt"));
    ASSERT_GT(A, 0);
    ASSERT_GT(B, 0);
    const std::string a = std::to_string(A), bj = std::to_string(B);
    const std::string ofA = "jobid = " + a, ofB = "jobid = " + bj;
    ASSERT_TRUE(sql_exec(b.db("web"), "update qv_web_host10 set numfailures = 5 where " + ofA));
    // This must follow the update above, which gave every row of job A 5 failures. The rows now
    // stand at 5, 5 and 3 for job A and below 4 for job B, so a limit of 4 removes two rows and
    // leaves two.
    ASSERT_TRUE(sql_exec(b.db("web"), "update qv_web_host10 set numfailures = 3 where filename like '%/2.txt'"));
    struct Case {
        const char* name;
        int type;
        std::string payload;
        // In these cases 1 answers a well-formed request that selects nothing, and 10 one with a
        // missing or non-numeric field. Either way the rows must stay as they were.
        uint32_t error;
        std::string where;  // rows of web/host10 that must then match...
        long count;         // ...this many
    } cases[] = {
        {"pause one job", QV_MSG_JOB_PAUSE, "web|host10|" + a + "|-1", 0, ofA + " and paused = 1", 3},
        {"the other job runs", QV_MSG_JOB_PAUSE, "web|host10|" + a + "|-1", 0, ofB + " and paused = 0", 1},
        {"no range", QV_MSG_JOB_RESUME, "web|host10|-1|-1", 1, "paused = 1", 3},
        {"resume", QV_MSG_JOB_RESUME, "web|host10|" + a + "|" + a, 0, "paused = 1", 0},
        {"priority", QV_MSG_JOB_PRIORITY, "web|host10|" + a + "|" + a + "|7", 0, ofA + " and priority = 7", 3},
        {"limit not a number", QV_MSG_FAILURE_LIMIT, "web|host10|" + a + "|" + bj + "|x", 10, "1", 4},
        {"limit", QV_MSG_FAILURE_LIMIT, "web|host10|" + a + "|" + bj + "|4", 0, "numfailures >= 4", 0},
        {"limit kept the rest", QV_MSG_FAILURE_LIMIT, "web|host10|" + a + "|" + bj + "|4", 0, "1", 2},
        {"failures", QV_MSG_JOB_FAILURES, "web|host10|" + a + "|" + bj + "|0", 0, "numfailures = 0", 2},
        {"no target", QV_MSG_JOB_CANCEL, "nolink|.*|1|99", 1, "1", 2},
        {"too few fields", QV_MSG_JOB_PAUSE, "web|host10|" + a, 10, "paused = 0", 2},
        {"cancel", QV_MSG_JOB_CANCEL, "web|host10|" + bj + "|" + bj, 0, ofB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = b.request(c.type, c.payload);
        // A failed connect or login also shows up as closed, because Bed::request folds both into
        // it.
        ASSERT_FALSE(r.closed || r.timed_out) << b.diag();
        EXPECT_EQ(r.error, c.error) << r.payload;
        EXPECT_FALSE(r.payload.empty());
        EXPECT_EQ(b.count("web", "host10", c.where), c.count);
    }
    // A cancel touches only the receivers it names.
    EXPECT_EQ(b.count("web2", "host1", ofB), 1);
    // This table sits in the same database file as host10's, so a cancel that was not held to its
    // receiver would show here.
    EXPECT_EQ(b.count("web", "host1", ofB), 1);
    // A statement that fails for one receiver is a failed request, also
    // when it worked for another.
    ASSERT_TRUE(sql_exec(b.db("web"), "alter table qv_web_host10 rename to moved"));
    // The pattern covers host1, whose table is intact, and host10, whose table has just been
    // renamed away, so one update can work while the other fails.
    Reply r = b.request(QV_MSG_JOB_PAUSE, "web|.*|" + a + "|" + bj);
    EXPECT_EQ(r.error, 0xFFFFFFFFu) << r.payload;
    EXPECT_EQ(r.payload.find("were set to"), std::string::npos) << r.payload;
}

// The status table in statdb carries over from case to case, so paused_rows is the running total:
// pausing host10 twice still gives 1, and the .* patterns give 3, one for each link and receiver
// pair.
TEST(JobRequests, LinkPauseAndSettings) {
    Bed b("link_pause");
    ASSERT_TRUE(b.start());
    const std::string statdb = b.site.base + "/data/statdb";
    struct Case {
        const char* name;
        int type;
        const char* payload;
        uint32_t error;
        // A reply can start with "Paused" and still carry error 1, so the text alone does not show
        // success.
        const char* text;  // start of the reply text
        const char* paused_rows;
    } cases[] = {
        {"pause", QV_MSG_PAUSE, "web|host10|1", 0, "Paused", "1"},
        {"pause again", QV_MSG_PAUSE, "web|host10|1", 0, "Paused", "1"},
        {"pause nothing", QV_MSG_PAUSE, "nolink|host10|1", 1, "Paused", "1"},
        {"receiver patterns match whole names", QV_MSG_PAUSE, "web|host|1", 1, "Paused", "1"},
        {"too few fields", QV_MSG_RESUME, "web|host10", 10, "", "1"},
        {"resume", QV_MSG_RESUME, "web|host10|0", 0, "Running: 1 receiver(s) of link web receiver host10\n", "0"},
        // The word is whole, however short the request.
        {"pause with a short request", QV_MSG_PAUSE, ".*|.*|1", 0, "Paused: ", "3"},
        {"resume with a short request", QV_MSG_RESUME, ".*|.*|0", 0, "Running: ", "0"},
        {"excludes", QV_MSG_SENDER_EXCLUDES, "x|y|1", 0, "Exclude again was reset from 0 to 1", "0"},
        {"excludes not a number", QV_MSG_SENDER_EXCLUDES, "x|y|one", 10, "", "0"},
        {"letters", QV_MSG_SET_TRACE, "dJ", 0, "dJ", "0"},
        {"a bad letter", QV_MSG_SET_TRACE, "dZ", 10, "", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = b.request(c.type, c.payload);
        ASSERT_FALSE(r.closed || r.timed_out) << b.diag();
        EXPECT_EQ(r.error, c.error) << r.payload;
        // Searching backwards from position 0 can match only at the start. An empty text matches
        // any reply, which leaves the wording of those errors unchecked.
        EXPECT_EQ(r.payload.rfind(c.text, 0), 0u) << r.payload;
        EXPECT_EQ(sql_value(statdb, "select count(*) from status where paused = 1"), c.paused_rows);
    }
    // The letters of before the bad one still log: the job lines of "J".
    size_t before = b.engine.log().size();
    // Only the list file is created. The after.txt it names does not exist, and the request must
    // be accepted all the same.
    std::string list = b.file("after.list", b.tree + "/after.txt\n");
    ASSERT_EQ(b.request(QV_MSG_FILE_LIST_REQUEST, "web|host10|" + list).error, 0u);
    // The search starts at the old log size, so earlier job lines cannot satisfy it. It runs once
    // without waiting, so the line has to be in the log by the time the reply arrives.
    EXPECT_NE(b.engine.log().find("Journal Queue has", before), std::string::npos) << b.diag();
}

TEST(JobRequests, AllReceiversPausedIsNotAJob) {
    Bed b("all_paused");
    ASSERT_TRUE(b.start({{"QV_JOBS_ON_PAUSE", "0"}}));
    std::string f = b.file("p.txt");
    ASSERT_EQ(b.request(QV_MSG_PAUSE, "web|.*|1").error, 0u);
    Reply r;
    // queue() returns -1 for a lost connection as well as for an error reply, so the reply is
    // captured to tell them apart.
    EXPECT_EQ(b.queue("web", ".*", f, &r), -1);
    EXPECT_EQ(r.error, 1u) << "never error 0 with the request echoed, which reads as a job id";
    EXPECT_NE(r.payload.find("All links paused"), std::string::npos) << r.payload;
    // A receiver still running takes the job.
    EXPECT_GT(b.queue(".*", ".*", f), 0);
    // With both receivers of web paused, web2/host1 is the one left to take the file.
    EXPECT_EQ(b.count("web2", "host1", "filename = '" + f + "'"), 1);
}

}  // namespace
