// nivor futures: promise, future, shared_future, packaged_task, async,
// make_ready_future, future::then, when_all, when_any, wait_for_any and
// wait_for_all, all on one shared state (detail/future_state.hpp).
//
// Contract, as for the standard library's futures unless said otherwise:
//  - A promise, packaged_task or future object belongs to one thread at a
//    time; distinct objects sharing one state may be used from any threads
//    at once (many shared_future copies, a promise and its future). Two
//    producers racing to satisfy one state: one wins, the other gets
//    promise_already_satisfied.
//  - Visibility: everything the producer did before making the state ready
//    (set_value, the end of a task or async function) is visible to a
//    thread after its wait or get on that state returns, and to every
//    continuation.
//  - Misuse throws future_error (through throw_exception): no_state on a
//    default-constructed or moved-from object (also where the standard
//    leaves it undefined), future_already_retrieved, promise_already_satisfied;
//    an abandoned state holds broken_promise. User exceptions travel as
//    std::exception_ptr and get() rethrows them.
//  - Every wait (wait, wait_for, wait_until, get, wait_for_any) on a state
//    not yet ready is a condition wait, so an interruption point:
//    thread_interrupted leaves the future and its state as they were. On a
//    ready state they return at once, without a lock. wait_for measures on
//    steady_clock.
//  - async(launch::async, ...) runs on a nivor::thread owned by the state;
//    the last future or shared_future of it waits for that thread to end,
//    while waits return once the state is ready.
//    launch::deferred runs the function in the first thread that waits.
//  - A task, deferred function or continuation that ends by
//    thread_interrupted stores it, and the request is made pending again on
//    the thread that ran it.
//  - Continuations (then, when_all, when_any) run once, with no state lock
//    held, on the thread that makes the state ready (possibly the thread
//    ending with a result handed over for its exit, or the one destroying its
//    record), or at once on the registering thread if the state is ready.
//    then() on a deferred future gives a deferred future: waiting on it
//    runs both functions. A then() whose function returns a future gives a
//    future of that future (no implicit unwrapping). Chains of any length
//    run, and are destroyed, in bounded stack (continuation_runner).
//  - promise and packaged_task take an allocator (allocator_arg) for their
//    states.
#ifndef NIVOR_THREAD_FUTURE_HPP
#define NIVOR_THREAD_FUTURE_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/system/error_code.hpp"
#include "nivor/thread/at_thread_exit.hpp"
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/pthread/condition_variable.hpp"
#include "nivor/thread/pthread/mutex.hpp"
#include "nivor/thread/pthread/thread_data.hpp"
#include "nivor/thread/thread.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {

// The values of future_category().
enum class future_errc {
  broken_promise = 1,
  future_already_retrieved = 2,
  promise_already_satisfied = 3,
  no_state = 4
};

namespace system {
// As the standard's future_errc: its values convert to (and compare with)
// error codes of future_category().
template <>
struct is_error_code_enum<::nivor::future_errc> : std::true_type {};
}  // namespace system

inline system::error_code make_error_code(future_errc e) noexcept {
  return system::error_code(static_cast<int>(e), future_category());
}
inline system::error_condition make_error_condition(future_errc e) noexcept {
  return system::error_condition(static_cast<int>(e), future_category());
}

// A misuse of a future, promise or task; what() is the category's text.
class NIVOR_THREAD_DECL future_error : public std::logic_error {
 public:
  explicit future_error(system::error_code ec) : std::logic_error(ec.message()), ec_(ec) {}
  explicit future_error(future_errc e) : future_error(make_error_code(e)) {}

  const system::error_code& code() const noexcept { return ec_; }

 private:
  system::error_code ec_;
};

enum class future_status { ready, timeout, deferred };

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

template <class T>
class future;
template <class T>
class shared_future;
template <class T>
class promise;
template <class Signature>
class packaged_task;

// What when_any's future holds: the futures, and the index of one that was
// ready (the first to become ready; size_t(-1) for an empty input).
template <class Sequence>
struct when_any_result {
  std::size_t index;
  Sequence futures;
};

