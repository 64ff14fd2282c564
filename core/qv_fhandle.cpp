/*
 * Reads, writes and copies whole spans of bytes, so that callers need not deal with partial or
 * interrupted system calls. A qv_file is reset by begin_open, opened, and given its stat data by
 * finish_open; qv_file_close then frees the name and buffer it owns. The length-prefixed records
 * are built on qv_write_at and qv_read_exact and use the descriptor's current position. File
 * copies read by offset through qv_read_at, and qv_copy_file adds a durable temporary file, so
 * that the target changes only when the copy is complete.
 */
#include "core/qv_fhandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/qv_compress.h"
#include "core/qv_durable.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_util.h"
#include "core/vsscp.h"

namespace {

// With a setting of 65536, 70000 remaining bytes go as 65536 and then 4464. The setting must be
// positive: a piece of 0 would make qv_read_at take the empty read for the end of the file.
long clip_piece(long remaining) {
    long piece = qv_max_read();
    return remaining < piece ? remaining : piece;
}

// Highest byte first whatever the host's byte order, so 258 becomes 0, 0, 1, 2; qv_fd_read_u32
// puts it together the same way.
void put_u32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Strict unsigned decimal: digits only, no sign, no overflow.
const char* parse_u64(const char* p, unsigned long long* out) {
    while (*p == ' ' || *p == '\t') p++;
    // strtoull itself would skip more white space and accept a sign, turning "-1" into a huge
    // number, so the first character must be a digit.
    if (*p < '0' || *p > '9') return nullptr;
    // strtoull reports overflow only through errno, so an older ERANGE must not be left there.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(p, &end, 10);
    if (errno == ERANGE) return nullptr;
    *out = v;
    // Points just past the digits, which lets the caller parse the next field from there.
    return end;
}

}  // namespace

int qv_max_read(void) { return qv_settings_get().max_read; }

void qv_file_set_signature(qv_file* f) { f->signature = QV_FILE_SIGNATURE; }

int qv_file_check_signature(const qv_file* f) { return f != nullptr && f->signature == QV_FILE_SIGNATURE; }

namespace {

// Leaves fname and st as they are. The buffer pointer is overwritten without a free, so a handle
// must not own a buffer at this point.
void reset_handle(qv_file* f) {
    f->fd = -1;
    f->buffer = nullptr;
    f->piece_len = 0;
    f->pos = 0;
    f->end = 0;
    f->error = 0;
    qv_file_set_signature(f);
}

// Descriptor 0 counts as closed, so a zeroed handle is not mistaken for an open one.
bool is_open(const qv_file* f) { return qv_file_check_signature(f) && f->fd > 0; }

int fill_stat(qv_file* f) {
    if (fstat(f->fd, &f->st) != 0) {
        // Logged before the close, which could change errno.
        QV_LOG_ERRNO(f->fname);
        close(f->fd);
        f->fd = -1;
        return -1;
    }
    return 0;
}

// True when the handle is open already; otherwise it is reset for an open.
bool begin_open(qv_file* f) {
    QV_ASSERT(f != nullptr, "f");
    QV_ASSERT(f->fname != nullptr, "f->fname");
    // An open handle is kept whatever mode it was opened in: asking for read-write on one opened
    // for reading succeeds without reopening it.
    if (is_open(f)) return true;
    reset_handle(f);
    return false;
}

int finish_open(qv_file* f) {
    // The reason is still in errno, so nothing that could change it may come between the open and
    // this call. It is kept in f->error for the caller.
    if (f->fd < 0) {
        f->error = errno;
        QV_LOG(QV_LOG_ERROR, "open(%s): %s\n", f->fname, strerror(f->error));
        return -1;
    }
    return fill_stat(f);
}

}  // namespace

