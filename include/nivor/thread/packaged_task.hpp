// nivor::packaged_task: a callable whose result (or exception) goes to a state.
//
// - operator() runs the callable on the calling thread and makes the state
//   ready before it returns; the continuations waiting for it (then,
//   when_all, when_any) run on that thread, with no state lock held.
//   make_ready_at_thread_exit runs the callable now; the state becomes ready
//   when the calling thread ends.
// - What the callable throws goes to the state, not to the caller. A callable
//   that ends by thread_interrupted stores it; when that ended a request
//   consumed on the calling thread (not one read from another future), the
//   request is made pending again there.
// - reset() gives the task a new state.
// - Destroying a task (or resetting it) whose callable never ran makes its
//   state ready with broken_promise.
// - packaged_task(allocator_arg, a, f) allocates the state, and each one
//   reset() makes, through `a` (std::uses_allocator holds).
//
// Concurrently: a task belongs to one thread at a time; it and the future of
// its state may be used from different threads at once.
//
// Blocks: operator() and make_ready_at_thread_exit run the callable on the
// calling thread; nothing else waits.
//
// Throws: future_error: no_state on a task without a state,
// future_already_retrieved on a second get_future, promise_already_satisfied
// on a second call; make_ready_at_thread_exit also throws what registering
// the hand-over throws, and then runs nothing. reset() throws what making the
// new state throws.
//
// Interruption: neither operator() nor make_ready_at_thread_exit is an
// interruption point itself; the callable may reach some.
#ifndef NIVOR_THREAD_PACKAGED_TASK_HPP
#define NIVOR_THREAD_PACKAGED_TASK_HPP

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/at_thread_exit.hpp"
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/future_error.hpp"
#include "nivor/thread/future_types.hpp"
#include "nivor/thread/lock_guard.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/pthread/mutex.hpp"

namespace nivor {

template <class Signature>
class packaged_task;

namespace detail {

// The state of a packaged_task: the callable outlives each run (reset()
// moves it to a fresh state).
template <class R, class... Args>
class task_state_base : public shared_state<R> {
 public:
  // Runs the callable; stores its result or exception without making the
  // state ready. The caller has claimed the state (satisfied).
  virtual void invoke(Args... args) noexcept = 0;
  // A fresh state taking over the callable.
  virtual shared_ptr<task_state_base> take_over() = 0;
};

template <class F, class Alloc, class R, class... Args>
class task_state final : public task_state_base<R, Args...> {
 public:
  template <class F2>
  task_state(F2&& f, const Alloc& a) : f_(std::forward<F2>(f)), alloc_(a) {}

  void invoke(Args... args) noexcept override {
    future_work_scope work;
    try {
      this->result.emplace_from(
          [&]() -> decltype(auto) { return std::invoke(f_, std::forward<Args>(args)...); });
    } catch (...) {
      this->exception = work.ending_exception();
    }
  }
  shared_ptr<task_state_base<R, Args...>> take_over() override {
    return detail::make_state<task_state>(alloc_, std::move(f_), alloc_);
  }

 private:
  F f_;
  Alloc alloc_;
};

}  // namespace detail

// A callable whose result (or exception) goes to a state: call it once,
// then reset() to call it again with a new state.
template <class R, class... Args>
class packaged_task<R(Args...)> {
 public:
  packaged_task() noexcept : retrieved_(false) {}
  template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, packaged_task>::value>>
  explicit packaged_task(F&& f)
      : state_(detail::make_state<
               detail::task_state<std::decay_t<F>, detail::default_allocation, R, Args...>>(
            detail::default_allocation(), std::forward<F>(f), detail::default_allocation())),
        retrieved_(false) {}
  // The state, and each one reset() makes, is allocated through `a`.
  template <class F, class Alloc,
            class = std::enable_if_t<!std::is_same<std::decay_t<F>, packaged_task>::value>>
  packaged_task(std::allocator_arg_t, const Alloc& a, F&& f)
      : state_(detail::make_state<detail::task_state<std::decay_t<F>, Alloc, R, Args...>>(
            a, std::forward<F>(f), a)),
        retrieved_(false) {}
  packaged_task(packaged_task&& o) noexcept
      : state_(std::move(o.state_)), retrieved_(o.retrieved_) {
    o.retrieved_ = false;
  }
  packaged_task& operator=(packaged_task&& o) noexcept {
    packaged_task(std::move(o)).swap(*this);
    return *this;
  }
  packaged_task(const packaged_task&) = delete;
  packaged_task& operator=(const packaged_task&) = delete;
  // A state whose task never ran becomes ready with broken_promise.
  ~packaged_task() { detail::abandon_state(state_); }

  bool valid() const noexcept { return static_cast<bool>(state_); }
  void swap(packaged_task& o) noexcept {
    state_.swap(o.state_);
    std::swap(retrieved_, o.retrieved_);
  }

  future<R> get_future() {
    checked();
    if (retrieved_) detail::throw_future_error(future_errc::future_already_retrieved);
    retrieved_ = true;
    return detail::future_access::make<future<R>>(state_);
  }

  // Runs the callable and makes the state ready with its result or
  // exception. A second call throws promise_already_satisfied.
  // The call completes into the state it started with, even if the
  // callable resets this task meanwhile. Exempt from the lock analysis: the
  // lock goes on to make_ready_and_unlock through a unique_lock.
  void operator()(Args... args) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    const shared_ptr<detail::task_state_base<R, Args...>> st = claim();
    st->invoke(std::forward<Args>(args)...);
    unique_lock<mutex> lk(st->access_mutex);
    st->make_ready_and_unlock(lk);
  }

  // Runs the callable now; the state becomes ready when the calling thread
  // ends. If the hand-over cannot be registered, nothing runs.
  void make_ready_at_thread_exit(Args... args) {
    const shared_ptr<detail::task_state_base<R, Args...>> st = claim();
    try {
      detail::make_ready_at_thread_exit(st);
    } catch (...) {
      lock_guard<mutex> lk(st->access_mutex);
      st->satisfied = false;
      throw;
    }
    st->invoke(std::forward<Args>(args)...);
  }

  // A new state for the same callable; the old one, if its task never ran,
  // becomes ready with broken_promise.
  void reset() {
    checked();
    shared_ptr<detail::task_state_base<R, Args...>> fresh = state_->take_over();
    state_.swap(fresh);
    retrieved_ = false;
    detail::abandon_state(fresh);
  }

 private:
  detail::task_state_base<R, Args...>& checked() const {
    if (state_.get() == nullptr) detail::throw_future_error(future_errc::no_state);
    return *state_.get();
  }
  shared_ptr<detail::task_state_base<R, Args...>> claim() {
    detail::task_state_base<R, Args...>& st = checked();
    lock_guard<mutex> lk(st.access_mutex);
    st.check_unsatisfied();
    st.satisfied = true;
    return state_;
  }

  shared_ptr<detail::task_state_base<R, Args...>> state_;
  bool retrieved_;
};

template <class Signature>
inline void swap(packaged_task<Signature>& a, packaged_task<Signature>& b) noexcept {
  a.swap(b);
}

}  // namespace nivor

namespace std {
template <class Signature, class Alloc>
struct uses_allocator<nivor::packaged_task<Signature>, Alloc> : true_type {};
}  // namespace std

#endif  // NIVOR_THREAD_PACKAGED_TASK_HPP
