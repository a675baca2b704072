// Internal: the thread pool's type-erased task.
//
// The thread pool's type-erased task: a move-only void() callable, kept
// inside the object when it is small and moves without throwing, on the
// heap otherwise. Not thread-safe: one owner at a time (a lane's slot, a
// queued job, the worker running it).
#ifndef NIVOR_THREAD_DETAIL_POOL_TASK_HPP
#define NIVOR_THREAD_DETAIL_POOL_TASK_HPP

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace nivor {
namespace detail {

// A move-only void() callable. Small callables that move without throwing
// live inside the object; others on the heap.
class pool_task {
 public:
  pool_task() noexcept = default;
  template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, pool_task>::value>>
  explicit pool_task(F&& f) {
    using Fn = std::decay_t<F>;
    if constexpr (fits_inline<Fn>()) {
      ::new (static_cast<void*>(buf_)) Fn(std::forward<F>(f));
      ops_ = &inline_ops<Fn>;
    } else {
      Fn* const p = new Fn(std::forward<F>(f));
      ::new (static_cast<void*>(buf_)) Fn*(p);
      ops_ = &heap_ops<Fn>;
    }
  }
  pool_task(pool_task&& o) noexcept : ops_(o.ops_) {
    if (ops_) ops_->move(o.buf_, buf_);
    o.ops_ = nullptr;
  }
  pool_task& operator=(pool_task&& o) noexcept {
    if (this != &o) {
      reset();
      ops_ = o.ops_;
      if (ops_) ops_->move(o.buf_, buf_);
      o.ops_ = nullptr;
    }
    return *this;
  }
  pool_task(const pool_task&) = delete;
  pool_task& operator=(const pool_task&) = delete;
  ~pool_task() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  void operator()() { ops_->run(buf_); }
  void reset() noexcept {
    if (ops_) ops_->destroy(buf_);
    ops_ = nullptr;
  }

 private:
  static constexpr std::size_t inline_size = 4 * sizeof(void*);
  struct ops_t {
    void (*run)(void*);
    void (*destroy)(void*) noexcept;
    void (*move)(void* from, void* to) noexcept;
  };
  template <class Fn>
  static constexpr bool fits_inline() {
    return sizeof(Fn) <= inline_size && alignof(Fn) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible<Fn>::value;
  }
  template <class Fn>
  static Fn& as(void* p) noexcept {
    return *std::launder(static_cast<Fn*>(p));
  }
  template <class Fn>
  static constexpr ops_t inline_ops = {[](void* p) { as<Fn>(p)(); },
                                       [](void* p) noexcept { as<Fn>(p).~Fn(); },
                                       [](void* from, void* to) noexcept {
                                         ::new (to) Fn(std::move(as<Fn>(from)));
                                         as<Fn>(from).~Fn();
                                       }};
  template <class Fn>
  static constexpr ops_t heap_ops = {
      [](void* p) { (*as<Fn*>(p))(); }, [](void* p) noexcept { delete as<Fn*>(p); },
      [](void* from, void* to) noexcept { ::new (to) Fn*(as<Fn*>(from)); }};

  alignas(std::max_align_t) unsigned char buf_[inline_size];
  const ops_t* ops_ = nullptr;
};

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_POOL_TASK_HPP
