// qvjob: manages the jobs in the engine's journals: lists the job history
// (600) and the pending work (180), cancels (680), pauses (640) and resumes
// (650) ranges of jobs, resets their failure counts (610) or priorities
// (620), purges rows that failed too often (705) and switches the engine's
// sender-side excludes (710). One request per run; asking for two actions
// at once is a usage error, not a silent choice of one of them. Numbers
// are whole decimal numbers.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/platform/qv_startup.h"
#include "tools/qvcli.h"
#include "transport/qv_transmsg.h"

namespace {

const char* g_prog = "qvjob";

[[noreturn]] void usage() {
    fprintf(stderr, "Usage:\n");
    fprintf(stderr, "%s [-l link ] [-r receiver ] [-s source ] [-p port ] [-w source_passwd]\n", g_prog);
    fprintf(stderr,
            "   [-i ] [-j jobid ] [-a] [-z failurelimit] [-T priority_rank ] [-f failure_rank] [-m minjobid] [-M "
            "maxjobid] \n");
    fprintf(stderr, "\n");
    fprintf(stderr, "This command allows you to manage jobs as follows:\n\n");
    fprintf(stderr, "  -a : List pending jobs\n");
    fprintf(stderr, "  -c : Cancel job, this option requires either -j or -m option to specify a job id\n");
    fprintf(stderr,
            "  -i : list job history and jobs in the queue. This is the default option if no other options are "
            "given\n");
    fprintf(stderr, "  -P : Pause the jobs of the range\n");
    fprintf(stderr, "  -R : Resume the jobs of the range\n");
    fprintf(stderr, "  -f value:  reset job failures to failure value\n");
    fprintf(stderr, "             Low failure values have a higher priority\n\n");
    fprintf(stderr, "  -T value: reset job priority to priority value\n");
    fprintf(stderr, "            High priority values have a higher priority \n\n");
    fprintf(stderr, " -m Minimum jobid\n");
    fprintf(stderr, " -M Maximum jobid\n");
    fprintf(stderr, " -X 0|1 : redo excludes to clean journal if config changed\n");
    fprintf(stderr,
            " -z failurelimit: Deletes all jobs that have failed a number of times equal or exceeding "
            "failurelimit.\n");
    fprintf(stderr, "    A failurelimit of 0 will delete the entire data in the journal\n");
    fprintf(stderr, " Only one of -a -c -i -f -P -R -T -X -z may be given.\n");
    fprintf(stderr, " The defaults are as follows: \n");
    fprintf(stderr, " -l link :      .*          (all links)\n");
    fprintf(stderr, " -r receiver :  .*          (all receivers)\n");
    fprintf(stderr, " -w  password :   *          (no password required)\n");
    fprintf(stderr, " -s source   : localhost    (the node executing this command)\n");
    _exit(1);
}

[[noreturn]] void fail(const char* text) {
    fputs(text, stderr);
    _exit(1);
}

// A number given to an option: whole, and not negative.
long count_arg(const char* text) {
    long v = 0;
    if (qvcli_parse_long(text, &v) != 0 || v < 0) usage();
    return v;
}

struct Job {
    int type = 0;  // 0: connect and log in only
    long jobid = -1, first = -1, last = -1, value = -1;
};

std::string payload_of(const Job& job, const char* link, const char* receiver) {
    std::string p = std::string(link) + "|" + receiver + "|";
    auto n = [](long v) { return std::to_string(v); };
    switch (job.type) {
        case QV_MSG_SENDER_EXCLUDES:
            return p + n(job.value);
        case QV_MSG_FAILURE_LIMIT:
            return p + n(job.first) + "|" + n(job.last) + "|" + n(job.value);
        case QV_MSG_LIST_JOBS:
            return p + n(job.jobid);
        case QV_MSG_STATS:
            return std::string(link) + "|" + receiver;
        case QV_MSG_JOB_FAILURES:
        case QV_MSG_JOB_PRIORITY:
            return p + n(job.first) + "|" + n(job.last) + "|" + n(job.value);
        default:
            return p + n(job.first) + "|" + n(job.last);
    }
}

int send_job(qv_conn* h, const char* link, const char* receiver, void* arg) {
    const Job& job = *static_cast<Job*>(arg);
    if (job.type == 0) return 0;
    return qvcli_request(h, job.type, payload_of(job, link, receiver).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    g_prog = argv[0];
    qvcli_opts opts;
    qvcli_startup("qvjob", &opts);
    Job job;
    int actions = 0;  // each of -a -c -i -f -P -R -T -X -z counts once
    int action = 0;
    long min = -1, max = -1;
    bool listing = false, cancel = false;
    auto take = [&](int type) {
        if (action != type) actions++;
        action = type;
        listing = listing || type == QV_MSG_LIST_JOBS;
        cancel = cancel || type == QV_MSG_JOB_CANCEL;
    };
    int c;
    while ((c = getopt(argc, argv, "p:s:l:r:w:j:f:z:m:M:T:X:icaPR")) != -1) {
        switch (c) {
            case 'i':
                take(QV_MSG_LIST_JOBS);
                break;
            case 'a':
                take(QV_MSG_STATS);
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
                job.value = count_arg(optarg);
                break;
            case 'T':
                take(QV_MSG_JOB_PRIORITY);
                job.value = count_arg(optarg);
                break;
            case 'z':
                take(QV_MSG_FAILURE_LIMIT);
                job.value = count_arg(optarg);
                break;
            case 'X': {
                long v = 0;
                if (qvcli_parse_long(optarg, &v) != 0) usage();
                if (v < 0) fail(" -X flag takes a number >= 0\n");
                if (v > 1) fail(" -X flag takes 0 or 1\n");
                take(QV_MSG_SENDER_EXCLUDES);
                job.value = v;
                break;
            }
            case 'j':
                job.jobid = count_arg(optarg);
                break;
            case 'm':
                min = count_arg(optarg);
                break;
            case 'M':
                max = count_arg(optarg);
                break;
            default:
                if (qvcli_parse_option(&opts, c, optarg) != 1) usage();
        }
    }
    if (optind < argc) usage();
    if (actions > 1) {
        if (listing && cancel) fail("cancel job and get job info are mutually exclusive\n");
        fail("Only one of -a -c -i -f -P -R -T -X -z may be given\n");
    }
    job.type = actions == 0 ? QV_MSG_LIST_JOBS : action;
    if (job.type == QV_MSG_JOB_CANCEL && opts.links.empty()) fail("To cancel a job you need to specify a link\n");
    job.first = min >= 0 ? min : job.jobid;
    const bool needs_range = job.type == QV_MSG_JOB_CANCEL || job.type == QV_MSG_JOB_PAUSE ||
                             job.type == QV_MSG_JOB_RESUME || job.type == QV_MSG_JOB_PRIORITY;
    if (needs_range && job.first < 0) fail("Invalid arguments or parameters. You need to specify job range ids\n");
    job.last = max >= 0 ? max : job.first;
    if (job.type == QV_MSG_FAILURE_LIMIT && job.first >= 0 && job.last >= 0 && job.first > job.last)
        fail("Minjobid can not be greater than maximum jobid\n");
    qvcli_defaults(&opts);
    return qvcli_exit_status(qvcli_for_each_target(&opts, send_job, &job));
}
