// Hooks that run or fire when the calling thread ends.
//
// Exit order on the ending thread: exit functions (newest first), then
// thread-specific values (ascending key order), the two phases repeated
// until both are empty; then notifications handed over with
// notify_all_at_thread_exit (unlock, then notify_all, in registration
// order), then shared states handed over with make_ready_at_thread_exit;
// only then is the thread marked finished, so a join that returns implies
// all of these have happened.
#ifndef NIVOR_THREAD_AT_THREAD_EXIT_HPP
#define NIVOR_THREAD_AT_THREAD_EXIT_HPP

#include <memory>
#include <type_traits>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/pthread/condition_variable_fwd.hpp"
#include "nivor/thread/pthread/mutex.hpp"
#include "nivor/thread/pthread/thread_data.hpp"

namespace nivor {
namespace detail {

// Takes over `function` once the call returns normally (a null pointer
// registers a node that does nothing). Makes the thread's record if needed.
NIVOR_THREAD_DECL void add_thread_exit_function(thread_exit_function_base* function);

// Makes `state` ready (notify_deferred) when the calling thread ends.
NIVOR_THREAD_DECL void make_ready_at_thread_exit(shared_ptr<shared_state_base> state);

template <class F>
struct thread_exit_function final : thread_exit_function_base {
  F f;
  explicit thread_exit_function(F f_) : f(std::move(f_)) {}
  void operator()() override { f(); }
};

}  // namespace detail

// Unlocks lk's mutex and notifies cond when the calling thread ends. lk
// must own its mutex; cond and the mutex must outlive the thread. The
// mutex stays locked by the calling thread until then.
NIVOR_THREAD_DECL void notify_all_at_thread_exit(condition_variable& cond, unique_lock<mutex> lk);

namespace this_thread {

// Runs f on the calling thread when it ends (newest first). Throws
// bad_alloc, having taken nothing over, when it cannot register.
template <class F>
void at_thread_exit(F f) {
  std::unique_ptr<detail::thread_exit_function_base> fn(
      new detail::thread_exit_function<F>(std::move(f)));
  detail::add_thread_exit_function(fn.get());
  fn.release();
}

}  // namespace this_thread
}  // namespace nivor

#endif  // NIVOR_THREAD_AT_THREAD_EXIT_HPP
