/*
 * Checks the SQLite layer on database files in a temporary directory: opening with tuning, running
 * statements under retry, log copying, damage checks at start, and the order in which threads get
 * the connection's lock. The fixture gives each test one closed handle and a path; a test opens
 * it, works through the qv_sql calls and leaves the closing to the fixture. State on disk matters
 * as much as return codes, so tests also look at file sizes, at the note a clean close leaves and
 * at what a second connection sees.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/transport_test_env.h"
#include "transport/qv_sql.h"

namespace {

// Keeps one handle for a test and clears it away whatever state the test left it in.
class SqlTest : public qvtest::BaseDirTest {
  protected:
    // Zeroed, so that TearDown can give it to qv_sql_close even when a test did not open it;
    // closing such a handle gives -1 and nothing more.
    qv_dbh dbh{};
    std::string path;

    void SetUp() override {
        // The base class goes first, since path is built from the directory it prepares.
        BaseDirTest::SetUp();
        path = base + "/data/test.db";
    }
    void TearDown() override {
        // The result is ignored because some tests have closed the handle already. The name
        // outlives the close and is freed here, and the directory goes last, after the database
        // file is no longer in use.
        qv_sql_close(&dbh);
        free(dbh.name);
        BaseDirTest::TearDown();
    }
    // Drops the SQLite code, for statements where only success matters. The last argument is 1
    // here; statements run between QV_SQL_LOCK and QV_SQL_UNLOCK pass 0 instead.
    int exec(const char* sql) {
        int code = 0;
        return qv_exec_sql(&dbh, sql, &code, 1);
    }
};

TEST_F(SqlTest, ExecAndQueryCountRows) {
    ASSERT_EQ(qv_sql_open(&dbh, path.c_str()), 0);
    ASSERT_EQ(exec("create table t(a integer);"), 0);
    for (int i = 0; i < 7; ++i) ASSERT_EQ(exec("insert into t values(1);"), 0);
    int code = -1;
    EXPECT_EQ(qv_sql_query_int64(&dbh, "select count(*) from t;", &code), 7);
    // No row gives 0, the same as a stored 0. The code tells them apart: SQLITE_DONE means that no
    // row came. A statement that cannot be run gives -1, as in the next query.
    EXPECT_EQ(qv_sql_query_int64_locked(&dbh, "select a from t where a = 99;", &code), 0);
    EXPECT_EQ(code, SQLITE_DONE);
    EXPECT_EQ(qv_sql_query_int64(&dbh, "select nonsense from nowhere;", &code), -1);
}

TEST_F(SqlTest, SqlErrorIsFailureWithCode) {
    ASSERT_EQ(qv_sql_open(&dbh, path.c_str()), 0);
    int code = 0;
    // The statement fails for good, not for being busy, so the SQLite code reaches the caller
    // unchanged.
    EXPECT_EQ(qv_exec_sql(&dbh, "insert into missing values(1);", &code, 1), -1);
    EXPECT_EQ(code, SQLITE_ERROR);
}

TEST_F(SqlTest, PrepareStepAndBindOutsideText) {
    ASSERT_EQ(qv_sql_open(&dbh, path.c_str()), 0);
    ASSERT_EQ(exec("create table t(name varchar);"), 0);
    // Pasted into the statement text, this would end the string and drop the table. Bound as a
    // parameter it is stored and read back as plain data.
    const char* hostile = "x'); drop table t; --";
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(qv_sql_prepare_locked(&dbh, "insert into t values(?1);", &st), 0);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must live until the
    // statement is done with it. A string literal does.
    sqlite3_bind_text(st, 1, hostile, -1, SQLITE_STATIC);
    int code = 0, done = 0;
    EXPECT_EQ(qv_sql_step(&dbh, st, &code, &done), 0);
    // done is 1 when the statement has finished, as an insert does in one step, and 0 when a row
    // is waiting, as after the select below.
    EXPECT_EQ(done, 1);
    sqlite3_finalize(st);
    ASSERT_EQ(qv_sql_prepare(&dbh, "select name from t;", &st), 0);
    ASSERT_EQ(qv_sql_step(&dbh, st, &code, &done), 0);
    EXPECT_EQ(done, 0);
    // The text belongs to the statement and is valid until the next step or finalize, so it is
    // compared first.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), hostile);
    sqlite3_finalize(st);
    EXPECT_EQ(qv_sql_prepare(&dbh, "select from;", &st), -1);
    // st held the finalized statement before this call. A failed prepare sets it to null, so that
    // nobody steps or finalizes the old one.
    EXPECT_EQ(st, nullptr);
}

TEST_F(SqlTest, QuotedIdentifierHoldsAnyName) {
    ASSERT_EQ(qv_sql_open(&dbh, path.c_str()), 0);
    // The name is put in double quotes and the quote inside it is doubled. The semicolon then lies
    // within the identifier and does not end the statement.
    std::string table = qv_sql_quote_ident("qv_a\"b; drop table x");
    EXPECT_EQ(table, "\"qv_a\"\"b; drop table x\"");
    ASSERT_EQ(exec(("create table " + table + "(a integer);").c_str()), 0);
    ASSERT_EQ(exec(("insert into " + table + " values(3);").c_str()), 0);
    int code = 0;
    EXPECT_EQ(qv_sql_query_int64(&dbh, ("select a from " + table + ";").c_str(), &code), 3);
}

// A second connection holding an exclusive transaction keeps the database
// busy: the statement must not be reported as done.
TEST_F(SqlTest, BusyDatabaseRunsOutOfRetriesAsFailure) {
    // Set before the open, to keep the wait for the busy database short.
    setenv("QV_MAXDBWAIT", "1", 1);
    ASSERT_EQ(qv_sql_open(&dbh, path.c_str()), 0);
    ASSERT_EQ(exec("create table t(a integer);"), 0);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // Holds the write lock until the COMMIT below, so each retry made in between finds the
    // database busy.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);

    int code = 0;
    EXPECT_EQ(qv_exec_sql(&dbh, "insert into t values(1);", &code, 1), -1);
    EXPECT_EQ(code, SQLITE_BUSY);

    ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(qv_exec_sql(&dbh, "insert into t values(1);", &code, 1), 0);
    // One row, not two: the attempt that failed left nothing behind, and a caller may repeat it.
    EXPECT_EQ(qv_sql_query_int64(&dbh, "select count(*) from t;", &code), 1);
}

TEST_F(SqlTest, RetryWithStopFlagSetTouchesNothing) {
    ASSERT_EQ(qv_sql_open(&dbh, path.c_str()), 0);
    int code = 0;
    int stop = 1;
    // The flag is looked at before the first try, not just between retries. The next query finds
    // no table, which proves that the statement did not run.
    EXPECT_EQ(qv_exec_sql_retry(&dbh, "create table t(a integer);", &code, 1, &stop), -1);
    EXPECT_EQ(qv_sql_query_int64(&dbh, "select count(*) from sqlite_master where name = 't';", &code), 0);
    stop = 0;
    // The same statement works once the flag is 0, so the flag alone stopped it.
    EXPECT_EQ(qv_exec_sql_retry(&dbh, "create table t(a integer);", &code, 1, &stop), 0);
}

TEST_F(SqlTest, OpenTuningFollowsSettings) {
    // The cache size has a floor of 4096: a setting of 4000 is raised to it and 5000 is kept. A
    // null setting stands for an unset variable, and any vacuum setting given here is expected to
    // turn on the incremental mode.
    struct Case {
        const char* name;
        const char* cache;
        const char* incvac;
        int64_t want_cache;
        int64_t want_autovac;  // 0 none, 2 incremental
    } cases[] = {
        {"defaults", nullptr, nullptr, 4096, 0},
        {"small cache raised", "4000", nullptr, 4096, 0},
        {"cache kept", "5000", nullptr, 5000, 0},
        {"incremental vacuum", nullptr, "1500", 4096, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Unset explicitly, because the case before may have left a value that would pass for a
        // default.
        c.cache ? setenv("QV_DB_CACHE_SIZE", c.cache, 1) : unsetenv("QV_DB_CACHE_SIZE");
        c.incvac ? setenv("QV_DB_INCVAC", c.incvac, 1) : unsetenv("QV_DB_INCVAC");
        qv_dbh h{};
        // A new file for each case: SQLite takes a change from no auto-vacuum to incremental only
        // while the database has no tables, or through a full VACUUM.
        std::string p = base + "/data/tune" + std::to_string(n++) + ".db";
        ASSERT_EQ(qv_sql_open(&h, p.c_str()), 0);
        int code = 0;
        EXPECT_EQ(qv_sql_query_int64(&h, "pragma cache_size;", &code), c.want_cache);
        EXPECT_EQ(qv_sql_query_int64(&h, "pragma auto_vacuum;", &code), c.want_autovac);
        EXPECT_EQ(qv_sql_query_int64(&h, "pragma synchronous;", &code), 2);  // FULL
        EXPECT_EQ(qv_sql_close(&h), 0);
        free(h.name);
    }
}

// A journal is compacted at open only where QV_VACSIZE asks for it: by
// default the start never pays for a rewrite of the whole file.
TEST_F(SqlTest, OversizedJournalIsCompactedAtOpenOnlyWhenAsked) {
    // The cast gives both list elements one type, which the initializer list needs. Both rounds
    // use the same file, hence "if not exists" below.
    for (const char* vacsize : {static_cast<const char*>(nullptr), "4096"}) {
        SCOPED_TRACE(vacsize ? vacsize : "unset");
        // The setup must run without compaction, or the file would have nothing left to shrink
        // when it is measured.
        unsetenv("QV_VACSIZE");
        ASSERT_EQ(qv_sql_open(&dbh, path.c_str()), 0);
        ASSERT_EQ(exec("create table if not exists t(b blob);"), 0);
        ASSERT_EQ(exec("begin;"), 0);
        // Over 800000 bytes of blobs, in one transaction so that the log is synced once and not
        // 200 times.
        for (int i = 0; i < 200; ++i) ASSERT_EQ(exec("insert into t values(zeroblob(4096));"), 0);
        ASSERT_EQ(exec("commit;"), 0);
        // Deleted rows leave free pages inside the file, which keeps its size. That is the slack a
        // compaction can give back.
        ASSERT_EQ(exec("delete from t;"), 0);
        // Moves the log into the database file and empties it; otherwise the size taken below
        // could miss pages that are still in the log.
        ASSERT_EQ(exec("PRAGMA wal_checkpoint(TRUNCATE);"), 0);
        ASSERT_EQ(qv_sql_close(&dbh), 0);
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);

        if (vacsize) setenv("QV_VACSIZE", vacsize, 1);
        ASSERT_EQ(qv_sql_open(&dbh, path.c_str()), 0);
        struct stat after;
        // Measured while the handle is open, so the shrinking must have reached the database file
        // itself by the time the open returns.
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        if (vacsize)
            EXPECT_LT(after.st_size, before.st_size / 10);
        else
            EXPECT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(qv_sql_close(&dbh), 0);
    }
}

TEST_F(SqlTest, OpenFailureLeavesHandleClosed) {
    // SQLite creates a missing file but not missing directories, so this open cannot succeed.
    std::string bad = base + "/missing/dir/x.db";
    EXPECT_EQ(qv_sql_open(&dbh, bad.c_str()), -1);
    // A signature of 0 with a null db marks a closed handle, and the close that follows is refused
    // with -1.
    EXPECT_EQ(dbh.signature, 0u);
    EXPECT_EQ(dbh.db, nullptr);
    EXPECT_EQ(qv_sql_close(&dbh), -1);
}

TEST_F(SqlTest, CloseTwiceSecondFails) {
    ASSERT_EQ(qv_sql_open(&dbh, path.c_str()), 0);
    EXPECT_EQ(qv_sql_close(&dbh), 0);
    EXPECT_EQ(qv_sql_close(&dbh), -1);
    // A closed handle opens again.
    EXPECT_EQ(qv_sql_open(&dbh, path.c_str()), 0);
}

TEST_F(SqlTest, DbFullFlagHandshake) {
    ASSERT_EQ(qv_sql_open(&dbh, path.c_str()), 0);
    EXPECT_EQ(qv_sql_is_dbfull(&dbh), 0);
    // A fresh handle starts at 0. Signalling raises the flag, and qv_sql_set_dbfull can then clear
    // or raise it directly.
    qv_sql_signal_dbfull(&dbh);
    EXPECT_EQ(qv_sql_is_dbfull(&dbh), 1);
    qv_sql_set_dbfull(&dbh, 0);
    EXPECT_EQ(qv_sql_is_dbfull(&dbh), 0);
    qv_sql_set_dbfull(&dbh, 1);
    EXPECT_EQ(qv_sql_is_dbfull(&dbh), 1);
}

// The start's whole-file check is left out only for a file that a clean
// close left sound and that nobody wrote to since; the note of that close
// is used once. Damage made while the file was closed, found while it was
// open, or left with a write-ahead log (a crash) is checked and set aside;
// damage that the disk made under a clean note (no write shows it) passes
// the start once, and the next start, with no note, checks it.
TEST_F(SqlTest, StartCheckSkipsOnlyAFileLeftCleanAndUntouched) {
    // Random bytes over every page after the first.
    auto spoil = [](const std::string& file) {
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // Makes sure that many pages lie behind the first one. That page is left intact, so the
        // file still opens as a database and the damage sits in the content.
        ASSERT_GT(st.st_size, 8 * 4096);
        // Exactly the rest of the file, so its size does not change and cannot give the damage
        // away.
        std::string noise(static_cast<size_t>(st.st_size) - 4096, '\0');
        // A fixed seed writes the same noise in each run, which keeps a failure repeatable.
        unsigned seed = 30;
        for (char& ch : noise) ch = static_cast<char>(rand_r(&seed));
        FILE* f = fopen(file.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseek(f, 4096, SEEK_SET), 0);
        ASSERT_EQ(fwrite(noise.data(), 1, noise.size(), f), noise.size());
        ASSERT_EQ(fclose(f), 0);
    };
    // Opens and closes without the start check, so a damaged file passes through it. Without sql
    // no table is read and the close leaves a clean note.
    auto open_close = [](const std::string& file, const char* sql) {
        qv_dbh h{};
        ASSERT_EQ(qv_sql_open(&h, file.c_str()), 0);
        int code = 0;
        // The result is ignored: on a spoilt file this statement is meant to run into the damage.
        if (sql) qv_exec_sql(&h, sql, &code, 1);
        EXPECT_EQ(qv_sql_close(&h), 0);
        free(h.name);
    };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> after_close;
        bool first_start_sets_aside;
    } cases[] = {
        {"closed cleanly, untouched", [](const std::string&) {}, false},
        {"written to after a clean close", spoil, true},
        {"damage found while open",
         [&](const std::string& f) {
             spoil(f);
             // The sum over b makes SQLite read all the rows, not just count them from page
             // headers, so the damage is met while the handle is open and the close must not call
             // the file sound.
             open_close(f, "select count(*), sum(length(b)) from t;");
         },
         true},
        {"left with a write-ahead log",
         [&](const std::string& f) {
             spoil(f);
             open_close(f, nullptr);
             // Written after the close, so that it lies beside a valid clean note. The log is
             // empty: its presence alone must lead to the check.
             qv_test_write_file(f + "-wal", "");
         },
         true},
        {"spoilt by the disk under a clean note",
         [&](const std::string& f) {
             spoil(f);
             // The same steps without the log file. The note matches the file, and the first start
             // lets it pass.
             open_close(f, nullptr);
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = base + "/data/check" + std::to_string(n++) + ".db";
        {
            qv_dbh h{};
            ASSERT_EQ(qv_sql_open(&h, file.c_str()), 0);
            int code = 0;
            // 2000 rows of 100 characters give at least 200000 bytes, far above the 32768 that
            // spoil asks for.
            ASSERT_EQ(qv_exec_sql(&h,
                                  "create table t(a integer primary key, b varchar);"
                                  "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
                                  "insert into t select i, printf('%0100d', i) from n;",
                                  &code, 1),
                      0);
            ASSERT_EQ(qv_sql_close(&h), 0);
            free(h.name);
        }
        struct stat st;
        ASSERT_EQ(stat((file + "-clean").c_str(), &st), 0) << "a clean close leaves its note";
        c.after_close(file);
        std::string aside, why;
        // The answer is 1 when the file was moved away and 0 when it stays in use. The text in why
        // is shown if the answer is not the expected one.
        EXPECT_EQ(qv_sql_set_aside_if_damaged(file.c_str(), &aside, &why), c.first_start_sets_aside ? 1 : 0) << why;
        EXPECT_NE(stat((file + "-clean").c_str(), &st), 0) << "the note is used once";
        if (c.first_start_sets_aside) {
            // ".damaged-" has nine characters, so this compares all of the fixed part of the new
            // name and leaves its ending open.
            EXPECT_EQ(aside.compare(0, file.size() + 9, file + ".damaged-"), 0) << aside;
            EXPECT_EQ(stat(aside.c_str(), &st), 0);
            EXPECT_NE(stat(file.c_str(), &st), 0);
            // The file has been moved, so there is nothing left for a second start to check.
            continue;
        }
        // The next start has no note to go by: damage is found.
        const bool spoilt = strstr(c.name, "spoilt") != nullptr;
        // What is expected depends on the word "spoilt" in the case's name, so renaming a case can
        // change its outcome.
        EXPECT_EQ(qv_sql_set_aside_if_damaged(file.c_str(), &aside, &why), spoilt ? 1 : 0) << why;
    }
}

// A second connection of a thread that only reads: it reads what is
// committed while the writer holds its lock in the middle of a
// transaction, and never writes.
TEST_F(SqlTest, ReaderReadsCommittedRowsWhileTheWriterHoldsItsLock) {
    ASSERT_EQ(qv_sql_open(&dbh, path.c_str()), 0);
    ASSERT_EQ(exec("create table t(a integer);"), 0);
    ASSERT_EQ(exec("insert into t values(1);"), 0);
    qv_dbh reader{};
    ASSERT_EQ(qv_sql_open_reader(&reader, path.c_str()), 0);
    int code = 0;
    QV_SQL_LOCK(&dbh);
    // The transaction stays open after this call, with row 2 written but not committed. 0 is
    // passed because the lock is already held.
    ASSERT_EQ(qv_exec_sql(&dbh, "BEGIN; insert into t values(2);", &code, 0), 0);
    // One row: in write-ahead mode a reader sees the last commit and is not blocked by the open
    // transaction. After the COMMIT the same query gives 2.
    EXPECT_EQ(qv_sql_query_int64_locked(&reader, "select count(*) from t;", &code), 1);
    ASSERT_EQ(qv_exec_sql(&dbh, "COMMIT;", &code, 0), 0);
    QV_SQL_UNLOCK(&dbh);
    EXPECT_EQ(qv_sql_query_int64_locked(&reader, "select count(*) from t;", &code), 2);
    EXPECT_EQ(qv_exec_sql(&reader, "insert into t values(3);", &code, 1), -1);
    // The refusal comes from SQLite itself, as the connection was opened for reading.
    EXPECT_EQ(code, SQLITE_READONLY);
    EXPECT_EQ(qv_sql_close(&reader), 0);
    free(reader.name);
    // Cleared after the free so that the failed open below starts with no name, and so that a name
    // left by it would be seen.
    reader.name = nullptr;
    EXPECT_EQ(qv_sql_open_reader(&reader, (base + "/missing/x.db").c_str()), -1);
    EXPECT_EQ(reader.name, nullptr);
}

// The write-ahead log is copied into the database by whoever asks once it
// is due, and by the writing connection itself when nobody asks.
TEST_F(SqlTest, LogIsCopiedWhenDueAndByTheWriterWhenNobodyAsks) {
    ASSERT_EQ(qv_sql_open(&dbh, path.c_str()), 0);
    ASSERT_EQ(exec("create table t(b blob);"), 0);
    // A failed stat gives -1, which would satisfy the "less than" checks but not the "at least"
    // ones that follow them.
    auto db_size = [&]() {
        struct stat sb;
        return stat(path.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_size) : -1;
    };
    // Rows of one page each, `pages` of them in one transaction.
    auto write_pages = [&](int pages) {
        return exec(("insert into t select zeroblob(3000) from (with recursive n(i) as (select 1 union all select i "
                     "+ 1 from n where i < " +
                     std::to_string(pages) + ") select i from n);")
                        .c_str());
    };
    ASSERT_EQ(write_pages(1000), 0);
    qv_sql_checkpoint_if_due(&dbh);  // not due: stays in the log
    // Below 3000000 bytes the 1000 rows cannot be in the database file, so the request was turned
    // down as too early.
    EXPECT_LT(db_size(), 1000LL * 3000);
    ASSERT_EQ(write_pages(4000), 0);
    // 5000 rows are now in the log and the writer has still not copied them by itself; its own
    // limit lies higher than the one for a request.
    EXPECT_LT(db_size(), 1000LL * 3000);
    EXPECT_EQ(qv_sql_sync_log(&dbh), 0);
    qv_sql_checkpoint_if_due(&dbh);
    // 5000 rows of 3000 bytes, 15000000 in all, must now be in the file.
    EXPECT_GE(db_size(), 5000LL * 3000);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(write_pages(4000), 0);
    // Nobody asked during these 20000 rows, so the growth to at least 16000 rows is the writer's
    // own work. The last part may still be in the log, which is why the count below, 1000 + 4000 +
    // 20000, is taken by a query.
    EXPECT_GE(db_size(), 16000LL * 3000);
    int code = 0;
    EXPECT_EQ(qv_sql_query_int64(&dbh, "select count(*) from t;", &code), 25000);
}

// Who gets the lock first: users of qv_sql_lock that wait go before
// writers of bulk work, who take turns in the order they asked.
class SqlLocks : public SqlTest {};

TEST_F(SqlLocks, WaitingUsersGoBeforeYieldingWritersWhoTakeTurns) {
    ASSERT_EQ(qv_sql_open(&dbh, path.c_str()), 0);
    std::mutex mu;
    std::vector<std::string> order;
    // Called by a thread while it holds the lock under test; the separate mutex keeps the vector
    // intact even if that lock should let two threads in.
    auto note = [&](const char* who) {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(who);
    };
    // Polls for about 20 seconds at most and asks once more at the end, so a hang becomes a failed
    // assertion.
    auto until = [](const std::function<bool()>& cond) {
        for (int i = 0; i < 20000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return cond();
    };
    // Counts the holder as well as those waiting: 1 while only this thread has the lock, 2 with
    // one writer queued behind it. gate_lock keeps the two counters from changing between the
    // reads.
    auto tickets = [&]() {
        pthread_mutex_lock(&dbh.gate_lock);
        unsigned long n = dbh.ticket_next - dbh.ticket_serving;
        pthread_mutex_unlock(&dbh.gate_lock);
        return n;
    };
    qv_dbh* h = &dbh;
    auto yielding = [h, &note](const char* who) {
        return std::thread([h, &note, who]() {
            QV_SQL_LOCK_YIELDING(h, 600);
            note(who);
            QV_SQL_UNLOCK_YIELDING(h);
        });
    };
    QV_SQL_LOCK_YIELDING(&dbh, 600);
    // The holder does not count as waiting for itself.
    EXPECT_EQ(qv_sql_waiting(&dbh), 0);
    std::thread first = yielding("first bulk writer");
    // The writer must have its ticket before the next thread starts; otherwise the order of asking
    // would be left to the scheduler and the final comparison would mean nothing.
    ASSERT_TRUE(until([&]() { return tickets() == 2; }));
    EXPECT_EQ(qv_sql_waiting(&dbh), QV_SQL_WAIT_TURN);
    std::thread user([h, &note]() {
        QV_SQL_LOCK(h);
        note("user");
        QV_SQL_UNLOCK(h);
    });
    ASSERT_TRUE(until([&]() { return dbh.urgent.load() == 1; }));
    // The user outranks the writer that still waits, so the answer changes from a turn to urgent.
    EXPECT_EQ(qv_sql_waiting(&dbh), QV_SQL_WAIT_URGENT);
    std::thread second = yielding("second bulk writer");
    ASSERT_TRUE(until([&]() { return tickets() == 3; }));
    // All three are known to be waiting at this point, so the order they run in is decided by the
    // lock alone.
    QV_SQL_UNLOCK_YIELDING(&dbh);
    first.join();
    user.join();
    second.join();
    // The user asked after the first writer and still goes before it; the two writers keep the
    // order of their tickets.
    EXPECT_EQ(order, (std::vector<std::string>{"user", "first bulk writer", "second bulk writer"}));
    EXPECT_EQ(qv_sql_waiting(&dbh), 0);
}

TEST(SqlRows, ConstructAndFree) {
    // A row without a file name is refused with null, though all other values are usable.
    EXPECT_EQ(qv_row_new(1, 1, 1, nullptr, 0, 0, 1, "p1", nullptr), nullptr);

    qv_row* r = qv_row_new(5, 2, 9, "/a/b", 0, 3, 5120, "p1", nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->jobid, 5);
    EXPECT_EQ(r->insertid, 2);
    EXPECT_EQ(r->rowid, 9);
    EXPECT_EQ(r->numfailures, 3);
    EXPECT_EQ(r->iotype, 5120u);
    EXPECT_STREQ(r->filename, "/a/b");
    EXPECT_STREQ(r->payload1, "p1");
    EXPECT_EQ(r->payload2, nullptr);

    // The array has one slot more than asked for, and it is null, which is why index 1 may be
    // read.
    qv_row** one = qv_rows_new(1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one[0], nullptr);
    EXPECT_EQ(one[1], nullptr);
    one[0] = r;
    qv_rows_free(one, 1);  // leak checking proves the row went with it

    qv_row** many = qv_rows_new(4);
    many[0] = qv_row_new(1, 1, 1, "x", 0, 0, 1, nullptr, nullptr);
    many[1] = qv_row_new(1, 1, 2, "y", 0, 0, 1, nullptr, nullptr);
    // No count is passed here, and just two of the four slots were filled.
    qv_rows_free_item(many);
}

}  // namespace
