/*
 * Converts between a file's owner, group and permission bits and an SDDL text, and stores or
 * applies that text. Saving runs from stat through a qv_sd descriptor and sddl_of to the text,
 * which qv_saveacls writes with its terminating zero. Restoring runs back through qv_readacls,
 * qv_putacls and parse_sddl, then changes the owner and group before the mode. User and group ids
 * travel as S-1-22-1-<uid> and S-1-22-2-<gid>; the present flags say which parts of a descriptor
 * count. Returned texts and descriptors are heap memory that the caller frees.
 */
#include "core/qvntfsacls.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_log.h"

namespace {

// Identities an SDDL SID can stand for here.
enum sid_kind { SID_NONE, SID_USER, SID_GROUP, SID_EVERYONE };

// SID_NONE with a text is a well-formed SID that has no meaning here; with an empty text, no SID
// was read at all.
struct sid_ref {
    sid_kind kind = SID_NONE;
    uint32_t id = 0;
    std::string text;
};

// Reads one SID at s[*i]: "S-1-..." or a two-letter alias.
bool read_sid(const std::string& s, size_t* i, sid_ref* sid) {
    size_t start = *i;
    if (s.compare(start, 2, "S-") == 0) {
        size_t j = start + 2;
        while (j < s.size() && (isdigit((unsigned char)s[j]) || s[j] == '-')) ++j;
        sid->text = s.substr(start, j - start);
        *i = j;
    } else if (start + 2 <= s.size() && isupper((unsigned char)s[start]) && isupper((unsigned char)s[start + 1])) {
        sid->text = s.substr(start, 2);
        *i = start + 2;
    } else {
        return false;
    }
    const std::string& t = sid->text;
    sid->kind = SID_NONE;
    if (t == "WD" || t == "S-1-1-0") {
        // For "S-1-22-1-1000", t[7] is the '1' that marks a user and the id starts at index 9,
        // giving user 1000. A tail such as "1000-5" is not one number, so the kind stays SID_NONE.
        sid->kind = SID_EVERYONE;
    } else if (t.compare(0, 9, "S-1-22-1-") == 0 || t.compare(0, 9, "S-1-22-2-") == 0) {
        const char* num = t.c_str() + 9;
        char* end = nullptr;
        errno = 0;
        unsigned long v = strtoul(num, &end, 10);
        // 0xFFFFFFFF is left out because chown takes that id, (uid_t)-1, as "leave unchanged".
        if (*num && end && *end == '\0' && errno == 0 && v <= 0xFFFFFFFEul) {
            sid->kind = t[7] == '1' ? SID_USER : SID_GROUP;
            sid->id = (uint32_t)v;
        }
    }
    // An unknown SID still reads successfully; callers judge it by its kind and can log its text.
    return true;
}

// rwx bits (as 07) of an SDDL rights field; -1 when it is malformed.
int read_rights(const std::string& r) {
    int bits = 0;
    // A hexadecimal mask is tested bit by bit: 0x3 has the read bit 0x1 and the write bit 0x2 and
    // gives 6. Bits not tested here are ignored.
    if (r.compare(0, 2, "0x") == 0 || r.compare(0, 2, "0X") == 0) {
        char* end = nullptr;
        unsigned long m = strtoul(r.c_str() + 2, &end, 16);
        if (r.size() == 2 || *end != '\0') return -1;
        if ((m & 0x10000000ul) || (m & 0x1F01FFul) == 0x1F01FFul) bits = 7;
        if (m & (0x80000000ul | 0x1ul)) bits |= 4;
        if (m & (0x40000000ul | 0x2ul)) bits |= 2;
        if (m & (0x20000000ul | 0x20ul)) bits |= 1;
        return bits;
    }
    // Otherwise the field is a row of two-letter codes: "FRFX" gives 4 | 1 = 5. An empty field is
    // valid and gives 0.
    if (r.size() % 2 != 0) return -1;
    for (size_t k = 0; k < r.size(); k += 2) {
        std::string c = r.substr(k, 2);
        if (c == "FA" || c == "GA")
            bits |= 7;
        else if (c == "FR" || c == "GR")
            bits |= 4;
        else if (c == "FW" || c == "GW")
            bits |= 2;
        else if (c == "FX" || c == "GX")
            bits |= 1;
        else if (!isupper((unsigned char)c[0]) || !isupper((unsigned char)c[1]))
            return -1;
        // Other rights (read control, delete, ...) have no POSIX bit.
    }
    return bits;
}

// Counts every field but stores at most max, so *n can exceed the array size. Empty fields count
// too: "A;;FR" has three.
void split(const std::string& s, char sep, std::string out[], int max, int* n) {
    *n = 0;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        if (*n < max) out[*n] = s.substr(start, p == std::string::npos ? std::string::npos : p - start);
        ++*n;
        if (p == std::string::npos) return;
        start = p + 1;
    }
}

