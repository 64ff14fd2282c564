// The confinement primitives the receiver builds on: opens beneath a
// directory refuse a link wherever it stands in the name, and temporary
// files and tree removals worked from a directory held open stay in that
// directory whatever happens to its path meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/qv_durable.h"
#include "core/qv_files.h"
#include "core/qv_walk.h"
#include "support/qv_test_env.h"

namespace {

TEST(TempAt, MadeInTheHeldDirectoryEvenAfterItsPathMoved) {
    std::string dir = qv_test_make_dir("tempat");
    std::string held = dir + "/held";
    ASSERT_EQ(mkdir(held.c_str(), 0700), 0);
    int dfd = open(held.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    // The path now leads somewhere else; the descriptor does not.
    std::string moved = dir + "/moved";
    ASSERT_EQ(rename(held.c_str(), moved.c_str()), 0);
    std::string decoy = dir + "/decoy";
    ASSERT_EQ(mkdir(decoy.c_str(), 0700), 0);
    ASSERT_EQ(symlink(decoy.c_str(), held.c_str()), 0);

    char* name = nullptr;
    int fd = qv_open_tagrot_file_at(dfd, "target", &name);
    ASSERT_GE(fd, 0);
    std::string n = name;
    free(name);
    name = nullptr;
    close(fd);
    EXPECT_EQ(n.rfind("target_tmp_brindlecot_tagrot_", 0), 0u) << n;
    struct stat st;
    EXPECT_EQ(stat((moved + "/" + n).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(stat((decoy + "/" + n).c_str(), &st), 0);

    char* none = nullptr;
    EXPECT_EQ(qv_open_tagrot_file_at(dfd, "sub/target", &none), -1);
    EXPECT_EQ(none, nullptr);
    // A name too long for the directory falls back to a short one there.
    std::string longname(250, 'x');
    fd = qv_open_tagrot_file_at(dfd, longname.c_str(), &name);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(std::string(name).rfind(".qv_", 0), 0u) << name;
    EXPECT_EQ(stat((moved + "/" + name).c_str(), &st), 0);
    free(name);
    close(dfd);
}

// Names in a directory.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
    if (d) closedir(d);
    return out;
}

// A temporary file made for a target in a held directory is unnamed where
// the file system allows, so that a writer killed on the way leaves
// nothing; either way it replaces the target only when installed, and a
// dropped or failed one leaves the directory as it was. One installed as
// likely new takes a free name at once, and otherwise replaces what holds
// the name as any other: a file or a link (never followed), not a
// directory. An unnamed file is linked through its descriptor, and the
// same holds where only its entry in /proc can link it.
TEST(TempAt, InstalledWholeOrNotAtAll) {
    enum End { kInstall, kDrop, kRenameFails };
    enum Before { kOld, kNothing, kLink, kDir };  // what holds the target's name
    struct Case {
        const char* name;
        bool unnamed;
        std::string leaf;
        End end;
        Before before = kOld;
        bool likely_new = false;
    } const cases[] = {
        {"unnamed, installed", true, "target", kInstall},
        {"unnamed, long name, installed", true, std::string(250, 't'), kInstall},
        {"unnamed, dropped", true, "target", kDrop},
        {"unnamed, target is a directory", true, "target", kRenameFails, kDir},
        {"named, installed", false, "target", kInstall},
        {"named, long name, installed", false, std::string(250, 't'), kInstall},
        {"named, dropped", false, "target", kDrop},
        {"named, target is a directory", false, "target", kRenameFails, kDir},
        {"unnamed, likely new, the name free", true, "target", kInstall, kNothing, true},
        {"unnamed, likely new, long name free", true, std::string(250, 't'), kInstall, kNothing, true},
        {"unnamed, likely new, a file there", true, "target", kInstall, kOld, true},
        {"unnamed, likely new, a link there", true, "target", kInstall, kLink, true},
        {"unnamed, likely new, a directory there", true, "target", kRenameFails, kDir, true},
        {"named, likely new, the name free", false, "target", kInstall, kNothing, true},
        {"named, likely new, a link there", false, "target", kInstall, kLink, true},
    };
    const std::string outside = qv_test_make_dir("durable_out") + "/f";
    ASSERT_TRUE(qv_test_write_file(outside, "outside"));
    int n = 0;
    for (bool by_proc : {false, true}) {
        for (const Case& c : cases) {
            if (by_proc && !c.unnamed) continue;
            SCOPED_TRACE(std::string(c.name) + (by_proc ? " (linked through /proc)" : ""));
            qv_test_env_change([&](qv_test_env& e) { e.link_by_proc = by_proc; });
            std::string dir = qv_test_make_dir("durable" + std::to_string(n++));
            std::string target = dir + "/" + c.leaf;
            if (c.before == kDir) {
                ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
                ASSERT_TRUE(qv_test_write_file(target + "/inside", "old"));
            } else if (c.before == kLink) {
                ASSERT_EQ(symlink(outside.c_str(), target.c_str()), 0);
            } else if (c.before == kOld) {
                ASSERT_TRUE(qv_test_write_file(target, "old"));
            }
            int dfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(dfd, 0);
            // A file system without unnamed files gets named ones.
            int probe = openat(dfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            const bool unnamed = c.unnamed && probe >= 0;
            if (probe >= 0) close(probe);
            qv_test_env_change([&](qv_test_env& e) { e.named_temp_files = !c.unnamed; });
            char* tmp = nullptr;
            int fd = qv_durable_open_at(dfd, c.leaf.c_str(), &tmp);
            qv_test_env_change([](qv_test_env& e) { e.named_temp_files = false; });
            ASSERT_GE(fd, 0);
            EXPECT_EQ(tmp == nullptr, unnamed);
            ASSERT_EQ(write(fd, "new content", 11), 11);
            struct stat st;
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            // While it is written, only a named one shows beside the target.
            EXPECT_EQ(names_in(dir).size(), (c.before == kNothing ? 0u : 1u) + (unnamed ? 0u : 1u));
            ASSERT_EQ(qv_durable_sync_fd(fd), 0);
            if (c.end == kDrop) {
                qv_durable_drop_at(dfd, fd, &tmp);
            } else {
                int err = qv_durable_install_fd_at(dfd, fd, &tmp, c.leaf.c_str(), c.likely_new);
                EXPECT_EQ(err == 0, c.end == kInstall) << strerror(err);
            }
            EXPECT_EQ(tmp, nullptr);
            EXPECT_EQ(names_in(dir), c.before == kNothing && c.end != kInstall ? std::set<std::string>{}
                                                                               : std::set<std::string>{c.leaf});
            if (c.end == kRenameFails) {
                EXPECT_EQ(qv_test_read_file(target + "/inside"), "old");
            } else if (c.end == kInstall) {
                struct stat lst;
                ASSERT_EQ(lstat(target.c_str(), &lst), 0);
                EXPECT_TRUE(S_ISREG(lst.st_mode));
                EXPECT_EQ(qv_test_read_file(target), "new content");
            } else if (c.before == kOld) {
                EXPECT_EQ(qv_test_read_file(target), "old");
            }
            EXPECT_EQ(qv_test_read_file(outside), "outside");
            close(dfd);
        }
    }
    qv_test_env_set(nullptr);
}

TEST(Beneath, ALinkAtTheEndFailsLikeAnywhereElse) {
    std::string dir = qv_test_make_dir("beneath");
    std::string outside = qv_test_make_dir("beneath_out");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/to_dir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/f").c_str(), (dir + "/to_file").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/real").c_str(), 0700), 0);
    int dfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    struct Case {
        const char* name;
        const char* rel;
        int flags;
        int err;  // 0: opens
    } cases[] = {
        {"directory handle on a link to a directory", "to_dir", O_PATH | O_DIRECTORY, ELOOP},
        {"path handle on a link", "to_file", O_PATH, ELOOP},
        {"read on a link", "to_file", O_RDONLY, ELOOP},
        {"through a link", "to_dir/x", O_PATH, ELOOP},
        {"a real directory", "real", O_PATH | O_DIRECTORY, 0},
        {"a missing name", "absent", O_PATH, ENOENT},
    };
    for (int walk = 0; walk <= 1; ++walk) {
        qv_test_env_change([&](qv_test_env& e) { e.walk_names = walk != 0; });
        for (const Case& c : cases) {
            errno = 0;
            int fd = qv_open_beneath(dfd, c.rel, c.flags, 0);
            EXPECT_EQ(fd >= 0 ? 0 : errno, c.err) << c.name << (walk ? " (component walk)" : "");
            if (fd >= 0) close(fd);
        }
    }
    qv_test_env_set(nullptr);
    close(dfd);
}

TEST(Beneath, TreeRemovalFromAHeldDirectory) {
    std::string dir = qv_test_make_dir("rmat");
    std::string held = dir + "/held";
    std::string decoy = dir + "/decoy";
    for (const std::string& d : {held, held + "/t", held + "/t/sub", decoy, decoy + "/t"}) mkdir(d.c_str(), 0700);
    ASSERT_TRUE(qv_test_write_file(held + "/t/sub/f", "x"));
    ASSERT_TRUE(qv_test_write_file(decoy + "/t/keep", "k"));
    int dfd = open(held.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    // The held directory's path now leads to the decoy.
    std::string moved = dir + "/moved";
    ASSERT_EQ(rename(held.c_str(), moved.c_str()), 0);
    ASSERT_EQ(symlink(decoy.c_str(), held.c_str()), 0);

    EXPECT_EQ(qv_remove_tree_at(dfd, "sub/f", "x", 0), -1);
    EXPECT_EQ(qv_remove_tree_at(dfd, "..", "x", 0), -1);
    EXPECT_EQ(qv_remove_tree_at(dfd, "t", (held + "/t").c_str(), 0), 0);
    struct stat st;
    EXPECT_NE(lstat((moved + "/t").c_str(), &st), 0);
    EXPECT_EQ(qv_test_read_file(decoy + "/t/keep"), "k");
    close(dfd);
}

}  // namespace
