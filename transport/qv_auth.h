// Peer authentication: the password file qvpasswd ("hostpattern:password"
// on its first line), the client side's read of its password, and the two
// server-side checks: control clients against the password file, senders
// against the receiver's configured password and the link's sender host.
// Used by the receiver, the engine's login and every control client.
//
// Host patterns always match whole names. A name learnt from the peer (its
// reverse DNS name) is compared with configured patterns, never used as one.
// A "*" (host pattern, password, or QV_SECRET) keeps its meaning of "any",
// and every admission it grants is logged as a warning. Neither check ever
// logs a password or the received secret.
#pragma once

#include <string>

struct qv_sohandle;
struct qv_config;
struct qv_link;
struct qv_host_cfg;

// Server-side entry. Without a base directory every peer is refused. A
// sender (client flag 0) on a configured host gets the link-peer check;
// everyone else the client check. 0 accepted, -1 refused with the reason
// left in the handle's error text.
int qv_cfg_auth_client(int client, int configured, int basedir_known, const qv_config* cfg, const char* secret,
                       qv_link* lnk, qv_host_cfg* rcv, qv_sohandle* h);
// Client check against the password file (QV_SECRET, else etc/qvpasswd).
int qv_cfg_auth_password_file(const char* secret, qv_sohandle* h);
// Sender check: the secret must begin with the SHA-1 hex of the receiver's
// password, and the peer must be the link's sender (or this host).
int qv_cfg_auth_link_peer(const qv_config* cfg, qv_sohandle* h, const char* secret, qv_link* lnk, qv_host_cfg* rcv);

// 1 when the password file that control logins are checked against
// admits any password ("*" as its password, or QV_SECRET set to "*"), so
// that a login proves nothing about who made it; 0 when it holds a real
// password; -1 when it cannot be read.
int qv_cfg_password_is_wildcard(void);

// Why this host's password file cannot check control logins and key their
// connections, as one line that names the file; "" when it can. The file
// is QV_SECRET's, else etc/qvpasswd; it may be missing, unreadable, empty
// or not "hostpattern:password". QV_SECRET set to "*" admits every client
// but keys no connection: a problem too.
std::string qv_cfg_password_problem(void);

// Server side: the password control clients prove (QV_SECRET's file, else
// etc/qvpasswd), which keys their TLS connections. 0 with it in *password;
// -1 with why it cannot key any (no file, bad format, or a "*" that admits
// anyone and so proves nothing) in *why.
int qv_cfg_control_password(std::string* password, std::string* why);

// Client side: the password field of QV_SECRET's file, else of etc/qvpasswd.
// A new string, or nullptr (no base directory, no file, bad format).
char* qv_cfg_get_password(void);

// 1 when `name` (a peer's address or name) is one of the '|'-separated
// words of the pattern, matches it as a whole-name wildcard, or resolves
// to a name, address or alias that does; or when the pattern (without '*')
// resolves to a name, address or alias equal to `name`. Otherwise 0.
int qv_host_matches(const char* name, const char* pattern);
// 1 when the name, or one of its resolved names, addresses or aliases,
// matches the pattern as a whole-name wildcard; 0 otherwise; -1 for a null
// argument.
int qv_access_match(const char* name, const char* pattern);
