// Digests, hex texts, compression and insert statements.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_compress.h"
#include "core/qv_digest.h"
#include "fileio_fixture.h"

namespace {

using CBytes = CBuf;

// Hands the C string to an owner and returns a copy, so a result can be compared in one expression
// with no pointer to keep track of. A null result becomes the text "(null)", because building a
// std::string from a null pointer is undefined; a failed call then shows up as an ordinary
// mismatch.
std::string take(char* s) {
    CText owned(s);
    return owned ? std::string(owned.get()) : std::string("(null)");
}

// Sends each input down every route to a digest: the text call, the buffer call, and the binary
// digest turned into hex afterwards. All routes must end in the same published value.
TEST(Digest, KnownVectors) {
    struct Case {
        const char* input;
        const char* md5;
        const char* sha1;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6",
         "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(take(qv_md5_hex(c.input)), c.md5);
        // A length of 0 makes qv_md5_buf_hex take the length from the terminator, so "abc" with 0
        // gives the digest of all three bytes. For the empty input this would be the very call
        // made just below with strlen, so it is left out.
        if (*c.input) {
            EXPECT_EQ(take(qv_md5_buf_hex(c.input, 0)), c.md5);
        }
        EXPECT_EQ(take(qv_md5_buf_hex(c.input, static_cast<long>(strlen(c.input)))), c.md5);
        EXPECT_EQ(take(qv_sha1_hex(c.input, strlen(c.input))), c.sha1);

        unsigned char md[QV_MD5_LEN];
        char hex[QV_MD5_HEX_SIZE];
        ASSERT_EQ(qv_md5_buf(c.input, strlen(c.input), md), 0);
        qv_md5_to_hex(md, hex, sizeof hex);
        EXPECT_STREQ(hex, c.md5);

        unsigned char sh[QV_SHA1_LEN];
        char shex[QV_SHA1_HEX_SIZE];
        // qv_sha1 reports success by returning the output pointer it was given, where qv_md5_buf
        // returns 0. Its failure value is null, as NullInputsGiveNothing checks.
        ASSERT_EQ(qv_sha1(c.input, strlen(c.input), sh), sh);
        qv_sha1_to_hex(sh, shex, sizeof shex);
        EXPECT_STREQ(shex, c.sha1);
    }
}

// Many buffers at once give each its own MD5, as one digest after the
// other does: lengths around the block and its padding, counts around the
// lanes, and buffers of very different lengths side by side.
TEST(Digest, ManyBuffersAtOnceMatchOneByOne) {
    std::string bytes(70000, '\0');
    // The product alone repeats every 256 bytes; the added i >> 8 shifts each run of 256 by one.
    // Byte 0 is 0 and byte 256 is 1, so data read from a neighbouring run gives a different
    // digest.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)((i * 7919 + (i >> 8)) & 0xff);
    struct Case {
        const char* name;
        std::vector<size_t> lens;
    } cases[] = {
        {"one", {100}},
        {"two", {0, 3}},
        {"every length to two blocks and a bit", {}},
        {"a lane's worth and one more", {}},
        {"short and long side by side",
         {1, 69999, 2, 65536, 55, 56, 63, 64, 65, 4096, 0, 119, 120, 128, 5000, 7, 33333, 9, 10, 11, 12, 13}},
    };
    // The cases are filled by their position in the table, so these two lines must follow any
    // reordering of it. Lengths 0 to 140 pass both ends of a 64-byte block and both padding
    // limits: 55 bytes still leave room for the marker byte and the 8-byte length, 56 need another
    // block, and the same happens at 119 and 120.
    for (size_t l = 0; l <= 140; l++) cases[2].lens.push_back(l);
    // Seventeen buffers of 1000 to 1592 bytes: one more than sixteen, all of different lengths, so
    // they do not finish together.
    for (size_t l = 0; l < 17; l++) cases[3].lens.push_back(1000 + l * 37);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const unsigned char*> data;
        // Each buffer starts k % 50 bytes into the shared data, which varies the alignment and
        // gives equal lengths different contents. Start plus length must stay within the 70000
        // bytes: the 69999-byte buffer stands at index 1 and ends exactly at 70000, so moving it
        // further down its list would read past the end.
        for (size_t k = 0; k < c.lens.size(); k++)
            data.push_back(reinterpret_cast<const unsigned char*>(bytes.data()) + k % 50);
        std::vector<uint64_t> lens(c.lens.begin(), c.lens.end());
        // One block of lens.size() rows of QV_MD5_LEN bytes, so got[k] is the digest of buffer k.
        // The array form of unique_ptr is needed for the matching delete[].
        std::unique_ptr<unsigned char[][QV_MD5_LEN]> got(new unsigned char[lens.size()][QV_MD5_LEN]);
        qv_md5_many(lens.size(), data.data(), lens.data(), got.get());
        for (size_t k = 0; k < lens.size(); k++) {
            unsigned char want[QV_MD5_LEN];
            ASSERT_EQ(qv_md5_buf(data[k], lens[k], want), 0);
            EXPECT_EQ(memcmp(got[k], want, QV_MD5_LEN), 0) << "buffer " << k << " of " << lens[k] << " bytes";
        }
    }
}

