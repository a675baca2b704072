// Waits that a std::stop_token can end, under a ping-pong load (two threads
// on any cores, one round trip per iteration, notifications after the lock
// is released): condition_variable_any's predicate wait with a live token,
// which registers a stop callback each time it blocks, beside
// std::condition_variable_any's; and the same two without a token, so the
// token's own cost shows. This unit is compiled as C++20.
#include <version>

#if defined(__cpp_lib_jthread)

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include <benchmark/benchmark.h>

#include "nivor/thread.hpp"

namespace {

struct nivor_kind {
  using mutex = nivor::mutex;
  using cond = nivor::condition_variable_any;
  using lock = nivor::unique_lock<nivor::mutex>;
  using thread = nivor::thread;  // a library thread: its waits are armed
};
struct std_kind {
  using mutex = std::mutex;
  using cond = std::condition_variable_any;
  using lock = std::unique_lock<std::mutex>;
  using thread = std::thread;
};

template <class K, bool WithToken>
void any_ping_pong(benchmark::State& state) {
  typename K::mutex m;
  typename K::cond cv;
  int ball = 0;  // even: the benchmark thread's turn; odd: the partner's
  bool over = false;
  std::stop_source src;  // never stopped: every wait registers a callback
  const std::stop_token token = src.get_token();
  auto wait = [&](typename K::lock& lk, auto pred) {
    if constexpr (WithToken) {
      cv.wait(lk, token, pred);
    } else {
      cv.wait(lk, pred);
    }
  };
  typename K::thread partner([&] {
    typename K::lock lk(m);
    for (;;) {
      wait(lk, [&] { return over || (ball & 1) != 0; });
      if (over) return;
      ++ball;
      lk.unlock();
      cv.notify_all();
      lk.lock();
    }
  });
  int serve = 1;
  for (auto _ : state) {
    {
      typename K::lock lk(m);
      ball = serve;
    }
    cv.notify_all();
    typename K::lock lk(m);
    wait(lk, [&] { return ball != serve; });
    serve += 2;
  }
  {
    typename K::lock lk(m);
    over = true;
  }
  cv.notify_all();
  partner.join();
  state.SetItemsProcessed(state.iterations());
}

void BM_TokenPingPong_nivor(benchmark::State& state) {
  any_ping_pong<nivor_kind, true>(state);
}
BENCHMARK(BM_TokenPingPong_nivor)->UseRealTime();

void BM_TokenPingPong_std(benchmark::State& state) {
  any_ping_pong<std_kind, true>(state);
}
BENCHMARK(BM_TokenPingPong_std)->UseRealTime();

void BM_AnyPingPong_nivor(benchmark::State& state) {
  any_ping_pong<nivor_kind, false>(state);
}
BENCHMARK(BM_AnyPingPong_nivor)->UseRealTime();

void BM_AnyPingPong_std(benchmark::State& state) {
  any_ping_pong<std_kind, false>(state);
}
BENCHMARK(BM_AnyPingPong_std)->UseRealTime();

// A ready future asked with a live token: the answer without a lock.
void BM_ReadyFutureTokenWait_nivor(benchmark::State& state) {
  nivor::shared_future<int> f = nivor::make_ready_future(1).share();
  std::stop_source src;
  const std::stop_token token = src.get_token();
  for (auto _ : state) benchmark::DoNotOptimize(f.wait(token));
}
BENCHMARK(BM_ReadyFutureTokenWait_nivor);

void BM_ReadyFutureTokenWait_std(benchmark::State& state) {
  // std's futures take no token: the nearest wait is wait_for(0).
  std::promise<int> p;
  std::shared_future<int> f = p.get_future().share();
  p.set_value(1);
  for (auto _ : state) benchmark::DoNotOptimize(f.wait_for(std::chrono::seconds(0)));
}
BENCHMARK(BM_ReadyFutureTokenWait_std);

}  // namespace

#endif  // __cpp_lib_jthread
