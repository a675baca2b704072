// Condition variables under a channel-like load: a bounded queue with one
// notify_one per operation, and a ping-pong with both threads pinned to one
// core; nivor beside std:: and raw pthreads.
//
// Targets: bounded queue (producers/consumers 1/20, 20/1, 4/4) <= 1.25x
// std's time per item; ping-pong pinned to one core <= 1.1x std (the
// two-core ping-pong is in bench_thread.cpp). The futex calls per item of
// the queue are counted by bench/futex_counts.sh (strace), since glibc's
// own futex calls cannot be interposed.
#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "nivor/thread.hpp"
#include "ping_pong.hpp"

namespace {

// Raw POSIX objects behind the same interface as std's, so that one queue
// template serves all three.
struct posix_mutex {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  ~posix_mutex() { pthread_mutex_destroy(&m); }
  void lock() { pthread_mutex_lock(&m); }
  void unlock() { pthread_mutex_unlock(&m); }
};
struct posix_cond {
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  ~posix_cond() { pthread_cond_destroy(&c); }
  void wait(std::unique_lock<posix_mutex>& lk) { pthread_cond_wait(&c, &lk.mutex()->m); }
  void notify_one() { pthread_cond_signal(&c); }
  void notify_all() { pthread_cond_broadcast(&c); }
};

struct nivor_kind {
  using mutex = nivor::mutex;
  using cond = nivor::condition_variable;
  using lock = nivor::unique_lock<nivor::mutex>;
  using thread = nivor::thread;  // a library thread: its waits are armed
};
struct std_kind {
  using mutex = std::mutex;
  using cond = std::condition_variable;
  using lock = std::unique_lock<std::mutex>;
  using thread = std::thread;
};
struct pthread_kind {
  using mutex = posix_mutex;
  using cond = posix_cond;
  using lock = std::unique_lock<posix_mutex>;
  using thread = std::thread;
};

// ----------------------------------------------------------- bounded queue

constexpr int queue_capacity = 64;
constexpr int items_per_iteration = 12000;  // divisible by 1, 4 and 20

template <class K>
class bounded_queue {
 public:
  void push(int v) {
    typename K::lock lk(m_);
    while (size_ == queue_capacity) not_full_.wait(lk);
    ring_[(head_ + size_) % queue_capacity] = v;
    ++size_;
    lk.unlock();
    not_empty_.notify_one();
  }
  int pop() {
    typename K::lock lk(m_);
    while (size_ == 0) not_empty_.wait(lk);
    const int v = ring_[head_];
    head_ = (head_ + 1) % queue_capacity;
    --size_;
    lk.unlock();
    not_full_.notify_one();
    return v;
  }

 private:
  typename K::mutex m_;
  typename K::cond not_empty_, not_full_;
  int ring_[queue_capacity];
  int head_ = 0, size_ = 0;
};

// Each iteration moves items_per_iteration items from `producers` threads
// to `consumers` threads through one queue; threads are started and joined
// inside the iteration (a small part of its time).
template <class K>
void bounded_queue_run(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const int consumers = static_cast<int>(state.range(1));
  for (auto _ : state) {
    bounded_queue<K> q;
    std::vector<typename K::thread> threads;
    long sums[64] = {};
    for (int c = 0; c < consumers; ++c) {
      threads.emplace_back([&q, &sums, c, consumers] {
        long s = 0;
        for (int i = 0; i < items_per_iteration / consumers; ++i) s += q.pop();
        sums[c] = s;
      });
    }
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&q, producers] {
        for (int i = 0; i < items_per_iteration / producers; ++i) q.push(i);
      });
    }
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sums);
  }
  state.SetItemsProcessed(state.iterations() * items_per_iteration);
}

void queue_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"producers", "consumers"});
  b->Args({1, 20})->Args({20, 1})->Args({4, 4});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void BM_BoundedQueue_nivor(benchmark::State& state) {
  bounded_queue_run<nivor_kind>(state);
}
BENCHMARK(BM_BoundedQueue_nivor)->Apply(queue_shapes);

