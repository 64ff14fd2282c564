// Files replicate from host to host through the real programs: a tree, a
// delta, an unchanged file, deletes and renames, a sender killed in the
// middle of a file, two senders at once, a configuration pushed before the
// files, the sender's pre and post commands, and a kept sender that sends
// batch after batch over one connection.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "core/platform/qv_spawn.h"
#include "core/qv_digest.h"
#include "tests/e2e/e2e_env.h"

using namespace e2e;

namespace {

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 4) {
        uint32_t v = gen();
        for (size_t k = 0; k < 4 && i + k < n; ++k) s[i + k] = (char)(v >> (8 * k));
    }
    return s;
}

struct stat stat_of(const std::string& path) {
    struct stat st;
    memset(&st, 0, sizeof st);
    stat(path.c_str(), &st);
    return st;
}

class ReplicationTest : public ::testing::Test {
  protected:
    Site rsite{"receiver"};
    Site ssite{"sender"};
    std::string store, src, list, status;

    void SetUp() override {
        store = rsite.base + "/store";
        src = ssite.base + "/src";
        list = ssite.base + "/batch.list";
        status = ssite.base + "/batch.status";
        make_dirs(store);
        make_dirs(src);
        configure();
    }
    // The link maps the sender's source directory onto the store.
    void configure(const std::string& receiver_attrs = "", const std::string& sender_attrs = "") {
        std::string attrs = "strip='" + src + "' " + receiver_attrs;
        rsite.configure(link_xml("L1", store, attrs, kLinkPassword, sender_attrs));
        ssite.configure(link_xml("L1", store, attrs, kLinkPassword, sender_attrs));
    }
    // Sends the list lines (names relative to the source directory unless
    // they hold a '|' field already) and returns the status file's lines.
    std::vector<std::string> send_list(int port, const std::vector<std::string>& lines, int want_exit = 0,
                                       const std::vector<std::string>& extra = {}) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        qv_test_write_file(list, text);
        std::vector<std::string> args = {"-i", list, "-s", status};
        args.insert(args.end(), extra.begin(), extra.end());
        QvRunResult run = send(ssite, port, "L1", args);
        EXPECT_EQ(run.status, want_exit) << ssite.log("qv_sender_L1_127.0.0.1.log") << run.out << run.err;
        return lines_of(qv_test_read_file(status));
    }
    std::string at_src(const std::string& rel) const { return src + "/" + rel; }
    std::string at_store(const std::string& rel) const { return store + "/" + rel; }
};

