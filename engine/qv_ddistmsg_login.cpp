// The login of a control connection (type 1) and the link check that the
// login and the request handlers share.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "core/qv_regex.h"
#include "core/qv_strings.h"
#include "core/qv_util.h"
#include "engine/qv_ddistmsg.h"
#include "engine/qvdist_engine.h"
#include "transport/qv_auth.h"
#include "transport/qv_conn.h"
#include "transport/qv_crypt.h"
#include "transport/qv_gencom.h"
#include "transport/qv_keyfile.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"
#include "transport/qvxcfg.h"

namespace {

const char* or_null(const char* s) { return s ? s : "NULL"; }
// Unlike or_null this also replaces an empty string, so a peer without a host name still shows up
// in the log as NULL and not as a gap.
const char* or_unknown(const char* s) { return s && *s ? s : "NULL"; }

// The fields of a login payload: link|receiver|secret[|user].
struct Login {
    std::string link, receiver, secret;
    // The flags tell a missing field from an empty one: "L|R" leaves has_secret false, while
    // "L||pw" sets has_receiver with an empty receiver, which the login lets through to the link
    // check.
    bool has_link = false, has_receiver = false, has_secret = false;
    int count = 0;
    // Runs on every way out of the login, so no return path needs to wipe the secret itself.
    ~Login() {
        if (!secret.empty()) memset(&secret[0], 0, secret.size());
    }
};

void split_login(const qv_pmsg* m, Login* out) {
    // The count stays 0 and the flags false, which the login then reports as an invalid message.
    if (m->data_len == 0 || !m->data) return;
    // The payload need not end in a NUL: strnlen stops at the first one or at data_len, whichever
    // comes first.
    std::string text(m->data, strnlen(m->data, m->data_len));
    size_t start = 0;
    // "L|R|pw" passes three times and ends with count 3. A trailing bar gives one more, empty
    // field. Fields after the third are counted but not stored.
    for (int field = 0;; ++field) {
        size_t bar = text.find('|', start);
        std::string part = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        out->count++;
        if (field == 0) out->link = part, out->has_link = true;
        if (field == 1) out->receiver = part, out->has_receiver = true;
        if (field == 2) out->secret = part, out->has_secret = true;
        // Any part may be the secret, so each copy is cleared once the struct holds its own; the
        // full text follows after the loop.
        if (!part.empty()) memset(&part[0], 0, part.size());
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (!text.empty()) memset(&text[0], 0, text.size());
}

// The connection's own communication pair: a fresh one from its secret for
// the "all links" patterns, else the key file's pair for the link and
// receiver. Nothing any other connection uses changes.
void choose_connection_key(qv_conn* conn, const std::string& link, const std::string& receiver) {
    // Compared as plain text: only these two spellings mean all links. Another pattern, such as
    // "ab*", goes to the key file lookup.
    if (link == "*" || link == ".*") {
        // Without a secret on the connection the pair stays as it is.
        if (conn->secret) qv_sync_set_com_key(conn, qv_crypt_keyiv_new(conn->secret, nullptr));
    } else {
        qv_sync_choose_comkey(conn, link.c_str(), nullptr, receiver.c_str());
    }
}

}  // namespace

// Returns 1 when one link matches and has a matching receiver on that same link, 0 when none does
// and also without a configuration, -1 for a null argument. Callers must compare with 1, since -1
// also counts as true.
int qv_ddistmsg_link_known(const qv_config* cfg, const char* link, const char* receiver) {
    if (!link || !receiver) return -1;
    for (int i = 0; cfg && i < cfg->numlinks; ++i) {
        const qv_link* lnk = &cfg->link[i];
        // Anything but 1 from the matcher counts as no match.
        if (!lnk->name || qv_wildcard_match(lnk->name, link) != 1) continue;
        for (int j = 0; j < lnk->nreceivers; ++j) {
            const char* r = lnk->receiver[j].hname;
            if (r && qv_wildcard_match(r, receiver) == 1) return 1;
        }
    }
    return 0;
}

// Only logs and answers; the caller still has to return -1 itself.
void qv_ddistmsg_refuse_login(qv_ddistmsg_conn* c, const std::string& why) {
    qv_sohandle* h = c->conn->so;
    std::string text = "login refused: " + why;
    QV_LOG(QV_LOG_ERROR, "Connection rejected from (%s:%s). Sent error: %s\n", or_unknown(h->hip), or_unknown(h->hname),
           text.c_str());
    // The length includes the closing NUL, so the client can read the text as a C string.
    qv_send_msg_error(c->conn, QV_MSG_HELLO, text.c_str(), static_cast<uint32_t>(text.size() + 1),
                      QV_REPLY_LOGIN_REJECTED);
}

// The checks run in a fixed order: signature, fields, password, then link. The connection's login
// state is filled in only after the reply went out, so a failure at any step leaves it logged out.
int qv_ddistmsg_login(qv_ddistmsg_conn* c, qv_pmsg* m) {
    QV_ASSERT(c != nullptr && c->conn != nullptr && m != nullptr, "login");
    qv_sohandle* h = c->conn->so;
    // The refusal below quotes errtext when there is one, so a text left from an earlier request
    // must not survive into this login.
    qv_sohandle_set_error(h, nullptr);
    // Each login first logs the connection out.
    c->logged_in = 0;
    // Also reached by a connection that never logged in, so the release has to cope with a client
    // that was not counted.
    qv_ddistmsg_release_client(c);

    // With an unknown signature the payload is not split at all, and the log then names link,
    // receiver and secret as missing.
    bool signature_ok = m->signature == QV_CLI_SIGNATURE || m->signature == QV_GUI_SIGNATURE;
    const char* kind = m->signature == QV_GUI_SIGNATURE ? "GUI" : "CLI";
    Login in;
    if (signature_ok) {
        split_login(m, &in);
        // A wrong count is only logged: "L|R|pw|user" has 4 fields and still goes on, while "L|R"
        // fails below for want of a secret.
        if (in.count != 3)
            QV_LOG(QV_LOG_ERROR, "Received an insufficient number of elements in a login: %d instead of %d\n", in.count,
                   3);
    }
    bool link_ok = in.has_link && !in.link.empty();
    bool secret_ok = in.has_secret && !in.secret.empty();
    if (!signature_ok || !link_ok || !secret_ok || !in.has_receiver) {
        QV_LOG(QV_LOG_ERROR, "Received an invalid message from %s:0x%X:%s\n", or_unknown(h->hname),
               static_cast<unsigned>(ntohl(h->peer_ip)), or_unknown(h->hip));
        if (!in.has_receiver) QV_LOG(QV_LOG_ERROR, "no receiver given\n");
        if (!link_ok) QV_LOG(QV_LOG_ERROR, "no link given\n");
        if (!secret_ok) QV_LOG(QV_LOG_ERROR, "no secret given\n");
        QV_LOG(QV_LOG_ERROR, " qvpasswd or qvkeys file mismatch between sender and receiver?\n");
        qv_dump_pmsg("Invalid message received", m);
        // No reply is sent from here for a malformed login, unlike the refusals below, which tell
        // the client why.
        return -1;
    }

    const char* basedir = qv_get_base_dir();
    const qv_config* cfg = c->engine ? c->engine->cfg : nullptr;
    if (qv_cfg_auth_client(1, 1, basedir != nullptr, cfg, in.secret.c_str(), nullptr, nullptr, h) != 0) {
        qv_ddistmsg_refuse_login(c, h->errtext && *h->errtext ? h->errtext : QV_DDISTMSG_WRONG_PASSWORD);
        return -1;
    }
    // Only a client that proved the password learns which links there are.
    if (qv_ddistmsg_link_known(cfg, in.link.c_str(), in.receiver.c_str()) != 1) {
        QV_LOG(QV_LOG_ERROR,
               "Connection rejected from (%s:%s) link=[%s] remote is a %s: link %s  or recvr %s not matched for "
               "link\n",
               or_unknown(h->hip), or_unknown(h->hname), in.link.c_str(), kind, or_null(in.link.c_str()),
               or_null(in.receiver.c_str()));
        qv_ddistmsg_refuse_login(
            c, "no link matching '" + in.link + "' has a receiver matching '" + in.receiver + "' on this engine");
        return -1;
    }
    QV_LOG(QV_LOG_DEBUG, "Connection accepted from (%s:%s) link=[%s] remote is a %s\n", or_unknown(h->hip),
           or_unknown(h->hname), in.link.c_str(), kind);

    // The reply repeats the patterns; the secret never goes back.
    // Counted before the reply goes out: a client that has its answer is
    // already one the distribution threads make way for.
    qv_ddistmsg_count_client(c);
    // Keeps the three-field shape of the request with the last field empty: "L|R|pw" is answered
    // with "L|R|".
    std::string reply = in.link + "|" + in.receiver + "|";
    int rc = qv_send_msg(c->conn, QV_MSG_HELLO, reply.c_str(), static_cast<uint32_t>(reply.size() + 1));
    if (rc != 0) {
        // Takes back the count made just before the reply; logged_in is still 0 at this point.
        qv_ddistmsg_release_client(c);
        return -1;
    }
    c->logged_in = 1;
    c->kind = m->signature;
    // A second login on the same connection replaces the names of the first, which this connection
    // owns.
    free(c->link);
    free(c->receiver);
    c->link = qv_strdup(in.link.c_str());
    c->receiver = qv_strdup(in.receiver.c_str());
    // Runs last, once the reply was handed over, so the pair changes for what follows the login
    // and not ahead of its answer.
    choose_connection_key(c->conn, in.link, in.receiver);
    return 0;
}
