// The MD5s of many buffers at once: sixteen of them side by side in the
// lanes of 512-bit vectors where the processor has them, one after the
// other otherwise. The digest of one buffer is a chain of dependent steps,
// so a core works out one at a fraction of its width; the update
// candidates of a tree are thousands of small files whose digests are
// independent of each other.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_digest.h"

namespace {

constexpr int kLanes = 16;
constexpr size_t kBlock = 64;

// The state of one lane: the buffer it digests, and its last one or two
// blocks, padded, copied aside.
struct Lane {
    size_t item = 0;
    bool busy = false;
    const unsigned char* next = nullptr;  // the next whole block of the buffer
    uint64_t whole = 0;                   // whole blocks of the buffer still to go
    int tail_blocks = 0;
    int tail_done = 0;
    alignas(64) unsigned char tail[2 * kBlock];
};

constexpr uint32_t kInit[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// A step of turning sixteen blocks: out[k] and out[4 + k] take the words
// `lo` and `hi` pick of in[x + k] and in[y + k]; out[8 + k] and out[12 + k]
// those of in[v + k] and in[w + k].
__attribute__((target("avx512f"))) inline void interleave(const __m512i* in, int x, int y, int v, int w,
                                                          const __m512i& lo, const __m512i& hi, __m512i* out) {
    for (int k = 0; k < 4; k++) {
        out[k] = _mm512_permutex2var_epi32(in[x + k], lo, in[y + k]);
        out[4 + k] = _mm512_permutex2var_epi32(in[x + k], hi, in[y + k]);
        out[8 + k] = _mm512_permutex2var_epi32(in[v + k], lo, in[w + k]);
        out[12 + k] = _mm512_permutex2var_epi32(in[v + k], hi, in[w + k]);
    }
}

// One block of each lane: state[w][l] is word w of lane l's state.
__attribute__((target("avx512f"))) void blocks16(uint32_t state[4][kLanes], const unsigned char* const blocks[kLanes]) {
    // The sixteen blocks, one per register, turned so that register j
    // holds word j of every block.
    // (The masked forms with every lane kept: the plain ones start from an
    // undefined register, which the compiler warns of.)
    const __mmask16 kAll16 = 0xFFFF;
    const __mmask8 kAll8 = 0xFF;
    __m512i r[16], t[16], m[16];
    for (int l = 0; l < 16; l++) r[l] = _mm512_loadu_si512(blocks[l]);
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_maskz_unpacklo_epi32(kAll16, r[i], r[i + 1]);
        t[i + 1] = _mm512_maskz_unpackhi_epi32(kAll16, r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        r[i] = _mm512_maskz_unpacklo_epi64(kAll8, t[i], t[i + 2]);
        r[i + 1] = _mm512_maskz_unpackhi_epi64(kAll8, t[i], t[i + 2]);
        r[i + 2] = _mm512_maskz_unpacklo_epi64(kAll8, t[i + 1], t[i + 3]);
        r[i + 3] = _mm512_maskz_unpackhi_epi64(kAll8, t[i + 1], t[i + 3]);
    }
    const __m512i lo4 = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i hi4 = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    interleave(r, 0, 4, 8, 12, lo4, hi4, t);
    const __m512i lo8 = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    const __m512i hi8 = _mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
    interleave(t, 0, 8, 4, 12, lo8, hi8, m);
    const __m512i a0 = _mm512_loadu_si512(state[0]), b0 = _mm512_loadu_si512(state[1]);
    const __m512i c0 = _mm512_loadu_si512(state[2]), d0 = _mm512_loadu_si512(state[3]);
    __m512i a = a0, b = b0, c = c0, d = d0;
    // The four rounds' functions as truth tables of (b, c, d):
    // 0xCA (b & c) | (~b & d), 0xE4 (b & d) | (c & ~d), 0x96 b ^ c ^ d,
    // 0x39 c ^ (b | ~d).
#define STEP(f, a, b, c, d, w, k, s)                                                                           \
    a = _mm512_add_epi32(                                                                                      \
        b, _mm512_maskz_rol_epi32(kAll16,                                                                      \
                                  _mm512_add_epi32(_mm512_add_epi32(a, _mm512_ternarylogic_epi32(b, c, d, f)), \
                                                   _mm512_add_epi32(m[w], _mm512_set1_epi32((int)(k)))),       \
                                  s))
    STEP(0xCA, a, b, c, d, 0, 0xd76aa478u, 7);
    STEP(0xCA, d, a, b, c, 1, 0xe8c7b756u, 12);
    STEP(0xCA, c, d, a, b, 2, 0x242070dbu, 17);
    STEP(0xCA, b, c, d, a, 3, 0xc1bdceeeu, 22);
    STEP(0xCA, a, b, c, d, 4, 0xf57c0fafu, 7);
    STEP(0xCA, d, a, b, c, 5, 0x4787c62au, 12);
    STEP(0xCA, c, d, a, b, 6, 0xa8304613u, 17);
    STEP(0xCA, b, c, d, a, 7, 0xfd469501u, 22);
    STEP(0xCA, a, b, c, d, 8, 0x698098d8u, 7);
    STEP(0xCA, d, a, b, c, 9, 0x8b44f7afu, 12);
    STEP(0xCA, c, d, a, b, 10, 0xffff5bb1u, 17);
    STEP(0xCA, b, c, d, a, 11, 0x895cd7beu, 22);
    STEP(0xCA, a, b, c, d, 12, 0x6b901122u, 7);
    STEP(0xCA, d, a, b, c, 13, 0xfd987193u, 12);
    STEP(0xCA, c, d, a, b, 14, 0xa679438eu, 17);
    STEP(0xCA, b, c, d, a, 15, 0x49b40821u, 22);
    STEP(0xE4, a, b, c, d, 1, 0xf61e2562u, 5);
    STEP(0xE4, d, a, b, c, 6, 0xc040b340u, 9);
    STEP(0xE4, c, d, a, b, 11, 0x265e5a51u, 14);
    STEP(0xE4, b, c, d, a, 0, 0xe9b6c7aau, 20);
    STEP(0xE4, a, b, c, d, 5, 0xd62f105du, 5);
    STEP(0xE4, d, a, b, c, 10, 0x02441453u, 9);
    STEP(0xE4, c, d, a, b, 15, 0xd8a1e681u, 14);
    STEP(0xE4, b, c, d, a, 4, 0xe7d3fbc8u, 20);
    STEP(0xE4, a, b, c, d, 9, 0x21e1cde6u, 5);
    STEP(0xE4, d, a, b, c, 14, 0xc33707d6u, 9);
    STEP(0xE4, c, d, a, b, 3, 0xf4d50d87u, 14);
    STEP(0xE4, b, c, d, a, 8, 0x455a14edu, 20);
    STEP(0xE4, a, b, c, d, 13, 0xa9e3e905u, 5);
    STEP(0xE4, d, a, b, c, 2, 0xfcefa3f8u, 9);
    STEP(0xE4, c, d, a, b, 7, 0x676f02d9u, 14);
    STEP(0xE4, b, c, d, a, 12, 0x8d2a4c8au, 20);
    STEP(0x96, a, b, c, d, 5, 0xfffa3942u, 4);
    STEP(0x96, d, a, b, c, 8, 0x8771f681u, 11);
    STEP(0x96, c, d, a, b, 11, 0x6d9d6122u, 16);
    STEP(0x96, b, c, d, a, 14, 0xfde5380cu, 23);
    STEP(0x96, a, b, c, d, 1, 0xa4beea44u, 4);
    STEP(0x96, d, a, b, c, 4, 0x4bdecfa9u, 11);
    STEP(0x96, c, d, a, b, 7, 0xf6bb4b60u, 16);
    STEP(0x96, b, c, d, a, 10, 0xbebfbc70u, 23);
    STEP(0x96, a, b, c, d, 13, 0x289b7ec6u, 4);
    STEP(0x96, d, a, b, c, 0, 0xeaa127fau, 11);
    STEP(0x96, c, d, a, b, 3, 0xd4ef3085u, 16);
    STEP(0x96, b, c, d, a, 6, 0x04881d05u, 23);
    STEP(0x96, a, b, c, d, 9, 0xd9d4d039u, 4);
    STEP(0x96, d, a, b, c, 12, 0xe6db99e5u, 11);
    STEP(0x96, c, d, a, b, 15, 0x1fa27cf8u, 16);
    STEP(0x96, b, c, d, a, 2, 0xc4ac5665u, 23);
    STEP(0x39, a, b, c, d, 0, 0xf4292244u, 6);
    STEP(0x39, d, a, b, c, 7, 0x432aff97u, 10);
    STEP(0x39, c, d, a, b, 14, 0xab9423a7u, 15);
    STEP(0x39, b, c, d, a, 5, 0xfc93a039u, 21);
    STEP(0x39, a, b, c, d, 12, 0x655b59c3u, 6);
    STEP(0x39, d, a, b, c, 3, 0x8f0ccc92u, 10);
    STEP(0x39, c, d, a, b, 10, 0xffeff47du, 15);
    STEP(0x39, b, c, d, a, 1, 0x85845dd1u, 21);
    STEP(0x39, a, b, c, d, 8, 0x6fa87e4fu, 6);
    STEP(0x39, d, a, b, c, 15, 0xfe2ce6e0u, 10);
    STEP(0x39, c, d, a, b, 6, 0xa3014314u, 15);
    STEP(0x39, b, c, d, a, 13, 0x4e0811a1u, 21);
    STEP(0x39, a, b, c, d, 4, 0xf7537e82u, 6);
    STEP(0x39, d, a, b, c, 11, 0xbd3af235u, 10);
    STEP(0x39, c, d, a, b, 2, 0x2ad7d2bbu, 15);
    STEP(0x39, b, c, d, a, 9, 0xeb86d391u, 21);
#undef STEP
    _mm512_storeu_si512(state[0], _mm512_add_epi32(a0, a));
    _mm512_storeu_si512(state[1], _mm512_add_epi32(b0, b));
    _mm512_storeu_si512(state[2], _mm512_add_epi32(c0, c));
    _mm512_storeu_si512(state[3], _mm512_add_epi32(d0, d));
}

bool wide() {
    static const bool ok = __builtin_cpu_supports("avx512f");
    return ok;
}

void one_by_one(size_t n, const unsigned char* const* data, const uint64_t* len, unsigned char (*out)[QV_MD5_LEN]) {
    for (size_t i = 0; i < n; i++) qv_md5_buf(data[i], len[i], out[i]);
}

}  // namespace

void qv_md5_many(size_t n, const unsigned char* const* data, const uint64_t* len, unsigned char (*out)[QV_MD5_LEN]) {
    QV_ASSERT(n == 0 || (data != nullptr && len != nullptr && out != nullptr), "md5 many");
    if (n < 2 || !wide()) {
        one_by_one(n, data, len, out);
        return;
    }
    alignas(64) static const unsigned char idle[kBlock] = {};
    Lane lanes[kLanes];
    uint32_t state[4][kLanes];
    // Longest first: the short ones then fill the lanes that free up, so
    // that few lanes idle at the end.
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [len](size_t a, size_t b) { return len[a] > len[b]; });
    size_t taken = 0;
    // Gives lane l the next buffer, if any is left.
    auto start = [&](int l) {
        Lane& lane = lanes[l];
        lane.busy = taken < n;
        if (!lane.busy) return;
        const size_t i = order[taken++];
        QV_ASSERT(data[i] != nullptr, "buf");
        const uint64_t size = len[i];
        const uint64_t rest = size % kBlock;
        lane.item = i;
        lane.next = data[i];
        lane.whole = size / kBlock;
        lane.tail_blocks = rest < kBlock - 8 ? 1 : 2;
        lane.tail_done = 0;
        memset(lane.tail, 0, sizeof lane.tail);
        if (rest) memcpy(lane.tail, data[i] + lane.whole * kBlock, rest);
        lane.tail[rest] = 0x80;
        const uint64_t bits = size * 8;
        for (int b = 0; b < 8; b++) lane.tail[lane.tail_blocks * kBlock - 8 + b] = (unsigned char)(bits >> (8 * b));
        for (int w = 0; w < 4; w++) state[w][l] = kInit[w];
    };
    for (int l = 0; l < kLanes; l++) start(l);
    for (;;) {
        const unsigned char* blocks[kLanes];
        int busy = 0;
        for (int l = 0; l < kLanes; l++) {
            const Lane& lane = lanes[l];
            blocks[l] = !lane.busy ? idle : lane.whole ? lane.next : lane.tail + lane.tail_done * kBlock;
            busy += lane.busy ? 1 : 0;
        }
        if (busy == 0) break;
        blocks16(state, blocks);
        for (int l = 0; l < kLanes; l++) {
            Lane& lane = lanes[l];
            if (!lane.busy) continue;
            if (lane.whole) {
                lane.whole--;
                lane.next += kBlock;
            } else if (++lane.tail_done == lane.tail_blocks) {
                for (int w = 0; w < 4; w++)
                    for (int b = 0; b < 4; b++) out[lane.item][4 * w + b] = (unsigned char)(state[w][l] >> (8 * b));
                start(l);
            }
        }
    }
}
