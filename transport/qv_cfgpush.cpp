/*
 * Moves configuration files between hosts over an open connection: the main configuration, the
 * schedule and the password file. A received file is checked for size, written and synced under a
 * temporary name, and only then installed over the live one, so a broken transfer leaves the old
 * file in use. Replies repeat the type and id of their request. The main configuration must also
 * be permitted by a setting and parse without errors, and a new password file is undone when its
 * reply cannot be sent. Fetches share reply_file, and the sending side waits for the peer's reply
 * before it reports success.
 */
#include "transport/qv_cfgpush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_dirconfig.h"
#include "core/qv_durable.h"
#include "core/qv_fhandle.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_strings.h"
#include "core/qv_util.h"
#include "transport/qv_conn.h"
#include "transport/qv_gencom.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"
#include "transport/qvxcfg.h"

namespace {

const char kLiveConfig[] = "qvdist.cfg";
const char kSchedule[] = "qvscheduler.cfg";
const char kPasswd[] = "qvpasswd";
const char kPasswdBak[] = "qvpasswd.bak";

const char* or_empty(const char* s) { return s ? s : ""; }

// Reply of the request's type and id; `text`, when given, travels with its
// zero byte and one more.
int reply(qv_conn* h, const qv_pmsg* req, uint32_t error, const char* text) {
    // A null text sends no data at all, while an empty one still sends two zero bytes. "ok"
    // travels as four bytes.
    std::string data;
    if (text) data.assign(text, strlen(text) + 1).push_back('\0');
    qv_pmsg_ptr m(
        qv_pmsg_new(req->msg, req->msgid, error, data.empty() ? nullptr : data.data(), (uint32_t)data.size()));
    if (!m) return -1;
    return qv_send_pmsg(h, m.get());
}

// Sends the bytes as they are, without a zero at the end, so the receiver must go by the length.
int reply_data(qv_conn* h, const qv_pmsg* req, const void* data, uint32_t len) {
    qv_pmsg_ptr m(qv_pmsg_new(req->msg, req->msgid, 0, len ? data : nullptr, len));
    if (!m) return -1;
    return qv_send_pmsg(h, m.get());
}

// A payload of exactly `limit` bytes passes. Nothing is sent from here; callers return
// QV_REQUEST_TOO_LARGE before they write or read a file.
bool too_big(const qv_pmsg* msg, uint32_t limit, const char* what) {
    if (msg->data_len <= limit) return false;
    QV_LOG(QV_LOG_ERROR, "Attempting to send too big of a %s\n", what);
    return true;
}

// Writes `len` bytes to a new temporary file named from `base` (mode 0600,
// normal attributes) and syncs it. 0 with the file sealed in `d`, or -1 with
// nothing left behind.
int write_synced_temp(const std::string& base, const void* data, uint32_t len, qv_durable* d) {
    if (qv_durable_open(d, base.c_str(), qv_mktemp_tagrot_open) != 0) {
        QV_LOG_ERRNO(base.c_str());
        return -1;
    }
    QV_LOG(QV_LOG_DEBUG, "Opened temp configuration file: %s\n", d->tmp);
    // Set before the first byte is written, so that passwords in the file are not readable by
    // others even for a moment.
    bool ok = fchmod(d->fd, 0600) == 0;
    if (!ok) QV_LOG_ERRNO(d->tmp);
    if (ok) qv_set_file_attributes(d->tmp, QV_FILE_ATTR_NORMAL);
    // A short write counts as a failure. With len 0 nothing is written and an empty file results.
    if (ok && len > 0 && qv_write_at(data, 0, (long)len, d->fd) != (long)len) {
        QV_LOG(QV_LOG_ERROR, "Failed to write to %s\n", d->tmp);
        ok = false;
    }
    // Sealed only after all bytes are written; a failure here is treated like a failed write.
    if (ok && qv_durable_seal(d, -1) != 0) ok = false;
    if (!ok) {
        qv_durable_discard(d);
        return -1;
    }
    return 0;
}

// Gives the live file a second name to keep it by: "<live>_<seconds>",
// or "<live>_<seconds>_<n>" when a copy of that second exists already.
// The live name itself stays in place until the new file replaces it.
int keep_old_copy(const std::string& live, std::string* kept) {
    const long long now = (long long)time(nullptr);
    std::string stem = live + "_" + std::to_string(now);
    // For second 100 the names tried are "qvdist.cfg_100", "qvdist.cfg_100_1" and so on up to
    // "_999".
    for (int n = 0; n < 1000; ++n) {
        *kept = n == 0 ? stem : stem + "_" + std::to_string(n);
        // link() fails with EEXIST instead of replacing a file, so an earlier copy is not
        // overwritten, even by another process picking the same name.
        if (link(live.c_str(), kept->c_str()) == 0) return 0;
        // Other errors, such as a missing permission, would come back for every name.
        if (errno != EEXIST) break;
    }
    QV_LOG_ERRNO(kept->c_str());
    return -1;
}

std::string etc_path(const char* etc, const char* name) { return qv_path_join(etc ? etc : "", name); }

const char* cfg_etc_dir(const qv_config* cfg) {
    QV_ASSERT(cfg != nullptr && cfg->dircfg.etcdir != nullptr, "etcdir");
    return cfg->dircfg.etcdir;
}

// The fetch side of 725 and 735: the file, or the error reply.
int reply_file(qv_conn* h, const qv_pmsg* msg, const std::string& path, bool mask, const char* not_found,
               const char* unreadable_present, const char* unreadable) {
    // Limits the request's own payload, not the size of the file sent back.
    if (too_big(msg, QV_PUSH_MAX_SMALL, "configuration")) return QV_REQUEST_TOO_LARGE;
    unsigned char* buf = nullptr;
    int64_t n = qv_read_file(path.c_str(), &buf, -1, 0);
    // Takes over the buffer at once, so that every return below releases it.
    CharPtr content(reinterpret_cast<char*>(buf));
    if (n < 0) {
        struct stat st;
        // errno here is that of stat(), not of the failed read. If stat() succeeds the file exists
        // but could not be read; otherwise ENOENT tells a missing file from other trouble.
        const char* text = stat(path.c_str(), &st) == 0 ? unreadable_present : errno == ENOENT ? not_found : unreadable;
        QV_LOG(QV_LOG_ERROR, "%s: %s\n", path.c_str(), text);
        // reply gives 0 when the message went out, so a failed fetch returns -1 even though the
        // peer was answered.
        return -1 + reply(h, msg, QV_PUSH_FETCH_FAILED, text);
    }
    if (!mask) return reply_data(h, msg, content.get(), (uint32_t)n);
    CharPtr masked(qv_passwd_masked(content.get(), (long)n));
    if (!masked) return -1;
    return reply_data(h, msg, masked.get(), (uint32_t)strlen(masked.get()));
}

}  // namespace

