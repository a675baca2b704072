// Helpers for the latch, barrier and semaphore tests: a way to find out how
// a blocked call ended when its thread is interrupted, and the lifetime probe that frees an object
// while the thread that released its waiters is still inside the releasing call.
#ifndef NIVOR_TESTS_SUPPORT_COORD_TESTING_HPP
#define NIVOR_TESTS_SUPPORT_COORD_TESTING_HPP

#include <functional>
#include <thread>
#include <vector>

#include "nivor/thread.hpp"
#include "support/fault_injection.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace nivor_test {

enum class outcome { returned, interrupted, other_exception };

// Runs `block` on a library thread, waits until that thread sleeps in an
// armed wait (from then on an interruption cannot be lost), interrupts it
// and says how `block` ended.
inline outcome interrupt_when_blocked(const std::function<void()>& block) {
  outcome result = outcome::returned;
  nivor::thread t([&] {
    try {
      block();
    } catch (const nivor::thread_interrupted&) {
      result = outcome::interrupted;
    } catch (...) {
      result = outcome::other_exception;
    }
  });
  wait_until_sleeping(t);
  t.interrupt();
  t.join();
  return result;
}

// Runs `body` on `n` library threads (given their index) and joins them.
inline void on_threads(unsigned n, const std::function<void(unsigned)>& body) {
  std::vector<nivor::thread> threads;
  threads.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&body, i] { body(i); });
  for (auto& t : threads) t.join();
}

// The lifetime probe. `sleep` blocks on the object until `release` (on
// another thread) lets it go; `destroy` frees the object. The releasing
// thread is held at its first lock of the object's wait slot, after its
// atomic update and before it notifies; the sleeper is then woken by hand
// (a spurious wake-up, as another object sharing the slot would cause), sees
// the update, returns, and the object is freed before the releasing thread
// goes on. Under AddressSanitizer, a releasing call that touched the object
// after its update would be reported here.
inline void free_while_releaser_notifies(const void* object, const std::function<void()>& sleep,
                                         const std::function<void()>& release,
                                         const std::function<void()>& destroy) {
  nivor::detail::wait_slot& slot = nivor::detail::wait_slot_for(object);
  static thread_local bool hold_here = false;
  gate held, go_on;
  fault hold(call::pthread_mutex_lock, 0, on{slot.m.native_handle()}, [&] {
    if (hold_here) {
      hold_here = false;
      held.open();
      go_on.wait();
    }
    return false;
  });
  nivor::thread sleeper(sleep);
  wait_until_sleeping(sleeper);
  std::thread releaser([&] {
    hold_here = true;
    release();
  });
  held.wait();
  slot.cv.notify_all();
  sleeper.join();
  destroy();
  go_on.open();
  releaser.join();
}

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_COORD_TESTING_HPP
