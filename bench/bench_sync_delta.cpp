// One changed file over a loopback connection, sender half against a small
// receiver built from the receiving half: the windowed delta of a 1 GiB
// file with 1% of its 4 KiB segments changed, beside a whole copy of the
// same file. Counters: file bytes sent by the sender (bytes_sent) and the
// share of the file they are. The files are made in $TMPDIR (default /tmp)
// and removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_cbuf.h"
#include "core/qv_digest.h"
#include "core/qv_fhandle.h"
#include "core/qv_files.h"
#include "core/qv_log.h"
#include "core/qv_util.h"
#include "transport/qv_conn.h"
#include "transport/qv_sockets.h"
#include "transport/qv_sql.h"
#include "transport/qv_sync.h"
#include "transport/qv_syncbody.h"
#include "transport/qv_transmsg.h"
#include "transport/qv_updates.h"
#include "transport/qvxcfg.h"

namespace {

// Times the transfer of one file between a sender on the benchmark's thread and a receiver on a
// second thread, joined by a loopback connection. Files holds the source and rebuilds the
// receiver's old copy before each iteration, and Pair opens a new connection. Whether the old copy
// exists decides the path in receive(): without it the file is fetched whole, with it the digests
// are compared and the delta applied. Both sides must run at once, since each waits for messages
// from the other in a fixed order.
constexpr uint64_t kSize = 1ULL << 30;
constexpr uint64_t kSeg = 4096;

std::string tmp_dir() {
    const char* t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

struct Files {
    std::string dir, src, dst;
    Files() {
        dir = tmp_dir() + "/qvbench-sync-" + std::to_string(getpid());
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/s").c_str(), 0700);
        mkdir((dir + "/r").c_str(), 0700);
        src = dir + "/s/file";
        dst = dir + "/r/file";
        int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
        // Start value of a xorshift generator. It must not be zero, because shifts and xors of
        // zero give zero for ever. The fixed value makes the same source file on every run.
        uint64_t x = 0x9E3779B97F4A7C15ULL;
        for (uint64_t done = 0; done < kSize; done += 1 << 20) {
            for (auto& w : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                w = x;
            }
            if (write(fd, block.data(), 1 << 20) != 1 << 20) abort();
        }
        close(fd);
    }
    ~Files() {
        // rmdir removes empty directories only, so the files go first, then s and r, then their
        // parent.
        unlink(src.c_str());
        unlink(dst.c_str());
        rmdir((dir + "/s").c_str());
        rmdir((dir + "/r").c_str());
        rmdir(dir.c_str());
    }
    // The receiver's old copy: the source with `percent` % of its segments
    // changed, or no file at all.
    void make_old(double percent) {
        unlink(dst.c_str());
        // A negative percentage leaves no old copy, which sends receive() down the whole-file
        // path.
        if (percent < 0) return;
        if (qv_copy_file(src.c_str(), dst.c_str()) != 0) abort();
        int fd = open(dst.c_str(), O_WRONLY | O_CLOEXEC);
        std::mt19937_64 gen(42);
        const uint64_t nseg = kSize / kSeg;
        // At 1% this makes 2,621 one-byte writes (262,144 segments * 1 / 100, rounded down). Two
        // picks can hit the same segment, so the number of changed segments is at most that. The
        // fixed seed repeats the same picks in each iteration.
        for (uint64_t i = 0; i < (uint64_t)(nseg * percent / 100); i++) {
            uint64_t off = (gen() % nseg) * kSeg + gen() % kSeg;
            unsigned char b = (unsigned char)gen() | 1;
            if (pwrite(fd, &b, 1, (off_t)off) != 1) abort();
        }
        // On disk before the clock runs, so that neither case pays for it.
        fsync(fd);
        close(fd);
    }
};

// The source file is written once, on first use, and shared by both benchmarks; the static object
// removes the files when the program exits.
Files& files() {
    static Files f;
    return f;
}

struct Pair {
    qv_conn* sender = nullptr;
    qv_conn* peer = nullptr;
    Pair() {
        int ls = qv_tcp_server(0);
        int port = qv_socket_local_port(ls);
        // The connect completes against the listening socket's backlog, so one thread can connect
        // first and accept afterwards.
        int cfd = qv_tcp_client("127.0.0.1", port);
        int sfd = qv_tcp_accept(ls, 5);
        close(ls);
        qv_conn_attach(&sender, "127.0.0.1", port, cfd);
        qv_conn_attach(&peer, nullptr, port, sfd);
        for (qv_conn* h : {sender, peer}) {
            qv_conn_set_secret(h, "0123456789abcdef0123456789abcdef");
        }
    }
    ~Pair() {
        qv_conn_free(sender);
        qv_conn_free(peer);
    }
};

// The caller owns the returned message and must free it. A failed wait ends the program, so
// callers need no null check.
qv_pmsg* recv(qv_conn* h) {
    qv_pmsg* m = nullptr;
    if (qv_wait_pmsg(h, &m) != 0) abort();
    return m;
}

void send_fids(qv_conn* h, int type, const std::vector<uint32_t>& fids, uint64_t size) {
    // The body is a 4-byte count followed by 12 bytes per file: a 4-byte id and an 8-byte size.
    // One id makes 16 bytes, an empty list 4. Every entry gets the same size.
    std::vector<unsigned char> body(4 + fids.size() * 12);
    unsigned char* p = qv_put_u32(body.data(), (uint32_t)fids.size());
    for (uint32_t f : fids) p = qv_put_u64(qv_put_u32(p, f), size);
    if (qv_send_msg(h, type, body.data(), (uint32_t)body.size()) != 0) abort();
}

// The receiver's side of one transfer of one file: fetched whole when it
// has no copy, updated by the delta otherwise.
void receive(qv_conn* h, const std::string& dst) {
    qv_pmsg* list = recv(h);
    qv_row** rows = nullptr;
    uint32_t maxf = 0, n = 0;
    if (qv_unpack_file_list(reinterpret_cast<unsigned char*>(list->data), list->data_len, &rows, &maxf, &n) != 0)
        abort();
    qv_pmsg_free(&list);
    qv_row* r = rows[0];
    // The name from the list is the sender's path; from here on the row must name the receiver's
    // own file.
    free(r->filename);
    r->filename = strdup(dst.c_str());
    struct stat st;
    if (stat(dst.c_str(), &st) != 0) {
        send_fids(h, QV_MSG_MISSING, {0}, 0);
        char* tmp = nullptr;
        int fd = qv_mktemp_tagrot_open(dst.c_str(), &tmp);
        for (;;) {
            qv_pmsg* m = recv(h);
            uint32_t len = 0;
            const unsigned char* p = reinterpret_cast<unsigned char*>(m->data);
            // The data length is read from bytes 12 to 15 of the preamble, and the file bytes
            // start after QVPREAMBLESIZE.
            qv_get_u32(p + 12, p + 16, &len);
            if (write(fd, p + QVPREAMBLESIZE, len) != (ssize_t)len) abort();
            int more = m->more;
            qv_pmsg_free(&m);
            if (!more) break;
        }
        // The data is flushed before the rename puts the finished file at its final name. This
        // flush falls within the timed part.
        fsync(fd);
        close(fd);
        rename(tmp, dst.c_str());
        free(tmp);
        // File 0 has already been fetched whole, so both lists are empty, but they are still sent
        // to keep the order of messages the same as on the delta path.
        send_fids(h, QV_MSG_UPDATE_CANDIDATES, {}, 0);
        send_fids(h, QV_MSG_UPDATE_LIST, {}, 0);
        qv_pmsg* strategy = recv(h);
        qv_pmsg_free(&strategy);
    } else {
        auto* local = static_cast<struct stat*>(malloc(sizeof st));
        *local = st;
        r->payload2 = reinterpret_cast<char*>(local);
        send_fids(h, QV_MSG_MISSING, {}, 0);
        // This goes out before the local digest starts; sent afterwards, it would make the two
        // digest passes run one after the other.
        send_fids(h, QV_MSG_UPDATE_CANDIDATES, {0}, (uint64_t)st.st_size);
        // The receiver digests its copy while the sender digests its own,
        // and prepares the delta in the same pass, as the receiving half
        // does.
        char mine[QV_MD5_HEX_SIZE];
        qv_update_prep* prep = nullptr;
        std::string dir = dst.substr(0, dst.rfind('/'));
        int dfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        int fd = open(dst.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || dfd < 0 ||
            qv_updates_prepare(dfd, "file", fd, dst.c_str(), qv_seg_size(), true, mine, sizeof mine, &prep) != 0)
            abort();
        close(fd);
        close(dfd);
        qv_pmsg* md5 = recv(h);
        uint32_t count = 0;
        // Stores the sender's digest in the row's hismd5, which is compared with the local one
        // below.
        qv_unpack_md5_list(reinterpret_cast<unsigned char*>(md5->data), md5->data_len, &count, maxf, rows);
        qv_pmsg_free(&md5);
        bool differ = strcmp(mine, r->hismd5) != 0;
        send_fids(h, QV_MSG_UPDATE_LIST, differ ? std::vector<uint32_t>{0} : std::vector<uint32_t>{},
                  (uint64_t)st.st_size);
        const uint32_t fids[] = {0};
        // With equal digests the strategy message is taken off the connection here. Otherwise the
        // connection goes to qv_update_files_ex with that message still unread.
        if (!differ) {
            qv_pmsg* strategy = recv(h);
            qv_pmsg_free(&strategy);
        } else if (qv_update_files_ex(h, fids, 1, rows, maxf, -1, nullptr, &prep) != 0) {
            abort();
        }
        qv_update_prep_free(prep);
    }
    // Both paths end with an empty error list.
    send_fids(h, QV_MSG_ERRORS, {}, 0);
    qv_rows_free(rows, (int)maxf);
}

void run_transfer(benchmark::State& state, double percent) {
    qv_set_app_name("bench_sync_delta");
    qv_log_set_level("S");
    Files& f = files();
    uint64_t sent = 0;
    for (auto _ : state) {
        // Rebuilding the old copy and opening the connection are kept out of the measured time.
        state.PauseTiming();
        f.make_old(percent);
        Pair pair;
        qv_row* rows[1] = {qv_row_new(0, 0, 0, f.src.c_str(), 0, 0, 1, nullptr, nullptr)};
        qv_host_cfg hsender{}, receiver{};
        state.ResumeTiming();
        std::thread rcv([&] { receive(pair.peer, f.dst); });
        int rc = qv_sync_send_filelist(pair.sender, &hsender, rows, 1, &receiver);
        // The receiver must be finished before the row is read and before pair frees the
        // connection it uses.
        rcv.join();
        if (rc != 0 || rows[0]->status != 0) state.SkipWithError("transfer failed");
        sent = rows[0]->nbytes;
        qv_row_free(rows[0]);
    }
    state.counters["bytes_sent"] = (double)sent;
    state.counters["share_sent_pct"] = (double)sent * 100.0 / (double)kSize;
    // Counts the full file size even for the delta, so the reported rate is file size per second,
    // not bytes sent.
    state.SetBytesProcessed((int64_t)(state.iterations() * kSize));
}

void BM_Delta1GiB1PercentChanged(benchmark::State& state) { run_transfer(state, 1.0); }
void BM_FullCopy1GiB(benchmark::State& state) { run_transfer(state, -1.0); }

// Real time is used because part of the work runs on the receiver's thread, outside the main
// thread's CPU time.
BENCHMARK(BM_Delta1GiB1PercentChanged)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FullCopy1GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
