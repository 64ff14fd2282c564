// The service wrapper: the whole main() of the four service programs
// (scheduler, engine, receiver, file-system monitor). It connects a
// program's main routine and stop routine to the service manager: the main
// thread plays the control dispatcher (signals, see
// core/platform/qv_svcctl.h), a service thread runs the program, and every
// state change is reported. A service program is one call:
//
//   int main(int argc, char** argv) {
//       static const qv_service_def def = {"qvdist", qvdist_main, qvdist_service_stop, 3000,
//                                          qvdist_service_check_args, "qvcdist distribution engine"};
//       return qv_service_dispatch(&def, argc, argv);
//   }
//
// Before anything starts, the arguments are read as the main routine will
// read them (-h, --help and usage errors end the process there, see
// core/qv_cmdline.h), and "--unit" alone prints the service's systemd unit.
//
// Code shared by a program's console and service builds asks
// qv_service_build() which one runs, and ends on a fatal error through
// qv_fatal_exit either way. The wrapper logs nothing; the programs log.
#pragma once

// Service states.
#define QV_SERVICE_STOPPED 1
#define QV_SERVICE_START_PENDING 2
#define QV_SERVICE_STOP_PENDING 3
#define QV_SERVICE_RUNNING 4

#define QV_SERVICE_OWN_PROCESS 0x10
#define QV_SERVICE_ACCEPT_STOP 1

// Wait hints of the reports the wrapper makes on its own.
#define QV_SERVICE_START_HINT_MS 3000
#define QV_SERVICE_STOP_HINT_MS 20000

struct qv_service_def {
    const char* name;  // "qvsched", "qvdist", "qv_receiver", "qvfsmonitor"
    // The program, on the service thread: it may return at any time, with
    // its exit status; a status other than 0 ends the service and the
    // process with it (qv_fatal_exit).
    int (*main_routine)(int, char**);
    void (*stop_routine)(void);       // must be safe while the main routine runs
    int stop_hint_ms;                 // the second stop-pending report's wait hint
    void (*check_args)(int, char**);  // reads the arguments before the start; null: none taken
    const char* description;          // what the service is, for its unit
};

// The status record, as last reported.
struct qv_service_status {
    int service_type;
    int current_state;
    int controls_accepted;
    int win32_exit_code;
    int service_exit_code;  // always 0
    int checkpoint;
    int wait_hint;
};

// The program entry: start-up hygiene, control signals blocked, the service
// entry started on its own thread, then controls dispatched until the
// service has stopped. Returns 0; when the main routine is still busy at
// that point the process ends here, as the service manager would end it.
int qv_service_dispatch(const qv_service_def* def, int argc, char** argv);

// The service entry: start-pending (3000 ms), then qv_service_run.
void qv_service_main(int argc, char** argv);

// Running, the main routine, the wait for the stop event, then stopped.
void qv_service_run(int argc, char** argv);

// Fills the status record and reports it; pending states take the next
// checkpoint (1, 2, 3, ... for the life of the process).
void qv_service_set_status(int state, int exit_code, int wait_hint);

// Stop: stop-pending (20000 ms), the stop routine, stop-pending (the
// program's hint), stop event, stopped. Any other control: the current state
// is reported again.
void qv_service_ctrl_handler(int control);

// The fatal exit of a service build: stops through the control handler,
// waits (10 s, QV_SERVICE_EXIT_DELAY seconds when set) and ends the process
// with `status`.
[[noreturn]] void qv_service_fatal_exit(int status);

// 1 in a service build (the process runs under qv_service_dispatch), else 0.
int qv_service_build(void);
// Ends the process after a fatal error with `status`: a service build
// through qv_service_fatal_exit, a console program at once (output
// flushed, exit handlers run).
[[noreturn]] void qv_fatal_exit(int status);

// Prints a systemd unit for the running program to standard output; the
// system never installs it itself (cmake --install places the units it
// prints). ExecStart is this program (in QV_INSTALL_BIN_DIR when that is
// set: where a package puts it); the environment carries the base
// directory in force (else QV_DEFAULT_BASE_DIR), and QV_BIN_DIR when the
// programs are not in its bin/. 0 or -1.
int qv_service_install(const qv_service_def* def);
