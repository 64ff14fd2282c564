/*
 * Computes MD5 and SHA-1 digests with OpenSSL, converts bytes to and from hex, and builds quoted
 * insert statements. One-shot digests all pass through digest_once, which reuses one context per
 * thread, while piecewise and file digests own a context each, so several can be in progress on
 * one thread. The functions that return new hex text share new_hex, and the caller frees the
 * result. In general a null input yields a null result or an assertion, depending on the function,
 * and a failed digest is reported to the caller rather than ending the process.
 */
#include "core/qv_digest.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_fhandle.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/vsscp.h"

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Fetching an algorithm walks the provider tables under a lock; doing it once
// per process keeps small digests (journal keys, segment hashes) cheap. The
// objects live as long as the process.
const EVP_MD* md5_algo() {
    // The fetch runs once, so a null result would stay for the life of the process; digest_once
    // and qv_md5_new test for it.
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md;
}

const EVP_MD* sha1_algo() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

// One reusable context per thread for one-shot digests.
EVP_MD_CTX* thread_ctx() {
    thread_local MdCtx ctx(EVP_MD_CTX_new());
    return ctx.get();
}

int digest_once(const EVP_MD* md, const void* buf, size_t len, unsigned char* out) {
    EVP_MD_CTX* ctx = thread_ctx();
    // A null algorithm has to be refused before the init call, because OpenSSL takes a null type
    // to mean the algorithm the context used last, which on this shared context could be the other
    // digest. Each init also discards whatever an earlier failed digest left behind.
    if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, buf, len) != 1 || EVP_DigestFinal_ex(ctx, out, nullptr) != 1) {
        QV_LOG(QV_LOG_ERROR, "Digest %s failed\n", md ? EVP_MD_get0_name(md) : "(unavailable)");
        return -1;
    }
    return 0;
}

const char kHexDigits[] = "0123456789abcdef";

// Needs 2 * n + 1 bytes at hex. The high half of each byte comes first, so 0xa3 becomes "a3".
void to_hex(const unsigned char* bin, size_t n, char* hex) {
    for (size_t i = 0; i < n; i++) {
        hex[2 * i] = kHexDigits[bin[i] >> 4];
        hex[2 * i + 1] = kHexDigits[bin[i] & 0x0f];
    }
    hex[2 * n] = '\0';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void digest_to_hex(const unsigned char* digest, size_t n, char* hex, size_t hexlen, const char* room) {
    QV_ASSERT(digest != nullptr, "hash");
    QV_ASSERT(hex != nullptr, "hex");
    // Strictly greater, to leave a place for the terminator: an MD5 needs at least 33 bytes. The
    // caller passes the assertion's text in room.
    QV_ASSERT(hexlen > 2 * n, room);
    memset(hex, 0, hexlen);
    to_hex(digest, n, hex);
}

char* new_hex(const unsigned char* bin, size_t n) {
    char* hex = static_cast<char*>(malloc(2 * n + 1));
    if (hex == nullptr) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return nullptr;
    }
    to_hex(bin, n, hex);
    return hex;
}

// When len is 0 or negative the buffer must end in a null byte, since its length is then measured
// with strlen.
size_t text_len(const void* buf, long len) {
    return len > 0 ? static_cast<size_t>(len) : strlen(static_cast<const char*>(buf));
}

}  // namespace

int qv_md5_buf(const void* buf, size_t len, unsigned char* out) {
    QV_ASSERT(out != nullptr, "hash");
    QV_ASSERT(buf != nullptr, "buf");
    return digest_once(md5_algo(), buf, len, out);
}

char* qv_md5_buf_hex(const void* buf, long len) {
    if (buf == nullptr) return nullptr;
    unsigned char md[QV_MD5_LEN];
    if (digest_once(md5_algo(), buf, text_len(buf, len), md) != 0) return nullptr;
    return new_hex(md, sizeof md);
}

char* qv_md5_hex(const char* s) {
    if (s == nullptr) return nullptr;
    unsigned char md[QV_MD5_LEN];
    if (digest_once(md5_algo(), s, strlen(s), md) != 0) return nullptr;
    return new_hex(md, sizeof md);
}

struct qv_md5_ctx {
    MdCtx ctx;
};

qv_md5_ctx* qv_md5_new(void) {
    std::unique_ptr<qv_md5_ctx> c(new (std::nothrow) qv_md5_ctx);
    if (c) c->ctx.reset(EVP_MD_CTX_new());
    // The order matters: c is tested before its context is touched. On any failure the unique_ptr
    // frees what was built; only success releases it to the caller.
    if (!c || !c->ctx || md5_algo() == nullptr || EVP_DigestInit_ex2(c->ctx.get(), md5_algo(), nullptr) != 1) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return nullptr;
    }
    return c.release();
}

int qv_md5_update(qv_md5_ctx* ctx, const void* buf, size_t len) {
    QV_ASSERT(ctx != nullptr, "md5 context");
    return EVP_DigestUpdate(ctx->ctx.get(), buf, len) == 1 ? 0 : -1;
}

