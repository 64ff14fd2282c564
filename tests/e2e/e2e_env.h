// End-to-end fixtures: real qv_receiver, qvrcvrsvc and qv_sender programs
// from the build, each host with a base directory of its own, talking over
// 127.0.0.1 on a free port. A receiver runs in its own process group and is
// stopped with everything it started when the fixture ends.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/qv_test_env.h"

namespace e2e {

// The password both hosts keep in etc/qvpasswd: it keys the transport.
inline const char* kSharedPassword = "loopback-shared";
// The receiver block's password, whose digest the sender's hello carries.
inline const char* kLinkPassword = "link-secret";

inline std::string bin(const std::string& name) { return std::string(QV_TEST_BIN_DIR) + "/" + name; }

inline void make_dirs(const std::string& path) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (!cur.empty()) mkdir(cur.c_str(), 0700);
    }
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Every entry under a directory, relative, sorted; directories end in '/'.
inline void list_tree(const std::string& root, const std::string& rel, std::vector<std::string>* out) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat((root + "/" + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out->push_back(r + "/");
            list_tree(root, r, out);
        } else {
            out->push_back(r);
        }
    }
}

inline std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    list_tree(root, "", &out);
    return out;
}

// A port nobody listens on right now. The receiver retries with another
// one should it be taken meanwhile. With `held`, the port's socket stays
// bound (not listening) in *held until the caller closes it: connections
// to the port are refused as to a closed one, and nothing else can take
// the port meanwhile.
inline int free_port(int* held = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (held && port > 0)
        *held = fd;
    else if (fd >= 0)
        close(fd);
    return port;
}

// Polls `done` every 50 ms for at most `seconds`: waits for something that
// happens promptly in a working system, bounded so a fault fails the test.
template <typename F>
bool eventually(F done, int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// One host: a base directory with etc/qvpasswd and, once written, etc/qvdist.cfg.
struct Site {
    std::string base;
    std::string etc;

    explicit Site(const std::string& tag) {
        base = qv_test_make_dir(tag);
        etc = base + "/etc";
        make_dirs(etc);
        std::string pw = etc + "/qvpasswd";
        qv_test_write_file(pw, std::string("*:") + kSharedPassword + "\n");
        chmod(pw.c_str(), 0600);
    }
    void configure(const std::string& xml) const { qv_test_write_file(etc + "/qvdist.cfg", xml); }
    std::string log(const std::string& name) const { return qv_test_read_file(base + "/logs/" + name); }
    std::map<std::string, std::string> env() const { return {{"QV_BASE_DIR", base}, {"QV_BIN_DIR", QV_TEST_BIN_DIR}}; }
};

// One link from this host ("localhost") to this host ("127.0.0.1").
inline std::string link_xml(const std::string& link, const std::string& storepath,
                            const std::string& receiver_attrs = "", const std::string& password = kLinkPassword,
                            const std::string& sender_attrs = "") {
    return "<config><link name='" + link + "'><sender hname='localhost' " + sender_attrs +
           "/><receiver hname='127.0.0.1' storepath='" + storepath + "' password='" + password + "' " + receiver_attrs +
           "/></link></config>\n";
}

// Waits for a child at most `seconds`. Its exit status (128 + signal), or
// -1 when it is still running.
inline int wait_exit(pid_t pid, int seconds) {
    int status = 0;
    bool done = eventually(
        [&] {
            pid_t r = waitpid(pid, &status, WNOHANG);
            return r == pid;
        },
        seconds);
    if (!done) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A receiver program serving one site.
class Receiver {
  public:
    explicit Receiver(const Site& site) : site_(site) {}
    ~Receiver() { kill_all(); }

    // Starts the program (qv_receiver unless told otherwise) and waits until
    // it listens. False when it never did.
    bool start(const std::vector<std::string>& args = {}, const std::map<std::string, std::string>& env = {},
               const std::string& program = "qv_receiver") {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_port();
            std::map<std::string, std::string> all = site_.env();
            all["QV_DISTRIBUTION_PORT"] = std::to_string(port_);
            for (const auto& kv : env) all[kv.first] = kv.second;
            std::vector<std::string> argv = {bin(program)};
            argv.insert(argv.end(), args.begin(), args.end());
            // Only what this start adds to the log counts.
            const size_t from = site_.log("qv_receiver.log").size();
            pid_ = qv_test_spawn(argv, all, site_.base + "/receiver.out", site_.base + "/receiver.err", true);
            if (pid_ < 0) return false;
            const std::string ready = "listening on port " + std::to_string(port_) + "\n";
            auto listening = [&] { return site_.log("qv_receiver.log").find(ready, from) != std::string::npos; };
            bool up = eventually([&] { return listening() || waitpid(pid_, &status_, WNOHANG) == pid_; });
            if (up && listening()) return true;
            kill_all();
        }
        return false;
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    // Sends `sig` to the receiver alone and waits for its end: its status.
    int signal_and_wait(int sig, int seconds = 30) {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        int st = wait_exit(pid_, seconds);
        if (st >= 0) pid_ = -1;
        return st;
    }
    // Waits for the receiver to end on its own.
    int wait(int seconds = 30) {
        int st = wait_exit(pid_, seconds);
        if (st >= 0) pid_ = -1;
        return st;
    }
    void kill_all() {
        if (pid_ > 0) {
            killpg(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string output() const { return qv_test_read_file(site_.base + "/receiver.out"); }

  private:
    const Site& site_;
    int port_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
};

// Runs qv_sender for `site` against the receiver's port (not interactive,
// so that it logs to its log file).
inline QvRunResult send(const Site& site, int port, const std::string& link, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {bin("qv_sender"), "-t", "-l", link, "-r", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> all = site.env();
    for (const auto& kv : env) all[kv.first] = kv.second;
    return qv_test_run(argv, all);
}

// The lines of a status file.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Field `n` (from 0) of a status line, blanks trimmed.
inline std::string field(const std::string& line, int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) {
        start = line.find('|', start);
        if (start == std::string::npos) return "";
        start++;
    }
    size_t end = n < 6 ? line.find('|', start) : std::string::npos;
    std::string f = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t a = f.find_first_not_of(' ');
    return a == std::string::npos ? "" : f.substr(a);
}

}  // namespace e2e
