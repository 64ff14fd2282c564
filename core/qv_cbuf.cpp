/*
 * Turns integers, byte strings and decimal text fields into bytes and back by moving a position
 * through memory. The writers check no space, so the caller sizes the target, while the readers
 * measure what is left before they touch a byte and return nullptr if it is too little. The
 * qv_cbuf appenders for integers encode into a small local array with the raw writers and hand it
 * to qv_cbuf_put, which checks the limit, grows the block and moves bytes from `room` to `used`.
 * The sum of those two counters is the allocated size, and growing, appending and resetting depend
 * on it.
 */
#include "core/qv_cbuf.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/qv_defs.h"
#include "core/qv_log.h"

// Writer and reader must share this divisor: 1000 travels as 30 and 10, and comes back as 30 * 33
// + 10.
#define QV_U64_DIVISOR 33u

// Widths of the fixed ASCII fields.
#define QV_FIELD_LONG 16
// Also sizes the local text in get_decimal_field, so it must stay the widest field read there.
#define QV_FIELD_LLONG 32

namespace {

// Gives 0 when p is at or past `end`, so the difference cannot wrap into a huge size_t. Callers
// compare this count with the size they need instead of forming p + n, which could point outside
// the memory.
size_t bytes_left(const unsigned char* p, const unsigned char* end) {
    return p < end ? static_cast<size_t>(end - p) : 0;
}

// The casts come before the shifts: a byte of 0x80 or more, promoted to int and shifted by 24,
// would run into the sign bit. The caller has already made sure of four bytes.
uint32_t load_u32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

int check_cbuf(const qv_cbuf* cbuf) {
    if (cbuf) return 0;
    QV_LOG(QV_LOG_ERROR, "cbuf arg should not be NULL\n");
    return -1;
}

void log_out_of_range(long len, long start) {
    QV_LOG(QV_LOG_ERROR, "\nlen : %ld & start : %ld out of range\n", len, start);
}

// Reads an integer of `width` bytes at an offset of the written bytes.
template <typename T>
int read_written(const qv_cbuf* cbuf, int offset, T* out,
                 const unsigned char* (*reader)(const unsigned char*, const unsigned char*, T*), int width) {
    if (check_cbuf(cbuf)) return -1;
    QV_ASSERT(out != nullptr, "out");
    // The offset is checked before it is added to `data`, and a buffer that has not grown yet has
    // no `data` to read from. An offset equal to `used` passes here, but the reader then finds 0
    // bytes and refuses. With 10 bytes written, a u32 at 6 is read, while at 7 only 3 bytes are
    // left and *out keeps its value.
    if (offset < 0 || offset > cbuf->used || !cbuf->data ||
        !reader(cbuf->data + offset, cbuf->data + cbuf->used, out)) {
        log_out_of_range(width, offset);
        return -1;
    }
    return 0;
}

// Writes the decimal text of a number into a zero-padded field; nullptr when
// the text does not fit (a long long always fits its 32 bytes, a long may
// not fit its 16).
unsigned char* put_decimal_field(unsigned char* p, long long v, int width, int* lenused) {
    QV_ASSERT(lenused != nullptr, "lenused");
    *lenused = 0;
    if (!p) {
        QV_LOG(QV_LOG_ERROR, "can't  pack a null buffer\n");
        return nullptr;
    }
    char text[48];
    int n = snprintf(text, sizeof text, "%lld", v);
    // A text of exactly `width` characters is accepted and leaves no zero byte in the field:
    // 1234567890123456 fills all 16, and its negative, one character longer, is refused.
    if (n < 0 || n > width) {
        QV_LOG(QV_LOG_ERROR, "%lld does not fit a field of %d characters\n", v, width);
        return nullptr;
    }
    // Clears the whole field first, so that old memory behind the digits is neither sent nor read
    // as further digits.
    memset(p, 0, static_cast<size_t>(width));
    memcpy(p, text, static_cast<size_t>(n));
    *lenused = width;
    return p + width;
}

// Reads a zero-padded decimal field as atol would; nullptr when the field
// does not fit before `end`.
const unsigned char* get_decimal_field(const unsigned char* p, const unsigned char* end, int width, long long* value) {
    if (bytes_left(p, end) < static_cast<size_t>(width)) return nullptr;
    char text[QV_FIELD_LLONG + 1];
    // A full field has no zero byte of its own, so strtoll works on a terminated copy and cannot
    // run on into the next field. Text without digits gives 0 and a number too large is clamped,
    // which is why callers that use the result as a length check its range.
    memcpy(text, p, static_cast<size_t>(width));
    text[width] = '\0';
    *value = strtoll(text, nullptr, 10);
    return p + width;
}

}  // namespace

