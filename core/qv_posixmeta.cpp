/*
 * Reads what a file carries beyond its plain stat fields (extended attributes, ACLs, link target,
 * mtime nanoseconds, holes, a directory's names) into a qv_posix_meta, and makes the attributes
 * and ACLs of another inode match such a record. Reading goes by path and sets a flag in the
 * record for each part it obtained; applying consults those flags, so a part without its flag
 * counts as none wanted. Both directions start from one list of attribute names, which also shows
 * whether an ACL exists, and share the same helpers, so values and ACL texts compare directly.
 * Applying reaches the inode through /proc/self/fd and changes only what differs.
 */
#include "core/qv_posixmeta.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_time.h"

namespace {

// ACLs show up in an attribute list under these names, so one list tells whether an ACL call is
// needed. The "system." prefix is not one qv_posix_meta_name_ok accepts, which keeps ACLs from
// being carried a second time as plain attributes.
const char kAclAccess[] = "system.posix_acl_access";
const char kAclDefault[] = "system.posix_acl_default";

// libacl allocates both its ACL objects and its texts, and both must go back through acl_free
// rather than free.
struct AclFree {
    void operator()(void* p) const { acl_free(p); }
};
using Acl = std::unique_ptr<struct __acl_ext, AclFree>;
using AclText = std::unique_ptr<char, AclFree>;

// A path that reaches the inode open at `fd` itself, whatever its name is
// now: the path calls (default ACLs have no descriptor call) and O_PATH
// descriptors go through it.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool has_prefix(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

// The names of a list from listxattr and its kin.
std::vector<std::string> split_names(const std::vector<char>& buf, ssize_t len) {
    std::vector<std::string> names;
    // Names lie one after another, each ended by a zero byte: "user.a", "user.bc" has length 15,
    // and i goes 0, 7, 15. The last name needs its zero inside the buffer, which list_names
    // ensures with a spare byte.
    for (ssize_t i = 0; i < len;) {
        std::string n(&buf[(size_t)i]);
        i += (ssize_t)n.size() + 1;
        if (!n.empty()) names.push_back(std::move(n));
    }
    return names;
}

bool has_name(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The attribute names of a path: `follow` false looks at a link itself.
int list_names(const char* path, bool follow, std::vector<std::string>* names) {
    names->clear();
    // The size is asked first and the names read second, so the list can grow in between. That is
    // tried four times in all, then reported as ERANGE.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t n = follow ? listxattr(path, nullptr, 0) : llistxattr(path, nullptr, 0);
        // A file system without attributes counts as an empty list, not as a failure.
        if (n < 0) return (errno == ENOTSUP || errno == ENOSYS) ? 0 : -1;
        if (n == 0) return 0;
        std::vector<char> buf((size_t)n + 1, '\0');
        n = follow ? listxattr(path, buf.data(), buf.size()) : llistxattr(path, buf.data(), buf.size());
        if (n < 0 && errno == ERANGE) continue;  // grew meanwhile
        if (n < 0) return -1;
        *names = split_names(buf, n);
        return 0;
    }
    errno = ERANGE;
    return -1;
}

// One attribute's value. 0, 1 when it is gone, -1.
int get_value(const char* path, bool follow, const std::string& name, std::string* value) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t n = follow ? getxattr(path, name.c_str(), nullptr, 0) : lgetxattr(path, name.c_str(), nullptr, 0);
        // The attribute can vanish between the listing of its name and this call. That is result
        // 1, which read_xattrs passes over without an error.
        if (n < 0) return errno == ENODATA ? 1 : -1;
        value->assign((size_t)n, '\0');
        if (n == 0) return 0;
        n = follow ? getxattr(path, name.c_str(), &(*value)[0], value->size())
                   : lgetxattr(path, name.c_str(), &(*value)[0], value->size());
        if (n < 0 && errno == ERANGE) continue;
        if (n < 0) return errno == ENODATA ? 1 : -1;
        // The value may have shrunk since its size was asked; without this cut it would keep
        // trailing zero bytes and compare as different.
        value->resize((size_t)n);
        return 0;
    }
    errno = ERANGE;
    return -1;
}

