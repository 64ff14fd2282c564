#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"
#include "support/qv_test_env.h"
#include "transport/qv_crypt.h"
#include "transport/qv_sendahead.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"

namespace {

std::string random_bytes(size_t n) {
    std::string s(n, '\0');
    if (n) RAND_bytes(reinterpret_cast<unsigned char*>(&s[0]), (int)n);
    return s;
}

std::string compressible(size_t n) {
    std::string s;
    while (s.size() < n) s += "a line that repeats itself, ";
    s.resize(n);
    return s;
}

uint32_t be32(const unsigned char* p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Encrypts the texts together and checks each block against the one-by-one
// encryption of the same text: same length and header, and it decrypts
// back to the text.
void expect_blocks_match(const std::vector<std::string>& texts) {
    const int n = (int)texts.size();
    std::vector<const unsigned char*> plain(n);
    std::vector<int> len(n), blen(n, -1);
    std::vector<std::vector<unsigned char>> room(n);
    std::vector<unsigned char*> block(n);
    for (int i = 0; i < n; i++) {
        plain[i] = reinterpret_cast<const unsigned char*>(texts[i].data());
        len[i] = (int)texts[i].size();
        room[i].resize((size_t)qv_crypt_block_alloc_size(len[i]));
        block[i] = room[i].data();
    }
    ASSERT_EQ(qv_crypt_encrypt_blocks(n, plain.data(), len.data(), block.data(), blen.data(), QV_TEST_SECRET), 0);
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE("message " + std::to_string(i) + " of " + std::to_string(len[i]) + " bytes");
        unsigned char* alone = nullptr;
        int alone_len = 0;
        ASSERT_EQ(qv_crypt_encrypt_block(plain[i], len[i], &alone, &alone_len, QV_TEST_SECRET, nullptr), 0);
        EXPECT_EQ(blen[i], alone_len);
        EXPECT_EQ(be32(block[i]), be32(alone));          // ciphertext length
        EXPECT_EQ(be32(block[i] + 4), be32(alone + 4));  // pad flag
        free(alone);
        unsigned char* back = nullptr;
        int back_len = 0;
        ASSERT_EQ(qv_crypt_decrypt_block(block[i], blen[i], &back, &back_len, QV_TEST_SECRET), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), (size_t)back_len), texts[i]);
        free(back);
    }
}

