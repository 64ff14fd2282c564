// The sender half against a scripted receiver over a real loopback
// connection: whole copies, skips, deltas in both strategies, files that
// change while they are sent, the receiver's error list, and a receiver
// that lies in every field it sends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_files.h"
#include "core/qv_flist.h"
#include "core/qv_posixmeta.h"
#include "core/qv_testctl.h"
#include "core/qv_util.h"
#include "sync/sync_peer.h"
#include "transport/qv_crypt.h"
#include "transport/qv_gencom.h"
#include "transport/qv_sendahead.h"
#include "transport/qv_sync.h"
#include "transport/qv_syncbody.h"
#include "transport/qv_updates.h"
#include "transport/qvxcfg.h"

namespace {

// The file list as a receiver sees it.
struct ListSeen {
    // Kept so that a test can look at the list's message type after it has been unpacked; two
    // tests tell QV_MSG_FILE_LIST from QV_MSG_FILE_LIST_FULL by it.
    Msg msg;
    qv_row** rows = nullptr;
    // maxf is the length of rows, which is indexed by fid and holds null for a fid that was not
    // listed; n counts the entries really listed. A batch of four rows with one unreadable file
    // gives maxf 4 and n 3.
    uint32_t maxf = 0, n = 0;
    ~ListSeen() { qv_rows_free(rows, (int)maxf); }
    // `peer_os` 2 reads a POSIX section too.
    bool take(qv_conn* h, int peer_os = 0) {
        msg = recv_msg(h);
        // A timeout or a closed connection shows up here as an empty Msg, so the data is not
        // touched and the caller's ASSERT ends the test.
        if (!msg) return false;
        return qv_unpack_file_list(reinterpret_cast<unsigned char*>(msg->data), msg->data_len, &rows, &maxf, &n,
                                   QV_SYNC_MAX_FILES, peer_os) == 0;
    }
};

// Runs the sender half on its own thread while the test plays the receiver.
struct SenderRun {
    // Both are references used by the sender's thread, so the pair and the batch must be declared
    // before the SenderRun. They are then destroyed after it, when the thread has been joined.
    SyncPair& pair;
    Batch& batch;
    // The thread gets a pointer to this struct. A test that needs other settings, such as a file
    // key, changes it before start().
    qv_host_cfg hsender{};
    qv_host_cfg receiver{};
    // Written by the sender's thread and read by the test only after join(). The starting 1 is a
    // value no test expects, so a sender that never ran cannot pass for a good one.
    int result = 1;
    std::thread thread;
    ListSeen list;

