#include "agents/qv_sender.h"

#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_dirconfig.h"
#include "core/qv_files.h"
#include "core/qv_list.h"
#include "core/qv_log.h"
#include "core/qv_owned.h"
#include "core/qv_parallel.h"
#include "core/qv_regex.h"
#include "core/qv_strings.h"
#include "core/qv_threads.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "core/qv_walk.h"
#include "core/qv_windows.h"
#include "core/qv_winsec.h"
#include "core/vsscp.h"
#include "transport/qv_cfgpush.h"
#include "transport/qv_conn.h"
#include "transport/qv_gencom.h"
#include "transport/qv_keyfile.h"
#include "transport/qv_post_pre.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sql.h"
#include "transport/qv_sync.h"
#include "transport/qv_sync_recv.h"
#include "transport/qv_tls.h"
#include "transport/qv_transmsg.h"
#include "transport/qvxcfg.h"

namespace {

// The run's parameters, from the command line and settings.
struct sender_run {
    const char* host = "localhost";
    int port = 0;  // 0: the setting's
    const char* link = nullptr;
    const char* list = nullptr;    // -i
    const char* walk = nullptr;    // -n
    const char* status = nullptr;  // -s
    const char* user = nullptr;    // -u
    const char* push = nullptr;    // -x
    const char* meta = nullptr;    // -f
    const char* volume = nullptr;  // -w
    const char* levels = nullptr;  // -d
    int usevss = -1;               // -1: the setting's
    int filter = 0;                // -e
    int verbose = 0;               // -v
    int timing = 0;                // -z
    int interactive = 1;
    int check = 1;
    int keep = 0;  // -k: batch after batch from standard input
};

sender_run g_run;
qv_conn* g_conn = nullptr;
// The cause of a run that failed as a whole, and whether a status file was
// written for the run.
std::string g_cause_kind, g_cause_text;
bool g_status_written = false;

void write_cause_line(FILE* out) {
    if (g_cause_kind.empty()) return;
    std::string text = g_cause_text;
    for (char& ch : text)
        if (ch == '\n' || ch == '\r') ch = ' ';
    fprintf(out, "!%s|%s\n", g_cause_kind.c_str(), text.c_str());
    fflush(out);
}

void exit_hook_snapshot(void) { qv_snapshot_destroy(); }
void exit_hook_socket(void) { qv_sender_close_socket(); }

const qv_cmdline kCmdline = {
    QV_SENDER_APP_NAME,
    "d:evl:i:r:p:n:x:ms:u:tf:w:zyk",
    "qv_sender -l link [-r host] [-p port] (-i listfile | -n path) [-s statusfile] [-u user]\n"
    "          [-x configfile] [-e] [-v] [-t] [-z] [-y] [-f metafile] [-w volume] [-d letters] [-k]",
    "Sends one batch of files to one receiver of a link and ends. The engine's\n"
    "transfer workers run it with a list file and a status file; by hand, -n walks\n"
    "a path instead. Logs to logs/qv_sender_<link>_<host>.log.",
    "  -l link        the link (required)\n"
    "  -r host        the receiver, as the link names it (default: localhost)\n"
    "  -p port        its data port (default: QV_DISTRIBUTION_PORT, else 8888)\n"
    "  -i listfile    the files to send: \"name\", \"op|name\" or \"5120|new|old\" a line\n"
    "                 (op 2048 deletes), at most the receiver's rowsize lines\n"
    "  -n path        walk path and send what is there\n"
    "  -s statusfile  write one result line per listed row\n"
    "  -u user        user name sent in the hello (letters and digits)\n"
    "  -x configfile  push this configuration to the receiver after the hello\n"
    "  -e             apply the link's sender include and exclude filters to the list\n"
    "  -v             list each name added (repeat for more)\n"
    "  -t             log to the log file rather than to standard output\n"
    "  -z             log the run's time at the information level too\n"
    "  -y             read through a snapshot (also QV_USE_VSS)\n"
    "  -f metafile    the snapshot metadata file to use or make\n"
    "  -w volume      the volume to snapshot\n"
    "  -d letters     log letters for this run (as QV_LOG_LEVEL)\n"
    "  -k             kept: batch after batch over one connection, each list asked for on\n"
    "                 standard input and answered on standard output once its status\n"
    "                 file is written (needs -i and -s)\n"
    "  -m             accepted; changes nothing",
    "  0  every row was sent (or there was nothing to send)\n"
    "  1  usage error; the configuration cannot be read, or has no such link or receiver;\n"
    "     the receiver refused the hello; a bad list; more rows than rowsize\n"
    "  5  no base directory (QV_BASE_DIR)\n"
    "  255  the connection or the transfer broke (the engine tries again)\n"
    "  other  a file's result, passed on",
    nullptr,
    0,
    0,
    0,
};

void parse_options(int argc, char** argv) {
    int c;
    while ((c = qv_cmdline_next(&kCmdline, argc, argv)) != -1) {
        switch (c) {
            case 'd':
                g_run.levels = optarg;
                break;
            case 'e':
                g_run.filter = 1;
                break;
            case 'v':
                g_run.verbose++;
                break;
            case 'l':
                g_run.link = optarg;
                break;
            case 'i':
                g_run.list = optarg;
                break;
            case 'r':
                g_run.host = optarg;
                break;
            case 'p':
                g_run.port = (int)qv_cmdline_number(&kCmdline, c, optarg, 1, 65535);
                break;
            case 'n':
                g_run.walk = optarg;
                break;
            case 'x':
                g_run.push = optarg;
                break;
            case 'm':
                break;
            case 's':
                g_run.status = optarg;
                break;
            case 'u':
                g_run.user = optarg;
                break;
            case 't':
                g_run.interactive = 0;
                break;
            case 'f':
                g_run.meta = optarg;
                break;
            case 'w':
                g_run.volume = optarg;
                break;
            case 'z':
                g_run.timing = 1;
                break;
            case 'y':
                g_run.usevss = 1;
                break;
            case 'k':
                g_run.keep = 1;
                break;
        }
    }
    if (!g_run.link || !*g_run.link) qv_cmdline_fail(&kCmdline, "missing -l link");
    if (!g_run.host || !*g_run.host) qv_cmdline_fail(&kCmdline, "the receiver host (-r) is empty");
    if (g_run.list && g_run.walk) qv_cmdline_fail(&kCmdline, "options -n and -i can't be used together!");
    if (g_run.keep && (!g_run.list || !g_run.status))
        qv_cmdline_fail(&kCmdline, "option -k needs -i and -s, and no -n");
}

// A name reduced to characters that cannot leave the logs directory.
std::string safe_file_part(const char* s) {
    std::string out = s ? s : "";
    if (!out.empty()) qv_safe_file_chars(&out[0]);
    return out;
}

// The list file of a walk (-n): created new, removed when the process ends
// however it ends.
std::string g_walk_list;

void exit_hook_walk_list(void) {
    if (!g_walk_list.empty()) unlink(g_walk_list.c_str());
    g_walk_list.clear();
}

// Writes every directory and file under `root` into a new list file, whose
// path goes to g_walk_list. 0, or -1 (logged) when the file cannot be made.
int write_walk_list(const char* root) {
    qv_mkdirs(qv_dirconfig_tmp_dir(), 0700, 1);
    std::string path = qv_path_join(qv_dirconfig_tmp_dir(), "tmp_qv_sender_" + std::to_string((int)getpid()));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        QV_LOG_ERRNO(path.c_str());
        return -1;
    }
    g_walk_list = path;
    atexit(exit_hook_walk_list);
    FILE* f = fdopen(fd, "w");
    if (!f) {
        QV_LOG_ERRNO(path.c_str());
        close(fd);
        return -1;
    }
    struct stat st;
    if (lstat(root, &st) != 0) {
        QV_LOG_ERRNO(root);
    } else {
        qv_list items;
        qv_list_init(&items);
        if (qv_tree_collect(root, &items, nullptr) != 0) QV_LOG_ERRNO(root);
        while (char* p = static_cast<char*>(qv_list_pop(&items))) {
            // A name that cannot travel in a list line is refused, never cut.
            if (strpbrk(p, "|\n"))
                QV_LOG(QV_LOG_ERROR, "Not sent: the name %s holds '|' or a line feed\n", p);
            else if (strlen(p) > QV_SENDER_MAX_LINE)
                QV_LOG(QV_LOG_ERROR, "Not sent: the name %s is longer than a list line\n", p);
            else
                fprintf(f, "%s\n", p);
            free(p);
        }
    }
    if (fclose(f) != 0) {
        QV_LOG_ERRNO(path.c_str());
        return -1;
    }
    return 0;
}

