// The receiver half against the real sender half over a loopback
// connection: every operation checked on disk, versions and archives,
// metadata, the pre and post commands, and the name mapping.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_cbuf.h"
#include "core/qv_digest.h"
#include "core/qv_dirconfig.h"
#include "core/qv_files.h"
#include "core/qv_posixmeta.h"
#include "syncrecv/recv_peer.h"
#include "transport/qv_sync.h"
#include "transport/qv_sync_recv.h"
#include "transport/transport_test_env.h"

namespace {

using Tree = std::map<std::string, std::string>;

const std::string kDir = "<dir>";

// Source, store and a place outside both, fresh for every case.
struct Dirs {
    std::string src, store;
    explicit Dirs(const char* tag) {
        std::string root = qv_test_make_dir(tag);
        src = root + "/src";
        store = root + "/store";
        mkdir(src.c_str(), 0755);
        mkdir(store.c_str(), 0755);
    }
};

// The sender half and the receiver half over one connection.
struct Outcome {
    int send = 99;
    int recv = 99;
};

Outcome transfer(std::vector<qv_row*>& rows, qv_host_cfg* rcv) {
    SyncPair pair;
    qv_host_cfg hsender{};
    qv_host_cfg myreceiver{};
    Outcome o;
    ReceiverRun receiver;
    receiver.start(pair.peer, rcv);
    o.send = qv_sync_send_filelist(pair.sender, &hsender, rows.data(), (int)rows.size(), &myreceiver);
    o.recv = receiver.join();
    return o;
}

struct Rows {
    std::vector<qv_row*> rows;
    qv_row* add(const std::string& path, uint32_t iotype = 1, const std::string& old = "") {
        qv_row* r = qv_row_new(0, 0, (int)rows.size(), path.c_str(), 0, 0, iotype, nullptr, nullptr);
        if (!old.empty()) r->oldname = strdup(old.c_str());
        rows.push_back(r);
        return r;
    }
    ~Rows() {
        for (qv_row* r : rows) qv_row_free(r);
    }
};

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (char)(seed + i % 23);
    return s;
}

class Receive : public qvtest::BaseDirTest {};

