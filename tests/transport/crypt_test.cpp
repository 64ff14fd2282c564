/*
 * Checks block, file and directory encryption with fixed keys and predictable plain bytes. The
 * encrypt and decrypt helpers copy the library's buffers into vectors and free them, so the tests
 * compare values. Block tests read the layout directly: 4 bytes of ciphertext length, 4 of pad
 * flag, 16 of IV, then the ciphertext. The selected cipher outlives a call, so the block fixture
 * restarts the library state around its tests, and the file fixture builds on that with paths
 * under the test's base directory.
 */
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/qv_digest.h"
#include "tests/transport/transport_test_env.h"
#include "transport/qv_crypt.h"
#include "transport/qv_crypt_file.h"
#include "transport/qvxcfg.h"

namespace {

// Key and IV differ within their first sixteen digits, the part that the default cipher uses, so
// mixing the two up changes the result.
const char* kKey = "0123456789abcdef0123456789abcdef";
const char* kIv = "fedcba9876543210fedcba9876543210";

using Bytes = std::vector<unsigned char>;

// The factor 7 is odd, so the bytes (3, 10, 17, ...) repeat only after 256, and a lost or shifted
// byte shows in a comparison.
Bytes pattern_bytes(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (unsigned char)(i * 7 + 3);
    return b;
}

// The casts keep a first byte of 0x80 or more from being shifted into the sign bit of an int.
uint32_t be32(const unsigned char* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | p[2] << 8 | p[3]; }

// A null iv asks the library for a random one. The function returns a value, which rules out
// ASSERT_ macros, so a failure is recorded and the caller carries on.
Bytes encrypt(const Bytes& plain, const char* key, const char* iv) {
    unsigned char* block = nullptr;
    int len = 0;
    EXPECT_EQ(qv_crypt_encrypt_block(plain.data(), (int)plain.size(), &block, &len, key, iv), 0);
    Bytes out(block, block + len);
    free(block);
    return out;
}

// Leaves *plain untouched unless the library returns 0; out starts as null so that freeing it is
// harmless if a refused block never set it.
int decrypt(const Bytes& block, const char* key, Bytes* plain) {
    unsigned char* out = nullptr;
    int len = 0;
    int rc = qv_crypt_decrypt_block(block.data(), (int)block.size(), &out, &len, key);
    if (rc == 0) plain->assign(out, out + len);
    free(out);
    return rc;
}

class CryptTest : public qvtest::BaseDirTest {
  protected:
    void SetUp() override {
        BaseDirTest::SetUp();
        qv_test_restart();
    }
    // Runs the steps of SetUp in reverse. Without the restart a cipher picked by one test would
    // still be selected in DefaultCipherChosenAtFirstUse, which expects none.
    void TearDown() override {
        qv_test_restart();
        BaseDirTest::TearDown();
    }
};

// The ciphertext length is the plain length rounded up to 16, and the pad flag is 1 when rounding
// added bytes: 33 gives 48 with flag 1 and a block of 72 bytes, while 32 stays 32 with flag 0.
TEST_F(CryptTest, BlockLayoutByPlainLength) {
    struct Case {
        size_t plain;
        uint32_t crlen;
        uint32_t pad;
    } cases[] = {{0, 0, 0}, {16, 16, 0}, {32, 32, 0}, {33, 48, 1}, {1, 16, 1}, {65536, 65536, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("plain length " + std::to_string(c.plain));
        Bytes plain = pattern_bytes(c.plain);
        Bytes block = encrypt(plain, kKey, kIv);
        ASSERT_EQ(block.size(), c.crlen + 24u);
        EXPECT_EQ(be32(block.data()), c.crlen);
        EXPECT_EQ(be32(block.data() + 4), c.pad);
        // The allocation size is an upper bound that skips the rounding: for 33 it is 73, one more
        // than the 72 bytes used.
        EXPECT_EQ(qv_crypt_block_alloc_size((int)c.plain), (int)c.plain + 16 + 24);
        Bytes back;
        ASSERT_EQ(decrypt(block, kKey, &back), 0);
        // The header holds no plain length, so for a padded block the exact size has to come out
        // of the decrypted bytes.
        EXPECT_EQ(back, plain);
    }
}

// A peer derives the same bytes: AES-128-CBC keyed with the first 16 hex
// digits of each text as 8 bytes followed by 8 zero bytes.
TEST_F(CryptTest, KeyAndIvBytesMatchThePeerDerivation) {
    Bytes plain = pattern_bytes(32);
    Bytes block = encrypt(plain, kKey, kIv);

    // The eight bytes not listed are zero by C++ initialisation and form the zero half of the key;
    // the IV below works the same way.
    const unsigned char key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const unsigned char iv[16] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    EXPECT_EQ(0, memcmp(block.data() + 8, iv, 16));

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv), 1);
    // With padding off, the 32 plain bytes are two complete blocks after one update, so no final
    // call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    unsigned char expect[32];
    int outl = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expect, &outl, plain.data(), 32), 1);
    EVP_CIPHER_CTX_free(ctx);
    ASSERT_EQ(outl, 32);
    EXPECT_EQ(0, memcmp(block.data() + 24, expect, 32));

    // Digits past the sixteenth play no part.
    Bytes other = encrypt(plain, "0123456789ABCDEFffffffffffffffff", "fedcba98765432100000000000000000");
    // The key text also has A to F in upper case here, so equal blocks show that the case of the
    // digits does not matter.
    EXPECT_EQ(other, block);
}

