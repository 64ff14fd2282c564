/*
 * Cuts a file or buffer range into segments with SHA-1 digests, compares two such lists, and
 * copies matching bytes between files. The build functions fill a list. The diff then splits the
 * sender's segments into those to fetch and those the receiver already holds, coalescing joins
 * neighbours, and the local copy moves the held ones into place. A list owns its name and its
 * segment array, and both coalescing and copying take the array away from their input. A list must
 * be initialised before its first append or build, because those trust its pointers and room.
 */
#include "core/qv_flist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/qv_digest.h"
#include "core/qv_fhandle.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/vsscp.h"

namespace {

// Bytes read in one go while hashing: many segments per system call.
constexpr uint64_t kBuildBlock = 1 << 20;
// Piece size of the local copy.
constexpr uint64_t kCopyPiece = 0x80000;

// Ensures room for `need` segments by doubling from at least 16, so appends rarely reallocate:
// room 16 and need 100 gives 32, 64, 128. Near INT32_MAX doubling would overflow, so the room
// becomes exactly `need`.
bool grow(qv_flist* list, int32_t need) {
    if (need <= list->room) return true;
    int32_t room = list->room > 0 ? list->room : 16;
    while (room < need) room = room > INT32_MAX / 2 ? need : room * 2;
    auto* segs = static_cast<qv_chunkinfo*>(realloc(list->segs, sizeof(qv_chunkinfo) * room));
    // A failed realloc leaves the old array valid, so array and room are replaced only after
    // success and the list stays usable.
    if (segs == nullptr) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return false;
    }
    list->segs = segs;
    list->room = room;
    return true;
}

// An output list: freed when it was in use, then made empty.
void reset_output(qv_flist* list) {
    // The signature tells a list in use from one not yet set up, whose pointers must not be freed.
    // Freeing keeps the signature, so a freed list can come through here again.
    if (list->signature == QV_LLIST_SIGNATURE) qv_flist_free(list);
    qv_flist_init(list);
}

// Hands the segments of `in` to the caller and leaves `in` empty.
void take_segments(qv_flist* in, qv_chunkinfo** segs, int32_t* count) {
    *segs = in->segs;
    *count = in->count;
    // Clearing pointer, count and room together keeps a later append or free on the emptied list
    // from touching the array that now belongs to the caller.
    in->segs = nullptr;
    in->count = 0;
    in->room = 0;
}

// Joins neighbours in list order, without sorting. With both offsets, 0+4096 to 8192 and 4096+4096
// to 12288 become 0+8192 to 8192; had the second gone to 20480, they would stay apart. `in` ends
// up without segments unless it is also `out`. Returns the number of segments left.
int coalesce(qv_flist* in, qv_flist* out, bool both_offsets) {
    QV_ASSERT(in != nullptr, "inhash");
    QV_ASSERT(out != nullptr, "outhash");
    qv_chunkinfo* segs = nullptr;
    int32_t n = 0;
    take_segments(in, &segs, &n);
    int32_t fid = in->fid;
    uint64_t start = in->start_offset, end = in->end_offset;
    // With the same list on both sides a reset would drop its name and segment size, so only a
    // distinct output is reset.
    if (out != in) reset_output(out);
    out->fid = fid;
    out->start_offset = start;
    out->end_offset = end;
    // Merging only ever shrinks the array, so it is done in place and the
    // array moves to the output.
    int32_t kept = 0;
    for (int32_t i = 0; i < n; i++) {
        if (kept > 0) {
            qv_chunkinfo& cur = segs[kept - 1];
            const qv_chunkinfo& next = segs[i];
            bool joins = cur.offset + cur.len == next.offset &&
                         (!both_offsets || cur.local_offset + cur.len == next.local_offset);
            if (joins) {
                // Only the length grows: the digest remains that of the first piece and no longer
                // describes the joined run.
                cur.len += next.len;
                continue;
            }
        }
        segs[kept++] = segs[i];
    }
    free(out->segs);
    out->segs = segs;
    out->count = kept;
    // The array was not shrunk, so its capacity is still the input's count, however few segments
    // remain.
    out->room = n;
    return kept;
}

// Moves bytes between two files at given offsets. The kernel copies
// them without a trip through user space where the file systems allow it;
// where they do not, the bytes go through a buffer of one piece.
class Copier {
  public:
    // Borrows both descriptors and does not close them, so they must stay open as long as the
    // copier is used.
    Copier(int in, int out) : in_(in), out_(out) {}

