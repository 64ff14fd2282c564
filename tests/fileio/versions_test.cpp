// Versions, archives, moves with replace and prefix stripping.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <cstring>
#include <vector>

#include "core/qv_digest.h"
#include "core/qv_versions.h"
#include "fileio_fixture.h"

namespace {

// Adds file helpers to the temporary directory. The tests judge the version functions by what is
// on disk afterwards as well as by the return value, because 0 can also mean that nothing had to
// be done.
class Versions : public TempDirTest {
  protected:
    // Uses lstat, so a symbolic link counts as existing even when its target does not. A failure
    // of any kind reads as absent.
    static bool exists(const std::string& p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }
    // Sets access and modification time alike. It returns void because ASSERT macros need that; a
    // failure ends only this helper, not the calling test.
    static void set_mtime(const std::string& p, time_t t) {
        struct timeval tv[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimes(p.c_str(), tv), 0);
    }
};

// With a limit of 3, free slots are taken in the order 0, 1, 2. Once none is free, the slot with
// the oldest modification time is overwritten.
TEST_F(Versions, SlotsFillThenTheOldestIsReplaced) {
    std::string f = make("doc", "v0");
    std::vector<char> name(f.size() + QV_VERSION_NAME_EXTRA);
    auto slot = [&](int n) { return f + ".brindlecot_snapshot." + std::to_string(n); };
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(qv_test_write_file(f, "v" + std::to_string(i)));
        ASSERT_EQ(qv_version_copy(f.c_str(), name.data(), name.size(), 3), 0);
        EXPECT_EQ(std::string(name.data()), slot(i));
        EXPECT_EQ(qv_test_read_file(slot(i)), "v" + std::to_string(i));
    }
    // The copies were made too close together to rank by age, so the times are set by hand. The
    // oldest is the middle slot, which neither a first-slot nor a last-slot choice would hit.
    set_mtime(slot(0), 3000);
    set_mtime(slot(1), 1000);
    set_mtime(slot(2), 2000);
    ASSERT_TRUE(qv_test_write_file(f, "v3"));
    ASSERT_EQ(qv_version_copy(f.c_str(), name.data(), name.size(), 3), 0);
    EXPECT_EQ(std::string(name.data()), slot(1));
    EXPECT_EQ(qv_test_read_file(slot(1)), "v3");
    EXPECT_EQ(qv_test_read_file(slot(0)), "v0");
    EXPECT_EQ(qv_test_read_file(f), "v3") << "the file itself stays";
}

// An empty file or a directory is skipped with a result of 0, while a missing file is an error. A
// caller cannot take 0 as proof that a version exists.
TEST_F(Versions, OnlyNonEmptyRegularFilesAreCopied) {
    std::string empty = make("empty", "");
    std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    std::vector<char> name(sub.size() + QV_VERSION_NAME_EXTRA);
    for (const std::string& p : {empty, sub}) {
        SCOPED_TRACE(p);
        ASSERT_EQ(qv_version_copy(p.c_str(), name.data(), name.size(), 2), 0);
        EXPECT_FALSE(exists(p + ".brindlecot_snapshot.0"));
        // Starting from null keeps the free below valid when the call returns no digest.
        char* md5 = nullptr;
        ASSERT_EQ(qv_archive_copy(p.c_str(), name.data(), name.size(), &md5), 0);
        free(md5);
    }
    EXPECT_EQ(qv_version_copy((dir_ + "/missing").c_str(), name.data(), name.size(), 2), -1);
    // A name buffer too small for the version name is an error, not an overrun.
    std::string f = make("small-buffer", "x");
    char tiny[8];
    EXPECT_EQ(qv_version_copy(f.c_str(), tiny, sizeof tiny, 2), -1);
}

// The archive name ends in the MD5 of the content, so equal content leads to the same name. The
// digest is also handed to the caller, who has to free it.
TEST_F(Versions, ArchivesAreNamedAfterTheContent) {
    std::string f = make("report", "quarterly numbers");
    std::vector<char> name(f.size() + QV_VERSION_NAME_EXTRA);
    char* md5 = nullptr;
    ASSERT_EQ(qv_archive_copy(f.c_str(), name.data(), name.size(), &md5), 0);
    CText own(md5);
    CText expect(qv_md5_hex("quarterly numbers"));
    EXPECT_STREQ(md5, expect.get());
    std::string archive = f + "_brindlecot_snapshot_" + md5;
    EXPECT_EQ(std::string(name.data()), archive);
    EXPECT_EQ(qv_test_read_file(archive), "quarterly numbers");

    // The same content again: nothing is copied, the digest is the same.
    ASSERT_TRUE(qv_test_write_file(archive, "marker"));
    char* again = nullptr;
    // The archive was overwritten with a marker that does not fit its name. The marker surviving
    // shows that an existing name is enough to skip the copy; the archive's own content is not
    // compared.
    ASSERT_EQ(qv_archive_copy(f.c_str(), name.data(), name.size(), &again), 0);
    CText own2(again);
    EXPECT_STREQ(again, md5);
    EXPECT_EQ(qv_test_read_file(archive), "marker");
}

