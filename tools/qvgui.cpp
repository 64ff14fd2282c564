// qvgui: opens the administration GUI, the archive qvcdist.jar in the lib
// directory, with the program the desktop registers for it. A failure is
// shown as a message box: a line on standard error and in logs/qvgui.log.
// Exits with 1 when the lib directory is missing or the opener refused.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_dirconfig.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "core/qv_windows.h"

int main(int argc, char** argv) {
    (void)argc;
    qv_process_startup();
    qv_log_init("qvgui", 0, nullptr);
    const char* lib = qv_dirconfig_lib_dir();
    struct stat st;
    if (lib == nullptr || stat(lib, &st) != 0 || !S_ISDIR(st.st_mode)) {
        qv_message_box(argv[0], (std::string("The lib directory ") + (lib ? lib : "") +
                                 " does not exist: the administration GUI is not installed")
                                    .c_str());
        return 1;
    }
    std::string archive = qv_path_join(lib, "qvcdist.jar");
    int r = 0;
    if (qv_shell_open(archive.c_str(), nullptr, &r) == 0) return 0;
    char text[64];
    snprintf(text, sizeof text, "\nReturned %d", r);
    qv_message_box(argv[0], (std::string("Failed to execute: ") + argv[0] + text).c_str());
    return 1;
}
