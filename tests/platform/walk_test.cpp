// Tree walks and removal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_list.h"
#include "core/qv_walk.h"
#include "support/qv_test_env.h"

namespace {

// The vector keeps the order in which items come off the list, so the order checks below depend on
// qv_list_pop handing them out as the walk queued them. Each string is copied before it is freed,
// and a null pop ends the loop. What was queued is returned even when rc reports a failure.
std::vector<std::string> collect(const std::string& path, int* rc) {
    qv_list list;
    qv_list_init(&list);
    *rc = qv_tree_collect(path.c_str(), &list, nullptr);
    std::vector<std::string> out;
    while (char* p = static_cast<char*>(qv_list_pop(&list))) {
        out.push_back(p);
        free(p);
    }
    return out;
}

// lstat looks at the name itself, so a dangling or looping link still counts as existing; stat
// would follow it and report such a link as gone.
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

TEST(TreeWalk, CollectsPreOrderWithoutFollowingLinks) {
    std::string dir = qv_test_make_dir("collect");
    std::string outside = qv_test_make_dir("collect-outside");
    ASSERT_TRUE(qv_test_write_file(outside + "/hidden", "x"));
    ASSERT_TRUE(qv_test_write_file(dir + "/single", "x"));
    int rc;
    // A plain file as the root yields just itself, with rc 0.
    EXPECT_EQ(collect(dir + "/single", &rc), std::vector<std::string>{dir + "/single"});
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(mkdir((dir + "/empty").c_str(), 0700), 0);
    EXPECT_EQ(collect(dir + "/empty", &rc), std::vector<std::string>{dir + "/empty"});

    std::string t = dir + "/tree";
    ASSERT_EQ(mkdir(t.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((t + "/a").c_str(), 0700), 0);
    ASSERT_TRUE(qv_test_write_file(t + "/a/f", "x"));
    ASSERT_EQ(symlink(outside.c_str(), (t + "/out").c_str()), 0);
    // This link points back at its own ancestor: a walk that followed it would enter the tree
    // again and again.
    ASSERT_EQ(symlink(t.c_str(), (t + "/a/loop").c_str()), 0);
    // Neither this directory nor the file in it appears in the expected list below, so the walk
    // has to skip both.
    ASSERT_EQ(mkdir((t + "/.qvsnap").c_str(), 0700), 0);
    ASSERT_TRUE(qv_test_write_file(t + "/.qvsnap/copy-of-everything", "x"));
    std::vector<std::string> got = collect(t, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), t);
    // A path that is absent gets got.size() as its position, so the order check alone would pass
    // without the child; the full comparison below catches that.
    auto pos = [&](const std::string& p) { return std::find(got.begin(), got.end(), p) - got.begin(); };
    EXPECT_LT(pos(t + "/a"), pos(t + "/a/f"));
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    // Sorted first because directory order is up to the file system; only parent before child is
    // fixed.
    EXPECT_EQ(sorted, (std::vector<std::string>{t, t + "/a", t + "/a/f", t + "/a/loop", t + "/out"}));

    EXPECT_EQ(collect(dir + "/missing", &rc).size(), 0u);
    EXPECT_EQ(rc, -1);

    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qv_tree_print(t.c_str(), f), 0);
    EXPECT_EQ(ftell(f) > 0, true);
    fclose(f);

    char before[4096], after[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    qv_list items;
    qv_list_init(&items);
    EXPECT_EQ(qv_walk_tree(t.c_str(), &items), 0);
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after) << "the walk never changes the working directory";
    int dirs = 0, others = 0;
    while (qv_path_item* it = static_cast<qv_path_item*>(qv_list_pop(&items))) {
        (it->kind == 1 ? dirs : others)++;
        qv_path_item_free(&it);
        EXPECT_EQ(it, nullptr);
    }
    // The counts fit the entries below the root without .qvsnap: "a" is the one directory, while
    // a/f, a/loop and out are the three others.
    EXPECT_EQ(dirs, 1);
    EXPECT_EQ(others, 3);
}

TEST(TreeWalk, DeepTreesBeyondThePathLimit) {
    std::string dir = qv_test_make_dir("deep");
    std::string top = dir + "/top";
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    // The tree is built through descriptors, since a single path to the lower levels would fail
    // with ENAMETOOLONG.
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string name(200, 'd');
    const int levels = 30;  // about 6000 characters: longer than PATH_MAX
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0700), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The parent is needed until openat has returned; closing it here keeps one descriptor
        // open per level instead of thirty.
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    int f = openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    close(f);
    close(fd);
    int rc;
    std::vector<std::string> got = collect(top, &rc);
    EXPECT_EQ(rc, 0);
    // The top, 30 nested directories and the leaf make 32 entries. In a single chain, parent-first
    // order puts the leaf last.
    ASSERT_EQ(got.size(), (size_t)levels + 2);
    EXPECT_GT(got.back().size(), 4096u);
    EXPECT_EQ(got.back().substr(got.back().size() - 5), "/leaf") << "no path is cut";
    EXPECT_EQ(qv_remove_tree(top.c_str(), 0), 0);
    EXPECT_FALSE(exists(top));
}