unsigned char* qv_put_u16(unsigned char* p, uint16_t v) {
    QV_ASSERT(p != nullptr, "inbuf");
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
    return p + 2;
}

unsigned char* qv_put_u32(unsigned char* p, uint32_t v) {
    QV_ASSERT(p != nullptr, "inbuf");
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
    return p + 4;
}

// The quotient would lose its high bits above QV_U64_WIRE_MAX and the peer
// would read back a different value, so such values never leave.
unsigned char* qv_put_u64(unsigned char* p, uint64_t v) {
    QV_ASSERT(p != nullptr, "inbuf");
    if (v > QV_U64_WIRE_MAX) {
        QV_LOG(QV_LOG_ERROR, "Value %llu is too large to be sent\n", static_cast<unsigned long long>(v));
        return nullptr;
    }
    // The range check above guarantees that the quotient fits 32 bits: the largest accepted value
    // gives 2^32 - 1 with remainder 32.
    p = qv_put_u32(p, static_cast<uint32_t>(v / QV_U64_DIVISOR));
    return qv_put_u32(p, static_cast<uint32_t>(v % QV_U64_DIVISOR));
}

unsigned char* qv_put_lbytes(unsigned char* p, const void* src, uint32_t n) {
    QV_ASSERT(p != nullptr, "p");
    // Must precede the length write, so that the prefix matches the bytes that follow. The caller
    // provides 4 + n bytes.
    if (!src) n = 0;
    p = qv_put_u32(p, n);
    if (n > 0) memcpy(p, src, n);
    return p + n;
}

unsigned char* qv_put_raw(unsigned char* p, const void* src, size_t n) {
    QV_ASSERT(p != nullptr, "buf");
    // A nullptr source copies nothing, yet the position still moves on by n and those bytes keep
    // what they held.
    if (src && n > 0) memcpy(p, src, n);
    return p + n;
}

const unsigned char* qv_get_u16(const unsigned char* p, const unsigned char* end, uint16_t* out) {
    QV_ASSERT(p != nullptr && end != nullptr && out != nullptr, "cont");
    if (bytes_left(p, end) < 2) return nullptr;
    *out = static_cast<uint16_t>((p[0] << 8) | p[1]);
    return p + 2;
}

const unsigned char* qv_get_u32(const unsigned char* p, const unsigned char* end, uint32_t* out) {
    QV_ASSERT(p != nullptr && end != nullptr && out != nullptr, "cont");
    if (bytes_left(p, end) < 4) return nullptr;
    *out = load_u32(p);
    return p + 4;
}

const unsigned char* qv_get_u64(const unsigned char* p, const unsigned char* end, uint64_t* out) {
    QV_ASSERT(p != nullptr && end != nullptr && out != nullptr, "cont");
    // The first half is widened to 64 bits before the multiplication below, as a 32-bit product
    // would lose its high bits.
    if (bytes_left(p, end) < 8) return nullptr;
    *out = uint64_t(load_u32(p)) * QV_U64_DIVISOR + load_u32(p + 4);
    return p + 8;
}

