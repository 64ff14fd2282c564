// qvdistsvc: the distribution engine as the service "qvdist". SIGTERM or
// SIGINT runs the engine's stop routine: requests being served finish,
// every distribution thread is flushed and joined, and only then is the
// configuration released. A shutdown request leaves the service running
// (stopped) until the service manager stops it; a changed configuration
// ends the service with status 100.
#include "core/qv_service.h"
#include "engine/qvdist.h"

int main(int argc, char** argv) {
    static const qv_service_def def = {QVDIST_APP_NAME,           qvdist_main,
                                       qvdist_service_stop,       3000,
                                       qvdist_service_check_args, "qvcdist distribution engine"};
    return qv_service_dispatch(&def, argc, argv);
}
