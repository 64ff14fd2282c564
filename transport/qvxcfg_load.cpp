// Configuration loading: this host's names, the file to read, role counts,
// link checks, look-ups by link and receiver name, the pause flag, journal
// table names and the diagnostic dump (which never shows a secret).
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/qv_log.h"
#include "core/qv_regex.h"
#include "core/qv_util.h"
#include "core/qv_windows.h"
#include "core/qvnet.h"
#include "transport/qvxcfg.h"

namespace {

// Loads a configuration for this host and answers questions about it. qv_cfg_load empties the
// record, fills in defaults, chooses the file, has it read with the names this host goes by, then
// marks and counts the links it sends or receives. Errors do not stop the checks: they are counted
// in the record's nerrors, and that count decides the result at the end. The look-ups rely on the
// roles and names settled during loading and hand out pointers into the record, which hold only
// until it is freed or loaded again. The dump functions write a record to the log, and
// qv_cfg_failure_text turns a failed load into one line.
std::atomic<int> g_access_errors{0};

const char* or_empty(const char* s) { return s ? s : ""; }

// A null value prints no line at all, so a setting absent from the dump is one that was not given.
void dump_str(const char* label, const char* value) {
    if (value) QV_LOG(QV_LOG_INFO, "%-20s\t = \t%s \n", label, value);
}

void dump_num(const char* label, long value) { QV_LOG(QV_LOG_INFO, "%-20s\t = \t%8ld \n", label, value); }

// Walks to the terminating null and numbers the entries, as in "h->srcpath[0]"; a null list prints
// nothing.
void dump_list(const char* label, char* const* list) {
    for (int i = 0; list && list[i]; ++i) {
        std::string l = std::string(label) + "[" + std::to_string(i) + "]";
        dump_str(l.c_str(), list[i]);
    }
}

}  // namespace

// Returns 0 for an acceptable name and -1 for a bad one, so the result must not be read as a yes
// or no. A null name passes here; qv_cfg_check_link is what reports a missing one.
int qv_cfg_name_ok(const char* name) {
    if (!name) return 0;
    for (const char* p = name; *p; ++p) {
        // Compared as unsigned: where char is signed, byte 0xC3 would be -61 and count as a
        // control character, which would refuse every name with UTF-8 letters. As 195 it passes.
        unsigned char c = (unsigned char)*p;
        if (c == '|' || c == ':' || c < 0x20 || c == 0x7F) {
            QV_LOG(QV_LOG_ERROR,
                   "Invalid name [%s]: a link or host name must not hold '|', ':' or a control character\n", name);
            return -1;
        }
    }
    return 0;
}

// Only null counts as missing. An empty string passes, so a caller that wants it refused has to
// turn it into null first, as qv_cfg_check_link does for the password.
int qv_cfg_require(qv_config* cfg, const char* value, const char* message) {
    if (value) return 0;
    QV_LOG(QV_LOG_ERROR, "Error:%s\n", message);
    // The message goes through "%s" so that a percent sign in it is not taken as a conversion.
    qv_cfg_error(cfg, "%s", message);
    return -1;
}

// A null command is logged but accepted with 0, while an empty one is refused with -1.
int qv_check_prepost_cmd(const char* cmd) {
    if (!cmd) {
        QV_LOG(QV_LOG_ERROR, "Empty post or pre command\n");
        return 0;
    }
    // The command has to be a single word: "/opt/run.sh" passes, "run.sh daily" fails on the space
    // and "/opt/../run.sh" on the two dots.
    if (!*cmd || strpbrk(cmd, "; \t,") || strstr(cmd, "..")) {
        QV_LOG(QV_LOG_ERROR,
               "Invalid character in post or pre command: \t\t\tThese characters are illegal: [;], [space] [tab] [,] "
               "[..]\n: %s\n",
               cmd);
        return -1;
    }
    return 0;
}