namespace detail {

NIVOR_NORETURN inline void throw_future_error(future_errc e) {
  nivor::throw_exception(future_error(e));
}

// The same object a throw would make, without throwing.
inline std::exception_ptr make_future_error_ptr(future_errc e) {
  return std::make_exception_ptr(exception_detail::enable_both(future_error(e)));
}

// The result slot of a state: a T built in place, a pointer for T&, nothing
// for void. It has one writer, the state's producer, which writes it before
// publishing `completed` under access_mutex; readers look only after seeing
// `completed`, so the slot itself needs no lock.
template <class T>
class result_storage {
 public:
  result_storage() noexcept : has_(false) {}
  result_storage(const result_storage&) = delete;
  result_storage& operator=(const result_storage&) = delete;
  ~result_storage() { reset(); }

  template <class... A>
  void emplace(A&&... a) {
    ::new (static_cast<void*>(buf_)) T(std::forward<A>(a)...);
    has_ = true;
  }
  // Builds the value straight from fn's result (no intermediate move).
  template <class Fn>
  void emplace_from(Fn&& fn) {
    ::new (static_cast<void*>(buf_)) T(std::forward<Fn>(fn)());
    has_ = true;
  }
  void reset() noexcept {
    if (has_) get().~T();
    has_ = false;
  }
  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(buf_)); }
  T&& take() noexcept { return std::move(get()); }

 private:
  alignas(T) unsigned char buf_[sizeof(T)];
  bool has_;
};

template <class T>
class result_storage<T&> {
 public:
  void emplace(T& r) noexcept { p_ = std::addressof(r); }
  template <class Fn>
  void emplace_from(Fn&& fn) {
    T& r = std::forward<Fn>(fn)();
    p_ = std::addressof(r);
  }
  void reset() noexcept { p_ = nullptr; }
  T& get() noexcept { return *p_; }
  T& take() noexcept { return *p_; }

 private:
  T* p_ = nullptr;
};

template <>
class result_storage<void> {
 public:
  void emplace() noexcept {}
  template <class Fn>
  void emplace_from(Fn&& fn) {
    std::forward<Fn>(fn)();
  }
  void reset() noexcept {}
  void get() noexcept {}
  void take() noexcept {}
};

// A state whose result is a T (or T&, or nothing).
template <class T>
class shared_state : public shared_state_base {
 public:
  result_storage<T> result;

  // With access_mutex held.
  void check_unsatisfied() const {
    if (satisfied) throw_future_error(future_errc::promise_already_satisfied);
  }

  template <class... A>
  void set_value(A&&... a) {
    unique_lock<mutex> lk(access_mutex);
    check_unsatisfied();
    result.emplace(std::forward<A>(a)...);
    finish_locked(nullptr, lk);
  }

  void set_exception(std::exception_ptr e) {
    unique_lock<mutex> lk(access_mutex);
    check_unsatisfied();
    finish_locked(std::move(e), lk);
  }

  // Stores the result now; the state becomes ready when the calling thread
  // ends. If the hand-over cannot be registered nothing is stored.
  template <class... A>
  void set_value_at_thread_exit(A&&... a) {
    unique_lock<mutex> lk(access_mutex);
    check_unsatisfied();
    result.emplace(std::forward<A>(a)...);
    satisfied = true;
    try {
      detail::make_ready_at_thread_exit(shared_from_this());
    } catch (...) {
      satisfied = false;
      result.reset();
      throw;
    }
  }

  void set_exception_at_thread_exit(std::exception_ptr e) {
    unique_lock<mutex> lk(access_mutex);
    check_unsatisfied();
    satisfied = true;
    exception = e;
    try {
      detail::make_ready_at_thread_exit(shared_from_this());
    } catch (...) {
      satisfied = false;
      exception = nullptr;
      throw;
    }
  }

  // The producer goes away: broken_promise unless a result is (or will be)
  // stored.
  void abandon() {
    unique_lock<mutex> lk(access_mutex);
    if (!satisfied) finish_locked(make_future_error_ptr(future_errc::broken_promise), lk);
  }
};

// How a state is allocated: by make_shared, in one block with its control
// block, or from a caller's allocator (a promise or packaged_task made
// with allocator_arg), which then also gives the memory back.
struct default_allocation {};

template <class State, class... A>
shared_ptr<State> make_state(const default_allocation&, A&&... a) {
  return nivor::make_shared<State>(std::forward<A>(a)...);
}

template <class State, class Alloc>
struct allocator_delete {
  using traits = typename std::allocator_traits<Alloc>::template rebind_traits<State>;
  typename traits::allocator_type alloc;
  void operator()(State* p) noexcept {
    p->~State();
    traits::deallocate(alloc, p, 1);
  }
};

