#include <sys/socket.h>

#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/loopback.h"
#include "transport/qv_msgstream.h"

namespace {

std::string text_of(size_t n, unsigned seed) {
    static const char* words[] = {"static", "int", "return", "struct", "the", "file", "data", "list", "(void)", ";\n"};
    std::mt19937 gen(seed);
    std::string s;
    while (s.size() < n) {
        s += words[gen() % 10];
        s += ' ';
    }
    s.resize(n);
    return s;
}

std::string random_of(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = (char)gen();
    return s;
}

struct Sent {
    int type;
    uint32_t error;
    uint16_t more;
    uint8_t encryption;
    std::string data;
};

// The type of the next message on the wire, without taking it.
int next_wire_type(qv_conn* h) {
    unsigned char wire[QV_PMSG_HDR_SIZE];
    if (recv(h->so->fd, wire, sizeof wire, MSG_PEEK | MSG_WAITALL) != (ssize_t)sizeof wire) return -1;
    qv_pmsg hdr{};
    qv_pmsg_ntoh(wire, &hdr);
    return hdr.msg;
}

class MessageStream : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { set_force_encryption(GetParam()); }
    void TearDown() override { set_force_encryption(true); }
};

// Data messages put into the stream come out whole and in their order,
// among the messages that travel on their own (which flush the stream
// ahead of them); the stream is what the wire carries for them.
TEST_P(MessageStream, CarriesDataMessagesInTheirOrder) {
    struct Case {
        const char* name;
        std::vector<Sent> msgs;
    };
    std::vector<Sent> many_small;
    for (unsigned i = 0; i < 300; i++) many_small.push_back({124, 0, 0, 0, text_of(50 + i * 7, i)});
    const Case cases[] = {
        {"many small files", many_small},
        {"a large file in pieces", {{124, 0, 1, 0, text_of(3 << 20, 1)}, {124, 0, 0, 0, text_of(1 << 20, 2)}}},
        {"random bytes", {{124, 0, 1, 0, random_of(1 << 20, 3)}, {124, 0, 0, 0, random_of(5, 4)}}},
        {"skips, errors and empty data",
         {{695, 0, 0, 0, ""}, {124, 1, 0, 0, std::string(16, 'p')}, {124, 0, 0, 0, ""}}},
        {"messages of their own in between",
         {{124, 0, 0, 0, text_of(1000, 5)}, {520, 0, 0, 0, text_of(20, 6)}, {124, 0, 0, 0, text_of(9000, 7)}}},
        {"file-encrypted data beside the stream",
         {{124, 0, 0, 0, text_of(100, 8)}, {124, 0, 0, 16, random_of(4112, 9)}, {124, 0, 0, 0, text_of(10, 10)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback lo;
        lo.client->compression = lo.client->active_compression = 9;
        ASSERT_EQ(qv_conn_stream_start(lo.client, 9), 0);
        lo.server->stream_ok = true;
        std::thread sender([&] {
            for (const Sent& s : c.msgs) {
                qv_pmsg_ptr m(qv_pmsg_new(s.type, 0, s.error, s.data.data(), (uint32_t)s.data.size()));
                m->more = s.more;
                m->encryption = s.encryption;
                EXPECT_EQ(qv_send_pmsg(lo.client, m.get()), 0);
            }
            // As before waiting for an answer.
            qv_pmsg* none = nullptr;
            EXPECT_NE(qv_recv_pmsg_timed(lo.client, &none, 10), 0);
        });
        EXPECT_EQ(next_wire_type(lo.server), c.msgs[0].encryption ? 124 : QV_MSG_STREAM);
        for (const Sent& s : c.msgs) {
            qv_pmsg* raw = nullptr;
            ASSERT_EQ(qv_recv_pmsg_timed(lo.server, &raw, 10), 0);
            qv_pmsg_ptr m(raw);
            EXPECT_EQ(m->msg, s.type);
            EXPECT_EQ(m->error, s.error);
            EXPECT_EQ(m->more, s.more);
            EXPECT_EQ(m->encryption, s.encryption);
            EXPECT_EQ(std::string(m->data, m->data_len), s.data);
            EXPECT_EQ(m->data[m->data_len], '\0');
        }
        EXPECT_FALSE(qv_conn_pending(lo.server));
        qv_conn_close(lo.server);
        sender.join();
    }
}

INSTANTIATE_TEST_SUITE_P(Encryption, MessageStream, ::testing::Bool());

std::string wire_of(int type, const std::string& data, void (*change)(qv_pmsg*) = nullptr) {
    qv_pmsg hdr{};
    qv_pmsg_init(&hdr, type, 0);
    hdr.data_len = hdr.udata_len = (uint32_t)data.size();
    hdr.total_len = hdr.data_len + QV_PMSG_HDR_SIZE;
    if (change) change(&hdr);
    unsigned char w[QV_PMSG_HDR_SIZE];
    qv_pmsg_hton(&hdr, w);
    return std::string(reinterpret_cast<char*>(w), sizeof w) + data;
}

// The data bytes after a header on the wire.
uint32_t wire_len(const unsigned char* wire) {
    qv_pmsg hdr{};
    qv_pmsg_ntoh(wire, &hdr);
    return hdr.data_len;
}

// A pack is taken only where one is due, and only plain data messages,
// each whole, may travel inside it: anything else fails the receive.
TEST(MessageStreamInput, WhatMayNotTravelInsideIsRefused) {
    struct Case {
        const char* name;
        std::string pack;  // the data of one pack message
        bool due;
    };
    const std::string ok = wire_of(124, "fine");
    const Case cases[] = {
        {"a well-formed pack where none is due", ok, false},
        {"a header cut short", ok.substr(0, 40), true},
        {"data cut short", ok + wire_of(124, "abcdef").substr(0, 67), true},
        {"a pack within a pack", wire_of(QV_MSG_STREAM, ok), true},
        {"a message type a pack may not carry", wire_of(QV_MSG_FILE_LIST, "list"), true},
        {"an unknown signature", wire_of(124, "x", [](qv_pmsg* m) { m->signature = 0x12345678; }), true},
        {"lengths that disagree", wire_of(124, "xyz", [](qv_pmsg* m) { m->total_len += 1; }), true},
        {"compressed on its own", wire_of(124, "xyz", [](qv_pmsg* m) { m->compression = 9; }), true},
        {"encrypted on its own", wire_of(124, "xyz", [](qv_pmsg* m) { m->encryption = 1; }), true},
        {"more than any message may hold",
         wire_of(124, "",
                 [](qv_pmsg* m) {
                     m->total_len = QV_MAX_MSG_SIZE + 1;
                     m->data_len = m->total_len - QV_PMSG_HDR_SIZE;
                 }),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback lo;
        lo.server->stream_ok = c.due;
        ASSERT_EQ(qv_send_msg(lo.client, QV_MSG_STREAM, c.pack.data(), (uint32_t)c.pack.size()), 0);
        qv_conn_close(lo.client);
        // A well-formed message before the fault comes out first.
        qv_pmsg* m = nullptr;
        int rc = qv_recv_pmsg_timed(lo.server, &m, 10);
        if (rc == 0 && c.pack.compare(0, ok.size(), ok) == 0 && c.due) {
            qv_pmsg_free(&m);
            rc = qv_recv_pmsg_timed(lo.server, &m, 10);
        }
        EXPECT_NE(rc, 0);
        EXPECT_EQ(m, nullptr);
    }
}

// A pack ends before the message that would take it past 1 MiB: it holds
// either at most 1 MiB or one message alone, and the packs go out in order
// with every message put into them.
TEST(MessageStreamPacks, EndBeforeTheMessageThatWouldOverfillThem) {
    constexpr size_t kMiB = 1 << 20;
    std::mutex mu;
    std::vector<std::vector<unsigned char>> sent;
    qv_msgstream_out* out = qv_msgstream_out_new(9, 2, [&](const std::vector<unsigned char>& pack, int) {
        return qv_msgstream_send([&, pack](int) {
            std::lock_guard<std::mutex> lk(mu);
            sent.push_back(pack);
            return 0;
        });
    });
    ASSERT_NE(out, nullptr);
    const size_t sizes[] = {700 << 10, 700 << 10, 3 * kMiB, 10, kMiB - 2 * QV_PMSG_HDR_SIZE - 10, 20, 5};
    std::string all;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        const std::string wire = wire_of(124, text_of(sizes[i], (unsigned)i));
        all += wire;
        const auto* w = reinterpret_cast<const unsigned char*>(wire.data());
        ASSERT_EQ(qv_msgstream_out_put(out, w, w + QV_PMSG_HDR_SIZE, sizes[i], 0), 0);
    }
    ASSERT_EQ(qv_msgstream_out_flush(out, 0), 0);
    qv_msgstream_out_free(out);
    std::string joined;
    for (const auto& p : sent) {
        joined.append(p.begin(), p.end());
        qv_msgstream_in* in = qv_msgstream_in_new();
        ASSERT_EQ(qv_msgstream_in_feed(in, p.data(), p.size()), 0);
        const unsigned char* msg = nullptr;
        size_t len = 0;
        int count = 0;
        while (qv_msgstream_in_next(
                   in, [](const unsigned char* w) { return (int64_t)wire_len(w); }, &msg, &len) == 1)
            count++;
        EXPECT_FALSE(qv_msgstream_in_pending(in));
        qv_msgstream_in_free(in);
        EXPECT_TRUE(p.size() <= kMiB || count == 1) << p.size() << " bytes in " << count << " messages";
    }
    EXPECT_EQ(sent.size(), 5u);  // 700 KiB | 700 KiB | 3 MiB | 10 + the rest of 1 MiB | 20 + 5
    EXPECT_TRUE(joined == all);
}

// The level rises while the link holds the stream back, falls while the
// compression does, does not rise while the receiver does, and never goes
// past 1 or the configured ceiling.
TEST(MessageStreamLevel, FollowsTheLinkWithinItsBounds) {
    struct Case {
        int level, ceiling;
        double compressing, covered, sending, receiver_held;
        int want;
        const char* why;
    };
    const Case cases[] = {
        {5, 9, 0.00, 0.00, 0.08, 0.00, 6, "the socket does not take the packs as fast as they come"},
        {9, 9, 0.00, 0.00, 0.08, 0.00, 9, "... but the ceiling holds"},
        {1, 1, 0.00, 0.00, 0.08, 0.00, 1, "a ceiling of 1"},
        {5, 9, 0.08, 0.00, 0.00, 0.00, 4, "the link ran dry while the compressors worked"},
        {1, 9, 0.08, 0.00, 0.00, 0.00, 1, "... but never below 1"},
        {0, 0, 0.08, 0.00, 0.00, 0.00, 1, "a ceiling of 0 is 1"},
        {5, 9, 0.00, 0.08, 0.00, 0.00, 6, "the compressors were waited for while the link was busy all along"},
        {5, 9, 0.02, 0.08, 0.00, 0.00, 6, "... mostly"},
        {5, 9, 0.04, 0.03, 0.00, 0.00, 5, "the link ran dry in some waits, not in others"},
        {5, 9, 0.04, 0.00, 0.03, 0.00, 5, "compressors and socket about even"},
        {5, 9, 0.00, 0.00, 0.00, 0.00, 5, "nothing waited: the files are read"},
        {5, 9, 0.001, 0.00, 0.004, 0.00, 5, "waits too short to tell"},
        {7, 3, 0.00, 0.00, 0.00, 0.00, 3, "a ceiling lowered"},
        {5, 9, 0.00, 0.00, 0.08, 0.05, 5, "the receiver's window held the socket back"},
        {5, 9, 0.00, 0.08, 0.00, 0.05, 5, "... and kept bytes unsent through the waits"},
        {5, 9, 0.08, 0.00, 0.01, 0.05, 4, "... while the compressors were waited for"},
        {5, 9, 0.00, 0.00, 0.08, 0.01, 6, "the receiver held it back for a moment only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        qv_msgstream_spell spell;
        spell.seconds = 0.1;
        spell.compressing = c.compressing;
        spell.covered = c.covered;
        spell.sending = c.sending;
        spell.receiver_held = c.receiver_held;
        EXPECT_EQ(qv_msgstream_next_level(c.level, c.ceiling, spell), c.want);
    }
}

// What the socket tells of its link: bytes the peer does not take stay
// unsent once its window is full, and the time its window held the
// sending back grows; a socket that is not TCP tells nothing.
TEST(MessageStreamLink, TheSocketTellsWhatTheReceiverHoldsBack) {
    Loopback lo;
    qv_msgstream_link idle = qv_conn_link(lo.client);
    EXPECT_EQ(idle.unsent, 0);
    ASSERT_GE(idle.receiver_held_us, 0);
    // Fill the peer's window and the socket's buffer without reading them.
    const int fd = lo.client->so->fd;
    int small = 64 << 10;
    ASSERT_EQ(setsockopt(lo.server->so->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const std::string chunk(64 << 10, 'x');
    size_t written = 0;
    for (;;) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        written += (size_t)n;
    }
    ASSERT_GT(written, 0u);
    qv_msgstream_link full = qv_conn_link(lo.client);
    EXPECT_GT(full.unsent, 0) << written << " bytes written";
    // The window stays shut while nothing is read: the time it held the
    // socket back grows (in the kernel's clock ticks).
    for (int i = 0; i < 500 && full.receiver_held_us <= idle.receiver_held_us; i++) {
        usleep(10000);
        full = qv_conn_link(lo.client);
    }
    EXPECT_GT(full.receiver_held_us, idle.receiver_held_us);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    qv_conn* local = nullptr;
    ASSERT_EQ(qv_conn_attach(&local, nullptr, 0, pair[0]), 0);
    qv_msgstream_link none = qv_conn_link(local);
    EXPECT_EQ(none.receiver_held_us, -1);
    qv_conn_free(local);
    close(pair[1]);
}

}  // namespace