    // Copies up to `len` bytes; the count copied, or -1 (logged).
    long copy(uint64_t from, uint64_t to, long len) {
        // `len` must be above 0, since a kernel result of 0 is taken as the end of the file, and
        // at most kCopyPiece, the size of the fallback buffer. The kernel path may copy less than
        // asked, so the caller has to loop.
        if (in_kernel_) {
            loff_t src = static_cast<loff_t>(from), dst = static_cast<loff_t>(to);
            // Passing explicit offsets leaves the file positions of both descriptors where they
            // were.
            ssize_t got = copy_file_range(in_, &src, out_, &dst, static_cast<size_t>(len), 0);
            if (got > 0) return static_cast<long>(got);
            if (got == 0) {
                QV_LOG(QV_LOG_ERROR, "Short read: got only %ld instead of %ld from ofs %lld\n", 0L, len,
                       static_cast<long long>(from));
                return -1;
            }
            // Kernels and file systems that cannot copy between these two
            // files say so at once, before any byte moved.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
                QV_LOG(QV_LOG_ERROR, "Write failed of %ld at ofs %lld\n", len, static_cast<long long>(to));
                QV_LOG_ERRNO("copy_file_range");
                return -1;
            }
            // The switch is permanent for this copier, so later pieces skip the system call that
            // would fail again. The current piece goes on below through the buffer.
            in_kernel_ = false;
        }
        if (!buf_) {
            buf_.reset(new (std::nothrow) unsigned char[kCopyPiece]);
            if (!buf_) {
                QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
                return -1;
            }
        }
        unsigned char* p = buf_.get();
        int eof = 0;
        long got = qv_read_at(&p, static_cast<int64_t>(from), len, in_, &eof);
        if (got != len) {
            QV_LOG(QV_LOG_ERROR, "Short read: got only %ld instead of %ld from ofs %lld\n", got, len,
                   static_cast<long long>(from));
            return -1;
        }
        if (qv_write_at(p, static_cast<int64_t>(to), len, out_) != len) {
            QV_LOG(QV_LOG_ERROR, "Write failed of %ld at ofs %lld\n", len, static_cast<long long>(to));
            return -1;
        }
        return len;
    }

  private:
    int in_, out_;
    bool in_kernel_ = true;
    std::unique_ptr<unsigned char[]> buf_;
};

// Backward lists end on the range's end: only their first segment is short.
uint64_t first_segment(int direction, uint64_t total, uint64_t seg) {
    // For 10000 bytes in segments of 4096, backward gives 1808, 4096, 4096, while forward starts
    // with 4096 and leaves the 1808 for the end.
    return direction == QV_BACKWARD && total % seg != 0 ? total % seg : seg;
}

}  // namespace

// Overwrites every field without freeing, so a list that still owns memory must be freed first or
// its name and segments leak.
qv_flist* qv_flist_init(qv_flist* list) {
    QV_ASSERT(list != nullptr, "flist");
    *list = qv_flist{};
    list->signature = QV_LLIST_SIGNATURE;
    return list;
}

// Frees what the list owns, not the list itself. Nulling the pointers makes a second call
// harmless.
void qv_flist_free(qv_flist* list) {
    if (list == nullptr) return;
    free(list->name);
    list->name = nullptr;
    free(list->segs);
    list->segs = nullptr;
    list->count = 0;
    list->room = 0;
}

// Copies `*seg` into the list. `seg` must not point into the same list, because growing may move
// the array. On -1 the list is unchanged.
int qv_flist_append(qv_flist* list, const qv_chunkinfo* seg) {
    if (list->count == INT32_MAX || !grow(list, list->count + 1)) return -1;
    list->segs[list->count++] = *seg;
    return 0;
}

int qv_flist_check_params(int64_t seg_size, uint64_t start, uint64_t end) {
    if (seg_size < QV_FLIST_MIN_SEG || static_cast<uint64_t>(seg_size) > QV_FLIST_WINDOW) {
        QV_LOG(QV_LOG_ERROR, "Segment size %lld is outside %d..%llu\n", static_cast<long long>(seg_size),
               QV_FLIST_MIN_SEG, static_cast<unsigned long long>(QV_FLIST_WINDOW));
        return -1;
    }
    // The order check comes first because the unsigned subtraction would wrap with start above
    // end. An empty range, start equal to end, passes.
    if (start > end || end - start > QV_FLIST_WINDOW) {
        QV_LOG(QV_LOG_ERROR, "Range %llu-%llu is not a window\n", static_cast<unsigned long long>(start),
               static_cast<unsigned long long>(end));
        return -1;
    }
    return 0;
}

