/*
 * Checks how messages are framed, compressed, encrypted and read back, and how a request and its
 * reply travel on top of that. Loopback tests send from the client end and look at the server end,
 * either as raw wire bytes through read_raw or as a decoded message through qv_recv_pmsg. frame
 * and header build wire bytes by hand, so that a test can put false lengths or flags into them.
 * The encryption switch and the reply printer are shared by the whole process, so tests that
 * change them set them back for the next one.
 */
#include <openssl/rand.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_defs.h"
#include "loopback.h"
#include "support/qv_test_env.h"
#include "tests/core/codec_log_capture.h"
#include "transport/qv_conn.h"
#include "transport/qv_crypt.h"
#include "transport/qv_gencom.h"
#include "transport/qv_login.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"

namespace {

std::string compressible(size_t n) {
    std::string s;
    while (s.size() < n) s += "the same words again and again, ";
    // The loop goes past n by part of a phrase, and this cuts the text to the exact size the
    // threshold cases need.
    s.resize(n);
    return s;
}

std::string random_bytes(size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(&s[0]), (int)n);
    return s;
}

// The header as it arrived on the wire, and the data bytes after it.
qv_pmsg read_raw(qv_conn* h, std::string* data) {
    // Reads past the decoding layer: compression and encryption are seen as sent, and the data are
    // left packed. Both reads are exact, so the next message starts where this one ended.
    unsigned char wire[QV_PMSG_HDR_SIZE];
    qv_pmsg hdr;
    memset(&hdr, 0, sizeof hdr);
    EXPECT_EQ(qv_recv_buf(h->so, wire, QV_PMSG_HDR_SIZE, 0), QV_PMSG_HDR_SIZE);
    qv_pmsg_ntoh(wire, &hdr);
    // data_len is the size on the wire, which differs from udata_len once the data are compressed
    // or encrypted.
    data->assign(hdr.data_len, '\0');
    if (hdr.data_len) {
        EXPECT_EQ(qv_recv_buf(h->so, &(*data)[0], (int)hdr.data_len, 0), (int)hdr.data_len);
    }
    return hdr;
}

