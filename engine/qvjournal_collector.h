// The way into the journals: one collector thread takes every change the
// engine is asked to distribute from the collector queue "nrt_collectorq",
// matches it against every link this host sends on and every receiver of
// the link (by the change's link and receiver patterns, then by the
// sender's and the receiver's filters), and gathers a copy per receiver
// into batches; one insert thread per receiver writes the batches into the
// receiver's journal table and wakes its journal reader. The control
// requests put changes in; the journal readers take the rows out.
//
// Queue elements. The collector queue holds qv_change items (owned by
// whoever takes them); a null item is a flush mark: every receiver's
// gathered rows go to its insert thread at once. Two control items of
// this module's own travel too: a commit barrier and the stop mark. Each
// receiver's "dbq_" queue holds qv_row_batch records of qv_change copies;
// a batch with a negative count is a barrier and a null item the stop
// mark.
//
// Matching. A link pattern without '*' must equal the link's name; one with
// '*', and every receiver pattern, is an extended regular expression that
// must match the whole name: "host1" never selects "host10". What a pattern
// pair selects is worked out once and kept; filters are compiled once, when
// the collector starts.
//
// Committed means written. qv_journal_wait_committed returns only when
// every row queued before it is in the journal files (or was refused with
// an error); a client told its work is queued can lose it to no crash.
//
// Memory. The dbq_ queues are bounded in rows: at most
// QV_NRT_CAPACITY x QV_JOURNAL_QSZ_MULTIPLIER rows wait in all of them
// together (shared out among the receivers, at least two batches each), so
// a flood of changes slows the collector instead of filling memory,
// however many receivers there are. A change in these queues is one
// allocation of a few numbers and its texts (qv_change, about 100 bytes for
// a path of 60), not a file row (qv_row, over 400 bytes before its texts):
// the 300,000 changes the queues hold at most at the defaults take about
// 30 MB.
//
// Stop (qv_journal_shutdown): the collector takes the stop mark behind
// everything queued, hands its last batches on and ends; only then does
// each insert thread get its stop mark, behind those batches, and it ends
// after writing them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/qvjournal_change.h"

struct qv_capacity_q;
struct qv_config;
struct qvdist_engine;
struct qvdist_receiver;

// Longest path a journal row takes, in bytes. A longer one is refused,
// never cut: a cut path names another file.
#define QV_JOURNAL_MAX_PATH 4095

// Operations of journal rows and change items.
#define QV_OP_DELETE 2048
#define QV_OP_RENAME 5120
#define QV_OP_WALK 90

// Starts the collector thread on a new queue of `capacity` items, kept in
// *holder, for the engine's links. Compiles the filters of every receiver
// that the configuration left uncompiled. 0, or -1 ("MEMORY ALLOCATION
// FAILURE").
int qv_journal_start_collector(qvdist_engine* engine, qv_capacity_q** holder, int capacity, const char* name);
// Creates the dbq_ queue and starts the insert thread of every receiver of
// the engine (after qv_journal_init). 0 or -1.
int qv_journal_start_threads(qvdist_engine* engine);
// The stop of both kinds of threads (see above); the dbq_ queues are
// destroyed, the collector queue is left to the caller. Safe to call when
// nothing was started (or without an engine), and twice.
void qv_journal_shutdown(qvdist_engine* engine, qv_capacity_q* collector_q);

// Puts a barrier into the collector queue and waits until every row of
// every change queued before it has been committed by the insert threads.
// 0 when all were written; -1 when some row was refused or could not be
// written (each logged as an error), or the collector is not running.
int qv_journal_wait_committed(qv_capacity_q* collector_q);

// 1 when some link this host sends on is selected by the link pattern
// and its sender filters accept the path; 0 otherwise.
int qv_journal_link_accepts(const qv_config* cfg, const char* path, const char* linkpat);
// 1 when `name` is selected by a link pattern (kind 'l') or a receiver
// pattern (kind 'r') under the rules above.
int qv_journal_pattern_match(const char* name, const char* pattern, char kind);

// The path a row stores and is keyed by: every run of '/' becomes one and
// a trailing '/' goes (but "/" stays). 0, or -1 when the result is empty or
// longer than QV_JOURNAL_MAX_PATH.
int qv_journal_clean_path(const char* path, std::string* out);
// 0 when the path can travel in the journal's line formats and fits: not
// empty, no '|' and no line feed, not over QV_JOURNAL_MAX_PATH. Otherwise
// logs an error naming the path (`what` says where it came from) and
// returns -1.
int qv_journal_path_ok(const char* path, const char* what);

// Between the collector and the insert threads (qvjournal_insert.cpp).
// The body of a receiver's insert thread.
void qv_journal_insert_thread(qvdist_receiver* rcv);
// An insert thread has written everything queued before barrier `id`;
// `failed` when it had to refuse or give up rows since its last barrier.
void qv_journal_barrier_reached(int id, int failed);