int qv_md5_final(qv_md5_ctx* ctx, unsigned char* out) {
    QV_ASSERT(ctx != nullptr && out != nullptr, "md5 context");
    return EVP_DigestFinal_ex(ctx->ctx.get(), out, nullptr) == 1 ? 0 : -1;
}

void qv_md5_free(qv_md5_ctx* ctx) { delete ctx; }

qv_md5_ctx* qv_md5_dup(const qv_md5_ctx* ctx) {
    QV_ASSERT(ctx != nullptr, "md5 context");
    std::unique_ptr<qv_md5_ctx> c(new (std::nothrow) qv_md5_ctx);
    if (c) c->ctx.reset(EVP_MD_CTX_new());
    // The copy carries the algorithm and the running state, so the new context needs no init.
    // After "ab", feeding "c" to one and "d" to the other gives the digests of "abc" and "abd".
    if (!c || !c->ctx || EVP_MD_CTX_copy_ex(c->ctx.get(), ctx->ctx.get()) != 1) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return nullptr;
    }
    return c.release();
}

unsigned char* qv_sha1(const void* buf, size_t len, unsigned char* out) {
    // Null arguments are an ordinary failure here, whereas qv_md5_buf asserts on them.
    if (buf == nullptr || out == nullptr) return nullptr;
    return digest_once(sha1_algo(), buf, len, out) == 0 ? out : nullptr;
}

char* qv_sha1_hex(const void* buf, size_t len) {
    unsigned char md[QV_SHA1_LEN];
    if (qv_sha1(buf, len, md) == nullptr) return nullptr;
    return new_hex(md, sizeof md);
}

int qv_md5_file_range(const char* path, int* fd, int64_t start, int64_t end, unsigned char* out) {
    QV_ASSERT(path != nullptr, "fname");
    QV_ASSERT(out != nullptr, "hash");
    QV_ASSERT(fd != nullptr, "fd");
    struct stat st;
    if (qv_stat_snap(path, &st) != 0) {
        QV_LOG_ERRNO(path);
        return -1;
    }
    // A negative end is resolved first so that the checks below see real offsets and leave 0 <=
    // start <= end <= size. For a file of 100 bytes, 0 to -1 covers everything, 100 to -1 gives
    // the digest of no bytes, and 101 to -1 is refused.
    if (end < 0) end = st.st_size;
    if (end > st.st_size) {
        QV_LOG(QV_LOG_ERROR, "%s: trying to go over EOF\n", path);
        return -1;
    }
    if (start < 0 || start > end) {
        QV_LOG(QV_LOG_ERROR, "%s: bad range %lld-%lld\n", path, static_cast<long long>(start),
               static_cast<long long>(end));
        return -1;
    }
    // Remembered now because *fd is about to change; it decides at the end whether the descriptor
    // is closed here.
    bool opened = *fd < 0;
    if (opened) {
        *fd = qv_open_snap(path);
        void* handle = nullptr;
        if (*fd < 0) *fd = qv_open_read_backup(path, &handle);
        if (*fd < 0) {
            QV_LOG_ERRNO(path);
            *fd = -1;
            return -1;
        }
    }
    MdCtx ctx(EVP_MD_CTX_new());
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[QV_DIGEST_READ_SIZE]);
    // From here on failures are carried in rc instead of returning at once, so that a descriptor
    // opened above still gets closed.
    int rc = ctx && buf && EVP_DigestInit_ex2(ctx.get(), md5_algo(), nullptr) == 1 ? 0 : -1;
    if (rc != 0) QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
    unsigned char* p = buf.get();
    for (int64_t at = start; rc == 0 && at < end;) {
        // A range of 300000 bytes is read as 131072, 131072 and 37856.
        long piece = end - at < QV_DIGEST_READ_SIZE ? static_cast<long>(end - at) : QV_DIGEST_READ_SIZE;
        int eof = 0;
        // Only a full piece counts; a short read fails the whole digest.
        if (qv_read_at(&p, at, piece, *fd, &eof) != piece) {
            if (eof) QV_LOG(QV_LOG_ERROR, "%s: Error trying to go over EOF\n", path);
            rc = -1;
        } else if (EVP_DigestUpdate(ctx.get(), p, piece) != 1) {
            rc = -1;
        }
        at += piece;
    }
    // The result is finished in a local array and copied only on success, which keeps the caller's
    // buffer untouched after a failure.
    unsigned char md[QV_MD5_LEN];
    if (rc == 0 && EVP_DigestFinal_ex(ctx.get(), md, nullptr) != 1) rc = -1;
    if (rc == 0) memcpy(out, md, sizeof md);
    if (opened) {
        close(*fd);
        *fd = -1;
    }
    return rc;
}

char* qv_md5_file_hex(const char* path) {
    if (path == nullptr) return nullptr;
    struct stat st;
    // Checked here first so that a missing file returns quietly; qv_md5_file_range would log it.
    if (qv_stat_snap(path, &st) != 0) {
        if (errno != ENOENT) QV_LOG_ERRNO(path);
        return nullptr;
    }
    int fd = -1;
    unsigned char md[QV_MD5_LEN];
    if (qv_md5_file_range(path, &fd, 0, -1, md) != 0) return nullptr;
    return new_hex(md, sizeof md);
}

