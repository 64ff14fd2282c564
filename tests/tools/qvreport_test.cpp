// The support report of an installation full of secrets holds none of them
// and no digest of a file that holds one; it is written new, for its owner
// only, and runs qvverify from the bin directory.
#include <sys/stat.h>
#include <unistd.h>

#include "core/qv_digest.h"
#include "tools/tools_env.h"

using namespace tools;

namespace {

std::string md5_of(const std::string& path) {
    char* hex = qv_md5_file_hex(path.c_str());
    std::string s = hex ? hex : "";
    free(hex);
    return s;
}

TEST(Qvreport, HoldsNoSecretAndNoDigestOfASecretFile) {
    Install in("report");
    in.write("etc/qvpasswd", "*:pw-in-passwd-file\n", 0600);
    in.write("etc/qvkeys", "L1:a:b:key-in-keys-file\n", 0600);
    in.write("etc/qvdist.cfg",
             "<config><link name='L1' key='link-key-text' iv=\"link-iv-text\">\n"
             "<sender hname='localhost' fkey='file-key-text' fiv='file-iv-text'/>\n"
             "<receiver hname='127.0.0.1' storepath='/tmp/s' password='receiver-password'/></link></config>\n");
    in.write("etc/qvscheduler.cfg", "0 * * * * qvq -l L1 -w scheduled-password -n /data\n");
    in.write("etc/includes", ".*\\.txt\n");
    in.write("logs/qvdist.log", "an ordinary log line\n");
    make_dirs(in.path("data"));
    in.write("data/elsewhere-pw", "pw-in-secret-file\n", 0600);
    make_dirs(in.path("bin"));
    ASSERT_EQ(symlink((std::string(QV_TEST_BIN_DIR) + "/qvverify").c_str(), in.path("bin/qvverify").c_str()), 0);
    // A qvverify on PATH must not be the one that runs.
    make_dirs(in.path("decoy"));
    in.write("decoy/qvverify", "#!/bin/sh\necho DECOY-RAN\n", 0755);
    // A link planted where the report goes is replaced, never written through.
    in.write("planted", "untouched\n");
    ASSERT_EQ(symlink(in.path("planted").c_str(), in.path("tmp/qvreport.log").c_str()), 0);

    std::map<std::string, std::string> env = {{"QV_BIN_DIR", in.path("bin")},
                                              {"QV_SECRET", in.path("data/elsewhere-pw")},
                                              {"MY_API_TOKEN", "env-token-value"},
                                              {"DB_URL", "postgres://user:url-password@db/x"},
                                              {"PATH", in.path("decoy") + ":/usr/bin:/bin"}};
    QvRunResult r = qv_test_run({bin("qvreport")}, [&] {
        auto all = in.env();
        for (const auto& kv : env) all[kv.first] = kv.second;
        return all;
    }());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(qv_test_read_file(in.path("planted")), "untouched\n");
    const std::string path = in.path("tmp/qvreport.log");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string report = qv_test_read_file(path);

    for (const char* secret :
         {"pw-in-passwd-file", "key-in-keys-file", "link-key-text", "link-iv-text", "file-key-text", "file-iv-text",
          "receiver-password", "scheduled-password", "pw-in-secret-file", "env-token-value", "url-password"})
        EXPECT_FALSE(has(report, secret)) << secret;
    for (const char* file :
         {"etc/qvpasswd", "etc/qvkeys", "etc/qvdist.cfg", "etc/qvscheduler.cfg", "data/elsewhere-pw"}) {
        SCOPED_TRACE(file);
        EXPECT_FALSE(has(report, md5_of(in.path(file))));
        EXPECT_TRUE(has(report, "|WITHHELD|" + in.path(file) + "\t|"));
    }
    // What is not secret is all there.
    EXPECT_TRUE(has(report, "|" + md5_of(in.path("logs/qvdist.log")) + "|" + in.path("logs/qvdist.log")));
    EXPECT_TRUE(has(report, "an ordinary log line\n"));
    EXPECT_TRUE(has(report, ".*\\.txt\n"));
    EXPECT_TRUE(has(report, "storepath='/tmp/s' password='********'"));
    EXPECT_TRUE(has(report, "qvq -l L1 -w ******** -n /data\n"));
    EXPECT_TRUE(has(report, "MY_API_TOKEN=********\n"));
    EXPECT_TRUE(has(report, "CONTENT OF FILE " + in.path("etc/qvpasswd")));
    EXPECT_TRUE(has(report, "Verifying configuration " + in.path("etc/qvdist.cfg")));
    EXPECT_FALSE(has(report, "DECOY-RAN"));
    // Nothing of the run is left in the tmp directory but the report.
    EXPECT_EQ(e2e::tree(in.path("tmp")), std::vector<std::string>{"qvreport.log"});
}

TEST(Qvreport, NeedsABaseDirectory) {
    QvRunResult r = qv_test_run({bin("qvreport")}, {{"QV_BASE_DIR", ""}, {"QV_REGISTRY_FILE", "/nonexistent"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "QV_BASE_DIR not set\n")) << r.err;
}

}  // namespace
