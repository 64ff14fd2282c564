/*
 * Decides whether a peer may connect, by comparing the secret it sent with a configured password,
 * and its address and host name with a configured pattern. qv_cfg_auth_client picks the check: the
 * link check works from the configuration in memory, while the other one reads the password file.
 * That file is read anew on each call and nothing is cached, so an edit takes effect at the next
 * login. Both checks clear the handle's error text first, then test the secret before the host, so
 * name lookups come last. The remaining functions answer questions about the same file for code
 * that sets up or reports on control connections.
 */
#include "transport/qv_auth.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <strings.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/qv_digest.h"
#include "core/qv_dirconfig.h"
#include "core/qv_log.h"
#include "core/qv_regex.h"
#include "core/qv_strings.h"
#include "core/qv_util.h"
#include "core/qvnet.h"
#include "transport/qv_sockets.h"
#include "transport/qvxcfg.h"

namespace {

// Only the first line counts; a longer file is not read further.
const size_t kMaxLine = 65536;

// `empty` also stands for a file that exists but cannot be opened, so a message for it must fit
// both cases.
enum class PwStatus { ok, missing, empty, bad_format };

// The fields are filled only when the status is ok. Nothing overwrites the password when the
// struct goes out of scope: each caller wipes it as soon as it is done with it.
struct PwLine {
    std::string pattern;
    std::string password;
};

// clear() alone would only reset the length and leave the bytes in memory. OPENSSL_cleanse is a
// write the compiler does not drop.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

std::string default_password_file() { return qv_path_join(qv_dirconfig_etc_dir(), "qvpasswd"); }

// First line of the password file split into its two fields. A trailing
// carriage return (a file edited elsewhere) is not part of the password.
// A zero byte makes the line malformed: the password would otherwise end
// there for every C-string reader, down to an empty one.
PwStatus read_password_file(const std::string& path, PwLine* out) {
    // The "e" sets close-on-exec, so a program started meanwhile does not inherit the open
    // password file.
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return errno == ENOENT ? PwStatus::missing : PwStatus::empty;
    std::string line;
    // An int, not a char, so that EOF stays distinct from a byte of value 255.
    int c;
    while (line.size() < kMaxLine && (c = fgetc(f)) != EOF && c != '\n') line += (char)c;
    fclose(f);
    // Done before the test for an empty line, so a first line holding only a carriage return
    // counts as empty, not as malformed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return PwStatus::empty;
    size_t colon = line.find(':');
    PwStatus st = PwStatus::bad_format;
    // Exactly one colon, with text on both sides: "*:abc" gives pattern "*" and password "abc",
    // while ":abc", "host:" and "a:b:c" are all bad_format. Neither a password nor a pattern can
    // therefore contain a colon, which rules out IPv6 addresses as patterns.
    if (colon != std::string::npos && line.find(':', colon + 1) == std::string::npos && colon > 0 &&
        colon + 1 < line.size() && line.find('\0') == std::string::npos) {
        out->pattern = line.substr(0, colon);
        out->password = line.substr(colon + 1);
        st = PwStatus::ok;
    }
    // The line still holds the password, also when its format was rejected.
    wipe(line);
    return st;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. It needs n readable bytes on both sides, hence the length test
// first. A null secret is a mismatch, even against an empty password.
bool secret_equals(const char* received, const std::string& expected) {
    if (!received) return false;
    size_t n = strlen(received);
    return n == expected.size() && CRYPTO_memcmp(received, expected.data(), n) == 0;
}

const char* or_unknown(const char* s) { return s && *s ? s : "Unknown"; }

// Returns -1 so that a caller can refuse and return in one statement. The text is logged through
// "%s" because it can contain paths and host names, whose percent signs must not be read as a
// format.
int refuse(qv_sohandle* h, const std::string& text) {
    QV_LOG(QV_LOG_ERROR, "%s\n", text.c_str());
    qv_sohandle_set_error(h, text.c_str());
    return -1;
}

void warn_wildcard(const char* what, const qv_sohandle* h) {
    QV_LOG_WARN("WARNING: %s admitted %s (%s) without checking it\n", what, or_unknown(h->hip), or_unknown(h->hname));
}

// Every name a host resolves to: canonical name, dotted addresses, aliases.
bool resolved_names_match(const char* host, const char* pattern, bool pattern_is_wildcard) {
    // Initialised before the lookup so that the free below is valid even when the lookup fails and
    // leaves the list empty.
    qv_sarray names;
    qv_sarray_init(&names);
    bool matched = false;
    if (qvnet_host_names(host, &names) == 0) {
        for (int i = 0; i < names.len && !matched; ++i) {
            const char* n = names.element[i];
            // The resolved name is the text in both cases. Only with the flag set may `pattern`
            // hold wildcards; without it, both sides are plain names that differ at most in case.
            matched = pattern_is_wildcard ? qv_host_wildcard_match(n, pattern) == 1 : strcasecmp(n, pattern) == 0;
        }
    }
    qv_sarray_free(&names);
    return matched;
}

// Address and name may each be null, and every test guards for that; with both null the result is
// 0 even for the pattern "*". Mind the return values: qv_host_regex_match reports a match as 0,
// the other matchers as 1.
int client_host_matches(const qv_sohandle* h, const char* pattern) {
    const char* ip = h->hip;
    const char* name = h->hname;
    if ((ip && qv_host_regex_match(ip, pattern) == 0) || (name && qv_host_regex_match(name, pattern) == 0)) return 1;
    if (ip && (strcmp(ip, "127.0.0.1") == 0 || strcmp(ip, "127.0.1.1") == 0) &&
        qv_host_regex_match("localhost", pattern) == 0)
        return 1;
    if (ip && qv_host_wildcard_match(ip, pattern) == 1) return 1;
    // This test can look up aliases, so it comes after the plain text comparisons. Only the name
    // is looked up, not the address.
    if (name && qv_access_match(name, pattern) == 1) return 1;
    if ((ip && qv_regex_match_whole(ip, pattern) == 1) || (name && qv_regex_match_whole(name, pattern) == 1)) return 1;
    return 0;
}

}  // namespace

int qv_cfg_auth_client(int client, int configured, int basedir_known, const qv_config* cfg, const char* secret,
                       qv_link* lnk, qv_host_cfg* rcv, qv_sohandle* h) {
    QV_ASSERT(h != nullptr, "handle");
    qv_sohandle_set_error(h, nullptr);
    if (!basedir_known) {
        QV_LOG(QV_LOG_ERROR, "You must setup QV_BASE_DIR\n");
        qv_sohandle_set_error(h, "QV_BASE_DIR not set on server");
        return -1;
    }
    // Only the exact pair 0 and 1 leads to the link check. A sender on a host that is not
    // configured is checked against the password file like a control client.
    if (client == 0 && configured == 1) return qv_cfg_auth_link_peer(cfg, h, secret, lnk, rcv);
    return qv_cfg_auth_password_file(secret, h);
}

int qv_cfg_password_is_wildcard(void) {
    const char* env = qv_getenv_str("QV_SECRET", nullptr);
    if (env && strcmp(env, "*") == 0) return 1;
    // Unset and empty QV_SECRET mean the same: the default file.
    std::string path = !env || !*env ? default_password_file() : std::string(env);
    PwLine pw;
    if (read_password_file(path, &pw) != PwStatus::ok) return -1;
    int any = pw.password == "*" ? 1 : 0;
    wipe(pw.password);
    return any;
}

// *password changes only on success; on failure it keeps its old value and *why is set.
int qv_cfg_control_password(std::string* password, std::string* why) {
    const char* env = qv_getenv_str("QV_SECRET", nullptr);
    if (env && strcmp(env, "*") == 0) {
        *why = "QV_SECRET=* admits every control client: there is no password to key TLS with";
        return -1;
    }
    std::string path = !env || !*env ? default_password_file() : std::string(env);
    PwLine pw;
    PwStatus status = read_password_file(path, &pw);
    if (status != PwStatus::ok) {
        *why = status == PwStatus::missing      ? "no password file " + path
               : status == PwStatus::bad_format ? path + " is not 'hostpattern:password'"
                                                : "no password in " + path;
        return -1;
    }
    if (pw.password == "*") {
        *why = "the password \"*\" of " + path + " admits anyone: there is no password to key TLS with";
        return -1;
    }
    // The old password is overwritten first, so the swap hands only an emptied string to `pw`.
    wipe(*password);
    password->swap(pw.password);
    return 0;
}

int qv_cfg_auth_password_file(const char* secret, qv_sohandle* h) {
    QV_ASSERT(h != nullptr, "handle");
    qv_sohandle_set_error(h, nullptr);
    const char* env = qv_getenv_str("QV_SECRET", nullptr);
    // With this setting neither the secret, the peer's host nor any password file is looked at.
    if (env && strcmp(env, "*") == 0) {
        warn_wildcard("QV_SECRET=*", h);
        return 0;
    }
    bool default_file = !env || !*env;
    std::string path = default_file ? default_password_file() : std::string(env);
    // Looking at the file first lets the log tell a missing default file from other access
    // problems. The peer gets the same text for both.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (default_file && errno == ENOENT) {
            QV_LOG(QV_LOG_ERROR, "Could not access the password file: %s\n", path.c_str());
        } else {
            QV_LOG(QV_LOG_ERROR, "Access problems to the password file: [%s]\n", path.c_str());
        }
        qv_sohandle_set_error(h, "Server error: no password, check server and client etc/qvpasswd");
        return -1;
    }
    PwLine pw;
    PwStatus status = read_password_file(path, &pw);
    if (status == PwStatus::bad_format) {
        return refuse(h, "Server error: Invalid format in " + path + ". Valid format is like: 'hostpattern:password'");
    }
    if (status != PwStatus::ok) {
        QV_LOG(QV_LOG_ERROR, "No password!\n");
        qv_sohandle_set_error(h, "Server error: no password, check server and client etc/qvpasswd");
        return -1;
    }
    // Noted now because the password is wiped before the warning further down needs this answer.
    // When it is true the secret is not compared and may be null.
    bool any_password = pw.password == "*";
    if (!any_password && !secret_equals(secret, pw.password)) {
        wipe(pw.password);
        QV_LOG(QV_LOG_ERROR, "Received an invalid password from %s\n", or_unknown(h->hip));
        qv_sohandle_set_error(h, "wrong control password: it is not the password of the server's etc/qvpasswd");
        QV_LOG(QV_LOG_ERROR, "Access denied for %s : %s\n", or_unknown(h->hip), or_unknown(h->hname));
        return -1;
    }
    wipe(pw.password);
    // A correct password is not enough: the host must match too. Since this comes second, a peer
    // with a wrong password causes no name lookups.
    if (!client_host_matches(h, pw.pattern.c_str())) {
        char text[1024];
        snprintf(text, sizeof text, "host %s (%s) is not allowed by the host pattern of the server's etc/qvpasswd",
                 h->hip ? h->hip : "", h->hname ? h->hname : "");
        refuse(h, text);
        QV_LOG(QV_LOG_ERROR, "Access denied for %s : %s\n", or_unknown(h->hip), or_unknown(h->hname));
        return -1;
    }
    // Warned only once both checks have passed, so these lines record admissions, not attempts. A
    // file with "*:*" logs both.
    if (any_password) warn_wildcard("The password \"*\" of the password file", h);
    if (pw.pattern == "*") warn_wildcard("The host pattern \"*\" of the password file", h);
    return 0;
}