int qv_cfg_check_link(qv_config* cfg, qv_link* lnk) {
    // Remembered so that the closing log line can tell errors of this link from those counted for
    // earlier ones: with 2 before and 3 after, this link added one.
    int before = cfg->nerrors;
    bool found = false;
    qv_cfg_require(cfg, lnk->name, "All links must have a name");
    qv_cfg_require(cfg, lnk->sender.hname, "All senders must have a hostname, did you forget a sender section?");
    // All receivers are checked even after a failure, so that one run reports every problem of the
    // link.
    for (int i = 0; i < lnk->nreceivers; ++i) {
        qv_host_cfg* r = &lnk->receiver[i];
        qv_cfg_require(cfg, r->hname, "All receivers must have a hostname");
        qv_cfg_require(cfg, r->storepath, "All receivers must specify a storepath");
        // An empty password is no password: its digest would be public.
        qv_cfg_require(cfg, r->password && *r->password ? r->password : nullptr,
                       "All receivers must specify a password");
        if (r->fiv && !r->fkey) {
            QV_LOG(QV_LOG_ERROR, "fkey is required, fiv is optional. If you sepcify fiv, you need to specify fkey\n");
            found = true;
        }
        // Both commands are optional. Null ones are skipped before the check, which would
        // otherwise log them as empty.
        for (const char* cmd : {r->pre, r->post}) {
            if (cmd && qv_check_prepost_cmd(cmd) != 0)
                qv_cfg_error(cfg, "pre or post command '%s' holds a character that is not allowed (; space tab , ..)",
                             cmd);
        }
    }
    if (lnk->nreceivers == 0) {
        QV_LOG(QV_LOG_ERROR, "Link %s has  no  receivers, you need at least one receiver.\n", or_empty(lnk->name));
        found = true;
    }
    if (!lnk->sender.hname) {
        QV_LOG(QV_LOG_ERROR, "Link %s has  no  sender, you need a sender section for the link.\n", or_empty(lnk->name));
        found = true;
    }
    if ((found || cfg->nerrors > before) && lnk->name)
        QV_LOG(QV_LOG_ERROR, "Error occurred while reading link: %s\n", lnk->name);
    // Judges the whole configuration: a link without a fault of its own still gets -1 when an
    // earlier one was counted.
    return cfg->nerrors > 0 ? -1 : 0;
}

int qv_cfg_is_local_name(const qv_config* cfg, const char* name) {
    if (!name) return 0;
    // The case of letters is ignored, as it is in host names, so "Alpha" matches "alpha". Empty
    // slots of the list are stepped over.
    for (int i = 0; i < cfg->myhostnames.len; ++i)
        if (cfg->myhostnames.element[i] && strcasecmp(cfg->myhostnames.element[i], name) == 0) return 1;
    return 0;
}

// A name of "*" stands for any host and so includes this one; it is compared as text, not as a
// pattern.
int qv_cfg_is_local_or_any(const qv_config* cfg, const char* name) {
    if (!name) return 0;
    return strcmp(name, "*") == 0 || qv_cfg_is_local_name(cfg, name);
}

int qv_host_aliases(const char* hname, qv_sarray* names) {
    qv_sarray_init(names);
    return qvnet_host_names(hname, names);
}

// A refused cipher makes the result -1, but the other two switches are still applied.
int qv_cfg_apply_process_settings(const qv_config* cfg) {
    int rc = 0;
    if (cfg->ciphername && qv_crypt_set_cipher(cfg->ciphername) != 0) rc = -1;
    // -1 means the file said nothing and leaves the process as it is; 0 is a value of its own and
    // is passed on.
    if (cfg->winownership >= 0) qv_set_take_ownership(cfg->winownership);
    if (cfg->acls >= 0) qv_set_do_acls(cfg->acls);
    return rc;
}

