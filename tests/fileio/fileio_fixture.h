// Small helpers shared by the file I/O tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/qv_owned.h"
#include "support/qv_test_env.h"

using CBuf = BytePtr;
using CText = CharPtr;

// Deterministic bytes that differ from segment to segment.
inline std::string pattern_bytes(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// A test with a fresh directory of its own.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = qv_test_make_dir("fileio");
        ASSERT_FALSE(dir_.empty());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Writes a file in the directory and returns its path.
    std::string make(const std::string& name, const std::string& data) const {
        std::string p = path(name);
        EXPECT_TRUE(qv_test_write_file(p, data));
        return p;
    }
    std::string dir_;
};
