// A thread pool at work: a fork-join count, nested tasks, back-pressure,
// and a stop that ends tasks blocked in waits.
//
// 1. Count the primes below two million: the range is cut into chunks, one
//    task each; when_all gathers the counts.
// 2. Sum a tree of tasks on a pool of one worker: every task submits its
//    two children and waits on them; the waiting worker runs the queued
//    children itself, so nothing deadlocks.
// 3. A producer feeds a pool whose queue holds at most four tasks: post
//    blocks while the queue is full, so the producer never runs ahead.
// 4. Workers wait for jobs that never come (a condition wait and a sleep);
//    stop() interrupts them, drops what is still queued (those futures
//    report broken_promise) and joins every worker.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <vector>

#include "nivor/thread.hpp"

namespace {

bool is_prime(std::uint32_t n) {
  if (n < 2) return false;
  for (std::uint32_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

int count_primes() {
  constexpr std::uint32_t limit = 2'000'000;
  constexpr std::uint32_t chunk = 50'000;
  nivor::thread_attributes attrs;
  attrs.set_name("primes");
  nivor::thread_pool pool(nivor::thread::available_concurrency(), attrs);
  std::vector<nivor::future<int>> parts;
  for (std::uint32_t lo = 0; lo < limit; lo += chunk) {
    parts.push_back(pool.submit([lo] {
      int n = 0;
      for (std::uint32_t x = lo; x < lo + chunk; ++x) n += is_prime(x) ? 1 : 0;
      return n;
    }));
  }
  int total = 0;
  for (auto& f : nivor::when_all(parts.begin(), parts.end()).get()) total += f.get();
  std::cout << "primes below " << limit << ": " << total << " (" << parts.size() << " tasks on "
            << pool.size() << " workers)\n";
  return total == 148933 ? 0 : 1;
}

int sum_tree() {
  nivor::thread_pool pool(1);
  std::function<long(int)> node = [&](int depth) -> long {
    if (depth == 0) return 1;
    auto left = pool.submit(node, depth - 1);
    auto right = pool.submit(node, depth - 1);
    return left.get() + right.get();
  };
  const long leaves = pool.submit(node, 10).get();
  std::cout << "tree of depth 10 on one worker: " << leaves << " leaves\n";
  return leaves == 1024 ? 0 : 1;
}

int bounded_feed() {
  nivor::thread_pool_options options;
  options.max_queued = 4;
  nivor::thread_pool pool(2, nivor::thread_attributes(), std::move(options));
  std::atomic<std::size_t> most_queued{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 1000; ++i) {
    pool.post([&] { done.fetch_add(1); });
    std::size_t q = pool.pending();
    std::size_t seen = most_queued.load();
    while (q > seen && !most_queued.compare_exchange_weak(seen, q)) {
    }
  }
  pool.wait_idle();
  std::cout << "bounded feed: " << done.load() << " jobs, never more than " << most_queued.load()
            << " queued\n";
  return done.load() == 1000 && most_queued.load() <= 4 ? 0 : 1;
}

int stop_waiting_workers() {
  nivor::mutex m;
  nivor::condition_variable jobs_arrived;
  bool any_job = false;
  nivor::thread_pool pool(2);
  // Each waiting task says when it has started, so that stop() finds both
  // of them blocked and the three jobs behind them still queued.
  nivor::promise<void> first_started, second_started;
  std::vector<nivor::future<void>> waiting;
  waiting.push_back(pool.submit([&] {
    first_started.set_value();
    nivor::unique_lock<nivor::mutex> lk(m);
    jobs_arrived.wait(lk, [&] { return any_job; });
  }));
  waiting.push_back(pool.submit([&] {
    second_started.set_value();
    nivor::this_thread::sleep_for(std::chrono::hours(1));
  }));
  first_started.get_future().wait();
  second_started.get_future().wait();
  std::vector<nivor::future<int>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(pool.submit([i] { return i; }));
  pool.stop();
  int interrupted = 0;
  for (auto& f : waiting) {
    try {
      f.get();
    } catch (const nivor::thread_interrupted&) {
      ++interrupted;
    }
  }
  int dropped = 0;
  for (auto& f : queued) {
    try {
      f.get();
    } catch (const nivor::future_error&) {
      ++dropped;
    }
  }
  std::cout << "stop: " << interrupted << " blocked tasks interrupted, " << dropped
            << " queued tasks dropped\n";
  return interrupted == 2 && dropped == 3 ? 0 : 1;
}

}  // namespace

int main() {
  int failures = 0;
  failures += count_primes();
  failures += sum_tree();
  failures += bounded_feed();
  failures += stop_waiting_workers();
  return failures == 0 ? 0 : 1;
}
