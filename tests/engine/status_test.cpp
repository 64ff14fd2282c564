// Status and statistics requests against the real engine: golden XML
// replies for every table, taken after a real transfer and with rows of
// every kind written into its real SQLite journals; names that XML cannot
// carry as they are, link names that are no SQL names, reports made at the
// same moment, and replies that tell the truth when a report is too big or
// finds nothing.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_strings.h"
#include "tests/engine/road_env.h"
#include "transport/qvparse_xml_reply.h"

using namespace eng;

namespace {

const char kOddName[] =
    "/srv/a&b<c\x01"
    "d\xff.txt";

// Table names carry the time of the report: the rest is compared whole.
std::string without_times(const std::string& xml) {
    return std::regex_replace(xml, std::regex("<table name='[^']*'"), "<table name='TIME'");
}

// The golden reply `name` (a path under tests/engine/golden/); with
// QV_WRITE_GOLDEN set to a directory, `reply` is written there under the
// same name as well, so that the files can be made again after a change.
std::string golden(const std::string& name, const std::string& reply) {
    if (const char* dir = getenv("QV_WRITE_GOLDEN")) {
        std::string path = std::string(dir) + "/" + name;
        e2e::make_dirs(path.substr(0, path.rfind('/')));
        qv_test_write_file(path, reply);
    }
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

// One request on a login of its own (the engine closes the connection
// after a report).
Reply ask(int port, int type, const std::string& payload) {
    Client client(port);
    if (!client.login()) {
        Reply r;
        r.closed = true;
        return r;
    }
    return client.request(type, payload);
}

struct GoldenCase {
    const char* name;
    int type;
    std::string payload;
    std::string golden;  // under tests/engine/golden/
};

// Each request is answered without an error by a well-formed document
// (names that XML cannot carry included) that is, once masked, its golden
// reply.
void expect_golden_replies(int port, const std::vector<GoldenCase>& cases,
                           const std::function<std::string(const std::string&)>& mask) {
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = ask(port, c.type, c.payload);
        ASSERT_FALSE(r.closed);
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(mask(r.payload), golden(c.golden, mask(r.payload)));
        EXPECT_NE(printed(r.payload), "UNPARSED");
    }
}

class StatusTest : public ::testing::Test {
  protected:
    Site site{"status"};
    Engine engine{site};
    std::string journal;
    std::string statdb;

