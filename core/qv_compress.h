// Compression: zlib streams for whole buffers (the file copies of the
// receiver's compressed ranges, the tools) and for message bodies, where
// each thread keeps one compressor and one decompressor (libdeflate, in
// the zlib format) that every message reuses instead of setting them up
// again. Used by the file I/O layer and the message framing.
#pragma once

#include <cstddef>

// Largest decompressed size accepted from anyone: an expected size above it,
// which can only come from a damaged or hostile peer, is refused before any
// allocation.
#define QV_MAX_UNCOMPRESSED 0x8000000L

// Compresses `inlen` bytes at `level` (0-9) into a new buffer of ample size
// (compressBound of about 4 x input + 64 KiB). 0 with *out and *outlen set,
// or -1 with *out nullptr.
int qv_compress(const void* in, unsigned long inlen, unsigned char** out, unsigned long* outlen, int level);

// Decompresses into a new buffer. On entry *inoutlen is the expected size
// (0 = unknown: 20 x input + 131068, reported back); above
// QV_MAX_UNCOMPRESSED it is refused. 0 with *out and the decompressed length
// in *inoutlen, or -1 with *out nullptr.
int qv_uncompress(const void* in, unsigned long inlen, unsigned char** out, unsigned long* inoutlen);

// One message body at `level` (0-9) into `out`, which holds *out_len bytes;
// *out_len receives the compressed size. A zlib stream, as compress2 would
// give, made by libdeflate on this thread's compressor: about a third
// faster than zlib at level 9, and as small. Z_OK, or a zlib error code
// (Z_BUF_ERROR when `out` is too small).
int qv_deflate_message(unsigned char* out, unsigned long* out_len, const unsigned char* in, unsigned long in_len,
                       int level);

// The room qv_deflate_message may need for `in_len` bytes at any level:
// libdeflate's own bound, which for small inputs is larger than zlib's
// compressBound (random data of a few KiB does not fit in the latter).
unsigned long qv_deflate_message_bound(unsigned long in_len);

// One message body from `in` into `out` (*out_len bytes of room, the
// decompressed size stored back, 0 on failure), on this thread's
// decompressor (libdeflate, two to three times zlib's inflate; it checks
// the header and the Adler-32 as zlib does). Z_OK; a damaged stream, one
// that ends early or one followed by further bytes is Z_DATA_ERROR; too
// little room is Z_BUF_ERROR.
int qv_inflate_message(unsigned char* out, unsigned long* out_len, const unsigned char* in, unsigned long in_len);
