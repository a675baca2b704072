// Locks, once regions and notification, nivor beside std:: and raw pthreads.
//
// Targets: uncontended nivor::mutex lock/unlock within 1.05x of std::mutex;
// call_once on a done flag at least 3x faster than std::call_once (it is one
// acquire load, like the BareAcquireLoad line); notify_all without waiters
// within 1.5x of std::condition_variable. Contended figures are per
// lock/unlock pair with 2, 4 and 8 threads on one mutex.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <shared_mutex>

#include <benchmark/benchmark.h>

#include "nivor/thread.hpp"

#ifdef NIVOR_BENCH_ABSEIL
#include <absl/synchronization/mutex.h>
#endif

namespace {

// A raw POSIX mutex with the lockable interface.
class raw_pthread_mutex {
 public:
  raw_pthread_mutex() { pthread_mutex_init(&m, nullptr); }
  ~raw_pthread_mutex() { pthread_mutex_destroy(&m); }
  void lock() { pthread_mutex_lock(&m); }
  void unlock() { pthread_mutex_unlock(&m); }

 private:
  pthread_mutex_t m;
};

// A raw POSIX rwlock with the shared lockable interface.
class raw_pthread_rwlock {
 public:
  raw_pthread_rwlock() { pthread_rwlock_init(&l, nullptr); }
  ~raw_pthread_rwlock() { pthread_rwlock_destroy(&l); }
  void lock() { pthread_rwlock_wrlock(&l); }
  void unlock() { pthread_rwlock_unlock(&l); }
  void lock_shared() { pthread_rwlock_rdlock(&l); }
  void unlock_shared() { pthread_rwlock_unlock(&l); }

 private:
  pthread_rwlock_t l;
};

// The same, preferring writers as nivor's shared mutexes do: what the
// policy costs, apart from nivor's ownership checks.
class raw_writer_preferring_rwlock {
 public:
  raw_writer_preferring_rwlock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&l, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~raw_writer_preferring_rwlock() { pthread_rwlock_destroy(&l); }
  void lock() { pthread_rwlock_wrlock(&l); }
  void unlock() { pthread_rwlock_unlock(&l); }
  void lock_shared() { pthread_rwlock_rdlock(&l); }
  void unlock_shared() { pthread_rwlock_unlock(&l); }

 private:
  pthread_rwlock_t l;
};

// ---------------------------------------------------------------- mutexes

template <class M>
void BM_LockUnlock(benchmark::State& state) {
  M m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK_TEMPLATE(BM_LockUnlock, nivor::mutex);
BENCHMARK_TEMPLATE(BM_LockUnlock, std::mutex);
BENCHMARK_TEMPLATE(BM_LockUnlock, raw_pthread_mutex);
BENCHMARK_TEMPLATE(BM_LockUnlock, nivor::recursive_mutex);
BENCHMARK_TEMPLATE(BM_LockUnlock, std::recursive_mutex);
BENCHMARK_TEMPLATE(BM_LockUnlock, nivor::timed_mutex);
BENCHMARK_TEMPLATE(BM_LockUnlock, std::timed_mutex);
BENCHMARK_TEMPLATE(BM_LockUnlock, nivor::shared_mutex);
BENCHMARK_TEMPLATE(BM_LockUnlock, std::shared_mutex);
BENCHMARK_TEMPLATE(BM_LockUnlock, raw_pthread_rwlock);

// Shared ownership taken and given back, uncontended: what the ownership
// checks (an owner word, a holder count, the thread's list of holds) cost
// over the bare rwlock.
template <class M>
void BM_LockUnlockShared(benchmark::State& state) {
  M m;
  for (auto _ : state) {
    m.lock_shared();
    m.unlock_shared();
  }
}
BENCHMARK_TEMPLATE(BM_LockUnlockShared, nivor::shared_mutex);
BENCHMARK_TEMPLATE(BM_LockUnlockShared, std::shared_mutex);
BENCHMARK_TEMPLATE(BM_LockUnlockShared, raw_pthread_rwlock);

// Readers only, on one shared mutex: the holder count is one more shared
// cache line written by every reader.
template <class M>
void BM_ContendedShared(benchmark::State& state) {
  static M m;
  for (auto _ : state) {
    m.lock_shared();
    m.unlock_shared();
  }
}
BENCHMARK_TEMPLATE(BM_ContendedShared, nivor::shared_mutex)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ContendedShared, std::shared_mutex)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ContendedShared, raw_pthread_rwlock)->Threads(2)->Threads(4)->UseRealTime();

