// qvweb: serves the engine's state as a live web page, JSON and Prometheus
// metrics (see qvweb.h). Logs in to the engine as the control tools do
// (-l -r -s -p -w, QV_SECRET, etc/qvpasswd); the password is never taken
// from anywhere a page could see it. Logs to logs/qvweb.log, keeps its pid
// in logs/qvweb.pid, and prints the page's address once it serves.
// Console programs install no signal handler: a kill ends it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "core/qv_util.h"
#include "tools/qvweb.h"

namespace {

const char* g_prog = "qvweb";

[[noreturn]] void usage() {
    fprintf(stderr, "Usage:\n");
    fprintf(stderr,
            "%s [-l link ] [-r receiver ] [-s source ] [-p port ] [-w source_passwd] [-a address] [-P web port] "
            "[-i seconds] [-A]\n",
            g_prog);
    fprintf(stderr, " -a address : the address the page is served on (default 127.0.0.1, QV_WEB_ADDRESS)\n");
    fprintf(stderr, " -P port    : its port (default 9080, QV_WEB_PORT)\n");
    fprintf(stderr, " -i seconds : how often the engine is asked (default 5, QV_WEB_POLL)\n");
    fprintf(stderr,
            " -A         : allow actions (pause, resume, cancel) to browsers that sign in with the engine's "
            "password (QV_WEB_ACTIONS=Y)\n");
    qvcli_usage_defaults();
    _exit(QV_EXIT_ERROR);
}

bool parse_number(const char* text, int low, int high, int* out) {
    long v = 0;
    if (qvcli_parse_long(text, &v) != 0 || v < low || v > high) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    g_prog = argv[0];
    qvweb_settings s;
    qvcli_startup("qvweb", &s.engine);
    qvweb_settings_read(&s);
    int c;
    while ((c = getopt(argc, argv, "l:r:s:p:w:a:P:i:A")) != -1) {
        switch (c) {
            case 'a':
                s.address = optarg;
                break;
            case 'P':
                if (!parse_number(optarg, 1, 65535, &s.port)) usage();
                break;
            case 'i':
                if (!parse_number(optarg, 1, 3600, &s.poll_seconds)) usage();
                break;
            case 'A':
                s.actions = true;
                break;
            default:
                if (qvcli_parse_option(&s.engine, c, optarg) != 1) usage();
        }
    }
    if (optind < argc || s.address.empty() || s.port < 1 || s.port > 65535 || s.poll_seconds < 1 ||
        s.poll_seconds > 3600)
        usage();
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
