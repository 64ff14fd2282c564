// Window digests worked out ahead on worker threads, or during the scan for
// the whole file's MD5, must be exactly what the plain builders give for
// the bytes the file holds when they are handed out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/qv_digest.h"
#include "core/qv_flist.h"
#include "core/qv_wdigest.h"
#include "fileio_fixture.h"

namespace {

constexpr uint64_t kWin = QV_FLIST_WINDOW;
constexpr int kAll = QV_WD_MD5 | QV_WD_FWD | QV_WD_BWD;
constexpr int kSha1 = QV_WD_MD5 | QV_WD_SHA1;  // window digests of SHA-1

struct List : qv_flist {
    List() { qv_flist_init(this); }
    ~List() { qv_flist_free(this); }
};

struct Set {
    qv_wdigest* wd;
    explicit Set(qv_wdigest* w) : wd(w) {}
    ~Set() { qv_wdigest_free(wd); }
};

::testing::AssertionResult same_lists(const qv_flist& a, const qv_flist& b) {
    if (a.count != b.count) return ::testing::AssertionFailure() << a.count << " segments, expected " << b.count;
    for (int i = 0; i < a.count; i++) {
        const qv_chunkinfo &x = a.segs[i], &y = b.segs[i];
        if (x.offset != y.offset || x.len != y.len || memcmp(x.sha1, y.sha1, QV_SHA1_LEN) != 0)
            return ::testing::AssertionFailure() << "segment " << i << " at " << x.offset << " differs";
    }
    return ::testing::AssertionSuccess();
}

// Every part of [start, end) from the set against the plain builders.
void expect_window(qv_wdigest* wd, int fd, const std::string& path, uint64_t start, uint64_t end, int64_t seg,
                   int what) {
    SCOPED_TRACE("window at " + std::to_string(start));
    unsigned char md5[QV_MD5_LEN] = {}, want_md5[QV_MD5_LEN] = {};
    List fwd, bwd, want_fwd, want_bwd;
    ASSERT_EQ(qv_wdigest_window(wd, start, end, seg, what, md5, &fwd, &bwd), 0);
    if ((what & QV_WD_MD5) && !(what & QV_WD_SHA1)) {
        int rfd = fd;
        ASSERT_EQ(qv_md5_file_range(path.c_str(), &rfd, (int64_t)start, (int64_t)end, want_md5), 0);
        EXPECT_EQ(memcmp(md5, want_md5, sizeof md5), 0);
    }
    if ((what & QV_WD_MD5) && (what & QV_WD_SHA1)) {
        std::string bytes(end - start, '\0');
        ASSERT_EQ(pread(fd, &bytes[0], bytes.size(), (off_t)start), (ssize_t)bytes.size());
        unsigned char sha[QV_SHA1_LEN];
        ASSERT_NE(qv_sha1(bytes.data(), bytes.size(), sha), nullptr);
        EXPECT_EQ(memcmp(md5, sha, sizeof md5), 0) << "the first 16 bytes of the window's SHA-1";
    }
    if (what & QV_WD_FWD) {
        ASSERT_EQ(qv_flist_build_fd(fd, QV_FORWARD, seg, start, end, &want_fwd), 0);
        EXPECT_TRUE(same_lists(fwd, want_fwd));
    }
    if (what & QV_WD_BWD) {
        ASSERT_EQ(qv_flist_build_fd(fd, QV_BACKWARD, seg, start, end, &want_bwd), 0);
        EXPECT_TRUE(same_lists(bwd, want_bwd));
    }
}

using WindowDigests = TempDirTest;

// Three windows: 16 MiB, 16 MiB and 5000 bytes.
TEST_F(WindowDigests, PartsMatchThePlainBuilders) {
    const std::string data = pattern_bytes(2 * kWin + 5000, 7);
    const std::string p = make("big", data);
    CText whole(qv_md5_file_hex(p.c_str()));
    struct Case {
        const char* name;
        bool scan;
        int64_t scan_seg, seg;
        int foreseen, asked;
        bool change_after_scan;  // same size, other bytes, new descriptor
    } cases[] = {
        {"asked straight", false, 4096, 4096, kAll, kAll, false},
        {"after a scan", true, 4096, 4096, QV_WD_MD5 | QV_WD_FWD, QV_WD_MD5 | QV_WD_FWD, false},
        {"backward lists not foreseen", true, 4096, 4096, QV_WD_MD5 | QV_WD_FWD, kAll, false},
        {"peer's segment size differs", true, 4096, 1000, QV_WD_MD5 | QV_WD_FWD, kAll, false},
        {"only lists", false, 4096, 2048, QV_WD_FWD, QV_WD_FWD, false},
        {"file changed after the scan", true, 4096, 4096, kAll, kAll, true},
        {"SHA-1 windows after a scan", true, 4096, 4096, kSha1, kSha1 | QV_WD_FWD, false},
        {"MD5 windows asked of a SHA-1 scan", true, 4096, 4096, kSha1, QV_WD_MD5, false},
        {"SHA-1 windows asked of an MD5 scan", true, 4096, 4096, QV_WD_MD5 | QV_WD_FWD, kSha1, false},
        {"SHA-1 windows, file changed after the scan", true, 4096, 4096, kSha1, kSha1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qv_test_write_file(p, data));
        Fd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
        Set set(qv_wdigest_new(fd.fd, p.c_str(), c.scan_seg, c.foreseen));
        ASSERT_NE(set.wd, nullptr);
        if (c.scan) {
            unsigned char md5[QV_MD5_LEN];
            char hex[QV_MD5_HEX_SIZE];
            ASSERT_EQ(qv_wdigest_scan(set.wd, md5), 0);
            qv_md5_to_hex(md5, hex, sizeof hex);
            EXPECT_STREQ(hex, whole.get());
        }
        Fd now(open(p.c_str(), O_RDONLY | O_CLOEXEC));
        std::string current = data;
        if (c.change_after_scan) {
            current[kWin + 10] ^= 0x55;
            current[2 * kWin + 4999] ^= 0x55;
            // Written in place: same inode, same size, new times.
            Fd w(open(p.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_EQ(pwrite(w.fd, current.data(), current.size(), 0), (ssize_t)current.size());
        }
        ASSERT_EQ(qv_wdigest_attach(set.wd, now.fd), c.change_after_scan ? 1 : 0);
        for (uint64_t start = 0; start < data.size(); start += kWin)
            expect_window(set.wd, now.fd, p, start, std::min<uint64_t>(start + kWin, data.size()), c.seg, c.asked);

        // The MD5 state at a window boundary, continued with the rest of
        // what the file holds now, is the MD5 of the whole: only states the
        // scan took of these very bytes are handed out.
        CText want(qv_md5_buf_hex(current.data(), (long)current.size()));
        const bool states = c.scan && !c.change_after_scan;
        const struct {
            uint64_t limit, offset;
        } limits[] = {{0, 0},
                      {kWin - 1, 0},
                      {kWin, states ? kWin : 0},
                      {kWin + 5, states ? kWin : 0},
                      {2 * kWin, states ? 2 * kWin : 0},
                      {data.size(), states ? 2 * kWin : 0}};
        for (const auto& l : limits) {
            SCOPED_TRACE("prefix within " + std::to_string(l.limit));
            uint64_t offset = 1;
            qv_md5_ctx* raw = nullptr;
            ASSERT_EQ(qv_wdigest_md5_prefix(set.wd, l.limit, &offset, &raw), 0);
            std::unique_ptr<qv_md5_ctx, qv_md5_deleter> ctx(raw);
            EXPECT_EQ(offset, l.offset);
            ASSERT_EQ(qv_md5_update(ctx.get(), current.data() + offset, current.size() - offset), 0);
            unsigned char md5[QV_MD5_LEN];
            char hex[QV_MD5_HEX_SIZE];
            ASSERT_EQ(qv_md5_final(ctx.get(), md5), 0);
            qv_md5_to_hex(md5, hex, sizeof hex);
            EXPECT_STREQ(hex, want.get());
        }
    }
}

// Ranges other than the file's own windows are worked out on the spot: a
// range cut by the file's end for lists, a file of a single window.
TEST_F(WindowDigests, OtherRangesAndSmallFiles) {
    const std::string data = pattern_bytes(kWin + 3000, 3);
    const std::string p = make("odd", data);
    Fd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
    Set set(qv_wdigest_new(fd.fd, p.c_str(), 4096, kAll));
    ASSERT_NE(set.wd, nullptr);
    expect_window(set.wd, fd.fd, p, 0, kWin, 4096, kAll);
    // The peer's window reaches past our end: lists stop at the end.
    expect_window(set.wd, fd.fd, p, kWin, 2 * kWin, 4096, QV_WD_FWD | QV_WD_BWD);
    // An MD5 past the end cannot be had.
    unsigned char md5[QV_MD5_LEN];
    EXPECT_EQ(qv_wdigest_window(set.wd, kWin, 2 * kWin, 4096, QV_WD_MD5, md5, nullptr, nullptr), -1);

    const std::string small = pattern_bytes(10000, 4);
    const std::string sp = make("small", small);
    CText whole(qv_md5_file_hex(sp.c_str()));
    Fd sfd(open(sp.c_str(), O_RDONLY | O_CLOEXEC));
    Set one(qv_wdigest_new(sfd.fd, sp.c_str(), 4096, kAll));
    ASSERT_NE(one.wd, nullptr);
    char hex[QV_MD5_HEX_SIZE];
    ASSERT_EQ(qv_wdigest_scan(one.wd, md5), 0);
    qv_md5_to_hex(md5, hex, sizeof hex);
    EXPECT_STREQ(hex, whole.get());
    EXPECT_EQ(qv_wdigest_window(one.wd, 0, small.size(), 4096, QV_WD_MD5, md5, nullptr, nullptr), -1)
        << "a scanned set reads nothing before it is attached again";
    ASSERT_EQ(qv_wdigest_attach(one.wd, sfd.fd), 0);
    expect_window(one.wd, sfd.fd, sp, 0, small.size(), 4096, kAll);
}

// Files of one window are read in pieces of a buffer each thread keeps:
// sizes around the piece give the whole file's MD5, one after the other
// on the same thread, and a file that shrank since the set was made fails.
TEST_F(WindowDigests, ScansOfOneWindowGiveTheWholeFileDigest) {
    const size_t piece = 1u << 20;
    int n = 0;
    for (size_t size :
         {size_t(0), size_t(1), size_t(10000), piece - 1, piece, piece + 1, 3 * piece + 7, size_t(kWin)}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string p = make("one" + std::to_string(n), pattern_bytes(size, 11 + n));
        n++;
        CText whole(qv_md5_file_hex(p.c_str()));
        Fd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
        Set set(qv_wdigest_new(fd.fd, p.c_str(), 4096, kAll));
        ASSERT_NE(set.wd, nullptr);
        unsigned char md5[QV_MD5_LEN];
        char hex[QV_MD5_HEX_SIZE];
        ASSERT_EQ(qv_wdigest_scan(set.wd, md5), 0);
        qv_md5_to_hex(md5, hex, sizeof hex);
        EXPECT_STREQ(hex, whole.get());
        // Made and scanned in one, through the caller's descriptor: the
        // same digest, and the set serves its delta once attached.
        memset(md5, 0, sizeof md5);
        Set scanned(qv_wdigest_new_scanned(fd.fd, p.c_str(), 4096, kAll, md5));
        ASSERT_NE(scanned.wd, nullptr);
        qv_md5_to_hex(md5, hex, sizeof hex);
        EXPECT_STREQ(hex, whole.get());
        ASSERT_EQ(qv_wdigest_attach(scanned.wd, fd.fd), 0);
        if (size > 0) expect_window(scanned.wd, fd.fd, p, 0, size, 4096, kAll);
    }
    for (size_t size : {size_t(5000), 2 * piece}) {
        SCOPED_TRACE("shrinks from " + std::to_string(size));
        const std::string p = make("shrinks-one", pattern_bytes(size, 7));
        Fd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
        Set set(qv_wdigest_new(fd.fd, p.c_str(), 4096, kAll));
        ASSERT_NE(set.wd, nullptr);
        ASSERT_EQ(truncate(p.c_str(), (off_t)(size / 2)), 0);
        unsigned char md5[QV_MD5_LEN];
        EXPECT_EQ(qv_wdigest_scan(set.wd, md5), -1);
    }
    const std::string big = make("several-windows", pattern_bytes(kWin + 100, 8));
    CText whole(qv_md5_file_hex(big.c_str()));
    Fd bfd(open(big.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char md5[QV_MD5_LEN];
    char hex[QV_MD5_HEX_SIZE];
    Set scanned(qv_wdigest_new_scanned(bfd.fd, big.c_str(), 4096, kAll, md5));
    ASSERT_NE(scanned.wd, nullptr);
    qv_md5_to_hex(md5, hex, sizeof hex);
    EXPECT_STREQ(hex, whole.get());
}

// A batch gives every file the set and MD5 a scan of its own gives, in the
// order the files were added: small files read when added (more of them
// than the batch holds at once), files above the piece and of several
// windows scanned when added, and one that cannot be read among them,
// which fails alone. Each set serves its delta once attached, with window
// digests of either kind.
TEST_F(WindowDigests, BatchesGiveEachFileTheDigestsOfItsOwnScan) {
    for (const int kind : {0, QV_WD_SHA1}) {
        SCOPED_TRACE(kind ? "SHA-1 windows" : "MD5 windows");
        const size_t piece = 1u << 20;
        std::vector<size_t> sizes = {0, 1, 10000, piece - 1, piece, piece + 1, 3 * piece + 7, size_t(kWin) + 100};
        for (int i = 0; i < 6; i++) sizes.push_back(900000 + (size_t)i);  // past the bytes a batch holds
        std::vector<std::string> paths;
        std::vector<std::unique_ptr<Fd>> fds;
        qv_wdigest_batch* batch = qv_wdigest_batch_new(4096, kAll | kind);
        for (size_t k = 0; k < sizes.size(); k++) {
            paths.push_back(
                make("batch" + std::to_string(k) + "-" + std::to_string(kind), pattern_bytes(sizes[k], 21 + (int)k)));
            fds.push_back(std::make_unique<Fd>(open(paths.back().c_str(), O_RDONLY | O_CLOEXEC)));
            qv_wdigest_batch_add(batch, fds.back()->fd, paths.back().c_str());
            if (k == 2) {
                // Open for writing only: its status is there, its bytes cannot
                // be read.
                Fd wronly(open(make("write-only" + std::to_string(kind), "some bytes").c_str(), O_WRONLY | O_CLOEXEC));
                qv_wdigest_batch_add(batch, wronly.fd, "write-only");
            }
        }
        const size_t n = sizes.size() + 1;
        std::unique_ptr<unsigned char[][QV_MD5_LEN]> md5s(new unsigned char[n][QV_MD5_LEN]);
        std::vector<qv_wdigest*> sets(n, nullptr);
        qv_wdigest_batch_end(batch, md5s.get(), sets.data());
        std::vector<std::unique_ptr<Set>> owned;
        for (qv_wdigest* wd : sets) owned.push_back(std::make_unique<Set>(wd));
        EXPECT_EQ(sets[3], nullptr) << "the file open for writing only";
        for (size_t k = 0, slot = 0; k < sizes.size(); k++, slot++) {
            if (slot == 3) slot++;
            SCOPED_TRACE("size " + std::to_string(sizes[k]));
            CText whole(qv_md5_file_hex(paths[k].c_str()));
            char hex[QV_MD5_HEX_SIZE];
            qv_md5_to_hex(md5s[slot], hex, sizeof hex);
            EXPECT_STREQ(hex, whole.get());
            ASSERT_NE(sets[slot], nullptr);
            ASSERT_EQ(qv_wdigest_attach(sets[slot], fds[k]->fd), 0);
            if (sizes[k] > 0)
                expect_window(sets[slot], fds[k]->fd, paths[k], 0, std::min<uint64_t>(sizes[k], kWin), 4096,
                              kAll | kind);
        }
    }
}

TEST_F(WindowDigests, ReadFailuresAreReported) {
    const std::string p = make("shrinks", pattern_bytes(kWin + 100, 5));
    Fd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
    Set set(qv_wdigest_new(fd.fd, p.c_str(), 4096, kAll));
    ASSERT_NE(set.wd, nullptr);
    ASSERT_EQ(truncate(p.c_str(), 1000), 0);
    unsigned char md5[QV_MD5_LEN];
    List fwd;
    EXPECT_EQ(qv_wdigest_scan(set.wd, md5), -1);
    ASSERT_EQ(qv_wdigest_attach(set.wd, fd.fd), 1) << "the file is not the one the set was made for";
    EXPECT_EQ(qv_wdigest_window(set.wd, 0, kWin, 4096, QV_WD_MD5, md5, nullptr, nullptr), -1);
    EXPECT_EQ(qv_wdigest_new(fd.fd, p.c_str(), 100, kAll), nullptr) << "segment size below the floor";
}

// Scanned sets wait for their delta by the thousand: each keeps its
// digests, never the bytes it read for them.
TEST_F(WindowDigests, ScannedSetsHoldNoFileBytes) {
    const size_t size = 8u << 20;  // one window
    const std::string p = make("waiting", pattern_bytes(size, 9));
    Fd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<std::unique_ptr<Set>> sets;
    const size_t before = qv_test_heap_in_use();
    for (int i = 0; i < 4; i++) {
        sets.push_back(std::make_unique<Set>(qv_wdigest_new(fd.fd, p.c_str(), 4096, kAll)));
        ASSERT_NE(sets.back()->wd, nullptr);
        unsigned char md5[QV_MD5_LEN];
        ASSERT_EQ(qv_wdigest_scan(sets.back()->wd, md5), 0);
    }
    EXPECT_LT(qv_test_heap_in_use() - before, size) << "bytes held by 4 scanned sets of a " << size << "-byte file";
}

}  // namespace
