// A replica is the tree: what a POSIX tree holds beyond plain files and
// directories travels through the real engine, sender and receiver on
// loopback and arrives as it is, attribute by attribute: symbolic links of
// every kind, hard links, POSIX ACLs, extended attributes, holes, owners by
// number, and directory times. Devices, FIFOs and sockets are named as not
// replicated. Then entries change kind and the tree is queued again.
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/engine/road_env.h"

using namespace eng;

namespace {

// What the file system of a directory lets a test make there.
struct Abilities {
    bool acl = false;
    bool user_xattr = false;
    bool root = geteuid() == 0;  // owners, trusted.*, devices
};

Abilities probe(const std::string& dir) {
    Abilities a;
    std::string f = dir + "/.probe";
    qv_test_write_file(f, "");
    a.user_xattr = setxattr(f.c_str(), "user.probe", "1", 1, 0) == 0;
    acl_t acl = acl_from_text("u::rw-,u:4242:r--,g::---,m::r--,o::---");
    a.acl = acl && acl_set_file(f.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    if (acl) acl_free(acl);
    unlink(f.c_str());
    return a;
}

std::string acl_text(const std::string& path, acl_type_t type) {
    acl_t acl = acl_get_file(path.c_str(), type);
    if (!acl) return "";
    std::string out;
    bool plain = type == ACL_TYPE_ACCESS ? acl_equiv_mode(acl, nullptr) == 0 : acl_entries(acl) <= 0;
    if (!plain) {
        char* t = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
        out = t ? t : "?";
        acl_free(t);
    }
    acl_free(acl);
    return out;
}

std::string xattrs(const std::string& path) {
    char names[4096];
    ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> found;
    for (ssize_t i = 0; i > -1 && i < n; i += (ssize_t)strlen(names + i) + 1) {
        std::string name = names + i;
        if (name.rfind("system.", 0) == 0) continue;
        char value[1024];
        ssize_t v = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        found.push_back(name + "=" + std::string(value, v > 0 ? (size_t)v : 0));
    }
    std::sort(found.begin(), found.end());
    std::string out;
    for (const auto& s : found) out += s + ";";
    return out;
}

// Every attribute `rsync -aHAXS --numeric-ids` keeps, of one entry of a
// tree: its kind, mode, owner, modification time to the nanosecond, size
// and content, link target, the first name (in the tree's order) of the
// file it shares with other names, ACLs and attributes.
std::string describe(const std::string& root, const std::string& rel, const std::map<ino_t, std::string>& first) {
    std::string path = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                    " t=" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
        d += " size=" + std::to_string(st.st_size);
        if (st.st_size < (1 << 20)) {
            std::string text = qv_test_read_file(path);
            std::replace(text.begin(), text.end(), '\n', '/');
            d += " [" + text + "]";
        }
        if (st.st_nlink > 1) d += " same-as=" + first.at(st.st_ino);
    }
    if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        d += " -> " + std::string(buf, n > 0 ? (size_t)n : 0);
    } else {
        d += " acl=" + acl_text(path, ACL_TYPE_ACCESS);
        if (S_ISDIR(st.st_mode)) d += " default=" + acl_text(path, ACL_TYPE_DEFAULT);
    }
    return d + " xattrs=" + xattrs(path);
}

// The description of every entry of a tree that is replicated (its root
// as "."), and the names of those that are not (devices, FIFOs, sockets).
struct Picture {
    std::map<std::string, std::string> entries;
    std::vector<std::string> specials;
};

