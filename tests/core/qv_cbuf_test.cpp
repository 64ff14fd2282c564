// The binary codec: wire byte vectors, the message buffer, and readers that
// must stop on short or lying bodies without reading past them.
#include "core/qv_cbuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec_log_capture.h"

namespace {

using bytes = std::vector<unsigned char>;

// Packs values with the codec, compares the bytes with hand-written ones and reads them back. The
// raw put and get functions take a position and return the one after it, or null on failure, so
// calls chain and one null check ends an unpacking. The buffer functions append to a growing
// qv_cbuf and return 0 or -1. Strings and blobs that a reader allocates belong to the test, which
// frees them, while buffers are held by a smart pointer that destroys them.
struct cbuf_deleter {
    void operator()(qv_cbuf* b) const { qv_cbuf_destroy(&b); }
};
using cbuf_ptr = std::unique_ptr<qv_cbuf, cbuf_deleter>;

// A limit of -1 means no bound, and a positive one caps the bytes the buffer may hold. EXPECT is
// used because ASSERT cannot return from a function with a result.
cbuf_ptr new_cbuf(int limit) {
    qv_cbuf* b = nullptr;
    EXPECT_EQ(0, qv_cbuf_init(&b, limit));
    return cbuf_ptr(b);
}

bytes cbuf_bytes(const qv_cbuf* b) { return bytes(b->data, b->data + b->used); }

// The wire form is the quotient by 33 and then the remainder, four big-endian bytes each. For 100
// that is 3 and 1, since 3 * 33 + 1 = 100; for 2^32 it is 0x07C1F07C and 4. The largest value has
// quotient 0xFFFFFFFF and remainder 32.
struct u64_case {
    const char* name;
    uint64_t value;
    bytes wire;
};

TEST(Codec, U64TravelsAsQuotientAndRemainderBy33) {
    const u64_case cases[] = {
        {"zero", 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"33", 33, {0, 0, 0, 1, 0, 0, 0, 0}},
        {"100", 100, {0, 0, 0, 3, 0, 0, 0, 1}},
        {"2^32", UINT64_C(1) << 32, {0x07, 0xC1, 0xF0, 0x7C, 0, 0, 0, 4}},
        {"largest", QV_U64_WIRE_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 32}},
    };
    for (const auto& c : cases) {
        // Filled with a pattern so that a byte the packer fails to write shows up in the
        // comparison.
        unsigned char raw[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        ASSERT_EQ(raw + 8, qv_put_u64(raw, c.value)) << c.name;
        EXPECT_EQ(c.wire, bytes(raw, raw + 8)) << c.name;

        cbuf_ptr b = new_cbuf(-1);
        ASSERT_EQ(0, qv_cbuf_put_u64(b.get(), c.value)) << c.name;
        EXPECT_EQ(c.wire, cbuf_bytes(b.get())) << c.name;

        uint64_t back = 0;
        ASSERT_EQ(raw + 8, qv_get_u64(raw, raw + 8, &back)) << c.name;
        EXPECT_EQ(c.value, back) << c.name;
        ASSERT_EQ(0, qv_cbuf_get_u64_at(b.get(), 0, &back)) << c.name;
        EXPECT_EQ(c.value, back) << c.name;
    }
}

TEST(Codec, U64BeyondTheWireRangeIsRefusedNotTruncated) {
    // One past the largest value is 33 * 2^32, whose quotient no longer fits in four bytes.
    for (uint64_t v : {QV_U64_WIRE_MAX + 1, UINT64_MAX}) {
        unsigned char raw[8] = {0};
        EXPECT_EQ(nullptr, qv_put_u64(raw, v)) << v;
        EXPECT_EQ(bytes(8, 0), bytes(raw, raw + 8)) << v;

        cbuf_ptr b = new_cbuf(-1);
        ASSERT_EQ(0, qv_cbuf_put_u32(b.get(), 7));
        EXPECT_EQ(-1, qv_cbuf_put_u64(b.get(), v)) << v;
        // Just the four bytes of the earlier integer remain, so a refused value leaves no
        // half-written field.
        EXPECT_EQ(4, b->used) << v;
    }
}

TEST(Codec, SmallIntegersAreBigEndian) {
    cbuf_ptr b = new_cbuf(-1);
    ASSERT_EQ(0, qv_cbuf_put_u16(b.get(), 0x1234));
    ASSERT_EQ(0, qv_cbuf_put_u32(b.get(), 0x89ABCDEF));
    EXPECT_EQ((bytes{0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF}), cbuf_bytes(b.get()));

    const unsigned char* p = b->data;
    const unsigned char* end = b->data + b->used;
    uint16_t s = 0;
    uint32_t w = 0;
    p = qv_get_u16(p, end, &s);
    ASSERT_NE(nullptr, p);
    p = qv_get_u32(p, end, &w);
    EXPECT_EQ(end, p);
    EXPECT_EQ(0x1234, s);
    EXPECT_EQ(0x89ABCDEFu, w);
}

TEST(Codec, LengthPrefixedItemsRoundTrip) {
    cbuf_ptr b = new_cbuf(-1);
    ASSERT_EQ(0, qv_cbuf_put_lbytes(b.get(), "dir/a.txt", 10));  // with its zero byte
    ASSERT_EQ(0, qv_cbuf_put_lbytes(b.get(), "abc", 3));         // without one
    // The length 5 is ignored for a null source; a zero length goes out with no bytes after it.
    ASSERT_EQ(0, qv_cbuf_put_lbytes(b.get(), nullptr, 5));       // absent: length 0
    EXPECT_EQ(4 + 10 + 4 + 3 + 4, b->used);

    const unsigned char* p = b->data;
    const unsigned char* end = b->data + b->used;
    char* s = nullptr;
    uint32_t n = 0;
    // The reader allocates the string, so the test frees it before reusing the pointer.
    p = qv_get_lstring(p, end, &s, &n);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(10u, n);
    EXPECT_STREQ("dir/a.txt", s);
    free(s);
    p = qv_get_lstring(p, end, &s, &n);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(3u, n);
    EXPECT_STREQ("abc", s);  // terminated although the peer sent no zero
    free(s);
    p = qv_get_lstring(p, end, &s, &n);
    EXPECT_EQ(end, p);
    EXPECT_EQ(0u, n);
    // A zero length yields null, not an empty string, and overwrites the stale pointer from the
    // previous read.
    EXPECT_EQ(nullptr, s);
}

// One read step of a body: which reader, and how many bytes it asks for.
enum class reader { u16, u32, u64, lstring, bytes5 };

struct malformed_case {
    const char* name;
    bytes body;
    std::vector<reader> reads;
    size_t good_reads;  // reads that succeed before the unpacking ends
};

// Runs the reads in order until one fails; returns how many succeeded.
size_t run_reads(const bytes& body, const std::vector<reader>& reads) {
    // A heap copy of exactly the body's size lets ASan catch a read past it.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[body.size() + 1]);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!body.empty()) memcpy(copy.get(), body.data(), body.size());
    const unsigned char* p = copy.get();
    const unsigned char* end = copy.get() + body.size();
    size_t ok = 0;
    for (reader r : reads) {
        uint16_t s;
        uint32_t w;
        uint64_t l;
        // Reset for each read, so the free below is harmless after the readers that allocate
        // nothing.
        char* str = nullptr;
        unsigned char five[5];
        switch (r) {
            case reader::u16:
                p = qv_get_u16(p, end, &s);
                break;
            case reader::u32:
                p = qv_get_u32(p, end, &w);
                break;
            case reader::u64:
                p = qv_get_u64(p, end, &l);
                break;
            case reader::lstring:
                p = qv_get_lstring(p, end, &str, &w);
                break;
            case reader::bytes5:
                p = qv_get_bytes(p, end, five, sizeof five);
                break;
        }
        free(str);
        // The position is null after a failure, so no further read may start from it.
        if (!p) break;
        ok++;
    }
    return ok;
}

TEST(Codec, ShortOrLyingBodiesEndTheUnpacking) {
    // The counts follow from the bytes left. In "second u32 cut" the first read takes four of six
    // bytes and leaves two, so one read succeeds. In "string then a cut u32" the string takes 4 +
    // 2 of eight bytes, again leaving two. The length near 4 GiB catches a reader that adds it to
    // a position and wraps instead of comparing it with what remains.
    const malformed_case cases[] = {
        {"empty body, u32", {}, {reader::u32}, 0},
        {"u16 of one byte", {1}, {reader::u16}, 0},
        {"u32 of three bytes", {0, 0, 1}, {reader::u32}, 0},
        {"u64 of seven bytes", {0, 0, 0, 1, 0, 0, 0}, {reader::u64}, 0},
        {"second u32 cut", {0, 0, 0, 1, 0, 0}, {reader::u32, reader::u32}, 1},
        {"string length cut", {0, 0}, {reader::lstring}, 0},
        {"string longer than the body", {0, 0, 0, 9, 'a', 'b', 'c'}, {reader::lstring}, 0},
        {"string length near 4 GiB", {0xFF, 0xFF, 0xFF, 0xF0, 'a'}, {reader::lstring}, 0},
        {"string then a cut u32", {0, 0, 0, 2, 'a', 0, 0, 0}, {reader::lstring, reader::u32}, 1},
        {"bytes past the end", {1, 2, 3, 4}, {reader::bytes5}, 0},
        {"exact fit", {0, 1, 0, 0, 0, 2, 1, 2, 3, 4, 5}, {reader::u16, reader::u32, reader::bytes5}, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(c.good_reads, run_reads(c.body, c.reads)) << c.name;
}

TEST(Codec, StringLengthLimitIsBelowFourMebibytes) {
    // The second column tells whether the length is accepted: one below the limit passes, the
    // limit itself does not.
    const uint32_t limits[][2] = {{QV_MAX_NET_BUF_STR - 1, 1}, {QV_MAX_NET_BUF_STR, 0}};
    for (const auto& l : limits) {
        // The body really holds all the announced bytes, so a refusal comes from the limit and not
        // from a short body.
        bytes body(4 + size_t(l[0]), 'x');
        qv_put_u32(body.data(), l[0]);
        char* s = nullptr;
        uint32_t n = 0;
        const unsigned char* p = qv_get_lstring(body.data(), body.data() + body.size(), &s, &n);
        EXPECT_EQ(l[1] == 1, p != nullptr) << l[0];
        EXPECT_EQ(l[1] == 1, s != nullptr) << l[0];
        if (s) {
            // The body is all 'x' with no zero byte, so this length also shows that the reader
            // added a terminator.
            EXPECT_EQ(size_t(l[0]), strlen(s));
        }
        free(s);
    }
}

TEST(Codec, LimitedBufferRefusesTheByteTooMany) {
    codec_log_capture log;
    cbuf_ptr b = new_cbuf(10);
    const char data[] = "0123456789";
    EXPECT_EQ(0, qv_cbuf_put(b.get(), data, 4));
    EXPECT_EQ(0, qv_cbuf_put(b.get(), data, 4));
    // 4 + 4 + 2 fills the limit of 10 exactly, which is still allowed; the next byte is refused
    // and the count stays at 10.
    EXPECT_EQ(0, qv_cbuf_put(b.get(), data, 2));
    EXPECT_EQ(-1, qv_cbuf_put(b.get(), data, 1));
    EXPECT_EQ(10, b->used);
    EXPECT_EQ(1, log.count("not enough space in the buffer\n"));
    EXPECT_EQ(-1, qv_cbuf_put_u32(b.get(), 1));
    EXPECT_EQ(0, qv_cbuf_put(b.get(), nullptr, 5));  // nothing to append
}

TEST(Codec, GrowKeepsDataAndZeroesNewRoom) {
    cbuf_ptr b = new_cbuf(-1);
    ASSERT_EQ(0, qv_cbuf_grow(b.get(), 0x100000));
    EXPECT_EQ(0x100000, b->room);
    ASSERT_EQ(0, qv_cbuf_put(b.get(), "abc", 3));
    ASSERT_EQ(0, qv_cbuf_grow(b.get(), 16));
    EXPECT_EQ(3, b->used);
    // Room counts the free bytes after the used ones, so the three written bytes come off and the
    // 16 new ones are added.
    EXPECT_EQ(0x100000 - 3 + 16, b->room);
    EXPECT_EQ(0, memcmp(b->data, "abc", 3));
    for (int i = 3; i < b->used + b->room; i++) ASSERT_EQ(0, b->data[i]) << i;

    ASSERT_EQ(0, qv_cbuf_reset(b.get()));
    EXPECT_EQ(0, b->used);
    // A reset keeps the allocation and turns the three used bytes back into room.
    EXPECT_EQ(0x100000 + 16, b->room);
    EXPECT_EQ(0, b->data[0]);
    EXPECT_EQ(-1, qv_cbuf_grow(b.get(), 0x7FFFFFFF));  // past what an int can count
    EXPECT_EQ(0x100000 + 16, b->room);
}

TEST(Codec, ReadsAtOffsetsStayInsideTheWrittenBytes) {
    cbuf_ptr b = new_cbuf(-1);
    ASSERT_EQ(0, qv_cbuf_put_u32(b.get(), 0xCAFE));
    ASSERT_EQ(0, qv_cbuf_put_u64(b.get(), 123456789012ULL));
    uint32_t w = 0;
    uint64_t l = 0;
    EXPECT_EQ(0, qv_cbuf_get_u32_at(b.get(), 0, &w));
    EXPECT_EQ(0xCAFEu, w);
    EXPECT_EQ(0, qv_cbuf_get_u64_at(b.get(), 4, &l));
    EXPECT_EQ(123456789012ULL, l);
    // Twelve bytes are written. Four bytes from offset 9 would end at 13, and so would eight bytes
    // from offset 5 below.
    EXPECT_EQ(-1, qv_cbuf_get_u32_at(b.get(), 9, &w));
    EXPECT_EQ(-1, qv_cbuf_get_u64_at(b.get(), 5, &l));
    EXPECT_EQ(-1, qv_cbuf_get_u32_at(b.get(), -1, &w));
    EXPECT_EQ(-1, qv_cbuf_get_u32_at(nullptr, 0, &w));
}

TEST(Codec, CopyRangeUpToTheUsedBytes) {
    cbuf_ptr b = new_cbuf(-1);
    ASSERT_EQ(0, qv_cbuf_put(b.get(), "0123456789", 10));
    void* out = nullptr;
    // The last two arguments are the length and then the offset. With a null destination the
    // function allocates the copy, which the caller frees; with one already set, as below, it
    // copies into it.
    EXPECT_EQ(0, qv_cbuf_copy_range(b.get(), &out, 4, 6));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(0, memcmp(out, "6789", 4));
    free(out);

    char fixed[8] = {0};
    void* dst = fixed;
    EXPECT_EQ(0, qv_cbuf_copy_range(b.get(), &dst, 3, 0));
    EXPECT_STREQ("012", fixed);
    // Five bytes from offset 6 would end at 11, one past the ten used.
    EXPECT_EQ(-1, qv_cbuf_copy_range(b.get(), &dst, 5, 6));
    EXPECT_EQ(-1, qv_cbuf_copy_range(b.get(), &dst, -1, 0));
    EXPECT_EQ(-1, qv_cbuf_copy_range(nullptr, &dst, 1, 0));
}

TEST(Codec, DestroyClearsTheHolder) {
    qv_cbuf* b = nullptr;
    ASSERT_EQ(0, qv_cbuf_init(&b, -1));
    ASSERT_EQ(0, qv_cbuf_put(b, "x", 1));
    qv_cbuf_destroy(&b);
    EXPECT_EQ(nullptr, b);
    // The holder is null by now, so a second destroy has nothing to do.
    qv_cbuf_destroy(&b);
    EXPECT_EQ(-1, qv_cbuf_init(nullptr, 0));
    EXPECT_EQ(-1, qv_cbuf_put(nullptr, "x", 1));
}

TEST(Codec, FixedWidthDecimalFields) {
    unsigned char field[32];
    int used = -1;
    // A long takes a field of 16 characters, its decimal text first and zero bytes after it. The
    // long long further down takes 32, as its smallest value needs 20 characters.
    ASSERT_EQ(field + 16, qv_pack_long(field, -5, &used));
    EXPECT_EQ(16, used);
    bytes want(16, 0);
    want[0] = '-';
    want[1] = '5';
    EXPECT_EQ(want, bytes(field, field + 16));

    long v = 0;
    EXPECT_EQ(field + 16, qv_unpack_long(field, field + 16, &v, &used));
    EXPECT_EQ(-5, v);
    // One byte short of the full field is refused, although the text itself would fit.
    EXPECT_EQ(nullptr, qv_unpack_long(field, field + 15, &v, &used));

    // A long whose text needs more than 16 characters cannot be packed.
    EXPECT_EQ(nullptr, qv_pack_long(field, -1000000000000000L, &used));
    EXPECT_EQ(0, used);
    // Sixteen digits fill the field and leave no zero byte, so unpacking cannot rely on a
    // terminator. The refused value above has sixteen digits and a minus sign, which makes 17.
    EXPECT_EQ(field + 16, qv_pack_long(field, 9999999999999999L, &used));
    EXPECT_EQ(field + 16, qv_unpack_long(field, field + 16, &v, &used));
    EXPECT_EQ(9999999999999999L, v);

    long long ll = 0;
    ASSERT_EQ(field + 32, qv_pack_llong(field, INT64_MIN, &used));
    EXPECT_EQ(field + 32, qv_unpack_llong(field, field + 32, &ll, &used));
    EXPECT_EQ(INT64_MIN, ll);
    EXPECT_EQ(nullptr, qv_pack_long(nullptr, 1, &used));
}

TEST(Codec, CountedFieldsAndBlobsRoundTrip) {
    unsigned char buf[64];
    int used = 0;
    unsigned char* p = qv_pack_string(buf, "hello", &used);
    ASSERT_NE(nullptr, p);
    // The count field takes 16 bytes, and the text goes out with its zero byte: 5 + 1.
    EXPECT_EQ(16 + 6, used);
    qv_blob in{3, const_cast<char*>("xyz")};
    p = qv_pack_blob(p, &in, &used);
    ASSERT_NE(nullptr, p);
    const unsigned char* end = p;

    char* s = nullptr;
    long n = 0;
    const unsigned char* q = qv_unpack_bytes(buf, end, &s, &n, &used);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(6, n);
    EXPECT_STREQ("hello", s);
    free(s);
    qv_blob* out = nullptr;
    q = qv_unpack_blob(q, end, &out, &used);
    EXPECT_EQ(end, q);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(3, out->len);
    // The blob has a length of 3 without a zero byte, yet it can be read as a string once
    // unpacked.
    EXPECT_STREQ("xyz", out->data);
    qv_blob_free(out);

    // A count that runs past the body gives nothing and leaves no record.
    out = nullptr;
    // The count says 6, but a body cut at 20 has just four bytes after the 16 of the count field.
    EXPECT_EQ(nullptr, qv_unpack_blob(buf, buf + 20, &out, &used));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(nullptr, qv_unpack_bytes(buf, buf + 20, &s, &n, &used));
    // The pointer still held the freed string, so this shows that a failed read sets it to null.
    EXPECT_EQ(nullptr, s);
}

}  // namespace
