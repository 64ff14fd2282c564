// qvdist: the distribution engine as a console program. It installs no
// signal handler: qvexit (or a changed configuration) stops it cleanly.
#include "core/platform/qv_startup.h"
#include "engine/qvdist.h"

int qv_console_main(int argc, char** argv) { return qvdist_main(argc, argv); }

int main(int argc, char** argv) {
    qv_process_startup();
    qvdist_check_args(argc, argv);
    return qv_console_main(argc, argv);
}