    void start(const std::map<std::string, std::string>& env = {}) {
        std::string odd =
            "<link name=\"o'neil\"><sender hname='localhost'/>"
            "<receiver hname='r1' storepath='/srv/o' password='p'/></link>";
        site.configure(config_xml({link_xml("east.web", {"r1", "r2"}), odd}));
        std::map<std::string, std::string> all = {{"TZ", "UTC"}};
        for (const auto& kv : env) all[kv.first] = kv.second;
        ASSERT_TRUE(engine.start(all));
        journal = site.base + "/data/east.web_db";
        statdb = site.base + "/data/statdb";
        // The receivers that get rows are paused, so that the engine's
        // readers leave the rows as they are written, however long a test
        // takes; r2 keeps running.
        for (const char* target : {"east.web|r1|1", "o'neil|r1|1"}) {
            Client client(engine.port());
            ASSERT_TRUE(client.login());
            Reply r = client.request(QV_MSG_PAUSE, target);
            ASSERT_EQ(r.error, 0u) << r.payload;
            ASSERT_EQ(r.payload.rfind("Paused: 1 receiver(s) of link ", 0), 0u) << r.payload;
        }
    }
    void TearDown() override {
        engine.qvexit();
        engine.wait();
    }
    // Two jobs with rows for r1 (one of them for the link "o'neil" too),
    // one job whose rows were all sent.
    void fill() {
        ASSERT_TRUE(
            sql_exec(statdb,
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
    Reply request(int type, const std::string& payload) { return ask(engine.port(), type, payload); }
};

TEST_F(StatusTest, GoldenRepliesForRowsOfEveryKind) {
    start();
    fill();
    expect_golden_replies(engine.port(),
                          {
                              {"statistics", QV_MSG_STATS, "east.web|r1|-1|-1", "rows/stats_180.xml"},
                              {"journal dump of jobs 5 to 5", QV_MSG_DB_INFO, "east.web|r1|5|5", "rows/dump_181.xml"},
                              {"progress", QV_MSG_TABLE_STATS, "east.web|r*", "rows/progress_186.xml"},
                              {"job history", QV_MSG_LIST_JOBS, "east.web|r1|-1", "rows/jobs_600.xml"},
                          },
                          without_times);
    std::string dump = printed(request(QV_MSG_DB_INFO, "east.web|r1|-1|-1").payload);
    EXPECT_NE(dump.find("/srv/a&b<c\\x01d\\xff.txt"), std::string::npos) << dump;
}

// The live report reads what the journals hold and what runs carry: rows
// with a status in the journal (here: written so) that no run carries are
// pending;
// names and paths come back as they are; patterns that match nothing get
// the usual text.
TEST_F(StatusTest, LiveReportCountsTheJournalsAndWhatRunsCarry) {
    start();
    fill();
    Reply r = request(QV_MSG_LIVE_STATUS, "*|*");
    ASSERT_EQ(r.error, 0u) << r.payload;
    std::vector<qv_xml_table> tables;
    ASSERT_EQ(qv_xml_tables_parse(r.payload.c_str(), r.payload.size(), &tables), 0) << r.payload;
    // Cells by column heading, one map per row of the table so titled.
    auto rows_of = [&](const std::string& title) {
        std::vector<std::map<std::string, std::string>> out;
        for (const qv_xml_table& t : tables)
            if (t.title == title)
                for (const auto& cells : t.rows) {
                    std::map<std::string, std::string> row;
                    for (size_t i = 0; i < t.columns.size() && i < cells.size(); ++i) row[t.columns[i]] = cells[i];
                    out.push_back(row);
                }
        return out;
    };
    struct Want {
        std::string key;  // link|receiver (|job)
        std::map<std::string, std::string> cells;
    };
    const std::vector<Want> receivers = {
        {"east.web|r1", {{"state", "paused"}, {"pending", "3"}, {"in transit", "0"}, {"failing", "1"}}},
        {"east.web|r2", {{"state", "running"}, {"pending", "0"}, {"in transit", "0"}, {"files sent", "0"}}},
        {"o'neil|r1", {{"state", "paused"}, {"pending", "1"}, {"storepath", "/srv/o"}}},
    };
    const std::vector<Want> jobs = {
        {"east.web|r1|5", {{"path", "/srv/a&b"}, {"pending", "2"}, {"in transit", "0"}, {"paused", "0"}}},
        {"east.web|r1|6", {{"path", "/srv/x"}, {"pending", "1"}, {"paused", "1"}, {"finished", "0"}}},
        {"o'neil|r1|8", {{"path", "/srv/o"}, {"pending", "1"}}},
    };
    auto check = [&](const std::string& title, const std::vector<Want>& wants, bool by_job) {
        auto rows = rows_of(title);
        EXPECT_EQ(rows.size(), wants.size()) << r.payload;
        for (const Want& w : wants) {
            SCOPED_TRACE(title + " " + w.key);
            bool found = false;
            for (auto& row : rows) {
                std::string key = row["link"] + "|" + row["receiver"] + (by_job ? "|" + row["job"] : "");
                if (key != w.key) continue;
                found = true;
                for (const auto& c : w.cells) EXPECT_EQ(row[c.first], c.second) << c.first;
            }
            EXPECT_TRUE(found) << r.payload;
        }
    };
    check("Live receivers", receivers, false);
    check("Live jobs", jobs, true);
    EXPECT_EQ(rows_of("Run durations").size(), 3u);

    Reply none = request(QV_MSG_LIVE_STATUS, "nope|*");
    EXPECT_EQ(none.error, 0u);
    EXPECT_EQ(none.payload, "No statistics are available for link nope and receiver *\n");
    EXPECT_EQ(files_in(site.base + "/tmp"), std::vector<std::string>());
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
        // In transit: 0, the rows the engine's readers queued (a status the
        // journal holds is not a mark of this engine's).
        {"counters", QV_MSG_STATUS, "east.web|r1", 0, "east.web|r1|1|0|3|0|0|0|1|0|0"},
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
        threads.emplace_back(
            [&, i] { replies[i] = request(i % 2 ? QV_MSG_LIST_JOBS : QV_MSG_STATS, i % 2 ? "*|*" : "*|r1|-1|-1"); });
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

// After a real transfer: a tree with names that XML cannot carry as they
// are goes through the real sender to the real receiver; then the receiver
// is paused and the tree queued again, so that every table has rows and
// none of them moves while the reports are taken.
class StatusAfterTransfer : public RoadFixture {
  protected:
    std::map<std::string, std::string> files = {
        {"a&b<c\x01"
         "d\xff.txt",
         "first file\n"},
        {"plain.txt", "a line of plain text\n"},
        {"x&y<z/q'uote\"d.txt", "in a directory\n"},
    };

    void make_tree() {
        e2e::make_dirs(src + "/x&y<z");
        for (const auto& f : files) qv_test_write_file(src + "/" + f.first, f.second);
    }
    // Bytes of every entry the tree queues, itself included, as the
    // engine counts what it hands to sender runs.
    long long tree_bytes() const {
        long long total = 0;
        struct stat st;
        for (const std::string& rel : e2e::tree(src))
            if (lstat((src + "/" + rel).c_str(), &st) == 0) total += st.st_size;
        if (lstat(src.c_str(), &st) == 0) total += st.st_size;
        return total;
    }
    // What varies from run to run is masked before the comparison:
    // - the time in each table's name, and every time in a cell: TIME;
    // - the temporary base directories of the two sites: ENGINE, RECEIVER;
    // - rates and run times, which follow the machine's speed: N;
    // - the bytes handed to sender runs, which count the sizes of the
    //   directories and so depend on the file system: PAYLOAD when they are
    //   what the tree holds;
    // - the journal dump's row numbers (ROW), and the order of its rows,
    //   which follow the order in which the directories were listed: the
    //   rows are sorted.
    std::string masked(std::string xml) const {
        auto replace_all = [&](const std::string& from, const std::string& to) {
            for (size_t at = xml.find(from); at != std::string::npos; at = xml.find(from, at + to.size()))
                xml.replace(at, from.size(), to);
        };
        replace_all(esite.base, "ENGINE");
        replace_all(rsite.base, "RECEIVER");
        xml = without_times(xml);
        const std::pair<std::string, std::string> rules[] = {
            {"(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-9][0-9] "
             "[0-9:]{8} [0-9]{4}",
             "TIME"},
            {"[0-9]{4}[/-][0-9]{2}[/-][0-9]{2} [0-9:]{8}", "TIME"},
            {"(<cell>(Last BPS rate|Cumulative BPS rate|Cumulative exec time) </cell> <cell>) *[0-9]+ ", "$1N "},
            {"(<cell>Recent payload size\\(B\\) </cell> <cell>) *" + std::to_string(tree_bytes()) + " ", "$1PAYLOAD "},
            {"<cell> *-?[0-9]+\\.[0-9]+</cell>", "<cell>N</cell>"},
            {"\n(<cell>[^<]*</cell><cell>[^<]*</cell>)<cell> *[0-9]+</cell>", "\n$1<cell>ROW</cell>"},
        };
        for (const auto& r : rules) xml = std::regex_replace(xml, std::regex(r.first), r.second);
        return sorted_dump_rows(xml);
    }
    static std::string sorted_dump_rows(const std::string& xml) {
        size_t dump = xml.find("title='Journal dump");
        if (dump == std::string::npos) return xml;
        size_t first = xml.find("<row>\n", dump), end = xml.find("</rows>", dump);
        if (first == std::string::npos || first > end) return xml;
        std::vector<std::string> rows;
        for (size_t at = first; at < end;) {
            size_t next = xml.find("</row>\n", at) + 7;
            rows.push_back(xml.substr(at, next - at));
            at = next;
        }
        std::sort(rows.begin(), rows.end());
        std::string out = xml.substr(0, first);
        for (const auto& r : rows) out += r;
        return out + xml.substr(end);
    }
    Reply request(int type, const std::string& payload) { return ask(engine.port(), type, payload); }
};

TEST_F(StatusAfterTransfer, GoldenReplies) {
    make_tree();
    ASSERT_TRUE(receiver.start());
    configure_engine(receiver.port());
    // Without snapshots the replies are the same on every file system.
    ASSERT_TRUE(engine.start({{"QV_USE_VSS", "N"}}));
    ASSERT_EQ(qvq({"-l", "L1", "-n", src}).status, 0);
    ASSERT_TRUE(same_trees()) << engine.log_since_start();
    EXPECT_TRUE(same_contents());
    // The run is over once its rows are gone, its job's end is recorded
    // (before the run's own record) and its results are counted.
    const std::string statdb = esite.base + "/data/statdb";
    ASSERT_TRUE(eventually([&] {
        return rows_left() == "0" && sql_value(statdb, "select max(finished) from fstatus") == "1" &&
               request(QV_MSG_TABLE_STATS, "L1|127.0.0.1").payload.find("Last Success</cell> <cell> Not Yet") ==
                   std::string::npos;
    }));
    QvRunResult pause = tool("qvpause", {"-l", "L1", "-r", "127.0.0.1"});
    ASSERT_EQ(pause.status, 0) << pause.out << pause.err;
    ASSERT_EQ(qvq({"-l", "L1", "-n", src}).status, 0);
    const std::string all = std::to_string(e2e::tree(src).size() + 1);
    ASSERT_TRUE(eventually([&] { return rows_left() == all; })) << rows_left();
    expect_golden_replies(engine.port(),
                          {
                              {"statistics", QV_MSG_STATS, "L1|127.0.0.1|-1|-1", "transfer/stats_180.xml"},
                              {"journal dump", QV_MSG_DB_INFO, "L1|127.0.0.1|-1|-1", "transfer/dump_181.xml"},
                              {"progress", QV_MSG_TABLE_STATS, "L1|127.0.0.1", "transfer/progress_186.xml"},
                              {"job history", QV_MSG_LIST_JOBS, "*|*", "transfer/jobs_600.xml"},
                          },
                          [&](const std::string& xml) { return masked(xml); });
    // Link, receiver, paused, rows in transit, rows, bytes sent.
    Reply counters = request(QV_MSG_STATUS, "L1|127.0.0.1");
    long long file_bytes = 0;
    for (const auto& f : files) file_bytes += static_cast<long long>(f.second.size());
    EXPECT_EQ(counters.payload.rfind("L1|127.0.0.1|1|0|" + all + "|" + std::to_string(file_bytes) + "|", 0), 0u)
        << counters.payload;
    std::string dump = printed(request(QV_MSG_DB_INFO, "L1|127.0.0.1|-1|-1").payload);
    EXPECT_NE(dump.find("/a&b<c\\x01d\\xff.txt"), std::string::npos) << dump;
    EXPECT_NE(dump.find("/x&y<z/q'uote\"d.txt"), std::string::npos) << dump;
}

}  // namespace
