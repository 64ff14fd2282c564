// The dispatch table of the control server: one entry for every message
// type the control port knows, with its log line, its handler and what
// happens to the connection afterwards. A handler that is not built yet
// is null, and its type is answered as an unknown type: a log line, no
// reply, the connection closed. Handlers of later requests enter their
// function here. Also the handlers of the shutdown (9999) and of the
// configuration notice (2), and the engine's side of the schedule and
// password-file transfers (720 to 735), of which the replacements and the
// password file's fetch are the administrator's alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_strings.h"
#include "core/qv_util.h"
#include "engine/qv_ddistmsg.h"
#include "engine/qv_ddistmsg_links.h"
#include "engine/qv_ddistmsg_sync.h"
#include "engine/qvdist_engine.h"
#include "engine/qvdist_state.h"
#include "transport/qv_auth.h"
#include "transport/qv_cfgpush.h"
#include "transport/qv_conn.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"
#include "transport/qvxcfg.h"

namespace {

const char* or_unknown(const char* s) { return s && *s ? s : "NULL"; }

// No reply: the client sees the connection close once the request is
// taken. The engine's main thread then runs the stop routine.
int shutdown_request(qv_ddistmsg_conn* c, qv_pmsg*) {
    const qv_sohandle* h = c->conn->so;
    QV_LOG(QV_LOG_NOTICE, "Starting shutdown initiated by: %s %s\n", or_unknown(h->hip), or_unknown(h->hname));
    qvdist_request_stop(qv_getenv_set("QV_PGEXIT") ? QV_EXIT_RESTART : QV_EXIT_OK);
    return 0;
}

// The request goes back as the reply (table flag); a changed
// configuration then stops the engine with the restart status, through
// the same stop routine as every other stop.
int config_notice(qv_ddistmsg_conn* c, qv_pmsg*) {
    int exit_flag = 0;
    int rc = qv_ddistmsg_config_notice(c, &exit_flag);
    if (exit_flag) qvdist_request_stop(QV_EXIT_RESTART);
    return rc;
}

// The schedule holds commands that the scheduler runs, and the password
// file admits every client: only the administrator replaces them or reads
// the password file.
bool refused_to_admin(qv_ddistmsg_conn* c, const qv_pmsg* m) {
    if (qv_ddistmsg_admin_allowed(c)) return false;
    const qv_sohandle* h = c->conn->so;
    QV_LOG(QV_LOG_ERROR, "Refused message %d from %s:%s: not this host, and the login admits any password\n", m->msg,
           or_unknown(h->hip), or_unknown(h->hname));
    const char text[] = "Refused: only this host or a client with the administrator's password may do this";
    qv_send_msg_error(c->conn, m->msg, text, sizeof text, QV_REPLY_LOGIN_REJECTED);
    return true;
}

int schedule_put(qv_ddistmsg_conn* c, qv_pmsg* m) {
    if (refused_to_admin(c, m)) return -1;
    return qv_sync_receive_schedule(c->conn, m, c->engine->cfg);
}
int schedule_get(qv_ddistmsg_conn* c, qv_pmsg* m) { return qv_sync_reply_schedule(c->conn, m, c->engine->cfg); }
int passwd_put(qv_ddistmsg_conn* c, qv_pmsg* m) {
    if (refused_to_admin(c, m)) return -1;
    return qv_sync_receive_passwd(c->conn, m, c->engine->cfg);
}
int passwd_get(qv_ddistmsg_conn* c, qv_pmsg* m) {
    if (refused_to_admin(c, m)) return -1;
    return qv_sync_reply_passwd(c->conn, m, c->engine->cfg);
}

int stats_report(qv_ddistmsg_conn* c, qv_pmsg* m) { return qv_ddistmsg_get_stats(c, m, 1, 0); }
int journal_report(qv_ddistmsg_conn* c, qv_pmsg* m) { return qv_ddistmsg_get_stats(c, m, 1, 1); }

#define PAYLOAD_LINE(text) QV_CTL_LOG_PAYLOAD, QV_LOG_INFO, text

const qv_ddistmsg_entry kTable[] = {
    {QV_MSG_HELLO, QV_CTL_KEEP_OPEN, QV_CTL_LOG_NONE, 0, nullptr, qv_ddistmsg_login},
    {QV_MSG_CONFIG, QV_CTL_ECHO, QV_CTL_LOG_CONFIG, QV_LOG_INFO, "Request for configure [%s] n = %d from %s\n",
     config_notice},
    {QV_MSG_PAUSE, QV_CTL_KEEP_OPEN, PAYLOAD_LINE("Request for pause/resume [%s] n = %d \n"), qv_ddistmsg_pause_link},
    {QV_MSG_RESUME, QV_CTL_KEEP_OPEN, PAYLOAD_LINE("Request for pause/resume [%s] n = %d \n"), qv_ddistmsg_pause_link},
    {QV_MSG_SYNC_REQUEST, QV_CTL_RELEASE, QV_CTL_LOG_PEER, QV_LOG_INFO,
     "SYNC REQUEST FROM fd %d remote is %s:%s [%s]\n", qv_ddistmsg_sync_request},
    {QV_MSG_FILE_LIST_REQUEST, 0, QV_CTL_LOG_PEER, QV_LOG_INFO,
     "QUEUE FILE LIST REQUEST FROM fd %d remote is %s:%s [%s]\n", qv_ddistmsg_queue_request},
    {QV_MSG_RT_JOURNAL, QV_CTL_KEEP_OPEN, QV_CTL_LOG_PEER, QV_LOG_JOURNAL,
     "RT QUEUE REQUEST FROM fd %d remote is %s:%s [%s]\n", qv_ddistmsg_queue_request},
    {QV_MSG_STATS, 0, PAYLOAD_LINE("Request for get stats [%s] n = %d \n"), stats_report},
    {QV_MSG_DB_INFO, 0, PAYLOAD_LINE("Request for db info [%s] n = %d \n"), journal_report},
    {QV_MSG_STATUS, 0, PAYLOAD_LINE("Request for get status [%s] n = %d \n"), qv_ddistmsg_get_status},
    {QV_MSG_TABLE_STATS, 0, PAYLOAD_LINE("Request for get table stats [%s] n = %d \n"), qv_ddistmsg_table_stats},
    {QV_MSG_LIVE_STATUS, 0, QV_CTL_LOG_NONE, 0, nullptr, qv_ddistmsg_live_status},
    {QV_MSG_SET_TRACE, QV_CTL_ECHO, PAYLOAD_LINE("Request for set trace [%s] n = %d \n"), qv_ddistmsg_set_trace},
    {QV_MSG_LIST_JOBS, 0, QV_CTL_LOG_NONE, 0, nullptr, qv_ddistmsg_list_jobs},
    {700, 0, QV_CTL_LOG_NONE, 0, nullptr, qv_ddistmsg_list_jobs},
    {QV_MSG_JOB_FAILURES, 0, PAYLOAD_LINE("Request for job failure limit [%s] n = %d \n"), qv_ddistmsg_job_failures},
    {QV_MSG_JOB_PRIORITY, 0, PAYLOAD_LINE("Request for job priority [%s] n = %d \n"), qv_ddistmsg_job_priority},
    {630, QV_CTL_IGNORE, QV_CTL_LOG_NONE, 0, nullptr, nullptr},
    {QV_MSG_JOB_PAUSE, 0, PAYLOAD_LINE("Request for pause [%s] n = %d \n"), qv_ddistmsg_job_pause},
    {QV_MSG_JOB_RESUME, 0, PAYLOAD_LINE("Request for resume [%s] n = %d \n"), qv_ddistmsg_job_resume},
    {660, QV_CTL_IGNORE, QV_CTL_LOG_NONE, 0, nullptr, nullptr},
    {QV_MSG_JOB_CANCEL, 0, PAYLOAD_LINE("Request for job cancel [%s] n = %d \n"), qv_ddistmsg_job_cancel},
    {QV_MSG_FAILURE_LIMIT, 0, PAYLOAD_LINE("Request for limit failures [%s] n = %d \n"), qv_ddistmsg_failure_limit},
    {QV_MSG_GIVEN_UP, 0, PAYLOAD_LINE("Request for given-up rows [%s] n = %d \n"), qv_ddistmsg_given_up},
    {QV_MSG_GIVEN_UP_QUEUE, 0, PAYLOAD_LINE("Request to queue given-up rows again [%s] n = %d \n"),
     qv_ddistmsg_queue_given_up},
    {QV_MSG_SENDER_EXCLUDES, 0, PAYLOAD_LINE("Request for do excludes[%s] n = %d \n"), qv_ddistmsg_set_excludes},
    {QV_MSG_SCHED_PUT, 0, QV_CTL_LOG_ORIGIN, QV_LOG_NOTICE, "Schedule put message from : %s:0x%X:%s\n", schedule_put},
    {QV_MSG_SCHED_GET, 0, QV_CTL_LOG_NONE, 0, nullptr, schedule_get},
    {QV_MSG_PASSWD_PUT, 0, QV_CTL_LOG_ORIGIN, QV_LOG_NOTICE, "passwd put message from : %s:0x%X:%s\n", passwd_put},
    {QV_MSG_PASSWD_GET, 0, QV_CTL_LOG_NONE, 0, nullptr, passwd_get},
    {QV_MSG_SHUTDOWN, 0, QV_CTL_LOG_NONE, 0, nullptr, shutdown_request},
    {0, 0, QV_CTL_LOG_NONE, 0, nullptr, nullptr},
};

}  // namespace

