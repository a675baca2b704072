// nivor::thread: a thread of execution started from any callable, with the
// standard library's shape plus interruption, timed joins, attributes and
// names.
//
// Layout contract: one field, thread_info, a shared pointer to the thread's
// record; empty means the object stands for no thread.
//
// Thread safety: a thread object has no lock of its own; one object must not
// be used from two threads at once (distinct objects, and the record's join
// protocol, are safe: several joiners and a racing detach of one record make
// exactly one POSIX join or detach).
#ifndef NIVOR_THREAD_DETAIL_THREAD_HPP
#define NIVOR_THREAD_DETAIL_THREAD_HPP

#include <errno.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/detail/platform_time.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/pthread/condition_variable.hpp"
#include "nivor/thread/pthread/thread_data.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {

namespace this_thread {
// Names the calling thread; a name longer than the platform allows is cut
// at a UTF-8 character boundary. Returns false when the platform refuses.
inline bool set_name(const std::string& name) noexcept;
inline std::string get_name();
}  // namespace this_thread

namespace detail {

// The longest prefix of `name` that fits in `max_bytes` without splitting a
// UTF-8 sequence.
inline std::string utf8_truncate(const std::string& name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) return name;
  std::size_t cut = max_bytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the
  // character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

// The record of a thread started from a callable: the decay-copied callable
// and arguments, invoked like std::invoke on the new thread.
template <class F, class... Args>
class thread_data final : public thread_data_base {
 public:
  template <class F2, class... Args2>
  explicit thread_data(std::string name, F2&& f, Args2&&... args)
      : name_(std::move(name)), fn_(std::forward<F2>(f), std::forward<Args2>(args)...) {}

  void run() override {
    if (!name_.empty()) this_thread::set_name(name_);
    std::apply([](auto&&... a) { std::invoke(std::move(a)...); }, std::move(fn_));
  }

 private:
  std::string name_;
  std::tuple<F, Args...> fn_;
};

}  // namespace detail

class NIVOR_THREAD_DECL thread {
 public:
  class id;
  using native_handle_type = pthread_t;

  // Stands for no thread.
  thread() noexcept;

  // Starts a thread running std::invoke(decay_copy(f), decay_copy(args)...).
  // Throws thread_resource_error (EAGAIN) when the thread cannot be made,
  // and leaks nothing.
  template <class F, class... Args,
            class = std::enable_if_t<!std::is_same<std::decay_t<F>, thread>::value &&
                                     !std::is_same<std::decay_t<F>, thread_attributes>::value>>
  explicit thread(F&& f, Args&&... args) {
    thread_info = make_thread_info(std::string(), std::forward<F>(f), std::forward<Args>(args)...);
    start_or_throw(nullptr);
  }

  // The same with attributes: stack size, name, detached state and
  // anything else set on the native handle.
  template <class F, class... Args>
  thread(const thread_attributes& attrs, F&& f, Args&&... args) {
    thread_info = make_thread_info(attrs.get_name(), std::forward<F>(f), std::forward<Args>(args)...);
    start_or_throw(&attrs);
  }

  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;

  thread(thread&& other) noexcept { thread_info.swap(other.thread_info); }
  // Assigning over a joinable thread calls std::terminate, as std::thread.
  thread& operator=(thread&& other) noexcept {
    if (joinable()) std::terminate();
    thread_info = std::move(other.thread_info);
    return *this;
  }
  // Destroying a joinable thread calls std::terminate, as std::thread.
  ~thread() {
    if (joinable()) std::terminate();
  }

  void swap(thread& other) noexcept { thread_info.swap(other.thread_info); }

  bool joinable() const noexcept;

  // Waits until the thread has finished (its function and its exit
  // sequence), then joins it. An interruption point. Throws
  // thread_resource_error EINVAL when there is no thread and EDEADLK for a
  // self-join.
  void join() {
    check_joinable_and_not_self();
    join_noexcept();
  }

