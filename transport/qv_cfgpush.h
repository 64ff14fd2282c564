// Small files that travel whole in one message, both ends: a configuration
// (qvdist.cfg) pushed to a receiver over the data port (type 2), and the
// schedule (qvscheduler.cfg, put 720 / get 725) and password file
// (qvpasswd, put 730 / get 735) over the engine's control port. The sender
// program, the administration clients and the queue tool send; the
// receiver's connection handling, its synchronisation dispatch and the
// engine's control connection answer. Every file lives in the etc
// directory.
//
// Every reply carries the request's type and id. An error text in a reply
// travels with its zero byte and one more (text length + 2). A request over
// its type's limit gets no reply at all and its handler returns -911.
//
// A file is only ever replaced whole: the new content goes to a unique
// temporary file beside it (mode 0600), is synced and renamed over the live
// name, so a failed push leaves the live file as it was. Passwords never
// leave in a reply: a fetched password file has every password masked.
#pragma once

struct qv_conn;
struct qv_pmsg;
struct qv_config;

// Limits on a request's data.
#define QV_PUSH_MAX_CONFIG 0x12D000
#define QV_PUSH_MAX_SCHEDULE 0x4B4000
#define QV_PUSH_MAX_SMALL 77056

// Reply error of a failed fetch.
#define QV_PUSH_FETCH_FAILED 0xFFFFFFFFu

// What replaces each password of a fetched password file.
#define QV_PASSWORD_MASK "********"

// ---- Client side -------------------------------------------------------

// Sends the whole file at `path` as one message of `type` and waits for
// the reply (logged; its error does not change the result). An empty or
// unreadable file sends nothing and gives 0. Otherwise the send or
// receive result.
int qv_sync_send_file_msg(qv_conn* h, int type, const char* path);
int qv_sync_send_config(qv_conn* h, const char* path);
// A schedule push drops the connection's communication pair on both ends:
// here before it is sent, in qv_sync_receive_schedule as it is taken.
int qv_sync_send_schedule(qv_conn* h, const char* path);

// ---- Receiver side -----------------------------------------------------

// Installs a pushed configuration when QV_APPLY_CONFIG / "applyconfig" is
// positive: validates it into a record of its own, keeps the live file as
// "qvdist.cfg_<seconds>" (a further "_<n>" when a copy of that second
// exists), puts the new file in its place and reloads `cfg` from it.
// Refused (error 12) when not allowed, failed (error 9 and the reason)
// when it does not validate or cannot be installed; `cfg` then stays as it
// was. 0, -1, or -911 (too big, no reply). Records that pointed into `cfg`
// are stale after a successful install.
int qv_sync_apply_config(qv_conn* h, qv_pmsg* msg, qv_config* cfg);

// ---- Engine side (`cfg` gives the etc directory) ------------------------

// 720: drops the connection's communication pair, then replaces the
// schedule; no copy of the old one is kept. 0, -1 (no reply) or -911.
int qv_sync_receive_schedule(qv_conn* h, qv_pmsg* msg, const qv_config* cfg);
// 725: replies with the schedule, or error 0xFFFFFFFF and "schedule file
// not found" / "schedule file not readable" / "Scheduler file not
// readable". 0 or -1 (with the send result added), or -911.
int qv_sync_reply_schedule(qv_conn* h, qv_pmsg* msg, const qv_config* cfg);
// 735: replies with the password file, every password masked, or error
// 0xFFFFFFFF and "password file not found" / "password file not readable".
int qv_sync_reply_passwd(qv_conn* h, qv_pmsg* msg, const qv_config* cfg);
// 730: replaces the password file, the old one kept as qvpasswd.bak until
// the reply has gone out; when the reply cannot be sent the old file is put
// back. 0, -1 or -911.
int qv_sync_receive_passwd(qv_conn* h, qv_pmsg* msg, const qv_config* cfg);

// The password file text with every password replaced by the mask: on each
// line the text after the first ':' (a line without one holds no host
// pattern and is masked whole). New string (free()).
char* qv_passwd_masked(const char* text, long len);
