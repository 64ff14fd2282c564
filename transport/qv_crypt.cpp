/*
 * Encrypts and decrypts message blocks with one CBC cipher shared by the whole process. A block
 * starts with a header of ciphertext length, padding flag and IV, followed by whole cipher blocks,
 * so the reader needs only the key and the same cipher. Keys and IVs are held as hex text, and
 * pac2hex turns them into bytes at each use. Blocks are made one at a time through the crypto
 * library or, for AES-128 on a fitting processor, in groups of up to eight messages side by side.
 * Both ways write the same format, which qv_crypt_decrypt_block checks before it decrypts.
 */
#include "transport/qv_crypt.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_strings.h"
#include "core/qv_testctl.h"
#include "core/qv_time.h"

namespace {

// The process cipher: chosen at its first use or set by name, then only
// read. Guarded by `lock`.
struct ProcessCipher {
    std::mutex lock;
    const EVP_CIPHER* cipher = nullptr;
    std::string name;
};
ProcessCipher g_cipher;

// After this the next qv_crypt_cipher call chooses the default again, as in a fresh process.
void forget_cipher() {
    std::lock_guard<std::mutex> lock(g_cipher.lock);
    g_cipher.cipher = nullptr;
    g_cipher.name.clear();
}

// The constant exists only for its initialiser, which registers forget_cipher during static
// initialisation. Nothing reads it.
[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_cipher);

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// Header numbers are big-endian whatever the host's byte order, so both ends read the same value.
void put_be32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

uint32_t get_be32(const unsigned char* p) {
    // Each byte is widened to unsigned first: a top byte of 0x80 or more shifted by 24 as a plain
    // int would run into the sign bit.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

// The MD5 hex of 16 fresh random bytes: the IV text of a pair or message
// that was given none.
char* random_iv_text() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        qv_crypt_log_ssl_error("RAND_bytes");
        return nullptr;
    }
    return qv_md5_buf_hex(raw, sizeof raw);
}

// Texts over 16 characters carry digits that the derivation never uses.
int check_text_len(const char* what, const char* text, int max_named) {
    // A null text counts as empty and passes. Only excess length is refused here; the digits
    // themselves are checked by pac2hex.
    size_t len = text ? strlen(text) : 0;
    if (len > QV_CRYPT_MAX_TEXT) {
        QV_LOG(QV_LOG_ERROR, "The %s has %zu characters, the maximum is %d\n", what, len, max_named);
        return -1;
    }
    return 0;
}

const EVP_CIPHER* lookup_cbc_cipher(const char* name) {
    const EVP_CIPHER* c = EVP_get_cipherbyname(name);
    if (!c) {
        QV_LOG(QV_LOG_ERROR, "Invalid cipher name: %s\n", name);
        qv_crypt_log_ssl_error(name);
        return nullptr;
    }
    // These limits protect the fixed buffers of the block functions. The library reads as many key
    // and IV bytes as the cipher asks for, so a longer key would be read past the end of keybytes,
    // and the header has room for one IV size only.
    if (EVP_CIPHER_get_mode(c) != EVP_CIPH_CBC_MODE || EVP_CIPHER_get_block_size(c) != QV_CRYPT_IV_SIZE ||
        EVP_CIPHER_get_iv_length(c) != QV_CRYPT_IV_SIZE || EVP_CIPHER_get_key_length(c) > QV_CRYPT_KEY_SIZE) {
        QV_LOG(QV_LOG_ERROR, "Invalid cipher name: %s (only CBC ciphers with a 16-byte block can be used)\n", name);
        return nullptr;
    }
    return c;
}

}  // namespace

// The pair holds its own copies of both texts, so the caller keeps what it passed in. Without an
// IV the pair gets a random one.
qv_key_iv* qv_crypt_keyiv_new(const char* key, const char* iv) {
    QV_ASSERT(key != nullptr, "key");
    // Zeroed memory lets qv_crypt_keyiv_free take a half-filled pair when one of the two copies
    // fails.
    qv_key_iv* pair = static_cast<qv_key_iv*>(calloc(1, sizeof(qv_key_iv)));
    if (!pair) {
        QV_LOG(QV_LOG_ERROR, "Memory allocation failure\n");
        return nullptr;
    }
    pair->key = qv_strdup(key);
    pair->iv = iv ? qv_strdup(iv) : random_iv_text();
    if (!pair->key || !pair->iv) {
        QV_LOG(QV_LOG_ERROR, "Memory allocation failure\n");
        qv_crypt_keyiv_free(pair);
        return nullptr;
    }
    return pair;
}

