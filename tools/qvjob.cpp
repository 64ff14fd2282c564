// qvjob: manages the jobs in the engine's journals: lists the job history
// (600), the pending work (180) and the files given up (706), queues the
// files given up again (707), cancels (680), pauses (640) and resumes
// (650) ranges of jobs, resets their failure counts (610) or priorities
// (620), purges rows that failed too often (705) and switches the engine's
// sender-side excludes (710). One request per run; asking for two actions
// at once is a usage error, not a silent choice of one of them. Numbers
// are whole decimal numbers.
#include <getopt.h>

#include <climits>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "tools/qvcli.h"
#include "transport/qv_transmsg.h"

namespace {

// A letter followed by a colon takes an argument, the getopt way. The letters have to stay in step
// with the switch in main: one that is missing there ends up in qvcli_parse_option with the shared
// options.
const qv_cmdline kCmdline = {
    "qvjob",
    QVCLI_OPTIONS "j:f:z:m:M:T:X:icaPRgG",
    "qvjob " QVCLI_SYNOPSIS " [action] [-j job | -m first [-M last]]",
    "Manages the jobs in the engine's journals: one action a run, on the jobs of\n"
    "a range (-j, or -m and -M). Without an action it lists the jobs.",
    "  -i             list the job history and the queued jobs (the default)\n"
    "  -a             list the pending work of each link and receiver, with the files\n"
    "                 that failed and why\n"
    "  -g             list the files given up (failed too often, or unreadable)\n"
    "  -G             queue the files given up again\n"
    "  -c             cancel the jobs of the range (needs -l and a range)\n"
    "  -P             pause the jobs of the range\n"
    "  -R             resume the jobs of the range\n"
    "  -f count       set the failure count of the range's rows (fewer failures go first)\n"
    "  -T priority    set the priority of the range's rows (higher goes first)\n"
    "  -z limit       delete the rows of the range that failed at least limit times\n"
    "                 (0 empties the journal)\n"
    "  -X 0|1         switch the engine's sender-side excludes off or on\n"
    "  -j job         the job to list, or the range's first job\n"
    "  -m first       the first job of the range\n"
    "  -M last        the last job of the range (default: the first)\n" QVCLI_OPTIONS_HELP,
    "  0  the engine did what was asked (or listed the jobs)\n" QVCLI_STATUS_HELP(""),
    nullptr,
    0,
    0,
    0,
};

// The checks in main rely on this not returning: they have no else and no return of their own. The
// text goes through "%s", so a percent sign in it is printed as it stands.
[[noreturn]] void fail(const char* text) { qv_cmdline_fail(&kCmdline, "%s", text); }

// A number given to an option: whole, and not negative.
long count_arg(int opt, const char* text) { return qv_cmdline_number(&kCmdline, opt, text, 0, LONG_MAX); }

// What the command line asked for, filled in by main and then read by send_job for each target.
struct Job {
    int type = 0;  // 0: connect and log in only
    // -1 means not given. It cannot clash with a number from the command line, since count_arg
    // asks for 0 or more. A listing uses jobid, the range actions use first and last, and value is
    // shared by -f, -T, -z and -X, which works because main accepts one action a run.
    long jobid = -1, first = -1, last = -1, value = -1;
};

// Builds the request's text, fields parted by bars, in the layout its type calls for. With link a
// and receiver b, "-P -m 5 -M 9" gives "a|b|5|9" and "-f 3 -j 7" gives "a|b|7|7|3". Numbers that
// were not given go out as -1.
std::string payload_of(const Job& job, const char* link, const char* receiver) {
    std::string p = std::string(link) + "|" + receiver + "|";
    auto n = [](long v) { return std::to_string(v); };
    switch (job.type) {
        case QV_MSG_SENDER_EXCLUDES:
            return p + n(job.value);
        case QV_MSG_FAILURE_LIMIT:
            return p + n(job.first) + "|" + n(job.last) + "|" + n(job.value);
        case QV_MSG_LIST_JOBS:
            // A listing is narrowed by -j alone; -m and -M do not reach this request. Without -j
            // it carries -1.
            return p + n(job.jobid);
        case QV_MSG_STATS:
        case QV_MSG_GIVEN_UP:
        case QV_MSG_GIVEN_UP_QUEUE:
            // Built afresh because p already ends in a bar, and these requests carry nothing after
            // the receiver.
            return std::string(link) + "|" + receiver;
        case QV_MSG_JOB_FAILURES:
        case QV_MSG_JOB_PRIORITY:
            return p + n(job.first) + "|" + n(job.last) + "|" + n(job.value);
        default:
            // Cancel, pause and resume come here: a range and no value.
            return p + n(job.first) + "|" + n(job.last);
    }
}

// The callback qvcli_for_each_target gets from main. arg has to be main's Job, as the cast cannot
// check it; it is only read, so one Job serves every target.
int send_job(qv_conn* h, const char* link, const char* receiver, void* arg) {
    const Job& job = *static_cast<Job*>(arg);
    if (job.type == 0) return 0;
    return qvcli_request(h, job.type, payload_of(job, link, receiver).c_str());
}

}  // namespace

