// The receiving half of the delta against a scripted sender: whatever the
// sender gets wrong, the update fails and the target file is left exactly
// as it was, with no temporary file beside it; a file the sender gives up
// keeps its content while the others go on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_flist.h"
#include "core/qv_util.h"
#include "core/qv_wdigest.h"
#include "sync/sync_peer.h"
#include "transport/qv_updates.h"

namespace {

const uint32_t kSeg = 4096;
const size_t kSize = 10000;  // three segments: 4096, 4096, 1808

struct Window {
    uint32_t fid = 0, segsize = kSeg;
    uint64_t start = 0, end = kSize;
    uint32_t error = 0;
    size_t body = QV_WINDOW_HASH_BODY;
    unsigned char digest[QV_DIGEST_FIELD] = "source";  // a filler, or the window's MD5
};

void send_window(qv_conn* h, const Window& w, int more = 0) {
    Body b;
    b.u32(w.fid).u32(w.segsize).u64(w.start).u64(w.end);
    b.bytes(w.digest, sizeof w.digest);
    b.b.resize(w.body);
    send_raw(h, QV_MSG_WINDOW_HASH, b.b, w.error, more);
}

// A segment list of [0, kSize) whose digests match nothing.
void send_hashes(qv_conn* h, uint32_t count, uint64_t last_offset = 8192) {
    Body b;
    b.u32(count);
    const uint64_t offsets[] = {0, 4096, last_offset, 12288};
    for (uint32_t i = 0; i < count; i++) {
        uint64_t len = i < 2 ? 4096 : 1808;
        unsigned char sha[QV_SHA1_LEN] = {(unsigned char)i, 0xEE};
        b.u64(offsets[i < 4 ? i : 3]).u64(len).bytes(sha, sizeof sha);
    }
    send_raw(h, QV_MSG_CHUNK_HASHES, b.b);
}

void send_data(qv_conn* h, uint32_t fid, uint64_t off, const std::string& bytes, int more = 0) {
    Body b;
    b.u32(fid).u64(off).u64(bytes.size()).bytes(bytes.data(), bytes.size());
    send_raw(h, QV_MSG_SEGMENTS, b.b, 0, more);
}

// Up to the receiver's segment request for the whole file.
void to_request(qv_conn* h) {
    send_raw(h, QV_MSG_STRATEGY, Body().bytes("1000", 5).b);
    send_window(h, Window());
    recv_msg(h);  // empty 92
    send_hashes(h, 3);
    recv_msg(h);  // request
}

// Rows whose targets live in one directory, with the stats the receiving
// half needs.
struct Targets {
    std::string dir;
    std::vector<std::string> paths;
    std::vector<qv_row*> rows;
    ~Targets() {
        for (qv_row* r : rows) qv_row_free(r);
    }
    void add(const std::string& old_content, uint64_t his_size) {
        std::string path = dir + "/t" + std::to_string(paths.size());
        ASSERT_TRUE(qv_test_write_file(path, old_content));
        qv_row* r = qv_row_new(0, 0, 0, path.c_str(), 0, 0, 1, nullptr, nullptr);
        auto* his = static_cast<struct stat*>(calloc(1, sizeof(struct stat)));
        his->st_size = (off_t)his_size;
        auto* mine = static_cast<struct stat*>(calloc(1, sizeof(struct stat)));
        ASSERT_EQ(stat(path.c_str(), mine), 0);
        r->payload1 = reinterpret_cast<char*>(his);
        r->payload2 = reinterpret_cast<char*>(mine);
        paths.push_back(path);
        rows.push_back(r);
    }
};

// The receiving half over the given update list, on its own thread.
struct UpdateRun {
    std::vector<uint32_t> fids;
    int rc = 1;
    std::thread thread;
    UpdateRun(qv_conn* h, Targets& t, std::vector<uint32_t> list) : fids(std::move(list)) {
        thread = std::thread([this, h, &t] {
            rc = qv_update_files(h, fids.data(), (int)fids.size(), t.rows.data(), (uint32_t)t.rows.size());
        });
    }
    int join() {
        if (thread.joinable()) thread.join();
        return rc;
    }
    ~UpdateRun() { join(); }
};

// After the sender gave up the first of two files, the second (its new
// content at `source`; `want_sent` bytes of it on the wire) goes through
// the real sending half, the first keeps `old0`, and nothing is left
// beside them.
void next_goes_through(SyncPair& pair, UpdateRun& run, Targets& t, const std::string& source, const std::string& old0,
                       const std::string& new1, uint64_t want_sent) {
    int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat listed = stat_of(source);
    const uint64_t his_size = (uint64_t)stat_of(t.paths[1]).st_size;
    uint64_t sent = 0;
    EXPECT_EQ(qv_updates_send_file(pair.sender, source.c_str(), fd, 1, &listed, his_size, QV_FORWARD, &sent, 0), 0);
    close(fd);
    EXPECT_EQ(run.join(), 0);
    EXPECT_EQ(t.rows[0]->status, -1);
    EXPECT_EQ(t.rows[1]->status, 0);
    EXPECT_TRUE(qv_test_read_file(t.paths[0]) == old0);
    EXPECT_TRUE(qv_test_read_file(t.paths[1]) == new1);
    EXPECT_EQ(sent, want_sent);
    EXPECT_EQ(dir_names(t.dir).size(), 2u) << "a temporary file was left";
}

}  // namespace

