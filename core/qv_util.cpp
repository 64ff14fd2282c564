#include "core/qv_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/platform/qv_registry.h"
#include "core/qv_defs.h"
#include "core/qv_strings.h"

namespace {

// Process identity: set during start-up before threads exist.
char* g_base_dir;
char* g_app_name;
int g_interactive;

// Once-read settings. Two threads racing on a first read store the same value.
std::atomic<int> g_strategy{0};
std::atomic<unsigned> g_seg_size{0};
std::atomic<bool> g_max_copy_read{false}, g_min_copy_read{false};
std::atomic<int64_t> g_max_copy{-1}, g_min_copy{-1};
std::atomic<int> g_once_done{0};

int64_t read_int64_env(const char* name, std::atomic<bool>* read, std::atomic<int64_t>* value) {
    if (!read->load()) {
        const char* v = qv_getenv_str(name, nullptr);
        if (v) value->store(strtoll(v, nullptr, 10));
        read->store(true);
    }
    return value->load();
}

}  // namespace

int qv_read_registry(const char* subkey, const char* value_name, unsigned char* data, int* count) {
    QV_ASSERT(value_name, "keyname");
    QV_ASSERT(data, "keyvalue");
    if (!subkey || !count || *count < 0) return -1;
    std::vector<unsigned char> v;
    if (!qv_registry_lookup(subkey, value_name, &v)) return -1;
    if (v.size() > static_cast<size_t>(*count)) return -1;
    memcpy(data, v.data(), v.size());
    *count = static_cast<int>(v.size());
    return 0;
}

char* qv_setting_str(const char* env_name, const char* reg_name, unsigned char* buf, int* count) {
    int size = count ? *count : 0;
    if (count) *count = 0;
    if (env_name) {
        const char* v = getenv(env_name);
        if (v) return qv_strdup(v);
    }
    if (!reg_name || !buf || size <= 0) return nullptr;
    int n = size;
    if (qv_read_registry(QV_REG_KEY, reg_name, buf, &n) == 0 ||
        (n = size, qv_read_registry(QV_REG_KEY_WOW, reg_name, buf, &n) == 0))
        *count = n;
    return nullptr;
}

int qv_setting_int(const char* env_name, const char* reg_name, int dflt) {
    unsigned char buf[4] = {0, 0, 0, 0};
    int count = sizeof buf;
    char* env = qv_setting_str(env_name, reg_name, buf, &count);
    if (env) {
        int result = dflt;
        unsigned char c = static_cast<unsigned char>(env[0]);
        if (isalpha(c)) {
            if (c == 'Y' || c == 'y')
                result = 1;
            else if (c == 'N' || c == 'n')
                result = 0;
        } else {
            long v = strtol(env, nullptr, 10);
            if (v > 0) result = v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
        }
        free(env);
        return result;
    }
    if (count == 4)
        return static_cast<int>(static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
                                static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24);
    return dflt;
}

float qv_getenv_float(const char* name, float dflt) {
    QV_ASSERT(name, "envp");
    const char* v = getenv(name);
    return v ? static_cast<float>(atof(v)) : dflt;
}

int qv_getenv_int(const char* name, int dflt) {
    QV_ASSERT(name, "envp");
    const char* v = getenv(name);
    return v ? atoi(v) : dflt;
}

long qv_getenv_long(const char* name, long dflt) {
    QV_ASSERT(name, "envp");
    const char* v = getenv(name);
    return v ? atol(v) : dflt;
}

int qv_getenv_set(const char* name) {
    QV_ASSERT(name, "envp");
    return getenv(name) != nullptr ? 1 : 0;
}

const char* qv_getenv_str(const char* name, const char* dflt) {
    QV_ASSERT(name, "envp");
    const char* v = getenv(name);
    return v ? v : dflt;
}

int qv_update_strategy(void) {
    int s = g_strategy.load();
    if (!s) {
        s = qv_getenv_set("QV_BACKWARD") ? 2000 : 1000;
        g_strategy.store(s);
    }
    return s;
}

unsigned qv_seg_size(void) {
    unsigned s = g_seg_size.load();
    if (!s) {
        int v = qv_setting_int("QV_SEG_SIZE", "segsize", 4096);
        s = v <= 0 ? 4096u : static_cast<unsigned>(v);
        g_seg_size.store(s);
    }
    return s;
}

int64_t qv_max_copy_size(void) { return read_int64_env("QV_MAX_COPY_SIZE", &g_max_copy_read, &g_max_copy); }

int64_t qv_min_copy_size(void) { return read_int64_env("QV_MIN_COPY_SIZE", &g_min_copy_read, &g_min_copy); }

void qv_once_guard(void) {
    if (qv_getenv_set("QV_DEBUG") && g_once_done.load()) qv_assert_fail("!done", __FILE__, __LINE__);
    g_once_done.store(1);
}

char* qv_lookup_base_dir(void) {
    const char* env = qv_getenv_str("QV_BASE_DIR", nullptr);
    if (env && *env) return qv_strdup(env);
    unsigned char buf[2049];
    int n = 2048;
    if (qv_read_registry(QV_REG_KEY, "qvbasedir", buf, &n) == 0 && n > 0) {
        buf[n] = '\0';
        return qv_strdup(reinterpret_cast<char*>(buf));
    }
    return nullptr;
}

const char* qv_get_base_dir(void) {
    if (g_base_dir) return g_base_dir;
    g_base_dir = qv_lookup_base_dir();
    if (!g_base_dir) fputs("QV_BASE_DIR not set!\n", stderr);
    return g_base_dir;
}

const char* qv_set_base_dir(const char* dir) {
    free(g_base_dir);
    g_base_dir = dir ? qv_strdup(dir) : nullptr;
    return g_base_dir;
}

void qv_set_app_name(const char* name) {
    if (!qv_get_base_dir()) {
        fputs(QV_NO_BASE_DIR_TEXT, stderr);
        exit(QV_EXIT_NO_BASEDIR);
    }
    free(g_app_name);
    g_app_name = name ? qv_strdup(name) : nullptr;
}

const char* qv_get_app_name(void) { return g_app_name; }

int qv_set_interactive(int dflt) {
    g_interactive = qv_getenv_int("QV_INTERACTIVE_APP", dflt);
    qv_get_base_dir();
    return 0;
}

int qv_is_interactive(void) { return g_interactive; }

const char* qv_version_string(void) { return QV_VERSION_TEXT; }

void qv_print_banner(FILE* out) {
    fprintf(out ? out : stdout, "Brindlecot libraries version %s \n", qv_version_string());
}

void qv_util_reset_for_tests(void) {
    g_strategy = 0;
    g_seg_size = 0;
    g_max_copy_read = false;
    g_min_copy_read = false;
    g_max_copy = -1;
    g_min_copy = -1;
    g_once_done = 0;
    qv_util_process_reset_for_tests();
    qv_registry_reload();
}
