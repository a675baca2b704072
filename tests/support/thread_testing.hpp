// Handshakes and record probes for the thread tests. Nothing here sleeps:
// a test waits for another thread by a gate, or by looking at a field of
// that thread's record under the record's own lock until it changes.
#ifndef NIVOR_TESTS_SUPPORT_THREAD_TESTING_HPP
#define NIVOR_TESTS_SUPPORT_THREAD_TESTING_HPP

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>

#include "nivor/thread.hpp"
#include "support/fault_injection.hpp"

namespace nivor_test {

// A one-shot handshake between threads (std:: primitives, so that the
// harness does not lean on what it tests).
class gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The object's one field, thread_info, as a caller's header sees it: the
// layout contract makes the object and its first field interconvertible.
inline nivor::detail::thread_data_ptr& record_of(nivor::thread& t) {
  static_assert(std::is_standard_layout<nivor::thread>::value, "thread layout");
  static_assert(sizeof(nivor::thread) == sizeof(nivor::detail::thread_data_ptr), "thread layout");
  return *reinterpret_cast<nivor::detail::thread_data_ptr*>(&t);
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

// Counts calls of `c` made by threads that have called mark() while the
// counter lives; other threads' calls pass untouched.
class call_counter {
 public:
  explicit call_counter(call c)
      : fault_(c, 0, [this] {
          if (marked_) n_.fetch_add(1);
          return false;
        }) {}
  ~call_counter() { unmark(); }
  static void mark() { marked_ = true; }
  static void unmark() { marked_ = false; }
  unsigned count() const { return n_.load(); }

 private:
  static inline thread_local bool marked_ = false;
  std::atomic<unsigned> n_{0};
  fault fault_;
};

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_THREAD_TESTING_HPP
