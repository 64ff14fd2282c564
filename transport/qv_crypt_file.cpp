// File and tree encryption: a file is encrypted piece by piece, one
// encrypted block per piece of the configured payload size, and written
// through a temporary file beside the output; a tree maps every file under
// a directory into another.
#include "transport/qv_crypt_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/qv_cbuf.h"
#include "core/qv_defs.h"
#include "core/qv_durable.h"
#include "core/qv_fhandle.h"
#include "core/qv_files.h"
#include "core/qv_list.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_strings.h"
#include "core/qv_versions.h"
#include "core/qv_walk.h"
#include "core/vsscp.h"
#include "transport/qv_crypt.h"
#include "transport/qvxcfg.h"

namespace {

// Reads `count` bytes of the input at `offset` into a fresh buffer.
BytePtr read_piece(const char* in, int* fd, int64_t offset, long count) {
    // The result is all or nothing: a read that returns fewer bytes than asked, for instance
    // because the file shrank, frees the buffer and yields a null pointer, which both callers take
    // as failure. The descriptor goes in by pointer because a failed read changes it, and
    // qv_crypt_file looks at it again afterwards.
    unsigned char* buf = nullptr;
    long got = qv_read_file_range(in, fd, offset, count, &buf);
    if (got != count) {
        QV_LOG(QV_LOG_ERROR, "failure: nread=%ld datalen=%ld offset=%lld\n", got, count, (long long)offset);
        free(buf);
        buf = nullptr;
    }
    return BytePtr(buf);
}

// Encrypts the input in pieces of the payload chunk size, one block a piece.
bool encrypt_pieces(const char* in, int* infd, int64_t size, int outfd, const char* out, const char* key,
                    const char* iv) {
    int bs = EVP_CIPHER_get_block_size(qv_crypt_cipher());
    // Rounded up to whole cipher blocks, so only the last piece can need padding. With 16-byte
    // blocks and a payload size of 1000 the piece is (1000 + 15) / 16 * 16 = 1008. A 2500-byte
    // file is then cut into 1008, 1008 and 484 bytes, stored as blocks of 1032, 1032 and 520 bytes
    // including their 24-byte headers.
    int64_t piece = ((int64_t)qv_get_max_payload_sz() + bs - 1) / bs * bs;
    // A small file becomes a single piece of its own size. For an empty file the piece is 0, which
    // is harmless as the loop below is never entered; the output is then empty as well, and
    // decrypt_blocks accepts that.
    if (piece > size) piece = size;
    QV_LOG(QV_LOG_CRYPT, "Using file read block size of %lld\n", (long long)piece);
    for (int64_t off = 0; off < size; off += piece) {
        long n = (long)std::min<int64_t>(piece, size - off);
        auto plain = read_piece(in, infd, off, n);
        if (!plain) return false;
        unsigned char* block = nullptr;
        int blen = 0;
        int rc = qv_crypt_encrypt_block(plain.get(), (int)n, &block, &blen, key, iv);
        // Takes ownership before the result is looked at, so the block allocated by the encryption
        // is freed on the failure path too.
        BytePtr owned(block);
        if (rc != 0 || qv_write_at(block, -1, blen, outfd) != blen) return false;
        QV_LOG(QV_LOG_CRYPT, "Wrote %d/%d bytes to %s\n", blen, blen, out);
    }
    return true;
}

// Decrypts block after block, each found from its own header, so that the
// writer's piece size does not matter and a damaged length is caught before
// anything is read or allocated for it.
bool decrypt_blocks(const char* in, int* infd, int64_t size, int outfd, const char* out, const char* key) {
    // The step is missing from the loop header because it is known only once a block's length has
    // been read. It is at least the 24 header bytes, so the loop always advances, even over a
    // block with no ciphertext.
    for (int64_t off = 0; off < size;) {
        // Blocks must fill the file exactly: 1 to 23 bytes left after the last one fail the whole
        // decryption.
        if (size - off < QV_CRYPT_HEADER_SIZE) {
            QV_LOG(QV_LOG_ERROR, "Fatal error: encrypted file does not have a correct header\n");
            return false;
        }
        auto head = read_piece(in, infd, off, QV_CRYPT_HEADER_SIZE);
        if (!head) return false;
        uint32_t word = 0;
        qv_get_u32(head.get(), head.get() + QV_CRYPT_HEADER_SIZE, &word);
        // Widened to 64 bits so that the full unsigned range of the length can be compared with
        // the signed sizes below.
        int64_t crlen = word;
        // The first bound keeps the ciphertext within the file: with 1000 bytes left it may be at
        // most 976. The second keeps header plus ciphertext within an int, the type in which
        // qv_crypt_decrypt_block takes the size.
        if (crlen > size - off - QV_CRYPT_HEADER_SIZE || crlen > INT_MAX - QV_CRYPT_HEADER_SIZE) {
            QV_LOG(QV_LOG_ERROR, "Fatal error: encrypted file does not have a correct header\n");
            return false;
        }
        long blen = (long)crlen + QV_CRYPT_HEADER_SIZE;
        // Starts at the header again, since qv_crypt_decrypt_block expects the complete block with
        // the pad flag and IV in front of the ciphertext.
        auto block = read_piece(in, infd, off, blen);
        if (!block) return false;
        unsigned char* plain = nullptr;
        int plen = 0;
        int rc = qv_crypt_decrypt_block(block.get(), (int)blen, &plain, &plen, key);
        BytePtr owned(plain);
        if (rc != 0 || qv_write_at(plain, -1, plen, outfd) != plen) return false;
        QV_LOG(QV_LOG_CRYPT, "Wrote %d/%d bytes to %s\n", plen, plen, out);
        off += blen;
    }
    return true;
}

}  // namespace

