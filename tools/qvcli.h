// The control client helpers shared by the tools that talk to the
// engine's control port (qvjob, qvq, qvstat, qvpause, qvresume, qvexit):
// start-up, the connection options -l -r -s -p -w, connecting and logging
// in, requests whose replies are printed, and the exit status.
//
// Several -l (or -r) options name several links (receivers): a tool runs
// its requests once for every link and receiver pair, each on a
// connection logged in for that pair (qvcli_for_each_target).
//
// The password: -w, else the password file (QV_SECRET names one, mode
// 0600, else etc/qvpasswd), else "*". A -w value is wiped from the
// process's command line as soon as it is read and never logged; it is
// still seen by whoever lists processes before that, so QV_SECRET is the
// way to give a password that is not in etc/qvpasswd. The connection's
// transport key comes from the same password, as the engine's comes from
// its password file.
//
// Results: 0 success, -1 failure (told on standard error or in the log).
// An error reply from the engine is a failure. The exit status of a tool
// is qvcli_exit_status of its last result: 0 or 1, never a negative code
// cut to a byte.
#pragma once

#include <string>
#include <vector>

struct qv_conn;
struct qv_cmdline;

// What every control tool's usage says of the connection options and of
// its exit status (core/qv_cmdline.h).
// The options without -w (a server, which takes no password on its
// command line), and with it.
#define QVCLI_TARGET_OPTIONS "p:s:l:r:"
#define QVCLI_TARGET_SYNOPSIS "[-l link]... [-r receiver]... [-s host] [-p port]"
#define QVCLI_TARGET_HELP                                                                           \
    "  -l link        a link: its name, or with '*' a pattern that matches whole names (default:\n" \
    "                 every link); may be given again for more links\n"                             \
    "  -r receiver    a receiver pattern that matches whole names (default: every receiver); may\n" \
    "                 be given again\n"                                                             \
    "  -s host        the host whose engine is asked (default: localhost)\n"                        \
    "  -p port        the engine's control port (default: QV_COLLECTOR_PORT, else 9000)\n"
#define QVCLI_OPTIONS QVCLI_TARGET_OPTIONS "w:"
#define QVCLI_SYNOPSIS QVCLI_TARGET_SYNOPSIS " [-w password]"
#define QVCLI_OPTIONS_HELP                                                                          \
    QVCLI_TARGET_HELP                                                                               \
    "  -w password    the control password (default: the password file: QV_SECRET names it, else\n" \
    "                 etc/qvpasswd); prefer QV_SECRET, others may see -w in the process list\n"
// `more`: the tool's own failures, each after "; ", as the same lines.
#define QVCLI_STATUS_HELP(more)                                                       \
    "  1  usage error; the engine could not be reached or refused the login (wrong\n" \
    "     control password, host not allowed, no such link or receiver); a request\n" \
    "     failed or was refused" more                                                 \
    "\n"                                                                              \
    "  5  no base directory (QV_BASE_DIR, or qvbasedir in the registry file)\n"

// The connection options of every control tool.
struct qvcli_opts {
    std::vector<std::string> links;      // -l, each; default ".*"
    std::vector<std::string> receivers;  // -r, each; default ".*"
    std::string source;                  // -s; default "localhost"
    int port = 0;                        // -p; default QV_COLLECTOR_PORT / "controlport" / 9000
    std::string password;                // -w, else the password file, else "*"
    bool password_given = false;
};

// Start-up, after the command line was read: file-creation mask 077,
// program name (status 5 without a base directory), log letters from
// QV_LOG_LEVEL, interactive (messages on standard output), socket layer.
void qvcli_startup(const char* name);
// Takes one connection option. 1 when `opt` is one of p s l r w, 0 when it
// is not; a bad value (a port that is not a number from 1 to 65535) is a
// usage error of `cl`. `arg` is the option's argument as getopt gives it: a
// -w value is overwritten in place once copied.
int qvcli_parse_option(const qv_cmdline* cl, qvcli_opts* opts, int opt, char* arg);
// Fills what was not given: ".*" patterns, "localhost", the control port,
// the password.
void qvcli_defaults(qvcli_opts* opts);

// Connects and logs in for one link and receiver pattern (the login of
// transport/qv_login.h, keyed with the password). A new connection
// (qv_conn_free), or null after the cause was told.
qv_conn* qvcli_open(const qvcli_opts* opts, const char* link, const char* receiver, std::string* why = nullptr);

// One request with a text payload (sent with its zero byte); the reply is
// printed (XML tables, or text through the log). 0, or -1 when no reply
// came or the reply carries an error.
int qvcli_request(qv_conn* h, int type, const char* payload);
// One request with a text payload whose reply is handed back rather than
// printed: 0 with the reply's text in *reply, the reply's error code (above
// 0) when the engine refused it (its text in *reply), or -1 when no reply
// came (*reply then says why).
int qvcli_ask(qv_conn* h, int type, const std::string& payload, std::string* reply);
// The same, with the reply's text given back instead of printed: 0, or -1
// when no reply came or the reply carries an error (then told).
int qvcli_request_text(qv_conn* h, int type, const char* payload, std::string* reply);
// Type 4 "link|receiver|1" and type 5 "link|receiver|0".
int qvcli_send_pause(qv_conn* h, const char* link, const char* receiver);
int qvcli_send_resume(qv_conn* h, const char* link, const char* receiver);
// Type 9999 "*|*". The engine answers by closing the connection: 0 when it
// did, -1 when the send failed or a reply came instead.
int qvcli_send_shutdown(qv_conn* h);
// 1 for "pause", 0 for "resume" (any case); otherwise prints
// "Usage error: -s pause|resume " and ends the process with status 1.
int qvcli_parse_pause_word(const char* word);
// Type 120 "link|receiver|path|flag" (flag 1; 2 a reconciliation of the
// tree, which also removes on the receivers what the source does not hold), with "[time] started [payload]" on
// standard output before it and, only once the engine has answered with
// the job id (every row committed), "[time] queued [payload] job N";
// otherwise "[time] not queued [payload]: why" on standard error and -1.
// With the source
// "localhost" a path that does not exist here ends the process with
// status 1 before anything is sent.
int qvcli_queue_path(qv_conn* h, const char* link, const char* receiver, const char* source, int flag,
                     const char* path);
// A list request (type 126), with the "started" line before it and the
// "queued" line once the engine has answered that every row is queued.
int qvcli_queue_request(qv_conn* h, int type, const char* payload);

// Runs `fn` once for every link and receiver pair of the options, each on
// a connection of its own; a pair whose connection or login fails is
// skipped with its failure. The last failure (-1), or 0 when every run
// succeeded.
typedef int (*qvcli_target_fn)(qv_conn* h, const char* link, const char* receiver, void* arg);
int qvcli_for_each_target(const qvcli_opts* opts, qvcli_target_fn fn, void* arg);

// 0 for 0, 1 for anything else.
int qvcli_exit_status(int result);