// The length of 4 is not zero on purpose: a null pointer has to be refused for itself, not because
// there is nothing to read.
TEST(Digest, NullInputsGiveNothing) {
    unsigned char out[QV_SHA1_LEN];
    EXPECT_EQ(qv_md5_hex(nullptr), nullptr);
    EXPECT_EQ(qv_md5_buf_hex(nullptr, 4), nullptr);
    EXPECT_EQ(qv_sha1(nullptr, 4, out), nullptr);
    EXPECT_EQ(qv_sha1_hex(nullptr, 4), nullptr);
    EXPECT_EQ(qv_bin_to_hex(nullptr, 4), nullptr);
}

TEST(Digest, DigestsAgreeAcrossThreads) {
    // Contexts are per thread: concurrent digests must not mix their state.
    std::string data(100000, 'q');
    // The reference is made on the main thread before any other thread starts, so it cannot be
    // touched by the mixing this test looks for.
    std::string expect = take(qv_sha1_hex(data.data(), data.size()));
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads run. got already has
    // its four elements, so the vector never moves, and each thread writes only its own one; no
    // lock is needed.
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; i++) got[t] = take(qv_sha1_hex(data.data(), data.size()));
        });
    // The results may be read only after the joins, which also make the threads' writes visible
    // here.
    for (auto& th : threads) th.join();
    for (const auto& g : got) EXPECT_EQ(g, expect);
}

TEST(FileDigest, WholeFilesAndRanges) {
    std::string dir = qv_test_make_dir("digest");
    // Three full read pieces and a tail of 17 bytes, so the digest has to carry its state across
    // several reads and cope with a short last one.
    std::string data = pattern_bytes(3 * QV_DIGEST_READ_SIZE + 17);
    std::string path = dir + "/data";
    ASSERT_TRUE(qv_test_write_file(path, data));
    std::string whole = take(qv_md5_buf_hex(data.data(), static_cast<long>(data.size())));
    EXPECT_EQ(take(qv_md5_file_hex(path.c_str())), whole);

    struct Case {
        const char* name;
        // The range is half open: the byte at end is not included, and an end of -1 stands for the
        // end of the file. 500 to 500 is therefore valid and gives the digest of no bytes, while
        // 600 to 500 is an error.
        int64_t start, end;
        bool ok;
    } cases[] = {
        {"whole file", 0, -1, true},
        {"explicit end", 0, static_cast<int64_t>(data.size()), true},
        {"across read pieces", 1000, 2 * QV_DIGEST_READ_SIZE + 5, true},
        {"empty range", 500, 500, true},
        {"end beyond the size", 0, static_cast<int64_t>(data.size()) + 1, false},
        {"start after end", 600, 500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char md[QV_MD5_LEN];
        // A known filling makes it visible whether a failed call wrote to the output.
        memset(md, 0xEE, sizeof md);
        // -1 asks qv_md5_file_range to open the path itself; any descriptor it opens must not be
        // handed back.
        int fd = -1;
        int rc = qv_md5_file_range(path.c_str(), &fd, c.start, c.end, md);
        EXPECT_EQ(fd, -1) << "a descriptor opened here is closed again";
        if (!c.ok) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(md[0], 0xEE) << "a failed digest leaves the output alone";
            continue;
        }
        ASSERT_EQ(rc, 0);
        // The same range is cut from the data in memory, which gives a reference that does not
        // depend on file reading.
        size_t end = c.end < 0 ? data.size() : static_cast<size_t>(c.end);
        std::string part = data.substr(c.start, end - c.start);
        unsigned char expect[QV_MD5_LEN];
        ASSERT_EQ(qv_md5_buf(part.data(), part.size(), expect), 0);
        EXPECT_EQ(memcmp(md, expect, sizeof md), 0);
    }

    // The caller's descriptor is used and stays open.
    Fd own(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int fd = own.fd;
    unsigned char md[QV_MD5_LEN];
    ASSERT_EQ(qv_md5_file_range(path.c_str(), &fd, 0, -1, md), 0);
    EXPECT_EQ(fd, own.fd);
    // fcntl fails on a closed descriptor, so this one check shows both that the caller's
    // descriptor is still open and that its flag is unchanged.
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);

    EXPECT_EQ(qv_md5_file_hex((dir + "/missing").c_str()), nullptr);
}