// Frees the rows however the run ends.
struct row_array {
    qv_row** rows = nullptr;
    int slots = 0;
    ~row_array() {
        if (rows) qv_rows_free(rows, slots);
    }
};

void run_script(const char* command, int wait, const char* prefix, qv_row** rows, int count, int post) {
    char* list = nullptr;
    if (qv_sync_write_postfiles(prefix, rows, count, &list, post) != 0) return;
    qv_run_post_pre(command, wait, list);
    free(list);
}

// Moves the first whole line of `pending` (its line feed dropped) to
// *line; false when `pending` holds none.
bool take_line(std::string* pending, std::string* line) {
    size_t nl = pending->find('\n');
    if (nl == std::string::npos) return false;
    line->assign(*pending, 0, nl);
    pending->erase(0, nl + 1);
    return true;
}

// Reads one request line of the kept mode from `in`, waiting for it;
// meanwhile the receiver may hang up. 1 with the line, 0 at the end of the
// input or when the receiver closed the connection (no request was taken),
// -1 when reading failed.
int next_request(int in, const qv_sohandle* so, std::string* pending, std::string* line) {
    for (;;) {
        if (take_line(pending, line)) return 1;
        struct pollfd p[2] = {{in, POLLIN, 0}, {so->fd, POLLIN | POLLRDHUP, 0}};
        // Bytes already taken into the TLS session count as the socket's.
        const bool held = qv_sohandle_pending(so);
        int r = held ? 0 : poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            QV_LOG_ERRNO("poll");
            return -1;
        }
        // Between batches the receiver says nothing: anything on the socket
        // is its end.
        if (held || p[1].revents) {
            QV_LOG(QV_LOG_SUBS, "The receiver closed the connection between batches\n");
            return 0;
        }
        if (!p[0].revents) continue;
        char buf[4096];
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            QV_LOG_ERRNO("standard input");
            return -1;
        }
        if (n == 0) return 0;
        pending->append(buf, (size_t)n);
        if (pending->size() > 2 * PATH_MAX + 2) {
            QV_LOG(QV_LOG_ERROR, "A request on standard input is longer than two paths\n");
            return -1;
        }
    }
}

// A request of the kept mode: "<meta>|<volume>" (slot 0), or
// "<meta>|<volume>|<slot>" for the list and status files of another slot.
struct Request {
    std::string snapshot;  // "<meta>|<volume>"
    std::string meta, volume;
    int slot = 0;
};

int parse_request(const std::string& line, Request* req) {
    const std::vector<std::string> f = qv_split_fields(line, '|');
    bool ok = f.size() == 2 || f.size() == 3;
    if (ok && f.size() == 3) {
        const std::string& n = f[2];
        ok = n.size() == 1 && n[0] >= '0' && n[0] < '0' + QV_MAX_SLOTS;
        if (ok) req->slot = n[0] - '0';
    }
    if (!ok) {
        QV_LOG(QV_LOG_ERROR, "Bad request [%s]: expected <meta>|<volume>[|<slot>]\n", line.c_str());
        return -1;
    }
    req->meta = f[0];
    req->volume = f[1];
    req->snapshot = f[0] + "|" + f[1];
    return 0;
}

// Points the snapshot at the one a request names. Each batch names its
// own: the one of the previous batch is let go first.
void take_request_snapshot(const Request& req) {
    qv_snapshot_release();
    if (!g_run.usevss || req.volume.empty()) return;
    if (qv_snapshot_create(req.meta.empty() ? nullptr : req.meta.c_str(), req.volume.c_str()) != 0)
        QV_LOG(QV_LOG_ERROR, "No snapshot for this batch: files are read as they are\n");
}

// A request already on standard input, not waiting for one: 1 with the
// line, 0 when none is there (yet, or any more).
int waiting_request(int in, std::string* pending, std::string* line) {
    for (;;) {
        if (take_line(pending, line)) return 1;
        struct pollfd p = {in, POLLIN, 0};
        int r = poll(&p, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || !(p.revents & POLLIN)) return 0;
        char buf[4096];
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The end of the input, or an error, is met again by the wait for
        // the next request, and so is a line too long.
        if (n <= 0) return 0;
        pending->append(buf, (size_t)n);
        if (pending->size() > 2 * PATH_MAX + 2 && pending->find('\n') == std::string::npos) return 0;
    }
}