int qv_crypt_file(int op, const char* in, const char* out, const char* key, const char* iv) {
    QV_ASSERT(in != nullptr, "infile");
    QV_ASSERT(out != nullptr, "outfile");
    QV_ASSERT(key != nullptr, "key");
    QV_ASSERT(iv != nullptr, "iv");
    // The code below tests only for QV_CRYPT and would treat any other value as decryption.
    QV_ASSERT(op == QV_CRYPT || op == QV_DECRYPT, "(op == QV_CRYPT) || (op == QV_DECRYPT)");
    const char* word = op == QV_CRYPT ? "encrypt" : "decrypt";
    struct stat osb;
    // Noted before the output is replaced, because afterwards the path exists in either case; the
    // chmod near the end depends on it.
    bool out_existed = stat(out, &osb) == 0;
    if (out_existed && S_ISDIR(osb.st_mode)) {
        QV_LOG(QV_LOG_ERROR, "%s is a directory, not a file\n", out);
        return -1;
    }
    struct stat isb;
    Fd input;
    if (qv_stat_snap(in, &isb) != 0 || (input.fd = qv_open_snap(in)) < 0) {
        QV_LOG(QV_LOG_ERROR, "Failed to open %s\n", in);
        return -1;
    }
    // This size bounds the whole run: bytes appended to the input later are not processed, and a
    // file that has become shorter makes read_piece fail.
    int64_t size = isb.st_size;

    std::string outdir = out;
    size_t slash = outdir.rfind(QV_SEP);
    // With '/' as separator, "a/b/c.txt" gives "a/b". A bare name and a file directly under the
    // root both give an empty string, and no directory is created for them.
    outdir = slash == std::string::npos ? std::string() : outdir.substr(0, slash);
    if (!outdir.empty() && access(outdir.c_str(), F_OK) != 0) {
        QV_LOG(QV_LOG_CRYPT, "Creating directory %s\n", outdir.c_str());
        qv_mkdirs(outdir.c_str(), 0700, 1);
    }
    QV_LOG(QV_LOG_CRYPT, "Trying to %s file %s to %s\n", word, in, out);

    qv_durable staged;
    if (qv_durable_open(&staged, out, qv_mktemp_tagrot_open) != 0) {
        QV_LOG(QV_LOG_ERROR, "Error opening %s\n", out);
        return -1;
    }
    // Copied so that the messages below do not depend on what sealing and installing do to the
    // staged record.
    const std::string tmp = staged.tmp;
    bool ok = op == QV_CRYPT ? encrypt_pieces(in, &input.fd, size, staged.fd, out, key, iv)
                             : decrypt_blocks(in, &input.fd, size, staged.fd, out, key);
    // A failed ranged read closes the input itself and leaves 0 behind.
    if (input.fd == 0) input.release();
    // The order matters: all pieces are written, then the staged file is sealed, and only then is
    // it installed under the output name. Returning here leaves an earlier output as it was.
    if (!ok || qv_durable_seal(&staged, -1) != 0) {
        QV_LOG(QV_LOG_ERROR, "Error decrypting %s to %s\n", in, tmp.c_str());
        return -1;
    }
    if (qv_durable_install(&staged, out) != 0) {
        QV_LOG(QV_LOG_ERROR, "Could not rename %s to %s\n", tmp.c_str(), out);
        return -1;
    }
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644. A failure is only logged, as the new content is already in place.
    if (out_existed && chmod(out, isb.st_mode & 07777) != 0) QV_LOG_ERRNO(out);
    struct stat nsb;
    if (stat(out, &nsb) == 0)
        QV_LOG(QV_LOG_CRYPT, "%sed  %.0lf bytes from %s to %.0lf bytes in %s\n", word, (double)size, in,
               (double)nsb.st_size, out);
    else
        QV_LOG(QV_LOG_ERROR, "Could not access %sed file %s\n", word, out);
    return 0;
}

