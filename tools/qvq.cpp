// qvq: hands work to the engine over its control port: a file or a
// directory to replicate (-n, request 120), a list file the engine reads
// on its own host (-f, 126), and the schedule and password files (-c and
// -g, -z and -o: 720, 725, 730, 735). One request per link and receiver
// pair; the exit status follows the replies: 0 when every request was
// taken, 1 otherwise (and for usage errors).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_defs.h"
#include "core/qv_files.h"
#include "core/qv_time.h"
#include "tools/qvcli.h"
#include "transport/qv_cfgpush.h"
#include "transport/qv_conn.h"
#include "transport/qv_gencom.h"
#include "transport/qv_transmsg.h"

namespace {

const char* g_prog = "qvq";

[[noreturn]] void usage() {
    fprintf(stderr, "Usage:\n\n");
    fprintf(stderr, "%s [-l link ] [-r receiver ] [-s source ] [-p port ] [-w source_passwd] -n filename\n", g_prog);
    fprintf(stderr, "\n or \n\n");
    fprintf(stderr, "%s [-l link ] [-r receiver ] [-s source ] [-p port ] [-w source_passwd] -n dirname\n\n", g_prog);
    fprintf(stderr, " The defaults are as follows: \n\n");
    fprintf(stderr, "  -l    link :      .*          (all links)\n");
    fprintf(stderr, "  -r    receiver :  .*          (all receivers)\n");
    fprintf(stderr, "  -w    password :   *          (no password required)\n");
    fprintf(stderr, "  -s    source   : localhost    (the node executing this command)\n");
    fprintf(stderr, "  -n    filename : must specify a file name or dirname to queue\n");
    fprintf(stderr, "\n");
    _exit(QV_EXIT_ERROR);
}

struct Job {
    int msg = QV_MSG_SYNC_REQUEST;
    std::string path;  // -n, or the list file of -f
    std::string file;  // -c or -z: the file sent
    std::string source;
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
            return qvcli_request(h, job->msg, (pair + "|" + job->path).c_str());
        default:
            return qvcli_queue_path(h, link, receiver, job->source.c_str(), 1, job->path.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    g_start = qv_now();
    if (argc > 0 && argv[0]) g_prog = argv[0];
    qvcli_opts opts;
    qvcli_startup("qvq", &opts);
    std::string name, list, put_sched, put_passwd;
    bool get_sched = false, get_passwd = false;
    int c;
    while ((c = getopt(argc, argv, "p:s:l:r:w:n:gc:oz:i:f:")) != -1) {
        switch (c) {
            case 'n':
                name = optarg;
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
            case '?':
                fprintf(stderr, "\n");
                usage();
            default:
                if (qvcli_parse_option(&opts, c, optarg) != 1) usage();
        }
    }
    if (optind < argc) usage();
    bool other = get_sched || get_passwd || !put_sched.empty() || !put_passwd.empty() || !list.empty();
    if (name.empty() && !other) {
        fprintf(stderr, "You must specify a file or a directory\n");
        usage();
    }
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
    }
    int result = qvcli_for_each_target(&opts, run, &job);
    timing();
    return qvcli_exit_status(result);
}
