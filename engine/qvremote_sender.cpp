// The sender a transfer worker keeps: one qv_sender in kept mode (-k) per
// worker, started with its first batch and asked for batch after batch
// over its standard input, so that its connection, hello and keys serve
// them all (see qvremote.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform/qv_spawn.h"
#include "core/qv_defs.h"
#include "core/qv_log.h"
#include "engine/qvremote.h"

namespace {

void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Reads one line of the sender's output into *line: 1, 0 when its output
// ended first, -1 for anything else (logged).
int read_line(int fd, std::string* line) {
    line->clear();
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            QV_LOG_ERRNO("the sender's answer");
            return -1;
        }
        if (n == 0) return 0;
        if (c == '\n') return 1;
        if (line->size() > 64) {
            QV_LOG(QV_LOG_ERROR, "The sender's answer is no number: [%s...]\n", line->c_str());
            return -1;
        }
        *line += c;
    }
}

bool parse_count(const char* text, const char** end, unsigned long long* v) {
    char* stop = nullptr;
    errno = 0;
    if (*text < '0' || *text > '9') return false;
    *v = strtoull(text, &stop, 10);
    *end = stop;
    return errno == 0;
}

// Reads the answer line: 1 with the number, 0 when the sender's output
// ended first, -1 for anything else (logged). Progress lines before it
// ("+<files> <bytes>") go to `progress`.
int read_answer(int fd, long* value, const qv_sender_progress& progress) {
    std::string line;
    for (;;) {
        int got = read_line(fd, &line);
        if (got <= 0) return got;
        if (line.empty() || line[0] != '+') break;
        const char* p = line.c_str() + 1;
        unsigned long long files = 0, bytes = 0;
        if (!parse_count(p, &p, &files) || *p++ != ' ' || !parse_count(p, &p, &bytes) || *p != '\0') {
            QV_LOG(QV_LOG_ERROR, "The sender's progress is no pair of counts: [%s]\n", line.c_str());
            return -1;
        }
        if (progress) progress(files, bytes);
    }
    char* end = nullptr;
    errno = 0;
    *value = strtol(line.c_str(), &end, 10);
    if (line.empty() || errno != 0 || *end != '\0') {
        QV_LOG(QV_LOG_ERROR, "The sender's answer is no number: [%s]\n", line.c_str());
        return -1;
    }
    return 1;
}

}  // namespace

int qv_kept_sender_start(qv_kept_sender* s, const qv_sender_args& args) {
    QV_ASSERT(s != nullptr && s->pid < 0, "kept sender");
    std::vector<std::string> argv = qv_remote_sender_argv(args);
    argv.push_back("-k");
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0) {
        QV_LOG_ERRNO("pipe");
        return -1;
    }
    if (pipe2(from, O_CLOEXEC) != 0) {
        QV_LOG_ERRNO("pipe");
        close(to[0]);
        close(to[1]);
        return -1;
    }
    qv_spawn_opts opts;
    opts.fds = {{to[0], STDIN_FILENO}, {from[1], STDOUT_FILENO}};
    QV_LOG(QV_LOG_SYNC, "Starting the kept sender:[%s]\n", qv_argv_text(argv).c_str());
    int rc = qv_spawn(argv, &opts, &s->pid);
    if (rc != 0) QV_LOG_ERRNO(argv[0].c_str());
    close(to[0]);
    close(from[1]);
    if (rc != 0) {
        close(to[1]);
        close(from[0]);
        s->pid = -1;
        return -1;
    }
    s->to = to[1];
    s->from = from[0];
    s->batches = 0;
    return 0;
}

bool qv_kept_sender_ask(qv_kept_sender* s, const std::string& meta, const std::string& volume, int slot) {
    QV_ASSERT(s != nullptr && s->pid > 0, "kept sender");
    const std::string request = meta + "|" + volume + (slot > 0 ? "|" + std::to_string(slot) : "") + "\n";
    for (size_t off = 0; off < request.size();) {
        ssize_t n = write(s->to, request.data() + off, request.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // it has ended (EPIPE): its exit status tells why
        off += (size_t)n;
    }
    return true;
}

int qv_kept_sender_answer(qv_kept_sender* s, long* answer, const qv_sender_progress& progress) {
    QV_ASSERT(s != nullptr && s->pid > 0, "kept sender");
    int got = read_answer(s->from, answer, progress);
    if (got == 1) s->batches++;
    return got;
}

bool qv_kept_sender_answered(const qv_kept_sender* s, int wait_ms) {
    struct pollfd p = {s->from, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    return r > 0;
}

int qv_kept_sender_stop(qv_kept_sender* s) {
    if (!s || s->pid <= 0) return -1;
    close_fd(&s->to);
    // Its end of input ends it once it is between batches; a sender that
    // will not answer any more is ended.
    int code = qv_spawn_wait(s->pid, 60000, nullptr);
    close_fd(&s->from);
    s->pid = -1;
    return code;
}

long qv_kept_sender_cpu_tenths(const qv_kept_sender* s) {
    if (!s || s->pid <= 0) return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)s->pid);
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // Fields after the command name (which may hold blanks) start after
    // its closing parenthesis; utime and stime are the 12th and 13th then.
    const char* p = strrchr(buf, ')');
    if (!p) return 0;
    unsigned long utime = 0, stime = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    long hz = sysconf(_SC_CLK_TCK);
    return hz > 0 ? (long)((utime + stime) * 10 / (unsigned long)hz) : 0;
}
