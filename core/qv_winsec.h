// Privileges and repairs of files the process may not open. Privileges
// map to capabilities: backup to CAP_DAC_READ_SEARCH, restore to
// CAP_DAC_OVERRIDE, take-ownership to CAP_CHOWN and CAP_FOWNER; "enabling"
// one checks the effective set and warns when it is missing (a capability
// is never raised or dropped here). A repair makes a file the process's
// own, with what the owner needs and nothing for group or other: 0600 for
// a file, 0700 for a directory. Symbolic links are never followed.
// Used by the backup-style opens, the rename fallback, the receiver and the
// start-up of the engine, sender and receiver.
#pragma once

// 1 when the privilege is held (or, disabling, always), 0 otherwise.
int qv_winsec_set_privilege(const char* name, int enable);
void qv_winsec_set_admin_privileges(int enable);
void qv_winsec_enable_backup_privileges(void);
// 0 when the path is the process's own afterwards, -1 otherwise (missing
// paths quietly).
int qv_winsec_take_ownership(const char* path);
// The fixed "administrators only" protection, here: the process's own.
int qv_putacls_default(const char* path);
// 1 done, 0 failed.
int qv_winsec_reset_admin_acl(const char* path);
int qv_winsec_reset_acl(const char* path);
// 0 when the privilege is held, -1 otherwise; no messages.
int qvntfsacls_set_privilege(const char* name, int enable);
// 1 when the capability (CAP_*) is in the effective set.
int qv_has_capability(int cap);
