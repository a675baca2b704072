// Threads: start and end, condition-variable round trips, interruption
// points and yielding, nivor beside std:: and raw pthreads.
//
// Targets: start+join of an empty callable within 1.1x of std::thread, and
// the same with a notification handed over to the thread's end;
// condition-variable ping-pong (one round trip per iteration) within 1.1x
// of std::condition_variable; this_thread::interruption_point() with
// nothing pending at most 2 ns, about what polling a relaxed atomic flag
// costs (BM_InterruptionPoint_std, the poll a std::stop_token makes), on a
// library thread; BM_InterruptionPoint_raw is what it cost while every point
// took the record's lock (one uncontended nivor::mutex lock+unlock).
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <benchmark/benchmark.h>

#include "nivor/thread.hpp"
#include "ping_pong.hpp"

namespace {

void empty_function() {}
void* empty_start_routine(void*) {
  return nullptr;
}

// ------------------------------------------------------------ start + join

void BM_StartJoin_nivor(benchmark::State& state) {
  for (auto _ : state) {
    nivor::thread t(&empty_function);
    t.join();
  }
}
BENCHMARK(BM_StartJoin_nivor)->UseRealTime();

void BM_StartJoin_std(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t(&empty_function);
    t.join();
  }
}
BENCHMARK(BM_StartJoin_std)->UseRealTime();

