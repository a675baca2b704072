// Helpers for the latch, barrier and semaphore tests: a way to find out how
// a blocked call ended when its thread is interrupted, and the lifetime probe that frees an object
// while the thread that released its waiters is still inside the releasing call.
#ifndef NIVOR_TESTS_SUPPORT_COORD_TESTING_HPP
#define NIVOR_TESTS_SUPPORT_COORD_TESTING_HPP

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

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
// thread is held at its first wake of the object's wait slot (its futex
// wake, or where there is none its lock of the slot's mutex), after its
// atomic update and before the sleepers are woken; the sleeper is then
// woken by hand (a spurious wake-up, as another object sharing the slot
// would cause), sees the update, returns, and the object is freed before
// the releasing thread goes on. Under AddressSanitizer, a releasing call
// that touched the object after its update would be reported here.
inline void free_while_releaser_notifies(const void* object, const std::function<void()>& sleep,
                                         const std::function<void()>& release,
                                         const std::function<void()>& destroy) {
  nivor::detail::wait_slot& slot = nivor::detail::wait_slot_for(object);
  static thread_local bool hold_here = false;
  gate held, go_on;
  const auto hold_releaser = [&] {
    if (hold_here) {
      hold_here = false;
      held.open();
      go_on.wait();
    }
    return false;
  };
#if defined(__linux__)  // the wait slots sleep on a futex
  fault hold(call::futex_wake, 0, on{&slot.sequence}, hold_releaser);
#else
  fault hold(call::pthread_mutex_lock, 0, on{slot.m.native_handle()}, hold_releaser);
#endif
  nivor::thread sleeper(sleep);
  wait_until_sleeping(sleeper);
  std::thread releaser([&] {
    hold_here = true;
    release();
  });
  held.wait();
  nivor::detail::wake_slot(slot);
  sleeper.join();
  destroy();
  go_on.open();
  releaser.join();
}

#if defined(__cpp_lib_jthread)
// g++ 12 with AddressSanitizer reports the std::stop_source that a
// std::jthread makes in its constructor as "may be used uninitialized"
// (the source's state is made from *this); the rows below start
// std::jthreads, so that false report is silenced here alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The waits that take a std::stop_token, one table for every primitive
// that has one. Subject (made afresh for each row) wraps one object that
// starts unreleased: wait(token) is the wait under test, release() lets one
// wait through, untouched() says that a wait that returned false left the
// object as it was (then makes one more release and checks that it is the
// one that lets a wait through).
template <class Subject>
void check_token_waits() {
  struct row {
    const char* name;
    std::function<void(Subject&)> run;
  };
  const std::vector<row> rows = {
      {"stop requested before the call",
       [](Subject& o) {
         std::stop_source ss;
         ss.request_stop();
         EXPECT_FALSE(o.wait(ss.get_token()));
         EXPECT_TRUE(o.untouched());
       }},
      {"released before the call wins over a stop",
       [](Subject& o) {
         std::stop_source ss;
         o.release();
         ss.request_stop();
         EXPECT_TRUE(o.wait(ss.get_token()));
       }},
      {"stop requested while blocked",
       [](Subject& o) {
         std::stop_source ss;
         bool result = true, pending = true;
         nivor::thread t([&] {
           result = o.wait(ss.get_token());
           pending = nivor::this_thread::interruption_requested();
         });
         wait_until_sleeping(t);
         ss.request_stop();
         t.join();
         EXPECT_FALSE(result);
         EXPECT_FALSE(pending);
         EXPECT_TRUE(o.untouched());
       }},
      {"released while blocked",
       [](Subject& o) {
         std::stop_source ss;
         bool result = false;
         nivor::thread t([&] { result = o.wait(ss.get_token()); });
         wait_until_sleeping(t);
         o.release();
         t.join();
         EXPECT_TRUE(result);
         EXPECT_FALSE(ss.stop_requested());
       }},
      {"a token that cannot stop, released while blocked",
       [](Subject& o) {
         bool result = false;
         nivor::thread t([&] { result = o.wait(std::stop_token()); });
         wait_until_sleeping(t);
         o.release();
         t.join();
         EXPECT_TRUE(result);
       }},
      {"a std::jthread's own token, stopped by its destructor",
       [](Subject& o) {
         std::atomic<int> result{-1};
         {
           std::jthread j([&](std::stop_token st) { result = o.wait(st) ? 1 : 0; });
         }
         EXPECT_EQ(result.load(), 0);
         EXPECT_TRUE(o.untouched());
       }},
      {"interrupted while blocked, with a token never stopped",
       [](Subject& o) {
         std::stop_source ss;
         EXPECT_EQ(interrupt_when_blocked([&] { (void)o.wait(ss.get_token()); }),
                   outcome::interrupted);
         EXPECT_FALSE(ss.stop_requested());
         EXPECT_TRUE(o.untouched());
       }},
      {"interruption pending before a call that blocks",
       [](Subject& o) {
         std::stop_source ss;
         gate interrupted;
         outcome result = outcome::returned;
         nivor::thread t([&] {
           interrupted.wait();
           try {
             (void)o.wait(ss.get_token());
           } catch (const nivor::thread_interrupted&) {
             result = outcome::interrupted;
           }
         });
         t.interrupt();
         interrupted.open();
         t.join();
         EXPECT_EQ(result, outcome::interrupted);
         EXPECT_TRUE(o.untouched());
       }},
      {"a stop seen first leaves a pending interruption pending",
       [](Subject& o) {
         std::stop_source ss;
         gate interrupted;
         bool result = true, pending = false;
         nivor::thread t([&] {
           result = o.wait(ss.get_token());
           interrupted.wait();
           pending = nivor::this_thread::interruption_requested();
         });
         wait_until_sleeping(t);
         ss.request_stop();
         t.interrupt();
         interrupted.open();
         t.join();
         EXPECT_FALSE(result);
         EXPECT_TRUE(pending);
         EXPECT_TRUE(o.untouched());
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Subject o;
    r.run(o);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_COORD_TESTING_HPP
