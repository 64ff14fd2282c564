// Files on their way from a sender to the real receiver's disk: what the
// receiver stores and reports when the transfer is unusual or hostile.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_digest.h"
#include "review/hostile_peer.h"
#include "transport/qv_crypt.h"
#include "transport/qv_crypt_file.h"
#include "transport/qv_updates.h"

namespace {

using review::HostilePeer;

class Transfer : public ::testing::Test {
  protected:
    e2e::Site rsite{"rcv"};
    e2e::Site ssite{"snd"};
    std::string store, src;
    void SetUp() override {
        review::share_transport_password();
        store = rsite.base + "/store";
        src = ssite.base + "/src";
        e2e::make_dirs(store);
        e2e::make_dirs(src);
    }
};

// A sender that encrypts with a file key, a receiver without one: the
// receiver keeps the encrypted blocks as they came, all of them, so that
// the key's holder can decrypt the copy later.
TEST_F(Transfer, FileEncryptedDataIsStoredWholeWithoutAKey) {
    const std::string attrs = "strip='" + src + "'";
    rsite.configure(e2e::link_xml("L1", store, attrs));
    ssite.configure(e2e::link_xml("L1", store, attrs, e2e::kLinkPassword, "encrypt='1' fkey='file-key' fiv='file-iv'"));
    const std::string content = random_bytes(300000, 7);
    ASSERT_TRUE(qv_test_write_file(src + "/f", content));
    e2e::Receiver r(rsite);
    ASSERT_TRUE(r.start());
    QvRunResult run = e2e::send(ssite, r.port(), "L1", {"-n", src});
    EXPECT_EQ(run.status, 0) << ssite.log("qv_sender_L1_127.0.0.1.log");
    ASSERT_TRUE(e2e::exists(store + "/f")) << rsite.log("qv_receiver.log");
    char* key = qv_md5_hex("file-key");
    char* iv = qv_md5_hex("file-iv");
    const std::string plain = rsite.base + "/f.plain";
    EXPECT_EQ(qv_crypt_file(QV_DECRYPT, (store + "/f").c_str(), plain.c_str(), key, iv), 0);
    free(key);
    free(iv);
    EXPECT_TRUE(qv_test_read_file(plain) == content);
}

// A file whose sending ends before its last piece: the receiver keeps the
// file it had, with its own times, leaves no temporary file, and reports
// the row failed, however the sender ends it.
TEST_F(Transfer, FileEndedMidwayKeepsTheOldCopyAndFails) {
    rsite.configure(e2e::link_xml("L1", store));
    const std::string old_content = std::string(100000, 'o');
    struct Case {
        const char* name;
        int type;        // the message that ends the file
        uint32_t error;  // its header error
    } cases[] = {
        {"skipped after some data", QV_MSG_SKIP, 0},
        {"ended by an error-flagged piece", QV_MSG_DATA, 1},
    };
    e2e::Receiver r(rsite);
    ASSERT_TRUE(r.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qv_test_write_file(store + "/f", old_content));
        struct stat before;
        ASSERT_EQ(stat((store + "/f").c_str(), &before), 0);
        HostilePeer p;
        ASSERT_TRUE(p.connect_and_login(r.port(), "L1"));
        ListEntry e{0, "/f", 2, 1, "", (long long)old_content.size()};
        ASSERT_EQ(send_raw(p.h, QV_MSG_FILE_LIST_FULL, list_body(1, {e})), 0);
        ASSERT_EQ(take_fids(p.h, QV_MSG_MISSING).fids, std::vector<uint32_t>{0});
        send_data(p.h, 0, 0, std::string(40000, 'N'), 1);
        if (c.type == QV_MSG_DATA)
            send_data(p.h, 0, 40000, "", 0, c.error);
        else
            send_raw(p.h, c.type, {}, c.error);
        take_fids(p.h, QV_MSG_UPDATE_CANDIDATES);
        take_fids(p.h, QV_MSG_UPDATE_LIST);
        send_strategy(p.h);
        FidsSeen errors = take_fids(p.h, QV_MSG_ERRORS);
        ASSERT_TRUE(errors.ok);
        EXPECT_EQ(error_status(errors, 0), -1);
        EXPECT_EQ(qv_test_read_file(store + "/f"), old_content);
        struct stat after;
        ASSERT_EQ(stat((store + "/f").c_str(), &after), 0);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
        EXPECT_EQ(e2e::tree(store), std::vector<std::string>{"f"});
    }
}

