// nivor::jthread: std::jthread's shape on a nivor::thread.
//
// A nivor::thread's stop state is its interruption state.
// Compiled only where the standard library has std::stop_token (C++20); the
// header is empty otherwise. Like std::jthread: a callable that can take a
// std::stop_token first receives the thread's; the destructor, and a move
// assignment over a joinable jthread, request stop and then join. Unlike
// it, the request is also an interruption (a thread blocked in a nivor
// wait, sleep or join wakes with thread_interrupted), and the nivor::thread
// extras are here: attributes and names, try_join_for/try_join_until,
// interrupt() and interruption_requested().
//
// jthread and scoped_thread: both stop and join their thread when they go.
// scoped_thread stops by interrupt() alone and is for code written against
// interruption points; jthread stops through the std::stop_source, so code
// that polls a std::stop_token or registers std::stop_callbacks sees it,
// and the interruption points see it too. Both join with interruption
// disabled on the destroying thread, so a request pending there never
// escapes their destructor.
//
// Concurrently: one jthread object, one thread at a time. get_stop_source,
// get_stop_token and request_stop may be called on distinct jthread or
// thread objects, and the sources and tokens they give on any thread.
// Blocks: join, try_join_* (until their deadline), the destructor and a
// move assignment over a joinable jthread (until the thread ends).
// Throws: as nivor::thread (thread_resource_error to start or join);
// std::bad_alloc when the thread's stop state cannot be made (the
// constructor then starts no thread).
// Interruption: join and try_join_* are interruption points; the
// destructor's and a move assignment's join are not.
// Lifetime: the stop source outlives the thread: after join or detach,
// get_stop_source and get_stop_token still give the same stop state, and
// request_stop still requests on it (without a thread to interrupt). A
// jthread started detached (by its attributes) keeps no stop state.
#ifndef NIVOR_THREAD_JTHREAD_HPP
#define NIVOR_THREAD_JTHREAD_HPP

#include "nivor/thread/detail/stop_bridge.hpp"

#if NIVOR_HAS_STOP_TOKEN

#include <chrono>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "nivor/thread/interruption.hpp"
#include "nivor/thread/thread.hpp"
#include "nivor/thread/thread_attributes.hpp"

namespace nivor {

class jthread {
 public:
  using id = thread::id;
  using native_handle_type = thread::native_handle_type;

  // Stands for no thread; no stop state.
  jthread() noexcept : source_(std::nostopstate) {}

  // Starts a thread as nivor::thread does (with the thread's token first
  // when f can take one).
  template <class F, class... Args,
            class = std::enable_if_t<!std::is_same<std::decay_t<F>, jthread>::value &&
                                     !std::is_same<std::decay_t<F>, thread_attributes>::value>>
  explicit jthread(F&& f, Args&&... args)
      : t_(token_taking(std::forward<F>(f), args...), std::forward<Args>(args)...),
        source_(t_.get_stop_source()) {}

  template <class F, class... Args>
  jthread(const thread_attributes& attrs, F&& f, Args&&... args)
      : t_(attrs, token_taking(std::forward<F>(f), args...), std::forward<Args>(args)...),
        source_(t_.get_stop_source()) {}

  jthread(const jthread&) = delete;
  jthread& operator=(const jthread&) = delete;
  jthread(jthread&& other) noexcept
      : t_(std::move(other.t_)),
        source_(std::exchange(other.source_, std::stop_source(std::nostopstate))) {}

  // Stops and joins the current thread first.
  jthread& operator=(jthread&& other) noexcept {
    if (this != &other) {
      stop_and_join();
      t_ = std::move(other.t_);
      source_ = std::exchange(other.source_, std::stop_source(std::nostopstate));
    }
    return *this;
  }

  ~jthread() { stop_and_join(); }

  void swap(jthread& other) noexcept {
    t_.swap(other.t_);
    source_.swap(other.source_);
  }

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

  id get_id() const noexcept { return t_.get_id(); }
  native_handle_type native_handle() { return t_.native_handle(); }
  static unsigned hardware_concurrency() noexcept { return thread::hardware_concurrency(); }

  std::stop_source get_stop_source() noexcept { return source_; }
  std::stop_token get_stop_token() const noexcept { return source_.get_token(); }
  // Requests stop; while the thread is joinable, it is also interrupted
  // (again, if it was stopped before). Returns whether this call made the
  // stop, as std::stop_source::request_stop does.
  bool request_stop() {
    if (t_.joinable()) return t_.request_stop();
    return source_.request_stop();
  }

  void interrupt() { t_.interrupt(); }
  bool interruption_requested() const { return t_.interruption_requested(); }

 private:
  // f called without the token it is given.
  template <class F>
  struct ignoring_token {
    F f;
    template <class... A>
    auto operator()(std::stop_token, A&&... a) && -> std::invoke_result_t<F, A...> {
      return std::invoke(std::move(f), std::forward<A>(a)...);
    }
  };

  // A callable that takes the thread's token, so that the thread's stop
  // state is made before the thread starts (thread's constructor makes it
  // for such a callable): getting the source after the start cannot fail.
  template <class F, class... Args>
  static decltype(auto) token_taking(F&& f, const Args&...) {
    if constexpr (detail::takes_stop_token_v<F, Args...>) {
      return std::forward<F>(f);
    } else {
      return ignoring_token<std::decay_t<F>>{std::forward<F>(f)};
    }
  }

  // A lock_error or condition_error here means a POSIX call failed on
  // objects the library owns; it ends the process, as a failed check does.
  void stop_and_join() noexcept {
    if (!t_.joinable()) return;
    t_.request_stop();
    this_thread::disable_interruption no_interruption;
    t_.join();
  }

  thread t_;
  std::stop_source source_;
};

inline void swap(jthread& a, jthread& b) noexcept {
  a.swap(b);
}

}  // namespace nivor

#endif  // NIVOR_HAS_STOP_TOKEN

#endif  // NIVOR_THREAD_JTHREAD_HPP
