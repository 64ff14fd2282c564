// Every fuzz target over its seed corpus and the inputs that once found a
// fault (tests/fuzz/corpus/<target>/), in the normal sanitizer build: a
// parser that crashes, leaks or breaks its promise on any of them fails
// here without a fuzzing run.
#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_target.h"
#include "support/qv_test_env.h"

namespace {

std::vector<std::string> corpus_files(const std::string& target) {
    std::string dir = std::string(QV_TEST_SRC_DIR) + "/fuzz/corpus/" + target;
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FuzzCorpus, EveryTargetRunsItsCorpus) {
    const auto& targets = qv_fuzz_targets();
    ASSERT_FALSE(targets.empty());
    for (const auto& t : targets) {
        std::vector<std::string> files = corpus_files(t.name);
        EXPECT_FALSE(files.empty()) << t.name << " has no seed corpus";
        for (const auto& f : files) {
            SCOPED_TRACE(f);
            std::string input = qv_test_read_file(f);
            EXPECT_EQ(t.fn(reinterpret_cast<const uint8_t*>(input.data()), input.size()), 0);
        }
        // The empty input too.
        EXPECT_EQ(t.fn(reinterpret_cast<const uint8_t*>(""), 0), 0) << t.name;
    }
}

}  // namespace
