// Internal: the shared states of futures.
//
// The shared states of futures: the base every state derives from, with the
// continuations that run once it is ready (continuation_runner), and what
// the states of promise, packaged_task, async and the combinators build on:
// the result slot, shared_state<T>, how a state is allocated, and the
// private access that futures, promises and tasks have to their state.
//
// Layout contract with the library (which makes states ready when the
// thread that registered them with make_ready_at_thread_exit ends): the
// fields `completed`, then `access_mutex`, `ready_cond`, `any_waiters`
// directly one after another; and finished_hook as the fourth virtual
// operation.
//
// `completed` is a std::atomic<bool> (the size and representation of a
// bool): written only under access_mutex, after the result, and read
// without the lock by the ready fast paths (one acquire load).
//
// access_mutex guards the state's fields (annotated; `completed` is atomic,
// and the result and `exception` have one writer, the producer, which
// stores them before `completed` is released: readers look at them only
// after seeing it). Functions that expect access_mutex held say so with
// NIVOR_REQUIRES (so do finish_locked and make_ready_and_unlock, which
// release it through lk before they return); a body that holds it through
// a unique_lock, which the analysis does not follow, is exempt and says
// why. Lock order: access_mutex, then the internal mutex of ready_cond,
// released before the internal mutex of each any_waiters entry is taken in
// turn. No code holds the access_mutex of two states at once, except
// wait_for_any, which takes them in address order; continuations therefore
// run with no state lock held.
//
// Life of a state: not satisfied -> satisfied (a result is stored, or its
// producer has claimed the right to store one) -> completed (ready: waiters
// woken, continuations run). A result handed over to a thread's end stays
// satisfied but not completed until that thread's record goes.
#ifndef NIVOR_THREAD_DETAIL_FUTURE_STATE_HPP
#define NIVOR_THREAD_DETAIL_FUTURE_STATE_HPP

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/enable_shared_from_this.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/system/error_code.hpp"
#include "nivor/thread/at_thread_exit.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/future_error.hpp"
#include "nivor/thread/lock_guard.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/pthread/condition_variable.hpp"
#include "nivor/thread/pthread/mutex.hpp"
#include "nivor/thread/pthread/thread_data.hpp"

namespace nivor {

template <class T>
class future;
template <class T>
class shared_future;

namespace detail {

// Work to do once a state is ready (future::then, when_all, when_any). Runs
// exactly once, with no state lock held, on the thread that makes the state
// ready, or on the registering thread if it already was. Continuations
// waiting for one state form a singly linked list through `next`, which
// owns the rest of the list.
class continuation_list;
struct continuation_base {
  continuation_base() = default;
  continuation_base(const continuation_base&) = delete;
  continuation_base& operator=(const continuation_base&) = delete;
  virtual ~continuation_base() {}
  // A continuation that makes another state ready as its last step (the
  // child of a then(), a combinator's result) hands that state's
  // continuations back through `made_ready` instead of running them, so
  // that the runner runs them next without nesting.
  virtual void run(continuation_list& made_ready) noexcept = 0;

