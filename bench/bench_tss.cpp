// Thread-specific storage: reading and replacing the calling thread's value.
//
//   BM_TssGet_nivor/N           thread_specific_ptr::get on a thread that has
//                               N live keys (the key read sits in the middle
//                               of the thread's table)
//   BM_TssGet_thread_local      reading a thread_local pointer
//   BM_TssGet_pthread           pthread_getspecific on one key
//   BM_TssGetNoValue_<impl>     the same for a key without a value
//   BM_TssGetRotating_<impl>/N  reads of N keys in turn, each with a value
//   BM_TssReplace_nivor         set_tss_data replacing a value, with the old
//                               one disposed of by a no-op cleanup
//   BM_TssReplace_thread_local  writing a thread_local pointer
//   BM_TssReplace_pthread       pthread_setspecific on one key
//   BM_TssReset_nivor           thread_specific_ptr::reset to another value
//                               (a get, then the replacement and a no-op
//                               cleanup of the old value)
//   BM_TssReset_pthread         the same shape on a POSIX key
//
// All run on the benchmark's main thread, which the library did not start:
// its record is made by the first value stored and lives to the end.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "nivor/thread.hpp"

namespace {

int values[2];

void no_cleanup(int*) {}

// A POSIX key for the raw variants, made for one case and deleted after it;
// a case whose key cannot be made is skipped with an error.
class posix_key {
 public:
  explicit posix_key(benchmark::State& state) : made_(pthread_key_create(&key_, nullptr) == 0) {
    if (!made_) state.SkipWithError("pthread_key_create failed");
  }
  posix_key(const posix_key&) = delete;
  posix_key& operator=(const posix_key&) = delete;
  ~posix_key() {
    if (!made_) return;
    pthread_setspecific(key_, nullptr);
    pthread_key_delete(key_);
  }
  bool made() const { return made_; }
  pthread_key_t get() const { return key_; }

 private:
  pthread_key_t key_;
  bool made_;
};

// Get ----------------------------------------------------------------------

void BM_TssGet_nivor(benchmark::State& state) {
  const auto live = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<nivor::thread_specific_ptr<int>>> keys;
  for (std::size_t i = 0; i < live; ++i) {
    keys.push_back(std::make_unique<nivor::thread_specific_ptr<int>>(&no_cleanup));
    keys.back()->reset(&values[0]);
  }
  // The middle key by address, so a search walks a typical path.
  std::vector<nivor::thread_specific_ptr<int>*> by_address;
  for (auto& k : keys) by_address.push_back(k.get());
  std::sort(by_address.begin(), by_address.end());
  nivor::thread_specific_ptr<int>& key = *by_address[live / 2];
  for (auto _ : state) {
    benchmark::DoNotOptimize(key.get());
  }
  for (auto& k : keys) k->release();
}
BENCHMARK(BM_TssGet_nivor)->Arg(1)->Arg(8)->Arg(64);

thread_local int* tl_value = &values[0];

void BM_TssGet_thread_local(benchmark::State& state) {
  for (auto _ : state) {
    int* const p = tl_value;
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TssGet_thread_local);

void BM_TssGet_pthread(benchmark::State& state) {
  const posix_key key(state);
  if (!key.made()) return;
  pthread_setspecific(key.get(), &values[0]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pthread_getspecific(key.get()));
  }
}
BENCHMARK(BM_TssGet_pthread);

void BM_TssGetNoValue_nivor(benchmark::State& state) {
  nivor::thread_specific_ptr<int> key(&no_cleanup);
  for (auto _ : state) {
    benchmark::DoNotOptimize(key.get());
  }
}
BENCHMARK(BM_TssGetNoValue_nivor);

void BM_TssGetNoValue_pthread(benchmark::State& state) {
  const posix_key key(state);
  if (!key.made()) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pthread_getspecific(key.get()));
  }
}
BENCHMARK(BM_TssGetNoValue_pthread);

// Several hot keys at once, read in turn.
void BM_TssGetRotating_nivor(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<nivor::thread_specific_ptr<int>>> keys;
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(std::make_unique<nivor::thread_specific_ptr<int>>(&no_cleanup));
    keys.back()->reset(&values[0]);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(keys[i]->get());
    if (++i == n) i = 0;
  }
  for (auto& k : keys) k->release();
}
BENCHMARK(BM_TssGetRotating_nivor)->Arg(4)->Arg(16);

void BM_TssGetRotating_pthread(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<posix_key>> keys;
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(std::make_unique<posix_key>(state));
    if (!keys.back()->made()) return;
    pthread_setspecific(keys.back()->get(), &values[0]);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pthread_getspecific(keys[i]->get()));
    if (++i == n) i = 0;
  }
}
BENCHMARK(BM_TssGetRotating_pthread)->Arg(4)->Arg(16);

// Replace ------------------------------------------------------------------

void noop_cleanup(void*) {}
void invoke(void (*f)(void*), void* p) {
  f(p);
}

void BM_TssReplace_nivor(benchmark::State& state) {
  static int key;
  nivor::detail::set_tss_data(&key, &invoke, &noop_cleanup, &values[0], true);
  unsigned i = 0;
  for (auto _ : state) {
    nivor::detail::set_tss_data(&key, &invoke, &noop_cleanup, &values[++i & 1], true);
  }
  nivor::detail::set_tss_data(&key, nullptr, nullptr, nullptr, true);
}
BENCHMARK(BM_TssReplace_nivor);

void BM_TssReplace_thread_local(benchmark::State& state) {
  unsigned i = 0;
  for (auto _ : state) {
    tl_value = &values[++i & 1];
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TssReplace_thread_local);

void BM_TssReplace_pthread(benchmark::State& state) {
  const posix_key key(state);
  if (!key.made()) return;
  unsigned i = 0;
  for (auto _ : state) {
    pthread_setspecific(key.get(), &values[++i & 1]);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TssReplace_pthread);

void BM_TssReset_nivor(benchmark::State& state) {
  nivor::thread_specific_ptr<int> key(&no_cleanup);
  unsigned i = 0;
  for (auto _ : state) {
    key.reset(&values[++i & 1]);
  }
  key.release();
}
BENCHMARK(BM_TssReset_nivor);

void BM_TssReset_pthread(benchmark::State& state) {
  const posix_key key(state);
  if (!key.made()) return;
  unsigned i = 0;
  for (auto _ : state) {
    int* const next = &values[++i & 1];
    int* const old = static_cast<int*>(pthread_getspecific(key.get()));
    if (old != next) {
      no_cleanup(old);
      pthread_setspecific(key.get(), next);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TssReset_pthread);

}  // namespace
