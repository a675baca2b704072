// Internal: the states future::then attaches.
//
// What future::then and shared_future::then attach to their state: a
// continuation that calls the function once the parent is ready, or, on a
// deferred parent, a deferred state (detail/async_state.hpp) whose function
// first runs the parent. With an executor, the continuation hands the call
// to the executor instead, and async(ex, ...) hands it over at once.
#ifndef NIVOR_THREAD_DETAIL_THEN_STATE_HPP
#define NIVOR_THREAD_DETAIL_THEN_STATE_HPP

#include <exception>
#include <functional>
#include <memory>
#include <optional>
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

  // Exempt: the child's lock goes on to finish_locked through a unique_lock.
  void run(continuation_list& made_ready) noexcept NIVOR_NO_THREAD_SAFETY_ANALYSIS override {
    std::exception_ptr e;
    {
      future_work_scope work;
      try {
        child_->result.emplace_from([this]() -> decltype(auto) {
          return std::invoke(std::move(f_), future_access::make<Parent>(std::move(parent_)));
        });
      } catch (...) {
        e = work.ending_exception();
      }
    }
    unique_lock<mutex> lk(child_->access_mutex);
    child_->finish_locked(std::move(e), lk, made_ready);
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

// ------------------------------------------------------------ executors

// Whether Ex is an executor: ex.post(task) accepts a move-only void()
// callable (see future_types.hpp for the whole contract).
struct executor_probe_task {
  executor_probe_task() = default;
  executor_probe_task(executor_probe_task&&) = default;
  executor_probe_task(const executor_probe_task&) = delete;
  void operator()() {}
};
template <class Ex, class = void>
struct is_executor : std::false_type {};
template <class Ex>
struct is_executor<
    Ex, std::void_t<decltype(std::declval<Ex&>().post(std::declval<executor_probe_task>()))>>
    : std::true_type {};
template <class Ex>
constexpr bool is_executor_v = is_executor<std::remove_cv_t<std::remove_reference_t<Ex>>>::value;

// Where a task handed to an executor hands the continuations of the state
// it makes ready, while the executor runs it inline, inside the post() that
// a continuation made on this thread (an inline executor, a pool running a
// task itself): to that continuation's runner, so a chain on such an
// executor does not nest one post in the next. Null otherwise. The
// per-thread part is one pointer, trivially destroyed.
class inline_post_scope {
 public:
  explicit inline_post_scope(continuation_list& made_ready) noexcept : outer_(current()) {
    current() = &made_ready;
  }
  ~inline_post_scope() { current() = outer_; }
  inline_post_scope(const inline_post_scope&) = delete;
  inline_post_scope& operator=(const inline_post_scope&) = delete;

  // The list of the post() the calling task runs inside, or null; later
  // posts (by the task's own function) get none of it.
  static continuation_list* take() noexcept {
    continuation_list* const l = current();
    current() = nullptr;
    return l;
  }

 private:
  static continuation_list*& current() noexcept {
    static thread_local continuation_list* list = nullptr;
    return list;
  }
  continuation_list* const outer_;
};

// The state of a future made by a function handed to an executor
// (then(ex, f), async(ex, f, args...)): the call and what it needs until it
// runs. Call is a nullary callable returning R; it is destroyed right after
// it ran.
template <class R, class Call>
class executor_state final : public shared_state<R> {
 public:
  explicit executor_state(Call&& call) : call_(std::move(call)) {}

  // Runs the call once, on the executor's thread, and makes the state
  // ready with its result or exception. Exempt: the lock goes on to
  // finish_locked through a unique_lock.
  void run() noexcept NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    continuation_list* const made_ready = inline_post_scope::take();
    std::exception_ptr e;
    {
      future_work_scope work;
      try {
        this->result.emplace_from([this]() -> decltype(auto) { return (*call_)(); });
      } catch (...) {
        e = work.ending_exception();
      }
      call_.reset();
    }
    unique_lock<mutex> lk(this->access_mutex);
    if (made_ready) {
      this->finish_locked(std::move(e), lk, *made_ready);
    } else {
      this->finish_locked(std::move(e), lk);
    }
  }

 private:
  std::optional<Call> call_;
};

// What an executor is given: runs the state, or, destroyed unrun (the
// executor refused it, dropped it, or was stopped), makes it ready with
// broken_promise.
template <class State>
class executor_task {
 public:
  explicit executor_task(shared_ptr<State> st) noexcept : state_(std::move(st)) {}
  executor_task(executor_task&&) noexcept = default;
  executor_task& operator=(executor_task&&) = delete;
  executor_task(const executor_task&) = delete;
  // Destroyed unrun inside the post() of a continuation (a refusal), the
  // broken state's continuations go to that continuation's runner, as a
  // result's would: a chain of refusals does not nest.
  ~executor_task() {
    if (state_.get() == nullptr || state_.use_count() == 1) return;
    continuation_list* const made_ready = inline_post_scope::take();
    unique_lock<mutex> lk(state_->access_mutex);
    if (state_->satisfied) return;
    std::exception_ptr broken = make_future_error_ptr(future_errc::broken_promise);
    if (made_ready) {
      state_->finish_locked(std::move(broken), lk, *made_ready);
    } else {
      state_->finish_locked(std::move(broken), lk);
    }
  }

  void operator()() {
    const shared_ptr<State> st = std::move(state_);
    if (st) st->run();
  }

 private:
  shared_ptr<State> state_;
};

// Hands the state's call to ex. When post throws, the task it was given
// (or still here) is destroyed unrun: broken_promise.
template <class Executor, class State>
void post_task(Executor& ex, shared_ptr<State> st) noexcept {
  try {
    ex.post(executor_task<State>(std::move(st)));
  } catch (...) {
  }
}

// then(ex, f) on a parent not yet ready: once it is, the call goes to ex.
template <class Executor, class State>
class executor_continuation final : public continuation_base {
 public:
  executor_continuation(Executor& ex, shared_ptr<State> st) noexcept
      : ex_(&ex), state_(std::move(st)) {}
  void run(continuation_list& made_ready) noexcept override {
    inline_post_scope inline_run(made_ready);
    detail::post_task(*ex_, std::move(state_));
  }

 private:
  Executor* const ex_;
  shared_ptr<State> state_;
};

// then(ex, f): the call waits for the parent (running it, when deferred,
// on the executor's thread) and calls f with a future of it.
template <class Parent, class T, class F>
struct executor_then_call {
  shared_ptr<shared_state<T>> parent;
  F f;
  decltype(auto) operator()() {
    detail::wait_state(*parent.get());
    return std::invoke(std::move(f), future_access::make<Parent>(std::move(parent)));
  }
};

template <class Parent, class R, class Executor, class T, class F>
future<R> attach_then_on(Executor& ex, const shared_ptr<shared_state<T>>& parent, F&& f) {
  using call = executor_then_call<Parent, T, std::decay_t<F>>;
  using state = executor_state<R, call>;
  shared_ptr<state> child = nivor::make_shared<state>(call{parent, std::forward<F>(f)});
  future<R> result = future_access::make<future<R>>(child);
  bool deferred;
  {
    unique_lock<mutex> lk(parent->access_mutex);
    deferred = !parent->completed && parent->is_deferred();
  }
  if (deferred) {
    // Nothing would make it ready: the executor runs it.
    detail::post_task(ex, std::move(child));
  } else {
    parent->add_continuation(std::unique_ptr<continuation_base>(
        new executor_continuation<Executor, state>(ex, std::move(child))));
  }
  return result;
}

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_THEN_STATE_HPP
