// The per-thread record and the interruption checker.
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
//  - state_mutex guards finished, join_claimed, join_completed,
//    interruption_pending, waiting_mutex and current_cond.
//  - exit_callbacks, tss_slots, notify, async_states_ and interruptible are
//    owner-only: touched by the thread itself while the record is in use,
//    and by the destructor afterwards; no lock.
//  - thread_handle is written before any other thread can reach the record.
//  - Lock order: a caller's mutex, then a record's state_mutex, then a
//    condition variable's internal_mutex.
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

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/enable_shared_from_this.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/lock_guard.hpp"
#include "nivor/thread/pthread/condition_variable_fwd.hpp"
#include "nivor/thread/pthread/mutex.hpp"
#include "nivor/thread/pthread/posix.hpp"
#include "nivor/thread/pthread/thread_heap_alloc.hpp"

namespace nivor {

class thread_attributes {
 public:
  using native_handle_type = pthread_attr_t*;

  thread_attributes() {
    const int res = ::pthread_attr_init(&val_);
    if (res) {
      nivor::throw_exception(thread_resource_error(
          res, "nivor::thread_attributes constructor failed in pthread_attr_init"));
    }
  }
  thread_attributes(const thread_attributes&) = delete;
  thread_attributes& operator=(const thread_attributes&) = delete;
  ~thread_attributes() {
    const int res = ::pthread_attr_destroy(&val_);
    NIVOR_VERIFY(res == 0);
  }

  // Rounded up to the platform's minimum and page size; throws
  // thread_resource_error (EINVAL) when the platform refuses the size.
  void set_stack_size(std::size_t size) {
    if (size == 0) return;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) {
      const std::size_t page_size = static_cast<std::size_t>(page);
      size = (size + page_size - 1) / page_size * page_size;
    }
    if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN))
      size = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    const int res = ::pthread_attr_setstacksize(&val_, size);
    if (res) {
      nivor::throw_exception(thread_resource_error(
          res, "nivor::thread_attributes::set_stack_size failed in pthread_attr_setstacksize"));
    }
  }
  std::size_t get_stack_size() const noexcept {
    std::size_t size = 0;
    ::pthread_attr_getstacksize(&val_, &size);
    return size;
  }

  // The new thread names itself before running its callable. A name longer
  // than the platform allows is cut at a UTF-8 character boundary.
  void set_name(std::string name) { name_ = std::move(name); }
  const std::string& get_name() const noexcept { return name_; }

  native_handle_type native_handle() noexcept { return &val_; }
  const pthread_attr_t* native_handle() const noexcept { return &val_; }

 private:
  pthread_attr_t val_;
  std::string name_;
};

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

struct tss_data_node {
  using cleanup_func_t = void (*)(void*);
  using cleanup_caller_t = void (*)(cleanup_func_t, void*);

  cleanup_caller_t cleanup_invoker;  // the only way cleanup_function is called
  cleanup_func_t cleanup_function;   // may be null: no disposal
  void* value;                       // may be null

  tss_data_node(cleanup_caller_t cleanup_invoker_, cleanup_func_t cleanup_function_, void* value_)
      : cleanup_invoker(cleanup_invoker_), cleanup_function(cleanup_function_), value(value_) {}
};

struct thread_data_base;
using thread_data_ptr = shared_ptr<thread_data_base>;

struct NIVOR_THREAD_DECL thread_data_base : enable_shared_from_this<thread_data_base> {
  thread_data_ptr keep_alive;
  pthread_t thread_handle;
  mutex state_mutex;
  condition_variable finished_condition;
  bool finished NIVOR_GUARDED_BY(state_mutex);
  bool join_claimed;    // state_mutex, except in a detached start
  bool join_completed;  // state_mutex, except in a detached start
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

  // Fires anything still registered in notify (unlock, then notify_all,
  // pair by pair in registration order) and async_states_ (made ready, in
  // order), then destroys the fields.
  virtual ~thread_data_base();

  // Runs the thread's work, once, on the new thread.
  virtual void run() = 0;

  // Appends the pair; an allocation failure reaches the caller.
  virtual void notify_all_at_thread_exit(condition_variable* cv, mutex* m) {
    notify.push_back(std::pair<condition_variable*, mutex*>(cv, m));
  }

  void make_ready_at_thread_exit(shared_ptr<shared_state_base> as) { async_states_.push_back(as); }
};

// The calling thread's record, or null. Never creates a record.
NIVOR_THREAD_DECL thread_data_base* get_current_thread_data();

// Publishes the waiting thread's condition in its record for the length of
// an armed wait and delivers a pending interruption before the wait blocks.
// On construction the condition's internal mutex is held; unlock_if_locked
// (or the destructor) releases it first and then clears the published
// fields, so state_mutex is never taken while internal_mutex is held.
class interruption_checker {
 public:
  interruption_checker(pthread_mutex_t* cond_mutex, pthread_cond_t* cond)
      : current_record(get_current_thread_data()),
        m(cond_mutex),
        armed(current_record != nullptr && current_record->interruptible),
        released(false) {
    if (armed) {
      lock_guard<mutex> guard(current_record->state_mutex);
      check_for_interruption();
      current_record->waiting_mutex = m;
      current_record->current_cond = cond;
      NIVOR_VERIFY(!posix::pthread_mutex_lock(m));
    } else {
      NIVOR_VERIFY(!posix::pthread_mutex_lock(m));
    }
  }
  interruption_checker(const interruption_checker&) = delete;
  interruption_checker& operator=(const interruption_checker&) = delete;
  ~interruption_checker() noexcept(false) { unlock_if_locked(); }

  void unlock_if_locked() {
    if (released) return;
    NIVOR_VERIFY(!posix::pthread_mutex_unlock(m));
    if (armed) {
      lock_guard<mutex> guard(current_record->state_mutex);
      current_record->waiting_mutex = nullptr;
      current_record->current_cond = nullptr;
    }
    released = true;
  }

 private:
  // Called with state_mutex held.
  void check_for_interruption() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    if (current_record->interruption_pending) {
      current_record->interruption_pending = false;
      throw thread_interrupted();
    }
  }

  thread_data_base* const current_record;
  pthread_mutex_t* m;
  const bool armed;
  bool released;
};

}  // namespace detail

namespace this_thread {

// Delivers a pending interruption as thread_interrupted, if interruption is
// enabled for the calling thread. A thread without a record: nothing.
NIVOR_THREAD_DECL void interruption_point();
// Whether interruption is enabled for the calling thread (false without a
// record).
NIVOR_THREAD_DECL bool interruption_enabled() noexcept;
// Whether a request is pending, enabled or not (false without a record).
NIVOR_THREAD_DECL bool interruption_requested();

// Disables interruption for its scope, then puts back what it found.
class NIVOR_THREAD_DECL disable_interruption {
 public:
  disable_interruption() noexcept;
  disable_interruption(const disable_interruption&) = delete;
  disable_interruption& operator=(const disable_interruption&) = delete;
  ~disable_interruption() noexcept;

 private:
  friend class restore_interruption;
  bool saved_interruptible;
};

// Inside the scope of `d`, re-enables interruption if `d` was the object
// that disabled it; disables again at the end of its own scope.
class NIVOR_THREAD_DECL restore_interruption {
 public:
  explicit restore_interruption(disable_interruption& d) noexcept;
  restore_interruption(const restore_interruption&) = delete;
  restore_interruption& operator=(const restore_interruption&) = delete;
  ~restore_interruption() noexcept;
};

}  // namespace this_thread
}  // namespace nivor

#endif  // NIVOR_THREAD_PTHREAD_THREAD_DATA_HPP