  continuation_base* next = nullptr;
};

// A list of continuations in registration order. Its owner deletes what is
// left with clear().
class continuation_list {
 public:
  constexpr continuation_list() noexcept = default;
  continuation_list(const continuation_list&) = delete;
  continuation_list& operator=(const continuation_list&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  void push_back(continuation_base* c) noexcept {
    if (tail_) {
      tail_->next = c;
    } else {
      head_ = c;
    }
    tail_ = c;
  }
  // Puts every node of `other` before this list's; `other` is left empty.
  void splice_front(continuation_list& other) noexcept {
    if (!other.head_) return;
    if (head_) {
      other.tail_->next = head_;
    } else {
      tail_ = other.tail_;
    }
    head_ = other.head_;
    other.head_ = other.tail_ = nullptr;
  }
  // Unlinks and returns the first node (the caller owns it), or null.
  continuation_base* pop_front() noexcept {
    continuation_base* const c = head_;
    if (c) {
      head_ = c->next;
      if (!head_) tail_ = nullptr;
      c->next = nullptr;
    }
    return c;
  }
  void swap(continuation_list& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
  }
  // Deletes the nodes that never ran, one at a time.
  void clear() noexcept {
    while (continuation_base* c = pop_front()) delete c;
  }

 private:
  continuation_base* head_ = nullptr;
  continuation_base* tail_ = nullptr;
};

// Runs the continuations of a state that the caller has just made ready,
// as a trampoline: what each of them makes ready in turn (the next link of
// a then() chain, a when_all result) is run next, in this same loop, before
// the rest of the list. So every setting call (set_value, a task's end, a
// broken promise, a deferred function run by a wait) has run the whole
// chain hanging off its state before it returns, in bounded stack, each
// continuation exactly once and in the order it would run nested; nothing
// is left on the thread for a later, unrelated wait to run. Only a setting
// call that a continuation's own function makes nests (it is that
// function's call), and it too finishes its chain before returning. Keeps
// no per-thread state.
class continuation_runner {
 public:
  static void run(continuation_list& ready) noexcept {
    continuation_list todo;
    todo.swap(ready);
    while (continuation_base* c = todo.pop_front()) {
      continuation_list made_ready;
      c->run(made_ready);
      delete c;
      todo.splice_front(made_ready);
    }
  }
  static void run(continuation_base* c) noexcept {
    continuation_list one;
    one.push_back(c);
    run(one);
  }
};

// A thread with other work it may do while it waits for a future (a thread
// pool's worker runs its pool's queued tasks) installs a helper here for as
// long as it can. A blocking wait on any state then asks it, with no state
// lock held, to run one piece of that work before each block, and blocks
// only once it has none; so a task that waits on what it or its siblings
// queued (directly, or through then, when_all or when_any) never waits for
// work that only it could run. Timed waits do not help.
struct wait_helper {
  // Runs one piece of the thread's queued work; false when there is none.
  // May look again for a short while before it says so, returning early
  // once `ready` holds.
  virtual bool run_one_while_waiting(const std::atomic<bool>& ready) = 0;

 protected:
  ~wait_helper() = default;
};
inline thread_local wait_helper* current_wait_helper = nullptr;

class shared_state_base : public enable_shared_from_this<shared_state_base> {
 public:
  // NOLINTNEXTLINE(bugprone-throw-keyword-missing): `exception` is the member, initialised empty
  shared_state_base() : exception(), completed(false), satisfied(false) {}
  shared_state_base(const shared_state_base&) = delete;
  shared_state_base& operator=(const shared_state_base&) = delete;

  // Slot 1. Continuations that never ran go with the state.
  virtual ~shared_state_base() { continuations.clear(); }
  // Slot 2: whether the state runs its function lazily, on the first wait.
  virtual bool is_deferred() const noexcept { return false; }
  // Slot 3: runs a deferred function (with access_mutex held through lk).
  virtual void execute(unique_lock<mutex>& lk) NIVOR_REQUIRES(access_mutex) { (void)lk; }
  // Slot 4: the last step of making the state ready, with access_mutex held
  // through lk. May run on the thread that destroys a thread record. Runs
  // the continuations with lk released (they may use this state) and takes
  // lk back before returning; whoever makes the state ready keeps a
  // reference to it for the whole call.
  virtual void finished_hook(unique_lock<mutex>& lk) NIVOR_REQUIRES(access_mutex) {
    if (continuations.empty()) return;
    continuation_list ready;
    ready.swap(continuations);
    lk.unlock();
    continuation_runner::run(ready);
    lk.lock();
  }
  // Slot 5: blocks until the state is ready. lk holds access_mutex on
  // entry, on return and on thread_interrupted.
  // A thread with a wait_helper runs its work while the state is not ready.
  virtual void wait_until_ready(unique_lock<mutex>& lk) NIVOR_REQUIRES(access_mutex) {
    while (!completed.load(std::memory_order_relaxed)) {
      if (wait_helper* const h = current_wait_helper) {
        lk.unlock();
        bool ran = false;
        try {
          ran = h->run_one_while_waiting(completed);
        } catch (...) {
          lk.lock();
          throw;
        }
        lk.lock();
        if (ran) continue;
        if (completed.load(std::memory_order_relaxed)) break;
      }
      ready_cond.wait(lk);
    }
  }
  // Slot 6: with access_mutex held, a deferred state whose function first
  // waits for another deferred state names that state, so that a chain of
  // them runs from its far end without nesting one wait in the next.
  virtual shared_ptr<shared_state_base> deferred_parent() const NIVOR_REQUIRES(access_mutex) {
    return {};
  }
  // Slot 7: called by the last owner of an unrun deferred state, which is
  // about to destroy it: hands over the state's reference to that other
  // state, so that a long chain is released one state at a time.
  virtual shared_ptr<shared_state_base> release_deferred_parent() noexcept { return {}; }

