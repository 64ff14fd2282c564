// The engine's control server: the accept loop on the control port, one
// thread per connection, the login that must come first on every
// connection, and the dispatch of control messages by type to their
// handlers. The command-line tools, the file-system monitor, the receiver
// on this host and the administration GUI connect here. The server keeps
// the engine's count of control clients being served and the handlers
// its count of requests queuing work (both in qvdist_state.h), which the
// distribution threads go by. Handlers reach the configuration and the
// journals through the engine's records (qvdist_engine.h) that the
// server was started with.
//
// A connection: connected -> logged in (type 1) -> serving a request ->
// closed. Types 1, 4, 5 and 128 (the monitor's change journals, handed
// over one after another on a connection it keeps) leave it open for the
// next message; every other type closes it after its handler. Nothing but a login is served before
// a login, and a refused login closes the connection. A connection that
// stays silent for the control time-out (QV_SOCKET_TIMEOUT, environment,
// default 180 s) after its login is closed.
//
// Strangers. Before its login a connection is at the door: its login must
// arrive whole within QV_LOGIN_TIMEOUT ("logintimeout", default 5 s) and be
// at most QV_CONTROL_LOGIN_MAX bytes, else it is closed; what it makes the
// engine log counts against its address's budget (qv_log_limit_begin). At
// most QV_MAX_CONTROL_LOGINS ("maxcontrollogins", default 32) wait at the
// door; a new connection beyond them pushes out the one that has waited
// longest, so connections that say nothing hold no one up. Logged-in
// connections have slots of their own: at most QV_MAX_CONTROL_CONNECTIONS
// ("maxcontrolconnections", default 64) are served at once; while they are
// all taken, new connections wait in the listen backlog.
//
// Each connection owns its keys: a login chooses the communication pair
// of its own handle and never touches a key another connection uses.
//
// Handlers. A handler runs on its connection's thread with the message it
// serves (freed by the caller afterwards) and sends its own reply on
// c->conn, unless its table entry says the request goes back as the reply.
// Once the engine is stopping, no new request is dispatched; the stop
// routine waits for the running ones (qv_ddistmsg_quiesce). A handler that
// walks or reads for long checks qvdist_stopping() and ends early.
#pragma once

#include <cstdint>
#include <string>

// The largest first message a connection may send before it has logged in:
// a login is a link, a receiver and a password.
#define QV_CONTROL_LOGIN_MAX 1024

struct qv_config;
struct qv_sohandle;
struct qv_conn;
struct qv_pmsg;
struct qvdist_engine;

// One control connection. The connection, the texts and the record belong
// to the connection's thread.
struct qv_ddistmsg_conn {
    qvdist_engine* engine;  // the engine being served (not owned)
    qv_conn* conn;          // socket, peer texts, secret and keys
    int logged_in;          // 1 after a successful login on this connection
    int counted;            // 1 while it counts towards qvdist_clients_active
    int session;            // 1 once it holds a logged-in slot (the server's lock)
    uint32_t kind;          // header signature of the login: QV_CLI_SIGNATURE or QV_GUI_SIGNATURE
    char* link;             // link and receiver patterns of the login
    char* receiver;
};

typedef int (*qv_ddistmsg_handler)(qv_ddistmsg_conn* c, qv_pmsg* m);

// How the connection thread treats a type besides calling its handler.
#define QV_CTL_KEEP_OPEN 1  // the connection stays open for the next message
#define QV_CTL_ECHO 2       // the request goes back unchanged as the reply
#define QV_CTL_RELEASE 4    // stop counting as a client first (long requests)
#define QV_CTL_IGNORE 8     // accepted without a handler, a log line or a reply

// Shapes of the request log line of a table entry (all category 19 unless
// the entry says otherwise).
enum qv_ddistmsg_logshape {
    QV_CTL_LOG_NONE,
    QV_CTL_LOG_PAYLOAD,  // format with the payload and its length: "...[%s] n = %d \n"
    QV_CTL_LOG_PEER,     // format with socket, IP text, host name, payload
    QV_CTL_LOG_ORIGIN,   // format with host name, IPv4 address, IP text
    QV_CTL_LOG_CONFIG,   // format with the payload, its length and the IP text
};

struct qv_ddistmsg_entry {
    int type;
    int flags;
    qv_ddistmsg_logshape shape;
    int category;
    const char* log_format;
    qv_ddistmsg_handler handler;  // null: not served (yet); treated as an unknown type
};

// The table entry of a type, or null for a type the table does not list.
const qv_ddistmsg_entry* qv_ddistmsg_find(int type);
// The whole table, ending with an entry of type 0.
const qv_ddistmsg_entry* qv_ddistmsg_table(void);

