#include "engine/qv_ddistmsg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "core/qv_testctl.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "engine/qvdist_state.h"
#include "transport/qv_auth.h"
#include "transport/qv_conn.h"
#include "transport/qv_gencom.h"
#include "transport/qv_keyfile.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sql.h"
#include "transport/qv_tls.h"
#include "transport/qv_transmsg.h"

namespace {

const int kDefaultMaxConnections = 64;
const int kDefaultMaxLogins = 32;
const int kDefaultLoginTimeout = 5;
const int kAcceptWaitSeconds = 50;
const double kResourcePause = 1.0;
const size_t kLogPayloadMax = 512;

// What the server and its connection threads share.
struct Server {
    std::mutex mu;                                   // guards the counts and the threads below
    std::condition_variable cv;                      // signalled whenever a count goes down
    int connections = 0;                             // connection threads alive
    int handlers = 0;                                // requests being served
    std::set<qv_ddistmsg_conn*> live;                // connections whose sockets are open
    std::list<qv_ddistmsg_conn*> door;               // connections not logged in, oldest first
    int sessions = 0;                                // connections holding a logged-in slot
    int cap = kDefaultMaxConnections;                // slots for logged-in connections
    std::map<std::thread::id, std::thread> threads;  // connection threads not yet joined
    std::vector<std::thread::id> ended;              // those of them that have ended
    std::atomic<int> lsock{-1};
    std::atomic<int> closed{0};  // qv_ddistmsg_close_server was called
};

// Never destroyed: a process that ends without the stop routine (a fatal
// exit) must not run the destructors of threads still running.
Server& g = *new Server;

const char* or_null(const char* s) { return s && *s ? s : "NULL"; }

int max_connections() {
    int n = qv_setting_int("QV_MAX_CONTROL_CONNECTIONS", "maxcontrolconnections", kDefaultMaxConnections);
    return n > 0 ? n : kDefaultMaxConnections;
}

int max_logins() {
    int n = qv_setting_int("QV_MAX_CONTROL_LOGINS", "maxcontrollogins", kDefaultMaxLogins);
    return n > 0 ? n : kDefaultMaxLogins;
}

int login_timeout() {
    int n = qv_setting_int("QV_LOGIN_TIMEOUT", "logintimeout", kDefaultLoginTimeout);
    return n > 0 ? n : kDefaultLoginTimeout;
}

// Files a new connection at the door. Over the door's places, one is
// pushed out: the one that has waited longest without sending a byte, or
// the longest waiting of all when each has sent something. Its socket is
// shut, which ends its thread's wait. A client sends its login as soon as
// it is connected, so it is not among those pushed out. The caller holds
// g.mu.
void enter_door(qv_ddistmsg_conn* c, size_t places) {
    while (g.door.size() >= places) {
        auto victim = g.door.begin();
        for (auto it = g.door.begin(); it != g.door.end(); ++it) {
            int pending = 0;
            int fd = (*it)->conn ? (*it)->conn->so->fd : -1;
            if (fd >= 0 && ioctl(fd, FIONREAD, &pending) == 0 && pending == 0) {
                victim = it;
                break;
            }
        }
        qv_ddistmsg_conn* out = *victim;
        g.door.erase(victim);
        if (out->conn && out->conn->so->fd >= 0) shutdown(out->conn->so->fd, SHUT_RDWR);
    }
    g.door.push_back(c);
}

// A connection whose login has arrived leaves the door for a slot among
// the logged-in ones, waiting while they are all taken. False when it was
// pushed out of the door meanwhile, or the engine stops, or the deadline
// passes. A login that is then refused gives its slot back at once.
bool take_slot(qv_ddistmsg_conn* c, double deadline) {
    std::unique_lock<std::mutex> lock(g.mu);
    for (;;) {
        auto it = std::find(g.door.begin(), g.door.end(), c);
        if (it == g.door.end() || qvdist_stopping() || qv_mono_now() >= deadline) return false;
        if (g.sessions < g.cap) {
            g.door.erase(it);
            c->session = 1;
            g.sessions++;
            return true;
        }
        g.cv.wait_for(lock, std::chrono::milliseconds(500));
    }
}

// The payload as it may appear in the log: no control characters, no end.
std::string printable(const qv_pmsg* m) {
    std::string out;
    if (!m || m->data_len == 0 || !m->data) return out;
    size_t n = strnlen(m->data, m->data_len);
    for (size_t i = 0; i < n && i < kLogPayloadMax; ++i) {
        unsigned char c = static_cast<unsigned char>(m->data[i]);
        out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    }
    if (n > kLogPayloadMax) out += "...";
    return out;
}

void conn_free(qv_ddistmsg_conn* c) {
    if (!c) return;
    qv_ddistmsg_release_client(c);
    {
        std::lock_guard<std::mutex> lock(g.mu);
        g.live.erase(c);
        g.door.remove(c);
        if (c->session) {
            c->session = 0;
            g.sessions--;
            g.cv.notify_all();
        }
    }
    qv_conn_free(c->conn);
    free(c->link);
    free(c->receiver);
    free(c);
}

// Counts the connection thread out; the stop routine waits for this. The
// thread is joined afterwards, by the accept loop or the stop routine, so
// that none is still running (with its per-thread state) when the process
// ends.
void connection_ended() {
    std::lock_guard<std::mutex> lock(g.mu);
    g.connections--;
    g.ended.push_back(std::this_thread::get_id());
    g.cv.notify_all();
}

void join_ended() {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(g.mu);
        for (std::thread::id id : g.ended) {
            auto it = g.threads.find(id);
            if (it == g.threads.end()) continue;
            ended.push_back(std::move(it->second));
            g.threads.erase(it);
        }
        g.ended.clear();
    }
    for (std::thread& t : ended) t.join();
}