int qv_file_open_rw(qv_file* f) {
    if (begin_open(f)) return 0;
    // A read-only file is made writable for its owner, as clearing the
    // read-only attribute would.
    struct stat st;
    // lstat does not follow a symbolic link, so a link is never a regular file here and its target
    // keeps its mode. A file of mode 0444 becomes 0644; if the chmod fails, the open below shows
    // it.
    if (lstat(f->fname, &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
        chmod(f->fname, (st.st_mode & 07777) | S_IWUSR);
    // Existing content is kept: there is no O_TRUNC, and qv_file_copy_content truncates for
    // itself.
    f->fd = open(f->fname, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (f->fd < 0) {
        int error = 0;
        f->fd = qv_open_backup_rw(f->fname, &error);
        // finish_open takes the reason from errno, so the second opener's own error is put there
        // when it gives one.
        if (f->fd < 0 && error != 0) errno = error;
    }
    return finish_open(f);
}

int qv_file_open_read(qv_file* f) {
    if (begin_open(f)) return 0;
    f->fd = qv_open_snap(f->fname);
    return finish_open(f);
}

void qv_file_close(qv_file* f) {
    // The signature is cleared at the end, so closing twice is logged instead of freeing twice.
    // fname is freed here and must therefore come from the heap; the qv_file itself stays the
    // caller's.
    if (!qv_file_check_signature(f)) {
        QV_LOG(QV_LOG_ERROR, "Trying to destroy an invalid handle\n");
        return;
    }
    if (f->fd > 0) close(f->fd);
    f->fd = -1;
    free(f->buffer);
    f->buffer = nullptr;
    free(f->fname);
    f->fname = nullptr;
    f->signature = 0;
}

// Returns len or -1, never a partial count. An offset of 0 or more uses pwrite and leaves the file
// position alone; a negative one writes at the current position and moves it, as pipes and sockets
// need. If 4 of 10 bytes at offset 100 are written, the next round writes 6 at 104.
long qv_write_at(const void* buf, int64_t offset, long len, int fd) {
    if (len == 0) return 0;
    QV_ASSERT(buf != nullptr, "buf");
    QV_ASSERT(len > 0, "len > 0");
    QV_ASSERT(fd > 0, "outfd > 0");
    const auto* p = static_cast<const unsigned char*>(buf);
    long done = 0;
    while (done < len) {
        long piece = clip_piece(len - done);
        ssize_t n = offset >= 0 ? pwrite(fd, p + done, piece, offset + done) : write(fd, p + done, piece);
        if (n < 0 && errno == EINTR) continue;
        // A part written (a file system filling up) is followed by the
        // rest, whose write then says why it cannot go on.
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so EIO stands in and the loop cannot spin.
            int err = n < 0 ? errno : EIO;
            QV_LOG(QV_LOG_ERROR, "Short write error: %s[%d] nw=%ld maxlen=%ld outfd=%d\n", strerror(err), err,
                   static_cast<long>(n), piece, fd);
            // Logging may have changed errno, and callers log it again.
            errno = err;
            return -1;
        }
        done += n;
    }
    return len;
}

// Returns size or -1; a negative offset reads from the current position. When *buf is null a
// buffer is allocated, and it stays the caller's to free even if the read then fails. A size of 0
// allocates nothing.
long qv_read_at(unsigned char** buf, int64_t offset, long size, int fd, int* eof) {
    QV_ASSERT(buf != nullptr, "buf");
    if (size < 0) {
        QV_LOG(QV_LOG_ERROR, "read of %ld bytes refused\n", size);
        return -1;
    }
    if (size == 0) return 0;
    if (*buf == nullptr) {
        *buf = static_cast<unsigned char*>(calloc(size, 1));
        if (*buf == nullptr) {
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return -1;
        }
    }
    unsigned char* p = *buf;
    long done = 0;
    int short_reads = 0;
    while (done < size) {
        long piece = clip_piece(size - done);
        ssize_t n = offset >= 0 ? pread(fd, p + done, piece, offset + done) : read(fd, p + done, piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            QV_LOG_ERRNO("read:");
            return -1;
        }
        if (n == 0) {
            // The end before size bytes is a failure even if some arrived, and only *eof tells it
            // from an error. It is never set to 0 here, so the caller must do that first.
            if (eof) *eof = 1;
            return -1;
        }
        done += n;
        // Only short reads in a row count: the eleventh gives up, and a full piece starts the
        // count again.
        if (n < piece) {
            // Pipes and sockets deliver what they have; a regular file only
            // ends early at its end, which the next read reports as 0.
            if (++short_reads > 10) {
                QV_LOG(QV_LOG_ERROR, "short read: %ld of %ld bytes after %d short reads\n", done, size, short_reads);
                return -1;
            }
        } else {
            short_reads = 0;
        }
    }
    return size;
}

// Unlike qv_read_at, this tells an end between records from one inside a record. With no byte read
// it returns 0 and sets *eof; with 2 of 4 bytes read it returns -1 and leaves *eof alone.
long qv_read_exact(int fd, void* buf, long size, int* eof) {
    auto* p = static_cast<unsigned char*>(buf);
    long done = 0;
    while (done < size) {
        ssize_t n = read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && done == 0) {
            if (eof) *eof = 1;
            return 0;
        }
        if (n <= 0) {
            if (n < 0)
                QV_LOG_ERRNO("read bytes:");
            else
                QV_LOG(QV_LOG_ERROR, "read bytes: end of file after %ld of %ld bytes\n", done, size);
            return -1;
        }
        done += n;
    }
    return size;
}

int qv_fd_write_u32(int fd, uint32_t value) {
    unsigned char b[4];
    put_u32(b, value);
    return qv_write_at(b, -1, 4, fd) == 4 ? 4 : -1;
}

// Returns the bytes put on the stream, header included: 14 for a record of 10. An empty record is
// the header alone, and buf may then be null. After a failure the stream may end in the middle of
// a record, so nothing more should be written to it.
long qv_fd_write_lenbuf(int fd, const void* buf, uint32_t len) {
    if (qv_fd_write_u32(fd, len) != 4) return -1;
    if (len > 0 && qv_write_at(buf, -1, len, fd) != static_cast<long>(len)) return -1;
    return static_cast<long>(len) + 4;
}

int qv_fd_read_u32(int fd, uint32_t* value, int* eof) {
    unsigned char b[4];
    // An orderly end of the stream also returns -1; the caller recognises it by *eof.
    if (qv_read_exact(fd, b, 4, eof) != 4) return -1;
    *value =
        static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
    return 0;
}

long qv_fd_read_lenbuf(int fd, unsigned char** buf, uint32_t* len, int* eof) {
    *buf = nullptr;
    *len = 0;
    uint32_t n = 0;
    if (qv_fd_read_u32(fd, &n, eof) != 0) return -1;
    // An empty record is a success with *buf still null; 4 is the size of its header.
    if (n == 0) return 4;
    // Checked before the allocation, because the length comes from the stream and could ask for up
    // to 4 GiB.
    if (n > QV_MAX_LENBUF) {
        QV_LOG(QV_LOG_ERROR, "Record length %u is above the limit of %u\n", n, QV_MAX_LENBUF);
        return -1;
    }
    std::unique_ptr<unsigned char, FreeDeleter> data(static_cast<unsigned char*>(malloc(n)));
    if (!data) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    // A header has been read, so an end here is an error. The local flag keeps it out of the
    // caller's *eof, which stands for an end between records.
    int at_end = 0;
    if (qv_read_exact(fd, data.get(), n, &at_end) != static_cast<long>(n)) {
        if (at_end) QV_LOG(QV_LOG_ERROR, "read bytes: end of file before a record of %u bytes\n", n);
        return -1;
    }
    *buf = data.release();
    *len = n;
    return static_cast<long>(n) + 4;
}

// Gives -1 on a pipe or socket, which has no position.
int64_t qv_fd_tell(int fd) { return lseek(fd, 0, SEEK_CUR); }

int qv_fd_rewind(int fd) {
    QV_ASSERT(fd > 0, "fd > 0");
    if (lseek(fd, 0, SEEK_SET) < 0) {
        QV_LOG_ERRNO("lseek:");
        return -1;
    }
    return 0;
}

int64_t qv_read_file(const char* path, unsigned char** buf, int64_t max, int64_t offset) {
    if (path == nullptr || buf == nullptr) return -1;
    struct stat st;
    if (access(path, F_OK) != 0) {
        if (errno != 0) QV_LOG_ERRNO(path);
        return -1;
    }
    if (stat(path, &st) != 0) {
        QV_LOG(QV_LOG_ERROR, "Can not get filestat on %s\n", path);
        return -1;
    }
    int64_t n = st.st_size;
    // A negative max means no limit. The offset is not taken off n: to read from offset 40 of a
    // 100-byte file, max must be 60 or less, or the read runs into the end and fails.
    if (max >= 0 && max < n) n = max;
    // An empty file returns 0 and leaves *buf as it was, possibly null.
    if (n <= 0) return 0;
    if (n > QV_MAX_WHOLE_READ) {
        QV_LOG(QV_LOG_ERROR, "%s: %" PRId64 " bytes are too many to read at once\n", path, n);
        return -1;
    }
    bool allocated = *buf == nullptr;
    if (allocated) {
        *buf = static_cast<unsigned char*>(malloc(n + 2));
        if (*buf == nullptr) {
            QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
            return -1;
        }
    }
    // The two zero bytes after the data let text be used as a C string. A buffer passed in by the
    // caller must therefore have room for n + 2 bytes.
    memset(*buf, 0, n + 2);
    Fd fd;
    fd.fd = qv_open_snap(path);
    long got = -1;
    if (fd.fd < 0) {
        QV_LOG(QV_LOG_ERROR, "Can not open %s \n", path);
    } else {
        int eof = 0;
        got = qv_read_at(buf, offset, static_cast<long>(n), fd.fd, &eof);
    }
    // A buffer the caller brought is never freed here.
    if (got < 0 && allocated) {
        free(*buf);
        *buf = nullptr;
    }
    return got;
}

long qv_read_file_range(const char* path, int* fd, int64_t offset, long count, unsigned char** buf) {
    QV_ASSERT(fd != nullptr, "fd");
    bool opened = false;
    // *fd carries the descriptor from call to call: 0 means none yet, and after a successful read
    // it stays open for the next range. The caller closes it in the end.
    if (*fd <= 0 && path != nullptr) {
        *fd = qv_open_snap(path);
        if (*fd < 0) {
            QV_LOG_ERRNO(path);
            *fd = 0;
            return -1;
        }
        opened = true;
    }
    QV_ASSERT(*fd > 0, "*fd > 0");
    int eof = 0;
    long got = qv_read_at(buf, offset, count, *fd, &eof);
    QV_LOG(QV_LOG_DEBUG, "got %ld from offset %lld req was %lld eof=%ld\n", got, static_cast<long long>(offset),
           static_cast<long long>(count), static_cast<long>(eof));
    // Only a descriptor opened by this call is closed on failure; one passed in stays open.
    if (got < 0 && opened) {
        close(*fd);
        *fd = 0;
    }
    return got;
}

// Fields are size, mtime, mode, uid, gid and attributes, all in decimal. The mask keeps the
// permission bits and drops the file type, so mode 0644 is written as 420.
void qv_stat_to_text(const struct stat* st, char* buf, size_t size, long attributes) {
    if (size == 0) return;
    // The attribute field keeps its historical "%.0lf" look: an integer.
    snprintf(buf, size, "%llu %llu %lu %lu %lu %ld", static_cast<unsigned long long>(st->st_size),
             static_cast<unsigned long long>(st->st_mtime), static_cast<unsigned long>(st->st_mode & 0xFFF),
             static_cast<unsigned long>(st->st_uid), static_cast<unsigned long>(st->st_gid), attributes);
}

int qv_text_to_stat(const char* text, struct stat* st, long* attributes) {
    if (text == nullptr || st == nullptr || attributes == nullptr) return -1;
    unsigned long long v[5];
    const char* p = text;
    // Every check comes before the first store, so text that is refused leaves st and *attributes
    // unchanged.
    for (auto& field : v) {
        p = parse_u64(p, &field);
        if (p == nullptr) return -1;
    }
    // Older writers print the attributes with a fraction; accept both.
    while (*p == ' ' || *p == '\t') p++;
    char* end = nullptr;
    errno = 0;
    double attr = strtod(p, &end);
    // The range takes in both signed and unsigned 32-bit attributes, so -1 and 4294967295 both
    // pass; "32.000000" gives 32.
    if (end == p || errno == ERANGE || attr < -2147483648.0 || attr > 4294967295.0) return -1;
    if (v[0] > static_cast<unsigned long long>(INT64_MAX) || v[3] > UINT32_MAX || v[4] > UINT32_MAX) return -1;
    st->st_size = static_cast<off_t>(v[0]);
    // Times before 1970 travel as their unsigned 64-bit pattern.
    st->st_mtime = static_cast<time_t>(static_cast<int64_t>(v[1]));
    // The text has no file type, so the one already in st is kept; the caller must have set
    // st_mode beforehand.
    st->st_mode = (st->st_mode & S_IFMT) | static_cast<mode_t>(v[2] & 0xFFF);
    st->st_uid = static_cast<uid_t>(v[3]);
    st->st_gid = static_cast<gid_t>(v[4]);
    *attributes = static_cast<long>(attr);
    return 0;
}

// Opens whichever handle is not open yet and leaves both open, also on failure.
int qv_file_copy_content(qv_file* src, qv_file* dst) {
    if (!is_open(src) && qv_file_open_read(src) != 0) return -1;
    if (!is_open(dst) && qv_file_open_rw(dst) != 0) return -1;
    if (ftruncate(dst->fd, 0) != 0) {
        QV_LOG_ERRNO("read:");
        return -1;
    }
    // The size is the one found when src was opened: bytes added since are not copied, and a file
    // that has shrunk fails the copy.
    int64_t size = src->st.st_size;
    long piece = qv_max_read();
    std::unique_ptr<unsigned char, FreeDeleter> buf(static_cast<unsigned char*>(malloc(piece)));
    if (!buf) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    unsigned char* p = buf.get();
    for (int64_t done = 0; done < size;) {
        // For 150000 bytes and a piece of 65536 the rounds take 65536, 65536 and 18928.
        long want = size - done < piece ? static_cast<long>(size - done) : piece;
        int eof = 0;
        if (qv_read_at(&p, done, want, src->fd, &eof) != want) {
            if (eof) {
                QV_LOG(QV_LOG_ERROR, "%s: ended after %lld of %lld bytes while copying\n", src->fname,
                       static_cast<long long>(done), static_cast<long long>(size));
                return -1;
            }
            QV_LOG_ERRNO("read:");
            return -1;
        }
        if (qv_write_at(p, done, want, dst->fd) != want) {
            QV_LOG_ERRNO("write:");
            return -1;
        }
        dst->piece_len = static_cast<uint32_t>(want);
        done += want;
    }
    return 0;
}

int qv_copy_file(const char* src, const char* dest) {
    QV_ASSERT(src != nullptr, "srcfn");
    QV_ASSERT(dest != nullptr, "destfn");
    qv_file in{};
    in.fname = strdup(src);
    if (in.fname == nullptr || qv_file_open_read(&in) != 0) {
        QV_LOG_ERRNO(src);
        free(in.fname);
        return -1;
    }
    // The copy lands beside the target and replaces it in one rename, so a
    // reader never sees a half-written file under the target's name.
    qv_durable d;
    if (qv_durable_open(&d, dest, nullptr) != 0) {
        QV_LOG_ERRNO(dest);
        qv_file_close(&in);
        return -1;
    }
    qv_file out{};
    out.fname = strdup(d.tmp);
    // Gives the handle its signature, without which qv_file_copy_content would open the name
    // again. It also sets fd to -1, so it must come before the descriptor is lent.
    reset_handle(&out);
    out.fd = d.fd;
    int rc = out.fname != nullptr && fstat(out.fd, &out.st) == 0 ? qv_file_copy_content(&in, &out) : -1;
    // qv_file_close would otherwise close the descriptor, which qv_durable_commit still has to
    // sync.
    out.fd = -1;  // the descriptor stays the durable write's
    qv_file_close(&out);
    mode_t mode = in.st.st_mode & 07777;
    qv_file_close(&in);
    // The destructor of d removes the temporary file, and the target is left as it was.
    if (rc != 0) return -1;
    return qv_durable_commit(&d, dest, static_cast<int>(mode));
}

// A negative offset means the current position; both positions move, as the copy uses plain reads
// and writes.
int qv_copy_fd_range(int src_fd, int64_t src_offset, int64_t count, int dst_fd, int64_t dst_offset, int uncompress) {
    if (src_offset >= 0 && lseek(src_fd, src_offset, SEEK_SET) < 0) {
        QV_LOG_ERRNO("lseek:");
        return -1;
    }
    if (dst_offset >= 0 && lseek(dst_fd, dst_offset, SEEK_SET) < 0) {
        QV_LOG_ERRNO("lseek:");
        return -1;
    }
    long piece = qv_max_read();
    std::unique_ptr<unsigned char, FreeDeleter> buf(static_cast<unsigned char*>(malloc(piece)));
    if (!buf) {
        QV_LOG_ERRNO("copy bytes:");
        return -1;
    }
    // A count of 0 or less copies to the end of the source. The count is in source bytes, not in
    // bytes written after unpacking.
    int64_t left = count > 0 ? count : INT64_MAX;
    while (left > 0) {
        long want = left < piece ? static_cast<long>(left) : piece;
        ssize_t n = read(src_fd, buf.get(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            QV_LOG_ERRNO("read:");
            return -1;
        }
        // A source that ends before count bytes is not an error: the result is 0 all the same.
        if (n == 0) break;
        left -= n;
        const unsigned char* data = buf.get();
        unsigned long len = static_cast<unsigned long>(n);
        std::unique_ptr<unsigned char, FreeDeleter> plain;
        if (uncompress) {
            unsigned char* out = nullptr;
            len = 0;
            // Each read is unpacked by itself, so a compressed block must arrive whole in one read
            // and be no longer than qv_max_read().
            if (qv_uncompress(data, static_cast<unsigned long>(n), &out, &len) != 0) return -1;
            plain.reset(out);
            data = out;
        }
        if (len > 0 && qv_write_at(data, -1, static_cast<long>(len), dst_fd) != static_cast<long>(len)) return -1;
    }
    return 0;
}
