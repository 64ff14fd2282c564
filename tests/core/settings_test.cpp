// Settings accessor, registry file, process identity and directory layout.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/qv_registry.h"
#include "core/platform/qv_startup.h"
#include "core/qv_dirconfig.h"
#include "core/qv_util.h"
#include "support/qv_test_env.h"

namespace {

const char* const k_key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\BRINDLECOT\\qvcdist]\n";
const char* const k_wow_key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\BRINDLECOT\\qvcdist]\n";

// Points QV_REGISTRY_FILE at a file holding `text` for the life of the object.
class ScopedRegistry {
  public:
    explicit ScopedRegistry(const std::string& text)
        : path_(qv_test_base_dir() + "/reg-" + std::to_string(counter_++) + ".reg"),
          env_("QV_REGISTRY_FILE", path_.c_str()) {
        qv_test_write_file(path_, text);
        qv_test_restart();
    }
    ~ScopedRegistry() {
        unlink(path_.c_str());
        qv_test_restart();
    }

  private:
    static int counter_;
    std::string path_;
    QvScopedEnv env_;
};
int ScopedRegistry::counter_;

struct SettingCase {
    const char* name;
    const char* env;       // nullptr: unset
    const char* registry;  // body of the main key, nullptr: no registry value
    int dflt;
    int expected;
};

TEST(SettingInt, EnvironmentThenRegistryThenDefault) {
    const SettingCase cases[] = {
        {"yes", "yes", "\"distport\"=dword:00000005\n", 7, 1},
        {"Yes", "Yes", nullptr, 7, 1},
        {"No", "No", "\"distport\"=dword:00000005\n", 7, 0},
        {"other letter", "maybe", "\"distport\"=dword:00000005\n", 7, 7},
        {"zero", "0", "\"distport\"=dword:00000005\n", 7, 7},
        {"negative", "-7", nullptr, 7, 7},
        {"empty", "", "\"distport\"=dword:00000005\n", 7, 7},
        {"hash", "#", nullptr, 7, 7},
        {"blank then digits", " 12abc", "\"distport\"=dword:00000005\n", 7, 12},
        {"plain number", "8888", nullptr, 7, 8888},
        {"registry dword", nullptr, "\"distport\"=dword:000022b8\n", 7, 8888},
        {"registry zero kept", nullptr, "\"distport\"=dword:00000000\n", 7, 0},
        {"registry negative kept", nullptr, "\"distport\"=dword:ffffffff\n", 7, -1},
        {"registry 4-byte string", nullptr, "\"distport\"=\"abc\"\n", 7, 0x00636261},
        {"registry long string", nullptr, "\"distport\"=\"abcdef\"\n", 7, 7},
        {"registry 4 hex bytes", nullptr, "\"distport\"=hex:01,02,00,00\n", 7, 0x0201},
        {"registry 2 hex bytes", nullptr, "\"distport\"=hex:01,02\n", 7, 7},
        {"registry missing", nullptr, "\"other\"=dword:00000001\n", 7, 7},
        {"name compares without case", nullptr, "\"DistPort\"=dword:00000003\n", 7, 3},
    };
    for (const auto& c : cases) {
        ScopedRegistry reg(std::string(k_key) + (c.registry ? c.registry : ""));
        QvScopedEnv env("QV_DIST_PORT", c.env);
        EXPECT_EQ(qv_setting_int("QV_DIST_PORT", "distport", c.dflt), c.expected) << c.name;
    }
}

TEST(SettingInt, Wow6432NodeTwinIsTriedSecond) {
    ScopedRegistry reg(std::string(k_key) + "\"other\"=dword:1\n" + k_wow_key + "\"distport\"=dword:00000009\n");
    EXPECT_EQ(qv_setting_int(nullptr, "distport", 1), 9);
}

TEST(SettingInt, MissingRegistryFileGivesDefault) {
    QvScopedEnv env("QV_REGISTRY_FILE", (qv_test_base_dir() + "/no-such.reg").c_str());
    qv_test_restart();
    EXPECT_EQ(qv_setting_int("QV_NOT_SET_ANYWHERE", "notset", 42), 42);
}