int qv_cfg_auth_link_peer(const qv_config* cfg, qv_sohandle* h, const char* secret, qv_link* lnk, qv_host_cfg* rcv) {
    QV_ASSERT(h != nullptr, "handle");
    qv_sohandle_set_error(h, nullptr);
    // Both are needed: the host tests and the messages below use them as text without checking
    // again.
    if (!h->hip || !h->hname) {
        QV_LOG(QV_LOG_ERROR, "Sending node has no IP or hostname\n");
        qv_sohandle_set_error(h, "Could not determine sender's IP or hostname");
        return -1;
    }
    if (!lnk) {
        qv_sohandle_set_error(h, "Link not specified");
        return -1;
    }
    const char* rcvname = rcv && rcv->hname ? rcv->hname : "";
    const char* sender = lnk->sender.hname;
    if (!sender || !*sender) {
        return refuse(h, std::string("Sender has no name in server configuration, see link ") +
                             (lnk->name ? lnk->name : "") + " in qvdist.cfg\n");
    }
    // An empty password is no password: it would make the digest public.
    const char* password = rcv ? rcv->password : nullptr;
    if (!password || !*password) {
        QV_LOG(QV_LOG_ERROR, "QV_SECRET not set or no password key in your configuration!\n");
        qv_sohandle_set_error(h, "Server error: the receiver has no password in its configuration");
        return -1;
    }
    char* digest = qv_sha1_hex(password, strlen(password));
    // A SHA-1 digest is 20 bytes, thus 40 hex characters. The length test keeps the comparison
    // inside the received string; characters after the 40th are ignored. A null digest or secret
    // refuses the peer.
    bool ok = digest && secret && strlen(secret) >= 40 && CRYPTO_memcmp(secret, digest, 40) == 0;
    // The digest is what a sender presents, so for this check it is worth as much as the password
    // and is wiped like one.
    if (digest) OPENSSL_cleanse(digest, strlen(digest));
    free(digest);
    if (!ok) {
        QV_LOG(QV_LOG_ERROR, "The password received from peer %s/%s does not match the password for myself %s:%s\n",
               h->hip, h->hname, lnk->name ? lnk->name : "", rcvname);
        // The password of the receiver's block in qvdist.cfg, not the
        // transport password of etc/qvpasswd (that one decrypted the hello).
        std::string text = std::string("wrong link password: it is not the password of receiver ") + rcvname +
                           " in link " + (lnk->name ? lnk->name : "") + " of the receiver's qvdist.cfg";
        qv_sohandle_set_error(h, text.c_str());
        return -1;
    }
    const char* alias = lnk->sender.alias;
    // From here the secret is proven and one matching host test is enough. The alias is optional;
    // null or empty just skips this test.
    if (alias && *alias && (qv_host_matches(h->hip, alias) || qv_host_matches(h->hname, alias))) return 0;
    if (qv_host_matches(h->hip, sender) || qv_host_matches(h->hname, sender)) return 0;
    // Lets this host connect to itself whatever sender the link names. A null cfg skips the test.
    if (cfg && (qv_cfg_is_local_or_any(cfg, h->hip) || qv_cfg_is_local_or_any(cfg, h->hname))) return 0;
    // Last resort: this goes through qv_host_aliases, a different lookup from the one
    // qv_host_matches uses.
    if (qv_access_match(h->hname, sender) == 1 || qv_access_match(h->hip, sender) == 1) return 0;
    char text[1024];
    snprintf(text, sizeof text,
             "Got connection from non authorized host: endpoint[%s:%s] cfg:[link %s : hname:%s]: the link's sender "
             "is %s",
             h->hip, h->hname, lnk->name ? lnk->name : "", rcvname, sender);
    return refuse(h, text);
}

