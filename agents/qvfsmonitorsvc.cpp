// qvfsmonitorsvc: the file-system change monitor as the service
// "qvfsmonitor". A failure stops the service and ends the process with a
// non-zero status.
#include "agents/qvfsmonitor.h"
#include "core/qv_service.h"

void qv_fatal_exit(int status) { qv_service_fatal_exit(status); }

namespace {

int monitor_main(int argc, char** argv) {
    int status = qvfsmonitor_start(argc, argv);
    if (status != 0) qv_fatal_exit(status);
    return 0;
}

const qv_service_def kService = {QVFSMONITOR_APP_NAME,   monitor_main,
                                 qvfsmonitor_stop,       3000,
                                 qvfsmonitor_check_args, "qvcdist file-system change monitor"};

}  // namespace

int main(int argc, char** argv) {
    qvfsmonitor_set_service_build(1);
    return qv_service_dispatch(&kService, argc, argv);
}