// The key text is the MD5 hex of the secret, so two ends that know the same secret derive the same
// key. A given IV is hashed likewise, while a random one is already in that form. The temporary
// texts are released on return, as the pair copies them.
qv_key_iv* qv_crypt_keyiv_from_secret(const char* secret, const char* iv) {
    QV_ASSERT(secret != nullptr, "key");
    CharPtr key(qv_md5_hex(secret));
    CharPtr ivtext(iv ? qv_md5_hex(iv) : random_iv_text());
    if (!key || !ivtext) return nullptr;
    return qv_crypt_keyiv_new(key.get(), ivtext.get());
}

// Wipes both texts before freeing them. It accepts null and a pair with either text missing.
void qv_crypt_keyiv_free(qv_key_iv* pair) {
    if (!pair) return;
    if (pair->key) OPENSSL_cleanse(pair->key, strlen(pair->key));
    if (pair->iv) OPENSSL_cleanse(pair->iv, strlen(pair->iv));
    free(pair->key);
    free(pair->iv);
    free(pair);
}

int qv_crypt_check_key_len(const char* text) { return check_text_len("key", text, QV_CRYPT_MAX_TEXT); }

int qv_crypt_check_iv_len(const char* text) { return check_text_len("iv", text, QV_CRYPT_MAX_TEXT); }

// The first call settles on AES-128-CBC unless a name was set before, and later calls return that
// choice. A block does not name its cipher, so both ends must have settled on the same one before
// they exchange blocks.
const EVP_CIPHER* qv_crypt_cipher(void) {
    std::lock_guard<std::mutex> lock(g_cipher.lock);
    if (!g_cipher.cipher) {
        g_cipher.cipher = EVP_aes_128_cbc();
        g_cipher.name = "AES_128_cbc";
        QV_LOG(QV_LOG_CRYPT, "Using cipher algorithm: %s\n", g_cipher.name.c_str());
    }
    return g_cipher.cipher;
}

// Unlike qv_crypt_cipher this does not choose a cipher. Until one is chosen it answers 32, more
// than the 16 bytes of every cipher lookup_cbc_cipher accepts.
int qv_crypt_block_size(void) {
    std::lock_guard<std::mutex> lock(g_cipher.lock);
    return g_cipher.cipher ? EVP_CIPHER_get_block_size(g_cipher.cipher) : 32;
}

int qv_crypt_check_cipher(const char* name) {
    if (!name) return -1;
    return lookup_cbc_cipher(name) ? 0 : -1;
}

int qv_crypt_set_cipher(const char* name) {
    if (!name) QV_LOG(QV_LOG_ERROR, "Passed a null cipher name.\n");
    QV_ASSERT(name != nullptr, "ciphername");
    const EVP_CIPHER* c = lookup_cbc_cipher(name);
    if (!c) return -1;
    QV_LOG(QV_LOG_CRYPT, "Using ciphername %s as default\n", name);
    // The lock is taken only once the name has proved usable, so a rejected name leaves the
    // current cipher in force.
    std::lock_guard<std::mutex> lock(g_cipher.lock);
    g_cipher.cipher = c;
    g_cipher.name = name;
    return 0;
}

// Gives null until a cipher is chosen. The pointer leads into g_cipher.name itself, so it holds
// only until the cipher is set again or forgotten.
const char* qv_crypt_cipher_name(void) {
    std::lock_guard<std::mutex> lock(g_cipher.lock);
    return g_cipher.cipher ? g_cipher.name.c_str() : nullptr;
}

// An upper bound, since padding adds at most one cipher block. With a 16-byte block, 100 plain
// bytes reserve 116 besides the header and use 112, while 96 reserve 112 and use 96.
int qv_crypt_block_alloc_size(int plain_len) {
    return plain_len + EVP_CIPHER_get_block_size(qv_crypt_cipher()) + QV_CRYPT_HEADER_SIZE;
}