// The carried attributes of a path, sorted by name.
int read_xattrs(const char* path, bool follow, const std::vector<std::string>& names,
                std::vector<std::pair<std::string, std::string>>* out) {
    out->clear();
    int rc = 0;
    for (const std::string& n : names) {
        if (!qv_posix_meta_name_ok(n)) continue;
        std::string v;
        int got = get_value(path, follow, n, &v);
        // One unreadable attribute does not stop the others: the rest is still collected and the
        // result is -1. A value above QV_PM_MAX_XATTR_VALUE is left out without changing the
        // result.
        if (got < 0) {
            QV_LOG(QV_LOG_ERROR, "%s: attribute %s: %s[%d]\n", path, n.c_str(), strerror(errno), errno);
            rc = -1;
        } else if (got == 0 && v.size() <= QV_PM_MAX_XATTR_VALUE) {
            out->emplace_back(n, std::move(v));
        }
    }
    std::sort(out->begin(), out->end());
    return rc;
}

// An ACL of a path as carried text; "" for none, or for an access ACL that
// says no more than the mode.
int acl_text(const char* path, acl_type_t type, std::string* text) {
    text->clear();
    Acl acl(acl_get_file(path, type));
    if (!acl) return (errno == ENOTSUP || errno == ENOSYS || errno == ENODATA) ? 0 : -1;
    // acl_equiv_mode gives 0 when the permission bits express the whole ACL: user::rw-,
    // group::r--, other::r-- is just mode 0644, so there is nothing to carry.
    if (type == ACL_TYPE_ACCESS && acl_equiv_mode(acl.get(), nullptr) == 0) return 0;
    if (type == ACL_TYPE_DEFAULT && acl_entries(acl.get()) <= 0) return 0;
    // Numeric ids keep the text independent of this host's account names, and the comma keeps it
    // on one line.
    AclText t(acl_to_any_text(acl.get(), nullptr, ',', TEXT_NUMERIC_IDS));
    if (!t) return -1;
    *text = t.get();
    return 0;
}

bool is_sparse(const char* path, const struct stat* st) {
    // st_blocks counts units of 512 bytes: a file of 1048576 bytes with 8 blocks occupies 4096, so
    // it may have holes and is looked at further. A fully allocated file is answered here without
    // being opened.
    if (!S_ISREG(st->st_mode) || st->st_size <= 0 || (uint64_t)st->st_blocks * 512 >= (uint64_t)st->st_size)
        return false;
    // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since the stat;
    // O_NOFOLLOW refuses a link put in its place.
    Fd f(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) return false;
    off_t hole = lseek(f.fd, 0, SEEK_HOLE);
    // The end of a file counts as a hole, so only a hole before st_size means the file is sparse.
    return hole >= 0 && hole < st->st_size;
}

}  // namespace

void qv_posix_meta_free(qv_posix_meta* m) { delete m; }

