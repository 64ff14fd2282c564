// The inotify watcher: real file operations in a temporary tree, read back
// as change codes. The kernel queues every event before the system call
// returns, so one read after the operations sees all of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/platform/qv_dirwatch.h"
#include "fs_ops.h"
#include "support/qv_test_env.h"

namespace {

// Runs tables of file operations against a watched temporary tree and compares the reported
// changes with the expected lines. A case makes its directories and runs its preparations before
// the tree is added, so that these go unreported; each step then performs its operations and
// drains the watcher once, through a callback that turns code and path into text. Further tests
// cover which directories get a watch, which roots are refused, removal of the trees, an
// overflowing event queue, and the watcher for a single file.
typedef FsOp Op;

// Each step runs its operations, then one read must report exactly the
// changes listed ("<code> <path relative to the case directory>").
struct Step {
    std::vector<Op> ops;
    // Compared as a whole, so an extra line or a changed order fails the step as much as an absent
    // line.
    std::vector<std::string> expect;
};

struct Case {
    const char* name;
    std::vector<Op> before;  // made before the tree is watched
    std::vector<Step> steps;
};

// `base` must have no trailing slash, since collect() adds one when it strips the prefix.
struct Collected {
    std::string base;
    std::vector<std::string> lines;
};

// `arg` is the test's Collected. The prefix is cut only where base and a slash match together:
// with base /tmp/x, code 1 on /tmp/x/tree/f becomes "1 tree/f", while /tmp/xy/f would stay whole.
void collect(int code, const char* path, void* arg) {
    auto* c = static_cast<Collected*>(arg);
    std::string p = path;
    if (p.compare(0, c->base.size() + 1, c->base + "/") == 0) p = p.substr(c->base.size() + 1);
    c->lines.push_back(std::to_string(code) + " " + p);
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += "[" + l + "] ";
    return s;
}

// As the cases use the codes, 1 is an entry that appears, 2 one that goes, 3 a change of content
// or attributes, and 4 with 5 the old and new name of a rename. A move across the tree's edge has
// one visible half, so it shows as a plain 1 or 2. Writing a new file gives 1 and then 3, but a
// directory filled before the read, such as tree/a/b with c inside, gives only its own 1.
const Case kCases[] = {
    {"create", {}, {{{{WRITE, "tree/f", nullptr}}, {"1 tree/f", "3 tree/f"}}}},
    {"modify", {{WRITE, "tree/f", nullptr}}, {{{{APPEND, "tree/f", nullptr}}, {"3 tree/f"}}}},
    {"delete", {{WRITE, "tree/f", nullptr}}, {{{{REMOVE, "tree/f", nullptr}}, {"2 tree/f"}}}},
    {"rename within a directory",
     {{WRITE, "tree/old", nullptr}},
     {{{{RENAME, "tree/old", "tree/new"}}, {"4 tree/old", "5 tree/new"}}}},
    {"move between directories of the tree",
     {{MKDIR, "tree/d1", nullptr}, {MKDIR, "tree/d2", nullptr}, {WRITE, "tree/d1/f", nullptr}},
     {{{{RENAME, "tree/d1/f", "tree/d2/f"}}, {"4 tree/d1/f", "5 tree/d2/f"}}}},
    {"move out", {{WRITE, "tree/f", nullptr}}, {{{{RENAME, "tree/f", "out/f"}}, {"2 tree/f"}}}},
    {"move in", {{WRITE, "out/f", nullptr}}, {{{{RENAME, "out/f", "tree/f"}}, {"1 tree/f"}}}},
    {"new nested directories are watched",
     {},
     {{{{MKDIR, "tree/a", nullptr}}, {"1 tree/a"}},
      {{{MKDIR, "tree/a/b", nullptr}, {MKDIR, "tree/a/b/c", nullptr}}, {"1 tree/a/b"}},
      {{{WRITE, "tree/a/b/c/f", nullptr}}, {"1 tree/a/b/c/f", "3 tree/a/b/c/f"}}}},
    {"renamed directory keeps its subtree's paths",
     {{MKDIR, "tree/d", nullptr}, {MKDIR, "tree/d/sub", nullptr}},
     {{{{RENAME, "tree/d", "tree/e"}}, {"4 tree/d", "5 tree/e"}},
      {{{WRITE, "tree/e/sub/f", nullptr}, {WRITE, "tree/e/g", nullptr}},
       {"1 tree/e/sub/f", "3 tree/e/sub/f", "1 tree/e/g", "3 tree/e/g"}}}},
    {"directory moved out is no longer watched",
     {{MKDIR, "tree/d", nullptr}},
     {{{{RENAME, "tree/d", "out/d"}, {WRITE, "out/d/f", nullptr}}, {"2 tree/d"}},
      {{{WRITE, "out/d/g", nullptr}, {WRITE, "tree/h", nullptr}}, {"1 tree/h", "3 tree/h"}}}},
    {"directory moved in is watched with its subtree",
     {{MKDIR, "out/m", nullptr}, {MKDIR, "out/m/sub", nullptr}},
     {{{{RENAME, "out/m", "tree/m"}}, {"1 tree/m"}},
      {{{WRITE, "tree/m/sub/g", nullptr}}, {"1 tree/m/sub/g", "3 tree/m/sub/g"}}}},
    {"removed directory", {{MKDIR, "tree/d", nullptr}}, {{{{RMDIR, "tree/d", nullptr}}, {"2 tree/d"}}}},
    {"rename over an existing file",
     {{WRITE, "tree/a", nullptr}, {WRITE, "tree/b", nullptr}},
     {{{{RENAME, "tree/a", "tree/b"}}, {"4 tree/a", "5 tree/b"}}}},
    // Mode, owner, times, ACLs and attributes are a change of their entry.
    {"mode of a file", {{WRITE, "tree/f", nullptr}}, {{{{CHMOD, "tree/f", nullptr}}, {"3 tree/f"}}}},
    {"mode of a directory and of the tree's root",
     {{MKDIR, "tree/d", nullptr}},
     {{{{CHMOD, "tree/d", nullptr}}, {"3 tree/d"}}, {{{CHMOD, "tree", nullptr}}, {"3 tree"}}}},
    {"a link made, then its own times set",
     {},
     {{{{SYMLINK, "tree/l", "nowhere"}}, {"1 tree/l"}}, {{{TOUCH, "tree/l", nullptr}}, {"3 tree/l"}}}},
};

TEST(DirWatch, FileOperationsBecomeChangeCodes) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string base = qv_test_make_dir("dirwatch");
        ASSERT_EQ(mkdir((base + "/tree").c_str(), 0700), 0);
        // Lies beside the tree and is not added to the watcher, so a rename into it leaves the
        // tree.
        ASSERT_EQ(mkdir((base + "/out").c_str(), 0700), 0);
        for (const auto& op : c.before) run_fs_op(base, op);
        qv_dirwatch* w = qv_dirwatch_new();
        ASSERT_NE(w, nullptr);
        // The root is given with a trailing slash, yet the expected paths have single slashes:
        // tree/f, not tree//f.
        ASSERT_EQ(qv_dirwatch_add_tree(w, (base + "/tree/").c_str()), 0);
        EXPECT_EQ(qv_dirwatch_tree_count(w), 1);
        Collected got{base, {}};
        for (size_t i = 0; i < c.steps.size(); i++) {
            for (const auto& op : c.steps[i].ops) run_fs_op(base, op);
            // The steps of a case share one watcher, so only the lines are reset. A later step
            // thereby tests what an earlier one left behind, such as the paths below tree/e after
            // its rename from tree/d.
            got.lines.clear();
            ASSERT_GE(qv_dirwatch_read(w, collect, &got), 0);
            EXPECT_EQ(got.lines, c.steps[i].expect) << c.name << " step " << i << ": " << joined(got.lines);
        }
        qv_dirwatch_free(&w);
        EXPECT_EQ(w, nullptr);
    }
}