// Tells the engine how a kept sender's batch goes while it runs: about
// once a second, "+<files> <bytes>" on the answer descriptor, the files
// and plain bytes of file data sent since the batch began (a line only
// when they moved), and the final figures once the batch is done, just
// before its answer.
class ProgressReport {
  public:
    // Without a thread of its own it tells the final figures alone.
    explicit ProgressReport(int out) : out_(out), start_(qv_sync_progress_now()) {
        qv_thread_launch(&thread_, "progress report", [this] { run(); });
    }
    // Stops the reports and writes the final figures. False when the
    // descriptor could not be written.
    bool finish() {
        stop();
        return tell(true) && ok_;
    }
    ~ProgressReport() { stop(); }

  private:
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> hold(mu_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    void run() {
        std::unique_lock<std::mutex> hold(mu_);
        while (!cv_.wait_for(hold, std::chrono::seconds(1), [this] { return done_; }))
            if (!tell(false)) ok_ = false;
    }
    bool tell(bool always) {
        const qv_sync_progress now = qv_sync_progress_now();
        const uint64_t files = now.files - start_.files, bytes = now.bytes - start_.bytes;
        if (!always && files == told_.files && bytes == told_.bytes) return true;
        told_.files = files;
        told_.bytes = bytes;
        return dprintf(out_, "+%llu %llu\n", (unsigned long long)files, (unsigned long long)bytes) >= 0;
    }

    const int out_;
    const qv_sync_progress start_;
    qv_sync_progress told_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    bool ok_ = true;
    std::thread thread_;
};

// One batch of a list file: its rows, its status file, and the transfer
// between its two steps (the list sent, then the rest).
struct SendBatch {
    std::string list_path, status_path;
    row_array rows;
    int nrows = 0;
    FilePtr status;
    qv_sync_send_state st;
    int result = 0;
    // Read and looked at ahead (prepare_batch): the list is still to go.
    bool prepared = false;
};

// Opens (empties) the batch's status file. 0, or -1 (logged).
int open_status(const char* status_path, SendBatch* b) {
    b->status_path = status_path ? status_path : "";
    if (!status_path) return 0;
    int fd = open(status_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) b->status.reset(fdopen(fd, "w"));
    if (!b->status) {
        QV_LOG_ERRNO(status_path);
        if (fd >= 0) close(fd);
        return -1;
    }
    // A batch's lines (about 100 bytes a row) go in a few writes.
    setvbuf(b->status.get(), nullptr, _IOFBF, 1 << 16);
    return 0;
}

// Reads the list into rows. 0, or -1 (logged) when memory runs out. A bad
// list line or too many entries end the process with status 1, unless
// `quiet_bad`: -2 then, nothing logged.
int read_rows(FILE* list, const char* list_path, qv_link* lnk, qv_host_cfg* rcv, SendBatch* b, bool quiet_bad);

// Reads the list into rows and opens the status file. 0, or -1 (logged)
// when either cannot be opened. Ends the process with status 1 on a bad
// list line or too many entries.
int open_batch(const char* list_path, qv_link* lnk, qv_host_cfg* rcv, const char* status_path, SendBatch* b) {
    b->list_path = list_path;
    FilePtr list;
    errno = 0;
    list.reset(fopen(list_path, "re"));
    if (!list) {
        if (errno) QV_LOG_ERRNO(list_path);
        return -1;
    }
    if (open_status(status_path, b) != 0) return -1;
    return read_rows(list.get(), list_path, lnk, rcv, b, false);
}

int read_rows(FILE* list, const char* list_path, qv_link* lnk, qv_host_cfg* rcv, SendBatch* b, bool quiet_bad) {
    qv_host_cfg* snd = &lnk->sender;
    const int rowsize = rcv->rowsize;
    row_array& rows = b->rows;
    rows.slots = rowsize > 0 ? rowsize : 0;
    if (rows.slots > 0 && !(rows.rows = qv_rows_new(rows.slots))) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return -1;
    }

    int& nrows = b->nrows;
    unsigned long lineno = 0;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    std::string line, name, orig;
    while ((n = getline(&buf, &cap, list)) >= 0) {
        if (nrows >= rowsize) {
            free(buf);
            if (quiet_bad) return -2;
            QV_LOG(QV_LOG_ERROR, "You need to limit the number of entries in a file to: %d\n", rowsize);
            QV_LOG(QV_LOG_ERROR, "Check the number of entries in %s\n", list_path);
            exit(QV_EXIT_ERROR);
        }
        lineno++;
        line.assign(buf, (size_t)n);
        line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
        uint32_t iotype = 0;
        bool has_orig = false;
        if (qv_sender_parse_list_line(line, &iotype, &name, &orig, &has_orig) != 0) {
            free(buf);
            if (quiet_bad) return -2;
            QV_LOG(QV_LOG_ERROR, "Bad line %lu in %s\n", lineno, list_path);
            qv_sender_list_usage(list_path);
            exit(QV_EXIT_ERROR);
        }
        if (g_run.verbose) {
            if (name.empty())
                QV_LOG(QV_LOG_DEBUG, "Line has no filename %s\n", line.c_str());
            else
                QV_LOG(QV_LOG_DEBUG, "Adding file %s\n", name.c_str());
        }
        bool skip = false;
        // A mirror row is filtered as its directory.
        std::string dir;
        const std::string& filtered =
            iotype == QV_SYNC_OP_MIRROR && qv_sync_mirror_dir(name.c_str(), &dir) ? dir : name;
        if (g_run.filter && qv_regex_incex(snd->incre, snd->exre, filtered.c_str()) != 1) {
            QV_LOG(QV_LOG_SYNC, "EXCLUDED: %s\n", name.c_str());
            skip = true;
        }
        qv_row* r = qv_row_new(0, nrows, nrows, name.c_str(), 0, 0, iotype, nullptr, nullptr);
        if (!r) {
            free(buf);
            return -1;
        }
        r->skip = skip ? 1 : 0;
        r->nbytes = 0;
        if (iotype == QV_SENDER_OP_RENAME && has_orig) r->oldname = qv_strdup(orig.c_str());
        rows.rows[nrows++] = r;
        QV_LOG(QV_LOG_DEBUG2, "Added entry # %08lu [ %s ] \n", lineno, name.c_str());
    }
    free(buf);
    return 0;
}

std::string batch_tag(const qv_link* lnk) {
    const qv_host_cfg* snd = &lnk->sender;
    return std::string(snd->hname ? snd->hname : "") + "_l_" + (lnk->name ? lnk->name : "");
}

// Tells why the transfer of a batch broke (the status file's cause line).
void note_broken(const qv_conn* h) {
    const char* why = h->so->errtext && *h->so->errtext ? h->so->errtext : nullptr;
    qv_sender_note_cause("transfer", std::string("the transfer to ") + (h->so->remote ? h->so->remote : "") + " port " +
                                         std::to_string(h->so->port) + " broke" +
                                         (why ? std::string(": ") + why : std::string()));
}

