// Engine fixtures: a real qvdist (or qvdistsvc) from the build serving a
// site of its own on a free loopback control port, stopped by qvexit or a
// signal, and a raw control client that speaks the real framing so that
// tests can send exactly the login or request they mean.
#pragma once

#include <poll.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "tests/e2e/e2e_env.h"
#include "transport/qv_conn.h"
#include "transport/qv_crypt.h"
#include "transport/qv_gencom.h"
#include "transport/qv_sockets.h"
#include "transport/qv_tls.h"
#include "transport/qv_transmsg.h"

namespace eng {

using e2e::eventually;
using e2e::kSharedPassword;
using e2e::Site;

// A link from this host to a receiver that needs not exist: the engine
// only journals for it.
inline std::string link_xml(const std::string& link, const std::vector<std::string>& receivers) {
    std::string x = "<link name='" + link + "'><sender hname='localhost'/>";
    for (const auto& r : receivers) x += "<receiver hname='" + r + "' storepath='/srv/store' password='p'/>";
    return x + "</link>";
}

inline std::string config_xml(const std::vector<std::string>& links) {
    std::string x = "<config>";
    for (const auto& l : links) x += l;
    return x + "</config>\n";
}

// The engine program serving one site.
class Engine {
  public:
    explicit Engine(const Site& site, std::string program = "qvdist") : site_(site), program_(std::move(program)) {}
    ~Engine() { kill_now(); }

