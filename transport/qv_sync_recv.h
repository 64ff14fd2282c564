// The receiver half of the synchronisation: answers one sender over one
// data connection after the receiver program has accepted its hello and
// chosen the link and receiver block. For a file list it decides per file
// what to do (make a directory, rename, delete, copy whole, update by
// delta, leave alone), asks for the files it lacks and receives them,
// names the update candidates and compares digests, has the windowed delta
// (qv_updates) update the files that differ, reports the rows that failed,
// applies names, modes, owners, times and ACLs, and runs the receiver
// block's pre and post commands. A pushed configuration goes to
// qv_sync_apply_config. Used by the receiver program. Its files,
// qv_sync_recv_*.cpp, are split by job (see qv_sync_recv_internal.h).
//
// Confinement: every name a peer sends is mapped beneath the storepath
// and every open, create, rename, delete and directory creation it drives
// is resolved from a descriptor of the storepath without following any
// symbolic link (qv_open_beneath and its kin). A name with a ".."
// component, a name that maps to the storepath itself or, with a
// directory per peer, to that directory (but for a directory row, which
// is left alone), and a name that meets a symbolic
// link on its way or at its end (but for a delete, which removes the link
// itself) fail their row with a logged reason; the other rows go on.
// A file is received into a temporary file beside its target and renamed
// over the target only when all of it arrived and was made durable; the
// temporary file is removed on any failure, the connection's included.
// Files received whole are made durable in batches (synced together, then
// renamed in the order they arrived, then their directories synced once
// per phase); the outcome of every row is what installing them one at a
// time would give, and a broken connection still installs the files that
// arrived whole before the exchange is failed.
//
// Fid lists (types 122, 520, 95 and 3): count u32, then count entries of
// fid u32 and the size of the receiver's local file as a u64 pair (0 when
// none). The error list (3) also carries, after its entries, one status
// per entry (i32 big-endian): 8192 for a rename whose source was missing
// (or whose new name was taken by what a rename cannot replace) and that
// went on as a copy, 8193 (QV_ROW_DELETE_SKIPPED) for a delete not carried
// out, or a mirrored directory that kept what the sender's does not hold,
// because this receiver's deletes are off, any other value a failure.
//
// Renames: a file moved by its rename that is not as the sender's file is
// now (size and modification time) is brought up to date like any other;
// a directory is mirrored when the sender lists its names. With deletes
// on, an entry of another kind where a row's name is to be is replaced.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/qv_updates.h"

struct qv_conn;
struct qv_pmsg;
struct qv_config;
struct qv_link;
struct qv_host_cfg;
struct qv_row;

// Row status of a rename whose source did not exist locally.
#define QV_SYNC_RENAME_MISSING 8192

// A list of file indexes in the order rows were added.
using qv_fidlist = std::vector<uint32_t>;

// The storepath of one transfer, opened once. Every local name of the
// transfer is `path` + '/' + a name beneath it, and is resolved from `fd`.
struct qv_store {
    int fd = -1;       // O_PATH descriptor of the storepath
    std::string path;  // the storepath without a trailing separator
};

// One message of the data connection. 0 to go on reading messages,
// non-zero to end the connection: the failing step's result, or 1 after a
// configuration was installed (the link and receiver records belonged to
// the configuration it replaced). `lnk` is not used.
int qv_sync_dispatch(qv_conn* h, const char* linkname, qv_config* cfg, qv_link* lnk, qv_host_cfg* rcv, qv_pmsg* msg);

// Processes a file list (130, or 132 forcing whole copies) end to end.
// 0, or the failing step's result. A list that cannot be unpacked, a
// receiver block without storepath and a storepath that cannot be opened
// give -1 before anything is sent.
int qv_sync_receive_filelist(qv_conn* h, const char* linkname, qv_host_cfg* rcv, qv_pmsg* msg);

// The local path of a remote name beneath `base` (free()), or null: a
// name from a Windows peer (OS type 1) is at least two characters, its
// drive colon becomes a directory ("C:\d\f" -> "<base>/C/d/f") and its
// backslashes separators; every other ':' becomes '_'; runs of '/' after
// the first character collapse to one. Without a base, a copy of the name.
// `rcv` is not used.
char* qv_sync_local_name(int peer_os, const qv_host_cfg* rcv, const char* base, const char* name);
// The same for a text that begins with '/' or '\'; null for any other.
char* qv_sync_abs_local_name(int peer_os, const qv_host_cfg* rcv, const char* base, const char* text);

// Sends the missing list as `type` (122, also when empty), marks its rows
// pending and, when it is not empty, receives the files beneath `store`
// from a peer of OS type `peer_os`, with the digests of their data into
// `digests` (maxf entries) when given. 0 or negative.
int ds_get_missing(qv_conn* h, int type, const qv_fidlist& missing, qv_row** rows, uint32_t maxf, const qv_store& store,
                   int peer_os, qv_received_digests* digests = nullptr);
// Sends a fid list; the error list (type 3) carries the statuses too.
int qv_sync_send_fidlist(qv_conn* h, int type, const qv_fidlist& fids, qv_row** rows, uint32_t maxf);
// Receives the data (type 124) of every file of the missing list, in its
// order. 0, or -1 after a failure that breaks the exchange (every row then
// has status -1 and the connection's socket is closed). A file the sender
// skips (695) before its data stays pending; one skipped after part of its
// data, like a file that fails on its own, gets -1. Each file gets the
// sender's owner, mode and times before it is named (but with ACL
// transfer, left to the metadata step after the error list).
int qv_sync_receive_missing(qv_conn* h, int type, const qv_fidlist& missing, qv_row** rows, uint32_t maxf,
                            const qv_store& store, int peer_os, qv_received_digests* digests = nullptr);
// Writes `value` into the pending flag of each listed row.
void qv_sync_set_list_status(const qv_fidlist& fids, qv_row** rows, uint32_t maxf, int value);
// Keeps a numbered version (pending count above 0) or an MD5-named archive
// (below 0, which also yields `archivemd5`) of the row's local file before
// it changes, with the file's metadata. Needs the row's local stat
// (`payload2`) and no archive made yet. The copy's result.
int qv_sync_archive_before_update(qv_row** rows, uint32_t fid);
// Unless QV_NO_ICASE is set, makes name matching case-insensitive exactly
// when the peer's OS type is 1.
void qv_sync_set_icase(int peer_os);
