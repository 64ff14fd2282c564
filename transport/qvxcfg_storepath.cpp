// The receiver block's storepath: its tokens replaced for one connection,
// the result checked, and the directory made ready.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/qv_defs.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_strings.h"
#include "core/qv_util.h"
#include "transport/qvxcfg.h"

namespace {

// A token's value is formatted into a buffer of this many bytes.
const size_t kMaxTokenValue = 2048;

const char* or_empty(const char* s) { return s ? s : ""; }

void drop_storepath(qv_host_cfg* rcv) {
    free(rcv->storepath);
    rcv->storepath = nullptr;
}

}  // namespace

// Returns 0 also when there is nothing to do: no path, or the token does not occur in it. On
// failure the path is freed and set to null, so the caller cannot go on with a half-resolved one.
// A null value counts as an empty string, which removes the token.
int qv_receiver_subst_storepath(qv_host_cfg* rcv, const char* token, const char* value) {
    QV_ASSERT(rcv && token, "rcv");
    if (!rcv->storepath || !strstr(rcv->storepath, token)) return 0;
    std::string v = or_empty(value);
    if (v.size() >= kMaxTokenValue) {
        QV_LOG(QV_LOG_ERROR, "subst %s in %s is too long\n", v.c_str(), rcv->storepath);
        drop_storepath(rcv);
        return -1;
    }
    for (char& c : v)
        if (c == '.') c = '_';
    char* out = qv_str_substitute(rcv->storepath, token, v.c_str());
    if (!out) {
        drop_storepath(rcv);
        return -1;
    }
    free(rcv->storepath);
    rcv->storepath = out;
    return 0;
}

int qv_cfg_resolve_storepath(const qv_link* lnk, const qv_host_cfg* sender, qv_host_cfg* rcv, const char* peer_ip,
                             const char* peer_host) {
    QV_ASSERT(rcv, "rcv");
    if (!rcv->storepath) return -1;
    bool ok = true;
    if (strchr(rcv->storepath, '%')) {
        std::string peer_name = or_empty(peer_host);
        qv_safe_file_chars(&peer_name[0]);
        ok = qv_receiver_subst_storepath(rcv, "%ip%", peer_ip) == 0;
        // Without a peer name the token stays in the path, and the check for '%' below then
        // refuses it.
        if (ok && peer_host) ok = qv_receiver_subst_storepath(rcv, "%hostname%", peer_name.c_str()) == 0;
        if (ok) ok = qv_receiver_subst_storepath(rcv, "%sender%", sender ? sender->hname : nullptr) == 0;
        if (ok) ok = qv_receiver_subst_storepath(rcv, "%receiver%", rcv->hname) == 0;
        if (ok) ok = qv_receiver_subst_storepath(rcv, "%link%", lnk ? lnk->name : nullptr) == 0;
        if (ok) {
            char t[64];
            memset(t, 0, sizeof t);
            qv_format_time_fields(time(nullptr), t);
            struct {
                const char* token;
                int offset;
                int len;
            } const times[] = {{"%date%", 0, 8},      {"%year%", 22, 4},      {"%month%", 19, 2},
                               {"%weekday%", 41, -1}, {"%day%", 16, 2},       {"%hour%", 27, 2},
                               {"%minute%", 30, 2},   {"%dayofyear%", 36, 3}, {"%second%", 33, 2}};
            for (const auto& tk : times) {
                // A length of -1 takes the rest of the text, other entries a fixed slice: %year%
                // is the 4 bytes from offset 22. The table depends on the layout
                // qv_format_time_fields writes, so both must change together.
                std::string val = tk.len < 0 ? std::string(t + tk.offset) : std::string(t + tk.offset, tk.len);
                if (!ok) break;
                ok = qv_receiver_subst_storepath(rcv, tk.token, val.c_str()) == 0;
            }
        }
    }
    // Everything the receiver writes lies under the storepath: it must name
    // one directory unambiguously, whatever the receiver's working directory.
    if (ok && rcv->storepath) {
        std::string sp = rcv->storepath;
        ok = sp[0] == QV_SEP && sp.find('%') == std::string::npos && sp.find('?') == std::string::npos &&
             sp.find("..") == std::string::npos;
    }
    if (!ok || !rcv->storepath) {
        QV_LOG(QV_LOG_ERROR, "Invalid path name or unresolved substitution in storepath %s\n",
               rcv->storepath ? rcv->storepath : " ");
        drop_storepath(rcv);
        return -1;
    }
    return 0;
}

int qv_receiver_check_storepath(const char* path) {
    if (!path) return -1;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    errno = 0;
    if (qv_settings_get().create_storepath > 0 && access(path, F_OK) != 0) {
        // The result is not looked at; the stat that follows decides, which also accepts a
        // directory another process made in the meantime. Mode 0700 keeps it to the owner.
        qv_mkdirs(path, 0700, 1);
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            QV_LOG(QV_LOG_INFO, "Created storage path [%s]\n", path);
            return 0;
        }
        QV_LOG_ERRNO(path);
        return -1;
    }
    int err = errno;
    QV_LOG(QV_LOG_ERROR, "[%s]: Storage path does not exist or not accessible\n", path);
    if (err) {
        errno = err;
        QV_LOG_ERRNO(path);
    }
    return -1;
}
