// qvcryptor round trips a file and a tree, takes its key only from a key
// file its owner alone can read or from the environment, and fails loudly.
#include "tools/tools_env.h"

using namespace tools;

namespace {

class QvcryptorTest : public ::testing::Test {
  protected:
    Install in{"crypt"};
    std::string keyfile;

    void SetUp() override {
        keyfile = in.path("key");
        in.write("key", "correct horse battery\n", 0600);
        make_dirs(in.path("tree/sub"));
        in.write("plain.txt", std::string(100000, 'x') + "some text\n");
        in.write("tree/one.txt", "first\n");
        in.write("tree/sub/two.txt", std::string(70000, 'y'));
    }
    QvRunResult crypt(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
        return run(in, "qvcryptor", args, env);
    }
};

TEST_F(QvcryptorTest, RoundTripsAFile) {
    QvRunResult e =
        crypt({"-e", in.path("plain.txt"), "-o", in.path("plain.enc"), "-k", keyfile, "-t", in.path("plain.test")});
    EXPECT_EQ(e.status, 0) << e.out << e.err;
    EXPECT_TRUE(has(e.out, "Please remember your key")) << e.out;
    EXPECT_TRUE(has(e.out, "Took ")) << e.out;
    const std::string plain = qv_test_read_file(in.path("plain.txt"));
    EXPECT_EQ(qv_test_read_file(in.path("plain.test")), plain);
    EXPECT_EQ(qv_test_read_file(in.path("plain.enc")).find("some text"), std::string::npos);

    // The same key from the environment decrypts it; -i keeps it quiet.
    QvRunResult d = crypt({"-d", in.path("plain.enc"), "-o", in.path("plain.out"), "-i"},
                          {{"QV_CRYPT_KEY", "correct horse battery"}});
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(qv_test_read_file(in.path("plain.out")), plain);
}

TEST_F(QvcryptorTest, RoundTripsATree) {
    QvRunResult e = crypt({"-e", in.path("tree"), "-o", in.path("enc"), "-k", keyfile});
    EXPECT_EQ(e.status, 0) << e.out << e.err;
    QvRunResult d = crypt({"-d", in.path("enc"), "-o", in.path("dec"), "-k", keyfile});
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_TRUE(has(d.out, "Your files from " + in.path("enc") + " have been decrypted into " + in.path("dec")));
    // Each level maps its input paths beneath its output directory.
    const std::string back = in.path("dec") + in.path("enc") + in.path("tree");
    EXPECT_EQ(qv_test_read_file(back + "/one.txt"), "first\n");
    EXPECT_EQ(qv_test_read_file(back + "/sub/two.txt"), std::string(70000, 'y'));
}

TEST_F(QvcryptorTest, RefusesKeysOnTheCommandLineAndBadCalls) {
    in.write("open-key", "secret\n", 0644);
    make_dirs(in.path("adir"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        const char* says;  // on standard output or error
    } cases[] = {
        {"a key given as text",
         {"-e", in.path("plain.txt"), "-o", in.path("x1"), "-k", "correct horse battery"},
         {},
         "correct horse battery: No such file or directory"},
        {"a key file others can read",
         {"-e", in.path("plain.txt"), "-o", in.path("x2"), "-k", in.path("open-key")},
         {},
         "only its owner can read"},
        {"no key at all", {"-e", in.path("plain.txt"), "-o", in.path("x3")}, {}, "no key: give -k keyfile"},
        {"-t with a directory",
         {"-e", in.path("tree"), "-o", in.path("x4"), "-k", keyfile, "-t", in.path("t")},
         {},
         "-t checks a single file"},
        {"a failed test decryption",
         {"-e", in.path("plain.txt"), "-o", in.path("x5"), "-k", keyfile, "-t", in.path("adir")},
         {},
         "Error: decrypting"},
        {"a file into a directory",
         {"-e", in.path("plain.txt"), "-o", in.path("adir"), "-k", keyfile},
         {},
         "is a directory, it must be a file or"},
        {"a wrong key",
         {"-d", in.path("x6.enc"), "-o", in.path("x6"), "-k", in.path("other-key")},
         {},
         "One or more errors occurred during decryption"},
    };
    in.write("other-key", "another key\n", 0600);
    // The format holds no check of the key: a wrong one shows only in the
    // padding of a file's last block, which noise passes about once in 256
    // tries. A fixed vector makes the file the same every run, one whose
    // padding the wrong key breaks.
    ASSERT_EQ(
        crypt({"-e", in.path("plain.txt"), "-o", in.path("x6.enc"), "-k", keyfile, "-v", "a fixed vector"}).status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvRunResult r = crypt(c.args, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.out + r.err, c.says)) << r.out << r.err;
    }
}

}  // namespace
