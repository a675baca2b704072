// Internal: the per-thread record and the interruption checker.
// Its file name appears in check reports: keep it.
// The record's documented layout names this file too.
//
// The per-thread record and the interruption checker: the library's side of
// nivor::thread (thread.hpp) and of interruption (interruption.hpp).
//
// Every thread that uses the library has one record, derived from
// thread_data_base: a thread started by the library runs on a record its
// creator supplied; any other thread (main, raw pthread_create) gets an
// externally_launched_thread record the first time it needs one.
//
// Layout contract (callers derive records): the fields below, in this
// order, and the virtual slots: destructor, run, notify_all_at_thread_exit.
//
// Lock rules:
//  - state_mutex guards join_claimed, interruption_pending, waiting_mutex
//    and current_cond.
//  - finished and join_completed are written holding both state_mutex and
//    finished_condition's internal mutex (state_mutex first), so a reader
//    may hold either: joiners read them under the internal mutex while they
//    wait on finished_condition, holding no state_mutex at all.
//  - exit_callbacks, tss_slots, notify, async_states_ and interruptible are
//    owner-only: touched by the thread itself while the record is in use,
//    and by the destructor afterwards; no lock.
//  - thread_handle is written before any other thread can reach the record.
//  - Lock order: a caller's mutex, then one record's state_mutex, then one
//    condition variable's internal_mutex, which is a leaf (nothing is locked
//    while it is held). Never two records' state_mutex at once: a joiner
//    takes the target's state_mutex alone (to claim the join), and its wait
//    takes its own state_mutex and then the target's internal mutex.
//    pthread_join is called with no lock held. thread::interrupt takes the
//    target's state_mutex, then the internal mutex the target published.
//    The thread-safety analysis checks none of this order, and
//    NIVOR_ACQUIRED_AFTER cannot express it: that attribute orders named
//    capability members, and of the three only state_mutex is one (the
//    caller's mutex is no member, the internal mutexes are plain
//    pthread_mutex_t); clang also checks it only under -Wthread-safety-beta.
//
// Join flags (finished, join_claimed, join_completed):
//   F F F  running; may be joined or detached
//   T F F  finished; the first joiner to look claims the POSIX join
//   T T F  finished; one joiner is making the POSIX join, others wait
//   T T T  joined, or finished after a detach
//   F T T  running detached
// No flag ever goes back to false.
#ifndef NIVOR_THREAD_PTHREAD_THREAD_DATA_HPP
#define NIVOR_THREAD_PTHREAD_THREAD_DATA_HPP

#include <pthread.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/enable_shared_from_this.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/detail/thread_shortcuts.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/lock_guard.hpp"
#include "nivor/thread/pthread/condition_variable_fwd.hpp"
#include "nivor/thread/pthread/mutex.hpp"
#include "nivor/thread/pthread/posix.hpp"
#include "nivor/thread/pthread/thread_heap_alloc.hpp"

namespace nivor {

namespace detail {

class shared_state_base;

// The abstract function object an exit-callback node owns. Slots: the
// virtual destructor, then the call operator.
struct thread_exit_function_base {
  virtual ~thread_exit_function_base() {}
  virtual void operator()() = 0;
};

struct thread_exit_callback_node {
  thread_exit_function_base* function;  // owned; may be null
  thread_exit_callback_node* next;

  thread_exit_callback_node(thread_exit_function_base* function_, thread_exit_callback_node* next_)
      : function(function_), next(next_) {}
};

// tss_data_node, a slot of tss_slots, is in detail/thread_shortcuts.hpp:
// the inline thread_specific_ptr::get reads its value.

struct thread_data_base;
using thread_data_ptr = shared_ptr<thread_data_base>;

struct NIVOR_THREAD_DECL thread_data_base : enable_shared_from_this<thread_data_base> {
  thread_data_ptr keep_alive;
  pthread_t thread_handle;
  mutex state_mutex;
  condition_variable finished_condition;  // internal_mutex and cond, nothing more
  bool finished;                          // written under state_mutex and its internal mutex
  bool join_claimed;                      // state_mutex, except in a detached start
  bool join_completed;                    // as finished, except in a detached start
  thread_exit_callback_node* exit_callbacks;
  std::map<const void*, tss_data_node> tss_slots;
  pthread_mutex_t* waiting_mutex NIVOR_GUARDED_BY(state_mutex);
  pthread_cond_t* current_cond NIVOR_GUARDED_BY(state_mutex);
  std::vector<std::pair<condition_variable*, mutex*>> notify;
  std::vector<shared_ptr<shared_state_base>> async_states_;
  bool interruptible;
  bool interruption_pending NIVOR_GUARDED_BY(state_mutex);

