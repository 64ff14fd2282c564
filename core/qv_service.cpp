#include "core/qv_service.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/platform/qv_startup.h"
#include "core/platform/qv_svcctl.h"
#include "core/qv_defs.h"
#include "core/qv_threads.h"
#include "core/qv_util.h"
#include "qv_install_dirs.h"

namespace {

// The service of this process. The control handler runs on the
// dispatcher (main) thread while the service thread reports its own states:
// `lock` keeps the status record, the checkpoint counter and the order of
// reports consistent. `def` and `dispatcher` are set before any thread
// starts, then only read.
struct Service {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    qv_service_status status{};
    int checkpoint = 1;
    const qv_service_def* def = nullptr;  // set: a service build
    pthread_t dispatcher{};

    // The stop event: manual reset, set once; guarded by event_lock.
    pthread_mutex_t event_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t event_cond = PTHREAD_COND_INITIALIZER;
    bool event_set = false;

    // Set while a fatal exit is under way: the dispatcher then leaves the
    // end of the process, and its status, to the fatal exit.
    volatile sig_atomic_t fatal = 0;
    // Set by the service thread once its main routine has returned.
    std::atomic<bool> service_done{false};
};
Service g;

const char* state_name(int state) {
    switch (state) {
        case QV_SERVICE_STOPPED:
            return "stopped";
        case QV_SERVICE_START_PENDING:
            return "start-pending";
        case QV_SERVICE_STOP_PENDING:
            return "stop-pending";
        case QV_SERVICE_RUNNING:
            return "running";
        default:
            return "unknown";
    }
}

// The report as the service manager reads it: readiness and stopping as
// its own keys, the wait hint as a time-out extension, and the whole record
// as the status text.
void report(const qv_service_status& s) {
    std::string msg;
    if (s.current_state == QV_SERVICE_RUNNING) msg += "READY=1\n";
    if (s.current_state == QV_SERVICE_STOP_PENDING) msg += "STOPPING=1\n";
    if (s.wait_hint > 0) msg += "EXTEND_TIMEOUT_USEC=" + std::to_string(1000LL * s.wait_hint) + "\n";
    msg += "STATUS=" + std::string(g.def != nullptr ? g.def->name : "service") + " " + state_name(s.current_state) +
           " checkpoint=" + std::to_string(s.checkpoint) + " hint=" + std::to_string(s.wait_hint) +
           " exit=" + std::to_string(s.win32_exit_code);
    qv_svcctl_notify(msg.c_str());
}

void set_event() {
    pthread_mutex_lock(&g.event_lock);
    g.event_set = true;
    pthread_cond_broadcast(&g.event_cond);
    pthread_mutex_unlock(&g.event_lock);
}

void wait_event() {
    pthread_mutex_lock(&g.event_lock);
    while (!g.event_set) pthread_cond_wait(&g.event_cond, &g.event_lock);
    pthread_mutex_unlock(&g.event_lock);
}

int current_state() {
    pthread_mutex_lock(&g.lock);
    int state = g.status.current_state;
    pthread_mutex_unlock(&g.lock);
    return state;
}

void service_thread(int argc, char** argv) {
    qv_service_main(argc, argv);
    g.service_done = true;
    // Wake the dispatcher so that it sees the stopped state.
    pthread_kill(g.dispatcher, SIGUSR1);
}

}  // namespace

void qv_service_set_status(int state, int exit_code, int wait_hint) {
    pthread_mutex_lock(&g.lock);
    g.status.current_state = state;
    g.status.win32_exit_code = exit_code;
    g.status.wait_hint = wait_hint;
    g.status.controls_accepted = state == QV_SERVICE_START_PENDING ? 0 : QV_SERVICE_ACCEPT_STOP;
    if (state == QV_SERVICE_RUNNING || state == QV_SERVICE_STOPPED)
        g.status.checkpoint = 0;
    else
        g.status.checkpoint = g.checkpoint++;
    report(g.status);
    pthread_mutex_unlock(&g.lock);
}

void qv_service_ctrl_handler(int control) {
    if (control != QV_SERVICE_CONTROL_STOP) {
        qv_service_set_status(current_state(), 0, 0);
        return;
    }
    qv_service_set_status(QV_SERVICE_STOP_PENDING, 0, QV_SERVICE_STOP_HINT_MS);
    if (g.def != nullptr && g.def->stop_routine != nullptr) g.def->stop_routine();
    qv_service_set_status(QV_SERVICE_STOP_PENDING, 0, g.def != nullptr ? g.def->stop_hint_ms : 0);
    set_event();
    qv_service_set_status(QV_SERVICE_STOPPED, 0, 0);
}

void qv_service_run(int argc, char** argv) {
    qv_service_set_status(QV_SERVICE_RUNNING, 0, 0);
    const int status = g.def != nullptr && g.def->main_routine != nullptr ? g.def->main_routine(argc, argv) : 0;
    if (status != 0) qv_fatal_exit(status);
    wait_event();
    qv_service_set_status(QV_SERVICE_STOPPED, 0, 0);
}

