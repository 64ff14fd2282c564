// Whole files are made durable and installed in batches: whatever the
// batch size, every row ends as it would had the files been installed one
// at a time (names reused in one list, a file in the way of a later one,
// a candidate that a whole copy of the same name changed first), a
// connection cut in the middle of a batch installs the files that arrived
// whole and leaves neither the partial one nor a temporary file, and
// nothing after the files is sent before every file is durable in place,
// whether each file is synced on its own or the file system at once.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_digest.h"
#include "core/qv_dirconfig.h"
#include "core/qv_files.h"
#include "syncrecv/recv_peer.h"
#include "transport/qv_sync_recv.h"
#include "transport/transport_test_env.h"

namespace {

using Tree = std::map<std::string, std::string>;

// Batch limits every case runs under: the built-in ones, one file at a
// time, two files, and a byte limit that one small file reaches.
struct Limits {
    const char* name;
    size_t files;
    uint64_t bytes;
} const kLimits[] = {
    {"default batches", 0, 0},
    {"one file per batch", 1, 0},
    {"two files per batch", 2, 0},
    {"a few bytes per batch", 0, 4},
};

// Batches of whole files no larger than `lim` for what follows.
void set_limits(const Limits& lim) {
    qv_test_env_change([&](qv_test_env& e) {
        e.batch_files = lim.files;
        e.batch_bytes = lim.bytes;
    });
}

class Batches : public qvtest::BaseDirTest {
  protected:
    void TearDown() override {
        qv_test_env_set(nullptr);
        BaseDirTest::TearDown();
    }
};

// The content the scripted sender sends for a fid.
std::string data_of(uint32_t fid) { return "DATA" + std::to_string(fid); }

// A list whose files are listed at the length of what is sent for them,
// but for those a case lists at a length of its own.
std::vector<unsigned char> sized_list(uint32_t maxf, std::vector<ListEntry> list) {
    const long long unset = ListEntry(0, "").size;
    for (ListEntry& e : list)
        if (e.size == unset) e.size = (long long)data_of(e.fid).size();
    return list_body(maxf, list);
}

// The post command's copy of the list, one status per line in fid order.
struct PostList {
    std::string copy;
    explicit PostList(qv_host_cfg* rcv, const std::string& dir) {
        qv_dirconfig_create_dirs(qv_dirconfig_get());
        copy = dir + "/post.copy";
        std::string script = std::string(qv_dirconfig_post_dir()) + "/batch_post.sh";
        qv_test_write_file(script, "#!/bin/sh\ncp \"$1\" '" + copy + "'\n");
        chmod(script.c_str(), 0700);
        rcv->post = strdup("batch_post.sh");
        rcv->postwait = 1;
    }
    std::vector<int> statuses() const {
        std::vector<int> out;
        std::string text = qv_test_read_file(copy);
        for (size_t i = 0, j; (j = text.find('\n', i)) != std::string::npos; i = j + 1) {
            std::string line = text.substr(i, j - i);
            size_t f = 0;
            for (int k = 0; k < 3; ++k) f = line.find('|', f) + 1;
            out.push_back(atoi(line.c_str() + f));
        }
        return out;
    }
};

TEST_F(Batches, RowsEndAsIfInstalledOneAtATime) {
    const std::string fresh = data_of(0);
    char* fresh_md5 = qv_md5_buf_hex(fresh.data(), (long)fresh.size());
    struct Case {
        const char* name;
        std::vector<ListEntry> list;
        Tree before;
        int small;                  // alwayscopysmall
        std::vector<int32_t> fail;  // fids reported failed
        Tree after;
    } cases[] = {
        {"a file, then a file beneath it", {{0, "/x"}, {1, "/x/y"}}, {}, -1, {1}, {{"x", data_of(0)}}},
        {"a file beneath, then the file", {{0, "/x/y"}, {1, "/x"}}, {}, -1, {1}, {{"x", "<dir>"}, {"x/y", data_of(0)}}},
        {"a file, then one two levels beneath it", {{0, "/x"}, {1, "/x/y/z"}}, {}, -1, {1}, {{"x", data_of(0)}}},
        {"one name twice: the later row wins", {{0, "/a"}, {1, "/a"}}, {}, -1, {}, {{"a", data_of(1)}}},
        {"a name, another, the first again",
         {{0, "/d/a"}, {1, "/d/b"}, {2, "/d/a"}},
         {},
         -1,
         {},
         {{"d", "<dir>"}, {"d/a", data_of(2)}, {"d/b", data_of(1)}}},
        {"a whole copy lands before the digests of the same name",
         {{0, "/a", 2, 1, "", 5}, {1, "/a", 2, 1, "", 100}},
         {{"a", "OLD CONTENT"}},
         5,
         {},
         {{"a", data_of(0)}}},
        {"many files in many directories",
         {{0, "/p/1"}, {1, "/q/2"}, {2, "/p/3"}, {3, "/r/s/4"}, {4, "/5"}, {5, "/q/6"}, {6, "/r/7"}},
         {},
         -1,
         {},
         {{"p", "<dir>"},
          {"p/1", data_of(0)},
          {"p/3", data_of(2)},
          {"q", "<dir>"},
          {"q/2", data_of(1)},
          {"q/6", data_of(5)},
          {"r", "<dir>"},
          {"r/s", "<dir>"},
          {"r/s/4", data_of(3)},
          {"r/7", data_of(6)},
          {"5", data_of(4)}}},
    };
    for (const Limits& lim : kLimits) {
        for (const Case& c : cases) {
            const std::string label = std::string(c.name) + " (" + lim.name + ")";
            set_limits(lim);
            std::string store = qv_test_make_dir("batch");
            make_tree(store, c.before);
            RcvBlock rcv(store);
            rcv.h.alwayscopysmall = c.small;
            SyncPair pair;
            ReceiverRun receiver;
            receiver.start(pair.peer, &rcv.h);
            ASSERT_EQ(send_raw(pair.sender, QV_MSG_FILE_LIST, sized_list((uint32_t)c.list.size(), c.list)), 0);
            FidsSeen missing = take_fids(pair.sender, QV_MSG_MISSING);
            ASSERT_TRUE(missing.ok) << label;
            for (uint32_t fid : missing.fids) send_data(pair.sender, fid, 0, data_of(fid), 0);
            FidsSeen cands = take_fids(pair.sender, QV_MSG_UPDATE_CANDIDATES);
            // A candidate's digest is that of the whole copy sent before it:
            // the receiver digests what is on disk by then.
            if (!cands.fids.empty())
                send_md5s(pair.sender, cands.fids, std::vector<std::string>(cands.fids.size(), fresh_md5));
            FidsSeen update = take_fids(pair.sender, QV_MSG_UPDATE_LIST);
            EXPECT_TRUE(update.ok && update.fids.empty()) << label;
            send_strategy(pair.sender);
            FidsSeen errors = take_fids(pair.sender, QV_MSG_ERRORS);
            EXPECT_EQ(receiver.join(), 0) << label;
            ASSERT_TRUE(errors.ok) << label;
            std::vector<int32_t> failed(errors.fids.begin(), errors.fids.end());
            EXPECT_EQ(failed, c.fail) << label;
            // A failed file's status is the receiver's system error where it
            // had one (20: a file is in the way of a directory), else -1.
            for (uint32_t fid : errors.fids) {
                const int32_t st = error_status(errors, fid);
                EXPECT_TRUE(st == -1 || (st > 0 && st < 8192)) << label << ": " << st;
            }
            EXPECT_EQ(tree(store), c.after) << label << ": a file is missing or a temporary file was left";
        }
    }
    free(fresh_md5);
}

TEST_F(Batches, ConnectionCutInstallsWhatArrivedWhole) {
    const std::vector<ListEntry> list = {{0, "/d/a"}, {1, "/b"}, {2, "/d/c"}, {3, "/e"}};
    struct Case {
        const char* name;
        bool bad_type;  // the sender breaks step with a stray message instead of going away
    } cases[] = {
        {"connection closed in the middle of a file", false},
        {"stray message in the middle of a file", true},
    };
    for (const Limits& lim : kLimits) {
        for (const Case& c : cases) {
            const std::string label = std::string(c.name) + " (" + lim.name + ")";
            set_limits(lim);
            std::string root = qv_test_make_dir("cut");
            std::string store = root + "/store";
            make_tree(store, {{"d", "<dir>"}, {"d/c", "OLD C"}});
            RcvBlock rcv(store);
            rcv.h.alwayscopy = 1;
            PostList post(&rcv.h, root);
            SyncPair pair;
            ReceiverRun receiver;
            receiver.start(pair.peer, &rcv.h);
            ASSERT_EQ(send_raw(pair.sender, QV_MSG_FILE_LIST, sized_list(4, list)), 0);
            FidsSeen missing = take_fids(pair.sender, QV_MSG_MISSING);
            ASSERT_EQ(missing.fids, (std::vector<uint32_t>{0, 1, 2, 3})) << label;
            send_data(pair.sender, 0, 0, data_of(0), 0);
            send_data(pair.sender, 1, 0, data_of(1), 0);
            send_data(pair.sender, 2, 0, "PART", 1);
            if (c.bad_type) {
                send_strategy(pair.sender);
                EXPECT_EQ(receiver.join(), -1) << label;
            } else {
                shutdown(pair.sender->so->fd, SHUT_RDWR);
                EXPECT_EQ(receiver.join(), -1) << label;
            }
            Tree want = {{"d", "<dir>"}, {"d/a", data_of(0)}, {"b", data_of(1)}, {"d/c", "OLD C"}};
            EXPECT_EQ(tree(store), want) << label << ": the partial file or a temporary file is left";
            // A broken exchange fails every row, installed or not.
            EXPECT_EQ(post.statuses(), (std::vector<int>{-1, -1, -1, -1})) << label;
        }
    }
}

// Sends `list` as new files to a receiver on `store`: every file is asked
// for whole and sent; no candidates, nothing to update. The rows the
// receiver reports failed, or nullopt when the exchange went wrong.
std::optional<std::vector<int32_t>> send_new_files(const std::string& store, const std::vector<ListEntry>& list) {
    RcvBlock rcv(store);
    SyncPair pair;
    ReceiverRun receiver;
    receiver.start(pair.peer, &rcv.h);
    if (send_raw(pair.sender, QV_MSG_FILE_LIST, sized_list((uint32_t)list.size(), list)) != 0) return std::nullopt;
    FidsSeen missing = take_fids(pair.sender, QV_MSG_MISSING);
    EXPECT_EQ(missing.fids.size(), list.size());
    for (uint32_t fid : missing.fids) send_data(pair.sender, fid, 0, data_of(fid), 0);
    FidsSeen cands = take_fids(pair.sender, QV_MSG_UPDATE_CANDIDATES);
    EXPECT_TRUE(cands.ok && cands.fids.empty());
    FidsSeen update = take_fids(pair.sender, QV_MSG_UPDATE_LIST);
    EXPECT_TRUE(update.ok && update.fids.empty());
    send_strategy(pair.sender);
    FidsSeen errors = take_fids(pair.sender, QV_MSG_ERRORS);
    if (receiver.join() != 0 || !missing.ok || !errors.ok) return std::nullopt;
    return std::vector<int32_t>(errors.fids.begin(), errors.fids.end());
}

// The directories above those that received files are synced too, up to
// the store (a new directory's name lives in its parent), and a directory
// whose sync fails fails the files installed in it and beneath it. Where
// one sync of the file system stands for theirs and fails, each directory
// is synced on its own to find which failed.
std::set<std::string> g_synced;
const char* g_failing = nullptr;  // a directory whose sync fails, if any
int record_dir_sync(const char* rel) {
    g_synced.insert(rel);
    return g_failing && strcmp(g_failing, rel) == 0 ? EIO : 0;
}
int failing_fs_sync(bool, size_t) { return EIO; }

TEST_F(Batches, DirectoriesUpToTheStoreAreSynced) {
    const std::vector<ListEntry> list = {{0, "/a/b/f"}, {1, "/a/b/g"}, {2, "/ab/i"}};
    struct Case {
        const char* failing;
        std::vector<int32_t> fail;
    } const cases[] = {
        {nullptr, {}},
        {"a", {0, 1}},  // only above the files; not "ab", which only starts alike
        {"ab", {2}},
        {"", {0, 1, 2}},  // the store itself
    };
    qv_test_env_change([](qv_test_env& e) { e.sync_dir = record_dir_sync; });
    for (bool whole_fs : {false, true}) {
        // The file system's sync, where it is tried, fails.
        qv_test_env_change([&](qv_test_env& e) {
            e.fs_sync_min = whole_fs ? 1 : 0;
            e.sync_fs = whole_fs ? failing_fs_sync : nullptr;
        });
        for (const Case& c : cases) {
            const std::string label = std::string("failing: ") + (c.failing ? c.failing : "none") +
                                      (whole_fs ? " (after the file system's sync failed)" : "");
            g_synced.clear();
            g_failing = c.failing;
            auto failed = send_new_files(qv_test_make_dir("dsync"), list);
            ASSERT_TRUE(failed) << label;
            EXPECT_EQ(g_synced, (std::set<std::string>{"", "a", "a/b", "ab"})) << label;
            EXPECT_EQ(*failed, c.fail) << label;
        }
    }
}

// Under a low descriptor limit, a batch of files that each land in a
// directory of their own, after a batch that left its directories open,
// still holds no more descriptors than the limit allows: every file
// arrives.
TEST_F(Batches, ManyDirectoriesStayWithinTheDescriptorLimit) {
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    struct Restore {
        struct rlimit lim;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &lim); }
    } restore{before};
    struct rlimit low = before;
    low.rlim_cur = 256;  // batches of 64 files
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    // 96 files in 95 directories, then 96 files in a directory each.
    std::vector<ListEntry> list;
    Tree want;
    for (uint32_t fid = 0; fid < 192; ++fid) {
        std::string dir = fid < 2 ? "a0" : fid < 96 ? "a" + std::to_string(fid - 1) : "b" + std::to_string(fid);
        std::string rel = dir + "/f" + std::to_string(fid);
        list.emplace_back(fid, "/" + rel);
        want[dir] = "<dir>";
        want[rel] = data_of(fid);
    }
    std::string store = qv_test_make_dir("fdlimit");
    auto failed = send_new_files(store, list);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->empty()) << failed->size() << " files failed";
    EXPECT_EQ(tree(store), want);
}

