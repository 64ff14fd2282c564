// File-list and digest-list bodies: what the sender packs, what a receiver
// gets back, and that every malformed body from a peer is refused whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>

#include "core/qv_cbuf.h"
#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_files.h"
#include "core/qv_posixmeta.h"
#include "core/qv_util.h"
#include "sync/sync_peer.h"
#include "transport/qv_syncbody.h"

namespace {

// Lets a unique_ptr release a packed buffer through qv_cbuf_destroy, which takes the address of
// the pointer.
struct CbufDel {
    void operator()(qv_cbuf* b) const { qv_cbuf_destroy(&b); }
};

// Owns what qv_unpack_file_list hands out. The rows are freed by maxf, the number of slots, and
// not by n, because the listed entries may lie anywhere among the slots.
struct Unpacked {
    qv_row** rows = nullptr;
    uint32_t maxf = 0, n = 0;
    ~Unpacked() { qv_rows_free(rows, (int)maxf); }
};

// The first number comes back as st_size, which is why the tests below expect a size of 10.
const char* kStat = "10 1700000000 420 0 0 128";

// One file-list entry with every field chosen by the test.
Body& entry(Body& b, uint32_t fid, const char* name, const char* stat = kStat, uint32_t kind = 2, uint32_t acllen = 0,
            const char* acl = nullptr, const char* old = "") {
    // The order on the wire is fid, name, old name, aux text, stat text, kind, ACL length, ACL
    // bytes, I/O type. The I/O type is fixed at 1 here, so a test that needs another one writes
    // its entry by hand. An ACL length given without an ACL would promise bytes that do not
    // follow.
    b.u32(fid).text(name).text(old).text("").text(stat).u32(kind).u32(acllen);
    if (acl) b.bytes(acl, acllen);
    return b.u32(1);
}

// A long list, read on every core: its counts, then `good` entries, fid i
// named "/f<i>".
Body& many(Body& b, uint32_t maxf, uint32_t n, uint32_t good) {
    // n and `good` are separate so that a caller can promise more entries than are written and
    // then append the broken one itself: many(b, 3000, 3000, 2999) leaves room for exactly one
    // more, the last.
    b.u32(maxf).u32(n);
    for (uint32_t i = 0; i < good; i++) entry(b, i, ("/f" + std::to_string(i)).c_str());
    return b;
}

}  // namespace

