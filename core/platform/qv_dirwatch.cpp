#include "core/platform/qv_dirwatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/platform/qv_paths.h"
#include "core/platform/qv_snap_provider.h"

namespace {

// Live watchers carry this word; anything else is a caller's defect.
const uint32_t kSignature = 0x0ABAB02Bu;

[[noreturn]] void check_failed(const char* what, const char* file, int line) {
    fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", what, file, line);
    fflush(stderr);
    abort();
}

#define DW_CHECK(cond, what)                                   \
    do {                                                       \
        if (!(cond)) check_failed((what), __FILE__, __LINE__); \
    } while (0)

// This thread's report lines since the caller last took them.
thread_local std::vector<std::string> t_reports;

void report(const std::string& line) { t_reports.push_back(line); }

std::string errno_text(const std::string& subject, int err) {
    return subject + ": " + strerror(err) + "[" + std::to_string(err) + "]";
}

// IN_ATTRIB: a change of mode, owner, times, ACL or attributes (of a link
// too) is a change of its entry.
const uint32_t kTreeMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// The kernel queues the two halves of a rename one after the other; a read
// can still end between them. This long we wait for the second half before
// taking the first for a move out of the trees.
const int kRenamePairWaitMs = 20;

const size_t kReadBufSize = 256 * 1024;

std::string trim_root(const char* root) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

bool is_under(const std::string& path, const std::string& dir) {
    if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
    if (path.size() == dir.size()) return true;
    if (dir == "/") return true;
    return path[dir.size()] == '/';
}

std::string read_limit(const char* file) {
    std::string text;
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "unknown";
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return "unknown";
    buf[n] = '\0';
    text = buf;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Reads what is waiting on a non-blocking inotify descriptor: the byte
// count, 0 when nothing is waiting, -1 on failure.
ssize_t read_events(int fd, char* buf, size_t size) {
    for (;;) {
        ssize_t n = read(fd, buf, size);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

bool wait_readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        if (r >= 0) return r > 0;
        if (errno != EINTR) return false;
    }
}

}  // namespace

struct qv_dirwatch {
    uint32_t signature;
    int fd;
    std::unordered_map<int, std::string> dirs;  // watch descriptor -> directory path
    std::vector<std::string> roots;
    bool warned_limit;
};

struct qv_filewatch {
    uint32_t signature;
    int fd;
    std::string name;  // the file's last component
};

namespace {

// A watch of either kind (qv_dirwatch, qv_filewatch): its descriptor, and
// its end, which closes the descriptor and empties the holder.
template <typename Watch>
int watch_fd(const Watch* w, const char* what) {
    DW_CHECK(w && w->signature == kSignature, what);
    return w->fd;
}

template <typename Watch>
void free_watch(Watch** holder, const char* what) {
    if (holder == nullptr || *holder == nullptr) return;
    Watch* w = *holder;
    DW_CHECK(w->signature == kSignature, what);
    close(w->fd);
    w->signature = 0;
    delete w;
    *holder = nullptr;
}

struct PendingMove {
    bool set = false;
    uint32_t cookie = 0;
    std::string path;
    bool dir = false;
};

// One read's worth of reporting, with the repeat filter.
struct Reporter {
    qv_dirwatch_fn fn = nullptr;
    void* arg = nullptr;
    int count = 0;
    int last_code = 0;
    std::string last_path;

