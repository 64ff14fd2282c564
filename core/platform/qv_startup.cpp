#include "core/platform/qv_startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

void qv_process_startup(void)
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
    signal(SIGPIPE, SIG_IGN);
}