// Nothing is checked or corrected: the header goes out as given even when its lengths do not match
// the data, and the malformed cases rely on that.
std::vector<unsigned char> frame(const qv_pmsg& hdr, const std::string& data) {
    std::vector<unsigned char> out(QV_PMSG_HDR_SIZE);
    qv_pmsg_hton(&hdr, out.data());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Gives a header whose three lengths agree, so a test that changes one field breaks one rule. With
// 5 data bytes and a header of 64, total_len is 69.
qv_pmsg header(int type, uint32_t data_len) {
    qv_pmsg h;
    memset(&h, 0, sizeof h);
    qv_pmsg_init(&h, type, 0);
    h.data_len = data_len;
    h.udata_len = data_len;
    h.total_len = data_len + QV_PMSG_HDR_SIZE;
    return h;
}

TEST(Framing, HeaderTravelsFieldByFieldBigEndianWithMoreLittleEndian) {
    qv_pmsg m = header(QV_MSG_DATA, 5);
    m.more = 1;
    // Four different bytes, as in udata_len below, so that a swapped byte order cannot go
    // unnoticed.
    m.msgid = 0x01020304;
    m.error = 0x0A;
    m.compression = 9;
    m.encryption = 1;
    m.udata_len = 0x11223344;
    // 46 bytes are listed and the rest of the 64 are zero by initialization, so the unused tail
    // must be zero on the wire as well. total_len 0x45 is 64 + 5.
    const unsigned char golden[QV_PMSG_HDR_SIZE] = {
        0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x7C,  // major minor level msg
        0x01, 0x00,                                      // more, little-endian
        0x00, 0x00, 0x00, 0x45,                          // total_len
        0x0A, 0xBA, 0xB0, 0x2B,                          // signature
        0x00, 0x00, 0x00, 0x00,                          // token
        0x01, 0x02, 0x03, 0x04,                          // msgid
        0x00, 0x00, 0x00, 0x0A,                          // error
        0x09, 0x01,                                      // compression encryption
        0x00, 0x00, 0x00, 0x05,                          // data_len
        0x00, 0x00, 0x00, 0x00,                          // reserved
        0x11, 0x22, 0x33, 0x44,                          // udata_len
        0x02, 0x02,                                      // sender_os receiver_os: POSIX
    };
    unsigned char wire[QV_PMSG_HDR_SIZE];
    qv_pmsg_hton(&m, wire);
    for (int i = 0; i < QV_PMSG_HDR_SIZE; ++i) EXPECT_EQ(wire[i], golden[i]) << "byte " << i;

    qv_pmsg back;
    memset(&back, 0, sizeof back);
    // Decodes the fixed bytes and not the ones just encoded. Had both directions the same mistake,
    // a round trip would hide it.
    qv_pmsg_ntoh(golden, &back);
    EXPECT_EQ(back.more, 1);
    EXPECT_EQ(back.msg, QV_MSG_DATA);
    EXPECT_EQ(back.total_len, 0x45u);
    EXPECT_EQ(back.signature, QV_SIGNATURE);
    EXPECT_EQ(back.msgid, 0x01020304u);
    EXPECT_EQ(back.udata_len, 0x11223344u);
    EXPECT_EQ(back.sender_os, QV_OS_POSIX);
}

TEST(Framing, NewMessageHasDefaultsAndTwoZeroBytesAfterItsData) {
    qv_pmsg* m = qv_pmsg_new(QV_MSG_FILE_LIST, 3, 0, "abc", 3);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->major, 4);
    EXPECT_EQ(m->level, 1);
    EXPECT_EQ(m->signature, QV_SIGNATURE);
    // The 64-byte header plus three bytes of data; the two zero bytes behind the data are not
    // counted.
    EXPECT_EQ(m->total_len, 67u);
    EXPECT_EQ(m->udata_len, 3u);
    EXPECT_EQ(m->sender_os, QV_OS_TYPE);
    EXPECT_EQ(m->data[3], '\0');
    EXPECT_EQ(m->data[4], '\0');
    // Takes the address of the pointer so that it can set it to null, which makes a second free of
    // the same variable harmless.
    qv_pmsg_free(&m);
    EXPECT_EQ(m, nullptr);
}

// One message to send and what the header must show. level_a is put into the connection's
// compression and level_b into its active_compression; want_level_b_after is the latter after one
// send.
struct Decision {
    const char* name;
    bool force;
    int level_a;
    int level_b;
    int type;
    size_t size;
    bool random;
    uint32_t error;
    // The value the caller puts into the message: 0 for plain data, 16 for data that were
    // encrypted as a file.
    uint8_t enc_flag;
    int want_compression;
    int want_encryption;
    int want_level_b_after;
};

// Level 0 means off. With A at 9 a file list of 5000 bytes goes at min(9, 6) = 6. With the switch
// off, plain small messages stay unencrypted, but one that was compressed is encrypted, and so is
// a hello. Random data that do not shrink go out uncompressed and set level B from 9 to 0.
const Decision kDecisions[] = {
    {"at the threshold stays uncompressed", true, 9, 9, QV_MSG_DATA, 4196, false, 0, 0, 0, 1, 9},
    {"one byte above is compressed", true, 9, 9, QV_MSG_DATA, 4197, false, 0, 0, 9, 1, 9},
    {"switch off sends small messages plain", false, 0, 0, QV_MSG_FILE_LIST, 100, false, 0, 0, 0, 0, 0},
    {"switch off still encrypts what it compressed", false, 6, 9, QV_MSG_FILE_LIST, 5000, false, 0, 0, 6, 1, 9},
    {"list types go at level 6 at most", true, 9, 9, QV_MSG_FILE_LIST, 5000, false, 0, 0, 6, 1, 9},
    {"MD5 lists go at level 1", true, 9, 9, QV_MSG_MD5_LIST, 5000, false, 0, 0, 1, 1, 9},
    {"an error reply is never encrypted", true, 0, 0, QV_MSG_HELLO, 50, false, 11, 0, 0, 0, 0},
    {"the same reply without error is", true, 0, 0, QV_MSG_HELLO, 50, false, 0, 0, 0, 1, 0},
    {"random data switch level B off", true, 9, 9, QV_MSG_DATA, 65536, true, 0, 0, 0, 1, 0},
    {"list types use level A", true, 6, 0, QV_MSG_FILE_LIST, 5000, false, 0, 0, 6, 1, 0},
    {"bulk types use level B", true, 9, 0, QV_MSG_DATA, 5000, false, 0, 0, 0, 1, 0},
    {"other types are never compressed", true, 9, 9, QV_MSG_ERRORS, 5000, false, 0, 0, 0, 1, 9},
    {"file-encrypted data are compressed only", true, 9, 9, QV_MSG_DATA, 5000, false, 0, 16, 9, 16, 9},
    {"a hello is encrypted with the switch off", false, 0, 0, QV_MSG_HELLO, 20, false, 0, 0, 0, 1, 0},
    {"an empty message is not encrypted", true, 9, 9, QV_MSG_WINDOW_SAME, 0, false, 0, 0, 0, 0, 9},
};

