// qvfsmonitorsvc: the file-system change monitor as the service
// "qvfsmonitor". A failure stops the service and ends the process with a
// non-zero status.
#include "agents/qvfsmonitor.h"
#include "core/qv_service.h"

int main(int argc, char** argv) {
    static const qv_service_def def = {QVFSMONITOR_APP_NAME,   qvfsmonitor_start,
                                       qvfsmonitor_stop,       3000,
                                       qvfsmonitor_check_args, "qvcdist file-system change monitor"};
    return qv_service_dispatch(&def, argc, argv);
}