TEST(FileListBody, PacksListedRowsAndUnpacksThemBySlot) {
    std::string dir = qv_test_make_dir("flist");
    std::string file = dir + "/file.txt", renamed = dir + "/new.txt", sub = dir + "/sub";
    ASSERT_TRUE(qv_test_write_file(file, "0123456789"));
    ASSERT_TRUE(qv_test_write_file(renamed, "abc"));
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // The index in the batch is the fid. Slots 0 to 5 are the file, the skipped row, the rename,
    // the vanished delete, the directory and the delete beneath a file; with the skipped one left
    // out, six slots carry five entries.
    Batch batch;
    batch.add(file);
    batch.add(dir + "/skipped.txt", 1, true);
    batch.add(renamed, 5120, false, "/old/name.txt");
    batch.add(dir + "/vanished.txt", 2048);
    batch.add(sub);
    // A delete beneath a name that is a file now: gone just the same.
    batch.add(file + "/beneath.txt", 2048);

    qv_cbuf* raw = nullptr;
    ASSERT_EQ(qv_pack_file_list(&raw, batch.data(), batch.count()), 0);
    std::unique_ptr<qv_cbuf, CbufDel> buf(raw);
    qv_pmsg hdr;
    qv_pmsg_ntoh(buf->data, &hdr);
    // total_len counts the header and data_len does not. The unpacker below is given only the part
    // after the header.
    EXPECT_EQ(hdr.total_len, (uint32_t)buf->used);
    EXPECT_EQ(hdr.data_len, (uint32_t)buf->used - QV_PMSG_HDR_SIZE);
    // Packing also fills in the sender's own row: its stat now holds the ten bytes written above.
    EXPECT_EQ(batch.rows[0]->st.st_size, 10);

    Unpacked u;
    ASSERT_EQ(qv_unpack_file_list(buf->data + QV_PMSG_HDR_SIZE, buf->used - QV_PMSG_HDR_SIZE, &u.rows, &u.maxf, &u.n),
              0);
    EXPECT_EQ(u.maxf, 6u);
    EXPECT_EQ(u.n, 5u);
    ASSERT_NE(u.rows[0], nullptr);
    // The skipped row leaves its slot empty instead of moving the later entries down, so a fid
    // means the same file on both sides.
    EXPECT_EQ(u.rows[1], nullptr);
    ASSERT_NE(u.rows[2], nullptr);
    ASSERT_NE(u.rows[3], nullptr);
    ASSERT_NE(u.rows[4], nullptr);
    ASSERT_NE(u.rows[5], nullptr);

    EXPECT_STREQ(u.rows[0]->filename, file.c_str());
    EXPECT_EQ(u.rows[0]->ftype, (uint32_t)QV_KIND_FILE);
    EXPECT_EQ(reinterpret_cast<struct stat*>(u.rows[0]->payload1)->st_size, 10);
    EXPECT_STREQ(u.rows[2]->oldname, "/old/name.txt");
    EXPECT_EQ(u.rows[2]->iotype, 5120u);
    // Every row but the rename carries an empty old name, and every row an
    // empty aux text: present, never absent.
    for (int i : {0, 3, 4}) {
        ASSERT_NE(u.rows[i]->oldname, nullptr) << i;
        EXPECT_STREQ(u.rows[i]->oldname, "") << i;
    }
    for (int i : {0, 2, 3, 4}) {
        ASSERT_NE(u.rows[i]->auxtext, nullptr) << i;
        EXPECT_STREQ(u.rows[i]->auxtext, "") << i;
    }
    // A delete of a vanished file describes the base directory.
    for (int i : {3, 5}) {
        EXPECT_EQ(u.rows[i]->ftype, (uint32_t)QV_KIND_DIR) << i;
        EXPECT_EQ(u.rows[i]->iotype, 2048u) << i;
    }
    EXPECT_EQ(u.rows[4]->ftype, (uint32_t)QV_KIND_DIR);
}

TEST(FileListBody, FailedEntryMarksItsRow) {
    Batch batch;
    batch.add(qv_test_make_dir("flfail") + "/not-there");
    qv_cbuf* raw = nullptr;
    // A missing file is an error for this row, unlike the deletes in the test before, where the
    // file is expected to be gone. The failure shows both in the return value and in the row.
    EXPECT_EQ(qv_pack_file_list(&raw, batch.data(), batch.count()), -1);
    qv_cbuf_destroy(&raw);
    EXPECT_EQ(batch.rows[0]->status, 1);
    EXPECT_EQ(batch.rows[0]->numfailures, 1);
}

TEST(FileListBody, LongAclIsDroppedButTheEntryKept) {
    // The length equals the limit exactly, so the limit itself is already too long to keep.
    std::string acl(QV_SYNC_MAX_RECV_ACL, 'A');
    Body b;
    b.u32(1).u32(1);
    entry(b, 0, "/x", kStat, 2, (uint32_t)acl.size(), acl.c_str());
    Unpacked u;
    ASSERT_EQ(qv_unpack_file_list(b.b.data(), b.b.size(), &u.rows, &u.maxf, &u.n), 0);
    EXPECT_EQ(u.rows[0]->acl, nullptr);
    // The I/O type follows the ACL bytes, so reading 1 here shows that the reader stepped over the
    // dropped ACL and did not lose its place.
    EXPECT_EQ(u.rows[0]->iotype, 1u);
}

