// Status and statistics requests against the real engine, with journal
// rows written into its real SQLite files: golden XML replies for every
// table, names that XML cannot carry as they are, link names that are no
// SQL names, reports made at the same moment, and replies that tell the
// truth when a report is too big or finds nothing.
#include <dirent.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_strings.h"
#include "tests/engine/engine_env.h"
#include "transport/qvparse_xml_reply.h"

using namespace eng;

namespace {

const char kOddName[] = "/srv/a&b<c\x01" "d\xff.txt";

// Table names carry the time of the report: the rest is compared whole.
std::string without_times(const std::string& xml) {
    return std::regex_replace(xml, std::regex("<table name='[^']*'"), "<table name='TIME'");
}

std::string golden(const std::string& name) {
    return qv_test_read_file(std::string(QV_TEST_SRC_DIR) + "/engine/golden/" + name);
}

std::string printed(const std::string& xml) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    int rc = qv_parse_xml_reply_to(f, xml.c_str(), xml.size() + 1);
    fclose(f);
    std::string out(buf, size);
    free(buf);
    return rc == 0 ? out : "UNPARSED";
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

class StatusTest : public ::testing::Test {
protected:
    Site site{"status"};
    Engine engine{site};
    std::string journal;
    std::string statdb;

    void start(const std::map<std::string, std::string>& env = {}) {
        std::string odd = "<link name=\"o'neil\"><sender hname='localhost'/>"
                          "<receiver hname='r1' storepath='/srv/o' password='p'/></link>";
        site.configure(config_xml({link_xml("east.web", {"r1", "r2"}), odd}));
        std::map<std::string, std::string> all = {{"TZ", "UTC"}};
        for (const auto& kv : env) all[kv.first] = kv.second;
        ASSERT_TRUE(engine.start(all));
        journal = site.base + "/data/east.web_db";
        statdb = site.base + "/data/statdb";
    }
    void TearDown() override {
        engine.qvexit();
        engine.wait();
    }
    // Two jobs with rows for r1 (one of them for the link "o'neil" too),
    // one job whose rows were all sent.
    void fill() {
        ASSERT_TRUE(sql_exec(statdb,
                             "insert into joblist(jobid, link, receiver, dirname, tstart, tend, status, et1, et2) values"
                             "(5, 'east.web', 'r1', '/srv/a&b', '2026/01/02 03:04:05', '2026/01/02 03:04:09', 0, 1, 5.5),"
                             "(6, 'east.web', '.*', '/srv/x', '2026/01/03 00:00:00', '0', 0, 2, 2),"
                             "(7, 'other', 'r9', '/srv/gone', '2026/01/04 00:00:00', '0', 0, 0, 0),"
                             "(8, 'o''neil', 'r1', '/srv/o', '2026/01/05 00:00:00', '0', 0, 0, 1);"));
        const std::string rows = std::string(
                                     "(insertid, jobid, zfmd, filename, origfilename, status, numfailures, iotype, "
                                     "priority, paused, mtime) values ") +
                                 "(1, 5, 'k1', '" + kOddName + "', null, 0, 0, 1, 0, 0, '2026-01-02 03:04:05')," +
                                 "(2, 5, 'k2', '/srv/new', '/srv/old', 1, 2, 5120, 3, 0, '2026-01-02 03:04:06')," +
                                 "(3, 6, 'k3', '/srv/x/y', null, 0, 0, 1, 0, 1, '2026-01-02 03:04:07');";
        ASSERT_TRUE(sql_exec(journal, "insert into \"qv_east.web_r1\" " + rows));
        ASSERT_TRUE(sql_exec(site.base + "/data/o%27neil_db",
                             "insert into \"qv_o'neil_r1\"(insertid, jobid, zfmd, filename, iotype) values "
                             "(1, 8, 'k', '/srv/o/f', 1);"));
    }
    Reply request(int type, const std::string& payload) {
        Client client(engine.port());
        if (!client.login()) {
            Reply r;
            r.closed = true;
            return r;
        }
        return client.request(type, payload);
    }
};

TEST_F(StatusTest, GoldenReplies) {
    start();
    fill();
    struct Case {
        const char* name;
        int type;
        std::string payload;
        std::string golden;
    } cases[] = {
        {"statistics", QV_MSG_STATS, "east.web|r1|-1|-1", "stats_180.xml"},
        {"journal dump of jobs 5 to 5", QV_MSG_DB_INFO, "east.web|r1|5|5", "dump_181.xml"},
        {"progress", QV_MSG_TABLE_STATS, "east.web|r*", "progress_186.xml"},
        {"job history", QV_MSG_LIST_JOBS, "east.web|r1|-1", "jobs_600.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = request(c.type, c.payload);
        ASSERT_FALSE(r.closed);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(without_times(r.payload), golden(c.golden));
        if (getenv("QV_WRITE_GOLDEN"))
            qv_test_write_file(std::string(getenv("QV_WRITE_GOLDEN")) + "/" + c.golden, without_times(r.payload));
        // Every reply is well formed, names that XML cannot carry included.
        EXPECT_NE(printed(r.payload), "UNPARSED");
    }
    std::string dump = printed(request(QV_MSG_DB_INFO, "east.web|r1|-1|-1").payload);
    EXPECT_NE(dump.find("/srv/a&b<c\\x01d\\xff.txt"), std::string::npos) << dump;
}

TEST_F(StatusTest, RepliesTellWhatHappened) {
    start({{"QV_MAX_STATS_SIZE", "2048"}});
    fill();
    struct Case {
        const char* name;
        int type;
        std::string payload;
        uint32_t error;
        std::string text;
    } cases[] = {
        {"counters", QV_MSG_STATUS, "east.web|r1", 0, "east.web|r1|0|1|3|0|0|0|1|0|0"},
        {"counters of an unknown receiver", QV_MSG_STATUS, "east.web|r9", 10, "Invalid link/receiver"},
        {"counters without a receiver", QV_MSG_STATUS, "east.web", 10, "east.web"},
        {"statistics that match nothing", QV_MSG_STATS, "nope|*", 10,
         "No statistics are available for link nope and receiver *\n"},
        {"statistics with a bad job range", QV_MSG_STATS, "east.web|r1|x|2", 10, "east.web|r1|x|2"},
        {"progress that matches nothing", QV_MSG_TABLE_STATS, "nope|*", 0,
         "No statistics are available for link nope and receiver *\n"},
        {"journal dump over the limit", QV_MSG_DB_INFO, "*|*", 10, "File too big. Please break it into small jobs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = request(c.type, c.payload);
        ASSERT_FALSE(r.closed);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.payload, c.text);
    }
    // The job history over the limit is an error, never a cut document.
    std::string many = "insert into joblist(jobid, link, receiver, dirname) values (100, 'east.web', 'r1', '/p')";
    for (int i = 101; i < 160; ++i) many += ",(" + std::to_string(i) + ", 'east.web', 'r1', '/p')";
    ASSERT_TRUE(sql_exec(statdb, many + ";"));
    Reply r = request(QV_MSG_LIST_JOBS, "*|*");
    EXPECT_EQ(r.error, 10u);
    EXPECT_EQ(r.payload, "Statdb too big. need to trim it");
    EXPECT_TRUE(engine.running());
    EXPECT_EQ(files_in(site.base + "/tmp"), std::vector<std::string>());
}

TEST_F(StatusTest, ReportsAtTheSameMomentKeepTheirOwnFiles) {
    start();
    fill();
    const int n = 8;
    std::vector<Reply> replies(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            replies[i] = request(i % 2 ? QV_MSG_LIST_JOBS : QV_MSG_STATS, i % 2 ? "*|*" : "*|r1|-1|-1");
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].error, 0u);
        EXPECT_NE(printed(replies[i].payload), "UNPARSED");
        EXPECT_EQ(without_times(replies[i].payload), without_times(replies[i % 2].payload));
    }
    EXPECT_EQ(files_in(site.base + "/tmp"), std::vector<std::string>());
}

