// SQLite database wrapper: a connection handle (qv_dbh) with its own lock
// and database-full handshake, SQL runs that retry while the database is
// busy, prepared statements, and the file row (qv_row) that journals, file
// lists and transfers pass around. Used by the engine's journals, the
// configuration (status database) and the synchronisation.
#pragma once

#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

struct qv_posix_meta;

struct qv_dbh {
    char* name;          // path of the database file; owned, kept after close
    uint32_t signature;  // QV_SIGNATURE while open, 0 when closed
    sqlite3* db;
    pthread_mutex_t lock;  // serialises all use of the connection
    pthread_mutexattr_t lock_attr;
    pthread_mutexattr_t flag_attr;
    pthread_mutex_t flag_lock;  // guards dbfull
    pthread_cond_t flag_cv;     // signalled when dbfull is set
    int dbfull;
    // A statement found the file damaged while it was open: the close
    // leaves no note that the file was left sound (see qv_sql_close).
    std::atomic<bool> damaged{false};
    // Users of qv_sql_lock waiting for the lock: they go before the
    // yielding writers (qv_sql_lock_yielding), who take turns in the order
    // of their tickets under gate_lock; gate_cv wakes them.
    std::atomic<int> urgent{0};
    pthread_mutex_t gate_lock;
    pthread_cond_t gate_cv;
    unsigned long ticket_next;     // the next yielding writer's ticket
    unsigned long ticket_serving;  // the ticket whose turn it is
    // The write-ahead log: its pages after the latest commit (the
    // connection's log hook), and a second connection that copies it into
    // the database outside the lock (qv_sql_checkpoint_if_due), one
    // thread at a time (ckpt_lock).
    std::atomic<int> wal_pages{0};
    sqlite3* ckpt_db;
    pthread_mutex_t ckpt_lock;
    // Opened after a crash and not yet checked whole: the close notes
    // nothing either.
    std::atomic<bool> unchecked{false};
    // Statements kept prepared by their SQL text (qv_sql_cached), used
    // under the lock, finalized by the close.
    std::map<std::string, sqlite3_stmt*> cached;
};

// One file row. Strings are owned; payload1/payload2 hold texts in the
// engine and copies of stat records on the receiver.
struct qv_row {
    int jobid;
    int rowid;
    int insertid;
    int reserved;
    uint32_t ftype;  // 1 directory, 2 regular file, 45067 other
    char* filename;
    char* oldname;  // rename source (iotype 5120)
    char* auxtext;  // third text of a file-list entry
    int numfailures;
    uint8_t skip;
    int readable;  // sender's readability check of the file
    int status;
    uint32_t iotype;
    uint8_t flag;
    char* payload1;
    char* payload2;
    char* linkpat;  // change items: the link and receiver patterns
    char* rcvpat;
    uint64_t nbytes;  // bytes sent or received for the row
    int nversions;
    char* mymd5;
    char* hismd5;
    char* archivemd5;
    struct stat st;
    uint32_t attributes;
    int syncwork;
    int spare;
    char* acl;  // SDDL text
    uint32_t acllen;
    double fsize;
    qv_posix_meta* posix;  // between POSIX hosts: what the stat text leaves out (owned)
    char* cause;           // engine: why the row's latest transfer failed (owned)
};

#define QV_DIR 1

// Row status of a delete that the receiver did not carry out because the
// receiver's block has deletes off: the receiver's error list, the
// sender's status file and the engine's history carry it. The row is done
// (it leaves the journal and is not sent again), but nothing was deleted.
#define QV_ROW_DELETE_SKIPPED 8193

int qv_sql_open(qv_dbh* h, const char* fname);
// Closes the connection. When it closed cleanly (no error, nothing found
// damaged while it was open, its write-ahead log folded in and gone), a
// note "<fname>-clean" beside the file records the file as it was left
// (device, inode, size, modification and change times to the nanosecond).
int qv_sql_close(qv_dbh* h);
// Opens a second connection to a database that a qv_dbh of this process
// writes, for one thread that only reads it. In write-ahead-log mode it
// reads the last committed state while the writer goes on, so that its
// user never waits for the writer's lock (its own lock is uncontended).
// No pragma is run and nothing is written. 0, or -1 (logged).
int qv_sql_open_reader(qv_dbh* h, const char* fname);

// Makes every commit of the connection durable (its write-ahead log
// synced), for a writer that committed without waiting for the disk and
// synced after it let go of the lock: the sync writes its commit and every
// one before it. 0, or -1 (logged).
int qv_sql_sync_log(const qv_dbh* h);
// Copies the write-ahead log into the database once it has grown past a
// few thousand pages, on the second connection, without the lock: the
// writer goes on meanwhile. Nothing when another thread is copying it. A
// log that nobody copies is copied by the committing connection itself
// once it is four times as large.
void qv_sql_checkpoint_if_due(qv_dbh* h);

// Checks an existing database file before it is opened for use (SQLite's
// quick check: every page and b-tree well formed, no index checked against
// its table). The check reads the whole file; it is left out for a file
// that its "-clean" note shows untouched since a clean close (the note is
// used once: it is removed here). Anything else is checked: a file left by
// a crash (no note, or a write-ahead log beside it), one written to or
// replaced since (its change time moves with any write), one found damaged
// while it was open. A damaged file, with its write-ahead log, is set aside
// as "<fname>.damaged-<YYYYmmdd-HHMMSS>" (*aside gets that name, *why what
// the check found) so that a fresh one can start in its place. 0 when the
// file is missing or sound, or could not be checked (busy: *why says so);
// 1 when it was set aside; -1 when it is damaged but could not be moved
// (errno set).
int qv_sql_set_aside_if_damaged(const char* fname, std::string* aside, std::string* why);