// The second argument picks the name: a positive count uses numbered slots, -1 the archive name.
// Unlike the copy, the original path is gone afterwards.
TEST_F(Versions, RenameMovesTheFileItself) {
    std::string f = make("moved", "first");
    ASSERT_EQ(qv_version_rename(f.c_str(), 2, nullptr), 0);
    EXPECT_FALSE(exists(f));
    EXPECT_EQ(qv_test_read_file(f + ".brindlecot_snapshot.0"), "first");

    // Empty files move like any other.
    make("moved", "");
    // Slot 0 is taken by the first move, so this one goes to slot 1.
    ASSERT_EQ(qv_version_rename(f.c_str(), 2, nullptr), 0);
    EXPECT_TRUE(exists(f + ".brindlecot_snapshot.1"));
    EXPECT_FALSE(exists(f));

    // To the archive name, unless that archive exists.
    std::string a = make("archived", "content");
    CText md5(qv_md5_hex("content"));
    ASSERT_EQ(qv_version_rename(a.c_str(), -1, nullptr), 0);
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(qv_test_read_file(a + "_brindlecot_snapshot_" + md5.get()), "content");
    make("archived", "content");
    // The content, and with it the archive name, is the same as before. The call returns 0 but
    // leaves the file, so callers that need the path free must check it themselves.
    ASSERT_EQ(qv_version_rename(a.c_str(), -1, nullptr), 0);
    EXPECT_TRUE(exists(a)) << "already archived: the file stays";

    // The caller's status decides the kind.
    struct stat dir_like {};
    // The file is still a regular one; only the status passed in says directory. The file staying
    // in place shows that the passed status is believed.
    dir_like.st_mode = S_IFDIR | 0755;
    ASSERT_EQ(qv_version_rename(a.c_str(), 2, &dir_like), 0);
    EXPECT_TRUE(exists(a));
}