// Files are synced and renamed on the writer's thread while the next ones
// arrive; the list that follows the whole files (the update candidates)
// goes out only once every file was synced and is in place and the
// directories were synced. A slow writer shows it: were the reply sent
// earlier, files would still be missing when it arrives. No file is in
// place before it was synced. A file whose sync fails is reported failed
// and the old copy stays. Where one sync of the file system makes a batch
// durable and fails, each file is synced on its own, and only the one
// whose own sync fails is reported. The write-back of each complete file
// is started on a thread of its own while its descriptor is still open
// and before its batch is synced: a slow start shows it.
const uint32_t kDurableFiles = 8;
std::string g_durable_store;
std::atomic<int> g_durable_files{0};  // synced on their own or by a file system's sync
std::atomic<int> g_dir_syncs{0};
std::atomic<int> g_fs_syncs{0};
std::atomic<bool> g_fs_sync_fails{false};
std::atomic<bool> g_installed_early{false};      // a file was in place before it was durable
std::atomic<const char*> g_unsyncable{nullptr};  // a file whose own sync fails, if any
std::atomic<int> g_started_files{0};             // files whose write-back was started
std::atomic<bool> g_started_late{false};         // on a closed descriptor, or after its file was synced or in place

// How many of the files hold their new content.
int files_in_place() {
    int n = 0;
    for (uint32_t fid = 0; fid < kDurableFiles; ++fid)
        n += qv_test_read_file(g_durable_store + "/d/f" + std::to_string(fid)) == data_of(fid) ? 1 : 0;
    return n;
}
int slow_file_sync(const char* rel) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (files_in_place() > g_durable_files) g_installed_early = true;
    ++g_durable_files;
    const char* failing = g_unsyncable.load();
    return failing && strcmp(failing, rel) == 0 ? EIO : 0;
}
// Slower than a file's sync, so that a writer that did not wait for it
// would sync and install files meanwhile.
void slow_writeback_start(int fd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || g_durable_files > g_started_files ||
        files_in_place() > g_started_files)
        g_started_late = true;
    ++g_started_files;
}
int count_dir_sync(const char*) {
    ++g_dir_syncs;
    return 0;
}
int slow_fs_sync(bool directories, size_t items) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++g_fs_syncs;
    if (g_fs_sync_fails) return EIO;
    if (directories) {
        g_dir_syncs += (int)items;
    } else {
        if (files_in_place() > g_durable_files) g_installed_early = true;
        g_durable_files += (int)items;
    }
    return 0;
}

