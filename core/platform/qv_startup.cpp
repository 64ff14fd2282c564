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

void qv_memory_limit_arenas(int arenas) {
    if (arenas > 0) mallopt(M_ARENA_MAX, arenas);
}

void qv_memory_give_back(void) {
    // Counting what is free walks the arenas' bins: cheap next to the
    // trim, which also returns the free pages inside the heaps.
    const size_t kWorthIt = 8u << 20;
    struct mallinfo2 mi = mallinfo2();
    if (mi.fordblks > kWorthIt) malloc_trim(0);
}
