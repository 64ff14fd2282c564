/*
 * Tests the process's effective capabilities under Windows privilege names, and takes files over
 * by changing their owner and mode. The privilege functions all go through check_privilege, which
 * turns a name into capabilities with caps_of and looks them up in the kernel's answer; they
 * differ in what they log and how they report. The repair functions all end in make_own, which
 * reports failure through errno, so errno has to be read before another call can change it. No
 * state is kept between calls.
 */
#include "core/qv_winsec.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "core/qv_log.h"

int qv_has_capability(int cap) {
    struct __user_cap_header_struct hdr;
    struct __user_cap_data_struct data[2];
    memset(&hdr, 0, sizeof hdr);
    memset(data, 0, sizeof data);
    // Version 3 describes 64 capabilities as two 32-bit words, hence the two data records.
    // Capability 38, for example, is bit 6 of data[1]. A failed query or a number outside 0..63
    // counts as not held.
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    if (syscall(SYS_capget, &hdr, data) != 0 || cap < 0 || cap >= 64) return 0;
    return (data[cap / 32].effective >> (cap % 32)) & 1u;
}

// The capabilities standing for a privilege name; false for a name that
// is not one of ours. SeSecurityPrivilege guards the SACL, which Linux
// does not have: it needs nothing.
static bool caps_of(const char* name, int caps[2], int* n) {
    *n = 0;
    if (name == nullptr) return false;
    if (strcmp(name, "SeBackupPrivilege") == 0) {
        caps[(*n)++] = CAP_DAC_READ_SEARCH;
    } else if (strcmp(name, "SeRestorePrivilege") == 0) {
        caps[(*n)++] = CAP_DAC_OVERRIDE;
    } else if (strcmp(name, "SeTakeOwnershipPrivilege") == 0) {
        caps[(*n)++] = CAP_CHOWN;
        caps[(*n)++] = CAP_FOWNER;
    } else if (strcmp(name, "SeSecurityPrivilege") != 0) {
        return false;
    }
    return true;
}

// -1 unknown name, 0 held, otherwise the first missing capability + 1.
static int check_privilege(const char* name) {
    int caps[2], n;
    if (!caps_of(name, caps, &n)) return -1;
    // The + 1 keeps capability 0, which is CAP_CHOWN, apart from the 0 that means held. A name
    // that needs no capability skips the loop and counts as held.
    for (int i = 0; i < n; ++i)
        if (!qv_has_capability(caps[i])) return caps[i] + 1;
    return 0;
}

int qv_winsec_set_privilege(const char* name, int enable) {
    int r = check_privilege(name);
    if (r < 0) {
        QV_LOG(QV_LOG_ERROR, "LookupPrivilegeValue error: %u\n", (unsigned)EINVAL);
        return 0;
    }
    // Disabling needs only a known name; a missing capability is not reported then.
    if (!enable) return 1;
    if (r > 0) {
        QV_LOG_WARN("The specified token does not have the specified privilege(%u). \n", (unsigned)(r - 1));
        return 0;
    }
    return 1;
}

int qvntfsacls_set_privilege(const char* name, int enable) {
    int r = check_privilege(name);
    if (r < 0) return -1;
    return !enable || r == 0 ? 0 : -1;
}

void qv_winsec_set_admin_privileges(int enable) {
    if (!enable) return;  // nothing was raised, nothing to drop
    // Without take-ownership the backup check is not made at all, whereas
    // qv_winsec_enable_backup_privileges makes each of its checks regardless of the others.
    if (!qv_winsec_set_privilege("SeTakeOwnershipPrivilege", 1)) {
        QV_LOG_WARN("Failed to set privilege for admin. Are you an Administrator.\n");
        return;
    }
    if (!qv_winsec_set_privilege("SeBackupPrivilege", 1))
        QV_LOG_WARN("Failed to set backup privilege for admin. Are you an Administrator.\n");
}

void qv_winsec_enable_backup_privileges(void) {
    if (!qv_winsec_set_privilege("SeTakeOwnershipPrivilege", 1))
        QV_LOG_WARN("Failed to set privilege for admin. Is this running as an Administrator?\n");
    if (!qv_winsec_set_privilege("SeBackupPrivilege", 1))
        QV_LOG_WARN("Failed to set backup privilege for admin. Is this running as an Administrator?\n");
    if (!qv_winsec_set_privilege("SeRestorePrivilege", 1))
        QV_LOG_WARN("Failed to set backup privilege for admin. Is this running as an Administrator?\n");
}

// Makes the path the process's own with owner-only access. 0, or -1 with
// errno set (ELOOP for a symbolic link).
static int make_own(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
    // The owner changes before the mode because a file's owner may chmod it: with CAP_CHOWN alone,
    // the mode can be set only once the file is the process's own.
    if (st.st_uid != geteuid()) {
        if (!qv_has_capability(CAP_CHOWN)) {
            errno = EPERM;
            return -1;
        }
        if (fchownat(AT_FDCWD, path, geteuid(), getegid(), AT_SYMLINK_NOFOLLOW) != 0) return -1;
    }
    return fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW);
}

int qv_winsec_take_ownership(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return -1;  // missing: quietly
    if (make_own(path) == 0) return 0;
    // Saved because the capability query and the logging below may change errno, which the caller
    // is to receive.
    int e = errno;
    if (e == EPERM && !qv_has_capability(CAP_CHOWN))
        QV_LOG_WARN("Failed to set privilege for admin. Are you an Administrator.\n");
    QV_LOG(QV_LOG_ERROR, "All attempts to set security attributes and ownership for %s failed. Error %u\n", path,
           (unsigned)e);
    errno = e;
    return -1;
}

int qv_putacls_default(const char* path) { return make_own(path); }

int qv_winsec_reset_admin_acl(const char* path) {
    if (qv_putacls_default(path) == 0) return 1;
    if (errno) QV_LOG_ERRNO(path);
    return 0;
}

int qv_winsec_reset_acl(const char* path) { return qv_winsec_reset_admin_acl(path); }
