/*
 * Gives each test program a private working area and the means to run and watch child processes. A
 * gtest environment registered by a static initialiser makes the base directory before the first
 * test and removes it after the last; the other helpers share that path, which is empty until
 * then. The run and spawn helpers build a child's arguments and environment the same way, one
 * collecting output through pipes until the end, the other leaving the child running. The rest
 * read /proc, where a process may vanish between two reads.
 */
#include "support/qv_test_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer's run-time, which replaces the allocator.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/qv_log.h"
#include "core/qv_util.h"

extern char** environ;

namespace {

std::string g_base_dir;

class QvTestEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvtest.XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable copy with its own
        // terminating zero.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            perror("mkdtemp");
            abort();
        }
        g_base_dir = buf.data();
        // Set in the process environment, so children started through SpawnArgs inherit the same
        // base directory and registry file.
        setenv("QV_BASE_DIR", g_base_dir.c_str(), 1);
        setenv("QV_REGISTRY_FILE", (g_base_dir + "/registry.reg").c_str(), 1);
        unsetenv("QV_LOG_LEVEL");
        unsetenv("QV_LOG_FILE");
        unsetenv("QV_LOG_STDOUT");
        qv_set_app_name("qvtest");
    }

    void TearDown() override {
        // QV_TEST_KEEP keeps the directory whatever its value, even an empty one. A failed removal
        // is only printed and fails no test.
        if (!g_base_dir.empty() && !getenv("QV_TEST_KEEP")) {
            std::string cmd = "rm -rf '" + g_base_dir + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_base_dir.c_str());
        }
    }
};

// Registering during static initialisation spares the test programs any set-up code. gtest owns
// the object from here on, so nothing deletes it.
const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new QvTestEnvironment);

// The argument and environment vectors of a child: this process's
// environment with `env` laid over it.
struct SpawnArgs {
    // envp and args point into these strings, so the object must outlive the spawn call; a copy's
    // pointers would still lead into the original.
    std::vector<std::string> env_text;
    std::vector<std::string> argv_copy;
    std::vector<char*> envp;
    std::vector<char*> args;

    SpawnArgs(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) : argv_copy(argv) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            const char* eq = strchr(*e, '=');
            // An entry without '=' is left out of the child's environment.
            if (eq) merged[std::string(*e, eq - *e)] = eq + 1;
        }
        // Merging by name leaves one entry per variable: with A=1 inherited and A=2 in `env`, the
        // child sees only A=2.
        for (const auto& kv : env) merged[kv.first] = kv.second;
        for (const auto& kv : merged) env_text.push_back(kv.first + "=" + kv.second);
        // Pointers are taken only once env_text is complete, because growing the vector could move
        // the strings.
        for (auto& s : env_text) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        for (auto& s : argv_copy) args.push_back(&s[0]);
        args.push_back(nullptr);
    }
};

}  // namespace

const std::string& qv_test_base_dir() { return g_base_dir; }

std::string qv_test_make_dir(const std::string& tag) {
    std::string tmpl = g_base_dir + "/" + tag + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return std::string();
    return buf.data();
}

bool qv_test_write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
    return bool(f);
}

std::string qv_test_read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    // Copies up to end of file without asking for the size, which suits /proc files. A missing
    // file gives an empty string, just as an empty one does, and the /proc helpers below rely on
    // that.
    s << f.rdbuf();
    return s.str();
}

QvScopedLogFile::QvScopedLogFile(const std::string& path) { qv_log_set_file(path.c_str()); }

QvScopedLogFile::~QvScopedLogFile() { qv_log_clear_file(); }

QvScopedEnv::QvScopedEnv(const char* name, const char* value) : name_(name), had_old_(false) {
    if (const char* old = getenv(name)) {
        // Copied before the variable changes, since setenv may invalidate the pointer from getenv.
        // had_old_ tells an empty old value from none.
        old_ = old;
        had_old_ = true;
    }
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

QvScopedEnv::~QvScopedEnv() {
    if (had_old_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

QvRunResult qv_test_run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    QvRunResult r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;

    SpawnArgs sa(argv, env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies on 1 and 2 lose the close-on-exec flag, while the pipes' own descriptors close in
    // the child at exec.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid;
    int rc = posix_spawn(&pid, sa.args[0], &fa, nullptr, sa.args.data(), sa.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends, or the reads below would never see end of file.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        // posix_spawn returns the error number itself. The status stays -1, which no finished
        // child can give.
        r.err = std::string("spawn failed: ") + strerror(rc);
        return r;
    }

    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        // Both pipes are served together, because a child blocked on a full error pipe would never
        // finish its standard output.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream drops out while the
                // other goes on.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A child killed by signal 9 gives 128 + 9 = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

int qv_test_spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& out_file, const std::string& err_file, bool own_group) {
    SpawnArgs sa(argv, env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        // Group 0 means a new group whose id is the child's own pid.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid;
    int rc = posix_spawn(&pid, sa.args[0], &fa, &attr, sa.args.data(), sa.envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

std::string qv_test_prog(const std::string& name) { return std::string(QV_TEST_PROG_DIR) + "/" + name; }

size_t qv_test_heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    // Large blocks are mapped on their own and counted in hblkhd, not uordblks, so both are
    // needed.
    return m.uordblks + m.hblkhd;
#endif
}

std::vector<pid_t> qv_test_children(pid_t pid) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        // The parent follows the command, which may hold anything but ')'.
        std::string stat = qv_test_read_file(std::string("/proc/") + e->d_name + "/stat");
        size_t close = stat.rfind(')');
        // In "7 (sh) S 12 ..." the parent's pid starts four characters after the ')'. A process
        // that ended meanwhile reads as empty text and is skipped.
        if (close != std::string::npos && stat.size() > close + 4 && atoi(stat.c_str() + close + 4) == pid)
            out.push_back(atoi(e->d_name));
    }
    if (d) closedir(d);
    return out;
}

double qv_test_cpu_seconds(pid_t pid) {
    std::string stat = qv_test_read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // After the command: state, then fields 4 on; utime and stime are 14, 15.
    std::vector<std::string> f;
    // f[0] is field 3, the state, so field 14 lands in f[11] and field 15 in f[12]; 13 pieces are
    // enough.
    size_t pos = close + 2;
    while (pos < stat.size() && f.size() < 13) {
        size_t sp = stat.find(' ', pos);
        f.push_back(stat.substr(pos, sp - pos));
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    if (f.size() < 13) return -1;
    // The fields count clock ticks: at 100 ticks a second, 200 + 50 ticks are 2.5 seconds.
    return (atof(f[11].c_str()) + atof(f[12].c_str())) / (double)sysconf(_SC_CLK_TCK);
}

std::vector<std::string> qv_test_open_paths(pid_t pid) {
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        char target[4096];
        // readlink adds no terminating zero, so the length builds the string. "." and ".." are no
        // links, fail here and are left out.
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target);
        if (n > 0) out.emplace_back(target, (size_t)n);
    }
    if (d) closedir(d);
    return out;
}

long qv_test_status_kb(pid_t pid, const std::string& field) {
    std::istringstream in(qv_test_read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, field.size() + 1, field + ":") == 0) return atol(line.c_str() + field.size() + 1);
    return -1;
}