    SenderRun(SyncPair& p, Batch& b) : pair(p), batch(b) {}
    void start() {
        thread = std::thread(
            [this] { result = qv_sync_send_filelist(pair.sender, &hsender, batch.data(), batch.count(), &receiver); });
    }
    // Starts the sender and takes its file list as the receiver.
    bool start_listed() {
        // Returning from here means that the sender has finished its list and needs the receiver's
        // next message before it can send file data. Tests use that moment to change files.
        start();
        return list.take(pair.peer);
    }
    int join() {
        // Can be called twice: the tests call it for the result and the destructor calls it again,
        // when the thread is no longer joinable and only the stored result comes back.
        if (thread.joinable()) thread.join();
        return result;
    }
    // A failed ASSERT leaves the test early with the thread still running, and destroying a
    // joinable std::thread ends the whole program. Joining here keeps such a failure to one test;
    // the handles' timeouts bound the wait.
    ~SenderRun() { join(); }
};

// Reads one file's data messages; returns the bytes (empty on a protocol
// surprise, with `ok` false).
struct FileSeen {
    std::string data;
    // One entry per data message, its `more` flag: a file sent in two messages gives {1, 0}. The
    // closing message of a file that ended with an error is recorded too.
    std::vector<uint16_t> more;
    // Lengths as the message preamble names them, so for an encrypted message this is the size of
    // the block and not of the plain bytes.
    std::vector<uint32_t> lengths;
    bool skipped = false;
    bool ended_with_error = false;
    bool ok = true;
};

// Reads messages until one has `more` 0, a skip or error message comes, or something does not fit.
// It can also start in the middle of a file, since the first offset it sees is taken as given and
// only the later ones must follow on.
FileSeen take_file(qv_conn* h, uint32_t fid, const qv_key_iv* key = nullptr) {
    FileSeen f;
    bool first = true;
    uint64_t next = 0;
    for (;;) {
        Msg m = recv_msg(h);
        if (!m) {
            f.ok = false;
            return f;
        }
        if (m->msg == QV_MSG_SKIP) {
            f.skipped = true;
            return f;
        }
        // The body of a data message is a preamble of fid (4 bytes), offset (8) and length (4),
        // then the bytes themselves.
        const unsigned char* p = reinterpret_cast<unsigned char*>(m->data);
        const unsigned char* e = p + m->data_len;
        uint32_t hisfid = 0, len = 0;
        uint64_t off = 0;
        p = qv_get_u32(p, e, &hisfid);
        p = qv_get_u64(p, e, &off);
        p = qv_get_u32(p, e, &len);
        // The order matters: p is tested for null before e - p is formed. A length above what is
        // left in the message is refused here, so the append and the decryption below stay inside
        // the message.
        if (m->msg != QV_MSG_DATA || !p || hisfid != fid || len > (uint32_t)(e - p)) {
            f.ok = false;
            return f;
        }
        // Recorded before the error check, so that a test can also see how the file was closed:
        // the last entries then belong to the error message.
        f.more.push_back(m->more);
        f.lengths.push_back(len);
        if (m->error != 0) {
            f.ended_with_error = true;
            return f;
        }
        if (m->encryption == QV_ENCRYPTED_FILE_FLAG) {
            unsigned char* plain = nullptr;
            int plen = 0;
            // An encrypted message without a key given by the test counts as a surprise, so a test
            // of plain copies fails if the sender encrypts.
            if (!key || qv_crypt_decrypt_block(p, (int)len, &plain, &plen, key->key) != 0) {
                f.ok = false;
                return f;
            }
            f.data.append(reinterpret_cast<char*>(plain), plen);
            // The decrypted block is a malloc'd buffer owned by this function; the bytes have been
            // copied into data by now.
            free(plain);
        } else {
            f.data.append(reinterpret_cast<const char*>(p), len);
        }
        // A gap or an overlap marks the result bad but the loop reads on, so the rest of the file
        // is still taken off the connection.
        if (!first && off != next) f.ok = false;
        first = false;
        // For a plain message the next offset is this one plus len. An encrypted block is longer
        // than its plain piece, so len would overshoot and the chunk size is used instead. That is
        // too much for a short last piece, but no message follows it.
        next = off + (m->encryption == 0 ? len : (uint64_t)qv_sync_chunk_size());
        if (m->more == 0) return f;
    }
}

// The empty end of a transfer: no candidates, no updates, no errors.
void finish_empty(qv_conn* h) {
    // The order is fixed: the sender answers the update list, even an empty one, with its
    // strategy, and only after that waits for the error list. An ASSERT here leaves this helper,
    // not the calling test, which then sees the trouble in join().
    ASSERT_EQ(send_fids(h, QV_MSG_UPDATE_CANDIDATES, {}), 0);
    ASSERT_EQ(send_fids(h, QV_MSG_UPDATE_LIST, {}), 0);
    Msg strategy = recv_msg(h);
    ASSERT_TRUE(strategy);
    EXPECT_EQ(strategy->msg, QV_MSG_STRATEGY);
    EXPECT_STREQ(strategy->data, "1000");
    ASSERT_EQ(send_fids(h, QV_MSG_ERRORS, {}), 0);
}

// True when the sender has nothing more on the wire (nothing, or closed).
bool nothing_more(qv_conn* h) {
    char c;
    // MSG_PEEK leaves a waiting byte in place and MSG_DONTWAIT makes an empty socket return -1
    // instead of blocking; 0 means closed. The answer is final only once the sender's thread has
    // been joined, because before that it could still write.
    ssize_t n = recv(h->so->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n <= 0;
}

// A small receiver built from the real receiving pieces: every listed file
// exists under `dst` (same base name) and is compared by digest; the ones
// that differ go through the delta.
struct MiniReceiver {
    qv_conn* h;
    std::string dst;
    // Stays 1 if an ASSERT makes run() return early, so the caller's check for 0 fails as well.
    int update_result = 1;
    uint64_t bytes_in = 0;

    // Takes the receiver's part from the file list to the error list in the calling thread. The
    // sender must already be started, and the list must not have been taken by anyone else.
    void run() {
        ListSeen list;
        ASSERT_TRUE(list.take(h));
        std::vector<uint32_t> cand;
        for (uint32_t fid = 0; fid < list.maxf; fid++) {
            qv_row* r = list.rows[fid];
            if (!r) continue;
            std::string name = r->filename;
            // "/a/s/file" with dst "/a/r" becomes "/a/r/file": the slash found by rfind is kept
            // and joins the two parts.
            std::string local = dst + name.substr(name.rfind('/'));
            // The listed row is turned into the row of the local file, as the later digest and the
            // update work on r->filename. The old string was malloc'd and has to be freed before
            // it is replaced.
            free(r->filename);
            r->filename = strdup(local.c_str());
            struct stat* st = static_cast<struct stat*>(calloc(1, sizeof(struct stat)));
            ASSERT_EQ(stat(local.c_str(), st), 0);
            // The local file's stat goes along with the row; its size is read back below for the
            // update list.
            r->payload2 = reinterpret_cast<char*>(st);
            cand.push_back(fid);
        }
        ASSERT_EQ(send_fids(h, QV_MSG_MISSING, {}), 0);
        ASSERT_EQ(send_fids(h, QV_MSG_UPDATE_CANDIDATES, cand), 0);
        Msg md5 = recv_msg(h);
        ASSERT_TRUE(md5);
        ASSERT_EQ(md5->msg, QV_MSG_MD5_LIST);
        uint32_t count = 0;
        // Puts the sender's digests into the rows as hismd5, which the comparison below reads.
        ASSERT_EQ(qv_unpack_md5_list(reinterpret_cast<unsigned char*>(md5->data), md5->data_len, &count, list.maxf,
                                     list.rows),
                  0);
        std::vector<uint32_t> update;
        std::vector<uint64_t> sizes;
        for (uint32_t fid : cand) {
            char* mine = qv_md5_file_hex(list.rows[fid]->filename);
            // A local file that cannot be digested counts as different, so it is updated and not
            // taken as equal.
            if (!mine || strcmp(mine, list.rows[fid]->hismd5) != 0) {
                update.push_back(fid);
                // The update list names the size of the receiver's own file, not of the sender's.
                sizes.push_back((uint64_t) reinterpret_cast<struct stat*>(list.rows[fid]->payload2)->st_size);
            }
            free(mine);
        }
        ASSERT_EQ(send_fids(h, QV_MSG_UPDATE_LIST, update, {}, 0, sizes), 0);
        // The strategy message comes either way. With nothing to update it is read here to stay in
        // step; otherwise it is left on the connection for qv_update_files.
        if (update.empty()) {
            Msg strategy = recv_msg(h);
            ASSERT_TRUE(strategy);
            update_result = 0;
        } else {
            update_result = qv_update_files(h, update.data(), (int)update.size(), list.rows, list.maxf);
        }
        std::vector<uint32_t> failed;
        std::vector<int32_t> statuses;
        for (uint32_t fid = 0; fid < list.maxf; fid++) {
            if (!list.rows[fid]) continue;
            bytes_in += list.rows[fid]->nbytes;
            if (list.rows[fid]->status != 0) {
                failed.push_back(fid);
                statuses.push_back(list.rows[fid]->status);
            }
        }
        // Sent even when no file failed, because the sender waits for this list before it returns.
        ASSERT_EQ(send_fids(h, QV_MSG_ERRORS, failed, statuses), 0);
    }
};

class SyncSend : public ::testing::Test {
  protected:
    void SetUp() override {
        src = qv_test_make_dir("src");
        dst = qv_test_make_dir("dst");
        // The restart before and after each test keeps one test's process-wide state from reaching
        // the next.
        qv_test_restart();
    }
    void TearDown() override { qv_test_restart(); }
    std::string src, dst;
};

}  // namespace

TEST_F(SyncSend, MissingFilesTravelWholeAndUnreadableOnesAreNotListed) {
    const int chunk = qv_sync_chunk_size();
    // Three sizes around the chunk limit: an empty file still takes one message, with length 0;
    // exactly one chunk fits in one message; one byte more needs a second message. The `more`
    // flags expected below follow from this.
    const std::string contents[] = {"", random_bytes(chunk, 1), random_bytes(chunk + 1, 2)};
    Batch batch;
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(batch.add_file(src + "/f" + std::to_string(i), contents[i]));
    }
    batch.add(src + "/unreadable");  // no such file
    SyncPair pair;
    SenderRun run(pair, batch);
    ASSERT_TRUE(run.start_listed());
    EXPECT_EQ(run.list.msg->msg, QV_MSG_FILE_LIST);
    // The unreadable file is the last row, fid 3. It keeps its number, so maxf is 4, but it has no
    // entry, so n is 3.
    EXPECT_EQ(run.list.maxf, 4u);
    EXPECT_EQ(run.list.n, 3u);
    ASSERT_EQ(send_fids(pair.peer, QV_MSG_MISSING, {0, 1, 2}), 0);
    const std::vector<uint16_t> more[] = {{0}, {0}, {1, 0}};
    for (uint32_t fid = 0; fid < 3; fid++) {
        FileSeen f = take_file(pair.peer, fid);
        ASSERT_TRUE(f.ok) << fid;
        EXPECT_EQ(f.data, contents[fid]) << fid;
        EXPECT_EQ(f.more, more[fid]) << fid;
    }
    finish_empty(pair.peer);
    // One unreadable file does not fail the run, as long as other files could be listed.
    EXPECT_EQ(run.join(), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(batch.rows[i]->status, 0) << i;
    EXPECT_EQ(batch.rows[2]->nbytes, (uint64_t)chunk + 1);
    // `readable` is 0 for a file that can be read, so the absent one must have something else
    // here.
    EXPECT_NE(batch.rows[3]->readable, 0);
}

// Only a peer of this build (OS type 2) gets the files' data in packs,
// and only when the link compresses; a type-1 peer gets them message by
// message as before.
TEST_F(SyncSend, FileDataTravelInPacksOnlyToAPeerOfThisBuild) {
    struct Case {
        const char* name;
        int peer_os;
        int compression;
        int wire_type;  // of the first data on the wire
    };
    const Case cases[] = {
        {"this build, compressing", QV_OS_POSIX, 9, 125},
        {"type-1 peer, compressing", QV_OS_WINDOWS, 9, QV_MSG_DATA},
        {"this build, not compressing", QV_OS_POSIX, 0, QV_MSG_DATA},
        {"peer not known", 0, 9, QV_MSG_DATA},
    };
    const int chunk = qv_sync_chunk_size();
    // Repeating text makes compression worth while, and three chunks or more make the file need
    // several data messages.
    std::string text;
    while (text.size() < (size_t)chunk * 3) text += "a line of text that repeats itself for the compression\n";
    const std::string contents[] = {"", "small file\n", text};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Batch batch;
        for (int i = 0; i < 3; i++) ASSERT_TRUE(batch.add_file(src + "/s" + std::to_string(i), contents[i]));
        SyncPair pair;
        // Set on the sender's handle directly, before the thread starts, because no login takes
        // place on this pair to find out the peer's kind.
        pair.sender->peer_os = c.peer_os;
        pair.sender->compression = pair.sender->active_compression = c.compression;
        pair.peer->stream_ok = true;
        SenderRun run(pair, batch);
        ASSERT_TRUE(run.start_listed());
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_MISSING, {0, 1, 2}), 0);
        unsigned char wire[QV_PMSG_HDR_SIZE];
        // Looks at the raw header without taking it, since recv_msg would already hand out the
        // data messages from a pack. MSG_WAITALL waits for the whole header, so a short first read
        // cannot fail the test.
        ASSERT_EQ(recv(pair.peer->so->fd, wire, sizeof wire, MSG_PEEK | MSG_WAITALL), (ssize_t)sizeof wire);
        qv_pmsg hdr{};
        qv_pmsg_ntoh(wire, &hdr);
        EXPECT_EQ(hdr.msg, c.wire_type);
        // The same reading loop serves every case: whatever the type on the wire, take_file must
        // see ordinary data messages with the same content.
        for (uint32_t fid = 0; fid < 3; fid++) {
            FileSeen f = take_file(pair.peer, fid);
            ASSERT_TRUE(f.ok) << fid;
            EXPECT_EQ(f.data, contents[fid]) << fid;
        }
        finish_empty(pair.peer);
        EXPECT_EQ(run.join(), 0);
        for (int i = 0; i < 3; i++) EXPECT_EQ(batch.rows[i]->status, 0) << i;
    }
}