TEST(UpdateReceive, LyingSenderLeavesTheTargetUntouched) {
    using Script = std::function<void(qv_conn*)>;
    // A first window that differs from the one expected in one field.
    auto lie = [](void (*change)(Window&)) -> Script {
        return [change](qv_conn* h) {
            send_raw(h, QV_MSG_STRATEGY, Body().bytes("1000", 5).b);
            Window w;
            change(w);
            send_window(h, w);
        };
    };
    struct Case {
        const char* name;
        Script script;
    };
    const Case cases[] = {
        {"strategy 3000", [](qv_conn* h) { send_raw(h, QV_MSG_STRATEGY, Body().bytes("3000", 5).b); }},
        {"strategy without its zero byte", [](qv_conn* h) { send_raw(h, QV_MSG_STRATEGY, Body().bytes("1000", 4).b); }},
        {"window digest of 29 bytes", lie([](Window& w) { w.body = 29; })},
        {"segment size below 512 bytes", lie([](Window& w) { w.segsize = 100; })},
        {"segment size above the window", lie([](Window& w) { w.segsize = 2 * QV_UPDATE_WINDOW; })},
        {"window ending before its start", lie([](Window& w) { w.start = 5000, w.end = 10; })},
        {"window not the next one", lie([](Window& w) { w.start = 4096; })},
        {"window past the new size", lie([](Window& w) { w.end = kSize + 100; })},
        {"window of another file", lie([](Window& w) { w.fid = 1; })},
        {"segment count off by one",
         [](qv_conn* h) {
             send_raw(h, QV_MSG_STRATEGY, Body().bytes("1000", 5).b);
             send_window(h, Window());
             recv_msg(h);
             send_hashes(h, 4);
         }},
        {"segment outside the window",
         [](qv_conn* h) {
             send_raw(h, QV_MSG_STRATEGY, Body().bytes("1000", 5).b);
             send_window(h, Window());
             recv_msg(h);
             send_hashes(h, 3, kSize);
         }},
        {"data for a range never asked",
         [](qv_conn* h) {
             to_request(h);
             send_data(h, 0, 100, std::string(kSize, 'x'));
         }},
        {"data past the requested end",
         [](qv_conn* h) {
             to_request(h);
             send_data(h, 0, 0, std::string(kSize + 50, 'x'));
         }},
        {"data ending short",
         [](qv_conn* h) {
             to_request(h);
             send_data(h, 0, 0, std::string(kSize - 1, 'x'));
         }},
        {"data for another file",
         [](qv_conn* h) {
             to_request(h);
             send_data(h, 1, 0, std::string(kSize, 'x'));
         }},
        {"data piece longer than its message",
         [](qv_conn* h) {
             to_request(h);
             Body b;
             b.u32(0).u64(0).u64(kSize).bytes("abc", 3);
             send_raw(h, QV_MSG_SEGMENTS, b.b);
         }},
    };
    const std::string old = random_bytes(kSize, 21);
    for (const Case& c : cases) {
        Targets t;
        t.dir = qv_test_make_dir("upd");
        t.add(old, kSize);
        t.add("other", 5);
        const struct stat before = stat_of(t.paths[0]);
        SyncPair pair;
        pair.peer->so->timeout = 3;
        UpdateRun run(pair.peer, t, {0});
        c.script(pair.sender);
        EXPECT_EQ(run.join(), -1) << c.name;
        EXPECT_TRUE(qv_test_read_file(t.paths[0]) == old) << c.name;
        const struct stat after = stat_of(t.paths[0]);
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.name;
        EXPECT_EQ(dir_names(t.dir).size(), 2u) << c.name;
        EXPECT_EQ(t.rows[0]->status, -1) << c.name;
        EXPECT_EQ(t.rows[1]->status, -1) << c.name;
    }
}