// The first step: the pre command, and the list sent.
void begin_batch(qv_conn* h, qv_link* lnk, qv_host_cfg* rcv, SendBatch* b) {
    qv_host_cfg* snd = &lnk->sender;
    const int nrows = b->nrows;
    qv_row** rows = b->rows.rows;
    if (nrows == 0) return;
    // Names that cannot be looked at are skipped. A pre command sees the
    // list as that look left it and may change the files, so the names are
    // looked at before it and again after it; without one, the transfer's
    // own look at each name does both. A long list is looked at on every
    // core: each name costs a system call or more.
    const bool pre = snd->pre != nullptr;
    if (pre) {
        qv_parallel_for(nrows, [&](int i, int) {
            qv_row* r = rows[i];
            struct stat st;
            // A POSIX peer gets a link as itself, a dangling one too.
            const bool there =
                (h->peer_os == QV_OS_POSIX ? lstat(r->filename, &st) : qv_stat_snap(r->filename, &st)) == 0;
            // Deletes, renames, old names and mirror rows are worked out
            // from what is there when they are sent.
            if (r->iotype == QV_SENDER_OP_DELETE || r->iotype == QV_SENDER_OP_RENAME ||
                r->iotype == QV_SYNC_OP_OLD_NAME || r->iotype == QV_SYNC_OP_MIRROR || there)
                return;
            if (qv_gone_error(errno) || errno == EACCES)
                r->skip = 1;
            else
                QV_LOG_ERRNO(r->filename);
        });
    }
    QV_LOG(QV_LOG_DEBUG, "Processing %d entries  using a grs of %d... \n", nrows, b->rows.slots);
    if (pre) run_script(snd->pre, snd->prewait, ("pre_sndr_" + batch_tag(lnk)).c_str(), rows, nrows, 0);
    b->result = qv_sync_send_filelist_begin(h, snd, rows, nrows, rcv, !pre, &b->st);
}

// The first step without its sending, for a batch without pre command read
// ahead on another thread (NextBatch): its list read, its names looked at
// (and, with `encode_for`, its list packed and compressed for it), and
// `prepared` set. Left unset when the list cannot be read as it is: the
// batch then starts the usual way when its turn comes, and tells why.
void prepare_batch(int peer_os, const char* list_path, qv_link* lnk, qv_host_cfg* rcv, SendBatch* b,
                   qv_conn* encode_for) {
    b->list_path = list_path;
    FilePtr list(fopen(list_path, "re"));
    if (!list || read_rows(list.get(), list_path, lnk, rcv, b, true) != 0) return;
    if (b->nrows > 0)
        b->result =
            qv_sync_send_filelist_prepare(peer_os, &lnk->sender, b->rows.rows, b->nrows, rcv, true, &b->st, encode_for);
    b->prepared = true;
}

// The prepared batch's list sent (with its status file opened, as
// open_batch does).
void send_prepared(qv_conn* h, const char* status_path, SendBatch* b) {
    b->prepared = false;
    if (open_status(status_path, b) != 0) {
        b->result = -1;
        return;
    }
    if (b->nrows > 0 && b->result == 0 && !b->st.done) b->result = qv_sync_send_filelist_send(h, &b->st);
}

// The next batch's request, taken on a thread of its own as soon as it is
// on standard input while the batch before it is on the wire, and that
// batch read and looked at there, so that when its list may go out only
// its packing and sending are left. Requests and the input's unread bytes
// are the thread's until take().
class NextBatch {
  public:
    // `fits` tells whether a request may go ahead of the batch in hand;
    // one that may not goes back in line. `prepare` reads it ahead.
    NextBatch(int in, std::string* pending, std::function<bool(const Request&)> fits,
              std::function<void(const Request&, SendBatch*)> prepare)
        : in_(in), pending_(pending), fits_(std::move(fits)), prepare_(std::move(prepare)) {
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (stop_ >= 0 && qv_thread_launch(&thread_, "next batch", [this] { run(); }) != 0) {
            close(stop_);
            stop_ = -1;
        }
    }
    ~NextBatch() { stop(); }
    NextBatch(const NextBatch&) = delete;
    NextBatch& operator=(const NextBatch&) = delete;

    // Stops waiting for a request and returns once the thread ended: true
    // with the request taken (its line, and its batch, prepared or not).
    bool take(std::string* line, Request* req, std::unique_ptr<SendBatch>* batch) {
        stop();
        if (!batch_) return false;
        *line = line_;
        *req = req_;
        *batch = std::move(batch_);
        return true;
    }

  private:
    void stop() {
        if (stop_ < 0) return;
        const uint64_t one = 1;
        if (write(stop_, &one, sizeof one) < 0) QV_LOG_ERRNO("eventfd");
        if (thread_.joinable()) thread_.join();
        close(stop_);
        stop_ = -1;
    }

    // A whole request line, waiting for it until told to stop.
    bool wait_line() {
        for (;;) {
            if (take_line(pending_, &line_)) return true;
            struct pollfd p[2] = {{in_, POLLIN, 0}, {stop_, POLLIN, 0}};
            int r = poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || p[1].revents || !p[0].revents) return false;
            char buf[4096];
            ssize_t n = read(in_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // The end of the input, an error and a line too long are met
            // again by the wait for the next request.
            if (n <= 0) return false;
            pending_->append(buf, (size_t)n);
            if (pending_->size() > 2 * PATH_MAX + 2 && pending_->find('\n') == std::string::npos) return false;
        }
    }

    void run() {
        if (!wait_line()) return;
        Request r;
        if (parse_request(line_, &r) != 0 || !fits_(r)) {
            // It waits its turn as it came.
            pending_->insert(0, line_ + "\n");
            return;
        }
        req_ = r;
        batch_.reset(new SendBatch);
        prepare_(req_, batch_.get());
        // Not read as it is: it starts afresh in its turn.
        if (!batch_->prepared) batch_.reset(new SendBatch);
    }

    const int in_;
    std::string* pending_;
    std::function<bool(const Request&)> fits_;
    std::function<void(const Request&, SendBatch*)> prepare_;
    int stop_ = -1;
    std::thread thread_;
    std::string line_;
    Request req_;
    std::unique_ptr<SendBatch> batch_;
};

