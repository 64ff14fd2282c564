// File handles, ranged I/O, whole-file reads, copies and the stat text.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "core/qv_compress.h"
#include "core/qv_defs.h"
#include "core/qv_fhandle.h"
#include "core/qv_testctl.h"
#include "fileio_fixture.h"

namespace {

// A 64-bit constant, so products such as 4 * kGiB, which is 4294967296, do not overflow an int.
constexpr int64_t kGiB = 1LL << 30;

// Restarts the library's state around each test, because settings are picked up at a restart:
// PiecesFollowTheConfiguredSize sets QV_MAX_READ and restarts to make it count. The restart in
// TearDown runs after the test body's locals are gone, so a setting held by such a local does not
// reach the next test.
class FileIo : public TempDirTest {
  protected:
    void SetUp() override {
        qv_test_restart();
        TempDirTest::SetUp();
    }
    void TearDown() override { qv_test_restart(); }
};

// The text is six decimal numbers: size, modification time, mode, owner, group and attributes. The
// mode is decimal too and loses its file type, so S_IFDIR | 0755 is written as 493 and 04750 as
// 2536.
TEST(StatText, WrittenFromAStat) {
    struct Case {
        const char* name;
        off_t size;
        time_t mtime;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        // Travels beside the stat because struct stat has no field for it. -1, used for no
        // attributes, is written and read back like any other number.
        long attrs;
        const char* text;
    } cases[] = {
        {"archived file", 1234, 600, S_IFREG | 0666, 0, 0, 32, "1234 600 438 0 0 32"},
        {"directory keeps permission bits only", 4096, 7, S_IFDIR | 0755, 1000, 100, 16, "4096 7 493 1000 100 16"},
        {"beyond 4 GiB", 5 * kGiB, 1700000000, S_IFREG | 04750, 70000, 70001, 128,
         "5368709120 1700000000 2536 70000 70001 128"},
        {"no attributes", 0, 0, S_IFREG | 0600, 0, 0, -1, "0 0 384 0 0 -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        st.st_size = c.size;
        st.st_mtime = c.mtime;
        st.st_mode = c.mode;
        st.st_uid = c.uid;
        st.st_gid = c.gid;
        char text[QV_STAT_TEXT_SIZE];
        qv_stat_to_text(&st, text, sizeof text, c.attrs);
        EXPECT_STREQ(text, c.text);

        struct stat back {};
        long attrs = 0;
        ASSERT_EQ(qv_text_to_stat(text, &back, &attrs), 0);
        EXPECT_EQ(back.st_size, c.size);
        EXPECT_EQ(back.st_mtime, c.mtime);
        // 0xFFF is 07777: the permission bits with setuid, setgid and sticky. The file type is not
        // in the text, and back started zeroed, so it stays without one.
        EXPECT_EQ(back.st_mode, c.mode & 0xFFF);
        EXPECT_EQ(back.st_uid, c.uid);
        EXPECT_EQ(back.st_gid, c.gid);
        EXPECT_EQ(attrs, c.attrs);
    }
}

// Seven digits and the terminator fill the eight bytes exactly; the other fields are dropped and
// the text still ends properly.
TEST(StatText, CutToTheBuffer) {
    struct stat st {};
    st.st_size = 1234567;
    char text[8];
    qv_stat_to_text(&st, text, sizeof text, 32);
    EXPECT_STREQ(text, "1234567");
}

// Six fields are required, with any run of blanks between them, and the attributes may carry a
// fraction. The limits follow the target types: 9223372036854775808 is one more than the largest
// size, 4294967296 one more than the largest owner, and a time of 18446744073709551615 is the
// unsigned form of -1.
TEST(StatText, Parsing) {
    struct Case {
        const char* text;
        bool ok;
        off_t size;
        time_t mtime;
        mode_t mode;
        long attrs;
    } cases[] = {
        {"5 7 420 0 0 16", true, 5, 7, 0644, 16},
        {"1234 600 438 0 0 32.000000", true, 1234, 600, 0666, 32},
        {"1 2 3  4 5 6", true, 1, 2, 3, 6},
        {"1 2 65535 0 0 0", true, 1, 2, 07777, 0},  // type bits never come from a peer
        {"1 18446744073709551615 0 0 0 0", true, 1, -1, 0, 0},
        {"", false, 0, 0, 0, 0},
        {"1 2 3 4 5", false, 0, 0, 0, 0},
        {"1 2 3 4 5 x", false, 0, 0, 0, 0},
        {"a 2 3 4 5 6", false, 0, 0, 0, 0},
        {"-1 2 3 4 5 6", false, 0, 0, 0, 0},
        {"1 2 3 4294967296 5 6", false, 0, 0, 0, 0},
        {"99999999999999999999 2 3 4 5 6", false, 0, 0, 0, 0},
        {"9223372036854775808 2 3 4 5 6", false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        struct stat st {};
        // The file type and link count are set beforehand to show that parsing fills in only what
        // the text carries and keeps the rest.
        st.st_mode = S_IFREG;
        st.st_nlink = 3;
        long attrs = 99;
        int rc = qv_text_to_stat(c.text, &st, &attrs);
        if (!c.ok) {
            EXPECT_EQ(rc, -1);
            // A failure changes nothing, even when it comes late: "1 2 3 4 5 x" has a good size in
            // front, yet st_size is still 0.
            EXPECT_EQ(st.st_size, 0);
            EXPECT_EQ(attrs, 99);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(st.st_size, c.size);
        EXPECT_EQ(st.st_mtime, c.mtime);
        EXPECT_EQ(st.st_mode, S_IFREG | c.mode);
        EXPECT_EQ(st.st_nlink, 3u);
        EXPECT_EQ(attrs, c.attrs);
    }
}

TEST_F(FileIo, RangesPastFourGiBInASparseFile) {
    std::string p = path("sparse");
    Fd fd(open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.fd, 0);
    // The second offset makes the write cross the 4 GiB line, the third starts on it and the last
    // lies well beyond. The gaps are never written, so the file takes little disk space.
    const int64_t offsets[] = {0, 4 * kGiB - 3, 4 * kGiB, 5 * kGiB + 12345};
    for (int64_t off : offsets) {
        SCOPED_TRACE(off);
        std::string data = pattern_bytes(100000, static_cast<unsigned>(off));
        ASSERT_EQ(qv_write_at(data.data(), off, static_cast<long>(data.size()), fd.fd), 100000);
        unsigned char* buf = nullptr;
        int eof = 0;
        ASSERT_EQ(qv_read_at(&buf, off, 100000, fd.fd, &eof), 100000);
        CBuf own(buf);
        EXPECT_EQ(memcmp(buf, data.data(), data.size()), 0);
        // Each read here ends exactly at the current end of the file. That is not reported as eof;
        // only a read that wants more than there is sets it.
        EXPECT_EQ(eof, 0);
    }
    // An explicit offset leaves the position alone; -1 writes there.
    EXPECT_EQ(qv_fd_tell(fd.fd), 0);
    ASSERT_EQ(qv_write_at("head", -1, 4, fd.fd), 4);
    EXPECT_EQ(qv_fd_tell(fd.fd), 4);

    // The ranged read opens the file once and keeps it open.
    int rfd = 0;
    unsigned char* buf = nullptr;
    ASSERT_EQ(qv_read_file_range(p.c_str(), &rfd, 4 * kGiB, 10, &buf), 10);
    CBuf own(buf);
    EXPECT_GT(rfd, 0);
    // The write at 4 GiB came after the one that crosses the line and replaced its bytes there, so
    // the pattern made for 4 GiB is the one to expect.
    std::string expect = pattern_bytes(100000, static_cast<unsigned>(4 * kGiB)).substr(0, 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), expect);
    unsigned char* tail = nullptr;
    EXPECT_EQ(qv_read_file_range(p.c_str(), &rfd, 6 * kGiB, 10, &tail), -1);
    // A failed read may leave a buffer behind, so it is freed either way; free accepts null.
    free(tail);
    EXPECT_GT(rfd, 0) << "a descriptor from an earlier call stays open";
    close(rfd);
    // Back to 0 after the close, or the next call would take the old number for an open
    // descriptor.
    rfd = 0;
    tail = nullptr;
    EXPECT_EQ(qv_read_file_range(p.c_str(), &rfd, 6 * kGiB, 10, &tail), -1);
    free(tail);
    EXPECT_EQ(rfd, 0) << "a failed read closes the descriptor it opened";

    // A whole-file read of a file beyond the limit fails instead of
    // returning a wrapped-around size; a bounded read far out still works.
    unsigned char* whole = nullptr;
    EXPECT_EQ(qv_read_file(p.c_str(), &whole, -1, 0), -1);
    EXPECT_EQ(whole, nullptr);
    // whole must still be null here: a pointer that is not null would be used as the caller's own
    // buffer.
    ASSERT_EQ(qv_read_file(p.c_str(), &whole, 10, 4 * kGiB), 10);
    CBuf wown(whole);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(whole), 10), expect);
}

TEST_F(FileIo, ReadAtEndOfFile) {
    std::string p = make("thousand", pattern_bytes(1000));
    Fd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char* buf = nullptr;
    int eof = 0;
    // 950 + 100 passes the end at 1000. The call fails as a whole instead of returning the 50
    // bytes that are there, and eof tells this apart from other errors.
    EXPECT_EQ(qv_read_at(&buf, 950, 100, fd.fd, &eof), -1);
    free(buf);
    EXPECT_EQ(eof, 1);
    buf = nullptr;
    eof = 0;
    EXPECT_EQ(qv_read_at(&buf, 900, 100, fd.fd, &eof), 100);
    free(buf);
    EXPECT_EQ(eof, 0);
}

TEST_F(FileIo, ReadFileCases) {
    std::string data = pattern_bytes(1000);
    std::string full = make("full", data);
    std::string empty = make("empty", "");
    struct Case {
        const char* name;
        std::string path;
        // -1 reads the whole file. Any other value is the exact count wanted, not an upper bound:
        // 10 bytes from 995 fail because only 5 are left.
        int64_t max;
        int64_t offset;
        int64_t result;
    } cases[] = {
        {"whole file", full, -1, 0, 1000},
        {"maximum 10", full, 10, 0, 10},
        {"maximum at an offset", full, 10, 990, 10},
        {"past the end", full, 10, 995, -1},
        {"empty file", empty, -1, 0, 0},
        {"missing file", path("missing"), -1, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char* buf = nullptr;
        EXPECT_EQ(qv_read_file(c.path.c_str(), &buf, c.max, c.offset), c.result);
        CBuf own(buf);
        // An empty file is a success with 0 bytes, but like a failure it gives no buffer.
        if (c.result <= 0) {
            EXPECT_EQ(buf, nullptr);
            continue;
        }
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), c.result), data.substr(c.offset, c.result));
        // Two zero bytes always follow the data.
        EXPECT_EQ(buf[c.result], 0);
        EXPECT_EQ(buf[c.result + 1], 0);
    }
    // A caller's buffer is used and zeroed behind the data.
    std::vector<unsigned char> mine(12, 0xAA);
    unsigned char* p = mine.data();
    ASSERT_EQ(qv_read_file(full.c_str(), &p, 10, 0), 10);
    EXPECT_EQ(p, mine.data());
    EXPECT_EQ(mine[10], 0);
    EXPECT_EQ(mine[11], 0);
}

