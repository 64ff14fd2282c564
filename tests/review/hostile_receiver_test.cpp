// The real qv_sender against a hand-written receiver that accepts its hello
// and then lies: the sender sends nothing it did not list, never reports a
// file as sent that the receiver did not take, and ends with a failure.
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "review/hostile_peer.h"

namespace {

// Listens on a free port for one sender; after the hello and the file list
// it plays `script` and notes every message type it receives.
class LyingReceiver {
  public:
    using Script = std::function<void(qv_conn*)>;
    explicit LyingReceiver(Script script) : script_(std::move(script)) {
        fd_ = qv_tcp_server(0);
        port_ = qv_socket_local_port(fd_);
        thread_ = std::thread([this] { serve(); });
    }
    ~LyingReceiver() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Waits for the end of the exchange; the message types the sender sent
    // after its file list.
    std::vector<int> received() {
        thread_.join();
        thread_ = std::thread([] {});
        return types_;
    }

  private:
    void serve() {
        int c = qv_tcp_accept(fd_, 60);
        if (c < 0) return;
        qv_conn* h = nullptr;
        qv_conn_attach(&h, "sender", 0, c);
        h->so->timeout = 30;
        // As a receiver of this build: TLS keyed by the link's password.
        qv_tls_resolver resolve = [](const std::string& identity, qv_tls_key_source* key, std::string*) {
            qv_tls_server_key(identity, e2e::kLinkPassword, "link L1", key);
            return 0;
        };
        if (qv_tls_accept(h->so, resolve, 30) != 0) {
            qv_conn_free(h);
            return;
        }
        Msg hello = recv_msg(h);
        if (hello && hello->msg == QV_MSG_HELLO) {
            qv_send_empty_msg(h, QV_MSG_HELLO);
            Msg list = recv_msg(h);
            if (list && (list->msg == QV_MSG_FILE_LIST || list->msg == QV_MSG_FILE_LIST_FULL)) {
                script_(h);
                while (Msg m = recv_msg(h)) types_.push_back(m->msg);
            }
        }
        qv_conn_free(h);
    }
    Script script_;
    int fd_ = -1;
    int port_ = -1;
    std::vector<int> types_;
    std::thread thread_;
};

TEST(HostileReceiver, SenderSendsOnlyWhatItListedAndReportsWhatFailed) {
    review::share_transport_password();
    e2e::Site site("sender");
    const std::string src = site.base + "/src";
    e2e::make_dirs(src);
    ASSERT_TRUE(qv_test_write_file(src + "/f", "listed content\n"));
    site.configure(e2e::link_xml("L1", "/nowhere"));
    const std::string list = site.base + "/batch.list", status = site.base + "/batch.status";
    ASSERT_TRUE(qv_test_write_file(list, src + "/f\n"));
    struct Case {
        const char* name;
        LyingReceiver::Script script;
        bool data_sent;           // the file's data went out
        const char* file_status;  // status field of the file's line
        bool broke;               // the exchange broke: the status file says so in its cause line
    } cases[] = {
        {"missing file beyond the list", [](qv_conn* h) { send_fids(h, QV_MSG_MISSING, {1}); }, false, "-1", true},
        {"missing list longer than the batch",
         [](qv_conn* h) {
             Body b;
             b.u32(1000).u32(0).u64(0);
             send_raw(h, QV_MSG_MISSING, b.b);
         },
         false, "-1", true},
        {"update of a file that was no candidate",
         [](qv_conn* h) {
             send_fids(h, QV_MSG_MISSING, {});
             send_fids(h, QV_MSG_UPDATE_CANDIDATES, {});
             send_fids(h, QV_MSG_UPDATE_LIST, {0});
         },
         false, "-1", true},
        {"file reported failed in the error list",
         [](qv_conn* h) {
             send_fids(h, QV_MSG_MISSING, {0});
             while (Msg m = recv_msg(h))
                 if (m->msg != QV_MSG_DATA || m->more == 0) break;
             send_fids(h, QV_MSG_UPDATE_CANDIDATES, {});
             send_fids(h, QV_MSG_UPDATE_LIST, {});
             recv_msg(h);  // the strategy
             send_fids(h, QV_MSG_ERRORS, {0}, {-1});
         },
         true, "-1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LyingReceiver r(c.script);
        QvRunResult run = e2e::send(site, r.port(), "L1", {"-i", list, "-s", status});
        std::vector<int> after = r.received();
        EXPECT_EQ(std::count(after.begin(), after.end(), QV_MSG_DATA), 0);
        std::vector<std::string> lines, causes;
        for (const std::string& l : e2e::lines_of(qv_test_read_file(status)))
            (l.rfind("!", 0) == 0 ? causes : lines).push_back(l);
        EXPECT_EQ(causes.size(), c.broke ? 1u : 0u) << run.out << run.err;
        if (c.broke && !causes.empty()) {
            EXPECT_EQ(causes[0].rfind("!transfer|the transfer to ", 0), 0u) << causes[0];
        }
        ASSERT_EQ(lines.size(), 1u) << run.out << run.err;
        EXPECT_EQ(e2e::field(lines[0], 2), c.file_status) << lines[0];
        EXPECT_EQ(e2e::field(lines[0], 6), src + "/f");
        if (!c.data_sent) {
            EXPECT_EQ(e2e::field(lines[0], 4), "0") << "no byte of the file went out";
        }
    }
}

}  // namespace