// The state comes from `a`, rebound to State; only the small control block
// comes from operator new. If that cannot be made, the state is destroyed
// and given back before the exception propagates.
template <class State, class Alloc, class... A>
shared_ptr<State> make_state(const Alloc& a, A&&... args) {
  using deleter = allocator_delete<State, Alloc>;
  typename deleter::traits::allocator_type sa(a);
  State* const p = deleter::traits::allocate(sa, 1);
  try {
    ::new (static_cast<void*>(p)) State(std::forward<A>(args)...);
  } catch (...) {
    deleter::traits::deallocate(sa, p, 1);
    throw;
  }
  return shared_ptr<State>(p, deleter{std::move(sa)});
}

// Private access to the state of a future or shared_future.
struct future_access {
  template <class F>
  static const auto& state(const F& f) noexcept {
    return f.state_;
  }
  template <class F>
  static auto take(F& f) noexcept {
    return std::move(f.state_);
  }
  template <class F, class S>
  static F make(S&& s) noexcept {
    return F(std::forward<S>(s));
  }
};

// A producer handle goes away. When it holds the only reference nobody can
// ever look at the state, so the broken_promise result is not even made.
template <class State>
void abandon_state(const shared_ptr<State>& st) {
  if (st.get() != nullptr && st.use_count() > 1) st->abandon();
}

template <class T>
struct is_future_type : std::false_type {};
template <class T>
struct is_future_type<future<T>> : std::true_type {};
template <class T>
struct is_future_type<shared_future<T>> : std::true_type {};

template <class T>
constexpr bool is_future_v = is_future_type<std::decay_t<T>>::value;

template <class F>
void check_valid(const F& f) {
  if (!f.valid()) throw_future_error(future_errc::no_state);
}

template <class Clock, class Duration>
future_status wait_state_until(shared_state_base& s,
                               const std::chrono::time_point<Clock, Duration>& t) {
  if (s.is_ready_now()) return future_status::ready;
  continuation_runner::run_queued();  // what this thread waits for may be among them
  unique_lock<mutex> lk(s.access_mutex);
  if (!s.completed && s.is_deferred()) return future_status::deferred;
  while (!s.completed) {
    if (s.ready_cond.wait_until(lk, t) == cv_status::timeout) break;
  }
  return s.completed ? future_status::ready : future_status::timeout;
}

inline void wait_state(shared_state_base& s) {
  if (s.is_ready_now()) return;
  unique_lock<mutex> lk(s.access_mutex);
  s.wait_internal(lk);
}

// A function that ends by thread_interrupted has consumed its thread's
// request at an interruption point. The exception goes to the function's
// future, and the request is made pending again on the thread that ran it,
// so that this thread's own next interruption point still throws: a worker
// that runs tasks for others is not kept from stopping by one of them.
inline void keep_interruption_requested() {
  thread_data_base* const self = get_current_thread_data();
  if (!self) return;
  lock_guard<mutex> lk(self->state_mutex);
  self->interruption_pending = true;
}

// The exception that ends a function run on behalf of a future; see
// keep_interruption_requested.
inline std::exception_ptr current_exception_keeping_interruption() {
  try {
    throw;
  } catch (const thread_interrupted&) {
    keep_interruption_requested();
  } catch (...) {
  }
  return std::current_exception();
}

// Invokes a stored callable and its stored arguments as rvalues, as async
// and thread do.
template <class Tuple>
decltype(auto) invoke_stored(Tuple& fn) {
  return std::apply([](auto&... a) -> decltype(auto) { return std::invoke(std::move(a)...); }, fn);
}

// Only a then() on a deferred future waits for another deferred state.
template <class Parent, class T, class F>
struct deferred_then;
template <class F>
shared_ptr<shared_state_base> deferred_parent_of(const F&) {
  return {};
}
template <class F>
shared_ptr<shared_state_base> release_deferred_parent_of(F&) noexcept {
  return {};
}
template <class Parent, class T, class F>
shared_ptr<shared_state_base> deferred_parent_of(const deferred_then<Parent, T, F>& d);
template <class Parent, class T, class F>
shared_ptr<shared_state_base> release_deferred_parent_of(deferred_then<Parent, T, F>& d) noexcept;

