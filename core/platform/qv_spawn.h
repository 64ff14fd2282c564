// Child processes from an argument vector, never through a shell: the one
// place where the suite starts programs (process runners, hand-off of a
// socket to a child, the launchers). Waits can be bounded; a bounded wait
// that runs out kills the child's whole process group.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// Exit code reported for a child killed at the end of a bounded wait.
#define QV_EXIT_TIMED_OUT 255

struct qv_spawn_opts {
    // Start the child as the leader of a new process group (needed for a
    // bounded wait, so that its own children are killed with it).
    bool new_group = false;
    // Descriptors to place in the child: {source, target}, in order. A
    // target keeps its descriptor across exec even when the source is
    // close-on-exec. A source must not be the target of an earlier pair.
    std::vector<std::pair<int, int>> fds;
    // Every descriptor from this number up is closed in the child (0: none),
    // so that those this process inherited without close-on-exec stay out.
    int close_from = 0;
    // The child's environment, "NAME=value" texts (null: this process's).
    const std::vector<std::string>* env = nullptr;
};

// Starts argv[0] (looked up in PATH when it holds no '/') with the argument
// vector. Returns 0 with *pid set, or -1 with errno set; the caller logs.
int qv_spawn(const std::vector<std::string>& argv, const qv_spawn_opts* opts, pid_t* pid);

// Waits for a child of qv_spawn. timeout_ms <= 0 waits without limit. The
// result is the exit code, 128 + the signal for a child ended by a signal,
// QV_EXIT_TIMED_OUT (with *timed_out set) when the limit ran out and the
// child's process group was killed, or -1 when the wait itself failed.
int qv_spawn_wait(pid_t pid, long timeout_ms, bool* timed_out);

// Waits without limit for a child of qv_spawn and fills *usage with the
// resources the child used (wait4). The exit code as qv_spawn_wait gives
// it, or -1 when the wait failed.
int qv_spawn_wait_usage(pid_t pid, struct rusage* usage);

// The argument vector as one line for log messages, words holding blanks
// or quotes quoted.
std::string qv_argv_text(const std::vector<std::string>& argv);
