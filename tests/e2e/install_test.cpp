// cmake --install puts everything an installation needs under the prefix:
// the programs, the systemd units for the programs as installed (which
// systemd-analyze accepts where it can run), the manual pages and the
// commented sample configuration, which the installed qvverify accepts.
#include <sys/stat.h>

#include "tests/e2e/e2e_env.h"

using namespace e2e;

namespace {

// Installs the build tree once under a test directory and then judges only what landed there. The
// installation itself is asserted, since everything later reads from the prefix, while the
// remaining checks use expectations so that one run reports every gap. The installed files are
// also put to use: the unit files go to systemd-analyze and the sample configuration to the
// installed qvverify. The manual pages come last because their absence from the build ends the
// test early.
bool executable(const std::string& path) {
    struct stat st;
    // stat must succeed before st is read. Any one execute bit of owner, group or others is
    // enough: mode 0755 passes, 0644 does not.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

TEST(Install, ProgramsUnitsPagesAndSamplesUnderThePrefix) {
    const std::string prefix = qv_test_make_dir("prefix");
    QvRunResult r = qv_test_run({QV_TEST_CMAKE, "--install", QV_TEST_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    for (const char* program : {"qv_receiver", "qvrcvrsvc", "qv_sender", "qvfsmonitor", "qvfsmonitorsvc", "qvdist",
                                "qvdistsvc", "qvscheduler", "qvschedsvc", "qvq", "qvstat", "qvjob", "qvpause",
                                "qvresume", "qvexit", "qvverify", "qvsnap", "qvrmsnap"})
        EXPECT_TRUE(executable(prefix + "/bin/" + program)) << program;

    // An empty string means that no unit is verified; the text checks on the units run either way.
    std::string analyze = executable("/usr/bin/systemd-analyze") ? "/usr/bin/systemd-analyze" : "";
    struct {
        const char* service;
        const char* program;
    } units[] = {{"qv_receiver", "qvrcvrsvc"},
                 {"qvdist", "qvdistsvc"},
                 {"qvfsmonitor", "qvfsmonitorsvc"},
                 {"qvsched", "qvschedsvc"}};
    for (const auto& u : units) {
        SCOPED_TRACE(u.service);
        const std::string file = prefix + "/lib/systemd/system/" + u.service + ".service";
        const std::string unit = qv_test_read_file(file);
        // The search adds a newline on both sides, so only a whole line matches: ExecStart with an
        // extra argument would fail. The braced list needs one element type, hence the explicit
        // std::string on the last entry.
        for (const std::string& line :
             {"ExecStart=\"" + prefix + "/bin/" + u.program + "\"", "Environment=\"QV_BIN_DIR=" + prefix + "/bin\"",
              std::string("Environment=\"QV_BASE_DIR=/var/lib/qvcdist\"")})
            EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
        if (analyze.empty()) continue;
        QvRunResult v = qv_test_run({analyze, "verify", "--man=no", file});
        // A failure that never names the unit file is put down to the tool, not the unit, and ends
        // verification for the remaining units too. A failure that names it falls through to the
        // expectations.
        if (v.status != 0 && v.err.find(file) == std::string::npos) {
            analyze.clear();  // systemd-analyze cannot run here
            continue;
        }
        EXPECT_EQ(v.status, 0) << v.err;
        // A warning about this file fails the test even when the exit status is 0.
        EXPECT_EQ(v.err.find(file), std::string::npos) << v.err;
    }

    const std::string examples = prefix + "/share/doc/qvcdist/examples/";
    for (const char* sample : {"qvdist.cfg", "qvpasswd", "qvfsmonitor.cfg", "qvscheduler.cfg"})
        EXPECT_EQ(qv_test_read_file(examples + sample),
                  qv_test_read_file(std::string(QV_TEST_SRC_DIR) + "/../samples/" + sample))
            << sample;
    QvRunResult verify =
        qv_test_run({prefix + "/bin/qvverify", examples + "qvdist.cfg"},
                    {{"QV_BASE_DIR", qv_test_make_dir("verifybase")}, {"HOSTNAME", "alpha.example.com"}});
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_NE(verify.out.find("This host is a sender for this link"), std::string::npos) << verify.out;

    // The pages are made with scdoc; without it the build says so and makes none.
    if (!exists(std::string(QV_TEST_BUILD_DIR) + "/man/qvq.1")) {
        // GTEST_SKIP returns from the test, so checks added below it do not run without scdoc.
        GTEST_SKIP() << "no manual pages were built (scdoc missing): their installation is not checked";
    }
    for (const char* page :
         {"man1/qvq.1", "man1/qvresume.1", "man5/qvdist.cfg.5", "man5/qvpasswd.5", "man8/qvdist.8", "man8/qvrcvrsvc.8"})
        EXPECT_TRUE(exists(prefix + "/share/man/" + page)) << page;
    // A .so request makes man show the named page, so this page is just that one line.
    EXPECT_EQ(qv_test_read_file(prefix + "/share/man/man8/qvrcvrsvc.8"), ".so man8/qv_receiver.8\n");
}

}  // namespace
