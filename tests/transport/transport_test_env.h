// Test scaffolding shared by the transport tests: a fresh base directory
// per test with its etc directory, a registry file of the test's own, and a
// resolver that never leaves the machine.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <string>

#include "core/qv_dirconfig.h"
#include "core/qv_util.h"
#include "core/qvnet.h"
#include "support/qv_test_env.h"

namespace qvtest {

// A resolver that knows "localhost" (127.0.0.1) and nothing else, so that
// the tests never wait on the machine's name service.
inline qv_hostinfo* fake_resolve(const char* name) {
    if (!name || (strcmp(name, "localhost") != 0 && strcmp(name, "127.0.0.1") != 0)) return nullptr;
    qv_hostinfo* h = static_cast<qv_hostinfo*>(calloc(1, sizeof(qv_hostinfo)));
    h->name = strdup("localhost");
    h->addrtype = AF_INET;
    h->length = 4;
    h->addresses = static_cast<unsigned char**>(calloc(2, sizeof(unsigned char*)));
    h->addresses[0] = static_cast<unsigned char*>(malloc(4));
    const unsigned char lo[4] = {127, 0, 0, 1};
    memcpy(h->addresses[0], lo, 4);
    return h;
}

// A base directory of its own for each test, below the test program's, with
// bin, etc, data, tmp and logs; removed again at the end of the test.
class BaseDirTest : public ::testing::Test {
  protected:
    std::string base;
    std::string etc;

    void SetUp() override {
        base = qv_test_make_dir("base");
        ASSERT_FALSE(base.empty());
        etc = base + "/etc";
        for (const char* d : {"bin", "etc", "data", "tmp", "logs"}) std::filesystem::create_directories(base + "/" + d);
        setenv("QV_BASE_DIR", base.c_str(), 1);
        setenv("QV_REGISTRY_FILE", (base + "/registry.reg").c_str(), 1);
        for (const char* v : kClearedVars) unsetenv(v);
        qv_set_base_dir(base.c_str());
        qv_test_restart();
        qv_test_env_change([](qv_test_env& e) { e.resolve = fake_resolve; });
    }

    // Later tests of the same program see the program's own base directory
    // and registry again, not this test's removed ones.
    void TearDown() override {
        qv_test_env_set(nullptr);
        const std::string& own = qv_test_base_dir();
        setenv("QV_BASE_DIR", own.c_str(), 1);
        setenv("QV_REGISTRY_FILE", (own + "/registry.reg").c_str(), 1);
        qv_set_base_dir(own.c_str());
        qv_test_restart();
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }

    static constexpr const char* kClearedVars[] = {
        "QV_XML_CFG",     "QV_MAX_CAPACITY",      "QV_MIN_CAPACITY", "QV_MAX_PAYLOAD_SZ", "QV_MAX_ROWS",
        "QV_MAX_PAYLOAD", "QV_DISTRIBUTION_PORT", "QV_MAXDBWAIT",    "QV_DB_CACHE_SIZE",  "QV_DB_INCVAC",
        "QV_VACSIZE",     "QV_KEYGEN_SECRET",     "QV_DATA_DIR",     "QV_TMP_DIR",        "QV_ETC_DIR",
        "QV_VAR_DIR",     "QV_BIN_DIR",           "HOSTNAME",        "COMPUTERNAME",      "QV_SECRET"};
};

}  // namespace qvtest
