/*
 * Receives service controls by waiting for signals synchronously and sends state reports as
 * datagrams to a Unix socket. The signals must be blocked before other threads start and before
 * the wait begins, or their default action could end the process. Blocking and waiting build their
 * set in one helper, so the two always agree.
 */
#include "core/platform/qv_svcctl.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    return set;
}

}  // namespace

int qv_svcctl_block_signals(void) {
    sigset_t set = control_signals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1;
}

int qv_svcctl_wait_control(void) {
    sigset_t set = control_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        return sig == SIGUSR1 ? QV_SERVICE_CONTROL_INTERROGATE : QV_SERVICE_CONTROL_STOP;
    }
}

int qv_svcctl_notify(const char* text) {
    // A raw read: the service manager's own variable, never a setting of
    // ours, read below core and its settings accessor.
    const char* path = getenv("NOTIFY_SOCKET");
    if (path == nullptr || *path == '\0') return 1;
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    // A path that fills sun_path completely is refused too, which leaves room for the closing
    // zero.
    if ((path[0] != '/' && path[0] != '@') || len >= sizeof addr.sun_path) {
        errno = EINVAL;
        return -1;
    }
    memcpy(addr.sun_path, path, len);
    // A leading '@' names a socket in the abstract namespace.
    if (path[0] == '@') addr.sun_path[0] = '\0';
    // The length covers only the bytes of the name. In the abstract namespace trailing zeros would
    // count as part of it: "@abc" must be sent as four bytes, a zero and "abc".
    socklen_t addrlen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ssize_t n = sendto(fd, text, strlen(text), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&addr), addrlen);
    // close may overwrite the errno of sendto.
    int err = errno;
    close(fd);
    errno = err;
    return n == static_cast<ssize_t>(strlen(text)) ? 0 : -1;
}