TEST_F(Batches, NothingFollowsTheFilesBeforeEveryFileIsDurable) {
    struct Case {
        const char* name;
        bool whole_fs;       // one sync of the file system per batch
        bool fs_sync_fails;  // and it reports an error
        const char* unsyncable;
        std::vector<int32_t> fail;
    } const cases[] = {
        {"every sync succeeds", false, false, nullptr, {}},
        {"the sync of one file fails", false, false, "d/f3", {3}},
        {"the file system's sync succeeds", true, false, nullptr, {}},
        {"the file system's sync fails, then one file's own", true, true, "d/f3", {3}},
        {"the file system's sync fails, every file's own succeeds", true, true, nullptr, {}},
    };
    std::vector<ListEntry> list;
    for (uint32_t fid = 0; fid < kDurableFiles; ++fid) list.emplace_back(fid, "/d/f" + std::to_string(fid));
    qv_test_env_change([](qv_test_env& e) {
        e.sync_file = slow_file_sync;
        e.sync_dir = count_dir_sync;
        e.writeback = slow_writeback_start;
    });
    for (const Limits& lim : kLimits) {
        for (const Case& c : cases) {
            const std::string label = std::string(c.name) + " (" + lim.name + ")";
            set_limits(lim);
            // Batches of 8 files stay below the built-in threshold.
            qv_test_env_change([&](qv_test_env& e) {
                e.fs_sync_min = c.whole_fs ? 1 : 0;
                e.sync_fs = slow_fs_sync;
            });
            g_durable_files = 0;
            g_dir_syncs = 0;
            g_fs_syncs = 0;
            g_fs_sync_fails = c.fs_sync_fails;
            g_installed_early = false;
            g_started_files = 0;
            g_started_late = false;
            g_unsyncable = c.unsyncable;
            std::string store = qv_test_make_dir("durable");
            g_durable_store = store;
            make_tree(store, {{"d", "<dir>"}, {"d/f3", "OLD 3"}});
            RcvBlock rcv(store);
            rcv.h.alwayscopy = 1;
            SyncPair pair;
            ReceiverRun receiver;
            receiver.start(pair.peer, &rcv.h);
            ASSERT_EQ(send_raw(pair.sender, QV_MSG_FILE_LIST, sized_list((uint32_t)list.size(), list)), 0);
            FidsSeen missing = take_fids(pair.sender, QV_MSG_MISSING);
            ASSERT_EQ(missing.fids.size(), list.size()) << label;
            for (uint32_t fid : missing.fids) send_data(pair.sender, fid, 0, data_of(fid), 0);
            FidsSeen cands = take_fids(pair.sender, QV_MSG_UPDATE_CANDIDATES);
            // What is on disk when the reply arrives.
            const Tree now = tree(store);
            const int durable_files = g_durable_files;
            const int dir_syncs = g_dir_syncs;
            const int started_files = g_started_files;
            EXPECT_TRUE(cands.ok && cands.fids.empty()) << label;
            FidsSeen update = take_fids(pair.sender, QV_MSG_UPDATE_LIST);
            EXPECT_TRUE(update.ok && update.fids.empty()) << label;
            send_strategy(pair.sender);
            FidsSeen errors = take_fids(pair.sender, QV_MSG_ERRORS);
            EXPECT_EQ(receiver.join(), 0) << label;

            Tree want = {{"d", "<dir>"}};
            for (uint32_t fid = 0; fid < list.size(); ++fid) want["d/f" + std::to_string(fid)] = data_of(fid);
            if (c.unsyncable) want[c.unsyncable] = "OLD 3";
            EXPECT_EQ(durable_files, (int)list.size()) << label << ": the reply came before every file was synced";
            EXPECT_GT(dir_syncs, 0) << label << ": the reply came before the directories were synced";
            EXPECT_FALSE(g_installed_early) << label << ": a file was in place before it was synced";
            EXPECT_EQ(started_files, (int)list.size()) << label << ": the reply came before every write-back started";
            EXPECT_FALSE(g_started_late) << label << ": a write-back started after its file was synced or closed";
            EXPECT_EQ(g_fs_syncs > 0, c.whole_fs) << label;
            EXPECT_EQ(now, want) << label << ": the reply came before every file was in place";
            ASSERT_TRUE(errors.ok) << label;
            EXPECT_EQ(std::vector<int32_t>(errors.fids.begin(), errors.fids.end()), c.fail) << label;
        }
    }
}

}  // namespace