TEST(UpdateReceive, FileGivenUpBySenderKeepsItsContentAndTheNextGoesOn) {
    Targets t;
    t.dir = qv_test_make_dir("abandon");
    const std::string old0 = random_bytes(kSize, 31), old1 = random_bytes(kSize, 32);
    std::string new1 = old1;
    new1[5000] ^= 1;
    t.add(old0, kSize);
    t.add(old1, kSize);
    std::string source = qv_test_make_dir("abandon_src") + "/new1";
    ASSERT_TRUE(qv_test_write_file(source, new1));

    SyncPair pair;
    UpdateRun run(pair.peer, t, {0, 1});
    send_raw(pair.sender, QV_MSG_STRATEGY, Body().bytes("1000", 5).b);
    Window gone;
    gone.error = 1;
    send_window(pair.sender, gone);
    next_goes_through(pair, run, t, source, old0, new1, 4096);
}

TEST(UpdateReceive, LocalFileChangedDuringTheUpdateFailsIt) {
    Targets t;
    t.dir = qv_test_make_dir("localchange");
    const std::string old = random_bytes(kSize, 41);
    t.add(old, kSize);
    // Recorded when the file became a candidate; it has grown since.
    reinterpret_cast<struct stat*>(t.rows[0]->payload2)->st_size = kSize - 1;
    SyncPair pair;
    pair.peer->so->timeout = 3;
    UpdateRun run(pair.peer, t, {0});
    send_raw(pair.sender, QV_MSG_STRATEGY, Body().bytes("1000", 5).b);
    EXPECT_EQ(run.join(), -1);
    EXPECT_TRUE(qv_test_read_file(t.paths[0]) == old);
}