// The state of async: either a thread of its own runs the function, or
// (deferred) the first waiter does. In thread mode the thread refers to the
// state by a raw pointer, and the state's destructor joins it, so the last
// future to go waits for the function and for the continuations that the
// thread runs, as the standard's async does. Waiters wait only for the
// state to be ready: the thread may go on to run continuations, and one of
// them may wait for what a waiter does next.
template <class R, class F, class... Args>
class async_state final : public shared_state<R> {
 public:
  template <class F2, class... Args2>
  explicit async_state(bool deferred, F2&& f, Args2&&... args)
      : deferred_(deferred),
        started_(false),
        fn_(std::forward<F2>(f), std::forward<Args2>(args)...) {}

  ~async_state() override {
    if (!thr_.joinable()) return;
    // The thread itself drops the last reference when a continuation it ran
    // held the final future: it is past its last use of this state.
    if (thr_.get_id() == this_thread::get_id()) {
      thr_.detach();
      return;
    }
    this_thread::disable_interruption no_interruption;  // a destructor must not throw
    thr_.join();
  }

  // Thread mode, once the state is owned by a shared_ptr. Throws
  // thread_resource_error when no thread can be made (nothing has run).
  void start() {
    thr_ = nivor::thread([this] { run_on_thread(); });
  }
  // After a failed start: let the first waiter run the function.
  void make_deferred() noexcept { deferred_ = true; }

  bool is_deferred() const noexcept override { return deferred_ && !started_; }

  // Deferred mode, on the first waiter, with lk held on entry and exit.
  void execute(unique_lock<mutex>& lk) override {
    started_ = true;
    lk.unlock();
    std::exception_ptr e = compute(true);
    lk.lock();
    this->finish_locked(std::move(e), lk);
    lk.lock();
  }

  shared_ptr<shared_state_base> deferred_parent() const override {
    if (started_) return {};
    return detail::deferred_parent_of(std::get<0>(fn_));
  }
  shared_ptr<shared_state_base> release_deferred_parent() noexcept override {
    if (started_) return {};
    return detail::release_deferred_parent_of(std::get<0>(fn_));
  }

 private:
  // `on_waiter`: the function runs on a thread that waits for its result,
  // whose interruption request it must not consume.
  std::exception_ptr compute(bool on_waiter) noexcept {
    try {
      this->result.emplace_from([this]() -> decltype(auto) { return detail::invoke_stored(fn_); });
    } catch (...) {
      return on_waiter ? current_exception_keeping_interruption() : std::current_exception();
    }
    return nullptr;
  }

  // The thread holds no reference: if every future goes, the destructor
  // joins it. Until the continuations run, the state is alive (they hold
  // references, or the destructor is blocked joining this thread); a
  // continuation may drop the last reference, and then the state lets this
  // thread go, which touches nothing of it after finish_locked.
  void run_on_thread() noexcept {
    std::exception_ptr e = compute(false);
    unique_lock<mutex> lk(this->access_mutex);
    this->finish_locked(std::move(e), lk);
  }

  bool deferred_;
  bool started_;
  std::tuple<F, Args...> fn_;
  nivor::thread thr_;
};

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
    try {
      this->result.emplace_from(
          [&]() -> decltype(auto) { return std::invoke(f_, std::forward<Args>(args)...); });
    } catch (...) {
      this->exception = current_exception_keeping_interruption();
    }
  }
  shared_ptr<task_state_base<R, Args...>> take_over() override {
    return detail::make_state<task_state>(alloc_, std::move(f_), alloc_);
  }

 private:
  F f_;
  Alloc alloc_;
};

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
  deferred_then(deferred_then&&) = default;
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

// Common part of when_all and when_any: the futures until the result takes
// them, and the deferred inputs, which a waiter runs (all of them for
// when_all, the first still pending for when_any). Inputs report through
// input_notifier; every field is guarded by access_mutex.
template <class Value, class Seq>
class combinator_state : public shared_state<Value> {
 public:
  explicit combinator_state(Seq&& futures) : futures_(std::move(futures)), deferred_pending_(0) {}

  bool is_deferred() const noexcept override { return deferred_pending_ > 0; }

  // Before the state is shared with any notifier.
  void note_inputs(const std::vector<shared_ptr<shared_state_base>>& inputs) {
    deferred_.resize(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      unique_lock<mutex> lk(inputs[i]->access_mutex);
      if (!inputs[i]->completed && inputs[i]->is_deferred()) {
        deferred_[i] = inputs[i];
        ++deferred_pending_;
      }
    }
  }