// The rest of the transfer (`before_errors` as qv_sync_send_filelist_end
// calls it), or none when `broken` (the transfer of the batch before it on
// the connection broke after this one's list went out: every row fails),
// then the status file and the post command. The batch's result: 0 when
// the transfer completed (rows may still have failed; their status lines
// tell), negative when it broke.
int end_batch(qv_conn* h, qv_link* lnk, SendBatch* b, int check, bool broken,
              const std::function<void()>& before_errors) {
    qv_host_cfg* snd = &lnk->sender;
    const int nrows = b->nrows;
    qv_row** rows = b->rows.rows;
    if (nrows > 0) {
        if (broken) {
            qv_sync_set_all_status(rows, -1, nrows);
            b->result = -1;
        } else if (b->result == 0 && !b->st.done) {
            b->result = qv_sync_send_filelist_end(h, &b->st, before_errors);
        }
        if (b->result < 0 && !broken) note_broken(h);
        if (b->status) {
            qv_sender_write_status(b->status.get(), rows, nrows, check);
            if (b->result < 0) write_cause_line(b->status.get());
        }
        int not_carried = 0;
        for (int i = 0; i < nrows; ++i) not_carried += rows[i]->status == QV_SYNC_NOT_CARRIED ? 1 : 0;
        if (not_carried > 0)
            QV_LOG(QV_LOG_INFO, "%d of %d entries not replicated: devices, FIFOs and sockets are not\n", not_carried,
                   nrows);
        if (snd->post) run_script(snd->post, snd->postwait, ("post_sndr_" + batch_tag(lnk)).c_str(), rows, nrows, 1);
        if (b->result < 0)
            QV_LOG(QV_LOG_DEBUG, "Failed processing %d entries  using a grs of %d to %s port %d ... \n", nrows,
                   b->rows.slots, h->so->remote ? h->so->remote : "", h->so->port);
    }
    if (b->status) g_status_written = true;
    if (b->status && fclose(b->status.release()) != 0) {
        QV_LOG_ERRNO(b->status_path.c_str());
        if (b->result == 0) b->result = -1;
    }
    return b->result;
}

}  // namespace

namespace {

// The kept mode's requests and answers, and the first request when it was
// read ahead while the connection was being made.
struct KeptIo {
    int in = -1, out = -1;
    std::string pending;  // read from `in`, not yet taken
    std::unique_ptr<NextBatch> first;
};

// Requests and answers move off the standard descriptors, which pre and
// post commands inherit: a command that reads or prints would take a
// request or make an answer up. 0, or -1 (logged).
int open_kept_io(KeptIo* io) {
    io->in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    io->out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (io->in < 0 || io->out < 0 || null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0) {
        QV_LOG_ERRNO("standard input and output");
        if (null >= 0) close(null);
        return -1;
    }
    close(null);
    return 0;
}

// While the connection is made (its key derived, its hello answered), the
// first request is read and its batch looked at for a peer of this build,
// unless it takes a snapshot first or the link runs pre or post commands.
void read_first_ahead(KeptIo* io, const char* list_path, qv_link* lnk, qv_host_cfg* rcv, bool usevss) {
    if (lnk->sender.pre || lnk->sender.post) return;
    const std::string lists = list_path;
    auto fits = [usevss](const Request& r) { return !usevss || r.volume.empty(); };
    auto prepare = [=](const Request& req, SendBatch* b) {
        prepare_batch(QV_OS_POSIX, qv_slot_file(lists.c_str(), req.slot).c_str(), lnk, rcv, b, nullptr);
    };
    io->first.reset(new NextBatch(io->in, &io->pending, fits, prepare));
}

// Kept mode: serves the requests of standard input on the logged-in
// connection `h` until the input ends or the receiver hangs up between
// batches (0), or a transfer breaks (negative).
int serve_batches(qv_conn* h, const char* list_path, qv_link* lnk, qv_host_cfg* rcv, const char* status_path, int check,
                  KeptIo* io) {
    QV_ASSERT(h && list_path && status_path && io, "kept sender");
    const int in = io->in, out = io->out;
    std::string& pending = io->pending;
    // A batch whose request is waiting once the one before it has sent all
    // it sends before its error list has its list sent then (the receiver
    // takes it once it has answered the one before): only to a receiver of
    // this build, only without pre and post commands (which run in the
    // batches' order), and only from the same snapshot.
    const bool ahead_ok = h->peer_os == QV_OS_POSIX && !lnk->sender.pre && !lnk->sender.post;
    auto start = [&](const Request& req, SendBatch* b) {
        const std::string list = qv_slot_file(list_path, req.slot), status = qv_slot_file(status_path, req.slot);
        if (open_batch(list.c_str(), lnk, rcv, status.c_str(), b) != 0)
            b->result = -1;
        else
            begin_batch(h, lnk, rcv, b);
    };
    // A request read ahead is looked at ahead; one whose list cannot be
    // read then starts the usual way.
    const int peer_os = h->peer_os;
    // The connection as the lists read ahead are compressed for: set up by
    // now, and its packer left out (lists never travel in packs), so that
    // nothing of it changes under the thread that reads ahead.
    qv_conn encode_view = *h;
    encode_view.stream_out = nullptr;
    encode_view.stream_in = nullptr;
    encode_view.scratch = nullptr;
    auto prepare = [=, &encode_view](const Request& req, SendBatch* b) {
        prepare_batch(peer_os, qv_slot_file(list_path, req.slot).c_str(), lnk, rcv, b, &encode_view);
    };
    auto start_taken = [&](const Request& req, SendBatch* b) {
        if (b->prepared)
            send_prepared(h, qv_slot_file(status_path, req.slot).c_str(), b);
        else
            start(req, b);
    };
    std::string line;
    std::unique_ptr<SendBatch> next;
    Request next_req;
    int batches = 0;
    // The first request read ahead: its batch, looked at for a peer of this
    // build, is kept for one; otherwise it is read again in its turn.
    if (io->first) {
        Request r;
        std::unique_ptr<SendBatch> taken;
        if (io->first->take(&line, &r, &taken)) {
            if (taken->prepared && h->peer_os == QV_OS_POSIX) {
                take_request_snapshot(r);
                next = std::move(taken);
                next_req = r;
            } else {
                pending.insert(0, line + "\n");
            }
        }
        io->first.reset();
    }
    for (;;) {
        std::unique_ptr<SendBatch> cur;
        Request req;
        // A batch whose list is still to go (the first, read ahead) is not one that went ahead.
        const bool went_ahead = next != nullptr && !next->prepared;
        if (next) {
            cur = std::move(next);
            req = next_req;
        } else {
            int got = next_request(in, h->so, &pending, &line);
            if (got <= 0) {
                QV_LOG(QV_LOG_SUBS, "Served %d batches\n", batches);
                return got;
            }
            if (parse_request(line, &req) != 0) return -1;
            take_request_snapshot(req);
            cur.reset(new SendBatch);
        }
        double t0 = qv_mono_now();
        ProgressReport progress(out);
        if (!went_ahead) start_taken(req, cur.get());
        // The next request fits when it names the same snapshot and another slot.
        auto fits = [req](const Request& r) { return r.snapshot == req.snapshot && r.slot != req.slot; };
        std::unique_ptr<NextBatch> coming;
        if (ahead_ok) coming.reset(new NextBatch(in, &pending, fits, prepare));
        auto send_next = [&] {
            std::string ahead;
            Request r;
            std::unique_ptr<SendBatch> taken;
            const bool took = coming && coming->take(&ahead, &r, &taken);
            coming.reset();
            if (!took) {
                if (!ahead_ok || waiting_request(in, &pending, &ahead) != 1) return;
                if (parse_request(ahead, &r) != 0 || !fits(r)) {
                    // Not sent ahead: it waits its turn as it came.
                    pending.insert(0, ahead + "\n");
                    return;
                }
                taken.reset(new SendBatch);
            }
            next_req = r;
            next = std::move(taken);
            start_taken(r, next.get());
            QV_LOG(QV_LOG_SUBS, "Batch %d: the list of the next went ahead\n", batches + 1);
        };
        int result = end_batch(h, lnk, cur.get(), check, false, send_next);
        if (coming) {
            // No list could go ahead of this batch's error list: a request
            // taken meanwhile waits its turn, and is read again then.
            std::string line;
            Request r;
            std::unique_ptr<SendBatch> taken;
            if (coming->take(&line, &r, &taken)) pending.insert(0, line + "\n");
            coming.reset();
        }
        batches++;
        QV_LOG(QV_LOG_SUBS, "Batch %d: result %d in %.6lf s\n", batches, result, qv_mono_now() - t0);
        // The answer comes once the status file is complete and closed.
        if (!progress.finish() || dprintf(out, "%d\n", result) < 0) {
            QV_LOG_ERRNO("standard output");
            return -1;
        }
        if (result < 0) {
            // A list that went ahead fails with it: its rows are told
            // failed, not received.
            if (next) {
                int failed = end_batch(h, lnk, next.get(), check, true, nullptr);
                if (dprintf(out, "%d\n", failed) < 0) QV_LOG_ERRNO("standard output");
            }
            return result;
        }
    }
}

}  // namespace

