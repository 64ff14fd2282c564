// qvdistsvc: the distribution engine as the service "qvdist". SIGTERM or
// SIGINT runs the engine's stop routine: requests being served finish,
// every distribution thread is flushed and joined, and only then is the
// configuration released. A shutdown request leaves the service running
// (stopped) until the service manager stops it; a changed configuration
// ends the service with status 100.
#include "core/qv_service.h"
#include "engine/qvdist.h"

void qv_fatal_exit(int status) { qv_service_fatal_exit(status); }

namespace {

int engine_service_main(int argc, char** argv) {
    int status = qvdist_main(argc, argv);
    if (status != 0) qv_fatal_exit(status);
    return 0;
}

const qv_service_def kService = {QVDIST_APP_NAME,           engine_service_main,          qvdist_service_stop, 3000,
                                 qvdist_service_check_args, "qvcdist distribution engine"};

}  // namespace

int main(int argc, char** argv) { return qv_service_dispatch(&kService, argc, argv); }