TEST(FileListBody, MalformedBodiesAreRefusedWhole) {
    struct Case {
        const char* name;
        std::function<void(Body&)> build;
    };
    // Each body breaks one rule of the format in the counts, the fids, the texts or the kind.
    // Nested entry calls append from the inside out, so "/a" comes before "/b". The long lists put
    // the fault into the last of 3000 entries, so one bad entry at the end must undo 2999 good
    // ones, and a repeated fid must be noticed however far apart its two uses are.
    const Case cases[] = {
        {"maxf 0", [](Body& b) { entry(b.u32(0).u32(1), 0, "/a"); }},
        {"n 0", [](Body& b) { b.u32(1).u32(0); }},
        {"n above maxf", [](Body& b) { entry(entry(b.u32(1).u32(2), 0, "/a"), 0, "/b"); }},
        {"maxf above the limit", [](Body& b) { entry(b.u32(QV_SYNC_MAX_FILES + 1).u32(1), 0, "/a"); }},
        {"n beyond the body", [](Body& b) { entry(b.u32(100000).u32(100000), 0, "/a"); }},
        {"fid at maxf", [](Body& b) { entry(b.u32(2).u32(1), 2, "/a"); }},
        {"fid listed twice", [](Body& b) { entry(entry(b.u32(2).u32(2), 1, "/a"), 1, "/b"); }},
        {"empty name", [](Body& b) { entry(b.u32(1).u32(1), 0, ""); }},
        {"absent name", [](Body& b) { entry(b.u32(1).u32(1), 0, nullptr); }},
        {"unknown kind", [](Body& b) { entry(b.u32(1).u32(1), 0, "/a", kStat, 7); }},
        {"stat text not numbers", [](Body& b) { entry(b.u32(1).u32(1), 0, "/a", "x y z"); }},
        {"absent stat text", [](Body& b) { entry(b.u32(1).u32(1), 0, "/a", nullptr); }},
        {"ACL past the end",
         [](Body& b) { b.u32(1).u32(1).u32(0).text("/a").text("").text("").text(kStat).u32(2).u32(500); }},
        {"name past the end", [](Body& b) { b.u32(1).u32(1).u32(0).u32(0x300000).bytes("abc", 3); }},
        {"name at the string limit", [](Body& b) { b.u32(1).u32(1).u32(0).u32(QV_MAX_NET_BUF_STR).bytes("abc", 3); }},
        {"second entry broken", [](Body& b) { entry(b.u32(2).u32(2), 0, "/a").u32(1).text(""); }},
        {"long list, fid listed twice far in", [](Body& b) { entry(many(b, 3000, 3000, 2999), 7, "/again"); }},
        {"long list, fid at maxf far in", [](Body& b) { entry(many(b, 3000, 3000, 2999), 3000, "/x"); }},
        {"long list, unknown kind far in", [](Body& b) { entry(many(b, 3000, 3000, 2999), 2999, "/x", kStat, 7); }},
        {"long list, last name past the end",
         [](Body& b) { many(b, 3000, 3000, 2999).u32(2999).u32(0x300000).bytes("abc", 3); }},
        {"long list, one entry short", [](Body& b) { many(b, 3000, 3000, 2999); }},
    };
    for (const Case& c : cases) {
        Body b;
        c.build(b);
        Unpacked u;
        EXPECT_EQ(qv_unpack_file_list(b.b.data(), b.b.size(), &u.rows, &u.maxf, &u.n), -1) << c.name;
        // Besides the return value, the caller must be left without a row array, even where
        // earlier entries of the body were good.
        EXPECT_EQ(u.rows, nullptr) << c.name;
    }

    // Every cut of a good body ends inside a field.
    Body good;
    // Three slots with entries at 0 and 2. The ACL length of 4 covers "O:S" and its terminating
    // zero.
    entry(entry(good.u32(3).u32(2), 0, "/a", kStat, 2, 4, "O:S"), 2, "/b");
    for (size_t len = 0; len < good.b.size(); len++) {
        Unpacked u;
        EXPECT_EQ(qv_unpack_file_list(good.b.data(), len, &u.rows, &u.maxf, &u.n), -1) << "cut at " << len;
    }
    Unpacked whole;
    // The uncut body must be accepted; without this check, a reader that refused everything would
    // pass the loop above.
    ASSERT_EQ(qv_unpack_file_list(good.b.data(), good.b.size(), &whole.rows, &whole.maxf, &whole.n), 0);
    EXPECT_STREQ(whole.rows[0]->acl, "O:S");

    // A good long list lands whole, each entry in its slot.
    Body longer;
    // 3000 entries in 4000 slots: fids 0 to 2999 are filled, and 3000 to 3999 must stay null.
    many(longer, 4000, 3000, 3000);
    Unpacked all;
    ASSERT_EQ(qv_unpack_file_list(longer.b.data(), longer.b.size(), &all.rows, &all.maxf, &all.n), 0);
    EXPECT_EQ(all.maxf, 4000u);
    EXPECT_EQ(all.n, 3000u);
    for (uint32_t i = 0; i < all.maxf; i++) {
        if (i >= 3000) {
            EXPECT_EQ(all.rows[i], nullptr) << i;
            continue;
        }
        ASSERT_NE(all.rows[i], nullptr) << i;
        EXPECT_EQ(std::string(all.rows[i]->filename), "/f" + std::to_string(i)) << i;
        EXPECT_EQ(reinterpret_cast<struct stat*>(all.rows[i]->payload1)->st_size, 10) << i;
    }
}