#ifdef NIVOR_BENCH_ABSEIL
// Abseil's reader-writer mutex, the peer for shared ownership (measured only),
// with its deadlock detection off as in an optimised build of Abseil itself
// (Debian's library keeps it on).
const bool abseil_detection_off = [] {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  return true;
}();
class abseil_shared_mutex {
 public:
  void lock() { m.WriterLock(); }
  void unlock() { m.WriterUnlock(); }
  void lock_shared() { m.ReaderLock(); }
  void unlock_shared() { m.ReaderUnlock(); }

 private:
  absl::Mutex m;
};
BENCHMARK_TEMPLATE(BM_LockUnlock, abseil_shared_mutex);
BENCHMARK_TEMPLATE(BM_LockUnlockShared, abseil_shared_mutex);
#endif

// Readers and one writer on one shared mutex: thread 0 takes it exclusively,
// every other thread in shared mode, each as fast as it can. The time is per
// lock/unlock pair of all threads together.
template <class M>
void BM_ReadersAndWriter(benchmark::State& state) {
  // On lines of its own, whatever it is placed next to.
  alignas(64) static M m;
  if (state.thread_index() == 0) {
    for (auto _ : state) {
      m.lock();
      m.unlock();
    }
  } else {
    for (auto _ : state) {
      m.lock_shared();
      m.unlock_shared();
    }
  }
}
BENCHMARK_TEMPLATE(BM_ReadersAndWriter, nivor::shared_mutex)->Threads(9)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReadersAndWriter, std::shared_mutex)->Threads(9)->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReadersAndWriter, raw_writer_preferring_rwlock)->Threads(9)->UseRealTime();
#ifdef NIVOR_BENCH_ABSEIL
BENCHMARK_TEMPLATE(BM_ReadersAndWriter, abseil_shared_mutex)->Threads(9)->UseRealTime();
#endif

template <class M, template <class> class Lock>
void BM_ScopedUniqueLock(benchmark::State& state) {
  M m;
  for (auto _ : state) {
    Lock<M> lk(m);
    benchmark::DoNotOptimize(lk.owns_lock());
  }
}
BENCHMARK_TEMPLATE(BM_ScopedUniqueLock, nivor::mutex, nivor::unique_lock);
BENCHMARK_TEMPLATE(BM_ScopedUniqueLock, std::mutex, std::unique_lock);

template <class M, template <class> class Lock>
void BM_SharedLock(benchmark::State& state) {
  M m;
  for (auto _ : state) {
    Lock<M> lk(m);
    benchmark::DoNotOptimize(lk.owns_lock());
  }
}
BENCHMARK_TEMPLATE(BM_SharedLock, nivor::shared_mutex, nivor::shared_lock);
BENCHMARK_TEMPLATE(BM_SharedLock, std::shared_mutex, std::shared_lock);

template <class M>
void BM_TryLockForFree(benchmark::State& state) {
  M m;
  for (auto _ : state) {
    if (m.try_lock_for(std::chrono::milliseconds(1))) m.unlock();
  }
}
BENCHMARK_TEMPLATE(BM_TryLockForFree, nivor::timed_mutex);
BENCHMARK_TEMPLATE(BM_TryLockForFree, std::timed_mutex);

// One mutex shared by all threads of the benchmark; each pair guards a
// counter so the critical section is not empty.
template <class M>
void BM_Contended(benchmark::State& state) {
  static M m;
  static long counter = 0;
  for (auto _ : state) {
    m.lock();
    ++counter;
    m.unlock();
  }
  benchmark::DoNotOptimize(counter);
}
BENCHMARK_TEMPLATE(BM_Contended, nivor::mutex)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Contended, std::mutex)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Contended, raw_pthread_mutex)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

