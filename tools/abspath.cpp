// abspath: prints the full path of its argument. The path is made absolute
// as text: "." and ".." are resolved without looking at the file system,
// and there is no limit on its length.
#include <cerrno>
#include <cstdio>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_files.h"

int main(int argc, char** argv) {
    qv_process_startup();
    if (argc < 2) {
        printf("%s path\n", argv[0]);
        return 1;
    }
    std::string full;
    if (qv_full_path_text(argv[1], &full) != 0) {
        perror(argv[1]);
        return 1;
    }
    printf("%s\n", full.c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}
