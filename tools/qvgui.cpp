// qvgui: opens the engine's live page (qvweb) with the program the desktop
// registers for web pages (xdg-open). When no qvweb answers where the
// settings say it serves (QV_WEB_ADDRESS, QV_WEB_PORT), qvgui starts
// bin/qvweb, in a process group of its own that outlives qvgui, and waits
// up to 10 s for it to answer. A failure is shown as a message box: a line
// on standard error and in logs/qvgui.log; the exit status is then 1.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/platform/qv_spawn.h"
#include "core/platform/qv_startup.h"
#include "core/qv_cmdline.h"
#include "core/qv_defs.h"
#include "core/qv_dirconfig.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "core/qv_time.h"
#include "core/qv_windows.h"
#include "tools/qvweb.h"

namespace {

const double kStartWait = 10;

// Whether a qvweb answers on host:port (its session document).
bool qvweb_answers(const std::string& host, int port) {
    httplib::Client cli(host, port);
    cli.set_connection_timeout(2, 0);
    cli.set_read_timeout(2, 0);
    httplib::Result r = cli.Get("/api/session");
    if (!r || r->status != 200) return false;
    nlohmann::json doc = nlohmann::json::parse(r->body, nullptr, false);
    return doc.is_object() && doc.contains("actions");
}

// Starts bin/qvweb with no argument (it reads the same settings), its
// standard streams on /dev/null. The child's pid, or -1.
pid_t start_qvweb() {
    const char* bin = qv_dirconfig_bin_dir();
    if (!bin) return -1;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return -1;
    qv_spawn_opts opts;
    opts.new_group = true;
    opts.fds = {{null_fd, 0}, {null_fd, 1}, {null_fd, 2}};
    pid_t pid = -1;
    int rc = qv_spawn({qv_path_join(bin, "qvweb")}, &opts, &pid);
    close(null_fd);
    return rc == 0 ? pid : -1;
}

const qv_cmdline kCmdline = {
    "qvgui",
    "",
    "qvgui",
    "Opens the engine's live page (qvweb) in the desktop's web browser. When no\n"
    "qvweb answers where QV_WEB_ADDRESS and QV_WEB_PORT say, it starts bin/qvweb\n"
    "(which outlives it) and waits up to 10 s for it.",
    "",
    "  0  the page was handed to the browser\n"
    "  1  usage error; qvweb could not be started or does not answer; the opener refused\n"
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
    qv_log_init("qvgui", 0, nullptr);
    qvweb_settings s;
    qvweb_settings_read(&s);
    // A browser on this host reaches an address that means every interface
    // through loopback.
    const std::string host = qvweb_url_host(s.address);
    const std::string dial = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    const std::string url = "http://" + host + ":" + std::to_string(s.port) + "/";
    if (!qvweb_answers(dial, s.port)) {
        pid_t pid = start_qvweb();
        if (pid < 0) {
            qv_message_box(argv[0], "Could not start qvweb from the bin directory");
            return QV_EXIT_ERROR;
        }
        QV_LOG(QV_LOG_NOTICE, "Started qvweb (pid %d) for %s\n", static_cast<int>(pid), url.c_str());
        const double until = qv_mono_now() + kStartWait;
        bool up = false;
        while (!(up = qvweb_answers(dial, s.port)) && qv_mono_now() < until) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // it ended: it could not serve
            qv_sleep(0.2);
        }
        if (!up) {
            qv_message_box(argv[0], ("qvweb did not start serving " + url + " (see logs/qvweb.log)").c_str());
            return QV_EXIT_ERROR;
        }
    }
    int r = 0;
    if (qv_shell_open(url.c_str(), nullptr, &r) == 0) return QV_EXIT_OK;
    qv_message_box(argv[0], ("Failed to execute: " + url + "\nReturned " + std::to_string(r)).c_str());
    return QV_EXIT_ERROR;
}
