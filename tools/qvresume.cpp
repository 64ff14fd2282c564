// qvresume, and qvpause when built with QVCLI_PAUSE: resumes (pauses) the
// replication of the links and receivers given, prints the engine's
// answer, then its statistics report so that the new state can be seen.
// The exit status is 0 only when both the pause (resume) and the report
// succeeded.
#include <getopt.h>

#include <cstdio>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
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

const qv_cmdline kCmdline = {
    kName,
    QVCLI_OPTIONS,
#ifdef QVCLI_PAUSE
    "qvpause " QVCLI_SYNOPSIS,
    "Pauses the replication of the links and receivers given: a paused receiver's\n"
    "worker ends the batch it is sending and takes no other; work queued meanwhile\n"
    "stays in the journal, also across a restart of the engine, until qvresume.\n"
    "Then prints the engine's statistics report, to show the new state.",
#else
    "qvresume " QVCLI_SYNOPSIS,
    "Resumes the replication of the links and receivers given (see qvpause), then\n"
    "prints the engine's statistics report, to show the new state.",
#endif
    QVCLI_OPTIONS_HELP,
    "  0  the engine took the request and printed its report\n" QVCLI_STATUS_HELP(""),
    nullptr,
    0,
    0,
    0,
};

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
    qvcli_opts opts;
    int c;
    while ((c = qv_cmdline_next(&kCmdline, argc, argv)) != -1) qvcli_parse_option(&kCmdline, &opts, c, optarg);
    qvcli_startup(kName);
    qvcli_defaults(&opts);
    return qvcli_exit_status(qvcli_for_each_target(&opts, switch_and_confirm, nullptr));
}
