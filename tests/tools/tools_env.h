// Fixtures for the tool tests: the real programs of the build run against
// an installation (base directory) of their own.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_env.h"

namespace tools {

using e2e::bin;
using e2e::make_dirs;

// An installation with its etc, logs and tmp directories.
struct Install {
    std::string base;
    explicit Install(const std::string& tag) : base(qv_test_make_dir(tag)) {
        for (const char* d : {"etc", "logs", "tmp"}) make_dirs(base + "/" + d);
    }
    std::string path(const std::string& rel) const { return base + "/" + rel; }
    std::map<std::string, std::string> env() const { return {{"QV_BASE_DIR", base}, {"QV_BIN_DIR", QV_TEST_BIN_DIR}}; }
    void write(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
        qv_test_write_file(path(rel), text);
        chmod(path(rel).c_str(), mode);
    }
};

// Runs a tool of the build for the installation.
inline QvRunResult run(const Install& in, const std::string& tool, const std::vector<std::string>& args,
                       std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {bin(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const auto& kv : in.env()) env.emplace(kv.first, kv.second);
    return qv_test_run(argv, env);
}

inline bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

}  // namespace tools
