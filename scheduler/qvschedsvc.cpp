// qvschedsvc: the scheduler as the service "qvsched". A scheduler that
// cannot start stops the service and ends the process with a non-zero
// status.
#include "core/qv_service.h"
#include "scheduler/scheduler.h"

int main(int argc, char** argv) {
    static const qv_service_def def = {QV_SCHED_SERVICE_NAME,           qv_scheduler_run,   qv_scheduler_stop, 3000,
                                       qv_scheduler_service_check_args, "qvcdist scheduler"};
    return qv_service_dispatch(&def, argc, argv);
}
