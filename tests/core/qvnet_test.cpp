// Host name resolution: owned copies of resolver results, the name list of a
// host, the once-read settings, the bounded lookup and anchored host
// patterns. A scripted resolver stands in for name service, so nothing here
// leaves the machine; the real resolver is asked only for loopback names.
#include "core/qvnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "codec_log_capture.h"
#include "core/qv_strings.h"

namespace {

// A host of the scripted resolver: its canonical name, addresses and aliases.
struct fake_host {
    std::string name;
    // Dotted IPv4 text, which copy_of turns into binary form.
    std::vector<std::string> addresses;
    std::vector<std::string> aliases;
};

// Read by the scripted resolver without a lock, so tests fill it before they start a lookup.
std::vector<fake_host> g_hosts;
std::atomic<int> g_lookups{0};

// Builds a resolver result on the stack's terms and copies it, as the real
// resolver path does.
qv_hostinfo* copy_of(const fake_host& host) {
    // Sized in advance because addr_list keeps pointers into it, and growing the vector could move
    // the elements. These locals end with the function, so the copy must not point into them.
    std::vector<in_addr> addrs(host.addresses.size());
    std::vector<char*> addr_list;
    for (size_t i = 0; i < addrs.size(); i++) {
        inet_pton(AF_INET, host.addresses[i].c_str(), &addrs[i]);
        addr_list.push_back(reinterpret_cast<char*>(&addrs[i]));
    }
    // Both lists of a hostent end with a null pointer, since the structure carries no counts.
    addr_list.push_back(nullptr);
    std::vector<char*> alias_list;
    for (const auto& a : host.aliases) alias_list.push_back(const_cast<char*>(a.c_str()));
    alias_list.push_back(nullptr);
    struct hostent he = {};
    he.h_name = const_cast<char*>(host.name.c_str());
    he.h_aliases = alias_list.data();
    he.h_addrtype = AF_INET;
    he.h_length = 4;
    he.h_addr_list = addr_list.data();
    return qvnet_hostinfo_copy(&he);
}

// Finds a host by its canonical name or one of its addresses, but not by an alias. The counter
// rises on failed lookups too, so tests can tell "not asked" from "not found".
qv_hostinfo* scripted_resolve(const char* name) {
    g_lookups++;
    for (const auto& h : g_hosts) {
        if (h.name == name) return copy_of(h);
        for (const auto& a : h.addresses)
            if (a == name) return copy_of(h);
    }
    return nullptr;
}

class HostNames : public ::testing::Test {
  protected:
    // The variables are cleared before the restart because settings are kept once read. In the
    // other order, a value left by an earlier test could still be picked up.
    void SetUp() override {
        unsetenv("QV_DNS_TIMEOUT");
        unsetenv("QV_BAD_DNS");
        qv_test_restart();
        g_hosts.clear();
        g_lookups = 0;
        qv_test_env_change([](qv_test_env& e) { e.resolve = scripted_resolve; });
    }
    void TearDown() override {
        // Drops the scripted environment, and the restart after it keeps settings read during this
        // test from reaching the next one.
        qv_test_env_set(nullptr);
        qv_test_restart();
    }
};

// Counts from 1 up to and including n: numbered("10.1.1.", 6) ends with 10.1.1.6.
std::vector<std::string> numbered(const char* prefix, int n) {
    std::vector<std::string> v;
    for (int i = 1; i <= n; i++) v.push_back(prefix + std::to_string(i));
    return v;
}

TEST_F(HostNames, CopyKeepsSixteenAliasesAndEveryAddress) {
    fake_host host{"big.example", numbered("10.1.1.", 6), numbered("alias", 20)};
    qv_hostinfo* info = copy_of(host);
    ASSERT_NE(nullptr, info);
    EXPECT_STREQ("big.example", info->name);
    EXPECT_EQ(AF_INET, info->addrtype);
    EXPECT_EQ(4, info->length);
    for (int i = 0; i < QV_HOSTINFO_MAX_ALIASES; i++) EXPECT_EQ(host.aliases[i], info->aliases[i]);
    // Of the 20 aliases only the first QV_HOSTINFO_MAX_ALIASES are kept. The slot after them holds
    // the null that ends the list.
    EXPECT_EQ(nullptr, info->aliases[QV_HOSTINFO_MAX_ALIASES]);
    // Walks to the terminating null and counts, so a dropped or an extra address is caught as well
    // as a changed one.
    int n = 0;
    for (; info->addresses[n]; n++) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, info->addresses[n], text, sizeof text);
        EXPECT_EQ(host.addresses[n], text);
    }
    EXPECT_EQ(6, n);
    qvnet_hostinfo_free(info);
    // Freeing null has to be harmless.
    qvnet_hostinfo_free(nullptr);
}