TEST(Md5ListBody, DigestsTravelInCandidateOrder) {
    std::string dir = qv_test_make_dir("md5list");
    ASSERT_TRUE(qv_test_write_file(dir + "/a", "alpha"));
    ASSERT_TRUE(qv_test_write_file(dir + "/b", "beta"));
    Batch batch;
    batch.add(dir + "/a");
    batch.add(dir + "/gone");
    batch.add(dir + "/b");
    // The list names its files in an order of its own, here backwards, and each digest must reach
    // the row of its fid: the first one sent, that of "beta", belongs in row 2.
    const uint32_t fids[] = {2, 1, 0};
    qv_cbuf* raw = nullptr;
    ASSERT_EQ(qv_pack_md5_list(&raw, fids, 3, batch.data(), batch.count()), 0);
    std::unique_ptr<qv_cbuf, CbufDel> buf(raw);

    Batch theirs;
    // The receiver's rows only provide the slots. Their names play no part, since a digest is
    // matched by fid alone.
    for (int i = 0; i < 3; i++) theirs.add("x");
    uint32_t count = 0;
    ASSERT_EQ(qv_unpack_md5_list(buf->data + QV_PMSG_HDR_SIZE, buf->used - QV_PMSG_HDR_SIZE, &count, 3, theirs.data()),
              0);
    EXPECT_EQ(count, 3u);
    // qv_md5_hex returns allocated text, which the test frees after the comparisons.
    char* a = qv_md5_hex("alpha");
    char* b = qv_md5_hex("beta");
    EXPECT_STREQ(theirs.rows[0]->hismd5, a);
    EXPECT_STREQ(theirs.rows[2]->hismd5, b);
    // No digest for a file that cannot be read: an empty text, never equal.
    EXPECT_STREQ(theirs.rows[1]->hismd5, "");
    free(a);
    free(b);
}

// Texts worked out beforehand travel exactly as the files' own digests do.
TEST(Md5ListBody, TextsWorkedOutBeforehandPackTheSameBody) {
    std::string dir = qv_test_make_dir("md5texts");
    ASSERT_TRUE(qv_test_write_file(dir + "/a", "alpha"));
    Batch batch;
    batch.add(dir + "/a");
    batch.add(dir + "/gone");
    const uint32_t fids[] = {1, 0};
    qv_cbuf *raw = nullptr, *raw_texts = nullptr;
    ASSERT_EQ(qv_pack_md5_list(&raw, fids, 2, batch.data(), batch.count()), 0);
    std::unique_ptr<qv_cbuf, CbufDel> buf(raw);
    char* a = qv_md5_hex("alpha");
    // The texts run parallel to fids, not to the batch: texts[0] belongs to fid 1, the missing
    // file, and texts[1] to fid 0. The null stands for a file without a digest and must pack like
    // the empty text of an unreadable one.
    const char* texts[] = {nullptr, a};
    ASSERT_EQ(qv_pack_md5_texts(&raw_texts, fids, texts, 2), 0);
    std::unique_ptr<qv_cbuf, CbufDel> buf_texts(raw_texts);
    // Freed before the bodies are compared, so the packed body must hold its own copy of the
    // digest.
    free(a);
    ASSERT_EQ(buf_texts->used, buf->used);
    EXPECT_EQ(memcmp(buf_texts->data, buf->data, buf->used), 0);
}

