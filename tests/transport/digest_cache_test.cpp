#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_digest.h"
#include "tests/transport/transport_test_env.h"
#include "transport/qv_digest_cache.h"

namespace {

using CachePtr = std::unique_ptr<qv_digest_cache, qv_digest_cache_closer>;

class DigestCache : public qvtest::BaseDirTest {
  protected:
    std::string db, file;

    void SetUp() override {
        BaseDirTest::SetUp();
        db = base + "/data/digests.db";
        file = base + "/tmp/f.txt";
    }

    // A file of `text` whose modification time lies far back, so that its
    // digest may be kept at once.
    void make(const std::string& path, const std::string& text) {
        ASSERT_TRUE(qv_test_write_file(path, text));
        struct timespec old[2] = {{946684800, 5}, {946684800, 5}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    }
    struct stat look(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return st;
    }
    static std::string md5_of(const std::string& text) {
        unsigned char d[QV_MD5_LEN];
        qv_md5_buf(text.data(), text.size(), d);
        return std::string(reinterpret_cast<char*>(d), QV_MD5_LEN);
    }
    // Puts the digest of `path` (holding `text`) and closes the cache.
    void remember(const std::string& path, const std::string& text) {
        CachePtr c(qv_digest_cache_open(db.c_str(), 100));
        ASSERT_NE(c, nullptr);
        struct stat st = look(path);
        struct timespec now = qv_digest_cache_now();
        qv_digest_cache_put(c.get(), path.c_str(), &st, &now,
                            reinterpret_cast<const unsigned char*>(md5_of(text).data()));
    }
    // What a new handle on the cache says of `path` with status `st`: ""
    // when nothing, else the digest.
    std::string recall(const std::string& path, const struct stat& st) {
        CachePtr c(qv_digest_cache_open(db.c_str(), 100));
        if (!c) return "";
        unsigned char d[QV_MD5_LEN];
        if (!qv_digest_cache_get(c.get(), path.c_str(), &st, d)) return "";
        return std::string(reinterpret_cast<char*>(d), QV_MD5_LEN);
    }
};

// An entry is handed out only for the very file it was taken from: any one
// of the five values differing, in the status handed in or on the disk,
// turns it down.
TEST_F(DigestCache, AnEntryServesOnlyTheFileAsItWas) {
    struct Case {
        const char* name;
        std::function<void(struct stat*)> change;  // of the file, or of the status looked up
        bool kept;
    };
    const Case cases[] = {
        {"unchanged", [](struct stat*) {}, true},
        {"size", [](struct stat* st) { st->st_size++; }, false},
        {"mtime seconds", [](struct stat* st) { st->st_mtim.tv_sec++; }, false},
        {"mtime nanoseconds", [](struct stat* st) { st->st_mtim.tv_nsec++; }, false},
        {"ctime seconds", [](struct stat* st) { st->st_ctim.tv_sec--; }, false},
        {"ctime nanoseconds", [](struct stat* st) { st->st_ctim.tv_nsec++; }, false},
        {"inode", [](struct stat* st) { st->st_ino++; }, false},
        {"device", [](struct stat* st) { st->st_dev++; }, false},
        {"rewritten with the same size and its time set back",
         [this](struct stat* st) {
             make(file, "Hello, world?");
             *st = look(file);
         },
         false},
        {"replaced by a rename with the same size and time",
         [this](struct stat* st) {
             make(file + ".new", "Hello, world?");
             ASSERT_EQ(rename((file + ".new").c_str(), file.c_str()), 0);
             *st = look(file);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(db.c_str());
        make(file, "Hello, world!");
        remember(file, "Hello, world!");
        struct stat st = look(file);
        c.change(&st);
        EXPECT_EQ(recall(file, st), c.kept ? md5_of("Hello, world!") : "");
        EXPECT_EQ(recall(file + "x", look(file)), "");  // keyed by path
    }
}

// A damaged or cut-short cache file never gives a digest that is not the
// file's: it answers "not found" (or the right digest), and is usable again.
TEST_F(DigestCache, DamagedFileNeverGivesAWrongDigest) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
    };
    auto scribble = [](const std::string& path, off_t at, size_t n) {
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string junk(n, '\xa5');
        ASSERT_EQ(pwrite(fd, junk.data(), n, at), (ssize_t)n);
        close(fd);
    };
    const Case cases[] = {
        {"header overwritten", [&](const std::string& p) { scribble(p, 0, 100); }},
        {"table page overwritten", [&](const std::string& p) { scribble(p, 4096, 4096); }},
        {"index page overwritten", [&](const std::string& p) { scribble(p, 8192 + 512, 1024); }},
        {"truncated to half", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 6000), 0); }},
        {"truncated to a few bytes", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 10), 0); }},
        {"digest changed behind its checksum",
         [](const std::string& p) {
             sqlite3* h = nullptr;
             ASSERT_EQ(sqlite3_open(p.c_str(), &h), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(h, "UPDATE digests SET md5 = zeroblob(16)", nullptr, nullptr, nullptr), SQLITE_OK);
             sqlite3_close(h);
         }},
        {"not a database at all", [](const std::string& p) { ASSERT_TRUE(qv_test_write_file(p, "plain text\n")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* s : {"", "-wal", "-shm"}) unlink((db + s).c_str());
        make(file, "Hello, world!");
        // Enough entries for the table and its index to take pages of their own.
        {
            CachePtr h(qv_digest_cache_open(db.c_str(), 100000));
            ASSERT_NE(h, nullptr);
            struct stat st = look(file);
            struct timespec now = qv_digest_cache_now();
            const std::string d = md5_of("Hello, world!");
            for (int i = 0; i < 300; i++) {
                std::string p = file + std::string(40, 'p') + std::to_string(i);
                qv_digest_cache_put(h.get(), (i == 150 ? file : p).c_str(), &st, &now,
                                    reinterpret_cast<const unsigned char*>(d.data()));
            }
        }
        c.damage(db);
        const std::string got = recall(file, look(file));
        EXPECT_TRUE(got.empty() || got == md5_of("Hello, world!"));
        remember(file, "Hello, world!");
        EXPECT_EQ(recall(file, look(file)), md5_of("Hello, world!"));
    }
}