const unsigned char* qv_get_bytes(const unsigned char* p, const unsigned char* end, void* dst, size_t n) {
    QV_ASSERT(p != nullptr && end != nullptr, "inbuf");
    QV_ASSERT(dst != nullptr || n == 0, "cont");
    if (bytes_left(p, end) < n) return nullptr;
    // A zero-length read may come with a nullptr destination, which must not reach memcpy.
    if (n > 0) memcpy(dst, p, n);
    return p + n;
}

const unsigned char* qv_get_raw(const unsigned char* p, const unsigned char* end, void* dst, size_t n) {
    QV_ASSERT(p != nullptr && end != nullptr, "buf");
    // Refused even for n = 0, where qv_get_bytes would succeed.
    if (!dst) {
        QV_LOG(QV_LOG_ERROR, "Can't unpack to a null value\n");
        return nullptr;
    }
    return qv_get_bytes(p, end, dst, n);
}

const unsigned char* qv_get_lstring(const unsigned char* p, const unsigned char* end, char** out, uint32_t* out_len) {
    QV_ASSERT(p != nullptr && end != nullptr, "inbuf");
    QV_ASSERT(out != nullptr, "outbuf");
    *out = nullptr;
    uint32_t len = 0;
    p = qv_get_u32(p, end, &len);
    // Stored before the checks, so after a refusal it holds the length the wire claimed, or 0 when
    // the prefix itself did not fit.
    if (out_len) *out_len = len;
    if (!p) return nullptr;
    if (len == 0) return p;
    // Both tests come before the allocation, so a false length cannot make it larger than the
    // bytes really present.
    if (len >= QV_MAX_NET_BUF_STR || bytes_left(p, end) < len) return nullptr;
    // The extra byte stays zero from calloc and terminates the text; the length reported to the
    // caller does not count it.
    char* s = static_cast<char*>(calloc(size_t(len) + 1, 1));
    if (!s) {
        QV_LOG(QV_LOG_ERROR, "Error while tring to allocate %0.lf bytes\n", double(len));
        QV_LOG_ERRNO("unpack string");
        return nullptr;
    }
    memcpy(s, p, len);
    *out = s;
    return p + len;
}

int qv_cbuf_init(qv_cbuf** holder, int limit) {
    if (!holder) {
        QV_LOG(QV_LOG_ERROR, "cbuf arg should not be NULL\n");
        return -1;
    }
    if (!*holder) {
        *holder = static_cast<qv_cbuf*>(calloc(1, sizeof(qv_cbuf)));
        if (!*holder) {
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return -1;
        }
    }
    qv_cbuf* cbuf = *holder;
    // No storage is taken until the first append or growth, so the other functions must cope with
    // a nullptr `data`.
    cbuf->data = nullptr;
    cbuf->limit = limit;
    cbuf->room = 0;
    cbuf->used = 0;
    return 0;
}

int qv_cbuf_grow(qv_cbuf* cbuf, int n) {
    if (check_cbuf(cbuf)) return -1;
    if (n <= 0) return 0;
    // Added as long long because used + room + n can pass INT_MAX. Keeping the total within int
    // lets the counters be summed as int elsewhere.
    long long old_size = (long long)cbuf->used + cbuf->room;
    if (old_size + n > INT_MAX) {
        QV_LOG(QV_LOG_ERROR, "Buffer of %lld bytes cannot grow by %d\n", old_size, n);
        return -1;
    }
    if (!cbuf->data) {
        QV_ASSERT(cbuf->used == 0, "cbuf->used == 0");
        cbuf->data = static_cast<unsigned char*>(calloc(static_cast<size_t>(n), 1));
        if (!cbuf->data) {
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return -1;
        }
        cbuf->room = n;
        return 0;
    }
    // The result goes into a local first: if realloc fails, the old block is still valid and still
    // owned by cbuf. On success the block may have moved, so pointers taken into `data` earlier no
    // longer hold.
    auto* data = static_cast<unsigned char*>(realloc(cbuf->data, static_cast<size_t>(old_size + n)));
    if (!data) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    // realloc leaves the added part undefined; zeroing it keeps the bytes past `used` zero.
    memset(data + old_size, 0, static_cast<size_t>(n));
    cbuf->data = data;
    cbuf->room += n;
    return 0;
}

