// What the lock-order graph costs as it grows: the two shapes that matter
// are a hub mutex with very many neighbours (a registry held while each
// object's mutex is taken), destroyed or joined by new mutexes. Both run in
// any build; in a normal one they measure the mutexes alone, the baseline of
// the checking build (NIVOR_LOCK_ORDER_CHECKS=ON), where the targets are:
//   BM_LockOrderForgetHubNeighbours  destroying 100,000 mutexes that each
//                                    had an edge from one hub: <= 20 ms
//   BM_LockOrderNewEdgesIntoHub      1,000 new edges into a hub with
//                                    100,000 neighbours: <= 50 ms in all
//   BM_LockUnderHeldMutex            a lock/unlock pair of a mutex taken
//                                    under another one (a known edge):
//                                    <= 1.3x the normal build
// Each iteration builds its graph outside the timed region.
#include <cstddef>
#include <memory>

#include <benchmark/benchmark.h>

#include "nivor/thread.hpp"

namespace {

constexpr std::size_t neighbours = 100000;
constexpr std::size_t clients = 1000;

// `hub` held while each of `objects` is taken: an edge hub -> object each.
void take_each_under(nivor::mutex& hub, nivor::mutex* objects, std::size_t n) {
  nivor::lock_guard<nivor::mutex> h(hub);
  for (std::size_t i = 0; i < n; ++i) {
    objects[i].lock();
    objects[i].unlock();
  }
}

void BM_LockOrderForgetHubNeighbours(benchmark::State& state) {
  nivor::mutex hub;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<nivor::mutex[]> objects(new nivor::mutex[neighbours]);
    take_each_under(hub, objects.get(), neighbours);
    state.ResumeTiming();
    objects.reset();
  }
}
BENCHMARK(BM_LockOrderForgetHubNeighbours)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LockOrderNewEdgesIntoHub(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto registry = std::make_unique<nivor::mutex>();
    std::unique_ptr<nivor::mutex[]> objects(new nivor::mutex[neighbours]);
    std::unique_ptr<nivor::mutex[]> users(new nivor::mutex[clients]);
    take_each_under(*registry, objects.get(), neighbours);
    state.ResumeTiming();
    for (std::size_t i = 0; i < clients; ++i) {
      nivor::lock_guard<nivor::mutex> c(users[i]);
      nivor::lock_guard<nivor::mutex> r(*registry);
    }
    state.PauseTiming();
    users.reset();
    objects.reset();
    registry.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LockOrderNewEdgesIntoHub)->Unit(benchmark::kMillisecond)->Iterations(3);

template <class M>
void BM_LockUnderHeldMutex(benchmark::State& state) {
  nivor::mutex outer;
  M inner;
  nivor::lock_guard<nivor::mutex> o(outer);
  for (auto _ : state) {
    inner.lock();
    inner.unlock();
  }
}
BENCHMARK_TEMPLATE(BM_LockUnderHeldMutex, nivor::mutex);
BENCHMARK_TEMPLATE(BM_LockUnderHeldMutex, nivor::shared_mutex);

}  // namespace