// Runs the control server for `engine` until the engine stops. 0 after a stop; -1
// when the port cannot be used (not bound, or QV_SOCKET_TIMEOUT set to 0
// or below) or the listening socket failed for good; the cause is logged.
// Transient accept errors (an interrupted call, a connection aborted
// before it was accepted, descriptors or memory running out) are waited
// out and retried.
int qv_ddistmsg_server(qvdist_engine* engine);
// The control port the server uses (QV_COLLECTOR_PORT, "controlport", 9000).
int qv_ddistmsg_control_port(void);
// Closes the listening socket (the server then ends). Safe at any time.
void qv_ddistmsg_close_server(void);
// After the stopping flag is set: waits until no request is being served
// and every connection thread has ended (and joins them). Must not run on
// a connection thread.
void qv_ddistmsg_quiesce(void);
// Connections being served right now, logged in or not.
int qv_ddistmsg_connections(void);

// The body of each connection's thread; owns and frees `c`.
void qv_ddistmsg_connection_thread(qv_ddistmsg_conn* c);

// Type 1. 0 when the connection is logged in (reply sent), -1 otherwise:
// refused with error 11 and a text that says why (wrong password, host not
// allowed, no such link or receiver), or without a reply when malformed.
// What a refusal tells goes by what the client has proved: a hello that
// cannot be decrypted (keyed with another password) learns only that the
// password is wrong; the host and the password are checked before the
// links, so that only a client that knows the password learns which links
// there are.
int qv_ddistmsg_login(qv_ddistmsg_conn* c, qv_pmsg* m);
// Refuses a login: "login refused: <why>" as error 11 of type 1, logged.
void qv_ddistmsg_refuse_login(qv_ddistmsg_conn* c, const std::string& why);
#define QV_DDISTMSG_WRONG_PASSWORD                                                                       \
    "wrong control password (the password of etc/qvpasswd on the engine's host: give it with -w, or in " \
    "the file QV_SECRET names)"
// 1 when some configured link's name matches the link pattern and one of
// its receivers' host names the receiver pattern (qv_wildcard_match); 0
// otherwise; -1 for a missing argument.
int qv_ddistmsg_link_known(const qv_config* cfg, const char* link, const char* receiver);

// Type 2 from the receiver on this host: sets *exit_flag when qvdist.cfg
// differs from the digest taken at start-up. Only a peer on a loopback
// address (127.0.0.0/8, ::1) is this host. 0, or -1 without a base
// directory.
int qv_ddistmsg_config_notice(qv_ddistmsg_conn* c, int* exit_flag);
// 1 when the connection's peer address is a loopback address.
int qv_ddistmsg_from_this_host(const qv_sohandle* h);

// Status and statistics (qv_ddistmsg_status.cpp). Each sends its own
// reply, a text of the request's type, and returns the send's result, or
// -1 when it refused the request (the request echoed with error 10).
// 185: the counter line of one receiver ("Invalid link/receiver", error
// 10, for one that is not journalled here).
int qv_ddistmsg_get_status(qv_ddistmsg_conn* c, qv_pmsg* m);
// 180 (active jobs 1, dump 0) and 181 (1, 1): the Information report of
// every receiver matching the patterns. Error 10 with a text when nothing
// matched or the report is over the size limit.
int qv_ddistmsg_get_stats(qv_ddistmsg_conn* c, qv_pmsg* m, int active_jobs, int dump);
// 186: the Progress info tables; error 0 with a text when nothing matched.
int qv_ddistmsg_table_stats(qv_ddistmsg_conn* c, qv_pmsg* m);
// 187: the live report of the receivers matching the patterns (link,
// receiver; missing ones read "*"), for clients that watch the engine;
// error 0 with a text when nothing matched.
int qv_ddistmsg_live_status(qv_ddistmsg_conn* c, qv_pmsg* m);
// 600 and 700: the job history ("Statdb too big. need to trim it", error
// 10, when over the size limit).
int qv_ddistmsg_list_jobs(qv_ddistmsg_conn* c, qv_pmsg* m);
// 706 (link|receiver): the rows given up of every receiver matching the
// patterns, a table each; error 1 with a text when nothing matched.
int qv_ddistmsg_given_up(qv_ddistmsg_conn* c, qv_pmsg* m);

// 1 when the connection may fetch or replace the schedule or the password
// file (720, 730, 735): its peer is this host, or its login was checked
// against a real password (not a "*" that admits anyone). 0 otherwise.
int qv_ddistmsg_admin_allowed(const qv_ddistmsg_conn* c);

// Stops counting the connection as a client (a long request that must not
// hold the distribution threads back). Idempotent.
void qv_ddistmsg_release_client(qv_ddistmsg_conn* c);

// Counts a connection that has just logged in (the login calls it).
void qv_ddistmsg_count_client(qv_ddistmsg_conn* c);
