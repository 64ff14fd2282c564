// The outbound pieces inside the engine, on real files: batch cutting,
// status files as a sender writes them (and as a broken one might), the
// sender's argument vector, rows in transit and results on a journal
// (also one that another process holds locked), and history files.
#include <sys/stat.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>

#include "engine/qvdist_engine.h"
#include "engine/qvjournal.h"
#include "engine/qvremote.h"
#include "tests/engine/engine_env.h"
#include "transport/qv_sql.h"
#include "transport/qvxcfg.h"

using namespace eng;

namespace {

// ---- Batch cutting ---------------------------------------------------------

struct CutCase {
    const char* name;
    // Given in queue order; the indexes in `want` point into this vector.
    std::vector<qv_cut_row> rows;
    // The first value is the most rows a batch may hold and the second its byte cap. The third is
    // the failure count that a row must exceed to be over the water mark.
    qv_cut_params params;
    // One inner vector of row indexes for each batch, in the order the batches are cut. Rows of
    // another job or device appear in none of them.
    std::vector<std::vector<int>> want;
    // True when rows were passed over because their job or device differs from that of the first
    // row. With jobs 1 2 1 2 1 2 and two rows to a batch, the pass takes 0, 2 and 4 and leaves the
    // others.
    bool skipped;
    // True when the water mark ended the pass early. Three rows with 17 failures give one batch of
    // one row; with 0, 17 and 17 failures the pass goes on and all three rows are cut.
    bool water;
};

// The defaults describe a row that nothing but the row limit holds back: the same device as its
// neighbours, 10 bytes, no failures. A case spells out just the values it is about.
qv_cut_row row(int job, dev_t dev = 1, double size = 10, int failures = 0) { return {job, dev, size, failures}; }

TEST(BatchCutting, Table) {
    // Two rows to a batch and, with 0, no byte cap. The byte cases use 1000 instead: after one
    // file of 600 the sum is still under the cap, so a second goes in, and at 1200 the batch
    // closes. A file of 5000 enters the empty batch and closes it at once, so it travels alone.
    const qv_cut_params plain{2, 0, 16, 2};
    const CutCase cases[] = {
        {"rows by rowsize", {row(7), row(7), row(7), row(7), row(7)}, plain, {{0, 1}, {2, 3}, {4}}, false, false},
        {"another job waits for its own pass",
         {row(7), row(7), row(7), row(8), row(8)},
         plain,
         {{0, 1}, {2}},
         true,
         false},
        {"interleaved jobs keep full batches",
         {row(1), row(2), row(1), row(2), row(1), row(2)},
         plain,
         {{0, 2}, {4}},
         true,
         false},
        {"another device waits for its own pass",
         {row(7, 1), row(7, 2), row(7, 1), row(7, 2)},
         plain,
         {{0, 2}},
         true,
         false},
        {"byte cap is checked before each file",
         {row(7, 1, 600), row(7, 1, 600), row(7, 1, 600), row(7, 1, 600)},
         {100, 1000, 16, 2},
         {{0, 1}, {2, 3}},
         false,
         false},
        {"a file larger than the cap goes alone",
         {row(7, 1, 5000), row(7, 1, 10), row(7, 1, 10)},
         {100, 1000, 16, 2},
         {{0}, {1, 2}},
         false,
         false},
        {"rows all over the water mark: one row and the pass ends",
         {row(7, 1, 1, 17), row(7, 1, 1, 17), row(7, 1, 1, 17)},
         plain,
         {{0}},
         false,
         true},
        {"failing rows below the mark go on",
         {row(7, 1, 1, 3), row(7, 1, 1, 3), row(7, 1, 1, 3)},
         plain,
         {{0, 1}, {2}},
         false,
         false},
        {"a fresh row first keeps the pass going",
         {row(7, 1, 1, 0), row(7, 1, 1, 17), row(7, 1, 1, 17)},
         plain,
         {{0, 1}, {2}},
         false,
         false},
        {"nothing selected", {}, plain, {}, false, false},
    };
    for (const CutCase& c : cases) {
        // A fresh result for each case, so that batches or flags of the case before cannot carry
        // over.
        qv_cut_result got;
        qv_remote_cut_batches(c.rows, c.params, &got);
        EXPECT_EQ(got.batches, c.want) << c.name;
        EXPECT_EQ(got.skipped, c.skipped) << c.name;
        EXPECT_EQ(got.water, c.water) << c.name;
    }
}

TEST(BatchCutting, DeletedFilesLieOnTheirParentsDevice) {
    std::string dir = qv_test_make_dir("dev");
    struct stat sb;
    ASSERT_EQ(stat(dir.c_str(), &sb), 0);
    // Neither the file nor the two directories above it exist, so a plain stat of the path would
    // fail. The device has to come from the nearest ancestor that is there, which is `dir`.
    EXPECT_EQ(qv_remote_path_dev((dir + "/gone/deeper/file").c_str()), sb.st_dev);
}

// ---- Status files ----------------------------------------------------------

struct Rows {
    // Owned by this struct and freed in the destructor. The vector ends with a null pointer, so it
    // is one longer than the number of rows, and loops over it must stop short or skip the null.
    std::vector<qv_row*> rows;
    explicit Rows(const std::vector<std::string>& paths, uint32_t iotype = 1) {
        for (size_t i = 0; i < paths.size(); ++i)
            rows.push_back(qv_row_new(1, 0, (int)i + 1, paths[i].c_str(), 1, 0, iotype, nullptr, nullptr));
        rows.push_back(nullptr);
    }
    // The closing null is passed to qv_row_free as well, which therefore has to accept it.
    ~Rows() {
        for (qv_row* r : rows) qv_row_free(r);
    }
    qv_row** data() { return rows.data(); }
    // The indexes of all rows without the closing null, as if each of them had been written to the
    // list file. Tests that write a real list use the indexes that qv_remote_write_list returns.
    std::vector<int> listed() const {
        std::vector<int> v;
        for (size_t i = 0; i + 1 < rows.size(); ++i) v.push_back((int)i);
        return v;
    }
};

// Builds one line as a sender writes it: index, a zero, status, size, bytes sent, 32 hex digits,
// path. The bytes sent equal the size when the status is 0 and are 0 otherwise, so a status of -1
// with the default size gives 5 and then 0. That default is the length of "hello", the text of the
// files in the table test.
std::string status_line(int index, int status, const std::string& path, double size = 5) {
    // Holds the fixed fields only. The widest case is the size 1.2e131, which prints as 132 digits
    // in two fields, and the whole still comes to less than 512.
    char buf[512];
    snprintf(buf, sizeof buf, "%5d|%6.0lf|%4d|%20.0lf|%20.0lf|%s|", index, 0.0, status, size, status == 0 ? size : 0.0,
             "0123456789abcdef0123456789abcdef");
    // The path is added outside the buffer, because one case has a name of 5,000 characters that
    // snprintf would cut.
    return buf + path + "\n";
}

TEST(StatusFiles, ReadWholeAndChecked) {
    std::string dir = qv_test_make_dir("status");
    // The bar in the second name is deliberate: the path is the last field, so the reader must
    // take all that follows the sixth bar as the path and not split it again. The third file is
    // never created.
    std::string a = dir + "/a.txt", b = dir + "/b|c.txt", gone = dir + "/gone.txt";
    ASSERT_TRUE(qv_test_write_file(a, "hello"));
    ASSERT_TRUE(qv_test_write_file(b, "hello"));
    // Too long a name for common file systems, so no file is made for it. The case shows that a
    // long line is read whole and its path still matches the row.
    const std::string long_path = dir + "/" + std::string(5000, 'x');
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::string text;  // "" with `write` false: no file at all
        bool write;
        // 1 for most cases; 2048 marks a delete. A file that is gone turns a status of 1 into done
        // for the first kind, while a failed delete keeps its -1.
        uint32_t iotype;
        // Failures the row already has before the status file is read. With the limit of 2 passed
        // below, an access error (13) leaves a row with 1 failure in place and drops a row with 2.
        int failures;
        // True when the status file as a whole cannot be believed: missing, malformed, or naming a
        // row wrongly or twice. A line that is absent or reports a failure does not set it.
        bool batch_failed;
        // Expected status of each row after the read. A failed batch leaves -1 in every row, even
        // in one whose own line reported success, while a row without a line in an otherwise good
        // file gets 1.
        std::vector<int> statuses;
        std::vector<bool> dropped;
    } cases[] = {
        {"good", {a, b}, status_line(0, 0, a) + status_line(1, 0, b), true, 1, 0, false, {0, 0}, {false, false}},
        {"failed line",
         {a, b},
         status_line(0, -1, a) + status_line(1, 0, b),
         true,
         1,
         0,
         false,
         {-1, 0},
         {false, false}},
        {"a line missing leaves its row failed",
         {a, b},
         status_line(1, 0, b),
         true,
         1,
         0,
         false,
         {1, 0},
         {false, false}},
        {"vanished file counts as done", {gone}, status_line(0, 1, gone), true, 1, 0, false, {0}, {false}},
        {"a failed delete stays failed", {gone}, status_line(0, -1, gone), true, 2048, 0, false, {-1}, {false}},
        {"access error, first tries", {a}, status_line(0, 13, a), true, 1, 1, false, {13}, {false}},
        {"access error, after the tries", {a}, status_line(0, 13, a), true, 1, 2, false, {13}, {true}},
        {"index past the rows", {a, b}, status_line(2, 0, a), true, 1, 0, true, {-1, -1}, {false, false}},
        {"negative index", {a, b}, status_line(-1, 0, a), true, 1, 0, true, {-1, -1}, {false, false}},
        {"one row reported twice",
         {a, b},
         status_line(0, 0, a) + status_line(1, 0, b) + status_line(1, 0, b),
         true,
         1,
         0,
         true,
         {-1, -1},
         {false, false}},
        {"path of another row", {a, b}, status_line(0, 0, b), true, 1, 0, true, {-1, -1}, {false, false}},
        {"too few fields", {a}, "    0|     0|   0|5\n", true, 1, 0, true, {-1}, {false}},
        {"a size no file can have", {a}, status_line(0, 0, a, 1.2e131), true, 1, 0, true, {-1}, {false}},
        {"bytes sent not a number", {a}, "    0|     0|   0|5|nan|0|" + a + "\n", true, 1, 0, true, {-1}, {false}},
        {"an endless size", {a}, "    0|     0|   0|inf|5|0|" + a + "\n", true, 1, 0, true, {-1}, {false}},
        {"a 5,000-character path", {long_path}, status_line(0, 0, long_path, 0), true, 1, 0, false, {0}, {false}},
        {"no status file", {a, b}, "", false, 1, 0, true, {-1, -1}, {false, false}},
    };
    for (const Case& c : cases) {
        Rows rows(c.paths, c.iotype);
        for (qv_row* r : rows.rows) {
            // The last entry is the closing null.
            if (r) r->numfailures = c.failures;
        }
        std::string path = dir + "/run.status";
        // All cases share this path. Without the unlink, the case with no status file would read
        // the one left by the case before it.
        unlink(path.c_str());
        if (c.write) {
            ASSERT_TRUE(qv_test_write_file(path, c.text)) << c.name;
        }
        qv_status_read res;
        // The 2 is the number of failures from which an access error drops the row.
        qv_remote_read_status(path.c_str(), rows.data(), rows.listed(), 2, nullptr, &res);
        EXPECT_EQ(res.batch_failed, c.batch_failed) << c.name;
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            EXPECT_EQ(rows.rows[i]->status, c.statuses[i]) << c.name << " row " << i;
            // The drop mark is separate from the status: a dropped row keeps its 13, so both are
            // checked.
            EXPECT_EQ((rows.rows[i]->flag & QV_ROW_DROP) != 0, c.dropped[i]) << c.name << " row " << i;
        }
    }
}

