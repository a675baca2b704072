// A frozen copy of the class shapes that a caller's headers compile into
// objects shared with the library, written without the library's own
// headers: the mutex, unique_lock<mutex>, the two-field condition_variable,
// the time values, the thread record and the thread object, with the
// library's exported operations declared as a caller's header declares
// them. A program built from this header and linked with the library stands
// for a caller built against the documented headers of any version: if the
// library's idea of a shape drifts, it reads or writes the wrong bytes of
// the caller's objects.
//
// The condition variable's wait is the documented protocol as such a caller
// has it inline: it knows nothing of the library's table of waits, so it
// never registers there; the library's notifications must wake it all the
// same.
//
// Include nothing of nivor/thread/ beside this header (the classes here
// would clash with the library's); the shared-ownership pointer is the
// library's own.
#ifndef NIVOR_TESTS_FROZEN_FROZEN_CALLER_HPP
#define NIVOR_TESTS_FROZEN_FROZEN_CALLER_HPP

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "nivor/smart_ptr/enable_shared_from_this.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"

namespace nivor {

// The frozen classes' own failures end the test program: the shapes, not
// their error reporting, are what is frozen.
inline void frozen_check(bool ok) {
  if (!ok) std::abort();
}

class mutex {
 public:
  mutex() { frozen_check(pthread_mutex_init(&raw_mutex, nullptr) == 0); }
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;
  ~mutex() { frozen_check(pthread_mutex_destroy(&raw_mutex) == 0); }
  void lock() { frozen_check(pthread_mutex_lock(&raw_mutex) == 0); }
  void unlock() { frozen_check(pthread_mutex_unlock(&raw_mutex) == 0); }

 private:
  pthread_mutex_t raw_mutex;
};

template <class Mutex>
class unique_lock {
 public:
  explicit unique_lock(Mutex& m) : mutex_ptr(&m), owns(false) { lock(); }
  unique_lock(unique_lock&& other) noexcept : mutex_ptr(other.mutex_ptr), owns(other.owns) {
    other.mutex_ptr = nullptr;
    other.owns = false;
  }
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;
  ~unique_lock() {
    if (owns) mutex_ptr->unlock();
  }
  void lock() {
    frozen_check(mutex_ptr && !owns);
    mutex_ptr->lock();
    owns = true;
  }
  void unlock() {
    frozen_check(mutex_ptr && owns);
    mutex_ptr->unlock();
    owns = false;
  }
  bool owns_lock() const noexcept { return owns; }
  Mutex* release() noexcept {
    Mutex* const m = mutex_ptr;
    mutex_ptr = nullptr;
    owns = false;
    return m;
  }

 private:
  Mutex* mutex_ptr;
  bool owns;
};

class condition_variable;

namespace detail {

struct platform_duration {
  timespec ts;
};
struct real_platform_timepoint {
  platform_duration since_epoch;
  const timespec& getTs() const noexcept { return since_epoch.ts; }
};

class shared_state_base;

struct thread_exit_function_base {
  virtual ~thread_exit_function_base() {}
  virtual void operator()() = 0;
};

struct thread_exit_callback_node {
  thread_exit_function_base* function;
  thread_exit_callback_node* next;
};

struct tss_data_node {
  void (*cleanup_invoker)(void (*)(void*), void*);
  void (*cleanup_function)(void*);
  void* value;
};

}  // namespace detail

class condition_variable {
 public:
  condition_variable() {
    frozen_check(pthread_mutex_init(&internal_mutex, nullptr) == 0);
    frozen_check(pthread_cond_init(&cond, nullptr) == 0);
  }
  condition_variable(const condition_variable&) = delete;
  condition_variable& operator=(const condition_variable&) = delete;
  ~condition_variable() {
    frozen_check(pthread_mutex_destroy(&internal_mutex) == 0);
    frozen_check(pthread_cond_destroy(&cond) == 0);
  }
  void notify_all() {
    frozen_check(pthread_mutex_lock(&internal_mutex) == 0);
    frozen_check(pthread_cond_broadcast(&cond) == 0);
    frozen_check(pthread_mutex_unlock(&internal_mutex) == 0);
  }
  // The documented interruptible wait (defined below the record).
  void wait(unique_lock<mutex>& lk);

