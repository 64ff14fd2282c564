// Control requests that bring work into the engine: a file or directory
// to synchronise (120), a list file of paths (126) and a real-time change
// journal from the file-system monitor (128). Each gets a job in statdb's
// joblist and puts one change item per path into the collector queue; the
// reply goes out only after the insert threads have committed the rows
// (qv_journal_wait_committed), so a client told "queued" loses nothing to
// a crash. A 128 journal file is deleted only then, too.
//
// Payloads: "link|receiver|path[|flag]" (120), "link|receiver|listfile[|x]"
// (126), "link|receiver|journalfile[|x]" (128); an empty pattern is ".*".
//
// Replies: 120 the job id as a 4-byte big-endian integer with error 0;
// 126 and 128 error 0 and no payload. Failures echo the request with:
//   10  too few fields, a path or file that cannot be used, or a request
//       file outside what the client may name;
//   1   the patterns select nothing this host sends on, or every selected
//       receiver is paused while QV_JOBS_ON_PAUSE is 0;
//   -1  (all bits) the work was queued only in part: a directory or line
//       could not be read, or rows could not be written (each logged).
//
// Request files. A 128 journal must be a regular file directly inside the
// rtjournal directory; a 126 list a regular file reached through no
// symbolic link, inside the engine's tmp directory unless the client is on
// this host. Lines are read whole, at most QV_DDISTMSG_MAX_LINE bytes.
// Walks never follow a symbolic link: a link is queued as itself, and so
// are devices, FIFOs and sockets, which the sender reports as not
// replicated; a path that vanished before it was read is logged and
// skipped.
#pragma once

#include <string>

struct qv_capacity_q;
struct qv_config;
struct qv_ddistmsg_conn;
struct qv_pmsg;

// Longest line of a list or journal file: two paths and their fields.
#define QV_DDISTMSG_MAX_LINE (2 * 4096 + 64)

// Message 120. Result of sending the reply, or -1 when refused.
int qv_ddistmsg_sync_request(qv_ddistmsg_conn* c, qv_pmsg* m);
// Messages 126 and 128. 0 after a reply to an accepted request, -1 when
// refused.
int qv_ddistmsg_queue_request(qv_ddistmsg_conn* c, qv_pmsg* m);

// What the queuing functions put items for.
struct qv_queue_target {
    const qv_config* cfg;  // whose links' sender filters a walk follows
    int jobid;
    std::string link;      // link pattern
    std::string receiver;  // receiver pattern
    qv_capacity_q* q;      // the collector queue
    long queued = 0;       // items put so far
    // A reconciliation, or the walk of a directory the monitor saw made:
    // after what each walked directory holds, a mirror row for it
    // ("<dir>/.", operation 91), with which the receiver removes (deletes
    // on) what it holds there beyond the source.
    bool mirror = false;
};

// Puts the path, and for a directory everything below it (each directory
// before its contents), with operation `op`. 0, or -1 when a directory or
// the listing of one could not be read or an item not queued (logged); a
// path that does not exist is skipped (0).
int qv_ddistmsg_queue_path(qv_queue_target* t, const char* path, int op);
// One item for one changed path. 0 (also for a skipped "." or ".."), -1
// when the path is refused or the item could not be queued.
int qv_ddistmsg_queue_change(qv_queue_target* t, int op, const char* path, const char* orig);
// Reads a list file (126) or a change journal (128) from `fd` (taken over
// and closed) and queues each entry. 0 when every entry was queued; -1
// otherwise. A 128 line that can never be queued (bad form, refused path)
// is logged and skipped without failing the journal, so the monitor does
// not hand the same journal over for ever.
int qv_ddistmsg_queue_list_file(int type, int fd, qv_queue_target* t);
