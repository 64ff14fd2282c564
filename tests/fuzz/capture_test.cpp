// Real traffic for the fuzz targets: the real sender replicates a small
// tree, then a changed copy of it (the windowed delta) and a pushed
// configuration, to the real receiver through a relay on 127.0.0.1 that
// records every frame. The recorded bodies must pass the same parsers the
// fuzz targets drive; with QV_FUZZ_CAPTURE_DIR set they are also written
// there as seed inputs, one folder per target (tests/fuzz/corpus/ holds
// the committed ones).
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <thread>

#include "core/qv_cbuf.h"
#include "fuzz/fuzz_target.h"
#include "tests/e2e/e2e_env.h"
#include "transport/qv_msgstream.h"
#include "transport/qv_syncbody.h"
#include "transport/qv_updates.h"

using namespace e2e;

namespace {

struct Frame {
    int conn;  // connections through the relay, from 0
    bool from_sender;
    std::string wire;
    // The frame decoded as its reader sees it.
    int type = -1;
    uint32_t error = 0;
    int more = 0;
    std::string body;
};

bool read_all(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// A relay between the sender and the receiver's port that records frames.
class Relay {
  public:
    explicit Relay(int target_port) : target_(target_port) {
        listen_fd_ = qv_tcp_server(0);
        port_ = qv_socket_local_port(listen_fd_);
        thread_ = std::thread([this] { serve(); });
    }
    ~Relay() {
        stop_ = true;
        shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    std::vector<Frame> frames() {
        std::lock_guard<std::mutex> lock(mu_);
        return frames_;
    }

  private:
    void serve() {
        while (!stop_) {
            int a = qv_tcp_accept(listen_fd_, 1);
            if (a < 0) continue;
            int b = qv_tcp_client("127.0.0.1", target_);
            if (b < 0) {
                close(a);
                continue;
            }
            const int conn = conns_++;
            std::thread up([&] { pump(a, b, true, conn); });
            pump(b, a, false, conn);
            up.join();
            close(a);
            close(b);
        }
    }
    // Copies whole frames from one side to the other until either ends.
    void pump(int from, int to, bool from_sender, int conn) {
        for (;;) {
            Frame f;
            f.conn = conn;
            f.from_sender = from_sender;
            f.wire.resize(QV_PMSG_HDR_SIZE);
            if (!read_all(from, &f.wire[0], QV_PMSG_HDR_SIZE)) break;
            qv_pmsg hdr;
            qv_pmsg_ntoh(reinterpret_cast<const unsigned char*>(f.wire.data()), &hdr);
            if (hdr.data_len > QV_MAX_MSG_SIZE) break;
            f.wire.resize(QV_PMSG_HDR_SIZE + hdr.data_len);
            if (hdr.data_len > 0 && !read_all(from, &f.wire[QV_PMSG_HDR_SIZE], hdr.data_len)) break;
            if (!write_all(to, f.wire.data(), f.wire.size())) break;
            decode(&f);
            std::lock_guard<std::mutex> lock(mu_);
            frames_.push_back(std::move(f));
        }
        shutdown(to, SHUT_WR);
    }
    static void decode(Frame* f) {
        static std::mutex one_at_a_time;  // the fuzz connections' table is not shared
        std::lock_guard<std::mutex> lock(one_at_a_time);
        if (f->wire.size() > QV_FUZZ_MAX_INPUT) return;
        // A pack (type 125) is taken only where the receiver expects one:
        // it is decoded as a data message is, and its body is the pack.
        std::string wire = f->wire;
        qv_pmsg hdr;
        qv_pmsg_ntoh(reinterpret_cast<const unsigned char*>(wire.data()), &hdr);
        const bool pack = hdr.msg == QV_MSG_STREAM;
        if (pack) {
            hdr.msg = QV_MSG_DATA;
            qv_pmsg_hton(&hdr, reinterpret_cast<unsigned char*>(&wire[0]));
        }
        qv_conn* c = qv_fuzz_conn(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
        qv_pmsg* m = nullptr;
        if (c && qv_recv_pmsg(c, &m) == 0) {
            f->type = pack ? QV_MSG_STREAM : m->msg;
            f->error = m->error;
            f->more = m->more;
            f->body.assign(m->data, m->data_len);
        }
        qv_pmsg_free(&m);
        qv_fuzz_conn_free(c);
    }

    int target_;
    int listen_fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    int conns_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<Frame> frames_;
};

std::string be32(uint32_t v) {
    unsigned char t[4];
    qv_put_u32(t, v);
    return std::string(reinterpret_cast<char*>(t), 4);
}

// Text-like content: numbered lines of words.
std::string text_lines(int n, int seed) {
    static const char* const kWords[] = {"alpha", "delta", "replica", "window", "segment", "journal", "tree"};
    std::string s;
    for (int i = 0; i < n; i++) {
        s += std::to_string(i) + ":";
        for (int w = 0; w < 8; w++) s += std::string(" ") + kWords[(i * 7 + w * 3 + seed) % 7];
        s += "\n";
    }
    return s;
}

int run_target(const char* name, const std::string& input) {
    for (const auto& t : qv_fuzz_targets())
        if (strcmp(t.name, name) == 0) return t.fn(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    return -1;
}

class CaptureTest : public ::testing::Test {
  protected:
    Site rsite{"capture-receiver"};
    Site ssite{"capture-sender"};
    std::string store, src, list, status;

    void SetUp() override {
        for (const Site* s : {&rsite, &ssite})
            qv_test_write_file(s->etc + "/qvpasswd", std::string("*:") + QV_FUZZ_PASSWORD + "\n");
        store = rsite.base + "/store";
        src = ssite.base + "/src";
        list = ssite.base + "/batch.list";
        status = ssite.base + "/batch.status";
        make_dirs(store);
        make_dirs(src + "/docs/notes");
        // The relay reads the legacy wire's frames (TLS would hide them).
        std::string xml = link_xml("L1", store, "strip='" + src + "' transport='legacy'");
        rsite.configure(xml);
        ssite.configure(xml);
    }
    void send_files(int port, const std::vector<std::string>& names, const std::vector<std::string>& extra = {}) {
        std::string text;
        for (const auto& n : names) text += src + "/" + n + "\n";
        qv_test_write_file(list, text);
        std::vector<std::string> args = {"-i", list, "-s", status};
        args.insert(args.end(), extra.begin(), extra.end());
        QvRunResult run = send(ssite, port, "L1", args);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
    }
};

TEST_F(CaptureTest, RealTrafficPassesTheParsersOfTheFuzzTargets) {
    const std::vector<std::string> names = {"readme.txt", "docs/guide.md", "docs/notes/big.log", "docs/empty"};
    qv_test_write_file(src + "/readme.txt", "replicated by the suite\n");
    qv_test_write_file(src + "/docs/guide.md", text_lines(200, 1));
    qv_test_write_file(src + "/docs/notes/big.log", text_lines(400, 2));
    qv_test_write_file(src + "/docs/empty", "");
    Receiver r(rsite);
    ASSERT_TRUE(r.start());
    Relay relay(r.port());
    send_files(relay.port(), names);
    // The sender's status file of each run, as the engine reads it back.
    std::vector<std::string> statuses = {qv_test_read_file(status)};
    // A few lines change in the large file: its second run is a delta.
    std::string big = text_lines(400, 2);
    big.replace(12000, 20, "-- changed in place --");
    qv_test_write_file(src + "/docs/notes/big.log", big);
    qv_test_write_file(src + "/docs/guide.md", text_lines(210, 1));
    const std::string pushed = ssite.base + "/pushed.cfg";
    qv_test_write_file(pushed, link_xml("L1", store, "strip='" + src + "' versions='2' transport='legacy'"));
    send_files(relay.port(), names, {"-x", pushed});
    ASSERT_TRUE(eventually([&] { return qv_test_read_file(store + "/docs/notes/big.log") == big; }));
    statuses.push_back(qv_test_read_file(status));

    // What each target reads, taken from the frames.
    std::map<std::string, std::vector<std::string>> seeds;
    for (const std::string& text : statuses) {
        EXPECT_EQ(run_target("status_file", be32((uint32_t)names.size() - 1) + text), 0);
        seeds["status_file"].push_back(be32((uint32_t)names.size() - 1) + text);
    }
    uint32_t maxf = 0;
    uint32_t segsize = 0, nseg = 0;
    uint64_t wstart = 0, wend = 0;
    int lists = 0, digests = 0, chunks = 0, packs = 0;
    for (const Frame& f : relay.frames()) {
        seeds["message"].push_back(f.wire);
        const auto* b = reinterpret_cast<const unsigned char*>(f.body.data());
        const std::string flags = be32(f.error != 0 ? 1 : 0);
        switch (f.type) {
            case QV_MSG_HELLO:
                if (f.from_sender) seeds["hello"].push_back(f.wire);
                break;
            case QV_MSG_FILE_LIST:
            case QV_MSG_FILE_LIST_FULL: {
                qv_row** rows = nullptr;
                uint32_t n = 0;
                ASSERT_EQ(qv_unpack_file_list(b, f.body.size(), &rows, &maxf, &n), 0);
                qv_rows_free(rows, (int)maxf);
                lists++;
                seeds["file_list"].push_back(f.body);
                break;
            }
            case QV_MSG_MD5_LIST: {
                qv_fuzz_batch batch((int)maxf);
                uint32_t count = 0;
                EXPECT_EQ(qv_unpack_md5_list(b, f.body.size(), &count, maxf, batch.rows), 0);
                digests++;
                seeds["md5_list"].push_back(be32(0xFFFFFF00u | (maxf - 1)) + f.body);
                break;
            }
            case QV_MSG_UPDATE_CANDIDATES:
                seeds["fid_list"].push_back(be32((maxf - 1) << 8) + f.body);
                break;
            case QV_MSG_ERRORS:
                seeds["error_list"].push_back(be32(((maxf - 1) << 8) | (f.error != 0 ? 1 : 0)) + f.body);
                break;
            case QV_MSG_WINDOW_HASH:
                if (f.from_sender && f.body.size() >= QV_WINDOW_HASH_BODY) {
                    const unsigned char* p = b + 4;
                    const unsigned char* e = b + f.body.size();
                    p = qv_get_u32(p, e, &segsize);
                    p = qv_get_u64(p, e, &wstart);
                    qv_get_u64(p, e, &wend);
                    nseg = (uint32_t)((wend - wstart + segsize - 1) / segsize);
                    seeds["window_hash"].push_back(flags + f.body);
                }
                break;
            case QV_MSG_CHUNK_HASHES:
                if (segsize == 4096) {
                    chunks++;
                    seeds["chunk_hashes"].push_back(be32(1 << 8) + be32((uint32_t)(wstart / 16)) +
                                                    be32((uint32_t)(wend - wstart)) + f.body);
                }
                break;
            case QV_MSG_SEGMENTS:
                if (!f.from_sender && f.body.size() >= 8)
                    seeds["segment_request"].push_back(be32(nseg << 8) + be32((uint32_t)(wstart / 16)) +
                                                       be32((uint32_t)(wend - wstart)) + f.body);
                break;
            case QV_MSG_CONFIG:
                if (f.from_sender) seeds["xml_config"].push_back(f.body);
                break;
            case QV_MSG_STREAM:
                packs++;
                seeds["message:pack"].push_back(f.wire);
                break;
        }
    }
    // The receiver's whole side of each run: the sender's frames from the
    // file list on and, before the second run, the files the first one left.
    const std::map<std::string, std::string> first_run = {{"readme.txt", "replicated by the suite\n"},
                                                          {"docs/guide.md", text_lines(200, 1)},
                                                          {"docs/notes/big.log", text_lines(400, 2)},
                                                          {"docs/empty", ""}};
    auto record = [](int type, int flags, const std::string& bytes) {
        return be32((uint32_t)type << 16 | (uint32_t)flags) + be32((uint32_t)bytes.size()) + bytes;
    };
    for (int conn = 0; conn < 2; conn++) {
        std::string rec;
        if (conn == 1)
            for (const auto& kv : first_run) rec += record(0, 0, (src + "/" + kv.first).substr(1) + '\0' + kv.second);
        bool listed = false;
        for (const Frame& f : relay.frames()) {
            if (f.conn != conn || !f.from_sender || f.type <= 0) continue;
            listed = listed || f.type == QV_MSG_FILE_LIST || f.type == QV_MSG_FILE_LIST_FULL;
            if (listed) rec += record(f.type, (f.error != 0 ? 1 : 0) | (f.more != 0 ? 2 : 0), f.body);
        }
        EXPECT_TRUE(listed) << "run " << conn;
        seeds["receiver_session"].push_back(rec);
    }
    // Replayed through the target, the first run delivers the files from
    // its packs and the second updates the large file, as each did through
    // the real receiver: the seeds reach every step.
    const std::string replica = qv_fuzz_base_dir() + "/fuzz-store" + src;
    ASSERT_EQ(seeds["receiver_session"].size(), 2u);
    EXPECT_EQ(run_target("receiver_session", seeds["receiver_session"][0]), 0);
    for (const auto& kv : first_run) EXPECT_TRUE(qv_test_read_file(replica + "/" + kv.first) == kv.second) << kv.first;
    EXPECT_EQ(run_target("receiver_session", seeds["receiver_session"][1]), 0);
    EXPECT_TRUE(qv_test_read_file(replica + "/docs/notes/big.log") == big);

    EXPECT_EQ(lists, 2);
    EXPECT_GE(digests, 1);
    EXPECT_GE(chunks, 1) << "the second run should have been a delta";
    // Packs are in the seeds: the target takes them as the receiver does.
    EXPECT_GE(packs, 1) << "the files' data should have travelled in packs";
    for (const char* t : {"message", "hello", "file_list", "md5_list", "fid_list", "error_list", "window_hash",
                          "chunk_hashes", "segment_request", "status_file"})
        EXPECT_FALSE(seeds[t].empty()) << t;

    const char* out = getenv("QV_FUZZ_CAPTURE_DIR");
    if (!out) return;
    for (auto& kv : seeds) {
        // Seeds of a kind ("target:kind") join the target's own, named after it.
        const size_t colon = kv.first.find(':');
        const std::string dir = std::string(out) + "/" + kv.first.substr(0, colon);
        const std::string prefix =
            colon == std::string::npos ? "captured-" : "captured-" + kv.first.substr(colon + 1) + "-";
        make_dirs(dir);
        // A handful of different inputs per target, small ones first.
        std::sort(kv.second.begin(), kv.second.end(), [](const std::string& a, const std::string& b) {
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        kv.second.erase(std::unique(kv.second.begin(), kv.second.end()), kv.second.end());
        for (size_t i = 0; i < kv.second.size() && i < 6; i++) {
            const std::string& s = kv.second[i * kv.second.size() / std::min<size_t>(kv.second.size(), 6)];
            if (s.size() <= 65536) qv_test_write_file(dir + "/" + prefix + std::to_string(i), s);
        }
    }
}

}  // namespace
