// nivor::scoped_thread: a thread that is stopped and joined when its owner goes out of scope.
//
// On destruction (and before a move assignment takes another thread) a
// joinable scoped_thread first interrupts its thread, then joins it. The join
// runs with interruption disabled on the destroying thread: a request pending
// for that thread stays pending instead of escaping a destructor, and the
// destructor always waits for its thread to end. A thread that reaches no
// interruption point is still joined: it is asked, not forced.
//
// Everything else is nivor::thread's (join, try_join_*, detach, ...): a
// scoped_thread that has been joined or detached stands for no thread and its
// destruction does nothing.
//
// Concurrently: as nivor::thread: one object, one thread at a time.
//
// Blocks: as nivor::thread, and the destructor and a move assignment over a
// joinable scoped_thread wait for its thread to end.
//
// Throws: as nivor::thread.
//
// Interruption: join and try_join_*, as nivor::thread; the destructor's join
// is not one.
//
// Lifetime: a scoped_thread must not be destroyed on its own thread (that
// join would be a self-join, which ends the process here).
#ifndef NIVOR_THREAD_SCOPED_THREAD_HPP
#define NIVOR_THREAD_SCOPED_THREAD_HPP

#include <chrono>
#include <type_traits>
#include <utility>

#include "nivor/thread/interruption.hpp"
#include "nivor/thread/thread.hpp"

namespace nivor {

class scoped_thread {
 public:
  scoped_thread() noexcept = default;

  // Takes over a thread object, joinable or not.
  explicit scoped_thread(thread t) noexcept : t_(std::move(t)) {}

  // Starts a thread as nivor::thread does.
  template <class F, class... Args,
            class = std::enable_if_t<!std::is_same<std::decay_t<F>, scoped_thread>::value &&
                                     !std::is_same<std::decay_t<F>, thread>::value &&
                                     !std::is_same<std::decay_t<F>, thread_attributes>::value>>
  explicit scoped_thread(F&& f, Args&&... args)
      : t_(std::forward<F>(f), std::forward<Args>(args)...) {}
  template <class F, class... Args>
  scoped_thread(const thread_attributes& attrs, F&& f, Args&&... args)
      : t_(attrs, std::forward<F>(f), std::forward<Args>(args)...) {}

  scoped_thread(const scoped_thread&) = delete;
  scoped_thread& operator=(const scoped_thread&) = delete;
  scoped_thread(scoped_thread&& other) noexcept = default;

  // Stops and joins the current thread first.
  scoped_thread& operator=(scoped_thread&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      t_ = std::move(other.t_);
    }
    return *this;
  }
  scoped_thread& operator=(thread&& other) noexcept {
    stop_and_join();
    t_ = std::move(other);
    return *this;
  }

  ~scoped_thread() { stop_and_join(); }

  void swap(scoped_thread& other) noexcept { t_.swap(other.t_); }

  bool joinable() const noexcept { return t_.joinable(); }
  void join() { t_.join(); }
  template <class Clock, class Duration>
  bool try_join_until(const std::chrono::time_point<Clock, Duration>& t) {
    return t_.try_join_until(t);
  }
  template <class Rep, class Period>
  bool try_join_for(const std::chrono::duration<Rep, Period>& d) {
    return t_.try_join_for(d);
  }
  void detach() { t_.detach(); }

  thread::id get_id() const noexcept { return t_.get_id(); }
  thread::native_handle_type native_handle() { return t_.native_handle(); }
  void interrupt() { t_.interrupt(); }
  bool interruption_requested() const { return t_.interruption_requested(); }

  // Gives the thread back to the caller; this object stands for no thread.
  thread release() noexcept { return std::move(t_); }

 private:
  // A lock_error or condition_error here means a POSIX call failed on
  // objects the library owns; it ends the process, as a failed check does.
  void stop_and_join() noexcept {
    if (!t_.joinable()) return;
    t_.interrupt();
    this_thread::disable_interruption no_interruption;
    t_.join();
  }

  thread t_;
};

inline void swap(scoped_thread& a, scoped_thread& b) noexcept {
  a.swap(b);
}

}  // namespace nivor

#endif  // NIVOR_THREAD_SCOPED_THREAD_HPP
