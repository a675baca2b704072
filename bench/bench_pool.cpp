// Thread pools: nivor::thread_pool beside the plain std pool of
// bench/std_pool.hpp, one std::async per task, and (when the build found
// it) oneTBB's task_group in a task_arena, measured as a peer only.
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
//   BM_PoolEmptyTasks_{nivor,std,tbb}/submitters:S/workers:W
//                                             200,000 empty tasks from S
//                                             threads, then wait until all
//                                             ran (TBB: an arena of W
//                                             threads, whose waiting thread
//                                             is one of them)
//   BM_PoolFib_{nivor,tbb}/workers:W          fork-join fib(25): each task
//                                             submits two and waits on them
//   BM_PoolBusyWorkers_{nivor,std}            200,000 empty tasks posted
//                                             while every worker is busy
//                                             (bench/futex_counts.sh counts
//                                             the futex calls of this case)
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "nivor/thread.hpp"
#include "std_pool.hpp"

#if NIVOR_BENCH_HAVE_TBB
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#endif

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

constexpr int kEmptyTasks = 200000;

std::size_t submitters_of(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}
std::size_t workers_of_second(const benchmark::State& state) {
  const auto n = state.range(1);
  return n > 0 ? static_cast<std::size_t>(n) : nivor::thread::available_concurrency();
}

// Runs post() kEmptyTasks times, split over `submitters` threads (the
// calling thread alone when one), then wait().
template <class Post, class Wait>
void submit_from(std::size_t submitters, Post post, Wait wait) {
  if (submitters == 1) {
    for (int i = 0; i < kEmptyTasks; ++i) post();
  } else {
    std::vector<std::thread> threads;
    const int each = kEmptyTasks / static_cast<int>(submitters);
    for (std::size_t s = 0; s < submitters; ++s) {
      threads.emplace_back([&] {
        for (int i = 0; i < each; ++i) post();
      });
    }
    for (auto& t : threads) t.join();
  }
  wait();
}

void per_task_counter(benchmark::State& state, int tasks) {
  state.SetItemsProcessed(state.iterations() * tasks);
  state.counters["ns_per_task"] =
      benchmark::Counter(static_cast<double>(state.iterations() * tasks),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class Pool>
void empty_tasks(benchmark::State& state) {
  Pool pool(workers_of_second(state));
  for (auto _ : state) {
    submit_from(
        submitters_of(state), [&] { pool.post([] {}); }, [&] { pool.wait_idle(); });
  }
  per_task_counter(state, kEmptyTasks);
}

void BM_PoolEmptyTasks_nivor(benchmark::State& state) {
  empty_tasks<nivor::thread_pool>(state);
}
void BM_PoolEmptyTasks_std(benchmark::State& state) {
  empty_tasks<bench::std_pool>(state);
}

int nivor_fib(nivor::thread_pool& pool, int n) {
  if (n < 2) return n;
  auto a = pool.submit(nivor_fib, std::ref(pool), n - 1);
  auto b = pool.submit(nivor_fib, std::ref(pool), n - 2);
  return a.get() + b.get();
}

constexpr int kFib = 25;

void BM_PoolFib_nivor(benchmark::State& state) {
  nivor::thread_pool pool(workers_of(state));
  for (auto _ : state) benchmark::DoNotOptimize(pool.submit(nivor_fib, std::ref(pool), kFib).get());
}

// Every worker spins (no system call) until released, while the tasks are
// posted; then they run them and the pool waits until all ran.
template <class Pool>
void busy_workers(benchmark::State& state) {
  constexpr std::size_t workers = 4;
  Pool pool(workers);
  for (auto _ : state) {
    std::atomic<bool> release{false};
    std::atomic<std::size_t> started{0};
    for (std::size_t w = 0; w < workers; ++w) {
      pool.post([&] {
        started.fetch_add(1);
        while (!release.load(std::memory_order_acquire)) {
        }
      });
    }
    while (started.load() != workers) {
    }
    for (int i = 0; i < kEmptyTasks; ++i) pool.post([] {});
    release.store(true, std::memory_order_release);
    pool.wait_idle();
  }
  per_task_counter(state, kEmptyTasks);
}

void BM_PoolBusyWorkers_nivor(benchmark::State& state) {
  busy_workers<nivor::thread_pool>(state);
}
void BM_PoolBusyWorkers_std(benchmark::State& state) {
  busy_workers<bench::std_pool>(state);
}

#if NIVOR_BENCH_HAVE_TBB
// An arena of W threads: W - 1 workers and the thread that waits in it.
void BM_PoolEmptyTasks_tbb(benchmark::State& state) {
  tbb::task_arena arena(static_cast<int>(workers_of_second(state)));
  tbb::task_group group;
  for (auto _ : state) {
    submit_from(
        submitters_of(state), [&] { arena.execute([&] { group.run([] {}); }); },
        [&] { arena.execute([&] { group.wait(); }); });
  }
  per_task_counter(state, kEmptyTasks);
}

int tbb_fib(int n) {
  if (n < 2) return n;
  int a = 0;
  int b = 0;
  tbb::task_group group;
  group.run([&] { a = tbb_fib(n - 1); });
  group.run([&] { b = tbb_fib(n - 2); });
  group.wait();
  return a + b;
}

void BM_PoolFib_tbb(benchmark::State& state) {
  tbb::task_arena arena(static_cast<int>(workers_of(state)));
  for (auto _ : state) {
    arena.execute([] { benchmark::DoNotOptimize(tbb_fib(kFib)); });
  }
}
#endif

// workers:0 stands for every processor the process may use.
#define NIVOR_POOL_SIZES ->ArgName("workers")->Arg(1)->Arg(4)->Arg(0)->UseRealTime()
BENCHMARK(BM_PoolThroughput_nivor) NIVOR_POOL_SIZES;
BENCHMARK(BM_PoolThroughput_std) NIVOR_POOL_SIZES;
BENCHMARK(BM_PoolThroughputAsync_std)->UseRealTime();
BENCHMARK(BM_PoolLatency_nivor)->UseRealTime();
BENCHMARK(BM_PoolLatency_std)->UseRealTime();
BENCHMARK(BM_PoolForkJoin_nivor)->ArgName("workers")->Arg(4)->UseRealTime();
BENCHMARK(BM_PoolForkJoin_std)->ArgName("workers")->Arg(4)->UseRealTime();

#define NIVOR_POOL_SHAPES               \
  ->ArgNames({"submitters", "workers"}) \
      ->Args({1, 1})                    \
      ->Args({1, 4})                    \
      ->Args({1, 15})                   \
      ->Args({4, 4})                    \
      ->Args({4, 15})                   \
      ->UseRealTime()                   \
      ->Unit(benchmark::kMillisecond)
BENCHMARK(BM_PoolEmptyTasks_nivor) NIVOR_POOL_SHAPES;
BENCHMARK(BM_PoolEmptyTasks_std) NIVOR_POOL_SHAPES;
#define NIVOR_FIB_SIZES \
  ->ArgName("workers")->Arg(1)->Arg(4)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_PoolFib_nivor) NIVOR_FIB_SIZES;
BENCHMARK(BM_PoolBusyWorkers_nivor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolBusyWorkers_std)->UseRealTime()->Unit(benchmark::kMillisecond);
#if NIVOR_BENCH_HAVE_TBB
BENCHMARK(BM_PoolEmptyTasks_tbb) NIVOR_POOL_SHAPES;
BENCHMARK(BM_PoolFib_tbb) NIVOR_FIB_SIZES;
#endif

}  // namespace