 private:
  pthread_mutex_t internal_mutex;
  pthread_cond_t cond;
};

namespace detail {

struct thread_data_base;
using thread_data_ptr = shared_ptr<thread_data_base>;

struct thread_data_base : enable_shared_from_this<thread_data_base> {
  thread_data_ptr keep_alive;
  pthread_t thread_handle;
  mutex state_mutex;
  condition_variable finished_condition;
  bool finished;
  bool join_claimed;
  bool join_completed;
  thread_exit_callback_node* exit_callbacks;
  std::map<const void*, tss_data_node> tss_slots;
  pthread_mutex_t* waiting_mutex;
  pthread_cond_t* current_cond;
  std::vector<std::pair<condition_variable*, mutex*>> notify;
  std::vector<shared_ptr<shared_state_base>> async_states_;
  bool interruptible;
  bool interruption_pending;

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
  virtual ~thread_data_base();  // the library's
  virtual void run() = 0;
  virtual void notify_all_at_thread_exit(condition_variable* cv, mutex* m) {
    notify.push_back(std::pair<condition_variable*, mutex*>(cv, m));
  }
};

thread_data_base* get_current_thread_data();

}  // namespace detail

namespace this_thread {
void interruption_point();
}

void notify_all_at_thread_exit(condition_variable& cond, unique_lock<mutex> lk);

class thread {
 public:
  thread() noexcept;
  template <class F>
  explicit thread(F f) {
    thread_info = detail::thread_data_ptr(new record<F>(std::move(f)));
    frozen_check(start_thread_noexcept());
  }
  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;
  ~thread() { frozen_check(!thread_info); }

  bool start_thread_noexcept();
  detail::thread_data_ptr get_thread_info() const;
  bool joinable() const noexcept;
  bool join_noexcept();
  bool do_try_join_until_noexcept(const detail::real_platform_timepoint& deadline, bool& joined);
  void interrupt();

 private:
  template <class F>
  struct record final : detail::thread_data_base {
    explicit record(F f_) : f(std::move(f_)) {}
    void run() override { f(); }
    F f;
  };

  detail::thread_data_ptr thread_info;
};

// The documented wait: publish (armed) and lock internal_mutex under the
// record's state_mutex, release the caller's lock, the POSIX wait, release
// internal_mutex, unpublish, take the caller's lock again, the closing
// interruption point. No table, no count.
inline void condition_variable::wait(unique_lock<mutex>& lk) {
  detail::thread_data_base* const record = detail::get_current_thread_data();
  const bool armed = record && record->interruptible;
  if (armed) {
    record->state_mutex.lock();
    if (record->interruption_pending) {
      record->state_mutex.unlock();
      this_thread::interruption_point();  // delivers it
    } else {
      record->waiting_mutex = &internal_mutex;
      record->current_cond = &cond;
      frozen_check(pthread_mutex_lock(&internal_mutex) == 0);
      record->state_mutex.unlock();
    }
  } else {
    frozen_check(pthread_mutex_lock(&internal_mutex) == 0);
  }
  lk.unlock();
  const int res = pthread_cond_wait(&cond, &internal_mutex);
  frozen_check(pthread_mutex_unlock(&internal_mutex) == 0);
  if (armed) {
    record->state_mutex.lock();
    record->waiting_mutex = nullptr;
    record->current_cond = nullptr;
    record->state_mutex.unlock();
  }
  lk.lock();
  this_thread::interruption_point();
  frozen_check(res == 0 || res == EINTR);
}

static_assert(std::is_standard_layout<condition_variable>::value, "two POSIX objects");
static_assert(sizeof(condition_variable) == sizeof(pthread_mutex_t) + sizeof(pthread_cond_t),
              "condition_variable is exactly internal_mutex and cond");
static_assert(sizeof(mutex) == sizeof(pthread_mutex_t), "mutex is one pthread_mutex_t");
static_assert(sizeof(thread) == sizeof(detail::thread_data_ptr), "thread is one shared pointer");

}  // namespace nivor

#endif  // NIVOR_TESTS_FROZEN_FROZEN_CALLER_HPP