TEST(DirWatch, EveryExistingDirectoryIsWatched) {
    std::string base = qv_test_make_dir("dirwatch");
    for (const char* d : {"/t", "/t/a", "/t/a/b", "/t/c"}) ASSERT_EQ(mkdir((base + d).c_str(), 0700), 0);
    ASSERT_TRUE(qv_test_write_file(base + "/t/a/file", "x"));
    ASSERT_EQ(symlink((base + "/t/c").c_str(), (base + "/t/link").c_str()), 0);
    qv_dirwatch* w = qv_dirwatch_new();
    ASSERT_EQ(qv_dirwatch_add_tree(w, (base + "/t").c_str()), 0);
    // The four are t, t/a, t/a/b and t/c; the plain file in t/a adds none.
    EXPECT_EQ(qv_dirwatch_watch_count(w), 4);  // the link is not followed
    qv_dirwatch_free(&w);
}

TEST(DirWatch, MissingRootIsRefused) {
    std::string base = qv_test_make_dir("dirwatch");
    ASSERT_TRUE(qv_test_write_file(base + "/plain", "x"));
    qv_dirwatch* w = qv_dirwatch_new();
    // A path that does not exist and one that is a plain file are refused alike, and neither may
    // leave a tree behind in the count.
    for (const char* root : {"/missing", "/plain"}) {
        EXPECT_EQ(qv_dirwatch_add_tree(w, (base + root).c_str()), -1) << root;
    }
    EXPECT_EQ(qv_dirwatch_tree_count(w), 0);
    qv_dirwatch_free(&w);
}