// Replaces what follows the first colon of each line with the mask: "host:abc" becomes "host:" and
// the mask, while "host:" stays as it is and shows that no password is set. A line without a colon
// is masked whole, since it may be a bare password. Line ends are kept. The result is a new string
// to release with free(), or null when memory runs out.
char* qv_passwd_masked(const char* text, long len) {
    std::string out;
    std::string in = text && len > 0 ? std::string(text, (size_t)len) : std::string();
    size_t i = 0;
    while (i < in.size()) {
        size_t eol = in.find('\n', i);
        size_t end = eol == std::string::npos ? in.size() : eol;
        std::string line = in.substr(i, end - i);
        bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.pop_back();
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            out += line.substr(0, colon + 1) + (colon + 1 < line.size() ? QV_PASSWORD_MASK : "");
        else if (!line.empty())
            out += QV_PASSWORD_MASK;
        if (cr) out += '\r';
        if (eol != std::string::npos) out += '\n';
        // Steps over the newline. For a last line without one this goes past the end and stops the
        // loop, and no newline is added.
        i = end + 1;
    }
    return strdup(out.c_str());
}

int qv_sync_send_file_msg(qv_conn* h, int type, const char* path) {
    QV_ASSERT(h != nullptr && path != nullptr, "path");
    unsigned char* buf = nullptr;
    int64_t n = qv_read_file(path, &buf, -1, 0);
    CharPtr content(reinterpret_cast<char*>(buf));
    if (n < 0) {
        QV_LOG(QV_LOG_ERROR, "Could not read %s: nothing sent\n", path);
        return -1;
    }
    // An empty file is not sent, yet counts as success, so it cannot be used to empty the peer's
    // file.
    if (n == 0) return 0;
    QV_LOG(QV_LOG_INFO, "file %s has %ld bytes\n", path, (long)n);
    int rc = qv_send_msg(h, type, content.get(), (uint32_t)n);
    if (rc != 0) {
        QV_LOG(QV_LOG_ERROR, "Error sending %s \n", path);
        return rc;
    }
    qv_pmsg* raw = nullptr;
    rc = qv_recv_pmsg_timed(h, &raw, 0);
    // Owned before rc is looked at, so a message that came with an error is released too.
    qv_pmsg_ptr m(raw);
    // A receive that succeeds without delivering a message is turned into -1.
    if (rc != 0 || !m) return rc != 0 ? rc : -1;
    if (m->error != 0) {
        // Printed as a C string, which relies on the zero byte that reply() puts after its text.
        QV_LOG(QV_LOG_ERROR, "error int %s\n [%s]\n", path, m->data_len ? m->data : "");
        return -1;
    }
    QV_LOG(QV_LOG_INFO, "applied %s without errors \n", path);
    return 0;
}

