// Volume snapshots, metadata files and snapshot-aware access.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/qv_snap_provider.h"
#include "core/qv_vss.h"
#include "core/qv_windows.h"
#include "core/vsscp.h"
#include "support/qv_test_env.h"

namespace {

// Takes volume snapshots, saves and loads their metadata files, and reads files through them. The
// flow is the same in most tests: qv_snap_volumes or qv_snap_and_save fills a context, the context
// maps live paths into the snapshot, and it is then either released as a handle or removed
// together with its snapshot. Volumes without snapshot support are read live, which /proc is used
// to test. The Btrfs fixture mounts a file system of its own to test real snapshots, and the last
// tests cover process-wide access, which has to be enabled first and is reset with
// qv_test_restart.
std::string read_fd(int fd) {
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    return s;
}

std::string read_through(const std::string& path, qv_vss_ctx* ctx) {
    int fd = qv_vss_open_file(path.c_str(), ctx);
    // The marker keeps a failed open apart from an empty file, which gives an empty string.
    if (fd < 0) return "(no open)";
    std::string s = read_fd(fd);
    qv_vss_close_file(fd);
    return s;
}

// The converted text is allocated for the caller, so it is copied and freed here; a failed
// conversion gives an empty string.
std::string device_of(const qv_vss_ctx* ctx, int i) {
    char* s = qv_wide_to_mb(ctx->vols[i].device, -1);
    std::string r = s ? s : "";
    free(s);
    return r;
}

TEST(SnapshotMetadata, LayoutByteForByte) {
    std::string dir = qv_test_make_dir("meta-layout");
    // The second volume is /proc because its mount point is the same on any Linux host, so its
    // bytes can be compared with a fixed text.
    const char* vols[] = {dir.c_str(), "/proc"};
    qv_vss_ctx* ctx = nullptr;
    ASSERT_EQ(qv_snap_volumes(vols, 2, &ctx, QV_VSS_CTX_PERSISTENT), 0);
    ASSERT_EQ(ctx->count, 2);
    std::string meta = dir + "/qvsnapmeta_00000042";
    // The parts add up as 16 bytes of mark, 176 of image, 8 of length text, two records of 1576
    // and 17 closing bytes: 200 + 3152 + 17 = 3369.
    EXPECT_EQ(qv_save_vss_metadata(meta.c_str(), ctx), 3369);
    std::string bytes = qv_test_read_file(meta);
    ASSERT_EQ(bytes.size(), 3369u);
    // The explicit length of 16 keeps the three padding zeros, which a plain C string would drop.
    EXPECT_EQ(bytes.substr(0, 16), std::string("qvvssdata:176\0\0\0", 16));
    EXPECT_EQ(bytes.substr(192, 8), std::string("3152\0\0\0\0", 8));
    // Offsets inside the image start after the 16-byte mark: the set id is at 144 and the volume
    // count at 160.
    EXPECT_EQ(memcmp(&bytes[16 + 144], ctx->set_id, 16), 0);
    EXPECT_EQ(bytes[16 + 160], 2);
    EXPECT_EQ(memcmp(&bytes[200], ctx->vols[0].snap_id, 16), 0);
    // The second volume's mount point, "/proc", as UTF-16LE at 216.
    EXPECT_EQ(bytes.substr(200 + 1576 + 16, 12), std::string("/\0p\0r\0o\0c\0\0\0", 12));
    EXPECT_EQ(bytes.substr(3369 - 17), std::string(17, '\0'));
    EXPECT_EQ(mode_t(0600), [&] {
        struct stat st;
        stat(meta.c_str(), &st);
        return st.st_mode & 0777;
    }());
    qv_destroy_vss_handle(&ctx);
    EXPECT_EQ(ctx, nullptr);

    qv_vss_ctx* empty = nullptr;
    ASSERT_EQ(qv_vssInit(0, &empty), 0);
    std::string empty_meta = dir + "/empty";
    // Without volumes no records are written: 200 + 17 = 217. The length text is then eight zero
    // bytes and not the digit "0".
    EXPECT_EQ(qv_save_vss_metadata(empty_meta.c_str(), empty), 217);
    EXPECT_EQ(qv_test_read_file(empty_meta).substr(192, 8), std::string(8, '\0'));
    qv_vssFree(&empty);
    EXPECT_EQ(qv_save_vss_metadata((dir + "/no/such/dir/meta").c_str(), ctx ? ctx : empty), -1);
}

TEST(SnapshotMetadata, LoadsBackAndRefusesDamagedFiles) {
    std::string dir = qv_test_make_dir("meta-load");
    const char* vols[] = {dir.c_str()};
    qv_vss_ctx* ctx = nullptr;
    ASSERT_EQ(qv_snap_volumes(vols, 1, &ctx, QV_VSS_CTX_PERSISTENT), 0);
    std::string meta = dir + "/meta";
    ASSERT_EQ(qv_save_vss_metadata(meta.c_str(), ctx), 217 + 1576);
    // A whole good file stays in memory, and the cases below damage copies of it one at a time.
    std::string good = qv_test_read_file(meta);

    qv_vss_ctx* back = nullptr;
    ASSERT_EQ(qv_load_vss_metadata(meta.c_str(), &back), 0);
    EXPECT_EQ(memcmp(back->set_id, ctx->set_id, 16), 0);
    EXPECT_EQ(back->count, 1);
    EXPECT_EQ(device_of(back, 0), device_of(ctx, 0));
    qv_destroy_vss_handle(&back);
    qv_destroy_vss_handle(&ctx);

    struct Damage {
        const char* name;
        std::function<void(std::string&)> apply;
    };
    // The offsets follow the layout checked above. The colon is at 9 and the size digits at 10 to
    // 12, so changing s[12] turns 176 into 175. With one volume the length text is "1576"; a count
    // of 2 would need 3152. "00001576" fills all eight bytes and leaves no room for a terminating
    // zero. A record is 16 bytes of id and three paths of 520 bytes, the device path being the
    // last, at 1056.
    const Damage cases[] = {
        {"empty file", [](std::string& s) { s.clear(); }},
        {"wrong mark", [](std::string& s) { s[0] = 'x'; }},
        {"no colon", [](std::string& s) { s[9] = '-'; }},
        {"image size 175", [](std::string& s) { s[12] = '5'; }},
        {"length not a record multiple", [](std::string& s) { memcpy(&s[192], "1577", 4); }},
        {"length disagrees with count", [](std::string& s) { s[16 + 160] = 2; }},
        {"length text not a number", [](std::string& s) { s[193] = 'x'; }},
        {"length text unterminated", [](std::string& s) { memcpy(&s[192], "00001576", 8); }},
        {"shorter than declared", [](std::string& s) { s.resize(200 + 1000); }},
        {"record without paths", [](std::string& s) { memset(&s[200 + 16], 0, 520 * 3); }},
        {"device path not terminated", [](std::string& s) { memset(&s[200 + 1056], 'a', 520); }},
    };
    for (const Damage& c : cases) {
        std::string bad = good;
        c.apply(bad);
        std::string path = dir + "/bad";
        ASSERT_TRUE(qv_test_write_file(path, bad));
        qv_vss_ctx* out = nullptr;
        EXPECT_EQ(qv_load_vss_metadata(path.c_str(), &out), -1) << c.name;
        // A refused load must leave the pointer null, so that a caller has nothing to release.
        EXPECT_EQ(out, nullptr) << c.name;
    }
    qv_vss_ctx* out = nullptr;
    EXPECT_EQ(qv_load_vss_metadata((dir + "/missing").c_str(), &out), -1);
}

TEST(LiveSnapshot, ReadsTheLiveVolumeEverywhere) {
    std::string dir = qv_test_make_dir("live");
    std::string f = dir + "/data.txt";
    ASSERT_TRUE(qv_test_write_file(f, "0123456789"));
    // No snapshot can be taken of /proc, so its device is the live mount point with a slash added.
    const char* vols[] = {"/proc"};
    qv_vss_ctx* ctx = nullptr;
    ASSERT_EQ(qv_snap_volumes(vols, 1, &ctx, QV_VSS_CTX_PERSISTENT), 0);
    EXPECT_EQ(device_of(ctx, 0), "/proc/");
    qv_destroy_snaps(1, &ctx);

    vols[0] = dir.c_str();
    ASSERT_EQ(qv_snap_volumes(vols, 1, &ctx, QV_VSS_CTX_PERSISTENT), 0);
    qv_volname vol;
    ASSERT_EQ(qv_get_volname(f.c_str(), &vol), 0);
    std::string dev = device_of(ctx, 0);
    // The root "/" already ends in a slash; another root such as "/home" becomes "/home/".
    std::string want = std::string(vol.root) == "/" ? "/" : std::string(vol.root) + "/";
    // On btrfs the device would be a snapshot folder instead of the live root, and the checks
    // below would not hold.
    if (dev != want) GTEST_SKIP() << "the temporary directory is on btrfs; the live provider is tested on /proc";

    char* mapped = qv_vssMapPath(ctx, f.c_str());
    ASSERT_NE(mapped, nullptr);
    // The live device is the volume's own root, so mapping gives back the same path, as a string
    // the caller frees.
    EXPECT_EQ(std::string(mapped), f);
    free(mapped);
    EXPECT_EQ(read_through(f, ctx), "0123456789");
    struct stat st;
    EXPECT_EQ(qv_vss_stat(f.c_str(), ctx, &st), 0);
    EXPECT_EQ(st.st_size, 10);

    int fd = qv_vss_open_file(f.c_str(), ctx);
    ASSERT_GE(fd, 0);
    char buf[16] = {0};
    // Offset 4 and length 3 of "0123456789" give "456"; the zeroed buffer ends the text.
    EXPECT_EQ(qv_read_file_offset(fd, 4, 3, buf), 3);
    EXPECT_STREQ(buf, "456");
    // The size is 10, so offset 10 is the end and gives 0, while 11 is an error.
    EXPECT_EQ(qv_read_file_offset(fd, 10, 3, buf), 0) << "at the end: nothing read";
    EXPECT_EQ(qv_read_file_offset(fd, 11, 3, buf), -1) << "beyond the end";
    EXPECT_EQ(qv_read_file_offset(fd, 0, 0, buf), 0);
    qv_vss_close_file(fd);

    // Copying a file onto itself succeeds and must not empty it; the copy made two lines below
    // would show the loss.
    EXPECT_EQ(qv_vss_copy_file(f.c_str(), f.c_str(), ctx), 0);
    // Without a context the copy fails; it does not fall back to the live file.
    EXPECT_EQ(qv_vss_copy_file(f.c_str(), (dir + "/copy").c_str(), nullptr), -1);
    EXPECT_EQ(qv_vss_copy_file(f.c_str(), (dir + "/copy").c_str(), ctx), 0);
    EXPECT_EQ(qv_test_read_file(dir + "/copy"), "0123456789");
    EXPECT_EQ(qv_remove_snapshot(&ctx), 0) << "nothing to delete on a live volume";
    EXPECT_EQ(ctx, nullptr);
}

// A btrfs file system in a loop-mounted image, for the life of a test.
class Btrfs : public ::testing::Test {
  protected:
    // A skip or a failed assertion here keeps the test body from running, but TearDown still runs.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "SKIPPED btrfs snapshots: not running as root";
        if (access("/sbin/mkfs.btrfs", X_OK) != 0 && access("/usr/sbin/mkfs.btrfs", X_OK) != 0 &&
            qv_run_exit_code({"sh", "-c", "command -v mkfs.btrfs >/dev/null"}, 0) != 0)
            GTEST_SKIP() << "SKIPPED btrfs snapshots: mkfs.btrfs is not installed (scripts/setup.sh installs it)";
        dir_ = qv_test_make_dir("btrfs");
        std::string image = dir_ + "/image";
        mnt_ = dir_ + "/mnt";
        int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // The image is sparse, so its 128 MiB take up almost no space until mkfs and the tests
        // write to it.
        ASSERT_EQ(ftruncate(fd, 128 << 20), 0);
        close(fd);
        ASSERT_EQ(mkdir(mnt_.c_str(), 0700), 0);
        ASSERT_EQ(qv_run_exit_code({"mkfs.btrfs", "-q", image}, 0), 0);
        if (qv_run_exit_code({"mount", "-o", "loop", image, mnt_}, 0) != 0)
            GTEST_SKIP() << "SKIPPED btrfs snapshots: loop mounting is not possible here";
        // Set right after the mount, so that TearDown unmounts it even if a later step here fails.
        mounted_ = true;
        // Btrfs takes snapshots of subvolumes and not of plain directories, so the test data gets
        // one of its own.
        ASSERT_EQ(qv_run_exit_code({"btrfs", "-q", "subvolume", "create", mnt_ + "/data"}, 0), 0);
        file_ = mnt_ + "/data/file.txt";
        ASSERT_TRUE(qv_test_write_file(file_, "before"));
    }
    void TearDown() override {
        qv_test_restart();
        // MNT_DETACH takes the mount out of the tree at once, even if something still keeps it
        // busy.
        if (mounted_) umount2(mnt_.c_str(), MNT_DETACH);
    }
    std::string dir_, mnt_, file_;
    bool mounted_ = false;
};