// Turns hex text into bytes, high digit first, and returns 1 or -1. `digits` limits how many
// characters are read; zero, a negative number or one beyond the text's length reads them all.
// Output bytes that get no digit stay zero. For example "a3f" gives 0xa3, 0xf0 and then zeros.
int pac2hex(const char* text, int digits, unsigned char* out, int out_size) {
    memset(out, 0, (size_t)out_size);
    if (!text || !*text) {
        QV_LOG(QV_LOG_ERROR, "Empty string passed in to qv+pac2hex\n");
        return -1;
    }
    size_t len = strlen(text);
    // The whole text must fit, even where `digits` would read only part of it.
    if (len > 2 * (size_t)out_size) {
        QV_LOG(QV_LOG_ERROR, "Output string too small. It needs to be twice as large as input string\n");
        return -1;
    }
    size_t n = (digits <= 0 || (size_t)digits > len) ? len : (size_t)digits;
    for (size_t i = 0; i < n; ++i) {
        int c = (unsigned char)text[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else {
            QV_LOG(QV_LOG_ERROR, "Character at position %zu is not a hexadecimal digit\n", i);
            // Clears the digits converted so far, so a failed call leaves no partial key behind.
            memset(out, 0, (size_t)out_size);
            return -1;
        }
        // The OR relies on the memset at the top: an even position fills the high half of its
        // byte, and the next one adds the low half.
        out[i / 2] |= (unsigned char)(i % 2 == 0 ? v << 4 : v);
    }
    return 1;
}

void qv_crypt_log_ssl_error(const char* caller) {
    static std::once_flag strings_loaded;
    // The code is peeked first because ERR_print_errors_fp empties the error queue, after which
    // there would be nothing left to name in the log.
    unsigned long code = ERR_peek_error();
    ERR_print_errors_fp(stderr);
    std::call_once(strings_loaded, [] { ERR_load_crypto_strings(); });
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    QV_LOG(QV_LOG_ERROR, "%s : SSL error  %lu : %s\n", caller ? caller : "", code, text);
}

// Encrypts one message into header and ciphertext. A null *block is allocated here and then
// belongs to the caller; a buffer passed in must hold qv_crypt_block_alloc_size(len) bytes. A null
// `iv` draws a fresh random one. Returns 0 or -1.
int qv_crypt_encrypt_block(const unsigned char* plain, int len, unsigned char** block, int* block_len, const char* key,
                           const char* iv) {
    QV_ASSERT(block != nullptr, "cryptbuf");
    QV_ASSERT(block_len != nullptr, "cryptlen");
    QV_ASSERT(len >= 0 && (plain != nullptr || len == 0), "plain");
    double t0 = qv_mono_now();
    unsigned char ivbytes[QV_CRYPT_IV_SIZE];
    unsigned char keybytes[QV_CRYPT_KEY_SIZE];
    CharPtr ivtext(iv ? nullptr : random_iv_text());
    const char* ivsrc = iv ? iv : ivtext.get();
    if (!ivsrc || pac2hex(ivsrc, 16, ivbytes, sizeof ivbytes) < 0) {
        QV_LOG(QV_LOG_ERROR, "Could not build the IV for encryption\n");
        return -1;
    }
    if (pac2hex(key, 16, keybytes, sizeof keybytes) < 0) {
        QV_LOG(QV_LOG_ERROR, "Could not build the key for encryption\n");
        return -1;
    }
    const EVP_CIPHER* cipher = qv_crypt_cipher();
    int bs = EVP_CIPHER_get_block_size(cipher);
    int alloclen = len + bs + QV_CRYPT_HEADER_SIZE;
    bool allocated = false;
    if (!*block) {
        *block = static_cast<unsigned char*>(calloc(1, (size_t)alloclen));
        if (!*block) QV_LOG(QV_LOG_ERROR, "Memory allocation failure for encryption buffer\n");
        QV_ASSERT(*block != nullptr, "*cryptbuf");
        allocated = true;
    }
    // Frees only a buffer allocated by this call. One passed in stays with its owner, though its
    // header may already have been written.
    auto fail = [&](const char* ssl_what, const char* call, int rc) {
        qv_crypt_log_ssl_error(ssl_what);
        QV_LOG(QV_LOG_ERROR, "%s failed rc=%d\n", call, rc);
        if (allocated) {
            free(*block);
            *block = nullptr;
        }
        OPENSSL_cleanse(keybytes, sizeof keybytes);
        return -1;
    };
    QV_LOG(QV_LOG_CRYPT, "encrypting %d bytes cbsz=%d \n", len, bs);
    // Padding is used only when the length is not a multiple of the block, unlike plain PKCS#7,
    // which pads every time. 32 bytes give 32 bytes of ciphertext and flag 0; 33 give 48 and flag
    // 1. The flag tells the reader whether there is padding to remove.
    int pad = (len % bs) != 0;
    unsigned char* out = *block;
    // Holds the plain length for now; the ciphertext length replaces it once known.
    put_be32(out, (uint32_t)len);
    put_be32(out + 4, (uint32_t)pad);
    // The IV travels in clear in the header, because the reader needs it to undo the chaining of
    // the first block.
    memcpy(out + 8, ivbytes, QV_CRYPT_IV_SIZE);

    CipherCtx ctx = new_ctx();
    int rc = ctx ? EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, keybytes, ivbytes) : 0;
    if (rc == 1) rc = EVP_CIPHER_CTX_set_padding(ctx.get(), pad);
    if (rc != 1) return fail("Failed: Encrypt init", "EVP_EncryptInit_ex", rc);
    int outl = 0;
    rc = EVP_EncryptUpdate(ctx.get(), out + QV_CRYPT_HEADER_SIZE, &outl, plain, len);
    if (rc != 1) return fail("Failed: Encrypt update", "EVP_EncryptUpdate", rc);
    int padl = 0;
    // With whole blocks and padding off, the update has already written everything, so there is
    // nothing to finish.
    if (pad) {
        rc = EVP_EncryptFinal_ex(ctx.get(), out + QV_CRYPT_HEADER_SIZE + outl, &padl);
        if (rc != 1) return fail("Failed: Encrypt final", "EVP_EncryptFinal_ex", rc);
    }
    OPENSSL_cleanse(keybytes, sizeof keybytes);
    int crlen = outl + padl;
    QV_ASSERT(crlen < alloclen, "crlen < alloclen");
    // This is the value the reader checks against the size it received. It counts the ciphertext
    // without the header.
    put_be32(out, (uint32_t)crlen);
    *block_len = crlen + QV_CRYPT_HEADER_SIZE;
    QV_LOG(QV_LOG_CRYPT, "Packed size in header: %.0lf\n", (double)crlen);
    QV_LOG(QV_LOG_CRYPT, "EVP_EncryptUpdate inlen=%d bytes outlen=%d rc=%d\n", len, outl, rc);
    QV_LOG(QV_LOG_CRYPT, "EVP_EncryptFinal outlen=%d padlen=%d bytes rc=%d orig=%d crlen=%d outbufsize=%d Took %.6lf\n",
           outl, padl, rc, len, crlen, alloclen, qv_mono_now() - t0);
    return 0;
}

