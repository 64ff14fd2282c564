#include "core/qv_versions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_fhandle.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"

namespace {

enum class Kind { Skip, Version, Failed };

// The common start: regular files are versioned, anything else is left
// alone; the copying callers also leave empty files alone.
Kind classify(const char* path, const struct stat* given, bool skip_empty, struct stat* st) {
    if (given != nullptr) {
        *st = *given;
    } else if (stat(path, st) != 0) {
        if (errno != 0) QV_LOG_ERRNO(path);
        return Kind::Failed;
    }
    if (!S_ISREG(st->st_mode)) return Kind::Skip;
    if (skip_empty && st->st_size == 0) return Kind::Skip;
    return Kind::Version;
}

bool format_name(char* name, size_t size, const char* fmt, const char* path, const char* md5, int slot) {
    int n = md5 != nullptr ? snprintf(name, size, fmt, path, md5) : snprintf(name, size, fmt, path, slot);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        QV_LOG(QV_LOG_ERROR, "%s: name buffer of %zu bytes is too small for its version name\n", path, size);
        return false;
    }
    return true;
}

bool older(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Finds the slot to use: the first free one, else the one whose file is
// oldest. `name` receives its name. -1 when no slot could be chosen.
int choose_slot(const char* path, char* name, size_t size, int maxv) {
    int oldest = -1;
    struct timespec oldest_time {};
    for (int slot = 0; slot < maxv; slot++) {
        if (!format_name(name, size, QV_VERSION_FMT, path, nullptr, slot)) return -1;
        struct stat st;
        if (stat(name, &st) != 0) {
            if (errno == ENOENT) return slot;
            continue;
        }
        if (oldest < 0 || older(st.st_mtim, oldest_time)) {
            oldest = slot;
            oldest_time = st.st_mtim;
        }
    }
    if (oldest < 0) return -1;
    return format_name(name, size, QV_VERSION_FMT, path, nullptr, oldest) ? oldest : -1;
}

bool exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// The directory that holds `path`, for the mode retry.
std::string parent_of(const char* path) {
    char* dir = qv_dirname(path);
    std::string d = dir != nullptr ? dir : ".";
    free(dir);
    return d.empty() ? std::string(QV_SEP_STR) : d;
}

// Makes a directory of ours writable and searchable for its owner for the
// length of one move, then puts its mode back.
class DirWriteAccess {
  public:
    explicit DirWriteAccess(const std::string& dir) : dir_(dir) {
        struct stat st;
        if (stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return;
        mode_t want = (st.st_mode & 07777) | S_IRWXU;
        if (want == (st.st_mode & 07777) || chmod(dir_.c_str(), want) != 0) return;
        mode_ = st.st_mode & 07777;
        changed_ = true;
    }
    ~DirWriteAccess() {
        if (changed_ && chmod(dir_.c_str(), mode_) != 0) QV_LOG_ERRNO(dir_.c_str());
    }
    bool changed() const { return changed_; }

  private:
    std::string dir_;
    mode_t mode_ = 0;
    bool changed_ = false;
};

// A move across file systems: the data reach the target's directory as a
// synced temporary file that is renamed into place, so the target is
// replaced whole or not at all; the source goes last.
int move_across(const char* src, const char* dst) {
    struct stat st;
    if (lstat(src, &st) != 0) {
        QV_LOG_ERRNO(src);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        QV_LOG(QV_LOG_ERROR, "%s: only regular files are moved across file systems\n", src);
        return -1;
    }
    if (qv_copy_file(src, dst) != 0) return -1;
    // Owner (when allowed) and times follow the file, as a rename keeps them;
    // the copy has synced the directory of its new name already.
    if (lchown(dst, st.st_uid, st.st_gid) != 0 && errno != EPERM) QV_LOG_ERRNO(dst);
    chmod(dst, st.st_mode & 07777);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (utimensat(AT_FDCWD, dst, times, 0) != 0) QV_LOG_ERRNO(dst);
    if (unlink(src) != 0) {
        QV_LOG_ERRNO(src);
        return -1;
    }
    return 0;
}

}  // namespace

int qv_archive_copy(const char* path, char* name, size_t size, char** md5) {
    QV_ASSERT(path != nullptr, "fn");
    QV_ASSERT(name != nullptr, "ver");
    QV_ASSERT(md5 != nullptr, "md5");
    struct stat st;
    Kind kind = classify(path, nullptr, true, &st);
    if (kind != Kind::Version) return kind == Kind::Skip ? 0 : -1;
    *md5 = qv_md5_file_hex(path);
    if (*md5 == nullptr) {
        *md5 = strdup("X");
        return 0;
    }
    if (!format_name(name, size, QV_ARCHIVE_FMT, path, *md5, 0)) return -1;
    if (exists(name)) return 0;
    QV_LOG(QV_LOG_SYNC, "Creating archive  %s to %s\n", path, name);
    return qv_copy_file(path, name);
}

int qv_version_copy(const char* path, char* name, size_t size, int maxv) {
    QV_ASSERT(maxv != 0, "maxv != 0");
    struct stat st;
    Kind kind = classify(path, nullptr, true, &st);
    if (kind != Kind::Version) return kind == Kind::Skip ? 0 : -1;
    if (choose_slot(path, name, size, maxv) < 0) return -1;
    QV_LOG(QV_LOG_SYNC, "Creating version  from %s to %s\n", path, name);
    return qv_copy_file(path, name);
}

int qv_version_rename(const char* path, int maxv, const struct stat* given) {
    QV_ASSERT(maxv != 0, "maxv != 0");
    struct stat st;
    Kind kind = classify(path, given, false, &st);
    if (kind != Kind::Version) return kind == Kind::Skip ? 0 : -1;
    std::vector<char> name(strlen(path) + QV_VERSION_NAME_EXTRA + 16);
    if (maxv < 0) {
        char* md5 = qv_md5_file_hex(path);
        if (md5 == nullptr) return -1;
        bool ok = format_name(name.data(), name.size(), QV_ARCHIVE_FMT, path, md5, 0);
        free(md5);
        if (!ok) return -1;
        if (exists(name.data())) return 0;
    } else if (choose_slot(path, name.data(), name.size(), maxv) < 0) {
        return -1;
    }
    QV_LOG(QV_LOG_SYNC, "Renaming  %s to %s\n", path, name.data());
    return qv_rename_file(path, name.data(), 1);
}

int qv_rename_file(const char* src, const char* dst, int retry) {
    if (src == nullptr || dst == nullptr) return -1;
    if (rename(src, dst) == 0) return 0;
    int err = errno;
    if (retry && err == EXDEV) return move_across(src, dst);
    if (retry && (err == EACCES || err == EPERM)) {
        // A read-only file as target needs nothing: rename(2) only asks for
        // write access to the directories involved.
        DirWriteAccess from(parent_of(src));
        DirWriteAccess to(parent_of(dst));
        if ((from.changed() || to.changed()) && rename(src, dst) == 0) return 0;
        if (from.changed() || to.changed()) err = errno;
    }
    errno = err;
    QV_LOG_ERRNO(dst);
    return -1;
}

bool qv_is_side_file(const char* leaf) {
    return leaf && (strstr(leaf, ".brindlecot_snapshot.") || strstr(leaf, "_brindlecot_snapshot_") ||
                    strstr(leaf, "_tmp_brindlecot_tagrot_"));
}

char* qv_strip_prefix(const char* text, const char* prefix, int nocase) {
    if (text == nullptr || prefix == nullptr) return nullptr;
    size_t i = 0;
    for (; prefix[i] != '\0'; i++) {
        unsigned char a = static_cast<unsigned char>(text[i]);
        unsigned char b = static_cast<unsigned char>(prefix[i]);
        if (a == '\0') return strdup(text);
        if (nocase ? toupper(a) != toupper(b) : a != b) return strdup(text);
    }
    return text[i] == '\0' ? nullptr : strdup(text + i);
}
