// Latch, barrier and semaphores: nivor beside C++20's std::latch,
// std::barrier and std::counting_semaphore (this unit is compiled as
// C++20), and raw POSIX where there is an equivalent (sem_t,
// pthread_barrier_t).
//
// Targets: every case within 1.1x of std. Uncontended semaphore: one
// release and one acquire per iteration on one thread. Contended: 4 and 16
// threads acquire and release one semaphore holding 2 permits. Latch: 2, 4,
// 8 and 15 threads each count down and wait on a fresh latch per iteration. Barrier:
// 2, 4, 8 and 15 threads, one arrive_and_wait per iteration, 10,000 phases.
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <barrier>
#include <latch>
#include <new>
#include <semaphore>

#include <benchmark/benchmark.h>

#include "nivor/thread/barrier.hpp"
#include "nivor/thread/latch.hpp"
#include "nivor/thread/semaphore.hpp"

namespace {

// A POSIX semaphore with the standard's interface.
class raw_pthread_counting_semaphore {
 public:
  explicit raw_pthread_counting_semaphore(unsigned n) { sem_init(&s_, 0, n); }
  ~raw_pthread_counting_semaphore() { sem_destroy(&s_); }
  void release() { sem_post(&s_); }
  void acquire() {
    while (sem_wait(&s_) != 0) {
    }
  }

 private:
  sem_t s_;
};

// A POSIX barrier with the standard's interface.
class raw_pthread_barrier {
 public:
  explicit raw_pthread_barrier(unsigned n) { pthread_barrier_init(&b_, nullptr, n); }
  ~raw_pthread_barrier() { pthread_barrier_destroy(&b_); }
  void arrive_and_wait() { pthread_barrier_wait(&b_); }

 private:
  pthread_barrier_t b_;
};

// -------------------------------------------------------------- semaphores

template <class S>
void BM_SemaphoreUncontended(benchmark::State& state) {
  S s(0);
  for (auto _ : state) {
    s.release();
    s.acquire();
  }
}
BENCHMARK_TEMPLATE(BM_SemaphoreUncontended, nivor::counting_semaphore<>);
BENCHMARK_TEMPLATE(BM_SemaphoreUncontended, std::counting_semaphore<>);
BENCHMARK_TEMPLATE(BM_SemaphoreUncontended, raw_pthread_counting_semaphore);

template <class S>
S& shared_semaphore() {
  static S s(2);
  return s;
}

template <class S>
void BM_SemaphoreContended(benchmark::State& state) {
  S& s = shared_semaphore<S>();
  for (auto _ : state) {
    s.acquire();
    s.release();
  }
}
BENCHMARK_TEMPLATE(BM_SemaphoreContended, nivor::counting_semaphore<>)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_SemaphoreContended, std::counting_semaphore<>)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_SemaphoreContended, raw_pthread_counting_semaphore)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();

// ------------------------------------------------------------------ latches

// A ring of latches, each used once per lap: after the wait on latch k has
// returned, every thread has returned from its wait on latch k - 1, so
// thread 0 may make latch k + ring/2 afresh (its last use, k - ring/2, is
// over for all), and no thread can reach it before thread 0 has counted
// down on latch k + 1.
template <class L>
struct latch_ring {
  static constexpr unsigned size = 16;
  alignas(L) unsigned char storage[size][sizeof(L)];
  L& at(unsigned long k) { return *std::launder(reinterpret_cast<L*>(storage[k % size])); }
  void make(unsigned long k, std::ptrdiff_t n) { new (storage[k % size]) L(n); }
  void unmake(unsigned long k) { at(k).~L(); }
};

template <class L>
void BM_LatchCountDownWait(benchmark::State& state) {
  static latch_ring<L>* ring;
  const std::ptrdiff_t n = state.threads();
  if (state.thread_index() == 0) {
    ring = new latch_ring<L>;
    for (unsigned k = 0; k < latch_ring<L>::size / 2; ++k) ring->make(k, n);
  }
  // Google Benchmark starts every thread's loop together, after this.
  unsigned long k = 0;
  for (auto _ : state) {
    L& l = ring->at(k);
    l.count_down();
    l.wait();
    if (state.thread_index() == 0) {
      if (k >= latch_ring<L>::size / 2) ring->unmake(k + latch_ring<L>::size / 2);
      ring->make(k + latch_ring<L>::size / 2, n);
    }
    ++k;
  }
  // The loop ends with every thread out of its last wait (Google
  // Benchmark's stop barrier). The latches left in the ring hold no
  // resources besides their memory.
  if (state.thread_index() == 0) delete ring;
}
#define NIVOR_LATCH_CASE(L)                    \
  BENCHMARK_TEMPLATE(BM_LatchCountDownWait, L) \
      ->Threads(2)                             \
      ->Threads(4)                             \
      ->Threads(8)                             \
      ->Threads(15)                            \
      ->UseRealTime()
NIVOR_LATCH_CASE(nivor::latch);
NIVOR_LATCH_CASE(std::latch);

// ----------------------------------------------------------------- barriers

template <class B>
B& shared_barrier(int threads) {
  static B b2(2), b4(4), b8(8), b15(15);
  switch (threads) {
    case 2:
      return b2;
    case 4:
      return b4;
    case 8:
      return b8;
    default:
      return b15;
  }
}

template <class B>
void BM_BarrierArriveAndWait(benchmark::State& state) {
  B& b = shared_barrier<B>(state.threads());
  for (auto _ : state) b.arrive_and_wait();
}
#define NIVOR_BARRIER_CASE(B)                    \
  BENCHMARK_TEMPLATE(BM_BarrierArriveAndWait, B) \
      ->Iterations(10000)                        \
      ->Threads(2)                               \
      ->Threads(4)                               \
      ->Threads(8)                               \
      ->Threads(15)                              \
      ->UseRealTime()
NIVOR_BARRIER_CASE(nivor::barrier<>);
NIVOR_BARRIER_CASE(std::barrier<>);
NIVOR_BARRIER_CASE(raw_pthread_barrier);

}  // namespace