namespace {

// ---- Several messages encrypted side by side ----------------------------
//
// CBC chains each block of a message to the one before, so a single
// message keeps the processor's AES unit waiting on its own latency most of
// the time. Independent messages do not wait on each other: their blocks
// go through the rounds together, several per round instruction in flight.
// Only for AES-128, on processors with AES instructions; the result is
// byte for byte what the cipher library gives for each message alone.

#if defined(__x86_64__) || defined(__i386__)
#define QV_CRYPT_LANES 1

// The largest group cbc_group can run. Raising it needs further cases in the switch there.
const int kLanes = 8;

// AES-128 uses eleven round keys: one mixed in before the first round and one for each of the ten
// rounds.
struct Aes128Keys {
    __m128i rk[11];
};

// Derives the next round key from the last. The three shifted XORs turn the words a, b, c, d into
// a, a^b, a^b^c, a^b^c^d. `gen` then adds to each of them the rotated and substituted last word
// with the round constant, which the shuffle copies to all four places.
__attribute__((target("aes,sse2"))) inline __m128i expand_step(__m128i key, __m128i gen) {
    gen = _mm_shuffle_epi32(gen, _MM_SHUFFLE(3, 3, 3, 3));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, gen);
}

// The target attribute permits AES instructions in this function alone, so it may run only after
// lanes_usable has said yes. The steps are written out because the round constant must be an
// immediate value in the instruction.
__attribute__((target("aes,sse2"))) void aes128_expand(const unsigned char* key, Aes128Keys* k) {
    __m128i* rk = k->rk;
    rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    rk[1] = expand_step(rk[0], _mm_aeskeygenassist_si128(rk[0], 0x01));
    rk[2] = expand_step(rk[1], _mm_aeskeygenassist_si128(rk[1], 0x02));
    rk[3] = expand_step(rk[2], _mm_aeskeygenassist_si128(rk[2], 0x04));
    rk[4] = expand_step(rk[3], _mm_aeskeygenassist_si128(rk[3], 0x08));
    rk[5] = expand_step(rk[4], _mm_aeskeygenassist_si128(rk[4], 0x10));
    rk[6] = expand_step(rk[5], _mm_aeskeygenassist_si128(rk[5], 0x20));
    rk[7] = expand_step(rk[6], _mm_aeskeygenassist_si128(rk[6], 0x40));
    rk[8] = expand_step(rk[7], _mm_aeskeygenassist_si128(rk[7], 0x80));
    // The constants double each time within AES's byte field. Doubling 0x80 overflows a byte and
    // reduces to 0x1b, which doubles to 0x36.
    rk[9] = expand_step(rk[8], _mm_aeskeygenassist_si128(rk[8], 0x1b));
    rk[10] = expand_step(rk[9], _mm_aeskeygenassist_si128(rk[9], 0x36));
}

