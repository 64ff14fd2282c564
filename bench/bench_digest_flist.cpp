// Digest and segment-list throughput: MD5 and SHA-1 of buffers (compare
// with `openssl speed -evp md5` / `-evp sha1`, 16 KiB blocks), MD5 and SHA-1
// of a large file, and cutting and diffing the segment list of a 1 GiB file.
// The files are made once in $TMPDIR (default /tmp) and removed at the end.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/qv_digest.h"
#include "core/qv_flist.h"

namespace {

constexpr uint64_t kGiB = 1ULL << 30;

struct BenchFile {
    std::string path;
    ~BenchFile() {
        if (!path.empty()) unlink(path.c_str());
    }
};

// A file of `size` bytes of varied content, made on first use.
const std::string& bench_file(uint64_t size, unsigned seed) {
    static std::vector<std::unique_ptr<BenchFile>> files;
    for (const auto& f : files)
        if (f->path.find("-" + std::to_string(size) + "-" + std::to_string(seed)) != std::string::npos) return f->path;
    const char* tmp = getenv("TMPDIR");
    auto f = std::make_unique<BenchFile>();
    f->path = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvbench-" + std::to_string(getpid()) + "-" +
              std::to_string(size) + "-" + std::to_string(seed);
    int fd = open(f->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
    uint64_t x = 0x9E3779B97F4A7C15ULL * (seed + 1);
    for (uint64_t done = 0; done < size; done += 1 << 20) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        // Every 64 MiB the second file differs from the first in one block.
        if (seed == 2 && done % (64ULL << 20) == 0) block[0] ^= 1;
        if (write(fd, block.data(), 1 << 20) != 1 << 20) abort();
    }
    close(fd);
    files.push_back(std::move(f));
    return files.back()->path;
}

int md5_of(const void* buf, size_t len, unsigned char* out) { return qv_md5_buf(buf, len, out); }
int sha1_of(const void* buf, size_t len, unsigned char* out) { return qv_sha1(buf, len, out) ? 0 : -1; }

template <int (*digest)(const void*, size_t, unsigned char*)>
void BM_Buffer(benchmark::State& state) {
    std::vector<unsigned char> buf(state.range(0), 0x5a);
    unsigned char md[QV_SHA1_LEN];
    for (auto _ : state) {
        digest(buf.data(), buf.size(), md);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(state.iterations() * buf.size());
}
BENCHMARK_TEMPLATE(BM_Buffer, md5_of)->Arg(16384)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Buffer, sha1_of)->Arg(4096)->Arg(16384)->Arg(1 << 20);

void BM_Md5File(benchmark::State& state) {
    const std::string& path = bench_file(kGiB, 1);
    for (auto _ : state) {
        char* hex = qv_md5_file_hex(path.c_str());
        benchmark::DoNotOptimize(hex);
        free(hex);
    }
    state.SetBytesProcessed(state.iterations() * kGiB);
}
BENCHMARK(BM_Md5File)->Unit(benchmark::kMillisecond)->Iterations(3);

// SHA-1 of the whole file as the delta update cuts it: 4 KiB segments,
// forward and backward.
void BM_FlistBuild1GiB(benchmark::State& state) {
    const std::string& path = bench_file(kGiB, 1);
    for (auto _ : state) {
        qv_flist l;
        qv_flist_init(&l);
        if (qv_flist_build_file(static_cast<int>(state.range(0)), 4096, path.c_str(), &l) != 0)
            state.SkipWithError("build");
        benchmark::DoNotOptimize(l.count);
        qv_flist_free(&l);
    }
    state.SetBytesProcessed(state.iterations() * kGiB);
}
BENCHMARK(BM_FlistBuild1GiB)->Arg(QV_FORWARD)->Arg(QV_BACKWARD)->Unit(benchmark::kMillisecond)->Iterations(3);

// Comparing and merging the lists of two 1 GiB files (262144 segments each).
void BM_FlistDiff1GiB(benchmark::State& state) {
    qv_flist a, b;
    qv_flist_init(&a);
    qv_flist_init(&b);
    if (qv_flist_build_file(QV_FORWARD, 4096, bench_file(kGiB, 1).c_str(), &a) != 0 ||
        qv_flist_build_file(QV_FORWARD, 4096, bench_file(kGiB, 2).c_str(), &b) != 0) {
        state.SkipWithError("build");
        return;
    }
    for (auto _ : state) {
        qv_flist remote, local, merged_remote, merged_local;
        qv_flist_init(&remote);
        qv_flist_init(&local);
        qv_flist_init(&merged_remote);
        qv_flist_init(&merged_local);
        qv_flist_diff(&a, &b, &remote, &local);
        qv_flist_coalesce(&local, &merged_local);
        qv_flist_coalesce_src(&remote, &merged_remote);
        benchmark::DoNotOptimize(merged_local.count);
        for (qv_flist* l : {&remote, &local, &merged_remote, &merged_local}) qv_flist_free(l);
    }
    state.SetItemsProcessed(state.iterations() * a.count);
    qv_flist_free(&a);
    qv_flist_free(&b);
}
BENCHMARK(BM_FlistDiff1GiB)->Unit(benchmark::kMillisecond);

}  // namespace
