// qvversion: prints the version of the suite.
#include <cstdio>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_util.h"

namespace {

const qv_cmdline kCmdline = {
    "qvversion", "",
    "qvversion", "Prints the version of the suite.",
    "",          "  0  the version was printed\n  1  usage error",
    nullptr,     0,
    0,           0,
};

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    qv_cmdline_check(&kCmdline, argc, argv);
    // The suffix is fixed: a version string of 1.2 would be printed as 1.2_E. The command line has
    // been checked by then.
    printf("%s_%s\n", qv_version_string(), "E");
    return 0;
}