// One message in flight: `blocks` whole plain blocks at `in` (the padded
// tail, when there is one, is the last of them, in `tail`), chained from
// `chain` (the IV at first) into `out`.
struct Lane {
    const unsigned char* in;
    unsigned char* out;
    long blocks;
    long full;  // blocks read from `in`; one more comes from `tail` when padded
    unsigned char tail[16];
    __m128i chain;
};

// The padded last block comes from the lane's own tail, so the caller's plain text is never read
// past its end. The loads are unaligned, as message buffers promise no alignment.
__attribute__((target("aes,sse2"))) inline __m128i lane_block(const Lane& l, long b) {
    const unsigned char* src = b < l.full ? l.in + 16 * b : l.tail;
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
}

// `L` lanes through `n` blocks each, starting at block `from`.
template <int L>
__attribute__((target("aes,sse2"))) void cbc_lanes(const Aes128Keys& k, Lane* lanes, long from, long n) {
    __m128i x[L];
    // Blocks stay in the outer loop because each needs the ciphertext of the one before it in its
    // lane.
    for (long b = from; b < from + n; ++b) {
        for (int l = 0; l < L; ++l)
            x[l] = _mm_xor_si128(_mm_xor_si128(lane_block(lanes[l], b), lanes[l].chain), k.rk[0]);
        // Every lane passes one round before any starts the next. The instructions of one round do
        // not depend on each other and can overlap in the processor; with the two loops swapped
        // each would wait for the last.
        for (int r = 1; r < 10; ++r)
            for (int l = 0; l < L; ++l) x[l] = _mm_aesenc_si128(x[l], k.rk[r]);
        for (int l = 0; l < L; ++l) {
            x[l] = _mm_aesenclast_si128(x[l], k.rk[10]);
            // Kept in the lane so that a later call can go on from the block where this one
            // stopped.
            lanes[l].chain = x[l];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes[l].out + 16 * b), x[l]);
        }
    }
}

// Runs 1 to 8 lanes of differing length. With 5, 3 and 8 blocks, all three run 3 together, then
// the first does 2 more and the third 5 more alone. An empty message brings the common part to 0,
// so its whole group runs singly.
__attribute__((target("aes,sse2"))) void cbc_group(const Aes128Keys& k, Lane* lanes, int count) {
    // The blocks all lanes have run together; the longer ones finish alone.
    long common = lanes[0].blocks;
    for (int l = 1; l < count; ++l) common = std::min(common, lanes[l].blocks);
    // The lane count is a template argument, so each count needs its own call. The default serves
    // a full group of 8.
    switch (count) {
        case 1:
            cbc_lanes<1>(k, lanes, 0, common);
            break;
        case 2:
            cbc_lanes<2>(k, lanes, 0, common);
            break;
        case 3:
            cbc_lanes<3>(k, lanes, 0, common);
            break;
        case 4:
            cbc_lanes<4>(k, lanes, 0, common);
            break;
        case 5:
            cbc_lanes<5>(k, lanes, 0, common);
            break;
        case 6:
            cbc_lanes<6>(k, lanes, 0, common);
            break;
        case 7:
            cbc_lanes<7>(k, lanes, 0, common);
            break;
        default:
            cbc_lanes<8>(k, lanes, 0, common);
            break;
    }
    // The chain left in the lane joins the two parts, so the split does not show in the
    // ciphertext.
    for (int l = 0; l < count; ++l)
        if (lanes[l].blocks > common) cbc_lanes<1>(k, &lanes[l], common, lanes[l].blocks - common);
}

