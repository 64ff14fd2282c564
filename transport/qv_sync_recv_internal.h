// What the files of the receiver half share, and nothing outside them
// includes: the record of one file list being processed (Transfer), the
// descriptor and name helpers that keep every name a peer sends beneath
// the storepath, and the steps each file contributes. The half is split by
// job:
//   qv_sync_recv_names.cpp     names: mapping a remote name, confinement
//                              beneath the storepath, the peer's directory
//   qv_sync_recv_decide.cpp    decisions: what each row of the list needs,
//                              renames, deletes, directories, versions
//   qv_sync_recv_batch.cpp     whole files received into durable batches
//   qv_sync_recv_dispatch.cpp  update candidates, the error list and the
//                              metadata, the file list end to end, and the
//                              dispatch of the data connection's messages
//   qv_sync_recv_posix.cpp     what only a POSIX peer sends: symbolic
//                              links, hard links, ACLs and attributes, and
//                              directory times kept while entries change
//   qv_sync_recv_mirror.cpp    a directory listed with every name it holds
//                              on the sender keeps only those (a POSIX peer)
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/qv_defs.h"
#include "core/qv_owned.h"
#include "transport/qv_digest_cache.h"
#include "transport/qv_sql.h"
#include "transport/qv_sync_recv.h"
#include "transport/qv_updates.h"

