// Internal: the thread pool's injection lane.
//
// The thread pool's injection lane: where a task submitted from outside
// the pool waits, by value, until a worker takes it. A ring under the
// lane's mutex, FIFO; it grows when full and never shrinks. `size` is
// written under the mutex and read without it (a worker's first look, the
// pool's pending count).
#ifndef NIVOR_THREAD_DETAIL_INJECTION_LANE_HPP
#define NIVOR_THREAD_DETAIL_INJECTION_LANE_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/thread/detail/pool_task.hpp"
#include "nivor/thread/detail/work_deque.hpp"
#include "nivor/thread/pthread/mutex.hpp"

namespace nivor {
namespace detail {

struct alignas(64) injection_lane {
  mutex m;
  std::unique_ptr<pool_task[]> tasks NIVOR_GUARDED_BY(m);
  std::unique_ptr<std::uint32_t[]> generations NIVOR_GUARDED_BY(m);
  std::size_t capacity NIVOR_GUARDED_BY(m) = 0;
  std::size_t head NIVOR_GUARDED_BY(m) = 0;
  std::atomic<std::size_t> size{0};

  // Throws std::bad_alloc (and changes nothing) when it must grow and
  // cannot.
  void push_back(pool_task&& t, std::uint32_t generation) NIVOR_REQUIRES(m) {
    const std::size_t n = size.load(std::memory_order_relaxed);
    if (n == capacity) grow(n);
    const std::size_t at = (head + n) % capacity;
    tasks[at] = std::move(t);
    generations[at] = generation;
    size.store(n + 1, std::memory_order_seq_cst);
  }
  // With size != 0.
  void pop_front(pool_job& into) noexcept NIVOR_REQUIRES(m) {
    into.fn = std::move(tasks[head]);
    into.generation = generations[head];
    head = (head + 1) % capacity;
    size.store(size.load(std::memory_order_relaxed) - 1, std::memory_order_seq_cst);
  }
  // Moves the oldest tasks, `most` at most, into the jobs into[0], into[1],
  // ... in order, and returns how many it moved. size is stored once, for
  // the whole batch: until then a reader without the lock sees it too
  // large, never too small, which costs that reader a look at most (the
  // lock is held meanwhile, so no task can be pushed behind the count).
  std::size_t pop_front(pool_job* const* into, std::size_t most) noexcept NIVOR_REQUIRES(m) {
    const std::size_t n = size.load(std::memory_order_relaxed);
    const std::size_t k = most < n ? most : n;
    std::size_t h = head;
    for (std::size_t i = 0; i < k; ++i) {
      into[i]->fn = std::move(tasks[h]);
      into[i]->generation = generations[h];
      h = h + 1 == capacity ? 0 : h + 1;
    }
    head = h;
    if (k != 0) size.store(n - k, std::memory_order_seq_cst);
    return k;
  }

 private:
  void grow(std::size_t n) NIVOR_REQUIRES(m) {
    const std::size_t bigger = capacity == 0 ? 64 : 2 * capacity;
    std::unique_ptr<pool_task[]> t(new pool_task[bigger]);
    std::unique_ptr<std::uint32_t[]> g(new std::uint32_t[bigger]);
    for (std::size_t k = 0; k < n; ++k) {
      t[k] = std::move(tasks[(head + k) % capacity]);
      g[k] = generations[(head + k) % capacity];
    }
    tasks = std::move(t);
    generations = std::move(g);
    capacity = bigger;
    head = 0;
  }
};

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_INJECTION_LANE_HPP
