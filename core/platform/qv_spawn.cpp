/*
 * Starts programs with posix_spawnp and collects their end with waitpid or wait4, turning the raw
 * status into one number. For a bounded wait the child should be spawned with new_group: its pid
 * is then also its group id, and the kill at the deadline reaches its descendants. A successful
 * wait reaps the child, so a pid must not be waited for or signalled afterwards. Nothing is
 * remembered between calls.
 */
#include "core/platform/qv_spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

int qv_spawn(const std::vector<std::string>& argv, const qv_spawn_opts* opts, pid_t* pid) {
    if (argv.empty() || argv[0].empty() || pid == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    // The pointers borrow the strings of argv, which outlive the call. The closing null is how
    // exec finds the end.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Ignored signals and the blocked mask survive exec, so both are reset. An attribute takes
    // effect only when its flag is set here.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    // A service blocks and ignores signals for itself; its children start
    // with the ordinary dispositions.
    sigaddset(&dflt, SIGPIPE);
    sigaddset(&dflt, SIGTERM);
    sigaddset(&dflt, SIGINT);
    sigaddset(&dflt, SIGUSR1);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    if (opts && opts->new_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means the child's own pid, the number qv_spawn_wait passes to killpg.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    std::vector<int> spares;
    if (opts) {
        for (const auto& m : opts->fds) {
            if (m.first == m.second) {
                // dup2 onto itself would keep close-on-exec set.
                int spare = fcntl(m.first, F_DUPFD_CLOEXEC, 64);
                if (spare < 0) continue;
                // For the pair {3, 3} the spare is copied onto 3, which clears close-on-exec
                // there, while the spare itself closes at exec. It must stay open here until the
                // spawn call has returned.
                spares.push_back(spare);
                posix_spawn_file_actions_adddup2(&actions, spare, m.second);
            } else {
                posix_spawn_file_actions_adddup2(&actions, m.first, m.second);
            }
        }
        // Actions run in the order they were added, so this closes the sources after they were
        // copied. Targets must lie below close_from: with {5, 3} and 4, descriptor 3 stays and 5
        // goes.
        if (opts->close_from > 0) posix_spawn_file_actions_addclosefrom_np(&actions, opts->close_from);
    }
    std::vector<char*> envp;
    // An empty env vector still yields a lone null entry, so the child gets an empty environment
    // rather than this process's.
    if (opts && opts->env) {
        for (const std::string& e : *opts->env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    int rc = posix_spawnp(pid, args[0], &actions, &attr, args.data(), envp.empty() ? environ : envp.data());
    for (int spare : spares) close(spare);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns its error number; errno is set only after the clean-up calls, which
    // could change it.
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

static int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

static int wait_blocking(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) return exit_code_of(status);
        if (r < 0 && errno != EINTR) return -1;
    }
}

int qv_spawn_wait_usage(pid_t pid, struct rusage* usage) {
    int status = 0;
    for (;;) {
        pid_t r = wait4(pid, &status, 0, usage);
        if (r == pid) return exit_code_of(status);
        if (r < 0 && errno != EINTR) return -1;
    }
}

int qv_spawn_wait(pid_t pid, long timeout_ms, bool* timed_out) {
    if (timed_out) *timed_out = false;
    if (timeout_ms <= 0) return wait_blocking(pid);

    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    // A pidfd becomes readable when the child ends but does not reap it, so the loop returns to
    // waitpid for the status.
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (pidfd >= 0) close(pidfd);
            return exit_code_of(status);
        }
        if (r < 0 && errno != EINTR) {
            if (pidfd >= 0) close(pidfd);
            return -1;
        }
        long left_ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (clock::now() >= deadline) break;
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            // left_ms is rounded down: with 0.4 ms left it is 0, and without the added 1 the loop
            // would spin until the deadline.
            poll(&p, 1, (int)left_ms + 1);
        } else {
            // No pidfd (old kernel): look again every 20 ms.
            struct timespec ts = {0, 20 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    if (pidfd >= 0) close(pidfd);
    // The child leads its own group when started for a bounded wait; kill
    // the group so that grandchildren do not outlive the time-out.
    if (killpg(pid, SIGKILL) != 0) kill(pid, SIGKILL);
    // The killed child still has to be reaped, or it would remain a zombie.
    wait_blocking(pid);
    if (timed_out) *timed_out = true;
    // A program can exit with 255 by itself; *timed_out tells the two apart.
    return QV_EXIT_TIMED_OUT;
}

std::string qv_argv_text(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& a : argv) {
        if (!out.empty()) out += ' ';
        // Words that need no quotes are copied unchanged, backslashes included; escapes appear
        // only inside quotes. {cp, my file} becomes cp "my file", and an empty word shows as "".
        bool quote = a.empty() || a.find_first_of(" \t\"'") != std::string::npos;
        if (!quote) {
            out += a;
            continue;
        }
        out += '"';
        for (char c : a) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}
