// Fault injection for tests: the test program defines the POSIX calls the
// library makes (and the allocation operators), and forwards each to the
// real one unless a test has armed a fault for it. The library itself has
// no hooks: its calls reach these definitions through ordinary dynamic
// symbol interposition.
//
// Usage:
//   nivor_test::fault f(nivor_test::call::pthread_mutex_init, EAGAIN);      // next call
//   nivor_test::fault f(nivor_test::call::pthread_create, EAGAIN, 3);       // 3rd call
//   nivor_test::fault f(nivor_test::call::operator_new, ENOMEM, [] { return armed; });
//   nivor_test::fault f(nivor_test::call::pthread_mutex_lock, EINVAL, 2,
//                       nivor_test::on{m.native_handle()});  // 2nd lock of m
// A fault lasts for the object's scope. By default only calls made by the
// thread that armed the fault count; pass nivor_test::any_thread to count
// calls from every thread. count(c) tells how often `c` was called (by any
// thread) since the last reset_counts().
#ifndef NIVOR_TESTS_SUPPORT_FAULT_INJECTION_HPP
#define NIVOR_TESTS_SUPPORT_FAULT_INJECTION_HPP

#include <atomic>
#include <cstddef>
#include <functional>

namespace nivor_test {

enum class call {
  pthread_create,
  pthread_join,
  pthread_detach,
  pthread_attr_getdetachstate,
  pthread_key_create,
  pthread_setspecific,
  pthread_mutex_init,
  pthread_mutex_destroy,
  pthread_mutex_lock,
  pthread_mutex_unlock,
  pthread_cond_init,
  pthread_cond_destroy,
  pthread_cond_broadcast,
  pthread_cond_signal,
  pthread_cond_wait,
  pthread_cond_timedwait,
  pthread_cond_clockwait,
  sched_yield,
  nanosleep,
  sched_getaffinity,
  operator_new,
  pthread_mutex_trylock,
  pthread_attr_init,
  pthread_attr_setstacksize,
  pthread_mutex_timedlock,
  pthread_mutex_clocklock,
  pthread_rwlock_timedrdlock,
  pthread_rwlock_timedwrlock,
  pthread_rwlock_clockrdlock,
  pthread_rwlock_clockwrlock,
  // syscall(SYS_futex, ...) by operation, waits and wakes (other system
  // calls pass straight through, uncounted); a fault restricted with `on`
  // names the futex word.
  futex_wait,
  futex_wake,
  count_
};

// The call's function name, e.g. "pthread_mutex_clocklock".
const char* call_name(call c);

struct any_thread_t {};
inline constexpr any_thread_t any_thread{};

// Restricts a fault to the calls made on one object: the mutex, condition or
// attribute object that is the call's first argument.
struct on {
  const void* object;
};

class fault {
 public:
  // Fails the nth call (1 = the next) of c made by this thread, returning
  // `error` (operator_new throws std::bad_alloc). With `repeat`, every call
  // from the nth on fails.
  fault(call c, int error, unsigned nth = 1, bool repeat = false);
  fault(call c, int error, unsigned nth, bool repeat, any_thread_t);
  // Fails the nth call of c made by this thread on `target.object`; calls on
  // other objects are not counted.
  fault(call c, int error, unsigned nth, on target);
  // Fails every call of c (by any thread) for which `when` returns true.
  fault(call c, int error, std::function<bool()> when);
  // The same for the calls on `target.object` only.
  fault(call c, int error, on target, std::function<bool()> when);
  fault(const fault&) = delete;
  fault& operator=(const fault&) = delete;
  ~fault();

  // How many calls this fault has failed.
  unsigned failures() const;

 private:
  call c_;
};

// Inside a fault's predicate: the object of the call being checked (its
// first argument where that names a mutex, condition or attribute object,
// null otherwise).
const void* current_object();

// Calls of c by any thread since the last reset_counts().
unsigned long count(call c);
void reset_counts();

// What the latest call of a timed function (pthread_cond_timedwait,
// pthread_cond_clockwait, nanosleep), by any thread, was given: its clock
// (CLOCK_REALTIME for pthread_cond_timedwait, CLOCK_MONOTONIC for
// nanosleep) and its deadline, or for nanosleep its duration.
// Recorded before a fault is considered, so a fault's predicate sees the
// call it decides on. `seen` is false when there was no such call since the
// last reset_counts().
struct time_argument {
  bool seen;
  int clock;
  long long sec;
  long long nsec;
};
time_argument last_time_argument(call c);

// The latest timed call made by the calling thread, whichever it was (the
// timed waits and sleeps above, and the timed lock calls
// pthread_mutex_timedlock, pthread_mutex_clocklock and the pthread_rwlock_
// timed and clock read and write locks, whose clock is CLOCK_REALTIME where
// the function takes none), with its time argument. `seen` is false before
// this thread's first timed call.
struct timed_call_record {
  bool seen;
  call which;
  time_argument argument;
};
timed_call_record last_timed_call_here();

// Disarms everything (for fixtures).
void disarm_all();

// Counts calls of `c` made by threads that have called mark() while the
// counter lives; other threads' calls pass untouched.
class call_counter {
 public:
  explicit call_counter(call c)
      : fault_(c, 0, [this] {
          if (marked_) n_.fetch_add(1);
          return false;
        }) {}
  ~call_counter() { unmark(); }
  static void mark() { marked_ = true; }
  static void unmark() { marked_ = false; }
  unsigned count() const { return n_.load(); }

 private:
  static inline thread_local bool marked_ = false;
  std::atomic<unsigned> n_{0};
  fault fault_;
};

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_FAULT_INJECTION_HPP