TEST(Framing, CompressionAndEncryptionDecisions) {
    for (const Decision& d : kDecisions) {
        SCOPED_TRACE(d.name);
        // Set before the connection is made, and put back to true after the loop because other
        // tests count on it.
        set_force_encryption(d.force);
        Loopback lb;
        lb.client->compression = d.level_a;
        lb.client->active_compression = d.level_b;
        std::string payload = d.random ? random_bytes(d.size) : compressible(d.size);
        qv_pmsg* m = qv_pmsg_new(d.type, 0, d.error, payload.data(), (uint32_t)payload.size());
        ASSERT_NE(m, nullptr);
        m->encryption = d.enc_flag;
        ASSERT_EQ(qv_send_pmsg(lb.client, m), 0);
        std::string wire;
        qv_pmsg hdr = read_raw(lb.server, &wire);
        EXPECT_EQ(hdr.compression, d.want_compression);
        EXPECT_EQ(hdr.encryption, d.want_encryption);
        EXPECT_EQ(hdr.udata_len, (uint32_t)payload.size());
        EXPECT_EQ(lb.client->active_compression, d.want_level_b_after);
        // Tells for the small uncompressed rows, whose text would otherwise be readable on the
        // wire. Compressed data would hardly contain those 16 bytes anyway.
        if (d.want_encryption == 1) {
            EXPECT_EQ(wire.find(payload.substr(0, 16)), std::string::npos);
        }

        // The caller's message is unchanged and can be sent again as it is.
        lb.client->active_compression = d.level_b;
        EXPECT_EQ(m->data_len, (uint32_t)payload.size());
        ASSERT_EQ(qv_send_pmsg(lb.client, m), 0);
        qv_pmsg* got = nullptr;
        ASSERT_EQ(qv_recv_pmsg(lb.server, &got), 0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->msg, d.type);
        EXPECT_EQ(got->error, d.error);
        // The receiver has undone the packing, so the message says 0, and the encryption field is
        // back to the caller's flag: an encrypted message shows 0 again, while 16 stays 16.
        EXPECT_EQ(got->compression, 0);
        EXPECT_EQ(got->encryption, d.enc_flag);
        EXPECT_EQ(std::string(got->data, got->data_len), payload);
        // The receiver adds a zero after the data too, so text can be read as a string even when
        // the sender included no terminator.
        EXPECT_EQ(got->data[got->data_len], '\0');
        qv_pmsg_free(&got);
        qv_pmsg_free(&m);
    }
    set_force_encryption(true);
}

