// nivor::at_thread_exit: hooks that run or fire when the calling thread ends.
//
// Exit order on the ending thread: the thread's callable and its arguments
// are destroyed as its function is left; then exit functions (newest first)
// and thread-specific values (ascending key order), the two phases repeated
// until both are empty; then the thread's thread_local objects are destroyed
// (and what their destructors registered runs); then the notifications handed
// over with notify_all_at_thread_exit (notify_all, then unlock, in
// registration order), then the shared states handed over with
// make_ready_at_thread_exit; only then is the thread marked finished, so a
// join that returns implies all of these have happened. Interruption is
// disabled throughout. The same holds however the thread ends (a return,
// thread_interrupted, pthread_exit, a cancellation), and on threads the
// library did not start (there from the exit functions on).
//
// The main thread's exit functions, values and notifications are served when
// it returns from main or calls exit, after its thread_local objects and
// before any static object is destroyed. A process ended by exit on another
// thread, _exit, quick_exit, abort or a signal does not serve them.
//
// Concurrently: each function registers on the calling thread only; any
// number of threads may register at once.
//
// Blocks: registering does not block.
//
// Throws: registering throws bad_alloc, having registered nothing, when it
// cannot allocate.
//
// Interruption: nothing here is an interruption point (what runs at the
// thread's end runs with interruption disabled).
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

// Makes `state` (not null) ready with notify_deferred on the calling thread
// as it ends, after its exit functions, thread-specific values, thread_local
// objects and handed-over notifications; the thread keeps a reference to
// the state until then.
// Makes the thread's record if needed. bad_alloc: nothing is registered.
NIVOR_THREAD_DECL void make_ready_at_thread_exit(shared_ptr<shared_state_base> state);

template <class F>
struct thread_exit_function final : thread_exit_function_base {
  F f;
  explicit thread_exit_function(F f_) : f(std::move(f_)) {}
  void operator()() override { f(); }
};

}  // namespace detail

// Hands lk's mutex over to the calling thread's end: the mutex stays locked
// by this thread, and as the thread ends (after its exit functions,
// thread-specific values and thread_local objects) the thread itself
// calls cond.notify_all() and then unlocks it, pairs in registration order.
// So a join that returns, or a waiter woken by cond that then holds the
// mutex, sees everything the thread did up to that unlock; and such a
// waiter may destroy cond at once, since the notification is over before
// it can take the mutex. lk must own its mutex; the mutex must live until
// the thread has unlocked it. Works on any
// thread, making its record if needed. bad_alloc: lk still owned the mutex,
// so the mutex is unlocked as the exception leaves, and nothing is
// registered.
NIVOR_THREAD_DECL void notify_all_at_thread_exit(condition_variable& cond, unique_lock<mutex> lk);

namespace this_thread {

// Runs f on the calling thread when it ends (newest first). Throws
// bad_alloc, having taken nothing over, when it cannot register.
template <class F>
void at_thread_exit(F f) {
  std::unique_ptr<detail::thread_exit_function_base> fn(
      new detail::thread_exit_function<F>(std::move(f)));
  detail::add_thread_exit_function(fn.get());
  (void)fn.release();  // the thread's exit list owns it now
}

}  // namespace this_thread
}  // namespace nivor

#endif  // NIVOR_THREAD_AT_THREAD_EXIT_HPP
