// Scaling: how throughput changes with the number of threads doing the work.
//
//   BM_ScaleStartJoin_<impl>/real_time/threads:N
//     N starter threads, each starting and joining one empty thread per
//     iteration. Shows whether thread start+join serialises on something
//     process-wide (the library's key, the allocator, the kernel).
//   BM_ScaleContendedLock_<impl>/real_time/threads:N
//     N threads taking one shared mutex around a one-word critical section.
//     Shows how the mutex behaves as contention grows.
//
// Every case reports items_per_second over wall-clock time, summed over the
// N threads, so perfect scaling doubles it when N doubles.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <mutex>
#include <thread>

#include "nivor/thread.hpp"

namespace {

void empty_function() {}
void* empty_start_routine(void*) {
  return nullptr;
}

// Thread start+join --------------------------------------------------------

void BM_ScaleStartJoin_nivor(benchmark::State& state) {
  for (auto _ : state) {
    nivor::thread t(&empty_function);
    t.join();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ScaleStartJoin_std(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t(&empty_function);
    t.join();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ScaleStartJoin_pthread(benchmark::State& state) {
  for (auto _ : state) {
    pthread_t t;
    if (pthread_create(&t, nullptr, &empty_start_routine, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    pthread_join(t, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}

// Contended lock -------------------------------------------------------------
// One mutex and one counter per implementation, shared by all the
// benchmark's threads. The counter is read after the run so the critical
// section cannot be optimised away.

struct nivor_shared {
  nivor::mutex m;
  long counter = 0;
};
struct std_shared {
  std::mutex m;
  long counter = 0;
};
struct pthread_shared {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  long counter = 0;
};

nivor_shared nivor_lock_target;
std_shared std_lock_target;
pthread_shared pthread_lock_target;

void BM_ScaleContendedLock_nivor(benchmark::State& state) {
  for (auto _ : state) {
    nivor::lock_guard<nivor::mutex> lk(nivor_lock_target.m);
    ++nivor_lock_target.counter;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    nivor::lock_guard<nivor::mutex> lk(nivor_lock_target.m);
    benchmark::DoNotOptimize(nivor_lock_target.counter);
  }
}

void BM_ScaleContendedLock_std(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard<std::mutex> lk(std_lock_target.m);
    ++std_lock_target.counter;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> lk(std_lock_target.m);
    benchmark::DoNotOptimize(std_lock_target.counter);
  }
}

void BM_ScaleContendedLock_pthread(benchmark::State& state) {
  for (auto _ : state) {
    pthread_mutex_lock(&pthread_lock_target.m);
    ++pthread_lock_target.counter;
    pthread_mutex_unlock(&pthread_lock_target.m);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    pthread_mutex_lock(&pthread_lock_target.m);
    benchmark::DoNotOptimize(pthread_lock_target.counter);
    pthread_mutex_unlock(&pthread_lock_target.m);
  }
}

// Registered thread count by thread count, the three implementations next
// to each other, so that drift in the machine's load during the run hits
// them alike. Wall-clock time: the work of a start+join is on other threads,
// and with several threads only elapsed time says anything about throughput.
[[maybe_unused]] const bool registered = [] {
  using fn_t = void (*)(benchmark::State&);
  struct family {
    const char* name;
    fn_t fn;
  };
  const family families[] = {
      {"BM_ScaleStartJoin_nivor", &BM_ScaleStartJoin_nivor},
      {"BM_ScaleStartJoin_std", &BM_ScaleStartJoin_std},
      {"BM_ScaleStartJoin_pthread", &BM_ScaleStartJoin_pthread},
      {"BM_ScaleContendedLock_nivor", &BM_ScaleContendedLock_nivor},
      {"BM_ScaleContendedLock_std", &BM_ScaleContendedLock_std},
      {"BM_ScaleContendedLock_pthread", &BM_ScaleContendedLock_pthread},
  };
  for (int base = 0; base < 6; base += 3) {
    for (int threads : {1, 2, 4, 8}) {
      for (int i = base; i < base + 3; ++i) {
        benchmark::RegisterBenchmark(families[i].name, families[i].fn)
            ->UseRealTime()
            ->Threads(threads);
      }
    }
  }
  return true;
}();

}  // namespace