TEST_F(Receive, OperationsOnDisk) {
    const std::string big = pattern(50000, 'a');
    std::string changed = big;
    changed[30000] = '#';
    struct Case {
        const char* name;
        Tree src;         // the sender's files
        Tree before;      // the store before
        std::string row;  // the row's path beneath src
        uint32_t iotype;
        std::string old;  // rename source beneath src
        bool deletes;
        Tree after;              // the whole store afterwards
        std::string same_inode;  // a file the transfer must not replace
    } cases[] = {
        {"copy new", {{"a.txt", "hello"}}, {}, "a.txt", 1, "", false, {{"a.txt", "hello"}}, ""},
        {"copy into new directories",
         {{"d", kDir}, {"d/e", kDir}, {"d/e/f.txt", "x"}},
         {},
         "d/e/f.txt",
         1,
         "",
         false,
         {{"d", kDir}, {"d/e", kDir}, {"d/e/f.txt", "x"}},
         ""},
        {"copy empty file", {{"z", ""}}, {}, "z", 1, "", false, {{"z", ""}}, ""},
        {"update same size", {{"u", changed}}, {{"u", big}}, "u", 1, "", false, {{"u", changed}}, ""},
        {"update to a longer file", {{"u", big + "tail"}}, {{"u", big}}, "u", 1, "", false, {{"u", big + "tail"}}, ""},
        {"update to a shorter file",
         {{"u", big.substr(0, 20000)}},
         {{"u", big}},
         "u",
         1,
         "",
         false,
         {{"u", big.substr(0, 20000)}},
         ""},
        {"empty local file is fetched whole", {{"e", big}}, {{"e", ""}}, "e", 1, "", false, {{"e", big}}, ""},
        {"unchanged", {{"same", big}}, {{"same", big}}, "same", 1, "", false, {{"same", big}}, "same"},
        {"delete with delete on", {}, {{"gone", "x"}, {"stay", "y"}}, "gone", 2048, "", true, {{"stay", "y"}}, ""},
        {"delete a tree",
         {},
         {{"dd", kDir}, {"dd/x", "1"}, {"dd/sub", kDir}, {"dd/sub/y", "2"}},
         "dd",
         2048,
         "",
         true,
         {},
         ""},
        {"delete of a missing name", {}, {}, "never", 2048, "", true, {}, ""},
        {"delete with delete off", {}, {{"keep", "x"}}, "keep", 2048, "", false, {{"keep", "x"}}, "keep"},
        {"rename with source present",
         {{"new.txt", big}},
         {{"old.txt", big}},
         "new.txt",
         5120,
         "old.txt",
         false,
         {{"new.txt", big}},
         ""},
        {"rename into a new directory",
         {{"n", kDir}, {"n/m.txt", "c"}},
         {{"old.txt", "c"}},
         "n/m.txt",
         5120,
         "old.txt",
         false,
         {{"n", kDir}, {"n/m.txt", "c"}},
         ""},
        {"rename with source missing",
         {{"new.txt", "data"}},
         {},
         "new.txt",
         5120,
         "old.txt",
         false,
         {{"new.txt", "data"}},
         ""},
        {"directory", {{"dir", kDir}}, {}, "dir", 1, "", false, {{"dir", kDir}}, ""},
        {"existing directory",
         {{"dir", kDir}},
         {{"dir", kDir}, {"dir/in", "i"}},
         "dir",
         1,
         "",
         false,
         {{"dir", kDir}, {"dir/in", "i"}},
         ""},
    };
    for (const Case& c : cases) {
        Dirs d("ops");
        make_tree(d.src, c.src);
        make_tree(d.store, c.before);
        if (c.src.count("dir")) chmod((d.src + "/dir").c_str(), 0750);
        // A time long past, so that a copy that missed its metadata shows.
        const struct timespec past[2] = {{1500000000, 0}, {1500000000, 0}};
        if (c.src.count(c.row)) utimensat(AT_FDCWD, (d.src + "/" + c.row).c_str(), past, 0);
        ino_t inode = 0;
        if (!c.same_inode.empty()) inode = stat_of(d.store + "/" + c.same_inode).st_ino;

        RcvBlock rcv(d.store);
        rcv.h.strip = strdup(d.src.c_str());
        rcv.h.deletes = c.deletes;
        Rows rows;
        qv_row* r = rows.add(d.src + "/" + c.row, c.iotype, c.old.empty() ? "" : d.src + "/" + c.old);
        Outcome o = transfer(rows.rows, &rcv.h);
        EXPECT_EQ(o.send, 0) << c.name;
        EXPECT_EQ(o.recv, 0) << c.name;
        // A delete that deletes are off for is not taken for done.
        EXPECT_EQ(r->status, c.iotype == 2048 && !c.deletes ? QV_ROW_DELETE_SKIPPED : 0) << c.name;
        EXPECT_EQ(tree(d.store), c.after) << c.name;
        if (inode) {
            EXPECT_EQ(stat_of(d.store + "/" + c.same_inode).st_ino, inode) << c.name << ": replaced";
        }
        // What came from the sender carries its modification time and mode,
        // also a rename whose source was missing and that came as a copy.
        auto it = c.src.find(c.row);
        if (it != c.src.end() && c.iotype != 2048) {
            struct stat s = stat_of(d.src + "/" + c.row), t = stat_of(d.store + "/" + c.row);
            EXPECT_EQ(t.st_mtime, s.st_mtime) << c.name;
            EXPECT_EQ(t.st_mode & 07777, s.st_mode & 07777) << c.name;
        }
    }
}

// A file too large for the wire's offsets (a sparse one here) fails its
// own row before it is listed; the rest of its batch goes on.
TEST_F(Receive, FileTooLargeToTravelCostsOnlyItsOwnRow) {
    Dirs d("huge");
    const std::string huge = d.src + "/disk.img";
    int fd = open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const int sized = ftruncate(fd, (off_t)(QV_U64_WIRE_MAX + 1));
    close(fd);
    if (sized != 0) GTEST_SKIP() << "this file system cannot hold a sparse file of that size";
    make_tree(d.src, {{"a", "first"}, {"b", "second"}});
    RcvBlock rcv(d.store);
    rcv.h.strip = strdup(d.src.c_str());
    Rows rows;
    rows.add(d.src + "/a");
    qv_row* big = rows.add(huge);
    rows.add(d.src + "/b");
    Outcome o = transfer(rows.rows, &rcv.h);
    EXPECT_EQ(o.send, 0);
    EXPECT_EQ(o.recv, 0);
    EXPECT_NE(big->readable, 0);
    EXPECT_EQ(rows.rows[0]->status, 0);
    EXPECT_EQ(rows.rows[2]->status, 0);
    EXPECT_EQ(tree(d.store), (Tree{{"a", "first"}, {"b", "second"}}));
}

