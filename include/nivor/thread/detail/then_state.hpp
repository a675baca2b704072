// What future::then and shared_future::then attach to their state: a
// continuation that calls the function once the parent is ready, or, on a
// deferred parent, a deferred state (detail/async_state.hpp) whose function
// first runs the parent.
#ifndef NIVOR_THREAD_DETAIL_THEN_STATE_HPP
#define NIVOR_THREAD_DETAIL_THEN_STATE_HPP

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/detail/async_state.hpp"
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/pthread/mutex.hpp"

namespace nivor {
namespace detail {

// future::then: calls f with a future (or shared_future) of the ready
// parent and makes the child ready with f's result.
template <class Parent, class T, class R, class F>
class then_continuation final : public continuation_base {
 public:
  then_continuation(shared_ptr<shared_state<T>> parent, shared_ptr<shared_state<R>> child, F&& f)
      : parent_(std::move(parent)), child_(std::move(child)), f_(std::move(f)) {}

  void run() noexcept override {
    std::exception_ptr e;
    try {
      child_->result.emplace_from([this]() -> decltype(auto) {
        return std::invoke(std::move(f_), future_access::make<Parent>(std::move(parent_)));
      });
    } catch (...) {
      e = current_exception_keeping_interruption();
    }
    unique_lock<mutex> lk(child_->access_mutex);
    child_->finish_locked(std::move(e), lk);
  }

 private:
  shared_ptr<shared_state<T>> parent_;
  shared_ptr<shared_state<R>> child_;
  F f_;
};

// then() on a deferred parent: the child's deferred function waits for
// (so runs) the parent, then calls f.
// A chain of them is run from its far end (deferred_parent) and, unrun,
// released one link at a time (release_deferred_parent), so neither nests
// per link.
template <class Parent, class T, class F>
struct deferred_then {
  deferred_then(shared_ptr<shared_state<T>> p, F&& fn) : parent(std::move(p)), f(std::move(fn)) {}
  deferred_then(deferred_then&&) noexcept(std::is_nothrow_move_constructible<F>::value) = default;
  deferred_then& operator=(deferred_then&&) = delete;
  ~deferred_then() { detail::release_deferred_chain(std::move(parent)); }

  decltype(auto) operator()() {
    detail::wait_state(*parent.get());
    return std::invoke(std::move(f), future_access::make<Parent>(std::move(parent)));
  }

  shared_ptr<shared_state<T>> parent;
  F f;
};

template <class Parent, class T, class F>
shared_ptr<shared_state_base> deferred_parent_of(const deferred_then<Parent, T, F>& d) {
  return d.parent;
}
template <class Parent, class T, class F>
shared_ptr<shared_state_base> release_deferred_parent_of(deferred_then<Parent, T, F>& d) noexcept {
  return std::move(d.parent);
}

template <class Parent, class R, class T, class F>
future<R> attach_then(const shared_ptr<shared_state<T>>& parent, F&& f) {
  using Fn = std::decay_t<F>;
  bool deferred;
  {
    unique_lock<mutex> lk(parent->access_mutex);
    deferred = !parent->completed && parent->is_deferred();
  }
  if (deferred) {
    using body = deferred_then<Parent, T, Fn>;
    return future_access::make<future<R>>(
        nivor::make_shared<async_state<R, body>>(true, body(parent, Fn(std::forward<F>(f)))));
  }
  shared_ptr<shared_state<R>> child = nivor::make_shared<shared_state<R>>();
  Fn fn(std::forward<F>(f));
  parent->add_continuation(std::unique_ptr<continuation_base>(
      new then_continuation<Parent, T, R, Fn>(parent, child, std::move(fn))));
  return future_access::make<future<R>>(std::move(child));
}

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_THEN_STATE_HPP