int qv_crypt_encrypt_file(const char* in, const char* out, const char* key, const char* iv) {
    return qv_crypt_file(QV_CRYPT, in, out, key, iv);
}

int qv_crypt_decrypt_file(const char* in, const char* out, const char* key, const char* iv) {
    return qv_crypt_file(QV_DECRYPT, in, out, key, iv);
}

namespace {

// The place of an input path in the output tree: ':' becomes '_' and runs
// of separators collapse, so every path lands below the output directory.
std::string map_into(const std::string& outdir, const std::string& path) {
    // For example, "out" and "/data/a:b/c" are joined to "out//data/a:b/c" and come back as
    // "out/data/a_b/c".
    std::string joined = outdir + QV_SEP_STR + path;
    std::string mapped;
    for (size_t i = 0; i < joined.size(); ++i) {
        // The index refers to the joined string, so a ':' in the caller's own output directory is
        // kept.
        char c = i >= outdir.size() && joined[i] == ':' ? '_' : joined[i];
        if (c == QV_SEP && !mapped.empty() && mapped.back() == QV_SEP) continue;
        mapped += c;
    }
    return mapped;
}

}  // namespace

int qv_crypt_dir(int op, const char* strip, const char* indir, const char* outdir, const char* key, const char* iv) {
    QV_ASSERT(indir != nullptr, "indir");
    QV_ASSERT(outdir != nullptr, "outdir");
    QV_ASSERT(key != nullptr, "key");
    QV_ASSERT(iv != nullptr, "iv");
    if (op != QV_CRYPT && op != QV_DECRYPT) {
        QV_LOG(QV_LOG_ERROR, "Unknown operation %d. The only operations supported are QV_CRYPT and QV_DECRYPT\n", op);
        return -1;
    }
    const char* word = op == QV_CRYPT ? "encrypt" : "decrypt";
    struct stat sb;
    if (stat(indir, &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        QV_LOG(QV_LOG_ERROR, "%s is not a directory\n", indir);
        return -1;
    }
    // A missing output directory is accepted here; it is made in the loop, when the input root is
    // met or by the first entry that needs it.
    if (stat(outdir, &sb) == 0 && !S_ISDIR(sb.st_mode)) {
        QV_LOG(QV_LOG_ERROR, "%s is not a directory\n", outdir);
        return -1;
    }
    // Absolute input paths keep ".." out of the mapped output paths.
    CharPtr absin(realpath(indir, nullptr));
    if (!absin) {
        QV_LOG_ERRNO(indir);
        return -1;
    }
    qv_list paths;
    qv_list_init(&paths);
    // The list is complete before any output is written, so files created by this run are not
    // picked up even if the output directory lies inside the input.
    if (qv_tree_collect(absin.get(), &paths, nullptr) != 0) {
        qv_list_clear(&paths, free);
        return -1;
    }
    // Built once for all files and before the first output directory is made, so a failure here
    // leaves the output tree untouched.
    std::unique_ptr<qv_key_iv, decltype(&qv_crypt_keyiv_free)> pair(qv_crypt_keyiv_new(key, iv), &qv_crypt_keyiv_free);
    if (!pair) {
        QV_LOG(QV_LOG_ERROR, "Error creating encryption key\n");
        qv_list_clear(&paths, free);
        return -1;
    }
    std::string stripped_prefix = strip ? strip : "";
    int result = 0;
    double count = 0;
    // Each popped string belongs to this loop and is freed through CharPtr. Files may come before
    // their directories, because qv_crypt_file creates a missing parent itself.
    while (char* item = static_cast<char*>(qv_list_pop(&paths))) {
        CharPtr path(item);
        if (strcmp(path.get(), absin.get()) == 0) {
            qv_mkdirs(outdir, 0700, 1);
            continue;
        }
        std::string rel = path.get();
        // The prefix is matched against the absolute path. Without one, "/data/in/a.txt" goes to
        // "out/data/in/a.txt".
        if (!stripped_prefix.empty()) {
            CharPtr cut(qv_strip_prefix(rel.c_str(), stripped_prefix.c_str(), 1));
            if (!cut) {
                QV_LOG(QV_LOG_ERROR, "Failed to strip %s from %s\n", stripped_prefix.c_str(), rel.c_str());
                continue;
            }
            QV_LOG(QV_LOG_CRYPT, "Striped %s to get %s\n", rel.c_str(), cut.get());
            rel = cut.get();
        }
        std::string target = map_into(outdir, rel);
        struct stat psb;
        // stat follows symbolic links, so a listed link is handled as whatever it points to.
        if (stat(path.get(), &psb) != 0) {
            QV_LOG(QV_LOG_ERROR, "Could not access  %s\n", path.get());
            continue;
        }
        if (S_ISDIR(psb.st_mode)) {
            // Directories are made for their own sake, so that empty ones appear in the output
            // too.
            qv_mkdirs(target.c_str(), 0700, 1);
            continue;
        }
        // Sockets, pipes and devices are passed over and not counted.
        if (!S_ISREG(psb.st_mode)) continue;
        QV_LOG(QV_LOG_CRYPT, "%sing %s to %s\n", word, path.get(), target.c_str());
        // Counts attempts, so the closing message includes files that failed.
        count++;
        int rc = qv_crypt_file(op, path.get(), target.c_str(), pair->key, pair->iv);
        // One failed file does not stop the rest, but the -1 stays and is returned at the end.
        if (rc != 0) result = -1;
        if (rc != 0)
            QV_LOG(QV_LOG_ERROR, "Failed to %s content of %s to %s\n", word, path.get(), target.c_str());
        else
            QV_LOG(QV_LOG_CRYPT, "%sed content of %s to %s\n", word, path.get(), target.c_str());
    }
    QV_LOG(QV_LOG_INFO, "Finished %sing %.0lf files from %s to %s\n", word, count, indir, outdir);
    return result;
}