void qv_sender_note_cause(const char* kind, const std::string& text) {
    g_cause_kind = kind ? kind : "";
    g_cause_text = text;
    QV_LOG(QV_LOG_ERROR, "The run failed (%s): %s\n", g_cause_kind.c_str(), text.c_str());
}

int qv_sender_write_cause_only(const char* status_path) {
    if (!status_path || g_status_written || g_cause_kind.empty()) return 0;
    int fd = open(status_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        QV_LOG_ERRNO(status_path);
        if (fd >= 0) close(fd);
        return -1;
    }
    write_cause_line(f);
    g_status_written = true;
    return fclose(f) == 0 ? 0 : -1;
}

void qv_sender_close_socket(void) {
    if (g_conn) qv_sync_close_conn(g_conn);
}

void qv_sender_list_usage(const char* list_path) {
    QV_LOG(QV_LOG_ERROR, "File %s has an invalid number of parameters\n", list_path);
    QV_LOG(QV_LOG_ERROR, "Use one of the following required formats:\n");
    QV_LOG(QV_LOG_ERROR, " iotype|filename|originalfilename\n");
    QV_LOG(QV_LOG_ERROR, " iotype|filename\n");
    QV_LOG(QV_LOG_ERROR, " filename\n");
}

int qv_sender_parse_list_line(const std::string& line, uint32_t* iotype, std::string* name, std::string* orig,
                              bool* has_orig) {
    *iotype = 0;
    *has_orig = false;
    if (line.size() > QV_SENDER_MAX_LINE || line.find('\0') != std::string::npos) return -1;
    // Most lines are a name alone: one field, the whole line.
    if (line.find('|') == std::string::npos) {
        *name = line;
        return 0;
    }
    int n = 0;
    char** f = qv_split(line.c_str(), "|", &n);
    if (!f) return -1;
    int rc = 0;
    if (n == 1) {
        *name = f[0];
    } else if (n == 2 || n == 3) {
        char* end = nullptr;
        errno = 0;
        long v = strtol(f[0], &end, 10);
        if (!*f[0] || errno != 0 || *end != '\0' || v < 0 || v > INT_MAX) rc = -1;
        *iotype = (uint32_t)v;
        *name = f[1];
        if (n == 3) {
            *orig = f[2];
            *has_orig = true;
        }
    } else {
        rc = -1;
    }
    qv_strv_free(f);
    return rc;
}

