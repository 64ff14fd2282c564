// qvfsmonitor: the console build of the file-system change monitor.
#include "agents/qvfsmonitor.h"
#include "core/platform/qv_startup.h"

int main(int argc, char** argv) {
    qv_process_startup();
    return qvfsmonitor_start(argc, argv);
}