TEST_F(SyncSend, FileGoneOrChangedBeforeItsTurnIsSkippedAndTheOthersGoOn) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        bool (*touch)(const std::string& path);
    };
    const Case cases[] = {
        {"deleted", [](const std::string& p) { return unlink(p.c_str()) == 0; }},
        {"rewritten", [](const std::string& p) { return qv_test_write_file(p, "other, longer content"); }},
        {"is now a directory",
         [](const std::string& p) { return unlink(p.c_str()) == 0 && mkdir(p.c_str(), 0700) == 0; }},
    };
    for (const Case& c : cases) {
        // A new directory for each case, because the third one leaves a directory where the file
        // was.
        std::string dir = qv_test_make_dir("gone");
        Batch batch;
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(batch.add_file(dir + "/g" + std::to_string(i), "content " + std::to_string(i)));
        }
        SyncPair pair;
        SenderRun run(pair, batch);
        ASSERT_TRUE(run.start_listed()) << c.name;
        // The file has been listed with its old state, and the sender cannot send it before the
        // missing list arrives, so the change falls surely between the two.
        ASSERT_TRUE(c.touch(batch.rows[0]->filename)) << c.name;
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_MISSING, {0, 1}), 0);
        EXPECT_TRUE(take_file(pair.peer, 0).skipped) << c.name;
        EXPECT_EQ(take_file(pair.peer, 1).data, "content 1") << c.name;
        finish_empty(pair.peer);
        // A file that is skipped fails its own row with -1, while the run as a whole still returns
        // 0.
        EXPECT_EQ(run.join(), 0) << c.name;
        EXPECT_EQ(batch.rows[0]->status, -1) << c.name;
        EXPECT_EQ(batch.rows[1]->status, 0) << c.name;
    }
}

TEST_F(SyncSend, NothingListableSendsNothing) {
    struct Case {
        const char* name;
        bool skip;
        int expect;
    };
    // The same absent path in both cases: a row marked skip is no failure, so the result is 0,
    // while a file that was wanted and could not be read gives -1.
    const Case cases[] = {{"all skipped", true, 0}, {"some unreadable", false, -1}};
    for (const Case& c : cases) {
        Batch batch;
        batch.add(src + "/absent", 1, c.skip);
        SyncPair pair;
        SenderRun run(pair, batch);
        // start() and not start_listed(), since no list will come and waiting for it would only
        // run into the timeout.
        run.start();
        EXPECT_EQ(run.join(), c.expect) << c.name;
        EXPECT_TRUE(nothing_more(pair.peer)) << c.name;
    }
}

