// nivor::defer_lock: the lock construction tags, as in the standard library.
//
// defer_lock, try_to_lock and adopt_lock, of the types defer_lock_t,
// try_to_lock_t and adopt_lock_t.
//
// Concurrently: constants: any thread may use them.
//
// Blocks: nothing here waits.
//
// Throws: nothing.
//
// Interruption: nothing here is an interruption point.
#ifndef NIVOR_THREAD_LOCK_OPTIONS_HPP
#define NIVOR_THREAD_LOCK_OPTIONS_HPP

namespace nivor {

struct defer_lock_t {
  explicit defer_lock_t() = default;
};
struct try_to_lock_t {
  explicit try_to_lock_t() = default;
};
struct adopt_lock_t {
  explicit adopt_lock_t() = default;
};

inline constexpr defer_lock_t defer_lock{};
inline constexpr try_to_lock_t try_to_lock{};
inline constexpr adopt_lock_t adopt_lock{};

}  // namespace nivor

#endif  // NIVOR_THREAD_LOCK_OPTIONS_HPP
