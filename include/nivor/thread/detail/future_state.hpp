// The base of every future's shared state, and the "future" error category.
//
// Layout contract with the library (which makes states ready when the
// thread that registered them with make_ready_at_thread_exit ends): the
// fields `completed`, then `access_mutex`, `ready_cond`, `any_waiters`
// directly one after another; and finished_hook as the fourth virtual
// operation.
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

#include <exception>
#include <list>
#include <memory>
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
// ready, or on the registering thread if it already was.
struct continuation_base {
  continuation_base() = default;
  continuation_base(const continuation_base&) = delete;
  continuation_base& operator=(const continuation_base&) = delete;
  virtual ~continuation_base() {}
  virtual void run() noexcept = 0;
};

class shared_state_base : public enable_shared_from_this<shared_state_base> {
 public:
  shared_state_base() : exception(), completed(false), satisfied(false) {}
  shared_state_base(const shared_state_base&) = delete;
  shared_state_base& operator=(const shared_state_base&) = delete;

  // Slot 1.
  virtual ~shared_state_base() {}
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
    std::vector<std::unique_ptr<continuation_base>> ready;
    ready.swap(continuations);
    lk.unlock();
    run_continuations(ready);
    lk.lock();
  }
  // Slot 5: blocks until the state is ready. lk holds access_mutex on
  // entry, on return and on thread_interrupted.
  virtual void wait_until_ready(unique_lock<mutex>& lk) {
    while (!completed) ready_cond.wait(lk);
  }

  // Makes the state ready when it was handed over to a thread's exit.
  void notify_deferred() {
    unique_lock<mutex> lock(access_mutex);
    mark_finished_internal(lock);
  }

  // With access_mutex held: completed, then every waiter (ready_cond, then
  // each any_waiters entry in list order), then finished_hook.
  void mark_finished_internal(unique_lock<mutex>& lock) {
    completed = true;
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
    completed = true;
    for (condition_variable_any* cv : any_waiters) cv->notify_all();
    std::vector<std::unique_ptr<continuation_base>> ready;
    ready.swap(continuations);
    lk.unlock();
    ready_cond.notify_all_after_unlock();
    run_continuations(ready);
  }

  // Blocks until the state is ready, first running a deferred function on
  // this thread. lk holds access_mutex. An interruption point: on
  // thread_interrupted lk is held again and the state is as it was.
  void wait_internal(unique_lock<mutex>& lk) {
    if (completed) return;
    if (is_deferred()) execute(lk);
    wait_until_ready(lk);
  }

  // Runs c once the state is ready: now, on this thread, if it already is.
  void add_continuation(std::unique_ptr<continuation_base> c) {
    unique_lock<mutex> lk(access_mutex);
    if (!completed) {
      continuations.push_back(std::move(c));
      return;
    }
    lk.unlock();
    c->run();
  }

  static void run_continuations(std::vector<std::unique_ptr<continuation_base>>& ready) noexcept {
    for (std::unique_ptr<continuation_base>& c : ready) {
      c->run();
      c.reset();
    }
  }

  std::exception_ptr exception;
  bool completed;
  mutex access_mutex;
  condition_variable ready_cond;
  std::list<condition_variable_any*> any_waiters;
  bool satisfied;
  std::vector<std::unique_ptr<continuation_base>> continuations;
};

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_FUTURE_STATE_HPP