// Incompressible bodies of a few KiB need more room than zlib's bound: each
// must go out uncompressed without a compression failure in the log, and
// arrive whole.
TEST(Framing, SmallIncompressibleMessagesNeedNoCompressionFailure) {
    Loopback lb;
    codec_log_capture log;
    // Starts one byte above the threshold, where compression is first tried, and goes up in steps
    // of 7 to meet many sizes near it.
    for (size_t size = QV_COMPRESS_MIN + 1; size < QV_COMPRESS_MIN + 400; size += 7) {
        SCOPED_TRACE(size);
        // Both levels are set again in each round, because incompressible data switch the active
        // level to 0 and later rounds would then skip the compressor.
        lb.client->compression = 9;
        lb.client->active_compression = 9;
        std::string payload = random_bytes(size);
        qv_pmsg* m = qv_pmsg_new(QV_MSG_DATA, 0, 0, payload.data(), (uint32_t)payload.size());
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(qv_send_pmsg(lb.client, m), 0);
        qv_pmsg_free(&m);
        qv_pmsg* got = nullptr;
        ASSERT_EQ(qv_recv_pmsg(lb.server, &got), 0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got->data, got->data_len), payload);
        qv_pmsg_free(&got);
    }
    EXPECT_EQ(log.count("Compression of message"), 0);
    EXPECT_EQ(log.count("ERROR"), 0);
}

TEST(Framing, MessageIdsCountUp) {
    Loopback lb;
    // Reading the counter does not use up a number: the next message gets exactly this id and the
    // one after it the id plus one.
    uint32_t first = qv_pmsg_counter();
    ASSERT_EQ(qv_send_empty_msg(lb.client, QV_MSG_WINDOW_SAME), 0);
    ASSERT_EQ(qv_send_skip(lb.client), 0);
    qv_pmsg* a = nullptr;
    qv_pmsg* b = nullptr;
    ASSERT_EQ(qv_recv_pmsg(lb.server, &a), 0);
    ASSERT_EQ(qv_recv_pmsg(lb.server, &b), 0);
    EXPECT_EQ(a->msgid, first);
    EXPECT_EQ(b->msgid, first + 1);
    EXPECT_EQ(b->msg, QV_MSG_SKIP);
    qv_pmsg_free(&a);
    qv_pmsg_free(&b);
}

// One outsized message grows the buffers both ends encrypt and read it
// in; once it is done with, they are given back, not kept for the life of
// the connection.
TEST(Framing, OutsizedMessageGivesItsBuffersBack) {
    Loopback lb;
    std::string data(24u << 20, '\0');
    uint32_t x = 12345;
    // The top byte of a simple generator's state. The data look random to the compressor yet are
    // the same in each run.
    for (char& c : data) c = (char)((x = x * 1103515245u + 12345u) >> 24);  // not compressible
    // Taken after data has been filled, so that its 24 MiB are in both measurements and cancel
    // out.
    const size_t before = qv_test_heap_in_use();
    int sent = -1;
    // The message is larger than the socket buffers, so it can only be sent while this thread
    // receives.
    std::thread sender([&] { sent = qv_send_msg(lb.client, QV_MSG_DATA, data.data(), (uint32_t)data.size()); });
    qv_pmsg* m = nullptr;
    ASSERT_EQ(qv_recv_pmsg(lb.server, &m), 0);
    sender.join();
    ASSERT_EQ(sent, 0);
    EXPECT_EQ(m->data_len, data.size());
    EXPECT_EQ(memcmp(m->data, data.data(), data.size()), 0);
    // The received message must be gone before the heap is measured, or its own 24 MiB would be
    // taken for kept buffers.
    qv_pmsg_free(&m);
    const size_t after = qv_test_heap_in_use();
    // Each of the two ends may keep up to QV_CONN_SCRATCH_KEEP bytes for reuse; anything near 24
    // MiB means that a large buffer was held.
    EXPECT_LT(after, before + 2 * QV_CONN_SCRATCH_KEEP) << "held " << (after - before) << " bytes";
}

TEST(Framing, BadPayloadFlagIsRefusedBeforeSending) {
    Loopback lb;
    qv_pmsg* m = qv_pmsg_new(QV_MSG_DATA, 0, 0, "abc", 3);
    // 1 is the mark the transport itself puts on what it has encrypted. A caller's message that
    // already carries it would be taken for encrypted data by the receiver.
    m->encryption = 1;
    EXPECT_EQ(qv_send_pmsg(lb.client, m), -1);
    qv_pmsg_free(&m);
    // The silence at the other end shows that the refusal came before a single header byte was
    // written.
    EXPECT_EQ(qv_select_read(lb.server->so->fd, 0, 1000), QV_SOCK_TIMEOUT);
}