// Whether the file has a write-ahead log beside it: its last connection
// did not close (a crash; SQLite recovers the commits from the log as the
// file opens), or one is open now.
bool qv_sql_left_by_crash(const char* fname);

// SQLite's quick check of the whole file, on a connection of its own (the
// file may be in use). 1 damaged (*found says what was found), 0 sound or
// missing, -1 not checked (*found says why: busy, stopped, or another
// failure). `stop`, when given, is asked all along: once it says so, the
// check ends.
int qv_sql_quick_check(const char* fname, std::string* found, int (*stop)(void));

// Whether an SQLite result code says that the database file is damaged
// (corrupt, or not a database); with a handle, the handle is marked so.
bool qv_sql_damage_code(int rc);
void qv_sql_note_code(qv_dbh* h, int rc);

// Runs the SQL, retrying while the database is busy or locked (at most
// QV_MAXDBWAIT + 1 attempts a second apart). lock_flag 1 takes the
// database lock, 0 means the caller holds it. The last SQLite code is always
// stored in *code. -1 on an SQL error and when the retries run out.
int qv_exec_sql(qv_dbh* h, const char* sql, int* code, int lock_flag);
// qv_exec_sql until it succeeds: at most 150 calls 2 s apart, stopping as
// soon as *stop is non-zero (no call at all when it already is).
int qv_exec_sql_retry(qv_dbh* h, const char* sql, int* code, int lock_flag, volatile int* stop);

int qv_sql_prepare(qv_dbh* h, const char* sql, sqlite3_stmt** stmt);
// The statement of `sql`, prepared the first time it is asked for and kept
// with the connection, for statements run over and over whose preparing
// costs as much as running them. The caller holds the lock, resets the
// statement after its use and never finalizes it. Null when it could not
// be prepared (logged).
sqlite3_stmt* qv_sql_cached(qv_dbh* h, const std::string& sql);
int qv_sql_prepare_locked(qv_dbh* h, const char* sql, sqlite3_stmt** stmt);
// One step: 0 with *done 0 for a row, 0 with *done 1 at the end, -1 on error.
int qv_sql_step(qv_dbh* h, sqlite3_stmt* stmt, int* code, int* done);
// Column 0 of the first row as a 64-bit number; 0 without a row, -1 on error.
int64_t qv_sql_query_int64(qv_dbh* h, const char* sql, int* code);
int64_t qv_sql_query_int64_locked(qv_dbh* h, const char* sql, int* code);

// The database lock with its timing lines (category 24) and the wait fed to
// qv_assert_maxv. Callers that run several statements as one unit take it
// through these macros and use the unlocked forms.
void qv_sql_lock(qv_dbh* h, const char* file, int line);
void qv_sql_unlock(qv_dbh* h, const char* file, int line);
#define QV_SQL_LOCK(h) qv_sql_lock((h), __FILE__, __LINE__)
#define QV_SQL_UNLOCK(h) qv_sql_unlock((h), __FILE__, __LINE__)
// The lock for writers of bulk work that may wait (the journals' intake).
// They take turns in the order they asked, and each lets every user of
// qv_sql_lock that waits go first: it takes the lock once none waits, or
// after `patience` seconds whatever waits, so that it is never shut out.
// Such a writer asks qv_sql_waiting between rows and, when others wait,
// commits what it has, unlocks (qv_sql_unlock_yielding, which ends its
// turn) and asks again: a short unit never waits behind a long one, and
// writers of bulk work share the database turn by turn.
void qv_sql_lock_yielding(qv_dbh* h, double patience, const char* file, int line);
void qv_sql_unlock_yielding(qv_dbh* h, const char* file, int line);
#define QV_SQL_LOCK_YIELDING(h, patience) qv_sql_lock_yielding((h), (patience), __FILE__, __LINE__)
#define QV_SQL_UNLOCK_YIELDING(h) qv_sql_unlock_yielding((h), __FILE__, __LINE__)
// Who waits for the lock that a yielding writer holds: QV_SQL_WAIT_URGENT
// when a user of qv_sql_lock does, QV_SQL_WAIT_TURN when only other
// yielding writers do, 0 when none.
#define QV_SQL_WAIT_URGENT 2
#define QV_SQL_WAIT_TURN 1
int qv_sql_waiting(qv_dbh* h);

// An identifier (table name built from link and receiver names) quoted for
// SQL text: wrapped in double quotes, inner double quotes doubled.
std::string qv_sql_quote_ident(const char* name);

int qv_sql_is_dbfull(qv_dbh* h);
void qv_sql_signal_dbfull(qv_dbh* h);
void qv_sql_set_dbfull(qv_dbh* h, int value);

void qv_sql_memory_kb(int64_t* used, int64_t* peak);
int qv_sql_release_memory(int64_t limit);

qv_row* qv_row_new(int jobid, int insertid, int rowid, const char* path, int status, int failures, uint32_t iotype,
                   const char* payload1, const char* payload2);
void qv_row_free(qv_row* row);
// Element function form of qv_row_free for queues and lists.
void qv_row_free_item(void* row);
qv_row** qv_rows_new(int slots);
// Frees the non-null rows among the first `count` slots, then the array.
void qv_rows_free(qv_row** rows, int count);
// Frees a row array up to its first empty slot (the send queues' elements).
void qv_rows_free_item(void* rows);