TEST(CryptBlocks, SideBySideGivesWhatOneByOneGives) {
    const struct {
        const char* name;
        std::vector<size_t> sizes;
    } cases[] = {
        {"one message", {1000}},
        {"whole cipher blocks", {16, 32, 65552}},
        {"padded tails", {1, 15, 17, 31, 65553}},
        {"empty beside full", {0, 4096, 0}},
        {"a full group of equal messages", std::vector<size_t>(8, 65552)},
        {"more than a group, mixed", {65552, 100, 65552, 7, 65552, 65552, 3000, 65552, 65552, 17, 65552}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> texts;
        for (size_t s : c.sizes) texts.push_back(random_bytes(s));
        expect_blocks_match(texts);
    }
}

TEST(CryptBlocks, EachMessageHasItsOwnIv) {
    std::string text = compressible(4096);
    std::vector<std::string> texts(4, text);
    std::vector<const unsigned char*> plain(4, reinterpret_cast<const unsigned char*>(text.data()));
    std::vector<int> len(4, 4096), blen(4);
    std::vector<std::vector<unsigned char>> room(4, std::vector<unsigned char>(qv_crypt_block_alloc_size(4096)));
    std::vector<unsigned char*> block;
    for (auto& r : room) block.push_back(r.data());
    ASSERT_EQ(qv_crypt_encrypt_blocks(4, plain.data(), len.data(), block.data(), blen.data(), QV_TEST_SECRET), 0);
    for (int i = 1; i < 4; i++) {
        EXPECT_NE(memcmp(block[0] + 8, block[i] + 8, QV_CRYPT_IV_SIZE), 0) << i;
        EXPECT_NE(memcmp(block[0] + QV_CRYPT_HEADER_SIZE, block[i] + QV_CRYPT_HEADER_SIZE, 64), 0) << i;
    }
}

// A run of messages: their data, and where `make` ends the run (-1: never).
// With `firsts`, the run is cut into groups (firsts[i]: the first message
// of message i's group); with `results`, make gives results[i] for message i.
struct RunPlan {
    std::vector<std::string> data;
    int end_at = -1;
    int end_with = 1;
    std::vector<int> firsts;
    std::vector<int> results;
    int result(int i) const {
        if (!results.empty()) return results[(size_t)i];
        return i == end_at ? end_with : QV_SENDAHEAD_MORE;
    }
    bool starts_group(int i) const { return i > 0 && !firsts.empty() && firsts[(size_t)i] == i; }
};

// What arrived of one message.
struct Arrived {
    qv_pmsg hdr;       // as on the wire
    std::string data;  // as decoded
};

// The next header as it stands on the wire, left there for the receive.
bool peek_header(qv_conn* h, unsigned char* wire) {
    for (;;) {
        struct pollfd p = {h->so->fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        ssize_t n = recv(h->so->fd, wire, QV_PMSG_HDR_SIZE, MSG_PEEK);
        if (n == QV_PMSG_HDR_SIZE) return true;
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return false;
        usleep(1000);
    }
}

// Sends the run with qv_sendahead_run (`workers` not 0) or one by one with
// qv_send_pmsg (`workers` 0), then a closing marker, and collects what the
// receiving end got before the marker. *rc: the run's result.
std::vector<Arrived> send_run(const RunPlan& plan, int workers, int level_a, int level_b, int* rc, int* level_b_after,
                              std::vector<int>* order = nullptr) {
    Loopback lb;
    lb.client->compression = level_a;
    lb.client->active_compression = level_b;
    const int count = (int)plan.data.size();
    std::thread sender([&] {
        if (workers != 0) {
            qv_sendahead_ops ops;
            ops.room = 70000;
            ops.make = [&](int i, qv_pmsg* m, int) {
                const std::string& d = plan.data[(size_t)i];
                memcpy(m->data, d.data(), d.size());
                m->data_len = m->udata_len = (uint32_t)d.size();
                m->total_len = m->data_len + QV_PMSG_HDR_SIZE;
                m->more = i + 1 < count ? 1 : 0;
                m->error = plan.result(i) == QV_SENDAHEAD_ENDS ? 1 : 0;
                m->encryption = 0;
                return plan.result(i);
            };
            if (!plan.firsts.empty()) ops.first_of = [&](int i) { return plan.firsts[(size_t)i]; };
            ops.before = [&](int i, const qv_pmsg*, int) {
                if (order) order->push_back(i);
            };
            *rc = qv_sendahead_run(lb.client, QV_MSG_DATA, count, 0, workers, ops);
        } else {
            // What the sender did before its messages were made ahead:
            // level B back to level A before each file, one message after
            // the other, the rest of a file dropped after the one that ends it.
            *rc = 0;
            bool ended = false, any_ended = false;
            for (int i = 0; i < count && *rc == 0; i++) {
                if (plan.starts_group(i)) {
                    lb.client->active_compression = lb.client->compression;
                    ended = false;
                }
                const int result = plan.result(i);
                if (ended || result == QV_SENDAHEAD_NOTHING) continue;
                if (order) order->push_back(i);
                if (result == QV_SENDAHEAD_FAILED) {
                    *rc = -1;
                    break;
                }
                const std::string& d = plan.data[(size_t)i];
                qv_pmsg* m =
                    qv_pmsg_new(QV_MSG_DATA, 0, result == QV_SENDAHEAD_ENDS ? 1 : 0, d.data(), (uint32_t)d.size());
                m->more = i + 1 < count ? 1 : 0;
                *rc = qv_send_pmsg(lb.client, m);
                qv_pmsg_free(&m);
                if (result == QV_SENDAHEAD_ENDS) ended = any_ended = true;
            }
            if (*rc == 0 && any_ended) *rc = 1;
        }
        *level_b_after = lb.client->active_compression;
        qv_send_empty_msg(lb.client, QV_MSG_END);
    });
    std::vector<Arrived> got;
    for (;;) {
        unsigned char wire[QV_PMSG_HDR_SIZE];
        if (!peek_header(lb.server, wire)) break;
        Arrived a;
        qv_pmsg_ntoh(wire, &a.hdr);
        qv_pmsg* m = nullptr;
        if (qv_recv_pmsg(lb.server, &m) != 0 || !m) break;
        bool end = m->msg == QV_MSG_END;
        a.data.assign(m->data, m->data_len);
        qv_pmsg_free(&m);
        if (end) break;
        got.push_back(a);
    }
    sender.join();
    return got;
}

// What a run made ahead put on the wire against what the one-by-one sends
// put there: the same messages with the same headers, in msgid order. An
// encrypted message differs only by its random IV, so its bytes are compared
// decoded; a plain one also by its length, which the same level gives again.
void expect_as_one_by_one(const std::vector<Arrived>& ahead, const std::vector<Arrived>& one) {
    ASSERT_EQ(ahead.size(), one.size());
    for (size_t i = 0; i < ahead.size(); i++) {
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(ahead[i].hdr.msg, one[i].hdr.msg);
        EXPECT_EQ(ahead[i].hdr.compression, one[i].hdr.compression);
        EXPECT_EQ(ahead[i].hdr.encryption, one[i].hdr.encryption);
        EXPECT_EQ(ahead[i].hdr.udata_len, one[i].hdr.udata_len);
        EXPECT_EQ(ahead[i].hdr.error, one[i].hdr.error);
        EXPECT_EQ(ahead[i].hdr.more, one[i].hdr.more);
        if (one[i].hdr.encryption == 0) {
            EXPECT_EQ(ahead[i].hdr.data_len, one[i].hdr.data_len);
        }
        if (i > 0) {
            EXPECT_EQ(ahead[i].hdr.msgid, ahead[i - 1].hdr.msgid + 1);
        }
        EXPECT_EQ(ahead[i].data, one[i].data);
    }
}

TEST(SendAhead, WireIsWhatSendingOneByOneGives) {
    const size_t k = 65536 + 16;
    std::vector<std::string> random_run, late_random, compressible_run;
    for (int i = 0; i < 30; i++) {
        random_run.push_back(random_bytes(i == 29 ? 1000 : k));
        late_random.push_back(i < 5 ? compressible(k) : random_bytes(k));
        compressible_run.push_back(compressible(i == 29 ? 5000 : k));
    }
    const struct {
        const char* name;
        bool force;
        int level_a, level_b;
        const std::vector<std::string>* data;
    } cases[] = {
        {"encrypted, random data after a failed compression", true, 9, 9, &random_run},
        {"encrypted, compression fails after five messages", true, 9, 9, &late_random},
        {"encrypted, compression holds all along", true, 9, 9, &compressible_run},
        {"encrypted, compression already off", true, 9, 0, &late_random},
        {"plain, compression off", false, 0, 0, &random_run},
        {"plain, compression on", false, 6, 6, &late_random},
    };
    for (const auto& c : cases) {
        set_force_encryption(c.force);
        RunPlan plan;
        plan.data = *c.data;
        int rc_one = 0, level_one = -1;
        std::vector<Arrived> one = send_run(plan, 0, c.level_a, c.level_b, &rc_one, &level_one);
        for (int workers : {-1, 1, 2, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            int rc = -5, level = -1;
            std::vector<int> order;
            std::vector<Arrived> ahead = send_run(plan, workers, c.level_a, c.level_b, &rc, &level, &order);
            EXPECT_EQ(rc, rc_one);
            EXPECT_EQ(level, level_one);
            ASSERT_EQ(ahead.size(), plan.data.size());
            expect_as_one_by_one(ahead, one);
            for (size_t i = 0; i < ahead.size(); i++) EXPECT_EQ(ahead[i].data, plan.data[i]) << i;
            ASSERT_EQ(order.size(), plan.data.size());
            for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(order[i], (int)i);
        }
    }
    set_force_encryption(true);
}

// The files of a batch in one run: each file starts with level B back at
// level A, a file that ends early or is skipped drops only its own rest, and
// whatever the workers guessed, every message travels as the serial sender
// would have sent it.
TEST(SendAhead, FilesOfOneRunTravelAsSentOneByOne) {
    const size_t k = 65536 + 16;
    struct File {
        std::vector<std::string> data;
        std::vector<int> results;  // empty: all QV_SENDAHEAD_MORE
    };
    auto text = [&](int n) { return std::vector<std::string>((size_t)n, compressible(k)); };
    auto noise = [&](int n) {
        std::vector<std::string> v;
        for (int i = 0; i < n; i++) v.push_back(random_bytes(k));
        return v;
    };
    auto mixed = [&](int n, int random_from) {
        std::vector<std::string> v;
        for (int i = 0; i < n; i++) v.push_back(i < random_from ? compressible(k) : random_bytes(k));
        return v;
    };
    // A file's messages by letters: t text, r random.
    auto spelled = [&](const std::string& kinds) {
        std::vector<std::string> v;
        for (char c : kinds) v.push_back(c == 't' ? compressible(k) : random_bytes(k));
        return v;
    };
    auto small = [&](int n) {
        std::vector<std::string> v;
        for (int i = 0; i < n; i++) v.push_back(compressible(1000 + 37 * (size_t)i));
        return v;
    };
    // More one-message files than the run keeps in flight, text and random,
    // some ending early: the slots are reused many times over.
    auto many_small = [&](int n) {
        std::vector<File> v;
        for (int i = 0; i < n; i++) {
            File f;
            f.data.push_back(i % 5 == 3 ? random_bytes(700 + (size_t)i) : compressible(1000 + 37 * (size_t)(i % 50)));
            if (i % 97 == 40) f.results.push_back(QV_SENDAHEAD_ENDS);
            v.push_back(std::move(f));
        }
        return v;
    };
    auto ending = [](int n, int at, int how) {
        std::vector<int> r((size_t)n, QV_SENDAHEAD_MORE);
        r[(size_t)at] = how;
        return r;
    };
    const struct {
        const char* name;
        std::vector<File> files;
    } cases[] = {
        {"text files, each compressed", {{text(3), {}}, {text(1), {}}, {text(4), {}}}},
        {"a random file between text files switches compression off for itself only",
         {{text(2), {}}, {noise(5), {}}, {text(3), {}}, {mixed(6, 2), {}}, {text(2), {}}}},
        {"compression switched off in the middle of long files", {{mixed(20, 9), {}}, {mixed(20, 1), {}}}},
        {"text after a random message of its file travels uncompressed",
         {{spelled("trtttttttttt"), {}},
          {text(2), {}},
          {spelled("rtttttttt"), {}},
          {spelled("ttrrtrtttttttttt"), {}},
          {spelled("tr"), {}},
          {spelled("trt"), {}}}},
        {"many one-message files, text and random",
         {{small(1), {}},
          {noise(1), {}},
          {text(1), {}},
          {noise(1), {}},
          {small(1), {}},
          {text(1), {}},
          {noise(1), {}},
          {small(1), {}}}},
        {"a file ends early, the next goes on",
         {{mixed(8, 3), ending(8, 4, QV_SENDAHEAD_ENDS)}, {text(3), {}}, {noise(2), ending(2, 1, QV_SENDAHEAD_ENDS)}}},
        {"a skipped file sends its first message only",
         {{text(2), {}},
          {text(5),
           {QV_SENDAHEAD_ENDS, QV_SENDAHEAD_NOTHING, QV_SENDAHEAD_NOTHING, QV_SENDAHEAD_NOTHING, QV_SENDAHEAD_NOTHING}},
          {noise(3), {}}}},
        {"more one-message files than messages in flight", many_small(2 * qv_sendahead_ring() + 37)},
        {"a message that cannot be made stops the run",
         {{text(3), {}}, {mixed(6, 2), ending(6, 3, QV_SENDAHEAD_FAILED)}, {text(3), {}}}},
    };
    for (bool force : {true, false}) {
        set_force_encryption(force);
        for (const auto& c : cases) {
            RunPlan plan;
            for (const File& f : c.files) {
                const int first = (int)plan.data.size();
                for (size_t i = 0; i < f.data.size(); i++) {
                    plan.data.push_back(f.data[i]);
                    plan.firsts.push_back(first);
                    plan.results.push_back(f.results.empty() ? QV_SENDAHEAD_MORE : f.results[i]);
                }
            }
            int rc_one = 0, level_one = -1;
            std::vector<int> order_one;
            std::vector<Arrived> one = send_run(plan, 0, 9, 9, &rc_one, &level_one, &order_one);
            for (int workers : {-1, 1, 3, 7}) {
                SCOPED_TRACE(std::string(c.name) + (force ? ", encrypted" : ", plain") + ", workers " +
                             std::to_string(workers));
                int rc = -5, level = -1;
                std::vector<int> order;
                std::vector<Arrived> ahead = send_run(plan, workers, 9, 9, &rc, &level, &order);
                EXPECT_EQ(rc, rc_one);
                EXPECT_EQ(level, level_one);
                EXPECT_EQ(order, order_one);
                expect_as_one_by_one(ahead, one);
            }
        }
    }
    set_force_encryption(true);
}

TEST(SendAhead, RunEndsAtTheMessageThatSaysSo) {
    set_force_encryption(true);
    const struct {
        const char* name;
        int end_at;
        int end_with;
        int want_rc;
        size_t want_sent;
    } cases[] = {
        {"ended early with a last message", 7, 1, 1, 8},
        {"the first message ends it", 0, 1, 1, 1},
        {"a message that cannot be made", 7, -1, -1, 7},
        {"the first message cannot be made", 0, -1, -1, 0},
    };
    for (const auto& c : cases) {
        RunPlan plan;
        for (int i = 0; i < 40; i++) plan.data.push_back(random_bytes(65552));
        plan.end_at = c.end_at;
        plan.end_with = c.end_with;
        for (int workers : {-1, 1, 3}) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            int rc = 0, level = -1;
            std::vector<Arrived> got = send_run(plan, workers, 9, 9, &rc, &level);
            EXPECT_EQ(rc, c.want_rc);
            ASSERT_EQ(got.size(), c.want_sent);
            for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].data, plan.data[i]) << i;
            if (c.end_with > 0 && !got.empty()) {
                EXPECT_EQ(got.back().hdr.error, 1u);
            }
        }
    }
}