TEST(Md5ListBody, MalformedBodiesAreRefused) {
    // A digest text is 32 characters, so its length with the terminating zero is 33. That is the
    // length the last case below claims while only three bytes follow.
    const std::string md5(32, 'a');
    struct Case {
        const char* name;
        std::function<void(Body&)> build;
    };
    // The receiver has two slots and a row only in the first. Fid 0 is therefore usable, fid 1
    // lies within the limit but has no row, and fid 2 is out of range.
    const Case cases[] = {
        {"count above the files", [&](Body& b) { b.u32(3).u32(0).text("").u32(1).text("").u32(0).text(""); }},
        {"count beyond the body", [&](Body& b) { b.u32(2).u32(0).text(md5.c_str()); }},
        {"fid at the limit", [&](Body& b) { b.u32(1).u32(2).text(md5.c_str()); }},
        {"fid without a row", [&](Body& b) { b.u32(1).u32(1).text(md5.c_str()); }},
        {"fid twice", [&](Body& b) { b.u32(2).u32(0).text(md5.c_str()).u32(0).text(md5.c_str()); }},
        {"text longer than a digest", [&](Body& b) { b.u32(1).u32(0).text((md5 + "ab").c_str()); }},
        {"text past the end", [&](Body& b) { b.u32(1).u32(0).u32(33).bytes("abc", 3); }},
    };
    for (const Case& c : cases) {
        Body b;
        c.build(b);
        // Made anew for each case, so that a digest stored before one refusal cannot affect the
        // next case. Slot 1 is null, which leaves only the first row to free.
        std::vector<qv_row*> rows = {qv_row_new(0, 0, 0, "a", 0, 0, 1, nullptr, nullptr), nullptr};
        uint32_t count = 0;
        EXPECT_EQ(qv_unpack_md5_list(b.b.data(), b.b.size(), &count, 2, rows.data()), -1) << c.name;
        qv_row_free(rows[0]);
    }
}

