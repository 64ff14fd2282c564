// Names a logged-in sender sends to the real receiver, checked on disk:
// the receiver block's filters and its per-peer directory hold whatever
// the spelling of a name.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "review/hostile_peer.h"

namespace {

using review::HostilePeer;

class Names : public ::testing::Test {
  protected:
    e2e::Site site{"names"};
    std::string store;
    void SetUp() override {
        review::share_transport_password();
        store = site.base + "/store";
        e2e::make_dirs(store);
    }
    // One file list through a fresh login; the receiver's error list.
    FidsSeen send_list(int port, const std::vector<ListEntry>& entries) {
        HostilePeer p;
        EXPECT_TRUE(p.connect_and_login(port, "L1"));
        if (!p.h) return FidsSeen();
        return play_sender(p.h, QV_MSG_FILE_LIST, (uint32_t)entries.size(), entries).errors;
    }
};

// An excluded name stays excluded however it is spelt: doubled separators
// and "." components land on the same file, so they meet the same filter.
TEST_F(Names, ExcludedNamesStayExcludedInAnySpelling) {
    site.configure(e2e::link_xml("L1", store, "exclude='^/etc/'"));
    e2e::Receiver r(site);
    ASSERT_TRUE(r.start());
    const char* spellings[] = {"/etc/a", "//etc/b", "/./etc/c", "/.//./etc/d", "/etc//e"};
    uint32_t fid = 0;
    std::vector<ListEntry> entries;
    for (const char* name : spellings) entries.push_back({fid++, name});
    entries.push_back({fid++, "/etcetera/f"});
    FidsSeen errors = send_list(r.port(), entries);
    ASSERT_TRUE(errors.ok);
    EXPECT_TRUE(errors.fids.empty());
    EXPECT_EQ(e2e::tree(store), (std::vector<std::string>{"etcetera/", "etcetera/f"}));
}

// With a directory per peer, that directory is the peer's whole store:
// no row deletes, moves or replaces it.
TEST_F(Names, PeerDirectoryIsNeverDeletedMovedOrReplaced) {
    site.configure(e2e::link_xml("L1", store, "prefix='1' delete='1'"));
    e2e::Receiver r(site);
    ASSERT_TRUE(r.start());
    FidsSeen first = send_list(r.port(), {{0, "/keep"}});
    ASSERT_TRUE(first.ok && first.fids.empty());
    std::vector<std::string> kept = e2e::tree(store);
    ASSERT_EQ(kept.size(), 2u) << "the peer's directory and its file";
    struct Case {
        const char* name;
        ListEntry entry;
    } cases[] = {
        {"delete of the root", {0, "/", 1, 2048}},
        {"delete of the root by a dot", {0, "/.", 1, 2048}},
        {"file named as the root", {0, "/"}},
        {"rename of the root", {0, "/moved", 1, 5120, "/"}},
        {"rename onto the root", {0, "/", 2, 5120, "/keep"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FidsSeen errors = send_list(r.port(), {c.entry});
        ASSERT_TRUE(errors.ok);
        EXPECT_EQ(error_status(errors, 0), -1);
        EXPECT_EQ(e2e::tree(store), kept);
    }
}

// A row of one kind where the store holds the other: the row fails and both
// what was there and what is inside it stay as they were.
TEST_F(Names, KindSwapsFailTheirRowAndTouchNothing) {
    site.configure(e2e::link_xml("L1", store));
    e2e::Receiver r(site);
    ASSERT_TRUE(r.start());
    e2e::make_dirs(store + "/d");
    ASSERT_TRUE(qv_test_write_file(store + "/d/in", "inside"));
    ASSERT_TRUE(qv_test_write_file(store + "/f", "file"));
    const std::vector<std::string> before = e2e::tree(store);
    struct Case {
        const char* name;
        ListEntry entry;
    } cases[] = {
        {"file where a directory is", {0, "/d"}},
        {"directory where a file is", {0, "/f", 1}},
        {"file beneath a file", {0, "/f/x"}},
        {"directory beneath a file", {0, "/f/x", 1}},
        {"rename of a file onto a directory", {0, "/d", 2, 5120, "/f"}},
        {"rename of a directory onto a file", {0, "/f", 1, 5120, "/d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FidsSeen errors = send_list(r.port(), {c.entry});
        ASSERT_TRUE(errors.ok);
        EXPECT_NE(error_status(errors, 0), 0);
        EXPECT_EQ(e2e::tree(store), before);
        EXPECT_EQ(qv_test_read_file(store + "/d/in"), "inside");
        EXPECT_EQ(qv_test_read_file(store + "/f"), "file");
    }
}

}  // namespace
