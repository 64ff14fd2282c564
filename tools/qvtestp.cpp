// qvtestp: checks that the receiver's data port and the engine's control
// port are free to be listened on, then waits for a key. It leaves the pid
// files of the programs it stands in for alone.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_dirconfig.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "core/qv_util.h"
#include "core/qv_winsec.h"
#include "transport/qv_sockets.h"

namespace {

// 0 when the port could be listened on.
int try_port(int port, const char* prefix) {
    int fd = qv_tcp_server(port);
    if (fd < 0) {
        int err = errno;
        fprintf(stderr, "%s%s[%d]\n", prefix, strerror(err), err);
        fprintf(stderr, "Receiver port was %d\n", port);
        return -1;
    }
    qv_socket_close(fd);
    return 0;
}

const qv_cmdline kCmdline = {
    "qvtestp",
    "",
    "qvtestp",
    "Checks that the receiver's data port (QV_DISTRIBUTION_PORT, 8888) and the\n"
    "engine's control port (QV_COLLECTOR_PORT, 9000) can be listened on, then waits\n"
    "for a key. A port that is taken is told on standard error with the reason.",
    "",
    "  0  both ports can be listened on\n"
    "  1  usage error; a port cannot be listened on\n"
    "  5  no base directory (QV_BASE_DIR)",
    nullptr,
    0,
    0,
    0,
};

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    qv_cmdline_check(&kCmdline, argc, argv);
    qv_log_init("qvtestp", 1, nullptr);
    qv_log_set_file(qv_path_join(qv_dirconfig_log_dir(), "qvtestp.log").c_str());
    qv_sockets_init();
    qv_winsec_enable_backup_privileges();

    QV_LOG(QV_LOG_INFO, "Testing data and management ports\n");
    int control = qv_setting_int("QV_COLLECTOR_PORT", "controlport", 9000);
    int data = qv_setting_int("QV_DISTRIBUTION_PORT", "distport", 8888);
    QV_LOG(QV_LOG_INFO, "Testing data port %d\n", data);
    int failed = try_port(data, "Could not start TCP for receiving data(qv_receiver): ");
    QV_LOG(QV_LOG_INFO, "Testing management port %d\n", control);
    failed |= try_port(control, "Could not start TCP server for management commands(qvdist): ");
    printf("Continue ? ");
    fflush(stdout);
    getchar();
    return failed ? 1 : 0;
}