TEST_F(Btrfs, TakeSaveLoadMapAndRemove) {
    std::string vol = mnt_ + "/data";
    const char* vols[] = {vol.c_str()};
    qv_vss_ctx* ctx = nullptr;
    std::string meta = dir_ + "/qvsnapmeta_00000007";
    ASSERT_EQ(qv_snap_and_save(vols, 1, meta.c_str(), &ctx), 0);
    std::string snap = vol + "/.qvsnap/" + qv_vss_set_text(ctx);
    EXPECT_EQ(device_of(ctx, 0), snap + "/");
    // The live file now has 17 bytes and the one in the snapshot 6, so both content and size show
    // which of them was read.
    ASSERT_TRUE(qv_test_write_file(file_, "after, and longer"));

    EXPECT_EQ(read_through(file_, ctx), "before");
    struct stat st;
    EXPECT_EQ(qv_vss_stat(file_.c_str(), ctx, &st), 0);
    EXPECT_EQ(st.st_size, 6);
    EXPECT_EQ(qv_vss_copy_file(file_.c_str(), (dir_ + "/copy").c_str(), ctx), 0);
    EXPECT_EQ(qv_test_read_file(dir_ + "/copy"), "before");
    // Releasing the handle frees the context only. A saved set stays on disk until
    // qv_remove_snapshot deletes it.
    qv_destroy_vss_handle(&ctx);
    ASSERT_EQ(access(snap.c_str(), F_OK), 0) << "kept after the handle is released";

    // Another process would load the file; the mapping is the same.
    qv_vss_ctx* loaded = nullptr;
    ASSERT_EQ(qv_load_vss_metadata(meta.c_str(), &loaded), 0);
    EXPECT_EQ(read_through(file_, loaded), "before");
    EXPECT_EQ(read_through("/proc/self/comm", loaded).empty(), false) << "paths on other volumes read live";
    // The loaded context is enough to delete the snapshot; the one that took it was released
    // above.
    EXPECT_EQ(qv_remove_snapshot(&loaded), 0);
    EXPECT_NE(access(snap.c_str(), F_OK), 0);
    EXPECT_EQ(qv_test_read_file(file_), "after, and longer");

    // A set taken in the backup context ends with its context.
    qv_vss_ctx* backup = nullptr;
    // The same release that keeps a persistent set deletes a backup set, so the context type
    // decides how long the snapshot lives.
    ASSERT_EQ(qv_snap_volumes(vols, 1, &backup, QV_VSS_CTX_BACKUP), 0);
    std::string snap2 = vol + "/.qvsnap/" + qv_vss_set_text(backup);
    ASSERT_EQ(access(snap2.c_str(), F_OK), 0);
    qv_destroy_vss_handle(&backup);
    EXPECT_NE(access(snap2.c_str(), F_OK), 0);
}

