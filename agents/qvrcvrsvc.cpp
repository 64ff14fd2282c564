// qvrcvrsvc: the receiver as the service "qv_receiver". SIGTERM or SIGINT
// stops it: the listening socket is shut at once, and connections being
// served in child processes end with their children. The second
// stop-pending report of this service hints 2000 ms.
#include "agents/qv_receiver.h"
#include "core/qv_service.h"

int main(int argc, char** argv) {
    static const qv_service_def def = {QV_RECEIVER_SERVICE_NAME, qv_receiver_main,
                                       qv_receiver_stop,         2000,
                                       qv_receiver_check_args,   "qvcdist receiver (data port)"};
    return qv_service_dispatch(&def, argc, argv);
}
