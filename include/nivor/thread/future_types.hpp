// nivor::future: future and shared_future, the consumer ends of a state.
//
// Also the futures that are ready from the start (make_ready_future,
// make_exceptional_future).
//
// - Visibility: everything the producer did before making the state ready
//   (set_value, the end of a task or async function) is visible to a thread
//   after its wait or get on that state returns, and to every continuation.
// - get and wait on a deferred state run its function on this thread;
//   wait_for and wait_until report future_status::deferred for it instead.
//   wait_for measures on steady_clock.
// - With C++20's std::stop_token: wait(token), wait_for(token, d) and
//   wait_until(token, t) also end, at once, when a stop is requested on the
//   token (from any thread, any std::stop_source). wait(token) returns true
//   when the state is ready, false when the stop came first; the timed forms
//   report a stop as timeout. A stop is reported through the result and
//   leaves an interruption request pending; without a stop they are
//   interruption points as the waits without a token. A token that can
//   never stop costs nothing over the plain wait; one that can makes a wait
//   that blocks list a condition of its own with the state, so it may also
//   throw std::bad_alloc or thread_resource_error, leaving the future as it
//   was.
// - get() rethrows the exception stored in the state.
// - Dropping the last future of an async state started on a thread waits for
//   that thread (async.hpp).
// - then(f) runs f once, with no state lock held, on the thread that makes
//   the state ready (possibly the thread ending with a result handed over for
//   its exit, or the one destroying its record), or at once on the
//   registering thread if the state is ready. then() on a deferred future
//   gives a deferred future: waiting on it runs both functions. A then()
//   whose function returns a future gives a future of that future (no
//   implicit unwrapping). Chains of any length run, and are destroyed, in
//   bounded stack (continuation_runner). A continuation that ends by
//   thread_interrupted stores it; when that ended a request consumed on the
//   thread that ran it (not one read from another future), the request is
//   made pending again there.
// - then(ex, f) does the same on an executor: once the future is ready (at
//   once if it is; on a deferred future, at once, so that the executor's
//   thread runs the deferred function first), a task that calls f is handed
//   to ex, and f runs on whatever thread ex runs it on. A chain of such links
//   nests no deeper on any thread than one link.
//
// Executors. An executor is an object `ex` for which `ex.post(task)` accepts
// a move-only callable `task` of signature void() (taken by forwarding
// reference or by value) and either arranges for it to be called once, on
// some thread, later or before post returns, or throws. nivor::thread_pool is
// one. The executor is held by reference and must outlive the hand-over:
// then(ex, f) uses it when the future becomes ready, async(ex, f) at once. A
// task that the executor never calls (post threw; the executor dropped it, as
// a stopped thread_pool drops its queue) is destroyed unrun, and its future
// reports broken_promise. What f throws reaches the future, as for then(f).
// The task's own call does not throw (it could only fail to lock the state, a
// consistency failure).
//
// Concurrently: a future or shared_future object belongs to one thread at a
// time; distinct objects sharing one state may be used from any threads at
// once (many shared_future copies, a future and its promise).
//
// Blocks: get, wait, wait_for and wait_until block until the state is ready.
// On a ready state they return at once, without a lock.
//
// Throws: future_error(no_state) on an object without a state
// (default-constructed, moved from, after future::get or future::then). get()
// rethrows the exception stored in the state.
//
// Interruption: every wait on a state not yet ready is a condition wait, so
// an interruption point: thread_interrupted leaves the future and its state
// as they were.
#ifndef NIVOR_THREAD_FUTURE_TYPES_HPP
#define NIVOR_THREAD_FUTURE_TYPES_HPP

#include <chrono>
#include <exception>
#include <functional>
#include <list>
#include <type_traits>
#include <utility>
#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/detail/coroutine_fwd.hpp"
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/detail/then_state.hpp"
#include "nivor/thread/future_error.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/pthread/condition_variable.hpp"
#include "nivor/thread/pthread/mutex.hpp"