TEST_F(HostNames, NameListHoldsEachNameOnce) {
    // One alias repeats the canonical name and is expected once. The list is the canonical name,
    // then six addresses, then the two remaining aliases, nine entries in that order.
    g_hosts.push_back({"six.example", numbered("10.2.2.", 6), {"six", "six.example", "sixth"}});
    qv_sarray names;
    qv_sarray_init(&names);
    ASSERT_EQ(0, qvnet_host_names("six.example", &names));
    std::vector<std::string> got(names.element, names.element + names.len);
    std::vector<std::string> want{"six.example"};
    for (const auto& a : numbered("10.2.2.", 6)) want.push_back(a);
    want.push_back("six");
    want.push_back("sixth");
    EXPECT_EQ(want, got);

    ASSERT_EQ(0, qvnet_host_names("10.2.2.3", &names));  // the same host again adds nothing
    EXPECT_EQ(static_cast<int>(want.size()), names.len);
    EXPECT_EQ(-1, qvnet_host_names("nowhere.example", &names));
    qv_sarray_free(&names);
}

// An unset timeout gives 5, a negative one becomes 0 and "12" is taken as it is. The restart in
// each round is what lets a new value be seen.
TEST_F(HostNames, SettingsAreReadOnce) {
    const struct {
        const char* value;
        int expected;
    } cases[] = {{nullptr, 5}, {"-3", 0}, {"12", 12}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("QV_DNS_TIMEOUT", c.value, 1);
        else
            unsetenv("QV_DNS_TIMEOUT");
        qv_test_restart();
        EXPECT_EQ(c.expected, qvnet_dns_timeout()) << (c.value ? c.value : "unset");
        setenv("QV_DNS_TIMEOUT", "99", 1);  // later changes are not seen
        EXPECT_EQ(c.expected, qvnet_dns_timeout());
    }
    EXPECT_EQ(1, qvnet_dns_ok());
    setenv("QV_BAD_DNS", "", 1);
    qv_test_restart();
    EXPECT_EQ(0, qvnet_dns_ok());
}

TEST_F(HostNames, ResolveReturnsAnOwnedCopy) {
    g_hosts.push_back({"one.example", {"10.3.3.3"}, {}});
    EXPECT_EQ(nullptr, qvnet_resolve(nullptr, 0));
    // Zero, positive and negative timeouts must give the same answers for a resolver that replies
    // at once.
    for (int timeout : {0, 2, -1}) {
        qv_hostinfo* a = qvnet_resolve("one.example", timeout);
        qv_hostinfo* b = qvnet_resolve("one.example", timeout);
        ASSERT_NE(nullptr, a) << timeout;
        ASSERT_NE(nullptr, b) << timeout;
        // Both results are alive here, so different pointers prove that each call returned its own
        // memory, to be freed separately.
        EXPECT_NE(a->name, b->name);
        EXPECT_STREQ("one.example", a->name);
        qvnet_hostinfo_free(a);
        qvnet_hostinfo_free(b);
        EXPECT_EQ(nullptr, qvnet_resolve("none.example", timeout)) << timeout;
    }
}

// Lets a test move time by hand, so that the logging interval can be checked without waiting.
double g_fake_now = 0;
double fake_clock() { return g_fake_now; }

TEST_F(HostNames, FailuresAreLoggedOnceEvery900Seconds) {
    qv_test_env_change([](qv_test_env& e) { e.now = fake_clock; });
    codec_log_capture log;
    const char* lines[] = {
        "Could not resolve hostname ghost.example in ",
        "Please fix your hosts file, DNS or increase the value of QV_DNS_TIMEOUT\n",
        "An alternative is to set the environment variable QV_DNS_TIMEOUT to a larger timeout value\n",
    };
    // The interval runs from the last failure that was logged, not from the last failure. After
    // 1000, the one at 1900 is exactly 900 seconds later and stays silent, while 1901 logs. The
    // next line then needs more than 2801, which 2802 meets.
    const struct {
        double at;
        int logged;  // times each line has been logged after this failure
    } steps[] = {{1000, 1}, {1010, 1}, {1059, 1}, {1900, 1}, {1901, 2}, {2000, 2}, {2802, 3}};
    for (const auto& step : steps) {
        g_fake_now = step.at;
        EXPECT_EQ(nullptr, qvnet_resolve("ghost.example", 0));
        for (const char* line : lines) EXPECT_EQ(step.logged, log.count(line)) << "at " << step.at << ": " << line;
    }
}