  thread_data_base()
      : thread_handle(),
        finished(false),
        join_claimed(false),
        join_completed(false),
        exit_callbacks(nullptr),
        waiting_mutex(nullptr),
        current_cond(nullptr),
        interruptible(true),
        interruption_pending(false) {}
  thread_data_base(const thread_data_base&) = delete;
  thread_data_base& operator=(const thread_data_base&) = delete;

  // Fires anything still registered in notify (notify_all, then unlock,
  // pair by pair in registration order) and async_states_ (made ready, in
  // order), then destroys the fields.
  virtual ~thread_data_base();

  // Runs the thread's work, once, on the new thread.
  virtual void run() = 0;

  // Appends the pair; an allocation failure reaches the caller.
  virtual void notify_all_at_thread_exit(condition_variable* cv, mutex* m) {
    notify.push_back(std::pair<condition_variable*, mutex*>(cv, m));
  }

  void make_ready_at_thread_exit(shared_ptr<shared_state_base> as) {
    async_states_.push_back(std::move(as));
  }
};

// The calling thread's record, or null. Never creates a record. A caller
// may change its own record's interruption state through the pointer (a
// task that ended by thread_interrupted sets interruption_pending again);
// so the call also makes the thread's next interruption point look at the
// record under state_mutex rather than trust that nothing changed.
NIVOR_THREAD_DECL thread_data_base* get_current_thread_data();

// The waiting thread's side of an interruptible wait on (cond, cond_mutex).
//
// Construction (an interruption point): under the record's state_mutex,
// delivers a pending request (throws thread_interrupted), publishes the
// condition as waiting_mutex/current_cond, and locks cond_mutex; then
// releases state_mutex. A thread without a record, or with interruption
// disabled, only locks cond_mutex (the wait is not armed).
//
// unpublish() (after the POSIX wait): releases cond_mutex, then under
// state_mutex clears the published pair and, if armed, takes a pending
// request: the interruption decision is made here, and the result says
// whether a request was taken. A request that comes later stays pending for
// the next interruption point. The lock is a consistency check: if it
// failed, the condition would stay published (and an interrupter would lock
// the mutex of a condition that may be gone).
//
// The destructor (a way out by exception) releases cond_mutex if still held
// and unpublishes without taking a request. cond_mutex is released exactly
// once on every path, and state_mutex is never taken while cond_mutex is
// held.
class interruption_checker {
 public:
  interruption_checker(pthread_mutex_t* cond_mutex, pthread_cond_t* cond)
      : current_record(get_current_thread_data()),
        m(cond_mutex),
        armed(current_record != nullptr && current_record->interruptible),
        locked(false),
        published(false) {
    if (armed) {
      lock_guard<mutex> guard(current_record->state_mutex);
      check_for_interruption();
      current_record->waiting_mutex = m;
      current_record->current_cond = cond;
      published = true;
      NIVOR_VERIFY_TEXT(!posix::mutex_lock(m), "!posix::pthread_mutex_lock(m)");
    } else {
      NIVOR_VERIFY_TEXT(!posix::mutex_lock(m), "!posix::pthread_mutex_lock(m)");
    }
    locked = true;
  }
  interruption_checker(const interruption_checker&) = delete;
  interruption_checker& operator=(const interruption_checker&) = delete;
  ~interruption_checker() noexcept {
    if (locked) unlock_internal();
    if (published) clear(false);
  }

  // Releases cond_mutex (if still held) and unpublishes; true when a
  // pending request was taken.
  bool unpublish() noexcept {
    if (locked) unlock_internal();
    return published && clear(true);
  }

 private:
  void unlock_internal() noexcept {
    locked = false;
    NIVOR_VERIFY_TEXT(!posix::mutex_unlock(m), "!posix::pthread_mutex_unlock(m)");
  }
  // Out of the analysis: its checked POSIX lock and unlock of state_mutex
  // must stay here (their reports name this function), where no scoped
  // capability can stand for them.
  bool clear(bool take_request) noexcept NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    published = false;
    NIVOR_VERIFY_TEXT(!posix::mutex_lock(current_record->state_mutex.native_handle()),
                      "!posix::pthread_mutex_lock(current_record->state_mutex.native_handle())");
    current_record->waiting_mutex = nullptr;
    current_record->current_cond = nullptr;
    const bool taken = take_request && current_record->interruption_pending;
    if (taken) current_record->interruption_pending = false;
    NIVOR_VERIFY_TEXT(!posix::mutex_unlock(current_record->state_mutex.native_handle()),
                      "!posix::pthread_mutex_unlock(current_record->state_mutex.native_handle())");
    return taken;
  }
  void check_for_interruption() NIVOR_REQUIRES(current_record->state_mutex) {
    if (current_record->interruption_pending) {
      current_record->interruption_pending = false;
      throw thread_interrupted();
    }
  }

  thread_data_base* const current_record;
  pthread_mutex_t* m;
  const bool armed;
  bool locked;
  bool published;
};

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_PTHREAD_THREAD_DATA_HPP
