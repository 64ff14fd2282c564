// Segment lists: cuts, bounds, comparison, merging and the local copy,
// and a whole delta rebuild made of them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "core/qv_digest.h"
#include "core/qv_flist.h"
#include "fileio_fixture.h"

namespace {

using Segs = std::vector<std::pair<uint64_t, uint64_t>>;  // offset, length

// Keeps only the source offset and length of each segment. A comparison through this helper
// therefore says nothing about local offsets or digests, so tests that depend on those check them
// separately.
Segs segs_of(const qv_flist& l) {
    Segs s;
    for (int i = 0; i < l.count; i++) s.emplace_back(l.segs[i].offset, l.segs[i].len);
    return s;
}

// A list owned by the test scope.
struct List : qv_flist {
    // Deriving from qv_flist lets a List go straight to the C functions by address. Tying init and
    // free to the scope also covers the early return of a failed ASSERT.
    List() { qv_flist_init(this); }
    ~List() { qv_flist_free(this); }
};

// Fills the whole digest with one repeated byte, so two segments match by digest exactly when
// their tags are equal and no data has to be hashed. The braces zero the remaining fields first.
qv_chunkinfo seg(uint64_t offset, uint64_t local, uint64_t len, unsigned char tag) {
    qv_chunkinfo c{};
    c.offset = offset;
    c.local_offset = local;
    c.len = len;
    memset(c.sha1, tag, sizeof c.sha1);
    return c;
}

using SegmentLists = TempDirTest;

// A forward cut counts from the start of the range and leaves the short segment last. A backward
// cut counts from the end and leaves it first: for 10000 bytes, 10000 - 2 * 4096 = 1808. Offsets
// come out ascending either way.
TEST_F(SegmentLists, Cuts) {
    struct Case {
        const char* name;
        int direction;
        int64_t size;
        size_t file_size;
        // The range is half open, and an end past the file is pulled back to the file size: 0 to
        // 20000 over 5000 bytes gives 4096 and 904. A start past the file is a success with no
        // segments.
        uint64_t start, end;
        Segs expect;
    } cases[] = {
        {"forward", QV_FORWARD, 4096, 10000, 0, 10000, {{0, 4096}, {4096, 4096}, {8192, 1808}}},
        {"backward", QV_BACKWARD, 4096, 10000, 0, 10000, {{0, 1808}, {1808, 4096}, {5904, 4096}}},
        {"exact forward", QV_FORWARD, 4096, 8192, 0, 8192, {{0, 4096}, {4096, 4096}}},
        {"exact backward", QV_BACKWARD, 4096, 8192, 0, 8192, {{0, 4096}, {4096, 4096}}},
        {"end cut to the file", QV_FORWARD, 4096, 5000, 0, 20000, {{0, 4096}, {4096, 904}}},
        {"inner range backward", QV_BACKWARD, 4096, 10000, 1000, 9000, {{1000, 3904}, {4904, 4096}}},
        {"start past the end", QV_FORWARD, 4096, 1000, 2000, 3000, {}},
        {"empty file", QV_FORWARD, 4096, 0, 0, 100, {}},
        {"empty range", QV_BACKWARD, 4096, 1000, 500, 500, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = pattern_bytes(c.file_size);
        std::string p = make("cut", data);
        List l;
        ASSERT_EQ(qv_flist_build_range(c.direction, c.size, p.c_str(), c.start, c.end, &l), 0);
        EXPECT_EQ(segs_of(l), c.expect);
        // Segment offsets count from the start of the file, not of the range, so they index the
        // data directly. In the inner range case the first segment starts at 1000 and is 4904 -
        // 1000 = 3904 bytes long.
        for (int i = 0; i < l.count; i++) {
            unsigned char md[QV_SHA1_LEN];
            qv_sha1(data.data() + l.segs[i].offset, l.segs[i].len, md);
            EXPECT_EQ(memcmp(md, l.segs[i].sha1, sizeof md), 0) << "segment " << i;
            // Building leaves the local offset at zero; qv_flist_diff is the step that fills it
            // in.
            EXPECT_EQ(l.segs[i].local_offset, 0u);
        }
    }
}

// The digest of a segment must not depend on how the file was read, so it is compared with a hash
// of the same bytes taken in one go from memory.
TEST_F(SegmentLists, ReadsAcrossBlocksHashEverySegment) {
    // Segment sizes that do and do not divide the read block.
    std::string data = pattern_bytes(3 * 1024 * 1024 + 777);
    std::string p = make("big", data);
    for (int64_t size : {512, 3000, 4096, 1 << 20, 0x1000000}) {
        for (int dir : {QV_FORWARD, QV_BACKWARD}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " direction " << dir);
            List l;
            ASSERT_EQ(qv_flist_build_file(dir, size, p.c_str(), &l), 0);
            EXPECT_STREQ(l.name, p.c_str());
            // Rounds up, so a short remainder counts as a segment. The file has 3146505 bytes: 1
            // << 20 gives 4 segments, the last of 777 bytes, and 0x1000000 is larger than the file
            // and gives 1.
            uint64_t expect_count = (data.size() + size - 1) / size;
            ASSERT_EQ(static_cast<uint64_t>(l.count), expect_count);
            uint64_t at = 0;
            for (int i = 0; i < l.count; i++) {
                // Starting each segment where the previous one ended rules out gaps and overlaps;
                // with the total checked after the loop, the list covers the file exactly once.
                ASSERT_EQ(l.segs[i].offset, at);
                unsigned char md[QV_SHA1_LEN];
                qv_sha1(data.data() + at, l.segs[i].len, md);
                ASSERT_EQ(memcmp(md, l.segs[i].sha1, sizeof md), 0) << "segment " << i;
                at += l.segs[i].len;
            }
            EXPECT_EQ(at, data.size());
        }
    }
}

// Sizes and ranges are checked by value, without regard to the file. The last case is valid
// because its range is only 10 bytes long, and the build then succeeds with nothing to read, as
// the start lies far past the 100000 bytes.
TEST_F(SegmentLists, PeerBoundsAreCheckedBeforeBuilding) {
    std::string p = make("bounds", pattern_bytes(100000));
    struct Case {
        const char* name;
        // Signed, so that a negative size reaches the check as such and does not turn into a huge
        // positive one.
        int64_t size;
        uint64_t start, end;
        int rc;
    } cases[] = {
        {"smallest segment", 512, 0, 100000, 0},
        {"a whole window", 4096, 0, QV_FLIST_WINDOW, 0},
        {"zero segment size", 0, 0, 100, -1},
        {"negative segment size", -4096, 0, 100, -1},
        {"segment below 512", 511, 0, 100, -1},
        {"segment above the window", static_cast<int64_t>(QV_FLIST_WINDOW) + 1, 0, 100, -1},
        {"start above end", 4096, 200, 100, -1},
        {"range above a window", 4096, 0, QV_FLIST_WINDOW + 1, -1},
        {"range at the top of the offsets", 4096, UINT64_MAX - 10, UINT64_MAX, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The check and the build must agree on each case. A build that accepted what the check
        // refuses would let a caller that skips the check get around the limits.
        EXPECT_EQ(qv_flist_check_params(c.size, c.start, c.end), c.rc);
        List l;
        EXPECT_EQ(qv_flist_build_range(QV_FORWARD, c.size, p.c_str(), c.start, c.end, &l), c.rc);
    }
    List l;
    EXPECT_EQ(qv_flist_build_range(QV_FORWARD, 4096, (dir_ + "/missing").c_str(), 0, 100, &l), -1);
    // A null path and a null output list are reported as -1, the same result as a file that cannot
    // be opened.
    EXPECT_EQ(qv_flist_build_range(QV_FORWARD, 4096, nullptr, 0, 100, &l), -1);
    EXPECT_EQ(qv_flist_build_file(QV_FORWARD, 4096, p.c_str(), nullptr), -1);
}

// The window is 100 to 200 with the end exclusive: 100 + 100 = 200 fits, 150 + 51 = 201 does not.
// In the wrapping case offset plus length overflows to 49, which a plain comparison of the sum
// with 200 would accept.
TEST_F(SegmentLists, PeerSegmentsMustLieInTheWindow) {
    struct Case {
        const char* name;
        std::vector<qv_chunkinfo> segs;
        int rc;
    } cases[] = {
        {"inside", {seg(100, 0, 50, 1), seg(150, 0, 50, 2)}, 0},
        {"ends on the window's end", {seg(100, 0, 100, 1)}, 0},
        {"starts before", {seg(99, 0, 10, 1)}, -1},
        {"ends after", {seg(150, 0, 51, 1)}, -1},
        {"empty segment", {seg(150, 0, 0, 1)}, -1},
        {"length wraps around", {seg(150, 0, UINT64_MAX - 100, 1)}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        List l;
        for (const auto& s : c.segs) ASSERT_EQ(qv_flist_append(&l, &s), 0);
        // One result stands for the whole list, so a single segment outside the window refuses it.
        EXPECT_EQ(qv_flist_within(&l, 100, 200), c.rc);
    }
}

TEST_F(SegmentLists, AFailedReadFailsTheBuild) {
    std::string p = make("writeonly", pattern_bytes(10000));
    // A write-only descriptor makes the read itself fail, even for root, while the size and range
    // stay valid. The error can then only come from reading.
    Fd fd(open(p.c_str(), O_WRONLY | O_CLOEXEC));
    List l;
    EXPECT_EQ(qv_flist_build_fd(fd.fd, QV_FORWARD, 4096, 0, 10000, &l), -1);
    // A failed build must not leave segments behind that a caller could take for a short but valid
    // list.
    EXPECT_EQ(l.count, 0);
}

// Segments are paired by index, not searched for. A match goes to the local list, with the
// receiver's offset to read from and the sender's offset to write to; a mismatch or a missing
// partner goes to the remote list.
TEST(SegmentDiff, PositionalComparison) {
    List snd, rcv, remote, local;
    snd.fid = 7;
    snd.name = strdup("file");
    snd.seg_size = 4096;
    snd.end_offset = 20480;
    for (int i = 0; i < 5; i++) {
        auto s = seg(i * 4096, 0, 4096, static_cast<unsigned char>(i + 1));
        qv_flist_append(&snd, &s);
    }
    // The receiver's copy sits 100 bytes further on; its second segment
    // differs, and its list is shorter.
    for (int i = 0; i < 3; i++) {
        auto s = seg(100 + i * 4096, 0, 4096, static_cast<unsigned char>(i == 1 ? 99 : i + 1));
        qv_flist_append(&rcv, &s);
    }
    ASSERT_EQ(qv_flist_diff(&snd, &rcv, &remote, &local), 0);
    // Indexes 0 and 2 match. The second entry is read at 100 + 8192 = 8292 in the receiver's file
    // and belongs at 8192 in the new one, which is what its local offset says.
    EXPECT_EQ(segs_of(local), (Segs{{100, 4096}, {8292, 4096}}));
    EXPECT_EQ(local.segs[0].local_offset, 0u);
    EXPECT_EQ(local.segs[1].local_offset, 8192u);
    // Index 1 differs by digest, while 3 and 4 have no partner in the shorter list. These keep the
    // sender's offsets, as the bytes must be fetched from there.
    EXPECT_EQ(segs_of(remote), (Segs{{4096, 4096}, {12288, 4096}, {16384, 4096}}));
    // Both results take their header from the sender's list; the receiver's list never had these
    // fields set here.
    for (const qv_flist* out : {&remote, &local}) {
        EXPECT_EQ(out->fid, 7);
        EXPECT_STREQ(out->name, "file");
        EXPECT_EQ(out->seg_size, 4096u);
        EXPECT_EQ(out->end_offset, 20480u);
    }

    // Equal digests with a different length are not a match.
    List s2, r2;
    auto a = seg(0, 0, 4096, 5), b = seg(0, 0, 1000, 5);
    qv_flist_append(&s2, &a);
    qv_flist_append(&r2, &b);
    // The output lists still hold the first comparison's segments. A local count of zero
    // afterwards shows that the diff replaces old contents and does not append to them.
    ASSERT_EQ(qv_flist_diff(&s2, &r2, &remote, &local), 0);
    EXPECT_EQ(local.count, 0);
    EXPECT_EQ(segs_of(remote), (Segs{{0, 4096}}));

    EXPECT_EQ(qv_flist_diff(nullptr, &r2, &remote, &local), -1);
    EXPECT_EQ(qv_flist_diff(&s2, nullptr, &remote, &local), -1);
}

// Neighbours merge when one ends where the next begins. The third segment follows in the source
// (8192) but not locally (9000), so only the source-only merge takes it in: 4096 + 4096 + 100 =
// 8292, with the first segment's local offset kept.
TEST(SegmentMerge, Coalescing) {
    struct Case {
        const char* name;
        bool source_only;
        std::vector<qv_chunkinfo> in;
        std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> out;  // offset, local, length
    } cases[] = {
        {"both offsets",
         false,
         {seg(0, 0, 4096, 1), seg(4096, 4096, 4096, 2), seg(8192, 9000, 100, 3)},
         {{0, 0, 8192}, {8192, 9000, 100}}},
        {"source offsets only",
         true,
         {seg(0, 0, 4096, 1), seg(4096, 4096, 4096, 2), seg(8192, 9000, 100, 3)},
         {{0, 0, 8292}}},
        {"gap in the source", false, {seg(0, 0, 10, 1), seg(11, 10, 10, 2)}, {{0, 0, 10}, {11, 10, 10}}},
        {"empty", false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        List in, out;
        in.fid = 3;
        in.end_offset = 9100;
        for (const auto& s : c.in) qv_flist_append(&in, &s);
        // Both variants return the number of segments left after merging, so an empty list gives 0
        // and not an error.
        int n = c.source_only ? qv_flist_coalesce_src(&in, &out) : qv_flist_coalesce(&in, &out);
        EXPECT_EQ(n, static_cast<int>(c.out.size()));
        EXPECT_EQ(in.count, 0) << "the input is consumed";
        EXPECT_EQ(out.fid, 3);
        EXPECT_EQ(out.end_offset, 9100u);
        std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> got;
        for (int i = 0; i < out.count; i++)
            got.emplace_back(out.segs[i].offset, out.segs[i].local_offset, out.segs[i].len);
        EXPECT_EQ(got, c.out);
    }
    // Merging into itself.
    List l;
    for (const auto& s : {seg(0, 0, 10, 1), seg(10, 10, 10, 2)}) qv_flist_append(&l, &s);
    // With the same list as input and output, emptying the input must not destroy the result.
    EXPECT_EQ(qv_flist_coalesce(&l, &l), 1);
    EXPECT_EQ(segs_of(l), (Segs{{0, 20}}));
}

// The kernel copies between files of one file system; across file
// systems (the old file on tmpfs) the bytes go through a buffer. Both give
// the same result.
TEST_F(SegmentLists, LocalCopy) {
    std::string old = pattern_bytes(2 * 1024 * 1024);
    struct stat here, shm;
    // The order of the tests matters: the device numbers are read only after both stat calls have
    // filled them in. If either fails, the second case gets an empty path and is skipped.
    const bool shm_differs = stat(dir_.c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev;
    struct Case {
        const char* name;
        std::string old_path;
    } cases[] = {
        {"same file system", path("old")},
        {"across file systems", shm_differs ? "/dev/shm/qvtest-flist-" + std::to_string(getpid()) : ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.old_path.empty()) continue;  // no second file system here
        const std::string& p = c.old_path;
        ASSERT_TRUE(qv_test_write_file(p, old));
        std::string outp = dir_ + "/out";
        // Truncating gives each case an empty output; bytes left from the previous case would
        // otherwise hide a copy that did nothing.
        Fd out(open(outp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        List l;
        // A segment larger than one copy piece, one moved backwards, one forwards.
        for (const auto& s : {seg(0, 100, 1500000, 0), seg(1600000, 0, 100, 0), seg(2000000, 1600000, 48576, 0)})
            qv_flist_append(&l, &s);
        // Starts at -1 and comes back holding the descriptor of the opened input, which the second
        // copy below then reuses.
        int infd = -1;
        ASSERT_EQ(qv_flist_copy_local(p.c_str(), &infd, &l, out.fd), 0);
        Fd in(infd);
        EXPECT_GT(infd, 0) << "the input stays open for the caller";
        EXPECT_EQ(l.count, 0);
        std::string got = qv_test_read_file(outp);
        // The size is set by the segment that ends furthest out, 1600000 + 48576. The stretch from
        // 1500100 to 1600000 is written by no segment, so it is not compared.
        ASSERT_EQ(got.size(), 1648576u);
        EXPECT_EQ(got.substr(0, 100), old.substr(1600000, 100));
        EXPECT_EQ(got.substr(100, 1500000), old.substr(0, 1500000));
        EXPECT_EQ(got.substr(1600000), old.substr(2000000, 48576));

        // A segment past the input's end stops the copy: later ones are skipped.
        List bad;
        for (const auto& s : {seg(2097000, 0, 1000, 0), seg(0, 5000000, 10, 0)}) qv_flist_append(&bad, &s);
        // The first segment needs 2097000 + 1000 bytes, but the input ends at 2097152. The second
        // one is readable and would stretch the output to 5000010 bytes, so the unchanged size
        // proves it was skipped. The list is emptied on failure too.
        EXPECT_EQ(qv_flist_copy_local(p.c_str(), &in.fd, &bad, out.fd), -1);
        EXPECT_EQ(bad.count, 0);
        struct stat st;
        ASSERT_EQ(fstat(out.fd, &st), 0);
        EXPECT_EQ(st.st_size, 1648576);
        unlink(p.c_str());
    }
}

// The receiver's old file and the sender's new one, rebuilt from local
// segments and fetched ones, for both cuts.
TEST_F(SegmentLists, DeltaRebuildGivesTheNewFile) {
    std::string old = pattern_bytes(200000, 1);
    struct Case {
        const char* name;
        std::string changed;
        int direction;
        // A lower bound on reused segments; without it, a rebuild that fetched everything would
        // pass as well. The change in place touches only segment 12 (49152 to 53248), so 48 of 49
        // can be reused.
        int min_local;
    } cases[] = {
        {"bytes changed in place", old.substr(0, 50000) + "XXXX" + old.substr(50004), QV_FORWARD, 45},
        {"bytes inserted near the start", old.substr(0, 100) + "inserted" + old.substr(100), QV_BACKWARD, 45},
        {"file grew", old + pattern_bytes(10000, 2), QV_FORWARD, 48},
        {"file shrank", old.substr(0, 150000), QV_FORWARD, 36},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string oldp = make("delta-old", old);
        std::string newp = make("delta-new", c.changed);
        List snd, rcv, remote, local, merged_local, merged_remote;
        ASSERT_EQ(qv_flist_build_file(c.direction, 4096, newp.c_str(), &snd), 0);
        // The old file is cut only up to the new size, so that a shrunken file's tail matches:
        // both lists end with the same 2544 bytes at 147456. When the new file is longer, the
        // range stops at the old file's end. For the insertion, the backward cut then lines up the
        // tails although they lie 8 bytes apart.
        ASSERT_EQ(qv_flist_build_range(c.direction, 4096, oldp.c_str(), 0, c.changed.size(), &rcv), 0);
        ASSERT_EQ(qv_flist_diff(&snd, &rcv, &remote, &local), 0);
        EXPECT_GE(local.count, c.min_local);
        // Local segments are read at one offset and written at another, so both must be contiguous
        // to merge. Fetched ones are written at their source offset, which makes the source alone
        // enough.
        qv_flist_coalesce(&local, &merged_local);
        qv_flist_coalesce_src(&remote, &merged_remote);

        std::string outp = dir_ + "/delta-out";
        Fd out(open(outp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        int infd = -1;
        ASSERT_EQ(qv_flist_copy_local(oldp.c_str(), &infd, &merged_local, out.fd), 0);
        Fd in(infd);
        // Plays the sender's part: the missing ranges come straight from the new content and land
        // at the same offsets. Together with the local copy they must leave no hole, or the final
        // comparison fails.
        for (int i = 0; i < merged_remote.count; i++) {
            const auto& s = merged_remote.segs[i];
            ASSERT_EQ(pwrite(out.fd, c.changed.data() + s.offset, s.len, s.offset), static_cast<ssize_t>(s.len));
        }
        EXPECT_EQ(qv_test_read_file(outp), c.changed);
    }
}

}  // namespace