TEST_F(Receive, ThresholdsAndFullListsCopyWhole) {
    // Whole copies and updates end the same on disk; what tells them apart
    // is the list a file goes to, which a scripted sender sees.
    struct Case {
        const char* name;
        int small, large, always;
        int type;
        size_t size;
        uint32_t iotype;
        bool whole;
        bool changed = false;  // a rename's file is not as the sender's (its time differs)
    } cases[] = {
        {"small threshold, at it", 4096, -1, 0, QV_MSG_FILE_LIST, 4096, 1, true},
        {"small threshold, above it", 4096, -1, 0, QV_MSG_FILE_LIST, 4097, 1, false},
        {"large threshold, at it", -1, 4096, 0, QV_MSG_FILE_LIST, 4096, 1, true},
        {"large threshold, below it", -1, 4096, 0, QV_MSG_FILE_LIST, 4095, 1, false},
        {"alwayscopy", -1, -1, 1, QV_MSG_FILE_LIST, 10, 1, true},
        {"full list", -1, -1, 0, QV_MSG_FILE_LIST_FULL, 10, 1, true},
        {"full list leaves a rename alone", -1, -1, 0, QV_MSG_FILE_LIST_FULL, 10, 5120, false},
        {"full list copies a renamed file that changed", -1, -1, 0, QV_MSG_FILE_LIST_FULL, 10, 5120, true, true},
        {"a renamed file that changed is a candidate", -1, -1, 0, QV_MSG_FILE_LIST, 10, 5120, false, true},
    };
    for (const Case& c : cases) {
        Dirs d("thresholds");
        std::string content(c.size, 'q');
        make_tree(d.store, {{"f", content}, {"old", content}});
        // The file a rename moves has the sender's time unless it changed.
        if (!c.changed) {
            struct utimbuf sent = {1500000000, 1500000000};
            utime((d.store + "/old").c_str(), &sent);
        }
        RcvBlock rcv(d.store);
        rcv.h.alwayscopysmall = c.small;
        rcv.h.alwayscopylarge = c.large;
        rcv.h.alwayscopy = c.always;
        char* md5 = qv_md5_file_hex((d.store + "/f").c_str());
        SyncPair pair;
        ReceiverRun receiver;
        receiver.start(pair.peer, &rcv.h);
        ListEntry e{0, "/f", 2, c.iotype, c.iotype == 5120 ? "/old" : "", (long long)c.size};
        Script s = play_sender(pair.sender, c.type, 1, {e}, content, md5);
        free(md5);
        EXPECT_EQ(receiver.join(), 0) << c.name;
        const bool in_missing = !s.missing.fids.empty();
        const bool in_candidates = !s.candidates.fids.empty();
        EXPECT_EQ(in_missing, c.whole) << c.name;
        EXPECT_EQ(in_candidates, !c.whole && (c.iotype != 5120 || c.changed)) << c.name;
        if (in_candidates) {
            EXPECT_EQ(s.candidates.sizes[0], c.size) << c.name << ": the local size travels";
        }
        EXPECT_TRUE(s.errors.ok && s.errors.fids.empty()) << c.name;
    }
}