TEST_F(StatusTest, JournalsOfLinksThatAreNoSqlNames) {
    start();
    fill();
    // Twice: each report detaches what it attached.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (const char* link : {"east.web", "o'neil"}) {
            Reply r = request(QV_MSG_STATS, std::string(link) + "|r1|-1|-1");
            EXPECT_EQ(r.error, 0u);
            std::string out = printed(r.payload);
            EXPECT_NE(out.find(std::string("Current active jobs for ") + link), std::string::npos) << out;
            EXPECT_NE(out.find(link[0] == 'e' ? "/srv/a&b" : "/srv/o"), std::string::npos) << out;
        }
    }
    EXPECT_EQ(sql_value(statdb, "select count(*) from joblist;"), "4");
}

TEST_F(StatusTest, ARowWithoutAPathIsAnErrorInTheReport) {
    // A journal table of an older schema that lets a path be missing.
    e2e::make_dirs(site.base + "/data");
    ASSERT_TRUE(sql_exec(site.base + "/data/east.web_db",
                                "create table \"qv_east.web_r1\" (insertid integer NOT NULL, jobid integer NOT NULL, "
                                "zfmd varchar NOT NULL PRIMARY KEY, filename varchar, origfilename varchar, status "
                                "integer default 0, numfailures integer default 0, iotype int NOT NULL, priority "
                                "integer default 0, paused integer default 0, payload1 varchar, payload2 varchar, "
                                "mtime default current_timestamp);"
                                "insert into \"qv_east.web_r1\"(insertid, jobid, zfmd, iotype) values (1, 1, 'k', 1);",
                         true));
    start();
    Reply r = request(QV_MSG_DB_INFO, "east.web|r1");
    EXPECT_EQ(r.error, 0u);
    EXPECT_NE(printed(r.payload).find("ERROR: no path in the journal"), std::string::npos);
    EXPECT_TRUE(engine.running());
}

}  // namespace