TEST_F(FileIo, PiecesFollowTheConfiguredSize) {
    // A sequenced-packet socket keeps the size of every write, so the
    // pieces can be seen from the other end.
    QvScopedEnv piece("QV_MAX_READ", "4096");
    // The new piece size takes effect only at a restart, so this has to follow the change of the
    // environment.
    qv_test_restart();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    Fd a(sv[0]), b(sv[1]);
    int sz = 1 << 20;
    // Everything is sent before anything is received, all on one thread, so the sockets must hold
    // it; with too little room the write would block for ever.
    setsockopt(a.fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    setsockopt(b.fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    std::string data = pattern_bytes(10000);
    ASSERT_EQ(qv_write_at(data.data(), -1, 10000, a.fd), 10000);
    std::vector<ssize_t> sizes;
    // Larger than any piece sent, since a sequenced-packet receive cuts a record that does not fit
    // and loses the rest.
    char rec[8192];
    for (int i = 0; i < 3; i++) sizes.push_back(recv(b.fd, rec, sizeof rec, 0));
    EXPECT_EQ(sizes, (std::vector<ssize_t>{4096, 4096, 1808}));

    // Reads continue after short pieces, but not forever.
    struct Case {
        const char* name;
        std::vector<size_t> records;
        // The sum of the records, so only a read that goes on after short pieces can reach it. Ten
        // short pieces in a row are allowed, and the eleventh makes the call fail although its
        // data is there.
        long want;
        long result;
    } cases[] = {
        {"short pieces add up", {100, 4096, 50, 4096}, 8342, 8342},
        {"ten short pieces in a row", std::vector<size_t>(10, 10), 100, 100},
        {"eleven short pieces in a row", std::vector<size_t>(12, 10), 120, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One send per record: a receive never joins two records, so each read in qv_read_at gets
        // one short piece however much it asks for.
        for (size_t r : c.records) ASSERT_EQ(send(a.fd, data.data(), r, 0), static_cast<ssize_t>(r));
        unsigned char* buf = nullptr;
        int eof = 0;
        EXPECT_EQ(qv_read_at(&buf, -1, c.want, b.fd, &eof), c.result);
        free(buf);
        // Drain what a failed read left behind.
        while (recv(b.fd, rec, sizeof rec, MSG_DONTWAIT) > 0) {}
    }
}

TEST_F(FileIo, LengthPrefixedRecords) {
    std::string p = path("records");
    Fd fd(open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(qv_fd_write_u32(fd.fd, 0x01020304), 4);
    // The result counts the four bytes of the length as well, so "hello" gives 9 and an empty
    // record 4.
    ASSERT_EQ(qv_fd_write_lenbuf(fd.fd, "hello", 5), 9);
    ASSERT_EQ(qv_fd_write_lenbuf(fd.fd, nullptr, 0), 4);
    ASSERT_EQ(qv_fd_write_u32(fd.fd, QV_MAX_LENBUF + 1), 4);  // a length no reader accepts
    ASSERT_EQ(qv_fd_write_u32(fd.fd, 100), 4);                // a record cut short
    ASSERT_EQ(qv_write_at("abc", -1, 3, fd.fd), 3);
    ASSERT_EQ(qv_fd_rewind(fd.fd), 0);

    int eof = 0;
    uint32_t v = 0;
    // Returns 0 on success and not the byte count, unlike qv_fd_read_lenbuf below.
    ASSERT_EQ(qv_fd_read_u32(fd.fd, &v, &eof), 0);
    EXPECT_EQ(v, 0x01020304u);
    unsigned char* buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(qv_fd_read_lenbuf(fd.fd, &buf, &len, &eof), 9);
    CBuf own(buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "hello");
    ASSERT_EQ(qv_fd_read_lenbuf(fd.fd, &buf, &len, &eof), 4);
    EXPECT_EQ(buf, nullptr);
    // The refused length has been read by now, so the next call starts at the length of 100. Only
    // three bytes follow that one, so it fails as well.
    EXPECT_EQ(qv_fd_read_lenbuf(fd.fd, &buf, &len, &eof), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(qv_fd_read_lenbuf(fd.fd, &buf, &len, &eof), -1);
    EXPECT_EQ(buf, nullptr);
    // A record cut short is an error and not the end of the file; eof is set only by the next
    // read, which finds no length at all.
    EXPECT_EQ(eof, 0);
    EXPECT_EQ(qv_fd_read_u32(fd.fd, &v, &eof), -1);
    EXPECT_EQ(eof, 1);
}

TEST_F(FileIo, HandlesOpenAndClose) {
    std::string ro = make("readonly", "data");
    ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
    qv_file f{};
    // The name is a heap copy because the handle takes it over: qv_file_close sets it back to
    // null.
    f.fname = strdup(ro.c_str());
    ASSERT_EQ(qv_file_open_rw(&f), 0);
    EXPECT_TRUE(qv_file_check_signature(&f));
    EXPECT_EQ(f.st.st_size, 4);
    EXPECT_EQ(qv_file_open_rw(&f), 0) << "an open handle stays as it is";
    ASSERT_EQ(qv_write_at("DA", 0, 2, f.fd), 2);
    qv_file_close(&f);
    EXPECT_EQ(f.fd, -1);
    EXPECT_EQ(f.fname, nullptr);
    EXPECT_EQ(qv_test_read_file(ro), "DAta");
    struct stat st;
    ASSERT_EQ(stat(ro.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR) << "the read-only mark is cleared";

    qv_file missing{};
    // The directory does not exist, so the open fails and its errno is kept in the handle. Closing
    // is still needed afterwards, as the handle holds the name.
    missing.fname = strdup(path("nowhere/file").c_str());
    EXPECT_EQ(qv_file_open_read(&missing), -1);
    EXPECT_EQ(missing.error, ENOENT);
    qv_file_close(&missing);

    // A zeroed record that was never opened has no signature. Without that check the close would
    // act on whatever descriptor the number happened to name.
    qv_file stray{};
    stray.fd = 12345;
    qv_file_close(&stray);
    EXPECT_EQ(stray.fd, 12345) << "a record without the signature is left alone";
}

TEST_F(FileIo, CopyReplacesTheTargetWhole) {
    std::string data = pattern_bytes(300000);
    std::string src = make("src", data);
    ASSERT_EQ(chmod(src.c_str(), 0640), 0);
    std::string dst = make("dst", "old content");
    std::string link = path("dst-link");
    // The hard link is a second name for the old file's data. If the copy wrote into the existing
    // file, the link would show the new bytes as well.
    ASSERT_EQ(link.size() > 0 && ::link(dst.c_str(), link.c_str()), 0);

    ASSERT_EQ(qv_copy_file(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(qv_test_read_file(dst), data);
    EXPECT_EQ(qv_test_read_file(link), "old content") << "the old file is replaced, not rewritten";
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    // The permissions come from the source, not from the file that was replaced.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A failed copy leaves the target as it was and no stray file behind.
    EXPECT_EQ(qv_copy_file(path("missing").c_str(), dst.c_str()), -1);
    EXPECT_EQ(qv_test_read_file(dst), data);
    EXPECT_EQ(qv_copy_file(src.c_str(), (src + "/x").c_str()), -1) << "a file stands where a directory should";
}

TEST_F(FileIo, CopyDescriptorRanges) {
    std::string data = pattern_bytes(200000);
    std::string src = make("range-src", data);
    struct Case {
        const char* name;
        int64_t src_off;
        // 0 and -1 both copy up to the end of the source. A count that reaches too far is cut
        // there without an error, unlike qv_read_at: 100 bytes from 199990 copy the last 10.
        int64_t count;
        // Starting past the beginning of an empty target leaves a gap that reads as zeros, which
        // is why the third case expects ten of them in front.
        int64_t dst_off;
        std::string expect;
    } cases[] = {
        {"whole file", 0, 0, 0, data},
        {"middle part", 1000, 70000, 0, data.substr(1000, 70000)},
        {"to the end from an offset", 150000, -1, 10, std::string(10, '\0') + data.substr(150000)},
        {"count beyond the end", 199990, 100, 0, data.substr(199990)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
        std::string out = path(std::string("range-") + c.name);
        Fd o(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // The last argument chooses a plain copy with 0; with 1, as used further down, the source
        // is uncompressed on the way.
        ASSERT_EQ(qv_copy_fd_range(in.fd, c.src_off, c.count, o.fd, c.dst_off, 0), 0);
        EXPECT_EQ(qv_test_read_file(out), c.expect);
    }

    // Each piece a zlib stream of its own.
    unsigned char* z = nullptr;
    unsigned long zlen = 0;
    std::string text(5000, 'z');
    ASSERT_EQ(qv_compress(text.data(), text.size(), &z, &zlen, 6), 0);
    CBuf zown(z);
    std::string zfile = make("compressed", std::string(reinterpret_cast<char*>(z), zlen));
    Fd in(open(zfile.c_str(), O_RDONLY | O_CLOEXEC));
    std::string out = path("uncompressed");
    Fd o(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_EQ(qv_copy_fd_range(in.fd, 0, 0, o.fd, 0, 1), 0);
    EXPECT_EQ(qv_test_read_file(out), text);
    Fd again(open(src.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(qv_copy_fd_range(again.fd, 0, 100, o.fd, 0, 1), -1) << "not a zlib stream";
}

}  // namespace