// Accepts only what can name a single entry directly inside a directory: with a slash or ".." a
// name would lead elsewhere.
bool qv_posix_meta_listing_name_ok(const std::string& name) {
    return !name.empty() && name.size() <= QV_PM_MAX_NAME && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

int qv_posix_meta_read_listing(const char* path, qv_posix_meta* m) {
    // The flag goes off first and comes back only after a complete read, so a failed or cut-short
    // listing is never taken for the directory's full content.
    m->flags &= ~QV_PM_LISTING;
    m->listing.clear();
    Fd f(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* d = f.fd >= 0 ? fdopendir(f.fd) : nullptr;
    if (!d) {
        QV_LOG_ERRNO(path);
        return -1;
    }
    // The directory stream owns the descriptor from here on and closedir closes it; without the
    // release it would be closed twice. When fdopendir fails, the holder still closes it.
    f.release();
    // Taken before the first readdir, so the recorded time is never later than the reading of a
    // name.
    m->listing_read_at = qv_mono_now();
    int rc = 0;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        struct dirent* e = readdir(d);
        if (!e) {
            if (errno != 0) {
                QV_LOG_ERRNO(path);
                rc = -1;
            }
            break;
        }
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        // Checked before adding, so a directory with exactly QV_PM_MAX_LISTING names still passes.
        if (m->listing.size() >= QV_PM_MAX_LISTING) {
            QV_LOG(QV_LOG_ERROR, "%s holds more than %d names: its content is not mirrored\n", path, QV_PM_MAX_LISTING);
            rc = -1;
            break;
        }
        m->listing.emplace_back(e->d_name);
    }
    closedir(d);
    if (rc != 0) {
        m->listing.clear();
        return -1;
    }
    std::sort(m->listing.begin(), m->listing.end());
    m->flags |= QV_PM_LISTING;
    return 0;
}

bool qv_posix_meta_name_ok(const std::string& name) {
    if (name.empty() || name.size() > QV_PM_MAX_XATTR_NAME || name.find('\0') != std::string::npos) return false;
    // A bare prefix such as "user." is refused: something must follow it.
    for (const char* ns : {"user.", "trusted.", "security."})
        if (has_prefix(name, ns) && name.size() > strlen(ns)) return true;
    return false;
}

// Names under "trusted." and "security." need effective user 0. The same test filters both the
// present and the wanted attributes, so an unprivileged process does not try to remove or set
// those.
bool qv_posix_meta_may_set(const std::string& name) {
    return qv_posix_meta_name_ok(name) && (has_prefix(name, "user.") || geteuid() == 0);
}

// Nothing is returned: a part that fails is logged and its flag stays off. `lst` decides whether
// the path is a link, while `st` supplies the times and sizes of anything else.
void qv_posix_meta_read(const char* path, const struct stat* lst, const struct stat* st, qv_posix_meta* m) {
    *m = qv_posix_meta();
    m->mtime_nsec = (uint32_t)(S_ISLNK(lst->st_mode) ? lst->st_mtim.tv_nsec : st->st_mtim.tv_nsec);
    if (S_ISLNK(lst->st_mode)) {
        // Room beyond the limit makes an overlong target show as a length above QV_PM_MAX_TARGET;
        // readlink cuts silently, so an exact buffer would hide it.
        std::vector<char> buf((size_t)QV_PM_MAX_TARGET + 2);
        ssize_t n = readlink(path, buf.data(), buf.size());
        if (n < 0 || (size_t)n > QV_PM_MAX_TARGET) {
            // readlink succeeded here and set no errno, so the log line needs one.
            if (n >= 0) errno = ENAMETOOLONG;
            QV_LOG_ERRNO(path);
        } else {
            m->flags |= QV_PM_SYMLINK;
            m->target.assign(buf.data(), (size_t)n);
        }
    }
    std::vector<std::string> names;
    if (list_names(path, false, &names) != 0) {
        QV_LOG_ERRNO(path);
        // Without the names neither ACLs nor attributes can be read, and the sparse check is
        // skipped too; the nanoseconds and the link target already stored remain.
        return;
    }
    const bool link = S_ISLNK(lst->st_mode);
    if (!link && has_name(names, kAclAccess)) {
        if (acl_text(path, ACL_TYPE_ACCESS, &m->acl_access) != 0) QV_LOG_ERRNO(path);
        if (!m->acl_access.empty()) m->flags |= QV_PM_ACL_ACCESS;
    }
    // Only directories have a default ACL, the one their new entries inherit.
    if (S_ISDIR(lst->st_mode) && has_name(names, kAclDefault)) {
        if (acl_text(path, ACL_TYPE_DEFAULT, &m->acl_default) != 0) QV_LOG_ERRNO(path);
        if (!m->acl_default.empty()) m->flags |= QV_PM_ACL_DEFAULT;
    }
    read_xattrs(path, false, names, &m->xattrs);
    if (!m->xattrs.empty()) m->flags |= QV_PM_XATTRS;
    if (!link && is_sparse(path, st)) m->flags |= QV_PM_SPARSE;
}

namespace {

// The attributes among `names` of the inode at `path` (reached through
// /proc or a directory) that this process may set, sorted.
int settable_xattrs(const char* path, bool follow, const std::vector<std::string>& names,
                    std::vector<std::pair<std::string, std::string>>* out) {
    std::vector<std::string> ours;
    for (const std::string& n : names)
        if (qv_posix_meta_may_set(n)) ours.push_back(n);
    return read_xattrs(path, follow, ours, out);
}

// The wanted attributes among those this process may set.
std::vector<std::pair<std::string, std::string>> wanted_xattrs(const qv_posix_meta* m) {
    std::vector<std::pair<std::string, std::string>> want;
    // A null record or one without the flag gives an empty list, which asks sync_xattrs to remove
    // the attributes it found, security labels excepted.
    if (m && (m->flags & QV_PM_XATTRS))
        for (const auto& kv : m->xattrs)
            if (qv_posix_meta_may_set(kv.first)) want.push_back(kv);
    std::sort(want.begin(), want.end());
    return want;
}

// Makes the attributes of `path` (those it has: `names`) the wanted ones.
// 0 or -1 (logged).
int sync_xattrs(const char* path, bool follow, const std::vector<std::string>& names, const qv_posix_meta* m,
                const char* shown) {
    std::vector<std::pair<std::string, std::string>> have;
    if (settable_xattrs(path, follow, names, &have) != 0) {
        QV_LOG_ERRNO(shown);
        return -1;
    }
    const auto want = wanted_xattrs(m);
    int rc = 0;
    for (const auto& kv : have) {
        // Only names are compared, since a changed value is overwritten below. With user.a=1 and
        // user.b=2 present and user.a=9 and user.c=3 wanted, user.b is removed here, then user.a
        // and user.c are set.
        bool kept = std::any_of(want.begin(), want.end(), [&](const auto& w) { return w.first == kv.first; });
        // A security label this host gave the file stays unless the sender
        // sent one of its own.
        if (kept || has_prefix(kv.first, "security.")) continue;
        if ((follow ? removexattr(path, kv.first.c_str()) : lremovexattr(path, kv.first.c_str())) != 0 &&
            errno != ENODATA) {
            QV_LOG(QV_LOG_ERROR, "%s: removing attribute %s: %s[%d]\n", shown, kv.first.c_str(), strerror(errno),
                   errno);
            rc = -1;
        }
    }
    for (const auto& kv : want) {
        // Name and value must both match to skip the write. The flags value 0 in the set calls
        // lets one call create or replace.
        if (std::find(have.begin(), have.end(), kv) != have.end()) continue;
        if ((follow ? setxattr(path, kv.first.c_str(), kv.second.data(), kv.second.size(), 0)
                    : lsetxattr(path, kv.first.c_str(), kv.second.data(), kv.second.size(), 0)) != 0) {
            QV_LOG(QV_LOG_ERROR, "%s: setting attribute %s: %s[%d]\n", shown, kv.first.c_str(), strerror(errno), errno);
            rc = -1;
        }
    }
    return rc;
}

// Makes one ACL of `path` the wanted text ("" for none); `present` says
// whether the file has one at all. 0 or -1 (logged).
int sync_acl(const char* path, acl_type_t type, bool present, const std::string& want, const char* shown) {
    if (!present && want.empty()) return 0;
    std::string have;
    // Both texts come in the form acl_text makes, so equal strings mean no change. An access ACL
    // that only repeats the mode reads as "", which matches a wanted "" and is left alone.
    if (present && acl_text(path, type, &have) == 0 && have == want) return 0;
    if (want.empty()) {
        // Without extended entries an access ACL is the mode alone: the
        // mode is set with the other metadata.
        if (removexattr(path, type == ACL_TYPE_ACCESS ? kAclAccess : kAclDefault) == 0 || errno == ENODATA) return 0;
        QV_LOG(QV_LOG_ERROR, "%s: removing its ACL: %s[%d]\n", shown, strerror(errno), errno);
        return -1;
    }
    Acl acl(acl_from_text(want.c_str()));
    // Parsing checks only the syntax; acl_valid also checks that the entries form a complete ACL,
    // such as a mask being there when named users are.
    if (!acl || acl_valid(acl.get()) != 0) {
        QV_LOG(QV_LOG_ERROR, "%s: the sender's ACL [%s] is not valid here\n", shown, want.c_str());
        return -1;
    }
    if (acl_set_file(path, type, acl.get()) != 0) {
        QV_LOG(QV_LOG_ERROR, "%s: setting its ACL: %s[%d]\n", shown, strerror(errno), errno);
        return -1;
    }
    return 0;
}

}  // namespace

// A null `m` means no attributes and no ACLs are wanted. On an O_PATH descriptor flistxattr fails
// rather than giving 0, so the work goes on through the /proc path.
int qv_posix_meta_apply_fd(int fd, const qv_posix_meta* m, bool is_dir, const char* shown) {
    // Where the sender gives none and the file has none (as most are
    // made), one look through the descriptor tells that nothing is to do.
    if (!(m && (m->flags & (QV_PM_XATTRS | QV_PM_ACL_ACCESS | QV_PM_ACL_DEFAULT))) && flistxattr(fd, nullptr, 0) == 0)
        return 0;
    // One list of the names tells what is there: a file without ACLs or
    // attributes, as most are, costs no more look.
    const std::string path = proc_path(fd);
    std::vector<std::string> names;
    // Links are followed here because the /proc entry is itself a link to the open inode.
    if (list_names(path.c_str(), true, &names) != 0) {
        QV_LOG_ERRNO(shown);
        return -1;
    }
    // Attributes, access ACL and default ACL are each attempted even when an earlier one failed;
    // the result is -1 if one of them did.
    int rc = sync_xattrs(path.c_str(), true, names, m, shown);
    const std::string none;
    if (sync_acl(path.c_str(), ACL_TYPE_ACCESS, has_name(names, kAclAccess),
                 m && (m->flags & QV_PM_ACL_ACCESS) ? m->acl_access : none, shown) != 0)
        rc = -1;
    if (is_dir && sync_acl(path.c_str(), ACL_TYPE_DEFAULT, has_name(names, kAclDefault),
                           m && (m->flags & QV_PM_ACL_DEFAULT) ? m->acl_default : none, shown) != 0)
        rc = -1;
    return rc;
}

// True only when nothing is wanted and the entry's list was read and is empty. An error also gives
// false, which leaves the question to the full apply.
bool qv_posix_meta_none_at(int dirfd, const char* leaf, const qv_posix_meta* m) {
    if (m && (m->flags & (QV_PM_XATTRS | QV_PM_ACL_ACCESS | QV_PM_ACL_DEFAULT))) return false;
    const std::string path = proc_path(dirfd) + "/" + leaf;
    return llistxattr(path.c_str(), nullptr, 0) == 0;
}

int qv_posix_meta_apply_link_at(int dirfd, const char* leaf, const qv_posix_meta* m, const char* shown) {
    // Going through the descriptor pins the directory even if it is renamed; the calls that do not
    // follow links then act on the entry itself. Links have no ACLs, so only attributes are
    // handled.
    const std::string path = proc_path(dirfd) + "/" + leaf;
    std::vector<std::string> names;
    if (list_names(path.c_str(), false, &names) != 0) {
        QV_LOG_ERRNO(shown);
        return -1;
    }
    return sync_xattrs(path.c_str(), false, names, m, shown);
}

// Lists the stretches of data as offset and length. For size 100000 with a hole from 4096 to 65536
// the result is (0, 4096) and (65536, 34464). The seeks move the descriptor's offset.
int qv_posix_data_regions(int fd, uint64_t size, std::vector<std::pair<uint64_t, uint64_t>>* regions) {
    regions->clear();
    uint64_t at = 0;
    while (at < size) {
        off_t data = lseek(fd, (off_t)at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole is left
            // Where holes cannot be asked for, everything from here to the end counts as one
            // stretch of data.
            if (errno == EINVAL || errno == ENOTSUP) {
                regions->emplace_back(at, size - at);
                break;
            }
            return -1;
        }
        // The file can reach beyond `size`; data starting there is not the caller's concern.
        if ((uint64_t)data >= size) break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return -1;
        uint64_t end = std::min<uint64_t>((uint64_t)hole, size);
        // If the file changes between the two seeks, the hole may not lie beyond the data. Taking
        // the rest as data keeps the length positive and the loop moving forward.
        if (end <= (uint64_t)data) end = size;
        regions->emplace_back((uint64_t)data, end - (uint64_t)data);
        at = end;
    }
    return 0;
}
