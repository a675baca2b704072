// A pretended waiter of a condition variable, for tests that watch what a
// destruction does.
#ifndef NIVOR_TESTS_SUPPORT_PRETEND_WAITER_HPP
#define NIVOR_TESTS_SUPPORT_PRETEND_WAITER_HPP

#include "nivor/thread/detail/wait_registry.hpp"

namespace nivor_test {

// Registers a wait on a condition variable for the object's scope, as a
// thread inside a wait is registered: the condition's destructor waits
// until it is gone. Declare it after the condition variable. (Notification
// takes its full path with or without registered waiters.)
class pretend_waiter {
 public:
  template <class CV>
  explicit pretend_waiter(CV& cv) : wait_(static_cast<const void*>(&cv)) {}
  pretend_waiter(const pretend_waiter&) = delete;
  pretend_waiter& operator=(const pretend_waiter&) = delete;
  // Ends the pretended wait before the scope does.
  void leave() noexcept { wait_.leave(); }

 private:
  nivor::detail::registered_wait wait_;
};

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_PRETEND_WAITER_HPP
