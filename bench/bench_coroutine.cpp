// Awaiting futures that are already ready, against reading them with get().
// Compiled as C++20 (the rest of the program is C++17).
//
//   BM_ReadySharedAwait_nivor    co_await of a ready shared_future<int>, in a
//                                coroutine's loop (no std counterpart:
//                                compare with the two rows below)
//   BM_ReadySharedGet_nivor      get() on the same ready shared_future<int>
//   BM_ReadySharedGet_std        get() on a ready std::shared_future<int>
//   BM_ReadyFutureAwait_nivor    make_ready_future(i), then co_await of it
//                                (the future consumed, as by get())
//   BM_ReadyFutureGet_nivor      make_ready_future(i).get()
#include <benchmark/benchmark.h>

#include <future>
#include <utility>

#include "nivor/thread.hpp"

#ifdef NIVOR_HAS_COROUTINES

namespace {

nivor::shared_future<int> ready_shared() {
  nivor::promise<int> p;
  p.set_value(1);
  return p.get_future().share();
}

nivor::task<void> await_shared_loop(benchmark::State& state, nivor::shared_future<int> s) {
  for (auto _ : state) {
    const int& v = co_await s;
    benchmark::DoNotOptimize(v);
  }
}

void BM_ReadySharedAwait_nivor(benchmark::State& state) {
  await_shared_loop(state, ready_shared()).start().get();
}
BENCHMARK(BM_ReadySharedAwait_nivor);

void BM_ReadySharedGet_nivor(benchmark::State& state) {
  const nivor::shared_future<int> s = ready_shared();
  for (auto _ : state) {
    const int& v = s.get();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadySharedGet_nivor);

void BM_ReadySharedGet_std(benchmark::State& state) {
  std::promise<int> p;
  p.set_value(1);
  const std::shared_future<int> s = p.get_future().share();
  for (auto _ : state) {
    const int& v = s.get();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadySharedGet_std);

nivor::task<void> await_future_loop(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    int v = co_await nivor::make_ready_future(i++);
    benchmark::DoNotOptimize(v);
  }
}

void BM_ReadyFutureAwait_nivor(benchmark::State& state) {
  await_future_loop(state).start().get();
}
BENCHMARK(BM_ReadyFutureAwait_nivor);

void BM_ReadyFutureGet_nivor(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    int v = nivor::make_ready_future(i++).get();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadyFutureGet_nivor);

}  // namespace

#endif  // NIVOR_HAS_COROUTINES
