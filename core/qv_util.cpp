/*
 * Reads settings from the environment first and the registry second, and keeps the process's
 * identity in one file-wide record. The typed setting readers build on qv_setting_str, while the
 * qv_getenv functions look at the environment alone. The base directory is looked up on first
 * request and then kept; setting the application name needs it and ends the process when there is
 * none. The identity texts have no lock, so they must be in place before threads start.
 */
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
#include "core/qv_testctl.h"

namespace {

// Process identity: set during start-up before threads exist.
struct Identity {
    char* base_dir = nullptr;
    char* app_name = nullptr;
    int interactive = 0;
    // Set by qv_once_guard (QV_DEBUG checks that it runs once).
    std::atomic<int> once_done{0};
};
Identity g;

// A restart clears the once mark alone; the directory, name and interactive flag stay.
void forget_once() { g.once_done.store(0); }

[[maybe_unused]] const bool kForget = qv_test_on_restart(forget_once);

}  // namespace

// *count is the buffer's capacity on entry and the value's size on success. A value that is absent
// or too large gives -1 and leaves both buffer and *count untouched.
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

// The result comes back in one of two ways: an environment text as a heap copy with *count 0, or a
// registry value as nullptr with its bytes in `buf` and their number in *count. Nullptr with
// *count 0 means neither was found. A variable set to "" still hides the registry.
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

std::string qv_setting_text(const char* env_name, const char* reg_name, const char* dflt) {
    unsigned char buf[1024] = {0};
    // One byte is held back so the text stays terminated; strnlen below also drops a terminator
    // stored with the value.
    int count = sizeof buf - 1;
    char* env = qv_setting_str(env_name, reg_name, buf, &count);
    std::string out;
    if (env)
        out = env;
    else if (count > 0)
        out.assign(reinterpret_cast<char*>(buf), strnlen(reinterpret_cast<char*>(buf), (size_t)count));
    free(env);
    // An empty environment text ends up here as the default, not as the registry's value.
    return out.empty() && dflt ? dflt : out;
}

int qv_setting_int(const char* env_name, const char* reg_name, int dflt) {
    unsigned char buf[4] = {0, 0, 0, 0};
    int count = sizeof buf;
    char* env = qv_setting_str(env_name, reg_name, buf, &count);
    if (env) {
        int result = dflt;
        unsigned char c = static_cast<unsigned char>(env[0]);
        // The first letter decides: "yes" is 1, "No" is 0, "true" the default. Otherwise only a
        // number above 0 counts, so "0" and "-5" give the default and "12x" gives 12.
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
    // A registry number must be exactly 4 bytes, lowest first: 16, 1, 0, 0 is 16 + 256 = 272.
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

// Text that is no number gives 0, not `dflt`, which serves an unset variable alone.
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

// Returns the environment's own text or `dflt` itself, so the caller must not free it.
const char* qv_getenv_str(const char* name, const char* dflt) {
    QV_ASSERT(name, "envp");
    const char* v = getenv(name);
    return v ? v : dflt;
}

void qv_once_guard(void) {
    if (qv_getenv_set("QV_DEBUG") && g.once_done.load()) qv_assert_fail("!done", __FILE__, __LINE__);
    g.once_done.store(1);
}

char* qv_lookup_base_dir(void) {
    const char* env = qv_getenv_str("QV_BASE_DIR", nullptr);
    // Here an empty variable counts as unset and the registry is tried.
    if (env && *env) return qv_strdup(env);
    // One byte more than the registry may fill, so buf[n] is in range even for n = 2048.
    unsigned char buf[2049];
    int n = 2048;
    if (qv_read_registry(QV_REG_KEY, "qvbasedir", buf, &n) == 0 && n > 0) {
        buf[n] = '\0';
        return qv_strdup(reinterpret_cast<char*>(buf));
    }
    return nullptr;
}

const char* qv_get_base_dir(void) {
    if (g.base_dir) return g.base_dir;
    g.base_dir = qv_lookup_base_dir();
    // A failed lookup is not remembered: each later call searches and complains again.
    if (!g.base_dir) fputs("QV_BASE_DIR not set!\n", stderr);
    return g.base_dir;
}

// Pointers handed out earlier by qv_get_base_dir become invalid here. Null clears the directory,
// so the next request looks it up again.
const char* qv_set_base_dir(const char* dir) {
    free(g.base_dir);
    g.base_dir = dir ? qv_strdup(dir) : nullptr;
    return g.base_dir;
}

void qv_set_app_name(const char* name) {
    if (!qv_get_base_dir()) {
        fputs(QV_NO_BASE_DIR_TEXT, stderr);
        exit(QV_EXIT_NO_BASEDIR);
    }
    free(g.app_name);
    g.app_name = name ? qv_strdup(name) : nullptr;
    // Read now, before threads start and away from any later path.
    qv_settings_get();
}

const char* qv_get_app_name(void) { return g.app_name; }

int qv_set_interactive(int dflt) {
    g.interactive = qv_getenv_int("QV_INTERACTIVE_APP", dflt);
    // Called to fill the kept directory during start-up; a missing one is reported but does not
    // change the result.
    qv_get_base_dir();
    return 0;
}

int qv_is_interactive(void) { return g.interactive; }

const char* qv_version_string(void) { return QV_VERSION_TEXT; }

void qv_print_banner(FILE* out) {
    fprintf(out ? out : stdout, "Brindlecot libraries version %s \n", qv_version_string());
}
