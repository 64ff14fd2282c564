// qv_receiver: the console receiver, and the child that serves one
// connection handed to it with "-s <fd>".
#include "agents/qv_receiver.h"
#include "core/platform/qv_startup.h"

int main(int argc, char** argv) {
    qv_process_startup();
    return qv_receiver_main(argc, argv);
}