// Where nothing authenticates the connection, a whole copy is named as a
// candidate once it arrived: a copy whose digest differs from the sender's
// goes to the update list (the delta mends it), one that matches or for
// which the sender sends no digest stays as it came. A copy's own digest is
// that of the whole file as it lies here, also when a POSIX peer sent it
// around its holes.
TEST_F(Receive, WholeCopiesAreCheckedAgainstTheSendersDigest) {
    const std::string sent = "the sender's bytes\n";
    std::string changed = sent;
    changed[4] ^= 0x01;
    std::string holed(3 * 4096, '\0');
    holed.replace(0, 5, "start");
    holed.replace(2 * 4096, 3, "end");
    char* right = qv_md5_buf_hex(sent.data(), (long)sent.size());
    char* holed_md5 = qv_md5_buf_hex(holed.data(), (long)holed.size());
    struct Piece {
        uint64_t at;
        std::string data;
    };
    struct Case {
        const char* name;
        bool check;               // the connection's check_copies
        std::vector<Piece> data;  // what came as the copy
        uint64_t size;            // listed
        bool holes;               // listed by a POSIX peer as a file with holes
        std::string digest;       // what the sender sends for it
        bool candidate, updated;
    } cases[] = {
        {"checked, as sent", true, {{0, sent}}, sent.size(), false, right, true, false},
        {"checked, changed on the way", true, {{0, changed}}, sent.size(), false, right, true, true},
        {"checked, no digest from the sender", true, {{0, changed}}, sent.size(), false, "", true, false},
        {"not checked (inside TLS)", false, {{0, changed}}, sent.size(), false, right, false, false},
        {"checked, sent around its holes",
         true,
         {{0, "start"}, {2 * 4096, holed.substr(2 * 4096)}},
         holed.size(),
         true,
         holed_md5,
         true,
         false},
    };
    free(right);
    free(holed_md5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dirs d("copies");
        make_tree(d.store, {});
        RcvBlock rcv(d.store);
        SyncPair pair;
        pair.peer->check_copies = c.check;
        ReceiverRun receiver;
        receiver.start(pair.peer, &rcv.h);
        std::vector<PosixRecord> section;
        if (c.holes) section.push_back({0, QV_PM_SPARSE, "", 0});
        ASSERT_EQ(
            send_raw(pair.sender, QV_MSG_FILE_LIST, list_body(1, {{0, "/f", 2, 1, "", (long long)c.size}}, section)),
            0);
        FidsSeen missing = take_fids(pair.sender, QV_MSG_MISSING);
        ASSERT_EQ(missing.fids, std::vector<uint32_t>{0});
        for (size_t i = 0; i < c.data.size(); i++)
            send_data(pair.sender, 0, c.data[i].at, c.data[i].data, i + 1 < c.data.size() ? 1 : 0);
        FidsSeen cands = take_fids(pair.sender, QV_MSG_UPDATE_CANDIDATES);
        EXPECT_EQ(!cands.fids.empty(), c.candidate);
        if (!cands.fids.empty()) send_md5s(pair.sender, cands.fids, {c.digest});
        FidsSeen update = take_fids(pair.sender, QV_MSG_UPDATE_LIST);
        EXPECT_EQ(!update.fids.empty(), c.updated);
        if (!update.fids.empty()) {
            // The delta itself is not played here.
            qv_conn_close(pair.sender);
            receiver.join();
            continue;
        }
        send_strategy(pair.sender);
        FidsSeen errors = take_fids(pair.sender, QV_MSG_ERRORS);
        EXPECT_EQ(receiver.join(), 0);
        EXPECT_TRUE(errors.ok && errors.fids.empty());
        if (c.holes) {
            EXPECT_EQ(qv_test_read_file(d.store + "/f"), holed);
        }
    }
}

// One list played against a store laid out as `before` (with deletes on
// or off; the files named in `as_sent` have the time and size the list
// gives them): what the receiver asks for and reports, and what the store
// holds afterwards. Candidates whose digest is `md5` need no update.
struct Decision {
    const char* name;
    Tree before;
    std::vector<ListEntry> list;
    std::vector<uint32_t> missing, candidates;
    Tree after;
    std::vector<uint32_t> errors;
    bool deletes = false;
    std::vector<std::string> as_sent = {};
};

void expect_decisions(const Decision& c, const char* md5) {
    Dirs d("decide");
    make_tree(d.store, c.before);
    for (const std::string& rel : c.as_sent) {
        struct utimbuf sent = {1500000000, 1500000000};
        utime((d.store + "/" + rel).c_str(), &sent);
    }
    RcvBlock rcv(d.store);
    rcv.h.deletes = c.deletes ? 1 : 0;
    SyncPair pair;
    ReceiverRun receiver;
    receiver.start(pair.peer, &rcv.h);
    Script s = play_sender(pair.sender, QV_MSG_FILE_LIST, (uint32_t)c.list.size(), c.list, "SENT CONTENT", md5);
    EXPECT_EQ(receiver.join(), 0) << c.name;
    EXPECT_EQ(s.missing.fids, c.missing) << c.name;
    EXPECT_EQ(s.candidates.fids, c.candidates) << c.name;
    EXPECT_TRUE(s.errors.ok) << c.name;
    EXPECT_EQ(s.errors.fids, c.errors) << c.name;
    EXPECT_EQ(tree(d.store), c.after) << c.name;
}