TEST_F(CryptTest, RandomIvHasZeroTailAndDiffersPerBlock) {
    Bytes plain = pattern_bytes(40);
    Bytes a = encrypt(plain, kKey, nullptr);
    Bytes b = encrypt(plain, kKey, nullptr);
    // Offset 8 is the start of the IV, and its first 8 bytes are the part that varies.
    EXPECT_NE(0, memcmp(a.data() + 8, b.data() + 8, 8));
    for (const Bytes* blk : {&a, &b})
        for (int i = 16; i < 24; ++i) EXPECT_EQ((*blk)[i], 0) << "IV byte " << i - 8;
}

TEST_F(CryptTest, Pac2hexConversions) {
    unsigned char out[8];
    // Fifteen digits fill seven bytes and the high half of the eighth, whose low half becomes
    // zero: a final "e" gives 0xe0.
    EXPECT_EQ(pac2hex("0123456789abcde", 16, out, sizeof out), 1);
    const unsigned char want[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xe0};
    EXPECT_EQ(0, memcmp(out, want, 8));

    // The size check counts the whole text: 17 digits need 9 bytes and are refused for 8, although
    // the limit of 16 digits would fill just 8.
    struct Case {
        const char* name;
        const char* text;
        int out_size;
    } bad[] = {{"empty", "", 8}, {"too long for output", "00112233445566778", 8}, {"not hex", "01zz", 8}};
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        unsigned char buf[8];
        EXPECT_EQ(pac2hex(c.text, 16, buf, c.out_size), -1);
    }
    // Only the digits converted are checked.
    unsigned char wide[16];
    // All 18 characters would need 9 of the 16 bytes, so the size check passes, and X and Y lie
    // beyond the limit of 16.
    EXPECT_EQ(pac2hex("0123456789abcdefXY", 16, wide, sizeof wide), 1);
}

TEST_F(CryptTest, DamagedBlocksAreRefused) {
    // 33 bytes give a padded ciphertext of 48. The block carries no checksum, so padding is what
    // lets the wrong key be noticed, and the fixed key and IV make that outcome repeatable.
    Bytes plain = pattern_bytes(33);
    Bytes good = encrypt(plain, kKey, kIv);
    struct Case {
        const char* name;
        Bytes block;
    } cases[] = {
        {"shorter than its header", Bytes(good.begin(), good.begin() + 20)},
        {"truncated ciphertext", Bytes(good.begin(), good.end() - 16)},
        {"length beyond the block", good},
        {"pad flag not 0 or 1", good},
        {"length not whole blocks", good},
        {"wrong key", good},
    };
    // The header is big-endian: byte 0 turns the length 48 into 0x7f000030, byte 7 is the low end
    // of the pad flag, and byte 3 makes the length 47.
    cases[2].block[0] = 0x7f;
    cases[3].block[7] = 2;
    cases[4].block[3] = 47;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        const char* key = std::string(c.name) == "wrong key" ? "ffffffffffffffff" : kKey;
        EXPECT_EQ(decrypt(c.block, key, &out), -1);
    }
}

