// qvtestp: checks that the receiver's data port and the engine's control
// port are free to be listened on, then waits for a key. It leaves the pid
// files of the programs it stands in for alone.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/platform/qv_startup.h"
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

}  // namespace

int main() {
    qv_process_startup();
    qv_log_init("qvtestp", 1, nullptr);
    qv_log_set_file(qv_path_join(qv_dirconfig_log_dir(), "qvtestp.log").c_str());
    qv_sockets_init();
    qv_winsec_enable_backup_privileges();

    QV_LOG(QV_LOG_INFO, "Testing data and management ports\n");
    int control = qv_setting_int("QV_COLLECTOR_PORT", "controlport", 9000);
    int data = qv_setting_int("QV_DISTRIBUTION_PORT", "distport", 8888);
    QV_LOG(QV_LOG_INFO, "Testing data port %d\n", data);
    try_port(data, "Could not start TCP for receiving data(qv_receiver): ");
    QV_LOG(QV_LOG_INFO, "Testing management port %d\n", control);
    try_port(control, "Could not start TCP server for management commands(qvdist): ");
    printf("Continue ? ");
    fflush(stdout);
    getchar();
    return 0;
}