// *configured becomes 1 only when no path was given and the file exists. A caller can so tell a
// host without a configuration (-1 and 0) from one whose file is faulty (-1 and 1). The record
// must be zeroed or hold an earlier load, because it is destroyed first.
int qv_cfg_load(qv_config* cfg, int* configured, const char* path) {
    QV_ASSERT(cfg != nullptr, "pcfg");
    QV_ASSERT(configured != nullptr, "configured");
    // Has to come before qv_cfg_init, which copies the size in force into the common template: a
    // size left from an earlier load would otherwise become the new default.
    qv_set_max_payload_sz(-1);
    const char* computername = qv_getenv_str("COMPUTERNAME", nullptr);
    const char* hostname_env = qv_getenv_str("HOSTNAME", nullptr);
    const char* xmlcfg = qv_getenv_str("QV_XML_CFG", nullptr);
    *configured = 0;

    qv_cfg_destroy(cfg);
    if (qv_cfg_init(cfg) != 0) return -1;

    // One byte longer than the length passed to gethostname and filled with zeros, so that the
    // name is terminated even when it had to be cut.
    char host[257] = {0};
    errno = 0;
    if (gethostname(host, 256) != 0) {
        if (errno) QV_LOG_ERRNO("Could not get local hostname");
        return -1;
    }
    // The caller's path comes first, then a QV_XML_CFG that is not empty, then qvdist.cfg in the
    // etc directory, which is known only after qv_cfg_init.
    std::string file;
    if (path)
        file = path;
    else if (xmlcfg && *xmlcfg)
        file = xmlcfg;
    else
        file = qv_path_join(cfg->dircfg.etcdir, "qvdist.cfg");
    QV_LOG(QV_LOG_DEBUG, "Reading configuration %s for host: %s\n", file.c_str(), host);

    // A path given by the caller skips this test, so a missing file there shows up as a failure of
    // qv_cfg_read_xml.
    if (!path) {
        errno = 0;
        // The counter hands back its value before the addition, so 0 to 9 pass and ten failures
        // are logged as errors. It is never reset, and later attempts leave only the debug line.
        if (access(file.c_str(), F_OK) != 0) {
            // A host that is not configured yet retries: keep its log short.
            if (errno && g_access_errors.fetch_add(1) < 10) QV_LOG_ERRNO(file.c_str());
            QV_LOG(QV_LOG_DEBUG, "can not access configuration %s for host: %s\n", file.c_str(), host);
            return -1;
        }
        *configured = 1;
    }

    // The list ends at its first null, so the order matters: an unset HOSTNAME is replaced by
    // "localhost" to keep it from cutting the list short. COMPUTERNAME may be null because it
    // comes last, where it simply ends the list one place earlier.
    const char* extra[] = {"localhost",  "127.0.0.1", host, hostname_env ? hostname_env : "localhost",
                           computername, nullptr};
    if (qv_cfg_read_xml(file.c_str(), cfg, 1, 1, extra) != 0) return -1;

    if (cfg->nerrors == 0) {
        // These two fields served as drop flags during reading and hold links counted from here
        // on, so they must be cleared first.
        cfg->nsendlinks = 0;
        cfg->nrecvlinks = 0;
        for (int i = 0; i < cfg->numlinks; ++i) {
            qv_link* lnk = &cfg->link[i];
            // A link without a sender name does not match here and is reported as an error further
            // down.
            if (qv_cfg_is_local_name(cfg, lnk->sender.hname)) {
                lnk->issender = 1;
                cfg->nsendlinks++;
            }
            // The reader has already marked the link; any mark that is not zero is brought to 1,
            // and each link counts once however many of its receivers are local.
            if (lnk->isreceiver != 0) {
                lnk->isreceiver = 1;
                cfg->nrecvlinks++;
            }
            if (lnk->nreceivers == 0) {
                QV_LOG(QV_LOG_ERROR, "Link %s must have at least one receiver\n", or_empty(lnk->name));
                qv_cfg_error(cfg, "link %s must have at least one receiver", or_empty(lnk->name));
            }
            if (!lnk->sender.hname) {
                QV_LOG(QV_LOG_ERROR, "Link %s must have one sender\n", or_empty(lnk->name));
                qv_cfg_error(cfg, "link %s must have one sender", or_empty(lnk->name));
            }
        }
        if (cfg->nerrors == 0) QV_LOG(QV_LOG_DEBUG, "XML configuration %s was read without errors\n", file.c_str());
    }
    // Covers errors from the reading as well as those the loop above has just added.
    if (cfg->nerrors != 0) return -1;
    // Only the installed file may change what the whole process does; a
    // file named by the caller is being examined, not installed.
    if (!path && qv_cfg_apply_process_settings(cfg) != 0) return -1;
    return 0;
}

// Looks for the name itself in all receivers before trying any alias. If the first receiver has
// the alias "web.*" and the second is called "web2", then "web2" finds the second and "web7" the
// first; with a single pass the alias would take both. Among several matching aliases the first in
// the file order wins. *rcv is null when the result is -1.
int qv_link_find_receiver(qv_link* lnk, const char* rcvname, qv_host_cfg** rcv) {
    QV_ASSERT(rcv != nullptr, "rcv");
    *rcv = nullptr;
    if (!lnk || !rcvname) return -1;
    for (int i = 0; i < lnk->nreceivers; ++i) {
        if (lnk->receiver[i].hname && strcasecmp(lnk->receiver[i].hname, rcvname) == 0) {
            *rcv = &lnk->receiver[i];
            return 0;
        }
    }
    for (int i = 0; i < lnk->nreceivers; ++i) {
        if (lnk->receiver[i].alias && qv_regex_match_text(rcvname, lnk->receiver[i].alias)) {
            *rcv = &lnk->receiver[i];
            return 0;
        }
    }
    return -1;
}

