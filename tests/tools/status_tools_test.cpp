// qvstat, qvjob, qvpause and qvresume as a user runs them against the real
// engine: every report asked for in one run is answered, file names that
// XML cannot carry are shown readably, new log letters reach the engine,
// options are checked before anything is sent, and the exit status follows
// the replies.
#include <string>
#include <vector>

#include "tests/engine/engine_env.h"

using namespace eng;

namespace {

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

class StatusToolsTest : public ::testing::Test {
  protected:
    Site site{"stattools"};
    Engine engine{site};

    void SetUp() override {
        site.configure(config_xml({link_xml("east.web", {"r1"})}));
        ASSERT_TRUE(engine.start());
        // Paused, the engine's reader leaves the rows written below as
        // they are, however long a test takes.
        QvRunResult pause = run("qvpause", {"-l", "east.web", "-r", "r1"});
        ASSERT_EQ(pause.status, 0) << pause.out << pause.err;
        ASSERT_TRUE(sql_exec(site.base + "/data/statdb",
                             "insert into joblist(jobid, link, receiver, dirname, tstart, tend, et1, et2) values "
                             "(3, 'east.web', 'r1', '/srv', '2026/01/02 03:04:05', '0', 0, 0);"));
        ASSERT_TRUE(sql_exec(site.base + "/data/east.web_db",
                             "insert into \"qv_east.web_r1\"(insertid, jobid, zfmd, filename, iotype) values "
                             "(1, 3, 'k', '/srv/a&b<c\x01"
                             "d', 1);"));
    }
    void TearDown() override {
        engine.qvexit();
        engine.wait();
    }
    QvRunResult run(const std::string& tool, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {e2e::bin(tool), "-p", std::to_string(engine.port())};
        argv.insert(argv.end(), args.begin(), args.end());
        return qv_test_run(argv, site.env());
    }
};

TEST_F(StatusToolsTest, QvstatAnswersEveryReportOfARun) {
    QvRunResult r = run("qvstat", {"-l", "east.web", "-r", "r1", "-i", "-g", "-b", "-d"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The counters of -b each with its name.
    for (const char* piece :
         {"Information for east.web", "Progress info for link east.web", "link                     east.web\n",
          "receiver                 r1\n", "paused (1 yes)           1\n", "rows in the journal      1\n",
          "Journal dump for qv_east.web_r1", "/srv/a&b<c\\x01d", "Took "})
        EXPECT_TRUE(has(r.out, piece)) << piece << "\n" << r.out;
}

TEST_F(StatusToolsTest, NamesQueuedThroughTheEngineShowAsTheyAre) {
    const std::string tree = site.base + "/tree";
    e2e::make_dirs(tree);
    const std::string odd = tree + "/x&y<z\x01w";
    qv_test_write_file(odd, "data");
    QvRunResult q = run("qvq", {"-l", "east.web", "-r", "r1", "-n", tree});
    ASSERT_EQ(q.status, 0) << q.out << q.err;
    ASSERT_TRUE(eventually([&] {
        return sql_value(site.base + "/data/east.web_db",
                         "select count(*) from \"qv_east.web_r1\" where filename = '" + odd + "';") == "1";
    }));
    QvRunResult r = run("qvstat", {"-l", "east.web", "-r", "r1", "-d"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, tree + "/x&y<z\\x01w")) << r.out;
    QvRunResult jobs = run("qvjob", {});
    EXPECT_EQ(jobs.status, 0) << jobs.out << jobs.err;
    EXPECT_TRUE(has(jobs.out, tree)) << jobs.out;
}

// New log letters reach the engine at once: the timed journal queries of
// category 'j' appear in its log for the next report, and are gone again
// once the letters leave 'j' out.
TEST_F(StatusToolsTest, QvstatChangesTheEnginesLogLetters) {
    auto queries_logged_by_a_report = [&] {
        size_t from = engine.log().size();
        QvRunResult r = run("qvstat", {"-l", "east.web", "-r", "r1"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return engine.log().find("ZTOOKX: ", from) != std::string::npos;
    };
    EXPECT_FALSE(queries_logged_by_a_report());
    struct Step {
        const char* letters;
        bool queries_logged;
    } steps[] = {{"jd", true}, {"d", false}, {"Jjm", true}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.letters);
        QvRunResult r = run("qvstat", {"-t", s.letters});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The engine sends the letters back as it took them.
        EXPECT_TRUE(has(r.out, std::string("\n") + s.letters + "\n")) << r.out;
        EXPECT_EQ(queries_logged_by_a_report(), s.queries_logged);
    }
}

TEST_F(StatusToolsTest, ExitStatusesFollowTheReplies) {
    struct Case {
        const char* name;
        std::string tool;
        std::vector<std::string> args;
        int status;
        std::string out;  // a piece of standard output, or of standard error when the status is 1
    } cases[] = {
        {"statistics", "qvstat", {}, 0, "Information for east.web"},
        {"counters of a receiver that is not there", "qvstat", {"-b", "-r", "r9"}, 1, ""},
        {"statistics that match no link", "qvstat", {"-l", "west"}, 1, ""},
        {"the log letters listed", "qvstat", {"-t", "?"}, 0, "a, A, *, +  every category"},
        {"unknown log letters", "qvstat", {"-t", "dY"}, 1, "qvstat: bad value 'dY' for -t: log letters"},
        {"job range that is no number", "qvstat", {"-d", "-m", "5x"}, 1, "qvstat: bad value '5x' for -m"},
        {"job history", "qvjob", {}, 0, "Jobs Database History"},
        {"pending jobs", "qvjob", {"-a"}, 0, "Information for east.web"},
        {"two actions", "qvjob", {"-X", "1", "-c", "-l", "east.web"}, 1, "only one of -a -c"},
        {"listing and cancel", "qvjob", {"-c", "-j", "3", "-l", "east.web", "-i"}, 1, "mutually exclusive"},
        {"negative job id", "qvjob", {"-j", "-5"}, 1, "qvjob: bad value '-5' for -j: a whole number of 0 or more"},
        {"job id that is no number", "qvjob", {"-j", "4k"}, 1, "qvjob: bad value '4k' for -j"},
        {"excludes switch out of range", "qvjob", {"-X", "2"}, 1, "bad value '2' for -X: a whole number from 0 to 1"},
        {"cancel without a link", "qvjob", {"-c", "-j", "3"}, 1, "to cancel a job you need to name its link with -l"},
        {"purge range upside down",
         "qvjob",
         {"-m", "10", "-M", "5", "-z", "3"},
         1,
         "the first job (-m) cannot be greater than the last"},
        {"pause with an unknown option", "qvpause", {"-x"}, 1, "qvpause: unknown option -x; see 'qvpause --help'"},
        {"resume with a stray word", "qvresume", {"now"}, 1, "qvresume: unexpected argument 'now'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvRunResult r = run(c.tool, c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(has(c.status == 0 ? r.out : r.err + r.out, c.out)) << r.out << r.err;
    }
}

}  // namespace