  // Makes the state ready when it was handed over to a thread's exit.
  // Exempt: the lock goes on to mark_finished_internal through a unique_lock.
  void notify_deferred() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    unique_lock<mutex> lock(access_mutex);
    mark_finished_internal(lock);
  }

  // With access_mutex held: completed, then every waiter (ready_cond, then
  // each any_waiters entry in list order), then finished_hook.
  void mark_finished_internal(unique_lock<mutex>& lock) NIVOR_REQUIRES(access_mutex) {
    completed.store(true, std::memory_order_release);
    ready_cond.notify_all();
    for (condition_variable_any* cv : any_waiters) cv->notify_all();
    finished_hook(lock);
  }

  // Stores `e` (null: the result is already in place) and makes the state
  // ready; lk holds access_mutex on entry and is released on return.
  void finish_locked(std::exception_ptr e, unique_lock<mutex>& lk) NIVOR_REQUIRES(access_mutex) {
    exception = std::move(e);
    make_ready_and_unlock(lk);
  }
  // The same as a continuation's last step: the state's continuations are
  // handed to `made_ready` for the runner that runs the continuation.
  void finish_locked(std::exception_ptr e, unique_lock<mutex>& lk, continuation_list& made_ready)
      NIVOR_REQUIRES(access_mutex) {
    exception = std::move(e);
    make_ready_and_unlock(lk, made_ready);
  }

  // What mark_finished_internal does, in an order that spares the waiters a
  // second block: ready_cond is notified after access_mutex is released, so
  // a woken waiter finds it free. No wake-up is lost: a waiter that saw
  // `completed` false holds the condition's internal mutex before it lets
  // go of access_mutex, and the notification takes that internal mutex.
  // any_waiters are notified under access_mutex, because their conditions
  // may go as soon as it is released. The caller keeps a reference to the
  // state until this returns.
  void make_ready_and_unlock(unique_lock<mutex>& lk) NIVOR_REQUIRES(access_mutex) {
    continuation_list ready;
    make_ready_and_unlock(lk, ready);
    continuation_runner::run(ready);
  }
  // As above, but the continuations are handed to `made_ready` (ahead of
  // what it holds), not run.
  void make_ready_and_unlock(unique_lock<mutex>& lk, continuation_list& made_ready)
      NIVOR_REQUIRES(access_mutex) {
    satisfied = true;
    completed.store(true, std::memory_order_release);
    for (condition_variable_any* cv : any_waiters) cv->notify_all();
    continuation_list ready;
    ready.swap(continuations);
    lk.unlock();
    ready_cond.notify_all();
    made_ready.splice_front(ready);
  }

  // Whether the state is ready, without a lock. Everything the producer
  // stored (result, exception) is written before `completed` is released,
  // and never changes afterwards, so a true answer makes it visible.
  bool is_ready_now() const noexcept { return completed.load(std::memory_order_acquire); }

  // Blocks until the state is ready, first running a deferred function on
  // this thread (after any deferred states it waits for, farthest first).
  // lk holds access_mutex. An interruption point: on thread_interrupted lk
  // is held again and the state is as it was.
  void wait_internal(unique_lock<mutex>& lk) NIVOR_REQUIRES(access_mutex) {
    if (completed.load(std::memory_order_relaxed)) return;
    if (is_deferred()) {
      if (shared_ptr<shared_state_base> parent = deferred_parent()) {
        lk.unlock();
        run_deferred_chain(std::move(parent));
        lk.lock();
      }
      if (is_deferred()) execute(lk);
    }
    wait_until_ready(lk);
  }