int qv_sync_send_config(qv_conn* h, const char* path) { return qv_sync_send_file_msg(h, QV_MSG_CONFIG, path); }

int qv_sync_send_schedule(qv_conn* h, const char* path) {
    QV_ASSERT(h != nullptr, "schedule");
    // The receiving end, qv_sync_receive_schedule, makes the same call before it handles the
    // message. Keep the two in step.
    qv_sync_free_com_key(h);
    return qv_sync_send_file_msg(h, QV_MSG_SCHED_PUT, path);
}

int qv_sync_apply_config(qv_conn* h, qv_pmsg* msg, qv_config* cfg) {
    QV_ASSERT(h != nullptr && msg != nullptr && cfg != nullptr, "apply config");
    // Off unless set to a value above 0. It is read here but acted on only after the file is
    // staged, so a refused push is written and then discarded.
    const bool allowed = qv_setting_int("QV_APPLY_CONFIG", "applyconfig", 0) > 0;
    if (too_big(msg, QV_PUSH_MAX_CONFIG, "configuration")) return QV_REQUEST_TOO_LARGE;
    const char* etc = qv_dirconfig_etc_dir();
    if (!etc) return -1;

    qv_durable staged;
    if (write_synced_temp(etc_path(etc, "ztmpcfg"), msg->data, msg->data_len, &staged) != 0) return -1;
    // Copied because the name is still logged after the staged file has been installed.
    const std::string tmp = staged.tmp;
    QV_LOG(QV_LOG_INFO, "Apply  configuration request from %s/%s\n", or_empty(h->so->hname), or_empty(h->so->hip));
    QV_LOG(QV_LOG_DEBUG, "Wrote temp configuration file: %s\n", tmp.c_str());

    if (!allowed) {
        QV_LOG(QV_LOG_ERROR, "Denied apply  configuration request from %s/%s\n", or_empty(h->so->hname),
               or_empty(h->so->hip));
        QV_LOG(QV_LOG_ERROR,
               "The server side needs to set  environment variable QV_APPLY_CONFIG or the registery variable "
               "applyconfig to 1\n");
        qv_durable_discard(&staged);
        reply(h, msg, QV_REPLY_PUSH_REFUSED,
              "The server side needs to set the environment to allow apply operation. See receiver logs for the "
              "system in question.");
        return -1;
    }

    QV_LOG(QV_LOG_INFO, "Validating temp configuration %s\n", tmp.c_str());
    std::string errtext;
    bool failed = false;
    int result = 0;
    qv_config fresh;
    // Zeroed so that the error fields tested below have defined values even if loading stops
    // early.
    memset(&fresh, 0, sizeof fresh);
    int configured = 0;
    // Parsed into a separate configuration, so a bad file disturbs neither the live file nor the
    // running `cfg`.
    if (qv_cfg_load(&fresh, &configured, tmp.c_str()) != 0 || fresh.nerrors != 0) {
        QV_LOG(QV_LOG_ERROR, "received file %s has INVALID xml configuration\n", tmp.c_str());
        // Copied before qv_cfg_destroy below, because the reply is sent only after that.
        if (fresh.firsterror || fresh.errtext) errtext = fresh.firsterror ? fresh.firsterror : fresh.errtext;
        failed = true;
    } else {
        QV_LOG(QV_LOG_INFO, "received file %s has a valid xml configuration\n", tmp.c_str());
        QV_LOG(QV_LOG_INFO, "Temp configuration %s is valid\n", tmp.c_str());
    }
    qv_cfg_destroy(&fresh);

    if (!failed) {
        const std::string live = etc_path(etc, kLiveConfig);
        std::string kept;
        // On a first push there is no live file and nothing to keep. Otherwise the dated copy
        // stays after a successful push, so these copies add up in the directory.
        bool have_old = access(live.c_str(), F_OK) == 0;
        if (have_old && keep_old_copy(live, &kept) != 0) {
            QV_LOG(QV_LOG_ERROR, "Could not rename XML config %s to %s\n", live.c_str(), kept.c_str());
            errtext = "Could not rename existing configuration.";
            failed = true;
        } else if (have_old) {
            QV_LOG(QV_LOG_INFO, "Renamed XML config %s to %s\n", live.c_str(), kept.c_str());
        }
        if (!failed && qv_durable_install(&staged, live.c_str()) != 0) {
            errtext = "Could not save the new configuration.";
            failed = true;
            // The live file is the old one still: the extra name is not needed.
            if (have_old) unlink(kept.c_str());
        }
        if (!failed) {
            QV_LOG(QV_LOG_INFO, "Applied and renamed XML config %s to %s\n", tmp.c_str(), live.c_str());
            // Only a warning: the new file is in place, so this text goes out with error 0 unless
            // the reload finds errors.
            if (chmod(live.c_str(), 0600) != 0) {
                QV_LOG_ERRNO(live.c_str());
                errtext = "Warning: applied configuration but can't change mode for the new configuration";
            }
            qv_set_file_attributes(live.c_str(), QV_FILE_ATTR_NORMAL);
            // The running configuration is replaced only now, from the installed file. A warning
            // already in errtext is kept in preference to the loader's text.
            result = qv_cfg_load(cfg, &configured, nullptr);
            if (result != 0 && errtext.empty() && cfg->errtext) errtext = cfg->errtext;
        }
    }
    // Reached on success and failure alike, so a rejected file does not stay behind in the
    // directory.
    qv_durable_discard(&staged);

    // Errors found by the reload also fail the push, although the new file is already live by
    // then; the previous one is still there under its dated name.
    if (failed || cfg->nerrors > 0) {
        failed = true;
        result = -1;
    }
    return result + reply(h, msg, failed ? QV_REPLY_CONFIG_FAILED : 0, errtext.empty() ? nullptr : errtext.c_str());
}

