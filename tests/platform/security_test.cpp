// Access-control text (SDDL) and privileges.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/qv_winsec.h"
#include "core/qvntfsacls.h"
#include "support/qv_test_env.h"

namespace {

// Turns file modes into SDDL text and back, and checks the outcome with lstat, stat or the fields
// of the parsed descriptor. The first tests go through qv_getacls, qv_putacls and
// qv_convert_string_to_sd, including text that must be refused without touching the file. The last
// ones cover privilege names and the repairs that give an owner access again. Several results
// depend on whether the tests run as root, so they ask for the effective user.
mode_t mode_of(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : (mode_t)-1;
}

// Unix users appear as S-1-22-1-uid and groups as S-1-22-2-gid. The effective user is the one who
// owns the files created here.
std::string ids() { return "S-1-22-1-" + std::to_string(geteuid()); }

TEST(Sddl, FileTextRoundTrips) {
    std::string dir = qv_test_make_dir("sddl");
    const mode_t modes[] = {0754, 0700, 0644, 0000, 0777, 0421};
    for (mode_t m : modes) {
        std::string f = dir + "/f" + std::to_string(m);
        ASSERT_TRUE(qv_test_write_file(f, "x"));
        ASSERT_EQ(chmod(f.c_str(), m), 0);
        char* text = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(qv_getacls(f.c_str(), &text, &len), 0) << m;
        EXPECT_EQ(len, strlen(text) + 1) << "the length counts the terminating zero";
        // All bits are cleared first, so those found afterwards come from the text.
        ASSERT_EQ(chmod(f.c_str(), 0), 0);
        EXPECT_EQ(qv_putacls(f.c_str(), text), 0) << text;
        EXPECT_EQ(mode_of(f), m) << text;
        qv_free_ntfs_acls(text);
    }
    std::string f = dir + "/f" + std::to_string(0754);
    char* text = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(chmod(f.c_str(), 0754), 0);
    ASSERT_EQ(qv_getacls(f.c_str(), &text, &len), 0);
    std::string g = "S-1-22-2-" + std::to_string(getegid());
    // Mode 0754 gives one entry per class: 7 is FRFWFX for the owner, 5 is FRFX for the group, and
    // 4 is FR for WD, which stands for Everyone.
    EXPECT_EQ(std::string(text),
              "O:" + ids() + "G:" + g + "D:(A;;FRFWFX;;;" + ids() + ")(A;;FRFX;;;" + g + ")(A;;FR;;;WD)");
    qv_free_ntfs_acls(text);
}

// The bits in present say what the text supplied and could be mapped: 1 for the owner, 2 for the
// group, 4 for the access list. Owner and list without a group give 5.
struct ParseCase {
    const char* name;
    std::string text;
    int result;
    uint32_t present;
    uint32_t mode;
};

TEST(Sddl, TextToDescriptor) {
    const std::string u = "S-1-22-1-1000", g = "S-1-22-2-50";
    // Rights become permission bits per class: FA is 7, FR 4, FW 2 and FX 1, so the first case
    // gives 0741. Denied bits are taken away: with FW denied to Everyone, FA leaves 5 for owner
    // and others, and the group has no entry, hence 0505. An entry for Everyone does not fill in
    // the owner's bits, which is why the system list case gives 0004.
    const ParseCase cases[] = {
        {"owner group other", "O:" + u + "G:" + g + "D:(A;;FA;;;" + u + ")(A;;FR;;;" + g + ")(A;;FX;;;WD)", 0, 7, 0741},
        {"deny for Everyone takes from all", "O:" + u + "D:(D;;FW;;;WD)(A;;FA;;;" + u + ")(A;;FA;;;WD)", 0, 5, 0505},
        {"deny for the owner only", "O:" + u + "D:(D;;FX;;;" + u + ")(A;;FA;;;" + u + ")", 0, 5, 0600},
        {"unknown account skipped", "O:" + u + "D:(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FR;;;" + u + ")", 0, 5, 0400},
        {"account other than the owner skipped", "O:" + u + "D:(A;;FA;;;S-1-22-1-7)", 0, 5, 0},
        {"hex rights", "O:" + u + "D:(A;;0x1F01FF;;;" + u + ")(A;;0x80000000;;;WD)", 0, 5, 0704},
        {"windows owner cannot be mapped", "O:BAG:SYD:PAI(A;OICI;FA;;;LA)", 0, 4, 0},
        {"no access control list", "O:" + u + "D:NO_ACCESS_CONTROL", 0, 1, 0},
        {"system list ignored", "O:" + u + "D:(A;;FR;;;WD)S:(AU;FA;FA;;;WD)", 0, 5, 0004},
        {"not sddl", "hello", -1, 0, 0},
        {"empty", "", -1, 0, 0},
        {"unterminated entry", "D:(A;;FA;;;WD", -1, 0, 0},
        {"bad rights", "D:(A;;fa;;;WD)", -1, 0, 0},
    };
    for (const ParseCase& c : cases) {
        void* sd = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(qv_convert_string_to_sd(c.text.c_str(), &sd, &size), c.result) << c.name;
        // A refused text leaves no descriptor to look at or to free.
        if (c.result != 0) continue;
        const qv_sd* d = static_cast<const qv_sd*>(sd);
        EXPECT_EQ(d->present, c.present) << c.name;
        EXPECT_EQ(d->mode, c.mode) << c.name;
        free(sd);
    }
}

TEST(Sddl, ApplyingNeverFollowsLinksNorTouchesOnBadText) {
    std::string dir = qv_test_make_dir("sddl-apply");
    std::string target = dir + "/target", link = dir + "/link";
    ASSERT_TRUE(qv_test_write_file(target, "t"));
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // This text would open the target to others if the link were followed; the mode check below
    // covers this call and the next one.
    EXPECT_EQ(qv_putacls(link.c_str(), "D:(A;;FA;;;WD)"), -1);
    EXPECT_EQ(qv_putacls(target.c_str(), "not sddl at all"), -1);
    EXPECT_EQ(mode_of(target), 0600u);

    // The text travels with its zero; a buffer without one is refused.
    std::string text = "D:(A;;FR;;;" + ids() + ")";
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), text.size(), 1, f);
    rewind(f);
    std::string buf(text.size(), '\0');
    // The length passed is that of the text alone, so the last byte read is ")" and not a zero.
    EXPECT_EQ(qv_readacls(f, target.c_str(), &buf[0], (uint32_t)text.size()), -1);
    fclose(f);
    EXPECT_EQ(qv_free_ntfs_acls(nullptr), 0);
}

