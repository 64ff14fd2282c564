#include "core/platform/qv_startup.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

void qv_process_startup(void) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
    signal(SIGPIPE, SIG_IGN);
    // A transfer allocates and frees message buffers of 64 KiB and more by
    // the ten thousand. By default glibc hands freed memory at the top of
    // the heap back to the system at once (and large blocks come from fresh
    // mappings), so every buffer starts on new pages, each a page fault:
    // dear on virtual machines. Freed memory is kept for reuse instead.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}
