// Internal: who the calling thread is to the thread pools.
//
// Who the calling thread is to the thread pools: which pool's worker (if
// any), and the lane an outside submitter keeps to. Per-thread values,
// trivially constructed and destroyed, so usable from exit functions.
#ifndef NIVOR_THREAD_DETAIL_POOL_IDENTITY_HPP
#define NIVOR_THREAD_DETAIL_POOL_IDENTITY_HPP

#include <cstddef>
#include <cstdint>

namespace nivor {

class thread_pool;

namespace detail {

// A number fixed for the calling thread, spread over threads: the lane an
// outside submitter keeps to.
inline std::size_t submitter_seed() noexcept {
  static thread_local const std::size_t seed = static_cast<std::size_t>(
      (reinterpret_cast<std::uintptr_t>(&seed) >> 6) * 0x9E3779B97F4A7C15ull >> 16);
  return seed;
}

// Which pool, and which of its workers, the calling thread is; null for a
// thread that is no pool's worker.
struct pool_worker_identity {
  const thread_pool* pool = nullptr;
  std::size_t index = 0;
};
inline thread_local pool_worker_identity current_pool_worker;

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_POOL_IDENTITY_HPP