TEST(Framing, MissingKeyFailsTheSendAndSendsNothing) {
    Loopback lb;
    // Takes the key from one end only. A file list has to be encrypted while the switch is on, so
    // the send must fail and not fall back to plain text.
    Loopback::set_secret(lb.client, nullptr);
    EXPECT_EQ(qv_send_msg(lb.client, QV_MSG_FILE_LIST, "secret list", 12), -1);
    ASSERT_NE(lb.client->so->errtext, nullptr);
    // The reason is left on the socket handle, where the caller can find it after the -1.
    EXPECT_STREQ(lb.client->so->errtext, "Failed to encrypt message. Check that keys match");
    EXPECT_EQ(qv_select_read(lb.server->so->fd, 0, 1000), QV_SOCK_TIMEOUT);
}

// Bytes an encrypted block would carry, built with the connection's key.
std::string encrypted_block(const std::string& plain) {
    unsigned char* block = nullptr;
    int len = 0;
    EXPECT_EQ(qv_crypt_encrypt_block(reinterpret_cast<const unsigned char*>(plain.data()), (int)plain.size(), &block,
                                     &len, QV_TEST_SECRET, nullptr),
              0);
    std::string out(reinterpret_cast<char*>(block), len);
    // The block was allocated by the encrypting call. It is copied into the string, with its
    // length since it may hold zero bytes, and then freed.
    free(block);
    return out;
}

std::string deflated(const std::string& plain) {
    // len goes in as the room available, the worst case from compressBound, and comes out as the
    // bytes used; the string is cut to that.
    uLongf len = compressBound(plain.size());
    std::string out(len, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&out[0]), &len, reinterpret_cast<const Bytef*>(plain.data()),
                        plain.size(), 6),
              Z_OK);
    out.resize(len);
    return out;
}

// 5000 bytes deflated, announced with `udata_len`, optionally damaged.
std::vector<unsigned char> deflated_frame(uint32_t udata_len, bool corrupt) {
    std::string z = deflated(compressible(5000));
    if (corrupt) {
        // Starts at index 2 to spare the two bytes of the zlib header. The stream is then
        // recognized as zlib, and the damage is met inside the compressed data.
        for (size_t i = 2; i < z.size(); i += 3) z[i] = (char)(z[i] ^ 0x5a);
    }
    qv_pmsg h = header(QV_MSG_DATA, (uint32_t)z.size());
    h.compression = 6;
    // header set both lengths to the packed size. The uncompressed one is replaced by what the
    // case wants to announce, true only when it is 5000.
    h.udata_len = udata_len;
    return frame(h, z);
}

// build is a plain function pointer, so the lambdas in the table must not capture anything.
struct Malformed {
    const char* name;
    std::vector<unsigned char> (*build)();
};

