/*
 * Drives the socket layer over real TCP connections on the loopback interface and checks both the
 * bytes moved and the code given back for success, time-out, closed peer and closed handle. A
 * Loopback supplies a connected client and server end, and what is written to one is read at the
 * other. Tests that wait for a time-out first shorten it on the end that will block; a second
 * thread reads where a send would otherwise fill both socket buffers. fill_socket and drain use
 * the descriptors directly, so the frame test sees what reached the peer without the functions it
 * checks.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/qv_time.h"
#include "loopback.h"
#include "transport/qv_sockets.h"

namespace {

// The descriptor must be valid: for a bad one F_GETFD gives -1, whose bits include FD_CLOEXEC, and
// the answer would be true. The caller asserts all three descriptors first for this reason.
bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Sockets, EveryDescriptorIsCloseOnExec) {
    int ls = qv_tcp_server(0);
    ASSERT_GE(ls, 0);
    int port = qv_socket_local_port(ls);
    ASSERT_GT(port, 0);
    // One thread can connect and then accept, because the kernel completes the connection in the
    // listen queue before qv_tcp_accept is called.
    int c = qv_tcp_client("127.0.0.1", port);
    int s = qv_tcp_accept(ls, 5);
    ASSERT_GE(c, 0);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(cloexec(ls));
    EXPECT_TRUE(cloexec(c));
    EXPECT_TRUE(cloexec(s));
    close(c);
    close(s);
    close(ls);
}

TEST(Sockets, ExactPeekLineAndLengthPrefixedReceives) {
    Loopback lb;
    const char text[] = "first line\nsecond";
    // The terminator stays behind: sizeof text is 18, so 17 bytes go out, 11 for the first line
    // with its newline and 6 for "second".
    ASSERT_EQ(qv_send_buf_n(lb.client->so, text, sizeof text - 1), (int)sizeof text - 1);

    // A peek returns after one receive and leaves the bytes in the socket.
    char peeked[64] = {0};
    int n = qv_recv_buf(lb.server->so, peeked, sizeof peeked, 1);
    ASSERT_GT(n, 0);
    // TCP may hand over any part of the 17 bytes at once, so the comparison covers just the n
    // bytes that came.
    EXPECT_EQ(std::string(peeked, n), std::string(text, n));

    char* line = nullptr;
    // The count includes the newline, ten characters plus one, while the returned string leaves it
    // out. Getting 11 here also shows that the peek took nothing away. The caller frees the line.
    ASSERT_EQ(qv_recv_line(lb.server->so, &line), 11);
    EXPECT_STREQ(line, "first line");
    free(line);
    char rest[6];
    // With 0 as the last argument the receive waits for all six bytes. They are still in the
    // socket only if the line receive stopped at the newline and did not read ahead.
    ASSERT_EQ(qv_recv_buf(lb.server->so, rest, 6, 0), 6);
    EXPECT_EQ(std::string(rest, 6), "second");

    // Eight bytes are the word and its terminator, which lets the received block be compared as a
    // string. The result counts the data without the four prefix bytes.
    ASSERT_EQ(qv_send_lenbuf(lb.client->so, "payload", 8), 8);
    unsigned char* buf = nullptr;
    int len = 0;
    ASSERT_EQ(qv_recv_lenbuf(lb.server->so, &buf, &len), 8);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "payload");
    free(buf);

    // An empty block is the prefix alone, hence 4. At this point buf still holds the address freed
    // above, so the null check shows that the receive resets the pointer when no data follow.
    ASSERT_EQ(qv_send_lenbuf(lb.client->so, nullptr, 0), 4);
    EXPECT_EQ(qv_recv_lenbuf(lb.server->so, &buf, &len), 0);
    EXPECT_EQ(buf, nullptr);
}

TEST(Sockets, LengthPrefixAboveTheLimitIsRefusedBeforeAllocating) {
    Loopback lb;
    // The top bit is set in whichever order the four bytes are read, so the value is above 2 GiB
    // unsigned and negative in a signed 32-bit int. No data follow: the refusal has to come from
    // the prefix alone.
    const unsigned char huge[4] = {0xff, 0xff, 0xff, 0xf0};
    lb.raw_send(huge, 4);
    unsigned char* buf = nullptr;
    int len = 0;
    EXPECT_EQ(qv_recv_lenbuf(lb.server->so, &buf, &len), -1);
    EXPECT_EQ(buf, nullptr);
}

TEST(Sockets, LargeBufferCrossesInPieces) {
    Loopback lb;
    std::vector<unsigned char> out(5 * 1024 * 1024 + 17);
    // i * 7 repeats after 256 bytes, and the shifted term moves the pattern on by one every 4096.
    // Byte 0 is 0 and byte 4096 is 1, so a piece stored at a wrong page offset shows up in the
    // comparison.
    for (size_t i = 0; i < out.size(); ++i) out[i] = (unsigned char)(i * 7 + (i >> 12));
    std::vector<unsigned char> in(out.size());
    int got = 0;
    // The read needs its own thread: over 5 MiB can exceed what the two socket buffers hold, and
    // the send would then wait for a reader. got is looked at only after the join.
    std::thread reader([&] { got = qv_recv_buf(lb.server->so, in.data(), (int)in.size(), 0); });
    EXPECT_EQ(qv_send_buf(lb.client->so, out.data(), (int)out.size(), 0), (int)out.size());
    reader.join();
    EXPECT_EQ(got, (int)out.size());
    EXPECT_EQ(in, out);
}

// Messages are sent one call each: a cap that only counted within a call
// would never hold back a message that fits in one piece.
TEST(Sockets, RateCapPacesTheConnectionAcrossCalls) {
    Loopback lb;
    const int kCalls = 20, kSize = 10000, kRate = 1000000;
    // All 200000 bytes are read in one exact receive, so the reader keeps the socket empty and the
    // rate is what slows the sender.
    std::vector<char> sink(kCalls * kSize);
    std::thread reader([&] { qv_recv_buf(lb.server->so, sink.data(), (int)sink.size(), 0); });
    std::vector<char> piece(kSize, 'p');
    double t0 = qv_mono_now();
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(qv_send_buf(lb.client->so, piece.data(), kSize, kRate), kSize);
    // Taken before the join, so that the time covers the paced sends and not the reader's end.
    double took = qv_mono_now() - t0;
    reader.join();
    // (kCalls - 1) * kSize bytes must wait for the cap: 0.19 s at least.
    EXPECT_GE(took, 0.15);
}

TEST(Sockets, PeerThatClosesGivesClosedCode) {
    Loopback lb;
    // The server end then sees the end of the stream before a single byte, which has its own code,
    // apart from the -1 of a time-out.
    qv_sohandle_close(lb.client->so);
    char b[4];
    EXPECT_EQ(qv_recv_buf(lb.server->so, b, 4, 0), QV_SOCK_CLOSED);
}

TEST(Sockets, SilentPeerEndsTheReceiveAtTheTimeOut) {
    Loopback lb;
    lb.server->so->timeout = 1;
    char b[4];
    // Two bytes arrive, then nothing: the exact receive must give up.
    ASSERT_EQ(qv_send_buf_n(lb.client->so, "ab", 2), 2);
    // The two bytes that did arrive are not reported as a short count: an exact receive gives all
    // or a failure.
    EXPECT_EQ(qv_recv_buf(lb.server->so, b, 4, 0), -1);
}

TEST(Sockets, PeerThatStopsReadingEndsTheSendAtTheTimeOut) {
    Loopback lb;
    lb.client->so->timeout = 1;
    // Far more than both socket buffers hold; nobody reads the other end.
    std::vector<char> big(64 * 1024 * 1024, 'x');
    // A send that runs out of time gives QV_SOCK_NOT_READY, where the receive above gives -1.
    EXPECT_EQ(qv_send_buf(lb.client->so, big.data(), (int)big.size(), 0), QV_SOCK_NOT_READY);
}

// Fills the socket's way to the peer until it takes not one byte more,
// even after the peer's side had time to take what was on its way; the
// bytes that went in.
size_t fill_socket(int fd) {
    std::vector<char> chunk(64 * 1024, 'f');
    size_t total = 0;
    // before starts at 1 so that the loop is entered with total at 0. It ends after a pass that
    // added nothing.
    for (size_t before = 1; before != total;) {
        before = total;
        // A refused size is halved, 65536, 32768 and so on down to 1, so that gaps smaller than a
        // chunk are filled too. A size that was taken is tried again, as is one interrupted by a
        // signal.
        for (size_t len = chunk.size(); len > 0;) {
            ssize_t n = send(fd, chunk.data(), len, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                total += (size_t)n;
            else if (n < 0 && errno != EINTR)
                len /= 2;
        }
        // In this pause the kernel can move bytes from the sending buffer to the peer's, which
        // makes room that the next pass must fill.
        usleep(200 * 1000);
    }
    return total;
}

// What the peer holds after the sender stopped: every byte that arrives
// within a short quiet time.
std::string drain(int fd) {
    std::string got;
    std::vector<char> buf(1 << 20);
    // Five empty looks in a row, 50 ms apart, end the wait after about 250 ms; arriving bytes
    // start the count again. A closed stream or an error counts as an empty look, so the loop also
    // ends there.
    for (int quiet = 0; quiet < 5;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf.data(), (size_t)n);
            quiet = 0;
        } else {
            quiet++;
            usleep(50 * 1000);
        }
    }
    return got;
}

// A frame leaves whole and in order however the socket takes it, or, when
// the socket takes nothing in time, not at all.
TEST(Sockets, FramesLeaveWholeOrNotAtAll) {
    // The header is all 'h' and the filler all 'f', and the small body holds no 'h'. One 'h' among
    // the drained bytes therefore proves that part of the header got out.
    const std::string head(48, 'h');
    std::string small_body = "body of a small message";
    std::string big_body(24 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big_body.size(); i++) big_body[i] = (char)(i * 7 + i / 4096);
    const struct {
        const char* name;
        const std::string* body;
        bool full;    // the socket is full and nobody reads beforehand
        bool reader;  // the peer reads while the frame goes
        int expect;
    } cases[] = {
        {"header and data at once", &small_body, false, false, 0},
        {"header alone", nullptr, false, false, 0},
        {"data larger than the socket takes", &big_body, false, true, 0},
        {"full socket: nothing goes out", &small_body, true, false, QV_MSG_NOT_SENT},
        {"peer stops reading in the middle", &big_body, false, false, QV_SOCK_NOT_READY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback lb;
        lb.client->so->timeout = 1;
        const size_t filled = c.full ? fill_socket(lb.client->so->fd) : 0;
        std::string got;
        std::thread reader;
        // The reader starts before the frame is sent, because the 24 MiB body cannot get through
        // unless someone takes bytes meanwhile.
        if (c.reader) reader = std::thread([&] { got = drain(lb.server->so->fd); });
        const int blen = c.body ? (int)c.body->size() : 0;
        EXPECT_EQ(
            qv_send_frame(lb.client->so, head.data(), (int)head.size(), c.body ? c.body->data() : nullptr, blen, 1),
            c.expect);
        if (reader.joinable()) {
            reader.join();
        } else if (c.expect != QV_SOCK_NOT_READY) {
            // Draining after the send is enough where the frame fits or nothing went out. In the
            // case that stops midway the content is not examined, since how much went depends on
            // the buffer sizes.
            got = drain(lb.server->so->fd);
        }
        if (c.expect == 0) {
            EXPECT_TRUE(got == head + (c.body ? *c.body : std::string())) << got.size() << " bytes arrived";
        } else if (c.expect == QV_MSG_NOT_SENT) {
            // The peer holds exactly the filler bytes, so the refused frame added none and the
            // stream is still at a frame boundary.
            EXPECT_EQ(got.size(), filled);
            EXPECT_EQ(got.find('h'), std::string::npos);
        }
    }
}

TEST(Sockets, ClosedHandleFailsEveryMoveAndWait) {
    Loopback lb;
    qv_sohandle_close(lb.client->so);
    // Closing keeps the handle itself and marks it with -1, which is why the calls below may still
    // be given it.
    EXPECT_EQ(lb.client->so->fd, -1);
    char b[4] = {0};
    EXPECT_EQ(qv_send_buf_n(lb.client->so, b, 4), -1);
    EXPECT_EQ(qv_recv_buf(lb.client->so, b, 4, 0), -1);
    EXPECT_EQ(qv_select_read(-1, 0, 0), QV_SOCK_ERROR);
    EXPECT_EQ(qv_select_write(-1, 0, 0), QV_SOCK_ERROR);
    EXPECT_EQ(qv_timed_attend_write(-1, 0, 0), QV_SOCK_ERROR);
    EXPECT_EQ(qv_socket_close(-1), 1);
}

TEST(Sockets, WaitHelpersReportReadyAndTimeOut) {
    Loopback lb;
    EXPECT_EQ(qv_select_read(lb.server->so->fd, 0, 1000), QV_SOCK_TIMEOUT);
    // This helper answers -1 for the same silence that qv_select_read reports as QV_SOCK_TIMEOUT,
    // so their results cannot be swapped.
    EXPECT_EQ(qv_wait_read_state(lb.server->so->fd, 0, 1000), -1);
    EXPECT_EQ(qv_socket_readable(lb.server->so->fd, 0, 0), 1);  // writable counts
    EXPECT_EQ(qv_select_write(lb.client->so->fd, 1, 0), QV_SOCK_READY);
    EXPECT_EQ(qv_check_writable(lb.client->so), 1);
    ASSERT_EQ(qv_send_buf_n(lb.client->so, "x", 1), 1);
    EXPECT_EQ(qv_select_read(lb.server->so->fd, 5, 0), QV_SOCK_READY);
    // The byte sent above was waited for but not read, so a second wait finds it still there.
    EXPECT_EQ(qv_wait_read(lb.server->so->fd, 1, 0), 1);
    EXPECT_EQ(qv_socket_has_error(lb.server->so), 0);
}

// The one wait under every helper: what it answers for each state a
// connection's socket can be in.
TEST(Sockets, BoundedWaitAnswersForEachSocketState) {
    enum Setup { kIdle, kDataWaiting, kPeerClosed, kClosedHandle };
    struct Case {
        const char* name;
        Setup setup;
        bool server_end;
        int events;
        int millis;
        int expect;  // -1, 0 or the ready set
    };
    // A negative time-out returns at once here, unlike in poll, where it waits without end. The
    // end of the stream counts as readable, since a read would not block.
    const Case cases[] = {
        {"nothing to read times out", kIdle, true, QV_WAIT_READ, 50, 0},
        {"a negative time-out does not wait", kIdle, true, QV_WAIT_READ, -1, 0},
        {"an idle socket is writable", kIdle, false, QV_WAIT_WRITE, 1000, QV_WAIT_WRITE},
        {"both asked, only writable", kIdle, true, QV_WAIT_READ | QV_WAIT_WRITE, 1000, QV_WAIT_WRITE},
        {"waiting data is readable", kDataWaiting, true, QV_WAIT_READ, 5000, QV_WAIT_READ},
        {"data and room", kDataWaiting, true, QV_WAIT_READ | QV_WAIT_WRITE, 5000, QV_WAIT_READ | QV_WAIT_WRITE},
        {"the peer's end of stream is readable", kPeerClosed, true, QV_WAIT_READ, 5000, QV_WAIT_READ},
        {"a closed handle fails", kClosedHandle, true, QV_WAIT_READ, 1000, -1},
    };
    for (const Case& c : cases) {
        Loopback lb;
        if (c.setup == kDataWaiting) lb.raw_send("x", 1);
        if (c.setup == kPeerClosed) qv_sohandle_close(lb.client->so);
        if (c.setup == kClosedHandle) qv_sohandle_close(lb.server->so);
        // Read after the setup, because closing the handle changes its fd to -1 and that value is
        // what the last case needs.
        int fd = (c.server_end ? lb.server : lb.client)->so->fd;
        // Cleared so that EBADF below comes from this wait and not from an earlier call.
        errno = 0;
        int r = qv_sock_wait(fd, c.events, c.millis);
        EXPECT_EQ(r, c.expect) << c.name;
        if (c.expect < 0) {
            EXPECT_EQ(errno, EBADF) << c.name;
        }
    }
}

TEST(Sockets, ConnectToAClosedPortFails) {
    int ls = qv_tcp_server(0);
    // Port 0 let the kernel choose; closing the listener leaves a port number that was just valid
    // and has nobody behind it.
    int port = qv_socket_local_port(ls);
    close(ls);
    EXPECT_EQ(qv_tcp_client("127.0.0.1", port), -1);
}

TEST(Sockets, AcceptWithoutACallerTimesOut) {
    int ls = qv_tcp_server(0);
    ASSERT_GE(ls, 0);
    EXPECT_EQ(qv_tcp_accept(ls, 1), -1);
    close(ls);
}

TEST(Sockets, AcceptedHandleKnowsItsPeer) {
    Loopback lb;
    ASSERT_NE(lb.server->so->hip, nullptr);
    EXPECT_STREQ(lb.server->so->hip, "127.0.0.1");
    ASSERT_NE(lb.server->so->hname, nullptr);
    EXPECT_NE(lb.server->so->hname[0], '\0');
    EXPECT_NE(lb.server->so->remote, nullptr);
    char dotted[16];
    EXPECT_STREQ(qv_ip_to_text(lb.server->so->peer_ip, dotted), "127.0.0.1");
}

TEST(Sockets, AttachTakesTheTimeOutAndBufferSizeFromSettings) {
    setenv("QV_SOCKET_TIMEOUT", "7", 1);
    setenv("QV_SOCKET_BUF_SIZE", "131072", 1);
    // The variables must be set before this restart, and the connection must be made after it, to
    // take the new values. The inner block ends the connection before the settings are put back.
    qv_test_restart();  // settings are read once
    {
        Loopback lb;
        EXPECT_EQ(lb.client->so->timeout, 7);
        EXPECT_EQ(lb.client->so->bufsize, 131072);
        EXPECT_EQ(qv_last_socket_buf_size(), 131072);
    }
    unsetenv("QV_SOCKET_TIMEOUT");
    unsetenv("QV_SOCKET_BUF_SIZE");
    qv_test_restart();
}

TEST(Sockets, ErrorTextIsReplacedAndCleared) {
    qv_sohandle* h = qv_sohandle_new();
    ASSERT_NE(h, nullptr);
    // Both start at -1 because 0 is a valid descriptor and so could not mean "none".
    EXPECT_EQ(h->fd, -1);
    EXPECT_EQ(h->port, -1);
    qv_sohandle_set_error(h, "first");
    qv_sohandle_set_error(h, "second");
    EXPECT_STREQ(h->errtext, "second");
    // A null text clears the error to null, not to an empty string.
    qv_sohandle_set_error(h, nullptr);
    EXPECT_EQ(h->errtext, nullptr);
    qv_sohandle_destroy(h);
}

}  // namespace
