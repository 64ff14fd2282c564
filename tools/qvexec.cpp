// qvexec: hands its command line (every argument, joined by blanks) to the
// desktop's opener. A failure is shown as a message box: a line on standard
// error and in logs/qvexec.log. Exits with 1 when the opener refused.
#include <cstdio>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_log.h"
#include "core/qv_windows.h"

namespace {

const qv_cmdline kCmdline = {
    "qvexec",
    "",
    "qvexec [--] command [argument]...",
    "Hands its command line (the words joined by blanks) to the desktop's opener\n"
    "(xdg-open). A failure is a line on standard error and in logs/qvexec.log.\n"
    "Give \"--\" first when the command starts with '-'.",
    "",
    "  0  the opener took the command\n"
    "  1  usage error; the opener refused\n"
    "  5  no base directory (QV_BASE_DIR)",
    "the command to open",
    1,
    -1,
    0,
};

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    const int first = qv_cmdline_check(&kCmdline, argc, argv);
    qv_log_init("qvexec", 0, nullptr);
    std::string command;
    for (int i = first; i < argc; ++i) {
        if (i > first) command += ' ';
        command += argv[i];
    }
    int r = 0;
    if (qv_shell_open(command.c_str(), nullptr, &r) == 0) return 0;
    char text[64];
    snprintf(text, sizeof text, "\nReturned %d", r);
    qv_message_box(command.c_str(), ("Failed to execute: " + command + text).c_str());
    return 1;
}