int qv_flist_within(const qv_flist* list, uint64_t start, uint64_t end) {
    for (int32_t i = 0; i < list->count; i++) {
        const qv_chunkinfo& s = list->segs[i];
        // Compares the length with the space left rather than adding offset and length, which
        // could overflow. Testing the offset against `end` first keeps that subtraction from
        // wrapping. In 1000-2000, 1900+200 fails because 200 exceeds the 100 left.
        if (s.len == 0 || s.offset < start || s.offset > end || s.len > end - s.offset) {
            QV_LOG(QV_LOG_ERROR, "Segment %d (%llu+%llu) lies outside %llu-%llu\n", i,
                   static_cast<unsigned long long>(s.offset), static_cast<unsigned long long>(s.len),
                   static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
            return -1;
        }
    }
    return 0;
}

// Hashes the range as far as the file reaches, replacing earlier segments but reusing their array.
// Unlike the buffer variant it accepts ranges wider than QV_FLIST_WINDOW, which whole files need.
// After a failed read or hash the list holds the segments finished so far.
int qv_flist_build_fd(int fd, int direction, int64_t seg_size, uint64_t start, uint64_t end, qv_flist* list) {
    QV_ASSERT(direction == QV_FORWARD || direction == QV_BACKWARD,
              "direction == QV_FORWARD || direction == QV_BACKWARD");
    QV_ASSERT(fd > 0, "infd > 0");
    QV_ASSERT(list != nullptr, "outflist != NULL");
    list->count = 0;
    if (seg_size < QV_FLIST_MIN_SEG || static_cast<uint64_t>(seg_size) > QV_FLIST_WINDOW || start > end) {
        QV_LOG(QV_LOG_ERROR, "Segment size %lld or range %llu-%llu refused\n", static_cast<long long>(seg_size),
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        QV_LOG_ERRNO("stat");
        return -1;
    }
    // An empty file succeeds with no segments, and the list's range and segment size keep their
    // earlier values.
    if (st.st_size == 0) return 0;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // For a 300-byte file the range 500-900 becomes 300-300, which yields zero segments and
    // success.
    if (end > size) end = size;
    if (start > end) start = end;  // a range past the end holds nothing
    const uint64_t seg = static_cast<uint64_t>(seg_size);
    const uint64_t total = end - start;
    // Rounds up so that a short segment counts: 10000 bytes at 4096 give 14095 / 4096 = 3. The
    // array is sized from this once, which is why the loop below stores segments without checking
    // room.
    const uint64_t expect = (total + seg - 1) / seg;
    if (expect > static_cast<uint64_t>(INT32_MAX)) {
        QV_LOG(QV_LOG_ERROR, "Range %llu-%llu holds too many segments\n", static_cast<unsigned long long>(start),
               static_cast<unsigned long long>(end));
        return -1;
    }
    list->start_offset = start;
    list->end_offset = end;
    list->seg_size = seg;
    if (!grow(list, static_cast<int32_t>(expect))) return -1;

    // The largest multiple of the segment size within kBuildBlock: segments of 300000 give 900000.
    // A segment of kBuildBlock or more gets a block of its own size.
    const uint64_t block = kBuildBlock > seg ? kBuildBlock / seg * seg : seg;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[block]);
    if (!buf) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }
    const uint64_t first = first_segment(direction, total, seg);
    uint64_t offset = start;
    bool first_seg = true;
    std::vector<uint64_t> lens;
    while (offset < end) {
        // Read as many whole segments as fit in one block.
        uint64_t want = 0;
        lens.clear();
        for (uint64_t at = offset; at < end;) {
            // Only the very first segment of the range may have the backward list's short length;
            // later blocks start with full ones.
            uint64_t len = first_seg && lens.empty() ? first : seg;
            if (len > end - at) len = end - at;
            // The first length is taken unconditionally, which guarantees progress, and it fits
            // because no segment is longer than the block.
            if (!lens.empty() && want + len > block) break;
            lens.push_back(len);
            want += len;
            at += len;
        }
        first_seg = false;
        unsigned char* p = buf.get();
        int eof = 0;
        // Cleared so that a short read without an error, such as a file that shrank after fstat,
        // does not log a stale errno.
        errno = 0;
        long got = qv_read_at(&p, static_cast<int64_t>(offset), static_cast<long>(want), fd, &eof);
        if (got != static_cast<long>(want)) {
            if (errno != 0) QV_LOG_ERRNO("segmented file ");
            QV_LOG(QV_LOG_ERROR, "\nError reading the file, %d bytes read out of %d\n", static_cast<int>(got),
                   static_cast<int>(want));
            return -1;
        }
        for (uint64_t len : lens) {
            QV_ASSERT(offset >= start && offset <= end, "offset >= start_offset && offset <= end_offset");
            qv_chunkinfo& c = list->segs[list->count];
            c.offset = offset;
            c.local_offset = 0;
            c.len = len;
            if (qv_sha1(p, len, c.sha1) == nullptr) {
                QV_LOG(QV_LOG_ERROR, "Error getting the hash");
                return -1;
            }
            list->count++;
            p += len;
            offset += len;
        }
    }
    if (static_cast<uint64_t>(list->count) != expect) {
        QV_LOG(QV_LOG_ERROR, "Error: expecting %ld segments got %ld\n", static_cast<long>(expect),
               static_cast<long>(list->count));
        return -1;
    }
    return 0;
}

