// File operations as data, so that the monitor's tests read as tables:
// each operation works on paths relative to a case's base directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/qv_test_env.h"

// CHMOD gives `a` mode 0750; SYMLINK makes the link `a` to the text `b`;
// TOUCH sets the times of `a` itself (a link is not followed).
enum FsOpKind { MKDIR, WRITE, APPEND, REMOVE, RMDIR, RENAME, CHMOD, SYMLINK, TOUCH };

struct FsOp {
    FsOpKind kind;
    const char* a;
    const char* b;  // RENAME's target, SYMLINK's text
};

inline void run_fs_op(const std::string& base, const FsOp& op) {
    std::string a = base + "/" + op.a;
    std::string b = op.b ? base + "/" + op.b : "";
    switch (op.kind) {
        case MKDIR:
            ASSERT_EQ(mkdir(a.c_str(), 0700), 0) << a;
            break;
        case WRITE:
            ASSERT_TRUE(qv_test_write_file(a, "data")) << a;
            break;
        case APPEND: {
            std::ofstream f(a, std::ios::app);
            f << "more";
            break;
        }
        case REMOVE:
            ASSERT_EQ(unlink(a.c_str()), 0) << a;
            break;
        case RMDIR:
            ASSERT_EQ(rmdir(a.c_str()), 0) << a;
            break;
        case RENAME:
            ASSERT_EQ(rename(a.c_str(), b.c_str()), 0) << a << " -> " << b;
            break;
        case CHMOD:
            ASSERT_EQ(chmod(a.c_str(), 0750), 0) << a;
            break;
        case SYMLINK:
            ASSERT_EQ(symlink(op.b, a.c_str()), 0) << a;
            break;
        case TOUCH:
            ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), nullptr, AT_SYMLINK_NOFOLLOW), 0) << a;
            break;
    }
}
