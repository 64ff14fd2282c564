// The engine's XML report tables: the <qvtables> documents that the status
// and statistics requests send to control clients (Information, Progress
// info and Jobs Database History tables; the journal dump and active-jobs
// tables come from qvjournal_report). A report is written into an open
// file and sent whole.
//
// Every text that comes from data (names, paths, times) is written through
// qv_xml_escape, so that any file name, even one with control characters
// or bytes that are not UTF-8, leaves the document well formed. Numbers
// and fixed texts are written as they are.
//
// Statistics: a report works on a copy of a receiver's counters taken
// under the receiver's lock (qv_getstats_copy), never on the live area
// that the distribution threads update.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct qv_dbh;
struct qv_rcv_stats;
struct qvdist_engine;
struct qvdist_receiver;

// The document head and tail. -1 without a file, else 0.
int qv_getstats_begin_doc(FILE* f);
int qv_getstats_end_doc(FILE* f);

// The time text of the table names: the ctime text of now, escaped.
std::string qv_getstats_now_text(void);

// A copy of the receiver's counters, taken under the receiver's lock.
void qv_getstats_copy(const qvdist_receiver* rcv, qv_rcv_stats* out);

// The Information table of one receiver and, when asked, its active-jobs
// table and the journal dump of the job range (first, last; either below
// 0: every job). The caller holds the status database's lock and then the
// link database's lock. 0; -1 when the receiver has no journal table (or
// no file), nothing written then.
int qv_getstats_info(FILE* f, qvdist_receiver* rcv, int active_jobs, int dump, long first, long last);

// Fills `out` with a copy of the receiver's counters in which the files
// remaining, the files in transit, the files with failures and the send
// queue's batches are fresh counts (each query on the link database under
// its lock; a failed count reads as 0). Returns the send queue's count.
int64_t qv_getstats_counts(qvdist_receiver* rcv, qv_rcv_stats* out);

// The Progress info table from such a copy. -1 without a file, receiver
// or record; else 0.
int qv_getstats_progress(FILE* f, const qvdist_receiver* rcv, const qv_rcv_stats* stats);

// The Jobs Database History table, newest job first, of the jobs whose
// link and receiver match the patterns (a stored ".*" matches every
// pattern). The caller holds the status database's lock. 0, or the SQLite
// code of a failed prepare (nothing written then), or -1 when a step
// failed (the table is closed all the same).
int qv_getstats_job_history(FILE* f, qv_dbh* statdb, const char* linkpat, const char* rcvpat);

// The live report's tables (Live receivers, Live jobs, Recent failures,
// Run durations) for the receivers whose link and host name match the
// patterns; see qv_getstats_live.cpp for their columns. Takes each
// database's lock for its own queries. 1 when some receiver matched, 0
// when none did (nothing written), -1 without a file or a pattern.
int qv_getstats_live(FILE* f, qvdist_engine* engine, const char* linkpat, const char* rcvpat);