 protected:
  // Input i is ready; lk holds access_mutex. The reference to a deferred
  // input moves to `released`, which the caller drops after unlocking.
  void input_done(std::size_t i, shared_ptr<shared_state_base>& released) {
    if (deferred_[i]) {
      released = std::move(deferred_[i]);
      --deferred_pending_;
    }
  }

  void run_deferred(unique_lock<mutex>& lk, bool first_only) {
    std::vector<shared_ptr<shared_state_base>> todo;
    for (const shared_ptr<shared_state_base>& d : deferred_) {
      if (!d) continue;
      todo.push_back(d);
      if (first_only) break;
    }
    lk.unlock();
    try {
      for (const shared_ptr<shared_state_base>& d : todo) wait_state(*d);
    } catch (...) {
      todo.clear();
      lk.lock();
      throw;
    }
    todo.clear();
    lk.lock();
  }

  Seq futures_;
  std::vector<shared_ptr<shared_state_base>> deferred_;
  std::size_t deferred_pending_;
};

template <class Seq>
class when_all_state final : public combinator_state<Seq, Seq> {
 public:
  when_all_state(Seq&& futures, std::size_t n)
      : combinator_state<Seq, Seq>(std::move(futures)), remaining_(n) {}

  void execute(unique_lock<mutex>& lk) override { this->run_deferred(lk, false); }

  void input_ready(std::size_t i) {
    shared_ptr<shared_state_base> released;
    unique_lock<mutex> lk(this->access_mutex);
    this->input_done(i, released);
    if (--remaining_ > 0) return;
    this->result.emplace(std::move(this->futures_));
    this->finish_locked(nullptr, lk);
  }

  // No inputs: ready at once.
  void finish_empty() {
    unique_lock<mutex> lk(this->access_mutex);
    this->result.emplace(std::move(this->futures_));
    this->finish_locked(nullptr, lk);
  }

 private:
  std::size_t remaining_;
};

template <class Seq>
class when_any_state final : public combinator_state<when_any_result<Seq>, Seq> {
 public:
  when_any_state(Seq&& futures, std::size_t)
      : combinator_state<when_any_result<Seq>, Seq>(std::move(futures)) {}

  void execute(unique_lock<mutex>& lk) override { this->run_deferred(lk, true); }

  void input_ready(std::size_t i) {
    shared_ptr<shared_state_base> released;
    unique_lock<mutex> lk(this->access_mutex);
    this->input_done(i, released);
    if (this->satisfied) return;
    this->result.emplace(when_any_result<Seq>{i, std::move(this->futures_)});
    this->finish_locked(nullptr, lk);
  }

  void finish_empty() {
    unique_lock<mutex> lk(this->access_mutex);
    this->result.emplace(
        when_any_result<Seq>{static_cast<std::size_t>(-1), std::move(this->futures_)});
    this->finish_locked(nullptr, lk);
  }
};

// Reports input i to a combinator state. It holds the state weakly: the
// state holds its inputs, and a deferred input that nobody runs never
// becomes ready, so a strong reference would keep both alive forever. A
// state nobody holds any more has no one to tell.
template <class State>
class input_notifier final : public continuation_base {
 public:
  input_notifier(const shared_ptr<State>& st, std::size_t i) : st_(st), i_(i) {}
  void run() noexcept override {
    if (const shared_ptr<State> st = st_.lock()) st->input_ready(i_);
  }

 private:
  weak_ptr<State> st_;
  std::size_t i_;
};

template <class Seq>
std::vector<shared_ptr<shared_state_base>> input_states(const Seq& futures) {
  std::vector<shared_ptr<shared_state_base>> inputs;
  inputs.reserve(futures.size());
  for (const auto& f : futures) inputs.push_back(future_access::state(f));
  return inputs;
}

template <class... Fs>
std::vector<shared_ptr<shared_state_base>> input_states(const std::tuple<Fs...>& futures) {
  std::vector<shared_ptr<shared_state_base>> inputs;
  inputs.reserve(sizeof...(Fs));
  std::apply([&](const auto&... f) { (inputs.push_back(future_access::state(f)), ...); }, futures);
  return inputs;
}