// The processor is asked once and the answer kept. The cipher is checked at every call, since it
// can be set by name and the lanes know only the AES-128 key schedule and its ten rounds.
bool lanes_usable(const EVP_CIPHER* cipher) {
    static const bool has_aes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return has_aes && EVP_CIPHER_get_nid(cipher) == NID_aes_128_cbc;
}
#endif

}  // namespace

// Encrypts n messages under one key, each with its own random IV. Every block[i] must already
// point to qv_crypt_block_alloc_size(len[i]) bytes; nothing is allocated for the caller. After -1,
// some blocks may be finished and others not, so none of them should be used.
int qv_crypt_encrypt_blocks(int n, const unsigned char* const* plain, const int* len, unsigned char* const* block,
                            int* block_len, const char* key) {
    QV_ASSERT(n >= 0 && (n == 0 || (plain && len && block && block_len)), "blocks");
    const EVP_CIPHER* cipher = qv_crypt_cipher();
#ifdef QV_CRYPT_LANES
    // A single message has nothing to run beside, so it takes the library path below.
    if (n > 1 && lanes_usable(cipher)) {
        unsigned char keybytes[QV_CRYPT_KEY_SIZE];
        if (pac2hex(key, 16, keybytes, sizeof keybytes) < 0) {
            QV_LOG(QV_LOG_ERROR, "Could not build the key for encryption\n");
            return -1;
        }
        Aes128Keys keys;
        aes128_expand(keybytes, &keys);
        // The expanded schedule replaces the raw key from here on and is wiped at the end, since
        // its first entry is the key itself.
        OPENSSL_cleanse(keybytes, sizeof keybytes);
        const int bs = 16;
        int rc = 0;
        for (int first = 0; first < n && rc == 0; first += kLanes) {
            Lane lanes[kLanes];
            int count = std::min(kLanes, n - first);
            double t0 = qv_mono_now();
            for (int l = 0; l < count && rc == 0; ++l) {
                const int i = first + l;
                QV_ASSERT(len[i] >= 0 && (plain[i] != nullptr || len[i] == 0) && block[i] != nullptr, "plain");
                unsigned char ivbytes[QV_CRYPT_IV_SIZE];
                CharPtr ivtext(random_iv_text());
                if (!ivtext || pac2hex(ivtext.get(), 16, ivbytes, sizeof ivbytes) < 0) {
                    QV_LOG(QV_LOG_ERROR, "Could not build the IV for encryption\n");
                    rc = -1;
                    break;
                }
                QV_LOG(QV_LOG_CRYPT, "encrypting %d bytes cbsz=%d \n", len[i], bs);
                const int pad = (len[i] % bs) != 0;
                // Rounds up to whole blocks: 33 becomes 48, 32 stays 32 and 0 stays 0. An empty
                // message is therefore a header alone.
                const int crlen = (len[i] + bs - 1) / bs * bs;
                unsigned char* out = block[i];
                put_be32(out, (uint32_t)crlen);
                put_be32(out + 4, (uint32_t)pad);
                memcpy(out + 8, ivbytes, QV_CRYPT_IV_SIZE);
                Lane& ln = lanes[l];
                ln.in = plain[i];
                ln.out = out + QV_CRYPT_HEADER_SIZE;
                // A message of 40 bytes has 2 full blocks and 3 in all, the third coming from the
                // tail.
                ln.full = len[i] / bs;
                ln.blocks = crlen / bs;
                if (pad) {
                    // PKCS#7: the tail filled up with bytes worth the count added.
                    const int rest = len[i] % bs;
                    // For 40 bytes the tail takes the last 8 and then 8 bytes of value 8, just
                    // what the library's padding would add.
                    memcpy(ln.tail, plain[i] + (size_t)ln.full * bs, (size_t)rest);
                    memset(ln.tail + rest, bs - rest, (size_t)(bs - rest));
                }
                ln.chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ivbytes));
                block_len[i] = crlen + QV_CRYPT_HEADER_SIZE;
            }
            // A failed IV leaves the remaining lanes unset, so the group must not run.
            if (rc != 0) break;
            cbc_group(keys, lanes, count);
            for (int l = 0; l < count; ++l) {
                const int i = first + l;
                const int crlen = block_len[i] - QV_CRYPT_HEADER_SIZE;
                // Reports what the library's final step would have returned, so both paths log
                // alike: 40 bytes give 48 - 32 = 16, a multiple of 16 gives 0.
                const int padl = crlen - len[i] / bs * bs;
                QV_LOG(QV_LOG_CRYPT, "Packed size in header: %.0lf\n", (double)crlen);
                QV_LOG(QV_LOG_CRYPT, "EVP_EncryptUpdate inlen=%d bytes outlen=%d rc=%d\n", len[i], crlen - padl, 1);
                QV_LOG(QV_LOG_CRYPT,
                       "EVP_EncryptFinal outlen=%d padlen=%d bytes rc=%d orig=%d crlen=%d outbufsize=%d Took %.6lf\n",
                       crlen - padl, padl, 1, len[i], crlen, qv_crypt_block_alloc_size(len[i]), qv_mono_now() - t0);
            }
        }
        OPENSSL_cleanse(&keys, sizeof keys);
        return rc;
    }