int qv_cbuf_put(qv_cbuf* cbuf, const void* src, int n) {
    if (check_cbuf(cbuf)) return -1;
    if (!src || n <= 0) return 0;
    // Written as a subtraction because used + n could overflow int. With limit 100 and 90 used, 10
    // bytes pass and 11 are refused. The limit is enforced here and not in qv_cbuf_grow.
    if (cbuf->limit > 0 && cbuf->limit - cbuf->used < n) {
        QV_LOG(QV_LOG_ERROR, "not enough space in the buffer\n");
        return -1;
    }
    // Grows by the shortfall alone: with room 3 and n 10 it adds 7, and the append then leaves
    // room 0. The block may move here, before the copy, so `src` must not point into cbuf's own
    // data.
    if (cbuf->room < n && qv_cbuf_grow(cbuf, n - cbuf->room)) return -1;
    memcpy(cbuf->data + cbuf->used, src, static_cast<size_t>(n));
    cbuf->room -= n;
    cbuf->used += n;
    return 0;
}

int qv_cbuf_put_u16(qv_cbuf* cbuf, uint16_t v) {
    unsigned char b[2];
    qv_put_u16(b, v);
    return qv_cbuf_put(cbuf, b, sizeof b);
}

int qv_cbuf_put_u32(qv_cbuf* cbuf, uint32_t v) {
    unsigned char b[4];
    qv_put_u32(b, v);
    return qv_cbuf_put(cbuf, b, sizeof b);
}

int qv_cbuf_put_u64(qv_cbuf* cbuf, uint64_t v) {
    if (check_cbuf(cbuf)) return -1;
    unsigned char b[8];
    // A value too large for the pair is refused before anything is appended.
    if (!qv_put_u64(b, v)) return -1;
    return qv_cbuf_put(cbuf, b, sizeof b);
}

int qv_cbuf_put_lbytes(qv_cbuf* cbuf, const void* src, uint32_t n) {
    if (check_cbuf(cbuf)) return -1;
    if (!src) n = 0;
    // Cast to int, a larger length would turn negative, and qv_cbuf_put would take it as nothing
    // to do, leaving a prefix without its bytes.
    if (n > INT_MAX) {
        QV_LOG(QV_LOG_ERROR, "not enough space in the buffer\n");
        return -1;
    }
    if (qv_cbuf_put_u32(cbuf, n)) return -1;
    return qv_cbuf_put(cbuf, src, static_cast<int>(n));
}

int qv_cbuf_reset(qv_cbuf* cbuf) {
    if (check_cbuf(cbuf)) return -1;
    // `used` must be added before it is cleared. With 30 used and 10 free, room becomes 40, the
    // whole allocation, which is then zeroed and kept for the next message.
    cbuf->room += cbuf->used;
    cbuf->used = 0;
    if (cbuf->data) memset(cbuf->data, 0, static_cast<size_t>(cbuf->room));
    return 0;
}

int qv_cbuf_get_u32_at(const qv_cbuf* cbuf, int offset, uint32_t* out) {
    return read_written(cbuf, offset, out, qv_get_u32, 4);
}

int qv_cbuf_get_u64_at(const qv_cbuf* cbuf, int offset, uint64_t* out) {
    return read_written(cbuf, offset, out, qv_get_u64, 8);
}

