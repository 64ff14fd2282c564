// The thin layer between the system's POSIX-style code and the platform:
// running child programs (with an optional time limit), opening documents,
// file times and sizes, volumes ("drives") from the mount table, UTF-16
// text, the take-ownership and ACL-transfer switches, identity and a few
// hooks. The engine, the sender, the receiver, the scheduler and the tools
// use it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A volume root: the mount point that holds a path.
#define QV_VOLNAME_MAX 4096
struct qv_volname {
    char root[QV_VOLNAME_MAX];
};
#define QV_MAX_FIXED_DRIVES 32

// Processes. Children start from an argument vector without a shell.
// "Executing" and "Finished" lines at category 12, failures at 18; 0 when
// the program exited with 0, else -1.
int qv_run_command(const std::vector<std::string>& argv);
// Like qv_run_command, limited to QV_MAX_PROC_WAIT / maxprocwait seconds
// (0: no limit). A child still running then is killed with its process
// group and counts as exit code 255.
int qv_run_wait_timeout(const std::vector<std::string>& argv);
// Waits for the child without looking at its exit code: 0 once it ended,
// -1 when it could not be started.
int qv_run_wait(const std::vector<std::string>& argv);
// The exit code itself: 0..255, 128 + signal, 255 after a time-out
// (timeout_ms <= 0: none), or -1 when the program could not be started.
int qv_run_exit_code(const std::vector<std::string>& argv, long timeout_ms);

// Opens a document or URL with xdg-open. *r receives xdg-open's exit code;
// 0 when it succeeded. `params` are not passed on: the desktop opener takes
// one document.
int qv_shell_open(const char* file, const char* params, int* r);
// A message box: the caption and the text on standard error, and in the
// log when the program logs to a file.
void qv_message_box(const char* caption, const char* text);

// Files. Times of 0 or below are left unchanged; the creation time cannot
// be set on Linux and is skipped. A symbolic link itself is changed, never
// what it points to.
int qv_set_file_times(const char* path, int64_t ctime_s, int64_t atime_s, int64_t mtime_s);
// Sets the size of an open file; the file position does not move.
int qv_set_file_size(int fd, int64_t size);

// Volumes. The drive root of a path is its mount point; 0 when that is a
// fixed drive (a local block-device file system), else -1.
int qv_drive_root(const char* path, qv_volname* root);
// Fills `table` with up to QV_MAX_FIXED_DRIVES new records (free them with
// qv_free_ptr_array); returns the count (also in *count), -1 on failure.
int qv_fixed_drives(qv_volname* table[QV_MAX_FIXED_DRIVES], int* count);
int qv_free_ptr_array(void** array, int n);

// Switches: their settings (qv_settings_get) unless the program set them.
int qv_take_ownership_init(void);
int qv_do_acls_init(void);
void qv_set_take_ownership(int on);
void qv_set_do_acls(int on);
int qv_get_take_ownership(void);
int qv_get_do_acls(void);
void qv_no_remap_colon(void);
void qv_no_remap_case(void);
int qv_remap_colon(void);
int qv_remap_case(void);

// UTF-16 text (char16_t, never wchar_t). Bytes that are not UTF-8 travel as
// the lone surrogates U+DC80..U+DCFF so that any Linux name round-trips.
// A length below 0 means the whole zero-terminated string. Results are
// heap copies (free()); NULL when the input is NULL or not convertible.
char* qv_wide_to_mb(const char16_t* w, int len);
char16_t* qv_mb_to_wide(const char* s, int len, char16_t** out, int* out_len);
size_t qv_wide_len(const char16_t* w);

// Identity and process shims. Owners and groups are real on Linux;
// qv_chown never follows a symbolic link.
uid_t qv_getuid(void);
gid_t qv_getgid(void);
uid_t qv_geteuid(void);
int qv_chown(const char* path, uid_t uid, gid_t gid);
int qv_chdir(const char* path);
void qv_usleep(long seconds, long microseconds);
int qv_set_exception_filter(void);
int qv_windows_init(void);

// Empty hooks at fixed points of the programs.
int qv_startup_hook(void);
int qv_accept_idle_hook(void);
int qv_cpu_load_hook(void);
int qv_noop_hook(void);