namespace nivor {

enum class future_status { ready, timeout, deferred };

namespace detail {

template <class Clock, class Duration>
future_status wait_state_until(shared_state_base& s,
                               const std::chrono::time_point<Clock, Duration>& t) {
  if (s.is_ready_now()) return future_status::ready;
  unique_lock<mutex> lk(s.access_mutex);
  if (!s.completed && s.is_deferred()) return future_status::deferred;
  while (!s.completed) {
    if (s.ready_cond.wait_until(lk, t) == cv_status::timeout) break;
  }
  return s.completed ? future_status::ready : future_status::timeout;
}

// A ready state answers without reading the clock.
template <class Rep, class Period>
future_status wait_state_for(shared_state_base& s, const std::chrono::duration<Rep, Period>& d) {
  if (s.is_ready_now()) return future_status::ready;
  return wait_state_until(s, steady_deadline_after(d));
}

#if defined(__cpp_lib_jthread)
// Lists cv in s.any_waiters for its scope; made and destroyed with
// s.access_mutex held, so the state never notifies cv after it is gone.
class listed_any_waiter {
 public:
  listed_any_waiter(shared_state_base& s, condition_variable_any& cv)
      : s_(s), entry_(s.any_waiters.insert(s.any_waiters.end(), &cv)) {}
  listed_any_waiter(const listed_any_waiter&) = delete;
  listed_any_waiter& operator=(const listed_any_waiter&) = delete;
  ~listed_any_waiter() { s_.any_waiters.erase(entry_); }

 private:
  shared_state_base& s_;
  std::list<condition_variable_any*>::iterator entry_;
};

// The waits that a stop request on `token` also ends. The waiter's own
// condition_variable_any, listed in the state's any_waiters, is woken both
// by the state becoming ready (under access_mutex) and by the stop; the
// state's other waiters see neither the listing nor the stop. A token that
// can never stop waits as the form without one.

// True: ready; false: the stop came first. A deferred state runs its
// function on this thread unless the stop was already requested.
inline bool wait_state_or_stop(shared_state_base& s, const std::stop_token& token) {
  if (s.is_ready_now()) return true;
  if (!token.stop_possible()) {
    wait_state(s);
    return true;
  }
  unique_lock<mutex> lk(s.access_mutex);
  if (s.completed.load(std::memory_order_relaxed)) return true;
  if (token.stop_requested()) return false;
  if (s.is_deferred()) {
    s.wait_internal(lk);
    return true;
  }
  condition_variable_any cv;
  listed_any_waiter listed(s, cv);
  return cv.wait(lk, token, [&s] { return s.completed.load(std::memory_order_relaxed); });
}

// As wait_state_until; a stop before the state is ready gives timeout.
template <class Clock, class Duration>
future_status wait_state_until_or_stop(shared_state_base& s, const std::stop_token& token,
                                       const std::chrono::time_point<Clock, Duration>& t) {
  if (s.is_ready_now()) return future_status::ready;
  if (!token.stop_possible()) return wait_state_until(s, t);
  unique_lock<mutex> lk(s.access_mutex);
  if (s.completed.load(std::memory_order_relaxed)) return future_status::ready;
  if (s.is_deferred()) return future_status::deferred;
  if (token.stop_requested()) return future_status::timeout;
  condition_variable_any cv;
  listed_any_waiter listed(s, cv);
  return cv.wait_until(lk, token, t, [&s] { return s.completed.load(std::memory_order_relaxed); })
             ? future_status::ready
             : future_status::timeout;
}
#endif

// What shared_future<T>::get returns: const T&, T& for T&, void for void.
template <class T>
struct shared_get {
  using type = const T&;
};
template <>
struct shared_get<void> {
  using type = void;
};
template <class T>
using shared_get_t = typename shared_get<T>::type;

template <class T>
struct ready_future_value {
  using type = T;
};
template <class T>
struct ready_future_value<std::reference_wrapper<T>> {
  using type = T&;
};

}  // namespace detail

// The members future and shared_future have in common: the state they
// share and the wait family. Its namespace holds this class alone:
// argument-dependent lookup on a future searches its bases' namespaces,
// so a base in nivor::detail would hand every unqualified call on a
// user's future to the library's internals.
namespace future_base_detail {

template <class T>
class basic_future {
 public:
  bool valid() const noexcept { return static_cast<bool>(state_); }
  // Whether a result is there; never blocks on the result.
  bool is_ready() const {
    detail::check_valid(*this);
    return state_->is_ready_now();
  }

