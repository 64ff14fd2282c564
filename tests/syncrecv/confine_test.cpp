// What a hostile or broken sender can do to the receiver's disk: names and
// layouts that try to leave the storepath, data for files nobody asked for,
// connections cut in the middle of a file and of a delta, and the message
// dispatch.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_digest.h"
#include "core/qv_files.h"
#include "core/qv_regex.h"
#include "syncrecv/recv_peer.h"
#include "transport/qv_sync_recv.h"
#include "transport/qv_updates.h"
#include "transport/transport_test_env.h"

namespace {

using Tree = std::map<std::string, std::string>;

// A store holding links that point out of it, and the place they point to.
struct Layout {
    std::string root, store, outside;
    Tree store_before, outside_before;
    Layout() {
        root = qv_test_make_dir("hostile");
        store = root + "/store";
        outside = root + "/outside";
        make_tree(outside, {{"secret", "SECRET"}, {"sub", "<dir>"}, {"sub/deep", "DEEP"}});
        make_tree(store, {{"plain", "PLAIN"},
                          {"link_dir", "-> " + outside},
                          {"link_file", "-> " + outside + "/secret"},
                          {"d", "<dir>"},
                          {"d/link_up", "-> .."}});
        // "plain" has the time and size the lists give it: a rename moves
        // it as the sender's file.
        struct timespec sent[2] = {{1500000000, 0}, {1500000000, 0}};
        utimensat(AT_FDCWD, (store + "/plain").c_str(), sent, AT_SYMLINK_NOFOLLOW);
        store_before = tree(store);
        outside_before = tree(outside);
    }
};

// The receiver takes the list `body` from a peer of OS type `os`; the
// scripted sender answers every file it asks for with "HOSTILE DATA" and
// plays no delta. What the receiver sent back, with its result in *rc.
Script hostile_run(RcvBlock& rcv, const std::vector<unsigned char>& body, int os, const std::string& label, int* rc) {
    SyncPair pair;
    qv_pmsg* list = qv_pmsg_new(QV_MSG_FILE_LIST, 0, 0, body.data(), (uint32_t)body.size());
    list->sender_os = (uint8_t)os;
    ReceiverRun receiver;
    receiver.start(pair.peer, &rcv.h, nullptr, list);
    Script s;
    s.missing = take_fids(pair.sender, QV_MSG_MISSING);
    for (uint32_t fid : s.missing.fids) send_data(pair.sender, fid, 0, "HOSTILE DATA", 0);
    s.candidates = take_fids(pair.sender, QV_MSG_UPDATE_CANDIDATES);
    EXPECT_TRUE(s.candidates.fids.empty()) << label;
    s.update = take_fids(pair.sender, QV_MSG_UPDATE_LIST);
    send_strategy(pair.sender);
    s.errors = take_fids(pair.sender, QV_MSG_ERRORS);
    *rc = receiver.join();
    return s;
}

class Hostile : public qvtest::BaseDirTest {
  protected:
    void TearDown() override {
        qv_test_env_set(nullptr);
        BaseDirTest::TearDown();
    }
};

TEST_F(Hostile, NamesAndLayoutsNeverReachOutsideTheStore) {
    struct Case {
        const char* name;
        ListEntry entry;
        int os;
        bool deletes;
        bool fails;  // the row comes back failed
        Tree added;  // entries the store gains ("" content: removed)
    } cases[] = {
        {"dot-dot relative", {0, "../outside/new"}, 2, false, true, {}},
        {"dot-dot absolute", {0, "/x/../../outside/new"}, 2, false, true, {}},
        {"dot-dot from a windows peer", {0, "C:\\..\\..\\outside\\new"}, 1, false, true, {}},
        {"dot-dot alone", {0, ".."}, 2, false, true, {}},
        {"through a link to a directory", {0, "/link_dir/new"}, 2, false, true, {}},
        {"through a link up", {0, "/d/link_up/escaped"}, 2, false, true, {}},
        {"onto a link to a file from a windows peer", {0, "/link_file"}, 1, false, true, {}},
        // A POSIX peer's file takes the link's place; nothing goes through it.
        {"onto a link to a file replaces the link",
         {0, "/link_file"},
         2,
         false,
         false,
         {{"link_file", "HOSTILE DATA"}}},
        {"directory through a link", {0, "/link_dir/sub/newdir", 1}, 2, false, true, {}},
        {"delete through a link", {0, "/link_dir/secret", 2, 2048}, 2, true, true, {}},
        {"delete a tree through a link", {0, "/link_dir/sub", 1, 2048}, 2, true, true, {}},
        {"delete the link itself", {0, "/link_file", 2, 2048}, 2, true, false, {{"link_file", ""}}},
        {"delete the storepath", {0, "/", 1, 2048}, 2, true, true, {}},
        {"delete the storepath by a dot", {0, ".", 1, 2048}, 2, true, true, {}},
        {"file named as the storepath", {0, "/"}, 2, false, true, {}},
        {"directory named as the storepath", {0, "/", 1}, 2, false, false, {}},
        {"rename from through a link", {0, "/got", 2, 5120, "/link_dir/secret"}, 2, false, true, {}},
        {"rename onto a link from a windows peer", {0, "/link_file", 2, 5120, "/plain"}, 1, false, true, {}},
        {"rename onto a link replaces the link",
         {0, "/link_file", 2, 5120, "/plain", 5},
         2,
         false,
         false,
         {{"link_file", "PLAIN"}, {"plain", ""}}},
        {"rename to through a link", {0, "/link_dir/stolen", 2, 5120, "/plain"}, 2, false, true, {}},
        {"rename from dot-dot", {0, "/got", 2, 5120, "/../outside/secret"}, 2, false, true, {}},
        {"line end in a name", {0, "/bad\nname"}, 2, false, true, {}},
        {"pipe in a name", {0, "/bad|name"}, 2, false, true, {}},
        {"absolute name stays beneath",
         {0, "/etc/qv_hostile_probe"},
         2,
         false,
         false,
         {{"etc", "<dir>"}, {"etc/qv_hostile_probe", "HOSTILE DATA"}}},
        {"drive letter becomes a directory",
         {0, "D:\\dir\\f"},
         1,
         false,
         false,
         {{"D", "<dir>"}, {"D/dir", "<dir>"}, {"D/dir/f", "HOSTILE DATA"}}},
        {"backslashes are plain from a posix peer", {0, "/a\\..\\b"}, 2, false, false, {{"a\\..\\b", "HOSTILE DATA"}}},
    };
    for (int walk = 0; walk <= 1; ++walk) {
        qv_test_env_change([&](qv_test_env& e) { e.walk_names = walk != 0; });
        for (const Case& c : cases) {
            std::string label = std::string(c.name) + (walk ? " (component walk)" : "");
            Layout l;
            RcvBlock rcv(l.store);
            rcv.h.deletes = c.deletes;
            int rc = 0;
            Script s = hostile_run(rcv, list_body(1, {c.entry}), c.os, label, &rc);
            EXPECT_EQ(rc, 0) << label;
            ASSERT_TRUE(s.errors.ok) << label;
            EXPECT_EQ(error_status(s.errors, 0), c.fails ? -1 : 0) << label;

            EXPECT_EQ(tree(l.outside), l.outside_before) << label;
            Tree want = l.store_before;
            for (const auto& [k, v] : c.added) {
                if (v.empty()) {
                    want.erase(k);
                } else {
                    want[k] = v;
                }
            }
            EXPECT_EQ(tree(l.store), want) << label;
        }
    }
    EXPECT_NE(access("/etc/qv_hostile_probe", F_OK), 0);
}

// A POSIX peer's links are made beneath the store like its files: never
// through a link that is there, and a later name whose way goes through a
// link (one that was there, or one the list made) fails its row. A Windows
// peer's list is never read past its entries.
TEST_F(Hostile, LinksFromAPosixPeerStayInTheStore) {
    const uint32_t kLink = 45067, kSym = 1, kHard = 2;
    struct Case {
        const char* name;
        std::vector<ListEntry> entries;
        std::vector<PosixRecord> section;  // "OUT" as a target: the outside directory
        int os;
        bool deletes;
        std::vector<uint32_t> failed;
        Tree added;  // "" content: removed
    } cases[] = {
        {"a link made, then a file through it",
         {{0, "/newlink", kLink}, {1, "/newlink/x"}},
         {{0, kSym, "OUT", 0}},
         2,
         false,
         {1},
         {{"newlink", "-> OUT"}}},
        {"a link through a link of the store", {{0, "/link_dir/l", kLink}}, {{0, kSym, "x", 0}}, 2, false, {0}, {}},
        {"a link up and out, then a file through it",
         {{0, "/d/up2", kLink}, {1, "/d/up2/escaped"}},
         {{0, kSym, "../..", 0}},
         2,
         false,
         {1},
         {{"d/up2", "-> ../.."}}},
        {"a link replaces a link",
         {{0, "/link_file", kLink}},
         {{0, kSym, "plain", 0}},
         2,
         false,
         {},
         {{"link_file", "-> plain"}}},
        {"a link replaces a file", {{0, "/plain", kLink}}, {{0, kSym, "d", 0}}, 2, false, {}, {{"plain", "-> d"}}},
        {"a link where a directory is, deletes off", {{0, "/d", kLink}}, {{0, kSym, "plain", 0}}, 2, false, {0}, {}},
        {"a link where a directory is, deletes on",
         {{0, "/d", kLink}},
         {{0, kSym, "plain", 0}},
         2,
         true,
         {},
         {{"d", "-> plain"}, {"d/link_up", ""}}},
        {"a hard link through a link",
         {{0, "/newfile"}, {1, "/link_dir/h"}},
         {{1, kHard, "", 0}},
         2,
         false,
         {1},
         {{"newfile", "HOSTILE DATA"}}},
        {"a hard link replaces a link",
         {{0, "/newfile"}, {1, "/link_file"}},
         {{1, kHard, "", 0}},
         2,
         false,
         {},
         {{"newfile", "HOSTILE DATA"}, {"link_file", "HOSTILE DATA"}}},
        {"a directory replaces a link", {{0, "/link_dir", 1}}, {}, 2, false, {}, {{"link_dir", "<dir>"}}},
        {"a windows peer's list is read as before", {{0, "/winlink", kLink}}, {{0, kSym, "OUT", 0}}, 1, false, {}, {}},
    };
    for (const Case& c : cases) {
        Layout l;
        RcvBlock rcv(l.store);
        rcv.h.deletes = c.deletes;
        std::vector<PosixRecord> section = c.section;
        for (PosixRecord& r : section)
            if (r.target == "OUT") r.target = l.outside;
        int rc = 0;
        Script s = hostile_run(rcv, list_body((uint32_t)c.entries.size(), c.entries, section), c.os, c.name, &rc);
        EXPECT_EQ(rc, 0) << c.name;
        ASSERT_TRUE(s.errors.ok) << c.name;
        EXPECT_EQ(s.errors.fids, c.failed) << c.name;

        EXPECT_EQ(tree(l.outside), l.outside_before) << c.name;
        Tree want = l.store_before;
        for (const auto& [k, v] : c.added) {
            if (v.empty())
                want.erase(k);
            else
                want[k] = v == "-> OUT" ? "-> " + l.outside : v;
        }
        EXPECT_EQ(tree(l.store), want) << c.name;
    }
}

TEST_F(Hostile, DataForFilesNotAskedForIsNeverWritten) {
    struct Case {
        const char* name;
        uint32_t data_fid;  // the fid the data message names
        bool breaks;
    } cases[] = {
        {"the excluded row", 1, true},
        {"a fid beyond the list", 7, true},
        {"the requested row", 0, false},
    };
    for (const Case& c : cases) {
        Layout l;
        RcvBlock rcv(l.store);
        ASSERT_EQ(qv_regex_compile_incex("excluded", nullptr, &rcv.h.exre), 0);
        SyncPair pair;
        ReceiverRun receiver;
        receiver.start(pair.peer, &rcv.h);
        ASSERT_EQ(send_raw(pair.sender, QV_MSG_FILE_LIST, list_body(2, {{0, "/wanted"}, {1, "/excluded"}})), 0);
        FidsSeen missing = take_fids(pair.sender, QV_MSG_MISSING);
        ASSERT_EQ(missing.fids, std::vector<uint32_t>{0}) << c.name;
        send_data(pair.sender, c.data_fid, 0, "INJECTED ROW", 0);
        if (c.breaks) {
            EXPECT_EQ(receiver.join(), -1) << c.name;
            EXPECT_EQ(tree(l.store), l.store_before) << c.name;
            continue;
        }
        take_fids(pair.sender, QV_MSG_UPDATE_CANDIDATES);
        take_fids(pair.sender, QV_MSG_UPDATE_LIST);
        send_strategy(pair.sender);
        take_fids(pair.sender, QV_MSG_ERRORS);
        EXPECT_EQ(receiver.join(), 0) << c.name;
        EXPECT_EQ(qv_test_read_file(l.store + "/wanted"), "INJECTED ROW") << c.name;
        EXPECT_NE(access((l.store + "/excluded").c_str(), F_OK), 0) << c.name;
    }
}

TEST_F(Hostile, ConnectionCutLeavesTheOldFileAndNoTemporaryFile) {
    const std::string old_content = std::string(100000, 'o');
    struct Case {
        const char* name;
        bool delta;       // cut inside the delta rather than a whole copy
        bool error_flag;  // the sender ends the file with an error message instead
    } cases[] = {
        {"cut in the middle of a whole copy", false, false},
        {"file ended early by the sender", false, true},
        {"cut in the middle of a delta", true, false},
    };
    for (const Case& c : cases) {
        Layout l;
        ASSERT_TRUE(qv_test_write_file(l.store + "/f", old_content));
        RcvBlock rcv(l.store);
        SyncPair pair;
        ReceiverRun receiver;
        receiver.start(pair.peer, &rcv.h);
        const long long size = (long long)old_content.size();
        ListEntry e{0, "/f", 2, 1, "", size};
        ASSERT_EQ(send_raw(pair.sender, c.delta ? QV_MSG_FILE_LIST : QV_MSG_FILE_LIST_FULL, list_body(1, {e})), 0);
        FidsSeen missing = take_fids(pair.sender, QV_MSG_MISSING);
        if (!c.delta) {
            ASSERT_EQ(missing.fids.size(), 1u) << c.name;
            send_data(pair.sender, 0, 0, std::string(40000, 'N'), 1);
            if (c.error_flag) {
                send_data(pair.sender, 0, 40000, "", 0, 1);
                take_fids(pair.sender, QV_MSG_UPDATE_CANDIDATES);
                take_fids(pair.sender, QV_MSG_UPDATE_LIST);
                send_strategy(pair.sender);
                FidsSeen errors = take_fids(pair.sender, QV_MSG_ERRORS);
                EXPECT_EQ(error_status(errors, 0), -1) << c.name;
                EXPECT_EQ(receiver.join(), 0) << c.name;
            }
        } else {
            ASSERT_TRUE(missing.fids.empty()) << c.name;
            FidsSeen cands = take_fids(pair.sender, QV_MSG_UPDATE_CANDIDATES);
            ASSERT_EQ(cands.fids.size(), 1u) << c.name;
            send_md5s(pair.sender, {0}, {"0123456789abcdef0123456789abcdef"});
            FidsSeen update = take_fids(pair.sender, QV_MSG_UPDATE_LIST);
            ASSERT_EQ(update.fids.size(), 1u) << c.name;
            send_strategy(pair.sender);
            // One window whose digest differs, segment digests that all
            // differ, then half of the requested data.
            const uint32_t seg = 4096;
            Body hash;
            hash.u32(0).u32(seg).u64(0).u64((uint64_t)size);
            unsigned char digest[QV_DIGEST_FIELD] = "source";
            hash.bytes(digest, sizeof digest);
            ASSERT_EQ(send_raw(pair.sender, QV_MSG_WINDOW_HASH, hash.b), 0);
            Msg ask = recv_msg(pair.sender);
            ASSERT_TRUE(ask && ask->msg == QV_MSG_WINDOW_HASH) << c.name;
            const uint32_t nseg = (uint32_t)((size + seg - 1) / seg);
            Body segs;
            segs.u32(nseg);
            unsigned char sha[20] = {0};
            for (uint32_t i = 0; i < nseg; ++i)
                segs.u64((uint64_t)i * seg).u64(std::min<uint64_t>(seg, size - (uint64_t)i * seg)).bytes(sha, 20);
            ASSERT_EQ(send_raw(pair.sender, QV_MSG_CHUNK_HASHES, segs.b), 0);
            Msg request = recv_msg(pair.sender);
            ASSERT_TRUE(request && request->msg == QV_MSG_SEGMENTS) << c.name;
            Body data;
            data.u32(0).u64(0).u64(50000);
            std::string half(50000, 'N');
            data.bytes(half.data(), half.size());
            ASSERT_EQ(send_raw(pair.sender, QV_MSG_SEGMENTS, data.b, 0, 1), 0);
        }
        if (!c.error_flag) {
            shutdown(pair.sender->so->fd, SHUT_RDWR);
            EXPECT_EQ(receiver.join(), -1) << c.name;
        }
        EXPECT_EQ(qv_test_read_file(l.store + "/f"), old_content) << c.name;
        Tree want = l.store_before;
        want["f"] = old_content;
        EXPECT_EQ(tree(l.store), want) << c.name << ": a temporary file was left";
    }
}

// Writes `wire` on the connection as it is: a message as no sender of
// ours would frame it.
void send_wire(qv_conn* h, const std::vector<unsigned char>& wire) {
    ASSERT_EQ(send(h->so->fd, wire.data(), wire.size(), MSG_NOSIGNAL), (ssize_t)wire.size());
}

// A data message of `body_len` bytes whose header says it is compressed,
// with a body that is no deflate stream (or no header fit to frame one).
std::vector<unsigned char> framed(uint32_t body_len, uint8_t compression, uint32_t signature) {
    qv_pmsg* m = qv_pmsg_new(QV_MSG_DATA, 0, 0, nullptr, 0);
    m->compression = compression;
    m->signature = signature;
    m->data_len = body_len;
    m->udata_len = body_len * 2;
    m->total_len = QV_PMSG_HDR_SIZE + body_len;
    std::vector<unsigned char> wire(QV_PMSG_HDR_SIZE + body_len, 0x5a);
    qv_pmsg_hton(m, wire.data());
    qv_pmsg_free(&m);
    return wire;
}

// Whatever comes where the files' data are due is checked as it comes:
// a message out of step, damaged or cut off breaks the exchange at its
// place, the files that arrived whole before it are installed and nothing
// of the others is left; a file the sender gives up or skips costs only
// its own row. And what follows the last file on the connection (here the
// digest of a candidate, sent before the receiver asks for it) is read in
// its own turn.
TEST_F(Hostile, WhatComesInPlaceOfTheFilesDataIsCheckedWhereItComes) {
    const std::string data = "HOSTILE DATA";  // the listed size of each file
    using Play = std::function<void(qv_conn*)>;
    struct Case {
        const char* name;
        Play middle;  // in place of b's data
        bool breaks;
        int32_t b_status;  // when it does not break
    } cases[] = {
        {"every file in turn", [&](qv_conn* h) { send_data(h, 1, 0, data, 0); }, false, 0},
        {"b in two messages", [&](qv_conn* h) { send_data(h, 1, 0, "HOSTILE", 1), send_data(h, 1, 7, " DATA", 0); },
         false, 0},
        {"b skipped", [&](qv_conn* h) { send_raw(h, QV_MSG_SKIP, {}); }, false, -1},
        {"b given up with an error while more was announced",
         [&](qv_conn* h) { send_data(h, 1, 0, "HOSTILE", 1), send_data(h, 1, 7, "", 1, 1); }, false, -1},
        {"a message of another type", [&](qv_conn* h) { send_strategy(h); }, true, 0},
        {"data for the file after b", [&](qv_conn* h) { send_data(h, 2, 0, data, 0); }, true, 0},
        {"a preamble announcing more bytes than follow",
         [&](qv_conn* h) {
             Body b;
             b.u32(1).u64(0).u32(100).bytes(data.data(), data.size());
             send_raw(h, QV_MSG_DATA, b.b);
         },
         true, 0},
        {"a compressed body that does not inflate", [&](qv_conn* h) { send_wire(h, framed(64, 9, QV_SIGNATURE)); },
         true, 0},
        {"a header without the signature", [&](qv_conn* h) { send_wire(h, framed(16, 0, 0x12345678)); }, true, 0},
        {"the connection ends", [&](qv_conn* h) { shutdown(h->so->fd, SHUT_WR); }, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l;
        RcvBlock rcv(l.store);
        SyncPair pair;
        ReceiverRun receiver;
        receiver.start(pair.peer, &rcv.h);
        const std::vector<ListEntry> list = {{0, "/a"}, {1, "/b"}, {2, "/c"}, {3, "/plain", 2, 1, "", 5}};
        ASSERT_EQ(send_raw(pair.sender, QV_MSG_FILE_LIST, list_body(4, list)), 0);
        FidsSeen missing = take_fids(pair.sender, QV_MSG_MISSING);
        ASSERT_EQ(missing.fids, (std::vector<uint32_t>{0, 1, 2}));
        send_data(pair.sender, 0, 0, data, 0);
        c.middle(pair.sender);
        if (c.breaks) {
            EXPECT_EQ(receiver.join(), -1);
            Tree want = l.store_before;
            want["a"] = data;
            EXPECT_EQ(tree(l.store), want);
            continue;
        }
        send_data(pair.sender, 2, 0, data, 0);
        send_md5s(pair.sender, {3}, {"f62eb0bf5e5c72e80983fbbac1cb70e5"});  // of "PLAIN", as it is there
        FidsSeen candidates = take_fids(pair.sender, QV_MSG_UPDATE_CANDIDATES);
        EXPECT_EQ(candidates.fids, std::vector<uint32_t>{3});
        FidsSeen update = take_fids(pair.sender, QV_MSG_UPDATE_LIST);
        EXPECT_TRUE(update.ok && update.fids.empty());
        send_strategy(pair.sender);
        FidsSeen errors = take_fids(pair.sender, QV_MSG_ERRORS);
        ASSERT_TRUE(errors.ok);
        EXPECT_EQ(receiver.join(), 0);
        EXPECT_EQ(error_status(errors, 0), 0);
        EXPECT_EQ(error_status(errors, 1), c.b_status);
        EXPECT_EQ(error_status(errors, 2), 0);
        Tree want = l.store_before;
        want["a"] = want["c"] = data;
        if (c.b_status == 0) want["b"] = data;
        EXPECT_EQ(tree(l.store), want);
    }
}

TEST_F(Hostile, DispatchAnswersByType) {
    Layout l;
    RcvBlock rcv(l.store);
    qv_config cfg{};
    struct Case {
        const char* name;
        int type;
        int result;
    } cases[] = {
        {"end of transfer", QV_MSG_END, 0},
        {"stray strategy", QV_MSG_STRATEGY, 0},
        {"unknown type", 4711, -1},
        {"data outside a transfer", QV_MSG_DATA, -1},
        {"refused configuration push", QV_MSG_CONFIG, -1},
    };
    for (const Case& c : cases) {
        QvScopedEnv apply("QV_APPLY_CONFIG", nullptr);
        SyncPair pair;
        qv_pmsg* m = qv_pmsg_new(c.type, 0, 0, "x", 2);
        EXPECT_EQ(qv_sync_dispatch(pair.peer, "lnk", &cfg, nullptr, &rcv.h, m), c.result) << c.name;
        qv_pmsg_free(&m);
    }
    // An installed configuration replaces the records the connection was
    // served with: the connection ends.
    {
        QvScopedEnv apply("QV_APPLY_CONFIG", "1");
        const std::string text =
            "<config name='pushed'><link name='lnk'><sender hname='far.example'/>"
            "<receiver hname='localhost' storepath='/data/in' password='pw'/></link></config>";
        SyncPair pair;
        qv_pmsg* m = qv_pmsg_new(QV_MSG_CONFIG, 0, 0, text.data(), (uint32_t)text.size());
        EXPECT_EQ(qv_sync_dispatch(pair.peer, "lnk", &cfg, nullptr, &rcv.h, m), 1);
        qv_pmsg_free(&m);
        Msg reply = recv_msg(pair.sender);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->error, 0u);
        EXPECT_STREQ(cfg.name, "pushed");
        qv_cfg_destroy(&cfg);
    }
    // A list that cannot be read ends the connection before any answer.
    SyncPair pair;
    qv_pmsg* m = qv_pmsg_new(QV_MSG_FILE_LIST, 0, 0, "\0\0\0\0\0\0\0\0", 8);
    EXPECT_EQ(qv_sync_dispatch(pair.peer, "lnk", &cfg, nullptr, &rcv.h, m), -1);
    qv_pmsg_free(&m);
    shutdown(pair.peer->so->fd, SHUT_WR);
    EXPECT_FALSE(recv_msg(pair.sender));
    EXPECT_EQ(tree(l.store), l.store_before);
}

}  // namespace