const Malformed kMalformed[] = {
    {"unknown signature",
     [] {
         qv_pmsg h = header(QV_MSG_DATA, 3);
         h.signature = 0x12345678;
         return frame(h, "abc");
     }},
    {"data length that disagrees with the total",
     [] {
         qv_pmsg h = header(QV_MSG_DATA, 1);
         // data_len says 1 while the total leaves room for none; 65 would be the matching total.
         h.total_len = QV_PMSG_HDR_SIZE;
         return frame(h, "a");
     }},
    {"total above 128 MiB",
     [] {
         qv_pmsg h = header(QV_MSG_DATA, 0);
         // One more than 128 MiB, which is 0x8000000. data_len is made to match it, so the limit
         // is the one rule broken.
         h.total_len = 0x8000001;
         h.data_len = 0x8000001 - QV_PMSG_HDR_SIZE;
         return frame(h, "");
     }},
    {"unknown encryption value",
     [] {
         qv_pmsg h = header(QV_MSG_DATA, 3);
         h.encryption = 7;
         return frame(h, "abc");
     }},
    {"compressed without an uncompressed length", [] { return deflated_frame(0, false); }},
    {"uncompressed length that is too small", [] { return deflated_frame(4000, false); }},
    {"uncompressed length that is too large", [] { return deflated_frame(6000, false); }},
    {"corrupt compressed data", [] { return deflated_frame(5000, true); }},
    {"encrypted block whose length runs past the data",
     [] {
         std::string b = encrypted_block(compressible(48));
         // The header still gives the block's true size, so the checks on the header pass and the
         // false length is found inside the block.
         b[3] = (char)0x70;
         qv_pmsg h = header(QV_MSG_DATA, (uint32_t)b.size());
         h.encryption = 1;
         return frame(h, b);
     }},
    {"encrypted block with bad padding",
     [] {
         // 32 plain bytes need no padding; claiming padding makes the last
         // byte (0) the pad count, which is never valid.
         std::string b = encrypted_block(std::string(32, '\0'));
         b[7] = 1;
         qv_pmsg h = header(QV_MSG_DATA, (uint32_t)b.size());
         h.encryption = 1;
         return frame(h, b);
     }},
    {"encrypted data shorter than a block header",
     [] {
         qv_pmsg h = header(QV_MSG_DATA, 10);
         h.encryption = 1;
         return frame(h, std::string(10, 'x'));
     }},
    {"data cut short by a closed connection",
     [] {
         // The header is consistent and promises 100 bytes. Ten follow, and then the test closes
         // the connection.
         qv_pmsg h = header(QV_MSG_DATA, 100);
         return frame(h, std::string(10, 'x'));
     }},
};

TEST(Framing, MalformedFramesFailCleanly) {
    for (const Malformed& c : kMalformed) {
        SCOPED_TRACE(c.name);
        Loopback lb;
        std::vector<unsigned char> bytes = c.build();
        lb.raw_send(bytes.data(), bytes.size());
        // After this the bytes sent are all there will be, so a receiver that wants more meets the
        // end of the stream and does not wait.
        qv_conn_close(lb.client);
        lb.server->so->timeout = 2;
        // An address that is not null and must not be used, so that the check below proves the
        // receive cleared the pointer.
        qv_pmsg* m = reinterpret_cast<qv_pmsg*>(1);
        EXPECT_EQ(qv_recv_pmsg(lb.server, &m), -1);
        EXPECT_EQ(m, nullptr);
    }
}

// A few deflated bytes cannot inflate to 128 MiB: such a header is refused
// as it arrives, before the receiver takes memory for what it announces.
TEST(Framing, InflatedLengthBeyondWhatTheBytesCanMakeIsRefusedAtTheHeader) {
    struct Case {
        const char* name;
        uint32_t udata_len;
        bool refused_at_header;
    } cases[] = {
        {"128 MiB from a few bytes", 0x8000000, true},
        {"just past the ratio", 1032 * 40 + QV_PMSG_HDR_SIZE + 1, true},
        {"plausible but wrong", 6000, false},
    };
    // A compressed message that is not encrypted comes only from a host
    // whose transport encryption is off; one that encrypts refuses it.
    set_force_encryption(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        codec_log_capture log;
        std::string z = deflated(std::string(4000, 'a'));
        // Deflate makes at most about 1032 bytes out of one. With 40 bytes of data the limit works
        // out as 1032 * 40 + 64 = 41344, and the second case announces 41345. The 40 must
        // therefore be exact, so the stream is checked to fit and then padded with zeros.
        ASSERT_LE(z.size(), 40u);
        z.resize(40, '\0');
        qv_pmsg h = header(QV_MSG_DATA, (uint32_t)z.size());
        h.compression = 6;
        // 6000 passes the limit of the header check although the data inflate to 4000, so that
        // case must fail later, while the data are unpacked.
        h.udata_len = c.udata_len;
        std::vector<unsigned char> bytes = frame(h, z);
        Loopback lb;
        lb.raw_send(bytes.data(), bytes.size());
        qv_conn_close(lb.client);
        lb.server->so->timeout = 2;
        qv_pmsg* m = nullptr;
        EXPECT_EQ(qv_recv_pmsg(lb.server, &m), -1);
        EXPECT_EQ(m, nullptr);
        // The two log lines tell where the message was stopped. Each case must show one of them
        // and not the other, since the return value is -1 both ways.
        EXPECT_EQ(log.count("Ridicule header") > 0, c.refused_at_header);
        EXPECT_EQ(log.count("Failed to uncompress") > 0, !c.refused_at_header);
    }
    set_force_encryption(true);
}

