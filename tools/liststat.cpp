// liststat: prints size, creation and modification time, mode and owner of
// every path listed in the text files named on its command line, then the
// totals. Lines may be of any length. The creation time is the birth time
// where the file system records one, else the time of the last status
// change, the nearest Linux has.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_strings.h"

namespace {

struct Totals {
    long verified = 0;
    long failed = 0;
    double bytes = 0;
};

void stat_line(const char* path, Totals* t) {
    struct statx sx;
    if (statx(AT_FDCWD, path, 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        printf("ACESS ERR(%d)| %s\n", errno, path);
        t->failed++;
        return;
    }
    // Some file systems answer for the birth time without keeping one: 0.
    bool born = (sx.stx_mask & STATX_BTIME) && sx.stx_btime.tv_sec != 0;
    time_t created = born ? (time_t)sx.stx_btime.tv_sec : (time_t)sx.stx_ctime.tv_sec;
    char ctext[64], mtext[64];
    qv_ctime(created, ctext);
    qv_ctime((time_t)sx.stx_mtime.tv_sec, mtext);
    printf("%12.0lf |%s|%s|0%o|0%o | %s\n", (double)sx.stx_size, ctext, mtext, (unsigned)sx.stx_mode,
           (unsigned)sx.stx_uid, path);
    t->verified++;
    t->bytes += (double)sx.stx_size;
}

void list_file(const char* name, Totals* t) {
    FILE* f = fopen(name, "re");
    if (f == nullptr) {
        perror(name);
        return;
    }
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
        if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
        if (n == 0) continue;
        stat_line(line, t);
    }
    if (ferror(f)) perror(name);
    free(line);
    fclose(f);
}

const qv_cmdline kCmdline = {
    "liststat",
    "",
    "liststat [listfile]...",
    "For every path listed in the files named (one a line, of any length): size,\n"
    "creation time (the birth time where the file system keeps one, else the\n"
    "status-change time), modification time, mode and owner in octal; then totals.",
    "",
    "  0  the report was printed (paths that cannot be examined are counted in it)\n"
    "  1  usage error",
    nullptr,
    0,
    -1,
    0,
};

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    const int first = qv_cmdline_check(&kCmdline, argc, argv);
    Totals t;
    for (int i = first; i < argc; ++i) list_file(argv[i], &t);
    printf("\nTotal files verified:              %8ld  Total size: %20.0lf Bytes \n", t.verified, t.bytes);
    printf("Total files that could not access: %8ld\n", t.failed);
    printf("Total files:                       %8ld\n", t.verified + t.failed);
    return 0;
}