TEST_F(CryptTest, OnlyCbcCiphersWithSixteenByteBlocks) {
    // ECB has 16-byte blocks but no chaining, CTR works as a stream, and des-ede3-cbc is CBC with
    // 8-byte blocks, so each fails a different part of the rule.
    struct Case {
        const char* name;
        int rc;
    } cases[] = {{"aes-256-cbc", 0},  {"aes-128-cbc", 0}, {"no-such-cipher", -1}, {"aes-128-ecb", -1},
                 {"aes-128-ctr", -1}, {"null", -1},       {"des-ede3-cbc", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv_crypt_set_cipher(c.name), c.rc);
    }
    ASSERT_EQ(qv_crypt_set_cipher("aes-256-cbc"), 0);
    EXPECT_STREQ(qv_crypt_cipher_name(), "aes-256-cbc");
    Bytes plain = pattern_bytes(100);
    Bytes back;
    ASSERT_EQ(decrypt(encrypt(plain, kKey, kIv), kKey, &back), 0);
    EXPECT_EQ(back, plain);
}

// The order of these checks matters: the name is null and the block size reads 32 until
// qv_crypt_cipher selects the default, after which the size is 16.
TEST_F(CryptTest, DefaultCipherChosenAtFirstUse) {
    EXPECT_EQ(qv_crypt_cipher_name(), nullptr);
    EXPECT_EQ(qv_crypt_block_size(), 32);
    EXPECT_NE(qv_crypt_cipher(), nullptr);
    EXPECT_STREQ(qv_crypt_cipher_name(), "AES_128_cbc");
    EXPECT_EQ(qv_crypt_block_size(), 16);
}