TEST(Framing, EncryptedMessageWithoutAKeyIsRefusedWithAReason) {
    Loopback lb;
    Loopback::set_secret(lb.server, nullptr);  // and no password file to load one from
    // The send succeeds, as the client still has its key; the failure belongs to the receiver
    // alone.
    ASSERT_EQ(qv_send_msg(lb.client, QV_MSG_FILE_LIST, "list", 5), 0);
    qv_pmsg* m = nullptr;
    EXPECT_EQ(qv_recv_pmsg(lb.server, &m), -1);
    ASSERT_NE(lb.server->so->errtext, nullptr);
    EXPECT_NE(std::string(lb.server->so->errtext).find("decryption key is not set"), std::string::npos);
}

TEST(Framing, ClosedConnectionGivesFailureWithoutAMessage) {
    Loopback lb;
    qv_conn_close(lb.client);
    qv_pmsg* m = nullptr;
    EXPECT_EQ(qv_recv_pmsg(lb.server, &m), -1);
    EXPECT_EQ(m, nullptr);
}

TEST(Framing, TimedReceiveGivesUpOnASilentPeer) {
    Loopback lb;
    qv_pmsg* m = nullptr;
    // This call takes its time-out as an argument, while qv_wait_pmsg below goes by the one stored
    // in the handle, which is why that is set in between.
    EXPECT_EQ(qv_recv_pmsg_timed(lb.server, &m, 1), -1);
    lb.server->so->timeout = 1;
    EXPECT_EQ(qv_wait_pmsg(lb.server, &m), -1);
    EXPECT_EQ(m, nullptr);
}

// A server that answers one request with a fixed reply.
struct OneReplyServer {
    Loopback lb;
    std::thread thread;
    qv_pmsg* request = nullptr;

    OneReplyServer(uint32_t error, std::string reply) {
        // Started in the constructor's body, when lb and request are already set up. error and
        // reply are captured by value because the parameters are gone once the constructor
        // returns.
        thread = std::thread([this, error, reply] {
            if (qv_recv_pmsg(lb.server, &request) == 0)
                qv_send_msg_error(lb.server, QV_MSG_STATUS, reply.c_str(), (uint32_t)reply.size() + 1, error);
        });
    }
    ~OneReplyServer() {
        // The join comes before the free, as the thread may still be storing the request. lb is
        // destroyed after this body and so outlives the thread's use of it.
        if (thread.joinable()) thread.join();
        qv_pmsg_free(&request);
    }
};

// A global, because the printer is a plain function and has no object in which to keep the text.
// Tests clear it before they send.
std::string g_printed;
int record_printer(const char* xml, size_t) {
    g_printed = xml;
    return 0;
}

TEST(Request, XmlReplyGoesToThePrinter) {
    qv_test_env_change([](qv_test_env& e) { e.print_reply = record_printer; });
    g_printed.clear();
    {
        OneReplyServer srv(0, "<?xml version=\"1.0\"?><qvtables/>");
        EXPECT_EQ(qv_send_request(srv.lb.client, QV_MSG_STATUS, "x", 2), 0);
        // The request is written by the server's thread, so the join must come before it is looked
        // at; the destructor then finds nothing left to join.
        srv.thread.join();
        ASSERT_NE(srv.request, nullptr);
        EXPECT_EQ(srv.request->msg, QV_MSG_STATUS);
    }
    EXPECT_EQ(g_printed, "<?xml version=\"1.0\"?><qvtables/>");
    qv_test_env_set(nullptr);
}

