// Settings and process identity. Integer settings come from the environment
// (QV_<WORD>), then the registry file, then the caller's default. The base
// directory, application name and interactive flag are set once at start-up,
// before any thread starts, and read everywhere after. qv_util.cpp logs
// nothing, since the logger stands on it; the meta directory, the pid file
// and qv_assert_maxv (qv_util_process.cpp) stand on the layout and the logger.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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
// A text setting: the environment, else the registry value (a quoted
// string reads as its bytes and a zero; at most 1023 bytes), else `dflt`.
// An empty text counts as unset.
std::string qv_setting_text(const char* env_name, const char* reg_name, const char* dflt);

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

// The settings the libraries read once, in one record: read from the
// environment and the registry when the program sets its name (or at their
// first use before that), then only read; a test has them read again with
// qv_test_restart (core/qv_testctl.h). No module keeps a copy of its own.
struct qv_settings {
    int update_strategy;    // 2000 when QV_BACKWARD is set, else 1000
    unsigned seg_size;      // QV_SEG_SIZE / segsize (4096)
    int64_t max_copy_size;  // QV_MAX_COPY_SIZE (-1: none)
    int64_t min_copy_size;  // QV_MIN_COPY_SIZE (-1: none)
    int assert_maxv;        // QV_ASSERT_MAXV (0: no limit)
    int take_ownership;     // QV_TAKE_OWNERSHIP / winownership (0 or 1)
    int do_acls;            // QV_DO_ACLS / g_qv_do_acls (0 or 1)
    long max_proc_wait_ms;  // QV_MAX_PROC_WAIT / maxprocwait seconds, in ms (0: none)
    int dns_ok;             // 0 when QV_BAD_DNS is set, else 1
    int dns_timeout;        // QV_DNS_TIMEOUT seconds (5; below 0: 0)
    int max_read;           // QV_MAX_READ / maxreadsize bytes per read (65536)
    int force_encryption;   // QV_FORCE_ENCRYPTION / forceencryption (1)
    int socket_timeout;     // QV_SOCKET_TIMEOUT / sotimeout seconds (180)
    int socket_lwm;         // QV_SOCKET_LWM / sotimeoutlwm: stall limit in seconds (15)
    int payload_unit;       // QV_MAX_PAYLOAD_SZ / maxpayloadsz: bytes per socket send (65536)
    int max_payload;        // QV_MAX_PAYLOAD_SZ: message payload (65536; 0 or below: 262144)
    int create_storepath;   // QV_CREATE_STOREPATH / createdestdir: a missing storepath is made (0)
};
const qv_settings& qv_settings_get(void);

// Accessors of the record's fields.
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
