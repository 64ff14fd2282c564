// The process settings that stand on the directory layout and the logger:
// the meta directory, the pid file and the value-limit assertion. Kept apart
// from qv_util.cpp, which the logger itself stands on.
#include "core/qv_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_dirconfig.h"
#include "core/qv_durable.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"

namespace {

std::atomic<bool> g_maxv_read{false};
std::atomic<int> g_maxv{0};
char* g_meta_dir;

}  // namespace

int qv_assert_maxv(int value) {
    if (!g_maxv_read.load()) {
        g_maxv.store(qv_getenv_int("QV_ASSERT_MAXV", 0));
        g_maxv_read.store(true);
    }
    int limit = g_maxv.load();
    if (limit <= 0) return limit;
    if (value >= limit) {
        QV_LOG(QV_LOG_ERROR, "Assertion maxv: Expecting less than %d but got %d instead\n", limit, value);
        qv_assert_fail("val < maxv", __FILE__, __LINE__);
    }
    return limit;
}

const char* qv_get_meta_dir(void) {
    if (g_meta_dir) return g_meta_dir;
    if (!qv_get_base_dir()) fputs(QV_NO_BASE_DIR_TEXT, stderr);
    g_meta_dir = qv_strdup(qv_dirconfig_meta_dir());
    if (g_meta_dir) mkdir(g_meta_dir, 0700);
    return g_meta_dir;
}

char* qv_write_pidfile(const char* program) {
    QV_ASSERT(qv_get_base_dir(), "bdir");
    std::string path = qv_path_join(qv_dirconfig_log_dir(), std::string(program) + ".pid");
    // Replaced whole, so that a reader never sees a half-written pid.
    std::string text = std::to_string(getpid());
    if (qv_durable_write_file(path.c_str(), text.data(), text.size(), 0644) != 0) return nullptr;
    return qv_strdup(path.c_str());
}

void qv_util_process_reset_for_tests(void) {
    g_maxv_read = false;
    g_maxv = 0;
    free(g_meta_dir);
    g_meta_dir = nullptr;
}