TEST_F(SyncSend, FileKeyEncryptsEveryDataMessage) {
    qv_key_iv* key = qv_crypt_keyiv_new("0011223344556677", "8899aabbccddeeff");
    // One and a half chunks, so two messages: with a chunk of 1000 the content would be 1500
    // bytes, sent as 1000 and 500.
    const std::string content = random_bytes(3 * qv_sync_chunk_size() / 2, 3);
    Batch batch;
    ASSERT_TRUE(qv_test_write_file(src + "/secret", content));
    batch.add(src + "/secret");
    SyncPair pair;
    // Two settings belong together here: the key on the connection and the encrypt flag with fkey
    // in the host's settings. Both are in place before the thread starts.
    qv_sync_set_file_key(pair.sender, key);
    SenderRun run(pair, batch);
    run.hsender.encrypt = 1;
    run.hsender.fkey = strdup("0011223344556677");
    ASSERT_TRUE(run.start_listed());
    EXPECT_EQ(run.list.msg->msg, QV_MSG_FILE_LIST_FULL);
    ASSERT_EQ(send_fids(pair.peer, QV_MSG_MISSING, {0}), 0);
    FileSeen f = take_file(pair.peer, 0, key);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.data, content);
    ASSERT_EQ(f.lengths.size(), 2u);
    // The preamble names the block's length, larger than the plain piece.
    EXPECT_GT(f.lengths[0], (uint32_t)qv_sync_chunk_size());
    finish_empty(pair.peer);
    EXPECT_EQ(run.join(), 0);
    // Freed only after join(), because the sender's thread uses the key and the settings until
    // then.
    qv_crypt_keyiv_free(key);
    free(run.hsender.fkey);
}

// Deltas through the real receiving half: only the differing bytes travel,
// and the receiver ends with the sender's content.
TEST_F(SyncSend, DeltaSendsOnlyWhatDiffers) {
    struct Case {
        const char* name;
        bool backward;
        std::string (*make_old)(const std::string& now);
        std::string now;
        // Bytes of file content that must travel, checked against the count of both ends.
        uint64_t expect_sent;
    };
    const uint64_t seg = 4096;
    // The second window is 5000 bytes long, so it has one full segment of 4096 and one of 904. The
    // first case changes ten bytes in the full one and must send exactly 4096.
    const std::string two_windows = random_bytes(QV_UPDATE_WINDOW + 5000, 7);
    // Shifted by 100 bytes at the front, with the segment count unchanged.
    const std::string shifted = random_bytes(64 * seg - 100, 8);
    const Case cases[] = {
        {"one changed segment in the second window", false,
         [](const std::string& now) {
             std::string old = now;
             // XOR with a value other than zero changes each of these bytes for certain; writing
             // fixed bytes over random ones could leave some as they were.
             for (size_t i = 0; i < 10; i++) old[QV_UPDATE_WINDOW + 10 + i] ^= 0x5a;
             return old;
         },
         two_windows, seg},
        {"longer local file, every window equal", false,
         [](const std::string& now) { return now + "tail that must go"; }, shifted, 0},
        {"shifted file, forward segments only", false, [](const std::string& now) { return now.substr(100); }, shifted,
         64 * seg - 100},
        {"shifted file, backward segments", true, [](const std::string& now) { return now.substr(100); }, shifted,
         seg - 100},
    };
    for (const Case& c : cases) {
        // The environment is set before the restart, so that the restarted state is built with
        // this case's strategy. nullptr stands for the forward cases.
        QvScopedEnv backward("QV_BACKWARD", c.backward ? "1" : nullptr);
        qv_test_restart();
        std::string dir = qv_test_make_dir("delta");
        // The two files share their base name, because MiniReceiver finds the local file under its
        // own directory by that name.
        std::string from = dir + "/s", to = dir + "/r";
        ASSERT_EQ(mkdir(from.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
        ASSERT_TRUE(qv_test_write_file(from + "/file", c.now));
        ASSERT_TRUE(qv_test_write_file(to + "/file", c.make_old(c.now)));
        Batch batch;
        batch.add(from + "/file");
        SyncPair pair;
        SenderRun run(pair, batch);
        // Only started here: MiniReceiver takes the file list itself.
        run.start();
        MiniReceiver rcv{pair.peer, to};
        rcv.run();
        EXPECT_EQ(run.join(), 0) << c.name;
        EXPECT_EQ(rcv.update_result, 0) << c.name;
        EXPECT_EQ(batch.rows[0]->status, 0) << c.name;
        EXPECT_EQ(batch.rows[0]->nbytes, c.expect_sent) << c.name;
        EXPECT_EQ(rcv.bytes_in, c.expect_sent) << c.name;
        // Compared inside EXPECT_TRUE, so that a failure does not print the whole random content.
        EXPECT_TRUE(qv_test_read_file(to + "/file") == c.now) << c.name;
        // Any helper file made during the update must be gone, leaving only the target.
        EXPECT_EQ(dir_names(to), std::vector<std::string>{"file"}) << c.name;
    }
}

// The sender digests its listed files while the receiver decides; a digest
// taken before a file changed must not be the one it sends. Each case
// waits until the sender has read the file (its access time moves: it was
// set before the modification time), changes it so that its size and
// modification time stay, then names every file a candidate.
TEST_F(SyncSend, DigestsTakenAheadAreSentOnlyForUnchangedFiles) {
    enum class Change { none, in_place, replaced };
    struct Case {
        const char* name;
        Change change;
        // Puts 17 MiB of other traffic between the change and the candidates, so that the digest
        // may be long finished, or still waiting, when it is asked for.
        bool big_missing;  // a large missing file is sent first
    } cases[] = {
        {"unchanged", Change::none, false},
        {"rewritten in place", Change::in_place, false},
        {"replaced by another file", Change::replaced, false},
        {"rewritten while a large missing file goes first", Change::in_place, true},
    };
    for (const Case& c : cases) {
        std::string dir = qv_test_make_dir("ahead");
        Batch batch;
        std::vector<uint32_t> cand;
        for (int i = 0; i < 40; i++) {
            std::string text;
            for (int line = 0; line < 300; line++)
                text += "line " + std::to_string(line) + " of file " + std::to_string(i) + "\n";
            ASSERT_TRUE(batch.add_file(dir + "/f" + std::to_string(i), text)) << c.name;
            cand.push_back((uint32_t)i);
        }
        const std::string target = dir + "/f7";
        // Taken before the large file is added, so it is 40, the fid that the file gets if it is
        // added. It is not put into cand, since a missing file is no candidate.
        const uint32_t big = (uint32_t)batch.count();
        if (c.big_missing) {
            ASSERT_TRUE(batch.add_file(dir + "/big", random_bytes(17u << 20, 3))) << c.name;
        }
        // Access an hour before modification: the first read moves it.
        struct stat before = stat_of(target);
        struct timespec times[2] = {before.st_mtim, before.st_mtim};
        // With the usual relatime mounts a read moves the access time only if it is not later than
        // the modification time, so it has to be set back for the first read to show.
        times[0].tv_sec -= 3600;
        ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
        // File times come from a coarse clock: past one of its ticks, the
        // change below moves the change time.
        usleep(50000);

        SyncPair pair;
        SenderRun run(pair, batch);
        ASSERT_TRUE(run.start_listed()) << c.name;
        // Waits at most 5000 steps of a millisecond. Where reads do not move the access time the
        // loop runs out and the test goes on: the digests are still checked, only the moment of
        // the change is less certain.
        for (int i = 0; i < 5000 && stat_of(target).st_atim.tv_sec == times[0].tv_sec; i++) usleep(1000);
        if (c.change != Change::none) {
            std::string text = qv_test_read_file(target);
            text[10] = text[10] == 'x' ? 'y' : 'x';
            const std::string written = c.change == Change::replaced ? target + ".new" : target;
            ASSERT_TRUE(qv_test_write_file(written, text)) << c.name;
            // For the replaced case this puts another inode under the old name. For the rewrite in
            // place both names are equal, and rename() of a file to itself succeeds and does
            // nothing.
            ASSERT_EQ(rename(written.c_str(), target.c_str()), 0) << c.name;
        }
        // Brings the modification time back, so that size and modification time say nothing about
        // the change. The call itself moves the change time, also in the unchanged case, where the
        // digest must be right whether it was kept or made again.
        ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), times, 0), 0) << c.name;
        ASSERT_EQ(stat_of(target).st_size, before.st_size) << c.name;

        if (c.big_missing) {
            ASSERT_EQ(send_fids(pair.peer, QV_MSG_MISSING, {big}), 0);
            FileSeen f = take_file(pair.peer, big);
            EXPECT_TRUE(f.ok && f.data.size() == (17u << 20)) << c.name;
        } else {
            ASSERT_EQ(send_fids(pair.peer, QV_MSG_MISSING, {}), 0);
        }
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_UPDATE_CANDIDATES, cand), 0);
        Msg md5 = recv_msg(pair.peer);
        ASSERT_TRUE(md5) << c.name;
        ASSERT_EQ(md5->msg, QV_MSG_MD5_LIST) << c.name;
        uint32_t count = 0;
        ASSERT_EQ(qv_unpack_md5_list(reinterpret_cast<unsigned char*>(md5->data), md5->data_len, &count, run.list.maxf,
                                     run.list.rows),
                  0)
            << c.name;
        // One digest for each of the 40 candidates; a file that changed must not simply be left
        // out.
        ASSERT_EQ(count, cand.size()) << c.name;
        for (uint32_t fid : cand) {
            // The expected digest is computed from the file as it is now, after the change, so a
            // digest of the old content fails the comparison.
            char* now = qv_md5_file_hex(batch.rows[fid]->filename);
            ASSERT_TRUE(now && run.list.rows[fid]->hismd5) << c.name;
            EXPECT_STREQ(run.list.rows[fid]->hismd5, now) << c.name << ": " << batch.rows[fid]->filename;
            free(now);
        }
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_UPDATE_LIST, {}), 0);
        Msg strategy = recv_msg(pair.peer);
        ASSERT_TRUE(strategy) << c.name;
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_ERRORS, {}), 0);
        EXPECT_EQ(run.join(), 0) << c.name;
    }
}

