// Settings and process identity. Integer settings come from the environment
// (QV_<WORD>), then the registry file, then the caller's default. The base
// directory, application name and interactive flag are set once at start-up,
// before any thread starts, and read everywhere after. qv_util.cpp logs
// nothing, since the logger stands on it; the meta directory, the pid file
// and qv_assert_maxv (qv_util_process.cpp) stand on the layout and the logger.
#pragma once

#include <cstdint>
#include <cstdio>

#define QV_REG_KEY "SOFTWARE\\BRINDLECOT\\qvcdist"
#define QV_REG_KEY_WOW "SOFTWARE\\Wow6432Node\\BRINDLECOT\\qvcdist"
#define QV_VERSION_TEXT "4_0_1"
#define QV_VERSION_MAJOR 4
#define QV_VERSION_MINOR 0
#define QV_VERSION_PATCH 1

// Printed when a program starts without a base directory.
#define QV_NO_BASE_DIR_TEXT \
    "FATAL ERROR: You must setup base dir using something like:\n    export QV_BASE_DIR=dirname\n"

// Environment first (Y/N letters, numbers above 0), then a 4-byte registry
// value under the key or its Wow6432Node twin (used unchanged), then `dflt`.
int qv_setting_int(const char* env_name, const char* reg_name, int dflt);

// Lower half of qv_setting_int. On entry *count is the size of `buf`. When the
// environment variable is set, returns a heap copy of its text (caller frees)
// and sets *count to 0. Otherwise returns nullptr; *count is the number of
// registry bytes placed in `buf` (0 when nothing was read).
char* qv_setting_str(const char* env_name, const char* reg_name, unsigned char* buf, int* count);

// Reads one value of HKEY_LOCAL_MACHINE\<subkey> into `data` (at most *count
// bytes, the count read stored back). -1 when missing or larger than *count.
int qv_read_registry(const char* subkey, const char* value_name, unsigned char* data, int* count);

// Environment-only getters: the default only when the variable is unset.
// qv_getenv_set: 1 when the variable is set, to any value (switches).
int qv_getenv_set(const char* name);
float qv_getenv_float(const char* name, float dflt);
int qv_getenv_int(const char* name, int dflt);
long qv_getenv_long(const char* name, long dflt);
const char* qv_getenv_str(const char* name, const char* dflt);

// Once-read settings.
int qv_update_strategy(void);
unsigned qv_seg_size(void);
int64_t qv_max_copy_size(void);
int64_t qv_min_copy_size(void);
int qv_assert_maxv(int value);
void qv_once_guard(void);

// Process identity.
const char* qv_get_base_dir(void);
// The base directory QV_BASE_DIR or the registry names, looked up afresh
// and quietly: a new string (free()), or nullptr.
char* qv_lookup_base_dir(void);
const char* qv_set_base_dir(const char* dir);
void qv_set_app_name(const char* name);
const char* qv_get_app_name(void);
int qv_set_interactive(int dflt);
int qv_is_interactive(void);
const char* qv_get_meta_dir(void);
char* qv_write_pidfile(const char* program);
const char* qv_version_string(void);
void qv_print_banner(FILE* out);

// Forgets every once-read value and the process identity so that tests can
// start over with a new environment. Not for use by programs.
void qv_util_reset_for_tests(void);
// The part of it for qv_util_process.cpp.
void qv_util_process_reset_for_tests(void);
