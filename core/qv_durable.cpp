#include "core/qv_durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_testctl.h"

namespace {

// The directory that holds `path`: "." for a bare name, "/" at the root.
std::string holder_of(const char* path) {
    std::string p = path;
    size_t slash = p.find_last_of(QV_SEP);
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string(QV_SEP_STR) : p.substr(0, slash);
}

}  // namespace

qv_durable::~qv_durable() { qv_durable_discard(this); }

int qv_durable_open(qv_durable* d, const char* base, qv_temp_fn make_temp) {
    QV_ASSERT(d != nullptr && base != nullptr, "durable");
    qv_durable_discard(d);
    d->fd = (make_temp ? make_temp : qv_mktemp_open)(base, &d->tmp);
    if (d->fd < 0) {
        free(d->tmp);
        d->tmp = nullptr;
        return -1;
    }
    return 0;
}

int qv_durable_write(qv_durable* d, const void* data, size_t len) {
    QV_ASSERT(d != nullptr && d->fd >= 0, "durable");
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(d->fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            QV_LOG_ERRNO(d->tmp);
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int qv_durable_seal(qv_durable* d, int mode) {
    QV_ASSERT(d != nullptr && d->fd >= 0, "durable");
    int err = mode < 0 || fchmod(d->fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    if (err != 0) {
        close(d->fd);
    } else {
        err = qv_durable_seal_fd(d->fd);
    }
    d->fd = -1;
    if (err != 0) {
        errno = err;
        QV_LOG_ERRNO(d->tmp);
        return -1;
    }
    return 0;
}

int qv_durable_install(qv_durable* d, const char* target) {
    QV_ASSERT(d != nullptr && d->tmp != nullptr && d->fd < 0 && target != nullptr, "durable");
    int err = renameat(AT_FDCWD, d->tmp, AT_FDCWD, target) == 0 ? 0 : errno;
    if (err != 0) unlinkat(AT_FDCWD, d->tmp, 0);
    free(d->tmp);
    d->tmp = nullptr;
    if (err != 0) {
        errno = err;
        QV_LOG_ERRNO(target);
        return -1;
    }
    // The target is in place whatever the directory sync says; a failure
    // there is logged.
    qv_sync_dir_of(target);
    return 0;
}

int qv_durable_install_new(qv_durable* d, const char* target) {
    QV_ASSERT(d != nullptr && d->tmp != nullptr && d->fd < 0 && target != nullptr, "durable");
    int rc = 0;
    if (link(d->tmp, target) != 0) {
        rc = errno == EEXIST ? 1 : -1;
        if (rc < 0) QV_LOG_ERRNO(target);
    }
    qv_durable_discard(d);
    if (rc == 0) qv_sync_dir_of(target);
    return rc;
}

int qv_durable_commit(qv_durable* d, const char* target, int mode) {
    if (qv_durable_seal(d, mode) != 0) {
        qv_durable_discard(d);
        return -1;
    }
    return qv_durable_install(d, target);
}

char* qv_durable_keep(qv_durable* d) {
    QV_ASSERT(d != nullptr && d->tmp != nullptr && d->fd < 0, "durable");
    char* name = d->tmp;
    d->tmp = nullptr;
    return name;
}

void qv_durable_discard(qv_durable* d) {
    if (d->fd >= 0) close(d->fd);
    d->fd = -1;
    if (d->tmp != nullptr) {
        int saved = errno;
        unlink(d->tmp);
        errno = saved;
    }
    free(d->tmp);
    d->tmp = nullptr;
}

int qv_durable_write_file(const char* target, const void* data, size_t len, int mode) {
    qv_durable d;
    if (qv_durable_open(&d, target, nullptr) != 0 || qv_durable_write(&d, data, len) != 0) return -1;
    return qv_durable_commit(&d, target, mode);
}

int qv_durable_seal_fd(int fd) {
    int err = fsync(fd) == 0 ? 0 : errno;
    // A close that fails may have lost data written back late.
    if (close(fd) != 0 && err == 0) err = errno;
    return err;
}

namespace {

// Whether the umask takes owner bits away from a new file: read once, as
// the programs set their umask at start-up. Unknown counts as yes.
bool umask_takes_owner_bits() {
    static const bool takes = [] {
        FILE* f = fopen("/proc/self/status", "re");
        if (!f) return true;
        char line[256];
        unsigned mask = 0777;
        while (fgets(line, sizeof line, f))
            if (sscanf(line, "Umask: %o", &mask) == 1) break;
        fclose(f);
        return (mask & 0600) != 0;
    }();
    return takes;
}
}  // namespace

int qv_durable_open_at(int dirfd, const char* leaf, char** tmp) {
    *tmp = nullptr;
    // An unnamed file is installed through its entry in /proc.
    static const bool can_link = access("/proc/self/fd", X_OK) == 0;
    if (can_link && !qv_test_env_get().named_temp_files) {
        int fd = openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The umask may have taken bits away, as for named ones.
            if (!umask_takes_owner_bits() || fchmod(fd, 0600) == 0) return fd;
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        // File systems without unnamed files refuse them in one of these
        // ways; anything else is a real failure.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    }
    return qv_open_tagrot_file_at(dirfd, leaf, tmp);
}

int qv_durable_sync_fd(int fd) { return fsync(fd) == 0 ? 0 : errno; }

int qv_durable_install_fd_at(int dirfd, int fd, char** tmp, const char* leaf, bool likely_new) {
    int err = 0;
    if (likely_new && *tmp == nullptr && qv_link_fd_at(fd, dirfd, leaf) == 0) {
        // The file took its name without replacing anything: a rename
        // would add nothing but two directory changes.
        if (close(fd) == 0) return 0;
        // A close that fails may have lost data written back late: the
        // name made here goes again, and there was nothing before it.
        err = errno;
        unlinkat(dirfd, leaf, 0);
        return err;
    }
    if (*tmp == nullptr && qv_link_tagrot_file_at(dirfd, leaf, fd, tmp) != 0) err = errno ? errno : EIO;
    // A close that fails may have lost data written back late.
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && renameat(dirfd, *tmp, dirfd, leaf) != 0) err = errno;
    if (err != 0 && *tmp != nullptr) unlinkat(dirfd, *tmp, 0);
    free(*tmp);
    *tmp = nullptr;
    return err;
}

void qv_durable_drop_at(int dirfd, int fd, char** tmp) {
    int saved = errno;
    if (fd >= 0) close(fd);
    if (*tmp != nullptr) unlinkat(dirfd, *tmp, 0);
    free(*tmp);
    *tmp = nullptr;
    errno = saved;
}

int qv_durable_sync_dirfd(int dirfd) { return fsync(dirfd) == 0 ? 0 : errno; }

int qv_durable_fs_mark(int dirfd, dev_t* dev) {
    // Opened anew rather than duplicated: a duplicate would share the
    // errors its original has already seen.
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    if (fd >= 0) *dev = st.st_dev;
    return fd;
}

int qv_durable_sync_fs(int mark) { return syncfs(mark) == 0 ? 0 : errno; }

int qv_sync_dir(const char* dir) {
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = fd < 0 ? errno : qv_durable_sync_dirfd(fd);
    if (fd >= 0) close(fd);
    if (err != 0) {
        errno = err;
        QV_LOG_ERRNO(dir);
        return -1;
    }
    return 0;
}

int qv_sync_dir_of(const char* path) { return qv_sync_dir(holder_of(path).c_str()); }
