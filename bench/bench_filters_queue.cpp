// Filter matching and queue throughput: the costs the engine's collector
// pays per file (include/exclude decision) and its threads pay per hand-off.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/qv_capacity_q.h"
#include "core/qv_regex.h"
#include "core/qv_util.h"

namespace {

// An include of a few trees and an exclude of 40 alternatives, as a
// pattern file of typical build and editor droppings would give.
struct filters {
    regex_t* include = nullptr;
    regex_t* exclude = nullptr;
    filters() {
        qv_regex_compile_incex("^/srv/(projects|home|shared)/", nullptr, &include);
        std::string alt;
        for (int i = 0; i < 40; i++) {
            if (i) alt += "|";
            alt += "[.]tmp" + std::to_string(i) + "$";
        }
        alt += "|/[.]git/|~$";
        qv_regex_compile_incex(alt.c_str(), nullptr, &exclude);
    }
    ~filters() {
        qv_regex_free(&include);
        qv_regex_free(&exclude);
    }
};

const char* const kPaths[] = {
    "/srv/projects/alpha/src/module/file_0001.cpp",
    "/srv/home/user/documents/report-2024-final.docx",
    "/srv/shared/build/output/object.tmp17",
    "/var/log/unrelated/path/name.log",
    "/srv/projects/beta/.git/objects/ab/cdef0123456789",
};

void BM_FilterDecision(benchmark::State& state) {
    filters f;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qv_regex_incex(f.include, f.exclude, kPaths[i++ % 5]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterDecision);

void BM_FilterDecisionBackslashes(benchmark::State& state) {
    filters f;
    const char* path = "\\srv\\projects\\alpha\\src\\module\\file_0001.cpp";
    for (auto _ : state) benchmark::DoNotOptimize(qv_regex_incex(f.include, f.exclude, path));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterDecisionBackslashes);

void BM_FilterDecisionThreads(benchmark::State& state) {
    static filters* shared = nullptr;
    if (state.thread_index() == 0) shared = new filters;
    size_t i = static_cast<size_t>(state.thread_index());
    for (auto _ : state) benchmark::DoNotOptimize(qv_regex_incex(shared->include, shared->exclude, kPaths[i++ % 5]));
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete shared;
        shared = nullptr;
    }
}
BENCHMARK(BM_FilterDecisionThreads)->Threads(1)->Threads(4);

// Ad hoc wildcard matches compile per call, as control requests use them.
void BM_WildcardMatch(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(qv_wildcard_match("receiver-17.example.net", "receiver-*.example.net"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WildcardMatch);

void BM_QueuePutGetOneThread(benchmark::State& state) {
    qv_capacity_q* q = qv_capacity_q_create("bench", 0);
    int item = 1;
    for (auto _ : state) {
        qv_capacity_q_put(q, &item);
        benchmark::DoNotOptimize(qv_capacity_q_get(q, 0));
    }
    state.SetItemsProcessed(state.iterations());
    qv_capacity_q_destroy(&q, nullptr);
}
BENCHMARK(BM_QueuePutGetOneThread);

// Items handed from `producers` to `consumers` threads through a queue of
// capacity 1024 and low-water mark 256, as the engine sets its send queues.
void BM_QueueThroughput(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    const int consumers = static_cast<int>(state.range(1));
    const int per_producer = 200000 / producers;
    int item = 1;
    for (auto _ : state) {
        qv_capacity_q* q = qv_capacity_q_create("bench", 1024);
        qv_capacity_q_set_threshold(q, 256);
        std::vector<std::thread> threads;
        for (int c = 0; c < consumers; c++)
            threads.emplace_back([q] {
                while (qv_capacity_q_wait_get(q)) {}
            });
        std::vector<std::thread> puts;
        for (int p = 0; p < producers; p++)
            puts.emplace_back([q, per_producer, &item] {
                for (int i = 0; i < per_producer; i++) qv_capacity_q_put(q, &item);
            });
        for (auto& t : puts) t.join();
        for (int c = 0; c < consumers; c++) qv_capacity_q_put(q, nullptr);
        for (auto& t : threads) t.join();
        qv_capacity_q_destroy(&q, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * per_producer * producers);
}
BENCHMARK(BM_QueueThroughput)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, 4})
    ->Args({4, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Logging needs a program name and a base directory; without QV_BASE_DIR the
// run gets a temporary one.
int main(int argc, char** argv) {
    char base[] = "/tmp/qvbench.XXXXXX";
    bool made = !getenv("QV_BASE_DIR") && mkdtemp(base);
    if (made) setenv("QV_BASE_DIR", base, 1);
    qv_set_app_name("bench_filters_queue");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (made) std::system((std::string("rm -rf ") + base).c_str());
    return 0;
}
