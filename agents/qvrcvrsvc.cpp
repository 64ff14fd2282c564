// qvrcvrsvc: the receiver as the service "qv_receiver". SIGTERM or SIGINT
// stops it: the listening socket is shut at once, and connections being
// served in child processes end with their children.
#include "agents/qv_receiver.h"
#include "core/qv_service.h"

void qv_fatal_exit(int status) { qv_service_fatal_exit(status); }

namespace {

int receiver_service_main(int argc, char** argv) {
    if (qv_receiver_start(argc, argv) != 0) qv_receiver_fatal_exit(1);
    return 0;
}

// The second stop-pending report of this service hints 2000 ms.
const qv_service_def kService = {QV_RECEIVER_SERVICE_NAME, receiver_service_main,         qv_receiver_stop, 2000,
                                 qv_receiver_check_args,   "qvcdist receiver (data port)"};

}  // namespace

int main(int argc, char** argv) {
    qv_receiver_set_service_build(1);
    return qv_service_dispatch(&kService, argc, argv);
}
