// Pre and post commands: list files and the command runner.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_dirconfig.h"
#include "core/qv_files.h"
#include "core/qv_time.h"
#include "support/qv_test_env.h"
#include "transport/qv_post_pre.h"
#include "transport/qv_sql.h"

namespace {

// getline strips the newline and yields nothing after a final one, so "a\nb\n" gives two entries
// and empty text gives none. The list file tests rely on this when they compare line counts.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Everything after the time stamp (the first field).
std::string after_stamp(const std::string& line) { return line.substr(line.find('|')); }

// Rows indexed by fid. A slot that was never filled stays null, which is how a test leaves a fid
// out, and the destructor hands every slot to qv_row_free.
struct Rows {
    std::vector<qv_row*> slots;
    explicit Rows(int n) : slots(n, nullptr) {}
    ~Rows() {
        for (qv_row* r : slots) qv_row_free(r);
    }
    // fid must lie in 0..n-1, with n the constructor's count, and be used once: a second add would
    // overwrite the only pointer to the first row. The returned row still belongs to Rows.
    qv_row* add(int fid, const char* name, int jobid = 0) {
        slots[fid] = qv_row_new(jobid, 0, 0, name, 0, 0, 0, nullptr, nullptr);
        return slots[fid];
    }
};

class PostPre : public ::testing::Test {
  protected:
    std::string postdir;
    // The directories are made first because script() writes straight into postdir.
    void SetUp() override {
        qv_dirconfig_create_dirs(qv_dirconfig_get());
        postdir = qv_dirconfig_post_dir();
    }
    // Until every command started without waiting has ended (its thread
    // too, so that nothing of it runs into the next test).
    static void wait_for_detached() {
        // Polls up to 1200 times with a 0.05 second pause, so a stuck command fails the test after
        // about 60 seconds instead of hanging it.
        for (int i = 0; i < 1200 && qv_post_pre_running() > 0; ++i) qv_sleep(0.05);
        EXPECT_EQ(qv_post_pre_running(), 0) << "a command started without waiting never ended";
    }
    // A script in the postpre directory that records its arguments.
    std::string script(const std::string& name, const std::string& body, mode_t mode = 0700) {
        std::string path = postdir + "/" + name;
        EXPECT_TRUE(qv_test_write_file(path, "#!/bin/sh\n" + body));
        // The mode is set explicitly after writing, so it does not depend on how the file was
        // created; passing 0600 gives a script that exists but cannot be executed.
        chmod(path.c_str(), mode);
        return path;
    }
};

TEST_F(PostPre, ListFileLinesFollowTheirFormats) {
    Rows rows(4);
    rows.add(0, "/src/a.txt", 12);
    // Slot 1 is a fid the sender left out: the index column has a gap.
    qv_row* b = rows.add(2, "/src/dir/b");
    b->status = 8192;
    b->nbytes = 4096;
    b->mymd5 = strdup("0123456789abcdef0123456789abcdef");
    qv_row* c = rows.add(3, "/src/c");
    c->status = -1;
    c->st.st_size = 77;  // the size a sender recorded when packing

    // Each tail is the expected line from its first '|' on, as the stamp varies. The post form
    // adds status, two sizes and a digest column 40 wide, so the 32 digits are followed by 8
    // blanks.
    struct Case {
        const char* name;
        int post;
        std::vector<std::string> tails;
    } cases[] = {
        {"pre", 0, {"|    0|    12|/src/a.txt", "|    2|     0|/src/dir/b", "|    3|     0|/src/c"}},
        {"post",
         1,
         {"|    0|    12|   0|                   0|                   0|                                        "
          "|/src/a.txt",
          "|    2|     0|8192|                   0|                4096|0123456789abcdef0123456789abcdef        "
          "|/src/dir/b",
          "|    3|     0|  -1|                  77|                   0|                                        "
          "|/src/c"}},
    };
    for (const Case& k : cases) {
        char* path = nullptr;
        // The count is 4 although one slot is null; three lines must come out, with fids 0, 2 and
        // 3. The path comes back allocated and is the caller's to free.
        ASSERT_EQ(qv_sync_write_postfiles("pre_rcvr_host_l_link", rows.slots.data(), 4, &path, k.post), 0) << k.name;
        std::string p = path;
        free(path);
        EXPECT_EQ(p.rfind(postdir + "/postfiles/pre_rcvr_host_l_link_tmp_tagrot_", 0), 0u) << k.name << ": " << p;
        std::vector<std::string> got = lines_of(qv_test_read_file(p));
        // Has to stop the test on a mismatch, since got[0] and k.tails[i] are indexed below.
        ASSERT_EQ(got.size(), k.tails.size()) << k.name;
        std::string stamp = got[0].substr(0, got[0].find('|'));
        EXPECT_EQ(stamp.size(), 24u) << k.name << ": a ctime text without its newline";
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].substr(0, stamp.size()), stamp) << k.name << " line " << i;
            EXPECT_EQ(after_stamp(got[i]), k.tails[i]) << k.name << " line " << i;
        }
    }
}

