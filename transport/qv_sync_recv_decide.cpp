// The receiver half's decisions: what each row of a file list needs here
// (nothing, a directory, a rename, a delete, the whole file or a digest
// comparison), and the version or archive kept of a file before it changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_parallel.h"
#include "core/qv_posixmeta.h"
#include "core/qv_regex.h"
#include "core/qv_versions.h"
#include "core/qv_windows.h"
#include "core/qv_winsec.h"
#include "transport/qv_sql.h"
#include "transport/qv_sync.h"
#include "transport/qv_sync_recv_internal.h"
#include "transport/qv_transmsg.h"
#include "transport/qvxcfg.h"

namespace qv_sync_recv_impl {

namespace {

// A row that failed while being decided: reported in the error list as -1.
// `err`, a system error, travels in the error list as the reason.
void fail_row(Transfer& t, uint32_t fid, int err = -1) {
    t.rows[fid]->status = err > 0 ? err : -1;
    t.decided_failed[fid] = true;
}

// The filters see a name as it lands: runs of separators as one and "."
// components left out (a backslash separates too in a Windows peer's
// names), so that no other spelling of an excluded name gets past them.
std::string as_landing(int peer_os, const char* name) {
    auto is_sep = [peer_os](char c) { return c == QV_SEP || (peer_os == QV_OS_WINDOWS && c == '\\'); };
    std::string spelt;
    const char* p = name;
    if (is_sep(*p)) spelt += QV_SEP;
    while (*p) {
        while (*p && is_sep(*p)) ++p;
        const char* start = p;
        while (*p && !is_sep(*p)) ++p;
        std::string c(start, (size_t)(p - start));
        if (c.empty() || c == ".") continue;
        if (!spelt.empty() && spelt.back() != QV_SEP) spelt += QV_SEP;
        spelt += c;
    }
    return spelt;
}

// Cuts the strip prefix from a text field; false when it covers the text.
bool strip_field(const char* strip, char** field) {
    if (!*field) return true;
    char* rest = qv_strip_prefix(*field, strip, 1);
    if (!rest) return false;
    set_str(field, rest);
    return true;
}

// Gives a directory the sender's permission bits (owner-only from a
// Windows peer), through the directory itself. `st` is what the directory
// was found to be: one that has those bits already is left as it is.
void set_dir_mode(const Transfer& t, const std::string& rel, const struct stat* his, const struct stat& st) {
    mode_t mode = t.peer_os == QV_OS_WINDOWS ? 0700 : (his->st_mode & 07777);
    if ((st.st_mode & 07777) == mode) return;
    Parent p;
    Fd dir;
    if (open_parent(t.store, rel, false, &p) == 0)
        dir.reset(openat(p.dir.fd, p.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0 || fchmod(dir.fd, mode) != 0) QV_LOG_ERRNO(path_of(t.store, rel).c_str());
}

bool copy_whole(const Transfer& t, const qv_row* r) {
    const qv_host_cfg* rcv = t.rcv;
    const int64_t size = his_stat(r)->st_size;
    return rcv->alwayscopy || (rcv->encrypt && rcv->filekey) ||
           (rcv->alwayscopysmall >= 0 && size <= rcv->alwayscopysmall) ||
           (rcv->alwayscopylarge >= 0 && size >= rcv->alwayscopylarge) || t.msg->encryption == QV_ENCRYPTED_FILE_FLAG ||
           t.full;
}

// A file that exists here and may need an update: its local status goes
// into payload2. The delta builds the new content in a temporary file
// whatever the sizes, so the local file is never cut or extended in place;
// a version or archive of it is kept first when one is due.
void add_candidate(Transfer& t, uint32_t fid, const struct stat& st, qv_fidlist* candidates) {
    qv_row* r = t.rows[fid];
    struct stat* mine = static_cast<struct stat*>(malloc(sizeof(struct stat)));
    if (!mine) {
        fail_row(t, fid);
        return;
    }
    *mine = st;
    set_str(&r->payload2, reinterpret_cast<char*>(mine));
    if (mine->st_size != his_stat(r)->st_size && r->nversions != 0) qv_sync_archive_before_update(t.rows, fid);
    candidates->push_back(fid);
}

// An entry of another kind where the row's name is to be: with deletes
// on it goes (the sender no longer has it); otherwise the row fails with
// `why`. True when it went.
bool replace_other_kind(Transfer& t, uint32_t fid, const std::string& rel, int err, const char* why) {
    qv_row* r = t.rows[fid];
    if (!t.rcv->deletes) {
        log_refused(r->filename, err, why);
        fail_row(t, fid, err);
        return false;
    }
    QV_LOG(QV_LOG_INFO, "%s is replaced by what the sender has there now\n", r->filename);
    t.looked.clear();
    if (remove_beneath(t.store, rel, t.rcv->forcedelete) != 0) {
        fail_row(t, fid);
        return false;
    }
    return true;
}

// A renamed file whose size and modification time are the sender's (to
// the nanosecond from a POSIX peer) was moved as the last transfer left
// it and is taken for the sender's file.
bool as_sent(const Transfer& t, const struct stat& mine, const struct stat* his) {
    return mine.st_size == his->st_size && mine.st_mtim.tv_sec == his->st_mtim.tv_sec &&
           (t.peer_os != QV_OS_POSIX || mine.st_mtim.tv_nsec == his->st_mtim.tv_nsec);
}

// A rename whose source is here moves it; one whose source is missing
// goes on as a plain file. True when the row is still a rename afterwards.
// A POSIX peer's link is moved as itself (`link_ok`).
bool apply_rename(Transfer& t, uint32_t fid, bool link_ok, bool* found, struct stat* st) {
    qv_row* r = t.rows[fid];
    struct stat ost {};
    int err = 0;
    Where where = look(t.store, t.oldrel[fid], link_ok, &ost, &err);
    if (where == Where::Found) {
        int rc = rename_beneath(t.store, t.oldrel[fid], t.rel[fid]);
        err = rc != 0 ? errno : 0;
        // The new name is taken by what a rename cannot replace (a
        // directory with entries, or an entry of another kind). What held
        // the name on the sender went before the rename (the row stands
        // for both): with deletes on it goes here too, unless the old name
        // lies beneath it.
        const std::string& to = t.rel[fid];
        const bool beneath = t.oldrel[fid].compare(0, to.size() + 1, to + QV_SEP_STR) == 0;
        if (rc != 0 && t.rcv->deletes && !beneath && to != t.prefix &&
            (err == ENOTEMPTY || err == EEXIST || err == EISDIR || err == ENOTDIR)) {
            QV_LOG(QV_LOG_INFO, "%s is replaced by what the sender renamed to it\n", r->filename);
            t.looked.clear();
            if (remove_beneath(t.store, to, t.rcv->forcedelete) == 0) {
                rc = rename_beneath(t.store, t.oldrel[fid], to);
                err = rc != 0 ? errno : 0;
            }
        }
        if (rc != 0) {
            // Otherwise the row goes on as a plain entry, and the old name
            // stays for its own row.
            if (err == ENOTEMPTY || err == EEXIST || err == EISDIR || err == ENOTDIR) {
                QV_LOG(QV_LOG_INFO, "%s not renamed to %s: %s; sent as it is\n",
                       path_of(t.store, t.oldrel[fid]).c_str(), r->filename, strerror(err));
                r->status = QV_SYNC_RENAME_MISSING;
                return false;
            }
            r->status = err;
            QV_LOG_ERRNO(r->filename);
            t.decided_failed[fid] = true;
            return true;
        }
        QV_LOG(QV_LOG_SYNC, "Renamed %s to %s\n", path_of(t.store, t.oldrel[fid]).c_str(), r->filename);
        *found = look(t.store, t.rel[fid], link_ok, st, &err) == Where::Found;
        return true;
    }
    if (where == Where::Missing) {
        r->status = QV_SYNC_RENAME_MISSING;
        return false;
    }
    if (err == ELOOP || err == EXDEV) {
        log_refused(path_of(t.store, t.oldrel[fid]), err, "the rename source meets a symbolic link");
        fail_row(t, fid);
        return true;
    }
    r->status = err;
    return true;
}

}  // namespace

bool pass_filters(const qv_host_cfg* rcv, int peer_os, const char* name, bool quiet) {
    const std::string spelt = as_landing(peer_os, name);
    return (quiet ? qv_regex_incex_quiet : qv_regex_incex)(rcv->incre, rcv->exre, spelt.c_str()) == 1;
}

namespace {

// The row's names beneath the store, worked out from the row and the
// configuration: stripped, filtered, mapped. False when the row is done
// with (skipped, or failed and logged).
bool names_here(Transfer& t, uint32_t fid, bool* rename, std::string* remote) {
    qv_row* r = t.rows[fid];
    qv_host_cfg* rcv = t.rcv;
    bool& is_rename = *rename;
    if (rcv->strip && *rcv->strip) {
        if (!strip_field(rcv->strip, &r->filename)) {
            // The directory the prefix names is where the store stands: a
            // POSIX peer's tree keeps its times and modes there too.
            if (t.peer_os != QV_OS_POSIX || r->ftype != QV_KIND_DIR || r->iotype == kDelete || is_rename) {
                r->skip = 1;
                return false;
            }
            set_str(&r->filename, strdup(QV_SEP_STR));
        }
        strip_field(rcv->strip, &r->auxtext);
        if (is_rename && !strip_field(rcv->strip, &r->oldname)) {
            set_str(&r->oldname, nullptr);
            is_rename = false;
        }
    }
    r->skip = 0;
    if (qv_is_drive_root(r->filename) == 0) r->attributes = QV_FILE_ATTR_NORMAL;
    if (!pass_filters(rcv, t.peer_os, r->filename)) {
        QV_LOG(QV_LOG_EXCLUDES, "EXCLUDED: %s\n", r->filename);
        r->skip = 1;
        return false;
    }
    if (is_rename) {
        if (!pass_filters(rcv, t.peer_os, r->oldname)) {
            QV_LOG(QV_LOG_EXCLUDES, "EXCLUDED RENAME FILE: %s\n", r->oldname);
            r->skip = 1;
            return false;
        }
        std::string& old = t.oldrel[fid];
        bool usable = local_rel(t, r->oldname, &old, "rename file name");
        if (!usable || old == t.prefix) {
            if (usable) log_refused(r->oldname, EXDEV, "a rename source cannot be the storepath itself");
            set_str(&r->oldname, nullptr);
            fail_row(t, fid);
            return false;
        }
    }
    *remote = r->filename;
    std::string& rel = t.rel[fid];
    if (!local_rel(t, r->filename, &rel, "name")) {
        set_str(&r->filename, nullptr);
        fail_row(t, fid);
        return false;
    }
    set_str(&r->filename, strdup(path_of(t.store, rel).c_str()));
    return true;
}

}  // namespace

// One row of the list, in fid order.
void decide(Transfer& t, uint32_t fid, qv_fidlist* missing, qv_fidlist* candidates) {
    qv_row* r = t.rows[fid];
    qv_host_cfg* rcv = t.rcv;
    set_str(&r->archivemd5, nullptr);
    bool is_rename = r->iotype == kRename && r->oldname && *r->oldname;
    std::string remote;  // the name as the filters see it
    Transfer::Ahead* ahead = fid < t.ahead.size() ? t.ahead[fid].get() : nullptr;
    if (ahead) {
        // A file row worked out ahead (look_ahead) as names_here would.
        if (ahead->aux) set_str(&r->auxtext, ahead->aux.release());
        r->skip = 0;
        if (ahead->drive_root) r->attributes = QV_FILE_ATTR_NORMAL;
        t.rel[fid] = std::move(ahead->rel);
        set_str(&r->filename, ahead->filename.release());
    } else if (!names_here(t, fid, &is_rename, &remote)) {
        return;
    }
    const std::string& rel = t.rel[fid];
    if (t.peer_os == QV_OS_POSIX) note_dir_times(t, fid);
    if (rcv->archive) rcv->versions = -1;
    r->nversions = rcv->versions;

    // The storepath itself (with a directory per peer, that directory) is
    // never deleted, renamed or replaced by a file; a directory row for it
    // has nothing to do.
    const bool posix = t.peer_os == QV_OS_POSIX;
    if (rel == t.prefix) {
        if (r->ftype == QV_KIND_DIR && r->iotype != kDelete && !is_rename) {
            QV_LOG(QV_LOG_SYNC, "Nothing to do for the storepath itself: %s\n", r->filename);
            // But for its metadata: a POSIX peer's tree is kept with the
            // times and modes of its top directory too.
            if (!posix) r->skip = 1;
        } else {
            log_refused(t.store.path, EXDEV, "a row cannot delete, move or replace the storepath itself");
            fail_row(t, fid);
        }
        return;
    }

    // A file row only looks here: its directory stays as it is for the next
    // row. Any other row may change the tree, so nothing it opened is kept.
    const bool only_looks = r->ftype == QV_KIND_FILE && r->iotype != kDelete && !is_rename;
    if (!only_looks) {
        t.looked.clear();
        t.made_names = true;
    }
    struct stat st {};
    int err = 0;
    Where where;
    if (ahead && ahead->found) {
        where = Where::Found;
        st = ahead->st;
    } else if (ahead && ahead->missing && !t.made_names) {
        // Nothing was there, and no row before this one made anything.
        where = Where::Missing;
        err = ENOENT;
    } else {
        // A POSIX peer's rows replace a link they meet at their name.
        where = look(t.store, rel, r->iotype == kDelete || posix, &st, &err, only_looks ? &t.looked : nullptr);
    }
    if (where == Where::Refused) {
        log_refused(r->filename, err, "the name meets a symbolic link or leaves the storepath");
        fail_row(t, fid);
        return;
    }
    bool found = where == Where::Found;
    if (found && qv_get_take_ownership() && !S_ISLNK(st.st_mode)) qv_winsec_reset_acl(r->filename);

    if (is_rename) {
        is_rename = apply_rename(t, fid, posix, &found, &st);
        if (r->status != 0 && r->status != QV_SYNC_RENAME_MISSING) return;
    }

    if (r->iotype == kDelete) {
        if (!rcv->deletes) {
            // Told to the sender, so that the delete is not taken for done.
            r->skip = 1;
            r->status = QV_ROW_DELETE_SKIPPED;
            QV_LOG(QV_LOG_INFO, "Delete of %s skipped: deletes are off for this receiver\n", r->filename);
        } else if (found && remove_beneath(t.store, rel, rcv->forcedelete) != 0)
            fail_row(t, fid);
        return;
    }

    QV_LOG(QV_LOG_SYNC, "found = %d dir=%d fid=%lu fn=%s\n", found ? 1 : 0, r->ftype == QV_KIND_DIR ? 1 : 0,
           (unsigned long)fid, r->filename);
    if (is_link_row(r)) {
        make_link(t, fid, found ? Where::Found : Where::Missing, st);
        return;
    }
    const bool link_here = found && S_ISLNK(st.st_mode);
    if (r->ftype == QV_KIND_DIR) {
        if (link_here) {
            if (remove_link_beneath(t.store, rel) != 0) {
                fail_row(t, fid);
                return;
            }
            found = false;
        }
        if (found && !S_ISDIR(st.st_mode)) {
            if (!replace_other_kind(t, fid, rel, ENOTDIR, "a directory was sent where something else is")) return;
            found = false;
        }
        if (found) {
            set_dir_mode(t, rel, his_stat(r), st);
        } else {
            Fd dir(qv_mkdirs_beneath(t.store.fd, rel.c_str(), 0700));
            if (dir.fd < 0) {
                QV_LOG_ERRNO(r->filename);
                fail_row(t, fid);
                return;
            }
        }
        if (r->posix && (r->posix->flags & QV_PM_LISTING)) {
            int recent = 0;
            const int kept = mirror_dir(t, fid, rel, remote, &recent);
            // What changed here too lately to tell is looked at again: the
            // row fails, and its next try brings a newer listing.
            if (recent > 0)
                fail_row(t, fid);
            else if (kept > 0 && r->iotype == QV_SYNC_OP_MIRROR)
                r->status = QV_ROW_DELETE_SKIPPED;
        }
        return;
    }
    if (r->ftype != QV_KIND_FILE) {
        // Other objects are left alone and get no metadata.
        r->skip = 1;
        if (!r->auxtext) {
            QV_LOG(QV_LOG_ERROR, "object type not supported: %s\n", r->filename);
            fail_row(t, fid);
        }
        return;
    }
    // A link is replaced by the file once it arrived, as a file would be.
    if (link_here) found = false;
    if (found && !S_ISREG(st.st_mode)) {
        if (!replace_other_kind(t, fid, rel, EISDIR, "a file was sent where a directory or another object is")) return;
        found = false;
    }
    if (r->posix && (r->posix->flags & QV_PM_HARDLINK) && !is_rename && follows_leader(t, fid)) return;
    if (found && st.st_size == 0) found = false;
    // An empty file comes whole: the delta has no window in which a sender
    // could say that it gave the file up, so an empty update would be
    // installed even then. A whole copy is given up with a skip.
    const bool empty = his_stat(r)->st_size == 0;
    // A file with holes that changed comes whole too: only its data travel,
    // and its holes stay holes here (the delta would write them out).
    const bool holes_changed = found && r->posix && (r->posix->flags & QV_PM_SPARSE) &&
                               (st.st_size != his_stat(r)->st_size || st.st_mtim.tv_sec != his_stat(r)->st_mtim.tv_sec);
    // A file moved here by its rename (or with its directory) is the
    // sender's file when it is as the sender's is now; one changed before
    // or after the rename is brought up to date like any other.
    if ((is_rename || r->iotype == QV_SYNC_OP_WITH_DIR) && found && as_sent(t, st, his_stat(r))) return;
    if (!found || empty || holes_changed || copy_whole(t, r))
        missing->push_back(fid);
    else
        add_candidate(t, fid, st, candidates);
}

bool moves_nothing(const Transfer& t) {
    for (uint32_t fid = 0; fid < t.maxf; ++fid) {
        const qv_row* r = t.rows[fid];
        // A link may take the place of a directory with files in it; a
        // mirrored directory loses what the sender does not hold.
        if (r && (r->iotype == kDelete || r->iotype == kRename || is_link_row(r) ||
                  (r->posix && (r->posix->flags & QV_PM_LISTING))))
            return false;
    }
    return true;
}

void look_ahead(Transfer& t) {
    t.ahead.clear();
    t.ahead.resize(t.maxf);
    std::vector<ParentCache> dirs((size_t)qv_parallel_threads());
    const char* strip = t.rcv->strip && *t.rcv->strip ? t.rcv->strip : nullptr;
    qv_parallel_for((int)t.maxf, [&](int fid, int worker) {
        const qv_row* r = t.rows[fid];
        if (!r || r->ftype != QV_KIND_FILE || !r->filename || r->iotype == kDelete || r->iotype == kRename) return;
        // The steps of names_here; a row any of them refuses or leaves out
        // is left to decide, which logs why.
        auto a = std::make_unique<Transfer::Ahead>();
        const char* name = r->filename;
        std::unique_ptr<char, decltype(&free)> stripped(nullptr, &free);
        if (strip) {
            stripped.reset(qv_strip_prefix(name, strip, 1));
            if (!stripped) return;
            name = stripped.get();
            if (r->auxtext) a->aux.reset(qv_strip_prefix(r->auxtext, strip, 1));
        }
        a->drive_root = qv_is_drive_root(name) == 0;
        if (!pass_filters(t.rcv, t.peer_os, name, true)) return;
        if (!local_rel(t, name, &a->rel, nullptr) || a->rel == t.prefix) return;
        a->filename.reset(strdup(path_of(t.store, a->rel).c_str()));
        if (!a->filename) return;
        int err = 0;
        const Where where = look(t.store, a->rel, false, &a->st, &err, &dirs[(size_t)worker]);
        a->found = where == Where::Found;
        a->missing = where == Where::Missing;
        t.ahead[(size_t)fid] = std::move(a);
    });
}

}  // namespace qv_sync_recv_impl

using namespace qv_sync_recv_impl;

// ---- Versions -------------------------------------------------------------

int qv_sync_archive_before_update(qv_row** rows, uint32_t fid) {
    qv_row* r = rows[fid];
    QV_ASSERT(r != nullptr && r->payload2 != nullptr && r->archivemd5 == nullptr, "archive before update");
    if (r->nversions == 0) return 0;
    std::vector<char> name(strlen(r->filename) + QV_VERSION_NAME_EXTRA + 16, '\0');
    int rc;
    if (r->nversions > 0) {
        rc = qv_version_copy(r->filename, name.data(), name.size(), r->nversions);
    } else {
        char* md5 = nullptr;
        rc = qv_archive_copy(r->filename, name.data(), name.size(), &md5);
        if (md5 && strcmp(md5, "X") != 0)
            r->archivemd5 = md5;
        else
            free(md5);
    }
    struct stat st;
    if (rc == 0 && name[0] && lstat(name.data(), &st) == 0 && S_ISREG(st.st_mode))
        qv_apply_file_meta(name.data(), local_stat(r), qv_get_file_attributes(r->filename), r->acl, r->acllen,
                           QV_OS_TYPE);
    r->nversions = 0;
    return rc;
}
