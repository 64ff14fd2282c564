// File-list and digest-list bodies: what the sender packs, what a receiver
// gets back, and that every malformed body from a peer is refused whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/qv_cbuf.h"
#include "core/qv_digest.h"
#include "core/qv_files.h"
#include "core/qv_util.h"
#include "sync/sync_peer.h"
#include "transport/qv_syncbody.h"

namespace {

struct CbufDel {
    void operator()(qv_cbuf* b) const { qv_cbuf_destroy(&b); }
};

struct Unpacked {
    qv_row** rows = nullptr;
    uint32_t maxf = 0, n = 0;
    ~Unpacked() { qv_rows_free(rows, (int)maxf); }
};

const char* kStat = "10 1700000000 420 0 0 128";

// One file-list entry with every field chosen by the test.
Body& entry(Body& b, uint32_t fid, const char* name, const char* stat = kStat, uint32_t kind = 2, uint32_t acllen = 0,
            const char* acl = nullptr, const char* old = "") {
    b.u32(fid).text(name).text(old).text("").text(stat).u32(kind).u32(acllen);
    if (acl) b.bytes(acl, acllen);
    return b.u32(1);
}

// A long list, read on every core: its counts, then `good` entries, fid i
// named "/f<i>".
Body& many(Body& b, uint32_t maxf, uint32_t n, uint32_t good) {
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
    Batch batch;
    batch.add(file);
    batch.add(dir + "/skipped.txt", 1, true);
    batch.add(renamed, 5120, false, "/old/name.txt");
    batch.add(dir + "/vanished.txt", 2048);
    batch.add(sub);

    qv_cbuf* raw = nullptr;
    ASSERT_EQ(qv_pack_file_list(&raw, batch.data(), batch.count()), 0);
    std::unique_ptr<qv_cbuf, CbufDel> buf(raw);
    qv_pmsg hdr;
    qv_pmsg_ntoh(buf->data, &hdr);
    EXPECT_EQ(hdr.total_len, (uint32_t)buf->used);
    EXPECT_EQ(hdr.data_len, (uint32_t)buf->used - QV_PMSG_HDR_SIZE);
    EXPECT_EQ(batch.rows[0]->st.st_size, 10);

    Unpacked u;
    ASSERT_EQ(qv_unpack_file_list(buf->data + QV_PMSG_HDR_SIZE, buf->used - QV_PMSG_HDR_SIZE, &u.rows, &u.maxf, &u.n),
              0);
    EXPECT_EQ(u.maxf, 5u);
    EXPECT_EQ(u.n, 4u);
    ASSERT_NE(u.rows[0], nullptr);
    EXPECT_EQ(u.rows[1], nullptr);
    ASSERT_NE(u.rows[2], nullptr);
    ASSERT_NE(u.rows[3], nullptr);
    ASSERT_NE(u.rows[4], nullptr);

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
    EXPECT_EQ(u.rows[3]->ftype, (uint32_t)QV_KIND_DIR);
    EXPECT_EQ(u.rows[3]->iotype, 2048u);
    EXPECT_EQ(u.rows[4]->ftype, (uint32_t)QV_KIND_DIR);
}

TEST(FileListBody, FailedEntryMarksItsRow) {
    Batch batch;
    batch.add(qv_test_make_dir("flfail") + "/not-there");
    qv_cbuf* raw = nullptr;
    EXPECT_EQ(qv_pack_file_list(&raw, batch.data(), batch.count()), -1);
    qv_cbuf_destroy(&raw);
    EXPECT_EQ(batch.rows[0]->status, 1);
    EXPECT_EQ(batch.rows[0]->numfailures, 1);
}

TEST(FileListBody, LongAclIsDroppedButTheEntryKept) {
    std::string acl(QV_SYNC_MAX_RECV_ACL, 'A');
    Body b;
    b.u32(1).u32(1);
    entry(b, 0, "/x", kStat, 2, (uint32_t)acl.size(), acl.c_str());
    Unpacked u;
    ASSERT_EQ(qv_unpack_file_list(b.b.data(), b.b.size(), &u.rows, &u.maxf, &u.n), 0);
    EXPECT_EQ(u.rows[0]->acl, nullptr);
    EXPECT_EQ(u.rows[0]->iotype, 1u);
}

TEST(FileListBody, MalformedBodiesAreRefusedWhole) {
    struct Case {
        const char* name;
        std::function<void(Body&)> build;
    };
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
        EXPECT_EQ(u.rows, nullptr) << c.name;
    }

    // Every cut of a good body ends inside a field.
    Body good;
    entry(entry(good.u32(3).u32(2), 0, "/a", kStat, 2, 4, "O:S"), 2, "/b");
    for (size_t len = 0; len < good.b.size(); len++) {
        Unpacked u;
        EXPECT_EQ(qv_unpack_file_list(good.b.data(), len, &u.rows, &u.maxf, &u.n), -1) << "cut at " << len;
    }
    Unpacked whole;
    ASSERT_EQ(qv_unpack_file_list(good.b.data(), good.b.size(), &whole.rows, &whole.maxf, &whole.n), 0);
    EXPECT_STREQ(whole.rows[0]->acl, "O:S");

    // A good long list lands whole, each entry in its slot.
    Body longer;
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
    const uint32_t fids[] = {2, 1, 0};
    qv_cbuf* raw = nullptr;
    ASSERT_EQ(qv_pack_md5_list(&raw, fids, 3, batch.data(), batch.count()), 0);
    std::unique_ptr<qv_cbuf, CbufDel> buf(raw);

    Batch theirs;
    for (int i = 0; i < 3; i++) theirs.add("x");
    uint32_t count = 0;
    ASSERT_EQ(qv_unpack_md5_list(buf->data + QV_PMSG_HDR_SIZE, buf->used - QV_PMSG_HDR_SIZE, &count, 3, theirs.data()),
              0);
    EXPECT_EQ(count, 3u);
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
    const char* texts[] = {nullptr, a};
    ASSERT_EQ(qv_pack_md5_texts(&raw_texts, fids, texts, 2), 0);
    std::unique_ptr<qv_cbuf, CbufDel> buf_texts(raw_texts);
    free(a);
    ASSERT_EQ(buf_texts->used, buf->used);
    EXPECT_EQ(memcmp(buf_texts->data, buf->data, buf->used), 0);
}

TEST(Md5ListBody, MalformedBodiesAreRefused) {
    const std::string md5(32, 'a');
    struct Case {
        const char* name;
        std::function<void(Body&)> build;
    };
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
        entry(b.u32(c.maxf).u32(1), 0, "/a");
        Unpacked u;
        EXPECT_EQ(qv_unpack_file_list(b.b.data(), b.b.size(), &u.rows, &u.maxf, &u.n, qv_sync_slot_limit(c.rowsize)),
                  c.rc)
            << c.name;
        EXPECT_EQ(u.rows != nullptr, c.rc == 0) << c.name;
    }
}

}  // namespace
