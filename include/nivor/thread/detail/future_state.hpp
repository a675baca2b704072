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
// mutex of each any_waiters entry is taken in turn.
#ifndef NIVOR_THREAD_DETAIL_FUTURE_STATE_HPP
#define NIVOR_THREAD_DETAIL_FUTURE_STATE_HPP

#include <exception>
#include <list>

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

class shared_state_base : public enable_shared_from_this<shared_state_base> {
 public:
  shared_state_base() : exception(), completed(false) {}
  shared_state_base(const shared_state_base&) = delete;
  shared_state_base& operator=(const shared_state_base&) = delete;

  // Slot 1.
  virtual ~shared_state_base() {}
  // Slot 2: whether the state runs its function lazily, on the first wait.
  virtual bool is_deferred() const noexcept { return false; }
  // Slot 3: runs a deferred function (with access_mutex held through lk).
  virtual void execute(unique_lock<mutex>& lk) { (void)lk; }
  // Slot 4: the last step of making the state ready, with access_mutex held
  // through lk. May run on the thread that destroys a thread record.
  virtual void finished_hook(unique_lock<mutex>& lk) { (void)lk; }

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

  std::exception_ptr exception;
  bool completed;
  mutex access_mutex;
  condition_variable ready_cond;
  std::list<condition_variable_any*> any_waiters;
};

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_FUTURE_STATE_HPP