TEST_F(Receive, RowsOfOneDirectoryAreDecidedByWhatIsThere) {
    // Rows of one directory are looked at through the directory opened for
    // the row before; a row that moves a directory away must leave the
    // next rows looking at the directory now under that name.
    const std::string old = "OLD";
    char* md5 = qv_md5_buf_hex(old.data(), (long)old.size());
    std::vector<Decision> cases = {
        {"files here and not here in a few directories",
         {{"d", kDir}, {"d/a", old}, {"d/b", old}, {"e", kDir}, {"e/c", old}},
         {{0, "/d/a"}, {1, "/d/new"}, {2, "/e/b"}, {3, "/e/c"}, {4, "/d/c"}, {5, "/x/a"}},
         {1, 2, 4, 5},
         {0, 3},
         {{"d", kDir},
          {"d/a", old},
          {"d/b", old},
          {"d/c", "SENT CONTENT"},
          {"d/new", "SENT CONTENT"},
          {"e", kDir},
          {"e/b", "SENT CONTENT"},
          {"e/c", old},
          {"x", kDir},
          {"x/a", "SENT CONTENT"}},
         {}},
        {"a directory moved away between two of its files",
         {{"d", kDir}, {"d/b", old}},
         {{0, "/d/a"}, {1, "/e", 1, 5120, "/d"}, {2, "/d/b"}},
         {0, 2},
         {},
         {{"d", kDir}, {"d/a", "SENT CONTENT"}, {"d/b", "SENT CONTENT"}, {"e", kDir}, {"e/b", old}},
         {}},
        {"a directory moved in between two of its files",
         {{"d", kDir}, {"e", kDir}, {"e/b", old}},
         {{0, "/d/a"}, {1, "/d", 1, 5120, "/e"}, {2, "/d/b"}},
         {0},
         {2},
         {{"d", kDir}, {"d/a", "SENT CONTENT"}, {"d/b", old}},
         {}},
        // Nothing removed or moved: files are looked at ahead, side by side.
        {"directories made by earlier rows, files found and not found",
         {{"d", kDir}, {"d/a", old}, {"d/s", "-> a"}},
         {{0, "/d", 1}, {1, "/d/a"}, {2, "/n", 1}, {3, "/n/b"}, {4, "/n/c/e"}, {5, "/d/b"}, {6, "/d/a"}},
         {3, 4, 5},
         {1, 6},
         {{"d", kDir},
          {"d/a", old},
          {"d/b", "SENT CONTENT"},
          {"d/s", "-> a"},
          {"n", kDir},
          {"n/b", "SENT CONTENT"},
          {"n/c", kDir},
          {"n/c/e", "SENT CONTENT"}},
         {}},
    };
    // Many rows of every kind in a list that moves nothing: its file rows
    // are worked out ahead on every core, and each row still gets the
    // decision it gets alone, in row order.
    Decision many{
        "many rows of every kind", {{"m", kDir}, {"outside", kDir}}, {}, {}, {}, {{"m", kDir}, {"outside", kDir}}, {}};
    for (uint32_t i = 0; i < 640; i++) {
        const std::string n = std::to_string(i);
        switch (i % 8) {
            case 0:  // found: a candidate
                many.before["m/f" + n] = many.after["m/f" + n] = old;
                many.list.push_back({i, "/m/f" + n});
                many.candidates.push_back(i);
                break;
            case 1:  // not found: missing
                many.list.push_back({i, "/m/g" + n});
                many.missing.push_back(i);
                many.after["m/g" + n] = "SENT CONTENT";
                break;
            case 2:  // a directory
                many.list.push_back({i, "/m/d" + n, 1});
                many.after["m/d" + n] = kDir;
                break;
            case 3:  // a name that climbs
                many.list.push_back({i, "/m/../x" + n});
                many.errors.push_back(i);
                break;
            case 4:  // a file where a directory is
                many.before["m/h" + n] = many.after["m/h" + n] = kDir;
                many.list.push_back({i, "/m/h" + n});
                many.errors.push_back(i);
                break;
            case 5:  // through a link
                many.before["m/l" + n] = many.after["m/l" + n] = "-> ../outside";
                many.list.push_back({i, "/m/l" + n + "/z"});
                many.errors.push_back(i);
                break;
            case 6:  // a name that cannot travel in the list formats
                many.list.push_back({i, "/m/p|" + n});
                many.errors.push_back(i);
                break;
            case 7:  // the storepath itself
                many.list.push_back({i, "/"});
                many.errors.push_back(i);
                break;
        }
    }
    cases.push_back(many);
    for (const Decision& c : cases) expect_decisions(c, md5);
    free(md5);
}

