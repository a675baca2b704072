// Internal: nivor::atomics::atomic<T>, the class behind nivor/atomic/atomic.hpp.
// Its file name appears in check reports: keep it.
//
// nivor::atomics::atomic<T>: std::atomic with its memory-order arguments
// checked at run time (always on). A load may not be release or acq_rel; a
// store may not be consume, acquire or acq_rel; a compare-exchange's failure
// order may not be release or acq_rel, nor stronger than its success order.
#ifndef NIVOR_ATOMIC_DETAIL_ATOMIC_TEMPLATE_HPP
#define NIVOR_ATOMIC_DETAIL_ATOMIC_TEMPLATE_HPP

#include <atomic>

#include "nivor/config.hpp"

namespace nivor {
namespace atomics {

using std::memory_order;
using std::memory_order_acq_rel;
using std::memory_order_acquire;
using std::memory_order_consume;
using std::memory_order_relaxed;
using std::memory_order_release;
using std::memory_order_seq_cst;

namespace detail {

// The ordering a successful exchange gives its load part, by strength.
constexpr int load_strength(memory_order order) noexcept {
  return order == memory_order_seq_cst                                      ? 3
         : (order == memory_order_acquire || order == memory_order_acq_rel) ? 2
         : order == memory_order_consume                                    ? 1
                                                                            : 0;
}

constexpr bool cas_failure_order_must_not_be_stronger_than_success_order(
    memory_order success_order, memory_order failure_order) noexcept {
  return load_strength(failure_order) <= load_strength(success_order);
}

}  // namespace detail

template <class T>
class atomic {
 public:
  constexpr atomic() noexcept : storage(T()) {}
  constexpr explicit atomic(T v) noexcept : storage(v) {}
  atomic(const atomic&) = delete;
  atomic& operator=(const atomic&) = delete;

  T load(memory_order order = memory_order_seq_cst) const noexcept {
    NIVOR_VERIFY(order != memory_order_release);
    NIVOR_VERIFY(order != memory_order_acq_rel);
    return storage.load(order);
  }

  void store(T v, memory_order order = memory_order_seq_cst) noexcept {
    NIVOR_VERIFY(order != memory_order_consume);
    NIVOR_VERIFY(order != memory_order_acquire);
    NIVOR_VERIFY(order != memory_order_acq_rel);
    storage.store(v, order);
  }

  bool compare_exchange_strong(T& expected, T desired, memory_order success_order,
                               memory_order failure_order) noexcept {
    NIVOR_VERIFY(failure_order != memory_order_release);
    NIVOR_VERIFY(failure_order != memory_order_acq_rel);
    using detail::cas_failure_order_must_not_be_stronger_than_success_order;
    NIVOR_VERIFY(
        cas_failure_order_must_not_be_stronger_than_success_order(success_order, failure_order));
    return storage.compare_exchange_strong(expected, desired, success_order, failure_order);
  }

 private:
  std::atomic<T> storage;
};

}  // namespace atomics
}  // namespace nivor

#endif  // NIVOR_ATOMIC_DETAIL_ATOMIC_TEMPLATE_HPP