// A resolver that hangs until released, as a dead name server does.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
// Guarded by g_gate_mutex, while g_hung_returned is atomic because the test reads it without the
// lock.
bool g_gate_open = false;
std::atomic<bool> g_hung_returned{false};

qv_hostinfo* hanging_resolve(const char* name) {
    std::unique_lock<std::mutex> lock(g_gate_mutex);
    // The predicate covers spurious wakeups and a gate that is already open when the lookup
    // arrives.
    g_gate_cv.wait(lock, [] { return g_gate_open; });
    // The name is read only after the gate opens, when the caller has already given up, so it must
    // still be valid by then.
    qv_hostinfo* info = copy_of({name, {"10.4.4.4"}, {}});
    g_hung_returned = true;
    return info;
}

TEST_F(HostNames, BoundedLookupGivesUpWithoutCancellingTheResolver) {
    // Both flags outlive a test, so they are reset for the case that it runs again in the same
    // process.
    g_gate_open = false;
    g_hung_returned = false;
    qv_test_env_change([](qv_test_env& e) { e.resolve = hanging_resolve; });
    // The gate is shut, so the null can only come from the one-second limit. The check below shows
    // that the lookup was still in progress at that time.
    EXPECT_EQ(nullptr, qvnet_resolve("slow.example", 1));
    EXPECT_FALSE(g_hung_returned);
    {
        // Changing the flag under the lock keeps the wakeup from falling between the resolver's
        // check of the flag and its going to sleep.
        std::lock_guard<std::mutex> lock(g_gate_mutex);
        g_gate_open = true;
    }
    g_gate_cv.notify_all();
    // The abandoned lookup completes on its own and frees its result.
    while (!g_hung_returned) sched_yield();
}

TEST_F(HostNames, LoopbackNamesResolveForReal) {
    // A null hook selects the real resolver.
    qv_test_env_change([](qv_test_env& e) { e.resolve = nullptr; });
    for (const char* name : {"127.0.0.1", "localhost"}) {
        qv_hostinfo* info = qvnet_resolve(name, 0);
        ASSERT_NE(nullptr, info) << name;
        ASSERT_NE(nullptr, info->addresses[0]) << name;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, info->addresses[0], text, sizeof text);
        // Only the prefix is compared, because a machine may map localhost to another loopback
        // address.
        EXPECT_EQ(0, strncmp(text, "127.", 4)) << name << " gave " << text;
        qvnet_hostinfo_free(info);
    }
    // Here 0 means a match and -1 none, the reverse of the 1 and 0 that the plain regex matchers
    // return.
    EXPECT_EQ(0, qv_host_regex_match("127.0.0.1", "127\\.0\\.0\\.1"));
}

TEST_F(HostNames, HostPatternsMatchWholeNamesAndResolvedNames) {
    g_hosts.push_back({"node7.example.net", {"10.0.0.15", "192.168.7.7"}, {"fileserver"}});
    g_hosts.push_back({"wide.example.net", {"110.0.0.15"}, {}});
    const struct {
        const char* name;
        const char* host;
        const char* pattern;
        int expected;
        int lookups;
    } cases[] = {
        {"star matches without a lookup", "anything", "*", 0, 0},
        {"null pattern", "anything", nullptr, -1, 0},
        {"pattern that does not compile", "anything", "(", -1, 0},
        {"the name itself", "node7.example.net", "node[0-9]+\\.example\\.net", 0, 0},
        {"only an alias matches", "node7.example.net", "fileserver", 0, 1},
        {"a resolved address matches", "node7.example.net", "192\\.168\\.7\\.[0-9]+", 0, 1},
        {"the canonical name of an address", "10.0.0.15", "node7.*", 0, 1},
        {"nothing matches", "node7.example.net", "printer", -1, 1},
        {"address inside a longer address", "110.0.0.15", "10.0.0.15", -1, 1},
        {"name inside a longer name", "node7.example.net", "example", -1, 1},
        {"unresolvable name", "ghost.example", "printer", -1, 1},
    };
    for (const auto& c : cases) {
        // Reset so that each row counts its own lookups.
        g_lookups = 0;
        EXPECT_EQ(c.expected, qv_host_regex_match(c.host, c.pattern)) << c.name;
        EXPECT_EQ(c.lookups, g_lookups) << c.name;
    }
}

}  // namespace
