// Child processes, file times and sizes, volumes and UTF-16 text.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/qv_mounts.h"
#include "core/platform/qv_spawn.h"
#include "core/qv_log.h"
#include "core/qv_windows.h"
#include "support/qv_test_env.h"

namespace {

// Runs real child processes, changes real files and reads the mount table, then checks what the
// kernel shows afterwards. The process tests go from exit codes over time-outs to the descriptors
// and environment a child receives through qv_spawn. The later tests cover file times and sizes, a
// mount made in a forked child, conversion between bytes and UTF-16, and a setting that comes from
// the environment. Settings and the log file are process-wide, so tests that change them call
// qv_test_restart before and after.
struct ExitCase {
    const char* name;
    std::vector<std::string> argv;
    int code;  // from qv_run_exit_code
    int run;   // from qv_run_command
};

TEST(Processes, ExitCodesAndSignals) {
    // The three runners report the same end differently. For "exit 3", qv_run_exit_code gives 3,
    // qv_run_command gives -1 because the code is not zero, and qv_run_wait gives 0 because the
    // child ran and ended. A child killed by SIGTERM gives 128 + 15 = 143, as a shell would report
    // it. Only a program that cannot be started makes all three return -1.
    const ExitCase cases[] = {
        {"exit 0", {"sh", "-c", "exit 0"}, 0, 0},
        {"exit 3", {"sh", "-c", "exit 3"}, 3, -1},
        {"killed by TERM", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, -1},
        {"missing program", {"/nonexistent/qv-no-such-program"}, -1, -1},
    };
    for (const ExitCase& c : cases) {
        EXPECT_EQ(qv_run_exit_code(c.argv, 0), c.code) << c.name;
        EXPECT_EQ(qv_run_command(c.argv), c.run) << c.name;
        EXPECT_EQ(qv_run_wait(c.argv), c.code < 0 ? -1 : 0) << c.name;
    }
}

TEST(Processes, ArgumentsReachTheChildUnchanged) {
    std::string dir = qv_test_make_dir("argv");
    std::string src = dir + "/src";
    ASSERT_TRUE(qv_test_write_file(src, "data"));
    // A shell would run the second command and expand the rest.
    std::string odd = dir + "/x; touch qv-pwned $(id) `id` | *";
    ASSERT_EQ(qv_run_command({"cp", src, odd}), 0);
    EXPECT_EQ(qv_test_read_file(odd), "data");
    // The name is relative, so a shell that had run the text after the semicolon would have left
    // the file in the working directory.
    EXPECT_NE(access("qv-pwned", F_OK), 0);
}

TEST(Processes, TimeOutKillsTheChildAndItsGroup) {
    std::string dir = qv_test_make_dir("timeout");
    std::string log = dir + "/log";
    QvScopedLogFile to_log(log);
    // Set ahead of the restart, so that the limit of 2 seconds is in force when the child starts.
    QvScopedEnv wait("QV_MAX_PROC_WAIT", "2");
    qv_test_restart();
    std::string pidfile = dir + "/grandchild";
    // The shell puts sleep in the background, writes its process id to the file and waits. Killing
    // the shell alone would leave the sleep running, so this shows whether the whole group is
    // reached.
    EXPECT_EQ(qv_run_wait_timeout({"sh", "-c", "sleep 60 & echo $! > " + pidfile + "; wait"}), -1);
    EXPECT_NE(qv_test_read_file(log).find("Process timed out after 2 seconds"), std::string::npos);

    // atoi gives 0 for an empty or missing file, and the check below then stops the test before it
    // looks up a wrong process.
    pid_t grandchild = atoi(qv_test_read_file(pidfile).c_str());
    ASSERT_GT(grandchild, 0);
    // Gone, or a zombie waiting for a reaper: no longer running either way.
    // A killed process can still show as running for a moment under load.
    auto ended = [&](std::string* stat) {
        *stat = qv_test_read_file("/proc/" + std::to_string(grandchild) + "/stat");
        // The program name stands in parentheses and may hold some itself, so the search is for
        // the last one. In "1234 (sleep) Z 1" it is at 11, and the state letter follows a space at
        // 13.
        size_t paren = stat->rfind(')');
        return stat->empty() || (paren != std::string::npos && (*stat)[paren + 2] == 'Z');
    };
    std::string stat;
    // Polls up to 1000 times at 10 ms, so about 10 seconds at the longest.
    for (int i = 0; i < 1000 && !ended(&stat); ++i) usleep(10000);
    EXPECT_TRUE(ended(&stat)) << stat;

    // Here the limit comes as an argument, and running into it gives a code of its own instead of
    // -1.
    EXPECT_EQ(qv_run_exit_code({"sleep", "30"}, 200), QV_EXIT_TIMED_OUT);
    qv_test_restart();
}

TEST(Processes, DescriptorPlacedAtFixedNumber) {
    int p[2];
    // Both ends are close-on-exec, so the child can have the write end only through opts.fds, at
    // number 7.
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    qv_spawn_opts opts;
    opts.fds = {{p[1], 7}};
    pid_t pid;
    ASSERT_EQ(qv_spawn({"sh", "-c", "echo handed >&7"}, &opts, &pid), 0);
    // With this copy closed, the child holds the last write end. If it wrote nothing, the read
    // below would see the end of the pipe instead of blocking.
    close(p[1]);
    EXPECT_EQ(qv_spawn_wait(pid, 0, nullptr), 0);
    char buf[32] = {0};
    EXPECT_EQ(read(p[0], buf, sizeof buf - 1), 7);
    EXPECT_STREQ(buf, "handed\n");
    close(p[0]);
}

// Counts this process's open descriptors.
int open_descriptors() {
    // The count includes "." and ".." and the descriptor that opendir itself uses. That surplus is
    // the same in both calls, so only the difference between two counts means anything.
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

// A child gets the descriptors it is given, at their numbers (also at the
// number a descriptor already has), nothing this process inherited without
// close-on-exec above close_from, and the environment it is given; nothing
// the start needed stays open here.
TEST(Processes, ChildGetsOnlyTheDescriptorsAndEnvironmentItIsGiven) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const int at = 8, inherited = 20;
    // Source and target number will be the same. A dup2 of 8 onto 8 does nothing and leaves
    // close-on-exec set, so the start has to clear the flag itself or the child loses the
    // descriptor.
    ASSERT_EQ(dup3(p[1], at, O_CLOEXEC), at);
    close(p[1]);
    ASSERT_EQ(dup2(p[0], inherited), inherited);  // without close-on-exec
    const std::vector<std::string> env = {"QV_SPAWN_PROBE=given"};
    qv_spawn_opts opts;
    opts.fds = {{at, at}};
    // Closing starts at 9: the descriptor handed over at 8 survives, and the one at 20 does not.
    opts.close_from = at + 1;
    opts.env = &env;
    const int before = open_descriptors();
    pid_t pid;
    // The child reports three things in one line: whether descriptor 20 is open, the variable it
    // was given, and HOME, which prints as "none" when unset.
    ASSERT_EQ(qv_spawn({"sh", "-c",
                        "test -e /proc/$$/fd/20 && r=open || r=closed; echo \"$r $QV_SPAWN_PROBE ${HOME-none}\" >&8"},
                       &opts, &pid),
              0);
    // Checked before the two closes below, which would change the count.
    EXPECT_EQ(open_descriptors(), before);
    close(at);
    close(inherited);
    EXPECT_EQ(qv_spawn_wait(pid, 0, nullptr), 0);
    char buf[64] = {0};
    EXPECT_GT(read(p[0], buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "closed given none\n");
    close(p[0]);
}

struct TimesCase {
    const char* name;
    int64_t atime, mtime;
    time_t want_atime, want_mtime;  // -1: unchanged
};

TEST(FileShims, TimesOfZeroOrBelowStayUnchanged) {
    std::string dir = qv_test_make_dir("times");
    const TimesCase cases[] = {
        {"only write time", 0, 60, -1, 60},
        {"only access time", 100, -5, 100, -1},
        {"both", 1000, 2000, 1000, 2000},
        {"none", 0, 0, -1, -1},
    };
    for (const TimesCase& c : cases) {
        std::string f = dir + "/" + c.name;
        ASSERT_TRUE(qv_test_write_file(f, "x"));
        // Starting times that differ from each other and from the values in the table, so an
        // unchanged time can be told from a written one. For "only access time", 100 is written
        // and -5 is not, which leaves 6000 as the write time.
        struct timespec old[2] = {{5000, 0}, {6000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
        EXPECT_EQ(qv_set_file_times(f.c_str(), 0, c.atime, c.mtime), 0) << c.name;
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_atime, c.want_atime < 0 ? 5000 : c.want_atime) << c.name;
        EXPECT_EQ(st.st_mtime, c.want_mtime < 0 ? 6000 : c.want_mtime) << c.name;
    }
    // Through a symbolic link only the link changes.
    std::string target = dir + "/target", link = dir + "/link";
    ASSERT_TRUE(qv_test_write_file(target, "t"));
    struct timespec old[2] = {{5000, 0}, {6000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), old, 0), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(qv_set_file_times(link.c_str(), 0, 0, 60), 0);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 6000);
}

TEST(FileShims, SetSizeKeepsThePosition) {
    std::string f = qv_test_make_dir("size") + "/f";
    ASSERT_TRUE(qv_test_write_file(f, std::string(200, 'a')));
    int fd = open(f.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The position is past the new size of 10, so a version that seeks to 10 and cuts the file
    // there without going back would show.
    ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
    EXPECT_EQ(qv_set_file_size(fd, 10), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 100);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 10);
    close(fd);
    EXPECT_EQ(qv_set_file_size(-1, 10), -1);
}

// The mount table is kept between looks, and read again as soon as a
// mount changes it: a child in a mount namespace of its own (the host's
// table is left alone) looks, mounts a tmpfs, looks again, unmounts it and
// looks once more. Skipped where namespaces cannot be made.
TEST(Volumes, AMountOrUnmountIsSeenAtTheNextLook) {
    // Made before the fork, so parent and child use the same path.
    const std::string dir = qv_test_make_dir("mountpoint");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A new mount namespace can still share mount events with the old one. Making everything
        // private first keeps the tmpfs from showing up on the host. Exit code 77 tells the parent
        // to skip.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        // The child leaves through _exit here and below, so it never returns into the test runner
        // it was forked from. The codes 2 to 6 tell the parent which step failed.
        auto has = [&] {
            std::vector<qv_mount> mounts;
            if (qv_mounts_read(&mounts) != 0) _exit(2);
            for (const qv_mount& m : mounts)
                if (m.mount_point == dir) return true;
            return false;
        };
        // This first look also gives the reader a table to keep; without it, the next look would
        // not show that a kept table is renewed.
        if (has()) _exit(3);
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) _exit(77);
        qv_mount m;
        // The path below the mount point does not exist, since the tmpfs is empty; its mount is
        // found all the same.
        if (!has() || qv_mount_of((dir + "/file").c_str(), &m) != 0 || m.fstype != "tmpfs") _exit(4);
        if (umount(dir.c_str()) != 0) _exit(5);
        _exit(has() ? 6 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Volumes, MountPointsAndFixedDrives) {
    qv_volname v;
    EXPECT_EQ(qv_drive_root("/proc/self/status", &v), -1) << "proc is no fixed drive";
    qv_mount m;
    ASSERT_EQ(qv_mount_of("/proc/self/status", &m), 0);
    EXPECT_EQ(m.mount_point, "/proc");
    EXPECT_EQ(m.fstype, "proc");

    qv_volname* table[QV_MAX_FIXED_DRIVES];
    // Starts at -1, so the comparison below fails if the call does not store a count.
    int count = -1;
    int n = qv_fixed_drives(table, &count);
    ASSERT_GE(n, 0);
    EXPECT_EQ(n, count);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(qv_drive_root(table[i]->root, &v), 0) << table[i]->root;
        EXPECT_STREQ(v.root, table[i]->root);
    }
    // The entries are allocated by qv_fixed_drives and released here; the table itself is on the
    // stack.
    qv_free_ptr_array(reinterpret_cast<void**>(table), n);
}

TEST(WideText, RoundTripsAnyLinuxName) {
    // The third name is not valid UTF-8. Linux allows such file names, so those bytes have to
    // survive the way to UTF-16 and back.
    const char* names[] = {"abc", "/mnt/d\xc3\xa4t\xc3\xa4", "raw \xff\xfe bytes", "smile \xf0\x9f\x98\x80", ""};
    for (const char* n : names) {
        int len = -1;
        char16_t* w = qv_mb_to_wide(n, -1, nullptr, &len);
        ASSERT_NE(w, nullptr) << n;
        char* back = qv_wide_to_mb(w, len);
        ASSERT_NE(back, nullptr) << n;
        EXPECT_STREQ(back, n);
        free(back);
        free(w);
    }
    int len = 0;
    char16_t* w = qv_mb_to_wide("\xc3\xa4\xf0\x9f\x98\x80", -1, nullptr, &len);
    // Six bytes become three units: U+00E4 takes one and U+1F600 a surrogate pair. 0x1F600 -
    // 0x10000 = 0xF600, whose upper ten bits 0x3D give 0xD83D and whose lower ten bits 0x200 give
    // 0xDE00.
    ASSERT_EQ(len, 3);
    EXPECT_EQ(w[0], 0x00E4);
    EXPECT_EQ(w[1], 0xD83D);
    EXPECT_EQ(w[2], 0xDE00);
    free(w);
}

TEST(Switches, SettingReadOnceUnlessSet) {
    QvScopedEnv acls("QV_DO_ACLS", "1");
    qv_test_restart();
    EXPECT_EQ(qv_get_do_acls(), 1);
    qv_set_do_acls(0);
    // The environment still says 1, so the value set by the program wins over it.
    EXPECT_EQ(qv_get_do_acls(), 0);
    EXPECT_EQ(qv_get_take_ownership(), 0);
    qv_test_restart();
}

}  // namespace