// A digest of a file changed within the moment before its bytes were read
// is not kept: a change in the same clock tick may leave its times as
// they were.
TEST_F(DigestCache, FreshlyChangedFilesAreNotKept) {
    ASSERT_TRUE(qv_test_write_file(file, "just written"));
    struct stat st = look(file);
    {
        CachePtr c(qv_digest_cache_open(db.c_str(), 100));
        ASSERT_NE(c, nullptr);
        struct timespec now = qv_digest_cache_now();
        qv_digest_cache_put(c.get(), file.c_str(), &st, &now,
                            reinterpret_cast<const unsigned char*>(md5_of("just written").data()));
        EXPECT_EQ(qv_digest_cache_get_stats(c.get()).too_fresh, 1u);
        // Read two seconds later, it is kept.
        now.tv_sec += 2;
        qv_digest_cache_put(c.get(), file.c_str(), &st, &now,
                            reinterpret_cast<const unsigned char*>(md5_of("just written").data()));
    }
    EXPECT_EQ(recall(file, st), md5_of("just written"));
}

// A run of look-ups answers each file as a look-up of its own would: a
// known file as it is, a file changed since, one never seen, and a slot
// left out; the process's kept handle (qv_digest_cache_for_list) sees what
// another handle wrote once its list is done.
TEST_F(DigestCache, RunsOfLookUpsAndTheKeptHandle) {
    const std::string known = base + "/tmp/known.txt", changed = base + "/tmp/changed.txt",
                      unseen = base + "/tmp/unseen.txt";
    make(known, "known");
    make(changed, "changed");
    make(unseen, "unseen");
    remember(known, "known");
    remember(changed, "changed");
    make(changed, "changed again");
    const char* paths[] = {known.c_str(), changed.c_str(), unseen.c_str(), nullptr};
    struct stat sts[] = {look(known), look(changed), look(unseen), look(known)};
    unsigned char md5s[4][QV_MD5_LEN];
    bool found[4] = {true, true, true, true};
    {
        CachePtr c(qv_digest_cache_open(db.c_str(), 100));
        ASSERT_NE(c, nullptr);
        qv_digest_cache_get_many(c.get(), 4, paths, sts, md5s, found);
    }
    EXPECT_TRUE(found[0]);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(md5s[0]), QV_MD5_LEN), md5_of("known"));
    EXPECT_FALSE(found[1]);
    EXPECT_FALSE(found[2]);
    EXPECT_FALSE(found[3]);

    setenv("QV_DIGEST_CACHE", db.c_str(), 1);
    unsigned char d[QV_MD5_LEN];
    {
        qv_digest_cache_for_list list;
        ASSERT_NE(list.get(), nullptr);
        EXPECT_FALSE(qv_digest_cache_get(list.get(), unseen.c_str(), &sts[2], d));
    }
    remember(unseen, "unseen");
    {
        qv_digest_cache_for_list list;
        EXPECT_TRUE(qv_digest_cache_get(list.get(), unseen.c_str(), &sts[2], d));
    }
    unsetenv("QV_DIGEST_CACHE");
    qv_test_restart();
}

