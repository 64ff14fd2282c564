// qvverify: loads an XML configuration (the installed qvdist.cfg, or the
// file named on the command line) as the programs would, logs what it finds
// with every log category on, and exits with 1 when the file is not sound.
// Nothing it reads is installed or changes the host.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_dirconfig.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "core/qv_util.h"
#include "transport/qv_auth.h"
#include "transport/qv_sockets.h"
#include "transport/qv_tls.h"
#include "transport/qvxcfg.h"

namespace {

const qv_cmdline kCmdline = {
    "qvverify",
    "",
    "qvverify [configfile]",
    "Loads a configuration (the installed etc/qvdist.cfg, or the file named) as the\n"
    "programs would, and prints what it finds: every link, sender and receiver with\n"
    "its settings, and every error with the line it is on. Installs nothing.",
    "",
    "  0  the configuration is sound\n"
    "  1  usage error; the configuration is not sound, or cannot be read; no base\n"
    "     directory (QV_BASE_DIR)",
    nullptr,
    0,
    1,
    0,
};

// Secrets that key TLS: one recorded handshake lets whoever holds it test
// guesses of the secret offline (each costs a derivation), so a short one
// is warned about, never shown.
void warn_short(const std::string& what, size_t length) {
    if (length == 0 || length >= QV_TLS_MIN_SECRET) return;
    QV_LOG_WARN(
        "%s has %zu characters: a secret shorter than %d characters can be guessed from one recorded "
        "connection; use %d or more random characters\n",
        what.c_str(), length, QV_TLS_MIN_SECRET, QV_TLS_MIN_SECRET);
}

void warn_short_secrets(const qv_config* cfg) {
    for (int i = 0; i < cfg->numlinks; ++i) {
        const qv_link* lnk = &cfg->link[i];
        for (int j = 0; j < lnk->nreceivers; ++j) {
            const qv_host_cfg* rcv = &lnk->receiver[j];
            if (!rcv->password) continue;
            warn_short(std::string("The password of receiver ") + (rcv->hname ? rcv->hname : "?") + " in link " +
                           (lnk->name ? lnk->name : "?"),
                       strlen(rcv->password));
        }
    }
    std::string password, why;
    if (qv_cfg_control_password(&password, &why) == 0)
        warn_short("The control password (etc/qvpasswd)", password.size());
    if (!password.empty()) memset(&password[0], 0, password.size());
}

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    const int first = qv_cmdline_check(&kCmdline, argc, argv);
    umask(077);
    // The layout, and with it every configuration record, needs the base
    // directory; without one nothing can be checked.
    if (qv_get_base_dir() == nullptr) {
        printf("You either need to set QV_BASE_DIR or give the file name as an argument\n");
        return 1;
    }
    qv_log_init("qvverify", 1, "+");
    qv_sockets_init();

    std::string file = first < argc ? argv[first] : qv_path_join(qv_dirconfig_etc_dir(), "qvdist.cfg");
    QV_LOG(QV_LOG_INFO, "\n\n");
    QV_LOG(QV_LOG_INFO, "\nVerifying configuration %s\n\n", file.c_str());
    qv_config cfg;
    memset(&cfg, 0, sizeof cfg);
    int configured = 0;
    int r = qv_cfg_load(&cfg, &configured, file.c_str());
    if (cfg.signature != 0) {
        QV_LOG(QV_LOG_INFO, "\n\nVerifying directories \n");
        qv_dirconfig_log_dirs(&cfg.dircfg);
        QV_LOG(QV_LOG_INFO, "\n\n");
        qv_cfg_dump(&cfg);
        QV_LOG(QV_LOG_INFO, "\n\n");
    }
    if (cfg.signature != 0) warn_short_secrets(&cfg);
    if (r != 0) {
        QV_LOG(QV_LOG_INFO, "\n\nFound some errors while verifying %s\n", file.c_str());
        // The first of them, where it is, on a line of its own.
        QV_LOG(QV_LOG_INFO, "The first: %s\n\n\n", qv_cfg_failure_text(&cfg, file.c_str(), 0).c_str());
    } else
        QV_LOG(QV_LOG_INFO, " \n Your configuration may be ok, it had %d error\n\n\n", cfg.nerrors);
    qv_cfg_destroy(&cfg);
    fflush(stdout);
    return r == 0 ? 0 : 1;
}