// Moves the futures into a combinator state and subscribes it to every
// input. If subscribing cannot allocate, the exception propagates and the
// futures are gone with the state.
template <template <class> class State, class Seq, class Value>
future<Value> combine(Seq&& futures) {
  std::vector<shared_ptr<shared_state_base>> inputs = detail::input_states(futures);
  const shared_ptr<State<Seq>> st =
      nivor::make_shared<State<Seq>>(std::move(futures), inputs.size());
  if (inputs.empty()) {
    st->finish_empty();
  } else {
    st->note_inputs(inputs);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      inputs[i]->add_continuation(
          std::unique_ptr<continuation_base>(new input_notifier<State<Seq>>(st, i)));
    }
  }
  return future_access::make<future<Value>>(st);
}

// Moves [first, last) into a vector, checking validity first where the
// range can be read twice.
template <class InputIt>
std::vector<typename std::iterator_traits<InputIt>::value_type> collect_futures(InputIt first,
                                                                                InputIt last) {
  using category = typename std::iterator_traits<InputIt>::iterator_category;
  std::vector<typename std::iterator_traits<InputIt>::value_type> futures;
  if constexpr (std::is_base_of<std::forward_iterator_tag, category>::value) {
    for (InputIt it = first; it != last; ++it) detail::check_valid(*it);
    futures.reserve(static_cast<std::size_t>(std::distance(first, last)));
  }
  for (; first != last; ++first) {
    detail::check_valid(*first);
    futures.push_back(std::move(*first));
  }
  return futures;
}

// The access mutexes of a set of states as one lockable, taken in address
// order so that concurrent multi-state waits cannot deadlock. (A set known
// only at run time is beyond the static lock analysis.)
class multi_state_lock {
 public:
  explicit multi_state_lock(std::vector<shared_state_base*> states) : states_(std::move(states)) {
    std::sort(states_.begin(), states_.end(), std::less<shared_state_base*>());
    states_.erase(std::unique(states_.begin(), states_.end()), states_.end());
    lock();
  }
  multi_state_lock(const multi_state_lock&) = delete;
  multi_state_lock& operator=(const multi_state_lock&) = delete;
  ~multi_state_lock() {
    if (locked_) unlock();
  }

  void lock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    std::size_t n = 0;
    try {
      for (; n < states_.size(); ++n) states_[n]->access_mutex.lock();
    } catch (...) {
      while (n > 0) states_[--n]->access_mutex.unlock();
      throw;
    }
    locked_ = true;
  }
  void unlock() noexcept NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    for (std::size_t n = states_.size(); n > 0; --n) states_[n - 1]->access_mutex.unlock();
    locked_ = false;
  }

  const std::vector<shared_state_base*>& distinct() const noexcept { return states_; }

 private:
  std::vector<shared_state_base*> states_;
  bool locked_ = false;
};

// Lists cv in each state's any_waiters for its scope; made and destroyed
// with every access mutex held, so no notification is lost and no state
// notifies cv after it is gone.
class any_waiter_registration {
 public:
  any_waiter_registration(const std::vector<shared_state_base*>& states,
                          condition_variable_any& cv) {
    entries_.reserve(states.size());
    try {
      for (shared_state_base* s : states) {
        entries_.emplace_back(s, s->any_waiters.insert(s->any_waiters.end(), &cv));
      }
    } catch (...) {
      remove();
      throw;
    }
  }
  any_waiter_registration(const any_waiter_registration&) = delete;
  any_waiter_registration& operator=(const any_waiter_registration&) = delete;
  ~any_waiter_registration() { remove(); }

 private:
  void remove() noexcept {
    for (auto& e : entries_) e.first->any_waiters.erase(e.second);
    entries_.clear();
  }
  std::vector<std::pair<shared_state_base*, std::list<condition_variable_any*>::iterator>> entries_;
};

// The index of a ready state, waiting until there is one. If none is
// ready but one is deferred, the first deferred one is run on this thread.
inline std::size_t wait_for_any_state(const std::vector<shared_state_base*>& states) {
  continuation_runner::run_queued();  // what this thread waits for may be among them
  std::size_t deferred = states.size();
  {
    condition_variable_any cv;
    multi_state_lock all(states);
    any_waiter_registration registered(all.distinct(), cv);
    for (;;) {
      for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i]->completed) return i;
      }
      for (std::size_t i = 0; i < states.size() && deferred == states.size(); ++i) {
        if (states[i]->is_deferred()) deferred = i;
      }
      if (deferred != states.size()) break;
      cv.wait(all);
    }
  }
  wait_state(*states[deferred]);
  return deferred;
}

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