const qv_ddistmsg_entry* qv_ddistmsg_table(void) { return kTable; }

const qv_ddistmsg_entry* qv_ddistmsg_find(int type) {
    for (const qv_ddistmsg_entry* e = kTable; e->type != 0; ++e)
        if (e->type == type) return e;
    return nullptr;
}

int qv_ddistmsg_from_this_host(const qv_sohandle* h) {
    if (!h || h->fd < 0) return 0;
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    memset(&ss, 0, sizeof ss);
    if (getpeername(h->fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const struct sockaddr_in*>(&ss);
        return (ntohl(a->sin_addr.s_addr) >> 24) == 127 ? 1 : 0;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const struct sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return 1;
        return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127 ? 1 : 0;
    }
    return 0;
}

int qv_ddistmsg_admin_allowed(const qv_ddistmsg_conn* c) {
    if (!c || !c->conn) return 0;
    if (qv_ddistmsg_from_this_host(c->conn->so)) return 1;
    return c->logged_in && qv_cfg_password_is_wildcard() == 0 ? 1 : 0;
}

int qv_ddistmsg_config_notice(qv_ddistmsg_conn* c, int* exit_flag) {
    QV_ASSERT(c != nullptr && c->conn != nullptr && exit_flag != nullptr, "config notice");
    *exit_flag = 0;
    const char* etc = c->engine ? c->engine->cfg->dircfg.etcdir : nullptr;
    if (!qv_get_base_dir() || !etc) return -1;
    const qv_sohandle* h = c->conn->so;
    if (!qv_ddistmsg_from_this_host(h)) {
        QV_LOG(QV_LOG_ERROR, "Non authorized configuration message. Please verify your logs and qvdist.cfg\n");
        if (h->hip) QV_LOG(QV_LOG_ERROR, "Received a new configuration from unauthorized host IP:%s ", h->hip);
        if (h->hname) QV_LOG(QV_LOG_ERROR, "Received a new configuration from unauthorized hostname :%s ", h->hname);
        return 0;
    }
    std::string path = qv_path_join(etc, "qvdist.cfg");
    CharPtr now(qv_md5_file_hex(path.c_str()));
    const char* then = qvdist_config_digest();
    if (now && then && strcmp(now.get(), then) != 0) *exit_flag = 1;
    QV_LOG(QV_LOG_INFO, "Received a new configuration, re-applying shortly\n");
    return 0;
}
