#include "core/platform/qv_mounts.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
static std::string unescape(const char* s) {
    std::string out;
    for (; *s; ++s) {
        if (s[0] == '\\' && s[1] >= '0' && s[1] <= '3' && s[2] >= '0' && s[2] <= '7' && s[3] >= '0' && s[3] <= '7') {
            out += (char)((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0'));
            s += 3;
        } else {
            out += *s;
        }
    }
    return out;
}

// Parses the text of /proc/self/mountinfo.
static void parse_mounts(std::string text, std::vector<qv_mount>* mounts) {
    mounts->clear();
    char* save_line = nullptr;
    for (char* line = strtok_r(&text[0], "\n", &save_line); line; line = strtok_r(nullptr, "\n", &save_line)) {
        // id parent major:minor root mount-point options [optional...] - fstype source super-options
        std::vector<char*> fields;
        for (char *save = nullptr, *tok = strtok_r(line, " ", &save); tok; tok = strtok_r(nullptr, " ", &save))
            fields.push_back(tok);
        size_t dash = 0;
        for (size_t i = 6; i < fields.size(); ++i)
            if (strcmp(fields[i], "-") == 0) {
                dash = i;
                break;
            }
        if (fields.size() < 5 || dash == 0 || dash + 2 >= fields.size()) continue;
        qv_mount m;
        m.root = unescape(fields[3]);
        m.mount_point = unescape(fields[4]);
        m.fstype = fields[dash + 1];
        m.source = unescape(fields[dash + 2]);
        mounts->push_back(m);
    }
}

// The mount table is read again only when the kernel tells that it
// changed: a descriptor of the table kept open reports each mount and
// unmount since its last look (POLLPRI). Programs look a path's volume up
// for every batch of files, and a table of hundreds of mounts took longer
// to read than the batch's own work. The descriptor is the process's own
// (a child that forked opens its own: a shared one would tell a change to
// only one of them).
namespace {
struct MountCache {
    std::mutex mu;
    int fd = -1;
    pid_t pid = 0;
    bool valid = false;
    std::vector<qv_mount> mounts;
};
MountCache& mount_cache() {
    static MountCache* cache = new MountCache;  // never freed: used until the process ends
    return *cache;
}
}  // namespace

int qv_mounts_read(std::vector<qv_mount>* mounts) {
    mounts->clear();
    MountCache& c = mount_cache();
    std::lock_guard<std::mutex> hold(c.mu);
    if (c.fd >= 0 && c.pid != getpid()) {
        close(c.fd);
        c.fd = -1;
    }
    if (c.fd < 0) {
        c.valid = false;
        c.fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (c.fd < 0) return -1;
        c.pid = getpid();
    }
    struct pollfd p = {c.fd, POLLPRI, 0};
    const bool changed = poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR));
    if (!c.valid || changed) {
        std::string text;
        char buf[16384];
        ssize_t n = 0;
        bool ok = lseek(c.fd, 0, SEEK_SET) == 0;
        while (ok && (n = read(c.fd, buf, sizeof buf)) != 0) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (ok) text.append(buf, static_cast<size_t>(n));
        }
        if (!ok) {
            close(c.fd);
            c.fd = -1;
            c.valid = false;
            return -1;
        }
        parse_mounts(std::move(text), &c.mounts);
        c.valid = true;
    }
    *mounts = c.mounts;
    return 0;
}

// Resolves symbolic links of the part of `path` that exists and keeps the
// rest as written, so that a file about to be created still has a volume.
static std::string resolve_existing(const std::string& path) {
    std::string head = path, tail;
    while (!head.empty()) {
        char buf[PATH_MAX];
        if (realpath(head.c_str(), buf)) {
            std::string r = buf;
            if (!tail.empty()) r += (r == "/" ? "" : "/") + tail;
            return r;
        }
        size_t slash = head.find_last_of('/');
        if (slash == std::string::npos) break;
        std::string name = head.substr(slash + 1);
        tail = tail.empty() ? name : name + "/" + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
        if (head == "/" && realpath("/", buf)) return "/" + tail;
    }
    return path;
}

static bool under(const std::string& path, const std::string& mp) {
    if (mp == "/") return true;
    return path.compare(0, mp.size(), mp) == 0 && (path.size() == mp.size() || path[mp.size()] == '/');
}

int qv_mount_of(const char* path, qv_mount* mount) {
    if (path == nullptr || path[0] != '/') return -1;
    std::vector<qv_mount> mounts;
    if (qv_mounts_read(&mounts) != 0) return -1;
    std::string p = resolve_existing(path);
    int best = -1;
    for (size_t i = 0; i < mounts.size(); ++i) {
        // Later entries cover earlier ones on the same mount point.
        if (under(p, mounts[i].mount_point) &&
            (best < 0 || mounts[i].mount_point.size() >= mounts[best].mount_point.size()))
            best = (int)i;
    }
    if (best < 0) return -1;
    *mount = mounts[best];
    return 0;
}

int qv_mount_is_fixed(const qv_mount& mount) {
    if (mount.source.compare(0, 5, "/dev/") != 0) return 0;
    struct stat st;
    return stat(mount.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? 1 : 0;
}