TEST_F(Btrfs, DeletesOnlyItsOwnSnapshots) {
    std::string vol = mnt_ + "/data";
    const char* vols[] = {vol.c_str()};
    qv_vss_ctx* ctx = nullptr;
    std::string meta = dir_ + "/meta";
    ASSERT_EQ(qv_snap_and_save(vols, 1, meta.c_str(), &ctx), 0);
    std::string snap = vol + "/.qvsnap/" + qv_vss_set_text(ctx);
    qv_destroy_vss_handle(&ctx);

    // Someone replaces the snapshot by a writable subvolume of the same name.
    ASSERT_EQ(qv_run_exit_code({"btrfs", "-q", "subvolume", "delete", snap}, 0), 0);
    // The path is the same as before, but this subvolume is writable and not the snapshot that was
    // saved. Loading the metadata still works; the removal refuses and leaves it in place.
    ASSERT_EQ(qv_run_exit_code({"btrfs", "-q", "subvolume", "create", snap}, 0), 0);
    qv_vss_ctx* loaded = nullptr;
    ASSERT_EQ(qv_load_vss_metadata(meta.c_str(), &loaded), 0);
    EXPECT_EQ(qv_remove_snapshot(&loaded), -1);
    EXPECT_EQ(access(snap.c_str(), F_OK), 0);

    // A metadata file whose device path names another subvolume.
    std::string bytes = qv_test_read_file(meta);
    std::string other = mnt_ + "/other";
    // The -r makes it a read-only snapshot of the same volume, so it resembles a real one. It
    // still must not be deleted, because it is not the one this set created.
    ASSERT_EQ(qv_run_exit_code({"btrfs", "-q", "subvolume", "snapshot", "-r", vol, other}, 0), 0);
    std::string dev = other + "/";
    // Rewrites the device path of the first record, 260 UTF-16 units from byte 200 + 1056 = 1256.
    // A character goes into the low byte and zero into the high one; past the end of the new path
    // both are zero, which clears the old text and ends the string.
    for (size_t i = 0; i < 260; ++i) {
        char c = i < dev.size() ? dev[i] : '\0';
        bytes[200 + 1056 + 2 * i] = c;
        bytes[200 + 1056 + 2 * i + 1] = 0;
    }
    ASSERT_TRUE(qv_test_write_file(meta, bytes));
    ASSERT_EQ(qv_load_vss_metadata(meta.c_str(), &loaded), 0);
    EXPECT_EQ(qv_remove_snapshot(&loaded), -1);
    EXPECT_EQ(access(other.c_str(), F_OK), 0);
}

