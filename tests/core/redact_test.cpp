// Masking of secrets in lines that leave the process.
#include <gtest/gtest.h>

#include "core/qv_redact.h"

namespace {

TEST(Redact, MasksWhatLooksSecretAndNothingElse) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"<receiver hname='h' password='pw1' storepath='/s'/>",
         "<receiver hname='h' password='********' storepath='/s'/>"},
        {"<link key=\"k\" iv=\"i\" fkey='fk' fiv='fi' archive='1'>",
         "<link key=\"********\" iv=\"********\" fkey='********' fiv='********' archive='1'>"},
        {"\"keygensecret\"=\"abcdef\"", "\"keygensecret\"=\"********\""},
        {"QV_SECRET=/etc/pw other", "QV_SECRET=******** other"},
        {"Password = 'a b c'", "Password = '********'"},
        {"qvq -l L -w pw -n /d", "qvq -l L -w ******** -n /d"},
        {"qvq -wpw -n /d", "qvq -w******** -n /d"},
        {"qvq -vw pw", "qvq -vw ********"},
        {"qvq -w", "qvq -w"},
        {"get http://user:pw@host/x now", "get http://user:********@host/x now"},
        {"get http://host:8080/x", "get http://host:8080/x"},
        {"Passwords must match; the key is long", "Passwords must match; the key is long"},
        {"0 * * * * qvq -n /data/key.txt", "0 * * * * qvq -n /data/key.txt"},
    };
    for (const Case& c : cases) EXPECT_EQ(qv_redact_line(c.in), c.out) << c.in;
}

TEST(Redact, SecretNames) {
    for (const char* name : {"password", "QV_SECRET", "MY_API_TOKEN", "fkey", "iv", "FIV", "db_credentials", "passwd"})
        EXPECT_EQ(qv_redact_is_secret_name(name), 1) << name;
    for (const char* name : {"PATH", "archive", "hname", "storepath", "PWD", "HOME"})
        EXPECT_EQ(qv_redact_is_secret_name(name), 0) << name;
}

}  // namespace
