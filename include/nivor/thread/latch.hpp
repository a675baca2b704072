// nivor::latch: a single-use downward counter that threads can wait on.
//
// The names and semantics of C++20's std::latch, for C++17, plus waits with
// a deadline, waits that are interruption points and, in C++20, a wait with
// a std::stop_token.
//
// - count_down(n) takes n off the count; the count reaching zero releases
//   every waiter. A count_down strongly happens before the return of every
//   wait that sees the count at zero.
// - wait() blocks until the count is zero. arrive_and_wait(n) is
//   count_down(n) then wait().
// - wait_until / wait_for return whether the count reached zero before the
//   deadline (any clock; steady_clock deadlines are immune to changes of the
//   wall clock).
// - wait(std::stop_token) (C++20) returns true once the count is zero and
//   false when a stop was requested first; a stop request wakes it at once.
//
// Concurrently: every member may be called from any number of threads at
// once, but the constructor and destructor.
// Blocks: wait, arrive_and_wait and the timed and token waits, until the
// count is zero (or the deadline or stop). A waiter first polls the count
// for some tens of microseconds, then sleeps on its wait slot; a count_down
// makes a system call only when a waiter sleeps.
// Throws: thread_interrupted (below); thread_resource_error from the
// process's first sleep on any latch, barrier or semaphore, if the table of
// wait slots cannot be made; condition_error from a failed timed wait.
// Interruption: a wait that has to block is an interruption point:
// thread::interrupt wakes it at once and it throws thread_interrupted,
// leaving the count as it was (an interrupted arrive_and_wait has counted
// down all the same). A wait that finds the count at zero returns without
// looking for an interruption (the fast path is one atomic load). A timed
// wait with the count above zero makes at least one wait, even for a
// deadline already past, so it too is an interruption point. The wait with
// a token reports a stop through its result, leaving any interruption
// request pending; otherwise it is an interruption point as wait() is.
// Lifetime: the object may be destroyed as soon as every wait on it has
// returned, even while the thread whose count_down released them is still
// inside count_down: after its one atomic update, count_down touches no
// part of the object, only the wait slot its address picks, which lives as
// long as the process (see nivor/thread/detail/wait_slot.hpp). A wake-up
// that reaches a new object made at the same address is spurious, and
// harmless: every waiter looks at its own count again.
// Layout: one atomic word (the count and a sleeper bit).
// Checked: 0 <= expected <= max() at construction; 0 <= n, and n no
// greater than the count, for count_down and arrive_and_wait (a failed
// check ends the process with the platform's assertion report). Its file
// name appears in check reports: keep it.
#ifndef NIVOR_THREAD_LATCH_HPP
#define NIVOR_THREAD_LATCH_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "nivor/config.hpp"
#include "nivor/thread/detail/deadline.hpp"
#include "nivor/thread/detail/wait_slot.hpp"

namespace nivor {

class latch {
 public:
  // The largest count a latch can hold.
  static constexpr std::ptrdiff_t max() noexcept { return PTRDIFF_MAX >> 1; }

  // constexpr: a latch at namespace scope is constant-initialised, ready
  // before any dynamic initialiser runs. A failing check is not a constant
  // expression, so a bad count is refused at compile time there.
  constexpr explicit latch(std::ptrdiff_t expected)
      : word_((NIVOR_VERIFY(expected >= 0 && expected <= max()), expected << 1)) {}
  latch(const latch&) = delete;
  latch& operator=(const latch&) = delete;
  ~latch() = default;

  void count_down(std::ptrdiff_t n = 1) {
    NIVOR_VERIFY(n >= 0 && n <= max());
    const std::ptrdiff_t old = word_.fetch_sub(n << 1, std::memory_order_acq_rel);
    NIVOR_VERIFY(n <= (old >> 1));  // count_down past zero
    // From here on, only the address of the object is used. A sleeper sets
    // its bit before it last looks at the count, by a read-modify-write: if
    // that came after this update it saw zero and does not sleep; if before,
    // this update read the bit.
    if ((old >> 1) == n && (old & sleeper_bit) != 0) detail::wake_sleepers(this);
  }

  bool try_wait() const noexcept { return released(word_.load(std::memory_order_acquire)); }

  void wait() const {
    if (try_wait()) return;
    if (detail::spin_until([this] { return try_wait(); })) return;
    detail::wait_slot& s = detail::wait_slot_for(this);
    std::uint32_t ticket = detail::slot_ticket(s);
    if (announce()) return;
    for (;;) {
      detail::sleep_on_slot(s, ticket, true);
      ticket = detail::slot_ticket(s);
      if (try_wait()) return;
    }
  }

  void arrive_and_wait(std::ptrdiff_t n = 1) {
    count_down(n);
    wait();
  }

  // True: the count reached zero; false: the deadline passed first.
  template <class Clock, class Duration>
  bool wait_until(const std::chrono::time_point<Clock, Duration>& t) const {
    if (try_wait()) return true;
    detail::timed_slot_sleep sleep(detail::wait_slot_for(this));
    if (announce()) return true;
    for (;;) {
      if (!sleep.wait_until(t)) return try_wait();
      if (try_wait()) return true;
    }
  }
  template <class Rep, class Period>
  bool wait_for(const std::chrono::duration<Rep, Period>& d) const {
    if (try_wait()) return true;
    return wait_until(detail::steady_deadline_after(d));
  }

#if defined(__cpp_lib_jthread)
  // True: the count reached zero; false: a stop was requested through
  // `stop` first (a request wakes the wait at once). An interruption point
  // as wait() is, except that a stop, once seen, is reported by the result
  // and leaves an interruption request pending.
  bool wait(std::stop_token stop) const {
    if (try_wait()) return true;
    if (!stop.stop_possible()) {
      wait();
      return true;
    }
    if (stop.stop_requested()) return false;
    if (detail::spin_until([&] { return try_wait() || stop.stop_requested(); })) return try_wait();
    detail::wait_slot& s = detail::wait_slot_for(this);
    // Registered before the ticket is read: a request that comes after the
    // look at `stop` below wakes the slot past the ticket.
    const std::stop_callback<detail::slot_waker> wake_on_stop(stop, detail::slot_waker{&s});
    std::uint32_t ticket = detail::slot_ticket(s);
    if (announce()) return true;
    for (;;) {
      if (stop.stop_requested()) return false;
      detail::sleep_on_slot(s, ticket, false);
      ticket = detail::slot_ticket(s);
      if (try_wait()) return true;
    }
  }
#endif

 private:
  // word_ = count << 1 | sleeper_bit. The bit says that a thread may sleep
  // on the object's wait slot; it is set by sleepers and never cleared (the
  // latch is released once).
  static constexpr std::ptrdiff_t sleeper_bit = 1;
  static bool released(std::ptrdiff_t w) noexcept {
    return (w >> 1) == 0;
  }

  // Sets the sleeper bit; true when the count was already zero.
  bool announce() const noexcept {
    return released(word_.fetch_or(sleeper_bit, std::memory_order_acq_rel));
  }

  mutable std::atomic<std::ptrdiff_t> word_;
};

}  // namespace nivor

#endif  // NIVOR_THREAD_LATCH_HPP