int qv_cbuf_copy_range(const qv_cbuf* cbuf, void** dst, long len, long start) {
    if (!cbuf) {
        QV_LOG(QV_LOG_ERROR, "buf arg should not be NULL\n");
        return -1;
    }
    QV_ASSERT(dst != nullptr, "dst");
    if (len < 0 || start < 0 || cbuf->used < start + len) {
        log_out_of_range(len, start);
        return -1;
    }
    // A block supplied by the caller must hold `len` bytes. A new one has at least one byte, so
    // *dst is not nullptr after success even for an empty range.
    if (!*dst) {
        *dst = malloc(len > 0 ? static_cast<size_t>(len) : 1);
        if (!*dst) {
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return -1;
        }
    }
    // For an empty range `data` may still be nullptr, so the copy is skipped.
    if (len > 0) memcpy(*dst, cbuf->data + start, static_cast<size_t>(len));
    return 0;
}

void qv_cbuf_destroy(qv_cbuf** holder) {
    if (!holder || !*holder) return;
    free((*holder)->data);
    // The record itself is freed too, so it must come from the heap. Clearing the caller's pointer
    // makes a second call do nothing.
    free(*holder);
    *holder = nullptr;
}

unsigned char* qv_pack_long(unsigned char* p, long v, int* lenused) {
    return put_decimal_field(p, v, QV_FIELD_LONG, lenused);
}

unsigned char* qv_pack_llong(unsigned char* p, long long v, int* lenused) {
    return put_decimal_field(p, v, QV_FIELD_LLONG, lenused);
}

unsigned char* qv_pack_bytes(unsigned char* p, const void* src, long n, int* lenused) {
    QV_ASSERT(lenused != nullptr, "lenused");
    *lenused = 0;
    // Leaves space for the 16-byte count, so the total in *lenused fits an int.
    if (n < 0 || n > INT_MAX - QV_FIELD_LONG) {
        QV_LOG(QV_LOG_ERROR, "Can't pack %ld bytes\n", n);
        return nullptr;
    }
    int head = 0;
    unsigned char* q = put_decimal_field(p, n, QV_FIELD_LONG, &head);
    if (!q) return nullptr;
    if (src && n > 0)
        memcpy(q, src, static_cast<size_t>(n));
    else if (n > 0)
        memset(q, 0, static_cast<size_t>(n));
    *lenused = head + static_cast<int>(n);
    return q + n;
}

unsigned char* qv_pack_string(unsigned char* p, const char* s, int* lenused) {
    // "abc" packs n = 4 and takes 20 bytes. An empty string packs n = 1 and nullptr n = 0, so the
    // two stay distinct on the wire.
    return qv_pack_bytes(p, s, s ? static_cast<long>(strlen(s)) + 1 : 0, lenused);
}

unsigned char* qv_pack_blob(unsigned char* p, const qv_blob* blob, int* lenused) {
    QV_ASSERT(blob != nullptr, "gs");
    QV_ASSERT(blob->data != nullptr || blob->len == 0, "gs->len == 0");
    unsigned char* s = qv_pack_bytes(p, blob->data, blob->len, lenused);
    // qv_pack_bytes fails for a nullptr position or a negative length, and that result meets this
    // assertion.
    QV_ASSERT(s != nullptr, "s != NULL");
    return s;
}

const unsigned char* qv_unpack_long(const unsigned char* p, const unsigned char* end, long* value, int* lenused) {
    QV_ASSERT(value != nullptr, "value");
    QV_ASSERT(lenused != nullptr, "lenused");
    *value = 0;
    *lenused = 0;
    // A nullptr position is an ordinary failure here, whereas the other unpackers assert on it.
    if (!p || !end) return nullptr;
    long long v = 0;
    p = get_decimal_field(p, end, QV_FIELD_LONG, &v);
    if (!p) return nullptr;
    *value = static_cast<long>(v);
    *lenused = QV_FIELD_LONG;
    return p;
}

const unsigned char* qv_unpack_llong(const unsigned char* p, const unsigned char* end, long long* value, int* lenused) {
    QV_ASSERT(p != nullptr && end != nullptr, "buf");
    QV_ASSERT(lenused != nullptr, "lenused");
    *lenused = 0;
    if (!value) {
        QV_LOG(QV_LOG_ERROR, "Can't unpack a null buffer\n");
        return nullptr;
    }
    *value = 0;
    p = get_decimal_field(p, end, QV_FIELD_LLONG, value);
    if (p) *lenused = QV_FIELD_LLONG;
    return p;
}

