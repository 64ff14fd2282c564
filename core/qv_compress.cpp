/*
 * Converts buffers to and from the zlib format in two ways. The whole-buffer pair calls zlib
 * itself and returns a newly allocated result that the caller frees, with 0 or -1 as status. The
 * message pair writes into the caller's memory and returns zlib codes; its libdeflate objects
 * belong to the calling thread, are created on first use and are freed when the thread ends, so no
 * lock is needed.
 */
#include "core/qv_compress.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>

#include "core/qv_defs.h"
#include "core/qv_log.h"

namespace {

// One compressor and one decompressor per thread, reused for every
// message: setting them up costs far more than compressing a small
// message, and small files travel one message each.
struct ZStreams {
    libdeflate_compressor* def = nullptr;
    libdeflate_decompressor* inf = nullptr;
    int def_level = -1;  // -1: not set up
    ~ZStreams() {
        if (def) libdeflate_free_compressor(def);
        if (inf) libdeflate_free_decompressor(inf);
    }
};

ZStreams& zstreams() {
    thread_local ZStreams z;
    return z;
}

}  // namespace

int qv_compress(const void* in, unsigned long inlen, unsigned char** out, unsigned long* outlen, int level) {
    QV_ASSERT(outlen != nullptr, "outlen");
    QV_ASSERT(out != nullptr, "outbuf");
    *out = nullptr;
    if (in == nullptr || inlen == 0) return -1;
    // Sized once and generously so that compress2 never runs out of room.
    uLong presize = inlen % 4 == 0 ? 4 * (inlen + 16384) : 16 * (inlen / 4 + 4097);
    // The input is rounded up to a multiple of four, quadrupled and given 64 KiB more, so 5 and 8
    // bytes both make presize 65568. Here size is the capacity; compress2 replaces it with the
    // stream's length.
    uLongf size = compressBound(presize);
    auto* buf = static_cast<unsigned char*>(malloc(size));
    if (buf == nullptr) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    int rc = compress2(buf, &size, static_cast<const Bytef*>(in), inlen, level);
    if (rc != Z_OK) {
        QV_LOG(QV_LOG_ERROR, "compress2 failed: error = %d inlen=%lu\n", rc, inlen);
        free(buf);
        return -1;
    }
    *out = buf;
    *outlen = size;
    return 0;
}

int qv_uncompress(const void* in, unsigned long inlen, unsigned char** out, unsigned long* inoutlen) {
    // Cleared so that the failure path logs errno only if something in this call set it.
    errno = 0;
    if (in == nullptr || out == nullptr || inoutlen == nullptr || inlen == 0) return -1;
    *out = nullptr;
    unsigned long size = *inoutlen;
    if (size > static_cast<unsigned long>(QV_MAX_UNCOMPRESSED)) {
        QV_LOG(QV_LOG_ERROR, "qv_uncompress: expected size %lu is above the limit of %ld\n", size, QV_MAX_UNCOMPRESSED);
        return -1;
    }
    if (size == 0) {
        unsigned long cap = static_cast<unsigned long>(QV_MAX_UNCOMPRESSED);
        // Dividing keeps the test from overflowing: 100 bytes give 133068, 6704333 bytes give
        // exactly the cap, and longer input is held to it.
        size = inlen > (cap - 131068) / 20 ? cap : 20 * inlen + 131068;
        *inoutlen = size;
    }
    unsigned long room = (size + 3) & ~3UL;
    auto* buf = static_cast<unsigned char*>(calloc(room, 1));
    if (buf == nullptr) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    // The limit is size, not the padded room: a stream that expands past it fails, while a shorter
    // one succeeds and reports its true length.
    uLongf got = size;
    int rc = uncompress(buf, &got, static_cast<const Bytef*>(in), inlen);
    if (rc != Z_OK) {
        if (errno != 0) QV_LOG_ERRNO("qv_uncompress:");
        QV_LOG(QV_LOG_ERROR, "error = %d inlen=%ld blen = %ld outlen=%ld\n", rc, static_cast<long>(inlen),
               static_cast<long>(size), static_cast<long>(*inoutlen));
        free(buf);
        return -1;
    }
    *out = buf;
    *inoutlen = got;
    return 0;
}

int qv_deflate_message(unsigned char* out, unsigned long* out_len, const unsigned char* in, unsigned long in_len,
                       int level) {
    if (level < 0 || level > 9) return Z_STREAM_ERROR;
    ZStreams& z = zstreams();
    // No accepted level equals -1, so the first call builds a compressor. Resetting the level
    // before allocating makes the next call try again after a failed allocation.
    if (z.def_level != level) {
        if (z.def) libdeflate_free_compressor(z.def);
        z.def_level = -1;
        z.def = libdeflate_alloc_compressor(level);
        if (!z.def) return Z_MEM_ERROR;
        z.def_level = level;
    }
    size_t n = libdeflate_zlib_compress(z.def, in, in_len, out, *out_len);
    if (n == 0) return Z_BUF_ERROR;
    *out_len = n;
    return Z_OK;
}

unsigned long qv_deflate_message_bound(unsigned long in_len) {
    return (unsigned long)libdeflate_zlib_compress_bound(nullptr, in_len);
}

int qv_inflate_message(unsigned char* out, unsigned long* out_len, const unsigned char* in, unsigned long in_len) {
    ZStreams& z = zstreams();
    const unsigned long room = *out_len;
    *out_len = 0;
    if (!z.inf) {
        z.inf = libdeflate_alloc_decompressor();
        if (!z.inf) return Z_MEM_ERROR;
    }
    // The consumed count exposes trailing bytes; asking for the produced count lets a body smaller
    // than the room succeed.
    size_t used = 0, made = 0;
    switch (libdeflate_zlib_decompress_ex(z.inf, in, in_len, out, room, &used, &made)) {
        case LIBDEFLATE_SUCCESS:
            // Bytes after the stream's checksum belong to no stream: a body
            // that carries them is damaged.
            if (used != in_len) return Z_DATA_ERROR;
            *out_len = made;
            return Z_OK;
        case LIBDEFLATE_INSUFFICIENT_SPACE:
            return Z_BUF_ERROR;
        default:
            return Z_DATA_ERROR;
    }
}
