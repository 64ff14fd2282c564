#include "agents/qv_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/qv_cmdline.h"
#include "core/qv_defs.h"
#include "core/qv_dirconfig.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_parallel.h"
#include "core/qv_service.h"
#include "core/qv_strings.h"
#include "core/qv_threads.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "core/qv_windows.h"
#include "core/qv_winsec.h"
#include "transport/qv_auth.h"
#include "transport/qv_cfgpush.h"
#include "transport/qv_conn.h"
#include "transport/qv_crypt.h"
#include "transport/qv_gencom.h"
#include "transport/qv_keyfile.h"
#include "transport/qv_login.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sync_recv.h"
#include "transport/qv_tls.h"
#include "transport/qv_transmsg.h"
#include "transport/qvxcfg.h"

namespace {

// A connection accepted by the listener whose hello has not arrived whole,
// or whose hello has but that waits for a slot. A peer that has not sent
// its hello costs only its socket here: no child, and no turn of a
// listener serving inline.
struct waiting {
    qv_sohandle* h;
    double deadline;  // for the whole hello
    bool ready;       // the hello is there
};

// Process-wide state. The stop flag and the listening socket are touched
// by the service control thread; everything else belongs to the thread
// that runs qv_receiver_start.
struct receiver_state {
    std::atomic<int> stop{0};
    std::atomic<int> stop_requested{0};  // by the stop routine (service STOP)
    std::atomic<int> listen_fd{-1};
    std::atomic<int> live{0};        // connections being served
    std::atomic<int> logging_in{0};  // children whose peer has not logged in yet
    int login_timeout = QV_RECEIVER_LOGIN_TIMEOUT;
    int max_logins = QV_RECEIVER_MAX_LOGINS;
    int login_fd = -1;  // child: closed once the peer has logged in
    int configured = 0;
    int fork_mode = 1;
    int max_conn = 0;
    int64_t max_iter = -1;
    int quiet = 0;
    int child_fd = -1;
    int interactive = 0;
    int port = 8888;
    char* command = nullptr;
    char* child_cmd = nullptr;
    std::once_flag hooks_close;
    std::atomic<bool> cleaned{false};
    std::vector<waiting> door;  // the listener's connections waiting for their hello or a slot
};

receiver_state g;

const char* or_empty(const char* s) { return s ? s : ""; }

// Strict decimal: the whole text must be a number within the range.
bool parse_number(const char* text, long long lo, long long hi, long long* out) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

#define RECEIVER_SUMMARY                                                                  \
    "Accepts transfers on the data port (QV_DISTRIBUTION_PORT, 8888) and serves each\n"   \
    "connection in a child process (qv_receiver -s 3). A host without etc/qvdist.cfg\n"   \
    "still listens, and takes only a configuration push. Logs to logs/qv_receiver.log;\n" \
    "a receiver that cannot start says why on standard error."
#define RECEIVER_DETAILS                                                                  \
    "  -f 0|1         1 (the default): a child serves each connection; 0: this process\n" \
    "                 serves them itself, one at a time (also QV_RECVR_NO_FORK)\n"        \
    "  -m max         connections served at once, at most (also QV_MAX_CONNECTIONS)\n"    \
    "  -n count       stop after count connections (also QV_MAX_ITERATIONS)\n"            \
    "  -q             no start-up banner in the log\n"                                    \
    "  -t 0|1         log to standard output instead of the log file\n"                   \
    "  -s fd          (used by the receiver itself) serve the connection at descriptor fd\n"
#define RECEIVER_STATUSES                                                                   \
    "  0  stopped: after -n connections, or by a stop request\n"                            \
    "  1  usage error; the data port cannot be listened on; etc/qvdist.cfg is not sound;\n" \
    "     accepting connections failed\n"                                                   \
    "  5  no base directory (QV_BASE_DIR)"

const qv_cmdline kConsole = {
    QV_RECEIVER_APP_NAME,
    "t:f:m:s:qn:",
    "qv_receiver [-f 0|1] [-m max] [-n count] [-q] [-t 0|1]",
    RECEIVER_SUMMARY,
    RECEIVER_DETAILS,
    RECEIVER_STATUSES,
    nullptr,
    0,
    0,
    0,
};

const qv_cmdline kService = {
    "qvrcvrsvc",
    "t:f:m:s:qn:",
    "qvrcvrsvc [-f 0|1] [-m max] [-n count] [-q] [-t 0|1]\nqvrcvrsvc --unit",
    "The receiver as the service qv_receiver (systemd, Type=notify; SIGTERM stops it).\n" RECEIVER_SUMMARY,
    RECEIVER_DETAILS,
    RECEIVER_STATUSES,
    nullptr,
    0,
    0,
    1,
};

const qv_cmdline* cmdline() { return qv_service_build() ? &kService : &kConsole; }

// A setting from the environment that is not a number in range.
[[noreturn]] void bad_setting(const char* name, const char* value) {
    fprintf(stderr, "%s: bad value '%s' of %s: a whole number is expected\n", cmdline()->name, or_empty(value), name);
    qv_receiver_fatal_exit(QV_EXIT_ERROR);
}

void parse_options(int argc, char** argv) {
    const qv_cmdline* cl = cmdline();
    int c;
    while ((c = qv_cmdline_next(cl, argc, argv)) != -1) {
        switch (c) {
            case 't':
                g.interactive = qv_cmdline_number(cl, c, optarg, LONG_MIN, LONG_MAX) != 0;
                break;
            case 'f':
                g.fork_mode = qv_cmdline_number(cl, c, optarg, LONG_MIN, LONG_MAX) != 0;
                break;
            case 'm':
                g.max_conn = (int)qv_cmdline_number(cl, c, optarg, 0, INT_MAX);
                break;
            case 's':
                g.child_fd = (int)qv_cmdline_number(cl, c, optarg, INT_MIN, INT_MAX);
                break;
            case 'q':
                g.quiet = 1;
                break;
            case 'n':
                g.max_iter = qv_cmdline_number(cl, c, optarg, LONG_MIN, LONG_MAX);
                break;
        }
    }
}

void exit_hook_cleanup(void) { qv_receiver_cleanup(); }
void exit_hook_close_listener(void) { qv_receiver_close_listener(); }

void register_close_listener(void) {
    std::call_once(g.hooks_close, [] { atexit(exit_hook_close_listener); });
}

void warn_privilege(const char* name, const char* text) {
    if (qvntfsacls_set_privilege(name, 1) != 0) QV_LOG_WARN("%s", text);
}

void log_cipher(void) {
    const char* name = qv_crypt_cipher_name();
    if (name && *name)
        QV_LOG(QV_LOG_DEBUG2, "Using  cipher  %s\n", name);
    else
        QV_LOG(QV_LOG_DEBUG2, "No cipher in use\n");
}

std::string keyfile_path(void) { return qv_path_join(qv_dirconfig_etc_dir(), "qvkeys"); }

// The TLS keys of this host's receiver blocks, derived once by the
// listener, on a thread of its own, and handed to every child it starts
// for a connection (qv_socket_handoff): each derivation takes some tens of
// milliseconds and 16 MiB, which a child would otherwise spend on every
// connection. A block whose password changed since is derived by the child
// as before.
// At most this many are derived ahead.
constexpr size_t kKeysAhead = 32;

struct KeysAhead {
    std::vector<std::unique_ptr<qv_tls_key_source>> keys;
};

void* derive_keys_ahead(void* arg) {
    std::unique_ptr<KeysAhead> ahead(static_cast<KeysAhead*>(arg));
    qv_parallel_lower_priority();
    for (const auto& k : ahead->keys) qv_tls_derive_ahead(*k);
    return nullptr;
}

void start_deriving_keys(void) {
    auto ahead = std::make_unique<KeysAhead>();
    for (int i = 0; i < qv_global_cfg.numlinks && ahead->keys.size() < kKeysAhead; ++i) {
        const qv_link* lnk = &qv_global_cfg.link[i];
        for (int j = 0; j < lnk->nreceivers && ahead->keys.size() < kKeysAhead; ++j) {
            const qv_host_cfg* rcv = &lnk->receiver[j];
            if (!rcv->isreceiver || rcv->transport == QV_TRANSPORT_LEGACY || !lnk->name || !rcv->hname ||
                !rcv->password || !*rcv->password)
                continue;
            ahead->keys.push_back(std::make_unique<qv_tls_key_source>());
            qv_tls_link_key(lnk->name, rcv->hname, rcv->password, ahead->keys.back().get());
        }
    }
    if (ahead->keys.empty()) return;
    KeysAhead* handed = ahead.release();
    if (qv_thread_run_detached(derive_keys_ahead, handed) != 0) delete handed;
}

void write_keyfile(void) {
    if (qv_setting_int("QV_GEN_KEYS", "genkeys", 1))
        qv_generate_keyfile(&qv_global_cfg, keyfile_path().c_str());
    else
        QV_LOG(QV_LOG_INFO, "Skipped key generation as requested by QV_GEN_KEYS env var or genkeys registry value\n");
}

void sleep_ms(long ms) { qv_usleep(ms / 1000, (ms % 1000) * 1000); }

// Whether a connection's whole hello has arrived: 1 yes, 0 not yet, -1
// never (see qv_first_message_arrived).
int hello_arrived(int fd, const char* ip) { return qv_first_message_arrived(fd, QV_RECEIVER_MAX_HELLO_DATA, ip); }

void drop_waiting(size_t i, const char* why) {
    if (why) QV_LOG(QV_LOG_OFFENSE, why, or_empty(g.door[i].h->hip), g.login_timeout);
    qv_sohandle_destroy(g.door[i].h);
    g.door.erase(g.door.begin() + (long)i);
}

void close_door(void) {
    while (!g.door.empty()) drop_waiting(g.door.size() - 1, nullptr);
}

// A slot for one more connection: under the connection limit and, for
// children, under the number that may be logging in at once.
bool slot_free(void) {
    if (g.max_conn > 0 && g.live.load() >= g.max_conn) return false;
    return !g.fork_mode || g.max_logins <= 0 || g.logging_in.load() < g.max_logins;
}

void login_over(void*) { g.logging_in.fetch_sub(1); }

// Hand-off thread body: counts the child as logging in until its peer is
// through the login, and as live while it serves.
void* counted_handoff(void* handle) {
    qv_socket_handoff(static_cast<qv_sohandle*>(handle), login_over, nullptr);
    g.live.fetch_sub(1);
    return nullptr;
}

// The child tells the listener that its peer is through the login.
void child_logged_in(void) {
    if (g.login_fd >= 0) close(g.login_fd);
    g.login_fd = -1;
}

}  // namespace

