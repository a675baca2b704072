// Futures: a value handed from one thread to another and back, and a
// function run through async.
//
//   BM_FutureRoundTrip_nivor     one round trip between two threads, each
//   BM_FutureRoundTrip_std       leg a fresh promise/future pair: the main
//                                thread sets a request, an echo thread
//                                waiting on it sets the reply, the main
//                                thread gets it (two pairs made, two
//                                cross-thread set/get per iteration)
//   BM_FutureRoundTrip_pthread   the same handshake on one raw mutex and two
//                                raw conditions (no allocation at all)
//   BM_AsyncGet_nivor            async(launch::async, empty).get()
//   BM_AsyncGet_std              std::async(std::launch::async, empty).get()
//   BM_AsyncGet_pthread          pthread_create + pthread_join of an empty
//                                function
//   BM_ThenChain_nivor/N         a chain of N then() links on a promise, the
//                                head set, the tail's value got (divide by N
//                                for the cost of one link)
//   BM_ThenChain_std/N           the nearest std chain: N std::async
//                                (deferred) links, each getting its parent,
//                                the head a promise set before the tail's get
//   BM_ThenOnPoolChain_nivor/N   a chain of N then(pool, f) links on a pool
//                                of one (divide by N for one link)
//   BM_PoolSubmitMany_nivor/N    its baseline: N pool.submit of the same
//                                kind of function, every future got
//   BM_WhenAll_nivor/N           when_all over N promise futures, every
//                                promise set, the combined future got
//   BM_WhenAll_std/N             N std promises set, then each future waited
//                                for in turn
//   BM_WaitForZeroReady_nivor    wait_for(0s) on a ready future
//   BM_WaitForZeroReady_std      the same on a std::future
//   BM_IsReady_nivor             is_ready() on a ready future (no std
//                                counterpart; compare with the row above)
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "nivor/thread.hpp"

