// qv_sender: sends one batch of files to one receiver.
#include <cstdlib>

#include "agents/qv_sender.h"

int main(int argc, char** argv) { exit(qv_sender_main(argc, argv)); }
