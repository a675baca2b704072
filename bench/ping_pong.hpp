// The condition-variable ping-pong shared by the benchmarks: one round trip
// per iteration, the benchmark thread hands the ball over and waits for it
// to come back. Notifications are made after the lock is released.
#ifndef NIVOR_BENCH_PING_PONG_HPP
#define NIVOR_BENCH_PING_PONG_HPP

#include <benchmark/benchmark.h>

namespace nivor_bench {

template <class Mutex, class CV, class Lock>
struct court {
  Mutex m;
  CV cv;
  int ball = 0;  // even: the benchmark thread's turn; odd: the partner's
  bool over = false;

  void serve_and_wait(int serve) {
    {
      Lock lk(m);
      ball = serve;
    }
    cv.notify_all();
    Lock lk(m);
    while (ball == serve) cv.wait(lk);
  }
  void partner() {
    Lock lk(m);
    for (;;) {
      while (!over && (ball & 1) == 0) cv.wait(lk);
      if (over) return;
      ++ball;
      lk.unlock();
      cv.notify_all();
      lk.lock();
    }
  }
  void finish() {
    {
      Lock lk(m);
      over = true;
    }
    cv.notify_all();
  }
};

// The benchmark loop against a partner on a new Thread, which runs
// `partner_start` (pinning it, say) before it first takes the lock.
template <class Court, class Thread, class Start>
void ping_pong(benchmark::State& state, Start partner_start) {
  Court c;
  Thread partner([&c, &partner_start] {
    partner_start();
    c.partner();
  });
  int serve = 1;
  for (auto _ : state) {
    c.serve_and_wait(serve);
    serve += 2;
  }
  c.finish();
  partner.join();
}

template <class Court, class Thread>
void ping_pong(benchmark::State& state) {
  ping_pong<Court, Thread>(state, [] {});
}

}  // namespace nivor_bench

#endif  // NIVOR_BENCH_PING_PONG_HPP