  // Runs c once the state is ready: now, on this thread, if it already is.
  void add_continuation(std::unique_ptr<continuation_base> c) {
    {
      lock_guard<mutex> lk(access_mutex);
      if (!completed.load(std::memory_order_relaxed)) {
        continuations.push_back(c.release());
        return;
      }
    }
    continuation_runner::run(c.release());
  }

  // A state made ready before it is shared (make_ready_future and its
  // kind): nobody can wait on it or lock it yet, so no lock is taken and
  // nobody is woken.
  void make_ready_unshared() noexcept NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    satisfied = true;
    completed = true;
  }

  std::exception_ptr exception;  // see the top of this file
  std::atomic<bool> completed;
  mutex access_mutex;
  condition_variable ready_cond;
  std::list<condition_variable_any*> any_waiters NIVOR_GUARDED_BY(access_mutex);
  bool satisfied NIVOR_GUARDED_BY(access_mutex);
  continuation_list continuations NIVOR_GUARDED_BY(access_mutex);

 private:
  // Makes ready the deferred states that `s` waits for, then `s`, from the
  // far end of the chain: each one's function then finds its parent ready.
  // Exempt: each state's lock is held through a unique_lock.
  static void run_deferred_chain(shared_ptr<shared_state_base> s) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    std::vector<shared_ptr<shared_state_base>> chain;
    while (s) {
      unique_lock<mutex> lk(s->access_mutex);
      if (s->completed.load(std::memory_order_relaxed)) break;
      shared_ptr<shared_state_base> parent = s->is_deferred() ? s->deferred_parent() : nullptr;
      lk.unlock();
      chain.push_back(std::move(s));
      s = std::move(parent);
    }
    while (!chain.empty()) {
      {
        unique_lock<mutex> lk(chain.back()->access_mutex);
        chain.back()->wait_internal(lk);
      }
      chain.pop_back();
    }
  }
};

// Releases a reference to a state that may be the last one to an unrun
// deferred chain: each state is destroyed after its parent reference has
// been taken out of it, so no destructor nests in another.
inline void release_deferred_chain(shared_ptr<shared_state_base> s) noexcept {
  while (s && s.use_count() == 1) {
    shared_ptr<shared_state_base> parent = s->release_deferred_parent();
    s.reset();
    s = std::move(parent);
  }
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

  void check_unsatisfied() const NIVOR_REQUIRES(access_mutex) {
    if (satisfied) throw_future_error(future_errc::promise_already_satisfied);
  }

  // Exempt (these two and abandon): the lock goes on to finish_locked
  // through a unique_lock.
  template <class... A>
  void set_value(A&&... a) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    unique_lock<mutex> lk(access_mutex);
    check_unsatisfied();
    result.emplace(std::forward<A>(a)...);
    finish_locked(nullptr, lk);
  }

  void set_exception(std::exception_ptr e) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    unique_lock<mutex> lk(access_mutex);
    check_unsatisfied();
    finish_locked(std::move(e), lk);
  }

  // Stores the result now; the state becomes ready when the calling thread
  // ends. If the hand-over cannot be registered nothing is stored.
  template <class... A>
  void set_value_at_thread_exit(A&&... a) {
    lock_guard<mutex> lk(access_mutex);
    check_unsatisfied();
    result.emplace(std::forward<A>(a)...);
    hand_over_to_thread_exit([this]() noexcept { result.reset(); });
  }

  // `e` is moved into the state (the check misses the move in the template):
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  void set_exception_at_thread_exit(std::exception_ptr e) {
    lock_guard<mutex> lk(access_mutex);
    check_unsatisfied();
    exception = std::move(e);
    hand_over_to_thread_exit([this]() noexcept { exception = nullptr; });
  }

  // The producer goes away: broken_promise unless a result is (or will be)
  // stored.
  void abandon() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    unique_lock<mutex> lk(access_mutex);
    if (!satisfied) finish_locked(make_future_error_ptr(future_errc::broken_promise), lk);
  }

 private:
  // With access_mutex held and the result stored: the state is satisfied,
  // to become ready when the calling thread ends. If the hand-over cannot
  // be registered, take_back() removes the result and the state is
  // unsatisfied again.
  template <class TakeBack>
  void hand_over_to_thread_exit(TakeBack take_back) NIVOR_REQUIRES(access_mutex) {
    satisfied = true;
    try {
      detail::make_ready_at_thread_exit(shared_from_this());
    } catch (...) {
      satisfied = false;
      take_back();
      throw;
    }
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
    const typename traits::pointer fp =
        std::pointer_traits<typename traits::pointer>::pointer_to(*p);
    p->~State();
    traits::deallocate(alloc, fp, 1);
  }
};