TEST_F(SyncSend, FileChangedDuringItsCopyIsEndedWithAnError) {
    // More messages than the sender makes ahead of the socket, so that its
    // last part is read only after the change, however fast it reads.
    const std::string content = random_bytes((size_t)(qv_sendahead_ring() + 64) * (size_t)qv_sync_chunk_size(), 11);
    struct Case {
        const char* name;
        void (*change)(const std::string& path);
    } const cases[] = {
        {"its modification time changed",
         [](const std::string& path) {
             // UTIME_OMIT leaves the access time alone; only the modification time jumps to a
             // fixed early moment.
             struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         }},
        {"rewritten in place, its time set back",
         [](const std::string& path) {
             struct stat st = stat_of(path);
             // Opened without O_TRUNC and written with pwrite inside the file, so the size and the
             // inode stay. With the times put back below, only the change time is left to tell.
             int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, "CHANGED", 7, 100), 7);
             close(fd);
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = qv_test_make_dir("moving") + "/file";
        ASSERT_TRUE(qv_test_write_file(path, content));
        Batch batch;
        batch.add(path);
        // Small socket buffers hold the sender back until the peer reads on.
        SyncPair pair(32768);
        SenderRun run(pair, batch);
        ASSERT_TRUE(run.start_listed());
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_MISSING, {0}), 0);
        // Receiving one message proves that the copy has begun. The `more` flag of 1 shows that
        // there is something left to be changed under it.
        Msg first = recv_msg(pair.peer);
        ASSERT_TRUE(first);
        ASSERT_EQ(first->more, 1);
        c.change(path);
        // Picks the file up at its second message; the offsets are checked from there on.
        FileSeen rest = take_file(pair.peer, 0);
        ASSERT_TRUE(rest.ok);
        EXPECT_TRUE(rest.ended_with_error);
        // The error message closes the file: no bytes and `more` 0, so the receiver does not wait
        // for further data and the connection stays usable for the steps that follow.
        EXPECT_EQ(rest.more.back(), 0);
        EXPECT_EQ(rest.lengths.back(), 0u);
        finish_empty(pair.peer);
        EXPECT_EQ(run.join(), 0);
        EXPECT_EQ(batch.rows[0]->status, -1);
    }
}