namespace qv_sync_recv_impl {

const uint32_t kDelete = 2048;
const uint32_t kRename = 5120;

inline void set_str(char** field, char* value) {
    free(*field);
    *field = value;
}

inline const struct stat* his_stat(const qv_row* r) { return reinterpret_cast<const struct stat*>(r->payload1); }
inline const struct stat* local_stat(const qv_row* r) { return reinterpret_cast<const struct stat*>(r->payload2); }

inline void set_all_status(qv_row** rows, uint32_t maxf, int value) {
    for (uint32_t i = 0; i < maxf; ++i)
        if (rows[i]) rows[i]->status = value;
}

// The exchange is broken: nothing more can be trusted to be in step.
inline int break_exchange(qv_row** rows, uint32_t maxf) {
    set_all_status(rows, maxf, -1);
    return -1;
}

// ---- Names beneath the store (qv_sync_recv_names.cpp) ----------------------

// Steps 2 and 3 of the name mapping: what becomes of a remote name before
// it is joined to a base. False for a Windows name too short to map.
bool map_remote_name(int peer_os, const char* name, std::string* out);

// The name of `path` beneath the store; false when it is not beneath it.
bool rel_of(const qv_store& store, const char* path, std::string* rel);

inline std::string path_of(const qv_store& store, const std::string& rel) {
    return rel.empty() ? store.path : store.path + QV_SEP + rel;
}

// The directory that holds `rel`, opened beneath the store without
// following a link, and the last component. With `create`, missing
// directories are made (mode 0700). -1 with errno: ENOENT when a parent is
// missing, ELOOP or EXDEV when the way leaves the store or meets a link.
struct Parent {
    Fd dir;
    std::string leaf;
};
int open_parent(const qv_store& store, const std::string& rel, bool create, Parent* p);

// What a name beneath the store is on disk.
enum class Where { Missing, Found, Refused };

// The directory of the name looked at last, kept open so that the next
// name in the same directory is looked at without walking its way again.
// Only valid while nothing beneath the store is removed or moved.
struct ParentCache {
    std::string dir;  // beneath the store
    Fd fd;
    void clear() {
        dir.clear();
        fd.reset();
    }
};

// The directory that holds `rel` as open_parent opens it, or the one
// `cache` holds when that is the same directory; a newly opened one is kept
// in the cache. Its descriptor, or -1 with errno; `leaf` receives the last
// component.
int cached_parent(const qv_store& store, const std::string& rel, ParentCache* cache, std::string* leaf);

// Looks at `rel` without following any link. A link at the end is Refused
// unless `link_ok`; `st` receives the status when Found, *err the reason
// otherwise. With a cache, the directory of `rel` comes from it.
Where look(const qv_store& store, const std::string& rel, bool link_ok, struct stat* st, int* err,
           ParentCache* cache = nullptr);

// A regular file (or directory) named by a row's local path, checked just
// before a path-taking helper works on it. With a cache, as look.
bool is_plain_beneath(const qv_store& store, const char* path, struct stat* st, ParentCache* cache = nullptr);

// A path to `leaf` through the directory already open at `dirfd`, for the
// helpers that take a path (/proc/self/fd/<n>/<leaf>): the kernel does not
// walk the store's path again between the check and the change. Without
// /proc, `fallback`.
std::string through_dir(int dirfd, const std::string& leaf, const char* fallback);

void log_refused(const std::string& path, int err, const char* why);

// Removes a file or link itself, or a directory with everything in it,
// from the directory that holds it (never following a link).
int remove_beneath(const qv_store& store, const std::string& rel, int force);
int rename_beneath(const qv_store& store, const std::string& from, const std::string& to);

// Where names from this peer land beneath the store: the store itself, or
// a directory named after the peer when the block asks for one.
bool peer_prefix(const qv_conn* h, const qv_host_cfg* rcv, std::string* prefix);

// Opens the receiver block's storepath. 0, or -1 (logged).
int open_store(const qv_host_cfg* rcv, qv_store* store);

// ---- One file list ---------------------------------------------------------

struct Transfer {
    qv_conn* h = nullptr;
    const char* linkname = nullptr;
    qv_host_cfg* rcv = nullptr;
    qv_pmsg* msg = nullptr;
    int peer_os = 0;
    bool full = false;
    qv_store store;
    std::string prefix;  // "" or the peer's host name: where names land beneath the store
    qv_row** rows = nullptr;
    uint32_t maxf = 0;
    struct timespec arrived {};        // when the list was taken in (the real-time clock)
    std::vector<std::string> rel;      // per fid: the local name beneath the store
    std::vector<std::string> oldrel;   // per fid: a rename's source beneath the store
    std::vector<bool> decided_failed;  // rows that failed while being decided
    // per fid: a whole copy of this list that is checked as a candidate
    std::vector<bool> copied;
    // per fid: a candidate whose own digest is known before any is worked
    // out (a whole copy's, taken as its data arrived)
    std::vector<bool> digested;
    // The list moves nothing (moves_nothing): a candidate stays as decide
    // found it (its payload2) until its update.
    bool as_found = false;
    // per fid: a candidate that matched the sender's digest in such a list,
    // still as decide found it
    std::vector<bool> unchanged;
    // per fid: a regular file's status once its metadata were applied,
    // when that changed nothing (settled[fid] holds it)
    std::vector<struct stat> settled_st;
    std::vector<bool> settled;
    // What is known of the files this list wrote whole (null: nothing).
    const qv_received_digests* received = nullptr;
    // per fid: what a candidate's MD5 pass prepared for its delta
    std::vector<std::unique_ptr<qv_update_prep, qv_update_prep_deleter>> preps;
    // The digests this host keeps of the files it has (null: none).
    qv_digest_cache* cache = nullptr;
    // The directory of the last row that only looked: rows that remove,
    // move or make anything clear it first.
    ParentCache looked;
    // Per fid: what look_ahead worked out for a file row from the row and
    // the configuration (its local names), and whether it was found here.
    struct Ahead {
        std::string rel;
        std::unique_ptr<char, decltype(&free)> filename{nullptr, &free};  // the local path
        std::unique_ptr<char, decltype(&free)> aux{nullptr, &free};       // the aux text stripped, when it changes
        bool drive_root = false;                                          // the name, stripped, names a root
        bool found = false;
        bool missing = false;  // nothing at all at the name (no link either)
        struct stat st {};
    };
    std::vector<std::unique_ptr<Ahead>> ahead;
    // A row decided so far may have made a name (any row but a file's).
    bool made_names = false;
    // POSIX peers. Per fid: the fid of the earlier name of the same file
    // that this name is linked to once the data are in (a hard link), or -1.
    std::vector<int64_t> link_to;
    // Directories beneath the store whose entries the list may change, with
    // their modification times before anything changed; and those whose
    // own row gave them the sender's time after the changes.
    std::map<std::string, struct timespec> dir_times;
    std::set<std::string> dirs_timed;