// Two mutexes at once, with the deadlock-avoiding algorithms.
void BM_LockTwo_nivor(benchmark::State& state) {
  nivor::mutex a, b;
  for (auto _ : state) {
    nivor::scoped_lock lk(a, b);
  }
}
BENCHMARK(BM_LockTwo_nivor);
void BM_LockTwo_std(benchmark::State& state) {
  std::mutex a, b;
  for (auto _ : state) {
    std::scoped_lock lk(a, b);
  }
}
BENCHMARK(BM_LockTwo_std);

// ---------------------------------------------------------------- call_once

void BM_CallOnceDone_nivor(benchmark::State& state) {
  static nivor::once_flag flag;
  int runs = 0;
  nivor::call_once(flag, [&] { ++runs; });
  for (auto _ : state) {
    nivor::call_once(flag, [&] { ++runs; });
  }
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_CallOnceDone_nivor);

void BM_CallOnceDone_std(benchmark::State& state) {
  static std::once_flag flag;
  int runs = 0;
  std::call_once(flag, [&] { ++runs; });
  for (auto _ : state) {
    std::call_once(flag, [&] { ++runs; });
  }
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_CallOnceDone_std);

// The slow path: the first call on a fresh flag (claim, run, commit), where
// the check for a function entering its own flag again sits. Flags are made
// fresh in place; neither kind needs destroying.
void BM_CallOnceFirst_nivor(benchmark::State& state) {
  alignas(nivor::once_flag) unsigned char storage[sizeof(nivor::once_flag)];
  int runs = 0;
  for (auto _ : state) {
    nivor::once_flag* const flag = new (storage) nivor::once_flag;
    nivor::call_once(*flag, [&] { ++runs; });
  }
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_CallOnceFirst_nivor);

void BM_CallOnceFirst_std(benchmark::State& state) {
  alignas(std::once_flag) unsigned char storage[sizeof(std::once_flag)];
  int runs = 0;
  for (auto _ : state) {
    std::once_flag* const flag = new (storage) std::once_flag;
    std::call_once(*flag, [&] { ++runs; });
  }
  benchmark::DoNotOptimize(runs);
}
BENCHMARK(BM_CallOnceFirst_std);

// The floor: what a done flag's check can cost at best.
void BM_BareAcquireLoad(benchmark::State& state) {
  static std::atomic<unsigned> word{2};
  for (auto _ : state) {
    benchmark::DoNotOptimize(word.load(std::memory_order_acquire));
  }
}
BENCHMARK(BM_BareAcquireLoad);

// ---------------------------------------------------------------- notification

void BM_NotifyAllNoWaiters_nivor(benchmark::State& state) {
  nivor::condition_variable cv;
  for (auto _ : state) cv.notify_all();
}
BENCHMARK(BM_NotifyAllNoWaiters_nivor);

void BM_NotifyAllNoWaiters_std(benchmark::State& state) {
  std::condition_variable cv;
  for (auto _ : state) cv.notify_all();
}
BENCHMARK(BM_NotifyAllNoWaiters_std);

void BM_NotifyAllNoWaiters_pthread(benchmark::State& state) {
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  for (auto _ : state) pthread_cond_broadcast(&cv);
  pthread_cond_destroy(&cv);
}
BENCHMARK(BM_NotifyAllNoWaiters_pthread);

void BM_NotifyOneNoWaiters_nivor(benchmark::State& state) {
  nivor::condition_variable cv;
  for (auto _ : state) cv.notify_one();
}
BENCHMARK(BM_NotifyOneNoWaiters_nivor);

void BM_NotifyOneNoWaiters_std(benchmark::State& state) {
  std::condition_variable cv;
  for (auto _ : state) cv.notify_one();
}
BENCHMARK(BM_NotifyOneNoWaiters_std);

}  // namespace
