// The receiver half's mirroring: a directory the sender listed with every
// name it holds keeps only those names (and what is not the sender's to
// decide): the rest is removed where deletes are on, and reported where
// they are off.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_posixmeta.h"
#include "core/qv_versions.h"
#include "core/qv_walk.h"
#include "transport/qv_sync_recv_internal.h"
#include "transport/qvxcfg.h"

namespace qv_sync_recv_impl {

namespace {

// An entry changed here this long before the list arrived, or later, may
// have come from another transfer after the sender read its listing: it is
// kept (the listing's age is added).
const long kListingMarginMs = 2000;

bool before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The moment the sender read its listing, at the earliest, on this host's
// clock.
struct timespec listing_read(const Transfer& t, uint32_t age_ms) {
    struct timespec at = t.arrived;
    long ms = (long)age_ms + kListingMarginMs;
    at.tv_sec -= ms / 1000;
    at.tv_nsec -= (ms % 1000) * 1000000L;
    if (at.tv_nsec < 0) {
        at.tv_nsec += 1000000000L;
        at.tv_sec -= 1;
    }
    return at;
}

}  // namespace

int mirror_dir(Transfer& t, uint32_t fid, const std::string& rel, const std::string& remote, int* recent) {
    *recent = 0;
    qv_row* r = t.rows[fid];
    const qv_posix_meta& m = *r->posix;
    const std::string shown = path_of(t.store, rel);
    // The top of the store (or of the peer's directory) holds whatever
    // lands there from any tree: it is never mirrored.
    if (rel == t.prefix) {
        QV_LOG(QV_LOG_INFO, "%s is the storepath itself: what it holds is never removed by mirroring\n", shown.c_str());
        return 0;
    }
    std::set<std::string> theirs;
    for (const std::string& name : m.listing) {
        std::string mapped;
        if (map_remote_name(t.peer_os, name.c_str(), &mapped)) theirs.insert(mapped);
    }
    Fd dir(qv_open_beneath(t.store.fd, rel.c_str(), O_RDONLY | O_DIRECTORY, 0));
    DIR* d = dir.fd >= 0 ? fdopendir(dup(dir.fd)) : nullptr;
    if (!d) {
        QV_LOG_ERRNO(shown.c_str());
        return 0;
    }
    std::vector<std::string> extra;
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (!strcmp(n, ".") || !strcmp(n, "..") || theirs.count(n) || qv_is_side_file(n)) continue;
        extra.push_back(n);
    }
    closedir(d);
    const struct timespec read_at = listing_read(t, m.listing_age_ms);
    int kept = 0, removed = 0;
    for (const std::string& name : extra) {
        const std::string path = shown + QV_SEP + name;
        const std::string theirs_name = remote == QV_SEP_STR ? remote + name : remote + QV_SEP + name;
        // What this receiver's filters leave out is not the sender's to
        // remove.
        if (!pass_filters(t.rcv, t.peer_os, theirs_name.c_str(), true)) continue;
        struct stat st;
        if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!before(st.st_ctim, read_at)) {
            QV_LOG(QV_LOG_INFO, "Kept %s: it changed here while the sender's listing of %s was on its way\n",
                   path.c_str(), r->filename);
            (*recent)++;
            continue;
        }
        if (!t.rcv->deletes) {
            QV_LOG(QV_LOG_INFO, "Would remove %s, which the sender's %s does not hold: deletes are off\n", path.c_str(),
                   r->filename);
            kept++;
            continue;
        }
        if (qv_remove_tree_at(dir.fd, name.c_str(), path.c_str(), t.rcv->forcedelete) == 0) {
            QV_LOG(QV_LOG_INFO, "Removed %s: the sender's %s does not hold it\n", path.c_str(), r->filename);
            removed++;
        }
    }
    if (removed > 0 || kept > 0) t.looked.clear();
    return kept;
}

}  // namespace qv_sync_recv_impl