int qv_sync_receive_schedule(qv_conn* h, qv_pmsg* msg, const qv_config* cfg) {
    QV_ASSERT(h != nullptr && msg != nullptr, "schedule");
    qv_sync_free_com_key(h);
    const char* etc = cfg_etc_dir(cfg);
    if (too_big(msg, QV_PUSH_MAX_SCHEDULE, "configuration")) return QV_REQUEST_TOO_LARGE;
    const std::string path = etc_path(etc, kSchedule);
    qv_mkdirs(etc, 0700, 1);
    qv_durable staged;
    // The schedule is stored as received: unlike the main configuration it is not parsed first,
    // and no copy of the old one is kept.
    if (write_synced_temp(path, msg->data, msg->data_len, &staged) != 0) return -1;
    if (qv_durable_install(&staged, path.c_str()) != 0) return -1;
    QV_LOG(QV_LOG_INFO, "Wrote %d out of %d bytes for schedule config %s\n", (int)msg->data_len, (int)msg->data_len,
           path.c_str());
    // The precision limits the print to data_len bytes, since the payload need not end in a zero
    // byte.
    QV_LOG(QV_LOG_NOTICE, "--------------- Wrote schedule -------------------\n%.*s\n", (int)msg->data_len,
           msg->data_len ? msg->data : "");
    return reply(h, msg, 0, nullptr);
}