// The consumer end of a state, usable once: get() leaves it invalid.
template <class T>
class future {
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
    if (!state_->is_ready_now()) {
      unique_lock<mutex> lk(state_->access_mutex);
      state_->wait_internal(lk);
    }
    // Ready: the result and exception no longer change.
    const shared_ptr<detail::shared_state<T>> st = std::move(state_);
    if (st->exception) std::rethrow_exception(st->exception);
    return st->result.take();
  }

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
    if (state_->is_ready_now()) return future_status::ready;
    return detail::wait_state_until(*state_, detail::steady_deadline_after(d));
  }
  template <class Clock, class Duration>
  future_status wait_until(const std::chrono::time_point<Clock, Duration>& t) const {
    detail::check_valid(*this);
    return detail::wait_state_until(*state_, t);
  }

  // Runs f(future<T>) once this future is ready and returns a future of
  // its result; this future is invalid afterwards.
  template <class F>
  future<std::invoke_result_t<std::decay_t<F>, future>> then(F&& f) {
    detail::check_valid(*this);
    using R = std::invoke_result_t<std::decay_t<F>, future>;
    future<R> child = detail::attach_then<future, R>(state_, std::forward<F>(f));
    state_.reset();
    return child;
  }

 private:
  friend struct detail::future_access;
  explicit future(shared_ptr<detail::shared_state<T>> s) noexcept : state_(std::move(s)) {}

  shared_ptr<detail::shared_state<T>> state_;
};

// A copyable consumer end: every copy may wait and get, from any thread.
template <class T>
class shared_future {
 public:
  shared_future() noexcept = default;
  shared_future(const shared_future&) = default;
  shared_future(shared_future&&) noexcept = default;
  shared_future(future<T>&& f) noexcept : state_(detail::future_access::take(f)) {}
  shared_future& operator=(const shared_future&) = default;
  shared_future& operator=(shared_future&&) noexcept = default;
  ~shared_future() = default;

  // Waits, then returns the stored result (by reference for T and T&) or
  // rethrows the stored exception. Stays valid.
  detail::shared_get_t<T> get() const {
    detail::check_valid(*this);
    if (!state_->is_ready_now()) {
      unique_lock<mutex> lk(state_->access_mutex);
      state_->wait_internal(lk);
    }
    // Ready: the result and exception no longer change.
    if (state_->exception) std::rethrow_exception(state_->exception);
    return state_->result.get();
  }

  bool valid() const noexcept { return static_cast<bool>(state_); }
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
    if (state_->is_ready_now()) return future_status::ready;
    return detail::wait_state_until(*state_, detail::steady_deadline_after(d));
  }
  template <class Clock, class Duration>
  future_status wait_until(const std::chrono::time_point<Clock, Duration>& t) const {
    detail::check_valid(*this);
    return detail::wait_state_until(*state_, t);
  }

  // Runs f(shared_future<T>) once the state is ready; this object stays
  // valid.
  template <class F>
  future<std::invoke_result_t<std::decay_t<F>, shared_future>> then(F&& f) const {
    detail::check_valid(*this);
    using R = std::invoke_result_t<std::decay_t<F>, shared_future>;
    return detail::attach_then<shared_future, R>(state_, std::forward<F>(f));
  }

 private:
  friend struct detail::future_access;
  explicit shared_future(shared_ptr<detail::shared_state<T>> s) noexcept : state_(std::move(s)) {}

  shared_ptr<detail::shared_state<T>> state_;
};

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
  // callable resets this task meanwhile.
  void operator()(Args... args) {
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
      unique_lock<mutex> lk(st->access_mutex);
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
    unique_lock<mutex> lk(st.access_mutex);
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
          class = std::enable_if_t<!std::is_same<std::decay_t<F>, launch>::value>>
future<async_result_t<F, Args...>> async(F&& f, Args&&... args) {
  return nivor::async(launch::any, std::forward<F>(f), std::forward<Args>(args)...);
}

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
  st->satisfied = true;
  st->completed = true;  // not shared yet: nobody to wake
  return detail::future_access::make<future<V>>(std::move(st));
}