  void wait() const {
    detail::check_valid(*this);
    detail::wait_state(*state_.get());
  }
  template <class Rep, class Period>
  future_status wait_for(const std::chrono::duration<Rep, Period>& d) const {
    detail::check_valid(*this);
    return detail::wait_state_for(*state_, d);
  }
  template <class Clock, class Duration>
  future_status wait_until(const std::chrono::time_point<Clock, Duration>& t) const {
    detail::check_valid(*this);
    return detail::wait_state_until(*state_, t);
  }

#if defined(__cpp_lib_jthread)
  // The waits that a stop request on `token` also ends, at once. wait:
  // true when the state is ready, false when the stop came first.
  // wait_for and wait_until: as without a token, and timeout when the stop
  // came first (future_status has no value of its own for it: ask the
  // token). A stop requested before the call answers at once (ready if
  // the state is). A deferred state: wait runs its function on this thread
  // (unless the stop was already requested), the timed forms report
  // deferred. Interruption points as the waits without a token; a stop
  // leaves an interruption request pending. The token is taken by
  // reference, so a ready state is answered without touching its stop
  // state's counts.
  bool wait(const std::stop_token& token) const {
    detail::check_valid(*this);
    return detail::wait_state_or_stop(*state_, token);
  }
  template <class Rep, class Period>
  future_status wait_for(const std::stop_token& token,
                         const std::chrono::duration<Rep, Period>& d) const {
    detail::check_valid(*this);
    if (state_->is_ready_now()) return future_status::ready;
    return detail::wait_state_until_or_stop(*state_, token, detail::steady_deadline_after(d));
  }
  template <class Clock, class Duration>
  future_status wait_until(const std::stop_token& token,
                           const std::chrono::time_point<Clock, Duration>& t) const {
    detail::check_valid(*this);
    return detail::wait_state_until_or_stop(*state_, token, t);
  }
#endif

 protected:
  basic_future() noexcept = default;
  explicit basic_future(shared_ptr<detail::shared_state<T>> s) noexcept : state_(std::move(s)) {}
  basic_future(const basic_future&) = default;
  basic_future(basic_future&&) noexcept = default;
  basic_future& operator=(const basic_future&) = default;
  basic_future& operator=(basic_future&&) noexcept = default;
  ~basic_future() = default;

  shared_ptr<detail::shared_state<T>> state_;
};

}  // namespace future_base_detail

// The consumer end of a state, usable once: get() leaves it invalid.
template <class T>
class future : public future_base_detail::basic_future<T> {
  using base = future_base_detail::basic_future<T>;

 public:
  future() noexcept = default;
  future(future&&) noexcept = default;
  // Dropping the old state may wait for an async function, as the standard's.
  future& operator=(future&&) noexcept = default;
  future(const future&) = delete;
  future& operator=(const future&) = delete;
  ~future() = default;

  // Leaves this future invalid.
  shared_future<T> share() noexcept { return shared_future<T>(std::move(*this)); }

  // Waits, then returns the result (moved out) or rethrows the stored
  // exception; either way the future is invalid afterwards. Interrupted
  // while waiting: still valid.
  T get() {
    detail::check_valid(*this);
    detail::wait_state(*this->state_.get());
    // Ready: the result and exception no longer change.
    const shared_ptr<detail::shared_state<T>> st = std::move(this->state_);
    if (st->exception) detail::future_work_scope::rethrow_stored(st->exception);
    return st->result.take();
  }

  // Runs f(future<T>) once this future is ready and returns a future of
  // its result; this future is invalid afterwards.
  template <class F>
  future<std::invoke_result_t<std::decay_t<F>, future>> then(F&& f) {
    detail::check_valid(*this);
    using R = std::invoke_result_t<std::decay_t<F>, future>;
    future<R> child = detail::attach_then<future, R>(this->state_, std::forward<F>(f));
    this->state_.reset();
    return child;
  }
  // The same, but f runs on `ex` (an executor, see above): once this future
  // is ready, a task calling f is posted to ex.
  template <class Executor, class F, class = std::enable_if_t<detail::is_executor_v<Executor>>>
  future<std::invoke_result_t<std::decay_t<F>, future>> then(Executor& ex, F&& f) {
    detail::check_valid(*this);
    using R = std::invoke_result_t<std::decay_t<F>, future>;
    future<R> child = detail::attach_then_on<future, R>(ex, this->state_, std::forward<F>(f));
    this->state_.reset();
    return child;
  }

