// The receiver: accepts transfers on the data port and serves each
// connection. One body behind two programs: the console program
// qv_receiver, which is also the per-connection child ("-s <fd>"), and the
// service program qvrcvrsvc. In fork mode (the default) the listener hands
// every accepted connection to a child that serves it and exits; with
// forking off the listener serves connections itself, one at a time. A
// host that is not configured still listens, so that a configuration can
// be pushed to it.
//
// A connection opens with a hello (link, receiver, secret, optional user
// name). A sender is served only by a configured host that holds the
// requested receiver block of that link, after its host and password were
// checked; administration and command-line clients, links named "*..." and
// every connection to an unconfigured host may only push a configuration.
// Whether a connection is configuration-only is decided for that connection
// alone.
#pragma once

#include <cstdint>
#include <string>

struct qv_pmsg;
struct qv_sohandle;
struct qv_conn;
struct qv_link;
struct qv_host_cfg;

#define QV_RECEIVER_APP_NAME "qv_receiver"
#define QV_RECEIVER_SERVICE_NAME "qv_receiver"
// Hello link names that begin with this word stop the process serving the
// connection while QV_QUIT is set.
#define QV_RECEIVER_STOP_WORD "birsklan"
// Longest user name a hello may carry.
#define QV_RECEIVER_MAX_USER 64
// Most data bytes a connection may send before its hello is accepted: a
// hello text is at most 256 bytes, and its encrypted block adds padding,
// IV and block header. A larger first message is refused unread.
#define QV_RECEIVER_MAX_HELLO_DATA 1024
// Seconds a peer has to send its whole hello, from the moment it was
// accepted (QV_LOGIN_TIMEOUT / "logintimeout"); far shorter than the data
// time-out, so that silent peers hold nothing for long.
#define QV_RECEIVER_LOGIN_TIMEOUT 5
// Children whose peer has not logged in yet, at most, at once
// (QV_MAX_LOGINS / "maxlogins"; 0 for no limit). Further connections whose
// hello has arrived wait in the listener until one of them is through.
#define QV_RECEIVER_MAX_LOGINS 10
// Accepted connections the listener keeps waiting for their hello; a
// further one takes the place of the one that has waited longest.
#define QV_RECEIVER_MAX_WAITING 512
// Longest error text sent back to a refused peer.
#define QV_RECEIVER_MAX_ERRTEXT 2048
// Handler result that means "this process was told to stop".
#define QV_RECEIVER_STOPPED (-2)

// A hello's text "link|receiver|secret[|user]", split as far as it goes.
// Not intact: empty, over QV_HELLO_MAX characters, or not to be split. The
// link, receiver and secret are set only when all three came, the user
// only after them.
struct qv_hello_parts {
    bool intact = false;
    bool has_link = false;  // link, receiver and secret
    bool has_user = false;
    std::string link, receiver, secret, user;
    ~qv_hello_parts();  // wipes the secret
};
void qv_receiver_split_hello(const qv_pmsg* hello, qv_hello_parts* out);

// Reads the command line as qv_receiver_start will (core/qv_cmdline.h):
// -h, --help and usage errors end the process here, before anything starts.
void qv_receiver_check_args(int argc, char** argv);

// Entry of both builds: options, settings, privileges, log, pid file,
// sockets, then qv_receiver_run. 0 or -1.
int qv_receiver_start(int argc, char** argv);
// Configuration loop, key file, then child mode (child_fd > 0) or the
// listener with its accept loop. 0 or -1.
int qv_receiver_run(int argc, char** argv, int child_fd);
// One pass of the listener: accepts connections and waits for their
// hellos (each within the login time-out) until one connection can be
// served, then hands it to a child or serves it, or gives one up. 0 (also
// when stopping), -1 for a failed attempt, -14 when the listening socket
// reports an error.
int qv_receiver_accept_one(void);
// Child mode: serves the inherited socket. 0, or -1 when it has no peer.
int qv_receiver_serve_socket(int fd);
// Serves one connection over the accepted socket and destroys its handle.
// The handler's result.
int qv_receiver_serve_connection(qv_sohandle* h);
// The program that serves a connection in a child: qv_receiver in the bin
// directory, quoted. Built once.
const char* qv_receiver_child_cmd(void);
// Stop routine: stop flag, and the listening socket shut so that a wait on
// it ends at once.
void qv_receiver_stop(void);
// Exit hooks: the listening socket closed, then the configuration freed.
void qv_receiver_close_listener(void);
void qv_receiver_cleanup(void);
// Ends the process after a fatal error with `status` (0: 1): the service
// build stops through the service wrapper, the console build exits.
[[noreturn]] void qv_receiver_fatal_exit(int status);
// The program of both builds: qv_receiver_start; the exit status.
int qv_receiver_main(int argc, char** argv);

// ---- One connection ------------------------------------------------------

// The whole connection: hello, checks, reply, storepath, then every
// further message to the synchronisation. 0, -1, or QV_RECEIVER_STOPPED
// when a refused user name or the stop word asked this process to stop
// (only a child process stops then; a listener serving inline goes on).
int qv_receiver_handle_connection(qv_conn* h);
// Letters and digits, at most QV_RECEIVER_MAX_USER, not "root" in any
// case. 0 valid (the empty name too), -1 invalid (also null).
int qv_receiver_check_username(const char* name);
// The storepath tokens replaced with this connection's peer
// (qv_cfg_resolve_storepath). 0 or -1.
int qv_receiver_resolve_storepath(qv_link* lnk, const qv_host_cfg* sender, qv_host_cfg* rcv, const qv_sohandle* h);
// Tells the engine on this host that the configuration changed. 0 or -1.
int qv_receiver_notify_collector(void);
