// The engine's command line: it takes no options; -h, --help and anything
// else are answered before the engine starts (core/qv_cmdline.h).
#include "core/qv_cmdline.h"
#include "engine/qvdist.h"

namespace {

// Supplies the help texts of the two engine programs and passes them with the command line to
// qv_cmdline_check. The console and service tables share the summary and the status list, so an
// edit to either macro shows in both programs.
#define ENGINE_SUMMARY                                                                  \
    "Runs the distribution engine: waits for etc/qvdist.cfg (looking every 10 s),\n"    \
    "journals the work queued for each receiver, runs qv_sender to carry it, and\n"     \
    "serves the control port (QV_COLLECTOR_PORT, 9000) to qvq, qvstat, qvjob and the\n" \
    "other tools. It needs the control password file etc/qvpasswd (or QV_SECRET's).\n"  \
    "Logs to logs/qvdist.log; an engine that cannot start says why on standard error."
// Nothing ties this text to the statuses that qvdist_main returns or hands to fail, so a change
// there has to be repeated here by hand.
#define ENGINE_STATUSES                                                                 \
    "  0    stopped (qvexit, or SIGTERM for the service)\n"                             \
    "  1    usage error; etc/qvdist.cfg is not sound; no usable password file; the\n"   \
    "       control port cannot be served; a journal database cannot be opened\n"       \
    "  5    no base directory (QV_BASE_DIR)\n"                                          \
    "  19   the journals or the distribution threads could not start\n"                 \
    "  100  the configuration changed (a pushed qvdist.cfg was installed), or a stop\n" \
    "       with QV_PGEXIT set: start it again"

const qv_cmdline kConsole = {
    QVDIST_APP_NAME, "", "qvdist", ENGINE_SUMMARY, "", ENGINE_STATUSES, nullptr, 0, 0, 0,
};

// The summary has to stay a string literal: here it is joined to the service's own sentence at
// compile time, which a pointer variable would not allow.
const qv_cmdline kService = {
    "qvdistsvc",
    "",
    "qvdistsvc\nqvdistsvc --unit",
    "The engine as the service qvdist (systemd, Type=notify; SIGTERM stops it).\n" ENGINE_SUMMARY,
    "",
    ENGINE_STATUSES,
    nullptr,
    0,
    0,
    1,
};

}  // namespace

void qvdist_check_args(int argc, char** argv) { qv_cmdline_check(&kConsole, argc, argv); }

void qvdist_service_check_args(int argc, char** argv) { qv_cmdline_check(&kService, argc, argv); }