// A request may start only while the engine is not stopping; the stop
// routine waits for the ones that started.
bool begin_request() {
    std::lock_guard<std::mutex> lock(g.mu);
    if (qvdist_stopping()) return false;
    g.handlers++;
    return true;
}

void end_request() {
    std::lock_guard<std::mutex> lock(g.mu);
    g.handlers--;
    g.cv.notify_all();
}

// Waits until the socket has a message, the deadline passes or the engine
// stops: 1 readable, 0 deadline or stop, -1 error.
int wait_message(const qv_sohandle* h, double deadline) {
    int wake = qvdist_wake_fd();
    const int fd = h->fd;
    for (;;) {
        if (qvdist_stopping()) return 0;
        // What the TLS session has taken from the socket already.
        if (qv_sohandle_pending(h)) return 1;
        double left = deadline - qv_mono_now();
        if (left <= 0) return 0;
        struct pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        int ms = left > 5 ? 5000 : static_cast<int>(left * 1000) + 1;
        int r = poll(p, wake >= 0 ? 2 : 1, ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) continue;
        if (wake >= 0 && (p[1].revents & POLLIN)) return 0;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) return 1;
        if (p[0].revents & POLLNVAL) return -1;
    }
}

// Before the login: waits until the whole first message has arrived and
// announces no more than a login may hold. 1 it has, 0 deadline or stop,
// -1 the peer closed, failed or announced too much.
int wait_login(qv_sohandle* h, double deadline) {
    for (;;) {
        int got = qv_first_message_arrived(h->fd, QV_CONTROL_LOGIN_MAX, or_null(h->hip));
        if (got != 0) return got;
        int ready = wait_message(h, deadline);
        if (ready <= 0) return ready;
    }
}