TEST_F(Receive, RenamesAndChangesOfKindEndAsTheSenderSays) {
    // What a rename, or an entry of another kind, finds here decides what
    // is done: the replica must end as the sender's tree is.
    const std::string old = "OLD";
    char* md5 = qv_md5_buf_hex(old.data(), (long)old.size());
    const uint32_t kWithDir = QV_SYNC_OP_WITH_DIR;
    const bool on = true, off = false;
    const Decision cases[] = {
        {"a rename moves a file as sent and asks nothing more",
         {{"a", old}},
         {{0, "/b", 2, 5120, "/a", 3}},
         {},
         {},
         {{"b", old}},
         {},
         off,
         {"a"}},
        {"a renamed file changed before its rename is brought up to date",
         {{"a", old}},
         {{0, "/b", 2, 5120, "/a", 3}},
         {},
         {0},
         {{"b", old}},
         {},
         off},
        {"a rename whose old name is missing is a copy",
         {},
         {{0, "/b", 2, 5120, "/a"}},
         {0},
         {},
         {{"b", "SENT CONTENT"}},
         {0},
         off},
        {"a renamed directory whose old name is missing is made",
         {},
         {{0, "/D", 1, 5120, "/C"}},
         {},
         {},
         {{"D", kDir}},
         {0},
         off},
        {"a rename onto a directory with entries replaces it (deletes on)",
         {{"a", old}, {"b", kDir}, {"b/x", old}},
         {{0, "/b", 2, 5120, "/a", 3}},
         {},
         {},
         {{"b", old}},
         {},
         on,
         {"a"}},
        {"a rename onto a directory with entries is a copy (deletes off)",
         {{"a", old}, {"b", kDir}, {"b/x", old}},
         {{0, "/b", 2, 5120, "/a", 3}},
         {},
         {},
         {{"a", old}, {"b", kDir}, {"b/x", old}},
         {0},
         off,
         {"a"}},
        {"a file where a directory is replaces it (deletes on)",
         {{"d", kDir}, {"d/x", old}},
         {{0, "/d"}},
         {0},
         {},
         {{"d", "SENT CONTENT"}},
         {},
         on},
        {"a directory where a file is replaces it (deletes on)",
         {{"f", old}},
         {{0, "/f", 1}},
         {},
         {},
         {{"f", kDir}},
         {},
         on},
        {"a directory where a file is fails (deletes off)",
         {{"f", old}},
         {{0, "/f", 1}},
         {},
         {},
         {{"f", old}},
         {0},
         off},
        {"an entry that came with its directory, as sent, is taken as it is",
         {{"w", old}},
         {{0, "/w", 2, kWithDir, "", 3}},
         {},
         {},
         {{"w", old}},
         {},
         off,
         {"w"}},
        {"an entry that came with its directory and differs is compared",
         {{"w", old}},
         {{0, "/w", 2, kWithDir, "", 3}},
         {},
         {0},
         {{"w", old}},
         {},
         off},
    };
    for (const Decision& c : cases) expect_decisions(c, md5);
    free(md5);
}

TEST_F(Receive, VersionsAndArchivesOfUpdatedFiles) {
    const std::string old_content = pattern(9000, 'a');
    const std::string new_content = pattern(9000, 'b');
    char* old_md5 = qv_md5_buf_hex(old_content.data(), (long)old_content.size());
    const std::string archive = std::string("f_brindlecot_snapshot_") + old_md5;
    free(old_md5);
    struct Case {
        const char* name;
        int versions, archive, always;
        std::string sent;
        Tree after;
    } cases[] = {
        {"version kept", 2, 0, 0, new_content, {{"f", new_content}, {"f.brindlecot_snapshot.0", old_content}}},
        {"archive kept", 0, 1, 0, new_content, {{"f", new_content}, {archive, old_content}}},
        {"size change versions first",
         2,
         0,
         0,
         new_content + "x",
         {{"f", new_content + "x"}, {"f.brindlecot_snapshot.0", old_content}}},
        {"unchanged keeps nothing", 2, 0, 0, old_content, {{"f", old_content}}},
        {"whole copy keeps nothing", 2, 0, 1, new_content, {{"f", new_content}}},
    };
    for (const Case& c : cases) {
        Dirs d("versions");
        make_tree(d.src, {{"f", c.sent}});
        make_tree(d.store, {{"f", old_content}});
        RcvBlock rcv(d.store);
        rcv.h.strip = strdup(d.src.c_str());
        rcv.h.versions = c.versions;
        rcv.h.archive = c.archive;
        rcv.h.alwayscopy = c.always;
        Rows rows;
        rows.add(d.src + "/f");
        Outcome o = transfer(rows.rows, &rcv.h);
        EXPECT_EQ(o.recv, 0) << c.name;
        EXPECT_EQ(tree(d.store), c.after) << c.name;
    }
}

