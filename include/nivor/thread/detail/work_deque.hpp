// Internal: the thread pool's queued job and work-stealing deque.
//
// The thread pool's queued job and each worker's work-stealing deque of
// them. The deque is lock-free; it and the pool's sleep/wake protocol are
// modelled in tests/model/pool_sched.pml: change them together.
#ifndef NIVOR_THREAD_DETAIL_WORK_DEQUE_HPP
#define NIVOR_THREAD_DETAIL_WORK_DEQUE_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "nivor/thread/detail/pool_task.hpp"

namespace nivor {
namespace detail {

// A queued task: the callable, where it is counted, and the link of a
// worker's list of spare nodes. The deques hold pointers to these.
struct pool_job {
  pool_job() noexcept = default;
  pool_task fn;
  pool_job* next_spare = nullptr;  // in a worker's list of spare nodes
  std::uint32_t generation = 0;    // 0 or 1: the wait_idle generation it is counted in
};

// A work-stealing deque (Chase and Lev; the memory orders of Le, Pop,
// Cohen and Zappa Nardelli). The owner pushes and pops at the bottom; any
// thread steals at the top. The circular array grows when full; an array
// that was replaced may still be read by a thief that loaded it earlier, so
// it is kept until the deque is destroyed.
class work_deque {
 public:
  work_deque() : array_(new ring(initial_log_size)) {}
  work_deque(const work_deque&) = delete;
  work_deque& operator=(const work_deque&) = delete;
  ~work_deque() {
    delete array_.load(std::memory_order_relaxed);
    while (retired_) {
      ring* r = retired_;
      retired_ = r->retired_next;
      delete r;
    }
  }

  // Owner only. Throws std::bad_alloc (and pushes nothing) when the array
  // must grow and cannot.
  void push(pool_job* j) {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    const std::int64_t t = top_.load(std::memory_order_acquire);
    ring* a = array_.load(std::memory_order_relaxed);
    if (b - t > static_cast<std::int64_t>(a->mask)) a = grow(a, t, b);
    a->put(b, j);
    // A thief that sees the new bottom sees the job's contents; and being
    // sequentially consistent, the store comes before the submitter's look
    // at the sleep word (see thread_pool::notify_queued).
    bottom_.store(b + 1, std::memory_order_seq_cst);
  }

  // Owner only: makes room for `extra` more jobs; false when the array
  // could not grow.
  bool try_reserve(std::size_t extra) noexcept {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    const std::int64_t t = top_.load(std::memory_order_acquire);
    ring* a = array_.load(std::memory_order_relaxed);
    try {
      while (b - t + static_cast<std::int64_t>(extra) > static_cast<std::int64_t>(a->mask) + 1) {
        a = grow(a, t, b);
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // Owner only: the newest job, or null.
  pool_job* pop() noexcept {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    ring* const a = array_.load(std::memory_order_relaxed);
    // The claim on the bottom slot is visible before top is read (both
    // sequentially consistent, as a thief's reads): a thief that read the
    // old bottom meets this pop at the compare-and-swap.
    bottom_.store(b, std::memory_order_seq_cst);
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    if (t > b) {  // empty
      bottom_.store(b + 1, std::memory_order_relaxed);
      return nullptr;
    }
    pool_job* j = a->get(b);
    if (t == b) {  // the last one: race the thieves for it
      if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
        j = nullptr;
      }
      bottom_.store(b + 1, std::memory_order_relaxed);
    }
    return j;
  }

  enum class steal_result { taken, empty, lost_race };

  // Any thread: the oldest job into `out`.
  steal_result steal(pool_job*& out) noexcept {
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    if (t >= b) return steal_result::empty;
    ring* const a = array_.load(std::memory_order_acquire);
    pool_job* const j = a->get(t);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
      return steal_result::lost_race;
    }
    out = j;
    return steal_result::taken;
  }

  // About how many jobs are queued (exact when nothing runs concurrently).
  std::size_t size() const noexcept {
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    const std::int64_t t = top_.load(std::memory_order_seq_cst);
    return b > t ? static_cast<std::size_t>(b - t) : 0;
  }

 private:
  static constexpr unsigned initial_log_size = 8;

  struct ring {
    explicit ring(unsigned log_size)
        : mask((std::size_t(1) << log_size) - 1),
          slots(new std::atomic<pool_job*>[std::size_t(1) << log_size]) {}
    pool_job* get(std::int64_t i) const noexcept {
      return slots[static_cast<std::size_t>(i) & mask].load(std::memory_order_relaxed);
    }
    void put(std::int64_t i, pool_job* j) noexcept {
      slots[static_cast<std::size_t>(i) & mask].store(j, std::memory_order_relaxed);
    }
    const std::size_t mask;
    std::unique_ptr<std::atomic<pool_job*>[]> slots;
    ring* retired_next = nullptr;
  };

  ring* grow(ring* old, std::int64_t t, std::int64_t b) {
    unsigned log_size = 0;
    while ((std::size_t(1) << log_size) <= old->mask) ++log_size;
    std::unique_ptr<ring> bigger(new ring(log_size + 1));
    for (std::int64_t i = t; i < b; ++i) bigger->put(i, old->get(i));
    ring* const a = bigger.release();
    array_.store(a, std::memory_order_release);
    old->retired_next = retired_;
    retired_ = old;
    return a;
  }

  alignas(64) std::atomic<std::int64_t> top_{0};
  alignas(64) std::atomic<std::int64_t> bottom_{0};
  std::atomic<ring*> array_;
  ring* retired_ = nullptr;  // owner only
};

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_WORK_DEQUE_HPP
