// What one connection leaves behind in a receiver that serves the next one
// itself (forking off): nothing of its link may serve another link.
#include <gtest/gtest.h>

#include <string>

#include "review/hostile_peer.h"
#include "transport/qv_crypt.h"

namespace {

using review::HostilePeer;

class ReceiverState : public ::testing::Test {
  protected:
    e2e::Site site{"state"};
    std::string store;
    void SetUp() override {
        review::share_transport_password();
        store = site.base + "/store";
        e2e::make_dirs(store + "/plain");
        e2e::make_dirs(store + "/secret");
    }
};

// A link that decrypts file-encrypted data with its file key, then a link
// without one: the second stores what it is sent as it came, and the
// receiver goes on serving.
TEST_F(ReceiverState, FileKeyOfOneLinkNeverServesTheNext) {
    std::string secret_link = e2e::link_xml("SECRET", store + "/secret", "decrypt='1' fkey='file-key' fiv='file-iv'");
    std::string plain_link = e2e::link_xml("PLAIN", store + "/plain");
    site.configure("<config>" + secret_link.substr(8, secret_link.rfind("</config>") - 8) + plain_link.substr(8));
    e2e::Receiver r(site);
    ASSERT_TRUE(r.start({"-f", "0"}));
    {
        HostilePeer first;
        ASSERT_TRUE(first.connect_and_login(r.port(), "SECRET"));
        ASSERT_EQ(send_raw(first.h, QV_MSG_END, {}), 0);
    }
    HostilePeer second;
    ASSERT_TRUE(second.connect_and_login(r.port(), "PLAIN"));
    const std::string plain(40, 'P');
    char* key = qv_md5_hex("file-key");
    unsigned char* block = nullptr;
    int block_len = 0;
    ASSERT_EQ(qv_crypt_encrypt_block(reinterpret_cast<const unsigned char*>(plain.data()), (int)plain.size(), &block,
                                     &block_len, key, nullptr),
              0);
    free(key);
    const std::string blocks(reinterpret_cast<char*>(block), (size_t)block_len);
    free(block);
    ASSERT_EQ(send_raw(second.h, QV_MSG_FILE_LIST, list_body(1, {{0, "/f", 2, 1, "", (long long)plain.size()}})), 0);
    ASSERT_EQ(take_fids(second.h, QV_MSG_MISSING).fids, std::vector<uint32_t>{0});
    Body data;
    data.u32(0).u64(0).u32((uint32_t)blocks.size()).bytes(blocks.data(), blocks.size());
    qv_pmsg* m = qv_pmsg_new(QV_MSG_DATA, 0, 0, data.b.data(), (uint32_t)data.b.size());
    m->encryption = QV_ENCRYPTED_FILE_FLAG;
    ASSERT_EQ(qv_send_pmsg(second.h, m), 0);
    qv_pmsg_free(&m);
    take_fids(second.h, QV_MSG_UPDATE_CANDIDATES);
    take_fids(second.h, QV_MSG_UPDATE_LIST);
    send_strategy(second.h);
    FidsSeen errors = take_fids(second.h, QV_MSG_ERRORS);
    ASSERT_TRUE(errors.ok);
    EXPECT_TRUE(errors.fids.empty());
    EXPECT_EQ(qv_test_read_file(store + "/plain/f"), blocks);
    EXPECT_TRUE(r.running());
}

}  // namespace
