// nivor::counting_semaphore: a count of permits that threads release and acquire.
//
// nivor::counting_semaphore and nivor::binary_semaphore (the one with a
// single permit): the names and semantics of C++20's semaphores, for C++17,
// with blocking acquires that are interruption points and, in C++20, an
// acquire with a std::stop_token.
//
// - release(n) adds n permits and wakes sleepers if there are any; it
//   strongly happens before every acquire that takes one of those permits.
// - acquire() takes a permit, blocking while there is none.
// - try_acquire() takes a permit if one is there, never blocks, never
//   throws, never fails while the count is above zero.
// - try_acquire_for / try_acquire_until block until a permit is taken or
//   the deadline passes (any clock; steady_clock deadlines are immune to
//   changes of the wall clock).
// - acquire(std::stop_token) (C++20) returns true with a permit taken, and
//   false, having taken nothing, when a stop was requested first; a stop
//   request wakes it at once.
//
// max() is LeastMaxValue; the default, and the largest allowed, is
// semaphore_count_limit (2^43 - 1).
//
// Concurrently: every member may be called from any number of threads at
// once, but the constructor and destructor.
// Blocks: acquire, the timed acquires and the token acquire, while there is
// no permit. A blocked acquire first polls for some tens of microseconds,
// then sleeps on its wait slot; a release makes a system call only when a
// sleeper is announced in the count's word.
// Throws: thread_interrupted (below); thread_resource_error from the
// process's first sleep on any latch, barrier or semaphore, if the table of
// wait slots cannot be made; condition_error from a failed timed wait.
// Interruption: an acquire that has to block is an interruption point:
// thread::interrupt wakes it at once and it throws thread_interrupted,
// having taken nothing. A permit that a release meant for it is not lost:
// every release that finds sleepers wakes all of them, so the others see
// the permit in the count. With no permit, the timed acquires make at least
// one wait even for a deadline already past, so they are interruption
// points too. The acquire with a token reports a stop through its result,
// leaving any interruption request pending; otherwise it is an
// interruption point as acquire() is.
// Lifetime: the object may be destroyed once the acquire that took the
// last permit it needed has returned, even while the releasing thread is
// still inside release: after its one atomic update, release touches no
// part of the object, only the wait slot its address picks, which lives as
// long as the process (see nivor/thread/detail/wait_slot.hpp).
// Layout: one atomic word (the count and the number of sleepers).
// Checked: 0 <= desired <= max() at construction; 0 <= n and
// count + n <= max() for release (a failed check ends the process with the
// platform's assertion report). Its file name appears in check reports:
// keep it.
#ifndef NIVOR_THREAD_SEMAPHORE_HPP
#define NIVOR_THREAD_SEMAPHORE_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "nivor/config.hpp"
#include "nivor/thread/detail/deadline.hpp"
#include "nivor/thread/detail/wait_slot.hpp"

namespace nivor {

namespace detail {

// The semaphore's word: count << sleeper_bits | number of sleepers.
constexpr unsigned semaphore_sleeper_bits = 20;
constexpr std::int64_t semaphore_sleeper_mask = (std::int64_t(1) << semaphore_sleeper_bits) - 1;
constexpr std::int64_t semaphore_one = std::int64_t(1) << semaphore_sleeper_bits;

}  // namespace detail

constexpr std::ptrdiff_t semaphore_count_limit =
    std::ptrdiff_t((std::int64_t(1) << (63 - detail::semaphore_sleeper_bits)) - 1);

template <std::ptrdiff_t LeastMaxValue = semaphore_count_limit>
class counting_semaphore {
  static_assert(LeastMaxValue >= 0, "a semaphore's maximum cannot be negative");
  static_assert(LeastMaxValue <= semaphore_count_limit,
                "nivor::counting_semaphore counts up to semaphore_count_limit");

 public:
  static constexpr std::ptrdiff_t max() noexcept { return LeastMaxValue; }

  explicit counting_semaphore(std::ptrdiff_t desired) : word_(0) {
    NIVOR_VERIFY(desired >= 0 && desired <= max());
    word_.store(std::int64_t(desired) * detail::semaphore_one, std::memory_order_relaxed);
  }
  counting_semaphore(const counting_semaphore&) = delete;
  counting_semaphore& operator=(const counting_semaphore&) = delete;
  ~counting_semaphore() = default;