TEST_F(ReplicationTest, TreeWithNestedDirectoriesEmptyFilesAndBlanks) {
    make_dirs(at_src("a dir/nested deeper/leaf"));
    make_dirs(at_src("empty dir"));
    qv_test_write_file(at_src("top.txt"), "top\n");
    qv_test_write_file(at_src("a dir/file with blanks.bin"), random_bytes(100000, 1));
    qv_test_write_file(at_src("a dir/nested deeper/empty"), "");
    qv_test_write_file(at_src("a dir/nested deeper/leaf/x"), random_bytes(5000, 2));
    chmod(at_src("top.txt").c_str(), 0640);
    struct Case {
        const char* name;
        std::vector<std::string> extra;
    } cases[] = {
        {"read directly", {}},
        {"read through a snapshot", {"-y", "-w", src}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r(rsite);
        ASSERT_TRUE(r.start());
        std::vector<std::string> args = {"-n", src, "-s", status};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        QvRunResult run = send(ssite, r.port(), "L1", args);
        EXPECT_EQ(run.status, 0) << ssite.log("qv_sender_L1_127.0.0.1.log");
        EXPECT_EQ(tree(store), tree(src));
        for (const std::string& rel : tree(src)) {
            if (rel.back() == '/') continue;
            EXPECT_EQ(qv_test_read_file(at_store(rel)), qv_test_read_file(at_src(rel))) << rel;
        }
        EXPECT_EQ(stat_of(at_store("top.txt")).st_mode & 07777, 0640u);
        EXPECT_EQ(stat_of(at_store("a dir/file with blanks.bin")).st_mtime,
                  stat_of(at_src("a dir/file with blanks.bin")).st_mtime);
        for (const std::string& line : lines_of(qv_test_read_file(status))) EXPECT_EQ(field(line, 2), "0") << line;
    }
}

// The digests a host keeps (data/qvdigests.db beneath `base`): path ->
// MD5 and inode.
std::map<std::string, std::pair<std::string, int64_t>> kept_digests(const std::string& base) {
    std::map<std::string, std::pair<std::string, int64_t>> kept;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open((base + "/data/qvdigests.db").c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT path, md5, ino FROM digests", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW)
            kept[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = {
                std::string(static_cast<const char*>(sqlite3_column_blob(st, 1)), sqlite3_column_bytes(st, 1)),
                sqlite3_column_int64(st, 2)};
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return kept;
}

std::string md5_of(const std::string& text) {
    unsigned char md5[16];
    qv_md5_buf(text.data(), text.size(), md5);
    return std::string(reinterpret_cast<char*>(md5), sizeof md5);
}

TEST_F(ReplicationTest, ChangedLargeFileSendsOnlyTheChange) {
    const size_t size = 40u << 20;  // three delta windows
    std::string data = random_bytes(size, 3);
    qv_test_write_file(at_src("big"), data);
    Receiver r(rsite);
    ASSERT_TRUE(r.start());
    std::vector<std::string> first = send_list(r.port(), {at_src("big")});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(field(first[0], 4), std::to_string(size));

    // 3000 bytes change inside the second window.
    for (size_t i = 0; i < 3000; ++i) data[(20u << 20) + i] ^= 0x5a;
    qv_test_write_file(at_src("big"), data);
    // An old time, so that the replica's digest is kept.
    const struct timespec old[2] = {{978307200, 0}, {978307200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, at_src("big").c_str(), old, 0), 0);
    std::vector<std::string> second = send_list(r.port(), {at_src("big")});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(field(second[0], 2), "0");
    long long sent = std::stoll(field(second[0], 4));
    EXPECT_GT(sent, 0);
    EXPECT_LE(sent, 64 * 1024) << "a delta sends the changed segments, not the file";
    EXPECT_TRUE(qv_test_read_file(at_store("big")) == data);
    // The receiver keeps the digest the rebuilt file was checked against:
    // the file's own.
    auto kept = kept_digests(rsite.base);
    ASSERT_EQ(kept.count(at_store("big")), 1u);
    EXPECT_TRUE(kept[at_store("big")].first == md5_of(data));
    EXPECT_EQ(kept[at_store("big")].second, (int64_t)stat_of(at_store("big")).st_ino);
}

TEST_F(ReplicationTest, UnchangedFileIsLeftAlone) {
    qv_test_write_file(at_src("same"), random_bytes(300000, 4));
    Receiver r(rsite);
    ASSERT_TRUE(r.start());
    send_list(r.port(), {at_src("same")});
    struct stat before = stat_of(at_store("same"));
    std::vector<std::string> again = send_list(r.port(), {at_src("same")});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(field(again[0], 2), "0");
    EXPECT_EQ(field(again[0], 4), "0");
    struct stat after = stat_of(at_store("same"));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(qv_test_read_file(at_store("same")), qv_test_read_file(at_src("same")));
}

// Both hosts keep the digests of the files they read or wrote, and a file
// unchanged since is not read again; a change that keeps a file's size and
// modification time must still be seen, on either side, as must a damaged
// cache file.
TEST_F(ReplicationTest, KeptDigestsNeverHideAChange) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;  // of the file of that name
        std::string want;                                // in the store afterwards
    };
    const struct timespec old[2] = {{978307200, 0}, {978307200, 0}};
    auto write_old = [&](const std::string& path, const std::string& text) {
        ASSERT_TRUE(qv_test_write_file(path, text));
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    };
    const Case cases[] = {
        {"left alone", [](const std::string&) {}, "content 0"},
        {"rewritten in place, same size and time", [&](const std::string& n) { write_old(at_src(n), "CONTENT 1"); },
         "CONTENT 1"},
        {"replaced by a rename, same size and time",
         [&](const std::string& n) {
             write_old(at_src(n + ".new"), "CONTENT 2");
             ASSERT_EQ(rename(at_src(n + ".new").c_str(), at_src(n).c_str()), 0);
         },
         "CONTENT 2"},
        {"its replica rewritten, same size and time",
         [&](const std::string& n) { write_old(at_store(n), "damaged 3"); }, "content 3"},
        {"its replica replaced by a rename, same size and time",
         [&](const std::string& n) {
             write_old(at_store(n + ".x"), "damaged 4");
             ASSERT_EQ(rename(at_store(n + ".x").c_str(), at_store(n).c_str()), 0);
         },
         "content 4"},
    };
    std::vector<std::string> names;
    for (size_t i = 0; i < std::size(cases); i++) {
        names.push_back("f" + std::to_string(i));
        write_old(at_src(names.back()), "content " + std::to_string(i));
    }
    Receiver r(rsite);
    ASSERT_TRUE(r.start());
    std::vector<std::string> all;
    for (const std::string& n : names) all.push_back(at_src(n));
    // The copy leaves the digest of every file on both sides (the
    // receiver's from the data as they arrived), each the file's own.
    send_list(r.port(), all);
    for (const Site* site : {&ssite, &rsite}) {
        const auto kept = kept_digests(site->base);
        for (const auto& [path, entry] : kept) EXPECT_TRUE(entry.first == md5_of(qv_test_read_file(path))) << path;
        EXPECT_EQ(kept.size(), names.size()) << site->base;
    }
    send_list(r.port(), all);
    for (size_t i = 0; i < std::size(cases); i++) cases[i].change(names[i]);
    for (const std::string& line : send_list(r.port(), all)) EXPECT_EQ(field(line, 2), "0") << line;
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(qv_test_read_file(at_store(names[i])), cases[i].want) << cases[i].name;

    // A damaged cache file on either side is started afresh.
    for (const Site* site : {&ssite, &rsite}) qv_test_write_file(site->base + "/data/qvdigests.db", "not a database");
    write_old(at_src(names[0]), "CONTENT 0");
    send_list(r.port(), all);
    EXPECT_EQ(qv_test_read_file(at_store(names[0])), "CONTENT 0");
}

TEST_F(ReplicationTest, DeletesAndRenames) {
    struct Case {
        const char* name;
        const char* attrs;
        bool deleted;
    } cases[] = {
        {"deletes allowed", "delete='1'", true},
        {"deletes not allowed", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.attrs);
        qv_test_write_file(at_src("gone"), "old\n");
        qv_test_write_file(at_src("before"), "renamed content\n");
        make_dirs(at_src("old tree/sub"));
        qv_test_write_file(at_src("old tree/sub/f"), "f\n");
        Receiver r(rsite);
        ASSERT_TRUE(r.start());
        send_list(r.port(), {at_src("gone"), at_src("before"), at_src("old tree"), at_src("old tree/sub"),
                             at_src("old tree/sub/f")});
        ASSERT_TRUE(exists(at_store("gone")));

        unlink(at_src("gone").c_str());
        system(("rm -rf '" + at_src("old tree") + "'").c_str());
        rename(at_src("before").c_str(), at_src("after").c_str());
        std::vector<std::string> st = send_list(r.port(), {"2048|" + at_src("gone"), "2048|" + at_src("old tree"),
                                                           "5120|" + at_src("after") + "|" + at_src("before")});
        ASSERT_EQ(st.size(), 3u);
        // A delete not carried out is not told as done.
        for (const auto& line : st)
            EXPECT_EQ(field(line, 2), c.deleted || field(line, 0) == "2" ? "0" : "8193") << line;
        EXPECT_EQ(exists(at_store("gone")), !c.deleted);
        EXPECT_EQ(exists(at_store("old tree")), !c.deleted);
        EXPECT_FALSE(exists(at_store("before")));
        EXPECT_EQ(qv_test_read_file(at_store("after")), "renamed content\n");
        system(("rm -rf '" + store + "'/* '" + src + "'/*").c_str());
    }
}

TEST_F(ReplicationTest, KilledSenderLeavesTheOldCopyAndNoTemporaryFile) {
    const size_t size = 24u << 20;
    struct Case {
        const char* name;
        const char* attrs;
    } cases[] = {
        {"whole copy", "alwayscopy='1' maxbw='4000000'"},
        {"delta", "maxbw='4000000'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.attrs);
        const std::string v1 = random_bytes(size, 5), v2 = random_bytes(size, 6);
        qv_test_write_file(at_src("big"), v1);
        Receiver r(rsite);
        ASSERT_TRUE(r.start());
        send_list(r.port(), {at_src("big")});
        ASSERT_TRUE(qv_test_read_file(at_store("big")) == v1);

        qv_test_write_file(at_src("big"), v2);
        qv_test_write_file(list, at_src("big") + "\n");
        pid_t sender = qv_test_spawn(
            {bin("qv_sender"), "-t", "-l", "L1", "-r", "127.0.0.1", "-p", std::to_string(r.port()), "-i", list},
            ssite.env(), ssite.base + "/sender.out", ssite.base + "/sender.err");
        ASSERT_GT(sender, 0);
        // Killed once the receiver (or its child) is writing the new
        // content beside the old copy.
        char* real = realpath(store.c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        const std::string beside = std::string(real) + "/";
        free(real);
        EXPECT_TRUE(eventually([&] {
            std::vector<pid_t> procs = qv_test_children(r.pid());
            procs.push_back(r.pid());
            for (pid_t p : procs)
                for (const std::string& path : qv_test_open_paths(p))
                    if (path.rfind(beside, 0) == 0 && path != beside + "big") return true;
            return false;
        }));
        kill(sender, SIGKILL);
        EXPECT_EQ(wait_exit(sender, 30), 128 + SIGKILL);
        EXPECT_TRUE(eventually([&] { return tree(store).size() == 1; })) << ::testing::PrintToString(tree(store));
        EXPECT_TRUE(qv_test_read_file(at_store("big")) == v1);
    }
}

TEST_F(ReplicationTest, TwoSendersAtOnceInForkMode) {
    configure("maxbw='8000000'");
    make_dirs(at_src("one"));
    make_dirs(at_src("two"));
    qv_test_write_file(at_src("one/a"), random_bytes(6u << 20, 7));
    qv_test_write_file(at_src("two/b"), random_bytes(6u << 20, 8));
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"no limit", {"-f", "1"}},
        // The second connection waits for the first child to finish.
        {"one child at a time", {"-f", "1", "-m", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receiver r(rsite);
        ASSERT_TRUE(r.start(c.args));
        pid_t pids[2];
        const char* dirs[2] = {"one", "two"};
        for (int i = 0; i < 2; ++i) {
            std::string out = ssite.base + "/sender" + std::to_string(i);
            pids[i] = qv_test_spawn({bin("qv_sender"), "-t", "-l", "L1", "-r", "127.0.0.1", "-p",
                                     std::to_string(r.port()), "-n", at_src(dirs[i])},
                                    ssite.env(), out + ".out", out + ".err");
            ASSERT_GT(pids[i], 0);
        }
        for (pid_t p : pids) EXPECT_EQ(wait_exit(p, 120), 0);
        EXPECT_TRUE(qv_test_read_file(at_store("one/a")) == qv_test_read_file(at_src("one/a")));
        EXPECT_TRUE(qv_test_read_file(at_store("two/b")) == qv_test_read_file(at_src("two/b")));
        system(("rm -rf '" + store + "'/*").c_str());
    }
}

TEST_F(ReplicationTest, ConfigurationPushedBeforeTheFiles) {
    qv_test_write_file(at_src("f"), "pushed along\n");
    const std::string pushed = ssite.base + "/new.cfg";
    const std::string pushed_xml = link_xml("L1", store, "strip='" + src + "' versions='3'");
    qv_test_write_file(pushed, pushed_xml);
    struct Case {
        const char* name;
        const char* apply;
        bool installed;
    } cases[] = {
        {"refused push", nullptr, false},
        {"applied push", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure();
        std::map<std::string, std::string> env;
        if (c.apply) env["QV_APPLY_CONFIG"] = c.apply;
        Receiver r(rsite);
        ASSERT_TRUE(r.start({}, env));
        std::vector<std::string> st = send_list(r.port(), {at_src("f")}, 0, {"-x", pushed});
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(field(st[0], 2), "0");
        EXPECT_EQ(qv_test_read_file(at_store("f")), "pushed along\n");
        EXPECT_EQ(qv_test_read_file(rsite.etc + "/qvdist.cfg") == pushed_xml, c.installed);
        unlink(at_store("f").c_str());
    }
}

TEST_F(ReplicationTest, PreAndPostCommandsSeeTheBatch) {
    const std::string postpre = ssite.base + "/postpre";
    make_dirs(postpre);
    for (const char* which : {"pre", "post"}) {
        std::string script = postpre + "/" + which + ".sh";
        qv_test_write_file(script, std::string("#!/bin/sh\ncat \"$1\" > '") + ssite.base + "/" + which + ".seen'\n");
        chmod(script.c_str(), 0700);
    }
    configure("", "pre='pre.sh' post='post.sh' prewait='1' postwait='1'");
    qv_test_write_file(at_src("f"), "x\n");
    Receiver r(rsite);
    ASSERT_TRUE(r.start());
    send_list(r.port(), {at_src("f")});
    std::string pre = qv_test_read_file(ssite.base + "/pre.seen");
    std::string post = qv_test_read_file(ssite.base + "/post.seen");
    EXPECT_NE(pre.find(at_src("f")), std::string::npos) << pre;
    EXPECT_NE(post.find(at_src("f")), std::string::npos) << post;
    EXPECT_EQ(lines_of(pre).size(), 1u);
}

// A kept sender (-k) started with pipes on its standard input and output.
struct KeptSender {
    pid_t pid = -1;
    int in = -1, out = -1;

    bool start(const Site& site, int port, const std::string& list, const std::string& status,
               const std::vector<std::string>& extra = {}) {
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return false;
        // The site's settings reach the sender alone, through env(1).
        std::vector<std::string> argv = {"env"};
        for (const auto& kv : site.env()) argv.push_back(kv.first + "=" + kv.second);
        argv.insert(argv.end(), {bin("qv_sender"), "-t", "-k", "-l", "L1", "-r", "127.0.0.1", "-p",
                                 std::to_string(port), "-i", list, "-s", status});
        argv.insert(argv.end(), extra.begin(), extra.end());
        qv_spawn_opts o;
        o.fds = {{to[0], 0}, {from[1], 1}};
        int rc = qv_spawn(argv, &o, &pid);
        close(to[0]);
        close(from[1]);
        in = to[1];
        out = from[0];
        return rc == 0;
    }
    std::vector<std::string> progress;  // the progress lines before the last answer
    // Sends one request and reads the answer line; "" when the sender ended
    // without one.
    std::string request(const std::string& line) {
        std::string text = line + "\n";
        if (write(in, text.data(), text.size()) != (ssize_t)text.size()) return "";
        return answer();
    }
    std::string answer() {
        progress.clear();
        for (;;) {
            std::string got;
            char c;
            struct pollfd p = {out, POLLIN, 0};
            while (poll(&p, 1, 60000) == 1 && read(out, &c, 1) == 1 && c != '\n') got += c;
            if (got.empty() || got[0] != '+') return got;
            progress.push_back(got);
        }
    }
    int finish() {
        if (in >= 0) close(in);
        in = -1;
        return wait_exit(pid, 30);
    }
    ~KeptSender() {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// One connection carries list after list: the receiver's listener takes a
// single connection (-n 1) and still every batch arrives. A sender whose
// receiver went away between batches ends on its own, without an answer
// (it took no request), with status 0.
TEST_F(ReplicationTest, KeptSenderSendsBatchAfterBatchOnOneConnection) {
    for (bool receiver_leaves : {false, true}) {
        SCOPED_TRACE(receiver_leaves ? "the receiver leaves between batches" : "three batches, then the end");
        system(("rm -rf '" + store + "'/*").c_str());
        Receiver r(rsite);
        ASSERT_TRUE(r.start({"-n", "1"}));
        KeptSender k;
        ASSERT_TRUE(k.start(ssite, r.port(), list, status));
        for (int batch = 0; batch < 3; ++batch) {
            std::string name = "b" + std::to_string(batch);
            qv_test_write_file(at_src(name), name + " content\n");
            qv_test_write_file(list, at_src(name) + "\n1|" + at_src("missing") + "\n");
            ASSERT_EQ(k.request("|"), "0") << ssite.log("qv_sender_L1_127.0.0.1.log");
            // Its progress ends with what the batch sent: one file of 11 bytes.
            ASSERT_FALSE(k.progress.empty());
            EXPECT_EQ(k.progress.back(), "+1 11");
            std::vector<std::string> lines = lines_of(qv_test_read_file(status));
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(field(lines[0], 2), "0");
            EXPECT_EQ(field(lines[1], 2), "1");
            EXPECT_EQ(qv_test_read_file(at_store(name)), name + " content\n");
            if (receiver_leaves) break;
        }
        if (receiver_leaves) {
            r.kill_all();
            EXPECT_EQ(wait_exit(k.pid, 30), 0);
            k.pid = -1;
            EXPECT_EQ(k.answer(), "");
        } else {
            EXPECT_EQ(k.finish(), 0);
            EXPECT_EQ(tree(store), (std::vector<std::string>{"b0", "b1", "b2"}));
        }
    }
}

// Two batches in flight on the kept connection: both requests come at
// once, the second for slot 1 (its list and status files "<file>.1"). The
// second list goes out while the receiver still works on the first, and
// the answers come in order, each batch in its own status file. When the
// connection breaks after the first answer, with the second list on its way
// (the receiver's post command ends the receiver), the second batch fails
// whole: each row -1 and the cause line, none told sent.
TEST_F(ReplicationTest, KeptSenderSendsTheNextListWhileTheReceiverFinishesOne) {
    for (bool receiver_dies : {false, true}) {
        SCOPED_TRACE(receiver_dies ? "the receiver dies after the first answer" : "both batches arrive");
        system(("rm -rf '" + store + "'/*").c_str());
        if (receiver_dies) {
            const std::string postpre = rsite.base + "/postpre";
            make_dirs(postpre);
            qv_test_write_file(postpre + "/die.sh", "#!/bin/sh\nkill -9 $PPID\n");
            chmod((postpre + "/die.sh").c_str(), 0700);
            configure("post='die.sh' postwait='1'");
        }
        Receiver r(rsite);
        ASSERT_TRUE(r.start());
        KeptSender k;
        // Its batch log ('b') tells when a list went ahead.
        ASSERT_TRUE(k.start(ssite, r.port(), list, status, {"-d", "b"}));
        for (const char* name : {"a0", "a1", "b0", "b1"}) qv_test_write_file(at_src(name), std::string(name) + "\n");
        qv_test_write_file(list, at_src("a0") + "\n" + at_src("a1") + "\n");
        qv_test_write_file(list + ".1", at_src("b0") + "\n" + at_src("b1") + "\n");
        const std::string both = "|\n||1\n";
        ASSERT_EQ(write(k.in, both.data(), both.size()), (ssize_t)both.size());
        const std::string sender_log = ssite.log("qv_sender_L1_127.0.0.1.log");
        ASSERT_EQ(k.answer(), "0") << sender_log;
        std::vector<std::string> first = lines_of(qv_test_read_file(status));
        ASSERT_EQ(first.size(), 2u);
        for (const std::string& line : first) EXPECT_EQ(field(line, 2), "0") << line;
        const std::string second_answer = k.answer();
        std::vector<std::string> second = lines_of(qv_test_read_file(status + ".1"));
        EXPECT_NE(ssite.log("qv_sender_L1_127.0.0.1.log").find("the list of the next went ahead"), std::string::npos);
        if (!receiver_dies) {
            EXPECT_EQ(second_answer, "0");
            ASSERT_EQ(second.size(), 2u);
            for (const std::string& line : second) EXPECT_EQ(field(line, 2), "0") << line;
            EXPECT_EQ(k.finish(), 0);
            EXPECT_EQ(tree(store), (std::vector<std::string>{"a0", "a1", "b0", "b1"}));
        } else {
            ASSERT_FALSE(second_answer.empty());
            EXPECT_LT(std::stol(second_answer), 0);
            ASSERT_EQ(second.size(), 3u);
            for (int i = 0; i < 2; ++i) EXPECT_EQ(field(second[i], 2), "-1") << second[i];
            EXPECT_EQ(second[2].rfind("!transfer|", 0), 0u) << second[2];
            EXPECT_NE(k.finish(), 0);
            configure();
        }
    }
}

// The next request is read while a batch is on the wire, and its batch
// made ready then; it goes ahead only when it may (same snapshot, another
// slot, and no renamed directory's tree to follow the batch's error list).
// Otherwise it waits its turn: every batch is answered in order, each in
// its own status file, with its files in the store.
TEST_F(ReplicationTest, KeptSenderRequestReadAheadWaitsWhenItMayNotGoAhead) {
    struct Case {
        const char* name;
        const char* second;  // the second request
        bool renamed_dir;    // the first batch renames a directory
        bool ahead;          // the second list goes ahead
    } cases[] = {
        {"another slot goes ahead", "||1", false, true},
        {"another snapshot waits", "meta||1", false, false},
        {"after a renamed directory it waits", "||1", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        system(("rm -rf '" + store + "'/* '" + src + "'/*").c_str());
        unlink((ssite.base + "/logs/qv_sender_L1_127.0.0.1.log").c_str());
        Receiver r(rsite);
        ASSERT_TRUE(r.start());
        if (c.renamed_dir) {
            make_dirs(at_src("d"));
            qv_test_write_file(at_src("d/x"), "x\n");
            send_list(r.port(), {at_src("d"), at_src("d/x")});
            ASSERT_TRUE(exists(at_store("d/x")));
            ASSERT_EQ(rename(at_src("d").c_str(), at_src("e").c_str()), 0);
        }
        KeptSender k;
        ASSERT_TRUE(k.start(ssite, r.port(), list, status, {"-d", "b"}));
        for (const char* name : {"a0", "b0"}) qv_test_write_file(at_src(name), std::string(name) + "\n");
        qv_test_write_file(
            list, at_src("a0") + "\n" + (c.renamed_dir ? "5120|" + at_src("e") + "|" + at_src("d") + "\n" : ""));
        qv_test_write_file(list + ".1", at_src("b0") + "\n");
        const std::string both = std::string("|\n") + c.second + "\n";
        ASSERT_EQ(write(k.in, both.data(), both.size()), (ssize_t)both.size());
        const std::string sender_log = ssite.log("qv_sender_L1_127.0.0.1.log");
        ASSERT_EQ(k.answer(), "0") << sender_log;
        const std::vector<std::string> first = lines_of(qv_test_read_file(status));
        ASSERT_EQ(first.size(), c.renamed_dir ? 2u : 1u);
        for (const std::string& line : first) EXPECT_EQ(field(line, 2), "0") << line;
        ASSERT_EQ(k.answer(), "0") << ssite.log("qv_sender_L1_127.0.0.1.log");
        const std::vector<std::string> second = lines_of(qv_test_read_file(status + ".1"));
        ASSERT_FALSE(second.empty());
        for (const std::string& line : second) EXPECT_EQ(field(line, 2), "0") << line;
        EXPECT_EQ(k.finish(), 0);
        EXPECT_EQ(ssite.log("qv_sender_L1_127.0.0.1.log").find("the list of the next went ahead") != std::string::npos,
                  c.ahead);
        EXPECT_EQ(qv_test_read_file(at_store("a0")), "a0\n");
        EXPECT_EQ(qv_test_read_file(at_store("b0")), "b0\n");
        if (c.renamed_dir) {
            EXPECT_EQ(qv_test_read_file(at_store("e/x")), "x\n");
            EXPECT_FALSE(exists(at_store("d")));
        }
    }
}

}  // namespace