// Reads the options, checks them as a whole, and only then starts up and turns to the engine, so a
// usage error found here ends the run before a request is sent.
int main(int argc, char** argv) {
    qv_process_startup();
    qvcli_opts opts;
    Job job;
    int actions = 0;  // each of -a -c -g -G -i -f -P -R -T -X -z counts once
    int action = 0;
    long min = -1, max = -1;
    bool listing = false, cancel = false;
    // Counts changes of action, not letters: "-P -P" is one action, "-P -R" two and "-P -R -P"
    // three. The exact count above one does not matter, only that it is above one. listing and
    // cancel remember what was seen even after action has moved on.
    auto take = [&](int type) {
        if (action != type) actions++;
        action = type;
        listing = listing || type == QV_MSG_LIST_JOBS;
        cancel = cancel || type == QV_MSG_JOB_CANCEL;
    };
    int c;
    while ((c = qv_cmdline_next(&kCmdline, argc, argv)) != -1) {
        switch (c) {
            case 'i':
                take(QV_MSG_LIST_JOBS);
                break;
            case 'a':
                take(QV_MSG_STATS);
                break;
            case 'g':
                take(QV_MSG_GIVEN_UP);
                break;
            case 'G':
                take(QV_MSG_GIVEN_UP_QUEUE);
                break;
            case 'c':
                take(QV_MSG_JOB_CANCEL);
                break;
            case 'P':
                take(QV_MSG_JOB_PAUSE);
                break;
            case 'R':
                take(QV_MSG_JOB_RESUME);
                break;
            case 'f':
                take(QV_MSG_JOB_FAILURES);
                job.value = count_arg(c, optarg);
                break;
            case 'T':
                take(QV_MSG_JOB_PRIORITY);
                job.value = count_arg(c, optarg);
                break;
            case 'z':
                take(QV_MSG_FAILURE_LIMIT);
                job.value = count_arg(c, optarg);
                break;
            case 'X':
                take(QV_MSG_SENDER_EXCLUDES);
                job.value = qv_cmdline_number(&kCmdline, c, optarg, 0, 1);
                break;
            // -j, -m and -M name jobs and are no actions, so they do not go through take and
            // combine with an action in any order.
            case 'j':
                job.jobid = count_arg(c, optarg);
                break;
            case 'm':
                min = count_arg(c, optarg);
                break;
            case 'M':
                max = count_arg(c, optarg);
                break;
            default:
                qvcli_parse_option(&kCmdline, &opts, c, optarg);
        }
    }
    // The special message for listing with cancelling has to come first, since fail ends the
    // program.
    if (actions > 1) {
        if (listing && cancel) fail("cancel job and get job info are mutually exclusive");
        fail("only one of -a -c -g -G -i -f -P -R -T -X -z may be given");
    }
    job.type = actions == 0 ? QV_MSG_LIST_JOBS : action;
    // Tested before qvcli_defaults runs, so that the link has to come from the command line.
    if (job.type == QV_MSG_JOB_CANCEL && opts.links.empty()) fail("to cancel a job you need to name its link with -l");
    // -m wins over -j: "-j 5 -m 8" starts the range at 8. With neither, first stays -1.
    job.first = min >= 0 ? min : job.jobid;
    // -f and -z are left out on purpose of this test: without a range they are sent with -1 for
    // both ends.
    const bool needs_range = job.type == QV_MSG_JOB_CANCEL || job.type == QV_MSG_JOB_PAUSE ||
                             job.type == QV_MSG_JOB_RESUME || job.type == QV_MSG_JOB_PRIORITY;
    if (needs_range && job.first < 0) fail("this action needs the jobs it acts on: -j job, or -m first [-M last]");
    // Without -M the range is a single job, so "-j 7" acts on 7 to 7. This has to follow the
    // setting of first.
    job.last = max >= 0 ? max : job.first;
    // Both ends must be given for the comparison to count, so -z without a range passes. "-z 3 -j
    // 8 -M 5" ends here.
    if (job.type == QV_MSG_FAILURE_LIMIT && job.first >= 0 && job.last >= 0 && job.first > job.last)
        fail("the first job (-m) cannot be greater than the last (-M)");
    qvcli_startup("qvjob");
    qvcli_defaults(&opts);
    // job lives in main until the call returns, so the plain pointer stays valid for the
    // callbacks.
    return qvcli_exit_status(qvcli_for_each_target(&opts, send_job, &job));
}