  void release(std::ptrdiff_t update = 1) {
    NIVOR_VERIFY(update >= 0 && update <= max());
    // Acquire as well: it reads a sleeper's announcement, which the
    // sleeper's ticket was read before (see detail/wait_slot.hpp).
    const std::int64_t old =
        word_.fetch_add(std::int64_t(update) * detail::semaphore_one, std::memory_order_acq_rel);
    NIVOR_VERIFY(update <= max() - count_of(old));  // release beyond max()
    // From here on, only the address of the object is used.
    if (old & detail::semaphore_sleeper_mask) detail::wake_sleepers(this);
  }

  bool try_acquire() noexcept {
    std::int64_t w = word_.load(std::memory_order_relaxed);
    while (count_of(w) > 0) {
      if (word_.compare_exchange_weak(w, w - detail::semaphore_one, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void acquire() {
    if (try_acquire()) return;
    if (detail::spin_until([this] { return try_acquire(); })) return;
    (void)sleep([] { return false; }, true);
  }

#if defined(__cpp_lib_jthread)
  // True: a permit was taken; false: a stop was requested through `stop`
  // first (a request wakes the wait at once), and nothing was taken. An
  // interruption point as acquire() is, except that a stop, once seen, is
  // reported by the result and leaves an interruption request pending.
  bool acquire(std::stop_token stop) {
    if (try_acquire()) return true;
    if (!stop.stop_possible()) {
      acquire();
      return true;
    }
    if (stop.stop_requested()) return false;
    bool taken = false;
    if (detail::spin_until([&] { return (taken = try_acquire()) || stop.stop_requested(); }))
      return taken;
    const std::stop_callback<detail::slot_waker> wake_on_stop(
        stop, detail::slot_waker{&detail::wait_slot_for(this)});
    return sleep([&] { return stop.stop_requested(); }, false);
  }
#endif

  template <class Rep, class Period>
  bool try_acquire_for(const std::chrono::duration<Rep, Period>& d) {
    if (try_acquire()) return true;
    return sleep_until(detail::steady_deadline_after(d));
  }
  template <class Clock, class Duration>
  bool try_acquire_until(const std::chrono::time_point<Clock, Duration>& t) {
    if (try_acquire()) return true;
    return sleep_until(t);
  }

 private:
  static std::ptrdiff_t count_of(std::int64_t w) noexcept {
    return std::ptrdiff_t(w >> detail::semaphore_sleeper_bits);
  }

  // Takes the permit and the sleeper's announcement off the word at once.
  bool try_take_as_sleeper(std::int64_t& w) noexcept {
    while (count_of(w) > 0) {
      if (word_.compare_exchange_weak(w, w - detail::semaphore_one - 1, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // A sleeper's announcement, withdrawn when it leaves without a permit (a
  // deadline, thread_interrupted or a failed wait): the count is untouched.
  struct announcement {
    std::atomic<std::int64_t>& word;
    bool withdrawn = false;
    ~announcement() {
      if (!withdrawn) word.fetch_sub(1, std::memory_order_relaxed);
    }
  };

  // Announces a sleeper in the word; returns the word after it.
  std::int64_t announce() noexcept {
    const std::int64_t w = word_.fetch_add(1, std::memory_order_acq_rel) + 1;
    NIVOR_VERIFY((w & detail::semaphore_sleeper_mask) != 0);  // too many sleepers
    return w;
  }

  // The untimed sleep: on the slot's sequence, the announcement in the word
  // from the first look to the last. With `stop`, a stop request seen
  // before a permit ends it with false.
  template <class Stopped>
  bool sleep(Stopped stopped, bool take_late_request) {
    detail::wait_slot& s = detail::wait_slot_for(this);
    std::uint32_t ticket = detail::slot_ticket(s);
    std::int64_t w = announce();
    announcement a{word_};
    for (;;) {
      if (try_take_as_sleeper(w)) {
        a.withdrawn = true;
        return true;
      }
      if (stopped()) return false;
      detail::sleep_on_slot(s, ticket, take_late_request);
      ticket = detail::slot_ticket(s);
      w = word_.load(std::memory_order_relaxed);
    }
  }

  template <class Deadline>
  bool sleep_until(const Deadline& t) {
    detail::timed_slot_sleep sleep(detail::wait_slot_for(this));
    std::int64_t w = announce();
    announcement a{word_};
    for (;;) {
      if (try_take_as_sleeper(w)) {
        a.withdrawn = true;
        return true;
      }
      if (!sleep.wait_until(t)) {
        w = word_.load(std::memory_order_relaxed);
        a.withdrawn = try_take_as_sleeper(w);
        return a.withdrawn;
      }
      w = word_.load(std::memory_order_relaxed);
    }
  }

  std::atomic<std::int64_t> word_;
};

using binary_semaphore = counting_semaphore<1>;

}  // namespace nivor

#endif  // NIVOR_THREAD_SEMAPHORE_HPP
