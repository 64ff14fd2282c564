// qvm: prints the MD5 digest, size and read rate of each regular file named
// on the command line. Exits with 1 when any name could not be read.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_digest.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_time.h"

namespace {

// KiB per second; -1 when there is nothing to measure (an empty file, or a
// read too quick for the clock).
double rate_kib(double bytes, double seconds) {
    if (bytes <= 0 || seconds <= 0) return -1;
    return bytes / seconds / 1024.0;
}

// 0, or -1 when the file could not be examined or read.
int digest_one(const char* name) {
    struct stat st;
    if (stat(name, &st) != 0) {
        perror(name);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) return 0;
    double start = qv_mono_now();
    char* md5 = qv_md5_file_hex(name);
    int err = errno;
    double took = qv_mono_now() - start;
    if (md5 == nullptr) {
        printf("ERROR: %.6lf sec | *** | %s\n", took, name);
        errno = err;
        perror(name);
        return -1;
    }
    std::string full;
    if (qv_full_path_text(name, &full) != 0) full = name;
    printf("%12.6lf sec | %14.0lf B| %14.0lf KBPS| MD5: %s  | %s\n", took, (double)st.st_size,
           rate_kib((double)st.st_size, took), md5, full.c_str());
    free(md5);
    return 0;
}

const qv_cmdline kCmdline = {
    "qvm",
    "",
    "qvm file...",
    "Prints the MD5 digest, size and read rate of each regular file named; other\n"
    "kinds of file are skipped.",
    "",
    "  0  every file named could be read\n"
    "  1  usage error; a file does not exist or could not be read\n"
    "  5  no base directory (QV_BASE_DIR)",
    "a file name",
    1,
    -1,
    0,
};

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    const int first = qv_cmdline_check(&kCmdline, argc, argv);
    qv_log_init("qvm", 1, nullptr);
    int failures = 0;
    for (int i = first; i < argc; ++i)
        if (digest_one(argv[i]) != 0) failures++;
    fflush(stdout);
    return failures ? 1 : 0;
}
