// Internal: once_flag and call_once on an atomic state word (nivor/thread/once.hpp).
//
// The once flag and call_once on an atomic state word. Include
// nivor/thread/once.hpp, whose comment is the contract; this file keeps the
// name the library's documented header layout gives it.
#ifndef NIVOR_THREAD_PTHREAD_ONCE_ATOMIC_HPP
#define NIVOR_THREAD_PTHREAD_ONCE_ATOMIC_HPP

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

#endif  // NIVOR_THREAD_PTHREAD_ONCE_ATOMIC_HPP
