// The agents' own list files read line by line: the sender's list of files
// and the monitor's list of trees, with the lines each must refuse.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/qv_sender.h"
#include "agents/qvfsmonitor.h"
#include "support/qv_test_env.h"

using namespace std::string_literals;

namespace {

TEST(AgentLists, SenderListLines) {
    // A refused line needs only its text and rc, since the other fields are never compared. The
    // case with an embedded zero byte needs the s suffix: as a plain literal it would end at
    // "1|/data/a", a line that is accepted. The two long cases sit on either side of the limit,
    // QV_SENDER_MAX_LINE itself passing and one byte more failing.
    struct Case {
        std::string line;
        int rc;
        uint32_t iotype;
        const char* name;
        const char* orig;  // nullptr: none
    } cases[] = {
        {"/data/a", 0, 0, "/data/a", nullptr},
        {"1|/data/a", 0, 1, "/data/a", nullptr},
        {"5120|/data/new|/data/old", 0, 5120, "/data/new", "/data/old"},
        {"x|/data/a", -1, 0, nullptr, nullptr},
        {"-1|/data/a", -1, 0, nullptr, nullptr},
        {"99999999999|/data/a", -1, 0, nullptr, nullptr},
        {"1|a|b|c", -1, 0, nullptr, nullptr},
        {"1|/data/a\0/etc/passwd"s, -1, 0, nullptr, nullptr},
        {std::string(QV_SENDER_MAX_LINE + 1, 'a'), -1, 0, nullptr, nullptr},
        {std::string(QV_SENDER_MAX_LINE, 'a'), 0, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        // The outputs start at values no accepted case expects together, so a parser that leaves
        // them alone is caught: "/data/a" must turn 7 into 0 and true into false.
        uint32_t iotype = 7;
        std::string name, orig;
        bool has_orig = true;
        ASSERT_EQ(qv_sender_parse_list_line(c.line, &iotype, &name, &orig, &has_orig), c.rc);
        if (c.rc != 0) continue;
        EXPECT_EQ(iotype, c.iotype);
        // The longest accepted line gives no name here, so its path is not compared.
        if (c.name) {
            EXPECT_EQ(name, c.name);
        }
        EXPECT_EQ(has_orig, c.orig != nullptr);
        if (c.orig) {
            EXPECT_EQ(orig, c.orig);
        }
    }
}

TEST(AgentLists, MonitorListNamesEachTreeAsWritten) {
    std::string many;
    // Three lines more than the limit, so the expected list must stop at "/t" followed by
    // QVFSMONITOR_MAX_DIRS - 1.
    for (int i = 0; i < QVFSMONITOR_MAX_DIRS + 3; i++) many += "/t" + std::to_string(i) + "\n";
    std::vector<std::string> first_max;
    for (int i = 0; i < QVFSMONITOR_MAX_DIRS; i++) first_max.push_back("/t" + std::to_string(i));
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> dirs;
    } cases[] = {
        {"lines, CR LF and blanks", "/srv/a\r\n\n/srv/b\n/srv/c", {"/srv/a", "/srv/b", "/srv/c"}},
        {"a bar cannot travel in a journal line", "/srv/a|b\n/srv/ok\n", {"/srv/ok"}},
        // The zero byte used to cut the line: /srv/data was watched.
        {"a zero byte refuses the line", "/srv/data\0/elsewhere\n/srv/ok\n"s, {"/srv/ok"}},
        {"too long", std::string(QVFSMONITOR_MAX_LINE + 1, 'a') + "\n/srv/ok\n", {"/srv/ok"}},
        {"at most the first lines count", many, first_max},
    };
    const std::string path = qv_test_make_dir("monitor-list") + "/qvfsmonitor.cfg";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qv_test_write_file(path, c.text));
        std::vector<std::string> dirs;
        // A refused line does not fail the read: the result is still 0 and the trees after it are
        // kept, in file order.
        ASSERT_EQ(qvfsmonitor_read_list(path.c_str(), &dirs), 0);
        EXPECT_EQ(dirs, c.dirs);
    }
    std::vector<std::string> none;
    // Only a file that cannot be read gives -1 here.
    EXPECT_EQ(qvfsmonitor_read_list((path + ".missing").c_str(), &none), -1);
}

}  // namespace