std::string qv_cfg_password_problem(void) {
    const char* env = qv_getenv_str("QV_SECRET", nullptr);
    if (env && strcmp(env, "*") == 0)
        return "QV_SECRET is \"*\": control connections need a password file to key them (QV_SECRET names one, "
               "else etc/qvpasswd)";
    std::string path = env && *env ? std::string(env) : default_password_file();
    const std::string what = " (the control password file, one line \"hostpattern:password\", mode 0600)";
    // Opened once just for errno: read_password_file reports every failure but a missing file as
    // `empty`, which would hide, for example, "Permission denied".
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return path + ": " + strerror(errno) + what;
    fclose(f);
    PwLine pw;
    PwStatus status = read_password_file(path, &pw);
    wipe(pw.password);
    if (status == PwStatus::ok) return "";
    return path + (status == PwStatus::bad_format ? ": not \"hostpattern:password\" on its first line" : ": empty") +
           what;
}

char* qv_cfg_get_password(void) {
    const char* env = qv_getenv_str("QV_SECRET", nullptr);
    std::string path;
    if (env) {
        path.assign(env, strnlen(env, 1024));
    } else {
        // The base directory matters only for the default path; with QV_SECRET set it is not asked
        // for.
        if (!qv_get_base_dir()) return nullptr;
        path = default_password_file();
    }
    PwLine pw;
    PwStatus status = read_password_file(path, &pw);
    if (status == PwStatus::ok) {
        // The copy is the caller's, to be released with free(). It holds the password in clear,
        // and wiping it is the caller's task too.
        char* copy = strdup(pw.password.c_str());
        wipe(pw.password);
        return copy;
    }
    if (status == PwStatus::bad_format)
        printf("Invalid format in %s. Valid format is like: 'hostpattern:password'\n", path.c_str());
    return nullptr;
}