// Confined to a store, the delta reaches its files only beneath the store
// and through no link, and writes nothing anywhere else.
TEST(UpdateReceive, ConfinedUpdateStaysInTheStore) {
    struct Case {
        const char* name;
        const char* rel;  // the row's name beneath the store, or nullptr: the outside file itself
        bool ok;
    };
    const Case cases[] = {
        {"file in a directory of the store", "sub/f", true},
        {"directory on the way is a link out", "out/f", false},
        {"file is a link out", "link", false},
        {"name outside the store", nullptr, false},
    };
    const std::string old = random_bytes(kSize, 51);
    std::string fresh = old;
    fresh[100] ^= 1;
    for (const Case& c : cases) {
        std::string base = qv_test_make_dir("confined");
        std::string store = base + "/store", outside = base + "/outside";
        ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((store + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        ASSERT_TRUE(qv_test_write_file(outside + "/f", old));
        ASSERT_TRUE(qv_test_write_file(store + "/sub/f", old));
        ASSERT_EQ(symlink(outside.c_str(), (store + "/out").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/f").c_str(), (store + "/link").c_str()), 0);
        std::string source = base + "/new";
        ASSERT_TRUE(qv_test_write_file(source, fresh));

        Targets t;
        t.dir = base;
        t.add("unused", 1);
        std::string path = c.rel ? store + "/" + c.rel : outside + "/f";
        free(t.rows[0]->filename);
        t.rows[0]->filename = strdup(path.c_str());
        struct stat* mine = reinterpret_cast<struct stat*>(t.rows[0]->payload2);
        ASSERT_EQ(stat(path.c_str(), mine), 0) << c.name;
        reinterpret_cast<struct stat*>(t.rows[0]->payload1)->st_size = (off_t)fresh.size();

        int storefd = open(store.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(storefd, 0);
        SyncPair pair;
        pair.peer->so->timeout = 3;
        int rc = 1;
        std::thread rcv([&] {
            const uint32_t fids[] = {0};
            rc = qv_update_files_beneath(pair.peer, fids, 1, t.rows.data(), 1, storefd, store.c_str());
        });
        int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat listed = stat_of(source);
        uint64_t sent = 0;
        send_raw(pair.sender, QV_MSG_STRATEGY, Body().bytes("1000", 5).b);
        if (c.ok) {
            EXPECT_EQ(qv_updates_send_file(pair.sender, source.c_str(), fd, 0, &listed, kSize, 1000, &sent, 0), 0);
        }
        rcv.join();
        close(fd);
        close(storefd);
        EXPECT_EQ(rc, c.ok ? 0 : -1) << c.name;
        EXPECT_TRUE(qv_test_read_file(outside + "/f") == old) << c.name;
        EXPECT_EQ(dir_names(outside).size(), 1u) << c.name;
        EXPECT_EQ(dir_names(store + "/sub").size(), 1u) << c.name;
        EXPECT_TRUE(qv_test_read_file(store + "/sub/f") == (c.ok ? fresh : old)) << c.name;
    }
}

namespace {

constexpr uint64_t kWin = QV_UPDATE_WINDOW;

struct Digests {
    std::vector<qv_wdigest*> sets;
    std::vector<std::unique_ptr<qv_update_prep, qv_update_prep_deleter>> preps;
    ~Digests() {
        for (qv_wdigest* w : sets) qv_wdigest_free(w);
    }
    // The sender's set for the file at `path`, scanned as its candidate
    // phase does.
    qv_wdigest* scanned(const std::string& path, bool ahead = false) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        qv_wdigest* wd =
            qv_wdigest_new(fd, path.c_str(), qv_seg_size(), qv_updates_candidate_parts(ahead) | QV_WD_FWD | QV_WD_BWD);
        unsigned char md5[QV_MD5_LEN];
        EXPECT_NE(wd, nullptr);
        if (wd) {
            EXPECT_EQ(qv_wdigest_scan(wd, md5), 0);
        }
        close(fd);
        sets.push_back(wd);
        return wd;
    }
    // The receiver's preparation of `dir`/`leaf`, as its candidate phase
    // makes it.
    qv_update_prep* prepared(const std::string& dir, const std::string& leaf, int64_t seg, bool ahead = false) {
        std::string path = dir + "/" + leaf;
        int dfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char hex[QV_MD5_HEX_SIZE];
        qv_update_prep* prep = nullptr;
        EXPECT_EQ(qv_updates_prepare(dfd, leaf.c_str(), fd, path.c_str(), seg, true, hex, sizeof hex, &prep, ahead), 0);
        char* whole = qv_md5_file_hex(path.c_str());
        EXPECT_STREQ(hex, whole);
        free(whole);
        close(fd);
        close(dfd);
        preps.emplace_back(prep);
        return prep;
    }
};

}  // namespace

// Both halves over real sockets on files of three windows: whatever was
// worked out ahead, during a scan or not at all, the target ends up byte for
// byte the sender's file, with nothing left beside it; one window at a time
// as with any peer, and with the windows' digests sent ahead as between
// two POSIX hosts.
TEST(UpdateBetweenPeers, MultiWindowFilesComeOutByteForByte) {
    const std::string fresh = random_bytes(2 * kWin + 5000, 61);
    auto flip = [&](std::vector<uint64_t> at) {
        std::string s = fresh;
        for (uint64_t o : at) s[o] ^= 0x5a;
        return s;
    };
    struct Case {
        const char* name;
        std::string old;
        int strategy;
        bool scan;
        int64_t receiver_seg;    // segment size the receiver's scan guessed
        bool change_after_scan;  // the local file is written after its scan
        uint64_t most_sent;
    };
    const Case cases[] = {
        {"middle window changed", flip({kWin + 10, kWin + 9000}), QV_FORWARD, false, 4096, false, 2 * 4096},
        {"middle window changed, scanned", flip({kWin + 10, kWin + 9000}), QV_FORWARD, true, 4096, false, 2 * 4096},
        {"every window changed, backward, scanned", flip({5, kWin + 70000, 2 * kWin + 4999}), QV_BACKWARD, true, 4096,
         false, 3 * 4096},
        {"receiver guessed another segment size", flip({7, 2 * kWin + 1}), QV_FORWARD, true, 1024, false, 2 * 4096},
        {"local file written after its scan", flip({kWin + 10}), QV_FORWARD, true, 4096, true, 2 * 4096},
        {"local file shorter", fresh.substr(0, kWin + 100), QV_FORWARD, false, 4096, false, kWin + 5000},
        {"local file shorter, scanned", fresh.substr(0, kWin + 100), QV_BACKWARD, true, 4096, false, kWin + 5000},
        {"every window matches, scanned", fresh, QV_FORWARD, true, 4096, false, 0},
    };
    const std::string src = qv_test_make_dir("peers_src") + "/new";
    ASSERT_TRUE(qv_test_write_file(src, fresh));
    for (const bool ahead : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (ahead ? ", windows ahead" : ""));
            Targets t;
            t.dir = qv_test_make_dir("peers");
            t.add(c.old, fresh.size());
            const struct stat before = stat_of(t.paths[0]);
            Digests d;
            std::vector<qv_update_prep*> mine(1, nullptr);
            qv_wdigest* his = nullptr;
            if (c.scan) {
                // Window digests of the kind the delta uses, but in every
                // other case without windows ahead the receiver took them
                // as for a sender that sends them ahead (a POSIX sender of
                // an older build).
                mine[0] = d.prepared(t.dir, "t0", c.receiver_seg, ahead || (&c - cases) % 2 == 1);
                his = d.scanned(src, ahead);
            }
            if (c.change_after_scan) {
                // Same size, other bytes in a window that matches the sender's.
                int w = open(t.paths[0].c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_EQ(pwrite(w, "zz", 2, 100), 2);
                close(w);
            }
            SyncPair pair;
            if (ahead) pair.sender->peer_os = QV_OS_POSIX;
            int rc = 1;
            std::thread rcv([&] {
                const uint32_t fids[] = {0};
                rc = qv_update_files_ex(pair.peer, fids, 1, t.rows.data(), 1, -1, nullptr, mine.data());
            });
            char text[8];
            snprintf(text, sizeof text, "%d", c.strategy);
            EXPECT_EQ(qv_updates_send_strategy(pair.sender, c.strategy), 0);
            int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat listed = stat_of(src);
            uint64_t sent = 0;
            EXPECT_EQ(qv_updates_send_file_ex(pair.sender, src.c_str(), fd, 0, &listed, c.old.size(), c.strategy, &sent,
                                              0, his),
                      0);
            close(fd);
            rcv.join();
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(t.rows[0]->status, 0);
            EXPECT_TRUE(qv_test_read_file(t.paths[0]) == fresh);
            d.preps.clear();  // a temporary file the delta did not take goes here
            EXPECT_EQ(dir_names(t.dir).size(), 1u);
            EXPECT_LE(sent, c.most_sent);
            if (c.most_sent == 0) {
                EXPECT_EQ(stat_of(t.paths[0]).st_ino, before.st_ino) << "a file whose windows all match stays";
            } else {
                EXPECT_GT(sent, 0u);
            }
        }
}

// With the windows' digests sent ahead, a file the sender gives up after
// some windows were answered leaves the peers in step: the receiver has
// answered exactly the windows before, keeps its file, and the next file
// of the list goes through.
TEST(UpdateBetweenPeers, GivenUpWithWindowsAheadKeepsThePeersInStep) {
    const std::string old0 = random_bytes(3 * kWin, 67);
    const std::string old1 = random_bytes(2 * kWin + 100, 68);
    std::string new1 = old1;
    new1[kWin + 50] ^= 0x5a;
    Targets t;
    t.dir = qv_test_make_dir("ahead_giveup");
    t.add(old0, old0.size());
    t.add(old1, old1.size());
    const std::string src = qv_test_make_dir("ahead_giveup_src") + "/new1";
    ASSERT_TRUE(qv_test_write_file(src, new1));
    SyncPair pair;
    pair.sender->peer_os = QV_OS_POSIX;
    UpdateRun run(pair.peer, t, {0, 1});
    ASSERT_EQ(qv_updates_send_strategy(pair.sender, QV_FORWARD), 0);
    // File 0: its first window as the receiver has it, the second another,
    // and the third given up.
    Window w;
    w.segsize = qv_seg_size();
    w.end = kWin;
    unsigned char sha[QV_SHA1_LEN];
    ASSERT_NE(qv_sha1(old0.data(), kWin, sha), nullptr);
    memcpy(w.digest, sha, QV_MD5_LEN);  // sent ahead: the first 16 bytes of the window's SHA-1
    send_window(pair.sender, w, 1);
    w.start = kWin;
    w.end = 2 * kWin;
    send_window(pair.sender, w, 1);
    w.start = 2 * kWin;
    w.end = 3 * kWin;
    w.error = 1;
    send_window(pair.sender, w);
    for (int answer : {QV_MSG_WINDOW_SAME, QV_MSG_WINDOW_HASH}) {
        Msg m = recv_msg(pair.sender);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->msg, answer);
    }
    next_goes_through(pair, run, t, src, old0, new1, qv_seg_size());
}

namespace {

// The rebuilt file's sync, seen from its hook: slow, so that anything that
// did not wait for it would show, and failing when a case says so.
std::string g_target;  // the file being updated
std::string g_old;     // its content before
std::atomic<bool> g_replaced_before_synced{false};
std::atomic<int> g_syncs{0};
std::atomic<int> g_sync_error{0};
int slow_output_sync(const char*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (qv_test_read_file(g_target) != g_old) g_replaced_before_synced = true;
    ++g_syncs;
    return g_sync_error;
}

}  // namespace

// The rebuilt file is synced while its digest is checked, and replaces the
// target only once both are done: a digest other than the one announced,
// or a failed sync, leaves the target as it was and nothing beside it.
TEST(UpdateBetweenPeers, RebuiltFileReplacesTheTargetOnlyOnceSyncedAndChecked) {
    const std::string fresh = random_bytes(2 * kWin + 5000, 65);
    std::string old = fresh;
    old[kWin + 10] ^= 0x5a;  // the middle window differs
    char* right = qv_md5_buf_hex(fresh.data(), (long)fresh.size());
    const std::string src = qv_test_make_dir("synced_src") + "/new";
    ASSERT_TRUE(qv_test_write_file(src, fresh));
    struct Case {
        const char* name;
        bool scan;              // prepared in the candidate phase
        const char* announced;  // null: the file's own digest
        int sync_error;
        int rc, status;
    } const cases[] = {
        {"the digest announced, synced", false, nullptr, 0, 0, 0},
        {"the digest announced, synced, prepared", true, nullptr, 0, 0, 0},
        {"another digest announced", false, "0123456789abcdef0123456789abcdef", 0, 0, -1},
        {"another digest announced, prepared", true, "0123456789abcdef0123456789abcdef", 0, 0, -1},
        {"the sync fails", true, nullptr, EIO, -1, -1},
    };
    qv_test_env_change([](qv_test_env& e) { e.sync_update = slow_output_sync; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Targets t;
        t.dir = qv_test_make_dir("synced");
        t.add(old, fresh.size());
        t.rows[0]->hismd5 = strdup(c.announced ? c.announced : right);
        g_target = t.paths[0];
        g_old = old;
        g_replaced_before_synced = false;
        g_syncs = 0;
        g_sync_error = c.sync_error;
        Digests d;
        std::vector<qv_update_prep*> mine(1, nullptr);
        if (c.scan) mine[0] = d.prepared(t.dir, "t0", kSeg);
        SyncPair pair;
        int rc = 1;
        std::thread rcv([&] {
            const uint32_t fids[] = {0};
            rc = qv_update_files_ex(pair.peer, fids, 1, t.rows.data(), 1, -1, nullptr, mine.data());
        });
        send_raw(pair.sender, QV_MSG_STRATEGY, Body().bytes("1000", 5).b);
        int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat listed = stat_of(src);
        uint64_t sent = 0;
        EXPECT_EQ(qv_updates_send_file_ex(pair.sender, src.c_str(), fd, 0, &listed, old.size(), QV_FORWARD, &sent, 0,
                                          nullptr),
                  0);
        close(fd);
        rcv.join();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(t.rows[0]->status, c.status);
        // A rebuilt file that is installed, or whose failed sync is the
        // case, was synced once; one whose digest is wrong is dropped
        // whether or not its sync has run yet.
        if (c.announced == nullptr)
            EXPECT_EQ(g_syncs, 1);
        else
            EXPECT_LE(g_syncs, 1);
        EXPECT_FALSE(g_replaced_before_synced) << "the target was replaced before the new file was synced";
        EXPECT_TRUE(qv_test_read_file(t.paths[0]) == (c.status == 0 ? fresh : old));
        d.preps.clear();
        EXPECT_EQ(dir_names(t.dir).size(), 1u) << "a temporary file was left";
    }
    qv_test_env_set(nullptr);
    free(right);
}

// A sender that gives a file up after its first window, whose segments all
// came from the local file: the copies under way are stopped, the temporary
// file goes, and the target keeps its content.
TEST(UpdateReceive, GivenUpWhileLocalCopiesRunLeavesNoTemporaryFile) {
    const std::string old = random_bytes(kWin + 5000, 71);
    Targets t;
    t.dir = qv_test_make_dir("giveup");
    t.add(old, old.size());
    SyncPair pair;
    UpdateRun run(pair.peer, t, {0});
    send_raw(pair.sender, QV_MSG_STRATEGY, Body().bytes("1000", 5).b);
    Window first;
    first.end = kWin;
    send_window(pair.sender, first);  // a filler digest: the segments are compared
    Msg ask = recv_msg(pair.sender);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->msg, QV_MSG_WINDOW_HASH);
    // The receiver's own segments: every one of them is taken locally.
    qv_flist same;
    qv_flist_init(&same);
    ASSERT_EQ(qv_flist_build_range(QV_FORWARD, kSeg, t.paths[0].c_str(), 0, kWin, &same), 0);
    Body b;
    b.u32((uint32_t)same.count);
    for (int i = 0; i < same.count; i++) b.u64(same.segs[i].offset).u64(same.segs[i].len).bytes(same.segs[i].sha1, 20);
    qv_flist_free(&same);
    send_raw(pair.sender, QV_MSG_CHUNK_HASHES, b.b);
    Msg request = recv_msg(pair.sender);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->msg, QV_MSG_SEGMENTS);
    Window gone;
    gone.start = kWin;
    gone.end = old.size();
    gone.error = 1;
    send_window(pair.sender, gone);
    EXPECT_EQ(run.join(), 0);
    EXPECT_EQ(t.rows[0]->status, -1);
    EXPECT_TRUE(qv_test_read_file(t.paths[0]) == old);
    EXPECT_EQ(dir_names(t.dir).size(), 1u);
}

// The local file is written in place, same size, while its delta goes on:
// a window that matched before the write would be copied from the new
// bytes into a file reported received. The file fails instead and keeps
// what was written into it.
TEST(UpdateReceive, LocalFileWrittenDuringTheExchangeFailsIt) {
    const std::string fresh = random_bytes(kWin + 5000, 81);
    std::string old = fresh;
    old[kWin + 10] ^= 0x5a;  // the second window differs, the first matches
    Targets t;
    t.dir = qv_test_make_dir("midchange");
    t.add(old, fresh.size());
    SyncPair pair;
    pair.peer->so->timeout = 3;
    UpdateRun run(pair.peer, t, {0});
    send_raw(pair.sender, QV_MSG_STRATEGY, Body().bytes("1000", 5).b);

    Window first;
    first.end = kWin;
    memset(first.digest, 0, sizeof first.digest);
    ASSERT_EQ(qv_md5_buf(fresh.data(), kWin, first.digest), 0);
    send_window(pair.sender, first, 1);
    Msg same = recv_msg(pair.sender);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->msg, QV_MSG_WINDOW_SAME);

    Window second;
    second.start = kWin;
    second.end = fresh.size();
    send_window(pair.sender, second);
    Msg ask = recv_msg(pair.sender);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->msg, QV_MSG_WINDOW_HASH);
    // Written within the window that matched, with a time of its own.
    int w = open(t.paths[0].c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    ASSERT_EQ(pwrite(w, "zz", 2, 100), 2);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(futimens(w, times), 0);
    close(w);
    std::string written = old;
    written[100] = written[101] = 'z';

    Body hashes;
    hashes.u32(2);
    unsigned char sha[QV_SHA1_LEN] = {0xEE};
    hashes.u64(kWin).u64(4096).bytes(sha, sizeof sha);
    hashes.u64(kWin + 4096).u64(904).bytes(sha, sizeof sha);
    send_raw(pair.sender, QV_MSG_CHUNK_HASHES, hashes.b);
    Msg request = recv_msg(pair.sender);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->msg, QV_MSG_SEGMENTS);
    send_data(pair.sender, 0, kWin, fresh.substr(kWin));

    EXPECT_EQ(run.join(), -1);
    EXPECT_EQ(t.rows[0]->status, -1);
    EXPECT_TRUE(qv_test_read_file(t.paths[0]) == written);
    EXPECT_EQ(dir_names(t.dir).size(), 1u);
}