void BM_StartJoin_pthread(benchmark::State& state) {
  for (auto _ : state) {
    pthread_t t;
    if (pthread_create(&t, nullptr, &empty_start_routine, nullptr) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    pthread_join(t, nullptr);
  }
}
BENCHMARK(BM_StartJoin_pthread)->UseRealTime();

// ------------------------------------------- start + exit notification + join
// The thread hands a locked mutex over to its end; the starter waits for the
// notification, then joins. This runs the whole end of a thread: the
// callable's destruction, the exit sequence, the notification after the
// thread_local objects, finished. The raw variant makes the same hand-over
// with a POSIX key whose destructor unlocks and broadcasts.

struct exit_handshake {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

void BM_StartNotifyAtExitJoin_nivor(benchmark::State& state) {
  for (auto _ : state) {
    nivor::mutex m;
    nivor::condition_variable cv;
    bool done = false;
    nivor::unique_lock<nivor::mutex> lk(m);
    nivor::thread t([&] {
      nivor::unique_lock<nivor::mutex> wl(m);
      done = true;
      nivor::notify_all_at_thread_exit(cv, std::move(wl));
    });
    while (!done) cv.wait(lk);
    lk.unlock();
    t.join();
  }
}
BENCHMARK(BM_StartNotifyAtExitJoin_nivor)->UseRealTime();

void BM_StartNotifyAtExitJoin_std(benchmark::State& state) {
  for (auto _ : state) {
    exit_handshake h;
    std::unique_lock<std::mutex> lk(h.m);
    std::thread t([&h] {
      std::unique_lock<std::mutex> wl(h.m);
      h.done = true;
      std::notify_all_at_thread_exit(h.cv, std::move(wl));
    });
    while (!h.done) h.cv.wait(lk);
    lk.unlock();
    t.join();
  }
}
BENCHMARK(BM_StartNotifyAtExitJoin_std)->UseRealTime();

struct raw_exit_handshake {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
  bool done = false;
};

pthread_key_t raw_exit_key;
pthread_once_t raw_exit_key_once = PTHREAD_ONCE_INIT;

void raw_exit_notify(void* arg) {
  raw_exit_handshake* const h = static_cast<raw_exit_handshake*>(arg);
  pthread_mutex_unlock(&h->m);
  pthread_cond_broadcast(&h->cv);
}

void* raw_exit_worker(void* arg) {
  raw_exit_handshake* const h = static_cast<raw_exit_handshake*>(arg);
  pthread_mutex_lock(&h->m);
  h->done = true;
  pthread_setspecific(raw_exit_key, h);
  return nullptr;
}

void BM_StartNotifyAtExitJoin_pthread(benchmark::State& state) {
  pthread_once(&raw_exit_key_once, [] { pthread_key_create(&raw_exit_key, &raw_exit_notify); });
  for (auto _ : state) {
    raw_exit_handshake h;
    pthread_mutex_lock(&h.m);
    pthread_t t;
    if (pthread_create(&t, nullptr, &raw_exit_worker, &h) != 0) {
      pthread_mutex_unlock(&h.m);
      state.SkipWithError("pthread_create failed");
      break;
    }
    while (!h.done) pthread_cond_wait(&h.cv, &h.m);
    pthread_mutex_unlock(&h.m);
    pthread_join(t, nullptr);
    pthread_cond_destroy(&h.cv);
    pthread_mutex_destroy(&h.m);
  }
}
BENCHMARK(BM_StartNotifyAtExitJoin_pthread)->UseRealTime();

// ---------------------------------------------------------- start + detach
// Detached threads end on their own; the loop keeps at most `cap` of them
// alive so that the run measures steady throughput, not the thread limit,
// and waits for the last ones after the loop, outside the timed region.

constexpr int cap = 64;

struct detached_count {
  std::atomic<int> live{0};
  void wait_below(int n) {
    while (live.load(std::memory_order_acquire) >= n) std::this_thread::yield();
  }
};

void BM_StartDetach_nivor(benchmark::State& state) {
  detached_count c;
  for (auto _ : state) {
    c.wait_below(cap);
    c.live.fetch_add(1, std::memory_order_relaxed);
    nivor::thread t([&c] { c.live.fetch_sub(1, std::memory_order_release); });
    t.detach();
  }
  c.wait_below(1);  // after the loop: not timed
}
BENCHMARK(BM_StartDetach_nivor)->UseRealTime();

void BM_StartDetach_std(benchmark::State& state) {
  detached_count c;
  for (auto _ : state) {
    c.wait_below(cap);
    c.live.fetch_add(1, std::memory_order_relaxed);
    std::thread t([&c] { c.live.fetch_sub(1, std::memory_order_release); });
    t.detach();
  }
  c.wait_below(1);  // after the loop: not timed
}
BENCHMARK(BM_StartDetach_std)->UseRealTime();

void* count_down(void* arg) {
  static_cast<detached_count*>(arg)->live.fetch_sub(1, std::memory_order_release);
  return nullptr;
}

void BM_StartDetach_pthread(benchmark::State& state) {
  detached_count c;
  for (auto _ : state) {
    c.wait_below(cap);
    c.live.fetch_add(1, std::memory_order_relaxed);
    pthread_t t;
    if (pthread_create(&t, nullptr, &count_down, &c) != 0) {
      state.SkipWithError("pthread_create failed");
      break;
    }
    pthread_detach(t);
  }
  c.wait_below(1);  // after the loop: not timed
}
BENCHMARK(BM_StartDetach_pthread)->UseRealTime();

// ------------------------------------------------------------------ ping-pong
// One round trip per iteration: the benchmark thread hands the ball over
// and waits for it to come back. The partner is a library thread for nivor
// (its waits are armed: they publish the condition for interruption) and a
// std::thread for std. Notifications are made after the lock is released.

using nivor_bench::ping_pong;
using nivor_court =
    nivor_bench::court<nivor::mutex, nivor::condition_variable, nivor::unique_lock<nivor::mutex>>;
using std_court =
    nivor_bench::court<std::mutex, std::condition_variable, std::unique_lock<std::mutex>>;

void BM_CvPingPong_nivor(benchmark::State& state) {
  ping_pong<nivor_court, nivor::thread>(state);
}
BENCHMARK(BM_CvPingPong_nivor)->UseRealTime();

void BM_CvPingPong_std(benchmark::State& state) {
  ping_pong<std_court, std::thread>(state);
}
BENCHMARK(BM_CvPingPong_std)->UseRealTime();

// Both sides armed: the benchmark loop itself runs on a library thread.
void BM_CvPingPongArmed_nivor(benchmark::State& state) {
  nivor::thread t([&state] { ping_pong<nivor_court, nivor::thread>(state); });
  t.join();
}
BENCHMARK(BM_CvPingPongArmed_nivor)->UseRealTime();

void BM_CvPingPongArmed_std(benchmark::State& state) {
  std::thread t([&state] { ping_pong<std_court, std::thread>(state); });
  t.join();
}
BENCHMARK(BM_CvPingPongArmed_std)->UseRealTime();

// ------------------------------------------------------- interruption points

// Runs the benchmark loop on a library thread, which has an interruptible
// record (the benchmark's own thread has none).
template <class Body>
void on_library_thread(benchmark::State& state, Body body) {
  nivor::thread t([&state, &body] { body(state); });
  t.join();
}

void BM_InterruptionPoint_nivor(benchmark::State& state) {
  on_library_thread(state, [](benchmark::State& s) {
    for (auto _ : s) nivor::this_thread::interruption_point();
  });
}
BENCHMARK(BM_InterruptionPoint_nivor);

// The reference the target names: a relaxed load of a flag another thread
// could set, polled on a thread of the same kind.
void BM_InterruptionPoint_std(benchmark::State& state) {
  on_library_thread(state, [](benchmark::State& s) {
    std::atomic<bool> requested{false};
    for (auto _ : s) benchmark::DoNotOptimize(requested.load(std::memory_order_relaxed));
  });
}
BENCHMARK(BM_InterruptionPoint_std);

// What every point cost while it took the record's lock: one uncontended
// nivor::mutex lock+unlock.
void BM_InterruptionPoint_raw(benchmark::State& state) {
  on_library_thread(state, [](benchmark::State& s) {
    nivor::mutex m;
    for (auto _ : s) {
      m.lock();
      m.unlock();
      benchmark::ClobberMemory();
    }
  });
}
BENCHMARK(BM_InterruptionPoint_raw);

// Interruption disabled, with a request pending: the point leaves it.
void BM_InterruptionPointDisabledPending_nivor(benchmark::State& state) {
  std::atomic<bool> requested{false};
  nivor::thread t([&] {
    nivor::this_thread::disable_interruption d;
    while (!requested.load(std::memory_order_acquire)) std::this_thread::yield();
    for (auto _ : state) nivor::this_thread::interruption_point();
  });
  t.interrupt();
  requested.store(true, std::memory_order_release);
  t.join();
}
BENCHMARK(BM_InterruptionPointDisabledPending_nivor);

// A thread without a record: the point only finds that out.
void BM_InterruptionPointNoRecord(benchmark::State& state) {
  std::thread t([&state] {
    for (auto _ : state) nivor::this_thread::interruption_point();
  });
  t.join();
}
BENCHMARK(BM_InterruptionPointNoRecord);

// interruption_requested() from another thread, as a supervisor polls.
void BM_InterruptionRequested_nivor(benchmark::State& state) {
  std::atomic<bool> stop{false};
  nivor::thread t([&stop] {
    while (!stop.load(std::memory_order_relaxed)) std::this_thread::yield();
  });
  for (auto _ : state) benchmark::DoNotOptimize(t.interruption_requested());
  stop = true;
  t.join();
}
BENCHMARK(BM_InterruptionRequested_nivor);

// --------------------------------------------------------------------- yield

void BM_Yield_nivor(benchmark::State& state) {
  for (auto _ : state) nivor::this_thread::yield();
}
BENCHMARK(BM_Yield_nivor);

void BM_Yield_std(benchmark::State& state) {
  for (auto _ : state) std::this_thread::yield();
}
BENCHMARK(BM_Yield_std);

void BM_Yield_pthread(benchmark::State& state) {
  for (auto _ : state) sched_yield();
}
BENCHMARK(BM_Yield_pthread);

}  // namespace
