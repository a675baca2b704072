// Shared ownership: nivor::shared_ptr beside std::shared_ptr, and a bare
// pair of atomic count operations as the floor both are built on.
//
// copy_destroy: one thread copies a pointer and lets the copy go (one
// increment, one decrement of the use count).
// contended: several threads copy the same pointer object at once, so every
// operation fights for the one counter's cache line.
// weak_lock: locking a weak reference of a live group (conditional
// increment) and releasing the result.
#include <atomic>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/smart_ptr/weak_ptr.hpp"

namespace {

struct payload {
  int value = 1;
};

template <class Ptr>
Ptr make_owner() {
  return Ptr(new payload);
}

template <class Ptr>
void copy_destroy(benchmark::State& state) {
  const Ptr owner = make_owner<Ptr>();
  for (auto _ : state) {
    Ptr copy(owner);
    benchmark::DoNotOptimize(copy);
  }
}

// Shared by every thread of a run; built before main, never modified.
const std::shared_ptr<payload> contended_std(new payload);
const nivor::shared_ptr<payload> contended_nivor(new payload);
std::atomic<std::int32_t> contended_raw{1};

template <class Ptr>
const Ptr& contended_owner();
template <>
const std::shared_ptr<payload>& contended_owner<std::shared_ptr<payload>>() {
  return contended_std;
}
template <>
const nivor::shared_ptr<payload>& contended_owner<nivor::shared_ptr<payload>>() {
  return contended_nivor;
}

template <class Ptr>
void contended_copy_destroy(benchmark::State& state) {
  const Ptr& owner = contended_owner<Ptr>();
  for (auto _ : state) {
    Ptr copy(owner);
    benchmark::DoNotOptimize(copy);
  }
}

template <class Ptr, class Weak>
void weak_lock(benchmark::State& state) {
  const Ptr owner = make_owner<Ptr>();
  const Weak observer(owner);
  for (auto _ : state) {
    Ptr locked = observer.lock();
    benchmark::DoNotOptimize(locked);
  }
}

// The orders the shared pointers use: relaxed increment, acq_rel decrement.
void raw_count_pair(benchmark::State& state, std::atomic<std::int32_t>& counter) {
  for (auto _ : state) {
    counter.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(counter.fetch_sub(1, std::memory_order_acq_rel));
  }
}

void BM_SharedPtrCopyDestroy_std(benchmark::State& state) {
  copy_destroy<std::shared_ptr<payload>>(state);
}
void BM_SharedPtrCopyDestroy_nivor(benchmark::State& state) {
  copy_destroy<nivor::shared_ptr<payload>>(state);
}
void BM_SharedPtrCopyDestroy_raw(benchmark::State& state) {
  std::atomic<std::int32_t> counter{1};
  raw_count_pair(state, counter);
}
BENCHMARK(BM_SharedPtrCopyDestroy_std);
BENCHMARK(BM_SharedPtrCopyDestroy_nivor);
BENCHMARK(BM_SharedPtrCopyDestroy_raw);

void BM_SharedPtrContended_std(benchmark::State& state) {
  contended_copy_destroy<std::shared_ptr<payload>>(state);
}
void BM_SharedPtrContended_nivor(benchmark::State& state) {
  contended_copy_destroy<nivor::shared_ptr<payload>>(state);
}
void BM_SharedPtrContended_raw(benchmark::State& state) {
  raw_count_pair(state, contended_raw);
}
BENCHMARK(BM_SharedPtrContended_std)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(BM_SharedPtrContended_nivor)->ThreadRange(2, 8)->UseRealTime();
BENCHMARK(BM_SharedPtrContended_raw)->ThreadRange(2, 8)->UseRealTime();

void BM_WeakPtrLock_std(benchmark::State& state) {
  weak_lock<std::shared_ptr<payload>, std::weak_ptr<payload>>(state);
}
void BM_WeakPtrLock_nivor(benchmark::State& state) {
  weak_lock<nivor::shared_ptr<payload>, nivor::weak_ptr<payload>>(state);
}
BENCHMARK(BM_WeakPtrLock_std);
BENCHMARK(BM_WeakPtrLock_nivor);

}  // namespace