qv_hello_parts::~qv_hello_parts() {
    if (!secret.empty()) memset(&secret[0], 0, secret.size());
}

void qv_receiver_split_hello(const qv_pmsg* m, qv_hello_parts* out) {
    size_t len = strnlen(m->data, m->data_len);
    out->intact = len > 0 && len <= QV_HELLO_MAX;
    if (!out->intact) return;
    int n = 0;
    char** f = qv_split(m->data, "|", &n);
    if (!f) {
        out->intact = false;
        return;
    }
    if (n >= 3) {
        out->link = f[0];
        out->receiver = f[1];
        out->secret = f[2];
        out->has_link = true;
    }
    if (n >= 4) {
        out->user = f[3];
        out->has_user = true;
    }
    for (int i = 0; i < n; ++i) memset(f[i], 0, strlen(f[i]));
    qv_strv_free(f);
}

void qv_receiver_check_args(int argc, char** argv) { parse_options(argc, argv); }

void qv_receiver_fatal_exit(int status) { qv_fatal_exit(status == 0 ? QV_EXIT_ERROR : qv_exit_status_of(status)); }

int qv_receiver_start(int argc, char** argv) {
    parse_options(argc, argv);
    umask(077);
    qv_get_base_dir();
    atexit(exit_hook_cleanup);

    const char* maxconn = qv_getenv_str("QV_MAX_CONNECTIONS", nullptr);
    long long v = 0;
    if (maxconn) {
        if (!parse_number(maxconn, 0, INT_MAX, &v)) bad_setting("QV_MAX_CONNECTIONS", maxconn);
        g.max_conn = (int)v;
    }
    if (qv_getenv_set("QV_RECVR_NO_FORK")) g.fork_mode = 0;
    // A child of the listener holds the write end of its login notice.
    if (const char* notice = qv_getenv_str(QV_LOGIN_FD_ENV, nullptr)) {
        if (parse_number(notice, 0, INT_MAX, &v) && fcntl((int)v, F_SETFD, FD_CLOEXEC) == 0) g.login_fd = (int)v;
        unsetenv(QV_LOGIN_FD_ENV);
    }
    // A child also takes the TLS keys its listener derived.
    if (g.child_fd >= 0) qv_take_handed_keys();
    g.login_timeout = qv_setting_int("QV_LOGIN_TIMEOUT", "logintimeout", QV_RECEIVER_LOGIN_TIMEOUT);
    if (g.login_timeout <= 0) g.login_timeout = QV_RECEIVER_LOGIN_TIMEOUT;
    g.max_logins = qv_setting_int("QV_MAX_LOGINS", "maxlogins", QV_RECEIVER_MAX_LOGINS);
    qv_set_interactive(g.interactive);
    qv_set_app_name(QV_RECEIVER_APP_NAME);
    qv_take_ownership_init();
    qv_do_acls_init();
    const char* maxiter = qv_getenv_str("QV_MAX_ITERATIONS", nullptr);
    if (maxiter) {
        if (!parse_number(maxiter, LLONG_MIN, LLONG_MAX, &v)) bad_setting("QV_MAX_ITERATIONS", maxiter);
        g.max_iter = v;
    }

    qv_log_set_level(nullptr);
    qv_log_set_file(qv_path_join(qv_dirconfig_log_dir(), std::string(QV_RECEIVER_APP_NAME) + ".log").c_str());
    warn_privilege("SeSecurityPrivilege", "Could not set security privilege, needed for acl transfer.\n");
    warn_privilege("SeTakeOwnershipPrivilege", "Could not set TON privilege, needed for acl transfer.\n");
    warn_privilege("SeBackupPrivilege", "Could not set BN privilege, needed for acl transfer.\n");
    warn_privilege("SeRestorePrivilege", "Could not set RTO privilege, needed for acl transfer.\n");

    if (g.child_fd < 0) {
        qv_mkdirs(qv_dirconfig_log_dir(), 0700, 1);
        free(qv_write_pidfile(QV_RECEIVER_APP_NAME));
    }
    qv_sockets_init();
    free(g.command);
    g.command = qv_strdup(argc > 0 && argv[0] ? argv[0] : QV_RECEIVER_APP_NAME);
    return qv_receiver_run(argc, argv, g.child_fd);
}

