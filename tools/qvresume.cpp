// qvresume, and qvpause when built with QVCLI_PAUSE: resumes (pauses) the
// replication of the links and receivers given, prints the engine's
// answer, then its statistics report so that the new state can be seen.
// The exit status is 0 only when both the pause (resume) and the report
// succeeded.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/platform/qv_startup.h"
#include "tools/qvcli.h"
#include "transport/qv_transmsg.h"

namespace {

#ifdef QVCLI_PAUSE
const char kName[] = "qvpause";
const char kVerb[] = "pause";
#else
const char kName[] = "qvresume";
const char kVerb[] = "resume";
#endif

const char* g_prog = kName;

[[noreturn]] void usage() {
    fprintf(stderr, "Usage:\n");
    fprintf(stderr, "%s [-l link ] [-r receiver ] [-s source ] [-p port ] [-w source_passwd]\n", g_prog);
    qvcli_usage_defaults();
    _exit(1);
}

int switch_and_confirm(qv_conn* h, const char* link, const char* receiver, void*) {
#ifdef QVCLI_PAUSE
    int rc = qvcli_send_pause(h, link, receiver);
#else
    int rc = qvcli_send_resume(h, link, receiver);
#endif
    if (rc != 0) {
        fprintf(stderr, "%s: the engine did not %s link %s receiver %s\n", kName, kVerb, link, receiver);
        return -1;
    }
    printf("Confirming status ...\n");
    fflush(stdout);
    std::string payload = std::string(link) + "|" + receiver + "|-1|-1";
    return qvcli_request(h, QV_MSG_STATS, payload.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    g_prog = argv[0];
    qvcli_opts opts;
    qvcli_startup(kName, &opts);
    int c;
    while ((c = getopt(argc, argv, "p:s:l:r:w:")) != -1) {
        if (qvcli_parse_option(&opts, c, optarg) != 1) usage();
    }
    if (optind < argc) usage();
    qvcli_defaults(&opts);
    return qvcli_exit_status(qvcli_for_each_target(&opts, switch_and_confirm, nullptr));
}