// Files of several windows go through the candidate phase's preparation:
// a copy made beside the file while its MD5 is read, taken over by its
// delta or removed when the file turns out unchanged.
TEST_F(Receive, LargeFilesByDeltaLeaveNothingBeside) {
    const size_t size = 2 * (16u << 20) + 777;
    const std::string old_content = pattern(size, 'a');
    std::string new_content = old_content;
    new_content[(16u << 20) + 5] = '#';
    struct Case {
        const char* name;
        int versions;
        bool old_time;  // the store's file is older than the sender's
        std::string sent;
        Tree after;
    } cases[] = {
        {"one window changed", 0, true, new_content, {{"f", new_content}}},
        {"one window changed, version kept",
         2,
         true,
         new_content,
         {{"f", new_content}, {"f.brindlecot_snapshot.0", old_content}}},
        {"same bytes, other time", 0, true, old_content, {{"f", old_content}}},
        {"one window changed, same time", 0, false, new_content, {{"f", new_content}}},
    };
    for (const Case& c : cases) {
        Dirs d("largedelta");
        make_tree(d.src, {{"f", c.sent}});
        make_tree(d.store, {{"f", old_content}});
        struct stat st;
        ASSERT_EQ(stat((d.src + "/f").c_str(), &st), 0);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (c.old_time) times[1].tv_sec -= 1000;
        ASSERT_EQ(utimensat(AT_FDCWD, (d.store + "/f").c_str(), times, 0), 0);
        RcvBlock rcv(d.store);
        rcv.h.strip = strdup(d.src.c_str());
        rcv.h.versions = c.versions;
        Rows rows;
        rows.add(d.src + "/f");
        Outcome o = transfer(rows.rows, &rcv.h);
        EXPECT_EQ(o.recv, 0) << c.name;
        EXPECT_EQ(o.send, 0) << c.name;
        EXPECT_TRUE(tree(d.store) == c.after) << c.name;
    }
}

// Candidates are digested side by side on both halves: every one of them
// still ends up with its own result. In a list that removes and moves
// nothing the receiver digests each candidate while it decides the rows
// after it and receives the missing files; a list with a delete row has
// its candidates digested once every row is decided.
TEST_F(Receive, ManyCandidatesEachGetTheirOwnResult) {
    struct Case {
        const char* name;
        int files;        // candidates, spread over directories d0..d4
        bool new_ones;    // new directories and files among them
        bool deletes;     // a delete row in the list
        bool same_times;  // the store's files have the sender's times (else an hour older)
    } cases[] = {
        {"candidates only", 12, false, false, true},
        {"candidates among new files and directories", 300, true, false, true},
        {"with a delete row", 300, true, true, true},
        {"times differ", 300, true, false, false},
        {"times differ, with a delete row", 300, true, true, false},
    };
    for (const Case& c : cases) {
        Dirs d("manycand");
        Tree src, before;
        for (int i = 0; i < c.files; i++) {
            std::string name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
            std::string old_content = pattern(9000 + (size_t)i, (char)('a' + i % 20));
            before[name] = old_content;
            if (i % 3 == 0) old_content[4000] = '#';
            if (i % 7 == 0) old_content += "longer";
            src[name] = old_content;
            if (c.new_ones && i % 4 == 0) src["n" + std::to_string(i % 6) + "/g" + std::to_string(i)] = old_content;
        }
        if (c.deletes) before["d1/gone"] = "to be deleted";
        make_tree(d.src, src);
        make_tree(d.store, before);
        // A file whose time is the sender's is digested with others'; one
        // whose time differs gets a copy begun beside its digest.
        for (const auto& f : before) {
            struct stat st;
            if (stat((d.src + "/" + f.first).c_str(), &st) != 0) continue;
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            if (!c.same_times) times[1].tv_sec -= 3600;
            ASSERT_EQ(utimensat(AT_FDCWD, (d.store + "/" + f.first).c_str(), times, 0), 0);
        }
        RcvBlock rcv(d.store);
        rcv.h.strip = strdup(d.src.c_str());
        rcv.h.deletes = c.deletes;
        Rows rows;
        for (const auto& f : src) rows.add(d.src + "/" + f.first);
        if (c.deletes) rows.add(d.src + "/d1/gone", 2048);
        Outcome o = transfer(rows.rows, &rcv.h);
        EXPECT_EQ(o.recv, 0) << c.name;
        EXPECT_EQ(o.send, 0) << c.name;
        for (const qv_row* r : rows.rows) EXPECT_EQ(r->status, 0) << c.name << ": " << r->filename;
        Tree after = src;
        for (const auto& f : src) after[f.first.substr(0, f.first.find('/'))] = kDir;
        EXPECT_EQ(tree(d.store), after) << c.name;
    }
}

