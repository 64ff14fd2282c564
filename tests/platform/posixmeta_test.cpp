// What a POSIX file carries beyond its stat text, read as a sender reads it
// and applied as a receiver applies it onto a file that already has ACLs
// and attributes of its own.
#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_owned.h"
#include "core/qv_posixmeta.h"
#include "support/qv_test_env.h"

namespace {

// Gives one file a set of ACLs and extended attributes, reads them with read_meta and applies them
// through a descriptor to a second file that has others, then reads that file back. set_acl
// prepares the starting state, and value_of and read_meta check the outcome. A second test makes a
// file with a hole and one without and compares the data regions reported for them. Where the file
// system takes no user attributes or ACLs, the first test is skipped.
bool set_acl(const std::string& path, acl_type_t type, const char* text) {
    acl_t acl = acl_from_text(text);
    bool ok = acl && acl_set_file(path.c_str(), type, acl) == 0;
    if (acl) acl_free(acl);
    return ok;
}

std::string value_of(const std::string& path, const char* name) {
    char buf[256];
    ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
    return n < 0 ? "<none>" : std::string(buf, (size_t)n);
}

qv_posix_meta read_meta(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    qv_posix_meta m;
    qv_posix_meta_read(path.c_str(), &st, &st, &m);
    return m;
}

TEST(PosixMeta, ApplyMakesTheFileTheSendersAndKeepsItsOwnSecurityLabel) {
    std::string dir = qv_test_make_dir("posixmeta");
    std::string from = dir + "/from", to = dir + "/to", sub = dir + "/sub";
    ASSERT_TRUE(qv_test_write_file(from, "x"));
    ASSERT_TRUE(qv_test_write_file(to, "x"));
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    if (setxattr(from.c_str(), "user.kept", "new", 3, 0) != 0 ||
        !set_acl(from, ACL_TYPE_ACCESS, "u::rw-,u:4242:r--,g::r--,m::r--,o::---"))
        GTEST_SKIP() << "the file system of " << dir << " refuses user.* attributes or ACLs";
    // Writing security.* attributes takes privilege on Linux, so the label is set and checked only
    // as root.
    const bool root = geteuid() == 0;
    ASSERT_EQ(setxattr(to.c_str(), "user.kept", "old", 3, 0), 0);
    ASSERT_EQ(setxattr(to.c_str(), "user.gone", "1", 1, 0), 0);
    if (root) {
        ASSERT_EQ(setxattr(to.c_str(), "security.qvtest", "label", 5, 0), 0);
    }
    ASSERT_TRUE(set_acl(sub, ACL_TYPE_DEFAULT, "u::rwx,u:4242:r-x,g::r-x,m::r-x,o::---"));

    qv_posix_meta m = read_meta(from);
    EXPECT_EQ(m.flags, (uint32_t)(QV_PM_ACL_ACCESS | QV_PM_XATTRS));
    EXPECT_EQ(m.acl_access, "user::rw-,user:4242:r--,group::r--,mask::r--,other::---");
    // An O_PATH descriptor names the file without opening it for reading or writing; fsetxattr on
    // one fails with EBADF, so the apply has to reach the attributes another way.
    Fd f(open(to.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_GE(f.fd, 0);
    EXPECT_EQ(qv_posix_meta_apply_fd(f.fd, &m, false, to.c_str()), 0);
    EXPECT_EQ(read_meta(to).acl_access, m.acl_access);
    EXPECT_EQ(value_of(to, "user.kept"), "new");
    EXPECT_EQ(value_of(to, "user.gone"), "<none>");
    if (root) {
        EXPECT_EQ(value_of(to, "security.qvtest"), "label");
    }

    // A directory whose sender has no default ACL loses its own.
    qv_posix_meta plain;
    Fd d(open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(qv_posix_meta_apply_fd(d.fd, &plain, true, sub.c_str()), 0);
    // Flags of zero show that the default ACL set on the directory above is gone.
    EXPECT_EQ(read_meta(sub).flags, 0u);
    // An ACL this host cannot take is refused with a logged failure.
    qv_posix_meta bad;
    bad.flags = QV_PM_ACL_ACCESS;
    bad.acl_access = "user::rw-,nobody knows";
    EXPECT_EQ(qv_posix_meta_apply_fd(f.fd, &bad, false, to.c_str()), -1);
}

// Holes and data: the regions of a file with holes, and of one without.
TEST(PosixMeta, DataRegionsLeaveTheHolesOut) {
    std::string dir = qv_test_make_dir("posixmeta");
    std::string holes = dir + "/holes", dense = dir + "/dense";
    Fd f(open(holes.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644));
    ASSERT_GE(f.fd, 0);
    ASSERT_EQ(ftruncate(f.fd, 16 << 20), 0);
    // One byte at 4 MiB takes up at least a whole block, so the region may start before it and end
    // after it. The checks below ask only that it covers the byte and is at most 1 MiB long.
    ASSERT_EQ(pwrite(f.fd, "a", 1, 4 << 20), 1);
    ASSERT_TRUE(qv_test_write_file(dense, std::string(10000, 'd')));
    std::vector<std::pair<uint64_t, uint64_t>> regions;
    ASSERT_EQ(qv_posix_data_regions(f.fd, 16 << 20, &regions), 0);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_LE(regions[0].first, 4u << 20);
    EXPECT_GT(regions[0].first + regions[0].second, 4u << 20);
    EXPECT_LE(regions[0].second, 1u << 20);
    EXPECT_EQ(read_meta(holes).flags, (uint32_t)QV_PM_SPARSE);
    Fd g(open(dense.c_str(), O_RDONLY | O_CLOEXEC));
    // The vector still holds the region of the other file; the exact comparison shows that it is
    // replaced, not appended to.
    ASSERT_EQ(qv_posix_data_regions(g.fd, 10000, &regions), 0);
    EXPECT_EQ(regions, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 10000}}));
    EXPECT_EQ(read_meta(dense).flags, 0u);
}

}  // namespace
