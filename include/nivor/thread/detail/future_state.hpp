// The base of every future's shared state, and the "future" error category.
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
// access_mutex guards every field of the state. Lock order: access_mutex,
// then the internal mutex of ready_cond, released before the internal
// mutex of each any_waiters entry is taken in turn. No code holds the
// access_mutex of two states at once, except wait_for_any, which takes them
// in address order; continuations therefore run with no state lock held.
//
// Life of a state: not satisfied -> satisfied (a result is stored, or its
// producer has claimed the right to store one) -> completed (ready: waiters
// woken, continuations run). A result handed over to a thread's end stays
// satisfied but not completed until that thread's record goes.
#ifndef NIVOR_THREAD_DETAIL_FUTURE_STATE_HPP
#define NIVOR_THREAD_DETAIL_FUTURE_STATE_HPP

#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/enable_shared_from_this.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/system/error_code.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/pthread/condition_variable.hpp"
#include "nivor/thread/pthread/mutex.hpp"

namespace nivor {

// The category of future_errc codes; one instance for the whole process,
// valid until it ends.
NIVOR_THREAD_DECL const system::error_category& future_category() noexcept;

namespace detail {

// Work to do once a state is ready (future::then, when_all, when_any). Runs
// exactly once, with no state lock held, on the thread that makes the state
// ready, or on the registering thread if it already was. Continuations
// waiting for one state form a singly linked list through `next`, which
// owns the rest of the list.
struct continuation_base {
  continuation_base() = default;
  continuation_base(const continuation_base&) = delete;
  continuation_base& operator=(const continuation_base&) = delete;
  virtual ~continuation_base() {}
  virtual void run() noexcept = 0;

