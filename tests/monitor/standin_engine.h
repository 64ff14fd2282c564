// A stand-in for the engine's control port, for the monitor's tests. It
// listens on 127.0.0.1 (a free port), speaks the real framing, and checks
// what the monitor sends: a command-line client's login with the expected
// password first, then at most one type-128 request naming a journal file
// of the rtjournal directory (mode 0600) whose every line has the
// "op|path|original" form. What breaks those rules is recorded as a
// violation. Accepted journals are read and deleted, as the engine does.
// It can hold a login until released, refuse journals (error -1, the file
// stays), or vanish (close without an answer). It closes a connection after
// its request, unless told to keep connections open for further requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_defs.h"
#include "transport/qv_conn.h"
#include "transport/qv_gencom.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"

class StandInEngine {
  public:
    StandInEngine(std::string password, std::string rtjournal_dir)
        : password_(std::move(password)), rtdir_(std::move(rtjournal_dir)) {
        lsock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (lsock_ < 0 || bind(lsock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lsock_, 20) != 0 ||
            getsockname(lsock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            violation("cannot listen");
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~StandInEngine() {
        stop_ = true;
        release_login();
        if (thread_.joinable()) thread_.join();
        if (lsock_ >= 0) close(lsock_);
    }

    int port() const { return port_; }

    // Behaviour switches for the next requests.
    void hold_login() {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = true;
    }
    void release_login() {
        std::lock_guard<std::mutex> lock(mu_);
        hold_ = false;
        cv_.notify_all();
    }
    void refuse_next(int n) { refuse_ = n; }
    void keep_open(bool on) { keep_open_ = on; }
    void vanish_next(int n) { vanish_ = n; }

    std::vector<std::string> lines() const { return copy(lines_); }
    // Journal files accepted, each as its lines, in order.
    std::vector<std::vector<std::string>> journals() const { return copy(journals_); }
    // The path of every type-128 request, also refused ones, in order.
    std::vector<std::string> requests() const { return copy(requests_); }
    std::vector<std::string> violations() const { return copy(violations_); }
    int logins() const { return logins_; }

  private:
    template <typename T>
    T copy(const T& v) const {
        std::lock_guard<std::mutex> lock(mu_);
        return v;
    }

    void violation(const std::string& what) {
        std::lock_guard<std::mutex> lock(mu_);
        violations_.push_back(what);
    }

    void serve() {
        while (!stop_) {
            struct pollfd p = {lsock_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int fd = accept4(lsock_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            qv_conn* h = nullptr;
            if (qv_conn_attach(&h, "127.0.0.1", port_, fd) != 0) {
                close(fd);
                violation("cannot attach a handle");
                continue;
            }
            qv_sync_load_secret(h);  // as the engine keys a connection it takes
            serve_one(h);
            qv_conn_free(h);
        }
    }

    void serve_one(qv_conn* h) {
        qv_pmsg* m = nullptr;
        if (qv_recv_pmsg_timed(h, &m, 30) != 0 || m == nullptr) {
            violation("connection without a login");
            return;
        }
        std::string payload = m->data_len > 0 ? std::string(m->data) : "";
        bool login_ok = m->msg == QV_MSG_HELLO && m->signature == QV_CLI_SIGNATURE && payload == ".*|.*|" + password_;
        if (!login_ok) violation("bad login: type " + std::to_string(m->msg) + " [" + payload + "]");
        qv_pmsg_free(&m);
        if (!login_ok) return;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return !hold_ || stop_; });
        }
        const char accept[] = ".*|.*|";
        if (qv_send_msg(h, QV_MSG_HELLO, accept, sizeof accept) != 0) return;
        logins_++;
        while (serve_request(h) && keep_open_) {}
    }

    // One type-128 request; false when the connection is to end.
    bool serve_request(qv_conn* h) {
        // The monitor may log in only to see that the engine is there.
        struct pollfd p = {h->so->fd, POLLIN, 0};
        for (int waited = 0; !stop_ && waited < 30000; waited += 100)
            if (poll(&p, 1, 100) != 0) break;
        if (p.revents == 0) return false;
        qv_pmsg* m = nullptr;
        if (qv_recv_pmsg(h, &m) != 0 || m == nullptr) return false;
        std::string payload = m->data_len > 0 ? std::string(m->data) : "";
        int type = m->msg;
        qv_pmsg_free(&m);
        std::string prefix = ".*|.*|";
        if (type != QV_MSG_RT_JOURNAL || payload.compare(0, prefix.size(), prefix) != 0) {
            violation("unexpected request " + std::to_string(type) + " [" + payload + "]");
            return false;
        }
        std::string path = payload.substr(prefix.size());
        {
            std::lock_guard<std::mutex> lock(mu_);
            requests_.push_back(path);
        }
        check_journal_file(path);
        if (vanish_ > 0) {
            vanish_--;
            return false;
        }
        if (refuse_ > 0) {
            refuse_--;
            qv_send_msg_error(h, QV_MSG_RT_JOURNAL, payload.c_str(), static_cast<uint32_t>(payload.size() + 1),
                              0xFFFFFFFFu);
            return true;
        }
        std::vector<std::string> got;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            if (!line_ok(line)) violation("bad journal line [" + line + "] in " + path);
            got.push_back(line);
        }
        unlink(path.c_str());
        {
            std::lock_guard<std::mutex> lock(mu_);
            journals_.push_back(got);
            lines_.insert(lines_.end(), got.begin(), got.end());
        }
        return qv_send_empty_msg(h, QV_MSG_RT_JOURNAL) == 0;
    }

    void check_journal_file(const std::string& path) {
        std::string name = path.substr(path.rfind('/') + 1);
        if (path.compare(0, rtdir_.size() + 1, rtdir_ + "/") != 0 || name.compare(0, 10, "rtjournal_") != 0)
            violation("journal outside the rtjournal directory: " + path);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600)
            violation("journal file missing or not mode 0600: " + path);
    }

    // op|path|original: a number, a path, and the old name or "X".
    static bool line_ok(const std::string& line) {
        size_t a = line.find('|');
        size_t b = a == std::string::npos ? a : line.find('|', a + 1);
        if (b == std::string::npos || line.find('|', b + 1) != std::string::npos) return false;
        if (a == 0 || line.find_first_not_of("0123456789") != a) return false;
        return b > a + 1 && b + 1 < line.size();
    }

    std::string password_;
    std::string rtdir_;
    int lsock_ = -1;
    int port_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> refuse_{0};
    std::atomic<int> vanish_{0};
    std::atomic<bool> keep_open_{false};
    std::atomic<int> logins_{0};
    bool hold_ = false;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<std::vector<std::string>> journals_;
    std::vector<std::string> requests_;
    std::vector<std::string> violations_;
};