    void emit(int code, const std::string& path) {
        if (code == last_code && path == last_path && code != QV_DIRWATCH_OLD_NAME && code != QV_DIRWATCH_NEW_NAME)
            return;
        last_code = code;
        last_path = path;
        count++;
        fn(code, path.c_str(), arg);
    }
};

int add_watch(qv_dirwatch* w, const std::string& dir) {
    int wd = inotify_add_watch(w->fd, dir.c_str(), kTreeMask);
    if (wd >= 0) {
        w->dirs[wd] = dir;
        return wd;
    }
    int err = errno;
    if (err == ENOSPC) {
        if (!w->warned_limit) {
            report("Out of change-notification watches at " + dir + ": raise fs.inotify.max_user_watches (now " +
                   read_limit("/proc/sys/fs/inotify/max_user_watches") + ")");
            w->warned_limit = true;
        }
    } else if (err != ENOENT && err != ENOTDIR) {
        // A directory that vanished meanwhile is nothing to report; its
        // removal is.
        report(errno_text(dir, err));
    }
    errno = err;
    return -1;
}

// Watches `top` and every directory below it. The watch on a directory is
// made before the directory is listed, so an entry made meanwhile shows up
// either in the listing or as an event. -1 when `top` got no watch.
int add_subtree(qv_dirwatch* w, const std::string& top) {
    if (add_watch(w, top) < 0) return -1;
    std::vector<std::string> todo{top};
    while (!todo.empty()) {
        std::string dir = std::move(todo.back());
        todo.pop_back();
        DIR* d = opendir(dir.c_str());
        if (d == nullptr) continue;
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            std::string path = qv_path_join(dir, e->d_name);
            bool is_dir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                is_dir = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (!is_dir || strcmp(e->d_name, QV_SNAP_DIR) == 0) continue;
            if (add_watch(w, path) >= 0)
                todo.push_back(path);
            else if (errno == ENOSPC)
                break;
        }
        closedir(d);
    }
    return 0;
}

void remove_subtree(qv_dirwatch* w, const std::string& top) {
    for (auto it = w->dirs.begin(); it != w->dirs.end();) {
        if (is_under(it->second, top)) {
            inotify_rm_watch(w->fd, it->first);
            it = w->dirs.erase(it);
        } else {
            ++it;
        }
    }
}

// The watches follow the directories themselves; only their paths change.
void rename_subtree(qv_dirwatch* w, const std::string& from, const std::string& to) {
    for (auto& entry : w->dirs) {
        if (is_under(entry.second, from)) entry.second = to + entry.second.substr(from.size());
    }
}

bool is_root(const qv_dirwatch* w, const std::string& path) {
    for (const auto& r : w->roots)
        if (r == path) return true;
    return false;
}

void flush_move_out(qv_dirwatch* w, PendingMove* pm, Reporter* rep, bool keep_watches) {
    if (!pm->set) return;
    if (pm->dir && !keep_watches) remove_subtree(w, pm->path);
    rep->emit(QV_DIRWATCH_REMOVED, pm->path);
    *pm = PendingMove();
}

// Events were lost: the watches may miss new directories and carry stale
// paths, so every tree is watched afresh and walked again.
void recover_overflow(qv_dirwatch* w, PendingMove* pm, Reporter* rep) {
    report("Change notification queue overflowed: walking the " + std::to_string(w->roots.size()) +
           " watched trees again");
    flush_move_out(w, pm, rep, true);
    for (const auto& entry : w->dirs) inotify_rm_watch(w->fd, entry.first);
    w->dirs.clear();
    std::vector<std::string> roots = w->roots;
    for (const auto& r : roots) {
        add_subtree(w, r);
        rep->emit(QV_DIRWATCH_ADDED, r);
    }
}

void handle_event(qv_dirwatch* w, const struct inotify_event* ev, PendingMove* pm, Reporter* rep) {
    if (ev->mask & IN_Q_OVERFLOW) {
        recover_overflow(w, pm, rep);
        return;
    }
    // A directory moved out loses its watches before its own later events
    // are looked at: they no longer belong to the trees.
    if (pm->set && !((ev->mask & IN_MOVED_TO) && ev->cookie == pm->cookie)) flush_move_out(w, pm, rep, false);
    auto it = w->dirs.find(ev->wd);
    if (it == w->dirs.end()) return;
    if (ev->mask & IN_IGNORED) {
        w->dirs.erase(it);
        return;
    }
    const std::string dir = it->second;
    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        // The parent's events report a directory inside the trees; a tree
        // root has no watched parent, so its loss is told here.
        if (is_root(w, dir)) {
            report("Watched directory " + dir + " was " + ((ev->mask & IN_DELETE_SELF) ? "removed" : "moved away") +
                   "; it is no longer watched");
            remove_subtree(w, dir);
        }
        return;
    }
    if (ev->len == 0 || ev->name[0] == '\0') {
        // A directory's own change reaches the watch of its parent as well;
        // a tree root has none.
        if ((ev->mask & IN_ATTRIB) && is_root(w, dir)) rep->emit(QV_DIRWATCH_MODIFIED, dir);
        return;
    }
    std::string path = qv_path_join(dir, ev->name);
    bool is_dir = (ev->mask & IN_ISDIR) != 0;
    // The snapshot folder is the engine's own: neither watched nor told.
    if (is_dir && strcmp(ev->name, QV_SNAP_DIR) == 0) return;

    if (ev->mask & IN_MOVED_FROM) {
        pm->set = true;
        pm->cookie = ev->cookie;
        pm->path = path;
        pm->dir = is_dir;
        return;
    }
    if (ev->mask & IN_MOVED_TO) {
        if (pm->set) {
            if (is_dir) rename_subtree(w, pm->path, path);
            rep->emit(QV_DIRWATCH_OLD_NAME, pm->path);
            rep->emit(QV_DIRWATCH_NEW_NAME, path);
            *pm = PendingMove();
        } else {
            if (is_dir) add_subtree(w, path);
            rep->emit(QV_DIRWATCH_ADDED, path);
        }
        return;
    }
    if (ev->mask & IN_CREATE) {
        if (is_dir) add_subtree(w, path);
        rep->emit(QV_DIRWATCH_ADDED, path);
        return;
    }
    if (ev->mask & IN_DELETE) {
        rep->emit(QV_DIRWATCH_REMOVED, path);
        return;
    }
    if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) rep->emit(QV_DIRWATCH_MODIFIED, path);
}