    // Starts the program; with `wait_ready` waits until the control port
    // is served. False when it never was.
    bool start(const std::map<std::string, std::string>& env = {}, bool wait_ready = true) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = e2e::free_port();
            std::map<std::string, std::string> all = site_.env();
            all["QV_COLLECTOR_PORT"] = std::to_string(port_);
            for (const auto& kv : env) all[kv.first] = kv.second;
            from_ = log().size();
            pid_ =
                qv_test_spawn({e2e::bin(program_)}, all, site_.base + "/engine.out", site_.base + "/engine.err", true);
            if (pid_ < 0) return false;
            if (!wait_ready) return true;
            if (eventually([&] { return ready() || !running(); }, 60) && ready()) return true;
            kill_now();
        }
        return false;
    }

    bool ready() const {
        return log().find("waiting for requests on port " + std::to_string(port_), from_) != std::string::npos;
    }
    bool running() {
        if (pid_ <= 0) return false;
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            pid_ = -1;
            return false;
        }
        return true;
    }
    // Waits for the end: the exit status, or -1 when it is still running.
    int wait(int seconds = 60) {
        if (pid_ <= 0) return status_;
        int st = e2e::wait_exit(pid_, seconds);
        if (st >= 0) {
            status_ = st;
            pid_ = -1;
        }
        return st;
    }
    int signal_and_wait(int sig, int seconds = 60) {
        if (pid_ > 0) kill(pid_, sig);
        return wait(seconds);
    }
    // qvexit against this engine: its exit status.
    QvRunResult qvexit(const std::vector<std::string>& args = {}) const {
        std::vector<std::string> argv = {e2e::bin("qvexit"), "-p", std::to_string(port_)};
        argv.insert(argv.end(), args.begin(), args.end());
        return qv_test_run(argv, site_.env());
    }
    void kill_now() {
        if (pid_ > 0) {
            killpg(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The engine's log since this start.
    std::string log_since_start() const { return log().substr(std::min(from_, log().size())); }
    std::string log() const { return site_.log("qvdist.log"); }
    std::string err() const { return qv_test_read_file(site_.base + "/engine.err"); }

  private:
    const Site& site_;
    std::string program_;
    int port_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    size_t from_ = 0;
};

// What came back for a message.
struct Reply {
    bool closed = false;  // the engine closed the connection without a reply
    bool timed_out = false;
    int type = 0;
    uint32_t error = 0;
    std::string payload;
    std::string data;  // the payload's bytes as they came (binary replies)
};

// A raw control client keyed with a password.
class Client {
  public:
    explicit Client(int port, const std::string& password = kSharedPassword, const std::string& host = "127.0.0.1") {
        int fd = qv_tcp_client(host.c_str(), port);
        if (fd < 0 || qv_conn_attach(&h_, host.c_str(), port, fd) != 0) return;
        char* secret = qv_md5_hex(password.c_str());
        qv_conn_set_secret(h_, secret);
        free(secret);
        // From another address the engine takes TLS only, as the tools speak it.
        if (qv_tls_control_client_wants(h_->so)) {
            qv_tls_key_source key;
            qv_tls_control_key(password.c_str(), &key);
            if (qv_tls_connect(h_->so, host.c_str(), &key, 30) != 0) qv_conn_close(h_);
        }
    }
    ~Client() { qv_conn_free(h_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return h_ != nullptr && h_->so->fd >= 0; }
    qv_conn* handle() { return h_; }

    bool send(int type, const std::string& payload, uint32_t signature = QV_CLI_SIGNATURE) {
        qv_pmsg* m = qv_pmsg_new(type, 0, 0, payload.c_str(), static_cast<uint32_t>(payload.size() + 1));
        if (!m) return false;
        m->signature = signature;
        int rc = qv_send_pmsg(h_, m);
        qv_pmsg_free(&m);
        return rc == 0;
    }
    // Sends `payload` over the legacy wire encrypted with the client's key
    // and the given vector (32 hex digits) instead of a fresh random one:
    // the same bytes on the wire every run.
    bool send_with_vector(int type, const std::string& payload, const char* iv, uint32_t signature = QV_CLI_SIGNATURE) {
        unsigned char* block = nullptr;
        int blen = 0;
        if (qv_crypt_encrypt_block(reinterpret_cast<const unsigned char*>(payload.c_str()),
                                   static_cast<int>(payload.size() + 1), &block, &blen, h_->secret, iv) != 0)
            return false;
        qv_pmsg hdr;
        qv_pmsg_init(&hdr, type, 0);
        hdr.signature = signature;
        hdr.encryption = QV_ENCRYPTED_COM_FLAG;
        hdr.data_len = hdr.udata_len = static_cast<uint32_t>(blen);
        hdr.total_len = hdr.data_len + QV_PMSG_HDR_SIZE;
        unsigned char wire[QV_PMSG_HDR_SIZE];
        qv_pmsg_hton(&hdr, wire);
        bool sent = qv_send_buf_n(h_->so, wire, sizeof wire) == static_cast<int>(sizeof wire) &&
                    qv_send_buf_n(h_->so, block, blen) == blen;
        free(block);
        return sent;
    }
    Reply receive(int seconds = 30) {
        Reply r;
        if (qv_sohandle_wait(h_->so, QV_WAIT_READ, seconds * 1000) <= 0) {
            r.timed_out = true;
            return r;
        }
        qv_pmsg* m = nullptr;
        if (qv_recv_pmsg(h_, &m) != 0 || !m) {
            r.closed = true;
            return r;
        }
        r.type = m->msg;
        r.error = m->error;
        r.payload = m->data_len ? std::string(m->data, strnlen(m->data, m->data_len)) : "";
        r.data = m->data_len ? std::string(m->data, m->data_len) : "";
        qv_pmsg_free(&m);
        return r;
    }
    Reply request(int type, const std::string& payload, uint32_t signature = QV_CLI_SIGNATURE) {
        if (!send(type, payload, signature)) {
            Reply r;
            r.closed = true;
            return r;
        }
        return receive();
    }
    // Logs in as a command-line client; true when accepted.
    bool login(const std::string& link = ".*", const std::string& receiver = ".*",
               const std::string& password = kSharedPassword) {
        Reply r = request(QV_MSG_HELLO, link + "|" + receiver + "|" + password);
        return !r.closed && !r.timed_out && r.type == QV_MSG_HELLO && r.error == 0;
    }
    // True when the engine has closed the connection (nothing more comes).
    bool closed_by_peer(int seconds = 30) {
        Reply r = receive(seconds);
        return r.closed;
    }

  private:
    qv_conn* h_ = nullptr;
};

// `n` connections to the port that never say a word, opened without
// waiting for the engine to accept them.
inline std::vector<int> open_silent(int port, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    return fds;
}

// One value of an SQLite query on a database file, as text ("" for none).
inline std::string sql_value(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            out = t ? reinterpret_cast<const char*>(t) : "";
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
}

// Runs SQL on a database file (made first when `create`), waiting while
// the engine holds it busy.
inline bool sql_exec(const std::string& db, const std::string& sql, bool create = false) {
    sqlite3* h = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    bool ok = sqlite3_open_v2(db.c_str(), &h, flags, nullptr) == SQLITE_OK &&
              sqlite3_busy_timeout(h, 30000) == SQLITE_OK &&
              sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(h);
    return ok;
}

}  // namespace eng