int qv_receiver_run(int argc, char** argv, int child_fd) {
    (void)argc;
    (void)argv;
    qv_no_remap_colon();
    qv_no_remap_case();
    QV_LOG(QV_LOG_DEBUG, "pid  %d\n", (int)getpid());
    qv_cfg_destroy(&qv_global_cfg);
    g.configured = 0;
    if (!g.quiet) {
        qv_log_banner();
        log_cipher();
        g.quiet = 1;
    }
    g.port = qv_setting_int("QV_DISTRIBUTION_PORT", "distport", 8888);

    bool first = true;
    while (!g.configured && !g.stop.load()) {
        int rc = qv_cfg_load(&qv_global_cfg, &g.configured, nullptr);
        if (g.configured && (rc != 0 || qv_global_cfg.nerrors > 0)) {
            QV_CANNOT_START("%s", qv_cfg_failure_text(&qv_global_cfg, nullptr, 0).c_str());
            qv_cfg_destroy(&qv_global_cfg);
            QV_LOG(QV_LOG_ERROR, "Bad configuration? \n");
            sleep_ms(2000);
            return -1;
        }
        if (!g.configured) QV_LOG(QV_LOG_ERROR, "System needs configuration\n");
        if (first && child_fd < 0) {
            qv_dirconfig_create_dirs(qv_dirconfig_get());
            qv_dirconfig_show();
        }
        first = false;
        write_keyfile();

        if (child_fd > 0) {
            register_close_listener();
            int served = qv_receiver_serve_socket(child_fd);
            qv_cfg_destroy(&qv_global_cfg);
            return served == 0 ? 0 : -1;
        }

        errno = 0;
        int fd = qv_tcp_server(g.port);
        if (fd < 0) {
            int err = errno;
            if (err) QV_LOG_ERRNO("Could not start TCP server");
            QV_CANNOT_START("cannot listen on port %d (QV_DISTRIBUTION_PORT): %s", g.port,
                            err ? strerror(err) : "unknown error");
            return -1;
        }
        g.listen_fd.store(fd);
        if (g.fork_mode && g.configured) start_deriving_keys();
        int own = qv_get_take_ownership(), acls = qv_get_do_acls();
        QV_LOG(QV_LOG_INFO, "Take ownership: %d Do Acls: %d ; %s\n", own, acls,
               (own || acls) ? "You need to run as a system administrator" : "");
        QV_LOG(QV_LOG_INFO, "QV Receiver ready (%d) and listening on port %d\n", fd, g.port);
        register_close_listener();
        // A stop that came while the socket was being opened.
        if (g.stop.load()) shutdown(fd, SHUT_RDWR);

        int failures = 0;
        int64_t run = 0;
        while (!g.stop.load() && g.listen_fd.load() >= 0 && failures < 20000) {
            int r = qv_receiver_accept_one();
            if (r != 0) {
                QV_LOG(QV_LOG_ERROR, "connection failed(%d) current connections %d max is %d\n", failures,
                       g.live.load(), g.max_conn);
                failures++;
                sleep_ms(((failures % 5) + 1) * 1000L);
            } else {
                failures = 0;
            }
            if (failures > 10) sleep_ms(5000);
            if (qv_getenv_set("QV_VALGRIND")) break;
            run = (run + 1) % 1000000;
            if (g.max_iter >= 0) {
                QV_LOG(QV_LOG_INFO, "Run number %" PRId64 "\n", run);
                if (run >= g.max_iter) {
                    printf("Bailing out because the user/sys admin requested param -n\n");
                    fflush(stdout);
                    g.stop.store(1);
                    break;
                }
            }
        }
        close_door();
        int lfd = g.listen_fd.exchange(-1);
        if (lfd >= 0) close(lfd);
        // A listener that ends by itself lets its children finish the
        // connections it counted: leaving earlier could end a hand-off
        // thread before it started the child, dropping the connection.
        while (g.live.load() > 0 && !g.stop_requested.load()) sleep_ms(100);
    }
    qv_cfg_destroy(&qv_global_cfg);
    if (g.max_iter >= 0) QV_LOG(QV_LOG_INFO, "Finished after %lld iterations\n", (long long)g.max_iter);
    return 0;
}

