// A sender that logs in to the real receiver and lies about the file it
// sends: whatever it says, the receiver's copy stays byte for byte what it
// was, no temporary file is left, and the row fails (in the error list, or
// with the whole exchange when the receiver hangs up on it).
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_digest.h"
#include "review/hostile_peer.h"
#include "transport/qv_updates.h"

namespace {

using review::HostilePeer;

constexpr uint32_t kSeg = 4096;

// A file like users keep: lines of text, 200 KiB.
std::string text_file(size_t size, const char* word) {
    std::string s;
    for (int line = 0; s.size() < size; ++line)
        s += std::string(word) + " line " + std::to_string(line) + " of a configuration kept on two hosts\n";
    s.resize(size);
    return s;
}

const std::string kOld = text_file(200 * 1024, "old");
// The same file with a few lines changed.
const std::string kNew = [] {
    std::string s = kOld;
    for (size_t at : {size_t(100), size_t(70000), size_t(150000)}) s.replace(at, 12, "CHANGED LINE");
    return s;
}();

std::string md5_text(const std::string& s) {
    char* hex = qv_md5_buf_hex(s.data(), (long)s.size());
    std::string t = hex;
    free(hex);
    return t;
}

std::string sha1_of(const std::string& s) {
    unsigned char d[20];
    qv_sha1(s.data(), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// One requested range of a segment request.
struct Range {
    uint64_t offset, len;
};

std::vector<Range> take_request(qv_conn* h) {
    std::vector<Range> out;
    Msg m = recv_msg(h);
    if (!m || m->msg != QV_MSG_SEGMENTS || m->data_len < 8) return out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m->data);
    const unsigned char* e = p + m->data_len;
    uint32_t fid = 0, n = 0;
    p = qv_get_u32(p, e, &fid);
    p = qv_get_u32(p, e, &n);
    for (uint32_t i = 0; i < n && p; ++i) {
        Range r{};
        p = qv_get_u64(p, e, &r.offset);
        if (p) p = qv_get_u64(p, e, &r.len);
        if (p) out.push_back(r);
    }
    return out;
}

// The delta as an honest sender of `content` plays it, but for the lies
// it is given.
struct Liar {
    std::string content = kNew;
    std::string announced;     // the digest list's MD5 text; empty: the content's
    bool window_same = false;  // the window digest is the old file's: "nothing changed"
    uint64_t window_end = 0;   // the window the 92 names, when not the file's
    // A 91 list of its own for a window of `nseg` segments.
    std::function<Body(uint32_t nseg)> hashes;
    // Segment data of its own for the requested ranges.
    std::function<void(qv_conn*, const std::vector<Range>&)> data;
};

Body honest_hashes(const std::string& content, uint64_t end) {
    const uint32_t nseg = (uint32_t)((end + kSeg - 1) / kSeg);
    Body b;
    b.u32(nseg);
    for (uint64_t off = 0; off < end; off += kSeg) {
        const uint64_t len = std::min<uint64_t>(kSeg, end - off);
        b.u64(off).u64(len).bytes(sha1_of(content.substr(off, len)).data(), 20);
    }
    return b;
}

void honest_data(qv_conn* h, const std::string& content, const std::vector<Range>& ranges) {
    Body b;
    b.u32(0);
    for (const Range& r : ranges) b.u64(r.offset).u64(r.len).bytes(content.data() + r.offset, r.len);
    send_raw(h, QV_MSG_SEGMENTS, b.b);
}

// The update phase of fid 0 through its one window (the file is smaller
// than a window).
void play_delta(qv_conn* h, const Liar& l) {
    if (!take_fids(h, QV_MSG_MISSING).ok) return;
    if (take_fids(h, QV_MSG_UPDATE_CANDIDATES).fids != std::vector<uint32_t>{0}) return;
    send_md5s(h, {0}, {l.announced.empty() ? md5_text(l.content) : l.announced});
    if (take_fids(h, QV_MSG_UPDATE_LIST).fids != std::vector<uint32_t>{0}) return;
    send_strategy(h, "1000");
    const uint64_t end = l.window_end ? l.window_end : l.content.size();
    unsigned char digest[QV_DIGEST_FIELD] = {};
    const std::string& digested = l.window_same ? kOld : l.content;
    qv_md5_buf(digested.data(), std::min<uint64_t>(end, digested.size()), digest);
    Body hash;
    hash.u32(0).u32(kSeg).u64(0).u64(end).bytes(digest, sizeof digest);
    send_raw(h, QV_MSG_WINDOW_HASH, hash.b);
    Msg answer = recv_msg(h);
    if (!answer || answer->msg == QV_MSG_WINDOW_SAME) return;
    if (answer->msg == QV_MSG_WINDOW_HASH) {
        const uint32_t nseg = (uint32_t)((end + kSeg - 1) / kSeg);
        send_raw(h, QV_MSG_CHUNK_HASHES, (l.hashes ? l.hashes(nseg) : honest_hashes(l.content, end)).b);
    }
    std::vector<Range> ranges = take_request(h);
    if (ranges.empty()) return;
    if (l.data)
        l.data(h, ranges);
    else
        honest_data(h, l.content, ranges);
}

// A delta whose segment list puts segment i at offset(i), a segment long.
std::function<void(qv_conn*)> segments_at(uint64_t (*offset)(uint32_t i)) {
    return [offset](qv_conn* h) {
        Liar l;
        l.hashes = [offset](uint32_t nseg) {
            Body b;
            b.u32(nseg);
            for (uint32_t i = 0; i < nseg; ++i) {
                const uint64_t at = offset(i);
                b.u64(at).u64(kSeg).bytes(sha1_of(kNew.substr(std::min<uint64_t>(at, kNew.size()), kSeg)).data(), 20);
            }
            return b;
        };
        play_delta(h, l);
    };
}

void play_whole(qv_conn* h, const std::function<void(qv_conn*)>& pieces) {
    if (take_fids(h, QV_MSG_MISSING).fids != std::vector<uint32_t>{0}) return;
    pieces(h);
    if (!take_fids(h, QV_MSG_UPDATE_CANDIDATES).ok) return;
    if (!take_fids(h, QV_MSG_UPDATE_LIST).ok) return;
    send_strategy(h);
}

class LyingSender : public review::OneLinkSite {};

TEST_F(LyingSender, OldFileStaysAndTheRowFails) {
    const uint64_t size = kOld.size();
    struct Case {
        const char* name;
        int list_type;     // 132 asks for a whole copy
        long long listed;  // the length the file list announces
        std::function<void(qv_conn*)> play;
        uint32_t slots = 1;  // the batch size the file list declares
    } cases[] = {
        {"whole copy: 64 KiB with more 0 for a file listed at 200 KiB", QV_MSG_FILE_LIST_FULL, (long long)size,
         [](qv_conn* h) { play_whole(h, [](qv_conn* c) { send_data(c, 0, 0, kNew.substr(0, 65536), 0); }); }},
        {"whole copy: more bytes than listed", QV_MSG_FILE_LIST_FULL, (long long)size,
         [](qv_conn* h) {
             play_whole(h, [](qv_conn* c) {
                 send_data(c, 0, 0, kNew, 1);
                 send_data(c, 0, kNew.size(), "EXTRA", 0);
             });
         }},
        {"whole copy: a piece after a hole", QV_MSG_FILE_LIST_FULL, (long long)size,
         [](qv_conn* h) {
             play_whole(h, [](qv_conn* c) {
                 send_data(c, 0, 0, kNew.substr(0, 65536), 1);
                 send_data(c, 0, 65536 + 4096, kNew.substr(65536 + 4096), 0);
             });
         }},
        {"whole copy: a piece length far beyond its message", QV_MSG_FILE_LIST_FULL, (long long)size,
         [](qv_conn* h) {
             play_whole(h, [](qv_conn* c) {
                 Body b;
                 b.u32(0).u64(0).u32(0xFFFFFFF0u).bytes("short", 5);
                 send_raw(c, QV_MSG_DATA, b.b);
             });
         }},
        {"listed empty, then given up", QV_MSG_FILE_LIST, 0,
         [](qv_conn* h) {
             FidsSeen missing = take_fids(h, QV_MSG_MISSING);
             if (!missing.fids.empty()) send_raw(h, QV_MSG_SKIP, {});
             if (!take_fids(h, QV_MSG_UPDATE_CANDIDATES).fids.empty()) send_md5s(h, {0}, {md5_text("")});
             if (!take_fids(h, QV_MSG_UPDATE_LIST).ok) return;
             send_strategy(h);
         }},
        {"a file list of a million slots for one file", QV_MSG_FILE_LIST, (long long)size, [](qv_conn*) {}, 1u << 20},
        {"delta: the announced digest is not the file's", QV_MSG_FILE_LIST, (long long)size,
         [](qv_conn* h) {
             Liar l;
             l.announced = md5_text("some other file");
             play_delta(h, l);
         }},
        {"delta: every window unchanged, with a new digest", QV_MSG_FILE_LIST, (long long)size,
         [](qv_conn* h) {
             Liar l;
             l.window_same = true;
             play_delta(h, l);
         }},
        {"delta: a segment list naming the first segment every time", QV_MSG_FILE_LIST, (long long)size,
         segments_at([](uint32_t) -> uint64_t { return 0; })},
        {"delta: a segment list of overlapping segments", QV_MSG_FILE_LIST, (long long)size,
         segments_at([](uint32_t i) -> uint64_t { return i * (kSeg / 2); })},
        {"delta: a segment list reaching past the window", QV_MSG_FILE_LIST, (long long)size,
         segments_at([](uint32_t i) -> uint64_t { return (i + 1) * (uint64_t)kSeg; })},
        {"delta: segment data outside the requested range", QV_MSG_FILE_LIST, (long long)size,
         [](qv_conn* h) {
             Liar l;
             l.data = [](qv_conn* c, const std::vector<Range>& want) {
                 Body b;
                 b.u32(0).u64(want[0].offset + kSeg).u64(want[0].len).bytes(kNew.data(), want[0].len);
                 send_raw(c, QV_MSG_SEGMENTS, b.b);
             };
             play_delta(h, l);
         }},
        {"delta: segment data that end short", QV_MSG_FILE_LIST, (long long)size,
         [](qv_conn* h) {
             Liar l;
             l.data = [](qv_conn* c, const std::vector<Range>& want) {
                 Body b;
                 b.u32(0).u64(want[0].offset).u64(1).bytes(kNew.data() + want[0].offset, 1);
                 send_raw(c, QV_MSG_SEGMENTS, b.b);
             };
             play_delta(h, l);
         }},
        {"delta: a segment list with a huge count", QV_MSG_FILE_LIST, (long long)size,
         [](qv_conn* h) {
             Liar l;
             l.hashes = [](uint32_t) {
                 Body b = honest_hashes(kNew, kNew.size());
                 qv_put_u32(b.b.data(), 0xFFFFFFFFu);
                 return b;
             };
             play_delta(h, l);
         }},
        {"delta: a window beyond the listed length", QV_MSG_FILE_LIST, (long long)size,
         [](qv_conn* h) {
             Liar l;
             l.window_end = kNew.size() + kSeg;
             play_delta(h, l);
         }},
    };
    e2e::Receiver r(site);
    ASSERT_TRUE(r.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qv_test_write_file(store + "/f", kOld));
        struct stat before;
        ASSERT_EQ(stat((store + "/f").c_str(), &before), 0);
        HostilePeer p;
        ASSERT_TRUE(p.connect_and_login(r.port(), "L1"));
        ListEntry e{0, "/f", 2, 1, "", c.listed};
        ASSERT_EQ(send_raw(p.h, c.list_type, list_body(c.slots, {e})), 0);
        c.play(p.h);
        // The row fails in the error list, or the receiver ends the
        // exchange (every row failed) and sends none.
        FidsSeen errors = take_fids(p.h, QV_MSG_ERRORS);
        if (errors.ok)
            EXPECT_EQ(error_status(errors, 0), -1) << "the row is not reported failed";
        else
            EXPECT_TRUE(p.closed_by_receiver());
        EXPECT_TRUE(qv_test_read_file(store + "/f") == kOld) << "the old copy was replaced";
        struct stat after;
        ASSERT_EQ(stat((store + "/f").c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
        EXPECT_EQ(e2e::tree(store), std::vector<std::string>{"f"});
    }
    HostilePeer next;
    EXPECT_TRUE(next.connect_and_login(r.port(), "L1"));
}

// The same plays without a lie install the sender's file: the cases above
// fail for their lie, not for the way they are played.
TEST_F(LyingSender, HonestPlaysInstallTheFile) {
    struct Case {
        const char* name;
        int list_type;
        std::function<void(qv_conn*)> play;
    } cases[] = {
        {"whole copy", QV_MSG_FILE_LIST_FULL,
         [](qv_conn* h) {
             play_whole(h, [](qv_conn* c) {
                 send_data(c, 0, 0, kNew.substr(0, 65536), 1);
                 send_data(c, 0, 65536, kNew.substr(65536), 0);
             });
         }},
        {"delta", QV_MSG_FILE_LIST, [](qv_conn* h) { play_delta(h, Liar()); }},
    };
    e2e::Receiver r(site);
    ASSERT_TRUE(r.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qv_test_write_file(store + "/f", kOld));
        HostilePeer p;
        ASSERT_TRUE(p.connect_and_login(r.port(), "L1"));
        ASSERT_EQ(send_raw(p.h, c.list_type, list_body(1, {{0, "/f", 2, 1, "", (long long)kNew.size()}})), 0);
        c.play(p.h);
        FidsSeen errors = take_fids(p.h, QV_MSG_ERRORS);
        EXPECT_TRUE(errors.ok && errors.fids.empty());
        EXPECT_TRUE(qv_test_read_file(store + "/f") == kNew);
        EXPECT_EQ(e2e::tree(store), std::vector<std::string>{"f"});
    }
}

// Bytes that the process owning the TCP connection from local port
// `from` to local port `to` has not read yet; -1 while no such connection
// shows.
long unread_on(int from, int to) {
    std::istringstream in(qv_test_read_file("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned local = 0, remote = 0;
        unsigned long tx = 0, rx = 0;
        if (sscanf(line.c_str(), " %*d: %*x:%x %*x:%x %*x %lx:%lx", &local, &remote, &tx, &rx) == 4 &&
            (int)local == to && (int)remote == from)
            return (long)rx;
    }
    return -1;
}

// A logged-in peer announces the largest message there is and sends ten
// bytes of it: the receiver's child takes memory for the bytes that came,
// not for the length announced, whether the body would go straight into
// the message or through the connection's buffers for inflating or
// decrypting.
TEST_F(LyingSender, AnnouncedLengthCostsOnlyTheBytesThatCame) {
    struct Case {
        const char* name;
        int compression, encryption;
    } const cases[] = {
        {"plain", 0, 0},
        {"compressed", 1, 0},
        {"encrypted", 0, QV_ENCRYPTED_COM_FLAG},
    };
    e2e::Receiver r(site);
    // Transport encryption off: a receiver that encrypts refuses a plain
    // body at its header, before any of it is read.
    ASSERT_TRUE(r.start({"-f", "1"}, {{"QV_FORCE_ENCRYPTION", "N"}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One child at a time: the one of the case before has gone.
        ASSERT_TRUE(e2e::eventually([&] { return qv_test_children(r.pid()).empty(); }));
        HostilePeer p;
        p.tls = false;  // the header is written straight to the socket
        ASSERT_TRUE(p.connect_and_login(r.port(), "L1"));
        std::vector<pid_t> children = qv_test_children(r.pid());
        ASSERT_EQ(children.size(), 1u);
        const pid_t child = children[0];
        const long before = qv_test_status_kb(child, "VmRSS");
        ASSERT_GT(before, 0);

        qv_pmsg hdr;
        qv_pmsg_init(&hdr, QV_MSG_FILE_LIST, 1);
        hdr.total_len = QV_MAX_MSG_SIZE;
        hdr.data_len = hdr.udata_len = QV_MAX_MSG_SIZE - QV_PMSG_HDR_SIZE;
        hdr.compression = (uint8_t)c.compression;
        hdr.encryption = (uint8_t)c.encryption;
        hdr.signature = QV_SNDR_SIGNATURE;
        unsigned char wire[QV_PMSG_HDR_SIZE + 10] = {};
        qv_pmsg_hton(&hdr, wire);
        ASSERT_EQ(send(p.h->so->fd, wire, sizeof wire, MSG_NOSIGNAL), (ssize_t)sizeof wire);
        // Once the child has read all that came, it has taken whatever
        // memory it takes for them.
        struct sockaddr_in me {};
        socklen_t len = sizeof me;
        ASSERT_EQ(getsockname(p.h->so->fd, reinterpret_cast<sockaddr*>(&me), &len), 0);
        EXPECT_TRUE(e2e::eventually([&] { return unread_on(ntohs(me.sin_port), r.port()) == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long peak = qv_test_status_kb(child, "VmHWM");
        EXPECT_LT(peak - before, 48 * 1024) << "kB at the peak beyond the " << before << " kB before";
        EXPECT_LT(qv_test_status_kb(child, "VmRSS") - before, 48 * 1024);
    }
}

}  // namespace
