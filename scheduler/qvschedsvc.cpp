// qvschedsvc: the scheduler as the service "qvsched". A scheduler that
// cannot start stops the service and ends the process with a non-zero
// status.
#include "core/qv_service.h"
#include "scheduler/scheduler.h"

void qv_fatal_exit(int status) { qv_service_fatal_exit(status); }

namespace {

int scheduler_main(int argc, char** argv) {
    int status = qv_scheduler_run(argc, argv);
    if (status != 0) qv_fatal_exit(status);
    return 0;
}

const qv_service_def kService = {QV_SCHED_SERVICE_NAME,           scheduler_main,     qv_scheduler_stop, 3000,
                                 qv_scheduler_service_check_args, "qvcdist scheduler"};

}  // namespace

int main(int argc, char** argv) { return qv_service_dispatch(&kService, argc, argv); }