int open_inotify(const char* what) {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        report(errno_text(what, err));
        if (err == EMFILE)
            report("Raise fs.inotify.max_user_instances (now " + read_limit("/proc/sys/fs/inotify/max_user_instances") +
                   ")");
        errno = err;
    }
    return fd;
}

}  // namespace

void qv_dirwatch_take_reports(std::vector<std::string>* lines) {
    lines->insert(lines->end(), t_reports.begin(), t_reports.end());
    t_reports.clear();
}

qv_dirwatch* qv_dirwatch_new(void) {
    int fd = open_inotify("inotify_init1");
    if (fd < 0) return nullptr;
    auto* w = new qv_dirwatch();
    w->signature = kSignature;
    w->fd = fd;
    w->warned_limit = false;
    return w;
}

void qv_dirwatch_free(qv_dirwatch** holder) { free_watch(holder, "dirwatch signature"); }

int qv_dirwatch_fd(const qv_dirwatch* w) { return watch_fd(w, "dirwatch"); }

int qv_dirwatch_add_tree(qv_dirwatch* w, const char* root) {
    DW_CHECK(w && w->signature == kSignature, "dirwatch");
    DW_CHECK(root, "root");
    std::string r = trim_root(root);
    w->warned_limit = false;
    if (add_subtree(w, r) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) report(errno_text(r, err));
        errno = err;
        return -1;
    }
    if (!is_root(w, r)) w->roots.push_back(r);
    return 0;
}

void qv_dirwatch_remove_all(qv_dirwatch* w) {
    DW_CHECK(w && w->signature == kSignature, "dirwatch");
    for (const auto& entry : w->dirs) inotify_rm_watch(w->fd, entry.first);
    w->dirs.clear();
    w->roots.clear();
}

int qv_dirwatch_tree_count(const qv_dirwatch* w) {
    DW_CHECK(w && w->signature == kSignature, "dirwatch");
    return static_cast<int>(w->roots.size());
}

int qv_dirwatch_watch_count(const qv_dirwatch* w) {
    DW_CHECK(w && w->signature == kSignature, "dirwatch");
    return static_cast<int>(w->dirs.size());
}

int qv_dirwatch_read(qv_dirwatch* w, qv_dirwatch_fn fn, void* arg) {
    DW_CHECK(w && w->signature == kSignature, "dirwatch");
    DW_CHECK(fn, "fn");
    std::vector<char> buf(kReadBufSize);
    PendingMove pm;
    Reporter rep;
    rep.fn = fn;
    rep.arg = arg;
    for (;;) {
        ssize_t n = read_events(w->fd, buf.data(), buf.size());
        if (n < 0) {
            report(errno_text("read change notifications", errno));
            flush_move_out(w, &pm, &rep, false);
            return -1;
        }
        if (n == 0) {
            if (pm.set && wait_readable(w->fd, kRenamePairWaitMs)) continue;
            break;
        }
        for (ssize_t off = 0; off < n;) {
            auto* ev = reinterpret_cast<const struct inotify_event*>(buf.data() + off);
            handle_event(w, ev, &pm, &rep);
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
    }
    flush_move_out(w, &pm, &rep, false);
    return rep.count;
}

qv_filewatch* qv_filewatch_new(const char* path) {
    DW_CHECK(path, "path");
    // The directory holding the file ("/" at the root, "." for a bare name)
    // and the file's last component.
    std::string p = path, d = ".", name = p;
    size_t slash = p.rfind('/');
    if (slash != std::string::npos) {
        d = slash == 0 ? "/" : p.substr(0, slash);
        name = p.substr(slash + 1);
    }
    if (name.empty()) {
        report(std::string("Cannot watch ") + path + ": no file name");
        return nullptr;
    }
    int fd = open_inotify("inotify_init1");
    if (fd < 0) return nullptr;
    if (inotify_add_watch(fd, d.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        report(errno_text(d, errno));
        close(fd);
        return nullptr;
    }
    auto* fw = new qv_filewatch();
    fw->signature = kSignature;
    fw->fd = fd;
    fw->name = name;
    return fw;
}

void qv_filewatch_free(qv_filewatch** holder) { free_watch(holder, "filewatch signature"); }

int qv_filewatch_fd(const qv_filewatch* fw) { return watch_fd(fw, "filewatch"); }

int qv_filewatch_changed(qv_filewatch* fw) {
    DW_CHECK(fw && fw->signature == kSignature, "filewatch");
    std::vector<char> buf(64 * 1024);
    int changed = 0;
    for (;;) {
        ssize_t n = read_events(fw->fd, buf.data(), buf.size());
        if (n < 0) {
            report(errno_text("read change notifications", errno));
            return -1;
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            auto* ev = reinterpret_cast<const struct inotify_event*>(buf.data() + off);
            if ((ev->mask & IN_Q_OVERFLOW) || (ev->len > 0 && fw->name == ev->name)) changed = 1;
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
    }
    return changed;
}