inline future<void> make_ready_future() {
  shared_ptr<detail::shared_state<void>> st = nivor::make_shared<detail::shared_state<void>>();
  st->satisfied = true;
  st->completed = true;
  return detail::future_access::make<future<void>>(std::move(st));
}

// A future that is ready with the exception `e`.
template <class T>
future<T> make_exceptional_future(std::exception_ptr e) {
  shared_ptr<detail::shared_state<T>> st = nivor::make_shared<detail::shared_state<T>>();
  st->exception = std::move(e);
  st->satisfied = true;
  st->completed = true;
  return detail::future_access::make<future<T>>(std::move(st));
}

// A future of all the futures in [first, last) (moved in), ready when every
// one of them is. Invalid inputs: no_state.
template <class InputIt, class = std::enable_if_t<!detail::is_future_v<InputIt>>>
future<std::vector<typename std::iterator_traits<InputIt>::value_type>> when_all(InputIt first,
                                                                                 InputIt last) {
  using Seq = std::vector<typename std::iterator_traits<InputIt>::value_type>;
  return detail::combine<detail::when_all_state, Seq, Seq>(detail::collect_futures(first, last));
}

template <class... Fs, class = std::enable_if_t<(detail::is_future_v<Fs> && ...)>>
future<std::tuple<std::decay_t<Fs>...>> when_all(Fs&&... fs) {
  using Seq = std::tuple<std::decay_t<Fs>...>;
  (detail::check_valid(fs), ...);
  return detail::combine<detail::when_all_state, Seq, Seq>(Seq(std::forward<Fs>(fs)...));
}

// A future of all the futures (moved in), ready as soon as one of them is,
// with that one's index.
template <class InputIt, class = std::enable_if_t<!detail::is_future_v<InputIt>>>
future<when_any_result<std::vector<typename std::iterator_traits<InputIt>::value_type>>> when_any(
    InputIt first, InputIt last) {
  using Seq = std::vector<typename std::iterator_traits<InputIt>::value_type>;
  return detail::combine<detail::when_any_state, Seq, when_any_result<Seq>>(
      detail::collect_futures(first, last));
}

template <class... Fs, class = std::enable_if_t<(detail::is_future_v<Fs> && ...)>>
future<when_any_result<std::tuple<std::decay_t<Fs>...>>> when_any(Fs&&... fs) {
  using Seq = std::tuple<std::decay_t<Fs>...>;
  (detail::check_valid(fs), ...);
  return detail::combine<detail::when_any_state, Seq, when_any_result<Seq>>(
      Seq(std::forward<Fs>(fs)...));
}

// Blocks until one of the futures is ready (running the first deferred one
// when none is) and returns its index; the futures stay as they are.
template <class... Fs, class = std::enable_if_t<(detail::is_future_v<Fs> && ...)>>
std::size_t wait_for_any(const Fs&... fs) {
  static_assert(sizeof...(Fs) > 0, "wait_for_any needs at least one future");
  (detail::check_valid(fs), ...);
  return detail::wait_for_any_state({detail::future_access::state(fs).get()...});
}

// The same over a range; returns an iterator to a ready future (last for an
// empty range).
template <class ForwardIt, class = std::enable_if_t<!detail::is_future_v<ForwardIt>>>
ForwardIt wait_for_any(ForwardIt first, ForwardIt last) {
  std::vector<detail::shared_state_base*> states;
  for (ForwardIt it = first; it != last; ++it) {
    detail::check_valid(*it);
    states.push_back(detail::future_access::state(*it).get());
  }
  if (states.empty()) return last;
  std::advance(first, static_cast<typename std::iterator_traits<ForwardIt>::difference_type>(
                          detail::wait_for_any_state(states)));
  return first;
}

template <class... Fs, class = std::enable_if_t<(detail::is_future_v<Fs> && ...)>>
void wait_for_all(const Fs&... fs) {
  (fs.wait(), ...);
}

template <class ForwardIt, class = std::enable_if_t<!detail::is_future_v<ForwardIt>>>
void wait_for_all(ForwardIt first, ForwardIt last) {
  for (; first != last; ++first) first->wait();
}

}  // namespace nivor

namespace std {
template <class R, class Alloc>
struct uses_allocator<nivor::promise<R>, Alloc> : true_type {};
template <class Signature, class Alloc>
struct uses_allocator<nivor::packaged_task<Signature>, Alloc> : true_type {};
}  // namespace std

#endif  // NIVOR_THREAD_FUTURE_HPP