// At each step of a transfer the sender sends a message of another type
// than the receiver waits for, or the connection is cut: the receiver ends
// the connection, keeps the file it had and leaves no temporary file.
TEST_F(Transfer, WrongMessageOrCutAtEachStepKeepsTheFile) {
    rsite.configure(e2e::link_xml("L1", store));
    e2e::Receiver r(rsite);
    ASSERT_TRUE(r.start());
    const std::string old_content(100000, 'o');
    const uint64_t size = old_content.size();
    const uint32_t seg = 4096;
    enum Step { kData, kDigests, kStrategy, kWindow, kSegmentDigests, kSegmentData };
    struct Case {
        const char* name;
        Step at;
        int wrong_type;  // 0: the sender cuts the connection instead
    } cases[] = {
        {"configuration instead of file data", kData, QV_MSG_CONFIG},
        {"file data instead of the digest list", kDigests, QV_MSG_DATA},
        {"end instead of the strategy", kStrategy, QV_MSG_END},
        {"segment data instead of a window digest", kWindow, QV_MSG_SEGMENTS},
        {"configuration instead of segment digests", kSegmentDigests, QV_MSG_CONFIG},
        {"window digest instead of segment data", kSegmentData, QV_MSG_WINDOW_HASH},
        {"cut before file data", kData, 0},
        {"cut before the digest list", kDigests, 0},
        {"cut before the strategy", kStrategy, 0},
        {"cut before a window digest", kWindow, 0},
        {"cut before segment digests", kSegmentDigests, 0},
        {"cut before segment data", kSegmentData, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qv_test_write_file(store + "/f", old_content));
        HostilePeer p;
        ASSERT_TRUE(p.connect_and_login(r.port(), "L1"));
        const std::vector<unsigned char> wrong(41, 0);
        auto step = [&](Step s) {
            if (s != c.at) return true;
            if (c.wrong_type)
                send_raw(p.h, c.wrong_type, wrong);
            else
                shutdown(p.h->so->fd, SHUT_WR);
            return false;
        };
        ListEntry e{0, "/f", 2, 1, "", (long long)size};
        ASSERT_EQ(send_raw(p.h, c.at == kData ? QV_MSG_FILE_LIST_FULL : QV_MSG_FILE_LIST, list_body(1, {e})), 0);
        FidsSeen missing = take_fids(p.h, QV_MSG_MISSING);
        ASSERT_TRUE(missing.ok);
        [&] {
            if (!step(kData)) return;
            ASSERT_EQ(take_fids(p.h, QV_MSG_UPDATE_CANDIDATES).fids, std::vector<uint32_t>{0});
            if (!step(kDigests)) return;
            send_md5s(p.h, {0}, {"0123456789abcdef0123456789abcdef"});
            ASSERT_EQ(take_fids(p.h, QV_MSG_UPDATE_LIST).fids, std::vector<uint32_t>{0});
            if (!step(kStrategy)) return;
            send_strategy(p.h);
            if (!step(kWindow)) return;
            Body hash;
            hash.u32(0).u32(seg).u64(0).u64(size);
            unsigned char digest[QV_DIGEST_FIELD] = "source";
            hash.bytes(digest, sizeof digest);
            send_raw(p.h, QV_MSG_WINDOW_HASH, hash.b);
            Msg ask = recv_msg(p.h);
            ASSERT_TRUE(ask && ask->msg == QV_MSG_WINDOW_HASH);
            if (!step(kSegmentDigests)) return;
            const uint32_t nseg = (uint32_t)((size + seg - 1) / seg);
            Body segs;
            segs.u32(nseg);
            unsigned char sha[20] = {0};
            for (uint32_t i = 0; i < nseg; ++i)
                segs.u64((uint64_t)i * seg).u64(std::min<uint64_t>(seg, size - (uint64_t)i * seg)).bytes(sha, 20);
            send_raw(p.h, QV_MSG_CHUNK_HASHES, segs.b);
            Msg request = recv_msg(p.h);
            ASSERT_TRUE(request && request->msg == QV_MSG_SEGMENTS);
            step(kSegmentData);
        }();
        EXPECT_TRUE(p.closed_by_receiver());
        EXPECT_EQ(qv_test_read_file(store + "/f"), old_content);
        EXPECT_EQ(e2e::tree(store), std::vector<std::string>{"f"});
    }
    HostilePeer next;
    EXPECT_TRUE(next.connect_and_login(r.port(), "L1"));
}

// Two connections copy the same file at once, their pieces interleaved: the
// file ends up as one of the two copies, whole, and no temporary file stays.
TEST_F(Transfer, TwoConnectionsWritingOneFileLeaveOneWholeCopy) {
    rsite.configure(e2e::link_xml("L1", store));
    e2e::Receiver r(rsite);
    ASSERT_TRUE(r.start());
    const size_t half = 50000;
    const std::string a(2 * half, 'A'), b(2 * half, 'B');
    HostilePeer pa, pb;
    for (HostilePeer* p : {&pa, &pb}) {
        ASSERT_TRUE(p->connect_and_login(r.port(), "L1"));
        ASSERT_EQ(send_raw(p->h, QV_MSG_FILE_LIST_FULL, list_body(1, {{0, "/f", 2, 1, "", (long long)a.size()}})), 0);
        ASSERT_EQ(take_fids(p->h, QV_MSG_MISSING).fids, std::vector<uint32_t>{0});
    }
    auto finish = [](HostilePeer& p) {
        take_fids(p.h, QV_MSG_UPDATE_CANDIDATES);
        take_fids(p.h, QV_MSG_UPDATE_LIST);
        send_strategy(p.h);
        return take_fids(p.h, QV_MSG_ERRORS);
    };
    send_data(pa.h, 0, 0, a.substr(0, half), 1);
    send_data(pb.h, 0, 0, b.substr(0, half), 1);
    send_data(pb.h, 0, half, b.substr(half), 0);
    FidsSeen eb = finish(pb);
    EXPECT_TRUE(eb.ok && eb.fids.empty());
    EXPECT_EQ(qv_test_read_file(store + "/f"), b);
    send_data(pa.h, 0, half, a.substr(half), 0);
    FidsSeen ea = finish(pa);
    EXPECT_TRUE(ea.ok && ea.fids.empty());
    EXPECT_EQ(qv_test_read_file(store + "/f"), a);
    EXPECT_EQ(e2e::tree(store), std::vector<std::string>{"f"});
}

}  // namespace