// Parses the text into a descriptor; false when it is not SDDL.
bool parse_sddl(const std::string& s, qv_sd* sd) {
    memset(sd, 0, sizeof *sd);
    sd->signature = QV_SIGNATURE;
    int allow[3] = {0, 0, 0}, deny[3] = {0, 0, 0}, deny_all = 0;
    sid_ref owner, group;
    struct ace_t {
        bool allow;
        int bits;
        sid_ref sid;
    };
    // Entries are collected first and mapped after the loop, since the owner and group they are
    // compared with may stand later in the text.
    std::vector<ace_t> aces;
    bool dacl = false, any = false;
    size_t i = 0;
    while (i < s.size()) {
        if (i + 2 > s.size() || s[i + 1] != ':') return false;
        char part = s[i];
        i += 2;
        any = true;
        if (part == 'O' || part == 'G') {
            sid_ref* sid = part == 'O' ? &owner : &group;
            if (!read_sid(s, &i, sid)) return false;
            continue;
        }
        if (part != 'D' && part != 'S') return false;
        // Flags (P, AI, AR, NO_ACCESS_CONTROL), then entries in parentheses.
        size_t flags_end = i;
        // The flags end at the first parenthesis or where a letter and a colon open the next part.
        // In "D:PAI(A;;FR;;;WD)" they are "PAI"; in "D:S:" they are empty.
        while (flags_end < s.size() && s[flags_end] != '(' && !(flags_end + 1 < s.size() && s[flags_end + 1] == ':'))
            ++flags_end;
        std::string flags = s.substr(i, flags_end - i);
        i = flags_end;
        bool null_dacl = flags.find("NO_ACCESS_CONTROL") != std::string::npos;
        // A DACL marked NO_ACCESS_CONTROL is still checked for syntax but sets no mode. A plain
        // "D:" without entries does count and gives mode 000.
        if (part == 'D' && !null_dacl) dacl = true;
        while (i < s.size() && s[i] == '(') {
            size_t close = s.find(')', i);
            if (close == std::string::npos) return false;
            std::string f[7];
            int n;
            split(s.substr(i + 1, close - i - 1), ';', f, 7, &n);
            i = close + 1;
            // Of the fields only 0 (type), 2 (rights) and 5 (SID) are used; a seventh is accepted
            // and ignored.
            if (n < 6) return false;
            if (part != 'D') continue;  // no SACL on Linux
            size_t k = 0;
            sid_ref sid;
            int bits = read_rights(f[2]);
            // Checked before the type, so an entry that will be skipped must be well formed too.
            // Comparing k with the length refuses text after the SID.
            if (bits < 0 || !read_sid(f[5], &k, &sid) || k != f[5].size()) return false;
            if (f[0] != "A" && f[0] != "D") {
                QV_LOG(QV_LOG_DEBUG, "ACL entry of type %s skipped\n", f[0].c_str());
                continue;
            }
            aces.push_back({f[0] == "A", bits, sid});
        }
    }
    if (!any) return false;
    if (owner.kind == SID_USER) {
        sd->present |= QV_SD_OWNER;
        sd->uid = owner.id;
    } else if (!owner.text.empty()) {
        QV_LOG(QV_LOG_INFO, "Owner %s has no local account; owner left unchanged\n", owner.text.c_str());
    }
    if (group.kind == SID_GROUP) {
        sd->present |= QV_SD_GROUP;
        sd->gid = group.id;
    } else if (!group.text.empty()) {
        QV_LOG(QV_LOG_INFO, "Group %s has no local group; group left unchanged\n", group.text.c_str());
    }
    if (!dacl) return true;
    sd->present |= QV_SD_DACL;
    for (size_t a = 0; a < aces.size(); ++a) {
        const sid_ref& sid = aces[a].sid;
        // An entry is matched with the owner and group named in the text itself, not with those of
        // a file. Without an O: part, an entry for a user finds no class.
        int cls = -1;
        if (sid.kind == SID_EVERYONE)
            cls = 2;
        else if (sid.kind == SID_USER && owner.kind == SID_USER && sid.id == owner.id)
            cls = 0;
        else if (sid.kind == SID_GROUP && group.kind == SID_GROUP && sid.id == group.id)
            cls = 1;
        if (cls < 0) {
            QV_LOG(QV_LOG_INFO, "ACL entry for %s cannot be mapped to owner, group or other; skipped\n",
                   sid.text.c_str());
            continue;
        }
        if (aces[a].allow)
            allow[cls] |= aces[a].bits;
        else if (cls == 2)
            deny_all |= aces[a].bits;  // Everyone includes owner and group
        else
            deny[cls] |= aces[a].bits;
    }
    for (int c = 0; c < 3; ++c) {
        // Denials win wherever they stand in the list. With owner FRFW (6) and Everyone FR (4)
        // allowed and Everyone FW (2) denied, the owner keeps 6 & ~2 = 4 and other keeps 4, so the
        // mode is 0404.
        int bits = allow[c] & ~deny[c] & ~deny_all;
        sd->mode |= (uint32_t)bits << (3 * (2 - c));
    }
    return true;
}