// The key of the identity a TLS client offers: the control password. A
// link's identity belongs to a receiver's data port, not here.
int resolve_control(const std::string& identity, qv_tls_key_source* out, std::string* why) {
    if (qv_tls_parse_identity(identity, nullptr, nullptr) != QV_TLS_ID_CONTROL) {
        *why = "this is an engine's control port: only the control password keys connections here";
        return -1;
    }
    std::string password;
    if (qv_cfg_control_password(&password, why) != 0) return -1;
    qv_tls_server_key(identity, password.c_str(), "the control password (etc/qvpasswd)", out);
    if (!password.empty()) memset(&password[0], 0, password.size());
    return 0;
}

// How the connection goes on once its first bytes are there: a TLS client's
// handshake, within the door's time; a client of the legacy wire only from
// this host (unless QV_CONTROL_TLS says otherwise), else it is told why and
// dropped. 0 to go on, -1 to close.
int start_session(qv_ddistmsg_conn* c, double deadline) {
    qv_sohandle* h = c->conn->so;
    int first = qv_tls_first_byte(h->fd, 0);
    if (first < 0) return -1;
    if (first == 1) {
        double left = deadline - qv_mono_now();
        return qv_tls_accept(h, resolve_control, left > 1 ? (int)left + 1 : 1) == 0 ? 0 : -1;
    }
    if (!qv_tls_control_server_requires(h)) return 0;
    qv_ddistmsg_refuse_login(c,
                             "this engine takes logins from this address over TLS only (QV_CONTROL_TLS); this client "
                             "speaks the legacy wire");
    return -1;
}

void log_request(const qv_ddistmsg_entry* e, const qv_ddistmsg_conn* c, const qv_pmsg* m) {
    const qv_sohandle* h = c->conn->so;
    std::string payload = printable(m);
    switch (e->shape) {
        case QV_CTL_LOG_NONE:
            break;
        case QV_CTL_LOG_PAYLOAD:
            qv_log_message(__FILE__, __LINE__, e->category, nullptr, e->log_format, payload.c_str(),
                           static_cast<int>(m->data_len));
            break;
        case QV_CTL_LOG_PEER:
            qv_log_message(__FILE__, __LINE__, e->category, nullptr, e->log_format, h->fd, or_null(h->hip),
                           or_null(h->hname), payload.c_str());
            break;
        case QV_CTL_LOG_ORIGIN:
            qv_log_message(__FILE__, __LINE__, e->category, nullptr, e->log_format, or_null(h->hname),
                           static_cast<unsigned>(ntohl(h->peer_ip)), or_null(h->hip));
            break;
        case QV_CTL_LOG_CONFIG:
            qv_log_message(__FILE__, __LINE__, e->category, nullptr, e->log_format, payload.c_str(),
                           static_cast<int>(m->data_len), or_null(h->hip));
            break;
    }
}

// Serves one message. False when the connection is to close afterwards.
bool serve(qv_ddistmsg_conn* c, qv_pmsg* m) {
    const qv_ddistmsg_entry* e = qv_ddistmsg_find(m->msg);
    if (e && (e->flags & QV_CTL_IGNORE)) return false;
    if (!e || !e->handler) {
        std::string text = "Unknown message: " + std::to_string(static_cast<long>(m->msg));
        QV_LOG(QV_LOG_ERROR, "%s\n", text.c_str());
        return false;
    }
    if (!begin_request()) {
        QV_LOG(QV_LOG_INFO, "Not serving message %d from %s:%s: the engine is stopping\n", m->msg,
               or_null(c->conn->so->hip), or_null(c->conn->so->hname));
        return false;
    }
    log_request(e, c, m);
    if (e->flags & QV_CTL_RELEASE) qv_ddistmsg_release_client(c);
    int rc = e->handler(c, m);
    if ((e->flags & QV_CTL_ECHO) && rc >= 0) {
        if (qv_send_pmsg(c->conn, m) != 0) rc = -1;
    }
    end_request();
    if (m->msg == QV_MSG_HELLO) return rc == 0;
    return (e->flags & QV_CTL_KEEP_OPEN) != 0 && rc >= 0;
}

}  // namespace

int qv_ddistmsg_control_port(void) { return qv_setting_int("QV_COLLECTOR_PORT", "controlport", 9000); }