// A file of two windows that changes before its first or before its last
// window is given up there with an error-flagged window digest; one that
// changes while the last window's segments are read is given up in place
// of their last message, so that the receiver never installs it torn.
TEST_F(SyncSend, FileChangedDuringItsDeltaIsGivenUp) {
    // The second window holds only the last 100 bytes. The rewrite below lands at byte 10 of that
    // window, so the first window's content stays the same.
    const std::string content = random_bytes(QV_UPDATE_WINDOW + 100, 12);
    // Rewrites a few bytes and sets the modification time back: only the
    // change time tells.
    auto rewrite = [](const std::string& path) {
        struct stat st = stat_of(path);
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "CHANGED", 7, QV_UPDATE_WINDOW + 10), 7);
        close(fd);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // The points in time, in order: before the update list is sent, after the first window's
    // digest has been received, and after the last window's digest has been received.
    enum When { kBeforeFirst, kBeforeLast, kWhileLastIsRead };
    for (When when : {kBeforeFirst, kBeforeLast, kWhileLastIsRead}) {
        SCOPED_TRACE(when);
        std::string path = qv_test_make_dir("moving") + "/file";
        Batch batch;
        ASSERT_TRUE(batch.add_file(path, content));
        SyncPair pair;
        SenderRun run(pair, batch);
        ASSERT_TRUE(run.start_listed());
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_MISSING, {}), 0);
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_UPDATE_CANDIDATES, {0}), 0);
        // The digest list. It must be off the connection before the file is touched, so that the
        // change falls into the delta and not into the digesting.
        ASSERT_TRUE(recv_msg(pair.peer));
        struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
        if (when == kBeforeFirst) {
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_UPDATE_LIST, {0}, {}, 0, {content.size()}), 0);
        ASSERT_TRUE(recv_msg(pair.peer));  // strategy
        Msg w = recv_msg(pair.peer);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->msg, QV_MSG_WINDOW_HASH);
        // A file changed before its first window never gets here with a usable digest: the message
        // just read is already the error and the file's last one.
        if (when != kBeforeFirst) {
            EXPECT_EQ(w->error, 0u);
            EXPECT_EQ(w->more, 1);
            // The sender waits for the answer to the first window, so the rewrite is complete
            // before it can start on the second.
            if (when == kBeforeLast) rewrite(path);
            ASSERT_EQ(send_raw(pair.peer, QV_MSG_WINDOW_SAME, {}), 0);
            w = recv_msg(pair.peer);
            ASSERT_TRUE(w);
        }
        if (when == kWhileLastIsRead) {
            EXPECT_EQ(w->error, 0u);
            EXPECT_EQ(w->more, 0);
            rewrite(path);
            ASSERT_EQ(send_raw(pair.peer, QV_MSG_SEGMENTS, {}), 0);
            // Asks for one range of file 0: 100 bytes from the start of the last window, which is
            // all of it. The empty message before it belongs to the request.
            ASSERT_EQ(send_raw(pair.peer, QV_MSG_SEGMENTS, Body().u32(0).u32(1).u64(QV_UPDATE_WINDOW).u64(100).b), 0);
            w = recv_msg(pair.peer);
            ASSERT_TRUE(w);
            // The 100 bytes fit into a single message, so the first answer is also the last one
            // and must carry the error in place of the data.
            EXPECT_EQ(w->msg, QV_MSG_SEGMENTS);
        } else {
            EXPECT_EQ(w->msg, QV_MSG_WINDOW_HASH);
        }
        EXPECT_EQ(w->error, 1u);
        EXPECT_EQ(w->more, 0);
        // After giving the file up the sender goes on to the error list as usual, so the run
        // returns 0 and only the row says -1.
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_ERRORS, {}), 0);
        EXPECT_EQ(run.join(), 0);
        EXPECT_EQ(batch.rows[0]->status, -1);
    }
}

// The pieces of one file as they come: where each starts, how long it is,
// and the bytes laid out at their offsets.
struct PiecesSeen {
    std::vector<std::pair<uint64_t, uint32_t>> pieces;
    std::string data;
    bool ok = true;
};

// Unlike take_file this allows gaps between the pieces, and it asks for more: no skip, no error,
// no encryption handling, and a length equal to what is left in the message.
PiecesSeen take_pieces(qv_conn* h, uint32_t fid) {
    PiecesSeen f;
    for (;;) {
        Msg m = recv_msg(h);
        const unsigned char* p = m ? reinterpret_cast<unsigned char*>(m->data) : nullptr;
        const unsigned char* e = p ? p + m->data_len : nullptr;
        uint32_t hisfid = 0, len = 0;
        uint64_t off = 0;
        // The tests build on each other from left to right: m is checked before its fields, and p
        // is replaced and checked for null at each read before the next one uses it.
        if (!m || m->msg != QV_MSG_DATA || m->error != 0 || !(p = qv_get_u32(p, e, &hisfid)) || hisfid != fid ||
            !(p = qv_get_u64(p, e, &off)) || !(p = qv_get_u32(p, e, &len)) || len != (uint32_t)(e - p)) {
            f.ok = false;
            return f;
        }
        f.pieces.emplace_back(off, len);
        // A gap is filled with zeros, as a hole reads. The data grows only as far as the last
        // piece reaches, so a file with a hole at its end compares equal only if some piece, even
        // an empty one, ends at the file's size.
        if (f.data.size() < off + len) f.data.resize(off + len, '\0');
        f.data.replace(off, len, reinterpret_cast<const char*>(p), len);
        if (m->more == 0) return f;
    }
}

