// The process settings that stand on the directory layout and the logger:
// the meta directory, the pid file and the value-limit assertion. Kept apart
// from qv_util.cpp, which the logger itself stands on.
#include "core/qv_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_dirconfig.h"
#include "core/qv_durable.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "core/qv_testctl.h"

namespace {

char* g_meta_dir;

void forget_meta_dir() {
    free(g_meta_dir);
    g_meta_dir = nullptr;
}

[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_meta_dir);

}  // namespace

int qv_assert_maxv(int value) {
    const int limit = qv_settings_get().assert_maxv;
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