TEST_F(Receive, PreAndPostListsDescribeTheBatch) {
    Dirs d("scripts");
    const std::string postdir = qv_dirconfig_post_dir();
    qv_dirconfig_create_dirs(qv_dirconfig_get());
    const std::string seen = d.src + "/../seen";
    mkdir(seen.c_str(), 0755);
    // Each command keeps a copy of the list it was given.
    for (const char* kind : {"pre", "post"}) {
        std::string script = postdir + "/" + kind + ".sh";
        qv_test_write_file(script, "#!/bin/sh\ncp \"$1\" '" + seen + "/" + kind + "'\n");
        chmod(script.c_str(), 0700);
    }
    make_tree(d.src, {{"a", "12345"}, {"c", "xyz"}});
    RcvBlock rcv(d.store);
    rcv.h.pre = strdup("pre.sh");
    rcv.h.post = strdup("post.sh");
    Rows rows;
    rows.add(d.src + "/a");
    rows.add(d.src + "/missing-on-sender");  // unreadable: left out of the list
    rows.add(d.src + "/c");
    Outcome o = transfer(rows.rows, &rcv.h);
    EXPECT_EQ(o.recv, 0);

    auto fields = [](const std::string& line) {
        std::vector<std::string> f;
        size_t i = 0;
        for (size_t j; (j = line.find('|', i)) != std::string::npos; i = j + 1) f.push_back(line.substr(i, j - i));
        f.push_back(line.substr(i));
        return f;
    };
    std::string pre = qv_test_read_file(seen + "/pre");
    std::string post = qv_test_read_file(seen + "/post");
    std::vector<std::string> pre_lines, post_lines;
    for (size_t i = 0, j; (j = pre.find('\n', i)) != std::string::npos; i = j + 1)
        pre_lines.push_back(pre.substr(i, j - i));
    for (size_t i = 0, j; (j = post.find('\n', i)) != std::string::npos; i = j + 1)
        post_lines.push_back(post.substr(i, j - i));
    ASSERT_EQ(pre_lines.size(), 2u);
    ASSERT_EQ(post_lines.size(), 2u);
    // The pre list names the files as the sender sent them, the post list
    // as they landed; the sender's left-out fid is a gap in the index.
    EXPECT_EQ(fields(pre_lines[0])[1], "    0");
    EXPECT_EQ(fields(pre_lines[1])[1], "    2");
    EXPECT_EQ(fields(pre_lines[0])[3], d.src + "/a");
    std::vector<std::string> p0 = fields(post_lines[0]);
    ASSERT_EQ(p0.size(), 8u);
    EXPECT_EQ(p0[3], "   0");
    EXPECT_EQ(p0[4], std::string(19, ' ') + "0") << "no size is recorded on the receiver";
    EXPECT_EQ(p0[5], std::string(19, ' ') + "5") << "the bytes received";
    EXPECT_EQ(p0[7], d.store + d.src + "/a");
}

TEST_F(Receive, PeerPrefixPutsFilesUnderThePeersName) {
    Dirs d("prefix");
    make_tree(d.src, {{"a", "A"}});
    RcvBlock rcv(d.store);
    rcv.h.strip = strdup(d.src.c_str());
    rcv.h.prefix = strdup("yes");
    SyncPair pair;
    pair.peer->so->hip = strdup("127.0.0.1");
    Rows rows;
    rows.add(d.src + "/a");
    qv_host_cfg hsender{};
    qv_host_cfg myreceiver{};
    ReceiverRun receiver;
    receiver.start(pair.peer, &rcv.h);
    EXPECT_EQ(qv_sync_send_filelist(pair.sender, &hsender, rows.rows.data(), 1, &myreceiver), 0);
    EXPECT_EQ(receiver.join(), 0);
    EXPECT_EQ(tree(d.store), (Tree{{"127.0.0.1", kDir}, {"127.0.0.1/a", "A"}}));
}

TEST(LocalName, RemoteNamesLandBeneathTheBase) {
    struct Case {
        const char* name;
        int os;
        const char* base;
        const char* remote;
        const char* local;  // nullptr: refused
    } cases[] = {
        {"windows drive path", 1, "/st", "C:\\data\\f", "/st/C/data/f"},
        {"posix absolute path", 2, "/st", "/home/x", "/st/home/x"},
        {"colon becomes underscore", 2, "/st", "a:b", "/st/a_b"},
        {"windows colon inside", 1, "/st", "C:\\a:b", "/st/C/a_b"},
        {"backslash is a plain character from a posix peer", 2, "/st", "/a\\b", "/st/a\\b"},
        {"separators collapse", 2, "/st/", "//x///y", "/st/x/y"},
        {"base with trailing separator", 2, "/st/", "rel", "/st/rel"},
        {"windows name too short", 1, "/st", "C", nullptr},
        {"no base", 2, nullptr, "C:x", "C:x"},
    };
    for (const Case& c : cases) {
        char* got = qv_sync_local_name(c.os, nullptr, c.base, c.remote);
        if (c.local) {
            EXPECT_STREQ(got, c.local) << c.name;
        } else {
            EXPECT_EQ(got, nullptr) << c.name;
        }
        free(got);
    }
    char* rel = qv_sync_abs_local_name(2, nullptr, "/st", "rel");
    EXPECT_EQ(rel, nullptr);
    char* abs = qv_sync_abs_local_name(1, nullptr, "/st", "\\x");
    EXPECT_STREQ(abs, "/st/x");
    free(abs);
}

}  // namespace