#endif
    (void)cipher;
    // Stops at the first failure. `out` is a copy because the call takes the address of the buffer
    // pointer and the array's entries are const.
    for (int i = 0; i < n; ++i) {
        unsigned char* out = block[i];
        if (qv_crypt_encrypt_block(plain[i], len[i], &out, &block_len[i], key, nullptr) != 0) return -1;
    }
    return 0;
}

namespace {

// A block must hold exactly what its header says, in whole cipher blocks,
// and a padded one at least one block: anything else was cut short or
// altered on its way. The caller has checked that the header is there.
bool block_header_ok(const unsigned char* block, int block_size, int bs, uint32_t* crlen, uint32_t* pad) {
    *crlen = get_be32(block);
    *pad = get_be32(block + 4);
    // The cast relies on the caller's size check, as a negative difference would turn into a huge
    // limit. A padded block of length 0 is refused because padding fills at least part of one
    // cipher block.
    return *crlen <= (uint32_t)(block_size - QV_CRYPT_HEADER_SIZE) && *pad <= 1 && *crlen % (uint32_t)bs == 0 &&
           !(*pad == 1 && *crlen == 0);
}

}  // namespace

// Tells from the header alone, without a key, how long the plain text can be. With 16-byte blocks
// a padded ciphertext of 48 means 33 to 47 bytes: 48 would need no room for padding, and 32 would
// have been sent unpadded. Without padding both bounds are 48. Here the ciphertext must fill the
// block exactly.
int qv_crypt_block_plain_range(const unsigned char* block, int block_size, uint32_t* lo, uint32_t* hi) {
    const int bs = EVP_CIPHER_get_block_size(qv_crypt_cipher());
    uint32_t crlen = 0, pad = 0;
    if (!block || block_size < QV_CRYPT_HEADER_SIZE || !block_header_ok(block, block_size, bs, &crlen, &pad) ||
        crlen != (uint32_t)(block_size - QV_CRYPT_HEADER_SIZE))
        return -1;
    *lo = pad ? crlen - (uint32_t)bs + 1 : crlen;
    *hi = pad ? crlen - 1 : crlen;
    return 0;
}

