// nivor::promise: the producer end of a state.
//
// It sets the state once, with a value or an exception.
//
// - Making the state ready runs the continuations waiting for it (then,
//   when_all, when_any) on the calling thread, with no state lock held.
// - set_value_at_thread_exit and set_exception_at_thread_exit store the
//   result now; the state becomes ready when the calling thread ends (any
//   thread, also one the library did not start).
// - Destroying a promise whose state is not satisfied makes that state ready
//   with broken_promise.
// - promise(allocator_arg, a) allocates the state through `a`, rebound
//   (std::uses_allocator holds).
//
// Concurrently: a promise belongs to one thread at a time; it and the future
// of its state may be used from different threads at once. Two producers
// racing to satisfy one state: one wins, the other gets
// promise_already_satisfied.
//
// Blocks: nothing here waits for another thread's progress beyond the state's
// lock.
//
// Throws: future_error: no_state on a moved-from promise,
// future_already_retrieved on a second get_future, promise_already_satisfied
// on a second set. set_value also throws what building the value throws (the
// state stays unsatisfied); the *_at_thread_exit forms throw what registering
// the hand-over throws, and then store nothing.
//
// Interruption: nothing here is an interruption point.
#ifndef NIVOR_THREAD_PROMISE_HPP
#define NIVOR_THREAD_PROMISE_HPP

#include <exception>
#include <memory>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/future_error.hpp"
#include "nivor/thread/future_types.hpp"

namespace nivor {

namespace detail {

// What promise<T>, promise<T&> and promise<void> share.
template <class T>
class promise_base {
 public:
  promise_base() : state_(nivor::make_shared<shared_state<T>>()), retrieved_(false) {}
  template <class Alloc>
  promise_base(std::allocator_arg_t, const Alloc& a)
      : state_(detail::make_state<shared_state<T>>(a)), retrieved_(false) {}
  promise_base(promise_base&& o) noexcept : state_(std::move(o.state_)), retrieved_(o.retrieved_) {
    o.retrieved_ = false;
  }
  promise_base(const promise_base&) = delete;
  promise_base& operator=(const promise_base&) = delete;
  // An unsatisfied state becomes ready with broken_promise.
  ~promise_base() { detail::abandon_state(state_); }

  future<T> get_future() {
    checked();
    if (retrieved_) throw_future_error(future_errc::future_already_retrieved);
    retrieved_ = true;
    return future_access::make<future<T>>(state_);
  }

  void set_exception(std::exception_ptr e) { checked().set_exception(std::move(e)); }
  // The state becomes ready when the calling thread ends (any thread, also
  // one the library did not start).
  void set_exception_at_thread_exit(std::exception_ptr e) {
    checked().set_exception_at_thread_exit(std::move(e));
  }

 protected:
  void move_assign(promise_base&& o) noexcept {
    promise_base tmp(std::move(o));
    swap_base(tmp);
  }
  void swap_base(promise_base& o) noexcept {
    state_.swap(o.state_);
    std::swap(retrieved_, o.retrieved_);
  }
  shared_state<T>& checked() const {
    if (state_.get() == nullptr) throw_future_error(future_errc::no_state);
    return *state_.get();
  }

  shared_ptr<shared_state<T>> state_;
  bool retrieved_;
};

}  // namespace detail

// The producer end of a state: set it once, with a value or an exception.
template <class T>
class promise : public detail::promise_base<T> {
 public:
  promise() = default;
  // The state is allocated through `a` (rebound).
  template <class Alloc>
  promise(std::allocator_arg_t, const Alloc& a) : detail::promise_base<T>(std::allocator_arg, a) {}
  promise(promise&&) noexcept = default;
  promise& operator=(promise&& o) noexcept {
    this->move_assign(std::move(o));
    return *this;
  }
  void swap(promise& o) noexcept { this->swap_base(o); }

  void set_value(const T& v) { this->checked().set_value(v); }
  void set_value(T&& v) { this->checked().set_value(std::move(v)); }
  void set_value_at_thread_exit(const T& v) { this->checked().set_value_at_thread_exit(v); }
  void set_value_at_thread_exit(T&& v) { this->checked().set_value_at_thread_exit(std::move(v)); }
};

template <class T>
class promise<T&> : public detail::promise_base<T&> {
 public:
  promise() = default;
  // The state is allocated through `a` (rebound).
  template <class Alloc>
  promise(std::allocator_arg_t, const Alloc& a) : detail::promise_base<T&>(std::allocator_arg, a) {}
  promise(promise&&) noexcept = default;
  promise& operator=(promise&& o) noexcept {
    this->move_assign(std::move(o));
    return *this;
  }
  void swap(promise& o) noexcept { this->swap_base(o); }

  void set_value(T& v) { this->checked().set_value(v); }
  void set_value_at_thread_exit(T& v) { this->checked().set_value_at_thread_exit(v); }
};

template <>
class promise<void> : public detail::promise_base<void> {
 public:
  promise() = default;
  // The state is allocated through `a` (rebound).
  template <class Alloc>
  promise(std::allocator_arg_t, const Alloc& a)
      : detail::promise_base<void>(std::allocator_arg, a) {}
  promise(promise&&) noexcept = default;
  promise& operator=(promise&& o) noexcept {
    this->move_assign(std::move(o));
    return *this;
  }
  void swap(promise& o) noexcept { this->swap_base(o); }

  void set_value() { this->checked().set_value(); }
  void set_value_at_thread_exit() { this->checked().set_value_at_thread_exit(); }
};

template <class T>
inline void swap(promise<T>& a, promise<T>& b) noexcept {
  a.swap(b);
}

}  // namespace nivor

namespace std {
template <class R, class Alloc>
struct uses_allocator<nivor::promise<R>, Alloc> : true_type {};
}  // namespace std

#endif  // NIVOR_THREAD_PROMISE_HPP