  // Joins if the thread finishes before the deadline; false (and still
  // joinable) otherwise. system_clock deadlines are wall-clock deadlines;
  // steady_clock ones are immune to wall-clock jumps.
  template <class Clock, class Duration>
  bool try_join_until(const std::chrono::time_point<Clock, Duration>& t) {
    check_joinable_and_not_self();
    if constexpr (std::is_same<Clock, std::chrono::system_clock>::value) {
      bool joined = false;
      do_try_join_until_noexcept(
          detail::real_platform_timepoint(detail::platform_duration(detail::saturating_ns(t.time_since_epoch()))),
          joined);
      return joined;
    } else {
      const detail::thread_data_ptr info = get_thread_info();
      {
        unique_lock<mutex> lk(info->state_mutex);
        while (!info->finished) {
          if (info->finished_condition.wait_until(lk, t) == cv_status::timeout) break;
        }
        if (!info->finished) return false;
      }
      join_noexcept();  // finished: returns without blocking on the thread
      return true;
    }
  }
  template <class Rep, class Period>
  bool try_join_for(const std::chrono::duration<Rep, Period>& d) {
    return try_join_until(std::chrono::steady_clock::now() +
                          std::chrono::ceil<std::chrono::steady_clock::duration>(
                              d > std::chrono::hours(24 * 365 * 100) ? std::chrono::hours(24 * 365 * 100)
                                                                     : std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
  }

  // Lets the thread run on alone; the object stands for no thread after.
  void detach();

  id get_id() const noexcept;
  native_handle_type native_handle();

  // Asks the thread to stop at its next interruption point. No thread:
  // nothing happens.
  void interrupt();
  // Whether a request is pending for the thread (false for no thread).
  bool interruption_requested() const;

  // Logical processors; physical cores; processors this process may really
  // use (affinity mask and cgroup CPU quota, at least 1). 0: unknown.
  static unsigned hardware_concurrency() noexcept;
  static unsigned physical_concurrency() noexcept;
  static unsigned available_concurrency() noexcept;

  // The out-of-line operations the header is built on.
  bool start_thread_noexcept();
  bool start_thread_noexcept(const thread_attributes& attr);
  bool join_noexcept();
  bool do_try_join_until_noexcept(const detail::real_platform_timepoint& deadline, bool& joined);
  detail::thread_data_ptr get_thread_info() const;

 private:
  template <class F, class... Args>
  static detail::thread_data_ptr make_thread_info(std::string name, F&& f, Args&&... args) {
    using record = detail::thread_data<std::decay_t<F>, std::decay_t<Args>...>;
    return nivor::make_shared<record>(std::move(name), std::forward<F>(f),
                                      std::forward<Args>(args)...);
  }

  void start_or_throw(const thread_attributes* attrs) {
    const bool started = attrs ? start_thread_noexcept(*attrs) : start_thread_noexcept();
    if (!started) {
      thread_info.reset();
      nivor::throw_exception(thread_resource_error(EAGAIN, "nivor::thread: cannot start a thread"));
    }
  }

  void check_joinable_and_not_self();

  detail::thread_data_ptr thread_info;
};

inline void swap(thread& a, thread& b) noexcept { a.swap(b); }

// Identifies a thread; the default value stands for no thread.
class thread::id {
 public:
  id() noexcept : handle_(), valid_(false) {}
  explicit id(pthread_t h) noexcept : handle_(h), valid_(true) {}

  friend bool operator==(const id& a, const id& b) noexcept {
    if (a.valid_ != b.valid_) return false;
    return !a.valid_ || pthread_equal(a.handle_, b.handle_);
  }
  friend bool operator!=(const id& a, const id& b) noexcept { return !(a == b); }
  friend bool operator<(const id& a, const id& b) noexcept { return a.key() < b.key(); }
  friend bool operator>(const id& a, const id& b) noexcept { return b < a; }
  friend bool operator<=(const id& a, const id& b) noexcept { return !(b < a); }
  friend bool operator>=(const id& a, const id& b) noexcept { return !(a < b); }

  template <class CharT, class Traits>
  friend std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& os,
                                                       const id& x) {
    if (!x.valid_) return os << "{Not-any-thread}";
    return os << std::hex << x.key() << std::dec;
  }

  std::uintmax_t key() const noexcept {
    if (!valid_) return 0;
    std::uintmax_t k = 0;
    std::memcpy(&k, &handle_, sizeof(handle_) < sizeof(k) ? sizeof(handle_) : sizeof(k));
    return k;
  }

 private:
  pthread_t handle_;
  bool valid_;
};

inline thread::id thread::get_id() const noexcept {
  if (!joinable()) return id();
  return id(const_cast<thread*>(this)->native_handle());
}

inline void thread::check_joinable_and_not_self() {
  if (!joinable()) {
    nivor::throw_exception(thread_resource_error(EINVAL, "nivor thread: thread not joinable"));
  }
  if (pthread_equal(pthread_self(), native_handle())) {
    nivor::throw_exception(thread_resource_error(EDEADLK, "nivor thread: trying joining itself"));
  }
}

namespace this_thread {

inline thread::id get_id() noexcept { return thread::id(pthread_self()); }

// Gives up the processor once.
NIVOR_THREAD_DECL void yield() noexcept;

namespace no_interruption_point {
namespace hidden {
// Sleeps for d if it is longer than zero; not an interruption point.
NIVOR_THREAD_DECL void sleep_for_internal(const detail::platform_duration& d);
}  // namespace hidden

// Sleeps that are not interruption points: a pending interruption stays
// pending.
template <class Rep, class Period>
inline void sleep_for(const std::chrono::duration<Rep, Period>& d) {
  hidden::sleep_for_internal(detail::platform_duration(d));
}
template <class Clock, class Duration>
inline void sleep_until(const std::chrono::time_point<Clock, Duration>& t) {
  auto now = Clock::now();
  while (now < t) {
    hidden::sleep_for_internal(detail::platform_duration(t - now));
    now = Clock::now();
  }
}
}  // namespace no_interruption_point

// Interruptible sleeps: built on a condition wait, so thread::interrupt
// ends them with thread_interrupted.
template <class Clock, class Duration>
inline void sleep_until(const std::chrono::time_point<Clock, Duration>& t) {
  mutex m;
  condition_variable cv;
  unique_lock<mutex> lk(m);
  while (cv.wait_until(lk, t) != cv_status::timeout) {
  }
}
template <class Rep, class Period>
inline void sleep_for(const std::chrono::duration<Rep, Period>& d) {
  if (d <= d.zero()) {
    interruption_point();
    return;
  }
  sleep_until(std::chrono::steady_clock::now() +
              std::chrono::ceil<std::chrono::steady_clock::duration>(
                  d > std::chrono::hours(24 * 365 * 100) ? std::chrono::hours(24 * 365 * 100)
                                                         : std::chrono::duration_cast<std::chrono::nanoseconds>(d)));
}

// Names the calling thread (see thread_attributes::set_name).
inline bool set_name(const std::string& name) noexcept {
#if defined(__APPLE__)
  try {
    return pthread_setname_np(detail::utf8_truncate(name, 63).c_str()) == 0;
  } catch (...) {
    return false;
  }
#else
  // Linux allows 15 bytes plus the terminator.
  char buf[16];
  std::size_t n = name.size() <= 15 ? name.size() : 15;
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::memcpy(buf, name.data(), n);
  buf[n] = 0;
  return pthread_setname_np(pthread_self(), buf) == 0;
#endif
}

inline std::string get_name() {
  char buf[64] = {0};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return std::string();
  return std::string(buf);
}

}  // namespace this_thread
}  // namespace nivor

namespace std {
template <>
struct hash<::nivor::thread::id> {
  std::size_t operator()(const ::nivor::thread::id& x) const noexcept {
    return std::hash<std::uintmax_t>()(x.key());
  }
};
}  // namespace std

#endif  // NIVOR_THREAD_DETAIL_THREAD_HPP
