// qvexit: asks the engine to shut down (control request 9999). The engine
// takes the request and closes the connection; the tool then ends with 0.
#include <unistd.h>

#include <cstdio>

#include "core/platform/qv_startup.h"
#include "tools/qvcli.h"

namespace {

[[noreturn]] void usage() {
    fprintf(stderr, "Usage:\n");
    fprintf(stderr, "qvexit [-h ] \n");
    fprintf(stderr, "\n");
    fprintf(stderr, "  This command will shutdown brindlecot content distrubution server.\n");
    _exit(1);
}

int shutdown_engine(qv_conn* h, const char*, const char*, void*) { return qvcli_send_shutdown(h); }

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    qvcli_opts opts;
    qvcli_startup("qvexit", &opts);
    int c;
    while ((c = getopt(argc, argv, "p:s:l:r:w:")) != -1) {
        if (qvcli_parse_option(&opts, c, optarg) != 1) usage();
    }
    if (optind < argc) usage();
    qvcli_defaults(&opts);
    // One engine, one stop: the first link and receiver pattern log in.
    opts.links.resize(1);
    opts.receivers.resize(1);
    return qvcli_exit_status(qvcli_for_each_target(&opts, shutdown_engine, nullptr));
}
