// Helpers shared by the stress suite, the fault campaign and the misuse
// table: iteration budgets, a latch, live-object counters, extra handles on a
// thread's record, and the process's OS thread count.
//
// Budgets: every loop of the campaigns runs a fixed number of iterations,
// iterations(base) = base x NIVOR_STRESS_SCALE (default 1, fractions allowed),
// divided under a sanitizer or Valgrind, never less than 1. Nothing is ever
// bounded by wall time.
#ifndef NIVOR_TESTS_SUPPORT_RELIABILITY_HPP
#define NIVOR_TESTS_SUPPORT_RELIABILITY_HPP

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <type_traits>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define NIVOR_TEST_ON_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define NIVOR_TEST_ON_VALGRIND() false
#endif

#include <pthread.h>
#include <time.h>

#include "nivor/thread.hpp"

#ifndef NIVOR_TEST_SANITIZER
#define NIVOR_TEST_SANITIZER ""
#endif

namespace nivor_test {

inline bool under_sanitizer(const char* which) {
  return std::strcmp(NIVOR_TEST_SANITIZER, which) == 0;
}
inline bool under_any_sanitizer() {
  return NIVOR_TEST_SANITIZER[0] != '\0';
}
inline bool under_valgrind() {
  return NIVOR_TEST_ON_VALGRIND();
}

// NIVOR_STRESS_SCALE: a positive number; anything else counts as 1.
inline double stress_scale() {
  const char* text = std::getenv("NIVOR_STRESS_SCALE");
  if (!text || !*text) return 1.0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  return (end && *end == '\0' && v > 0) ? v : 1.0;
}

// How much slower than a plain build one iteration is here. Thread start and
// exit dominate the stress loops, and those are what the checkers slow most.
inline double checker_slowdown() {
  if (under_valgrind()) return 50.0;
  if (under_sanitizer("thread")) return 4.0;
  if (under_sanitizer("address")) return 2.0;
  return 1.0;
}

inline unsigned long iterations(unsigned long base) {
  const double n = static_cast<double>(base) * stress_scale() / checker_slowdown();
  return n < 1.0 ? 1ul : static_cast<unsigned long>(n);
}

// std::mutex never destroys its POSIX mutex; Valgrind's DRD would take the
// next mutex made at the same address for a re-initialisation. Destroying
// an unlocked, statically initialised mutex is allowed.
inline void forget_mutex(std::mutex& m) {
  pthread_mutex_destroy(m.native_handle());
}

// A single-use countdown: wait() returns once count_down() has been called
// `count` times in all.
class latch {
 public:
  explicit latch(long count) : left_(count) {}
  latch(const latch&) = delete;
  latch& operator=(const latch&) = delete;
  ~latch() { forget_mutex(m_); }

  void count_down(long n = 1) {
    std::lock_guard<std::mutex> lk(m_);
    left_ -= n;
    if (left_ <= 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return left_ <= 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }
  bool ready() {
    std::lock_guard<std::mutex> lk(m_);
    return left_ <= 0;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long left_;
};

// A counter that others can wait on reaching a value.
class counter {
 public:
  counter() = default;
  counter(const counter&) = delete;
  counter& operator=(const counter&) = delete;
  ~counter() { forget_mutex(m_); }
  void add(long n = 1) {
    std::lock_guard<std::mutex> lk(m_);
    value_ += n;
    cv_.notify_all();
  }
  long get() {
    std::lock_guard<std::mutex> lk(m_);
    return value_;
  }
  void wait_for_at_least(long target) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return value_ >= target; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long value_ = 0;
};

// Counts the live instances of a tag type: made, disposed of, and disposed
// of more than once (a destructor run on a dead object).
template <class Tag>
struct tracked {
  static std::atomic<long> made;
  static std::atomic<long> disposed;
  static std::atomic<long> twice;

  tracked() noexcept { made.fetch_add(1); }
  tracked(const tracked& other) noexcept : alive(other.alive) { made.fetch_add(1); }
  tracked& operator=(const tracked&) = default;
  ~tracked() {
    if (alive != 0x5eed) twice.fetch_add(1);
    alive = 0;
    disposed.fetch_add(1);
  }
  static long live() { return made.load() - disposed.load(); }
  static void reset() {
    made = 0;
    disposed = 0;
    twice = 0;
  }

  unsigned alive = 0x5eed;
};
template <class Tag>
std::atomic<long> tracked<Tag>::made{0};
template <class Tag>
std::atomic<long> tracked<Tag>::disposed{0};
template <class Tag>
std::atomic<long> tracked<Tag>::twice{0};

// A thread object is exactly its record pointer (the layout contract with
// callers' headers), and a standard-layout object is pointer-interconvertible
// with its first member: that is how a test gets several thread objects on
// one record, as callers' header code builds them, to race joiners,
// detachers and interrupters through the record's own protocol. Each object
// is still used by one thread only.
static_assert(std::is_standard_layout<nivor::thread>::value, "thread must be standard-layout");
static_assert(sizeof(nivor::thread) == sizeof(nivor::detail::thread_data_ptr),
              "a thread object is its record pointer");

inline nivor::detail::thread_data_ptr& record_of(nivor::thread& t) {
  return *reinterpret_cast<nivor::detail::thread_data_ptr*>(&t);
}

// Another thread object on the same record.
inline nivor::thread share(const nivor::thread& t) {
  nivor::thread other;
  record_of(other) = t.get_thread_info();
  return other;
}

// Lets go of a test-made extra handle without joining or detaching (the
// thread is joined or detached through another handle).
inline void drop(nivor::thread& t) {
  record_of(t).reset();
}

// Threads of this process as the kernel counts them.
inline long os_thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 8, "Threads:") == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// The thread count to come back to: taken after one thread has come and
// gone, because a checker's runtime may start a helper thread of its own
// along with the process's first thread (ThreadSanitizer does).
inline long baseline_os_thread_count() {
  pthread_t t;
  if (pthread_create(
          &t, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
    pthread_join(t, nullptr);
  }
  return os_thread_count();
}

// Waits until the kernel reports at most `n` threads. A joined or detached
// thread may still be leaving the kernel for a moment after its last
// user-space step; nothing else tells when it is gone, so this polls. It can
// only hang (and then the test's time limit reports a thread left behind),
// never fail early.
inline long wait_for_os_threads_at_most(long n) {
  long now = os_thread_count();
  while (now > n) {
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
    now = os_thread_count();
  }
  return now;
}

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_RELIABILITY_HPP