namespace {

// A row's status as the transfer left it; *look tells whether its line
// needs a look at the file (row_status): a size sent above the one listed,
// or a row that failed, looked at again for why.
int status_as_left(const qv_row* r, bool* look) {
    int status = r->status;
    // A file of a kind not replicated is done with; it is not opened
    // (a FIFO's open would wait for a writer).
    const bool not_carried = status == QV_SYNC_NOT_CARRIED;
    // A row whose names asked nothing of the receiver is done.
    const bool nothing_to_do = !r->skip && r->readable == QV_SYNC_NOTHING_TO_DO;
    if (!not_carried && !nothing_to_do && (r->skip || r->readable != 0)) status = 1;
    *look = (double)r->nbytes > (double)r->st.st_size ||
            (r->iotype != QV_SENDER_OP_DELETE && status != 0 && !not_carried && !nothing_to_do);
    return status;
}

// A row's status with the looks at its file it needs.
int row_status(const qv_row* r, int i, int check) {
    bool look = false;
    int status = status_as_left(r, &look);
    double size = (double)r->st.st_size;
    if ((double)r->nbytes > size) {
        struct stat st;
        if (stat(r->filename, &st) != 0 || (double)st.st_size != size) status = 1;
        QV_LOG(QV_LOG_DEBUG, "%s Wrong nbsent or size: %lu|%lu|%d|%llu|%llu", r->filename, (unsigned long)i,
               (unsigned long)r->jobid, status, (unsigned long long)r->st.st_size, (unsigned long long)r->nbytes);
    }
    // A row the transfer got through was looked at just now; only the
    // others are looked at again, for why they failed (not a file of a kind
    // not replicated, nor a row whose names asked nothing).
    const bool not_carried = r->status == QV_SYNC_NOT_CARRIED;
    const bool nothing_to_do = !r->skip && r->readable == QV_SYNC_NOTHING_TO_DO;
    if (r->iotype != QV_SENDER_OP_DELETE && status != 0 && !not_carried && !nothing_to_do) {
        struct stat st;
        if (check && stat(r->filename, &st) != 0 && errno != ENOENT) QV_LOG_ERRNO(r->filename);
        int fd = open(r->filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        else if (errno == EACCES || errno == EBUSY || errno == EFBIG)
            status = errno;
    }
    return status;
}

// A count as the status line shows it: the value of the double it was
// converted to (so that a line reads as it always did), whole.
long long shown(double v) { return (long long)v; }

}  // namespace

int qv_sender_write_status(FILE* out, qv_row** rows, int count, int check) {
    // What each row's line says is worked out first; the rows that need a
    // look at their file (a system call or more) are looked at on every
    // core. The lines are then written in order.
    std::vector<int> statuses(count > 0 ? (size_t)count : 0);
    std::vector<int> looked;
    for (int i = 0; i < count; ++i) {
        bool look = false;
        if (rows[i]) statuses[(size_t)i] = status_as_left(rows[i], &look);
        if (look) looked.push_back(i);
    }
    qv_parallel_for((int)looked.size(), [&](int k, int) {
        const int i = looked[(size_t)k];
        statuses[(size_t)i] = row_status(rows[i], i, check);
    });
    // Written in one go: the file is read once it is complete and closed.
    int written = 0;
    for (int i = 0; i < count; ++i) {
        const qv_row* r = rows[i];
        if (!r) continue;
        fprintf(out, "%5d|%6lld|%4d|%20lld|%20lld|%s|%s\n", i, shown((double)r->jobid), statuses[(size_t)i],
                shown((double)r->st.st_size), shown((double)r->nbytes), (r->mymd5 && *r->mymd5) ? r->mymd5 : "0",
                r->filename);
        written++;
    }
    fflush(out);
    return written;
}

int qv_sender_send_list(qv_conn* h, const char* list_path, qv_link* lnk, qv_host_cfg* rcv, const char* status_path,
                        int check) {
    QV_ASSERT(h && list_path && lnk && rcv, "send list");
    SendBatch b;
    if (open_batch(list_path, lnk, rcv, status_path, &b) != 0) return -1;
    begin_batch(h, lnk, rcv, &b);
    return end_batch(h, lnk, &b, check, false, nullptr);
}

namespace {

int run_sender(int argc, char** argv);

}  // namespace

int qv_sender_main(int argc, char** argv) {
    int status = run_sender(argc, argv);
    // A run that failed before it wrote a status file still tells why.
    if (status != QV_EXIT_OK) qv_sender_write_cause_only(g_run.status);
    return status;
}

namespace {

int run_sender(int argc, char** argv) {
    qv_process_startup();
    parse_options(argc, argv);
    atexit(exit_hook_snapshot);
    qv_set_app_name(QV_SENDER_APP_NAME);
    qvntfsacls_set_privilege("SeTakeOwnershipPrivilege", 1);
    qvntfsacls_set_privilege("SeBackupPrivilege", 1);
    qvntfsacls_set_privilege("SeRestorePrivilege", 1);
    qv_set_interactive(1);
    qv_do_acls_init();
    const double start = qv_now();

    qv_sockets_init();
    umask(077);
    g_run.check = qv_getenv_int("QV_NO_MISSING", 1);
    int wait = qv_getenv_int("QV_MY_WAIT", 0);
    if (wait > 0) sleep((unsigned)wait);
    if (g_run.usevss < 0) g_run.usevss = qv_setting_int("QV_USE_VSS", "usevss", 1);
    if (g_run.port == 0) g_run.port = qv_setting_int("QV_DISTRIBUTION_PORT", "distport", 8888);
    qv_set_interactive(g_run.interactive);

    std::string logname =
        std::string(QV_SENDER_APP_NAME) + "_" + safe_file_part(g_run.link) + "_" + safe_file_part(g_run.host) + ".log";
    qv_log_set_level(g_run.levels);
    qv_log_set_file(qv_path_join(qv_dirconfig_log_dir(), logname).c_str());
    QV_LOG(QV_LOG_DEBUG, "pid  %d\n", (int)getpid());
    if (qvntfsacls_set_privilege("SeSecurityPrivilege", 1) != 0)
        QV_LOG_WARN("Could not set security privilege, needed for acl transfer.\n");

    const int pid = (int)getpid();
    QV_LOG(QV_LOG_SUBS, "Connecting  to %s[%d] pid=%d use vss:%d( %s)\n", g_run.host, g_run.port, pid, g_run.usevss,
           g_run.meta ? g_run.meta : "");
    int fd = qv_tcp_client(g_run.host, g_run.port);
    if (fd < 0) {
        int err = errno;
        QV_LOG(QV_LOG_ERROR, "Failed to connect to %s[%d]\n", g_run.host, g_run.port);
        qv_sender_note_cause("connect", std::string("could not connect to ") + g_run.host + " port " +
                                            std::to_string(g_run.port) +
                                            (err ? std::string(": ") + strerror(err) : ""));
        return qv_exit_status_of(-1);
    }
    QV_LOG(QV_LOG_SUBS, "Ok -- Connected  to %s[%d] pid=%d use vss:%d( %s)\n", g_run.host, g_run.port, pid,
           g_run.usevss, g_run.meta ? g_run.meta : "");
    atexit(exit_hook_socket);
    if (qv_conn_attach(&g_conn, g_run.host, g_run.port, fd) != 0) {
        close(fd);
        return qv_exit_status_of(-1);
    }
    qv_conn* h = g_conn;

    qv_sync_set_icase(QV_OS_WINDOWS);
    qv_config& cfg = qv_global_cfg;
    int configured = 0;
    if (qv_cfg_load(&cfg, &configured, nullptr) != 0 || !configured) {
        QV_LOG(QV_LOG_ERROR, "Error while reading configuration\n");
        qv_sender_note_cause("config", "the sender's configuration could not be read");
        return QV_EXIT_ERROR;
    }
    qv_link* lnk = nullptr;
    qv_host_cfg* rcv = nullptr;
    int found = qv_cfg_find_receiver(&cfg, g_run.link, g_run.host, &lnk, &rcv);
    if (!lnk || !rcv) {
        QV_LOG(QV_LOG_ERROR,
               "Error: The specified link or receiver are not found or the link does not have the specified "
               "receiver\n");
        qv_sender_note_cause("config", std::string("the sender's configuration has no receiver ") + g_run.host +
                                           " on link " + g_run.link);
        return QV_EXIT_ERROR;
    }
    if (found != 0) {
        QV_LOG(QV_LOG_ERROR, "Configuration has no link %s and no receiver %s\n", g_run.link, g_run.host);
        qv_sender_note_cause("config", std::string("the sender's configuration has no link ") + g_run.link);
        return QV_EXIT_ERROR;
    }
    qv_host_cfg* snd = &lnk->sender;

    // A kept sender reads its first request while its connection is made.
    KeptIo kept_io;
    if (g_run.keep) {
        if (open_kept_io(&kept_io) != 0) return qv_exit_status_of(-1);
        read_first_ahead(&kept_io, g_run.list, lnk, rcv, g_run.usevss != 0 || rcv->forcesnaps);
    }

    qv_crypt_set_com_key(g_run.link, nullptr, g_run.host);
    if (rcv->encrypt || rcv->decrypt || snd->decrypt || snd->encrypt) {
        // Kept for the life of the process: the file-key holder does not copy.
        qv_sync_set_file_key(h, qv_sync_make_key("qvfilecrypt", snd->filekey, rcv->filekey));
    }
    if (rcv->forcesnaps) g_run.usevss = 1;

    const char* secret = rcv->password;
    if (!secret) secret = qv_getenv_str("QV_SECRET", nullptr);
    if (!secret) secret = "";
    char* digest = qv_sha1_hex(secret, strlen(secret));
    if (!digest) {
        QV_LOG(QV_LOG_ERROR, "MEMORY ALLOCATION FAILURE\n");
        return qv_exit_status_of(-1);
    }
    const char* user = g_run.user ? g_run.user : snd->loginname;
    qv_set_max_payload_sz(rcv->maxpayload);
    if (rcv->timeout > 0) h->so->timeout = rcv->timeout;

    // TLS 1.3 keyed by the link's secret, unless the receiver block says the
    // peer speaks only the legacy wire; a failed handshake ends the run.
    if (rcv->transport != QV_TRANSPORT_LEGACY) {
        qv_tls_key_source key;
        qv_tls_link_key(lnk->name, rcv->hname, secret, &key);
        int tls = qv_tls_connect(h->so, g_run.host, &key, h->so->timeout);
        if (tls != 0) {
            OPENSSL_cleanse(digest, strlen(digest));
            free(digest);
            QV_LOG(QV_LOG_ERROR, "Failed to authenticate with %s:%s\n", g_run.link, g_run.host);
            const std::string why = h->so->errtext ? h->so->errtext : "the TLS handshake failed";
            qv_sender_note_cause("login", tls == QV_TLS_REFUSED
                                              ? std::string(g_run.host) + " port " + std::to_string(g_run.port) +
                                                    " refused the login: " + why
                                              : why);
            // Refused keys are the configuration's fault, like a refused hello.
            return tls == QV_TLS_REFUSED ? QV_EXIT_ERROR : qv_exit_status_of(-1);
        }
    } else {
        QV_LOG(QV_LOG_NOTICE,
               "Link %s receiver %s: the legacy wire (transport=\"legacy\"): nothing authenticates "
               "what travels\n",
               g_run.link, g_run.host);
    }

    int rc = qv_sync_send_hello(h, g_run.link, g_run.host, user, digest, QV_SNDR_SIGNATURE);
    memset(digest, 0, strlen(digest));
    free(digest);
    const std::string where = std::string(g_run.host) + " port " + std::to_string(g_run.port);
    if (rc != 0) {
        QV_LOG(QV_LOG_ERROR, "Failed to authenticate with %s:%s\n", g_run.link, g_run.host);
        qv_sender_note_cause("login", "the login could not be sent to " + where);
        return qv_exit_status_of(rc);
    }
    qv_pmsg* reply = nullptr;
    if (qv_recv_pmsg_timed(h, &reply, 0) != 0 || !reply) {
        QV_LOG(QV_LOG_ERROR, "Failed to authenticate with %s:%s\n", g_run.link, g_run.host);
        qv_sender_note_cause("login", "no answer to the login from " + where);
        qv_pmsg_free(&reply);
        return qv_exit_status_of(-1);
    }
    if (reply->error == QV_REPLY_NOT_CONFIGURED) {
        QV_LOG(QV_LOG_ERROR, "remote system needs to be configured\n");
        qv_sender_note_cause("login", where + ": remote system needs to be configured");
        qv_pmsg_free(&reply);
        return QV_EXIT_ERROR;
    }
    if (reply->error != 0) {
        std::string why = reply->data_len ? std::string(reply->data, strnlen(reply->data, reply->data_len)) : "";
        QV_LOG(QV_LOG_ERROR, "Error: link %s receiver %s username %s : %s\n", g_run.link, g_run.host,
               user ? user : "none", why.c_str());
        qv_sender_note_cause("login", where + " refused the login: " + why);
        qv_pmsg_free(&reply);
        return QV_EXIT_ERROR;
    }
    h->peer_os = reply->sender_os;
    qv_pmsg_free(&reply);

    h->compression = rcv->compression;
    h->active_compression = rcv->compression;
    if (g_run.push) qv_sync_send_config(h, g_run.push);

    const char* list = g_run.list;
    if (g_run.walk) {
        if (write_walk_list(g_run.walk) != 0) return QV_EXIT_ERROR;
        list = g_walk_list.c_str();
    }

    const char* meta = g_run.usevss ? g_run.meta : nullptr;
    qv_snapshot_set_enabled(g_run.usevss);
    if (!g_run.keep && g_run.usevss && list && (meta || g_run.volume) && qv_snapshot_create(meta, g_run.volume) != 0)
        QV_LOG(QV_LOG_ERROR, "No snapshot for this run: files are read as they are\n");

    int result = 0;
    if (g_run.keep)
        result = serve_batches(h, list, lnk, rcv, g_run.status, g_run.check, &kept_io);
    else if (list)
        result = qv_sender_send_list(h, list, lnk, rcv, g_run.status, g_run.check);
    qv_conn_close(h);

    double took = qv_now() - start;
    if (g_run.timing) QV_LOG(QV_LOG_INFO, "Took %.6lf seconds\n", took);
    QV_LOG(QV_LOG_SUBS, "Took %.6lf seconds\n", took);
    if (result == 0) {
        QV_LOG(QV_LOG_SUBS, "qv_sender finished ok pid=%d\n", pid);
        return QV_EXIT_OK;
    }
    if (result > 0) QV_LOG(QV_LOG_SUBS, "qv_sender failed pid=%d\n", pid);
    return qv_exit_status_of(result);
}

}  // namespace