namespace {

// Accepts one connection into the door. 0, or -1 for a failed attempt.
int accept_into_door(int lfd) {
    qv_sohandle* h = qv_sohandle_new();
    if (!h) {
        QV_LOG(QV_LOG_ERROR, "Unable to allocate memory\n");
        return -1;
    }
    socklen_t len = sizeof h->peer;
    int fd = accept4(lfd, reinterpret_cast<struct sockaddr*>(&h->peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        qv_sohandle_destroy(h);
        if (g.stop.load()) return 0;
        QV_LOG(QV_LOG_ERROR, "Failed to accept a connection: %s\n", strerror(err));
        if (qv_accept_error_kind(err) != QV_ACCEPT_FATAL) return -1;
        int old = g.listen_fd.exchange(-1);
        if (old >= 0) close(old);
        qv_receiver_fatal_exit(QV_EXIT_ERROR);
    }
    h->peer_len = (int32_t)len;
    qv_socket_set_options(fd, 1, 1, 1);
    qv_socket_set_linger(fd, 0, 0);
    h->fd = fd;
    qv_sohandle_peer_info(h);
    qv_sohandle_set_bufsize(h, 0);
    if (!h->hip || !*h->hip) {
        qv_sohandle_destroy(h);
        return 0;
    }
    // A full door gives up the peer that has kept its place longest without
    // a hello.
    if (g.door.size() >= QV_RECEIVER_MAX_WAITING) {
        for (size_t i = 0; i < g.door.size(); ++i) {
            if (!g.door[i].ready) {
                drop_waiting(i, "Hello from %s dropped for a newer connection (%d seconds allowed)\n");
                break;
            }
        }
    }
    g.door.push_back({h, qv_mono_now() + g.login_timeout, false});
    return 0;
}

// Serves a connection whose hello has arrived: hands it to a child, or
// serves it in this thread.
int start_connection(qv_sohandle* h) {
    g.live.fetch_add(1);
    if (g.fork_mode) {
        h->childprog = qv_strdup(qv_receiver_child_cmd());
        g.logging_in.fetch_add(1);
        if (qv_thread_run_detached(counted_handoff, h) != 0) {
            QV_LOG(QV_LOG_ERROR, "Could not start the hand-off thread for socket %d\n", h->fd);
            qv_sohandle_destroy(h);
            g.logging_in.fetch_sub(1);
            g.live.fetch_sub(1);
            return -1;
        }
    } else {
        qv_receiver_serve_connection(h);
        g.live.fetch_sub(1);
        QV_LOG(QV_LOG_SYNC, "Receiver done\n");
    }
    return 0;
}

}  // namespace

int qv_receiver_accept_one(void) {
    for (;;) {
        if (g.stop.load()) return 0;
        int lfd = g.listen_fd.load();
        if (lfd < 0) return 0;

        bool blocked = false;  // a hello is there, but no slot yet
        for (size_t i = 0; i < g.door.size(); ++i) {
            if (!g.door[i].ready) continue;
            if (!slot_free()) {
                blocked = true;
                break;
            }
            qv_sohandle* h = g.door[i].h;
            g.door.erase(g.door.begin() + (long)i);
            return start_connection(h);
        }
        double now = qv_mono_now();
        for (size_t i = 0; i < g.door.size(); ++i) {
            if (!g.door[i].ready && g.door[i].deadline <= now) {
                drop_waiting(i, "Hello from %s not complete within %d seconds\n");
                return 0;
            }
        }

        // The listening socket first, then every connection still owing
        // its hello. With a connection limit reached, new connections wait
        // in the backlog until a child has finished.
        bool accepting = g.max_conn <= 0 || g.live.load() + (int)g.door.size() < g.max_conn;
        std::vector<struct pollfd> fds;
        fds.push_back({accepting ? lfd : -1, POLLIN, 0});
        double wait = 30.0;
        for (const waiting& w : g.door) {
            fds.push_back({w.ready ? -1 : w.h->fd, POLLIN, 0});
            if (!w.ready && w.deadline - now < wait) wait = w.deadline - now;
        }
        // Slots free up in other threads.
        if (blocked || !accepting) wait = std::min(wait, 0.1);
        int r = poll(fds.data(), fds.size(), (int)(wait * 1000) + 1);
        if (g.stop.load()) return 0;
        if (r < 0) {
            if (errno == EINTR) continue;
            QV_LOG(QV_LOG_ERROR, "Socket error on main connection point on %d\n", lfd);
            return -14;
        }
        // A listening socket that hangs up is listening no more.
        if (fds[0].revents & (POLLERR | POLLNVAL | POLLHUP)) {
            QV_LOG(QV_LOG_ERROR, "Socket error on main connection point on %d\n", lfd);
            return -14;
        }
        // Door entries match fds[1..] in order until the first removal.
        for (size_t i = g.door.size(); i-- > 0;) {
            if (!fds[i + 1].revents) continue;
            int got = hello_arrived(g.door[i].h->fd, or_empty(g.door[i].h->hip));
            if (got > 0) g.door[i].ready = true;
            if (got < 0) drop_waiting(i, nullptr);
        }
        if (fds[0].revents & POLLIN) {
            if (accept_into_door(lfd) != 0) return -1;
        }
    }
}

const char* qv_receiver_child_cmd(void) {
    if (!g.child_cmd) {
        std::string path = "\"" + qv_path_join(qv_dirconfig_bin_dir(), QV_RECEIVER_APP_NAME) + "\"";
        g.child_cmd = qv_strdup(path.c_str());
    }
    return g.child_cmd;
}

int qv_receiver_serve_socket(int fd) {
    if (fd < 0) return -1;
    qv_sohandle* h = qv_sohandle_new();
    if (!h) {
        QV_LOG(QV_LOG_ERROR, "Unable to allocate memory\n");
        return -1;
    }
    QV_LOG(QV_LOG_NET, "Got connection new handle %d ...\n", fd);
    qv_socket_set_options(fd, 1, 1, 1);
    qv_socket_set_linger(fd, 0, 0);
    h->fd = fd;
    qv_sohandle_peer_info(h);
    if ((h->hip && *h->hip) || (h->hname && *h->hname)) {
        qv_receiver_serve_connection(h);
        return 0;
    }
    QV_LOG(QV_LOG_DEBUG, "Could not get peer info for fd %d shutting it down ...\n", fd);
    qv_sohandle_destroy(h);
    return -1;
}

int qv_receiver_serve_connection(qv_sohandle* h) {
    // A listener serving inline goes back to its own log afterwards.
    const char* current = qv_log_get_file();
    std::string log = current ? current : "";
    // The key file's pair for any link: what a block without keys of its
    // own gives its connections.
    qv_crypt_set_com_key(nullptr, nullptr, nullptr);
    qv_conn* c = qv_conn_new(h);
    // The secret the peer's hello is decrypted with.
    if (c) qv_sync_load_secret(c);
    int rc = c ? qv_receiver_handle_connection(c) : -1;
    qv_conn_free(c);
    if (!log.empty()) qv_log_set_file(log.c_str());
    // Only a process that serves this one connection stops on request; a
    // listener serving inline goes on with the next connection.
    if (rc == QV_RECEIVER_STOPPED && g.child_fd > 0) g.stop.store(1);
    return rc;
}

void qv_receiver_stop(void) {
    g.stop_requested.store(1);
    g.stop.store(1);
    // Shutting the listening socket ends a wait on it at once; the accept
    // loop closes it, so the number is never reused under a waiting poll.
    int fd = g.listen_fd.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void qv_receiver_close_listener(void) {
    QV_LOG(QV_LOG_DEBUG2, "Shutting down main server socket\n");
    int fd = g.listen_fd.exchange(-1);
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

void qv_receiver_cleanup(void) {
    if (g.cleaned.exchange(true)) return;
    // Hand-off threads may still be waiting for their children; they use
    // neither the configuration nor the command.
    qv_cfg_destroy(&qv_global_cfg);
    free(g.command);
    g.command = nullptr;
}

int qv_receiver_main(int argc, char** argv) { return qv_receiver_start(argc, argv) != 0 ? QV_EXIT_ERROR : QV_EXIT_OK; }

// ---- One connection --------------------------------------------------------

int qv_receiver_check_username(const char* name) {
    if (!name) return -1;
    size_t n = strlen(name);
    if (n > QV_RECEIVER_MAX_USER) return -1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return -1;
    }
    return strcasecmp(name, "root") == 0 ? -1 : 0;
}

int qv_receiver_resolve_storepath(qv_link* lnk, const qv_host_cfg* sender, qv_host_cfg* rcv, const qv_sohandle* h) {
    QV_ASSERT(h, "connection");
    return qv_cfg_resolve_storepath(lnk, sender, rcv, h->hip, h->hname);
}

int qv_receiver_notify_collector(void) {
    char* password = qv_cfg_get_password();
    if (!password) return -1;
    int port = qv_setting_int("QV_COLLECTOR_PORT", "controlport", 9000);
    qv_conn* h = nullptr;
    int rc = qv_send_request_hello(&h, ".*", ".*", password, "localhost", port);
    memset(password, 0, strlen(password));
    free(password);
    if (rc == 0) {
        char payload[] = ".*|.*";
        rc = qv_send_request(h, QV_MSG_CONFIG, payload, sizeof payload);
    }
    qv_conn_free(h);
    return rc == 0 ? 0 : -1;
}

namespace {

// One connection's state; the texts are its own.
struct connection {
    qv_conn* h = nullptr;
    qv_pmsg* hello = nullptr;
    uint32_t signature = 0;
    int type = 0;
    uint32_t msgid = 0;
    bool isgui = false;
    bool intact = false;
    std::string link, receiver, secret, user;
    bool has_link = false, has_receiver = false, has_secret = false, has_user = false;
    bool cfg_only = false;    // this connection may only push a configuration
    bool configured = false;  // this connection found the host configured
    qv_link* lnk = nullptr;
    qv_host_cfg* rcv = nullptr;
    std::string errtext;
    // TLS: whether the connection has it, whether its handshake failed (no
    // reply goes then), and what the client's key was: a link's receiver
    // block (its names as this host's configuration writes them) or the
    // control password.
    bool tls = false;
    bool tls_failed = false;
    int tls_kind = 0;
    std::string tls_link, tls_receiver;

    ~connection() {
        if (!secret.empty()) memset(&secret[0], 0, secret.size());
        qv_pmsg_free(&hello);
    }
    void add_error(const std::string& text) {
        errtext += text;
        if (errtext.size() > QV_RECEIVER_MAX_ERRTEXT - 1) errtext.resize(QV_RECEIVER_MAX_ERRTEXT - 1);
    }
};

const char* peer_ip(const qv_sohandle* h) { return or_empty(h->hip); }
const char* peer_name(const qv_sohandle* h) { return or_empty(h->hname); }
unsigned peer_addr(const qv_sohandle* h) { return ntohl(h->peer_ip); }

void reload_configuration(connection* c);

// The key of the identity a TLS client offers: the password of a link's
// receiver block on this host, or the control password for a client that
// pushes a configuration.
int resolve_identity(connection* c, const std::string& identity, qv_tls_key_source* out, std::string* why) {
    std::string link, receiver;
    c->tls_kind = qv_tls_parse_identity(identity, &link, &receiver);
    if (c->tls_kind == QV_TLS_ID_CONTROL) {
        std::string password;
        if (qv_cfg_control_password(&password, why) != 0) return -1;
        qv_tls_server_key(identity, password.c_str(), "the control password (etc/qvpasswd)", out);
        if (!password.empty()) memset(&password[0], 0, password.size());
        return 0;
    }
    if (c->tls_kind != QV_TLS_ID_LINK) {
        *why = "not an identity of this system";
        return -1;
    }
    if (!c->configured) {
        *why = "this host is not configured";
        return -1;
    }
    qv_link* lnk = nullptr;
    qv_host_cfg* rcv = nullptr;
    qv_cfg_find_receiver(&qv_global_cfg, link.c_str(), receiver.c_str(), &lnk, &rcv);
    if (lnk && !rcv) qv_link_find_receiver(lnk, receiver.c_str(), &rcv);
    if (!lnk || !rcv || !lnk->name || !rcv->hname) {
        *why = "this host has no link " + link + " with receiver " + receiver + " (receiver's qvdist.cfg)";
        return -1;
    }
    if (!rcv->password || !*rcv->password) {
        *why = "receiver " + receiver + " of link " + link + " has no password in this host's qvdist.cfg";
        return -1;
    }
    c->tls_link = lnk->name;
    c->tls_receiver = rcv->hname;
    qv_tls_server_key(identity, rcv->password, "link " + link + " receiver " + receiver, out);
    return 0;
}

// Receives the hello within what is left of the login time.
int receive_within(qv_conn* h, double deadline, qv_pmsg** out) {
    const int saved = h->so->timeout;
    double left = deadline - qv_mono_now();
    h->so->timeout = left > 1 ? (int)left + 1 : 1;
    int rc = qv_recv_pmsg(h, out);
    h->so->timeout = saved;
    return rc;
}

// Reads the first message once it has arrived whole within the login
// time-out, and only when its header announces something a hello can be:
// nothing larger is ever allocated for a peer that has not logged in, and a
// peer that trickles its hello cannot hold this process. A TLS client's
// handshake comes first, within the same time.
int receive_first_message(connection* conn, qv_pmsg** out) {
    qv_conn* c = conn->h;
    qv_sohandle* h = c->so;
    *out = nullptr;
    double deadline = qv_mono_now() + g.login_timeout;
    int first = qv_tls_first_byte(h->fd, g.login_timeout * 1000);
    if (first < 0) {
        QV_LOG(QV_LOG_OFFENSE, "Hello from %s not complete within %d seconds\n", peer_ip(h), g.login_timeout);
        return -1;
    }
    if (first == 1) {
        reload_configuration(conn);
        qv_tls_resolver resolve = [conn](const std::string& identity, qv_tls_key_source* key, std::string* why) {
            return resolve_identity(conn, identity, key, why);
        };
        double left = deadline - qv_mono_now();
        if (qv_tls_accept(h, resolve, left > 1 ? (int)left + 1 : 1) != 0) {
            conn->tls_failed = true;
            return -1;
        }
        conn->tls = true;
        return receive_within(c, deadline, out);
    }
    for (;;) {
        int got = hello_arrived(h->fd, peer_ip(h));
        if (got < 0) return -1;
        if (got > 0) break;
        double left = deadline - qv_mono_now();
        if (left <= 0) {
            QV_LOG(QV_LOG_OFFENSE, "Hello from %s not complete within %d seconds\n", peer_ip(h), g.login_timeout);
            return -1;
        }
        if (qv_sock_wait(h->fd, QV_WAIT_READ, (int)(left * 1000) + 1) < 0) return -1;
    }
    qv_socket_set_timeouts(h->fd, qv_get_socket_timeout(), 0);
    return qv_recv_pmsg(c, out);
}

void split_hello(connection* c) {
    qv_hello_parts p;
    qv_receiver_split_hello(c->hello, &p);
    c->intact = p.intact;
    c->has_link = c->has_receiver = c->has_secret = p.has_link;
    c->has_user = p.has_user;
    c->link.swap(p.link);
    c->receiver.swap(p.receiver);
    c->secret.swap(p.secret);
    c->user.swap(p.user);
}

int send_error_reply(connection* c, uint32_t code) {
    qv_pmsg* m = qv_pmsg_new(c->type, c->msgid, code, c->errtext.data(), (uint32_t)c->errtext.size());
    if (!m) return -1;
    m->signature = QV_SIGNATURE;
    int rc = qv_send_pmsg(c->h, m);
    qv_pmsg_free(&m);
    return rc;
}

int send_hello_accepted(connection* c) {
    // The hello's header goes back without its payload, so the secret is
    // never echoed.
    qv_pmsg* m = qv_pmsg_new(c->type, c->msgid, 0, nullptr, 0);
    if (!m) return -1;
    m->signature = c->hello->signature;
    m->token = c->hello->token;
    int rc = qv_send_pmsg(c->h, m);
    qv_pmsg_free(&m);
    return rc;
}

// The per-peer log: its name is built from the link, the block and what the
// peer's address resolved to, reduced to characters that stay one file name
// of the logs directory.
std::string peer_log_name(const connection* c) {
    std::string name = QV_RECEIVER_APP_NAME;
    if (!c->isgui && c->lnk && c->rcv && c->lnk->name && c->lnk->name[0] != '*')
        name += std::string("_L_") + c->lnk->name + "_H_" + or_empty(c->rcv->hname) + "_S_" + peer_ip(c->h->so) +
                "_N_" + peer_name(c->h->so);
    else
        name += std::string("_") + peer_ip(c->h->so) + "_" + peer_name(c->h->so) + (c->isgui ? "_gui" : "_peer");
    qv_safe_file_chars(&name[0]);
    if (name.size() > 240) name.resize(240);
    return qv_path_join(qv_dirconfig_log_dir(), name + ".log");
}

// Loads the configuration afresh for this connection; what it finds decides
// for this connection alone.
void reload_configuration(connection* c) {
    int configured = 0;
    int rc = qv_cfg_load(&qv_global_cfg, &configured, nullptr);
    if (configured && (rc != 0 || qv_global_cfg.nerrors > 0)) {
        qv_cfg_destroy(&qv_global_cfg);
        configured = 0;
    }
    c->configured = configured != 0;
    // A listener serving inline takes what the connection found.
    if (g.child_fd < 0) g.configured = configured;
}

// Finds the link and this host's receiver block and readies the storepath.
// 0, or -1 with the reason in the error text.
int bind_link(connection* c) {
    c->lnk = nullptr;
    c->rcv = nullptr;
    qv_cfg_find_receiver(&qv_global_cfg, c->link.c_str(), c->receiver.c_str(), &c->lnk, &c->rcv);
    if (c->lnk && !c->rcv) qv_link_find_receiver(c->lnk, c->receiver.c_str(), &c->rcv);
    if (c->rcv) {
        c->h->compression = c->rcv->compression;
        c->h->active_compression = c->rcv->compression;
        QV_LOG(QV_LOG_DEBUG2, "Setting com enc keys for self\n");
        qv_sync_init_com_key(c->h, c->rcv);
    } else {
        QV_LOG(QV_LOG_DEBUG2, "Can not set com enc keys for self\n");
    }
    if (!c->lnk) {
        c->add_error("hello refused: this host has no link " + c->link + " (receiver's qvdist.cfg)");
        QV_LOG(QV_LOG_OFFENSE, "Received a request for link (%s) receiver(%s). I am not that a member of that link\n",
               c->link.c_str(), c->receiver.c_str());
    } else if (!c->rcv) {
        c->add_error("hello refused: link " + c->link + " has no receiver " + c->receiver +
                     " on this host (receiver's qvdist.cfg)");
        QV_LOG(QV_LOG_OFFENSE, "Received a request for link (%s) receiver(%s) that is not mine\n", c->link.c_str(),
               c->receiver.c_str());
    }
    if (!c->lnk || !c->rcv) {
        QV_LOG(QV_LOG_OFFENSE, "Please check that your DNS and hosts files are in sync!\n");
        QV_LOG(QV_LOG_OFFENSE, "The invalid request from: %s:0x%X:%s\n", peer_name(c->h->so), peer_addr(c->h->so),
               peer_ip(c->h->so));
        return -1;
    }
    if (c->has_user && !c->user.empty()) {
        free(c->rcv->loginname);
        c->rcv->loginname = qv_strdup(c->user.c_str());
    }
    // The file key lives in the block: set or cleared with every binding.
    qv_sync_set_file_key(c->h, c->rcv->decrypt > 0 ? c->rcv->filekey : nullptr);
    if (qv_receiver_resolve_storepath(c->lnk, &c->lnk->sender, c->rcv, c->h->so) != 0) {
        c->errtext = "Invalid storepath \n";
        return -1;
    }
    return 0;
}

// Changes into the storepath and makes sure the working directory is
// exactly that directory.
int enter_storepath(connection* c) {
    const char* sp = c->rcv->storepath;
    if (qv_receiver_check_storepath(sp) != 0) return -1;
    char* resolved = realpath(sp, nullptr);
    errno = 0;
    bool ok = resolved && chdir(resolved) == 0;
    char cwd[PATH_MAX];
    if (ok) ok = getcwd(cwd, sizeof cwd) && strcmp(cwd, resolved) == 0;
    free(resolved);
    if (!ok) {
        if (errno) QV_LOG_ERRNO("Change dir to storepat ");
        if (qv_receiver_check_storepath(sp) != 0)
            QV_LOG(QV_LOG_ERROR, "Fatal error cant change to storepath [%s] \n", sp);
        return -1;
    }
    return 0;
}

// A pushed configuration in this connection. 0 to go on, else the result
// that ends the connection.
int apply_pushed_config(connection* c, qv_pmsg* m, int apply) {
    QV_LOG(QV_LOG_DEBUG, "Trying to apply XML configuration for client %s::%s\n", peer_ip(c->h->so),
           peer_name(c->h->so));
    int rc = qv_sync_apply_config(c->h, m, &qv_global_cfg);
    if (rc == 0 && apply) {
        qv_receiver_notify_collector();
        qv_generate_keyfile(&qv_global_cfg, keyfile_path().c_str());
    }
    return rc;
}

// Whether the hello may come the way it came. Over TLS, the key must be
// the one of what the hello asks for: a sender's, that of its link and
// receiver; a configuration client's, the control password. Over the
// legacy wire, a sender only where its receiver block says
// transport="legacy", and a configuration client only from this host
// (unless QV_CONTROL_TLS says otherwise). 0, or -1 with the reason in the
// error text.
int check_transport(connection* c) {
    const bool control = c->isgui || c->cfg_only;
    if (c->tls) {
        // Certificates authenticated the hosts; the hello proves the rest.
        if (c->tls_kind == 0) return 0;
        if (control && c->tls_kind == QV_TLS_ID_CONTROL) return 0;
        if (!control && c->tls_kind == QV_TLS_ID_LINK && c->lnk && c->rcv && c->lnk->name && c->rcv->hname &&
            c->tls_link == c->lnk->name && c->tls_receiver == c->rcv->hname)
            return 0;
        c->errtext = control ? "hello refused: a configuration push's TLS key must be the control password's"
                             : "hello refused: the hello asks for link " + c->link + " receiver " + c->receiver +
                                   ", the TLS key was another's";
        return -1;
    }
    if (control) {
        if (!qv_tls_control_server_requires(c->h->so)) return 0;
        c->errtext = "hello refused: this host takes control clients from this address over TLS only (QV_CONTROL_TLS)";
        return -1;
    }
    if (!c->rcv || c->rcv->transport == QV_TRANSPORT_LEGACY) return 0;
    c->errtext = "hello refused: link " + c->link + " receiver " + c->receiver +
                 " takes TLS only on this host; a peer that speaks only the legacy wire needs transport=\"legacy\" "
                 "on that receiver block";
    return -1;
}

int message_loop(connection* c, int apply) {
    int result = 0;
    while (c->h->so->fd >= 0 && !g.stop.load()) {
        errno = 0;
        if (!qv_conn_pending(c->h) && qv_sohandle_wait(c->h->so, QV_WAIT_READ, qv_get_socket_timeout() * 1000) <= 0) {
            if (errno) QV_LOG_ERRNO("Communication error");
            return -1;
        }
        qv_pmsg* m = nullptr;
        if (qv_recv_pmsg(c->h, &m) != 0 || !m || m->total_len == 0) {
            if (m) qv_dump_pmsg("Malformed request", m);
            qv_pmsg_free(&m);
            return -1;
        }
        if (c->isgui) m->signature = QV_SIGNATURE;
        if (c->cfg_only) {
            result = m->msg == QV_MSG_CONFIG ? apply_pushed_config(c, m, apply) : -1;
            qv_pmsg_free(&m);
            return result;
        }
        if (m->msg == QV_MSG_CONFIG) {
            // Installing replaces the configuration the link and block
            // pointed into: find them again before anything else uses them.
            int rc = apply_pushed_config(c, m, apply);
            qv_pmsg_free(&m);
            if (rc == -911) return rc;
            if (bind_link(c) != 0 || enter_storepath(c) != 0) return -1;
            continue;
        }
        result = qv_sync_dispatch(c->h, c->link.c_str(), &qv_global_cfg, c->lnk, c->rcv, m);
        qv_pmsg_free(&m);
        if (result != 0) return result;
    }
    return result;
}

}  // namespace

int qv_receiver_handle_connection(qv_conn* h) {
    QV_ASSERT(h != nullptr, "handle");
    connection c;
    c.h = h;
    int apply = qv_setting_int("QV_APPLY_CONFIG", "applyconfig", 0) > 0;

    qv_sohandle_set_error(h->so, nullptr);
    if (receive_first_message(&c, &c.hello) != 0 || !c.hello || c.hello->data_len == 0 || c.hello->error != 0 ||
        c.hello->total_len == 0) {
        // A hello keyed with another transport password cannot be read:
        // that, and nothing more, is what the peer is told.
        if (!c.hello && !c.tls && !c.tls_failed && h->so->errtext) {
            c.type = QV_MSG_HELLO;
            c.errtext =
                "hello refused: it could not be decrypted: etc/qvpasswd holds another password on the receiver than "
                "on the sending host (both hosts need the same)";
            QV_LOG(QV_LOG_ERROR, "Refused a hello from %s (%s) that could not be decrypted\n", peer_ip(h->so),
                   peer_name(h->so));
            send_error_reply(&c, QV_REPLY_NO_MATCH);
        }
        qv_conn_close(h);
        return -1;
    }
    c.signature = c.hello->signature;
    c.isgui = c.signature == QV_GUI_SIGNATURE || c.signature == QV_CLI_SIGNATURE;
    c.type = c.hello->msg;
    c.msgid = c.hello->msgid;
    if (c.type != QV_MSG_HELLO) {
        qv_conn_close(h);
        return -1;
    }

    split_hello(&c);
    bool user_refused = false;
    if (c.intact) {
        qv_sync_set_icase(c.hello->sender_os);
        if (c.has_user && c.user.size() > QV_RECEIVER_MAX_USER) {
            QV_LOG(QV_LOG_ERROR, "Received a very very long username from %s lnk %s rcvr%s\n", peer_ip(h->so),
                   c.link.c_str(), c.receiver.c_str());
            user_refused = true;
        } else if (c.has_user && qv_receiver_check_username(c.user.c_str()) != 0) {
            QV_LOG(QV_LOG_ERROR, "invalid username [%s] from %s lnk %s rcvr%s\n", c.user.c_str(), peer_ip(h->so),
                   c.link.c_str(), c.receiver.c_str());
            user_refused = true;
        }
    }
    if (user_refused ||
        (qv_getenv_set("QV_QUIT") && c.link.compare(0, strlen(QV_RECEIVER_STOP_WORD), QV_RECEIVER_STOP_WORD) == 0)) {
        qv_conn_close(h);
        return QV_RECEIVER_STOPPED;
    }
    if (!c.intact || !c.has_receiver || !c.has_link || !c.has_secret || c.link.empty() || c.secret.empty()) {
        QV_LOG(QV_LOG_OFFENSE, "Offender: %s:0x%X:%s\n", peer_name(h->so), peer_addr(h->so), peer_ip(h->so));
        if (c.has_link) QV_LOG(QV_LOG_OFFENSE, "Request was for link:%s\n", c.link.c_str());
        if (c.has_receiver) QV_LOG(QV_LOG_OFFENSE, "Request was for receiver :%s\n", c.receiver.c_str());
        qv_dump_pmsg("Malformed request", c.hello);
        qv_conn_close(h);
        return -1;
    }

    reload_configuration(&c);
    c.cfg_only = c.isgui || c.link[0] == '*' || !c.configured;

    if (!c.isgui && !c.configured) {
        // A sender cannot be served before this host has a configuration.
        c.errtext = "remote system needs to be configured";
        QV_LOG(QV_LOG_ERROR, "Refused a transfer from %s (%s) for link %s: this host is not configured\n",
               peer_ip(h->so), peer_name(h->so), c.link.c_str());
        send_error_reply(&c, QV_REPLY_NOT_CONFIGURED);
        qv_conn_close(h);
        return -1;
    }
    if (!c.isgui && bind_link(&c) != 0) {
        send_error_reply(&c, QV_REPLY_NO_MATCH);
        qv_conn_close(h);
        return -1;
    }
    if (check_transport(&c) != 0) {
        QV_LOG(QV_LOG_ERROR, "Refused a hello from %s (%s): %s\n", peer_ip(h->so), peer_name(h->so), c.errtext.c_str());
        send_error_reply(&c, QV_REPLY_NO_MATCH);
        qv_conn_close(h);
        return -1;
    }

    bool ok = qv_cfg_auth_client(c.isgui ? 1 : 0, c.cfg_only ? 0 : 1, qv_get_base_dir() != nullptr, &qv_global_cfg,
                                 c.secret.c_str(), c.lnk, c.rcv, h->so) == 0;
    if (!c.secret.empty()) memset(&c.secret[0], 0, c.secret.size());
    if (!ok) {
        c.add_error("hello refused: ");
        if (h->so->errtext && *h->so->errtext) c.add_error(h->so->errtext);
        // A configuration-only client logs in with the password of etc/qvpasswd.
        if (c.cfg_only) c.add_error(" (Host or password did not match what is in etc/qvpasswd.)");
        QV_LOG(QV_LOG_ERROR, "Connection rejected from (%s:%s) link=[%s] remote is a %s. Sent error: %s\n",
               peer_ip(h->so), peer_name(h->so), c.link.c_str(), c.isgui ? "GUI" : "peer", c.errtext.c_str());
    } else {
        // Only a peer that has logged in gets a log of its own; refusals stay
        // in the receiver's log, so that anyone who can connect cannot make
        // files in the logs directory.
        QV_LOG(QV_LOG_DEBUG, "Connection accepted from (%s:%s) link=[%s] remote is a %s\n", peer_ip(h->so),
               peer_name(h->so), c.link.c_str(), c.isgui ? "GUI" : "peer");
        qv_log_set_file(peer_log_name(&c).c_str());
        QV_LOG(QV_LOG_DEBUG, "pid  %d isgui=%d\n", (int)getpid(), c.isgui ? 1 : 0);
    }
    if (!ok || !(c.cfg_only || (c.lnk && c.rcv))) {
        send_error_reply(&c, QV_REPLY_NO_MATCH);
        qv_conn_close(h);
        return -1;
    }
    // A storepath that cannot be entered refuses the hello with the reason,
    // so that the sender, and the engine behind it, can tell it.
    if (!c.cfg_only && enter_storepath(&c) != 0) {
        c.errtext = std::string("Storage path does not exist or is not accessible: ") + or_empty(c.rcv->storepath);
        send_error_reply(&c, QV_REPLY_NO_MATCH);
        qv_conn_close(h);
        return -1;
    }
    if (send_hello_accepted(&c) != 0) {
        qv_conn_close(h);
        return -1;
    }
    child_logged_in();
    // On the legacy wire nothing authenticates what arrives: whole copies
    // are checked against the sender's digests.
    h->check_copies = !c.tls;
    QV_LOG(QV_LOG_SYNC, "Compression: %d Active compression: %d\n", h->compression, h->active_compression);
    QV_LOG(QV_LOG_DEBUG, "Configured = %d\n", c.cfg_only ? 0 : 1);

    int result = message_loop(&c, apply);
    qv_conn_close(h);
    return result;
}