std::string rights_text(int bits) {
    std::string r;
    if (bits & 4) r += "FR";
    if (bits & 2) r += "FW";
    if (bits & 1) r += "FX";
    return r;
}

// Uid 1000, gid 100 and mode 0640 give
// "O:S-1-22-1-1000G:S-1-22-2-100D:(A;;FRFW;;;S-1-22-1-1000)(A;;FR;;;S-1-22-2-100)". Other has no
// bits and gets no entry, which parse_sddl reads back as 0.
std::string sddl_of(const qv_sd* sd) {
    std::string owner = "S-1-22-1-" + std::to_string(sd->uid);
    std::string group = "S-1-22-2-" + std::to_string(sd->gid);
    std::string t;
    if (sd->present & QV_SD_OWNER) t += "O:" + owner;
    if (sd->present & QV_SD_GROUP) t += "G:" + group;
    if (sd->present & QV_SD_DACL) {
        t += "D:";
        const std::string who[3] = {owner, group, "WD"};
        for (int c = 0; c < 3; ++c) {
            int bits = (sd->mode >> (3 * (2 - c))) & 7;
            if (bits) t += "(A;;" + rights_text(bits) + ";;;" + who[c] + ")";
        }
    }
    return t;
}

}  // namespace

extern "C" {

// Only checks that the file can be examined and allocates a zeroed descriptor with its size;
// qv_getacls fills it from a stat of its own.
int qv_get_sd(const char* fname, void** sd, uint32_t* needed) {
    if (fname == nullptr || sd == nullptr || needed == nullptr) return -1;
    struct stat st;
    if (stat(fname, &st) != 0) {
        QV_LOG_ERRNO(fname);
        return -1;
    }
    *sd = calloc(1, sizeof(qv_sd));
    if (*sd == nullptr) {
        QV_LOG_ERRNO(fname);
        return -1;
    }
    *needed = sizeof(qv_sd);
    return 0;
}

int qv_convert_sd_to_string(const void* sd, char** text, uint32_t* len) {
    const qv_sd* d = static_cast<const qv_sd*>(sd);
    if (d == nullptr || text == nullptr || len == nullptr) return -1;
    if (d->signature != QV_SIGNATURE) {
        errno = EINVAL;
        QV_LOG_ERRNO("Acl conversion error(sd2st):");
        return -1;
    }
    // The reported length is one more than the text's, so it covers the terminating zero that
    // qv_readacls insists on.
    std::string t = sddl_of(d);
    *text = strdup(t.c_str());
    if (*text == nullptr) {
        QV_LOG_ERRNO("Acl conversion error(sd2st):");
        return -1;
    }
    *len = (uint32_t)t.size() + 1;
    return 0;
}

int qv_convert_string_to_sd(const char* text, void** sd, uint32_t* size) {
    if (text == nullptr || sd == nullptr || size == nullptr) return -1;
    // Parsing into a local leaves *sd and *size untouched when the text is refused.
    qv_sd parsed;
    if (!parse_sddl(text, &parsed)) {
        QV_LOG(QV_LOG_ERROR, "Error converting string %s to SD: %d\n", text, EINVAL);
        errno = EINVAL;
        return -1;
    }
    qv_sd* d = static_cast<qv_sd*>(malloc(sizeof(qv_sd)));
    if (d == nullptr) return -1;
    *d = parsed;
    *sd = d;
    *size = sizeof(qv_sd);
    return 0;
}

int qv_getacls(const char* fname, char** text, uint32_t* len) {
    if (fname == nullptr || text == nullptr || len == nullptr) return -1;
    void* buf = nullptr;
    uint32_t needed = 0;
    if (qv_get_sd(fname, &buf, &needed) != 0) return -1;
    qv_sd* sd = static_cast<qv_sd*>(buf);
    struct stat st;
    if (stat(fname, &st) != 0) {
        QV_LOG_ERRNO(fname);
        free(buf);
        return -1;
    }
    sd->signature = QV_SIGNATURE;
    sd->present = QV_SD_OWNER | QV_SD_GROUP | QV_SD_DACL;
    sd->uid = st.st_uid;
    sd->gid = st.st_gid;
    // Set-user-ID, set-group-ID and sticky bits have no place in the text and are dropped here;
    // qv_putacls keeps those of its target.
    sd->mode = st.st_mode & 0777;
    int r = qv_convert_sd_to_string(sd, text, len);
    free(buf);
    return r;
}

int qv_saveacls(FILE* f, const char* fname, char** text, uint32_t* len) {
    if (f == nullptr || fname == nullptr || text == nullptr || len == nullptr) return -1;
    if (qv_getacls(fname, text, len) != 0) return -1;
    // No length is written, so the reader has to learn *len some other way. The text stays with
    // the caller even when the write fails.
    return fwrite(*text, *len, 1, f) == 1 ? 0 : -1;
}

int qv_putacls(const char* fname, const char* text) {
    if (fname == nullptr || text == nullptr) return -1;
    void* buf = nullptr;
    uint32_t size = 0;
    if (qv_convert_string_to_sd(text, &buf, &size) != 0) {
        QV_LOG(QV_LOG_ERROR, "%s : %s : Error converting string to file SD: %d\n", fname, text, errno);
        return -1;
    }
    std::unique_ptr<qv_sd, void (*)(void*)> sd(static_cast<qv_sd*>(buf), free);
    struct stat st;
    if (lstat(fname, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    // An id of -1 tells chown to leave it alone. Asking only for ids that differ lets an
    // unprivileged process restore its own file without any ownership change.
    uid_t uid = (sd->present & QV_SD_OWNER) && sd->uid != st.st_uid ? (uid_t)sd->uid : (uid_t)-1;
    gid_t gid = (sd->present & QV_SD_GROUP) && sd->gid != st.st_gid ? (gid_t)sd->gid : (gid_t)-1;
    if (uid != (uid_t)-1 || gid != (gid_t)-1) {
        // The rights were written for that owner and group: without them,
        // applying the bits could open the file to the wrong account.
        if (fchownat(AT_FDCWD, fname, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        // A change of owner can clear the set-user-ID and set-group-ID bits. Reading the mode
        // again keeps the line below from giving them back under the new owner.
        if (lstat(fname, &st) != 0) return -1;
    }
    if (!(sd->present & QV_SD_DACL)) return 0;
    // Special bits come from the file and the rest from the text: a file at 04755 and a text for
    // 0640 give 04640.
    mode_t mode = (st.st_mode & 07000) | (sd->mode & 0777);
    return fchmodat(AT_FDCWD, fname, mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

int qv_readacls(FILE* f, const char* fname, char* buf, uint32_t len) {
    if (f == nullptr || fname == nullptr || buf == nullptr || len == 0) return -1;
    // len must be the length qv_saveacls reported, and buf must hold that many bytes; a shorter
    // read fails before anything is applied.
    if (fread(buf, len, 1, f) != 1) return -1;
    if (buf[len - 1] != '\0') return -1;  // the text travels with its zero
    return qv_putacls(fname, buf);
}

int qv_free_ntfs_acls(char* text) {
    free(text);
    return 0;
}

}  // extern "C"
