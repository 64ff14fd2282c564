// Digests a host already knows: the MD5 of each file it wrote (the
// receiver) or read whole (the sender), kept across runs in an SQLite file
// so that a file unchanged since is not read again. Used by both halves of
// the synchronisation, where the MD5s of update candidates are compared;
// what travels on the wire is the same with or without it.
//
// An entry is keyed by the file's path and holds the file's device, inode,
// size, modification time and change time as they were when its bytes
// were read or written. It is handed out only while all five are still
// the file's (to the nanosecond). A change made within the same tick of
// the file-system clock as the one before it may leave both times as they
// were, so an entry is kept only when the file's modification or change
// time lies at least a second before its bytes were read. Each
// entry carries a checksum of its own fields; an entry that fails it, and
// a cache file that cannot be read, count as not found (a damaged file is
// removed and started afresh). A change that leaves all five as they were
// on purpose (times set back within one clock tick, or writes that skip
// the times with O_NOCMTIME), or one in progress in a single write call
// that began before the entry's times were taken, is not seen.
//
// The file is QV_DIGEST_CACHE (a path; "0" switches the cache off),
// default <datadir>/qvdigests.db; it keeps at most QV_DIGEST_CACHE_ROWS
// (1,000,000) entries, the oldest going first. Several processes may use
// one file at once. Removing it (with its -wal and -shm files) clears it.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <memory>

#include "core/qv_digest.h"

struct qv_digest_cache;

// Opens (or creates) the cache at `path` keeping at most `max_rows`
// entries. nullptr when it cannot be used (logged): callers then read the
// files as they would without it.
qv_digest_cache* qv_digest_cache_open(const char* path, int64_t max_rows);
// The host's cache as the settings above name it; nullptr when switched
// off or not usable.
qv_digest_cache* qv_digest_cache_open_default(void);
// The same, opened once per process and kept open from list to list (a
// file opened again each time is read again each time, and its last close
// writes its log back into it); opened again when the settings name
// another file. Callers hand what they put to the writer once their list
// is done; what was handed over is written before the process exits.
std::shared_ptr<qv_digest_cache> qv_digest_cache_default(void);
// Writes what was put and not yet written, and closes. Null is ignored.
void qv_digest_cache_close(qv_digest_cache* c);

// The MD5 of the file at `path` whose status is now `st` (as stat or fstat
// gave it), when an entry for it holds exactly that device, inode, size
// and both times. true with `md5` (QV_MD5_LEN bytes) set, false otherwise.
// Thread-safe.
bool qv_digest_cache_get(qv_digest_cache* c, const char* path, const struct stat* st, unsigned char* md5);
// The same for `n` files at once, the cache held once for all of them (so
// that threads looking up side by side wait for each other once per run of
// files, not once per file): found[k] tells whether md5s[k] was set for
// paths[k] (a null path is not looked up) with status sts[k].
void qv_digest_cache_get_many(qv_digest_cache* c, int n, const char* const* paths, const struct stat* sts,
                              unsigned char (*md5s)[QV_MD5_LEN], bool* found);

// Remembers `md5` as the digest of `path`, whose status `st` was taken
// before its bytes were read (or, for a file this process wrote, once it
// was complete), `taken` being the time (qv_digest_cache_now) just before
// its bytes were read or the file could first be reached by others.
// Buffered: written together by qv_digest_cache_flush(_later) or the
// close; looked up from memory until then.
// Thread-safe. A null cache is ignored.
void qv_digest_cache_put(qv_digest_cache* c, const char* path, const struct stat* st, const struct timespec* taken,
                         const unsigned char* md5);
// Writes the entries put so far in one transaction and drops the oldest
// past the bound, waiting until they are written. 0, or -1 (logged; the
// entries are dropped).
int qv_digest_cache_flush(qv_digest_cache* c);
// The same without waiting: the cache's own writer (a thread with a
// connection of its own to the file) writes them while look-ups go on,
// and they are handed out from memory meanwhile. The close, and for the
// process's kept handle its end (exit), wait for what was handed over.
void qv_digest_cache_flush_later(qv_digest_cache* c);

// The wall-clock time to pass as `taken`.
struct timespec qv_digest_cache_now(void);

// Entries handed out and turned down since the cache was opened (for the
// log and the tests).
struct qv_digest_cache_stats {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t rejected = 0;  // found, but damaged or not for this file any more
    uint64_t put = 0;
    uint64_t too_fresh = 0;  // not kept: changed too shortly before it was read
};
qv_digest_cache_stats qv_digest_cache_get_stats(const qv_digest_cache* c);

// The process's kept cache for one list: what the list put is handed to
// the writer when it ends.
struct qv_digest_cache_for_list {
    std::shared_ptr<qv_digest_cache> held = qv_digest_cache_default();
    qv_digest_cache* get() const { return held.get(); }
    ~qv_digest_cache_for_list() { qv_digest_cache_flush_later(held.get()); }
};

// For std::unique_ptr<qv_digest_cache, qv_digest_cache_closer>.
struct qv_digest_cache_closer {
    void operator()(qv_digest_cache* c) const { qv_digest_cache_close(c); }
};
