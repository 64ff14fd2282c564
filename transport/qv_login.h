// The client side of a login: connect to a receiver or an engine, send the
// hello of a command-line client and read the answer, then give the new
// connection the key-file pair chosen for its link. Used by the control
// tools, the monitor and the receiver's notice to its engine. Failures are
// logged, never written to a terminal: a tool decides what its user sees.
#pragma once

struct qv_conn;

// The login alone, on a connection already connected to `host`: the
// hello, its answer, then the key-file pair for (link, host, receiver).
// 0, -1 (logged), or the hello's send code.
int qv_login_client(qv_conn* c, const char* link, const char* receiver, const char* secret, const char* host);
// Connects to host:port (creating *cv when null), sends the hello
// "link|receiver|secret" as a command-line client and reads the answer.
// To another host (or with QV_CONTROL_TLS=always) the connection is TLS
// 1.3 keyed by `secret` first; a failed handshake fails the login.
// 0, or -1 (logged) when the connection, the hello or the login fails; the
// hello's send code when it could not be sent.
int qv_send_request_hello(qv_conn** cv, const char* link, const char* receiver, const char* secret, const char* host,
                          int port);