// The state comes from `a`, rebound to State; only the small control block
// comes from operator new. If that cannot be made, the state is destroyed
// and given back before the exception propagates.
template <class State, class Alloc, class... A>
shared_ptr<State> make_state(const Alloc& a, A&&... args) {
  using deleter = allocator_delete<State, Alloc>;
  typename deleter::traits::allocator_type sa(a);
  // The allocator's pointer may be a class: the raw address is taken from
  // what it points at, and the memory goes back as the pointer it came as.
  const typename deleter::traits::pointer fp = deleter::traits::allocate(sa, 1);
  State* const p = std::addressof(*fp);
  try {
    ::new (static_cast<void*>(p)) State(std::forward<A>(args)...);
  } catch (...) {
    deleter::traits::deallocate(sa, fp, 1);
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

// Exempt: the lock goes on to wait_internal through a unique_lock.
inline void wait_state(shared_state_base& s) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
  if (s.is_ready_now()) return;
  unique_lock<mutex> lk(s.access_mutex);
  s.wait_internal(lk);
}

// Makes an interruption request pending again on the calling thread (one
// that a function run there consumed), so that the thread's own next
// interruption point still throws: a worker that runs tasks for others is
// not kept from stopping by one of them.
inline void keep_interruption_requested() {
  thread_data_base* const self = get_current_thread_data();
  if (!self) return;
  lock_guard<mutex> lk(self->state_mutex);
  self->interruption_pending = true;
}

// The scope of a function run on behalf of a future (a then() function, a
// packaged_task's callable, a deferred function run by a waiter, a task
// given to an executor). What ends the function goes to that future. A
// thread_interrupted that ends it has either consumed a request at an
// interruption point of this thread, which is made pending again here
// (keep_interruption_requested), or was read out of another future that
// holds one (a task stopped elsewhere), which consumed nothing here and
// must leave this thread's requests alone. The reads are told apart by the
// exception object: get() on a future notes the thread_interrupted it
// rethrows (rethrow_stored) in the innermost such scope of its thread, and
// that scope keeps the object alive, so a request consumed later never
// takes its place. Nested scopes (a continuation run by a setting call
// inside another one's function) each note their own reads. The per-thread
// part is one pointer, trivially destroyed: usable in exit functions.
class future_work_scope {
 public:
  future_work_scope() noexcept : outer_(innermost()) { innermost() = &read_; }
  ~future_work_scope() { innermost() = outer_; }
  future_work_scope(const future_work_scope&) = delete;
  future_work_scope& operator=(const future_work_scope&) = delete;

  // In a handler of what ended the function: the exception for its future.
  std::exception_ptr ending_exception() {
    std::exception_ptr e = std::current_exception();
    if (e != read_) {
      try {
        throw;
      } catch (const thread_interrupted&) {
        keep_interruption_requested();
      } catch (...) {
      }
    }
    return e;
  }

  // Rethrows a future's stored exception; a thread_interrupted is noted as
  // read in the innermost scope of the calling thread, if any.
  [[noreturn]] static void rethrow_stored(const std::exception_ptr& e) {
    if (std::exception_ptr* const read = innermost()) {
      try {
        std::rethrow_exception(e);
      } catch (const thread_interrupted&) {
        *read = e;
        throw;
      }
    }
    std::rethrow_exception(e);
  }

 private:
  static std::exception_ptr*& innermost() noexcept {
    static thread_local std::exception_ptr* scope = nullptr;
    return scope;
  }

  std::exception_ptr read_;
  std::exception_ptr* const outer_;
};

// Invokes a stored callable and its stored arguments as rvalues, as async
// and thread do.
template <class Tuple>
decltype(auto) invoke_stored(Tuple& fn) {
  return std::apply([](auto&... a) -> decltype(auto) { return std::invoke(std::move(a)...); }, fn);
}

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_FUTURE_STATE_HPP