TEST_F(PostPre, NamesThatWouldBreakTheFormatAreLeftOut) {
    Rows rows(3);
    rows.add(0, "/ok");
    // Written as is, this name would end its line early and the rest would read as a record of its
    // own. The '|' in the next name would add a column.
    rows.add(1, "/forged\nline|0|0|/etc/passwd");
    rows.add(2, "/pipe|name");
    char* path = nullptr;
    ASSERT_EQ(qv_sync_write_postfiles("post_rcvr_h_l_l", rows.slots.data(), 3, &path, 0), 0);
    std::vector<std::string> got = lines_of(qv_test_read_file(path));
    free(path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(after_stamp(got[0]), "|    0|     0|/ok");
}

TEST_F(PostPre, ASlashInAPrefixStaysInTheListDirectory) {
    Rows rows(1);
    rows.add(0, "/x");
    char* path = nullptr;
    // Each '/' turns into '_' while the dots stay, so "../../h_l_a/b" becomes ".._.._h_l_a_b", a
    // single file name that cannot climb out of the directory.
    ASSERT_EQ(qv_sync_write_postfiles("pre_rcvr_../../h_l_a/b", rows.slots.data(), 1, &path, 0), 0);
    std::string p = path;
    free(path);
    EXPECT_EQ(p.rfind(postdir + "/postfiles/pre_rcvr_.._.._h_l_a_b_tmp_tagrot_", 0), 0u) << p;
}

TEST_F(PostPre, CommandGetsTheListFileAsItsOneArgumentWithoutAShell) {
    std::string dir = qv_test_make_dir("pp_args");
    std::string out = dir + "/args";
    // Records the argument count and the first argument on separate lines, so a split argument
    // would show up as a count above 1.
    script("record.sh", "printf '%s\\n' \"$#\" \"$1\" > '" + out + "'\n");
    const char* arg = "/tmp/list file; touch qv-pwned $(id)";
    EXPECT_EQ(qv_run_post_pre("record.sh", 1, arg), 0);
    EXPECT_EQ(qv_test_read_file(out), "1\n" + std::string(arg) + "\n");
    // A shell parsing the argument would have run the touch after the semicolon.
    EXPECT_NE(access("qv-pwned", F_OK), 0);

    // Without a list file the command still runs, with no argument.
    EXPECT_EQ(qv_run_post_pre("record.sh", 1, nullptr), 0);
    // The count is 0, and the unset $1 still prints as an empty line.
    EXPECT_EQ(qv_test_read_file(out), "0\n\n");
}

TEST_F(PostPre, RefusedCommandsRunNothing) {
    std::string dir = qv_test_make_dir("pp_refused");
    std::string marker = dir + "/ran";
    std::string body = "touch '" + marker + "'\n";
    script("noexec.sh", body, 0600);
    std::string ok = script("ok.sh", body);
    // Outside the postpre directory, a program that would run if reached.
    std::string outside = dir + "/outside.sh";
    qv_test_write_file(outside, "#!/bin/sh\n" + body);
    chmod(outside.c_str(), 0700);
    // Cuts the base directory off the front of dir and puts ".." in its place: with base /b and
    // dir /b/x this gives ../x/outside.sh. dir must therefore start with the base directory.
    std::string up = std::string("..") + dir.substr(qv_test_base_dir().size()) + "/outside.sh";

    // The limit covers the script's full path plus the arguments. This filler brings the sum to
    // exactly QV_POST_PRE_MAX_CMD, and one more character must be refused.
    std::string fits(QV_POST_PRE_MAX_CMD - ok.size(), 'a');
    struct Case {
        const char* name;
        const char* command;
        std::string args;
        int result;
        bool runs;
    } cases[] = {
        {"no command", "", "", -1, false},
        {"missing", "absent.sh", "", -1, false},
        {"not executable", "noexec.sh", "", -1, false},
        {"absolute path", outside.c_str(), "", -1, false},
        {"dot-dot path", up.c_str(), "", -1, false},
        {"one character too long", "ok.sh", fits + "a", -1, false},
        {"longest accepted", "ok.sh", fits, 0, true},
    };
    // Started without waiting, a refused command is refused at once.
    for (int wait : {1, 0}) {
        for (const Case& c : cases) {
            const std::string label = std::string(c.name) + (wait ? "" : " (not waited for)");
            // Clears the marker left by an earlier case, so its presence speaks for this case
            // alone.
            unlink(marker.c_str());
            EXPECT_EQ(qv_run_post_pre(c.command, wait, c.args.c_str()), c.result) << label;
            // Without this, an accepted command that was not waited for might not have touched the
            // marker yet.
            wait_for_detached();
            EXPECT_EQ(access(marker.c_str(), F_OK) == 0, c.runs) << label;
        }
    }
}

TEST_F(PostPre, StatusIsTheCommandsExitStatus) {
    script("fails.sh", "exit 3\n");
    script("works.sh", "exit 0\n");
    // The exit code itself is not passed on: 3 comes back as -1.
    EXPECT_EQ(qv_post_pre_exec("fails.sh", "x"), -1);
    EXPECT_EQ(qv_post_pre_exec("works.sh", "x"), 0);
}

TEST_F(PostPre, WithoutWaitTheCommandRunsOnItsOwn) {
    std::string dir = qv_test_make_dir("pp_nowait");
    std::string gate = dir + "/gate";
    std::string done = dir + "/done";
    // The command waits for a file that only appears after the call
    // returned: a waited run would never return.
    script("detached.sh", "while [ ! -e '" + gate + "' ]; do sleep 0.05; done\necho \"$1\" > '" + done + "'\n");
    ASSERT_EQ(qv_run_post_pre("detached.sh", 0, "listfile"), 0);
    // Opens the gate the script is looping on; if this fails the command cannot finish, so the
    // test stops here.
    ASSERT_TRUE(qv_test_write_file(gate, ""));
    // The output is complete only once the command has ended, so this must come before reading it.
    wait_for_detached();
    EXPECT_EQ(qv_test_read_file(done), "listfile\n");
}

}  // namespace