TEST_F(CryptTest, KeyIvPairs) {
    qv_key_iv* a = qv_crypt_keyiv_new("k", nullptr);
    qv_key_iv* b = qv_crypt_keyiv_new("k", nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(strlen(a->iv), 32u);
    EXPECT_STRNE(a->iv, b->iv);
    qv_crypt_keyiv_free(a);
    qv_crypt_keyiv_free(b);

    qv_key_iv* s = qv_crypt_keyiv_from_secret("abc", "iv");
    ASSERT_NE(s, nullptr);
    // The key is the MD5 of the secret in hex, here the well-known digest of "abc".
    EXPECT_STREQ(s->key, "900150983cd24fb0d6963f7d28e17f72");
    char* iv = qv_md5_hex("iv");
    EXPECT_STREQ(s->iv, iv);
    free(iv);
    qv_crypt_keyiv_free(s);
    qv_crypt_keyiv_free(nullptr);

    EXPECT_EQ(qv_crypt_check_key_len("0123456789abcdef"), 0);
    EXPECT_EQ(qv_crypt_check_key_len("0123456789abcdefX"), -1);
    EXPECT_EQ(qv_crypt_check_iv_len("0123456789abcdefX"), -1);
}

class CryptFileTest : public CryptTest {
  protected:
    std::string in, enc, dec;
    void SetUp() override {
        CryptTest::SetUp();
        in = base + "/plain.bin";
        enc = base + "/out/enc.bin";
        dec = base + "/back/plain.bin";
    }
    // Directory order is unspecified; the caller expects a single name, so nothing is sorted.
    std::vector<std::string> files_in(const std::string& dir) {
        std::vector<std::string> names;
        for (auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(CryptFileTest, RoundTripAcrossPieces) {
    // 200003 bytes make three full pieces of 65536 and a padded rest of 3395. Both output files
    // are reused, so later sizes must replace what earlier ones wrote.
    for (size_t size : {size_t(0), size_t(1), size_t(65536), size_t(200003)}) {
        SCOPED_TRACE("size " + std::to_string(size));
        Bytes data = pattern_bytes(size);
        qv_test_write_file(in, std::string(data.begin(), data.end()));
        ASSERT_EQ(qv_crypt_encrypt_file(in.c_str(), enc.c_str(), kKey, kIv), 0);
        std::string e = qv_test_read_file(enc);
        if (size > 65536) {
            EXPECT_EQ(be32(reinterpret_cast<const unsigned char*>(e.data())), 65536u);
        }
        ASSERT_EQ(qv_crypt_decrypt_file(enc.c_str(), dec.c_str(), kKey, kIv), 0);
        EXPECT_EQ(qv_test_read_file(dec), std::string(data.begin(), data.end()));
    }
}

TEST_F(CryptFileTest, DecryptionIgnoresThePayloadSetting) {
    Bytes data = pattern_bytes(150000);
    qv_test_write_file(in, std::string(data.begin(), data.end()));
    ASSERT_EQ(qv_crypt_encrypt_file(in.c_str(), enc.c_str(), kKey, kIv), 0);
    // The pieces on disk hold 65536 bytes, far above this setting, so decryption has to go by the
    // length in the piece's header.
    qv_set_max_payload_sz(4096);
    ASSERT_EQ(qv_crypt_decrypt_file(enc.c_str(), dec.c_str(), kKey, kIv), 0);
    qv_set_max_payload_sz(-1);
    EXPECT_EQ(qv_test_read_file(dec), std::string(data.begin(), data.end()));
}

TEST_F(CryptFileTest, DamagedFileLeavesOutputAsItWas) {
    // 100000 bytes make two pieces, 65536 and 34464. Cutting 10 bytes damages the second, so the
    // first can decrypt well before the failure, and the old output must still survive.
    Bytes data = pattern_bytes(100000);
    qv_test_write_file(in, std::string(data.begin(), data.end()));
    ASSERT_EQ(qv_crypt_encrypt_file(in.c_str(), enc.c_str(), kKey, kIv), 0);
    std::string e = qv_test_read_file(enc);
    std::filesystem::create_directories(base + "/back");
    qv_test_write_file(dec, "previous content");

    // 0x7ffffff0 is a multiple of 16 and positive as an int, so it has to be refused for its size
    // and not for its alignment.
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"truncated", e.substr(0, e.size() - 10)},
        {"huge first length", std::string("\x7f\xff\xff\xf0", 4) + e.substr(4)},
        {"header only", e.substr(0, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = base + "/bad.bin";
        qv_test_write_file(bad, c.content);
        EXPECT_EQ(qv_crypt_decrypt_file(bad.c_str(), dec.c_str(), kKey, kIv), -1);
        EXPECT_EQ(qv_test_read_file(dec), "previous content");
        // The single name shows that a failed run leaves no temporary file beside the output.
        EXPECT_EQ(files_in(base + "/back"), std::vector<std::string>{"plain.bin"});
    }
    std::string missing = base + "/missing.bin";
    EXPECT_EQ(qv_crypt_encrypt_file(missing.c_str(), dec.c_str(), kKey, kIv), -1);
    EXPECT_EQ(qv_test_read_file(dec), "previous content");
}

TEST_F(CryptFileTest, TreeRoundTrip) {
    std::string src = base + "/src";
    std::filesystem::create_directories(src + "/a/b");
    qv_test_write_file(src + "/top.txt", "top level");
    // The colon checks that names are rewritten on output ("deep_name.txt"), and 70000 bytes need
    // more than one piece.
    qv_test_write_file(src + "/a/b/deep:name.txt", std::string(70000, 'x'));
    std::string out = base + "/enc";
    std::string back = base + "/dec";

    ASSERT_EQ(qv_crypt_dir(QV_CRYPT, src.c_str(), src.c_str(), out.c_str(), kKey, kIv), 0);
    EXPECT_TRUE(std::filesystem::exists(out + "/top.txt"));
    EXPECT_TRUE(std::filesystem::exists(out + "/a/b/deep_name.txt"));
    EXPECT_NE(qv_test_read_file(out + "/top.txt"), "top level");

    ASSERT_EQ(qv_crypt_dir(QV_DECRYPT, out.c_str(), out.c_str(), back.c_str(), kKey, kIv), 0);
    EXPECT_EQ(qv_test_read_file(back + "/top.txt"), "top level");
    EXPECT_EQ(qv_test_read_file(back + "/a/b/deep_name.txt"), std::string(70000, 'x'));

    EXPECT_EQ(qv_crypt_dir(2, nullptr, src.c_str(), out.c_str(), kKey, kIv), -1);
    // A source that is a regular file and not a directory is refused.
    EXPECT_EQ(qv_crypt_dir(QV_CRYPT, nullptr, (src + "/top.txt").c_str(), out.c_str(), kKey, kIv), -1);
}

}  // namespace
