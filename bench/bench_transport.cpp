// Framed transfer over loopback between two processes: 1 GiB of 64 KiB
// data messages, with transport encryption on and off, compression on and
// off, and compressible or random data, sent one by one and through the
// send-ahead run (as the sender's whole-file copy sends them, made and
// encoded on worker threads); beside it, the same bytes through a plain
// socket copy. Compare with `openssl speed -evp aes-128-cbc`.
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/qv_testctl.h"
#include "core/qv_util.h"
#include "transport/qv_conn.h"
#include "transport/qv_sendahead.h"
#include "transport/qv_sockets.h"
#include "transport/qv_transmsg.h"

namespace {

const int64_t kTotal = int64_t(1) << 30;
const int kMessage = 64 * 1024;
const char kSecret[] = "0123456789abcdef0123456789abcdef";

// The logger needs a program name; run with QV_BASE_DIR set.
void setup() {
    static bool done = false;
    if (!done) {
        qv_set_app_name("bench_transport");
        qv_sockets_init();
        done = true;
    }
}

std::vector<char> make_data(bool random) {
    std::vector<char> data(kMessage);
    if (random) {
        RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), kMessage);
    } else {
        static const char* words[] = {"file ",     "replication ", "window ",  "digest ", "segment ", "link ",
                                      "receiver ", "sender ",      "journal ", "1234 ",   "\n"};
        unsigned seed = 7;
        for (int i = 0; i < kMessage;) {
            seed = seed * 1103515245 + 12345;
            const char* w = words[(seed >> 16) % 11];
            for (; *w && i < kMessage; ++w) data[i++] = *w;
        }
    }
    return data;
}

// Forks a receiver that takes one connection and consumes everything sent
// to it: framed messages until QV_MSG_END (then an answer), or raw bytes
// until the end of the stream.
pid_t start_receiver(int* port, bool framed) {
    int ls = qv_tcp_server(0);
    *port = qv_socket_local_port(ls);
    pid_t pid = fork();
    if (pid != 0) {
        close(ls);
        return pid;
    }
    int fd = qv_tcp_accept(ls, 30);
    close(ls);
    qv_conn* h = nullptr;
    qv_conn_attach(&h, nullptr, 0, fd);
    qv_conn_set_secret(h, kSecret);
    if (framed) {
        for (;;) {
            qv_pmsg* m = nullptr;
            if (qv_recv_pmsg(h, &m) != 0) _exit(1);
            int type = m->msg;
            qv_pmsg_free(&m);
            if (type == QV_MSG_END) break;
        }
        qv_send_empty_msg(h, QV_MSG_END);
    } else {
        std::vector<char> buf(1 << 20);
        while (recv(h->so->fd, buf.data(), buf.size(), 0) > 0) {}
    }
    _exit(0);
}

void finish(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
}

// The transport-encryption switch of the benchmark's arguments.
void set_encryption(bool encrypt) {
    if (encrypt) {
        unsetenv("QV_FORCE_ENCRYPTION");
    } else {
        setenv("QV_FORCE_ENCRYPTION", "N", 1);
    }
    qv_test_restart();
}

// A connection to a new receiver, keyed and compressing at `level`.
qv_conn* connect_to(pid_t* pid, int level) {
    int port = 0;
    *pid = start_receiver(&port, true);
    int fd = qv_tcp_client("127.0.0.1", port);
    qv_conn* h = nullptr;
    qv_conn_attach(&h, "127.0.0.1", port, fd);
    qv_conn_set_secret(h, kSecret);
    h->compression = level;
    h->active_compression = level;
    return h;
}

// The end of a run: the last message, the receiver's answer.
void finish_run(benchmark::State& state, qv_conn* h, pid_t pid) {
    qv_send_empty_msg(h, QV_MSG_END);
    qv_pmsg* ack = nullptr;
    if (qv_recv_pmsg_timed(h, &ack, 600) != 0) state.SkipWithError("no answer");
    qv_pmsg_free(&ack);
    qv_conn_free(h);
    finish(pid);
}

// Arguments: encryption switch, compression level, random data.
void BM_FramedTransfer(benchmark::State& state) {
    setup();
    set_encryption(state.range(0) != 0);
    std::vector<char> data = make_data(state.range(2) != 0);
    qv_pmsg* m = qv_pmsg_new(QV_MSG_DATA, 0, 0, data.data(), kMessage);
    for (auto _ : state) {
        pid_t pid = 0;
        qv_conn* h = connect_to(&pid, (int)state.range(1));
        for (int64_t sent = 0; sent < kTotal; sent += kMessage) {
            if (qv_send_pmsg(h, m) != 0) state.SkipWithError("send failed");
        }
        finish_run(state, h, pid);
    }
    qv_pmsg_free(&m);
    state.SetBytesProcessed(state.iterations() * kTotal);
}

// The same bytes as one send-ahead run of files of 1 MiB (16 messages
// each, one group per file), made by copying from memory on the workers.
void BM_SendAheadTransfer(benchmark::State& state) {
    setup();
    set_encryption(state.range(0) != 0);
    std::vector<char> data = make_data(state.range(2) != 0);
    const int per_file = 16;
    qv_sendahead_ops ops;
    ops.room = kMessage;
    ops.make = [&](int index, qv_pmsg* m, int) {
        memcpy(m->data, data.data(), kMessage);
        m->data_len = m->udata_len = kMessage;
        m->total_len = kMessage + QV_PMSG_HDR_SIZE;
        m->more = (index + 1) % per_file != 0;
        return QV_SENDAHEAD_MORE;
    };
    ops.first_of = [&](int index) { return index - index % per_file; };
    for (auto _ : state) {
        pid_t pid = 0;
        qv_conn* h = connect_to(&pid, (int)state.range(1));
        if (qv_sendahead_run(h, QV_MSG_DATA, (int)(kTotal / kMessage), 0, 0, ops) != 0)
            state.SkipWithError("send failed");
        finish_run(state, h, pid);
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_PlainSocketCopy(benchmark::State& state) {
    setup();
    std::vector<char> data = make_data(true);
    for (auto _ : state) {
        int port = 0;
        pid_t pid = start_receiver(&port, false);
        int fd = qv_tcp_client("127.0.0.1", port);
        for (int64_t sent = 0; sent < kTotal;) {
            ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                state.SkipWithError("send failed");
                break;
            }
            sent += n;
        }
        close(fd);
        finish(pid);
    }
    state.SetBytesProcessed(state.iterations() * kTotal);
}

// Each transfer with encryption on and off, compression level 0 and 6,
// compressible and random data.
void transfer_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"encrypt", "level", "random"})
        ->ArgsProduct({{0, 1}, {0, 6}, {0, 1}})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(BM_PlainSocketCopy)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FramedTransfer)->Apply(transfer_args);
BENCHMARK(BM_SendAheadTransfer)->Apply(transfer_args);
