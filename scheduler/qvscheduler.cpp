// qvscheduler: the console build of the scheduler.
#include "core/platform/qv_startup.h"
#include "scheduler/scheduler.h"

int main(int argc, char** argv) {
    qv_process_startup();
    qv_scheduler_check_args(argc, argv);
    return qv_scheduler_run(argc, argv);
}
