// The receiver half end to end: a file list from its decisions through
// the whole files, the update candidates and their delta to the error list
// and the metadata; and the dispatch of the data connection's messages.
#include "transport/qv_conn.h"
#include "transport/qv_sync_recv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/qv_cbuf.h"
#include "core/qv_digest.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_parallel.h"
#include "core/qv_time.h"
#include "core/qv_util.h"
#include "core/qv_wdigest.h"
#include "transport/qv_cfgpush.h"
#include "transport/qv_post_pre.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sql.h"
#include "transport/qv_sync_recv_internal.h"
#include "transport/qv_syncbody.h"
#include "transport/qv_transmsg.h"
#include "transport/qvxcfg.h"

using namespace qv_sync_recv_impl;

namespace {

// ---- Update candidates -----------------------------------------------------

// The MD5 of `hex` into the cache as the digest of `path` with status
// `st`, read from `taken` on.
void remember_hex(qv_digest_cache* cache, const char* path, const struct stat& st, const struct timespec& taken,
                  const char* hex) {
    long n = 0;
    std::unique_ptr<unsigned char, decltype(&free)> md5(qv_hex_to_bin(hex, 0, &n), &free);
    if (md5 && n == QV_MD5_LEN) qv_digest_cache_put(cache, path, &st, &taken, md5.get());
}

// A candidate's own MD5, read through a descriptor opened beneath the
// store without following a link, in one pass that also prepares its
// delta; or, for a file left as the sender has it that the cache knows as
// it is, the cache's (nothing is read, nothing prepared). `dirs` is the calling thread's own:
// neighbouring candidates mostly share a directory (nothing beneath the
// store is moved or removed while candidates are digested). A file whose
// time is still the sender's was most likely left as the last transfer
// made it: it goes into `unchanged` for its MD5 to be worked out with
// others' (and `fids` gets its fid, `stats` its status). Otherwise the MD5
// (null when the name is missing, leads to no regular file or cannot be
// read). `taken`: before anything was read.
char* candidate_md5(Transfer& t, uint32_t fid, ParentCache* dirs, qv_wdigest_batch* unchanged,
                    std::vector<uint32_t>* fids, std::vector<struct stat>* stats, const struct timespec& taken,
                    bool looked_up) {
    qv_row* r = t.rows[fid];
    std::string rel, leaf;
    int dirfd = -1;
    if (!rel_of(t.store, r->filename, &rel) || rel.empty() || (dirfd = cached_parent(t.store, rel, dirs, &leaf)) < 0)
        return nullptr;
    char hex[QV_MD5_HEX_SIZE];
    unsigned char md5[QV_MD5_LEN];
    const struct stat* his = his_stat(r);
    struct stat st;
    // A file the cache knows as it is is not opened at all.
    if (fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    bool expect_change = !his || his->st_mtim.tv_sec != st.st_mtim.tv_sec;
    // A file expected to change is read all the same: the pass that takes
    // its MD5 also prepares its delta while the sender digests its own.
    if (!expect_change && !looked_up && qv_digest_cache_get(t.cache, r->filename, &st, md5)) {
        qv_md5_to_hex(md5, hex, sizeof hex);
        return strdup(hex);
    }
    Fd f(openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    expect_change = !his || his->st_mtim.tv_sec != st.st_mtim.tv_sec;
    if (!expect_change) {
        qv_wdigest_batch_add(unchanged, f.fd, r->filename, &st);
        fids->push_back(fid);
        stats->push_back(st);
        return nullptr;
    }
    qv_update_prep* prep = nullptr;
    if (qv_updates_prepare(dirfd, leaf.c_str(), f.fd, r->filename, qv_seg_size(), expect_change, hex, sizeof hex, &prep,
                           t.peer_os == QV_OS_POSIX) != 0)
        return qv_md5_file_hex(r->filename);
    t.preps[fid].reset(prep);
    remember_hex(t.cache, r->filename, st, taken, hex);
    return strdup(hex);
}

// Looks the candidates of a run up in the cache together: md5s[k] is the
// digest of fids[k] when found[k]. A candidate looked up and not found is
// not looked up again.
void cached_digests(Transfer& t, const int* fids, int n, ParentCache* dirs, unsigned char (*md5s)[QV_MD5_LEN],
                    bool* found, bool* asked) {
    std::vector<const char*> paths((size_t)n, nullptr);
    std::vector<struct stat> sts((size_t)n);
    for (int k = 0; k < n; k++) {
        asked[k] = false;
        qv_row* r = t.rows[fids[k]];
        std::string rel, leaf;
        int dirfd = -1;
        const struct stat* his = his_stat(r);
        struct stat& st = sts[(size_t)k];
        if (!t.cache || r->archivemd5 || !his) continue;
        // In a list that moves nothing a candidate is as decide found it.
        if (t.as_found && r->payload2 && !t.copied[fids[k]])
            st = *local_stat(r);
        else if (!rel_of(t.store, r->filename, &rel) || rel.empty() ||
                 (dirfd = cached_parent(t.store, rel, dirs, &leaf)) < 0 ||
                 fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISREG(st.st_mode) || his->st_mtim.tv_sec != st.st_mtim.tv_sec) continue;
        paths[(size_t)k] = r->filename;
        asked[k] = true;
    }
    qv_digest_cache_get_many(t.cache, n, paths.data(), sts.data(), md5s, found);
}

// The own digests of a run of candidates: the MD5 an archive copy was
// taken with, the cache's, or one read here. Each candidate is its own row
// and slot, so runs are digested side by side; `dirs` is the calling
// thread's.
void own_digests(Transfer& t, const int* fids, int n, ParentCache* dirs) {
    qv_wdigest_batch* unchanged =
        qv_wdigest_batch_new(qv_seg_size(), qv_updates_candidate_parts(t.peer_os == QV_OS_POSIX));
    std::vector<uint32_t> batched;
    std::vector<struct stat> stats;
    std::vector<double> start((size_t)n);
    const struct timespec taken = qv_digest_cache_now();
    std::unique_ptr<unsigned char[][QV_MD5_LEN]> known(new unsigned char[n > 0 ? n : 1][QV_MD5_LEN]);
    std::unique_ptr<bool[]> found(new bool[n > 0 ? n : 1]), asked(new bool[n > 0 ? n : 1]);
    cached_digests(t, fids, n, dirs, known.get(), found.get(), asked.get());
    for (int k = 0; k < n; k++) {
        qv_row* r = t.rows[fids[k]];
        QV_LOG(QV_LOG_SYNC, "Start md5 for %s\n", r->filename);
        start[(size_t)k] = qv_mono_now();
        if (r->archivemd5) {
            set_str(&r->mymd5, r->archivemd5);
            r->archivemd5 = nullptr;
        } else if (found[k]) {
            char hex[QV_MD5_HEX_SIZE];
            qv_md5_to_hex(known[k], hex, sizeof hex);
            set_str(&r->mymd5, strdup(hex));
        } else {
            set_str(&r->mymd5, candidate_md5(t, (uint32_t)fids[k], dirs, unchanged, &batched, &stats, taken, asked[k]));
        }
    }
    const size_t m = batched.size();
    std::unique_ptr<unsigned char[][QV_MD5_LEN]> md5s(new unsigned char[m][QV_MD5_LEN]);
    std::vector<qv_wdigest*> sets(m, nullptr);
    qv_wdigest_batch_end(unchanged, md5s.get(), sets.data());
    for (size_t j = 0; j < m; j++) {
        qv_row* r = t.rows[batched[j]];
        qv_update_prep* prep = sets[j] ? qv_updates_prep_digested(sets[j]) : nullptr;
        t.preps[batched[j]].reset(prep);
        char hex[QV_MD5_HEX_SIZE];
        qv_md5_to_hex(md5s[j], hex, sizeof hex);
        set_str(&r->mymd5, prep ? strdup(hex) : qv_md5_file_hex(r->filename));
        if (prep) qv_digest_cache_put(t.cache, r->filename, &stats[j], &taken, md5s[j]);
    }
    for (int k = 0; k < n; k++) {
        const qv_row* r = t.rows[fids[k]];
        QV_LOG(QV_LOG_SYNC, "Got md5 %s for %s, took %.6lf sec\n", r->mymd5 ? r->mymd5 : "", r->filename,
               qv_mono_now() - start[(size_t)k]);
    }
}

// Own digests of the candidates, the sender's digests, and the files whose
// digests differ. `own` digests the candidates (those not handed to it
// while the rows were decided are handed over here). 0, or -1 when the
// exchange broke.
int compare_candidates(Transfer& t, const qv_fidlist& candidates, bool fed, qv_parallel_feed* own, qv_fidlist* update) {
    if (qv_sync_send_fidlist(t.h, QV_MSG_UPDATE_CANDIDATES, candidates, t.rows, t.maxf) != 0) {
        QV_LOG(QV_LOG_ERROR, "Failed to get remote file differences\n");
        return break_exchange(t.rows, t.maxf);
    }
    QV_LOG(QV_LOG_SYNC, "Will process %d update candidates\n", (int)candidates.size());
    if (candidates.empty()) return 0;

    if (!fed)
        for (uint32_t fid : candidates)
            if (!t.digested[fid]) qv_parallel_feed_add(own, (int)fid);
    qv_parallel_feed_finish(own);
    for (uint32_t i = 0; i < t.maxf; ++i)
        if (t.rows[i]) set_str(&t.rows[i]->hismd5, nullptr);

    qv_pmsg* raw = nullptr;
    int rc = qv_recv_pmsg_timed(t.h, &raw, qv_conn_timeout(t.h));
    qv_pmsg_ptr m(raw);
    if (rc != 0 || !m || m->error != 0 || m->data_len == 0 || m->msg != QV_MSG_MD5_LIST) {
        QV_LOG(QV_LOG_ERROR, "Error getting a reply from sender\n");
        return break_exchange(t.rows, t.maxf);
    }
    uint32_t count = 0;
    bool ok =
        qv_unpack_md5_list(reinterpret_cast<const unsigned char*>(m->data), m->data_len, &count, t.maxf, t.rows) == 0 &&
        count == candidates.size();
    for (uint32_t fid : candidates) ok = ok && t.rows[fid]->hismd5 != nullptr;
    if (!ok) {
        QV_LOG(QV_LOG_ERROR, "Error unpacking file signatures\n");
        return break_exchange(t.rows, t.maxf);
    }

    QV_LOG(QV_LOG_SYNC, "ds_get_md5_updates:  count=%d\n", (int)candidates.size());
    for (uint32_t fid : candidates) {
        qv_row* r = t.rows[fid];
        if (!r->mymd5)
            r->status = -1;
        else if (t.copied[fid] && !*r->hismd5) {
            QV_LOG(QV_LOG_SYNC, "No digest from the sender to check %s against\n", r->filename);
            t.unchanged[fid] = r->payload2 != nullptr;
        } else if (strcmp(r->hismd5, r->mymd5) != 0) {
            update->push_back(fid);
        } else {
            QV_LOG(QV_LOG_SYNC, "Files match on both sides: %s\n", r->filename);
            // A copy was looked at once it was in; nothing moves after that.
            t.unchanged[fid] = (t.as_found || t.copied[fid]) && r->payload2;
        }
        if (update->empty() || update->back() != fid) t.preps[fid].reset();
    }
    return 0;
}

// Whether the link's files travel encrypted with a file key: their copies
// here are what that key made of them, not the sender's bytes.
bool file_encrypted(const qv_host_cfg* rcv) {
    const qv_link* lnk = rcv->parentlink;
    return rcv->encrypt || rcv->decrypt || (lnk && (lnk->sender.encrypt || lnk->sender.decrypt));
}

// Whether the whole copies of this list are checked against the sender's
// digests: where nothing authenticates the connection (the legacy wire) a
// copy may have changed on its way. Inside TLS it cannot have changed.
bool checks_copies(const Transfer& t) { return t.h->check_copies && !file_encrypted(t.rcv); }

// Each whole copy that arrived joins the update candidates, so that it is
// compared with the sender's digest of its file, and one that differs is
// mended by the delta (a sender that sends no digest for it leaves it as it
// came). Its own digest is the MD5 of its data as they arrived, the very
// bytes written into the file now at its name (`received`, taken while
// they were written); only a copy without one (its data came in pieces
// that do not follow each other) is read again.
void check_whole_copies(Transfer& t, const qv_fidlist& missing, const qv_received_digests& received, bool fed,
                        qv_parallel_feed* own, qv_fidlist* candidates) {
    if (!checks_copies(t)) return;
    if (t.copied.size() < t.maxf) t.copied.assign(t.maxf, false);
    // Nothing beneath the store moves while the copies are looked at; they
    // come in list order, mostly a directory at a time.
    ParentCache dirs;
    size_t added = 0;
    for (uint32_t fid : missing) {
        qv_row* r = fid < t.maxf ? t.rows[fid] : nullptr;
        const struct stat* his = r ? his_stat(r) : nullptr;
        struct stat mine;
        if (!r || r->status == -1 || r->ftype != QV_KIND_FILE || !his || his->st_size <= 0 ||
            (fid < t.link_to.size() && t.link_to[fid] >= 0) || !is_plain_beneath(t.store, r->filename, &mine, &dirs) ||
            !S_ISREG(mine.st_mode))
            continue;
        // The copy's own status, as a candidate found here has it.
        struct stat* local = static_cast<struct stat*>(malloc(sizeof(struct stat)));
        if (!local) continue;
        *local = mine;
        set_str(&r->payload2, reinterpret_cast<char*>(local));
        t.copied[fid] = true;
        candidates->push_back(fid);
        added++;
        const qv_received_digest* d = fid < received.size() && received[fid].have ? &received[fid] : nullptr;
        if (d && d->dev == mine.st_dev && d->ino == mine.st_ino) {
            char hex[QV_MD5_HEX_SIZE];
            qv_md5_to_hex(d->md5, hex, sizeof hex);
            set_str(&r->mymd5, strdup(hex));
            t.digested[fid] = true;
            continue;
        }
        if (fed) qv_parallel_feed_add(own, (int)fid);
    }
    if (added) QV_LOG(QV_LOG_SYNC, "Checking %zu whole copies against the sender's digests\n", added);
}

// Versions still due, the update list and the delta over it; the digests
// of the files it rebuilt go into `rebuilt`, when given.
int run_updates(Transfer& t, const qv_fidlist& update, qv_received_digests* rebuilt) {
    if (t.rcv->versions != 0) {
        struct stat st;
        for (uint32_t fid : update) {
            qv_row* r = t.rows[fid];
            if (r->nversions != 0 && !r->archivemd5 && is_plain_beneath(t.store, r->filename, &st))
                qv_sync_archive_before_update(t.rows, fid);
        }
    }
    QV_LOG(QV_LOG_SYNC, "Request list of FIDs for a count of %d files\n", (int)update.size());
    if (qv_sync_send_fidlist(t.h, QV_MSG_UPDATE_LIST, update, t.rows, t.maxf) != 0)
        return break_exchange(t.rows, t.maxf);
    qv_sync_set_list_status(update, t.rows, t.maxf, 1);
    QV_LOG(QV_LOG_SYNC, "ds_get_updates:  count=%d\n", (int)update.size());
    if (update.empty()) return 0;
    QV_LOG(QV_LOG_SYNC, "Request DS FIDs  and update chunks for a count of %d files\n", (int)update.size());
    std::vector<qv_update_prep*> preps(t.maxf, nullptr);
    for (uint32_t fid = 0; fid < t.maxf && fid < t.preps.size(); fid++) preps[fid] = t.preps[fid].get();
    if (rebuilt && rebuilt->size() < t.maxf) rebuilt->resize(t.maxf);
    return qv_update_files_ex(t.h, update.data(), (int)update.size(), t.rows, t.maxf, t.store.fd, t.store.path.c_str(),
                              preps.data(), rebuilt);
}

// ---- Closing the list ------------------------------------------------------

// Owner, mode, attributes, ACL and times as the sender had them, through
// the directory already opened beneath the store; from a POSIX peer also
// its ACLs and attributes (logged where they cannot be set), and a link's
// owner and time.
// Rows come in list order, so the directory of the row before is usually
// the row's own: `dirs` keeps it open (nothing is moved or removed while
// metadata is applied).
int apply_meta_beneath(Transfer& t, uint32_t fid, ParentCache* dirs) {
    qv_row* r = t.rows[fid];
    std::string rel, leaf;
    struct stat st;
    int dirfd = -1;
    if (!rel_of(t.store, r->filename, &rel)) return 0;
    if (rel.empty()) return r->posix && r->ftype == QV_KIND_DIR ? apply_store_meta(t, r) : 0;
    // A candidate left as decide found it is not looked at again.
    const bool unchanged = fid < t.unchanged.size() && t.unchanged[fid];
    if ((dirfd = cached_parent(t.store, rel, dirs, &leaf)) < 0) return 0;
    if (unchanged)
        st = *local_stat(r);
    else if (fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    if (S_ISLNK(st.st_mode)) {
        if (is_link_row(r)) apply_posix_meta_at(t, r, dirfd, leaf, st);
        return 0;
    }
    int rc = 0;
    // A file left as the last transfer made it needs nothing.
    const bool matches = qv_file_meta_matches(&st, his_stat(r), t.peer_os);
    if (!matches) {
        std::string path = through_dir(dirfd, leaf, r->filename);
        rc = qv_apply_file_meta(path.c_str(), his_stat(r), r->attributes, r->acl, r->acllen, t.peer_os);
        if (rc < 0) QV_LOG(QV_LOG_ERROR, "Could not apply the metadata of %s\n", r->filename);
    }
    // A file received whole had its ACLs and attributes made the sender's
    // before it got its name: where the name still leads to it and its mode
    // was not set again just now (which moves an ACL's mask), they are.
    const qv_received_digest* d = t.received && fid < t.received->size() ? &(*t.received)[fid] : nullptr;
    bool untouched = matches && d && d->meta && S_ISREG(st.st_mode) && st.st_dev == d->dev && st.st_ino == d->ino;
    if (rc == 0 && !untouched) apply_posix_meta_at(t, r, dirfd, leaf, st, &untouched);
    if (rc == 0 && S_ISDIR(st.st_mode)) t.dirs_timed.insert(rel);
    // Nothing changed it: its status is still `st`.
    if (matches && untouched && S_ISREG(st.st_mode) && fid < t.settled.size()) {
        t.settled_st[fid] = st;
        t.settled[fid] = true;
    }
    return rc;
}

// The error list, then the metadata of every row that went through. The
// names of one file are linked first, and directories whose entries
// changed get their times back last.
int report_and_apply(Transfer& t) {
    link_followers(t);
    qv_fidlist errors;
    int failed = 0;
    for (uint32_t fid = 0; fid < t.maxf; ++fid) {
        qv_row* r = t.rows[fid];
        if (!r) continue;
        if (t.decided_failed[fid] && r->status <= 0) r->status = -1;
        if (r->status != 0) errors.push_back(fid);
        if (r->status != 0 && r->status != QV_ROW_DELETE_SKIPPED) failed++;
    }
    if (failed) QV_LOG(QV_LOG_ERROR, "%d errors occurred\n", failed);
    int result = qv_sync_send_fidlist(t.h, QV_MSG_ERRORS, errors, t.rows, t.maxf);
    ParentCache dirs;
    for (uint32_t fid = 0; fid < t.maxf; ++fid) {
        qv_row* r = t.rows[fid];
        // A rename whose source was missing went on as a copy: once that
        // copy is in, it is the sender's file like any other. A mirrored
        // directory that kept entries (deletes off) is the sender's too.
        const bool done = r && (r->status == 0 || r->status == QV_SYNC_RENAME_MISSING ||
                                (r->status == QV_ROW_DELETE_SKIPPED && r->iotype != kDelete));
        if (!done || r->skip || !r->filename || r->flag || r->iotype == kDelete) continue;
        if (t.link_to[fid] >= 0) continue;  // the file of its other name
        int rc = apply_meta_beneath(t, fid, &dirs);
        if (rc < 0) result = rc;
    }
    if (t.peer_os == QV_OS_POSIX) restore_dir_times(t);
    return result;
}

// The digests of the files this list delivered, for the cache: a later
// list that names them finds them there instead of reading them. A file
// received whole, or rebuilt by the delta and checked, has the digest of
// its data as they arrived or were checked, kept with its status as it is
// now that it bears its name; the others (whose data had no digest) are
// read again, just written and still in memory. The sender has had its
// answer already.
void remember_delivered(Transfer& t, const qv_fidlist& missing, const qv_fidlist& update,
                        const qv_received_digests& received) {
    if (!t.cache) return;
    std::vector<uint32_t> fids;
    for (const qv_fidlist* list : {&missing, &update}) {
        for (uint32_t fid : *list) {
            const qv_row* r = t.rows[fid];
            if (r && r->filename && !r->skip && (r->status == 0 || r->status == QV_SYNC_RENAME_MISSING))
                fids.push_back(fid);
        }
    }
    // A file whose metadata changed nothing has its status from then.
    size_t left = 0;
    for (uint32_t fid : fids) {
        const qv_received_digest* d = fid < received.size() && received[fid].have ? &received[fid] : nullptr;
        if (d && t.settled[fid] && t.settled_st[fid].st_dev == d->dev && t.settled_st[fid].st_ino == d->ino)
            qv_digest_cache_put(t.cache, t.rows[fid]->filename, &t.settled_st[fid], &d->taken, d->md5);
        else
            fids[left++] = fid;
    }
    fids.resize(left);
    const size_t threads = (size_t)qv_parallel_threads();
    std::vector<ParentCache> dirs(threads);
    std::vector<std::vector<unsigned char>> bufs(threads);
    qv_parallel_for((int)fids.size(), [&](int i, int worker) {
        const uint32_t fid = fids[(size_t)i];
        const qv_row* r = t.rows[fid];
        std::string rel, leaf;
        int dirfd = -1;
        if (!rel_of(t.store, r->filename, &rel) || rel.empty() ||
            (dirfd = cached_parent(t.store, rel, &dirs[(size_t)worker], &leaf)) < 0)
            return;
        // The name must still lead to the very file the data were written into.
        const qv_received_digest* d = fid < received.size() && received[fid].have ? &received[fid] : nullptr;
        struct stat st;
        if (d && fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_dev == d->dev && st.st_ino == d->ino) {
            qv_digest_cache_put(t.cache, r->filename, &st, &d->taken, d->md5);
            return;
        }
        const struct timespec taken = qv_digest_cache_now();
        Fd f(openat(dirfd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
        std::vector<unsigned char>& buf = bufs[(size_t)worker];
        buf.resize(QV_DIGEST_READ_SIZE * 8);
        std::unique_ptr<qv_md5_ctx, qv_md5_deleter> ctx(qv_md5_new());
        uint64_t at = 0;
        while (ctx && at < (uint64_t)st.st_size) {
            ssize_t n = pread(f.fd, buf.data(), buf.size(), (off_t)at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || qv_md5_update(ctx.get(), buf.data(), (size_t)n) != 0) return;
            at += (uint64_t)n;
        }
        unsigned char md5[QV_MD5_LEN];
        if (ctx && at == (uint64_t)st.st_size && qv_md5_final(ctx.get(), md5) == 0)
            qv_digest_cache_put(t.cache, r->filename, &st, &taken, md5);
    });
}

void run_script(const Transfer& t, const char* command, int wait, const char* kind, int post) {
    if (!command || !*command) return;
    char prefix[1024];
    snprintf(prefix, sizeof prefix, "%s_rcvr_%s_l_%s", kind, t.rcv->hname ? t.rcv->hname : "",
             t.linkname ? t.linkname : "");
    char* list = nullptr;
    qv_sync_write_postfiles(prefix, t.rows, (int)t.maxf, &list, post);
    qv_run_post_pre(command, wait, list);
    free(list);
}

}  // namespace

// ---- Fid lists ----------------------------------------------------------

int qv_sync_send_fidlist(qv_conn* h, int type, const qv_fidlist& fids, qv_row** rows, uint32_t maxf) {
    const bool with_status = type == QV_MSG_ERRORS;
    std::vector<unsigned char> body(4 + fids.size() * 12 + (with_status ? fids.size() * 4 : 0));
    unsigned char* p = qv_put_u32(body.data(), (uint32_t)fids.size());
    for (uint32_t fid : fids) {
        QV_ASSERT(fid < maxf && rows[fid] != nullptr, "fid list");
        const qv_row* r = rows[fid];
        p = qv_put_u32(p, fid);
        // The sender only compares the size with its own window ends, which
        // lie below what can travel: a larger local file is told as that.
        const uint64_t size = r->payload2 ? (uint64_t)local_stat(r)->st_size : 0;
        if (!(p = qv_put_u64(p, std::min<uint64_t>(size, QV_U64_WIRE_MAX)))) return -1;
    }
    if (with_status)
        for (uint32_t fid : fids) p = qv_put_u32(p, (uint32_t)rows[fid]->status);
    return qv_send_msg(h, type, body.data(), (uint32_t)body.size());
}

void qv_sync_set_list_status(const qv_fidlist& fids, qv_row** rows, uint32_t maxf, int value) {
    for (uint32_t fid : fids)
        if (fid < maxf && rows[fid]) rows[fid]->flag = (uint8_t)value;
}

// ---- The file list ---------------------------------------------------------

int qv_sync_receive_filelist(qv_conn* h, const char* linkname, qv_host_cfg* rcv, qv_pmsg* msg) {
    QV_ASSERT(h != nullptr && rcv != nullptr && msg != nullptr, "receive filelist");
    // Digests this host took before, of the files it has as they are.
    qv_digest_cache_for_list cache;
    Transfer t;
    t.cache = cache.get();
    t.h = h;
    t.linkname = linkname;
    t.rcv = rcv;
    t.msg = msg;
    clock_gettime(CLOCK_REALTIME, &t.arrived);
    t.full = msg->msg == QV_MSG_FILE_LIST_FULL;
    t.peer_os = msg->sender_os;

    uint32_t n = 0;
    // The rows, and what is kept per row, are bounded by the batch this
    // receiver is configured for, not by what a peer declares.
    if (qv_unpack_file_list(reinterpret_cast<const unsigned char*>(msg->data), msg->data_len, &t.rows, &t.maxf, &n,
                            qv_sync_slot_limit(rcv->rowsize), t.peer_os) != 0 ||
        !t.rows) {
        QV_LOG(QV_LOG_ERROR, "Refusing a file list that cannot be read\n");
        return -1;
    }
    if (open_store(rcv, &t.store) != 0 || !peer_prefix(h, rcv, &t.prefix)) return -1;
    t.rel.resize(t.maxf);
    t.oldrel.resize(t.maxf);
    t.decided_failed.assign(t.maxf, false);
    t.link_to.assign(t.maxf, -1);
    t.copied.assign(t.maxf, false);
    t.digested.assign(t.maxf, false);
    t.unchanged.assign(t.maxf, false);
    t.settled.assign(t.maxf, false);
    t.settled_st.resize(t.maxf);

    run_script(t, rcv->pre, rcv->prewait, "pre", 0);

    qv_fidlist missing, candidates, update;
    t.preps.resize(t.maxf);
    std::vector<ParentCache> dirs((size_t)qv_parallel_threads());
    qv_parallel_feed_ptr own(qv_parallel_feed_new_runs(
        [&t, &dirs](const int* fids, int n, int worker) { own_digests(t, fids, n, &dirs[(size_t)worker]); }));
    // In a list that neither removes nor moves anything, a candidate stays
    // as it was found: it is digested on the other cores while the rows
    // after it are decided and the missing files come in.
    const bool early = moves_nothing(t);
    t.as_found = early;
    if (early) look_ahead(t);
    for (uint32_t fid = 0; fid < t.maxf; ++fid) {
        if (!t.rows[fid]) continue;
        const size_t before = candidates.size();
        decide(t, fid, &missing, &candidates);
        if (early && candidates.size() > before) qv_parallel_feed_add(own.get(), (int)candidates.back());
    }
    t.looked.clear();
    t.ahead.clear();

    QV_LOG(QV_LOG_SYNC, "Requesting missing:  count=%d\n", (int)missing.size());
    // The whole copies' digests are taken as their data arrive: for the
    // cache, and for the check where there is one.
    qv_received_digests received;
    t.received = &received;
    int rc = ds_get_missing(h, QV_MSG_MISSING, missing, t.rows, t.maxf, t.store, t.peer_os,
                            t.cache || checks_copies(t) ? &received : nullptr);
    if (rc == 0) check_whole_copies(t, missing, received, early, own.get(), &candidates);
    if (rc == 0) rc = compare_candidates(t, candidates, early, own.get(), &update);
    if (rc == 0) rc = run_updates(t, update, t.cache ? &received : nullptr);
    if (rc == 0) rc = report_and_apply(t);

    run_script(t, rcv->post, rcv->postwait, "post", 1);
    if (rc == 0) remember_delivered(t, missing, update, received);
    return rc;
}

int qv_sync_dispatch(qv_conn* h, const char* linkname, qv_config* cfg, qv_link* lnk, qv_host_cfg* rcv, qv_pmsg* msg) {
    QV_ASSERT(h != nullptr && msg != nullptr, "dispatch");
    (void)lnk;
    switch (msg->msg) {
        case QV_MSG_CONFIG: {
            QV_LOG(QV_LOG_INFO, "Config message from : %s:0x%X:%s\n", h->so->hname ? h->so->hname : "",
                   (unsigned)ntohl(h->so->peer_ip), h->so->hip ? h->so->hip : "");
            int rc = qv_sync_apply_config(h, msg, cfg);
            return rc == 0 ? 1 : rc;
        }
        case QV_MSG_FILE_LIST:
        case QV_MSG_FILE_LIST_FULL:
            return qv_sync_receive_filelist(h, linkname, rcv, msg);
        case QV_MSG_END:
        case QV_MSG_STRATEGY:
            return 0;
        default:
            QV_LOG(QV_LOG_ERROR, "Bad msg %d from : %s:%lu:%s\n", msg->msg, h->so->hname ? h->so->hname : "",
                   (unsigned long)ntohl(h->so->peer_ip), h->so->hip ? h->so->hip : "");
            qv_dump_pmsg("bad request", msg);
            return -1;
    }
}
