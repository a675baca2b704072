// nivor::async: runs a function on a thread of its own or deferred, and returns its future.
//
// async runs a function, on a thread of its own or deferred, and returns the
// future of its result; launch is the policy that chooses.
//
// - launch::async runs the function on a nivor::thread owned by the state;
//   the last future or shared_future of it waits for that thread to end (not
//   interruptibly), while waits return once the state is ready.
//   launch::deferred runs the function in the first thread that waits.
//   launch::any, and the form without a policy, start a thread and defer the
//   function when no thread can be made; a policy with neither bit is treated
//   as deferred.
// - async(ex, f, args...) runs the function on the executor `ex` (see
//   future_types.hpp): it posts a task and returns its future; a task the
//   executor drops unrun leaves broken_promise. A thread_pool also has
//   submit(), which is the same but for the pool's helping wait (a worker
//   waiting on one of its pool's futures runs queued tasks meanwhile).
// - What the function throws goes to the future. A function that ends by
//   thread_interrupted stores it; run deferred, on a waiting thread, it also
//   makes the request pending again on that thread when it consumed one there
//   (not when it read the interruption from another future).
//
// Concurrently: async may be called from any threads at once.
//
// Blocks: async does not wait for the function.
//
// Throws: thread_resource_error for launch::async alone when no thread can be
// made, and what copying the function and its arguments (or allocating the
// state) throws. async(ex, ...) throws what ex.post throws (a stopped
// thread_pool's thread_resource_error ECANCELED), having run nothing.
//
// Interruption: async is not an interruption point.
#ifndef NIVOR_THREAD_ASYNC_HPP
#define NIVOR_THREAD_ASYNC_HPP

#include <tuple>
#include <type_traits>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/detail/async_state.hpp"
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/detail/then_state.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/future_types.hpp"

namespace nivor {

// A bitmask: `any` lets async choose (it starts a thread, and runs the
// function deferred when no thread can be made). A policy with neither bit
// is treated as deferred.
enum class launch : unsigned { async = 1, deferred = 2, any = async | deferred };

constexpr launch operator|(launch a, launch b) noexcept {
  return static_cast<launch>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr launch operator&(launch a, launch b) noexcept {
  return static_cast<launch>(static_cast<unsigned>(a) & static_cast<unsigned>(b));
}
constexpr launch operator^(launch a, launch b) noexcept {
  return static_cast<launch>(static_cast<unsigned>(a) ^ static_cast<unsigned>(b));
}
constexpr launch operator~(launch a) noexcept {
  return static_cast<launch>(~static_cast<unsigned>(a) & static_cast<unsigned>(launch::any));
}
inline launch& operator|=(launch& a, launch b) noexcept {
  return a = a | b;
}
inline launch& operator&=(launch& a, launch b) noexcept {
  return a = a & b;
}
inline launch& operator^=(launch& a, launch b) noexcept {
  return a = a ^ b;
}

template <class F, class... Args>
using async_result_t = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;

// Runs std::invoke(decay_copy(f), decay_copy(args)...) per `policy` and
// returns the future of its result. launch::async alone: throws
// thread_resource_error when no thread can be made.
template <class F, class... Args>
future<async_result_t<F, Args...>> async(launch policy, F&& f, Args&&... args) {
  using R = async_result_t<F, Args...>;
  using state = detail::async_state<R, std::decay_t<F>, std::decay_t<Args>...>;
  const bool threaded = (policy & launch::async) == launch::async;
  shared_ptr<state> st =
      nivor::make_shared<state>(!threaded, std::forward<F>(f), std::forward<Args>(args)...);
  if (threaded) {
    try {
      st->start();
    } catch (const thread_resource_error&) {
      if ((policy & launch::deferred) != launch::deferred) throw;
      st->make_deferred();
    }
  }
  return detail::future_access::make<future<R>>(std::move(st));
}

// Policy launch::any.
template <class F, class... Args,
          class = std::enable_if_t<!std::is_same<std::decay_t<F>, launch>::value &&
                                   !detail::is_executor_v<F>>>
future<async_result_t<F, Args...>> async(F&& f, Args&&... args) {
  return nivor::async(launch::any, std::forward<F>(f), std::forward<Args>(args)...);
}

namespace detail {
// The call async(ex, f, args...) hands to the executor.
template <class F, class... Args>
struct executor_async_call {
  std::tuple<F, Args...> fn;
  decltype(auto) operator()() { return detail::invoke_stored(fn); }
};
}  // namespace detail

// Runs std::invoke(decay_copy(f), decay_copy(args)...) on the executor `ex`
// (future_types.hpp) and returns the future of its result.
template <class Executor, class F, class... Args,
          class = std::enable_if_t<detail::is_executor_v<Executor>>>
future<async_result_t<F, Args...>> async(Executor& ex, F&& f, Args&&... args) {
  using R = async_result_t<F, Args...>;
  using call = detail::executor_async_call<std::decay_t<F>, std::decay_t<Args>...>;
  using state = detail::executor_state<R, call>;
  shared_ptr<state> st =
      nivor::make_shared<state>(call{std::tuple<std::decay_t<F>, std::decay_t<Args>...>(
          std::forward<F>(f), std::forward<Args>(args)...)});
  future<R> result = detail::future_access::make<future<R>>(st);
  ex.post(detail::executor_task<state>(std::move(st)));
  return result;
}

}  // namespace nivor

#endif  // NIVOR_THREAD_ASYNC_HPP
