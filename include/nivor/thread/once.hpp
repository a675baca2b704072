// One-time initialisation: nivor::once_flag and call_once.
//
// A flag is one 32-bit word: 0 idle, 1 running, 2 done. All flags share one
// process-wide mutex and condition inside the library, so a flag needs no
// construction or destruction and may sit in zero-filled static storage.
//
// State machine:
//   idle    --enter (exchange wins)-->  running   (that call returns true)
//   running --commit-->                 done      (waiters return false)
//   running --rollback-->               idle      (one waiter claims it)
//   done is final.
//
// Visibility: writes made by a function that completed under a flag are
// visible to every thread whose call_once on that flag returns without
// running it (release store of done, acquire loads on entry).
//
// Concurrency: any number of threads may call call_once on one flag at
// once, and on any flags; exactly one of them runs the function at a time.
//
// Blocking: a call blocks while another thread runs the flag's function
// (until it commits or rolls back); after the first success it never
// blocks. The wait is not an interruption point, and nothing here is.
//
// Errors: call_once throws only what the function throws; the flag is then
// idle again.
//
// A function run under a flag must not call_once on that same flag: it
// would wait for itself. The slow path catches it: the process ends with
// the consistency report of enter_once_region, whose expression is
// "!reentered_by_its_own_function(flag)". Nesting call_once on other flags
// is fine, and a flag whose function threw is free again for the thread.
#ifndef NIVOR_THREAD_ONCE_HPP
#define NIVOR_THREAD_ONCE_HPP

#include <cstdint>
#include <functional>
#include <utility>

#include "nivor/atomic/atomic.hpp"
#include "nivor/config.hpp"

namespace nivor {

struct once_flag;

namespace thread_detail {

using atomic_int_type = std::uint32_t;
using atomic_type = atomics::atomic<atomic_int_type>;

enum : atomic_int_type { uninitialized = 0, in_progress = 1, initialized = 2 };

atomic_type& get_atomic_storage(once_flag& flag) noexcept;

// True: the caller has claimed the flag (now running) and must run its
// function, then call exactly one of commit_once_region or
// rollback_once_region. False: the work is done; do not run it. Blocks
// while another thread runs the flag. Throws nothing.
NIVOR_THREAD_DECL bool enter_once_region(once_flag& flag) noexcept;
// The claimer's function completed: done; every waiter is woken.
NIVOR_THREAD_DECL void commit_once_region(once_flag& flag) noexcept;
// The claimer's function failed: idle again; every waiter is woken.
NIVOR_THREAD_DECL void rollback_once_region(once_flag& flag) noexcept;

}  // namespace thread_detail

struct once_flag {
  constexpr once_flag() noexcept : state(thread_detail::uninitialized) {}
  once_flag(const once_flag&) = delete;
  once_flag& operator=(const once_flag&) = delete;

 private:
  friend thread_detail::atomic_type& thread_detail::get_atomic_storage(once_flag&) noexcept;
  thread_detail::atomic_type state;
};

// Layout contract: the state word is the whole flag.
static_assert(sizeof(once_flag) == sizeof(thread_detail::atomic_int_type),
              "a once_flag is one 32-bit word");

namespace thread_detail {
inline atomic_type& get_atomic_storage(once_flag& flag) noexcept {
  return flag.state;
}
}  // namespace thread_detail

// Runs f(args...) exactly once per flag, however many threads arrive. When
// f throws, the flag rolls back, the same exception reaches the caller, and
// a later call (or a waiting thread) runs f again. After the first success
// this costs one acquire load and no lock.
template <class Function, class... Args>
inline void call_once(once_flag& flag, Function&& f, Args&&... args) {
  if (NIVOR_LIKELY(thread_detail::get_atomic_storage(flag).load(atomics::memory_order_acquire) ==
                   thread_detail::initialized)) {
    return;
  }
  if (thread_detail::enter_once_region(flag)) {
    try {
      std::invoke(std::forward<Function>(f), std::forward<Args>(args)...);
    } catch (...) {
      thread_detail::rollback_once_region(flag);
      throw;
    }
    thread_detail::commit_once_region(flag);
  }
}

}  // namespace nivor

#endif  // NIVOR_THREAD_ONCE_HPP