TEST(StatusFiles, AFileChangedDuringTheRunGoesAgain) {
    std::string dir = qv_test_make_dir("changed");
    std::string a = dir + "/a.txt";
    ASSERT_TRUE(qv_test_write_file(a, "one"));
    Rows rows({a});
    std::vector<int> listed;
    int fd = open((dir + "/list").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The list has to be written before the time is changed below, so that the change falls
    // between listing the file and reading its status.
    ASSERT_EQ(qv_remote_write_list(fd, rows.data(), 1, &listed), 0);
    close(fd);
    // The sender reports it sent; the file was written again meanwhile.
    struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100, 0}};
    // Only the modification time moves, 100 seconds ahead, so that it differs however coarse the
    // file system's clock is. The access time is left as it was.
    ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), later, 0), 0);
    ASSERT_TRUE(qv_test_write_file(dir + "/run.status", status_line(0, 0, a)));
    qv_status_read res;
    qv_remote_read_status((dir + "/run.status").c_str(), rows.data(), listed, 2, nullptr, &res);
    // The sender's 0 is overruled: the row gets 1, as if its line had been missing, and does not
    // count as a success.
    EXPECT_EQ(rows.rows[0]->status, 1);
    EXPECT_EQ(res.successes, 0);
}

TEST(ListFiles, LinesAndRefusedNames) {
    std::string dir = qv_test_make_dir("list");
    // In a list line the old name follows the path, so a bar inside the path would shift the
    // fields, and a newline would start another line. Both names are refused here, although a bar
    // is fine in a status file, where the path comes last.
    Rows rows({dir + "/new name", dir + "/created", dir + "/bad|name", dir + "/bad\nname"});
    rows.rows[0]->iotype = 5120;
    rows.rows[0]->oldname = strdup((dir + "/old name").c_str());
    std::vector<int> listed;
    std::string list = dir + "/list";
    int fd = open(list.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Refused names do not fail the call. It returns 0, writes the other rows and leaves the
    // refused ones out of `listed`.
    ASSERT_EQ(qv_remote_write_list(fd, rows.data(), 4, &listed), 0);
    close(fd);
    // The third field is there even without an old name, so the line for the second row ends in a
    // bar.
    EXPECT_EQ(qv_test_read_file(list), "5120|" + dir + "/new name|" + dir + "/old name\n1|" + dir + "/created|\n");
    EXPECT_EQ(listed, (std::vector<int>{0, 1}));
    EXPECT_TRUE(rows.rows[2]->flag & QV_ROW_DROP);
    EXPECT_TRUE(rows.rows[3]->flag & QV_ROW_DROP);
}

// The levels are passed whole or not at all: "d;rm" begins with a good letter, yet the -d option
// is left out entirely and not shortened to "d".
TEST(SenderArguments, OnlyCheckedLettersReachTheCommandLine) {
    struct Case {
        const char* levels;
        bool passed;
    } cases[] = {{"dj", true}, {"", false}, {"d -x /etc/passwd", false}, {"d;rm", false}, {"-x", false}};
    for (const Case& c : cases) {
        qv_sender_args a;
        a.program = "/bin/qv_sender";
        a.levels = c.levels;
        a.link = "L";
        a.receiver = "r1";
        a.port = 8888;
        a.list = "/tmp/list";
        a.status = "/tmp/list.status";
        std::vector<std::string> v = qv_remote_sender_argv(a);
        auto d = std::find(v.begin(), v.end(), "-d");
        EXPECT_EQ(d != v.end(), c.passed) << c.levels;
        if (d != v.end()) {
            // The option and its value are two separate words of the vector.
            EXPECT_EQ(*(d + 1), c.levels);
        }
        // None of the other arguments contains a space, so a word with one could only come from
        // the levels string.
        for (const std::string& w : v) EXPECT_EQ(w.find(' '), std::string::npos) << c.levels << ": " << w;
    }
}

// ---- Rows in transit and results on a journal ------------------------------

class LockedJournal : public ::testing::Test {
  protected:
    // Both configurations are declared before `lnk`, which is built from pointers to them, so they
    // are destroyed after it.
    qv_link cfg_link{};
    qv_host_cfg cfg_rcv{};
    std::unique_ptr<qvdist_link> lnk;
    // Comes from add_receiver and is not freed by the fixture.
    qvdist_receiver* rcv = nullptr;
    std::string path;

    void SetUp() override {
        std::string dir = qv_test_make_dir("locked");
        // The journal is a real SQLite file, so the tests can look at it and lock it from
        // connections other than the link's own.
        path = dir + "/L_db";
        cfg_link.name = const_cast<char*>("L");
        cfg_rcv.hname = const_cast<char*>("r1");
        lnk = std::make_unique<qvdist_link>(nullptr, &cfg_link);
        rcv = lnk->add_receiver(&cfg_rcv);
        ASSERT_EQ(qv_sql_open(&lnk->journal, path.c_str()), 0);
        // The table is named after the link and the receiver, here qv_L_r1; the SQL in the tests
        // relies on that name.
        ASSERT_EQ(qv_journal_create_receiver_tables(&lnk->journal, rcv), 0);
        // The table is new, so these rows get the row ids 1 to 3, and the tests count on row n
        // having the path /x/fn. No such files are on disk.
        for (int i = 1; i <= 3; ++i)
            ASSERT_TRUE(sql_exec(path, "insert into qv_L_r1(insertid, jobid, zfmd, filename, iotype) values(" +
                                           std::to_string(i) + ", 1, 'f" + std::to_string(i) + "', '/x/f" +
                                           std::to_string(i) + "', 1);"));
    }
    void TearDown() override { qv_journal_close_db(&lnk->journal); }
};

// Results that cannot commit (another process holds the journal) change
// nothing: the rows stay in the journal, still in transit for the reader,
// and the connection is usable again at once, syncing every commit as
// intake expects.
TEST_F(LockedJournal, ResultsThatCannotCommitLeaveRowsInTransitAndNoTransactionOpen) {
    // The lock is held by this same thread, so no amount of waiting would see it released.
    QvScopedEnv wait("QV_MAXDBWAIT", "0");
    const std::string dir = path.substr(0, path.rfind('/'));
    // In SQL the bars join strings: row 2 gets the path of the test directory followed by /f2. The
    // rows built below must carry exactly these paths, as results are matched by path as well as
    // by id.
    ASSERT_TRUE(sql_exec(path, "update qv_L_r1 set filename = '" + dir + "/f' || rowid;"));
    Rows rows({dir + "/f1", dir + "/f2"});
    for (int i = 0; i < 2; ++i) {
        rows.rows[i]->rowid = i + 1;
        rows.rows[i]->status = 0;  // sent
    }
    // Marked before the results are applied, as a successful apply is what releases the marks.
    rcv->mark_transit(rows.data(), 2);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // Takes SQLite's write lock at once without writing anything. A second connection locks out
    // the first just as another process would.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    // Asked on the journal's own connection, because SQLite keeps this setting for each connection
    // and another one would report its own value.
    auto synchronous = [&] {
        int code = 0;
        return qv_sql_query_int64_locked(&lnk->journal, "pragma synchronous;", &code);
    };
    // SQLite's number for synchronous=FULL.
    const int64_t full = 2;
    EXPECT_EQ(qv_journal_apply_results({{rcv, rows.data(), 2}}), -1);
    EXPECT_EQ(synchronous(), full);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Nothing was released by the failed apply, so forgetting the released rows must leave both
    // marks in place.
    rcv->forget_released();
    EXPECT_EQ(sql_value(path, "select count(*) from qv_L_r1"), "3");
    EXPECT_TRUE(rcv->in_transit(1, (dir + "/f1").c_str()));
    EXPECT_EQ(rcv->moving(), 2u);
    // Nothing was left open: the results go in now, and the rows leave
    // transit.
    EXPECT_EQ(qv_journal_apply_results({{rcv, rows.data(), 2}}), 0);
    EXPECT_EQ(sql_value(path, "select group_concat(rowid) from qv_L_r1"), "3");
    // The apply has released both rows, but their marks last until forget_released is called.
    EXPECT_EQ(rcv->moving(), 0u);
    rcv->forget_released();
    EXPECT_EQ(rcv->transit_marks(), 0u);
    EXPECT_EQ(synchronous(), full);
    // The journal's rows were never marked: a crash leaves them pending.
    EXPECT_EQ(sql_value(path, "select count(*) from qv_L_r1 where status != 0"), "0");
}

// The marks of rows in transit: a row is known by its id and its path, a
// released row stays marked for the reader until it forgets the released
// ones (its next read sees the results), and the reports count by job what
// is marked and not released.
TEST_F(LockedJournal, RowsInTransitAreKnownByIdAndPathUntilTheReaderForgetsThem) {
    // These rows are not in the journal: the marks are kept by the receiver itself, and no table
    // is read to answer for them.
    Rows rows({"/x/a", "/x/b", "/x/c"});
    for (int i = 0; i < 3; ++i) rows.rows[i]->rowid = 10 + i;
    // Two rows stay in job 1 and one is in job 2, which gives the counts 2 and 1 expected below.
    rows.rows[2]->jobid = 2;
    rcv->mark_transit(rows.data(), 3);
    struct Case {
        int64_t rowid;
        const char* path;
        bool marked;
    };
    const Case marked[] = {{10, "/x/a", true},
                           {11, "/x/b", true},
                           {12, "/x/c", true},
                           {10, "/x/other", false},  // the id given again to another path
                           {13, "/x/a", false}};     // the path queued again: a row of its own
    for (const Case& c : marked) EXPECT_EQ(rcv->in_transit(c.rowid, c.path), c.marked) << c.rowid << c.path;
    EXPECT_EQ(rcv->moving(), 3u);
    EXPECT_EQ(rcv->moving_by_job(), (std::map<int, uint64_t>{{1, 2}, {2, 1}}));
    // Releases only the first row. From here the two counts part: moving() drops to 2, while
    // transit_marks() stays at 3 until the reader forgets.
    rcv->release_transit(rows.data(), 1);
    EXPECT_EQ(rcv->moving(), 2u);
    EXPECT_TRUE(rcv->in_transit(10, "/x/a"));  // until the reader forgets it
    EXPECT_EQ(rcv->transit_marks(), 3u);
    rcv->forget_released();
    EXPECT_FALSE(rcv->in_transit(10, "/x/a"));
    EXPECT_TRUE(rcv->in_transit(11, "/x/b"));
    EXPECT_EQ(rcv->transit_marks(), 2u);
    // Starts at the second row and covers the last two.
    rcv->release_transit(rows.data() + 1, 2);
    // A job with no rows left is absent from the map and not listed with a count of 0.
    EXPECT_EQ(rcv->moving_by_job(), (std::map<int, uint64_t>{}));
    rcv->forget_released();
    EXPECT_EQ(rcv->transit_marks(), 0u);
}

// Sent rows leave the journal by row id and path, many to a statement: a
// row whose id now belongs to another path (its own row was deleted, the
// id given again) stays, and so do the rows not named.
TEST_F(LockedJournal, SentRowsLeaveByIdAndPath) {
    // Rows 1 to 3 come from SetUp and 4 to 150 are added here in order, so the row id and the
    // number in the path agree throughout.
    const int n = 150;
    std::string values;
    for (int i = 4; i <= n; ++i)
        values += std::string(values.empty() ? "" : ", ") + "(1, 1, 'k" + std::to_string(i) + "', '/x/f" +
                  std::to_string(i) + "', 1)";
    ASSERT_TRUE(sql_exec(path, "insert into qv_L_r1(insertid, jobid, zfmd, filename, iotype) values " + values + ";"));
    std::vector<std::string> paths;
    for (int i = 1; i <= 140; ++i) paths.push_back("/x/f" + std::to_string(i));
    // Row n sits at index n - 1. These three results carry an id that is in the journal with a
    // path that is not, as when an id has been given to another row.
    for (int i : {7, 70, 139}) paths[static_cast<size_t>(i - 1)] = "/x/gone" + std::to_string(i);
    Rows rows(paths);
    for (int i = 0; i < 140; ++i) {
        rows.rows[i]->rowid = i + 1;
        rows.rows[i]->status = 0;
    }
    // The rows were never marked as in transit; applying results does not depend on it.
    ASSERT_EQ(qv_journal_apply_results({{rcv, rows.data(), 140}}), 0);
    // 137 of the 140 named rows match and leave. Of the 13 that stay, 7, 70 and 139 differ in
    // path, and 141 to 150 were not named. The inner select puts them in order before they are
    // joined.
    EXPECT_EQ(sql_value(path, "select group_concat(rowid, ' ') from (select rowid from qv_L_r1 order by rowid)"),
              "7 70 139 141 142 143 144 145 146 147 148 149 150");
}

// Results of batches of two receivers of the link, applied together: each
// row as its own result says, in its receiver's table.
TEST_F(LockedJournal, ResultsOfSeveralReceiversGoInTogether) {
    qv_host_cfg cfg_rcv2{};
    cfg_rcv2.hname = const_cast<char*>("r2");
    qvdist_receiver* rcv2 = lnk->add_receiver(&cfg_rcv2);
    ASSERT_EQ(qv_journal_create_receiver_tables(&lnk->journal, rcv2), 0);
    ASSERT_TRUE(sql_exec(path,
                         "insert into qv_L_r2(insertid, jobid, zfmd, filename, iotype) values(1, 1, 'g1', "
                         "'/x/g1', 1);"));
    // The failed rows' files are there (a failed row whose file has gone
    // leaves the journal).
    const std::string dir = path.substr(0, path.rfind('/'));
    // The file of the sent row is made too, though only those of the two failed rows matter.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(qv_test_write_file(dir + "/f" + std::to_string(i), "text"));
    ASSERT_TRUE(sql_exec(path, "update qv_L_r1 set filename = '" + dir + "/f' || rowid;"));
    Rows first({dir + "/f1", dir + "/f2", dir + "/f3"});
    for (int i = 0; i < 3; ++i) first.rows[i]->rowid = i + 1;
    first.rows[0]->status = 0;  // sent
    first.rows[1]->status = 5;  // failed: pending again, one failure more
    first.rows[2]->status = 5;  // failed, but to be tried again as it was
    first.rows[2]->flag |= QV_ROW_AGAIN;
    Rows second({"/x/g1"});
    // The same row id as the first row of the other receiver. Only the receiver given with each
    // set of results tells the two apart.
    second.rows[0]->rowid = 1;
    second.rows[0]->status = 0;
    rcv->mark_transit(first.data(), 3);
    rcv2->mark_transit(second.data(), 1);
    ASSERT_EQ(qv_journal_apply_results({{rcv, first.data(), 3}, {rcv2, second.data(), 1}}), 0);
    EXPECT_EQ(rcv->moving() + rcv2->moving(), 0u);
    // The last two characters of the path are enough to name a row. f1 was sent and is gone, f2 is
    // pending with one failure, and f3 has none because its QV_ROW_AGAIN flag keeps the failure
    // from being counted.
    EXPECT_EQ(sql_value(path,
                        "select group_concat(substr(filename, -2) || ':' || status || ':' || numfailures, ' ') "
                        "from (select * from qv_L_r1 order by filename)"),
              "f2:0:1 f3:0:0");
    EXPECT_EQ(sql_value(path, "select count(*) from qv_L_r2"), "0");
}

// ---- History ----------------------------------------------------------------

TEST(History, SentRowsOnlyAndTheFullFileIsKept) {
    std::string dir = qv_test_make_dir("history");
    std::string file = dir + "/history.log";
    qv_link cfg_link{};
    cfg_link.name = const_cast<char*>("L");
    cfg_link.sender.hname = const_cast<char*>("here");
    qv_host_cfg cfg_rcv{};
    cfg_rcv.hname = const_cast<char*>("r1");
    qvdist_link lnk(nullptr, &cfg_link);
    const qvdist_receiver* rcv = lnk.add_receiver(&cfg_rcv);
    Rows rows({"/src/sent", "/src/failed", "/src/dropped", "/src/kept"});
    rows.rows[0]->status = 0;
    rows.rows[1]->status = -1;
    rows.rows[2]->status = 0;
    // The status says sent, but the drop flag keeps the row out of the history all the same.
    rows.rows[2]->flag = QV_ROW_DROP;
    rows.rows[3]->status = QV_ROW_DELETE_SKIPPED;
    rows.rows[3]->iotype = 2048;
    // The 1000 is the size limit in bytes. The count of 4 leaves out the closing null.
    ASSERT_EQ(qv_remote_write_history(file.c_str(), rcv, rows.data(), 4, 1000, 0), 0);
    std::vector<std::string> lines = e2e::lines_of(qv_test_read_file(file));
    // The header, the sent row and the skipped delete; the failed and the dropped row leave no
    // line.
    ASSERT_EQ(lines.size(), 3u);
    // The header names every column of the lines.
    auto columns = [](const std::string& l) { return std::count(l.begin(), l.end(), '|') + 1; };
    EXPECT_EQ(lines[0].rfind("time ", 0), 0u) << lines[0];
    EXPECT_EQ(columns(lines[0]), 13);
    EXPECT_EQ(columns(lines[1]), 13) << lines[1];
    // An empty old name and an empty note are each written as a blank, so the line keeps its 13
    // columns.
    EXPECT_NE(lines[1].find("|/src/sent| | "), std::string::npos) << lines[1];
    // A delete the receiver did not carry out says so.
    EXPECT_NE(lines[2].find("|  8193|"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("|/src/kept| |skipped, deletes are off"), std::string::npos) << lines[2];
    // Past the size limit the file moves aside whole.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(qv_remote_write_history(file.c_str(), rcv, rows.data(), 1, 1000, 0), 0);
    struct stat sb;
    ASSERT_EQ(stat((file + ".1").c_str(), &sb), 0);
    // The file is moved only once it has grown past the limit, so the one set aside is larger than
    // 1000 bytes.
    EXPECT_GT(sb.st_size, 1000);
    std::string rotated = qv_test_read_file(file + ".1");
    // The header must be the first line of the rotated file. If its text were missing, find would
    // return npos, which is not less than any position, and the check would fail.
    EXPECT_LT(rotated.find("|renamed from|note"), rotated.find('\n'));
}

}  // namespace
