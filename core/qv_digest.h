// Digests and hexadecimal text. Files and texts are identified across the
// network by lower-case MD5 hex; SHA-1 hex proves the password at login and
// tags delta segments. Used by versions, segment lists, authentication, keys,
// framing and the engine's journal keys. Every text or buffer returned here
// is allocated with malloc and freed by the caller with free().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#define QV_MD5_LEN 16
#define QV_SHA1_LEN 20
// Hex texts: 32 or 40 digits and a terminator. Callers keep one spare byte.
#define QV_MD5_HEX_SIZE 34
#define QV_SHA1_HEX_SIZE 42

// Piece size of file and range digests.
#define QV_DIGEST_READ_SIZE 131072

// MD5 of `len` bytes into `out` (16 bytes); 0 or -1 (logged). Null bytes or
// output are caller defects (assertions "buf", "hash").
int qv_md5_buf(const void* buf, size_t len, unsigned char* out);

// The MD5s of `n` buffers (data[i], len[i] bytes) into out[i], worked out
// side by side where the processor can (qv_digest_lanes.cpp): for many
// small buffers, several times the speed of one digest after the other.
void qv_md5_many(size_t n, const unsigned char* const* data, const uint64_t* len, unsigned char (*out)[QV_MD5_LEN]);

// New 32-digit hex of the MD5 of a string (without its terminator); nullptr
// for nullptr.
char* qv_md5_hex(const char* s);

// The same for bytes; a length of 0 or below means strlen(buf).
char* qv_md5_buf_hex(const void* buf, long len);

// MD5 of data that arrives in pieces (a whole file read while its windows
// are digested elsewhere). qv_md5_new gives nullptr when no context can be
// had (logged); update and final give 0 or -1; final may be called once.
struct qv_md5_ctx;
qv_md5_ctx* qv_md5_new(void);
int qv_md5_update(qv_md5_ctx* ctx, const void* buf, size_t len);
int qv_md5_final(qv_md5_ctx* ctx, unsigned char* out);
void qv_md5_free(qv_md5_ctx* ctx);
// A new context in the state of `ctx` (the bytes so far), which goes on
// unchanged: each continues with bytes of its own. nullptr when none can be
// had (logged).
qv_md5_ctx* qv_md5_dup(const qv_md5_ctx* ctx);
// For std::unique_ptr<qv_md5_ctx, qv_md5_deleter>.
struct qv_md5_deleter {
    void operator()(qv_md5_ctx* ctx) const { qv_md5_free(ctx); }
};

// SHA-1 of `len` bytes into `out` (20 bytes); returns `out`, nullptr for null
// bytes.
unsigned char* qv_sha1(const void* buf, size_t len, unsigned char* out);

// New 40-digit hex of the SHA-1 of bytes.
char* qv_sha1_hex(const void* buf, size_t len);

// New 32-digit hex of the MD5 of a whole file, read through the
// snapshot-aware open; nullptr on failure (logged unless the file is missing).
char* qv_md5_file_hex(const char* path);

// MD5 of [start, end) of a file into `out`; end < 0 means the file's size.
// *fd < 0: the file is opened and closed here (and *fd set back to -1);
// otherwise the caller's descriptor is used and stays open. On failure `out`
// is left unchanged. 0 or -1.
int qv_md5_file_range(const char* path, int* fd, int64_t start, int64_t end, unsigned char* out);

// Digest to hex into `hex` of `hexlen` bytes (more than 32, resp. 40); the
// buffer is cleared first.
void qv_md5_to_hex(const unsigned char* digest, char* hex, size_t hexlen);
void qv_sha1_to_hex(const unsigned char* digest, char* hex, size_t hexlen);

// New text of two lower-case digits per byte; a length of 0 or below means
// strlen(buf); nullptr for nullptr or when memory runs out.
char* qv_bin_to_hex(const void* buf, long len);

// New byte array from hex digits (either case) and its count in *outlen.
// len <= 0 means strlen(hex). An odd number of digits or a non-hex character
// is logged and gives nullptr with *outlen 0: the text may come from a file
// or a peer.
unsigned char* qv_hex_to_bin(const char* hex, long len, long* outlen);

// Logs "<label> <hex>" at `category` when that category is on.
void qv_log_hex(int category, const char* label, const void* buf, long len);

// Logs a banner, then prints 16 bytes a line to standard output.
void qv_hex_dump(const char* label, const void* buf, int count);

// Each byte as "%X" to `out`, then a newline to standard output.
void qv_print_hex(FILE* out, const void* buf, int len);

// New "insert into "<table>" values('v1','v2',...)" with the table quoted as
// an identifier and every value quoted as a literal. nullptr (logged) for
// null values or table.
char* qv_make_insert(int count, const char* const* values, const char* table);