// `buf` holds the bytes of the range only: its first byte is file offset `start`, and it must be
// end - start bytes long.
int qv_flist_build_buf(const unsigned char* buf, int direction, int64_t seg_size, uint64_t start, uint64_t end,
                       qv_flist* list) {
    QV_ASSERT(direction == QV_FORWARD || direction == QV_BACKWARD,
              "direction == QV_FORWARD || direction == QV_BACKWARD");
    QV_ASSERT(list != nullptr, "outflist != NULL");
    list->count = 0;
    if (qv_flist_check_params(seg_size, start, end) != 0) return -1;
    const uint64_t seg = static_cast<uint64_t>(seg_size);
    const uint64_t total = end - start;
    const uint64_t expect = (total + seg - 1) / seg;
    list->start_offset = start;
    list->end_offset = end;
    list->seg_size = seg;
    if (!grow(list, static_cast<int32_t>(expect))) return -1;
    uint64_t len = first_segment(direction, total, seg);
    // After the first segment the length returns to the full size, and the clamp shortens a
    // forward list's last one.
    for (uint64_t at = start; at < end; at += len, len = seg) {
        if (len > end - at) len = end - at;
        qv_chunkinfo& c = list->segs[list->count];
        c.offset = at;
        c.local_offset = 0;
        c.len = len;
        if (qv_sha1(buf + (at - start), len, c.sha1) == nullptr) {
            QV_LOG(QV_LOG_ERROR, "Error getting the hash");
            return -1;
        }
        list->count++;
    }
    return 0;
}

namespace {

// Checks the arguments, opens the path and takes its status. The list is only tested for null, so
// a failure here leaves it as it was.
int open_for_build(const char* path, const qv_flist* list, Fd* fd, struct stat* st) {
    if (path == nullptr) {
        QV_LOG(QV_LOG_ERROR, "path argument should not be null");
        return -1;
    }
    if (list == nullptr) {
        QV_LOG(QV_LOG_ERROR, "flist argument should not be null");
        return -1;
    }
    fd->fd = qv_open_snap(path);
    if (fd->fd < 0) {
        QV_LOG(QV_LOG_ERROR, "Can not open file : %s\n", path);
        return -1;
    }
    if (fstat(fd->fd, st) != 0) {
        QV_LOG_ERRNO(path);
        return -1;
    }
    return 0;
}

}  // namespace

int qv_flist_build_file(int direction, int64_t seg_size, const char* path, qv_flist* list) {
    Fd fd;
    struct stat st;
    if (open_for_build(path, list, &fd, &st) != 0) return -1;
    free(list->name);
    list->name = strdup(path);
    // The size is read again inside the build and the end clamped to it, so a file that shrinks in
    // between is covered to its new end and one that grows only to the size seen here.
    return qv_flist_build_fd(fd.fd, direction, seg_size, 0, static_cast<uint64_t>(st.st_size), list);
}

