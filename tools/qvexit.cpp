// qvexit: asks the engine to shut down (control request 9999). The engine
// takes the request and closes the connection; the tool then ends with 0.
#include <getopt.h>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "tools/qvcli.h"

namespace {

const qv_cmdline kCmdline = {
    "qvexit",
    QVCLI_OPTIONS,
    "qvexit " QVCLI_SYNOPSIS,
    "Asks the engine to stop: requests being served finish, the distribution is\n"
    "flushed, and the engine ends with status 0.",
    QVCLI_OPTIONS_HELP,
    "  0  the engine took the request to stop\n" QVCLI_STATUS_HELP(""),
    nullptr,
    0,
    0,
    0,
};

int shutdown_engine(qv_conn* h, const char*, const char*, void*) { return qvcli_send_shutdown(h); }

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    qvcli_opts opts;
    int c;
    while ((c = qv_cmdline_next(&kCmdline, argc, argv)) != -1) qvcli_parse_option(&kCmdline, &opts, c, optarg);
    qvcli_startup("qvexit");
    qvcli_defaults(&opts);
    // One engine, one stop: the first link and receiver pattern log in.
    opts.links.resize(1);
    opts.receivers.resize(1);
    return qvcli_exit_status(qvcli_for_each_target(&opts, shutdown_engine, nullptr));
}