void qv_ddistmsg_connection_thread(qv_ddistmsg_conn* c) {
    if (!c || !c->conn) {
        QV_LOG(QV_LOG_ERROR, "no hostinfo ..\n");
        conn_free(c);
        connection_ended();
        return;
    }
    qv_sohandle* h = c->conn->so;
    // The peer's name is looked up here, not in the accept loop, so that a
    // slow name service delays only this connection.
    qv_sohandle_peer_info(h);
    if (!h->hip && !h->hname) {
        QV_LOG(QV_LOG_ERROR, "Could not get peer info for peer fd %d shutting it down ...\n", h->fd);
        conn_free(c);
        connection_ended();
        return;
    }
    QV_LOG(QV_LOG_N, "connection fd %d is from %s:%s\n", h->fd, or_null(h->hip), or_null(h->hname));
    // Until it has logged in, what the connection makes the engine log is
    // about a stranger.
    qv_log_limit_begin(or_null(h->hip));
    const int timeout = qv_sohandle_timeout(h);
    const int door_timeout = login_timeout();
    double deadline = qv_mono_now() + door_timeout;
    bool started = false;
    for (;;) {
        int ready = c->session ? wait_message(h, deadline) : wait_login(h, deadline);
        if (ready <= 0) {
            if (ready == 0 && !qvdist_stopping())
                QV_LOG(QV_LOG_INFO, "Closing connection fd %d from %s:%s: %s for %d s\n", h->fd, or_null(h->hip),
                       or_null(h->hname), c->logged_in ? "idle" : "not logged in",
                       c->logged_in ? timeout : door_timeout);
            break;
        }
        if (!c->session && !take_slot(c, qv_mono_now() + timeout)) break;
        if (!started) {
            started = true;
            if (start_session(c, deadline) != 0) break;
            // A TLS client's login comes after its handshake.
            if (qv_sohandle_tls(h)) continue;
        }
        qv_pmsg* m = nullptr;
        // The secret the client's messages are decrypted with, read again
        // while it could not be (out of descriptors, say).
        if (!c->conn->secret) qv_sync_load_secret(c->conn);
        errno = 0;
        qv_sohandle_set_error(h, nullptr);
        int rc = qv_recv_pmsg(c->conn, &m);
        // A hello this engine cannot decrypt was keyed with another
        // password: the one thing a client without the password learns.
        if (rc != 0 && !c->logged_in && h->errtext) qv_ddistmsg_refuse_login(c, QV_DDISTMSG_WRONG_PASSWORD);
        if (rc != 0 || !m || (m->msg != QV_MSG_HELLO && !c->logged_in)) {
            if (errno && m && m->msg != QV_MSG_HELLO)
                QV_LOG(QV_LOG_ERROR, "%s: %s[%d]\n", "Client Disconnected or invalid protocol ", strerror(errno),
                       errno);
            if (m)
                QV_LOG(QV_LOG_INFO, "Error from connection: fd %d remote is %s:%s m=%d ready=%d ret=%d\n", h->fd,
                       or_null(h->hip), or_null(h->hname), m->msg, c->logged_in, -1);
            qv_pmsg_free(&m);
            break;
        }
        int64_t used = 0, peak = 0;
        qv_sql_memory_kb(&used, &peak);
        QV_LOG(QV_LOG_DB, "smemused %ld KB shwm %ld KB\n", static_cast<long>(used), static_cast<long>(peak));
        QV_LOG(QV_LOG_INFO, "Processing message %d from connection: fd %d remote is %s:%s \n", m->msg, h->fd,
               or_null(h->hip), or_null(h->hname));
        bool open = serve(c, m);
        qv_pmsg_free(&m);
        if (!open) break;
        qv_log_limit_end();
        deadline = qv_mono_now() + timeout;
    }
    qv_log_limit_end();
    conn_free(c);
    connection_ended();
}