TEST(Sddl, OwnerChangeNeedsThePrivilege) {
    std::string f = qv_test_make_dir("sddl-owner") + "/f";
    ASSERT_TRUE(qv_test_write_file(f, "x"));
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    // FRFW for the new owner is 6, the group has no entry and gets 0, and FR for Everyone is 4,
    // which makes 0604.
    std::string text = "O:S-1-22-1-4242G:S-1-22-2-4343D:(A;;FRFW;;;S-1-22-1-4242)(A;;FR;;;WD)";
    struct stat st;
    if (geteuid() == 0) {
        EXPECT_EQ(qv_putacls(f.c_str(), text.c_str()), 0);
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4343u);
        EXPECT_EQ(st.st_mode & 0777, 0604u);
    } else {
        EXPECT_EQ(qv_putacls(f.c_str(), text.c_str()), -1);
        EXPECT_EQ(mode_of(f), 0600u) << "bits for another owner are not applied to this one";
    }
}

TEST(Privileges, NamesMapToCapabilities) {
    // The two functions answer an unknown name differently: 0 from the first, -1 from the second.
    EXPECT_EQ(qv_winsec_set_privilege("SeNoSuchPrivilege", 1), 0);
    EXPECT_EQ(qvntfsacls_set_privilege("SeNoSuchPrivilege", 1), -1);
    EXPECT_EQ(qv_winsec_set_privilege("SeSecurityPrivilege", 1), 1);
    int held = qv_has_capability(CAP_DAC_READ_SEARCH);
    // Switching the backup privilege on reports whether the process holds the capability;
    // switching it off reports 1 either way.
    EXPECT_EQ(qv_winsec_set_privilege("SeBackupPrivilege", 1), held);
    EXPECT_EQ(qv_winsec_set_privilege("SeBackupPrivilege", 0), 1);
    if (geteuid() == 0) {
        EXPECT_EQ(held, 1);
    }
}

TEST(Privileges, RepairsGiveTheOwnerWhatItNeedsAndNoMore) {
    std::string dir = qv_test_make_dir("repair");
    std::string f = dir + "/f", d = dir + "/d", link = dir + "/link", victim = dir + "/victim";
    ASSERT_TRUE(qv_test_write_file(f, "x"));
    ASSERT_EQ(chmod(f.c_str(), 0444), 0);
    ASSERT_EQ(mkdir(d.c_str(), 0555), 0);
    ASSERT_TRUE(qv_test_write_file(victim, "v"));
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);

    // Success is 1 here but 0 from qv_winsec_take_ownership below. The file goes from 0444 to
    // 0600: the owner gains writing, and group and others lose reading.
    EXPECT_EQ(qv_winsec_reset_acl(f.c_str()), 1);
    EXPECT_EQ(mode_of(f), 0600u);
    EXPECT_EQ(qv_winsec_take_ownership(d.c_str()), 0);
    // A directory gets 0700 and not 0600, because the owner needs the execute bit to enter it.
    EXPECT_EQ(mode_of(d), 0700u);
    EXPECT_EQ(qv_winsec_reset_admin_acl(link.c_str()), 0);
    // The repair was given the link; the file behind it keeps its mode.
    EXPECT_EQ(mode_of(victim), 0644u);
    EXPECT_EQ(qv_winsec_take_ownership((dir + "/missing").c_str()), -1);
}

}  // namespace
