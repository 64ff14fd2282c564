// A small service for the wrapper's tests. Its behaviour comes from the
// environment:
//   PROBE_NAME   service name (default "qvprobe")
//   PROBE_HINT   second stop-pending wait hint in ms (default 3000)
//   PROBE_MODE   "return": the main routine returns at once;
//                "block": it runs until the stop routine has run;
//                "fatal": it ends through the fatal exit with status 7;
//                "status": it returns the status 7
// Each routine call is reported on the notify socket as "PROBE=<what>", so
// the test sees it in order with the wrapper's own reports.
// With the argument "--unit" alone the wrapper prints its systemd unit instead.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/platform/qv_svcctl.h"
#include "core/qv_service.h"

namespace {

std::atomic<bool> g_stopped{false};

void note(const std::string& line) { qv_svcctl_notify(("PROBE=" + line).c_str()); }

const char* mode() {
    const char* m = getenv("PROBE_MODE");
    return m != nullptr ? m : "return";
}

int probe_main(int argc, char** argv) {
    std::string line = "main argc=" + std::to_string(argc);
    for (int i = 1; i < argc; i++) line += std::string(" ") + argv[i];
    note(line);
    if (strcmp(mode(), "fatal") == 0) qv_fatal_exit(7);
    if (strcmp(mode(), "status") == 0) return 7;
    if (strcmp(mode(), "block") == 0) {
        while (!g_stopped) usleep(1000);
    }
    return 0;
}

void probe_stop() {
    note("stop");
    g_stopped = true;
}

}  // namespace

int main(int argc, char** argv) {
    static std::string name = getenv("PROBE_NAME") != nullptr ? getenv("PROBE_NAME") : "qvprobe";
    int hint = getenv("PROBE_HINT") != nullptr ? atoi(getenv("PROBE_HINT")) : 3000;
    static const qv_service_def def = {name.c_str(), probe_main, probe_stop, hint, nullptr, "qvcdist probe service"};
    return qv_service_dispatch(&def, argc, argv);
}