// Checks the header, then decrypts with the IV found in it. A null *plain is allocated here and
// then belongs to the caller; on failure it is freed and null again. Returns 0 or -1, and
// *plain_len is set only on success.
int qv_crypt_decrypt_block(const unsigned char* block, int block_size, unsigned char** plain, int* plain_len,
                           const char* key) {
    QV_ASSERT(plain != nullptr, "decryptbuf");
    QV_ASSERT(plain_len != nullptr, "decryptlen");
    double t0 = qv_mono_now();
    unsigned char keybytes[QV_CRYPT_KEY_SIZE];
    if (pac2hex(key, 16, keybytes, sizeof keybytes) < 0) {
        QV_LOG(QV_LOG_ERROR, "Could not build the key for decryption\n");
        return -1;
    }
    const EVP_CIPHER* cipher = qv_crypt_cipher();
    int bs = EVP_CIPHER_get_block_size(cipher);
    QV_LOG(QV_LOG_CRYPT, "decrypting %d bytes cbsz=%d iv\n", block_size, bs);
    // Comes before any header field is read, and block_header_ok depends on it.
    if (!block || block_size < QV_CRYPT_HEADER_SIZE) {
        QV_LOG(QV_LOG_ERROR, "error: encrypted block of %d bytes is shorter than its header\n", block_size);
        OPENSSL_cleanse(keybytes, sizeof keybytes);
        return -1;
    }
    uint32_t crlen = 0, pad = 0;
    if (!block_header_ok(block, block_size, bs, &crlen, &pad)) {
        QV_LOG(QV_LOG_ERROR, "error: decrypting buffer bufsize=%d bytes padd=%d cryptlen=%d cbsz=%d \n", block_size,
               (int)pad, (int)crlen, bs);
        OPENSSL_cleanse(keybytes, sizeof keybytes);
        return -1;
    }
    bool allocated = false;
    if (!*plain) {
        *plain = static_cast<unsigned char*>(calloc(1, (size_t)block_size + 2));
        QV_ASSERT(*plain != nullptr, "*decryptbuf");
        allocated = true;
    }
    auto fail = [&](const char* ssl_what) {
        qv_crypt_log_ssl_error(ssl_what);
        if (allocated) {
            free(*plain);
            *plain = nullptr;
        }
        OPENSSL_cleanse(keybytes, sizeof keybytes);
        return -1;
    };
    QV_LOG(QV_LOG_CRYPT, "decrypting bufsize=%d bytes padd=%d cryptlen=%d cbsz=%d \n", block_size, (int)pad, (int)crlen,
           bs);
    CipherCtx ctx = new_ctx();
    int rc = ctx ? EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, keybytes, block + 8) : 0;
    // The sender's flag decides whether the library expects padding. Expecting it on an unpadded
    // block would make the final step fail or cut real data.
    if (rc == 1) rc = EVP_CIPHER_CTX_set_padding(ctx.get(), (int)pad);
    if (rc != 1) {
        QV_LOG(QV_LOG_ERROR, "EVP_DecryptInit_ex failed rc=%d\n", rc);
        return fail("Failed Decrypt init");
    }
    int outl = 0;
    rc = EVP_DecryptUpdate(ctx.get(), *plain, &outl, block + QV_CRYPT_HEADER_SIZE, (int)crlen);
    if (rc != 1) {
        QV_LOG(QV_LOG_ERROR, "EVP_DecryptUpdate failed rc=%d, make sure the encryption and decryption keys match.\n",
               rc);
        return fail("Failed Decrypt update encryption");
    }
    int padl = 0;
    // Removes the padding and yields the last partial block. A wrong key usually shows up here,
    // because the last block then seldom ends in valid padding.
    if (pad) {
        rc = EVP_DecryptFinal_ex(ctx.get(), *plain + outl, &padl);
        if (rc != 1) {
            QV_LOG(QV_LOG_ERROR,
                   "EVP_DecryptFinal_ex failed rc=%d padlen=%d, make sure the encryption and decryption keys "
                   "match.\n",
                   rc, padl);
            return fail("Failed Decrypt final encryption");
        }
    }
    OPENSSL_cleanse(keybytes, sizeof keybytes);
    *plain_len = outl + padl;
    QV_LOG(QV_LOG_CRYPT, "EVP_DecryptUpdate inlen=%d bytes outlen=%d rc=%d\n", (int)crlen, outl, rc);
    QV_LOG(QV_LOG_CRYPT, "EVP_DecryptFinal outlen=%d padlen=%d bytes rc=%d origlen=%d decryptedlen=%d Took %.6lf\n",
           outl, padl, rc, block_size, *plain_len, qv_mono_now() - t0);
    // Zeroes the rest of a buffer allocated here, so text in it is always terminated. A buffer
    // passed in gets no such ending, and its user must go by *plain_len.
    if (allocated) memset(*plain + *plain_len, 0, (size_t)(block_size + 2 - *plain_len));
    return 0;
}