TEST(Registry, BadLinesAreReportedOnceAndSkipped) {
    ScopedRegistry reg(std::string("; comment\n") + k_key +
                       "\"good\"=dword:00000002\n"
                       "\"broken\"=dword:xyz\n"
                       "no quotes here\n"
                       "\"after\"=hex:0a,0b,0c,\\\n  0d\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qv_setting_int(nullptr, "good", 0), 2);
    EXPECT_EQ(qv_setting_int(nullptr, "broken", 5), 5);
    EXPECT_EQ(qv_setting_int(nullptr, "after", 5), 0x0d0c0b0a);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("line 4"), std::string::npos) << err;
    EXPECT_NE(err.find("2 bad lines"), std::string::npos) << err;
}

TEST(Registry, ReadRegistryRefusesValuesLargerThanTheBuffer) {
    ScopedRegistry reg(std::string(k_key) + "\"name\"=\"abcdefgh\"\n");
    unsigned char buf[16];
    int n = 4;
    EXPECT_EQ(qv_read_registry(QV_REG_KEY, "name", buf, &n), -1);
    n = sizeof buf;
    ASSERT_EQ(qv_read_registry(QV_REG_KEY, "name", buf, &n), 0);
    EXPECT_EQ(n, 9);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "abcdefgh");
}

TEST(OnceReadSettings, SegmentSizeAndCopyThresholds) {
    {
        QvScopedEnv seg("QV_SEG_SIZE", "0");
        qv_test_restart();
        EXPECT_EQ(qv_seg_size(), 4096u);
    }
    {
        QvScopedEnv seg("QV_SEG_SIZE", "8192");
        qv_test_restart();
        EXPECT_EQ(qv_seg_size(), 8192u);
    }
    {
        QvScopedEnv max("QV_MAX_COPY_SIZE", nullptr);
        qv_test_restart();
        EXPECT_EQ(qv_max_copy_size(), -1);
    }
    {
        QvScopedEnv max("QV_MAX_COPY_SIZE", "5000000000");
        QvScopedEnv min("QV_MIN_COPY_SIZE", " -3");
        qv_test_restart();
        EXPECT_EQ(qv_max_copy_size(), 5000000000LL);
        EXPECT_EQ(qv_min_copy_size(), -3);
    }
    {
        QvScopedEnv back("QV_BACKWARD", "");
        qv_test_restart();
        EXPECT_EQ(qv_update_strategy(), 2000);
    }
    qv_test_restart();
    EXPECT_EQ(qv_update_strategy(), 1000);
}

TEST(OnceReadSettings, AssertMaxvStopsAtTheLimit) {
    {
        QvScopedEnv lim("QV_ASSERT_MAXV", "11");
        qv_test_restart();
        EXPECT_EQ(qv_assert_maxv(10), 11);
    }
    {
        QvScopedEnv lim("QV_ASSERT_MAXV", "10");
        qv_test_restart();
        EXPECT_DEATH(qv_assert_maxv(10), "Expecting less than 10 but got 10 instead");
    }
    qv_test_restart();
    EXPECT_EQ(qv_assert_maxv(1000000), 0);
}

TEST(Identity, BaseDirectoryFromRegistryWhenEnvironmentIsEmpty) {
    std::string saved = qv_get_base_dir();
    {
        ScopedRegistry reg(std::string(k_key) + "\"qvbasedir\"=\"/opt/qvreg\"\n");
        QvScopedEnv env("QV_BASE_DIR", "");
        qv_set_base_dir(nullptr);
        EXPECT_STREQ(qv_get_base_dir(), "/opt/qvreg");
    }
    {
        // Only the first key holds qvbasedir.
        ScopedRegistry reg(std::string(k_wow_key) + "\"qvbasedir\"=\"/opt/wow\"\n");
        QvScopedEnv env("QV_BASE_DIR", nullptr);
        qv_set_base_dir(nullptr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(qv_get_base_dir(), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "QV_BASE_DIR not set!\n");
    }
    qv_set_base_dir(saved.c_str());
}

TEST(Identity, NoBaseDirectoryEndsTheProgramWithStatus5) {
    QvRunResult r = qv_test_run({qv_test_prog("logprobe"), "name:qvx"},
                                {{"QV_BASE_DIR", ""}, {"QV_REGISTRY_FILE", "/nonexistent/registry.reg"}});
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("FATAL ERROR: You must setup base dir"), std::string::npos) << r.err;
}

