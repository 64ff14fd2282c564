// The scheduler's workers: each takes command lines from the job queue and
// runs them one after another through the shell, logging what they print.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/platform/qv_spawn.h"
#include "core/qv_capacity_q.h"
#include "core/qv_log.h"
#include "core/qv_redact.h"
#include "scheduler/scheduler.h"

int qv_sched_run_command(const char* line) {
    const std::string shown = qv_redact_line(line);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        QV_LOG_ERRNO(shown.c_str());
        return -1;
    }
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    qv_spawn_opts opts;
    // A group of its own: a stop of the service, or a signal to the
    // scheduler's group, leaves the command and what it started alone.
    opts.new_group = true;
    opts.fds = {{fds[1], 1}, {fds[1], 2}};
    if (null_in >= 0) opts.fds.push_back({null_in, 0});
    pid_t pid = -1;
    int rc = qv_spawn({"/bin/sh", "-c", line}, &opts, &pid);
    int err = errno;
    close(fds[1]);
    if (null_in >= 0) close(null_in);
    if (rc != 0) {
        close(fds[0]);
        QV_LOG(QV_LOG_ERROR, "%s: %s[%d]\n", shown.c_str(), strerror(err), err);
        return -1;
    }
    FILE* out = fdopen(fds[0], "r");
    if (out == nullptr) {
        QV_LOG_ERRNO(shown.c_str());
        close(fds[0]);
    } else {
        char* buf = nullptr;
        size_t cap = 0;
        ssize_t n;
        while ((n = getline(&buf, &cap, out)) > 0) {
            if (buf[n - 1] == '\n')
                QV_LOG(QV_LOG_INFO, "%s", buf);
            else
                QV_LOG(QV_LOG_INFO, "%s\n", buf);
        }
        free(buf);
        fclose(out);
    }
    return qv_spawn_wait(pid, 0, nullptr);
}

void* qv_sched_worker(void* queue) {
    auto* q = static_cast<qv_capacity_q*>(queue);
    while (!qv_sched_stopping()) {
        char* line = static_cast<char*>(qv_capacity_q_wait_get(q));
        if (line == nullptr) break;
        const std::string shown = qv_redact_line(line);
        QV_LOG(QV_LOG_INFO, "Executing scheduled task %s\n", shown.c_str());
        QV_LOG(QV_LOG_INFO, "Items remaining in the queue: %d\n", qv_capacity_q_count(q));
        int status = qv_sched_run_command(line);
        QV_LOG(QV_LOG_INFO, "Finished scheduled task : %s\n", shown.c_str());
        if (status != 0)
            QV_LOG(QV_LOG_ERROR, "Scheduled task %s ended with exit status %d\n", shown.c_str(), status);
        else
            QV_LOG(QV_LOG_INFO, "Scheduled task %s ended with exit status 0\n", shown.c_str());
        free(line);
    }
    QV_LOG(QV_LOG_INFO, "Terminating qvscheduler worker thread\n");
    return nullptr;
}