// The cache keeps at most its bound, the oldest entries going first; two
// handles on one file see each other's entries.
TEST_F(DigestCache, BoundedAndShared) {
    make(file, "x");
    struct stat st = look(file);
    struct timespec now = qv_digest_cache_now();
    const std::string d = md5_of("x");
    const auto* md5 = reinterpret_cast<const unsigned char*>(d.data());
    CachePtr a(qv_digest_cache_open(db.c_str(), 3));
    CachePtr b(qv_digest_cache_open(db.c_str(), 3));
    ASSERT_TRUE(a && b);
    for (int i = 0; i < 5; i++) {
        qv_digest_cache_put(i % 2 ? b.get() : a.get(), (file + std::to_string(i)).c_str(), &st, &now, md5);
        ASSERT_EQ(qv_digest_cache_flush(i % 2 ? b.get() : a.get()), 0);
    }
    unsigned char got[QV_MD5_LEN];
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(qv_digest_cache_get(a.get(), (file + std::to_string(i)).c_str(), &st, got), i >= 2);
    }
}

// What is handed to the cache's writer is seen at once by look-ups in the
// process (another list's, on the kept handle), and is in the file once the
// handle is closed or the process has exited, whatever the order of puts,
// hand-offs and closes.
TEST_F(DigestCache, WrittenBehindIsSeenAtOnceAndKept) {
    struct Case {
        const char* name;
        // Puts the digests of `paths` (each holding its own name) in a
        // process of its own or on a handle, and ends as the case says.
        std::function<void(const std::vector<std::string>&)> put_and_end;
    };
    auto put_all = [this](qv_digest_cache* c, const std::vector<std::string>& paths) {
        struct timespec now = qv_digest_cache_now();
        for (const std::string& p : paths) {
            struct stat st = look(p);
            qv_digest_cache_put(c, p.c_str(), &st, &now, reinterpret_cast<const unsigned char*>(md5_of(p).data()));
        }
    };
    auto seen = [this](qv_digest_cache* c, const std::vector<std::string>& paths) {
        int n = 0;
        for (const std::string& p : paths) {
            unsigned char d[QV_MD5_LEN];
            struct stat st = look(p);
            if (qv_digest_cache_get(c, p.c_str(), &st, d) &&
                std::string(reinterpret_cast<char*>(d), QV_MD5_LEN) == md5_of(p))
                n++;
        }
        return n;
    };
    const Case cases[] = {
        {"handed over, then closed at once",
         [&](const std::vector<std::string>& paths) {
             CachePtr c(qv_digest_cache_open(db.c_str(), 1000));
             ASSERT_NE(c, nullptr);
             put_all(c.get(), paths);
             qv_digest_cache_flush_later(c.get());
         }},
        {"put and closed without a hand-off",
         [&](const std::vector<std::string>& paths) {
             CachePtr c(qv_digest_cache_open(db.c_str(), 1000));
             ASSERT_NE(c, nullptr);
             put_all(c.get(), paths);
         }},
        {"hand-offs in a row, looked up between them",
         [&](const std::vector<std::string>& paths) {
             CachePtr c(qv_digest_cache_open(db.c_str(), 1000));
             ASSERT_NE(c, nullptr);
             const size_t half = paths.size() / 2;
             const std::vector<std::string> first(paths.begin(), paths.begin() + half),
                 second(paths.begin() + half, paths.end());
             put_all(c.get(), first);
             qv_digest_cache_flush_later(c.get());
             EXPECT_EQ(seen(c.get(), first), (int)first.size());
             put_all(c.get(), second);
             qv_digest_cache_flush_later(c.get());
             EXPECT_EQ(seen(c.get(), paths), (int)paths.size());
         }},
        {"the kept handle: the next list sees them, the process exits",
         [&](const std::vector<std::string>& paths) {
             pid_t pid = fork();
             ASSERT_GE(pid, 0);
             if (pid == 0) {
                 qv_test_restart();
                 setenv("QV_DIGEST_CACHE", db.c_str(), 1);
                 {
                     qv_digest_cache_for_list list;
                     if (!list.get()) _exit(2);
                     put_all(list.get(), paths);
                 }
                 qv_digest_cache_for_list next;
                 if (seen(next.get(), paths) != (int)paths.size()) _exit(3);
                 exit(0);  // the kept handle is never closed: its writer is waited for here
             }
             int status = 0;
             ASSERT_EQ(waitpid(pid, &status, 0), pid);
             ASSERT_TRUE(WIFEXITED(status));
             EXPECT_EQ(WEXITSTATUS(status), 0);
         }},
    };
    std::vector<std::string> paths;
    for (int i = 0; i < 500; i++) {
        paths.push_back(base + "/tmp/f" + std::to_string(i));
        make(paths.back(), paths.back());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* s : {"", "-wal", "-shm"}) unlink((db + s).c_str());
        c.put_and_end(paths);
        CachePtr fresh(qv_digest_cache_open(db.c_str(), 1000));
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(seen(fresh.get(), paths), (int)paths.size());
    }
}

