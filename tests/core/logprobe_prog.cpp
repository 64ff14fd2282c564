// A tiny program the logger tests run as a child, so that each case starts
// with a fresh process-wide logger. Arguments are steps run in order:
//   init:<app>:<interactive>[:<level>]  qv_log_init
//   name:<app>                          qv_set_app_name only
//   interactive:<0|1>                   qv_set_interactive
//   level:<letters>                     qv_log_set_level (prints the result)
//   file:<path>                         qv_log_set_file
//   log:<category>:<text>               one message
//   warn:<text>                         one warning (QV_LOG_WARN)
//   cannotstart:<text>                  QV_CANNOT_START
//   many:<threads>:<count>              threads writing numbered lines at once
//   banner                              qv_log_banner
//   write:<path>:<text>                 rewrite a file, its time moved forward
//   pidfile:<name>                      qv_write_pidfile, prints the path
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/platform/qv_startup.h"
#include "core/qv_log.h"
#include "core/qv_util.h"

namespace {

// Drives the process-wide logger from the command line, one step per argument, so a step acts on
// the logger state the earlier ones left behind. The main function cuts an argument at its colons,
// picks a branch by the first field and calls straight into the logger. Writer carries a thread's
// number and line count for the many step, and write_lines turns them into messages. An unknown
// step ends the run with status 2 after the earlier steps have taken effect.
struct Writer {
    int id;
    int count;
};

void* write_lines(void* arg) {
    auto* w = static_cast<Writer*>(arg);
    for (int i = 0; i < w->count; ++i)
        QV_LOG(QV_LOG_INFO, "writer %d line %d %s\n", w->id, i, "abcdefghijklmnopqrstuvwxyz0123456789");
    return nullptr;
}

// Stops cutting once one field is left to fill, so the last field keeps its colons: "log:3:a:b"
// with max_fields 3 gives "log", "3" and "a:b". Text without a colon comes back as one field.
std::vector<std::string> split(const std::string& s, size_t max_fields) {
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < max_fields) {
        size_t colon = s.find(':', start);
        if (colon == std::string::npos) break;
        out.push_back(s.substr(start, colon - start));
        start = colon + 1;
    }
    out.push_back(s.substr(start));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    qv_process_startup();
    for (int i = 1; i < argc; ++i) {
        std::vector<std::string> f = split(argv[i], 4);
        const std::string& op = f[0];
        if (op == "init") {
            qv_log_init(f[1].c_str(), atoi(f[2].c_str()), f.size() > 3 ? f[3].c_str() : nullptr);
        } else if (op == "name") {
            qv_set_app_name(f[1].c_str());
        } else if (op == "interactive") {
            qv_set_interactive(atoi(f[1].c_str()));
        } else if (op == "level") {
            int rc = qv_log_set_level(f.size() > 1 ? f[1].c_str() : nullptr);
            printf("level-result %d\n", rc);
            fflush(stdout);
        } else if (op == "file") {
            qv_log_set_file(f[1].c_str());
        } else if (op == "log") {
            // Split again with three fields, since the four-field split above would cut the
            // message at its first colon.
            std::vector<std::string> g = split(argv[i], 3);
            QV_LOG(atoi(g[1].c_str()), "%s\n", g[2].c_str());
        } else if (op == "warn") {
            // Skips the five characters of "warn:", so colons in the text survive.
            QV_LOG_WARN("%s\n", argv[i] + 5);
        } else if (op == "cannotstart") {
            QV_CANNOT_START("%s", argv[i] + 12);
        } else if (op == "many") {
            int threads = atoi(f[1].c_str()), count = atoi(f[2].c_str());
            std::vector<pthread_t> ids(threads);
            // Sized before the first thread starts, so the &ws[t] handed out stays valid; the
            // joins below must finish before both vectors go away.
            std::vector<Writer> ws(threads);
            for (int t = 0; t < threads; ++t) {
                ws[t] = {t, count};
                pthread_create(&ids[t], nullptr, write_lines, &ws[t]);
            }
            for (auto& id : ids) pthread_join(id, nullptr);
        } else if (op == "banner") {
            qv_log_banner();
        } else if (op == "write") {
            std::vector<std::string> g = split(argv[i], 3);
            FILE* fp = fopen(g[1].c_str(), "w");
            if (fp) {
                fputs(g[2].c_str(), fp);
                fclose(fp);
            }
            // Leaves the access time alone and sets the modification time ahead of the clock.
            // Adding the step's index gives two writes within the same second different times. It
            // comes after fclose, whose flush would otherwise set the time again.
            struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100 + i, 0}};
            utimensat(AT_FDCWD, g[1].c_str(), times, 0);
        } else if (op == "pidfile") {
            char* path = qv_write_pidfile(f[1].c_str());
            printf("pidfile %s\n", path ? path : "(null)");
            free(path);
        } else {
            fprintf(stderr, "logprobe: unknown step %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