int qv_ddistmsg_server(qvdist_engine* engine) {
    int timeout = qv_getenv_int("QV_SOCKET_TIMEOUT", QV_DEFAULT_SOCKET_TIMEOUT);
    if (timeout <= 0) {
        QV_LOG(QV_LOG_ERROR, "QV_SOCKET_TIMEOUT is %d: control connections need a time-out above 0\n", timeout);
        QV_CANNOT_START("QV_SOCKET_TIMEOUT is %d: control connections need a time-out above 0", timeout);
        return -1;
    }
    int port = qv_ddistmsg_control_port();
    errno = 0;
    int lsock = port > 0 && port <= 65535 ? qv_tcp_server(port) : -1;
    if (lsock < 0) {
        int err = errno;
        QV_LOG(QV_LOG_ERROR, "Failed to start tcp server on port %d\n", port);
        QV_CANNOT_START("cannot serve the control port %d (QV_COLLECTOR_PORT): %s", port,
                        port <= 0 || port > 65535 ? "not a port number"
                        : err                     ? strerror(err)
                                                  : "unknown error");
        return -1;
    }
    // Connections over the cap wait in the backlog: give it room for
    // them, beyond the socket layer's default.
    if (listen(lsock, SOMAXCONN) != 0) QV_LOG_ERRNO("listen");
    g.lsock = lsock;
    g.closed = 0;
    const int cap = max_connections();
    const size_t places = static_cast<size_t>(max_logins());
    {
        std::lock_guard<std::mutex> lock(g.mu);
        g.cap = cap;
    }
    QV_LOG(QV_LOG_INFO, "Control/Queue server ready and waiting for requests on port %d...\n", port);
    int result = 0;
    const int wake = qvdist_wake_fd();
    while (!qvdist_finished() && !qvdist_stopping() && !g.closed) {
        join_ended();
        {
            // With every logged-in slot taken, new connections wait in the
            // backlog; those at the door hold no slot.
            std::unique_lock<std::mutex> lock(g.mu);
            if (g.sessions >= cap) {
                g.cv.wait_for(lock, std::chrono::seconds(1));
                continue;
            }
        }
        struct pollfd p[2] = {{lsock, POLLIN, 0}, {wake, POLLIN, 0}};
        int r = poll(p, wake >= 0 ? 2 : 1, kAcceptWaitSeconds * 1000);
        if (r == 0) continue;
        if (r < 0) {
            if (errno == EINTR) continue;
            QV_LOG(QV_LOG_ERROR, "Got error %d %s on socket %d\n", errno, strerror(errno), lsock);
            qvdist_nap(kResourcePause);
            continue;
        }
        if (wake >= 0 && (p[1].revents & POLLIN)) break;
        if (g.closed) break;
        // A listening socket that hangs up is listening no more: poll would
        // report it at once for ever, with nothing to accept.
        if (p[0].revents & (POLLERR | POLLNVAL | POLLHUP)) {
            QV_LOG(QV_LOG_ERROR, "The control socket %d failed (events 0x%x); the engine cannot serve clients\n", lsock,
                   p[0].revents);
            result = -1;
            break;
        }
        if (!(p[0].revents & POLLIN)) continue;
        struct sockaddr_in peer;
        socklen_t len = sizeof peer;
        memset(&peer, 0, sizeof peer);
        int fd = accept4(lsock, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            int kind = qv_accept_error_kind(err);
            if (kind == QV_ACCEPT_RETRY) continue;
            if (kind == QV_ACCEPT_PAUSE) {
                QV_LOG(QV_LOG_ERROR, "%s: %s[%d]: waiting for connections to end\n", "accept", strerror(err), err);
                qvdist_nap(kResourcePause);
                continue;
            }
            QV_LOG(QV_LOG_ERROR, "Got bad accept: socket new perr fd %d mgmt fd=%d errno=%d: %s...\n", fd, lsock, err,
                   strerror(err));
            result = -1;
            break;
        }
        qv_socket_set_options(fd, 1, 1, 1);
        qv_socket_set_linger(fd, 0, 0);
        // Each connection has a session of its own: its secret, keys and
        // compression are nobody else's.
        qv_conn* conn = qv_conn_new(nullptr);
        qv_ddistmsg_conn* c = conn ? static_cast<qv_ddistmsg_conn*>(calloc(1, sizeof(qv_ddistmsg_conn))) : nullptr;
        if (!c) {
            QV_LOG(QV_LOG_ERROR, "Unable to allocate memory\n");
            qv_conn_free(conn);
            close(fd);
            qvdist_nap(2.0);
            continue;
        }
        qv_sohandle* h = conn->so;
        h->fd = fd;
        h->port = port;
        h->peer = peer;
        h->peer_ip = peer.sin_addr.s_addr;
        h->timeout = timeout;
        c->conn = conn;
        c->engine = engine;
        QV_LOG(QV_LOG_DEBUG, "Got connection: socket peer fd %d ...\n", fd);
        qv_crypt_reload_keys();
        int started;
        {
            // The thread is filed before it can end: its end takes the lock.
            std::lock_guard<std::mutex> lock(g.mu);
            g.connections++;
            g.live.insert(c);
            enter_door(c, places);
            std::thread t;
            started = qvdist_start_thread(&t, "control connection", [c] { qv_ddistmsg_connection_thread(c); });
            if (started == 0) {
                std::thread::id id = t.get_id();
                g.threads.emplace(id, std::move(t));
            } else {
                g.connections--;
            }
        }
        if (started != 0) {
            QV_LOG(QV_LOG_ERROR, "Could not start a thread for connection fd %d\n", fd);
            conn_free(c);
            qvdist_nap(kResourcePause);
        }
    }
    QV_LOG(QV_LOG_INFO, "qvdist  finished waiting for messages %d fd %d ...\n", qvdist_finished(), lsock);
    g.lsock = -1;
    close(lsock);
    return result;
}

