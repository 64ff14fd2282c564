// Files read through a snapshot: opening, status, ranged reads and copies
// of live paths mapped into a snapshot context. Kept apart from the
// snapshot objects (qv_vss.cpp): their failures name the process's current
// snapshot, which the snapshot-aware access (vsscp) holds on top of them.
#include "core/qv_vss.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/qv_durable.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/vsscp.h"

namespace {

// An empty string stands for failure, whether the path was null or qv_full_path refused it, so
// callers test empty() before using the result.
std::string absolute(const char* path) {
    char buf[4096];
    if (path == nullptr || qv_full_path(path, buf, sizeof buf) != 0) return "";
    return buf;
}

}  // namespace

// Picks one of three routes: a null context reads the live file, a path on no volume of the
// context also falls back to the live file, and otherwise the mapped snapshot path is opened. The
// descriptor belongs to the caller.
int qv_vss_open_file(const char* path, qv_vss_ctx* ctx) {
    if (path == nullptr) return -1;
    std::string abs = absolute(path);
    if (abs.empty()) {
        QV_LOG(QV_LOG_ERROR, "%s Could not get absolute path!\n", path);
        return -1;
    }
    if (ctx == nullptr) {
        int fd = open(abs.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fd = qv_open_read_backup(abs.c_str(), nullptr);
        if (fd < 0 && errno) QV_LOG_ERRNO(path);
        return fd;
    }
    char* mapped = qv_vssMapPath(ctx, abs.c_str());
    int fd;
    if (mapped == nullptr) {
        fd = qv_open_read_backup(abs.c_str(), nullptr);
        if (fd < 0) QV_LOG(QV_LOG_ERROR, "Failed to get VSS file mapings for %s\n", path);
        return fd;
    }
    fd = open(mapped, O_RDONLY | O_CLOEXEC);
    // The second attempt takes the live path, not the mapped one, so what is read may then be
    // newer than the snapshot. The descriptor does not show which of the two was opened.
    if (fd < 0) fd = qv_open_read_backup(abs.c_str(), nullptr);
    if (fd < 0) QV_LOG(QV_LOG_ERROR, "VSS open failed for %s: error %d in %s\n", mapped, errno, qv_snapshot_path());
    free(mapped);
    return fd;
}

// Stricter than qv_vss_open_file: with a context, a path that maps nowhere is an error and the
// live file is not consulted. The path goes to the mapping as given, so it must already be
// absolute.
int qv_vss_stat(const char* path, qv_vss_ctx* ctx, struct stat* st) {
    if (path == nullptr || st == nullptr) return -1;
    if (ctx == nullptr) return stat(path, st);
    char* mapped = qv_vssMapPath(ctx, path);
    if (mapped == nullptr) {
        QV_LOG(QV_LOG_ERROR, "VSS file maping failed for %s, error %d in %s\n", path, errno, qv_snapshot_path());
        return -1;
    }
    int r = stat(mapped, st);
    if (r != 0)
        QV_LOG(QV_LOG_ERROR, "VSS file stat failed for %s, error %d in %s\n", mapped, errno, qv_snapshot_path());
    free(mapped);
    return r;
}

// Returns the bytes read, fewer than asked when the file ends first: offset 90, length 50 in a
// 100-byte file gives 10. It moves the descriptor's own position, so threads sharing one
// descriptor would disturb each other.
int64_t qv_read_file_offset(int fd, int64_t offset, int64_t length, void* buf) {
    if (fd == -1 || buf == nullptr) return -1;
    if (length == 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        QV_LOG(QV_LOG_ERROR, "Couldn't stat the file %d\n", fd);
        return -1;
    }
    // An offset equal to the size is allowed and reads 0 bytes; one past it is an error.
    if (offset < 0 || offset > (int64_t)st.st_size) {
        QV_LOG(QV_LOG_ERROR, "Offset is outside the range 0-%ld\n", (long)st.st_size);
        return -1;
    }
    if (lseek(fd, (off_t)offset, SEEK_SET) < 0) {
        QV_LOG(QV_LOG_ERROR, "Error seeking to the required position\n");
        return -1;
    }
    size_t want = (size_t)(length & 0xFFFFFFFF), done = 0;
    char* p = static_cast<char*>(buf);
    // read may deliver less than asked, so the loop goes on until the request is filled or the
    // file ends. An interrupted call is repeated without losing what was read.
    while (done < want) {
        ssize_t r = read(fd, p + done, want - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            QV_LOG(QV_LOG_ERROR, "Error reading file %d\n", fd);
            return -1;
        }
        if (r == 0) break;
        done += (size_t)r;
    }
    return (int64_t)done;
}

int qv_vss_copy_file(const char* src, const char* dst, qv_vss_ctx* ctx) {
    if (src == nullptr || dst == nullptr) return -1;
    if (strcmp(src, dst) == 0) return 0;
    if (ctx == nullptr) return -1;
    // Opened only to learn whether the source can be read, then closed. The copy below reads the
    // mapped path alone, so a source reachable only through the live fallback passes here and
    // still fails later.
    int probe = qv_vss_open_file(src, ctx);
    if (probe < 0) {
        QV_LOG(QV_LOG_ERROR, "Couldn't open %s\n", src);
        return -1;
    }
    close(probe);
    std::string asrc = absolute(src), adst = absolute(dst);
    if (asrc.empty() || adst.empty()) {
        QV_LOG(QV_LOG_ERROR, "Couldn't get absolute path for %s\n", asrc.empty() ? src : dst);
        return -1;
    }
    CharPtr mapped(qv_vssMapPath(ctx, asrc.c_str()));
    if (!mapped) {
        QV_LOG(QV_LOG_ERROR, "Couldn't get snapshoted source file name\n");
        return -1;
    }
    int in = open(mapped.get(), O_RDONLY | O_CLOEXEC);
    qv_durable d;
    // The destination is started only once the source is open, so a missing source creates nothing
    // there.
    bool ok = in >= 0 && qv_durable_open(&d, adst.c_str(), qv_mktemp_tagrot_open) == 0;
    struct stat st;
    if (ok) ok = fstat(in, &st) == 0;
    std::vector<char> buf(1 << 16);
    while (ok) {
        ssize_t r = read(in, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        ok = qv_durable_write(&d, buf.data(), (size_t)r) == 0;
    }
    if (in >= 0) close(in);
    // The commit comes last, after the source was read to its end without error. Only the
    // permission bits carry over: a source of mode 04755 gives 0755.
    if (ok) ok = qv_durable_commit(&d, adst.c_str(), st.st_mode & 0777) == 0;
    if (!ok) {
        QV_LOG(QV_LOG_ERROR, "Couldn't copy to %s\n", dst);
        return -1;
    }
    QV_LOG(QV_LOG_DEBUG, "File copied %s\n", dst);
    return 0;
}

// Takes the result of a failed open as well: a negative descriptor is ignored.
int qv_vss_close_file(int fd) {
    if (fd >= 0) close(fd);
    return 0;
}
