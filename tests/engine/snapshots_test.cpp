// Snapshots of the engine's jobs: qvsnap and qvrmsnap on their own, and a
// job whose batches are read from a snapshot that the engine takes and
// then retires once the job has left the journal: on the live provider
// always, and on btrfs in a loop-mounted image when running as root.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/platform/qv_mounts.h"
#include "core/qv_windows.h"
#include "engine/qvjournal.h"
#include "tests/engine/engine_env.h"

using namespace eng;

namespace {

QvRunResult tool(const std::string& name, const std::vector<std::string>& args, const Site& site) {
    std::vector<std::string> argv = {e2e::bin(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return qv_test_run(argv, site.env());
}

TEST(SnapshotTools, RemovalKeepsWhatItCouldNotRemoveAndSaysSo) {
    Site site("snaptools");
    std::string dir = qv_test_make_dir("metas");
    std::string a = dir + "/qvsnapmeta_00000001", b = dir + "/qvsnapmeta_00000002", junk = dir + "/qvsnapmeta_00000003";
    ASSERT_EQ(tool("qvsnap", {"-i", "0", "-d", dir, "-m", a}, site).status, 0);
    ASSERT_EQ(tool("qvsnap", {"-i", "0", "-d", dir, "-m", b}, site).status, 0);
    ASSERT_TRUE(e2e::exists(a));
    qv_test_write_file(junk, "not a snapshot");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"one file that is no snapshot among three", {a, junk, b}, 1},
        {"nothing to do", {}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(tool("qvrmsnap", c.args, site).status, c.status) << c.name;
    EXPECT_FALSE(e2e::exists(a));
    EXPECT_FALSE(e2e::exists(b));
    EXPECT_TRUE(e2e::exists(junk));
    // Usage errors and a save that cannot be made.
    EXPECT_EQ(tool("qvsnap", {"-d", dir}, site).status, 1);
    qv_test_write_file(dir + "/a-file", "x");
    EXPECT_EQ(tool("qvsnap", {"-i", "0", "-d", dir, "-m", dir + "/a-file/meta"}, site).status, 1);
}

class SnapshotLife : public ::testing::Test {
  protected:
    Site rsite{"snap_receiver"};
    Site esite{"snap_engine"};
    e2e::Receiver receiver{rsite};
    Engine engine{esite};
    std::string mnt;
    bool mounted = false;

    void TearDown() override {
        engine.kill_now();
        receiver.kill_all();
        if (mounted) umount2(mnt.c_str(), MNT_DETACH);
    }

    // A btrfs file system for the source tree; false (with the reason)
    // when this machine cannot make one.
    bool mount_btrfs(std::string* why) {
        if (geteuid() != 0) return *why = "not running as root", false;
        if (qv_run_exit_code({"sh", "-c", "command -v mkfs.btrfs >/dev/null"}, 0) != 0)
            return *why = "mkfs.btrfs is not installed (scripts/setup.sh installs it)", false;
        std::string dir = qv_test_make_dir("btrfs");
        std::string image = dir + "/image";
        mnt = dir + "/mnt";
        int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, 128 << 20) != 0) return *why = "no image file", false;
        close(fd);
        mkdir(mnt.c_str(), 0700);
        if (qv_run_exit_code({"mkfs.btrfs", "-q", image}, 0) != 0) return *why = "mkfs.btrfs failed", false;
        if (qv_run_exit_code({"mount", "-o", "loop", image, mnt}, 0) != 0)
            return *why = "loop mounting is not possible here", false;
        mounted = true;
        return true;
    }

    // Sends a tree from `src` through snapshot-mode runs and waits until
    // the job's snapshot is retired. `live`: the reason the job is read
    // live, told once in the engine's log and shown by qvstat -i; "" when
    // it is read through a point-in-time copy.
    // Off a fixed drive (`fixed_drive` false) no snapshot is tried at all.
    void run_job(const std::string& src, const std::string& snapdir, const std::string& live = "",
                 bool fixed_drive = true) {
        std::string store = rsite.base + "/store";
        e2e::make_dirs(store);
        for (int i = 0; i < 20; ++i)
            qv_test_write_file(src + "/f" + std::to_string(i) + ".txt", "text " + std::to_string(i));
        std::string link = e2e::link_xml("L1", store, "strip='" + src + "' rowsize='5'");
        rsite.configure(link);
        ASSERT_TRUE(receiver.start());
        esite.configure(e2e::link_xml(
            "L1", store, "strip='" + src + "' rowsize='5' port='" + std::to_string(receiver.port()) + "'"));
        ASSERT_TRUE(engine.start({{"QV_VSS_CLEANER_TIME", "1"}, {"QV_VSS_MIN_AGE", "0"}}));
        QvRunResult q =
            qv_test_run({e2e::bin("qvq"), "-p", std::to_string(engine.port()), "-l", "L1", "-n", src}, esite.env());
        ASSERT_EQ(q.status, 0) << q.err;
        std::string statdb = esite.base + "/data/statdb";
        std::string journal = esite.base + "/data/" + qv_journal_file_name("L1");
        EXPECT_TRUE(eventually([&] { return e2e::tree(store).size() == 20; }, 120)) << engine.log_since_start();
        // The batches were read through the job's snapshot...
        std::string log = engine.log_since_start();
        if (fixed_drive) {
            EXPECT_NE(log.find("Snapshot done for"), std::string::npos) << log;
            EXPECT_NE(log.find(", ret = 0"), std::string::npos) << log;
            // ...which goes once the job has left the journal: the
            // snapshot, its meta file, and vsfini set.
            EXPECT_TRUE(eventually(
                [&] {
                    return sql_value(statdb, "select max(vsfini) from joblist where dirname = '" + src + "'") == "1";
                },
                60))
                << engine.log_since_start();
        }
        EXPECT_TRUE(eventually([&] { return sql_value(journal, "select count(*) from \"qv_L1_127.0.0.1\"") == "0"; }));
        // Four batches, one job: told once, or never.
        log = engine.log_since_start();
        size_t told = log.find("is read live, without a point-in-time copy: ");
        QvRunResult stat =
            qv_test_run({e2e::bin("qvstat"), "-p", std::to_string(engine.port()), "-l", "L1", "-i"}, esite.env());
        if (live.empty()) {
            EXPECT_EQ(told, std::string::npos) << log;
            EXPECT_EQ(stat.out.find(" job "), std::string::npos) << stat.out;
        } else {
            EXPECT_NE(log.find(live, told), std::string::npos) << log;
            EXPECT_EQ(log.find("is read live", told + 1), std::string::npos) << "told more than once\n" << log;
            EXPECT_NE(stat.out.find("Read without a point-in-time copy"), std::string::npos) << stat.out;
            EXPECT_NE(stat.out.find(live), std::string::npos) << stat.out;
        }
        EXPECT_TRUE(e2e::tree(esite.base + "/meta").empty());
        if (!snapdir.empty()) {
            EXPECT_TRUE(e2e::tree(snapdir).empty()) << snapdir;
        }
        EXPECT_EQ(engine.qvexit().status, 0);
        EXPECT_EQ(engine.wait(), 0);
    }
};

TEST_F(SnapshotLife, LiveSnapshotsAreRetired) {
    std::string src = esite.base + "/src";
    e2e::make_dirs(src);
    qv_mount m;
    ASSERT_EQ(qv_mount_of(src.c_str(), &m), 0);
    if (m.fstype == "btrfs") GTEST_SKIP() << "SKIPPED: the test directory is on btrfs, which takes snapshots";
    run_job(src, "", "takes no snapshots");
}

// A tree on a file system without snapshots that is no fixed drive
// (tmpfs): told too, though no snapshot is ever tried.
TEST_F(SnapshotLife, ATreeOnTmpfsIsToldAsReadLive) {
    if (geteuid() != 0) GTEST_SKIP() << "SKIPPED tmpfs source: not running as root";
    mnt = qv_test_make_dir("tmpfs");
    if (mount("f35_qvsrc", mnt.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
        GTEST_SKIP() << "SKIPPED tmpfs source: this machine refuses mounts: " << strerror(errno);
    mounted = true;
    run_job(mnt, "", "(tmpfs at " + mnt + ") takes no snapshots", false);
}

TEST_F(SnapshotLife, BtrfsSnapshotsAreRetired) {
    std::string why;
    if (!mount_btrfs(&why)) GTEST_SKIP() << "SKIPPED btrfs snapshots: " << why;
    std::string src = mnt + "/src";
    e2e::make_dirs(src);
    run_job(src, mnt + "/.qvsnap");
}

// The common layout: the file system mounted at its top, the tree in a
// subvolume beneath it. The snapshot is of that subvolume (in its own
// .qvsnap), not of the top, where the tree would be an empty directory.
TEST_F(SnapshotLife, ATreeInANestedSubvolumeIsReadFromItsSnapshot) {
    std::string why;
    if (!mount_btrfs(&why)) GTEST_SKIP() << "SKIPPED btrfs snapshots: " << why;
    std::string src = mnt + "/projects";
    ASSERT_EQ(qv_run_exit_code({"btrfs", "-q", "subvolume", "create", src}, 0), 0);
    run_job(src, src + "/.qvsnap");
    std::string snaps = esite.log("qvsnap.log");
    EXPECT_NE(snaps.find("Meta data for snap shot " + src + "/.qvsnap/"), std::string::npos) << snaps;
    EXPECT_EQ(snaps.find(mnt + "/.qvsnap/"), std::string::npos) << snaps;
}

}  // namespace