int qv_sync_reply_schedule(qv_conn* h, qv_pmsg* msg, const qv_config* cfg) {
    QV_ASSERT(h != nullptr && msg != nullptr, "schedule");
    return reply_file(h, msg, etc_path(cfg_etc_dir(cfg), kSchedule), false, "schedule file not found",
                      "Scheduler file not readable", "schedule file not readable");
}

int qv_sync_reply_passwd(qv_conn* h, qv_pmsg* msg, const qv_config* cfg) {
    QV_ASSERT(h != nullptr && msg != nullptr, "passwd");
    // Masked, so the peer sees the host patterns and whether a password is set, but not the
    // password.
    return reply_file(h, msg, etc_path(cfg_etc_dir(cfg), kPasswd), true, "password file not found",
                      "password file not readable", "password file not readable");
}

int qv_sync_receive_passwd(qv_conn* h, qv_pmsg* msg, const qv_config* cfg) {
    QV_ASSERT(h != nullptr && msg != nullptr, "passwd");
    const char* etc = cfg_etc_dir(cfg);
    if (too_big(msg, QV_PUSH_MAX_SMALL, "password file")) return QV_REQUEST_TOO_LARGE;
    const std::string live = etc_path(etc, kPasswd);
    const std::string bak = etc_path(etc, kPasswdBak);
    qv_mkdirs(etc, 0700, 1);
    qv_durable staged;
    if (write_synced_temp(live, msg->data, msg->data_len, &staged) != 0) {
        QV_LOG(QV_LOG_ERROR, "Failed to save %s file requested\n", live.c_str());
        return -1;
    }
    // A backup left from an earlier run would make link() fail with EEXIST.
    unlink(bak.c_str());
    // A second name for the old file, so the live name is not missing at any moment. ENOENT means
    // there is no password file yet, and the push goes on without a backup.
    const bool have_old = link(live.c_str(), bak.c_str()) == 0;
    if (!have_old && errno != ENOENT) {
        QV_LOG_ERRNO(bak.c_str());
        return -1;
    }
    if (qv_durable_install(&staged, live.c_str()) != 0) {
        QV_LOG(QV_LOG_ERROR, "Failed to save %s file requested\n", live.c_str());
        if (have_old) unlink(bak.c_str());
        return -1;
    }
    QV_LOG(QV_LOG_INFO, "Wrote %d out of %d bytes for pwfile config %s\n", (int)msg->data_len, (int)msg->data_len,
           live.c_str());
    // The reply is part of the change: without it the sender cannot know that the password is new,
    // so a failed reply restores the old state.
    int rc = reply(h, msg, 0, nullptr);
    if (rc != 0) {
        QV_LOG(QV_LOG_ERROR, "Failed to save %s file requested, undoing changes\n", live.c_str());
        // With a backup, rename() puts the old file back in one step; without one, removing the
        // new file restores the state of having none. Both calls return 0 on success, so one test
        // covers them.
        if (have_old ? rename(bak.c_str(), live.c_str()) : unlink(live.c_str())) QV_LOG_ERRNO(live.c_str());
        qv_sync_dir_of(live.c_str());
        return rc;
    }
    // The backup holds the old password, so it goes as soon as it is no longer needed for an undo.
    if (have_old) unlink(bak.c_str());
    return 0;
}
