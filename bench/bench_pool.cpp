// Thread pools: nivor::thread_pool beside the plain std pool of
// bench/std_pool.hpp, and beside one std::async per task.
//
//   BM_PoolThroughput_{nivor,std}/workers:N   post 10,000 empty tasks from
//                                             one thread, then wait until
//                                             all ran; time per task
//   BM_PoolThroughputAsync_std                one std::async per empty
//                                             task, then get each
//   BM_PoolLatency_{nivor,std}                submit one task to an idle
//                                             pool and get its result
//   BM_PoolForkJoin_{nivor,std}               10,000 small tasks submitted,
//                                             then waited (nivor: when_all;
//                                             std: each future in turn)
#include <benchmark/benchmark.h>

#include <future>
#include <thread>
#include <vector>

#include "nivor/thread.hpp"
#include "std_pool.hpp"

namespace {

constexpr int kBatch = 10000;

std::size_t workers_of(const benchmark::State& state) {
  const auto n = state.range(0);
  return n > 0 ? static_cast<std::size_t>(n) : nivor::thread::available_concurrency();
}

template <class Pool>
void throughput(benchmark::State& state) {
  Pool pool(workers_of(state));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) pool.post([] {});
    pool.wait_idle();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["ns_per_task"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PoolThroughput_nivor(benchmark::State& state) {
  throughput<nivor::thread_pool>(state);
}
void BM_PoolThroughput_std(benchmark::State& state) {
  throughput<bench::std_pool>(state);
}

void BM_PoolThroughputAsync_std(benchmark::State& state) {
  constexpr int batch = 200;  // a thread per task: far slower
  std::vector<std::future<void>> fs;
  fs.reserve(batch);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) fs.push_back(std::async(std::launch::async, [] {}));
    for (auto& f : fs) f.get();
    fs.clear();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

template <class Pool>
void latency(benchmark::State& state) {
  Pool pool(2);
  for (auto _ : state) benchmark::DoNotOptimize(pool.submit([] { return 1; }).get());
}

void BM_PoolLatency_nivor(benchmark::State& state) {
  latency<nivor::thread_pool>(state);
}
void BM_PoolLatency_std(benchmark::State& state) {
  latency<bench::std_pool>(state);
}

void BM_PoolForkJoin_nivor(benchmark::State& state) {
  nivor::thread_pool pool(workers_of(state));
  std::vector<nivor::future<int>> fs;
  fs.reserve(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) fs.push_back(pool.submit([i] { return i & 7; }));
    auto all = nivor::when_all(fs.begin(), fs.end()).get();
    benchmark::DoNotOptimize(all);
    fs.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_PoolForkJoin_std(benchmark::State& state) {
  bench::std_pool pool(workers_of(state));
  std::vector<std::future<int>> fs;
  fs.reserve(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) fs.push_back(pool.submit([i] { return i & 7; }));
    int sum = 0;
    for (auto& f : fs) sum += f.get();
    benchmark::DoNotOptimize(sum);
    fs.clear();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// workers:0 stands for every processor the process may use.
#define NIVOR_POOL_SIZES ->ArgName("workers")->Arg(1)->Arg(4)->Arg(0)->UseRealTime()
BENCHMARK(BM_PoolThroughput_nivor) NIVOR_POOL_SIZES;
BENCHMARK(BM_PoolThroughput_std) NIVOR_POOL_SIZES;
BENCHMARK(BM_PoolThroughputAsync_std)->UseRealTime();
BENCHMARK(BM_PoolLatency_nivor)->UseRealTime();
BENCHMARK(BM_PoolLatency_std)->UseRealTime();
BENCHMARK(BM_PoolForkJoin_nivor)->ArgName("workers")->Arg(4)->UseRealTime();
BENCHMARK(BM_PoolForkJoin_std)->ArgName("workers")->Arg(4)->UseRealTime();

}  // namespace