void qv_ddistmsg_close_server(void) {
    g.closed = 1;
    int fd = g.lsock.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void qv_ddistmsg_quiesce(void) {
    std::unique_lock<std::mutex> lock(g.mu);
    // Connections that wait for the rest of a message would hold the stop
    // back for their whole time-out: their reading side is shut, while a
    // request being served still sends its reply.
    for (qv_ddistmsg_conn* c : g.live)
        if (c->conn && c->conn->so->fd >= 0) shutdown(c->conn->so->fd, SHUT_RD);
    double start = qv_mono_now();
    double next_note = start + 10;
    while (g.handlers > 0 || g.connections > 0) {
        g.cv.wait_for(lock, std::chrono::milliseconds(500));
        if (qv_mono_now() >= next_note) {
            QV_LOG(QV_LOG_NOTICE, "Waiting for %d request(s) and %d control connection(s) to end\n", g.handlers,
                   g.connections);
            next_note += 10;
        }
    }
    lock.unlock();
    join_ended();
}

int qv_ddistmsg_connections(void) {
    std::lock_guard<std::mutex> lock(g.mu);
    return g.connections;
}

void qv_ddistmsg_release_client(qv_ddistmsg_conn* c) {
    if (!c) return;
    std::lock_guard<std::mutex> lock(g.mu);
    if (c->counted) {
        c->counted = 0;
        qvdist_count_client(-1);
    }
}

// Counts a connection that has just logged in.
void qv_ddistmsg_count_client(qv_ddistmsg_conn* c) {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!c->counted) {
        c->counted = 1;
        qvdist_count_client(1);
    }
}

namespace {

void forget_server() {
    std::lock_guard<std::mutex> lock(g.mu);
    g.handlers = 0;
    g.connections = 0;
    g.closed = 0;
    g.lsock = -1;
    g.live.clear();
    g.door.clear();
    g.sessions = 0;
}

[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_server);

}  // namespace