TEST_F(Btrfs, QueryListsAndRemovesSnapshotsOfMountedVolumes) {
    const char* vols[] = {mnt_.c_str()};
    qv_vss_ctx* ctx = nullptr;
    ASSERT_EQ(qv_snap_volumes(vols, 1, &ctx, QV_VSS_CTX_PERSISTENT), 0);
    std::string snap = mnt_ + "/.qvsnap/" + qv_vss_set_text(ctx);
    // With the handle gone, the query below has to find the snapshot on the mounted volume by
    // itself.
    qv_destroy_vss_handle(&ctx);
    ASSERT_EQ(access(snap.c_str(), F_OK), 0);
    // With 0 the query leaves the snapshot in place and returns 0; with 1 it deletes and returns
    // at least 1.
    EXPECT_EQ(qv_query_vss(0), 0);
    EXPECT_EQ(access(snap.c_str(), F_OK), 0);
    EXPECT_GE(qv_query_vss(1), 1);
    EXPECT_NE(access(snap.c_str(), F_OK), 0);
}

TEST_F(Btrfs, SnapshotAwareAccessReadsThePastAndFallsBack) {
    std::string vol = mnt_ + "/data";
    const char* vols[] = {vol.c_str()};
    qv_vss_ctx* ctx = nullptr;
    std::string meta = dir_ + "/meta";
    ASSERT_EQ(qv_snap_and_save(vols, 1, meta.c_str(), &ctx), 0);
    qv_destroy_vss_handle(&ctx);
    ASSERT_TRUE(qv_test_write_file(file_, "after, and longer"));

    // Has to come before qv_snapshot_create, which takes no snapshot while access is disabled.
    qv_snapshot_set_enabled(1);
    ASSERT_EQ(qv_snapshot_create(meta.c_str(), file_.c_str()), 0);
    EXPECT_STREQ(qv_snapshot_path(), meta.c_str());
    ASSERT_NE(qv_snapshot_get(), nullptr);
    struct stat st;
    ASSERT_EQ(qv_stat_snap(file_.c_str(), &st), 0);
    // Six bytes is the size of "before", so the status comes from the snapshot and not from the
    // longer live file.
    EXPECT_EQ(st.st_size, 6);
    ASSERT_EQ(qv_stat_snap(vol.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "directories give their live status";
    int fd = qv_open_snap(file_.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_fd(fd), "before");
    close(fd);
    EXPECT_EQ(qv_check_readable_snap(file_.c_str()), 0);
    EXPECT_EQ(qv_check_readable_snap(vol.c_str()), 0);

    // A file created after the snapshot: the snapshot open falls back live.
    ASSERT_TRUE(qv_test_write_file(vol + "/new.txt", "new"));
    fd = qv_open_snap((vol + "/new.txt").c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_fd(fd), "new");
    close(fd);

    // Drops the process-wide snapshot. The metadata is then loaded once more to delete the
    // snapshot itself, so that the next part starts without one.
    qv_test_restart();
    ctx = nullptr;
    ASSERT_EQ(qv_load_vss_metadata(meta.c_str(), &ctx), 0);
    EXPECT_EQ(qv_remove_snapshot(&ctx), 0);

    // No metadata file to load: a snapshot of the drive is taken here.
    qv_snapshot_set_enabled(1);
    ASSERT_EQ(qv_snapshot_create((dir_ + "/missing-meta").c_str(), file_.c_str()), 0);
    // This context belongs to the process-wide state and is not released here; qv_snapshot_destroy
    // ends it.
    qv_vss_ctx* own = qv_snapshot_get();
    ASSERT_NE(own, nullptr);
    // The set lies under the mount point and not under the data subvolume, because the whole drive
    // that holds the file is taken.
    std::string snap = mnt_ + "/.qvsnap/" + qv_vss_set_text(own);
    EXPECT_EQ(access(snap.c_str(), F_OK), 0);
    // A snapshot taken this way is deleted again here, unlike the saved one above, which outlived
    // the reset.
    qv_snapshot_destroy();
    EXPECT_NE(access(snap.c_str(), F_OK), 0);
}

// The snapshot folder is known by a whole component of the path.
TEST(SnapshotFolder, AComponentNamedLikeItIsIt) {
    // The cases set whole components against names that only contain the folder's name: "a.qvsnap"
    // and ".qvsnapshots" do not count, while "/srv/.qvsnap.old/.qvsnap" does because of its last
    // component.
    struct Case {
        const char* path;
        bool in;
    } cases[] = {
        {"/srv/.qvsnap", true},
        {"/srv/.qvsnap/3/a.txt", true},
        {".qvsnap/3", true},
        {"/srv/a.qvsnap/x", false},
        {"/srv/.qvsnapshots/x", false},
        {"/srv/x.qvsnap", false},
        {"/srv/.qvsnap.old/.qvsnap", true},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(qv_snap_dir_in_path(c.path), c.in) << c.path;
    EXPECT_FALSE(qv_snap_dir_in_path(nullptr));
}

TEST(SnapshotAccess, DisabledMeansNoSnapshot) {
    qv_test_restart();
    // While disabled, the call succeeds without doing anything, even though the metadata file does
    // not exist.
    EXPECT_EQ(qv_snapshot_create("/nonexistent/meta", "/"), 0);
    // Without a snapshot the path is the text "null" and not a null pointer, so it can be compared
    // and printed.
    EXPECT_STREQ(qv_snapshot_path(), "null");
    EXPECT_EQ(qv_snapshot_get(), nullptr);
    qv_snapshot_set_enabled(1);
    EXPECT_EQ(qv_snapshot_create("/nonexistent/meta", "/proc/self"), -1) << "proc is no fixed drive";
    EXPECT_EQ(qv_snapshot_create("/nonexistent/meta", nullptr), -1);
    std::string f = qv_test_make_dir("access") + "/f";
    ASSERT_TRUE(qv_test_write_file(f, "x"));
    // Enabled but without a snapshot, opening falls back to the live file.
    int fd = qv_open_snap(f.c_str());
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(qv_check_readable_snap((f + "-missing").c_str()), -1);
    // Leaves access disabled again for tests that run later in the same process.
    qv_test_restart();
}

}  // namespace
