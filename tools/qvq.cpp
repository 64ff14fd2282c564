// qvq: hands work to the engine over its control port: a file or a
// directory to replicate (-n, request 120; -m reconciles a tree), a list file the engine reads
// on its own host (-f, 126), and the schedule and password files (-c and
// -g, -z and -o: 720, 725, 730, 735). One request per link and receiver
// pair; the exit status follows the replies: 0 when every request was
// taken, 1 otherwise (and for usage errors).
#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_defs.h"
#include "core/qv_files.h"
#include "core/qv_time.h"
#include "tools/qvcli.h"
#include "transport/qv_cfgpush.h"
#include "transport/qv_conn.h"
#include "transport/qv_gencom.h"
#include "transport/qv_transmsg.h"

namespace {

const qv_cmdline kCmdline = {
    "qvq",
    QVCLI_OPTIONS "n:m:gc:oz:i:f:",
    "qvq " QVCLI_SYNOPSIS
    " -n path\n"
    "qvq " QVCLI_SYNOPSIS
    " -m directory\n"
    "qvq " QVCLI_SYNOPSIS
    " -f listfile\n"
    "qvq " QVCLI_SYNOPSIS " -g | -c schedule | -o | -z passwordfile",
    "Hands work to the engine: a file or a directory to replicate to every\n"
    "matching link and receiver, a list of paths, or the engine's schedule and\n"
    "password files. It prints \"started\" and \"queued\" around each queuing.",
    "  -n path        a file or a directory (walked) to replicate; on this host it is made\n"
    "                 absolute and must exist, with -s it names a path on that host\n"
    "  -m directory   reconcile a tree: replicate it as -n does, and have each receiver whose\n"
    "                 deletes are on remove what it holds beneath the tree that the source\n"
    "                 does not (a receiver with deletes off logs it and keeps it)\n"
    "  -f listfile    a file of paths, one a line, each queued as it is (a directory line\n"
    "                 is one entry); the engine reads it on its own host\n"
    "  -g             print the engine's schedule (etc/qvscheduler.cfg)\n"
    "  -c file        make file the engine's schedule\n"
    "  -o             print the engine's password file (passwords masked)\n"
    "  -z file        make file the engine's password file\n"
    "  -i number      accepted for old scripts; changes nothing\n" QVCLI_OPTIONS_HELP,
    "  0  every request was taken (a queued path: all its rows are in the journal)\n" QVCLI_STATUS_HELP(
        "; a path that\n"
        "     does not exist here or holds '|' or a line feed; no link or receiver\n"
        "     matching; work queued only in part"),
    nullptr,
    0,
    0,
    0,
};

struct Job {
    int msg = QV_MSG_SYNC_REQUEST;
    std::string path;  // -n, or the list file of -f
    std::string file;  // -c or -z: the file sent
    std::string source;
    bool mirror = false;  // -m: a reconciliation
};

double g_start = 0;

void timing() { printf("Took %.6lf seconds\n", qv_now() - g_start); }

[[noreturn]] void fail_path(const std::string& path, int err) {
    fprintf(stderr, "%s: %s[%d]\n", path.c_str(), strerror(err), err);
    timing();
    exit(QV_EXIT_ERROR);
}

// A name that cannot travel in the engine's line formats is refused here.
void check_travels(const std::string& path) {
    if (path.find_first_of("|\n") == std::string::npos) return;
    fprintf(stderr, "%s: a path holding '|' or a line feed cannot be queued\n", path.c_str());
    timing();
    exit(QV_EXIT_ERROR);
}

// On this host a name is made absolute and must exist; on another host it
// names a path there and is sent as given.
std::string local_path(const std::string& name, const std::string& source) {
    check_travels(name);
    if (source != "localhost") return name;
    std::string full;
    if (qv_full_path_text(name.c_str(), &full) != 0) fail_path(name, errno);
    struct stat st;
    if (stat(full.c_str(), &st) != 0) fail_path(full, errno);
    return full;
}

// The whole file as the payload of `type`; the reply decides the result.
int send_file(qv_conn* h, int type, const std::string& path) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) {
        fprintf(stderr, "%s: %s[%d]\n", path.c_str(), strerror(errno), errno);
        return -1;
    }
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() <= QV_PUSH_MAX_SCHEDULE) text.append(buf, n);
    bool bad = ferror(f) != 0;
    fclose(f);
    if (bad || text.empty() || text.size() > QV_PUSH_MAX_SCHEDULE) {
        fprintf(stderr, "%s: %s\n", path.c_str(), bad ? "read error" : text.empty() ? "empty file" : "file too large");
        return -1;
    }
    return qvcli_request(h, type, text.c_str());
}

int run(qv_conn* h, const char* link, const char* receiver, void* arg) {
    const Job* job = static_cast<const Job*>(arg);
    std::string pair = std::string(link) + "|" + receiver;
    switch (job->msg) {
        case QV_MSG_SCHED_GET:
        case QV_MSG_PASSWD_GET:
            return qvcli_request(h, job->msg, pair.c_str());
        case QV_MSG_SCHED_PUT:
            // A schedule push drops the communication pair, as
            // qv_sync_send_schedule does.
            qv_sync_free_com_key(h);
            return send_file(h, job->msg, job->file);
        case QV_MSG_PASSWD_PUT:
            return send_file(h, job->msg, job->file);
        case QV_MSG_FILE_LIST_REQUEST:
            return qvcli_queue_request(h, job->msg, (pair + "|" + job->path).c_str());
        default:
            return qvcli_queue_path(h, link, receiver, job->source.c_str(), job->mirror ? 2 : 1, job->path.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    g_start = qv_now();
    qvcli_opts opts;
    std::string name, list, put_sched, put_passwd;
    bool get_sched = false, get_passwd = false, mirror = false;
    int c;
    while ((c = qv_cmdline_next(&kCmdline, argc, argv)) != -1) {
        switch (c) {
            case 'n':
                name = optarg;
                break;
            case 'm':
                name = optarg;
                mirror = true;
                break;
            case 'f':
                list = optarg;
                break;
            case 'c':
                put_sched = optarg;
                break;
            case 'g':
                get_sched = true;
                break;
            case 'z':
                put_passwd = optarg;
                break;
            case 'o':
                get_passwd = true;
                break;
            case 'i':
                break;
            default:
                qvcli_parse_option(&kCmdline, &opts, c, optarg);
        }
    }
    bool other = get_sched || get_passwd || !put_sched.empty() || !put_passwd.empty() || !list.empty();
    if (name.empty() && !other)
        qv_cmdline_fail(&kCmdline, "nothing to do: give a file or a directory with -n (or -m, -f, -g, -c, -o, -z)");
    qvcli_startup("qvq");
    qvcli_defaults(&opts);
    Job job;
    job.source = opts.source;
    if (get_sched) {
        job.msg = QV_MSG_SCHED_GET;
    } else if (!put_sched.empty()) {
        job.msg = QV_MSG_SCHED_PUT;
        job.file = put_sched;
    } else if (!list.empty()) {
        job.msg = QV_MSG_FILE_LIST_REQUEST;
        job.path = local_path(list, opts.source);
    } else if (get_passwd) {
        job.msg = QV_MSG_PASSWD_GET;
    } else if (!put_passwd.empty()) {
        job.msg = QV_MSG_PASSWD_PUT;
        job.file = put_passwd;
    } else {
        job.path = local_path(name, opts.source);
        job.mirror = mirror;
    }
    int result = qvcli_for_each_target(&opts, run, &job);
    timing();
    return qvcli_exit_status(result);
}
