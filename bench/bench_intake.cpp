// Journal intake: rows per second from sync requests (120) to committed
// journal rows, through the real engine program on a loopback control port.
// A tree of 100,000 small text files (source-like names and contents, in
// 1,000 directories) is queued by ten requests; each reply comes only once
// its rows are committed, so the wall time covers the walk, the collector,
// the insert threads and SQLite. Goal: 20,000 rows a second or more.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_digest.h"
#include "core/qv_util.h"
#include "transport/qv_conn.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"

// Measures how fast a spawned qvdist program answers sync requests for a generated tree. The Site
// constructor writes the tree and the configuration, start() spawns the program and waits until
// its port accepts connections, and the benchmark then sends one request per project directory,
// each on a connection of its own. The requests run one after another, so their round trips add up
// to the measured time. The child has to be stopped before the site's directory is removed,
// because its QV_BASE_DIR points there.
extern char** environ;

namespace {

const char* const kPassword = "bench-intake";
const int kRequests = 10;
const int kDirsPerRequest = 100;
const int kFilesPerDir = 100;

void write_file(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
}

std::string self_dir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    // readlink writes no terminating null, so the string takes its length from the return value.
    std::string p(buf, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

// The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
// back. The socket is closed again to let the engine bind that number; -1 means that no port was
// found.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A site of its own: configuration, password file and the tree.
struct Site {
    std::string base;
    std::string tree;
    int port = -1;
    pid_t pid = -1;

    Site() {
        char tmpl[] = "/tmp/qvbench_intake.XXXXXX";
        base = mkdtemp(tmpl) ? tmpl : "/tmp";
        // The client side of this process is an installation of its own too.
        setenv("QV_BASE_DIR", base.c_str(), 1);
        setenv("QV_REGISTRY_FILE", (base + "/registry.reg").c_str(), 1);
        qv_set_app_name("bench_intake");
        qv_set_interactive(1);
        mkdir((base + "/etc").c_str(), 0700);
        write_file(base + "/etc/qvpasswd", std::string("*:") + kPassword + "\n");
        // The link and receiver names must match those in the request payload, bench|r1|path|1. No
        // generated file name ends in .o, so the exclude pattern drops none of them.
        write_file(base + "/etc/qvdist.cfg",
                   "<config><link name='bench'><sender hname='localhost' exclude='[.]o$'/>"
                   "<receiver hname='r1' storepath='/s' password='p'/></link></config>\n");
        tree = base + "/tree";
        mkdir(tree.c_str(), 0700);
        const char* kinds[] = {".c", ".h", ".txt", ".md", ".cfg"};
        for (int r = 0; r < kRequests; ++r) {
            std::string top = tree + "/project" + std::to_string(r);
            mkdir(top.c_str(), 0700);
            for (int d = 0; d < kDirsPerRequest; ++d) {
                std::string dir = top + "/module_" + std::to_string(d);
                mkdir(dir.c_str(), 0700);
                for (int f = 0; f < kFilesPerDir; ++f) {
                    // The suffix cycles through the five kinds: f = 7 gives source_file_7.txt, and
                    // in module_3 its text sets value_7 to 21.
                    std::string name = "source_file_" + std::to_string(f) + kinds[f % 5];
                    write_file(dir + "/" + name, "/* " + name + " */\nint value_" + std::to_string(f) + " = " +
                                                     std::to_string(d * f) + ";\n");
                }
            }
        }
    }
    ~Site() {
        stop();
        std::string cmd = "rm -rf '" + base + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", base.c_str());
    }

    bool start() {
        port = free_port();
        // The site's own settings go in first and inherited QV_ variables are left out below, so
        // the caller's environment cannot clash with them.
        std::vector<std::string> env = {"QV_BASE_DIR=" + base, "QV_COLLECTOR_PORT=" + std::to_string(port),
                                        "QV_REGISTRY_FILE=" + base + "/registry.reg"};
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "QV_", 3) != 0) env.push_back(*e);
        std::vector<char*> envp;
        // envp points into the strings held by env, so env must be complete before this loop and
        // stay unchanged until the spawn.
        for (auto& s : env) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        std::string prog = self_dir() + "/qvdist";
        char* argv[] = {&prog[0], nullptr};
        if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return false;
        // Tries for about a minute, 600 times with 100 ms between. After a timeout the child is
        // still running, and the destructor's stop() ends it.
        for (int i = 0; i < 600; ++i) {
            int fd = qv_tcp_client("127.0.0.1", port);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    void stop() {
        // Both the benchmark and the destructor call this; pid is reset to -1 below, so the second
        // call does nothing.
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// One request on a new logged-in connection; the reply's error, or -1.
long request(int port, int type, const std::string& payload) {
    qv_conn* h = nullptr;
    int fd = qv_tcp_client("127.0.0.1", port);
    if (fd < 0 || qv_conn_attach(&h, "127.0.0.1", port, fd) != 0) return -1;
    // The connection is keyed with the MD5 hex digest of the password, while the hello message
    // carries the password itself.
    char* secret = qv_md5_hex(kPassword);
    qv_conn_set_secret(h, secret);
    free(secret);
    long result = -1;
    // Returns the reply, which the caller must free, or null when sending fails or no reply comes.
    auto exchange = [&](int t, const std::string& text) -> qv_pmsg* {
        // The extra byte sends the text's terminating null along.
        qv_pmsg* m = qv_pmsg_new(t, 0, 0, text.c_str(), static_cast<uint32_t>(text.size() + 1));
        m->signature = QV_CLI_SIGNATURE;
        qv_pmsg* reply = nullptr;
        if (qv_send_pmsg(h, m) == 0) qv_recv_pmsg_timed(h, &reply, 3600);
        qv_pmsg_free(&m);
        return reply;
    };
    qv_pmsg* hello = exchange(QV_MSG_HELLO, std::string(".*|.*|") + kPassword);
    // The real request goes out only after an accepted hello; otherwise the result stays -1.
    if (hello && hello->error == 0) {
        qv_pmsg* reply = exchange(type, payload);
        if (reply) result = static_cast<long>(reply->error);
        qv_pmsg_free(&reply);
    }
    qv_pmsg_free(&hello);
    qv_conn_free(h);
    return result;
}

void BM_JournalThroughSyncRequests(benchmark::State& state) {
    // Built before the loop, so writing the files is not timed. Both iterations use this site and
    // the same running engine.
    Site site;
    qv_sockets_init();
    if (!site.start()) {
        state.SkipWithError("the engine did not start");
        return;
    }
    // Directories count as rows too: 100 * (1 + 100) = 10,100 below each project, plus the project
    // itself, times ten makes 101,010.
    const double rows = kRequests * (1.0 + kDirsPerRequest * (1.0 + kFilesPerDir));
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (int r = 0; r < kRequests; ++r) {
            std::string path = site.tree + "/project" + std::to_string(r);
            if (request(site.port, QV_MSG_SYNC_REQUEST, "bench|r1|" + path + "|1") != 0) {
                state.SkipWithError("a sync request failed");
                return;
            }
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        // Each iteration overwrites this counter, so the last one's rate is reported.
        state.counters["rows_per_second"] = rows / secs;
    }
    state.SetItemsProcessed(static_cast<int64_t>(rows) * state.iterations());
    site.stop();
}
BENCHMARK(BM_JournalThroughSyncRequests)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
