#include "transport/qv_post_pre.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/platform/qv_spawn.h"
#include "core/qv_defs.h"
#include "core/qv_dirconfig.h"
#include "core/qv_durable.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "core/qv_threads.h"
#include "core/qv_walk.h"
#include "core/qv_windows.h"
#include "transport/qv_sql.h"

namespace {

// The list formats are '|'-separated lines: such a path would be read back
// as other fields or other lines.
bool fits_line_format(const char* path) { return path && !strpbrk(path, "|\n\r"); }

void write_line(FILE* out, const char* stamp, int index, const qv_row* r, int post) {
    if (!post) {
        fprintf(out, "%s|%5d|%6.0lf|%s\n", stamp, index, (double)r->jobid, r->filename);
        return;
    }
    fprintf(out, "%s|%5d|%6.0lf|%4d|%20.0lf|%20.0lf|%-40s|%s\n", stamp, index, (double)r->jobid, r->status,
            (double)r->st.st_size, (double)r->nbytes, r->mymd5 ? r->mymd5 : "", r->filename);
}

}  // namespace

int qv_sync_write_postfiles(const char* prefix, qv_row** rows, int count, char** path, int post) {
    QV_ASSERT(prefix != nullptr && path != nullptr, "prefix");
    *path = nullptr;
    const char* postdir = qv_dirconfig_post_dir();
    if (!postdir) return -1;
    // The prefix carries host and link names; a '/' in one of them must not
    // move the file out of the list directory.
    std::string name = prefix;
    for (char& c : name)
        if (c == QV_SEP) c = '_';
    std::string dir = qv_path_join(postdir, "postfiles");
    qv_mkdirs(dir.c_str(), 0700, 1);
    std::string base = qv_path_join(dir, name);

    qv_durable list;
    if (qv_durable_open(&list, base.c_str(), qv_mktemp_tagrot_open) != 0) {
        QV_LOG_ERRNO(base.c_str());
        return -1;
    }
    const char* tmp = list.tmp;
    char* text = nullptr;
    size_t text_len = 0;
    FILE* out = open_memstream(&text, &text_len);
    if (!out) {
        QV_LOG_ERRNO(tmp);
        return -1;
    }
    QV_LOG(QV_LOG_P, "Opened temp configuration file: %s\n", tmp);

    char stamp[32];
    qv_ctime(time(nullptr), stamp);
    for (int i = 0; rows && i < count; ++i) {
        const qv_row* r = rows[i];
        if (!r || !r->filename) continue;
        if (!fits_line_format(r->filename)) {
            QV_LOG(QV_LOG_ERROR, "Left out of the list %s: the name holds '|' or a line end: %s\n", tmp, r->filename);
            continue;
        }
        write_line(out, stamp, i, r, post);
    }
    bool ok = fclose(out) == 0;
    if (!ok) QV_LOG_ERRNO(tmp);
    ok = ok && qv_durable_write(&list, text, text_len) == 0 && qv_durable_seal(&list, -1) == 0;
    free(text);
    if (!ok) return -1;
    *path = qv_durable_keep(&list);
    return 0;
}

namespace {

// Commands started without waiting that have not finished yet.
std::atomic<int> g_detached{0};

// The argument vector of <postpre>/<command> with `args`, or false (logged)
// when it must not run.
bool command_argv(const char* command, const char* args, std::vector<std::string>* argv) {
    if (!command || !*command) return false;
    const char* postdir = qv_dirconfig_post_dir();
    if (!postdir) return false;
    // The command is a name in the postpre directory, never a way out of it.
    if (command[0] == QV_SEP || qv_path_has_dotdot(command)) {
        QV_LOG(QV_LOG_ERROR, "%s: the command must be a name in the postpre directory\n", command);
        return false;
    }
    std::string path = qv_path_join(postdir, command);
    if (access(path.c_str(), F_OK) != 0) {
        QV_LOG(QV_LOG_ERROR, "%s: not found\n", path.c_str());
        return false;
    }
    if (access(path.c_str(), X_OK) != 0) {
        QV_LOG(QV_LOG_ERROR, "%s: you do not have permissions to execute the command\n", path.c_str());
        return false;
    }
    const char* a = args ? args : "";
    if (path.size() + strlen(a) > QV_POST_PRE_MAX_CMD) {
        QV_LOG(QV_LOG_ERROR, "The length of %s and %s exceed the maximum length of %d characters allowed\n", command, a,
               QV_POST_PRE_MAX_CMD);
        return false;
    }
    argv->assign(1, path);
    if (*a) argv->emplace_back(a);
    return true;
}

int run_argv(const std::vector<std::string>& argv) {
    QV_LOG(QV_LOG_P, "Executing %s \n", qv_argv_text(argv).c_str());
    int status = qv_run_command(argv);
    QV_LOG(QV_LOG_INFO, "Post/Pre command finished: return status: %d\n", status);
    return status;
}

// Body of the detached runner: takes the argument vector (new'ed), runs
// it, logs the status and frees it.
void* detached_run(void* arg) {
    std::vector<std::string>* argv = static_cast<std::vector<std::string>*>(arg);
    int status = run_argv(*argv);
    QV_LOG(QV_LOG_P, "Post/Pre thread for %s finished with a return code of %d\n", qv_argv_text(*argv).c_str(), status);
    delete argv;
    g_detached.fetch_sub(1);
    return nullptr;
}

}  // namespace

int qv_post_pre_exec(const char* command, const char* args) {
    std::vector<std::string> argv;
    return command_argv(command, args, &argv) ? run_argv(argv) : -1;
}

int qv_run_post_pre(const char* command, int wait, const char* args) {
    if (!command || !*command) {
        QV_LOG(QV_LOG_ERROR, "No post or pre comand was specified\n");
        return -1;
    }
    if (wait) return qv_post_pre_exec(command, args);
    // Resolved here, so that the thread reads nothing of the process's
    // settings.
    std::vector<std::string>* argv = new std::vector<std::string>;
    if (!command_argv(command, args, argv)) {
        delete argv;
        return -1;
    }
    g_detached.fetch_add(1);
    if (qv_thread_run_detached(detached_run, argv) != 0) {
        g_detached.fetch_sub(1);
        delete argv;
        return -1;
    }
    return 0;
}

int qv_post_pre_running(void) { return g_detached.load(); }