void BM_BoundedQueue_std(benchmark::State& state) {
  bounded_queue_run<std_kind>(state);
}
BENCHMARK(BM_BoundedQueue_std)->Apply(queue_shapes);

void BM_BoundedQueue_pthread(benchmark::State& state) {
  bounded_queue_run<pthread_kind>(state);
}
BENCHMARK(BM_BoundedQueue_pthread)->Apply(queue_shapes);

// ---------------------------------------------------- ping-pong on one core
// One round trip per iteration, both threads pinned to the same CPU (the
// first one the process may use), so that every hand-over is a context
// switch on that core.

std::size_t first_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (std::size_t i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) return i;
  }
  return 0;
}

// Pins the calling thread; returns its previous mask for unpin.
cpu_set_t pin_to(std::size_t cpu) {
  cpu_set_t old;
  CPU_ZERO(&old);
  pthread_getaffinity_np(pthread_self(), sizeof old, &old);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  return old;
}

template <class K>
void pinned_ping_pong(benchmark::State& state) {
  const std::size_t cpu = first_allowed_cpu();
  const cpu_set_t old = pin_to(cpu);
  nivor_bench::ping_pong<nivor_bench::court<typename K::mutex, typename K::cond, typename K::lock>,
                         typename K::thread>(state, [cpu] { pin_to(cpu); });
  pthread_setaffinity_np(pthread_self(), sizeof old, &old);
}

void BM_CvPingPongOneCore_nivor(benchmark::State& state) {
  pinned_ping_pong<nivor_kind>(state);
}
BENCHMARK(BM_CvPingPongOneCore_nivor)->UseRealTime();

void BM_CvPingPongOneCore_std(benchmark::State& state) {
  pinned_ping_pong<std_kind>(state);
}
BENCHMARK(BM_CvPingPongOneCore_std)->UseRealTime();

void BM_CvPingPongOneCore_pthread(benchmark::State& state) {
  pinned_ping_pong<pthread_kind>(state);
}
BENCHMARK(BM_CvPingPongOneCore_pthread)->UseRealTime();

// ------------------------------------- ping-pong between two library threads
// The same hand-over, but both sides are K::threads: for nivor both hold a
// record, so every wait is an armed (interruptible) one, which the
// benchmark thread's own waits above are not. Each iteration starts the two
// threads, which make rounds_per_iteration round trips pinned to one core,
// and joins them (the start and join are a small part of its time).

constexpr int rounds_per_iteration = 2000;

template <class K>
void pinned_ping_pong_of_threads(benchmark::State& state) {
  const std::size_t cpu = first_allowed_cpu();
  for (auto _ : state) {
    nivor_bench::court<typename K::mutex, typename K::cond, typename K::lock> c;
    typename K::thread partner([&c, cpu] {
      pin_to(cpu);
      c.partner();
    });
    typename K::thread server([&c, cpu] {
      pin_to(cpu);
      int serve = 1;
      for (int i = 0; i < rounds_per_iteration; ++i, serve += 2) c.serve_and_wait(serve);
      c.finish();
    });
    server.join();
    partner.join();
  }
  state.SetItemsProcessed(state.iterations() * rounds_per_iteration);
}

void BM_CvPingPongOneCoreThreads_nivor(benchmark::State& state) {
  pinned_ping_pong_of_threads<nivor_kind>(state);
}
BENCHMARK(BM_CvPingPongOneCoreThreads_nivor)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CvPingPongOneCoreThreads_std(benchmark::State& state) {
  pinned_ping_pong_of_threads<std_kind>(state);
}
BENCHMARK(BM_CvPingPongOneCoreThreads_std)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CvPingPongOneCoreThreads_pthread(benchmark::State& state) {
  pinned_ping_pong_of_threads<pthread_kind>(state);
}
BENCHMARK(BM_CvPingPongOneCoreThreads_pthread)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
