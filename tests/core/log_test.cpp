// The logger, run in child processes so that each case starts fresh: file
// and standard-error destinations, the line prefix, level letters, the trace
// and logdetail files, the size guard, the banner and many writers at once.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/qv_log.h"
#include "support/qv_test_env.h"

namespace {

// A fresh installation directory with etc/ and logs/ for one child run.
struct LogRun {
    // Initialised before the constructor's body, which needs the path for its two mkdir calls.
    std::string base = qv_test_make_dir("log");
    LogRun() {
        mkdir((base + "/etc").c_str(), 0700);
        mkdir((base + "/logs").c_str(), 0700);
    }
    // Runs the logprobe program with the steps as its arguments, in order; each step names an
    // action and its values, separated by colons. Both parameters are copies, so the caller's own
    // vector or map is left alone.
    QvRunResult run(std::vector<std::string> steps, std::map<std::string, std::string> env = {}) const {
        steps.insert(steps.begin(), qv_test_prog("logprobe"));
        // Assigned, so the child uses this object's directory whatever the caller passed. The
        // interval on the next line is only a default, because emplace keeps an entry that is
        // already there.
        env["QV_BASE_DIR"] = base;
        env.emplace("QV_CHECK_TRACE_INTERVAL", "0");
        return qv_test_run(steps, env);
    }
    std::string log(const std::string& app = "svc") const { return qv_test_read_file(base + "/logs/" + app + ".log"); }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the newline, and a final newline adds no empty line, so the size of the result
    // is the number of lines written.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(Logger, FileLinesCarryThePrefix) {
    LogRun r;
    QvRunResult res = r.run({"init:svc:0", "log:19:hello world"});
    ASSERT_EQ(res.status, 0) << res.err;
    // The day is a digit or a space followed by a digit, so both "Jan  3" and "Jan 13" fit.
    std::regex line(R"(INFO : \(#\d{5}\) \[svc\(\d+\) \[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\] hello world)");
    auto lines = lines_of(r.log());
    ASSERT_EQ(lines.size(), 1u) << r.log();
    EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
}

TEST(Logger, ErrorsGoToTheFileAndCategory20AlsoToStandardError) {
    LogRun r;
    QvRunResult res = r.run({"init:svc:0", "log:18:plain error", "log:20:loud error"});
    ASSERT_EQ(res.status, 0);
    std::string log = r.log();
    EXPECT_NE(log.find("ERROR: (#"), std::string::npos) << log;
    EXPECT_NE(log.find("plain error"), std::string::npos);
    EXPECT_NE(log.find("loud error"), std::string::npos);
    EXPECT_EQ(res.err.find("plain error"), std::string::npos) << res.err;
    // regex_match must cover all of standard error, so a second line there would fail the test.
    // The pattern starts at the parenthesis: this copy of the message has no "ERROR: " in front,
    // unlike the one in the file.
    std::regex short_prefix(R"(\(#\d{5}\) \[svc\(\d+\) \[[^\]]+\] loud error\n)");
    EXPECT_TRUE(std::regex_match(res.err, short_prefix)) << res.err;
}

// A warning is told apart from an error in the log; a program that cannot
// start says so in one clean line on standard error as well.
TEST(Logger, WarningsAndStartFailuresAreToldApart) {
    LogRun r;
    QvRunResult res =
        r.run({"init:svc:0", "warn:only a warning", "log:18:a real error", "cannotstart:port 1 is taken"});
    ASSERT_EQ(res.status, 0);
    std::string log = r.log();
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(WARN : \(#\d{5}\) \[svc\(\d+\) \[[^\]]+\] only a warning\n)")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(ERROR: \(#\d{5}\) \[svc\(\d+\) \[[^\]]+\] a real error\n)")))
        << log;
    EXPECT_NE(log.find("] port 1 is taken\n"), std::string::npos) << log;
    // An exact comparison: neither the warning nor the ordinary error may reach standard error,
    // and the start failure appears there without category, process number or time.
    EXPECT_EQ(res.err, "svc: port 1 is taken\n");
}

TEST(Logger, InteractiveToolsPrintWithoutPrefix) {
    LogRun r;
    QvRunResult res = r.run({"init:tool:1", "log:19:just text", "log:20:bad thing"});
    ASSERT_EQ(res.status, 0);
    // Both messages go to standard output, errors included; category 20 is repeated on standard
    // error, where the name in the prefix is blank.
    EXPECT_EQ(res.out, "just text\nbad thing\n");
    std::regex blank_name(R"(\(#\d{5}\) \[ \(\d+\) \[[^\]]+\] bad thing\n)");
    EXPECT_TRUE(std::regex_match(res.err, blank_name)) << res.err;
    EXPECT_FALSE(access((r.base + "/logs/tool.log").c_str(), F_OK) == 0);
}

TEST(Logger, StdoutModeWritesEveryCategoryAndEchoes) {
    LogRun r;
    QvRunResult res = r.run({"init:svc:0", "log:1:debug text"}, {{"QV_LOG_STDOUT", ""}});
    ASSERT_EQ(res.status, 0);
    EXPECT_NE(r.log().find("debug text"), std::string::npos);
    EXPECT_NE(res.out.find("] debug text"), std::string::npos) << res.out;
}

struct LevelCase {
    const char* name;
    const char* env_level;  // QV_LOG_LEVEL, nullptr: unset
    const char* level;      // given to qv_log_set_level; nullptr: take the environment
    int result;
    // The exact set expected among categories 1 to 30; one that is on without being listed fails
    // the case too.
    std::set<int> on;
};

TEST(Logger, LevelLettersSwitchCategories) {
    const std::set<int> all = [] {
        std::set<int> s;
        for (int c = 1; c <= 30; ++c) s.insert(c);
        return s;
    }();
    // Letters are applied from left to right, so "dS" and "Sd" differ: S clears what came before
    // it, and a later d switches 1 and 3 on again. With "j\nd" the d is never reached, so 8 joins
    // 17 to 20 but 1 and 3 stay off.
    const LevelCase cases[] = {
        {"d then S leaves all off", nullptr, "dS", 0, {}},
        {"S then d leaves debug on", nullptr, "Sd", 0, {1, 3}},
        {"star then x is all on", nullptr, "*x", 0, all},
        {"unknown letter turns all off", nullptr, "dQ", -1, {}},
        {"p switches both prep categories", nullptr, "p", 0, {11, 16, 17, 18, 19, 20}},
        {"no level at all", nullptr, nullptr, 0, {17, 18, 19, 20, 23}},
        {"empty level", "", nullptr, 0, {17, 18, 19, 20}},
        {"newline ends the string", nullptr, "j\nd", 0, {8, 17, 18, 19, 20}},
    };
    for (const auto& c : cases) {
        // Set anew for each case, with nullptr removing the variable, so that a level in the
        // tester's own environment cannot alter the outcome.
        QvScopedEnv env("QV_LOG_LEVEL", c.env_level);
        // In-process: the test program's own logger.
        int rc = qv_log_set_level(c.level);
        EXPECT_EQ(rc, c.result) << c.name;
        std::set<int> on;
        for (int cat = 1; cat <= 30; ++cat)
            if (qv_log_category_on(cat)) on.insert(cat);
        EXPECT_EQ(on, c.on) << c.name;
    }
    // This logger belongs to the test process and would carry the last case's categories into
    // later tests.
    qv_log_set_level(nullptr);
}

TEST(Logger, UnknownLetterLogsTheHelpList) {
    LogRun r;
    QvRunResult res = r.run({"init:svc:0", "level:dQ"});
    EXPECT_NE(res.out.find("level-result -1"), std::string::npos);
    std::string log = r.log();
    // The complaint and the list of letters must reach the log even though the same call turns all
    // categories off.
    EXPECT_NE(log.find("Unknown log level: [Q] from [QV_LOG_LEVEL=dQ]. Turning off all logging"), std::string::npos)
        << log;
    EXPECT_NE(log.find(" J Journal\n D Deletes\n"), std::string::npos) << log;
}

TEST(Logger, TraceFileSwitchesCategoriesAtRunTime) {
    LogRun r;
    std::string trace = r.base + "/etc/trace";
    // The first message reads the trace file: debug on, and that message
    // shows its source file name.
    qv_test_write_file(trace, "d\n");
    // The steps run in one process, so the write happens between two messages of a live logger.
    // This relies on the interval of 0 that LogRun::run sets by default.
    QvRunResult res = r.run({"init:svc:0", "log:1:first debug", "log:1:second debug", "write:" + trace + ":0",
                             "log:1:hidden debug", "log:19:after"});
    ASSERT_EQ(res.status, 0);
    auto lines = lines_of(r.log());
    // Four messages were sent and three remain: the hidden one came after debug had been switched
    // off.
    ASSERT_EQ(lines.size(), 3u) << r.log();
    EXPECT_NE(lines[0].find("logprobe_prog.cpp(#"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("first debug"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].find("logprobe_prog.cpp"), std::string::npos) << lines[1];
    // The rewritten file ("0") turned debug off before the third message.
    EXPECT_NE(lines[2].find("] after"), std::string::npos) << lines[2];
}

TEST(Logger, UnreadableTraceFileLeavesOnlyTheDefaults) {
    LogRun r;
    std::string trace = r.base + "/etc/trace";
    // A directory stands in for the unreadable file, since permission bits would not stop a test
    // run as root.
    ASSERT_EQ(mkdir(trace.c_str(), 0700), 0);  // exists, but cannot be read as a file
    QvRunResult res = r.run({"init:svc:0", "log:1:debug", "log:19:info"});
    ASSERT_EQ(res.status, 0);
    std::string log = r.log();
    EXPECT_EQ(log.find("debug"), std::string::npos) << log;
    EXPECT_NE(log.find("info"), std::string::npos) << log;
}

TEST(Logger, LogdetailFileKeepsSourceNamesOn) {
    LogRun r;
    qv_test_write_file(r.base + "/etc/logdetail", "");
    QvRunResult res = r.run({"init:svc:0", "log:19:one", "log:19:two"});
    ASSERT_EQ(res.status, 0);
    for (const auto& l : lines_of(r.log())) EXPECT_NE(l.find("logprobe_prog.cpp(#"), std::string::npos) << l;
}

TEST(Logger, SizeGuardCutsTheFile) {
    LogRun r;
    std::vector<std::string> steps = {"init:svc:0"};
    for (int i = 0; i < 950; ++i) steps.push_back("log:19:filler line " + std::to_string(i));
    QvRunResult res = r.run(steps, {{"QV_MAX_LOG_SIZE", "4000"}});
    ASSERT_EQ(res.status, 0);
    std::string log = r.log();
    EXPECT_NE(log.find("**** log file truncated ***(QV_MAX_LOG_SIZE=4000) st=0"), std::string::npos);
    // The file was cut back to the limit, never extended; lines after the
    // notice follow it.
    EXPECT_LT(log.size(), 4000u + 60u * 100u);
    // If a file is shortened while its writer keeps the old offset, the next write leaves a gap
    // that reads as zero bytes; none may appear.
    EXPECT_EQ(log.find('\0'), std::string::npos);
    // The last message must survive, so logging goes on after the cut.
    EXPECT_NE(log.find("filler line 949"), std::string::npos);
}

TEST(Logger, ManyThreadsWriteWholeLines) {
    LogRun r;
    const int threads = 8, count = 2000;
    QvRunResult res = r.run({"init:svc:0", "many:" + std::to_string(threads) + ":" + std::to_string(count)});
    ASSERT_EQ(res.status, 0) << res.err;
    auto lines = lines_of(r.log());
    // Eight threads with 2000 lines each make 16000; a lost line or two lines run together change
    // the number.
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * count));
    std::regex line(
        R"(INFO : \(#\d{5}\) \[svc\(\d+\) \[[^\]]+\] writer (\d) line (\d+) abcdefghijklmnopqrstuvwxyz0123456789)");
    // Pairs of writer and line number. As many distinct pairs as there are lines means that no
    // line was written twice in place of another.
    std::set<std::pair<int, int>> seen;
    for (const auto& l : lines) {
        std::smatch m;
        // The whole line must match, so text from two writers mixed within a line shows up here
        // even when the number of lines is right.
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        seen.insert({std::stoi(m[1]), std::stoi(m[2])});
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(threads * count));
}

TEST(Logger, BannerIsWrittenOncePerApplication) {
    LogRun r;
    QvRunResult res = r.run({"init:svc:0", "banner", "banner"});
    ASSERT_EQ(res.status, 0);
    std::string log = r.log();
    EXPECT_NE(log.find("Brindlecot version information: 4.0.1 "), std::string::npos) << log;
    // The five lines are the product of two banner steps, so the second step added nothing.
    EXPECT_EQ(lines_of(log).size(), 5u);
    EXPECT_EQ(access((r.base + "/logs/svc").c_str(), F_OK), 0);
    // A second start finds the marker and stays quiet.
    res = r.run({"init:svc:0", "banner"});
    // The new process shares the directory of the first, so the marker logs/svc is what keeps it
    // quiet; nothing held in memory could.
    EXPECT_EQ(lines_of(r.log()).size(), 5u);
}

TEST(Logger, UnopenableLogFileFallsBackToStandardError) {
    LogRun r;
    // The parent directory does not exist, so the file can neither be opened nor created.
    QvRunResult res = r.run({"init:svc:0", "file:/nonexistent-dir/x/y.log", "log:19:still visible"});
    ASSERT_EQ(res.status, 0);
    EXPECT_NE(res.err.find("/nonexistent-dir/x/y.log"), std::string::npos) << res.err;
    // The message sent after the failed switch must not be lost; the line before checks that the
    // path that failed is named as well.
    EXPECT_NE(res.err.find("still visible"), std::string::npos) << res.err;
}

}  // namespace