// Lists on threads of their own look up, put and hand over on one handle
// while its writer writes and another handle writes the same file: every
// digest handed out is the file's, and every one put is kept.
TEST_F(DigestCache, WrittenBehindWhileLookingUp) {
    constexpr int kThreads = 4, kLists = 20, kPerList = 25;
    std::vector<std::string> paths;
    for (int i = 0; i < kThreads * kLists * kPerList; i++) {
        paths.push_back(base + "/tmp/g" + std::to_string(i));
        make(paths.back(), paths.back());
    }
    std::atomic<int> wrong{0};
    {
        CachePtr a(qv_digest_cache_open(db.c_str(), 100000));
        CachePtr b(qv_digest_cache_open(db.c_str(), 100000));
        ASSERT_TRUE(a && b);
        std::vector<std::thread> lists;
        for (int t = 0; t < kThreads; t++) {
            lists.emplace_back([&, t] {
                qv_digest_cache* c = t == 0 ? b.get() : a.get();
                struct timespec now = qv_digest_cache_now();
                for (int l = 0; l < kLists; l++) {
                    const int from = (t * kLists + l) * kPerList;
                    std::vector<const char*> ps;
                    std::vector<struct stat> sts;
                    for (int i = from; i < from + kPerList; i++) {
                        struct stat st = look(paths[i]);
                        qv_digest_cache_put(c, paths[i].c_str(), &st, &now,
                                            reinterpret_cast<const unsigned char*>(md5_of(paths[i]).data()));
                        // and the lists before it, some written, some not yet
                        const int back = i - kPerList * (l % 3);
                        ps.push_back(paths[back].c_str());
                        sts.push_back(look(paths[back]));
                    }
                    std::unique_ptr<unsigned char[][QV_MD5_LEN]> md5s(new unsigned char[ps.size()][QV_MD5_LEN]);
                    std::unique_ptr<bool[]> found(new bool[ps.size()]);
                    qv_digest_cache_get_many(c, (int)ps.size(), ps.data(), sts.data(), md5s.get(), found.get());
                    for (size_t k = 0; k < ps.size(); k++)
                        if (found[k] && std::string(reinterpret_cast<char*>(md5s[k]), QV_MD5_LEN) != md5_of(ps[k]))
                            wrong++;
                    if (l % 4 == 3)
                        EXPECT_EQ(qv_digest_cache_flush(c), 0);
                    else
                        qv_digest_cache_flush_later(c);
                }
            });
        }
        for (std::thread& t : lists) t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    CachePtr fresh(qv_digest_cache_open(db.c_str(), 100000));
    ASSERT_NE(fresh, nullptr);
    int kept = 0;
    for (const std::string& p : paths) {
        unsigned char d[QV_MD5_LEN];
        struct stat st = look(p);
        if (qv_digest_cache_get(fresh.get(), p.c_str(), &st, d)) kept++;
    }
    EXPECT_EQ(kept, (int)paths.size());
}

}  // namespace
