// Stop tokens: a nivor thread's token (its stop state is its interruption
// state) beside a std::jthread's. Reading the token is the standard
// library's own load either way; registering a callback is the standard
// library's own list either way; asking a thread for its token goes
// through the library's table of stop states for nivor.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "nivor/thread.hpp"

#if NIVOR_HAS_STOP_TOKEN

namespace {

// A thread that waits until its token is stopped, for the token's sake.
struct nivor_side {
  nivor::jthread t{[](std::stop_token token) {
    nivor::mutex m;
    nivor::condition_variable cv;
    nivor::unique_lock<nivor::mutex> lk(m);
    try {
      while (!token.stop_requested()) cv.wait(lk);
    } catch (const nivor::thread_interrupted&) {
    }
  }};
  std::stop_token token() { return t.get_stop_token(); }
};

struct std_side {
  std::jthread t{[](std::stop_token token) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, token, [] { return false; });
  }};
  std::stop_token token() { return t.get_stop_token(); }
};

template <class Side>
void stop_requested(benchmark::State& state) {
  Side side;
  const std::stop_token token = side.token();
  for (auto _ : state) benchmark::DoNotOptimize(token.stop_requested());
}

template <class Side>
void callback_register(benchmark::State& state) {
  Side side;
  const std::stop_token token = side.token();
  int calls = 0;
  for (auto _ : state) {
    std::stop_callback cb(token, [&calls] { ++calls; });
    benchmark::DoNotOptimize(&cb);
  }
  benchmark::DoNotOptimize(calls);
}

void BM_StopTokenStopRequested_nivor(benchmark::State& state) {
  stop_requested<nivor_side>(state);
}
void BM_StopTokenStopRequested_std(benchmark::State& state) {
  stop_requested<std_side>(state);
}
void BM_StopCallbackRegisterDeregister_nivor(benchmark::State& state) {
  callback_register<nivor_side>(state);
}
void BM_StopCallbackRegisterDeregister_std(benchmark::State& state) {
  callback_register<std_side>(state);
}

// Asking the running thread for its own token: the table lookup for nivor,
// a copy of the jthread's token for std.
void BM_GetOwnStopToken_nivor(benchmark::State& state) {
  nivor::jthread t([&state](std::stop_token) {
    for (auto _ : state) benchmark::DoNotOptimize(nivor::this_thread::get_stop_token());
  });
  t.join();
}
void BM_GetOwnStopToken_std(benchmark::State& state) {
  std::jthread t([&state](std::stop_token token) {
    for (auto _ : state) benchmark::DoNotOptimize(std::stop_token(token));
  });
  t.join();
}

// Starting and joining a jthread: nivor's makes the thread's stop state in
// the library's table before the start, std's makes its own.
void BM_JthreadStartJoin_nivor(benchmark::State& state) {
  for (auto _ : state) {
    nivor::jthread t([](std::stop_token token) { benchmark::DoNotOptimize(token); });
    t.join();
  }
}
void BM_JthreadStartJoin_std(benchmark::State& state) {
  for (auto _ : state) {
    std::jthread t([](std::stop_token token) { benchmark::DoNotOptimize(token); });
    t.join();
  }
}

}  // namespace

BENCHMARK(BM_JthreadStartJoin_nivor)->UseRealTime();
BENCHMARK(BM_JthreadStartJoin_std)->UseRealTime();
BENCHMARK(BM_StopTokenStopRequested_nivor);
BENCHMARK(BM_StopTokenStopRequested_std);
BENCHMARK(BM_StopCallbackRegisterDeregister_nivor);
BENCHMARK(BM_StopCallbackRegisterDeregister_std);
BENCHMARK(BM_GetOwnStopToken_nivor);
BENCHMARK(BM_GetOwnStopToken_std);

#endif  // NIVOR_HAS_STOP_TOKEN
