#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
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
struct RunPlan {
    std::vector<std::string> data;
    int end_at = -1;
    int end_with = 1;
};

// What arrived of one message.
struct Arrived {
    qv_pmsg hdr;  // as on the wire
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
std::vector<Arrived> send_run(const RunPlan& plan, int workers, int level_a, int level_b, int* rc,
                              int* level_b_after, std::vector<int>* order = nullptr) {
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
                m->error = i == plan.end_at && plan.end_with > 0 ? 1 : 0;
                m->encryption = 0;
                return i == plan.end_at ? plan.end_with : 0;
            };
            ops.before = [&](int i, const qv_pmsg*, int) {
                if (order) order->push_back(i);
            };
            *rc = qv_sendahead_run(lb.client, QV_MSG_DATA, count, 0, workers, ops);
        } else {
            *rc = 0;
            for (int i = 0; i < count && *rc == 0; i++) {
                if (i == plan.end_at && plan.end_with < 0) {
                    *rc = -1;
                    break;
                }
                const std::string& d = plan.data[(size_t)i];
                qv_pmsg* m = qv_pmsg_new(QV_MSG_DATA, 0, i == plan.end_at ? 1 : 0, d.data(), (uint32_t)d.size());
                m->more = i + 1 < count ? 1 : 0;
                *rc = qv_send_pmsg(lb.client, m);
                qv_pmsg_free(&m);
                if (*rc == 0 && i == plan.end_at) *rc = 1;
            }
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
            ASSERT_EQ(ahead.size(), one.size());
            ASSERT_EQ(ahead.size(), plan.data.size());
            for (size_t i = 0; i < ahead.size(); i++) {
                SCOPED_TRACE("message " + std::to_string(i));
                EXPECT_EQ(ahead[i].hdr.compression, one[i].hdr.compression);
                EXPECT_EQ(ahead[i].hdr.encryption, one[i].hdr.encryption);
                EXPECT_EQ(ahead[i].hdr.udata_len, one[i].hdr.udata_len);
                EXPECT_EQ(ahead[i].hdr.more, one[i].hdr.more);
                if (i > 0) {
                    EXPECT_EQ(ahead[i].hdr.msgid, ahead[i - 1].hdr.msgid + 1);
                }
                EXPECT_EQ(ahead[i].data, plan.data[i]);
            }
            ASSERT_EQ(order.size(), plan.data.size());
            for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(order[i], (int)i);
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