// Both output pointers may be null. On -1 *lnk can still be set, when the link exists but this
// host does not send it or the receiver is unknown, so the result has to be checked and not the
// link.
int qv_cfg_find_receiver(qv_config* cfg, const char* linkname, const char* rcvname, qv_link** lnk, qv_host_cfg** rcv) {
    qv_link* found_link = nullptr;
    qv_host_cfg* found_rcv = nullptr;
    int rc = -1;
    if (cfg && linkname && cfg->numlinks > 0) {
        for (int i = 0; i < cfg->numlinks; ++i) {
            if (cfg->link[i].name && strcasecmp(cfg->link[i].name, linkname) == 0) {
                found_link = &cfg->link[i];
                break;
            }
        }
        // Receivers are looked up only on links this host sends. The mark tested is the one in the
        // sender block, not the link's own issender.
        if (found_link && found_link->sender.issender != 0) rc = qv_link_find_receiver(found_link, rcvname, &found_rcv);
    }
    if (lnk) *lnk = found_link;
    if (rcv) *rcv = found_rcv;
    return rc;
}

// Link "db" and receiver "h1" give "qv_db_h1". A null name counts as empty, since a std::string
// must not be built from null. The caller owns the result, which is null when memory runs out.
char* qv_cfg_table_name(const char* linkname, const char* rcvname) {
    // Names stay as they are: replacing characters would give receivers
    // "a.b" and "a-b" one table. The engine quotes the name in every
    // statement.
    std::string name = std::string("qv_") + or_empty(linkname) + "_" + or_empty(rcvname);
    char* out = qv_strdup(name.c_str());
    if (!out) QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
    return out;
}

void qv_cfg_dump_hostnames(qv_config* cfg) {
    QV_LOG(QV_LOG_INFO, "This host has these %d aliases :\n", cfg->myhostnames.len);
    for (int i = 0; i < cfg->myhostnames.len; ++i)
        QV_LOG(QV_LOG_INFO, "      -> local host is known as: %s\n", or_empty(cfg->myhostnames.element[i]));
}

// The password, iv, key, fiv and fkey fields are deliberately absent from the tables below. A new
// field that holds a secret must stay out as well, since all of this goes to the log.
int qv_host_cfg_dump(const char* title, const qv_host_cfg* h) {
    if (!h) return -1;
    QV_LOG(QV_LOG_INFO, "_______________________  [ %s ] _________________________\n", or_empty(title));
    dump_str("h->hname", h->hname);
    dump_str("h->alias", h->alias);
    dump_str("h->logfile", h->logfile);
    const struct {
        const char* label;
        long value;
    } numbers[] = {{"h->signature", (long)h->signature},
                   {"h->port", h->port},
                   {"h->versions", h->versions},
                   {"h->archive", h->archive},
                   {"h->maxqlen", h->maxqlen},
                   {"h->rowsize", h->rowsize},
                   {"h->decrypt", h->decrypt},
                   {"h->encrypt", h->encrypt},
                   {"h->timeout", h->timeout},
                   {"h->maxcpuload", h->maxcpuload},
                   {"h->maxpayloadbytes", h->maxpayloadbytes},
                   {"h->transport", h->transport},
                   {"h->cpuidle", h->cpuidle},
                   {"h->minqlen", h->minqlen},
                   {"h->maxfailures", h->maxfailures},
                   {"h->history", h->history}};
    for (const auto& n : numbers) dump_num(n.label, n.value);
    // Negative means not set and prints nothing; 0 is a real user id and is printed.
    if (h->uid >= 0) dump_num("h->uid", h->uid);
    if (h->gid >= 0) dump_num("h->gid", h->gid);
    if (h->maxpayload >= 0) dump_num("h->maxpayload", h->maxpayload);
    const struct {
        const char* label;
        long value;
    } more[] = {{"h->compression", h->compression},
                {"h->filterlinks", h->filterlinks},
                {"h->workers", h->workers},
                {"h->alwayscopylarge", h->alwayscopylarge},
                {"h->alwayscopysmall", h->alwayscopysmall},
                {"h->maxbw", h->maxbw},
                {"h->ostype", h->ostype}};
    for (const auto& n : more) dump_num(n.label, n.value);
    const struct {
        const char* label;
        const char* value;
    } strings[] = {{"h->include", h->include}, {"h->incfile", h->incfile},    {"h->exclude", h->exclude},
                   {"h->exfile", h->exfile},   {"h->strip", h->strip},        {"h->storepath", h->storepath},
                   {"h->prefix", h->prefix},   {"h->loginname", h->loginname}};
    for (const auto& s : strings) dump_str(s.label, s.value);
    const struct {
        const char* label;
        long value;
    } flags[] = {{"h->issender", h->issender},         {"h->isreceiver", h->isreceiver},
                 {"h->forcesnaps", h->forcesnaps},     {"h->snap", h->snap},
                 {"h->snapfailures", h->snapfailures}, {"h->maxsnapage", h->maxsnapage},
                 {"h->alwayscopy", h->alwayscopy},     {"h->cblocksize", h->cblocksize}};
    for (const auto& n : flags) dump_num(n.label, n.value);
    dump_list("h->srcpath", h->srcpath);
    dump_list("h->syncargs", h->syncargs);
    dump_str("h->pause", h->pause);
    dump_list("h->replace_path", h->replace_path);
    dump_list("h->startsched", h->startsched);
    dump_list("h->endsched", h->endsched);
    dump_str("h->pre", h->pre);
    dump_str("h->post", h->post);
    dump_list("h->encryption", h->encryption);
    dump_list("h->budy", h->budy);
    dump_list("h->proxy", h->proxy);
    dump_list("h->email", h->email);
    return 0;
}