  continuation_base* next = nullptr;
};

// A list of continuations in registration order. Its owner deletes what is
// left with clear(); it is trivially destructible, so a thread's queue
// (below) needs no destructor at thread exit.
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
  // Appends every node of `other`, which is left empty.
  void splice_back(continuation_list& other) noexcept {
    if (!other.head_) return;
    if (tail_) {
      tail_->next = other.head_;
    } else {
      head_ = other.head_;
    }
    tail_ = other.tail_;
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

// The continuations a thread is running, as a trampoline. Running a
// continuation makes another state ready, which runs that state's
// continuations, and so on down a then() chain; nested deeper than
// max_nesting, a ready list is queued on the thread instead, and the
// outermost run on the thread works the queue off, first in, first out. A
// chain of any length thus runs in bounded stack, link after link, each
// continuation exactly once, and the continuations of one state in the
// order they were added (a queued list runs after the lists in progress
// nearer the top, not nested inside them). A thread about to block in a
// future wait first runs what it has queued, since what it waits for may
// be among it.
class continuation_runner {
 public:
  static void run(continuation_list& ready) noexcept {
    if (ready.empty()) return;
    continuation_runner& self = this_thread_runner();
    if (self.depth_ >= max_nesting) {
      self.queued_.splice_back(ready);
      return;
    }
    ++self.depth_;
    run_each(ready);
    if (self.depth_ == 1) run_each(self.queued_);
    --self.depth_;
  }
  static void run(continuation_base* c) noexcept {
    continuation_list one;
    one.push_back(c);
    run(one);
  }
  // Runs what this thread has queued (before it blocks in a wait).
  static void run_queued() noexcept {
    continuation_runner& self = this_thread_runner();
    if (self.queued_.empty()) return;
    ++self.depth_;
    run_each(self.queued_);
    --self.depth_;
  }
  static bool has_queued() noexcept { return !this_thread_runner().queued_.empty(); }

 private:
  static constexpr unsigned max_nesting = 8;

  // Deletes each node right after it ran; nodes queued meanwhile on
  // `list` (the thread's queue) are run as well.
  static void run_each(continuation_list& list) noexcept {
    while (continuation_base* c = list.pop_front()) {
      c->run();
      delete c;
    }
  }
  static continuation_runner& this_thread_runner() noexcept {
    static thread_local continuation_runner runner;
    return runner;
  }

  constexpr continuation_runner() noexcept = default;

  continuation_list queued_;
  unsigned depth_ = 0;
};

class shared_state_base : public enable_shared_from_this<shared_state_base> {
 public:
  shared_state_base() : exception(), completed(false), satisfied(false) {}
  shared_state_base(const shared_state_base&) = delete;
  shared_state_base& operator=(const shared_state_base&) = delete;

  // Slot 1. Continuations that never ran go with the state.
  virtual ~shared_state_base() { continuations.clear(); }
  // Slot 2: whether the state runs its function lazily, on the first wait.
  virtual bool is_deferred() const noexcept { return false; }
  // Slot 3: runs a deferred function (with access_mutex held through lk).
  virtual void execute(unique_lock<mutex>& lk) { (void)lk; }
  // Slot 4: the last step of making the state ready, with access_mutex held
  // through lk. May run on the thread that destroys a thread record. Runs
  // the continuations with lk released (they may use this state) and takes
  // lk back before returning; whoever makes the state ready keeps a
  // reference to it for the whole call.
  virtual void finished_hook(unique_lock<mutex>& lk) {
    if (continuations.empty()) return;
    continuation_list ready;
    ready.swap(continuations);
    lk.unlock();
    continuation_runner::run(ready);
    lk.lock();
  }
  // Slot 5: blocks until the state is ready. lk holds access_mutex on
  // entry, on return and on thread_interrupted.
  virtual void wait_until_ready(unique_lock<mutex>& lk) {
    while (!completed.load(std::memory_order_relaxed)) ready_cond.wait(lk);
  }
  // Slot 6: with access_mutex held, a deferred state whose function first
  // waits for another deferred state names that state, so that a chain of
  // them runs from its far end without nesting one wait in the next.
  virtual shared_ptr<shared_state_base> deferred_parent() const { return {}; }
  // Slot 7: called by the last owner of an unrun deferred state, which is
  // about to destroy it: hands over the state's reference to that other
  // state, so that a long chain is released one state at a time.
  virtual shared_ptr<shared_state_base> release_deferred_parent() noexcept { return {}; }

  // Makes the state ready when it was handed over to a thread's exit.
  void notify_deferred() {
    unique_lock<mutex> lock(access_mutex);
    mark_finished_internal(lock);
  }

  // With access_mutex held: completed, then every waiter (ready_cond, then
  // each any_waiters entry in list order), then finished_hook.
  void mark_finished_internal(unique_lock<mutex>& lock) {
    completed.store(true, std::memory_order_release);
    ready_cond.notify_all();
    for (condition_variable_any* cv : any_waiters) cv->notify_all();
    finished_hook(lock);
  }

  // Stores `e` (null: the result is already in place) and makes the state
  // ready; lk holds access_mutex on entry and is released on return.
  void finish_locked(std::exception_ptr e, unique_lock<mutex>& lk) {
    exception = std::move(e);
    make_ready_and_unlock(lk);
  }

  // What mark_finished_internal does, in an order that spares the waiters a
  // second block: ready_cond is notified after access_mutex is released
  // (and without holding its own internal mutex across the broadcast), so a
  // woken waiter finds both free. No wake-up is lost: a waiter that saw
  // `completed` false holds the condition's internal mutex before it lets
  // go of access_mutex, and the notification takes that internal mutex.
  // any_waiters are notified under access_mutex, because their conditions
  // may go as soon as it is released. The caller keeps a reference to the
  // state until this returns.
  void make_ready_and_unlock(unique_lock<mutex>& lk) {
    satisfied = true;
    completed.store(true, std::memory_order_release);
    for (condition_variable_any* cv : any_waiters) cv->notify_all();
    continuation_list ready;
    ready.swap(continuations);
    lk.unlock();
    ready_cond.notify_all_after_unlock();
    continuation_runner::run(ready);
  }

  // Whether the state is ready, without a lock. Everything the producer
  // stored (result, exception) is written before `completed` is released,
  // and never changes afterwards, so a true answer makes it visible.
  bool is_ready_now() const noexcept { return completed.load(std::memory_order_acquire); }

  // Blocks until the state is ready, first running a deferred function on
  // this thread (after any deferred states it waits for, farthest first).
  // lk holds access_mutex. An interruption point: on thread_interrupted lk
  // is held again and the state is as it was.
  void wait_internal(unique_lock<mutex>& lk) {
    if (completed.load(std::memory_order_relaxed)) return;
    if (continuation_runner::has_queued()) {
      lk.unlock();
      continuation_runner::run_queued();
      lk.lock();
      if (completed.load(std::memory_order_relaxed)) return;
    }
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
    unique_lock<mutex> lk(access_mutex);
    if (!completed.load(std::memory_order_relaxed)) {
      continuations.push_back(c.release());
      return;
    }
    lk.unlock();
    continuation_runner::run(c.release());
  }

  std::exception_ptr exception;
  std::atomic<bool> completed;
  mutex access_mutex;
  condition_variable ready_cond;
  std::list<condition_variable_any*> any_waiters;
  bool satisfied;
  continuation_list continuations;

 private:
  // Makes ready the deferred states that `s` waits for, then `s`, from the
  // far end of the chain: each one's function then finds its parent ready.
  static void run_deferred_chain(shared_ptr<shared_state_base> s) {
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

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_FUTURE_STATE_HPP