// Replacing a file by rename needs write permission on its directory, not on the file, so the
// target's mode must not matter. Reading the result works even in the last case because the new
// file brings its own mode.
TEST_F(Versions, RenameReplacesTargets) {
    struct Case {
        const char* name;
        mode_t target_mode;
    } cases[] = {
        {"writable target", 0644},
        {"read-only target", 0444},
        {"target without any access", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string src = make("new", "new content");
        std::string dst = make("target", "old content");
        ASSERT_EQ(chmod(dst.c_str(), c.target_mode), 0);
        ASSERT_EQ(qv_rename_file(src.c_str(), dst.c_str(), 1), 0);
        EXPECT_FALSE(exists(src));
        EXPECT_EQ(qv_test_read_file(dst), "new content");
        unlink(dst.c_str());
    }
    // A failed move leaves the target as it was.
    std::string dst = make("target", "keep me");
    EXPECT_EQ(qv_rename_file((dir_ + "/missing").c_str(), dst.c_str(), 1), -1);
    EXPECT_EQ(qv_test_read_file(dst), "keep me");
    std::string sub = dir_ + "/busy";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_TRUE(qv_test_write_file(sub + "/inside", "x"));
    std::string src = make("new", "new content");
    // A file cannot take the place of a directory. Both sides must survive the refusal, so the
    // source is checked as well as the file inside.
    EXPECT_EQ(qv_rename_file(src.c_str(), sub.c_str(), 1), -1);
    EXPECT_EQ(qv_test_read_file(sub + "/inside"), "x");
    EXPECT_EQ(qv_test_read_file(src), "new content");
}

// A move into a directory whose mode forbids it, for its owner: refused
// without the retry, done with it, and the mode put back. Returns 0, or the
// number of the step that went wrong.
int locked_directory_scenario(const std::string& base) {
    std::string locked = base + "/locked";
    std::string dst = locked + "/target";
    std::string src = base + "/incoming";
    // Steps are reported as numbers and not through test macros, because this may run in a forked
    // child from which only the exit status reaches the test.
    if (mkdir(locked.c_str(), 0700) != 0 || !qv_test_write_file(dst, "old") || !qv_test_write_file(src, "new"))
        return 1;
    // Without write permission on the directory no entry in it can be replaced. The first attempt
    // must fail and also leave the source in place, since the second attempt moves the same file.
    if (chmod(locked.c_str(), 0500) != 0) return 2;
    if (qv_rename_file(src.c_str(), dst.c_str(), 0) != -1) return 3;
    if (qv_rename_file(src.c_str(), dst.c_str(), 1) != 0) return 4;
    if (qv_test_read_file(dst) != "new") return 5;
    struct stat st;
    // The mask drops the file type bits and leaves the permissions, which must be back at 0500
    // after the retry opened the directory.
    if (stat(locked.c_str(), &st) != 0 || (st.st_mode & 07777) != 0500) return 6;
    chmod(locked.c_str(), 0700);
    unlink(dst.c_str());
    rmdir(locked.c_str());
    return 0;
}

TEST_F(Versions, RenameThroughALockedDirectory) {
    if (geteuid() != 0) {
        EXPECT_EQ(locked_directory_scenario(dir_), 0);
        return;
    }
    // Directory modes do not bind root: the scenario runs as "nobody" in a
    // child, in a scratch directory that user can reach.
    std::string tmpl = "/tmp/qvtest-locked.XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back('\0');
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    std::string base = t.data();
    // mkdtemp creates the directory with mode 0700 for root, so the child could not even enter it
    // without the change of owner.
    ASSERT_EQ(chown(base.c_str(), 65534, 65534), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once the user is no longer root, changing the group is not
        // permitted.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        // _exit ends the child without running the rest of the test program or flushing output
        // buffers copied from the parent.
        _exit(locked_directory_scenario(base));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed (100: could not become nobody)";
    // Removes the whole tree, as a scenario that stopped midway leaves the locked directory and
    // its files behind.
    std::string cleanup = "rm -rf '" + base + "'";
    EXPECT_EQ(system(cleanup.c_str()), 0);
}

// A plain rename cannot cross file systems, so the move has to copy the data and then delete the
// source.
TEST_F(Versions, RenameAcrossFileSystems) {
    // /dev/shm is a memory file system on every Linux machine we run on.
    std::string other = "/dev/shm";
    struct stat a, b;
    if (stat(other.c_str(), &a) != 0 || stat(dir_.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system beside " << dir_;
    std::string tmpl = other + "/qvtest-xdev.XXXXXX";
    // mkdtemp writes the final name into its argument, which calls for a writable buffer with a
    // terminating zero.
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back('\0');
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    std::string xdir = t.data();
    std::string src = xdir + "/file";
    std::string data = pattern_bytes(500000);
    ASSERT_TRUE(qv_test_write_file(src, data));
    // A rename keeps mode and times by itself, but a copy has to carry them over. Values that a
    // newly created file would not have make a forgotten step visible; of the two times, only the
    // modification time is compared.
    ASSERT_EQ(chmod(src.c_str(), 0640), 0);
    struct timeval tv[2] = {{1000000, 0}, {1234567, 0}};
    ASSERT_EQ(utimes(src.c_str(), tv), 0);

    std::string dst = make("from-elsewhere", "old");
    ASSERT_EQ(qv_rename_file(src.c_str(), dst.c_str(), 1), 0);
    EXPECT_FALSE(exists(src));
    EXPECT_EQ(qv_test_read_file(dst), data);
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1234567);

    // Into a directory that does not exist: the source stays.
    ASSERT_TRUE(qv_test_write_file(src, "stays"));
    EXPECT_EQ(qv_rename_file(src.c_str(), (dir_ + "/none/x").c_str(), 1), -1);
    EXPECT_EQ(qv_test_read_file(src), "stays");
    unlink(src.c_str());
    rmdir(xdir.c_str());
}

// No match gives back the whole text, and so does a text shorter than the prefix or an empty
// prefix. Only a prefix that uses up the whole text gives null, so null does not mean "no match".
TEST(StripPrefix, Cases) {
    struct Case {
        const char* text;
        const char* prefix;
        int nocase;
        const char* expect;  // nullptr: no result
    } cases[] = {
        {"/Data/x", "/data", 1, "/x"},        {"/Data/x", "/data", 0, "/Data/x"}, {"/data/x", "/data/x", 1, nullptr},
        {"/data/x", "/other/", 1, "/data/x"}, {"/da", "/data", 1, "/da"},         {"/data", "", 0, "/data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " - " + c.prefix);
        CText got(qv_strip_prefix(c.text, c.prefix, c.nocase));
        if (c.expect == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got.get(), c.expect);
        }
    }
    // Null input also yields null, the same result as a fully stripped text.
    EXPECT_EQ(qv_strip_prefix(nullptr, "/", 0), nullptr);
    EXPECT_EQ(qv_strip_prefix("/", nullptr, 0), nullptr);
}

}  // namespace