TEST(DirWatch, RemoveAllStopsReporting) {
    std::string base = qv_test_make_dir("dirwatch");
    qv_dirwatch* w = qv_dirwatch_new();
    ASSERT_EQ(qv_dirwatch_add_tree(w, base.c_str()), 0);
    qv_dirwatch_remove_all(w);
    ASSERT_TRUE(qv_test_write_file(base + "/f", "x"));
    Collected got{base, {}};
    // With the root still watched, the new file would be reported here; 0 means that the read had
    // nothing to pass on.
    EXPECT_EQ(qv_dirwatch_read(w, collect, &got), 0) << joined(got.lines);
    EXPECT_EQ(qv_dirwatch_tree_count(w), 0);
    qv_dirwatch_free(&w);
}

// Gives -1 both for a file that cannot be opened and for one that does not start with a number, so
// a caller needs one test for failure.
long proc_value(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    long v = -1;
    if (fscanf(f, "%ld", &v) != 1) v = -1;
    fclose(f);
    return v;
}

// Lost events: every tree is walked again (code 1 on each root) and the
// trees stay watched, including a directory made while events were lost.
TEST(DirWatch, OverflowWalksEveryRoot) {
    long limit = proc_value("/proc/sys/fs/inotify/max_queued_events");
    // The loop below has to outrun the queue, so its length grows with this limit.
    if (limit <= 0 || limit > 200000) GTEST_SKIP() << "max_queued_events is " << limit;
    std::string base = qv_test_make_dir("dirwatch");
    ASSERT_EQ(mkdir((base + "/r1").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/r2").c_str(), 0700), 0);
    qv_dirwatch* w = qv_dirwatch_new();
    ASSERT_EQ(qv_dirwatch_add_tree(w, (base + "/r1").c_str()), 0);
    ASSERT_EQ(qv_dirwatch_add_tree(w, (base + "/r2").c_str()), 0);
    // The kernel merges an event with an identical one just before it, so
    // the writes alternate between two files.
    const std::string files[2] = {base + "/r1/busy1", base + "/r1/busy2"};
    // Goes round limit + 3 times, for instance 16387 times for a limit of 16384. Nothing is read
    // meanwhile, so the queue is full by the time r2/late is made and the event for it is lost.
    for (long i = 0; i <= limit + 2; i++) {
        int fd = open(files[i % 2].c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    ASSERT_EQ(mkdir((base + "/r2/late").c_str(), 0700), 0);
    Collected got{base, {}};
    ASSERT_GE(qv_dirwatch_read(w, collect, &got), 0);
    // Only the presence of both roots is tested, since writes queued before the overflow may add
    // lines of their own. On failure the number of lines is printed, as the lines themselves could
    // run to thousands.
    EXPECT_NE(std::find(got.lines.begin(), got.lines.end(), "1 r1"), got.lines.end()) << got.lines.size();
    EXPECT_NE(std::find(got.lines.begin(), got.lines.end(), "1 r2"), got.lines.end()) << got.lines.size();
    got.lines.clear();
    ASSERT_TRUE(qv_test_write_file(base + "/r2/late/f", "x"));
    ASSERT_GE(qv_dirwatch_read(w, collect, &got), 0);
    // The event of late's creation was lost, so these lines can come only if the new walk gave
    // that directory its watch.
    EXPECT_EQ(got.lines, (std::vector<std::string>{"1 r2/late/f", "3 r2/late/f"})) << joined(got.lines);
    qv_dirwatch_free(&w);
}

TEST(FileWatch, ReportsOnlyItsOwnFile) {
    std::string base = qv_test_make_dir("filewatch");
    std::string list = base + "/list.cfg";
    // The list need not exist yet, but its directory must: the last check of this test expects
    // null where the directory is absent.
    qv_filewatch* fw = qv_filewatch_new(list.c_str());
    ASSERT_NE(fw, nullptr);
    struct {
        const char* what;
        std::function<void()> act;
        int changed;
    } cases[] = {
        {"nothing", [] {}, 0},
        {"another file written", [&] { qv_test_write_file(base + "/other", "x"); }, 0},
        {"the file written", [&] { qv_test_write_file(list, "/a\n"); }, 1},
        {"another file renamed onto it",
         [&] {
             // Writing the new file is no change of the list; the rename that puts it in the
             // list's place is the one that counts.
             qv_test_write_file(base + "/new", "/b\n");
             rename((base + "/new").c_str(), list.c_str());
         },
         1},
        {"the file removed", [&] { unlink(list.c_str()); }, 0},
    };
    // The cases run in order on one watcher and one directory. Each call must use up the events of
    // its own case, or the removal at the end would still see the rename before it and give 1
    // instead of 0.
    for (auto& c : cases) {
        c.act();
        EXPECT_EQ(qv_filewatch_changed(fw), c.changed) << c.what;
    }
    qv_filewatch_free(&fw);
    EXPECT_EQ(fw, nullptr);
    EXPECT_EQ(qv_filewatch_new((base + "/missing/list.cfg").c_str()), nullptr);
}

}  // namespace