namespace {

struct nivor_futures {
  template <class T>
  using promise = nivor::promise<T>;
  template <class T>
  using future = nivor::future<T>;
  using thread = nivor::thread;
};

struct std_futures {
  template <class T>
  using promise = std::promise<T>;
  template <class T>
  using future = std::future<T>;
  using thread = std::thread;
};

// One request, on the main thread's stack: where to send the reply and
// where the next request will come. The echo thread moves both out before
// replying, so the main thread may drop the request as soon as the reply is
// there. A null request stops the echo thread.
template <class Fam>
struct request {
  typename Fam::template promise<void> reply;
  typename Fam::template future<request*> next;
};

template <class Fam>
void round_trip(benchmark::State& state) {
  using req = request<Fam>;
  typename Fam::template promise<req*> current;
  typename Fam::thread echo([f = current.get_future()]() mutable {
    while (req* const r = f.get()) {
      typename Fam::template promise<void> reply = std::move(r->reply);
      f = std::move(r->next);
      reply.set_value();
    }
  });
  for (auto _ : state) {
    typename Fam::template promise<req*> next;
    req r{typename Fam::template promise<void>(), next.get_future()};
    typename Fam::template future<void> reply_f = r.reply.get_future();
    current.set_value(&r);
    reply_f.get();
    current = std::move(next);
  }
  current.set_value(nullptr);
  echo.join();
}

void BM_FutureRoundTrip_nivor(benchmark::State& state) {
  round_trip<nivor_futures>(state);
}
BENCHMARK(BM_FutureRoundTrip_nivor)->UseRealTime();

void BM_FutureRoundTrip_std(benchmark::State& state) {
  round_trip<std_futures>(state);
}
BENCHMARK(BM_FutureRoundTrip_std)->UseRealTime();

// The same handshake with no futures: a turn counter under one mutex.
struct pthread_channel {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t to_echo = PTHREAD_COND_INITIALIZER;
  pthread_cond_t to_main = PTHREAD_COND_INITIALIZER;
  long requests = 0;
  long replies = 0;
  bool stop = false;
};

void* pthread_echo(void* arg) {
  auto* ch = static_cast<pthread_channel*>(arg);
  pthread_mutex_lock(&ch->m);
  for (;;) {
    while (ch->requests == ch->replies && !ch->stop) pthread_cond_wait(&ch->to_echo, &ch->m);
    if (ch->stop) break;
    ++ch->replies;
    pthread_cond_signal(&ch->to_main);
  }
  pthread_mutex_unlock(&ch->m);
  return nullptr;
}

void BM_FutureRoundTrip_pthread(benchmark::State& state) {
  pthread_channel ch;
  pthread_t echo;
  pthread_create(&echo, nullptr, &pthread_echo, &ch);
  for (auto _ : state) {
    pthread_mutex_lock(&ch.m);
    const long want = ++ch.requests;
    pthread_cond_signal(&ch.to_echo);
    while (ch.replies != want) pthread_cond_wait(&ch.to_main, &ch.m);
    pthread_mutex_unlock(&ch.m);
  }
  pthread_mutex_lock(&ch.m);
  ch.stop = true;
  pthread_cond_signal(&ch.to_echo);
  pthread_mutex_unlock(&ch.m);
  pthread_join(echo, nullptr);
}
BENCHMARK(BM_FutureRoundTrip_pthread)->UseRealTime();

// async ----------------------------------------------------------------------

void BM_AsyncGet_nivor(benchmark::State& state) {
  for (auto _ : state) nivor::async(nivor::launch::async, [] {}).get();
}
BENCHMARK(BM_AsyncGet_nivor)->UseRealTime();

void BM_AsyncGet_std(benchmark::State& state) {
  for (auto _ : state) std::async(std::launch::async, [] {}).get();
}
BENCHMARK(BM_AsyncGet_std)->UseRealTime();

void* empty_thread(void*) {
  return nullptr;
}

void BM_AsyncGet_pthread(benchmark::State& state) {
  for (auto _ : state) {
    pthread_t t;
    pthread_create(&t, nullptr, &empty_thread, nullptr);
    pthread_join(t, nullptr);
  }
}
BENCHMARK(BM_AsyncGet_pthread)->UseRealTime();

// then chains ---------------------------------------------------------------

void BM_ThenChain_nivor(benchmark::State& state) {
  const std::int64_t links = state.range(0);
  for (auto _ : state) {
    nivor::promise<long> head;
    nivor::future<long> tail = head.get_future();
    for (std::int64_t i = 0; i < links; ++i) {
      tail = tail.then([](nivor::future<long> parent) { return parent.get() + 1; });
    }
    head.set_value(0);
    benchmark::DoNotOptimize(tail.get());
  }
  state.SetItemsProcessed(state.iterations() * links);
}
BENCHMARK(BM_ThenChain_nivor)->Arg(1000);

void BM_ThenChain_std(benchmark::State& state) {
  const std::int64_t links = state.range(0);
  for (auto _ : state) {
    std::promise<long> head;
    std::future<long> tail = head.get_future();
    for (std::int64_t i = 0; i < links; ++i) {
      tail = std::async(std::launch::deferred,
                        [parent = std::move(tail)]() mutable { return parent.get() + 1; });
    }
    head.set_value(0);
    benchmark::DoNotOptimize(tail.get());
  }
  state.SetItemsProcessed(state.iterations() * links);
}
BENCHMARK(BM_ThenChain_std)->Arg(1000);

// continuations on a pool ------------------------------------------------------

// A chain of N then(pool, f) links on a pool of one, built on the main
// thread, the head set, the tail's value got: per link, one continuation
// handed to the pool and run there.
void BM_ThenOnPoolChain_nivor(benchmark::State& state) {
  const std::int64_t links = state.range(0);
  nivor::thread_pool pool(1);
  for (auto _ : state) {
    nivor::promise<long> head;
    nivor::future<long> tail = head.get_future();
    for (std::int64_t i = 0; i < links; ++i) {
      tail = tail.then(pool, [](nivor::future<long> parent) { return parent.get() + 1; });
    }
    head.set_value(0);
    benchmark::DoNotOptimize(tail.get());
  }
  state.SetItemsProcessed(state.iterations() * links);
}
BENCHMARK(BM_ThenOnPoolChain_nivor)->Arg(1000)->UseRealTime();

// The baseline of the row above: N pool.submit of a function of the same
// size from the main thread to a pool of one, every future got.
void BM_PoolSubmitMany_nivor(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  nivor::thread_pool pool(1);
  std::vector<nivor::future<long>> futures;
  futures.reserve(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      futures.push_back(pool.submit([v = static_cast<long>(i)] { return v + 1; }));
    }
    for (auto& f : futures) benchmark::DoNotOptimize(f.get());
    futures.clear();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_PoolSubmitMany_nivor)->Arg(1000)->UseRealTime();

// when_all -------------------------------------------------------------------

void BM_WhenAll_nivor(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<nivor::promise<int>> promises(n);
    std::vector<nivor::future<int>> futures;
    futures.reserve(n);
    for (auto& p : promises) futures.push_back(p.get_future());
    nivor::future<std::vector<nivor::future<int>>> all =
        nivor::when_all(futures.begin(), futures.end());
    for (auto& p : promises) p.set_value(1);
    benchmark::DoNotOptimize(all.get());
  }
}
BENCHMARK(BM_WhenAll_nivor)->Arg(1000);

void BM_WhenAll_std(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::promise<int>> promises(n);
    std::vector<std::future<int>> futures;
    futures.reserve(n);
    for (auto& p : promises) futures.push_back(p.get_future());
    for (auto& p : promises) p.set_value(1);
    for (auto& f : futures) f.wait();
    benchmark::DoNotOptimize(futures.data());
  }
}
BENCHMARK(BM_WhenAll_std)->Arg(1000);

// readiness of a ready future ---------------------------------------------------

void BM_WaitForZeroReady_nivor(benchmark::State& state) {
  nivor::future<int> f = nivor::make_ready_future(1);
  for (auto _ : state) benchmark::DoNotOptimize(f.wait_for(std::chrono::seconds(0)));
}
BENCHMARK(BM_WaitForZeroReady_nivor);

void BM_WaitForZeroReady_std(benchmark::State& state) {
  std::promise<int> p;
  std::future<int> f = p.get_future();
  p.set_value(1);
  for (auto _ : state) benchmark::DoNotOptimize(f.wait_for(std::chrono::seconds(0)));
}
BENCHMARK(BM_WaitForZeroReady_std);

void BM_IsReady_nivor(benchmark::State& state) {
  nivor::future<int> f = nivor::make_ready_future(1);
  for (auto _ : state) benchmark::DoNotOptimize(f.is_ready());
}
BENCHMARK(BM_IsReady_nivor);

}  // namespace