// A Windows peer (OS type 1) gets what it got before links, hard links and
// holes were carried: a listed link is followed, a link a walk found is
// not sent, every name is a file of its own, holes travel as zeros. A POSIX
// peer gets links as links, names of one file as links to the first, and
// data around the holes. Neither gets a FIFO's content; its row says 95.
TEST_F(SyncSend, WhatTravelsDependsOnThePeersKind) {
    const std::string sparse = src + "/sparse";
    const uint64_t sparse_size = 8u << 20;
    {
        int fd = open(sparse.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Extends the empty file without writing, so it is one hole of 8 MiB until the six bytes
        // are put at 3 MiB. It then has a hole on both sides of its data.
        ASSERT_EQ(ftruncate(fd, (off_t)sparse_size), 0);
        ASSERT_EQ(pwrite(fd, "middle", 6, 3 << 20), 6);
        close(fd);
    }
    ASSERT_TRUE(qv_test_write_file(src + "/f", "the file"));
    // The target is relative, and the list must carry it as it is written, "f", and not as a
    // resolved path.
    ASSERT_EQ(symlink("f", (src + "/listed_link").c_str()), 0);
    ASSERT_EQ(symlink("f", (src + "/walked_link").c_str()), 0);
    ASSERT_EQ(link((src + "/f").c_str(), (src + "/h").c_str()), 0);
    ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0600), 0);
    // These are the row numbers and so the fids; the order must be the same as that of the names
    // added to the batch below. N is the number of rows.
    enum { F, LISTED, WALKED, H, FIFO, SPARSE, N };
    struct Case {
        int os;
        std::vector<int> listed;        // in fid order
        std::vector<uint32_t> kinds;    // of the listed entries
        std::vector<uint32_t> missing;  // what the scripted receiver asks for
        std::vector<int> statuses;      // of every row afterwards
    } cases[] = {
        {QV_OS_WINDOWS,
         {F, LISTED, H, FIFO, SPARSE},
         {QV_KIND_FILE, QV_KIND_FILE, QV_KIND_FILE, QV_KIND_OTHER, QV_KIND_FILE},
         {F, LISTED, H, SPARSE},
         {0, 0, QV_SYNC_NOT_CARRIED, 0, QV_SYNC_NOT_CARRIED, 0}},
        {QV_OS_POSIX,
         {F, LISTED, WALKED, H, SPARSE},
         {QV_KIND_FILE, QV_KIND_OTHER, QV_KIND_OTHER, QV_KIND_FILE, QV_KIND_FILE},
         {F, SPARSE},
         {0, 0, 0, 0, QV_SYNC_NOT_CARRIED, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.os);
        Batch batch;
        for (const char* name : {"f", "listed_link", "walked_link", "h", "fifo", "sparse"}) batch.add(src + "/" + name);
        // Marks the row as found by a walk. Without it the two links would be treated alike, and
        // the Windows case tells them apart: the listed one is followed, this one is not sent.
        batch.rows[WALKED]->iotype = QV_SYNC_OP_WALK;
        SyncPair pair;
        pair.sender->peer_os = c.os;
        SenderRun run(pair, batch);
        run.start();
        // Whatever the peer, the list is read as a POSIX receiver reads it:
        // a Windows peer's list has nothing after its entries.
        ASSERT_TRUE(run.list.take(pair.peer, QV_OS_POSIX));
        ASSERT_EQ(run.list.n, c.listed.size());
        for (size_t i = 0; i < c.listed.size(); i++) {
            const qv_row* r = run.list.rows[c.listed[i]];
            ASSERT_NE(r, nullptr) << i;
            EXPECT_EQ(r->ftype, c.kinds[i]) << r->filename;
            // No flag is expected for a Windows peer. For a POSIX peer the flag depends on the
            // row, and "f" has none even though it has a second name, because it is the first and
            // the other one points to it.
            const uint32_t want = c.os != QV_OS_POSIX                              ? 0u
                                  : c.listed[i] == LISTED || c.listed[i] == WALKED ? QV_PM_SYMLINK
                                  : c.listed[i] == H                               ? QV_PM_HARDLINK
                                  : c.listed[i] == SPARSE                          ? QV_PM_SPARSE
                                                                                   : 0u;
            EXPECT_EQ(r->posix ? r->posix->flags : 0u, want) << r->filename;
            if (want == QV_PM_SYMLINK) {
                EXPECT_EQ(r->posix->target, "f");
            }
            if (want == QV_PM_HARDLINK) {
                // The leader is given as a fid, here 0, the row of the first name.
                EXPECT_EQ(r->posix->leader, (uint32_t)F);
            }
        }
        // The POSIX receiver asks only for "f" and the sparse file: the links and the second name
        // can be made from the list alone. The Windows receiver needs the content under each name.
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_MISSING, c.missing), 0);
        for (uint32_t fid : c.missing) {
            PiecesSeen f = take_pieces(pair.peer, fid);
            ASSERT_TRUE(f.ok) << fid;
            if (fid != SPARSE) {
                EXPECT_EQ(f.data, "the file") << fid;
                continue;
            }
            std::string want(sparse_size, '\0');
            want.replace(3 << 20, 6, "middle");
            EXPECT_TRUE(f.data == want);
            uint64_t sent = 0;
            for (const auto& piece : f.pieces) sent += piece.second;
            // Compares two truth values, so it checks both kinds at once: a POSIX peer must get at
            // most 64 KiB of the 8 MiB, a Windows peer must get more than that. The limit leaves
            // room for the file system's blocks around the six bytes.
            EXPECT_EQ(sent <= 64u * 1024, c.os == QV_OS_POSIX) << "bytes sent: " << sent;
            if (c.os != QV_OS_POSIX) {
                EXPECT_EQ(sent, sparse_size);
            }
        }
        finish_empty(pair.peer);
        EXPECT_EQ(run.join(), 0);
        // Goes over the whole batch, including rows that were never listed: the FIFO is not
        // carried in either case, the walked link only for the Windows peer.
        for (int i = 0; i < N; i++) EXPECT_EQ(batch.rows[i]->status, c.statuses[i]) << batch.rows[i]->filename;
    }
}

TEST_F(SyncSend, ReceiverErrorListFailsTheFilesItNames) {
    struct Case {
        const char* name;
        std::vector<uint32_t> fids;
        std::vector<int32_t> statuses;
        // The rows' statuses afterwards. A positive status from the receiver is stored negated, so
        // 28 gives -28; 8192 is not a failure and leaves 0; -1 and a missing status both give -1.
        std::vector<int> expect;
    };
    const Case cases[] = {
        {"nothing reported", {}, {}, {0, 0, 0}},
        {"a failure for the receiver's reason and a rename carried on as a copy", {0, 2}, {28, 8192}, {-28, 0, 0}},
        {"a failure without a reason", {1}, {-1}, {0, -1, 0}},
        {"a list without statuses", {1}, {}, {0, -1, 0}},
    };
    for (const Case& c : cases) {
        Batch batch;
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(batch.add_file(src + "/e" + std::to_string(i), "x"));
        }
        SyncPair pair;
        SenderRun run(pair, batch);
        ASSERT_TRUE(run.start_listed());
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_MISSING, {}), 0);
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_UPDATE_CANDIDATES, {}), 0);
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_UPDATE_LIST, {}), 0);
        // The strategy message, which comes before the sender reads the error list.
        ASSERT_TRUE(recv_msg(pair.peer));
        ASSERT_EQ(send_fids(pair.peer, QV_MSG_ERRORS, c.fids, c.statuses), 0);
        // Failures reported by the receiver are kept in the rows; the run itself still returns 0.
        EXPECT_EQ(run.join(), 0) << c.name;
        for (int i = 0; i < 3; i++) EXPECT_EQ(batch.rows[i]->status, c.expect[i]) << c.name << " row " << i;
    }
}

