// nivor::future (umbrella): every future, promise, task and combinator, on one shared state.
//
// promise, future, shared_future, packaged_task, async, make_ready_future,
// future::then, when_all, when_any, wait_for_any and wait_for_all, all on one
// shared state. The shared state is detail/future_state.hpp. This header
// includes them all; each header opens with the contract of what it holds:
//   future_error.hpp        future_errc, future_category, future_error
//   future_types.hpp        future, shared_future, then, make_ready_future
//   promise.hpp             promise
//   packaged_task.hpp       packaged_task
//   async.hpp               async, launch
//   future_combinators.hpp  when_all, when_any
//   future_waits.hpp        wait_for_all, wait_for_any
//
// As for the standard library's futures unless said otherwise:
// - Two producers racing to satisfy one state: one wins, the other gets
//   promise_already_satisfied.
// - Visibility: everything the producer did before making the state ready
//   (set_value, the end of a task or async function) is visible to a thread
//   after its wait or get on that state returns, and to every continuation.
// - User exceptions travel as std::exception_ptr and get() rethrows them.
// - A task, deferred function or continuation that ends by thread_interrupted
//   stores it, and the request is made pending again on the thread that ran
//   it.
// - Continuations (then, when_all, when_any) run once, with no state lock
//   held, on the thread that makes the state ready, or at once on the
//   registering thread if the state is ready; chains of any length run, and
//   are destroyed, in bounded stack.
//
// Concurrently: a promise, packaged_task or future object belongs to one
// thread at a time; distinct objects sharing one state may be used from any
// threads at once (many shared_future copies, a promise and its future).
//
// Blocks: the waits (wait, wait_for, wait_until, get, wait_for_any,
// wait_for_all) on a state not yet ready; on a ready state they return at
// once, without a lock.
//
// Throws: misuse throws future_error (through throw_exception): no_state on a
// default-constructed or moved-from object (also where the standard leaves it
// undefined), future_already_retrieved, promise_already_satisfied; an
// abandoned state holds broken_promise.
//
// Interruption: every wait (wait, wait_for, wait_until, get, wait_for_any) on
// a state not yet ready is a condition wait, so an interruption point:
// thread_interrupted leaves the future and its state as they were.
#ifndef NIVOR_THREAD_FUTURE_HPP
#define NIVOR_THREAD_FUTURE_HPP

#include "nivor/thread/async.hpp"
#include "nivor/thread/future_combinators.hpp"
#include "nivor/thread/future_error.hpp"
#include "nivor/thread/future_types.hpp"
#include "nivor/thread/future_waits.hpp"
#include "nivor/thread/packaged_task.hpp"
#include "nivor/thread/promise.hpp"

#endif  // NIVOR_THREAD_FUTURE_HPP