void qv_service_main(int argc, char** argv) {
    // Registering the control handler cannot fail here; a wrapper without a
    // service to run has nothing to report.
    if (g.def == nullptr || g.def->name == nullptr) return;
    pthread_mutex_lock(&g.lock);
    g.status.service_type = QV_SERVICE_OWN_PROCESS;
    g.status.service_exit_code = 0;
    pthread_mutex_unlock(&g.lock);
    qv_service_set_status(QV_SERVICE_START_PENDING, 0, QV_SERVICE_START_HINT_MS);
    qv_service_run(argc, argv);
}

int qv_service_dispatch(const qv_service_def* def, int argc, char** argv) {
    QV_ASSERT(def != nullptr && def->name != nullptr, "service definition");
    qv_process_startup();
    // A service build from here on, also for the arguments' check.
    g.def = def;
    if (argc == 2 && strcmp(argv[1], "--unit") == 0) return qv_service_install(def) == 0 ? 0 : 1;
    if (def->check_args != nullptr) def->check_args(argc, argv);
    g.dispatcher = pthread_self();
    // Blocked before any thread starts, so every thread inherits the mask and
    // the controls reach only the dispatcher's wait.
    if (qv_svcctl_block_signals() != 0) {
        perror("pthread_sigmask");
        return 1;
    }
    std::thread service;
    if (qv_thread_launch(&service, "service", [argc, argv] { service_thread(argc, argv); }) != 0) {
        fputs("Could not start the service thread\n", stderr);
        return 1;
    }
    for (;;) {
        int control = qv_svcctl_wait_control();
        if (current_state() == QV_SERVICE_STOPPED) break;
        qv_service_ctrl_handler(control);
        if (current_state() == QV_SERVICE_STOPPED) break;
    }
    // A fatal exit in progress ends the process itself, with its status.
    while (g.fatal) pause();
    // A main routine still at work is not waited for: it ends with the
    // process. Returning from main would run exit handlers under its feet.
    if (g.service_done) {
        service.join();
        return 0;
    }
    // Left to end with the process, not forgotten.
    service.detach();
    fflush(nullptr);
    _exit(0);
}

void qv_service_fatal_exit(int status) {
    g.fatal = 1;
    qv_service_ctrl_handler(QV_SERVICE_CONTROL_STOP);
    int delay = qv_getenv_int("QV_SERVICE_EXIT_DELAY", 10);
    if (delay > 0) sleep(static_cast<unsigned>(delay));
    fflush(nullptr);
    _exit(status);
}

int qv_service_build(void) { return g.def != nullptr ? 1 : 0; }

void qv_fatal_exit(int status) {
    if (g.def != nullptr) qv_service_fatal_exit(status);
    fflush(nullptr);
    exit(status);
}

namespace {

// systemd reads a quoted word with backslash escapes.
std::string unit_quoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

int qv_service_install(const qv_service_def* def) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0 || def == nullptr || def->name == nullptr) {
        printf("Cannot install service (%d)\n", errno);
        return -1;
    }
    exe[n] = '\0';
    std::string program = exe;
    std::string bindir = program.substr(0, program.rfind('/'));
    const char* installed = getenv("QV_INSTALL_BIN_DIR");
    if (installed && *installed) bindir = installed;
    program = bindir + "/" + program.substr(program.rfind('/') + 1);
    char* found = qv_lookup_base_dir();
    const std::string base = found ? found : QV_DEFAULT_BASE_DIR;
    free(found);
    std::string env = "Environment=" + unit_quoted("QV_BASE_DIR=" + base) + "\n";
    if (bindir != base + "/bin") env += "Environment=" + unit_quoted("QV_BIN_DIR=" + bindir) + "\n";
    const std::string manpage = program.substr(program.rfind('/') + 1);
    printf(
        "# systemd unit of the %s service: saved as %s.service in a unit directory\n"
        "# (/etc/systemd/system), then: systemctl daemon-reload; systemctl enable --now %s\n"
        "[Unit]\n"
        "Description=%s\n"
        "Documentation=man:%s(8)\n"
        "After=network-online.target\n"
        "Wants=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "NotifyAccess=main\n"
        "%s"
        "ExecStart=%s\n"
        "KillMode=process\n"
        "TimeoutStopSec=%d\n"
        "# Usage, configuration and start-up errors are not retried; a crash and a\n"
        "# changed configuration (status 100) start the service again.\n"
        "Restart=on-failure\n"
        "RestartPreventExitStatus=1 5 19\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        def->name, def->name, def->name, def->description ? def->description : def->name, manpage.c_str(), env.c_str(),
        unit_quoted(program).c_str(), (QV_SERVICE_STOP_HINT_MS + def->stop_hint_ms) / 1000 + 5);
    fflush(stdout);
    return 0;
}