TEST(Identity, PidFileHoldsTheProcessId) {
    std::string base = qv_test_make_dir("pid");
    ASSERT_EQ(mkdir((base + "/logs").c_str(), 0700), 0);
    QvRunResult r = qv_test_run({qv_test_prog("logprobe"), "name:qvx", "pidfile:qvx"}, {{"QV_BASE_DIR", base}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pidfile " + base + "/logs/qvx.pid\n");
    std::string pid = qv_test_read_file(base + "/logs/qvx.pid");
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;
}

struct LayoutCase {
    const char* name;
    const char* base;
    std::vector<std::pair<const char*, const char*>> env;
    // Expected: data, tmp, etc, bin, logs, meta, rtjournal, postpre, networks
    std::vector<const char*> expected;
};

TEST(Layout, DirectoriesFollowTheBaseAndTheOverrides) {
    const LayoutCase cases[] = {
        {"base only",
         "/inst",
         {},
         {"/inst/data", "/inst/tmp", "/inst/etc", "/inst/bin", "/inst/logs", "/inst/meta", "/inst/rtjournal",
          "/inst/postpre", "/inst/networks"}},
        {"var dir moves all but bin",
         "/inst",
         {{"QV_VAR_DIR", "/var/qv"}},
         {"/var/qv/data", "/var/qv/tmp", "/var/qv/etc", "/inst/bin", "/var/qv/logs", "/var/qv/meta",
          "/var/qv/rtjournal", "/var/qv/postpre", "/var/qv/networks"}},
        {"quotes are removed",
         "\"/inst\"",
         {},
         {"/inst/data", "/inst/tmp", "/inst/etc", "/inst/bin", "/inst/logs", "/inst/meta", "/inst/rtjournal",
          "/inst/postpre", "/inst/networks"}},
        {"log dir alone",
         "/inst",
         {{"QV_LOG_DIR", "/l"}},
         {"/inst/data", "/inst/tmp", "/inst/etc", "/inst/bin", "/l", "/inst/meta", "/inst/rtjournal", "/inst/postpre",
          "/inst/networks"}},
        {"data dir does not move tmp",
         "/inst",
         {{"QV_DATA_DIR", "/d"}, {"QV_BIN_DIR", "/b"}},
         {"/d", "/inst/tmp", "/inst/etc", "/b", "/inst/logs", "/inst/meta", "/inst/rtjournal", "/inst/postpre",
          "/inst/networks"}},
        {"every override",
         "/inst",
         {{"QV_TMP_DIR", "/t"},
          {"QV_ETC_DIR", "/e"},
          {"QV_META_DIR", "/m"},
          {"QV_RT_JOURNAL_DIR", "/r"},
          {"QV_POST_DIR", "/p"}},
         {"/inst/data", "/t", "/e", "/inst/bin", "/inst/logs", "/m", "/r", "/p", "/inst/networks"}},
    };
    std::string saved = qv_get_base_dir();
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<QvScopedEnv>> envs;
        for (const auto& kv : c.env) envs.emplace_back(new QvScopedEnv(kv.first, kv.second));
        qv_set_base_dir(c.base);
        qv_dirconfig d = {};
        ASSERT_EQ(qv_dirconfig_load(&d), 0);
        const char* got[] = {d.datadir, d.tmpdir,       d.etcdir,  d.bindir,     d.logdir,
                             d.metadir, d.rtjournaldir, d.postdir, d.networksdir};
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_STREQ(got[i], c.expected[i]) << c.name << " #" << i;
        EXPECT_STREQ(d.basedir, "/inst") << c.name;
        qv_dirconfig_free(&d);
        EXPECT_EQ(d.datadir, nullptr);
    }
    qv_set_base_dir(saved.c_str());
}

// Threads that ask for the process layout first, at the same moment, all get
// the one layout, and none is built twice (the sanitizer would see the leak).
TEST(Layout, FirstUseFromManyThreadsBuildsOneLayout) {
    for (int round = 0; round < 20; ++round) {
        qv_test_restart();
        std::vector<const qv_dirconfig*> got(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&got, i] { got[i] = qv_dirconfig_get(); });
        for (auto& t : threads) t.join();
        for (const qv_dirconfig* d : got) {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d, got[0]) << "round " << round;
        }
    }
}

}  // namespace

namespace {

// A program started with its standard descriptors closed must not hand
// them out to the first files it opens.
TEST(Startup, ClosedStandardDescriptorsAreFilledWithDevNull) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(0);
        close(1);
        close(2);
        qv_process_startup();
        int fd = open("/dev/null", O_RDONLY);
        _exit(fd > 2 && signal(SIGPIPE, SIG_DFL) == SIG_IGN ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