Picture picture(const std::string& root) {
    Picture p;
    std::map<ino_t, std::string> first;
    std::vector<std::string> names = e2e::tree(root);
    for (std::string& n : names)
        if (!n.empty() && n.back() == '/') n.pop_back();
    for (const std::string& n : names) {
        struct stat st;
        if (lstat((root + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
            first.emplace(st.st_ino, n);
    }
    p.entries["."] = describe(root, "", first);
    for (const std::string& n : names) {
        struct stat st;
        lstat((root + "/" + n).c_str(), &st);
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            p.specials.push_back(n);
        else
            p.entries[n] = describe(root, n, first);
    }
    return p;
}

void set_mtime(const std::string& path, time_t sec, long nsec) {
    struct timespec ts[2] = {{0, UTIME_OMIT}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void set_acl(const std::string& path, acl_type_t type, const char* text) {
    acl_t acl = acl_from_text(text);
    ASSERT_NE(acl, nullptr) << text;
    EXPECT_EQ(acl_set_file(path.c_str(), type, acl), 0) << path << " " << text;
    acl_free(acl);
}

void make_socket(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path) << path;
    strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    close(s);
}

// One entry of the tree: how it is made (or changed) at its path, and what
// the file system must allow for it.
enum Needs { ANY, ACL, XATTR, ROOT };
struct Step {
    const char* rel;
    Needs needs;
    std::function<void(const std::string& at, const std::string& src)> make;
};

class PosixTree : public RoadFixture {
  protected:
    Abilities can;
    std::string extra_root;  // a directory of our own on another file system, when one was needed

    void SetUp() override {
        RoadFixture::SetUp();
        can = probe(src);
        if (!can.user_xattr || !can.acl) {
            // The temporary directory's file system refuses them (a tmpfs
            // may): the root file system's /var/tmp usually does not.
            char tmpl[] = "/var/tmp/qv_posix_tree.XXXXXX";
            if (mkdtemp(tmpl)) {
                Abilities there = probe(tmpl);
                if (there.user_xattr && there.acl) {
                    extra_root = tmpl;
                    src = extra_root + "/src";
                    store = extra_root + "/store";
                    e2e::make_dirs(src);
                    e2e::make_dirs(store);
                    rsite.configure(e2e::link_xml("L1", store, "strip='" + src + "' delete='1'"));
                    can = there;
                } else {
                    rmdir(tmpl);
                }
            }
        }
        if (!can.acl) std::cerr << "[ SKIPPED  ] ACL entries: the file systems of the test directories refuse ACLs\n";
        if (!can.user_xattr)
            std::cerr << "[ SKIPPED  ] attribute entries: the file systems of the test directories refuse user.*\n";
        if (!can.root) std::cerr << "[ SKIPPED  ] owners, trusted.* and devices: the test does not run as root\n";
    }
    void TearDown() override {
        RoadFixture::TearDown();
        if (!extra_root.empty()) qv_test_run({"/bin/rm", "-rf", extra_root});
    }
    bool allowed(Needs n) const {
        return n == ANY || (n == ACL && can.acl) || (n == XATTR && can.user_xattr) || (n == ROOT && can.root);
    }
    void apply(const std::vector<Step>& steps) {
        for (const Step& s : steps)
            if (allowed(s.needs)) s.make(src + "/" + s.rel, src);
    }
    // Queues the tree and waits until the replica pictures as the source.
    void queue_and_compare(const char* round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(qvq({"-l", "L1", "-n", src}).status, 0);
        Picture want = picture(src);
        eventually([&] { return picture(store).entries == want.entries && rows_left() == "0"; }, 180);
        Picture got = picture(store);
        for (const auto& [rel, d] : want.entries) EXPECT_EQ(got.entries[rel], d) << rel;
        for (const auto& [rel, d] : got.entries)
            EXPECT_TRUE(want.entries.count(rel)) << "extra in the replica: " << rel;
        for (const std::string& rel : want.specials) EXPECT_FALSE(e2e::exists(store + "/" + rel)) << rel;
        EXPECT_TRUE(eventually([&] { return rows_left() == "0"; }));
    }
};

TEST_F(PosixTree, EveryKindArrivesAsItIsAndChangesOfKindFollow) {
    const std::vector<Step> tree = {
        {"file", ANY,
         [](auto& at, auto&) {
             qv_test_write_file(at, "plain text\n");
             chmod(at.c_str(), 0640);
             set_mtime(at, 1500000000, 123456789);
         }},
        {"empty", ANY, [](auto& at, auto&) { qv_test_write_file(at, ""); }},
        {"setid", ANY,
         [](auto& at, auto&) {
             qv_test_write_file(at, "#!/bin/sh\n");
             chmod(at.c_str(), 02755);
         }},
        {"dir", ANY, [](auto& at, auto&) { mkdir(at.c_str(), 0750); }},
        {"dir/inner", ANY, [](auto& at, auto&) { qv_test_write_file(at, "inner\n"); }},
        {"rel", ANY, [](auto& at, auto&) { symlink("file", at.c_str()); }},
        {"abs", ANY, [](auto& at, auto& src) { symlink((src + "/dir/inner").c_str(), at.c_str()); }},
        {"dangling", ANY, [](auto& at, auto&) { symlink("no/such/thing", at.c_str()); }},
        {"todir", ANY, [](auto& at, auto&) { symlink("dir", at.c_str()); }},
        {"chain", ANY,
         [](auto& at, auto&) {
             symlink("rel", at.c_str());
             set_mtime(at, 1400000000, 5);
         }},
        {"hard1", ANY, [](auto& at, auto&) { qv_test_write_file(at, "one file, three names\n"); }},
        {"dir/hard2", ANY, [](auto& at, auto& src) { link((src + "/hard1").c_str(), at.c_str()); }},
        {"hard3", ANY, [](auto& at, auto& src) { link((src + "/hard1").c_str(), at.c_str()); }},
        {"acl", ACL,
         [](auto& at, auto&) {
             qv_test_write_file(at, "with an ACL\n");
             set_acl(at, ACL_TYPE_ACCESS, "u::rw-,u:4242:r--,g::r--,g:4343:rw-,m::rw-,o::---");
         }},
        {"acldir", ACL,
         [](auto& at, auto&) {
             mkdir(at.c_str(), 0755);
             set_acl(at, ACL_TYPE_DEFAULT, "u::rwx,u:4242:r-x,g::r-x,m::r-x,o::---");
         }},
        {"acldir/inherits", ACL, [](auto& at, auto&) { qv_test_write_file(at, "inherited\n"); }},
        {"xattr", XATTR,
         [](auto& at, auto&) {
             qv_test_write_file(at, "with attributes\n");
             setxattr(at.c_str(), "user.colour", "blue", 4, 0);
             setxattr(at.c_str(), "user.empty", "", 0, 0);
         }},
        {"trusted", ROOT,
         [](auto& at, auto&) {
             qv_test_write_file(at, "trusted\n");
             EXPECT_EQ(setxattr(at.c_str(), "trusted.level", "high", 4, 0), 0);
         }},
        {"owned", ROOT,
         [](auto& at, auto&) {
             qv_test_write_file(at, "someone else's\n");
             chown(at.c_str(), 4242, 4343);
         }},
        {"ownedlink", ROOT,
         [](auto& at, auto&) {
             symlink("file", at.c_str());
             lchown(at.c_str(), 4242, 4343);
         }},
        {"sparse", ANY,
         [](auto& at, auto&) {
             int fd = open(at.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
             ASSERT_EQ(pwrite(fd, "first region", 12, 1 << 20), 12);
             ASSERT_EQ(pwrite(fd, "second region", 13, 40 << 20), 13);
             close(fd);
         }},
        {"fifo", ANY, [](auto& at, auto&) { mkfifo(at.c_str(), 0600); }},
        {"socket", ANY, [](auto& at, auto&) { make_socket(at); }},
        {"device", ROOT, [](auto& at, auto&) { mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)); }},
        // Last: their contents are in, so their times are the tree's.
        {"dir", ANY, [](auto& at, auto&) { set_mtime(at, 1300000000, 777); }},
        {".", ANY,
         [](auto& at, auto&) {
             chmod(at.c_str(), 0751);
             set_mtime(at, 1200000000, 42);
         }},
    };
    apply(tree);
    ASSERT_TRUE(receiver.start());
    configure_engine(receiver.port());
    ASSERT_TRUE(engine.start());
    queue_and_compare("the tree");

    // Holes stay holes, and their zeros never travel.
    struct stat s, r;
    ASSERT_EQ(stat((src + "/sparse").c_str(), &s), 0);
    ASSERT_EQ(stat((store + "/sparse").c_str(), &r), 0);
    EXPECT_LE(r.st_blocks, s.st_blocks + 64) << "blocks: source " << s.st_blocks << ", replica " << r.st_blocks;
    std::string statdb = esite.base + "/data/statdb";
    EXPECT_LT(atoll(sql_value(statdb, "select sum(nbsent) from fstatus").c_str()), 1 << 20);
    // What is not replicated is named, in the engine's log and its history
    // (written by the return thread once the rows left the journal).
    const std::string history_file = esite.base + "/logs/history_L1_localhost_to_127.0.0.1.log";
    std::string history;
    eventually([&] {
        history = qv_test_read_file(history_file);
        return history.find(src + "/fifo|") != std::string::npos && history.find(src + "/socket|") != std::string::npos;
    });
    for (const char* kind : {"fifo is a FIFO", "socket is a socket"})
        EXPECT_NE(engine.log_since_start().find("Not replicated: " + src + "/" + kind), std::string::npos) << kind;
    for (const char* name : {"/fifo", "/socket"}) {
        size_t at = history.find(src + name + "|");
        ASSERT_NE(at, std::string::npos) << name << "\n" << history;
        size_t line = history.rfind('\n', at) + 1;
        // The seventh field is the status.
        std::string head = history.substr(line, at - line);
        size_t from = 0;
        for (int f = 0; f < 6 && from != std::string::npos; ++f) from = head.find('|', from) + 1;
        std::string status = head.substr(from, head.find('|', from) - from);
        EXPECT_EQ(status.substr(status.find_first_not_of(' ')), "95") << head;
    }

    const std::vector<Step> changes = {
        // A file becomes a link, a link a file, a link another target.
        {"file", ANY,
         [](auto& at, auto&) {
             unlink(at.c_str());
             symlink("empty", at.c_str());
         }},
        {"rel", ANY,
         [](auto& at, auto&) {
             unlink(at.c_str());
             qv_test_write_file(at, "was a link\n");
         }},
        {"todir", ANY,
         [](auto& at, auto&) {
             unlink(at.c_str());
             symlink("acldir", at.c_str());
         }},
        // A link becomes a directory, a directory a link.
        {"chain", ANY,
         [](auto& at, auto&) {
             unlink(at.c_str());
             mkdir(at.c_str(), 0700);
             qv_test_write_file(at + "/in a new directory", "x\n");
         }},
        {"dir", ANY,
         [](auto& at, auto&) {
             qv_test_run({"/bin/rm", "-rf", at});
             symlink("acldir", at.c_str());
         }},
        // A name leaves the file it shared.
        {"hard3", ANY,
         [](auto& at, auto&) {
             unlink(at.c_str());
             qv_test_write_file(at, "on its own\n");
         }},
        {"acl", ACL, [](auto& at, auto&) { removexattr(at.c_str(), "system.posix_acl_access"); }},
        {"empty", ACL, [](auto& at, auto&) { set_acl(at, ACL_TYPE_ACCESS, "u::rw-,u:4444:rw-,g::r--,m::rw-,o::r--"); }},
        {"xattr", XATTR,
         [](auto& at, auto&) {
             setxattr(at.c_str(), "user.colour", "red", 3, 0);
             removexattr(at.c_str(), "user.empty");
         }},
        {"trusted", ROOT, [](auto& at, auto&) { removexattr(at.c_str(), "trusted.level"); }},
        {"owned", ROOT, [](auto& at, auto&) { chown(at.c_str(), 4444, 4545); }},
        {".", ANY, [](auto& at, auto&) { set_mtime(at, 1250000000, 0); }},
    };
    apply(changes);
    queue_and_compare("changes of kind");
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

// Directories whose files arrive in later batches keep the times they were
// given.
TEST_F(PosixTree, DirectoryTimesHoldAcrossBatches) {
    for (int d = 0; d < 3; ++d) {
        std::string dir = src + "/d" + std::to_string(d);
        e2e::make_dirs(dir + "/sub");
        for (int f = 0; f < 5; ++f) qv_test_write_file(dir + "/f" + std::to_string(f), "x");
        set_mtime(dir + "/sub", 1100000000 + d, 0);
        set_mtime(dir, 1000000000 + d, 500);
    }
    set_mtime(src, 999999999, 0);
    ASSERT_TRUE(receiver.start());
    configure_engine(receiver.port(), "rowsize='4'");
    ASSERT_TRUE(engine.start());
    queue_and_compare("small batches");
    EXPECT_EQ(engine.qvexit().status, 0);
    EXPECT_EQ(engine.wait(), 0);
}

}  // namespace
