// File and directory utilities, temporary files and confinement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_defs.h"
#include "core/qv_dirconfig.h"
#include "core/qv_files.h"
#include "core/qv_list.h"
#include "core/qv_windows.h"
#include "support/qv_test_env.h"

namespace {

// Uses lstat, so a link reports its own mode and not its target's. The 07777 mask keeps the set-id
// and sticky bits along with the permissions. On failure the result is (mode_t)-1, which no masked
// mode can equal, so a missing file fails a comparison instead of passing as mode 0.
mode_t mode_of(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : (mode_t)-1;
}

// A link to a directory counts as false here, because lstat does not follow it. A test that
// expects a directory therefore cannot be satisfied by a link in its place.
bool is_dir(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes ownership of a malloc'ed string and frees it, so results can be compared inline without
// leaking. A null result becomes the text "(null)", which lets the tables express "no result"
// through the same string comparison.
std::string take(char* s) {
    std::string r = s ? s : "(null)";
    free(s);
    return r;
}

TEST(PathTexts, ParentsDirectoriesRootsAndFullPaths) {
    struct {
        const char* in;
        const char* parent;  // nullptr: none
    } parents[] = {{"/a/b", "/a"}, {"/a", "/"}, {"/", nullptr}, {"a/b/", "a"}, {"a", nullptr}, {"/a//b", "/a"}};
    // A trailing or doubled separator does not count as a level: "a/b/" gives "a" and "/a//b"
    // gives "/a". Both the root and a bare relative name have no parent.
    for (const auto& c : parents) EXPECT_EQ(take(qv_parent_dir(c.in)), c.parent ? c.parent : "(null)") << c.in;

    struct {
        const char* in;
        int result;
    } roots[] = {{"/", 0},      {"//", 0},   {"D:", 0},  {"D:\\", 0}, {"D:/", 0}, {"D:\\\\", 0},
                 {"D:\\x", -1}, {"D:x", -1}, {"/x", -1}, {"", -1},    {"x", -1}};
    // The result is 0 for a root and -1 for anything else, the empty string included. Drive forms
    // are recognised on this platform too, with either slash and with repeats, but "D:x" is not a
    // root because a name follows the colon.
    for (const auto& c : roots) EXPECT_EQ(qv_is_drive_root(c.in), c.result) << c.in;

    struct {
        const char* in;
        const char* out;
    } full[] = {{"/a/./b/../c", "/a/c"}, {"/../..", "/"}, {"//x//y/", "/x/y"}};
    // The paths are resolved as text, since none of them has to exist. A ".." at the root stays
    // there, so "/../.." ends as "/" and not as an error.
    for (const auto& c : full) {
        char buf[64];
        ASSERT_EQ(qv_full_path(c.in, buf, sizeof buf), 0) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    char small[4];
    // The path needs 8 bytes with its terminator and the buffer has 4, so the call must fail
    // rather than hand back a shortened path.
    EXPECT_EQ(qv_full_path("/abcdef", small, sizeof small), -1);

    std::string dir = qv_test_make_dir("dirof");
    // An existing directory is its own answer, while the name below it, which does not exist at
    // this point, yields the directory that would hold it.
    EXPECT_EQ(take(qv_dir_of(dir.c_str())), dir);
    EXPECT_EQ(take(qv_dir_of((dir + "/file").c_str())), dir);
    EXPECT_EQ(qv_file_exists((dir + "/missing").c_str()), 0);
    EXPECT_EQ(qv_file_exists(dir.c_str()), 1);
    EXPECT_EQ(qv_file_kind(dir.c_str(), nullptr), QV_KIND_DIR);
    EXPECT_EQ(qv_file_kind("/dev/null", nullptr), QV_KIND_OTHER);
    // A missing path gives -1, which keeps it apart from the kind values such as QV_KIND_OTHER for
    // a device.
    EXPECT_EQ(qv_file_kind((dir + "/missing").c_str(), nullptr), -1);
}

TEST(Mkdirs, CreatesEveryMissingLevel) {
    std::string dir = qv_test_make_dir("mkdirs");
    // This regular file blocks the path of the last table case, where a directory would have to be
    // made beneath it.
    ASSERT_TRUE(qv_test_write_file(dir + "/file", "x"));
    struct {
        const char* name;
        std::string path;
        int create;
        int result;
        std::string must_exist;  // empty: nothing to check
    } cases[] = {
        {"three levels", dir + "/a/b/c", 1, 0, dir + "/a/b/c"},
        {"doubled separator", dir + "/d//e", 1, 0, dir + "/d/e"},
        {"trailing separator", dir + "/f/g/", 1, 0, dir + "/f/g"},
        {"flag 0 creates nothing", dir + "/h/i", 0, 0, ""},
        {"a file in the way", dir + "/file/j", 1, -1, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv_mkdirs(c.path.c_str(), 0700, c.create), c.result) << c.name;
        if (!c.must_exist.empty()) {
            EXPECT_TRUE(is_dir(c.must_exist)) << c.name;
        }
    }
    // Flag 0 still returns 0, so the return value alone cannot show that nothing was made. Even
    // the first missing level, h, must be absent.
    EXPECT_FALSE(is_dir(dir + "/h"));
    EXPECT_EQ(qv_mkdirs_drive((dir + "/k/l").c_str(), 0750, 0, 0, 1), 0);
    EXPECT_TRUE(is_dir(dir + "/k/l"));
    // The last component is taken as a file name, so only the levels above it, m and n, are
    // created.
    EXPECT_EQ(qv_mkdirs_for((dir + "/m/n/file.txt").c_str(), 0700), 0);
    EXPECT_TRUE(is_dir(dir + "/m/n"));

    // Short top-level names are ordinary directories on Linux.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The relative path below needs a known starting point. The working directory belongs to the
    // whole process, so it is put back before the result is checked by its full path.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(qv_mkdirs("db/x", 0700, 1), 0);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(is_dir(dir + "/db/x"));
}

TEST(Mkdirs, LayoutDirectories) {
    std::string base = qv_test_make_dir("layout");
    auto layout = [&](const std::string& var) {
        qv_dirconfig d = {};
        // The structure holds bare char pointers into these strings, so they must outlive the
        // lambda call, hence static. A second call reassigns the same strings, so a structure from
        // an earlier call must not be used after it.
        static std::string s[12];
        const char* names[] = {"",    "data", "tmp",     "etc",  "lib",       "",
                               "bin", "logs", "postpre", "meta", "rtjournal", "networks"};
        // Entries 0 and 5, the base and var directories, are the given path itself, and the others
        // are subdirectories of it. This list and the list of field addresses below must keep the
        // same order, because they are matched by index.
        for (int i = 0; i < 12; ++i) s[i] = i == 0 || i == 5 ? var : var + "/" + names[i];
        char** f[] = {&d.basedir, &d.datadir, &d.tmpdir,  &d.etcdir,  &d.libdir,       &d.vardir,
                      &d.bindir,  &d.logdir,  &d.postdir, &d.metadir, &d.rtjournaldir, &d.networksdir};
        for (int i = 0; i < 12; ++i) *f[i] = &s[i][0];
        return d;
    };
    std::string a = base + "/a";
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    qv_dirconfig d = layout(a);
    EXPECT_EQ(qv_dirconfig_create_dirs(&d), 0);
    for (const char* n : {"data", "tmp", "etc", "logs", "meta", "rtjournal", "postpre", "postpre/postfiles"}) {
        EXPECT_TRUE(is_dir(a + "/" + n)) << n;
        // No group or other bit may be set. A missing directory fails here as well, since the -1
        // from mode_of has all of these bits.
        EXPECT_EQ(mode_of(a + "/" + n) & 077, 0u) << n;
    }
    for (const char* n : {"bin", "lib", "networks"}) EXPECT_FALSE(is_dir(a + "/" + n)) << n;

    std::string b = base + "/b";
    ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
    // Making postpre beforehand lets the last check tell apart the two cases: postfiles is added
    // only along with a newly made postpre, as in the first layout.
    ASSERT_EQ(mkdir((b + "/postpre").c_str(), 0700), 0);
    ASSERT_TRUE(qv_test_write_file(b + "/blocker", "a file where a directory belongs"));
    d = layout(b);
    std::string blocked = b + "/blocker/logs";
    // One directory is pointed below a regular file, where mkdir cannot succeed. The call must
    // report the failure yet carry on with the remaining directories.
    d.logdir = &blocked[0];
    EXPECT_EQ(qv_dirconfig_create_dirs(&d), -1);
    EXPECT_TRUE(is_dir(b + "/meta")) << "the others are still made";
    EXPECT_FALSE(is_dir(b + "/postpre/postfiles")) << "postpre existed";
}

TEST(Mkdirs, LoosensNothingAboveTheBase) {
    std::string dir = qv_test_make_dir("forced");
    std::string base = dir + "/store", deep = base + "/ro/new/er";
    ASSERT_EQ(mkdir(base.c_str(), 0750), 0);
    // Mode 0500 has no write bit, so an ordinary user cannot create "new" in it until the mode is
    // loosened for a while. Root is not held back by it, but the restored mode is checked either
    // way.
    ASSERT_EQ(mkdir((base + "/ro").c_str(), 0500), 0);
    qv_list paths, stats;
    ASSERT_EQ(qv_save_parent_modes(deep.c_str(), base.c_str(), &paths, &stats), 0);
    std::vector<std::string> seen;
    // The two lists run in parallel, one stat entry for each path, so they are popped together,
    // and the caller frees both. The expected order is deepest first up to and including the base,
    // and levels that do not exist yet are listed too.
    while (char* p = static_cast<char*>(qv_list_pop(&paths))) {
        seen.push_back(p);
        free(p);
        free(qv_list_pop(&stats));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{deep, base + "/ro/new", base + "/ro", base}));
    ASSERT_EQ(qv_save_parent_modes("/etc/x", base.c_str(), &paths, &stats), 0);
    EXPECT_EQ(paths.count, 0) << "a path outside the base records nothing";

    // Taken before the forced creation, so the parent of the base can be compared with its real
    // earlier mode whatever the helper gave it.
    mode_t above = mode_of(dir);
    EXPECT_EQ(qv_mkdirs_forced(deep.c_str(), 0700, 1, base.c_str()), 0);
    EXPECT_TRUE(is_dir(deep));
    EXPECT_EQ(mode_of(base + "/ro"), 0500u) << "modes are put back";
    EXPECT_EQ(mode_of(base), 0750u);
    EXPECT_EQ(mode_of(dir), above);
}

TEST(OpenForWrite, GetsThroughAndLeavesModes) {
    std::string dir = qv_test_make_dir("ofw");
    std::string ro = dir + "/readonly";
    ASSERT_TRUE(qv_test_write_file(ro, "old"));
    // Without write permission a plain open for writing would fail for an ordinary user. The
    // function has to get past that and still leave 0444 behind.
    ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
    int fd = -1;
    ASSERT_EQ(qv_open_for_write(&fd, ro.c_str(), 0600, 0), 0);
    EXPECT_EQ(write(fd, "new", 3), 3);
    close(fd);
    EXPECT_EQ(qv_test_read_file(ro), "new") << "never truncated, written in place";
    EXPECT_EQ(mode_of(ro), 0444u);

    fd = -1;
    // With the last argument 1 the missing parents m1 and m2 are created on the way. The next call
    // passes 0 and names a directory that cannot exist under /proc, so it must fail.
    EXPECT_EQ(qv_open_for_write(&fd, (dir + "/m1/m2/f").c_str(), 0600, 1), 0);
    close(fd);
    fd = -1;
    EXPECT_EQ(qv_open_for_write(&fd, "/proc/qv-no-such-dir/f", 0600, 0), -1);

    // Cuts "new" to its first byte. The file is still read-only, so resizing has to get past the
    // mode in the same way as opening did.
    EXPECT_EQ(qv_file_set_size(ro.c_str(), 1), 0);
    EXPECT_EQ(qv_test_read_file(ro), "n");
    EXPECT_EQ(mode_of(ro), 0444u);
}

TEST(TempFiles, UniquePrivateAndNeverThroughALink) {
    std::string dir = qv_test_make_dir("temp");
    std::string base = dir + "/target";
    using opener = int (*)(const char*, char**);
    // The three functions share one signature and are held to the same rules: a fresh name on each
    // call, mode 0600, and a name that begins with the target's path, which places the file beside
    // the target.
    const opener openers[] = {qv_open_tagrot_file, qv_mktemp_open, qv_mktemp_tagrot_open};
    for (opener open_fn : openers) {
        char* a = nullptr;
        char* b = nullptr;
        // Both files are open and on disk together, so the second call cannot reuse the first name
        // without opening the same file.
        int fa = open_fn(base.c_str(), &a), fb = open_fn(base.c_str(), &b);
        ASSERT_GE(fa, 0);
        ASSERT_GE(fb, 0);
        EXPECT_STRNE(a, b);
        EXPECT_EQ(mode_of(a), 0600u) << a;
        EXPECT_EQ(std::string(a).compare(0, base.size(), base), 0) << a;
        close(fa);
        close(fb);
        free(a);
        free(b);
    }

    // The old fixed name planted as a link to someone else's file.
    std::string victim = dir + "/victim";
    ASSERT_TRUE(qv_test_write_file(victim, "precious"));
    // If the opener still used this predictable name and followed the link, the write below would
    // land in the victim file.
    ASSERT_EQ(symlink(victim.c_str(), (base + "_tmp_brindlecot_tagrot").c_str()), 0);
    char* name = nullptr;
    int fd = qv_open_tagrot_file(base.c_str(), &name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "junk", 4), 4);
    close(fd);
    EXPECT_EQ(qv_test_read_file(victim), "precious");
    struct stat st;
    // Uses lstat so that a link returned as the name would show up as a link and not as the file
    // behind it.
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    free(name);

    // A name too long for the directory, and a missing directory.
    std::string longbase = dir + "/" + std::string(240, 'L');
    name = nullptr;
    fd = qv_mktemp_tagrot_open(longbase.c_str(), &name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::string(name).compare(0, dir.size() + 5, dir + "/.qv_"), 0) << name;
    close(fd);
    fd = qv_mktemp_open((dir + "/new/sub/list").c_str(), &name);
    ASSERT_GE(fd, 0);
    close(fd);
    free(name);
}

TEST(TempFiles, ConcurrentCreatorsNeverShareAFile) {
    std::string base = qv_test_make_dir("temp-race") + "/list";
    const int threads = 8, each = 40;
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed. The names are read only after the joins.
    std::vector<std::vector<std::string>> names(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                char* n = nullptr;
                int fd = qv_mktemp_tagrot_open(base.c_str(), &n);
                // The file is closed but not deleted, so its name stays taken for the rest of the
                // test and a repeat would mean that two callers got the same file.
                if (fd >= 0) close(fd);
                names[t].push_back(n ? n : "");
                free(n);
            }
        });
    for (auto& th : pool) th.join();
    std::set<std::string> all;
    for (auto& v : names)
        for (auto& n : v) {
            EXPECT_FALSE(n.empty());
            all.insert(n);
        }
    // The set drops duplicates, so it reaches 8 * 40 = 320 only if all names differ.
    EXPECT_EQ(all.size(), (size_t)(threads * each));
}

