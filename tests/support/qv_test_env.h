// Test support shared by every test program. Before the first test, each
// program gets a fresh temporary base directory (QV_BASE_DIR), a registry
// file path of its own inside it (QV_REGISTRY_FILE, absent until a test
// writes it) and the application name "qvtest", so that nothing touches the
// machine's own installation and the logger can be used at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/qv_testctl.h"

// The base directory made for this test program.
const std::string& qv_test_base_dir();

// A new empty directory under the test program's base directory.
std::string qv_test_make_dir(const std::string& tag);

// Whole-file helpers for fixtures.
bool qv_test_write_file(const std::string& path, const std::string& data);
std::string qv_test_read_file(const std::string& path);

// Sets or unsets an environment variable for the life of the object.
class QvScopedEnv {
  public:
    QvScopedEnv(const char* name, const char* value);  // value nullptr: unset
    ~QvScopedEnv();
    QvScopedEnv(const QvScopedEnv&) = delete;
    QvScopedEnv& operator=(const QvScopedEnv&) = delete;

  private:
    std::string name_;
    std::string old_;
    bool had_old_;
};

// Changes the test environment (core/qv_testctl.h) for what follows: `set`
// edits a copy of the one in force. qv_test_env_set(nullptr) puts the real
// system back.
template <class Set>
void qv_test_env_change(Set set) {
    qv_test_env env = qv_test_env_get();
    set(env);
    qv_test_env_set(&env);
}

// Sends this process's log to `path` for the life of the object, then back
// to the process's own standard output and error.
class QvScopedLogFile {
  public:
    explicit QvScopedLogFile(const std::string& path);
    ~QvScopedLogFile();
    QvScopedLogFile(const QvScopedLogFile&) = delete;
    QvScopedLogFile& operator=(const QvScopedLogFile&) = delete;
};

// Result of running a program to its end.
struct QvRunResult {
    int status = -1;  // exit status, 128 + signal when killed
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs argv[0] with the given arguments and extra environment (added to this
// process's environment), collecting both output streams.
QvRunResult qv_test_run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// Starts argv[0] in the background with the given extra environment, its
// standard output and error written to the two files. With `own_group` the
// child leads a new process group (killpg(pid, ...) then reaches whatever it
// starts too). The child's pid, or -1; the caller waits for it.
int qv_test_spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& out_file, const std::string& err_file, bool own_group = false);

// Path of a helper program built from tests/<dir>/<name>_prog.cpp.
std::string qv_test_prog(const std::string& name);

// Bytes this process holds from its allocator (the sanitizer's, when one
// replaces it), for tests that some memory was let go.
size_t qv_test_heap_in_use();

// What /proc shows of a running process: its children; the paths of the
// files it holds open (an unnamed or removed file reads "<dir>/#<inode>
// (deleted)" and the like); a value in kB from its status ("VmRSS",
// "VmHWM"), -1 when the process or the field is gone.
std::vector<pid_t> qv_test_children(pid_t pid);
std::vector<std::string> qv_test_open_paths(pid_t pid);
long qv_test_status_kb(pid_t pid, const std::string& field);
// CPU seconds (user + system) a running process has used, -1 when it is gone.
double qv_test_cpu_seconds(pid_t pid);
