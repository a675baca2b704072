// Internal: a submitted task's shared state and what it reports to its pool.
//
// The shared state of a task given to thread_pool::submit, the queued
// callable that runs it (or breaks its promise when dropped unrun), and
// what such a state reports back to its pool.
#ifndef NIVOR_THREAD_DETAIL_POOL_STATE_HPP
#define NIVOR_THREAD_DETAIL_POOL_STATE_HPP

#include <exception>
#include <type_traits>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/pthread/mutex.hpp"
#include "nivor/thread/thread.hpp"

namespace nivor {
namespace detail {

// What a submitted task stores and returns: f itself, or, for a callable
// that takes a std::stop_token first, f with the running worker's token put
// before the arguments.
template <bool takes_token, class F, class... Args>
struct pool_task_call {
  using callable = std::decay_t<F>;
  using type = std::invoke_result_t<callable, std::decay_t<Args>...>;
  static F&& stored(F&& f) noexcept { return std::forward<F>(f); }
};
#if NIVOR_HAS_STOP_TOKEN
template <class F, class... Args>
struct pool_task_call<true, F, Args...> {
  using callable = stop_token_first_call<std::decay_t<F>>;
  using type = std::invoke_result_t<std::decay_t<F>, std::stop_token, std::decay_t<Args>...>;
  static callable stored(F&& f) { return callable{std::forward<F>(f)}; }
};
#endif
template <class F, class... Args>
using pool_task_result = pool_task_call<takes_stop_token_v<F, Args...>, F, Args...>;

// What a pool's task states tell the pool.
struct pool_runner {
  // Only stop() interrupts a worker: a thread_interrupted that ends a task
  // while the pool is stopping leaves the request pending on the worker
  // (so that a task it was helping from gets it too); one a task threw of
  // its own accord is not the worker's and goes no further than the task.
  virtual void task_ended_by_interruption() noexcept = 0;

 protected:
  ~pool_runner() = default;
};

// The shared state of a submitted task. A wait on it from one of the
// pool's workers runs queued work meanwhile (the worker's wait_helper).
template <class R, class Call>
class pool_state final : public shared_state<R> {
 public:
  pool_state(pool_runner* runner, Call&& call) : runner_(runner), call_(std::move(call)) {}

  // Runs the call once, on a worker (or inline on a submitting worker), and
  // makes the state ready with its result or exception. Exempt: the lock
  // goes on to finish_locked through a unique_lock.
  void run() noexcept NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    std::exception_ptr e;
    try {
      this->result.emplace_from(
          [this]() -> decltype(auto) { return detail::invoke_stored(call_); });
    } catch (const thread_interrupted&) {
      e = std::current_exception();
      runner_->task_ended_by_interruption();
    } catch (...) {
      e = std::current_exception();
    }
    unique_lock<mutex> lk(this->access_mutex);
    this->finish_locked(std::move(e), lk);
  }

 private:
  pool_runner* const runner_;
  Call call_;
};

// What the queue holds for submit(): runs the state, or breaks its promise
// when it is dropped unrun.
template <class State>
class submitted_task {
 public:
  explicit submitted_task(shared_ptr<State> st) noexcept : state_(std::move(st)) {}
  submitted_task(submitted_task&&) noexcept = default;
  submitted_task& operator=(submitted_task&&) noexcept = default;
  ~submitted_task() { detail::abandon_state(state_); }

  void operator()() {
    shared_ptr<State> st = std::move(state_);
    st->run();
  }

 private:
  shared_ptr<State> state_;
};

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_POOL_STATE_HPP
