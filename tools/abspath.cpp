// abspath: prints the full path of its argument. The path is made absolute
// as text: "." and ".." are resolved without looking at the file system,
// and there is no limit on its length.
#include <cerrno>
#include <cstdio>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_files.h"

namespace {

const qv_cmdline kCmdline = {
    "abspath",
    "",
    "abspath [--] path",
    "Prints the absolute path of path, worked out as text: \".\" and \"..\" are resolved\n"
    "without looking at the disk, and there is no limit on its length.",
    "",
    "  0  the path was printed\n"
    "  1  usage error; the current directory cannot be read, or the output failed",
    "a path",
    1,
    1,
    0,
};

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    const int first = qv_cmdline_check(&kCmdline, argc, argv);
    const char* path = argv[first];
    std::string full;
    if (qv_full_path_text(path, &full) != 0) {
        perror(path);
        return 1;
    }
    printf("%s\n", full.c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}
