// qvcmpf against a replica made by the real receiver and sender: a clean
// replica passes; a corrupted file, a missing one and a changed mode are
// each found, including in a path longer than 1023 characters.
#include <unistd.h>

#include "tools/tools_env.h"

using namespace tools;

namespace {

// SetUp makes a real transfer from the sender's tree into the receiver's store, so each test
// starts with a fresh, complete replica that it may damage freely.
class QvcmpfTest : public ::testing::Test {
  protected:
    e2e::Site rsite{"receiver"};
    e2e::Site ssite{"sender"};
    std::string store, src, deep;

    void SetUp() override {
        store = rsite.base + "/store";
        src = ssite.base + "/src";
        make_dirs(store);
        rsite.configure(e2e::link_xml("L1", store));
        ssite.configure(e2e::link_xml("L1", store));
        deep = src;
        // Four directories of 250 characters, each with its slash, add 4 * 251 = 1004 characters
        // to src; "/deep.txt" adds 9 more. One name of that total length would exceed the usual
        // limit of 255 for a single component.
        for (char c : std::string("defg")) deep += "/" + std::string(250, c);
        make_dirs(deep);
        make_dirs(src + "/sub");
        make_dirs(src + "/emptydir");
        qv_test_write_file(src + "/a.txt", "the first file\n");
        qv_test_write_file(src + "/sub/b.txt", "the second file\n");
        qv_test_write_file(src + "/sub/c.txt", "the third file\n");
        qv_test_write_file(deep + "/deep.txt", "deep down\n");
        // Explicit modes keep the umask out of the test, so the later change to 0600 is sure to
        // differ from 0644.
        for (const char* f : {"/a.txt", "/sub/b.txt", "/sub/c.txt"}) chmod((src + f).c_str(), 0644);
        chmod((deep + "/deep.txt").c_str(), 0644);
        e2e::Receiver r(rsite);
        ASSERT_TRUE(r.start());
        QvRunResult s = e2e::send(ssite, r.port(), "L1", {"-n", src});
        ASSERT_EQ(s.status, 0) << s.out << s.err;
    }
    // Where the receiver stored a source path.
    std::string replica(const std::string& path) const { return store + path; }
    // The extra options follow -s and -d, and every call gets an Install of its own.
    QvRunResult cmpf(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"-s", src, "-d", store};
        args.insert(args.end(), extra.begin(), extra.end());
        Install in("cmpf");
        return run(in, "qvcmpf", args);
    }
};

TEST_F(QvcmpfTest, FindsCorruptedMissingAndChangedFiles) {
    QvRunResult clean = cmpf();
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    EXPECT_TRUE(has(clean.out, "Matched=4 Unmachted=0 Missing=0\n")) << clean.out;
    EXPECT_TRUE(has(clean.out, ", 0 excluded , 0 errors\n")) << clean.out;

    // The new text is as long as the old, as it is for deep.txt, so comparing sizes would not find
    // the change.
    qv_test_write_file(replica(src + "/a.txt"), "the FIRST file\n");
    qv_test_write_file(replica(deep + "/deep.txt"), "deep DOWN\n");
    ASSERT_EQ(unlink(replica(src + "/sub/b.txt").c_str()), 0);
    ASSERT_EQ(chmod(replica(src + "/sub/c.txt").c_str(), 0600), 0);

    // Every piece in says must appear in the output and none in never. Without options, c.txt
    // still counts as matched because its content is intact, a.txt and deep.txt are unmatched and
    // b.txt is missing: 2 + 1 = 3 errors, with the mode counted apart. Excluding b.txt leaves 2.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> says;
        std::vector<std::string> never;
    } cases[] = {
        {"all checks",
         {},
         {"DATA mismatch: " + src + "/a.txt [", "DATA mismatch: " + deep + "/deep.txt [",
          "mode mismatched: " + src + "/sub/c.txt " + replica(src + "/sub/c.txt") + "\n",
          "Matched=1 Unmachted=2 Missing=1\n", "1 files with mismatched file modes\n", ", 3 errors\n"},
         // The missing replica's mode was never there to compare.
         {"mode mismatched: " + src + "/sub/b.txt"}},
        {"without permissions",
         {"-f"},
         {"Matched=1 Unmachted=2 Missing=1\n", "Omited testing permissions"},
         {"mode mismatched", "mismatched file modes"}},
        {"excluding the missing file", {"-x", "/b.txt$"}, {", 1 excluded , 2 errors\n", "Missing=0\n"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvRunResult r = cmpf(c.args);
        // Even the narrowed runs must fail, since the two corrupted files remain in every case.
        EXPECT_EQ(r.status, 1);
        for (const auto& s : c.says) EXPECT_TRUE(has(r.out, s)) << s << "\n" << r.out;
        for (const auto& s : c.never) EXPECT_FALSE(has(r.out, s)) << s << "\n" << r.out;
    }
    QvRunResult missing = cmpf();
    EXPECT_TRUE(has(missing.err, replica(src + "/sub/b.txt") + ": No such file or directory")) << missing.err;
}

TEST_F(QvcmpfTest, UsageAndNoScratchFileLeftBehind) {
    // This test keeps its own Install instead of calling cmpf(), because the tmp directory is
    // inspected after the run.
    Install in("cmpf-usage");
    QvRunResult usage = run(in, "qvcmpf", {"-s", src});
    EXPECT_EQ(usage.status, 1);
    EXPECT_TRUE(has(usage.err, "qvcmpf: both -s sourcedir and -d destdir are needed; see 'qvcmpf --help'"))
        << usage.err;

    QvRunResult r = run(in, "qvcmpf", {"-s", src, "-d", store});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(e2e::tree(in.path("tmp")), std::vector<std::string>{});
    // The relative path looks in the working directory of the test itself, outside the Install.
    EXPECT_FALSE(e2e::exists("qvcmpf_tmp.vfy"));
}

}  // namespace
