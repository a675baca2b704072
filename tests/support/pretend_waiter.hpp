// A pretended waiter of a condition variable, for tests that watch what a
// notification does.
#ifndef NIVOR_TESTS_SUPPORT_PRETEND_WAITER_HPP
#define NIVOR_TESTS_SUPPORT_PRETEND_WAITER_HPP

#include <pthread.h>

#include <atomic>
#include <type_traits>

namespace nivor_test {

// Raises a condition variable's waiter count (its third field, after the
// internal mutex and the condition) for the object's scope, as a thread
// about to wait does: a notification then takes its full path (the
// internal mutex, then the POSIX signal or broadcast) although nobody
// blocks, so a test can watch it. The count must be back to zero before the
// condition variable is destroyed: declare this after it.
class pretend_waiter {
 public:
  template <class CV>
  explicit pretend_waiter(CV& cv)
      : n_(reinterpret_cast<std::atomic<unsigned>*>(
            reinterpret_cast<char*>(&cv) + sizeof(pthread_mutex_t) + sizeof(pthread_cond_t))) {
    static_assert(std::is_standard_layout<CV>::value, "condition variable layout");
    n_->fetch_add(1);
  }
  pretend_waiter(const pretend_waiter&) = delete;
  pretend_waiter& operator=(const pretend_waiter&) = delete;
  ~pretend_waiter() { n_->fetch_sub(1); }

 private:
  std::atomic<unsigned>* n_;
};

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_PRETEND_WAITER_HPP