// Fills message i with `len` bytes of its own letter.
void fill_lettered(qv_pmsg* m, int i, size_t len, bool more) {
    memset(m->data, 'a' + i % 26, len);
    m->data_len = m->udata_len = (uint32_t)len;
    m->total_len = m->data_len + QV_PMSG_HDR_SIZE;
    m->more = more ? 1 : 0;
}

// Runs `count` messages made by `ops` on `workers` and gives the data of
// what arrived, read as it comes.
std::vector<std::string> run_and_read(Loopback& lb, int count, int workers, const qv_sendahead_ops& ops) {
    std::vector<std::string> got;
    std::thread reader([&] {
        for (int i = 0; i < count; i++) {
            qv_pmsg* m = nullptr;
            ASSERT_EQ(qv_recv_pmsg(lb.server, &m), 0);
            got.emplace_back(m->data, m->data_len);
            qv_pmsg_free(&m);
        }
    });
    EXPECT_EQ(qv_sendahead_run(lb.client, QV_MSG_DATA, count, 0, workers, ops), 0);
    reader.join();
    return got;
}

// Waits up to 30 s for `flag`; whether it came.
bool wait_for(const std::atomic<bool>& flag) {
    for (int k = 0; k < 3000 && !flag; k++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag.load();
}

// The messages of one file are made side by side (its first need not be
// made before the others are taken), and a large message leaves as soon as
// it is made, without waiting for the rest of its worker's batch. Each
// wait below would last until its deadline were either not so.
TEST(SendAhead, MessagesOfAFileAreMadeSideBySideAndLeaveAsMade) {
    set_force_encryption(true);
    const int count = 20;
    Loopback lb;
    lb.client->compression = 0;
    lb.client->active_compression = 0;
    std::atomic<bool> other_made{false}, first_sent{false};
    std::atomic<bool> first_waited{false}, second_waited{false};
    qv_sendahead_ops ops;
    ops.room = 48 << 10;
    ops.first_of = [](int) { return 0; };
    ops.make = [&](int i, qv_pmsg* m, int) {
        if (i == 0) first_waited = wait_for(other_made);  // made by another worker meanwhile
        if (i == 1) second_waited = wait_for(first_sent);
        if (i >= 8 && i < count - 1) other_made = true;
        fill_lettered(m, i, 40 << 10, i + 1 < count);
        return QV_SENDAHEAD_MORE;
    };
    ops.after = [&](int i, const qv_pmsg*, int) {
        if (i == 0) first_sent = true;
    };
    std::vector<std::string> got = run_and_read(lb, count, 3, ops);
    EXPECT_TRUE(first_waited) << "the file's first message waited for the others";
    EXPECT_TRUE(second_waited) << "the first message waited for the rest of its batch";
    ASSERT_EQ(got.size(), (size_t)count);
    for (int i = 0; i < count; i++) EXPECT_EQ(got[(size_t)i], std::string(40 << 10, (char)('a' + i % 26))) << i;
}

// While a file's last message waits for the others of its file, the
// workers go on with the files after it: here the first file's first
// message is made only once a later file's message was made, which never
// happens if the taking stops at the first file's last message. The first
// file has more messages than a worker takes at once, so that others of
// its messages go to other workers; after it come one-message files, or
// only a file of three.
TEST(SendAhead, AWaitingLastMessageDoesNotHoldBackTheFilesAfterIt) {
    set_force_encryption(true);
    const struct {
        const char* name;
        int first_file;  // messages of the first file
        int later;       // one-message files after it, then a file of three
    } cases[] = {
        {"a file of two, then small files", 2, 12},
        {"a file of ten, then small files", 10, 30},
        {"a file of twelve, then a file of three only", 12, 0},
    };
    for (const auto& c : cases) {
        for (int workers : {2, 3, 7}) {
            SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
            Loopback lb;
            lb.client->compression = 0;
            lb.client->active_compression = 0;
            std::vector<int> firsts;
            for (int i = 0; i < c.first_file; i++) firsts.push_back(0);
            for (int k = 0; k < c.later; k++) firsts.push_back((int)firsts.size());
            const int large = (int)firsts.size();
            for (int i = 0; i < 3; i++) firsts.push_back(large);
            const int count = (int)firsts.size();
            std::atomic<bool> later_made{false}, first_waited{false};
            std::atomic<int> made_before_last{-1};
            std::atomic<int> made{0};
            qv_sendahead_ops ops;
            ops.room = 4096;
            ops.first_of = [&](int i) { return firsts[(size_t)i]; };
            ops.make = [&](int i, qv_pmsg* m, int) {
                if (i == 0) first_waited = wait_for(later_made);
                if (i == c.first_file - 1) made_before_last = made.load();
                if (i >= c.first_file) later_made = true;
                fill_lettered(m, i, 1000 + (size_t)i, i + 1 < count && firsts[(size_t)i + 1] == firsts[(size_t)i]);
                made++;
                return QV_SENDAHEAD_MORE;
            };
            std::vector<std::string> got = run_and_read(lb, count, workers, ops);
            EXPECT_TRUE(first_waited) << "a later file was made while the first file's last message waited";
            // Its last message still came after all others of its file.
            EXPECT_GE(made_before_last.load(), c.first_file - 1);
            ASSERT_EQ(got.size(), (size_t)count);
            for (int i = 0; i < count; i++)
                EXPECT_EQ(got[(size_t)i], std::string(1000 + (size_t)i, (char)('a' + i % 26))) << i;
        }
    }
}

TEST(SendAhead, LastMessageIsMadeAfterAllOthers) {
    set_force_encryption(true);
    for (int count : {3, 9, 50}) {
        SCOPED_TRACE(count);
        Loopback lb;
        lb.client->compression = 0;
        lb.client->active_compression = 0;
        std::atomic<int> finished{0};
        std::atomic<int> before_last{-1};
        qv_sendahead_ops ops;
        ops.room = 1024;
        ops.make = [&](int i, qv_pmsg* m, int) {
            if (i == count - 1) before_last = finished.load();
            memset(m->data, 'x', 512);
            m->data_len = m->udata_len = 512;
            m->total_len = 512 + QV_PMSG_HDR_SIZE;
            m->more = i + 1 < count;
            finished++;
            return 0;
        };
        std::thread reader([&] {
            for (int i = 0; i < count; i++) {
                qv_pmsg* m = nullptr;
                ASSERT_EQ(qv_recv_pmsg(lb.server, &m), 0);
                qv_pmsg_free(&m);
            }
        });
        EXPECT_EQ(qv_sendahead_run(lb.client, QV_MSG_DATA, count, 0, 3, ops), 0);
        reader.join();
        EXPECT_EQ(before_last.load(), count - 1);
    }
}

}  // namespace
