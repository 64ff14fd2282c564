// qv_receiver: the console receiver, and the child that serves one
// connection handed to it with "-s <fd>".
#include "agents/qv_receiver.h"

int main(int argc, char** argv) { return qv_receiver_main(argc, argv); }