namespace {

// A receiver takes as many slots as its own batch holds, at least the
// batches of senders whose batch is not warned about, never more: a short
// body cannot make it build a row array of a million slots.
TEST(FileListBody, SlotsAreBoundByTheReceiversBatch) {
    // rowsize is the receiver's own batch and maxf the slots the sender asks for. With a batch of
    // 256 the floor QV_SYNC_MIN_SLOTS decides, with 100000 the batch itself does, and with 1 << 30
    // the limit is capped at QV_SYNC_MAX_FILES.
    struct Case {
        const char* name;
        int rowsize;
        uint32_t maxf;
        int rc;
    } const cases[] = {
        {"the default batch", 256, 256, 0},
        {"a batch warned about, at the floor", 256, QV_SYNC_MIN_SLOTS, 0},
        {"past the floor", 256, QV_SYNC_MIN_SLOTS + 1, -1},
        {"a million slots for one entry", 256, 1u << 20, -1},
        {"a receiver configured for large batches", 100000, 100000, 0},
        {"past the receiver's own batch", 100000, 100001, -1},
        {"a batch larger than any", 1 << 30, QV_SYNC_MAX_FILES + 1, -1},
    };
    for (const Case& c : cases) {
        Body b;
        // Every body holds one good entry at fid 0, so the outcome depends on maxf alone.
        entry(b.u32(c.maxf).u32(1), 0, "/a");
        Unpacked u;
        EXPECT_EQ(qv_unpack_file_list(b.b.data(), b.b.size(), &u.rows, &u.maxf, &u.n, qv_sync_slot_limit(c.rowsize)),
                  c.rc)
            << c.name;
        // A row array exists exactly when the body was accepted.
        EXPECT_EQ(u.rows != nullptr, c.rc == 0) << c.name;
    }
}

// Between two POSIX hosts the section after the entries carries what the
// stat text leaves out; a Windows peer's list is never read past its
// entries.
TEST(FileListBody, PosixSectionTravelsToAPosixReceiverOnly) {
    std::string dir = qv_test_make_dir("posixlist");
    std::string file = dir + "/file", sub = dir + "/sub", link = dir + "/link", holes = dir + "/holes";
    ASSERT_TRUE(qv_test_write_file(file, "content"));
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(symlink("file", link.c_str()), 0);
    {
        int fd = open(holes.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // The file is 8 MiB long with a single byte written at 4 MiB, so unwritten ranges lie
        // before and after it and the packer can report it as sparse.
        ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
        ASSERT_EQ(pwrite(fd, "x", 1, 4 << 20), 1);
        close(fd);
    }
    // UTIME_OMIT leaves the access time alone. The modification time gets a fraction of a second
    // that is easy to recognise on the receiving side.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {1600000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
    // Not every file system takes user attributes, so the result is kept and the checks further
    // down expect the attribute only where it could be set. The value is four bytes without a
    // terminating zero.
    const bool xattrs = setxattr(file.c_str(), "user.colour", "blue", 4, 0) == 0;
    if (!xattrs) std::cerr << "[ SKIPPED  ] the attribute: the file system refuses user.*\n";
    Batch batch;
    for (const std::string& p : {file, sub, link, holes}) batch.add(p);
    // One look for each row, at the same index, because the packer takes both arrays side by side.
    std::vector<qv_entry_look> looks(4);
    for (int i = 0; i < 4; i++) qv_look_file_entry(batch.rows[i]->filename, false, &looks[(size_t)i], true);
    qv_cbuf* raw = nullptr;
    ASSERT_EQ(qv_pack_file_list_looked(&raw, batch.data(), batch.count(), looks.data()), 0);
    std::unique_ptr<qv_cbuf, CbufDel> buf(raw);
    // The sender keeps each row's record for its own halves.
    ASSERT_NE(batch.rows[3]->posix, nullptr);
    EXPECT_EQ(batch.rows[3]->posix->flags, (uint32_t)QV_PM_SPARSE);

    // The same bytes are read twice, and only the sender's OS type given to the unpacker differs.
    for (int os : {QV_OS_POSIX, QV_OS_WINDOWS}) {
        SCOPED_TRACE(os);
        Unpacked u;
        ASSERT_EQ(qv_unpack_file_list(buf->data + QV_PMSG_HDR_SIZE, buf->used - QV_PMSG_HDR_SIZE, &u.rows, &u.maxf,
                                      &u.n, QV_SYNC_MAX_FILES, os),
                  0);
        ASSERT_EQ(u.n, 4u);
        EXPECT_EQ(u.rows[2]->ftype, (uint32_t)QV_KIND_OTHER) << "a link is listed as itself";
        // The section is there, but from a Windows peer it must leave no trace in any row.
        if (os != QV_OS_POSIX) {
            for (int i = 0; i < 4; i++) EXPECT_EQ(u.rows[i]->posix, nullptr) << i;
            continue;
        }
        // Each entry has a record, even the plain directory whose flags are 0.
        for (int i = 0; i < 4; i++) ASSERT_NE(u.rows[i]->posix, nullptr) << i;
        EXPECT_EQ(u.rows[0]->posix->flags, xattrs ? (uint32_t)QV_PM_XATTRS : 0u);
        if (xattrs) {
            EXPECT_EQ(u.rows[0]->posix->xattrs,
                      (std::vector<std::pair<std::string, std::string>>{{"user.colour", "blue"}}));
        }
        const struct stat* his = reinterpret_cast<const struct stat*>(u.rows[0]->payload1);
        EXPECT_EQ(his->st_mtim.tv_sec, 1600000000);
        // The fraction arrives in the row's ordinary stat, so code that compares times needs no
        // look at the separate record.
        EXPECT_EQ(his->st_mtim.tv_nsec, 987654321);
        EXPECT_EQ(u.rows[1]->posix->flags, 0u);
        EXPECT_EQ(u.rows[2]->posix->flags, (uint32_t)QV_PM_SYMLINK);
        // The target is the link's own text, "file", and not the path it leads to.
        EXPECT_EQ(u.rows[2]->posix->target, "file");
        EXPECT_EQ(u.rows[3]->posix->flags, (uint32_t)QV_PM_SPARSE);
    }
}

TEST(FileListBody, MalformedPosixSectionsAreRefusedWhole) {
    // Entries: 0 a file, 1 a directory, 2 a link, 3 a delete, 4 a file.
    auto entries = [](Body& b) {
        b.u32(5).u32(5);
        entry(b, 0, "/file");
        entry(b, 1, "/dir", kStat, 1);
        entry(b, 2, "/link", kStat, 45067);
        // Written by hand because entry() fixes the I/O type at 1 and a delete needs 2048.
        b.u32(3).text("/gone").text("").text("").text(kStat).u32(2).u32(0).u32(2048);
        entry(b, 4, "/other");
        return b.u32(0x51565032u);
    };
    // The fixed head of a record is the fid, the flags and the nanoseconds, here 0. The return
    // type must be spelled out: without it the lambda would return a copy of the body, and
    // whatever is chained on would be written to that copy and lost.
    auto rec = [](Body& b, uint32_t fid, uint32_t flags) -> Body& { return b.u32(fid).u32(flags).u32(0); };
    struct Case {
        const char* name;
        std::function<void(Body&)> section;  // after the entries and the tag
        int rc;
    };
    // One character over the limit, as is the value below, so that these cases test the limit
    // itself.
    const std::string long_target(QV_PM_MAX_TARGET + 1, 'x');
    const std::string long_value(QV_PM_MAX_XATTR_VALUE + 1, 'v');
    // Three good records: a directory's default ACL, a link, a hard link
    // with an attribute.
    auto good_records = [&](Body& b) -> Body& {
        // The data for each flag follows the head. The last record sets two flags and shows their
        // order: first the fid it is linked to, 0, then the attribute count, the name, the value's
        // length and the value's bytes.
        rec(b, 1, QV_PM_ACL_DEFAULT).text("u::rwx,g::r-x,o::---");
        rec(b, 2, QV_PM_SYMLINK).text("file");
        return rec(b, 4, QV_PM_HARDLINK | QV_PM_XATTRS).u32(0).u32(1).text("user.a").u32(1).bytes("1", 1);
    };
    // Records come in rising fid order with no fid repeated, and each flag must suit the kind of
    // its entry. A hard link has to name an earlier entry that is a file in its own right, which
    // is why itself, a later file, a directory and a delete are all refused. The first case must
    // remain the good one, since the cuts at the end of the test reuse it.
    const Case cases[] = {
        {"good records", [&](Body& b) { good_records(b.u32(3)); }, 0},
        {"a record out of order", [&](Body& b) { rec(good_records(b.u32(4)), 0, 0); }, -1},
        {"no records", [&](Body& b) { b.u32(0); }, 0},
        {"a count beyond the body", [&](Body& b) { rec(b.u32(1000), 0, 0); }, -1},
        {"a fid not listed", [&](Body& b) { rec(b.u32(1), 5, 0); }, -1},
        {"a fid twice", [&](Body& b) { rec(rec(b.u32(2), 0, 0), 0, 0); }, -1},
        {"an unknown flag", [&](Body& b) { rec(b.u32(1), 0, 0x40); }, -1},
        {"nanoseconds of a whole second", [&](Body& b) { b.u32(1).u32(0).u32(0).u32(1000000000); }, -1},
        {"a link record for a file", [&](Body& b) { rec(b.u32(1), 0, QV_PM_SYMLINK).text("x"); }, -1},
        {"an empty target", [&](Body& b) { rec(b.u32(1), 2, QV_PM_SYMLINK).text(""); }, -1},
        {"a target holding a zero byte", [&](Body& b) { rec(b.u32(1), 2, QV_PM_SYMLINK).u32(4).bytes("a\0b\0", 4); },
         -1},
        {"a target too long", [&](Body& b) { rec(b.u32(1), 2, QV_PM_SYMLINK).text(long_target.c_str()); }, -1},
        {"a default ACL for a file", [&](Body& b) { rec(b.u32(1), 0, QV_PM_ACL_DEFAULT).text("u::rwx"); }, -1},
        {"holes in a directory", [&](Body& b) { rec(b.u32(1), 1, QV_PM_SPARSE); }, -1},
        {"a hard link to itself", [&](Body& b) { rec(b.u32(1), 0, QV_PM_HARDLINK).u32(0); }, -1},
        {"a hard link to a later file", [&](Body& b) { rec(b.u32(1), 0, QV_PM_HARDLINK).u32(4); }, -1},
        {"a hard link to a directory", [&](Body& b) { rec(b.u32(1), 4, QV_PM_HARDLINK).u32(1); }, -1},
        {"a hard link to a delete", [&](Body& b) { rec(b.u32(1), 4, QV_PM_HARDLINK).u32(3); }, -1},
        {"a hard link to a hard link",
         [&](Body& b) { rec(rec(b.u32(2), 3, QV_PM_HARDLINK).u32(0), 4, QV_PM_HARDLINK).u32(3); }, -1},
        {"no attributes under the attribute flag", [&](Body& b) { rec(b.u32(1), 0, QV_PM_XATTRS).u32(0); }, -1},
        {"an ACL as an attribute",
         [&](Body& b) { rec(b.u32(1), 0, QV_PM_XATTRS).u32(1).text("system.posix_acl_access").u32(1).bytes("x", 1); },
         -1},
        {"an attribute of no namespace",
         [&](Body& b) { rec(b.u32(1), 0, QV_PM_XATTRS).u32(1).text("colour").u32(1).bytes("x", 1); }, -1},
        {"an attribute twice",
         [&](Body& b) { rec(b.u32(1), 0, QV_PM_XATTRS).u32(2).text("user.a").u32(0).text("user.a").u32(0); }, -1},
        {"an attribute value too long",
         [&](Body& b) {
             // The length given is the true one and all the bytes follow, so the refusal can come
             // only from the limit on values and not from running past the end.
             rec(b.u32(1), 0, QV_PM_XATTRS)
                 .u32(1)
                 .text("user.a")
                 .u32((uint32_t)long_value.size())
                 .bytes(long_value.data(), long_value.size());
         },
         -1},
    };
    for (const Case& c : cases) {
        Body b;
        // Every case starts from the same good entries and tag, so only what its section adds can
        // cause a refusal.
        entries(b);
        c.section(b);
        for (int os : {QV_OS_POSIX, QV_OS_WINDOWS}) {
            Unpacked u;
            // A Windows peer's list is read as before: whatever follows its
            // entries is left alone.
            EXPECT_EQ(qv_unpack_file_list(b.b.data(), b.b.size(), &u.rows, &u.maxf, &u.n, QV_SYNC_MAX_FILES, os),
                      os == QV_OS_POSIX ? c.rc : 0)
                << c.name << " from OS type " << os;
        }
    }
    // Every cut of a good section ends inside a field; a list cut where
    // its entries end has no section, which is no fault.
    Body good;
    entries(good);
    cases[0].section(good);
    Body bare;
    entries(bare);
    // The four bytes taken off are the tag, which entries() writes last, so this is the length of
    // the list without any section.
    const size_t entries_end = bare.b.size() - 4;
    // Only the first length, with nothing after the entries, is accepted. One to three bytes more
    // cut the tag itself, and four leave a tag without its record count.
    for (size_t len = entries_end; len < good.b.size(); len++) {
        Unpacked u;
        EXPECT_EQ(qv_unpack_file_list(good.b.data(), len, &u.rows, &u.maxf, &u.n, QV_SYNC_MAX_FILES, QV_OS_POSIX),
                  len == entries_end ? 0 : -1)
            << "cut at " << len;
    }
}

}  // namespace
