// The schedule file: fields, entry numbers in error messages, limits,
// matching, and who may own the file the shell is going to run.
#include <unistd.h>

#include "core/qv_testctl.h"
#include "tests/scheduler/sched_env.h"

using namespace sched;

namespace {

// Loads schedule files with qv_sched_load and checks its result, which is the number of entries or
// -1, the messages in a captured log, and the list left in force. That list outlives a single
// load, so qv_test_restart runs around each fixture test and before each table case that loads a
// file of its own. Tests reach the list through qv_sched_schedule() and qv_sched_count(). The last
// test needs no schedule file: it hands command lines straight to qv_sched_run_command.
class ScheduleFile : public ::testing::Test {
  protected:
    std::string dir, path;
    void SetUp() override {
        qv_test_restart();
        dir = schedule_dir();
        path = dir + "/qvscheduler.cfg";
    }
    void TearDown() override { qv_test_restart(); }
};

// Starts with a blank so that it can follow a command directly: args(2) gives " a0 a1".
std::string args(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += " a" + std::to_string(i);
    return s;
}

TEST_F(ScheduleFile, ParsesEntriesAndRejectsBadFilesWhole) {
    // The prefix is 15 characters long, so 2032 x's bring the line to 2047, the longest accepted;
    // the newline is not counted.
    const std::string long_cmd = "0 0 * * * echo ";
    struct Case {
        const char* name;
        std::string text;
        int result;
        std::vector<std::string> says;
    } cases[] = {
        {"comments, blanks and CRLF", "# c\r\n; c\r\n\r\n  \t \r\n0 2 * * 1 cmd a b\r\n* * * * * other\r\n", 2, {}},
        {"a step is not a number",
         "*/5 * * * * cmd\n",
         -1,
         {"token */5 is not a digit\n", "Error in minutes entry of qvschedule file, at line number [1]\n"}},
        {"day of month 0",
         "0 0 0 * * cmd\n",
         -1,
         {"Value 0 out of range. Acceptable range is 1 to 31\n",
          "Error in day entry of qvschedule file,  line number [1]\n"}},
        {"day of week 8",
         "0 0 * * 8 cmd\n",
         -1,
         {"Value 8 out of range. Acceptable range is 0 to 7\n", "Error in day of week entry"}},
        {"hour 24", "0 24 * * * cmd\n", -1, {"Error in hour entry"}},
        {"month 13", "0 0 * 13 * cmd\n", -1, {"Error in month entry"}},
        {"a huge number", "99999999999999999999 * * * * cmd\n", -1, {"out of range"}},
        {"no command", "0 0 * * *\n", -1, {"qvschedule file contains an error at line number [1]\n"}},
        {"the third entry after two comments",
         "# one\n# two\n0 * * * * a\n1 * * * * b\n60 * * * * c\n",
         -1,
         {"Error in minutes entry of qvschedule file, at line number [3]\n"}},
        {"30 arguments", "0 0 * * * cmd" + args(30) + "\n", 1, {}},
        {"31 arguments", "0 0 * * * cmd" + args(31) + "\n", -1, {"at most 30"}},
        {"2047 characters", long_cmd + std::string(2047 - long_cmd.size(), 'x') + "\n", 1, {}},
        {"2048 characters", long_cmd + std::string(2048 - long_cmd.size(), 'x') + "\n", -1, {"at most 2047"}},
        {"no entries", "# nothing yet\n", 0, {}},
        {"the sample schedule of the README",
         qv_test_read_file(std::string(QV_TEST_SRC_DIR) + "/../samples/qvscheduler.cfg"),
         3,
         {"adding command  to schedule[qvq -l projects -n /srv/projects ]",
          "adding command  to schedule[qvq -l projects -m /srv/projects/current ]",
          "adding command  to schedule[qvstat -l projects ]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv_test_restart();
        // A fresh capture for each case, so that a message logged by an earlier one cannot satisfy
        // this one.
        LogCapture log;
        write_schedule(path, c.text);
        EXPECT_EQ(qv_sched_load(path.c_str()), c.result);
        for (const auto& s : c.says) EXPECT_NE(log.text().find(s), std::string::npos) << s << log.text();
        if (c.result < 0) {
            EXPECT_NE(log.text().find("has one or more errors"), std::string::npos);
        }
    }
}

TEST_F(ScheduleFile, ABadFileLeavesTheScheduleInForce) {
    LogCapture log;
    write_schedule(path, "0 2 * * 1 cmd\tx a b\n7 * * * * other\n");
    ASSERT_EQ(qv_sched_load(path.c_str()), 2);
    const qv_sched_entry* e = qv_sched_schedule();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->command, "cmd\tx");  // a tab belongs to its word
    // argc includes the command itself: "cmd\tx", "a" and "b". A null pointer follows them, as
    // exec-style calls expect.
    EXPECT_EQ(e->argc, 3);
    EXPECT_EQ(e->argv[3], nullptr);
    char* line = qv_sched_command_line(e);
    EXPECT_STREQ(line, "cmd\tx a b ");
    // The caller owns the string that qv_sched_command_line returns.
    free(line);
    EXPECT_EQ(e->next->index, 1);

    // The first entry here is valid and the second is not. Had entries been installed as they were
    // read, the command would now be "cmd"; instead both entries of the earlier load must remain.
    write_schedule(path, "0 2 * * 1 cmd\n61 * * * * bad\n");
    EXPECT_EQ(qv_sched_load(path.c_str()), -1);
    EXPECT_EQ(qv_sched_count(), 2);
    EXPECT_STREQ(qv_sched_schedule()->command, "cmd\tx");
}

// Day of month and day of week must both match, unlike the usual cron, where either is enough when
// both are restricted. Wednesday 15 May and Monday 22 April each meet just one of the two, so the
// first entry must not match. Sunday may be written as 0 or 7.
TEST_F(ScheduleFile, EntriesMatchTheirMinutes) {
    LogCapture log;
    write_schedule(path,
                   "30 2 15 * 1 fifteenth-monday\n"
                   "0 0 * * 7 sunday-as-7\n"
                   "0 0 * * 0 sunday-as-0\n"
                   "* * * * * always\n");
    ASSERT_EQ(qv_sched_load(path.c_str()), 4);
    struct Case {
        const char* name;
        time_t when;
        std::vector<bool> matches;  // per entry, in file order
    } cases[] = {
        {"Monday 15 April 2024 02:30", local_time(2024, 4, 15, 2, 30, 0), {true, false, false, true}},
        {"Wednesday 15 May 2024 02:30", local_time(2024, 5, 15, 2, 30, 0), {false, false, false, true}},
        {"Monday 22 April 2024 02:30", local_time(2024, 4, 22, 2, 30, 0), {false, false, false, true}},
        {"Monday 15 April 2024 02:31", local_time(2024, 4, 15, 2, 31, 0), {false, false, false, true}},
        {"Sunday 14 April 2024 00:00", local_time(2024, 4, 14, 0, 0, 0), {false, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct tm tm;
        ASSERT_NE(localtime_r(&c.when, &tm), nullptr);
        size_t i = 0;
        // The entry and its index advance together; the assertion of 4 entries above keeps i
        // within the four expected values.
        for (const qv_sched_entry* e = qv_sched_schedule(); e; e = e->next, ++i)
            EXPECT_EQ(qv_sched_entry_matches(e, &tm) == 1, c.matches[i]) << e->command;
    }
}

TEST_F(ScheduleFile, RefusesAFileOthersCouldReplace) {
    const std::string text = "0 0 * * * cmd\n";
    // Write permission on a directory lets others put another file in place of the schedule even
    // if they cannot write the file itself, so 0777 is refused despite a file mode of 0600. The
    // sticky bit limits renaming and deleting to the owners, so 01777 is accepted.
    struct Case {
        const char* name;
        mode_t dir_mode;
        mode_t file_mode;
        uid_t owner;  // -1: this process's user
        // Giving a file to another user takes root, so such a case is skipped for anyone else.
        bool root_only;
        const char* says;  // nullptr: accepted
    } cases[] = {
        {"owner only", 0700, 0600, (uid_t)-1, false, nullptr},
        {"readable by all", 0755, 0644, (uid_t)-1, false, nullptr},
        {"group may write", 0700, 0660, (uid_t)-1, false, "can be written by group or others (mode 0660)"},
        {"others may write", 0700, 0602, (uid_t)-1, false, "can be written by group or others"},
        {"in a directory all may write", 0777, 0600, (uid_t)-1, false, "where others than root"},
        {"in a sticky directory", 01777, 0600, (uid_t)-1, false, nullptr},
        {"another user's file", 0700, 0600, 65534, true, "belongs to uid 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && geteuid() != 0) {
            printf("skipped (needs root): %s\n", c.name);
            continue;
        }
        qv_test_restart();
        LogCapture log;
        std::string d = schedule_dir();
        std::string p = d + "/qvscheduler.cfg";
        write_schedule(p, text, c.file_mode);
        if (c.owner != (uid_t)-1) {
            ASSERT_EQ(chown(p.c_str(), c.owner, (gid_t)-1), 0);
        }
        // The directory is opened up only after the file is in place with its final mode and
        // owner. chmod sets the exact mode, whatever the umask.
        chmod(d.c_str(), c.dir_mode);
        int r = qv_sched_load(p.c_str());
        if (c.says == nullptr) {
            EXPECT_EQ(r, 1) << log.text();
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_NE(log.text().find(c.says), std::string::npos) << log.text();
            // The restart at the top of the case emptied the schedule, so any entry here would
            // come from the refused file.
            EXPECT_EQ(qv_sched_count(), 0);
        }
        chmod(d.c_str(), 0700);
    }
}

TEST(Commands, RunThroughTheShellInAGroupOfTheirOwnWithOutputLogged) {
    LogCapture log;
    // The shell's exit status comes back unchanged. Both output streams reach the log, and a last
    // line without a newline is logged with one.
    EXPECT_EQ(qv_sched_run_command("echo to-out; echo to-err >&2; printf 'no line end'; exit 3"), 3);
    // Field 5 of /proc/<pid>/stat is the process group; equal to the shell's own pid, it means
    // that the shell leads its group. read fails at once when there is no input, which prints
    // no-input.
    EXPECT_EQ(qv_sched_run_command(
                  "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo own-group; read x || echo no-input"),
              0);
    // A command ended by a signal gives 128 plus the signal number, here 137.
    EXPECT_EQ(qv_sched_run_command("kill -9 $$"), 128 + 9);
    std::string text = log.text();
    for (const char* s : {"to-out\n", "to-err\n", "no line end\n", "own-group\n", "no-input\n"})
        EXPECT_NE(text.find(s), std::string::npos) << s << text;
}

}  // namespace