int qv_host_matches(const char* name, const char* pattern) {
    // An empty pattern matches nobody, rather than everybody.
    if (!name || !pattern || !*name || !*pattern) return 0;
    // Plain text comparisons come first; the lookups at the end, which may have to wait for a name
    // service, run only when these fail.
    if (qv_word_in_list(name, pattern, "|")) return 1;
    if (qv_host_wildcard_match(name, pattern) == 1) return 1;
    if (strcasecmp(pattern, "localhost") == 0 && strcmp(name, "127.0.0.1") == 0) return 1;
    if (resolved_names_match(name, pattern, true)) return 1;
    // The configured name's own addresses and aliases, compared with the
    // peer's name as plain text.
    if (!strchr(pattern, '*') && resolved_names_match(pattern, name, false)) return 1;
    return 0;
}

int qv_access_match(const char* name, const char* pattern) {
    // -1 is true in a plain condition, so callers must compare with 1; otherwise a null would
    // count as a match.
    if (!name || !pattern) return -1;
    if (qv_host_wildcard_match(name, pattern) == 1) return 1;
    qv_sarray names;
    qv_sarray_init(&names);
    int matched = 0;
    // When the lookup fails, the direct comparison above stands and the result is 0.
    if (qv_host_aliases(name, &names) >= 0) {
        for (int i = 0; i < names.len && !matched; ++i) {
            if (qv_host_wildcard_match(names.element[i], pattern) == 1) {
                QV_LOG(QV_LOG_SYNC, "%s matched access for auth %s\n", names.element[i], pattern);
                matched = 1;
            } else {
                QV_LOG(QV_LOG_INFO, "%s did not match  authorized %s\n", names.element[i], pattern);
            }
        }
    }
    qv_sarray_free(&names);
    return matched;
}
