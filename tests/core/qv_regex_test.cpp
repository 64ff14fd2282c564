// Name matching: wildcard rules, whole-name matches for hosts, word lists,
// include/exclude filters built from expressions and pattern files, and the
// filter decision.
#include "core/qv_regex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec_log_capture.h"
#include "support/qv_test_env.h"

namespace {

// A fresh directory under the test program's base directory.
class temp_dir {
  public:
    // Writes the content under the directory and returns the full path, which is the form the
    // functions under test take.
    std::string write(const std::string& name, const std::string& content) const {
        std::string p = path_ + "/" + name;
        qv_test_write_file(p, content);
        return p;
    }
    const std::string& path() const { return path_; }

  private:
    // The initializer makes the directory during construction, so it exists before the first write
    // or path call.
    std::string path_ = qv_test_make_dir("regex");
};

// A compiled filter freed at the end of the scope.
struct filter {
    // Stays null when a compile fails or yields no filter, so the destructor also hands
    // qv_regex_free the address of a null pointer.
    regex_t* re = nullptr;
    ~filter() { qv_regex_free(&re); }
};

// Restores the process-wide case flag.
struct icase_guard {
    // Read at construction, so the guard has to be declared before the test first changes the
    // flag. Otherwise later tests in the same process would run with the altered setting.
    int saved = qv_regex_get_icase();
    ~icase_guard() { qv_regex_set_icase(saved); }
};

// One row for the matchers, which return 1 for a match and 0 for none. Tables that run an already
// compiled filter leave the pattern null.
struct match_case {
    const char* name;
    const char* pattern;
    int expected;
};

// Without a '*' the name and pattern must be equal character for character, so '.', '+' and
// parentheses have no special meaning. A null on either side is a plain 0.
TEST(Wildcard, PatternsWithoutStarAreLiteralText) {
    const match_case cases[] = {
        {"file.txt", "file.txt", 1},
        {"File.txt", "file.txt", 0},  // exact text is case-sensitive
        {"abc", "a.c", 0},            // the dot is no wildcard without '*'
        {"a.c", "a.c", 1},
        {"a+b", "a+b", 1},
        {"aab", "a+b", 0},
        {"x(1)", "x(1)", 1},
        {"", "abc", 0},
        {"abc", "", 0},
        {nullptr, "abc", 0},
        {"abc", nullptr, 0},
    };
    // The table holds null names and patterns, so the failure message puts a word in their place.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, qv_wildcard_match(c.name, c.pattern))
            << (c.name ? c.name : "null") << " ~ " << (c.pattern ? c.pattern : "null");
}

// A '*' turns the pattern into an expression: "*.log" has to find a literal ".log" somewhere,
// which "x.log.old" has and "xlog" lacks. In "a.*.c" against "a.b.c", the ".*" takes ".b" and the
// escaped dot takes the last one. An empty name gives 0 even for ".*", although that expression
// can match empty text.
TEST(Wildcard, StarPatternsBecomeUnanchoredExpressions) {
    const match_case cases[] = {
        {"x.log", "*.log", 1}, {"x.log.old", "*.log", 1},  // file-name filters match anywhere
        {"xlog", "*.log", 0},                              // the dot stays literal
        {"anything", ".*", 1}, {"", ".*", 0},
        {"link1", "link*", 1}, {"abc", "(a|x)*c", 1},  // '(' or '|': used as written
        {"zzz", "(a|x)*c", 0}, {"a.b.c", "a.*.c", 1},
        {"aXbc", "a.*.c", 0},  // ".*" passes as is, the lone dot is escaped
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, qv_wildcard_match(c.name, c.pattern)) << c.name << " ~ " << c.pattern;
}

TEST(Wildcard, HostFormMatchesTheWholeName) {
    const match_case cases[] = {
        {"10.0.0.15", "10.0.0.*", 1},
        {"110.0.0.15", "10.0.0.*", 0},
        {"host.example.com", "*.example.com", 1},
        {"host.example.com.evil.net", "*.example.com", 0},
        {"alpha", "(alpha|beta)*", 1},
        {"xalpha", "(alpha|beta)*", 0},
        {"host", "host", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, qv_host_wildcard_match(c.name, c.pattern)) << c.name << " ~ " << c.pattern;
}

TEST(RegexMatch, AnywhereWholeAndPathForms) {
    // The expression is found from the second character of the name on, which is enough here. The
    // whole form on the next line refuses it because a leading 1 and a trailing 5 remain.
    EXPECT_EQ(1, qv_regex_match("110.0.0.15", "10.0.0.1"));
    EXPECT_EQ(0, qv_regex_match_whole("110.0.0.15", "10.0.0.1"));
    EXPECT_EQ(1, qv_regex_match_whole("10.0.0.1", "10.0.0.1"));
    EXPECT_EQ(1, qv_regex_match_whole("ab", "a|ab"));   // the longest match counts
    EXPECT_EQ(0, qv_regex_match_whole("xa", "a)|(x"));  // no way out of the anchor
    EXPECT_EQ(1, qv_regex_match_text("receiver-2", "receiver-[0-9]"));
    EXPECT_EQ(0, qv_regex_match("abc", "("));  // does not compile: no match
    // Backslashes count as slashes in the name and in the pattern, and a run of them counts as
    // one. In memory this name is data\\sub\f.txt, with two backslashes and then one, and it still
    // fits the single slashes of the pattern. The next line swaps the roles.
    EXPECT_EQ(1, qv_path_regex_match("data\\\\sub\\f.txt", "data/sub/f"));
    EXPECT_EQ(1, qv_path_regex_match("data/sub/f.txt", "data\\sub\\\\f"));
}

// Every character of the delimiter string separates words, so ",;" splits "a,x;b" into a, x and b.
// "bet" fails because it is only the start of a word.
TEST(WordList, WholeWordsIgnoringCase) {
    const struct {
        const char* word;
        const char* list;
        const char* delims;
        int expected;
    } cases[] = {
        {"BETA", "alpha beta gamma", " ", 1},
        {"bet", "alpha beta gamma", " ", 0},
        {"host2", "host1|HOST2", "|", 1},
        {"x", "", " ", 0},
        {"x", "a,x;b", ",;", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, qv_word_in_list(c.word, c.list, c.delims)) << c.word << " in " << c.list;
}

// Each line gets its own parentheses, which keep a '|' inside one line from mixing with its
// neighbours. A line of only spaces, tabs or a carriage return counts as blank. A file without
// patterns gives an empty string, while null is returned for a file that is missing.
TEST(PatternFile, LinesBecomeOneAlternation) {
    temp_dir dir;
    const struct {
        const char* name;
        const char* content;
        const char* alternation;
    } cases[] = {
        {"two lines", "a.*\nb\n", "(a.*)|(b)"},
        {"no final newline", "a\nb", "(a)|(b)"},
        {"blank lines skipped", "a\n\n \t\r\nb\n", "(a)|(b)"},
        {"only blank lines", "\n\n", ""},
        {"empty file", "", ""},
    };
    for (const auto& c : cases) {
        // All cases reuse one file name, so each write has to replace the content of the case
        // before.
        std::string path = dir.write("patterns", c.content);
        char* alt = qv_regex_read_pattern_file(path.c_str());
        ASSERT_NE(nullptr, alt) << c.name;
        EXPECT_STREQ(c.alternation, alt) << c.name;
        // The returned text belongs to the caller and is released with free().
        free(alt);
    }
    EXPECT_EQ(nullptr, qv_regex_read_pattern_file((dir.path() + "/missing").c_str()));
}

TEST(PatternFile, LongLinesAreCutIntoPiecesAndTheTotalIsCapped) {
    temp_dir dir;
    // 8191 characters are the most one piece can hold. This line fills a piece exactly, so its
    // newline is still to be consumed and must not turn into an alternative of its own.
    std::string exact(8191, 'e');
    char* alt = qv_regex_read_pattern_file(dir.write("exact", exact + "\nz\n").c_str());
    ASSERT_NE(nullptr, alt);
    EXPECT_EQ("(" + exact + ")|(z)", std::string(alt));  // no empty piece after a full buffer
    free(alt);

    // 9000 characters split into 8191 and 809. The two pieces become separate alternatives, so a
    // name matching either one is enough.
    std::string longer(9000, 'l');
    alt = qv_regex_read_pattern_file(dir.write("long", longer + "\n").c_str());
    ASSERT_NE(nullptr, alt);
    EXPECT_EQ("(" + longer.substr(0, 8191) + ")|(" + longer.substr(8191) + ")", std::string(alt));
    free(alt);

    // 1100 lines of 1000 characters: only what fits in 1 MiB is kept.
    codec_log_capture log;
    // A line of 999 characters costs 1002 in the result: two parentheses and a '|' are added. All
    // 1100 lines would need about 1.1 million characters, while 1 MiB has room for 1046 of them,
    // or 1048091 characters.
    std::string big;
    for (int i = 0; i < 1100; i++) big += std::string(999, 'a' + i % 26) + "\n";
    alt = qv_regex_read_pattern_file(dir.write("big", big).c_str());
    ASSERT_NE(nullptr, alt);
    size_t len = strlen(alt);
    // The two bounds together show that the result stays below 1 MiB but was filled nearly up to
    // it, not dropped when the limit was met.
    EXPECT_LT(len, 1048576u);
    EXPECT_GT(len, 1040000u);
    // Ending in ')' shows that the text stops after a complete alternative. A cut inside one would
    // leave an open parenthesis and an expression that does not compile.
    EXPECT_EQ(')', alt[len - 1]);
    free(alt);
    // The message appears once for the file, although dozens of lines do not fit.
    EXPECT_EQ(1, log.count("big exceeds limit of 1 MB\n"));
}

TEST(IncexCompile, ExpressionAndFileJoinInOrder) {
    temp_dir dir;
    std::string file = dir.write("includes", "a.*\nb\n");
    filter f;
    // Matching is unanchored, so each path needs to satisfy just one alternative anywhere:
    // "/x/tmp/1" has the expression's text, "/x/abc" and "/b" satisfy lines of the file, and "/c"
    // has none of them.
    ASSERT_EQ(0, qv_regex_compile_incex("tmp", file.c_str(), &f.re));
    ASSERT_NE(nullptr, f.re);
    const match_case cases[] = {
        {"/x/tmp/1", nullptr, 1},
        {"/x/abc", nullptr, 1},
        {"/b", nullptr, 1},
        {"/c", nullptr, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, qv_regex_test(f.re, c.name)) << c.name;
}

// Result 0 with a null filter means there is nothing to filter by, and -1 means failure. A missing
// file is only logged, but one that exists and cannot be read fails the call even beside a good
// expression. An empty expression ends the call without a filter although the file given with it
// holds a pattern. The bad expression is logged as "(()" because it was wrapped in parentheses
// before compiling.
TEST(IncexCompile, WhatLeavesNoFilterAndWhatFails) {
    temp_dir dir;
    std::string readable = dir.write("readable", "x\n");
    std::string empty = dir.write("empty", "");
    std::string missing = dir.path() + "/missing";
    std::string a_dir = dir.path();  // exists, but cannot be read as a file
    const struct {
        const char* name;
        const char* expression;
        const char* file;
        int result;
        bool compiled;
        const char* message;  // logged once, when given
    } cases[] = {
        {"nothing given", nullptr, nullptr, 0, false, nullptr},
        {"empty expression", "", readable.c_str(), 0, false, "An zero length expression was ignored\n"},
        {"missing file", nullptr, missing.c_str(), 0, false, "missing not found or not readable\n"},
        {"empty file alone", nullptr, empty.c_str(), 0, false, nullptr},
        {"unreadable file", nullptr, a_dir.c_str(), -1, false, nullptr},
        {"unreadable file with expression", "tmp", a_dir.c_str(), -1, false, nullptr},
        {"bad expression", "(", nullptr, -1, false, "Regular expression  \"(()\"  evaluation error:  "},
        {"expression alone", "tmp", nullptr, 0, true, nullptr},
        {"expression and empty file", "tmp", empty.c_str(), 0, true, nullptr},
    };
    for (const auto& c : cases) {
        codec_log_capture log;
        // Declared inside the loop so that each case starts from a null pointer and frees its own
        // result.
        filter f;
        EXPECT_EQ(c.result, qv_regex_compile_incex(c.expression, c.file, &f.re)) << c.name;
        EXPECT_EQ(c.compiled, f.re != nullptr) << c.name;
        // For a case without a message both sides are 0, so its log is not checked.
        EXPECT_EQ(c.message ? 1 : 0, c.message ? log.count(c.message) : 0) << c.name;
    }

    if (geteuid() != 0) {  // root reads any file whatever its mode
        std::string locked = dir.write("locked", "x\n");
        // With no permissions the file still exists but cannot be opened, so this is the failing
        // case and not the ignored one of a missing file.
        chmod(locked.c_str(), 0);
        filter f;
        EXPECT_EQ(-1, qv_regex_compile_incex(nullptr, locked.c_str(), &f.re));
        EXPECT_EQ(nullptr, f.re);
    }

    // An empty file adds no alternative: "tmp" still filters.
    filter f;
    ASSERT_EQ(0, qv_regex_compile_incex("tmp", empty.c_str(), &f.re));
    // An empty alternative joined after "tmp" would match this path as well, since empty text is
    // found in any name.
    EXPECT_EQ(0, qv_regex_test(f.re, "/other"));
}

TEST(IncexCompile, BlankLineInAPatternFileDoesNotMatchEveryName) {
    temp_dir dir;
    filter f;
    ASSERT_EQ(0, qv_regex_compile_incex(nullptr, dir.write("p", "abc\n\n").c_str(), &f.re));
    EXPECT_EQ(0, qv_regex_test(f.re, "/anything/at/all"));
    // Shows that the filter still works and is not just rejecting every path.
    EXPECT_EQ(1, qv_regex_test(f.re, "/x/abc.txt"));
}

TEST(IncexCompile, CaseFlagAndBackslashSeparators) {
    icase_guard guard;
    const char* path = "C:\\data\\projects\\\\plan.txt";
    for (int icase : {1, 0}) {
        // The flag is set before each compile because a POSIX expression gets its case handling
        // when it is compiled. Each round therefore builds a new filter, and the expected result
        // equals the flag: 1 finds "projects" for "PROJECTS", 0 does not.
        qv_regex_set_icase(icase);
        filter f;
        ASSERT_EQ(0, qv_regex_compile_incex("\\PROJECTS\\", nullptr, &f.re));
        EXPECT_EQ(icase, qv_regex_test(f.re, path)) << "icase " << icase;
    }
    // The loop leaves the flag at 0, so the 1 returned is the new value and not the previous one.
    // Any nonzero argument such as 7 is expected to be stored as 1.
    EXPECT_EQ(1, qv_regex_set_icase(7));
    EXPECT_EQ(1, qv_regex_get_icase());
}

// Expressions whose compilation alone would hold the process: refused at
// once, wherever they come from (a host pattern in qvpasswd, a filter).
// Without the check the first case does not end in a day.
TEST(RegexCost, RepetitionsThatWouldTakeTooLongAreRefused) {
    // The limits show in neighbouring rows. Four operators on one atom pass and five do not.
    // Nested intervals multiply: 40 times 25 is 1000 copies and passes, 255 times 255 is 65025 and
    // does not. Five stacked {2} make only 32 copies, so that row is refused for the stacking.
    // Eleven pluses on separate atoms pass, as do pluses that are escaped or inside brackets.
    const struct {
        const char* name;
        std::string pattern;
        bool refused;
    } cases[] = {
        {"sixty stacked operators (found by fuzzing qvpasswd)", "(.*)" + std::string(60, '+'), true},
        {"five stacked operators", "a+++++", true},
        {"four stacked operators", "a++++", false},
        {"repetition of what may be empty", "a+*+?", true},
        {"repeated empty group, then an anchor (found by fuzzing qvpasswd)", "*++++\xd5\xd4\xd4\xd3$**++$**++++", true},
        {"nested repetitions of an empty match", "((((.*)+)+)+)+", true},
        {"an alternative that may be empty, repeated", "(a|)*x", true},
        {"a repeated anchor", "x$*", true},
        {"long run of empty matches around a word boundary",
         "\\b" +
             [] {
                 // Builds one hundred groups in a row, each of which can match empty text, to
                 // follow the word boundary.
                 std::string s;
                 for (int i = 0; i < 100; ++i) s += "(a*|b*)";
                 return s;
             }(),
         true},
        {"copies that multiply", "((a){1,255}){1,255}", true},
        {"copies that multiply just under the bound", "((a){1,40}){1,25}", false},
        {"anchors at both ends of alternatives", "^(web|db)[0-9]+\\.example\\.com$|^10\\.0\\.[0-9]{1,3}\\.[0-9]{1,3}$",
         false},
        {"a few empty matches in a row", "^a*b*(c|)d?$", false},
        {"stacked intervals", "a{2}{2}{2}{2}{2}", true},
        {"interval above the bound", "x{1,5000}", true},
        {"lower interval bound above the bound", "x{5000,}", true},
        {"interval at the bound", "x{1,1000}", false},
        {"lazy-looking repetition", "(.*)?\\.log", false},
        {"pluses in a bracket expression", "[+++++++]x", false},
        {"escaped pluses", "\\+\\+\\+\\+\\+\\+\\+", false},
        {"class in a bracket, then repetitions", "[[:alpha:]+]+x+y+", false},
        {"many repetitions apart", "a+b+c+d+e+f+g+h+i+j+k+", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        regex_t re;
        int rc = qv_regcomp(&re, c.pattern.c_str(), REG_EXTENDED | REG_NOSUB);
        // Refusal is recognised by REG_ESIZE alone. Any other return code, a syntax error
        // included, counts as not refused in this check.
        EXPECT_EQ(rc == REG_ESIZE, c.refused);
        // Only a successful compile leaves something in the structure that regfree may release.
        if (rc == 0) regfree(&re);
    }
    // The forms built on it refuse the same expressions.
    const std::string found = "*" + std::string(60, '+') + "***";
    // A matcher can only answer match or no match, so a refused expression reads as 0. The filter
    // compile below has an error result, and gives -1 with the pointer left null.
    EXPECT_EQ(qv_host_wildcard_match("localhost", found.c_str()), 0);
    EXPECT_EQ(qv_regex_match("x", "x{1,5000}"), 0);
    filter f;
    EXPECT_EQ(qv_regex_compile_incex("(.*)++++++", nullptr, &f.re), -1);
    EXPECT_EQ(f.re, nullptr);
}

// A pattern that names hosts, links or receivers comes from a password
// file or a client: beyond the rules above, it is bounded in length and in
// anchors and optional repetitions over all its alternatives. A filter file
// of many anchored lines is not.
TEST(RegexCost, NamePatternsAreBoundedAsAWhole) {
    // Joins n copies with '|' between them, so many("^h$", 3) gives ^h$|^h$|^h$.
    auto many = [](const std::string& piece, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += (i ? "|" : "") + piece;
        return s;
    };
    const struct {
        const char* name;
        std::string pattern;
        // A name the pattern would match if it were compiled, so a 0 from the whole-name match
        // comes from the refusal and not from a mismatch.
        std::string name_matched;
        bool refused_as_name;
    } cases[] = {
        {"a host list", many("^host[0-9]+$", 20), "host7", false},
        {"anchored alternatives beyond the bound", many("^h$", 40), "h", true},
        {"longer than a name pattern may be", std::string(QV_REGEX_MAX_PATTERN + 1, 'h'),
         std::string(QV_REGEX_MAX_PATTERN + 1, 'h'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        regex_t re;
        // Twenty host alternatives carry 40 anchors in 259 characters and pass, while forty of
        // "^h$" carry 80 anchors in only 159 characters and are refused. It is therefore the
        // anchors, not the length, that stop the second case.
        int rc = qv_regcomp_pattern(&re, c.pattern.c_str(), REG_EXTENDED);
        EXPECT_EQ(rc == REG_ESIZE, c.refused_as_name);
        if (rc == 0) regfree(&re);
        // The same text has to compile here, which shows that the whole-pattern bounds belong to
        // qv_regcomp_pattern and not to the general check.
        rc = qv_regcomp(&re, c.pattern.c_str(), REG_EXTENDED);
        EXPECT_EQ(rc, 0) << "as a filter";
        if (rc == 0) regfree(&re);
        EXPECT_EQ(qv_regex_match_whole(c.name_matched.c_str(), c.pattern.c_str()), c.refused_as_name ? 0 : 1);
    }
}

TEST(Incex, DecisionTable) {
    // The table below borrows these compiled filters, so they have to stay alive until the last
    // decision is made.
    filter inc, exc;
    ASSERT_EQ(0, qv_regex_compile_incex("^/src/", nullptr, &inc.re));
    ASSERT_EQ(0, qv_regex_compile_incex("[.]o$|/tmp/", nullptr, &exc.re));
    // A name passes when it matches the include filter, or there is none, and does not match the
    // exclude filter. "/src/tmp/a.c" matches both and gets 0, so exclusion wins.
    const struct {
        const char* name;
        const regex_t* include;
        const regex_t* exclude;
        const char* path;
        int expected;
    } cases[] = {
        {"no filters", nullptr, nullptr, "/any", 1},
        {"only exclude, matching", nullptr, exc.re, "/src/a.o", 0},
        {"only exclude, not matching", nullptr, exc.re, "/src/a.c", 1},
        {"included", inc.re, exc.re, "/src/a.c", 1},
        {"not included", inc.re, exc.re, "/doc/a.c", 0},
        {"included and excluded", inc.re, exc.re, "/src/tmp/a.c", 0},
        {"backslashes read as slashes", inc.re, exc.re, "\\src\\a.c", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, qv_regex_incex(c.include, c.exclude, c.path)) << c.name;

    // Each excluded name is logged once in the excludes category.
    codec_log_capture log("x");
    EXPECT_EQ(0, qv_regex_incex(inc.re, exc.re, "/src/b.o"));
    // A kept name, for which the log must stay silent.
    EXPECT_EQ(1, qv_regex_incex(inc.re, exc.re, "/src/b.c"));
    EXPECT_EQ(1, log.count("Excluded /src/b.o\n"));
    EXPECT_EQ(0, log.count("Excluded /src/b.c"));
}

TEST(Incex, CompiledFilterIsSharedByThreads) {
    filter f;
    ASSERT_EQ(0, qv_regex_compile_incex("/keep/", nullptr, &f.re));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // The counter t is captured by value, because the loop changes it while earlier threads are
    // already running.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                // Shifting by t gives neighbouring threads opposite answers for the same i: at i =
                // 0, thread 0 expects a match and thread 1 does not. A result leaking between
                // threads would show up as a wrong count.
                bool keep = (i + t) % 2 == 0;
                // Backslashes make every call depend on the separator conversion too, so that step
                // is also exercised by four threads at once.
                std::string name = std::string(keep ? "\\keep\\" : "\\drop\\") + std::to_string(i);
                // The comparison adds 1 for a wrong answer and 0 otherwise, leaving a single check
                // after the 8000 calls.
                wrong += qv_regex_test(f.re, name.c_str()) != (keep ? 1 : 0);
            }
        });
    // The threads use the filter and the counter by reference, so they must end before the count
    // is read and the filter is freed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, wrong);
}

}  // namespace