int qv_flist_build_range(int direction, int64_t seg_size, const char* path, uint64_t start, uint64_t end,
                         qv_flist* list) {
    if (qv_flist_check_params(seg_size, start, end) != 0) return -1;
    Fd fd;
    struct stat st;
    if (open_for_build(path, list, &fd, &st) != 0) return -1;
    // Done only after the open succeeded, so a path that cannot be opened costs the caller
    // nothing. It also drops any name the list had.
    reset_output(list);
    return qv_flist_build_fd(fd.fd, direction, seg_size, start, end, list);
}

// Compares by index, not by searching, so both lists must be cut with the same size and direction
// to match. With 5 sender and 3 receiver segments, the last two go to `remote`. The outputs must
// be distinct from the inputs, as they are reset first.
int qv_flist_diff(const qv_flist* sender, const qv_flist* receiver, qv_flist* remote, qv_flist* local) {
    if (sender == nullptr) {
        QV_LOG(QV_LOG_ERROR, "sender_chunks arg should not be null");
        return -1;
    }
    if (receiver == nullptr) {
        QV_LOG(QV_LOG_ERROR, "receiver_chunks arg should not be null");
        return -1;
    }
    QV_ASSERT(remote != nullptr, "inremote");
    QV_ASSERT(local != nullptr, "inlocal");
    for (qv_flist* out : {remote, local}) {
        reset_output(out);
        out->fid = sender->fid;
        out->name = sender->name != nullptr ? strdup(sender->name) : nullptr;
        out->start_offset = sender->start_offset;
        out->end_offset = sender->end_offset;
        out->seg_size = sender->seg_size;
    }
    int32_t paired = sender->count < receiver->count ? sender->count : receiver->count;
    for (int32_t i = 0; i < sender->count; i++) {
        const qv_chunkinfo& s = sender->segs[i];
        // Equal digests alone are not enough: the lengths must agree too, or
        // part of the sender's segment would never be fetched.
        if (i < paired && receiver->segs[i].len == s.len && memcmp(receiver->segs[i].sha1, s.sha1, 20) == 0) {
            qv_chunkinfo c = receiver->segs[i];
            // A local entry reads from the receiver's own offset and is written at the sender's,
            // the form qv_flist_copy_local expects.
            c.local_offset = s.offset;
            if (qv_flist_append(local, &c) != 0) return -1;
        } else if (qv_flist_append(remote, &s) != 0) {
            return -1;
        }
    }
    return 0;
}

int qv_flist_coalesce(qv_flist* in, qv_flist* out) { return coalesce(in, out, true); }

// Ignores where the bytes go, so the joined segment's local_offset is right only for its first
// piece.
int qv_flist_coalesce_src(qv_flist* in, qv_flist* out) { return coalesce(in, out, false); }

// Consumes the list: its segments are gone afterwards, on failure too. A negative *infd is opened
// from `path` and left open for the caller, who can pass it to further calls and has to close it.
int qv_flist_copy_local(const char* path, int* infd, qv_flist* list, int outfd) {
    QV_ASSERT(outfd > 0, "outfd > 0");
    QV_ASSERT(infd != nullptr, "infd");
    qv_chunkinfo* segs = nullptr;
    int32_t n = 0;
    take_segments(list, &segs, &n);
    std::unique_ptr<qv_chunkinfo, decltype(&free)> owned(segs, &free);
    if (*infd < 0) {
        *infd = path != nullptr ? qv_open_snap(path) : -1;
        if (*infd < 0) {
            QV_LOG_ERRNO(path != nullptr ? path : "(null)");
            return -1;
        }
    }
    Copier copier(*infd, outfd);
    for (int32_t i = 0; i < n; i++) {
        const qv_chunkinfo& s = segs[i];
        uint64_t done = 0;
        while (done < s.len) {
            // A segment of 1200000 bytes goes as 524288, 524288 and 151424, keeping each request
            // within the copier's buffer.
            long piece = static_cast<long>(s.len - done < kCopyPiece ? s.len - done : kCopyPiece);
            long got = copier.copy(s.offset + done, s.local_offset + done, piece);
            if (got <= 0) return -1;
            // Advances by what was really copied, so a short kernel copy resumes at the right
            // place in both files.
            done += static_cast<uint64_t>(got);
        }
        QV_LOG(QV_LOG_DEBUG, "Local Write of %12lld bytes out of %12lld at offset %12lld\n",
               static_cast<long long>(done), static_cast<long long>(s.len), static_cast<long long>(s.offset));
    }
    return 0;
}
