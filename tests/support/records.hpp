// Probes of a thread's record, extra handles on it, live-object counters and
// the process's OS thread count. Nothing here sleeps except the one wait for
// the kernel to let go of threads (see wait_for_os_threads_at_most): a test
// waits for another thread by looking at a field of that thread's record
// under the record's own lock until it changes.
#ifndef NIVOR_TESTS_SUPPORT_RECORDS_HPP
#define NIVOR_TESTS_SUPPORT_RECORDS_HPP

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <type_traits>

#include "nivor/thread.hpp"

namespace nivor_test {

// A thread object is exactly its record pointer (the layout contract with
// callers' headers), and a standard-layout object is pointer-interconvertible
// with its first member: that is how a test reaches the record, and gets
// several thread objects on one record, as callers' header code builds
// them, to race joiners, detachers and interrupters through the record's
// own protocol. Each object is still used by one thread only.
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

inline bool is_finished(const nivor::detail::thread_data_ptr& r) {
  nivor::lock_guard<nivor::mutex> lock(r->state_mutex);
  return r->finished;
}
inline void wait_until_finished(const nivor::detail::thread_data_ptr& r) {
  while (!is_finished(r)) std::this_thread::yield();
}

// Whether the record's thread is inside an armed condition wait (it has
// published the condition it waits on). From then on a notification or an
// interruption aimed at it cannot be lost.
inline bool is_waiting(nivor::detail::thread_data_base* r) {
  nivor::lock_guard<nivor::mutex> lock(r->state_mutex);
  return r->current_cond != nullptr;
}
inline void wait_until_waiting(nivor::detail::thread_data_base* r) {
  while (!is_waiting(r)) std::this_thread::yield();
}
inline void wait_until_waiting(const nivor::detail::thread_data_ptr& r) {
  wait_until_waiting(r.get());
}
// The same for the thread of a thread object (which may be another
// thread's to join).
inline void wait_until_sleeping(const nivor::thread& t) {
  const nivor::detail::thread_data_ptr r = t.get_thread_info();
  wait_until_waiting(r);
}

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

#endif  // NIVOR_TESTS_SUPPORT_RECORDS_HPP