TEST(Hex, BinaryToHexAndBack) {
    // 0x00 and 0x0a need their leading zero in the text. 0xff and 0x80 have the top bit set and
    // would come out too long if they were widened as signed chars.
    const unsigned char bytes[] = {0x00, 0x0a, 0xff, 0x7f, 0x80};
    std::string hex = take(qv_bin_to_hex(bytes, sizeof bytes));
    EXPECT_EQ(hex, "000aff7f80");
    long n = -1;
    // A length of 0 reads up to the end of the text. n starts at -1, so the check below fails if
    // the call never sets it.
    CBytes back(qv_hex_to_bin(hex.c_str(), 0, &n));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(n, static_cast<long>(sizeof bytes));
    EXPECT_EQ(memcmp(back.get(), bytes, sizeof bytes), 0);
}

TEST(Hex, DecodeCases) {
    struct Case {
        const char* name;
        const char* text;
        // Counts hex digits, not bytes: 4 on "0aFF12" gives the two bytes 0a ff. 0 means up to the
        // terminator, and a larger count stops there too, so 40 on "0aFF" still gives two bytes.
        long len;
        bool ok;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"mixed case", "0aFF", 0, true, {0x0a, 0xff}},
        {"length limits the read", "0aFF12", 4, true, {0x0a, 0xff}},
        {"length past the text's end", "0aFF", 40, true, {0x0a, 0xff}},
        {"empty text", "", 0, true, {}},
        {"odd count", "0aF", 0, false, {}},
        {"odd length given", "0aFF", 3, false, {}},
        {"not a digit", "0g", 0, false, {}},
        {"blank inside", "0a F", 0, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        long n = -1;
        // Only the pointer tells failure from an empty result: both leave n at 0, but empty text
        // gives a buffer that is not null.
        CBytes out(qv_hex_to_bin(c.text, c.len, &n));
        if (!c.ok) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(n, 0);
            continue;
        }
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(n, static_cast<long>(c.bytes.size()));
        EXPECT_EQ(std::vector<unsigned char>(out.get(), out.get() + n), c.bytes);
    }
}

TEST(Compression, RoundTripAtEveryLevel) {
    std::string text;
    // The lines repeat after 37, so from level 1 on the text must shrink to less than a quarter.
    for (int i = 0; i < 5000; i++) text += "line " + std::to_string(i % 37) + "\n";
    for (int level = 0; level <= 9; level++) {
        SCOPED_TRACE(level);
        unsigned char* z = nullptr;
        unsigned long zlen = 0;
        ASSERT_EQ(qv_compress(text.data(), text.size(), &z, &zlen, level), 0);
        CBytes zown(z);
        // Level 0 stores the data without compressing it, so nothing can be asked of its size.
        if (level > 0) {
            EXPECT_LT(zlen, text.size() / 4);
        }
        // len goes in as the expected size and comes back as the real one. 0 means the size is not
        // known and qv_uncompress has to find it; the second pass gives it exactly.
        for (unsigned long expected : {0UL, static_cast<unsigned long>(text.size())}) {
            unsigned char* out = nullptr;
            unsigned long len = expected;
            ASSERT_EQ(qv_uncompress(z, zlen, &out, &len), 0);
            CBytes oown(out);
            ASSERT_EQ(len, text.size());
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), text);
        }
    }
}