// Runs the same confinement test for both ways of resolving a path: the parameter true forces the
// walk name by name, and false leaves openat2 in use. Both must accept and refuse the same paths.
class Beneath : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        qv_test_env_change([](qv_test_env& e) { e.walk_names = GetParam(); });
    }
    // GoogleTest calls this even when an ASSERT has ended the test body early, so the walk setting
    // is not left behind for later tests.
    void TearDown() override { qv_test_env_set(nullptr); }
};

TEST_P(Beneath, StaysStrictlyBelowTheBase) {
    std::string dir = qv_test_make_dir(GetParam() ? "beneath-walk" : "beneath-openat2");
    std::string base = dir + "/store", outside = dir + "/outside";
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/sub").c_str(), 0700), 0);
    // Existing content makes an escape visible: the opens below use O_TRUNC, so following a link
    // to this file would empty it even though nothing is written.
    ASSERT_TRUE(qv_test_write_file(outside + "/secret", "secret"));
    ASSERT_EQ(symlink(outside.c_str(), (base + "/linkdir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/secret").c_str(), (base + "/linkfile").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (base + "/sub/up").c_str()), 0);

    struct {
        const char* rel;
        bool ok;
    } cases[] = {
        {"new.txt", true},
        {"sub/new.txt", true},
        {"sub/./dot.txt", true},
        {"../outside/x", false},
        {"sub/../../outside/x", false},
        {"/etc/qv-x", false},
        {"linkdir/x", false},
        {"linkfile", false},
        {"sub/up/secret", false},
        {"", false},
        {"v1..2", true},
    };
    // An O_PATH descriptor cannot be read, but it can serve as the starting directory for the
    // relative opens. It pins the base itself, whatever happens to its name later.
    int basefd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(basefd, 0);
    // Plain "." parts are fine and "v1..2" is an ordinary name, since only a whole ".." component
    // climbs. Absolute paths, links in the middle or at the end, and the empty path are all
    // refused.
    for (const auto& c : cases) {
        int fd = qv_open_beneath(basefd, c.rel, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(fd >= 0, c.ok) << c.rel << ": " << strerror(errno);
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(qv_test_read_file(outside + "/secret"), "secret");
    // Two of the ".." cases and the linkdir case aim at this one file, so its absence shows that
    // none of them created anything before failing.
    EXPECT_NE(access((outside + "/x").c_str(), F_OK), 0);

    // Returns an open descriptor for the deepest directory, which the caller must close. Creating
    // a file through it shows that it refers to a usable directory.
    int d = qv_mkdirs_beneath(basefd, "n1/n2/n3", 0700);
    ASSERT_GE(d, 0);
    int f = openat(d, "inner", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(f, 0);
    close(f);
    close(d);
    EXPECT_TRUE(is_dir(base + "/n1/n2/n3"));
    EXPECT_EQ(qv_mkdirs_beneath(basefd, "linkdir/made", 0700), -1);
    EXPECT_FALSE(is_dir(outside + "/made"));
    EXPECT_EQ(qv_mkdirs_beneath(basefd, "../escape", 0700), -1);
    close(basefd);

    // The variant that takes the base as a path. It opens without O_CREAT, so it depends on the
    // file that the table above made.
    int fd = qv_open_beneath_path(base.c_str(), "sub/new.txt", O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Resolution, Beneath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Walk" : "Openat2"; });

TEST(FileMeta, PeerTypesModesTimesAndAcls) {
    std::string dir = qv_test_make_dir("meta");
    struct stat sent = {};
    sent.st_mode = S_IFREG | 0640;
    sent.st_mtime = 60;
    sent.st_atime = 120;
    // Only root may give a file to another user, so foreign ids are used only then. An ordinary
    // user sends its own ids, for which the ownership change is allowed.
    sent.st_uid = geteuid() == 0 ? 4242 : geteuid();
    sent.st_gid = geteuid() == 0 ? 4343 : getegid();

    qv_set_do_acls(0);
    std::string w = dir + "/from-windows";
    ASSERT_TRUE(qv_test_write_file(w, "x"));
    // The text has 14 characters, and the length 15 counts its terminator. The sent mode 0640 is
    // not used for a Windows peer: the file gets 0700, while the times are still applied.
    ASSERT_EQ(qv_apply_file_meta(w.c_str(), &sent, QV_FILE_ATTR_READONLY, "D:(A;;FR;;;WD)", 15, QV_OS_WINDOWS), 0);
    EXPECT_EQ(mode_of(w), 0700u) << "ACL transfer off: attributes and ACL left alone";
    struct stat st;
    ASSERT_EQ(stat(w.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 60);
    EXPECT_EQ(st.st_atime, 120);

    std::string p = dir + "/from-posix";
    ASSERT_TRUE(qv_test_write_file(p, "x"));
    ASSERT_EQ(qv_apply_file_meta(p.c_str(), &sent, QV_FILE_ATTR_INVALID, nullptr, 0, QV_OS_POSIX), 0);
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, sent.st_uid);
    EXPECT_EQ(st.st_gid, sent.st_gid);

    qv_set_do_acls(1);
    std::string a = dir + "/with-acls";
    ASSERT_TRUE(qv_test_write_file(a, "x"));
    // The owner's SID is built from the current uid. Its FRFW entry gives 0600 and the entry for
    // everyone adds 0004, making 0604, and the read-only attribute then removes the write bits,
    // leaving 0404.
    std::string text = "O:S-1-22-1-" + std::to_string(geteuid()) + "D:(A;;FRFW;;;S-1-22-1-" +
                       std::to_string(geteuid()) + ")(A;;FR;;;WD)";
    ASSERT_EQ(qv_apply_file_meta(a.c_str(), &sent, QV_FILE_ATTR_READONLY, text.c_str(), (uint32_t)text.size() + 1,
                                 QV_OS_WINDOWS),
              0);
    EXPECT_EQ(mode_of(a), 0404u) << "the text's bits, then read-only";
    qv_set_do_acls(0);

    std::string victim = dir + "/victim", link = dir + "/link";
    ASSERT_TRUE(qv_test_write_file(victim, "v"));
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // A link is refused outright. Had it been followed, the Windows rule would have turned the
    // victim's 0600 into 0700.
    EXPECT_EQ(qv_apply_file_meta(link.c_str(), &sent, QV_FILE_ATTR_INVALID, nullptr, 0, QV_OS_WINDOWS), -1);
    EXPECT_EQ(mode_of(victim), 0600u);
    EXPECT_EQ(qv_apply_file_meta((dir + "/missing").c_str(), &sent, 0, nullptr, 0, QV_OS_POSIX), -1);
}

// A file whose metadata already matches is left alone: the predicate must
// say so exactly when the apply itself would change nothing.
TEST(FileMeta, MatchesOnlyWhatTheApplyWouldLeaveAsItIs) {
    std::string dir = qv_test_make_dir("meta-match");
    struct Case {
        const char* name;
        mode_t mode;              // the file's mode here
        struct timespec at, mt;   // its times here
        time_t sent_at, sent_mt;  // the sender's times (0: not given)
        int peer;
        int uid_shift;  // the sender's owner differs by this
        bool acls;
        bool link;
        bool matches;
    } cases[] = {
        {"same", 0640, {120, 0}, {60, 0}, 120, 60, QV_OS_POSIX, 0, false, false, true},
        {"mode differs", 0644, {120, 0}, {60, 0}, 120, 60, QV_OS_POSIX, 0, false, false, false},
        {"mtime within the second", 0640, {120, 0}, {60, 5}, 120, 60, QV_OS_POSIX, 0, false, false, false},
        {"atime differs", 0640, {121, 0}, {60, 0}, 120, 60, QV_OS_POSIX, 0, false, false, false},
        {"no atime sent", 0640, {999, 7}, {60, 0}, 0, 60, QV_OS_POSIX, 0, false, false, true},
        {"no times sent", 0640, {999, 7}, {77, 7}, 0, 0, QV_OS_POSIX, 0, false, false, true},
        {"owner differs", 0640, {120, 0}, {60, 0}, 120, 60, QV_OS_POSIX, 1, false, false, false},
        {"windows peer", 0700, {120, 0}, {60, 0}, 120, 60, QV_OS_WINDOWS, 1, false, false, true},
        {"windows peer, other mode", 0640, {120, 0}, {60, 0}, 120, 60, QV_OS_WINDOWS, 0, false, false, false},
        {"acl transfer on", 0640, {120, 0}, {60, 0}, 120, 60, QV_OS_POSIX, 0, true, false, false},
        {"link", 0640, {120, 0}, {60, 0}, 120, 60, QV_OS_POSIX, 0, false, true, false},
    };
    int n = 0;
    // A sent time of 0 means "leave it", so 999 s and 7 ns still match. A given time is in whole
    // seconds, so 60 s and 5 ns does not match 60. A Windows peer is measured against mode 0700
    // with the owner ignored. With ACL transfer on, or for a link, the answer is no even if all
    // else agrees.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = dir + "/f" + std::to_string(n++);
        ASSERT_TRUE(qv_test_write_file(f, "x"));
        ASSERT_EQ(chmod(f.c_str(), c.mode), 0);
        struct timespec ts[2] = {c.at, c.mt};
        // The order is access time, then modification time. This must follow the write, which
        // would otherwise set the modification time anew.
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
        std::string name = f;
        if (c.link) {
            name = f + ".link";
            ASSERT_EQ(symlink(f.c_str(), name.c_str()), 0);
        }
        struct stat sent = {};
        sent.st_mode = S_IFREG | 0640;
        sent.st_atime = c.sent_at;
        sent.st_mtime = c.sent_mt;
        sent.st_uid = geteuid() + c.uid_shift;
        sent.st_gid = getegid();
        struct stat before;
        // Uses lstat so that the predicate sees the link itself in the link case, not the matching
        // file behind it.
        ASSERT_EQ(lstat(name.c_str(), &before), 0);
        qv_set_do_acls(c.acls ? 1 : 0);
        EXPECT_EQ(qv_file_meta_matches(&before, &sent, c.peer), c.matches);
        // For a claimed match the apply is really run and the state compared down to the
        // nanoseconds, so a wrong "yes" that would skip needed work shows up as a change.
        if (c.matches) {
            ASSERT_EQ(qv_apply_file_meta(name.c_str(), &sent, QV_FILE_ATTR_INVALID, nullptr, 0, c.peer), 0);
            struct stat after;
            ASSERT_EQ(lstat(name.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
            EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
            EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
        // The ACL switch outlives the call, so it is turned off again before the next case.
        qv_set_do_acls(0);
    }
}

TEST(BackupOpens, ReadsWhatTheOwnerLockedAwayAndPutsItBack) {
    std::string f = qv_test_make_dir("backup") + "/f";
    ASSERT_TRUE(qv_test_write_file(f, "content"));
    ASSERT_EQ(chmod(f.c_str(), 0000), 0);
    // A non-null start value proves that the function itself clears the handle; a null one would
    // pass even if it were never touched.
    void* handle = reinterpret_cast<void*>(1);
    int fd = qv_open_read_backup(f.c_str(), &handle);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(handle, nullptr);
    // The eighth byte stays zero, so the 7 bytes read form a terminated string.
    char buf[8] = {0};
    EXPECT_EQ(read(fd, buf, 7), 7);
    EXPECT_STREQ(buf, "content");
    close(fd);
    EXPECT_EQ(mode_of(f), 0u);
    // Mode 0 has no write bit, and that is reported as the read-only attribute.
    EXPECT_EQ(qv_get_file_attributes(f.c_str()), QV_FILE_ATTR_READONLY);
}

}  // namespace