// An update list of many files keeps, once a file's delta is over, nothing
// of what its delta read: the digests prepared for it go with it.
TEST(UpdateBetweenPeers, FinishedDeltasHoldNoFileBytes) {
    const std::string fresh = random_bytes(12u << 20, 91);  // one window
    std::string old = fresh;
    old[5000] ^= 0x5a;
    const std::string src = qv_test_make_dir("held_src") + "/new";
    ASSERT_TRUE(qv_test_write_file(src, fresh));
    Targets t;
    t.dir = qv_test_make_dir("held");
    t.add(old, fresh.size());
    Digests d;
    std::vector<qv_update_prep*> mine = {d.prepared(t.dir, "t0", kSeg)};
    SyncPair pair;
    int fd = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat listed = stat_of(src);
    const size_t before = qv_test_heap_in_use();
    int rc = 1;
    std::thread rcv([&] {
        const uint32_t fids[] = {0};
        rc = qv_update_files_ex(pair.peer, fids, 1, t.rows.data(), 1, -1, nullptr, mine.data());
    });
    send_raw(pair.sender, QV_MSG_STRATEGY, Body().bytes("1000", 5).b);
    uint64_t sent = 0;
    EXPECT_EQ(
        qv_updates_send_file_ex(pair.sender, src.c_str(), fd, 0, &listed, old.size(), QV_FORWARD, &sent, 0, nullptr),
        0);
    rcv.join();
    close(fd);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(qv_test_read_file(t.paths[0]) == fresh);
    EXPECT_LT(qv_test_heap_in_use() - before, fresh.size() / 2) << "held after the delta, its preparation still alive";
}

