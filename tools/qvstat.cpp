// qvstat: shows what the engine is doing: its statistics report (180), the
// progress tables (186), the status counters (185), a dump of the journals
// (181), and sets the engine's log letters (510). The engine closes a
// control connection after answering any of these, so every request of a
// run gets a connection and login of its own; the exit status is 0 only
// when every request was answered without an error. With -W SECONDS it
// watches the engine instead (qvstat_watch).
#include <getopt.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_log.h"
#include "core/qv_time.h"
#include "tools/qvcli.h"
#include "tools/qvstat_watch.h"
#include "transport/qv_conn.h"
#include "transport/qv_transmsg.h"

namespace {

// The option string is joined from adjacent literals, with the shared letters of QVCLI_OPTIONS in
// the middle. A letter added here needs a case in main's switch; without one it falls to the
// default branch and is handed to qvcli_parse_option.
const qv_cmdline kCmdline = {
    "qvstat",
    "bdi" QVCLI_OPTIONS "t:gm:M:W:",
    "qvstat " QVCLI_SYNOPSIS
    " [-i] [-g] [-b] [-d [-m first] [-M last]] [-t letters]\n"
    "qvstat " QVCLI_SYNOPSIS " -W seconds [-m first [-M last]]",
    "Shows what the engine is doing: its statistics report (the default), the\n"
    "progress tables, the counters of one receiver, a dump of the journals; or\n"
    "sets the engine's log letters. Each report asked for is printed in turn.\n"
    "With -W it watches the engine instead.",
    "  -i             the statistics report, also with -b, -d or -t\n"
    "  -g             the progress tables of the links and receivers\n"
    "  -b             the counters of one receiver (name it exactly with -l and -r)\n"
    "  -d             dump the journals (the rows waiting to be sent)\n"
    "  -m first       the first job of the report or the dump (a job id)\n"
    "  -M last        the last job (default: the first)\n"
    "  -t letters     set the engine's log letters (as QV_LOG_LEVEL); -t '?' lists them\n"
    "  -W seconds     watch the engine: its links and receivers, and each job with its\n"
    "                 progress, rate and ETA, drawn again every so many seconds (at most\n"
    "                 3600) until the engine goes away (or, with -m/-M, those jobs are done)\n" QVCLI_OPTIONS_HELP,
    "  0  every report asked for was printed (or the letters were set)\n" QVCLI_STATUS_HELP(""),
    nullptr,
    0,
    0,
    0,
};

// A watch period: a number of seconds above 0, at most an hour.
bool parse_period(const char* text, double* out) {
    char* end = nullptr;
    double v = text ? strtod(text, &end) : 0;
    // `end` tells where strtod stopped: "2.5" is read to its end and passes, "10s" stops at the s
    // and is refused, and an empty text leaves `end` at the start. Not-a-number needs isfinite,
    // since it compares false with both bounds and would otherwise get through as a period.
    if (!text || end == text || *end || !std::isfinite(v) || v <= 0 || v > 3600) return false;
    *out = v;
    return true;
}

struct Request {
    int type;
    bool with_range;  // "%s|%s|%ld|%ld" rather than "%s|%s"
};

// What main hands to run_requests through its void pointer. `opts` points at main's own options
// and is set just before the requests run, since each further request logs in with them.
struct Run {
    const qvcli_opts* opts;
    std::vector<Request> requests;
    std::string letters;
    // -1 stands for no job given and goes into the payload as it is: without -m and -M the report
    // is asked for with "L|R|-1|-1".
    long first = -1, last = -1;
};

// The log letters travel alone, without a link or receiver. Other requests start with the pair,
// and with_range adds both job bounds: jobs 5 to 9 of link L and receiver R give "L|R|5|9".
std::string payload_of(const Run& run, const Request& r, const char* link, const char* receiver) {
    if (r.type == QV_MSG_SET_TRACE) return run.letters;
    std::string p = std::string(link) + "|" + receiver;
    if (r.with_range) p += "|" + std::to_string(run.first) + "|" + std::to_string(run.last);
    return p;
}

// The first request uses the connection it was given, each further one a
// new connection and login.
// The counters of one receiver (-b): the engine's reply is one line of
// '|'-separated fields; each is printed with its name.
int print_counters(qv_conn* h, const std::string& payload) {
    std::string line;
    if (qvcli_request_text(h, QV_MSG_STATUS, payload.c_str(), &line) != 0) return -1;
    static const char* const names[] = {"link",
                                        "receiver",
                                        "paused (1 yes)",
                                        "rows in transit",
                                        "rows in the journal",
                                        "bytes sent, last run",
                                        "last rate (bytes/s)",
                                        "mean rate (bytes/s)",
                                        "rows that failed",
                                        "in transit, last report",
                                        "bytes queued"};
    // Fields are matched to names by position, so the names must keep the order of the engine's
    // reply. A reply of "L|R|0|12" prints four lines and stops, as no bar follows the 12; fields
    // past the last name are ignored.
    size_t start = 0;
    for (const char* name : names) {
        size_t bar = line.find('|', start);
        printf("%-24s %s\n", name,
               line.substr(start, bar == std::string::npos ? std::string::npos : bar - start).c_str());
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    fflush(stdout);
    return 0;
}

// Called for a link and receiver with a connection already open. One failed request makes the
// result -1 for good, but the loop goes on so that the remaining reports are still printed.
int run_requests(qv_conn* h, const char* link, const char* receiver, void* arg) {
    const Run& run = *static_cast<Run*>(arg);
    int result = 0;
    for (size_t i = 0; i < run.requests.size(); ++i) {
        qv_conn* c = i == 0 ? h : qvcli_open(run.opts, link, receiver);
        const std::string payload = payload_of(run, run.requests[i], link, receiver);
        // A connection that could not be opened counts as a failed request. Only the counters need
        // their fields named, so the other answers are left to qvcli_request.
        int rc = !c                                      ? -1
                 : run.requests[i].type == QV_MSG_STATUS ? print_counters(c, payload)
                                                         : qvcli_request(c, run.requests[i].type, payload.c_str());
        // Frees only the connections opened in this loop; `h` is left to the caller.
        if (c && c != h) qv_conn_free(c);
        if (rc != 0) result = -1;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Taken before startup and the logins, so the time printed at the end covers them too.
    const double start = qv_now();
    qv_process_startup();
    qvcli_opts opts;
    Run run;
    // The options only set flags, and the requests are queued in a fixed order after the loop, so
    // "-d -b" and "-b -d" print the same.
    bool counters = false, dump = false, progress = false, stats = false, trace = false;
    // Stays 0 unless parse_period accepted a value, and it accepts only values above 0, so `watch
    // > 0` below also means that -W was given.
    double watch = 0;
    int c;
    while ((c = qv_cmdline_next(&kCmdline, argc, argv)) != -1) {
        switch (c) {
            case 'b':
                counters = true;
                break;
            case 'd':
                dump = true;
                break;
            case 'g':
                progress = true;
                break;
            case 'i':
                stats = true;
                break;
            case 't':
                // Answered from the program's own list, before the engine is contacted.
                if (strcmp(optarg, "?") == 0) {
                    fputs(qv_log_letter_list(), stdout);
                    return 0;
                }
                if (!qv_log_letters_valid(optarg))
                    qv_cmdline_bad_value(&kCmdline, c, optarg, "log letters; -t '?' lists them");
                trace = true;
                run.letters = optarg;
                break;
            case 'm':
                run.first = qv_cmdline_number(&kCmdline, c, optarg, 0, LONG_MAX);
                break;
            case 'M':
                run.last = qv_cmdline_number(&kCmdline, c, optarg, 0, LONG_MAX);
                break;
            case 'W':
                if (!parse_period(optarg, &watch))
                    qv_cmdline_bad_value(&kCmdline, c, optarg, "a number of seconds above 0, at most 3600");
                break;
            default:
                qvcli_parse_option(&kCmdline, &opts, c, optarg);
        }
    }
    // Watching is a mode of its own.
    if (watch > 0 && (counters || dump || progress || stats || trace))
        qv_cmdline_fail(&kCmdline, "-W watches alone: not with -b, -d, -g, -i or -t");
    qvcli_startup("qvstat");
    // -m 5 alone means just job 5; with neither option both bounds stay -1.
    if (run.last < 0) run.last = run.first;
    // -m 9 -M 5 becomes 5 to 9. In the watch, a range left backwards would match no job.
    if (run.first > 0 && run.last > 0 && run.last < run.first) std::swap(run.first, run.last);
    // The report is the default unless -t, -d or -b was given. -g is not part of that test, so -g
    // alone prints the report and then the tables.
    if (stats || (!trace && !dump && !counters)) run.requests.push_back({QV_MSG_STATS, true});
    if (progress) run.requests.push_back({QV_MSG_TABLE_STATS, false});
    if (counters) run.requests.push_back({QV_MSG_STATUS, false});
    if (dump) run.requests.push_back({QV_MSG_DB_INFO, true});
    if (trace) run.requests.push_back({QV_MSG_SET_TRACE, false});
    qvcli_defaults(&opts);
    run.opts = &opts;
    int result =
        watch > 0 ? qvstat_watch(&opts, watch, run.first, run.last) : qvcli_for_each_target(&opts, run_requests, &run);
    printf("\nTook %.6lf seconds\n", qv_now() - start);
    fflush(stdout);
    return qvcli_exit_status(result);
}