TEST(RemoveTree, LinksLoopsAndDots) {
    std::string dir = qv_test_make_dir("remove");
    std::string outside = qv_test_make_dir("remove-outside");
    ASSERT_TRUE(qv_test_write_file(outside + "/keep", "keep"));
    std::string t = dir + "/t";
    ASSERT_EQ(mkdir(t.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((t + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.c_str(), (t + "/to-outside").c_str()), 0);
    ASSERT_EQ(symlink("loop-b", (t + "/loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", (t + "/loop-b").c_str()), 0);
    ASSERT_EQ(symlink("..", (t + "/sub/parent").c_str()), 0);
    ASSERT_EQ(symlink("/etc", (t + "/sub/etc").c_str()), 0);
    // Names that merely contain dots are ordinary files and must go with the rest.
    for (const char* n : {"v1..2", "file.txt", "...", "..x"}) ASSERT_TRUE(qv_test_write_file(t + "/sub/" + n, "x"));
    ASSERT_EQ(mkdir((t + "/locked").c_str(), 0700), 0);
    ASSERT_TRUE(qv_test_write_file(t + "/locked/f", "x"));
    // With mode 0000 an ordinary account can neither list the directory nor unlink its file, yet
    // removal with flag 1 has to succeed.
    ASSERT_EQ(chmod((t + "/locked").c_str(), 0000), 0);

    EXPECT_EQ(qv_remove_tree(t.c_str(), 1), 0);
    EXPECT_FALSE(exists(t));
    EXPECT_EQ(qv_test_read_file(outside + "/keep"), "keep");
    EXPECT_TRUE(exists("/etc/hostname") || exists("/etc/passwd"));

    // A link given as the path is removed itself.
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    EXPECT_EQ(qv_remove_tree(link.c_str(), 1), 0);
    EXPECT_FALSE(exists(link));
    EXPECT_TRUE(exists(outside + "/keep"));

    // A ".." component is refused before anything is touched.
    ASSERT_EQ(mkdir((dir + "/x").c_str(), 0700), 0);
    // Since x exists, the kernel would resolve this path to the victim, so the -1 cannot come from
    // a failed lookup.
    std::string dotted = dir + "/x/../" + "remove-victim";
    ASSERT_TRUE(qv_test_write_file(dir + "/remove-victim", "v"));
    EXPECT_EQ(qv_remove_tree(dotted.c_str(), 1), -1);
    EXPECT_TRUE(exists(dir + "/remove-victim"));
    EXPECT_EQ(qv_remove_tree((dir + "/missing").c_str(), 1), -1);

    struct {
        const char* path;
        int has;
    } dots[] = {{"a/../b", 1}, {"..", 1}, {"a/..", 1}, {"../a", 1}, {"v1..2", 0}, {"a/..b/c", 0}, {"a/b../c", 0}};
    // Only a whole component equal to ".." counts: "a/.." gives 1, "a/..b/c" gives 0.
    for (const auto& c : dots) EXPECT_EQ(qv_path_has_dotdot(c.path), c.has) << c.path;
}

TEST(RemoveTree, FailuresBelowAreReported) {
    if (geteuid() == 0) GTEST_SKIP() << "root removes what an ordinary account cannot; the failure needs one";
    std::string dir = qv_test_make_dir("remove-fail");
    std::string t = dir + "/t";
    ASSERT_EQ(mkdir(t.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((t + "/ro").c_str(), 0700), 0);
    ASSERT_TRUE(qv_test_write_file(t + "/ro/f", "x"));
    // Unlinking needs write permission on the directory, not on the file, so 0500 leaves f
    // listable but not removable.
    ASSERT_EQ(chmod((t + "/ro").c_str(), 0500), 0);
    EXPECT_EQ(qv_remove_tree(t.c_str(), 0), -1);
    EXPECT_TRUE(exists(t + "/ro/f"));
    // The same tree goes once the flag is 1, so the earlier failure came from the permissions
    // alone.
    EXPECT_EQ(qv_remove_tree(t.c_str(), 1), 0);
    EXPECT_FALSE(exists(t));
}

}  // namespace