// Message bodies: whatever the level and the order levels come in on one
// thread, the stream is zlib's format (zlib's own uncompress reads it back)
// and text shrinks; room too small for the stream is Z_BUF_ERROR.
TEST(Compression, MessageBodiesAreZlibStreamsAtEachLevel) {
    std::string text;
    for (int i = 0; i < 3000; i++) text += "static int line_" + std::to_string(i % 97) + "(void);\n";
    std::string noise(40000, '\0');
    unsigned int seed = 7;
    // rand_r with a fixed seed gives the same noise on every run. Such bytes do not compress, so
    // only the text cases are checked for shrinking.
    for (char& c : noise) c = (char)(rand_r(&seed) & 0xff);
    const struct {
        const char* name;
        const std::string* body;
        int level;
        bool shrinks;
    } cases[] = {
        {"text at 9", &text, 9, true}, {"text at 1", &text, 1, true},    {"noise at 9", &noise, 9, false},
        {"text at 6", &text, 6, true}, {"noise at 1", &noise, 1, false}, {"text at 9 again", &text, 9, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The room is larger than the body because noise grows a little when it is wrapped in a
        // stream: 40000 bytes get 41424.
        std::vector<unsigned char> z(c.body->size() + c.body->size() / 100 + 1024);
        unsigned long zlen = z.size();
        const auto* in = reinterpret_cast<const unsigned char*>(c.body->data());
        ASSERT_EQ(qv_deflate_message(z.data(), &zlen, in, c.body->size(), c.level), Z_OK);
        if (c.shrinks) {
            EXPECT_LT(zlen, c.body->size() / 4);
        }
        std::vector<unsigned char> back(c.body->size());
        unsigned long blen = back.size();
        ASSERT_EQ(uncompress(back.data(), &blen, z.data(), zlen), Z_OK);
        EXPECT_EQ(std::string(back.begin(), back.begin() + (long)blen), *c.body);
        blen = back.size();
        ASSERT_EQ(qv_inflate_message(back.data(), &blen, z.data(), zlen), Z_OK);
        EXPECT_EQ(blen, c.body->size());

        // Half of what the stream was just seen to need cannot be enough. This comes last because
        // the call is given z again and may overwrite the stream that the checks above still read.
        unsigned long small = zlen / 2;
        EXPECT_EQ(qv_deflate_message(z.data(), &small, in, c.body->size(), c.level), Z_BUF_ERROR);
    }
}

// zlib's verdict on a message body of `expect` bytes: its inflate must
// end the stream at exactly the body's last byte and make exactly `expect`
// bytes.
bool zlib_takes(const std::vector<unsigned char>& z, size_t expect, std::string* out) {
    // The zeroed struct leaves the allocator fields null, which makes zlib use its own.
    z_stream s{};
    if (inflateInit(&s) != Z_OK) return false;
    // One byte of spare room lets a stream that is too long show itself. If the body makes 100
    // bytes and 99 are expected, inflate reaches the end with total_out at 100 and the comparison
    // refuses it.
    std::vector<unsigned char> buf(expect + 1);
    s.next_in = const_cast<unsigned char*>(z.data());
    s.avail_in = (uInt)z.size();
    s.next_out = buf.data();
    s.avail_out = (uInt)buf.size();
    int rc = inflate(&s, Z_FINISH);
    // inflate stops at the end of the stream and leaves what follows unread, so avail_in is what
    // catches extra bytes. out is written only on success; after a refusal it stays as the caller
    // had it.
    bool ok = rc == Z_STREAM_END && s.avail_in == 0 && s.total_out == expect;
    if (ok) out->assign(buf.begin(), buf.begin() + (long)expect);
    inflateEnd(&s);
    return ok;
}

// The message decoder's verdict, with the room the receiver gives it: the
// length the header announces.
bool decoder_takes(const std::vector<unsigned char>& z, size_t expect, std::string* out) {
    std::vector<unsigned char> buf(expect + 1);
    unsigned long len = expect;
    // Z_OK alone is not enough: a sound stream that makes fewer bytes than announced has to count
    // as refused too, as zlib_takes does through total_out.
    if (qv_inflate_message(buf.data(), &len, z.data(), z.size()) != Z_OK || len != expect) return false;
    out->assign(buf.begin(), buf.begin() + (long)expect);
    return true;
}

// A damaged body is refused exactly where zlib refuses it, and a sound one
// gives zlib's bytes: a table of the ways a body goes wrong, then many
// random corruptions of text and of noise.
TEST(Compression, MessageBodiesAreRefusedWhereZlibRefusesThem) {
    std::string text;
    for (int i = 0; i < 2000; i++) text += "    if (rc != " + std::to_string(i % 53) + ") return -EIO;\n";
    std::string noise(5000, '\0');
    unsigned int seed = 11;
    for (char& c : noise) c = (char)(rand_r(&seed) & 0xff);
    // Compresses into a buffer of the largest size needed and trims it to the stream, since the
    // cases edit and cut from the real end. The check is an EXPECT because ASSERT returns without
    // a value, which a lambda returning a vector does not allow.
    auto deflated = [](const std::string& body, int level) {
        std::vector<unsigned char> z(compressBound(body.size()));
        unsigned long zlen = z.size();
        EXPECT_EQ(qv_deflate_message(z.data(), &zlen, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                     level),
                  Z_OK);
        z.resize(zlen);
        return z;
    };
    const std::vector<unsigned char> good = deflated(text, 9);
    // Level 0 keeps the bytes as they are, so a flip among them still decodes and only the
    // checksum can reveal it.
    const std::vector<unsigned char> stored = deflated(noise, 0);
    const size_t n = text.size();
    using Edit = std::function<void(std::vector<unsigned char>&)>;
    const struct {
        const char* name;
        const std::vector<unsigned char>* base;
        size_t expect;
        // Changes a copy of the base stream. In the first header byte the low four bits name the
        // method, where 8 is deflate, and the high four give the window size, where 7 is the
        // largest allowed. The last four bytes of the stream are the checksum.
        Edit edit;
        bool taken;
    } cases[] = {
        {"sound", &good, n, [](auto&) {}, true},
        {"stored blocks", &stored, noise.size(), [](auto&) {}, true},
        {"one byte short", &good, n, [](auto& z) { z.pop_back(); }, false},
        {"checksum cut off", &good, n, [](auto& z) { z.resize(z.size() - 4); }, false},
        {"half the stream", &good, n, [](auto& z) { z.resize(z.size() / 2); }, false},
        {"header only", &good, n, [](auto& z) { z.resize(2); }, false},
        {"nothing", &good, n, [](auto& z) { z.clear(); }, false},
        {"a byte after the checksum", &good, n, [](auto& z) { z.push_back(0); }, false},
        {"a second stream after it", &good, n, [&](auto& z) { z.insert(z.end(), good.begin(), good.end()); }, false},
        {"checksum wrong", &good, n, [](auto& z) { z.back() ^= 1; }, false},
        {"data flipped", &good, n, [](auto& z) { z[z.size() / 2] ^= 0x20; }, false},
        {"stored data flipped", &stored, noise.size(), [](auto& z) { z[z.size() / 2] ^= 0x20; }, false},
        {"header check wrong", &good, n, [](auto& z) { z[1] ^= 1; }, false},
        {"not deflate", &good, n, [](auto& z) { z[0] = (unsigned char)((z[0] & 0xf0) | 7); }, false},
        {"window too large", &good, n, [](auto& z) { z[0] = (unsigned char)((z[0] & 0x0f) | 0x80); }, false},
        {"preset dictionary", &good, n,
         [](auto& z) {
             // Sets the dictionary flag and then lowers the byte until the two header bytes are a
             // multiple of 31 again, so that the refusal is due to the dictionary and not to the
             // header check. With a header of 78 da the flag gives 78 fa, or 30970, which leaves
             // 1, and the result is 78 f9.
             z[1] |= 0x20;
             z[1] = (unsigned char)(z[1] - ((z[0] * 256 + z[1]) % 31));
         },
         false},
        {"announced one byte longer", &good, n + 1, [](auto&) {}, false},
        {"announced one byte shorter", &good, n - 1, [](auto&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> z = *c.base;
        c.edit(z);
        std::string by_zlib, by_decoder;
        // The expected verdict is held against zlib as well as the decoder, so a wrong entry in
        // the table shows up by itself.
        EXPECT_EQ(zlib_takes(z, c.expect, &by_zlib), c.taken);
        EXPECT_EQ(decoder_takes(z, c.expect, &by_decoder), c.taken);
        // After a refusal both texts must still be empty, which shows that neither helper handed
        // out partial data.
        EXPECT_EQ(by_decoder, by_zlib);
    }

    unsigned int rs = 5;
    int refused = 0;
    for (int round = 0; round < 3000; round++) {
        const bool noisy = round % 3 == 0;
        std::vector<unsigned char> z = noisy ? stored : good;
        const size_t expect = noisy ? noise.size() : n;
        // One to three bytes are changed, each by a value from 1 to 255, so no single change is
        // without effect. Two of them can still hit the same byte and cancel out, which is why the
        // verdict is taken from zlib and not assumed.
        for (int k = 1 + (int)(rand_r(&rs) % 3); k > 0; k--)
            z[rand_r(&rs) % z.size()] ^= (unsigned char)(1 + rand_r(&rs) % 255);
        // Every fifth round also cuts the stream to a random shorter length, possibly to nothing.
        if (round % 5 == 0) z.resize(rand_r(&rs) % z.size());
        std::string by_zlib, by_decoder;
        const bool zlib_ok = zlib_takes(z, expect, &by_zlib);
        ASSERT_EQ(decoder_takes(z, expect, &by_decoder), zlib_ok) << "round " << round;
        ASSERT_EQ(by_decoder, by_zlib) << "round " << round;
        refused += zlib_ok ? 0 : 1;
    }
    // Makes sure the rounds really did damage: two decoders agreeing on sound streams would prove
    // little.
    EXPECT_GT(refused, 2000);
}

TEST(Compression, Failures) {
    // An address that is not null shows that a failing call itself sets the output to null. It
    // must never be read or freed.
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    unsigned long len = 0;
    EXPECT_EQ(qv_compress(nullptr, 10, &out, &len, 6), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(qv_compress("x", 0, &out, &len, 6), -1);

    // Garbage with an unknown size: the offered size is reported back.
    const char junk[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    len = 0;
    EXPECT_EQ(qv_uncompress(junk, sizeof junk, &out, &len), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 131268UL);

    // A real stream whose expected size is too small fails cleanly.
    std::string text(100000, 'a');
    unsigned char* z = nullptr;
    unsigned long zlen = 0;
    ASSERT_EQ(qv_compress(text.data(), text.size(), &z, &zlen, 6), 0);
    CBytes zown(z);
    // The stream holds 100000 bytes. A size stated by the caller is a limit, so the call fails
    // instead of growing the buffer as it may when given 0.
    len = 1000;
    EXPECT_EQ(qv_uncompress(z, zlen, &out, &len), -1);
    EXPECT_EQ(out, nullptr);

    // An expected size beyond the limit (as a hostile peer could claim) is
    // refused before anything is allocated.
    len = static_cast<unsigned long>(QV_MAX_UNCOMPRESSED) + 1;
    EXPECT_EQ(qv_uncompress(z, zlen, &out, &len), -1);
    // The largest value there is: adding even one byte of margin to it would wrap round to 0, so
    // the limit has to be checked before any arithmetic.
    len = ~0UL;
    EXPECT_EQ(qv_uncompress(z, zlen, &out, &len), -1);
    EXPECT_EQ(out, nullptr);
}

// Values go in single quotes and the table name in double quotes, and a quote of the same kind
// inside is doubled. The name x"; therefore stays inside one quoted identifier and does not end it
// early.
TEST(MakeInsert, QuotesValuesAndTable) {
    const char* values[] = {"a", "it's", ""};
    EXPECT_EQ(take(qv_make_insert(3, values, "jobs")), "insert into \"jobs\" values('a','it''s','')");
    EXPECT_EQ(take(qv_make_insert(1, values, "x\"; drop table y; --")),
              "insert into \"x\"\"; drop table y; --\" values('a')");
    // One null among the values refuses the whole statement; it is neither skipped nor written as
    // NULL.
    const char* with_null[] = {"a", nullptr};
    EXPECT_EQ(qv_make_insert(2, with_null, "t"), nullptr);
    EXPECT_EQ(qv_make_insert(1, values, nullptr), nullptr);
    EXPECT_EQ(qv_make_insert(1, nullptr, "t"), nullptr);
}

}  // namespace
