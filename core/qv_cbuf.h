// The binary codec that both protocols build and parse message bodies with:
// big-endian integers, length-prefixed byte strings, the growable message
// buffer qv_cbuf, and fixed-width ASCII fields with their qv_blob record.
// The byte layouts are wire formats shared with every peer.
//
// Wire forms:
//   u16, u32   most significant byte first
//   u64        u32 of value / 33, then u32 of value % 33; read back as
//              first * 33 + second. Values from 33 * 2^32 up cannot travel
//              and are refused by every writer.
//   lbytes     u32 n, then n bytes (texts travel with their zero byte)
//
// Readers never trust a length from the wire: each takes the end of the
// readable bytes and gives nullptr (ending the unpacking) when the item does
// not fit before it, or when a length-prefixed item is QV_MAX_NET_BUF_STR
// bytes or longer. Writers write into memory the caller has sized.
#pragma once

#include <cstddef>
#include <cstdint>

// A length-prefixed item read from the wire must be shorter than this.
#define QV_MAX_NET_BUF_STR 0x400000

// The largest value the u64 pair can carry: 33 * 2^32 - 1.
#define QV_U64_WIRE_MAX (UINT64_C(33) * UINT64_C(0x100000000) - 1)

// Raw writers: each returns the position after what it wrote.
unsigned char* qv_put_u16(unsigned char* p, uint16_t v);
unsigned char* qv_put_u32(unsigned char* p, uint32_t v);
// nullptr (logged, nothing written) for a value above QV_U64_WIRE_MAX.
unsigned char* qv_put_u64(unsigned char* p, uint64_t v);
// u32 n and the n bytes; a nullptr source writes the length 0 and no bytes.
unsigned char* qv_put_lbytes(unsigned char* p, const void* src, uint32_t n);
unsigned char* qv_put_raw(unsigned char* p, const void* src, size_t n);

// Raw readers: `end` is one past the last readable byte. Each returns the
// position after what it read, or nullptr when the item does not fit.
const unsigned char* qv_get_u16(const unsigned char* p, const unsigned char* end, uint16_t* out);
const unsigned char* qv_get_u32(const unsigned char* p, const unsigned char* end, uint32_t* out);
const unsigned char* qv_get_u64(const unsigned char* p, const unsigned char* end, uint64_t* out);
const unsigned char* qv_get_bytes(const unsigned char* p, const unsigned char* end, void* dst, size_t n);
// Same as qv_get_bytes, but a nullptr destination is a logged failure.
const unsigned char* qv_get_raw(const unsigned char* p, const unsigned char* end, void* dst, size_t n);
// Reads a length-prefixed item into a new zero-terminated allocation (free()
// it). Length 0: *out stays nullptr. nullptr for a length that is at or above
// QV_MAX_NET_BUF_STR or runs past `end`; nothing is allocated then.
const unsigned char* qv_get_lstring(const unsigned char* p, const unsigned char* end, char** out, uint32_t* out_len);

// The growable message buffer. Bytes past `used` are always zero.
struct qv_cbuf {
    int limit;  // the most bytes it may hold; 0 or below: no limit
    int used;   // bytes written so far
    int room;   // allocated bytes not yet written
    unsigned char* data;
};

// Allocates a zeroed record when *holder is nullptr, then sets it empty with
// the limit. An existing record is reset without freeing its data, so a
// record is initialised once (zero it first when it is not from the heap).
int qv_cbuf_init(qv_cbuf** holder, int limit);
// Adds n bytes of zeroed room; the buffer keeps its data when this fails.
int qv_cbuf_grow(qv_cbuf* cbuf, int n);
// Appends n bytes; -1 when the limit would be passed. nullptr or n <= 0 is 0.
int qv_cbuf_put(qv_cbuf* cbuf, const void* src, int n);
int qv_cbuf_put_u16(qv_cbuf* cbuf, uint16_t v);
int qv_cbuf_put_u32(qv_cbuf* cbuf, uint32_t v);
int qv_cbuf_put_u64(qv_cbuf* cbuf, uint64_t v);
// u32 n and the n bytes; a nullptr source appends the length 0.
int qv_cbuf_put_lbytes(qv_cbuf* cbuf, const void* src, uint32_t n);
// Makes every allocated byte free again and zeroes them.
int qv_cbuf_reset(qv_cbuf* cbuf);
// Reads at a byte offset of the written bytes; -1 when it is out of range.
int qv_cbuf_get_u32_at(const qv_cbuf* cbuf, int offset, uint32_t* out);
int qv_cbuf_get_u64_at(const qv_cbuf* cbuf, int offset, uint64_t* out);
// Copies `len` written bytes from `start` into *dst, which is malloc'ed
// (caller frees) when it is nullptr. -1 when the range is not written.
int qv_cbuf_copy_range(const qv_cbuf* cbuf, void** dst, long len, long start);
void qv_cbuf_destroy(qv_cbuf** holder);

// Fixed-width ASCII fields, zero-padded on the right:
//   long 16 bytes "%ld"; long long 32 bytes "%lld";
//   counted bytes / string / blob: "%ld" of n in 16 bytes, then n bytes.
// Writers set *lenused to the bytes written (0 first) and return the
// position after the field; nullptr for a nullptr position or a value whose
// text does not fit its field.
struct qv_blob {
    int len;
    char* data;  // len bytes and one zero byte past them
};

unsigned char* qv_pack_long(unsigned char* p, long v, int* lenused);
unsigned char* qv_pack_llong(unsigned char* p, long long v, int* lenused);
// The field is 16 + n bytes; its bytes are zero for a nullptr source.
unsigned char* qv_pack_bytes(unsigned char* p, const void* src, long n, int* lenused);
// n = length + 1 (the zero byte travels); 0 for nullptr.
unsigned char* qv_pack_string(unsigned char* p, const char* s, int* lenused);
unsigned char* qv_pack_blob(unsigned char* p, const qv_blob* blob, int* lenused);

const unsigned char* qv_unpack_long(const unsigned char* p, const unsigned char* end, long* value, int* lenused);
const unsigned char* qv_unpack_llong(const unsigned char* p, const unsigned char* end, long long* value, int* lenused);
// New allocation of n + 1 zeroed bytes (none for n = 0) in *out, n in *out_len.
const unsigned char* qv_unpack_bytes(const unsigned char* p, const unsigned char* end, char** out, long* out_len,
                                     int* lenused);
// Allocates the record when *blob is nullptr; its data is replaced.
const unsigned char* qv_unpack_blob(const unsigned char* p, const unsigned char* end, qv_blob** blob, int* lenused);
void qv_blob_free(qv_blob* blob);