 private:
  friend struct detail::future_access;
  explicit future(shared_ptr<detail::shared_state<T>> s) noexcept : base(std::move(s)) {}

#ifdef NIVOR_HAS_COROUTINES
 public:
  // `co_await f.via(ex)`: as `co_await f`, but the coroutine resumes on
  // the executor `ex` (nivor/thread/coroutine.hpp has the whole
  // contract). Takes the state: this future is invalid afterwards.
  template <class Executor, class = std::enable_if_t<detail::is_executor_v<Executor>>>
  detail::via_awaitable<future, Executor> via(Executor& ex) {
    detail::check_valid(*this);
    return detail::via_awaitable<future, Executor>(std::move(this->state_), ex);
  }
#endif
};

// A copyable consumer end: every copy may wait and get, from any thread.
template <class T>
class shared_future : public future_base_detail::basic_future<T> {
  using base = future_base_detail::basic_future<T>;

 public:
  shared_future() noexcept = default;
  shared_future(const shared_future&) = default;
  shared_future(shared_future&&) noexcept = default;
  shared_future(future<T>&& f) noexcept : base(detail::future_access::take(f)) {}
  shared_future& operator=(const shared_future&) = default;
  shared_future& operator=(shared_future&&) noexcept = default;
  ~shared_future() = default;

  // Waits, then returns the stored result (by reference for T and T&) or
  // rethrows the stored exception. Stays valid.
  detail::shared_get_t<T> get() const {
    detail::check_valid(*this);
    detail::wait_state(*this->state_.get());
    // Ready: the result and exception no longer change.
    if (this->state_->exception) detail::future_work_scope::rethrow_stored(this->state_->exception);
    return this->state_->result.get();
  }

  // Runs f(shared_future<T>) once the state is ready; this object stays
  // valid.
  template <class F>
  future<std::invoke_result_t<std::decay_t<F>, shared_future>> then(F&& f) const {
    detail::check_valid(*this);
    using R = std::invoke_result_t<std::decay_t<F>, shared_future>;
    return detail::attach_then<shared_future, R>(this->state_, std::forward<F>(f));
  }
  // The same, but f runs on `ex` (an executor, see above).
  template <class Executor, class F, class = std::enable_if_t<detail::is_executor_v<Executor>>>
  future<std::invoke_result_t<std::decay_t<F>, shared_future>> then(Executor& ex, F&& f) const {
    detail::check_valid(*this);
    using R = std::invoke_result_t<std::decay_t<F>, shared_future>;
    return detail::attach_then_on<shared_future, R>(ex, this->state_, std::forward<F>(f));
  }

 private:
  friend struct detail::future_access;
  explicit shared_future(shared_ptr<detail::shared_state<T>> s) noexcept : base(std::move(s)) {}

#ifdef NIVOR_HAS_COROUTINES
 public:
  // `co_await s.via(ex)`: as `co_await s`, but the coroutine resumes on
  // the executor `ex` (nivor/thread/coroutine.hpp). This object stays
  // valid.
  template <class Executor, class = std::enable_if_t<detail::is_executor_v<Executor>>>
  detail::via_awaitable<shared_future, Executor> via(Executor& ex) const {
    detail::check_valid(*this);
    return detail::via_awaitable<shared_future, Executor>(this->state_, ex);
  }
#endif
};

// A future that is ready with `value` (a reference_wrapper<X> gives an X&).
template <class T>
future<typename detail::ready_future_value<std::decay_t<T>>::type> make_ready_future(T&& value) {
  using V = typename detail::ready_future_value<std::decay_t<T>>::type;
  shared_ptr<detail::shared_state<V>> st = nivor::make_shared<detail::shared_state<V>>();
  if constexpr (std::is_reference<V>::value) {
    st->result.emplace(value.get());
  } else {
    st->result.emplace(std::forward<T>(value));
  }
  st->make_ready_unshared();
  return detail::future_access::make<future<V>>(std::move(st));
}

inline future<void> make_ready_future() {
  shared_ptr<detail::shared_state<void>> st = nivor::make_shared<detail::shared_state<void>>();
  st->make_ready_unshared();
  return detail::future_access::make<future<void>>(std::move(st));
}

// A future that is ready with the exception `e` (moved into the state; the
// check misses the move in the template).
template <class T>
// NOLINTNEXTLINE(performance-unnecessary-value-param)
future<T> make_exceptional_future(std::exception_ptr e) {
  shared_ptr<detail::shared_state<T>> st = nivor::make_shared<detail::shared_state<T>>();
  st->exception = std::move(e);
  st->make_ready_unshared();
  return detail::future_access::make<future<T>>(std::move(st));
}

}  // namespace nivor

#endif  // NIVOR_THREAD_FUTURE_TYPES_HPP