const unsigned char* qv_unpack_bytes(const unsigned char* p, const unsigned char* end, char** out, long* out_len,
                                     int* lenused) {
    QV_ASSERT(p != nullptr && end != nullptr, "buf");
    QV_ASSERT(lenused != nullptr, "lenused");
    *lenused = 0;
    if (!out || !out_len) {
        QV_LOG(QV_LOG_ERROR, "Can't unpack to a null value\n");
        return nullptr;
    }
    *out = nullptr;
    *out_len = 0;
    long long n = 0;
    p = get_decimal_field(p, end, QV_FIELD_LONG, &n);
    // The sign is tested before the cast, which would turn a negative count into a huge one. The
    // comparison with the bytes left then bounds the allocation.
    if (!p || n < 0 || static_cast<unsigned long long>(n) > bytes_left(p, end)) return nullptr;
    if (n > 0) {
        *out = static_cast<char*>(calloc(static_cast<size_t>(n) + 1, 1));
        if (!*out) {
            QV_LOG(QV_LOG_ERROR, "Can't allocate memory for value\n");
            return nullptr;
        }
        memcpy(*out, p, static_cast<size_t>(n));
    }
    *out_len = static_cast<long>(n);
    *lenused = QV_FIELD_LONG + static_cast<int>(n);
    return p + n;
}

const unsigned char* qv_unpack_blob(const unsigned char* p, const unsigned char* end, qv_blob** blob, int* lenused) {
    QV_ASSERT(p != nullptr && end != nullptr, "s");
    QV_ASSERT(blob != nullptr, "pgs");
    QV_ASSERT(lenused != nullptr, "lenused");
    *lenused = 0;
    bool made = false;
    if (!*blob) {
        *blob = static_cast<qv_blob*>(calloc(1, sizeof(qv_blob)));
        if (!*blob) {
            QV_LOG(QV_LOG_ERROR, "Can't allocate memory\n");
            return nullptr;
        }
        made = true;
    }
    // Undoes only what this call made: a record passed in by the caller survives a failure with
    // its old data and length.
    auto fail = [&]() -> const unsigned char* {
        if (made) {
            qv_blob_free(*blob);
            *blob = nullptr;
        }
        return nullptr;
    };
    long long len = 0;
    const unsigned char* q = get_decimal_field(p, end, QV_FIELD_LONG, &len);
    if (!q) {
        QV_LOG(QV_LOG_ERROR, "Error unpacking \n");
        return fail();
    }
    // The upper bound keeps both the record's int length and the total in *lenused within range.
    if (len < 0 || len > INT_MAX - QV_FIELD_LONG || static_cast<unsigned long long>(len) > bytes_left(q, end)) {
        QV_LOG(QV_LOG_ERROR, "Error unpacking \n");
        return fail();
    }
    char* data = nullptr;
    if (len > 0) {
        data = static_cast<char*>(calloc(static_cast<size_t>(len) + 1, 1));
        if (!data) {
            QV_LOG(QV_LOG_ERROR, "Hit a memory allocation failure\n");
            return fail();
        }
        memcpy(data, q, static_cast<size_t>(len));
    }
    // The old data goes only once its replacement is complete; in a record made here it is
    // nullptr, which free ignores. For a count of 5, *lenused becomes 21.
    free((*blob)->data);
    (*blob)->data = data;
    (*blob)->len = static_cast<int>(len);
    *lenused = QV_FIELD_LONG + static_cast<int>(len);
    return q + len;
}

// Both record and data must come from the heap, and the caller's pointer is left dangling.
void qv_blob_free(qv_blob* blob) {
    if (!blob) return;
    free(blob->data);
    free(blob);
}