TEST(Request, ErrorReplyIsAFailureAndNotPrinted) {
    qv_test_env_change([](qv_test_env& e) { e.print_reply = record_printer; });
    g_printed.clear();
    // The reply starts like XML, so nothing but its error code can keep it from the printer.
    OneReplyServer srv(QV_REPLY_BAD_PAYLOAD, "<?xml no?>");
    EXPECT_EQ(qv_send_request(srv.lb.client, QV_MSG_STATUS, "x", 2), -1);
    EXPECT_TRUE(g_printed.empty());
    qv_test_env_set(nullptr);
}

TEST(Request, NoReplyIsAFailure) {
    Loopback lb;
    std::thread closer([&] {
        qv_pmsg* m = nullptr;
        // The request is read before the connection is closed, so the client's send goes through
        // and the failure comes from the reply that does not arrive.
        qv_recv_pmsg(lb.server, &m);
        qv_pmsg_free(&m);
        qv_conn_close(lb.server);
    });
    EXPECT_EQ(qv_send_request(lb.client, QV_MSG_STATUS, "x", 2), -1);
    closer.join();
}

// A control server that reads one hello and answers with `error`.
void hello_exchange(uint32_t error, int want) {
    // want is what the client's call must return for that answer. The listener exists before
    // either side starts, so the client can connect even if the server's thread has not yet
    // reached its accept.
    int ls = qv_tcp_server(0);
    ASSERT_GE(ls, 0);
    int port = qv_socket_local_port(ls);
    std::string got_text;
    uint32_t got_sig = 0;
    std::thread server([&] {
        int fd = qv_tcp_accept(ls, 10);
        qv_conn* h = nullptr;
        qv_conn_attach(&h, nullptr, port, fd);
        qv_sync_load_secret(h);  // as a control server keys a connection it takes
        qv_pmsg* m = nullptr;
        if (qv_recv_pmsg(h, &m) == 0) {
            // The text is copied because the message is freed before the thread ends. Both values
            // are read by the test only after the join.
            got_text = m->data;
            got_sig = m->signature;
            qv_send_msg_error(h, QV_MSG_HELLO, "answer", 7, error);
        }
        qv_pmsg_free(&m);
        qv_conn_free(h);
    });
    qv_conn* client = nullptr;
    EXPECT_EQ(qv_send_request_hello(&client, "lnk", "rcv", "pw", "127.0.0.1", port), want);
    server.join();
    close(ls);
    // The three names arrive as one text joined by bars. The signature is the one for command-line
    // clients, by which the server can tell them from other senders.
    EXPECT_EQ(got_text, "lnk|rcv|pw");
    EXPECT_EQ(got_sig, QV_CLI_SIGNATURE);
    // Done for refused logins too, since the call may leave a connection in client when it fails.
    qv_conn_free(client);
}

TEST(Request, HelloLogsInAsACommandLineClient) {
    mkdir((qv_test_base_dir() + "/etc").c_str(), 0700);
    // Written before the exchange because the server end loads its key from here; without a common
    // key the hello could not be decrypted.
    ASSERT_TRUE(qv_test_write_file(qv_test_base_dir() + "/etc/qvpasswd", "*:transportpw\n"));
    hello_exchange(0, 0);
    // The exchange itself works in all three runs: the hello arrives and is answered. The error
    // code in the answer alone turns the result into -1.
    hello_exchange(QV_REPLY_NOT_CONFIGURED, -1);
    hello_exchange(QV_REPLY_LOGIN_REJECTED, -1);
    // Removed so that later tests which need a host without a password file do not find a key in
    // it.
    unlink((qv_test_base_dir() + "/etc/qvpasswd").c_str());
}

TEST(Request, HelloToNobodyFails) {
    int ls = qv_tcp_server(0);
    int port = qv_socket_local_port(ls);
    // Leaves a port nobody listens on, so the failure comes from connecting, before a hello could
    // be sent.
    close(ls);
    qv_conn* client = nullptr;
    EXPECT_EQ(qv_send_request_hello(&client, "lnk", "rcv", "pw", "127.0.0.1", port), -1);
    qv_conn_free(client);
}

}  // namespace
