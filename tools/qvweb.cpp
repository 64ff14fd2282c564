// qvweb: serves the engine's state as a live web page, JSON and Prometheus
// metrics (see qvweb.h). Logs in to the engine as the control tools do
// (-l -r -s -p, QV_SECRET, etc/qvpasswd). A server runs for long and is
// listed by anyone: it takes no password on its command line (no -w). Logs
// to logs/qvweb.log, keeps its pid in logs/qvweb.pid, and prints the page's
// address once it serves.
// Console programs install no signal handler: a kill ends it.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "core/qv_util.h"
#include "tools/qvweb.h"

namespace {

const qv_cmdline kCmdline = {
    "qvweb",
    QVCLI_TARGET_OPTIONS "a:P:i:A",
    "qvweb " QVCLI_TARGET_SYNOPSIS " [-a address] [-P port] [-i seconds] [-A]",
    "Serves the engine's state as a live web page, JSON and Prometheus metrics,\n"
    "asking the engine every few seconds. Logs to logs/qvweb.log; prints the page's\n"
    "address once it serves.",
    "  -a address     the address the page is served on (default: QV_WEB_ADDRESS, else\n"
    "                 127.0.0.1)\n"
    "  -P port        its port (default: QV_WEB_PORT, else 9080)\n"
    "  -i seconds     how often the engine is asked, 1 to 3600 (default: QV_WEB_POLL, else 5)\n"
    "  -A             allow actions (pause, resume, cancel) to browsers that sign in with\n"
    "                 the engine's password (also QV_WEB_ACTIONS=Y)\n" QVCLI_TARGET_HELP
    "  The control password: the password file (QV_SECRET names it, else etc/qvpasswd)\n",
    "  0  stopped\n"
    "  1  usage error; the page cannot be served on its address and port\n"
    "  5  no base directory (QV_BASE_DIR)",
    nullptr,
    0,
    0,
    0,
};

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    qvweb_settings s;
    qvweb_settings_read(&s);
    int c;
    while ((c = qv_cmdline_next(&kCmdline, argc, argv)) != -1) {
        switch (c) {
            case 'a':
                s.address = optarg;
                break;
            case 'P':
                s.port = (int)qv_cmdline_number(&kCmdline, c, optarg, 1, 65535);
                break;
            case 'i':
                s.poll_seconds = (int)qv_cmdline_number(&kCmdline, c, optarg, 1, 3600);
                break;
            case 'A':
                s.actions = true;
                break;
            default:
                qvcli_parse_option(&kCmdline, &s.engine, c, optarg);
        }
    }
    // The settings' values are checked as the options' are.
    if (s.address.empty()) qv_cmdline_fail(&kCmdline, "the page's address (-a, QV_WEB_ADDRESS) is empty");
    if (s.port < 1 || s.port > 65535) qv_cmdline_fail(&kCmdline, "QV_WEB_PORT is not a port number");
    if (s.poll_seconds < 1 || s.poll_seconds > 3600)
        qv_cmdline_fail(&kCmdline, "QV_WEB_POLL is not a number of seconds from 1 to 3600");
    qvcli_startup("qvweb");
    qvcli_defaults(&s.engine);
    // From here on a server: messages go to its log file.
    qv_log_init("qvweb", 0, nullptr);
    char* pidfile = qv_write_pidfile("qvweb");
    free(pidfile);
    if (!qvweb_loopback(s.address)) {
        QV_LOG(QV_LOG_NOTICE, "qvweb: serving on %s, beyond this host, as asked\n", s.address.c_str());
        fprintf(stderr, "qvweb: serving on %s: anyone who reaches it reads the engine's state\n", s.address.c_str());
    }

    qvweb_state state;
    int rc = qvweb_serve(&s, &state);
    if (rc != 0) fprintf(stderr, "qvweb: cannot serve on %s port %d (see logs/qvweb.log)\n", s.address.c_str(), s.port);
    return rc == 0 ? QV_EXIT_OK : QV_EXIT_ERROR;
}