    ~Transfer() {
        if (store.fd >= 0) close(store.fd);
        qv_rows_free(rows, (int)maxf);
    }
};

// Maps a remote name to its place beneath the store. False (logged, unless
// `what` is null) when it cannot be mapped, has a ".." component, or cannot
// travel in the list formats.
bool local_rel(const Transfer& t, const char* name, std::string* rel, const char* what);

// ---- What only a POSIX peer sends (qv_sync_recv_posix.cpp) -----------------

// The row is a symbolic link (a POSIX peer's link record).
bool is_link_row(const qv_row* r);

// Makes the link row `fid` where the name is `where` (`st` when found),
// replacing a file or link there (and a directory when the block deletes);
// its owner, time and attributes come with the other metadata. A failure
// fails the row (logged).
void make_link(Transfer& t, uint32_t fid, Where where, const struct stat& st);

// Removes a symbolic link that is where a directory is to be made. 0 or -1
// (logged).
int remove_link_beneath(const qv_store& store, const std::string& rel);

// A name the sender sent as a hard link of an earlier row: true when that
// row's file will be here for the name to be linked to once the data are
// in (link_to is set); false when the name comes as a file of its own.
bool follows_leader(Transfer& t, uint32_t fid);

// Links every hard-link row to its earlier name, replacing what is there;
// a row whose earlier name failed, or that cannot be linked, fails.
void link_followers(Transfer& t);

// Notes, before the row `fid` changes anything, the times of the
// directories whose entries it may change: the one that holds its name
// (or, while that is still to be made, the nearest one above it) and the
// one that holds a rename's source. A directory is noted once.
void note_dir_times(Transfer& t, uint32_t fid);
// Gives each noted directory its time back, unless its own row set it.
void restore_dir_times(Transfer& t);

// What a POSIX peer sends beyond mode, owner and times: the attributes of a
// link, the ACLs and attributes of a file or directory, through the
// directory `dirfd` that holds `leaf` (`cur` is what is there). 0 or -1;
// *untouched (when given) tells that nothing was to be done.
int apply_posix_meta_at(const Transfer& t, const qv_row* r, int dirfd, const std::string& leaf, const struct stat& cur,
                        bool* untouched = nullptr);
// The metadata of a directory row for the storepath itself. 0 or -1
// (logged).
int apply_store_meta(Transfer& t, qv_row* r);

// ---- Mirroring (qv_sync_recv_mirror.cpp) -----------------------------------

// The directory row `fid` (found or made at `rel`, its name as the filters
// see it `remote`) carries the sender's listing: every entry beneath `rel`
// whose name is not in it goes where deletes are on (a tree with all in
// it, links as links) and is reported otherwise. Kept always: names the
// receiver's filters leave out, versions, archives and temporary files,
// entries that changed here since the sender read its listing (they may
// have come from another transfer meanwhile), and everything in the
// storepath itself (or the peer's directory), where other trees land too.
// The number of entries kept only because deletes are off; *recent, the
// number kept because they changed here too lately to tell.
int mirror_dir(Transfer& t, uint32_t fid, const std::string& rel, const std::string& remote, int* recent);

// ---- Decisions (qv_sync_recv_decide.cpp) -----------------------------------

// Whether the receiver's filters take a remote name (stripped) as it lands.
// `quiet` leaves the log out.
bool pass_filters(const qv_host_cfg* rcv, int peer_os, const char* name, bool quiet = false);

// One row of the list, in fid order: done here (directories, renames,
// deletes), or added to the files to receive whole (`missing`) or to
// compare by digest (`candidates`).
void decide(Transfer& t, uint32_t fid, qv_fidlist* missing, qv_fidlist* candidates);

// A list without delete or rename rows: deciding its rows and receiving
// its missing files makes directories and files but never removes or moves
// a file or directory that was there.
bool moves_nothing(const Transfer& t);

// Before the rows are decided in turn: the file rows of a list that
// neither removes nor moves anything (the caller asked moves_nothing) are
// worked out on every core as far as they depend on the row and the
// configuration alone (stripped names, filters, the local name) and looked
// at; decide then takes what was worked out, and does the rest (and every
// row that was not worked out: one a filter leaves out, or whose name is
// refused, logs why there) in row order. A file found is kept for decide;
// nothing the rows of such a list do before a row makes a file that was
// there go away. A name where nothing was found is looked at again by
// decide once a row before it may have made names (a directory's row).
void look_ahead(Transfer& t);

}  // namespace qv_sync_recv_impl