namespace {

// The sender takes a segment request only when its ranges lie in the
// window in order, none overlapping another: overlapping ranges would make
// it send the window's bytes many times over.
TEST(UpdateSend, SegmentRequestsMustNotOverlap) {
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        const char* name;
        Ranges ranges;
        int rc;
    } const cases[] = {
        {"apart, in order", {{0, 4096}, {8192, 1808}}, 0},
        {"touching", {{0, 4096}, {4096, 4096}}, 0},
        {"the whole window", {{0, kSize}}, 0},
        {"overlapping", {{0, 8192}, {4096, 4096}}, -1},
        {"the same range twice", {{4096, 4096}, {4096, 4096}}, -1},
        {"out of order", {{8192, 100}, {0, 100}}, -1},
        {"past the window's end", {{8192, 4096}}, -1},
        {"beyond the window", {{kSize + 1, 0}}, -1},
    };
    for (const Case& c : cases) {
        SyncPair pair;
        Body b;
        b.u32(0).u32((uint32_t)c.ranges.size());
        for (const auto& r : c.ranges) b.u64(r.first).u64(r.second);
        ASSERT_EQ(send_raw(pair.peer, QV_MSG_SEGMENTS, b.b), 0);
        qv_flist list;
        EXPECT_EQ(qv_sync_get_dirty_segments(pair.sender, 0, 3, 0, kSize, &list), c.rc) << c.name;
        uint64_t asked = 0;
        for (int32_t i = 0; i < list.count; i++) asked += list.segs[i].len;
        if (c.rc == 0) {
            EXPECT_LE(asked, kSize) << c.name;
        }
        qv_flist_free(&list);
    }
}

}  // namespace
