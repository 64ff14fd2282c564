// The scheduler's command line, "[workers [schedule]]", read before the
// scheduler starts (core/qv_cmdline.h).
#include <cstdlib>

#include "core/qv_cmdline.h"
#include "scheduler/scheduler.h"

namespace {

// Checks the scheduler's arguments before it starts, for the console program and for the service.
// Each entry point hands its own qv_cmdline table to check(), which lets qv_cmdline_check go over
// the arguments and then tests the worker count itself. The two tables share the help texts below,
// so a change to one of these macros shows in both programs.
#define SCHED_SUMMARY                                                                     \
    "Runs command lines at set minutes, like cron: each line of the schedule\n"           \
    "(etc/qvscheduler.cfg, or QV_SCHEDULER_CFG) is \"minute hour day month weekday\n"     \
    "command [argument]...\", each field * or one number. Commands run through /bin/sh\n" \
    "with bin/ first on PATH; what they print goes to logs/qvscheduler.log."
// The range 1 to 15 is written out here, while check() takes its upper end from
// QV_SCHED_MAX_WORKERS; the two must change together.
#define SCHED_DETAILS                                                                       \
    "  workers        commands run at once, 1 to 15 (default: QV_JQUEUE_WORKERS, else 8)\n" \
    "  schedule       the schedule file\n"
#define SCHED_STATUSES                               \
    "  0  stopped (SIGTERM for the service)\n"       \
    "  1  usage error; no worker could be started\n" \
    "  5  no base directory (QV_BASE_DIR)"

const qv_cmdline kConsole = {
    QV_SCHED_APP_NAME,
    "",
    "qvscheduler [workers [schedule]]",
    SCHED_SUMMARY,
    SCHED_DETAILS,
    SCHED_STATUSES,
    nullptr,
    0,
    2,
    0,
};

const qv_cmdline kService = {
    "qvschedsvc",
    "",
    "qvschedsvc [workers [schedule]]\nqvschedsvc --unit",
    "The scheduler as the service qvsched (systemd, Type=notify; SIGTERM stops it).\n" SCHED_SUMMARY,
    SCHED_DETAILS,
    SCHED_STATUSES,
    nullptr,
    0,
    2,
    1,
};

void check(const qv_cmdline* cl, int argc, char** argv) {
    int first = qv_cmdline_check(cl, argc, argv);
    if (first < argc) {
        char* end = nullptr;
        long n = strtol(argv[first], &end, 10);
        // The whole word must be a number: for "4x" strtol stops at the x and the count is
        // refused. A number too large for long comes back as LONG_MAX and fails the upper bound.
        if (end == argv[first] || *end != '\0' || n < 1 || n >= QV_SCHED_MAX_WORKERS)
            qv_cmdline_fail(cl, "bad worker count '%s': a whole number from 1 to %d", argv[first],
                            QV_SCHED_MAX_WORKERS - 1);
    }
}

}  // namespace

void qv_scheduler_check_args(int argc, char** argv) { check(&kConsole, argc, argv); }

void qv_scheduler_service_check_args(int argc, char** argv) { check(&kService, argc, argv); }