void qv_md5_to_hex(const unsigned char* digest, char* hex, size_t hexlen) {
    digest_to_hex(digest, QV_MD5_LEN, hex, hexlen, "hexlen > 2*MD5_DIGEST_LENGTH");
}

void qv_sha1_to_hex(const unsigned char* digest, char* hex, size_t hexlen) {
    digest_to_hex(digest, QV_SHA1_LEN, hex, hexlen, "hexlen > 2*SHA_DIGEST_LENGTH");
}

char* qv_bin_to_hex(const void* buf, long len) {
    if (buf == nullptr) return nullptr;
    return new_hex(static_cast<const unsigned char*>(buf), text_len(buf, len));
}

unsigned char* qv_hex_to_bin(const char* hex, long len, long* outlen) {
    QV_ASSERT(outlen != nullptr, "outlen");
    *outlen = 0;
    if (hex == nullptr) return nullptr;
    // A positive len bounds the scan, so the text then needs no terminator, but an earlier null
    // byte still ends it.
    size_t n = strnlen(hex, len > 0 ? static_cast<size_t>(len) : SIZE_MAX);
    if (n % 2 != 0) {
        QV_LOG(QV_LOG_ERROR, "Hex text of odd length %zu\n", n);
        return nullptr;
    }
    // One spare byte so that an empty result is still a valid allocation.
    auto* bin = static_cast<unsigned char*>(malloc(n / 2 + 1));
    if (bin == nullptr) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return nullptr;
    }
    // The even length checked above keeps i + 1 in range. "7fA0" becomes 0x7f and 0xa0; a bad
    // digit drops the partial result, and *outlen is still 0.
    for (size_t i = 0; i < n; i += 2) {
        int hi = hex_value(hex[i]);
        int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            QV_LOG(QV_LOG_ERROR, "Not a hex digit at position %zu\n", hi < 0 ? i : i + 1);
            free(bin);
            return nullptr;
        }
        bin[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
    }
    *outlen = static_cast<long>(n / 2);
    return bin;
}

void qv_log_hex(int category, const char* label, const void* buf, long len) {
    // Testing the category first avoids building hex text that would not be logged.
    if (buf == nullptr || !qv_log_category_on(category)) return;
    char* hex = qv_bin_to_hex(buf, len);
    if (hex == nullptr) {
        QV_LOG(category, "%s is null\n", label);
        return;
    }
    QV_LOG(category, "%s %s\n", label, hex);
    free(hex);
}

void qv_hex_dump(const char* label, const void* buf, int count) {
    QV_LOG(QV_LOG_INFO, "________ HEX DUMP FOR %s ( %d bytes)_________\n", label, count);
    const auto* p = static_cast<const unsigned char*>(buf);
    for (int i = 0; p != nullptr && i < count; i++) {
        printf("%02x ", p[i]);
        // A row ends after 16 bytes or at the last byte: 20 bytes print as rows of 16 and 4, and
        // 16 bytes as a single row.
        if ((i + 1) % 16 == 0 || i + 1 == count) printf(" |\n");
    }
    fflush(stdout);
}

void qv_print_hex(FILE* out, const void* buf, int len) {
    const auto* p = static_cast<const unsigned char*>(buf);
    // Digits are not padded, so the bytes 0x0a 0x1f print as "A1F".
    for (int i = 0; p != nullptr && i < len; i++) fprintf(out, "%X", p[i]);
    printf("\n");
}

namespace {

// A quote character inside the text is doubled, as SQL expects: O'Brien in single quotes becomes
// 'O''Brien'.
void append_quoted(std::string& sql, const char* text, char quote) {
    sql += quote;
    for (const char* p = text; *p; p++) {
        if (*p == quote) sql += quote;
        sql += *p;
    }
    sql += quote;
}

}  // namespace

char* qv_make_insert(int count, const char* const* values, const char* table) {
    bool ok = values != nullptr && table != nullptr && count >= 0;
    // Stops at the first null value; the array itself was tested above, before it is read.
    for (int i = 0; ok && i < count; i++) ok = values[i] != nullptr;
    if (!ok) {
        QV_LOG(QV_LOG_ERROR, "Invalid usage of qv_make_insert\n");
        return nullptr;
    }
    // The table name is quoted as an identifier so that no name can end the
    // statement early or add another one.
    std::string sql = "insert into ";
    append_quoted(sql, table, '"');
    sql += " values(";
    for (int i = 0; i < count; i++) {
        if (i > 0) sql += ',';
        // Values are written as text literals, numbers included: table t with 1 and it's gives
        // insert into "t" values('1','it''s').
        append_quoted(sql, values[i], '\'');
    }
    sql += ')';
    char* text = strdup(sql.c_str());
    if (text == nullptr) QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
    return text;
}