void qv_cfg_dump(qv_config* cfg) {
    QV_LOG(QV_LOG_INFO, "\n");
    QV_LOG(QV_LOG_INFO, "Valid names for this host\n");
    qv_cfg_dump_hostnames(cfg);
    QV_LOG(QV_LOG_INFO, "----------------------------------------------------\n");
    dump_str("pcfg->name", cfg->name);
    dump_num("pcfg->numlinks", cfg->numlinks);
    QV_LOG(QV_LOG_INFO, "\n");
    for (int i = 0; i < cfg->numlinks; ++i) {
        qv_link* lnk = &cfg->link[i];
        QV_LOG(QV_LOG_INFO, " ------------- Link information ____\n");
        dump_str("(lnk->name)", lnk->name);
        QV_LOG(QV_LOG_INFO, " Sender Information: \n");
        qv_host_cfg_dump(" lnk sender", &lnk->sender);
        // Reads the role from the sender block, the same mark qv_cfg_find_receiver goes by, so the
        // dump shows what the look-up will accept.
        if (lnk->sender.issender)
            QV_LOG(QV_LOG_INFO, " **** This host is a sender for this link ***\n");
        else
            QV_LOG(QV_LOG_INFO, " **** This host IS NOT a sender for this link ***\n");
        QV_LOG(QV_LOG_INFO, " Receiver Information: \n");
        QV_LOG(QV_LOG_INFO, "Link %s has  %d  receivers\n", or_empty(lnk->name), lnk->nreceivers);
        for (int j = 0; j < lnk->nreceivers; ++j) {
            QV_LOG(QV_LOG_INFO, "\n");
            QV_LOG(QV_LOG_INFO, " -------- Link %s receiver # %d ---------\n", or_empty(lnk->name), j);
            qv_host_cfg_dump(" lnk receiver", &lnk->receiver[j]);
            if (lnk->receiver[j].isreceiver)
                QV_LOG(QV_LOG_INFO, " **** This host MAY receive data from (link:%s, sender:%s)\n", or_empty(lnk->name),
                       or_empty(lnk->sender.hname));
        }
    }
}

// Takes the most exact reason there is: the errno of the file, then the first error recorded, then
// the number of errors, then a general text. cfg may be null, in which case only the path and
// errno can add detail.
std::string qv_cfg_failure_text(const qv_config* cfg, const char* path, int err) {
    std::string file = path ? path : cfg && cfg->cfgpath ? cfg->cfgpath : "the configuration";
    if (err != 0) return file + ": " + strerror(err);
    const char* first = cfg ? cfg->firsterror : nullptr;
    if (first && strncmp(first, "line ", 5) == 0) return file + " " + first;
    if (first) return file + ": " + first;
    if (cfg && cfg->nerrors > 0) return file + ": " + std::to_string(cfg->nerrors) + " errors (see the log)";
    return file + ": cannot be read";
}
