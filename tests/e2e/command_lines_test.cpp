// Every program of the suite reads its command line the same way: -h and
// --help print the usage on standard output and end with 0, an unknown
// option or a bad value is one line on standard error that names it and
// points to --help, with status 1, and in neither case does anything start:
// not a daemon, not a log, not a pid file.
#include <dirent.h>

#include "tests/e2e/e2e_env.h"

using namespace e2e;

namespace {

struct Program {
    const char* name;
    std::vector<std::string> bad_value;  // arguments with a bad value
    const char* says;                    // what the line on standard error says of it
};

// All 30 programs, each with one bad value or argument of its own.
const Program kPrograms[] = {
    {"qv_receiver", {"-m", "many"}, "bad value 'many' for -m: a whole number from 0 to"},
    {"qvrcvrsvc", {"-n", "x"}, "bad value 'x' for -n"},
    {"qv_sender", {"-l", "L", "-p", "70000"}, "bad value '70000' for -p: a whole number from 1 to 65535"},
    {"qvfsmonitor", {"-t", "soon"}, "bad value 'soon' for -t"},
    {"qvfsmonitorsvc", {"-c"}, "option -c needs a value"},
    {"qvdist", {"now"}, "unexpected argument 'now'"},
    {"qvdistsvc", {"--unit", "x"}, "unknown option --unit"},
    {"qvscheduler", {"0"}, "bad worker count '0': a whole number from 1 to 15"},
    {"qvschedsvc", {"4", "sched", "more"}, "unexpected argument 'more'"},
    {"qvq", {"-n", "/", "-p", "port"}, "bad value 'port' for -p"},
    {"qvjob", {"-j", "abc"}, "bad value 'abc' for -j: a whole number of 0 or more"},
    {"qvstat", {"-m", "-1"}, "bad value '-1' for -m"},
    {"qvpause", {"extra"}, "unexpected argument 'extra'"},
    {"qvresume", {"-l"}, "option -l needs a value"},
    {"qvexit", {"-p", "0"}, "bad value '0' for -p"},
    {"qvsnap", {"-i", "2", "-d", "/", "-m", "/tmp/m"}, "bad value '2' for -i: a whole number from 0 to 1"},
    {"qvrmsnap", {"-x"}, "unknown option -x"},
    {"qvcmpf", {"-s", "/"}, "both -s sourcedir and -d destdir are needed"},
    {"qvcryptor", {"-o", "out"}, "an input (-e or -d) and an output (-o) are needed"},
    {"qvm", {}, "missing a file name"},
    {"qvresolve", {"localhost", "0"}, "bad count '0'"},
    {"qvverify", {"a.cfg", "b.cfg"}, "unexpected argument 'b.cfg'"},
    {"qvversion", {"1"}, "unexpected argument '1'"},
    {"qvreport", {"now"}, "unexpected argument 'now'"},
    {"qvtestp", {"8888"}, "unexpected argument '8888'"},
    {"qvexec", {}, "missing the command to open"},
    {"qvgui", {"x"}, "unexpected argument 'x'"},
    {"qvweb", {"-P", "99999"}, "bad value '99999' for -P: a whole number from 1 to 65535"},
    {"liststat", {"--all"}, "unknown option --all"},
    {"abspath", {"a", "b"}, "unexpected argument 'b'"},
};

// The manual page each program is described in (man/<page>.scd).
std::string page_of(const std::string& program) {
    static const std::map<std::string, std::string> shared = {
        {"qvresume", "qvpause.1"},           {"qvrmsnap", "qvsnap.1"},
        {"qvrcvrsvc", "qv_receiver.8"},      {"qvdistsvc", "qvdist.8"},
        {"qvfsmonitorsvc", "qvfsmonitor.8"}, {"qvschedsvc", "qvscheduler.8"},
        {"qv_receiver", "qv_receiver.8"},    {"qvdist", "qvdist.8"},
        {"qvfsmonitor", "qvfsmonitor.8"},    {"qvscheduler", "qvscheduler.8"}};
    auto it = shared.find(program);
    return std::string(QV_TEST_SRC_DIR) + "/../man/" + (it != shared.end() ? it->second : program + ".1") + ".scd";
}

// The text of a section ("# EXIT STATUS") of a manual page's source.
std::string section_of(const std::string& page, const std::string& title) {
    size_t at = page.find("\n# " + title + "\n");
    if (at == std::string::npos) return "";
    size_t end = page.find("\n# ", at + 1);
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// What a run left in its base directory.
std::vector<std::string> left_in(const std::string& base) { return tree(base); }

TEST(CommandLines, HelpAndUsageErrorsStartNothing) {
    EXPECT_EQ(sizeof kPrograms / sizeof kPrograms[0], 30u);
    for (const Program& p : kPrograms) {
        struct Run {
            const char* what;
            std::vector<std::string> args;
            int status;
        } runs[] = {
            {"-h", {"-h"}, 0},
            {"--help", {"--help"}, 0},
            {"an unknown option", {"-Y"}, 1},
            {"a bad value", p.bad_value, 1},
        };
        for (const Run& run : runs) {
            SCOPED_TRACE(std::string(p.name) + " " + run.what);
            const std::string base = qv_test_make_dir("cl");
            // A program that started after all is ended by timeout (124).
            std::vector<std::string> argv = {"/usr/bin/timeout", "20", bin(p.name)};
            argv.insert(argv.end(), run.args.begin(), run.args.end());
            QvRunResult r =
                qv_test_run(argv, {{"QV_BASE_DIR", base}, {"QV_BIN_DIR", QV_TEST_BIN_DIR}, {"NOTIFY_SOCKET", ""}});
            EXPECT_EQ(r.status, run.status) << r.out << r.err;
            EXPECT_EQ(left_in(base), std::vector<std::string>{});
            if (run.status == 0) {
                EXPECT_EQ(r.out.rfind(std::string("Usage: ") + p.name, 0), 0u) << r.out;
                EXPECT_NE(r.out.find("\nExit status:\n  0  "), std::string::npos) << r.out;
                EXPECT_NE(r.out.find("\n  1  "), std::string::npos) << r.out;
                EXPECT_EQ(r.err, "");
                continue;
            }
            EXPECT_EQ(r.out, "");
            const std::string see = std::string("; see '") + p.name + " --help'\n";
            ASSERT_GE(r.err.size(), see.size()) << r.err;
            EXPECT_EQ(r.err.rfind(std::string(p.name) + ": ", 0), 0u) << r.err;
            EXPECT_EQ(r.err.compare(r.err.size() - see.size(), see.size(), see), 0) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            const std::string says = run.args == p.bad_value ? p.says : "unknown option -Y";
            EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        }
    }
}

// Each program's manual page tells the exit statuses its --help tells, and
// every option it takes, and no other.
TEST(CommandLines, ManualPagesTellWhatTheHelpTells) {
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        const std::string page = qv_test_read_file(page_of(p.name));
        ASSERT_FALSE(page.empty()) << page_of(p.name);
        QvRunResult help = qv_test_run({bin(p.name), "--help"});
        ASSERT_EQ(help.status, 0);
        const std::string statuses = section_of(page, "EXIT STATUS");
        std::string tail = help.out.substr(help.out.find("\nExit status:\n"));
        for (size_t at = tail.find("\n  "); at != std::string::npos; at = tail.find("\n  ", at + 1)) {
            size_t start = at + 3, end = tail.find(' ', start);
            if (start >= tail.size() || tail[start] == ' ') continue;  // a continued line
            const std::string code = tail.substr(start, end - start);
            EXPECT_NE(statuses.find("*" + code + "*\n"), std::string::npos) << "status " << code << "\n" << statuses;
        }
        const std::string options = section_of(page, "OPTIONS") + section_of(page, "CONNECTION OPTIONS");
        const std::string opts = help.out.substr(0, help.out.find("\nExit status:"));
        for (size_t at = opts.find("\n  -"); at != std::string::npos; at = opts.find("\n  -", at + 1)) {
            const char letter = opts[at + 4];
            if (letter == '-' || letter == 'h') continue;  // --unit, -h
            EXPECT_NE(options.find(std::string("*-") + letter + "*"), std::string::npos) << "-" << letter;
        }
        // And a page of its own tells no option the program does not take.
        const bool own = page_of(p.name).find("/man/" + std::string(p.name) + ".") != std::string::npos;
        for (size_t at = own ? options.find("\n*-") : std::string::npos; at != std::string::npos;
             at = options.find("\n*-", at + 1)) {
            const char letter = options[at + 3];
            if (letter == '-' || letter == 'h') continue;
            EXPECT_NE(opts.find(std::string("\n  -") + letter + " "), std::string::npos)
                << "the page tells -" << letter << ", --help does not\n"
                << opts;
        }
    }
}

}  // namespace