// Whatever the receiver gets wrong, the sender stops at once, fails the
// whole batch and sends nothing more.
TEST_F(SyncSend, LyingReceiverFailsTheBatch) {
    using Script = std::function<void(qv_conn*)>;
    // The results of the sends are not checked: a sender that has already given up may have closed
    // the connection. A digest list comes only when there are candidates, so with an empty list
    // there is nothing to read.
    auto to_updates = [](qv_conn* h, std::vector<uint32_t> cand) {
        send_fids(h, QV_MSG_MISSING, {});
        send_fids(h, QV_MSG_UPDATE_CANDIDATES, cand);
        if (!cand.empty()) recv_msg(h);
    };
    // Up to the first window of file 0 (one window of 1000 bytes).
    auto to_window = [&](qv_conn* h) {
        to_updates(h, {0});
        send_fids(h, QV_MSG_UPDATE_LIST, {0});
        recv_msg(h);  // strategy
        recv_msg(h);  // window
    };
    // A request is an empty message and then one with the fid, the number of ranges and an offset
    // and a length for each range.
    auto request = [](qv_conn* h, uint32_t fid, std::vector<std::pair<uint64_t, uint64_t>> ranges) {
        Body b;
        b.u32(fid).u32((uint32_t)ranges.size());
        for (auto& r : ranges) b.u64(r.first).u64(r.second);
        send_raw(h, QV_MSG_SEGMENTS, {});
        send_raw(h, QV_MSG_SEGMENTS, b.b);
    };
    struct Case {
        const char* name;
        Script script;
    };
    const Case cases[] = {
        {"missing count above the batch",
         [](qv_conn* h) {
             // The batch has three rows, so four entries are too many even though the fids are
             // valid ones.
             send_fids(h, QV_MSG_MISSING, {0, 1, 0, 1});
         }},
        {"missing list shorter than its count",
         [](qv_conn* h) { send_raw(h, QV_MSG_MISSING, Body().u32(2).u32(0).u64(0).b); }},
        {"missing fid beyond the batch", [](qv_conn* h) { send_fids(h, QV_MSG_MISSING, {7}); }},
        {"missing fid of a file never listed", [](qv_conn* h) { send_fids(h, QV_MSG_MISSING, {2}); }},
        {"missing list with an error", [](qv_conn* h) { send_fids(h, QV_MSG_MISSING, {0}, {}, 1); }},
        {"candidates in place of the missing list", [](qv_conn* h) { send_fids(h, QV_MSG_UPDATE_CANDIDATES, {0}); }},
        {"candidate beyond the batch",
         [](qv_conn* h) {
             send_fids(h, QV_MSG_MISSING, {});
             send_fids(h, QV_MSG_UPDATE_CANDIDATES, {9});
         }},
        {"candidate never listed",
         [](qv_conn* h) {
             send_fids(h, QV_MSG_MISSING, {});
             send_fids(h, QV_MSG_UPDATE_CANDIDATES, {2});
         }},
        {"update of a file that was no candidate",
         [&](qv_conn* h) {
             to_updates(h, {0});
             // File 1 was listed and its fid is in range, so only the check against the candidates
             // can refuse it.
             send_fids(h, QV_MSG_UPDATE_LIST, {1});
         }},
        {"update list above the batch",
         [&](qv_conn* h) {
             to_updates(h, {0});
             send_fids(h, QV_MSG_UPDATE_LIST, {0, 0, 0, 0});
         }},
        {"the same update twice",
         [&](qv_conn* h) {
             to_updates(h, {0});
             // Two entries fit the batch and file 0 is a candidate; only the repetition is wrong.
             send_fids(h, QV_MSG_UPDATE_LIST, {0, 0});
         }},
        {"window answer of another type",
         [&](qv_conn* h) {
             to_window(h);
             send_fids(h, QV_MSG_ERRORS, {});
         }},
        {"segment request for another file",
         [&](qv_conn* h) {
             to_window(h);
             request(h, 1, {{0, 10}});
         }},
        {"segment request outside the window",
         [&](qv_conn* h) {
             to_window(h);
             // 1010 bytes from offset 0 reach 10 bytes beyond the end of the 1000-byte window.
             request(h, 0, {{0, 1010}});
         }},
        {"more ranges than the window has segments",
         [&](qv_conn* h) {
             to_window(h);
             // Both ranges lie inside the window and do not overlap. The window of 1000 bytes has
             // a single segment, though, so a second range is one too many.
             request(h, 0, {{0, 10}, {20, 10}});
         }},
        {"error list with an error",
         [&](qv_conn* h) {
             to_updates(h, {});
             send_fids(h, QV_MSG_UPDATE_LIST, {});
             recv_msg(h);
             // The list is well formed and empty; only the error field is set.
             send_fids(h, QV_MSG_ERRORS, {}, {}, 1);
         }},
        {"error list naming a file never listed",
         [&](qv_conn* h) {
             to_updates(h, {});
             send_fids(h, QV_MSG_UPDATE_LIST, {});
             recv_msg(h);
             send_fids(h, QV_MSG_ERRORS, {5});
         }},
    };
    for (const Case& c : cases) {
        Batch batch;
        for (int i = 0; i < 2; i++) {
            ASSERT_TRUE(batch.add_file(src + "/l" + std::to_string(i), random_bytes(1000, i)));
        }
        // A skipped row is fid 2: inside the batch but never listed, which the cases naming file 2
        // need.
        batch.add(src + "/l2", 1, true);
        SyncPair pair;
        // A shorter bound than the pair's 10 seconds, set before the thread starts, so that a
        // sender left waiting for the peer ends sooner.
        pair.sender->so->timeout = 3;
        SenderRun run(pair, batch);
        ASSERT_TRUE(run.start_listed()) << c.name;
        c.script(pair.peer);
        EXPECT_LT(run.join(), 0) << c.name;
        // The failure covers the skipped row as well, unlike a file's own failure, which leaves
        // the other rows alone.
        for (int i = 0; i < 3; i++) EXPECT_EQ(batch.rows[i]->status, -1) << c.name << " row " << i;
        EXPECT_TRUE(nothing_more(pair.peer)) << c.name;
    }
}
