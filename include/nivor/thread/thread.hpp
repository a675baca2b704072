// nivor::thread: a thread of execution started from any callable.
//
// It has the standard library's shape plus interruption, timed joins on any
// clock, attributes and names; thread::id; and the this_thread functions
// about the calling thread (get_id, yield, the sleeps, set_name/get_name).
// The interruption API is in interruption.hpp, the attributes in
// thread_attributes.hpp.
//
// Destroying or assigning over a joinable thread calls std::terminate, as
// std::thread does.
//
// Stop tokens (C++20, where the standard library has std::stop_token): a
// thread's stop state is its interruption state. get_stop_source,
// get_stop_token, request_stop and this_thread::get_stop_token give std
// sources and tokens that interrupt() stops and whose request_stop()
// interrupts; a callable taking a std::stop_token first is given its
// thread's (std::jthread's rule). jthread.hpp has std::jthread's shape on
// top of this. The stop state lives outside the thread's record
// (detail/stop_bridge.hpp), so C++17 and C++20 code share threads.
//
// Concurrently: a thread object has no lock of its own; one object must not
// be used from two threads at once. Distinct objects are independent, and the
// record's join protocol is safe: several joiners and a racing detach of one
// record make exactly one POSIX join or detach. interrupt and
// interruption_requested of distinct objects for one thread may race. The
// this_thread functions act on the calling thread only.
//
// Blocks: join waits for the thread's end, try_join_until/try_join_for until
// then or their deadline, the sleeps for their time. Construction does not
// wait for the new thread to run; detach and interrupt do not wait for the
// thread.
//
// Throws: a thread that cannot be started, and join/try_join on an object
// that stands for no thread or from the thread itself, throw
// thread_resource_error (EAGAIN, EINVAL, EDEADLK).
//
// Interruption: joins (an interrupted join leaves the object joinable) and
// this_thread::sleep_for/sleep_until, even for no time. Not interruption
// points: start, detach, interrupt, yield, the names and the
// no_interruption_point sleeps.
//
// Layout: one field, thread_info, a shared pointer to the thread's record;
// empty means the object stands for no thread.
#ifndef NIVOR_THREAD_THREAD_HPP
#define NIVOR_THREAD_THREAD_HPP

#include <errno.h>
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/detail/deadline.hpp"
#include "nivor/thread/detail/stop_bridge.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/interruption.hpp"
#include "nivor/thread/pthread/condition_variable.hpp"
#include "nivor/thread/pthread/posix.hpp"
#include "nivor/thread/pthread/thread_data.hpp"
#include "nivor/thread/thread_attributes.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {

namespace this_thread {
inline bool set_name(const std::string& name) noexcept;
#if NIVOR_HAS_STOP_TOKEN
inline std::stop_token get_stop_token();
#endif
}  // namespace this_thread

namespace detail {

// The longest thread name the platform keeps, in bytes, without the
// terminator.
constexpr std::size_t max_thread_name_bytes = posix::thread_name_max_bytes;

// The length of the longest prefix of s[0, len) that fits in max_bytes and
// does not split a UTF-8 sequence: when the cut would land on a
// continuation byte (10xxxxxx), it moves back to the start of that
// character.
inline std::size_t utf8_prefix_length(const char* s, std::size_t len,
                                      std::size_t max_bytes) noexcept {
  if (len <= max_bytes) return len;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

inline std::string utf8_truncate(const std::string& name, std::size_t max_bytes) {
  return name.substr(0, utf8_prefix_length(name.data(), name.size(), max_bytes));
}

// The record of a thread started from a callable: the decay-copied callable
// and arguments, invoked like std::invoke on the new thread, after the
// thread has named itself.
//
// The callable and its arguments are destroyed on the new thread as soon as
// the call is left, however it is left (a return, thread_interrupted, a
// pthread_exit or a cancellation unwinding through it), and so before the
// thread's exit functions run. A promise moved into the callable is broken
// when the thread ends, not when the last owner of the record lets go. A
// record that never ran (its start failed) destroys them with itself.
template <class F, class... Args>
class thread_data final : public thread_data_base {
 public:
  template <class F2, class... Args2>
  explicit thread_data(std::string name, F2&& f, Args2&&... args)
      : name_(std::move(name)),
        fn_(std::in_place, std::forward<F2>(f), std::forward<Args2>(args)...) {}

  void run() override {
    struct destroy_on_leaving {
      std::optional<std::tuple<F, Args...>>& fn;
      ~destroy_on_leaving() { fn.reset(); }
    } guard{fn_};
    if (!name_.empty()) this_thread::set_name(name_);
    // A member call, not `*fn_`: an operator would look into the
    // arguments' namespaces (and instantiate their templates).
    std::apply([](auto&&... a) { std::invoke(std::move(a)...); }, std::move(fn_.operator*()));
  }

 private:
  std::string name_;
  std::optional<std::tuple<F, Args...>> fn_;
};

#if NIVOR_HAS_STOP_TOKEN
// Whether f is called with the running thread's std::stop_token first, the
// rule of std::jthread: it can be (decay-copied f, a token and the
// decay-copied arguments, as rvalues).
template <class F, class... Args>
inline constexpr bool takes_stop_token_v =
    std::is_invocable_v<std::decay_t<F>, std::stop_token, std::decay_t<Args>...>;

// f, called with the calling thread's token put before the arguments.
template <class F>
struct stop_token_first_call {
  F f;
  template <class... A>
  auto operator()(A&&... a) && -> std::invoke_result_t<F, std::stop_token, A...> {
    return std::invoke(std::move(f), this_thread::get_stop_token(), std::forward<A>(a)...);
  }
  template <class... A>
  auto operator()(A&&... a) & -> std::invoke_result_t<F&, std::stop_token, A...> {
    return std::invoke(f, this_thread::get_stop_token(), std::forward<A>(a)...);
  }
};
#else
template <class F, class... Args>
inline constexpr bool takes_stop_token_v = false;
#endif

}  // namespace detail

class NIVOR_THREAD_DECL thread {
 public:
  class id;
  using native_handle_type = pthread_t;

  // Stands for no thread.
  thread() noexcept;

  // Starts a thread running std::invoke(decay_copy(f), decay_copy(args)...),
  // or, when f can take the thread's std::stop_token first (C++20, the rule
  // of std::jthread), std::invoke(decay_copy(f), get_stop_token(),
  // decay_copy(args)...). The copies are made on the calling thread. Throws thread_resource_error
  // with pthread_create's code when the thread cannot be made (EAGAIN: out
  // of resources, worth a retry; EINVAL: attributes the platform cannot
  // give; EPERM: a scheduling policy without the right to it), and leaks
  // nothing.
  template <class F, class... Args,
            class = std::enable_if_t<!std::is_same<std::decay_t<F>, thread>::value &&
                                     !std::is_same<std::decay_t<F>, thread_attributes>::value>>
  explicit thread(F&& f, Args&&... args) {
    thread_info = make_thread_info(std::string(), std::forward<F>(f), std::forward<Args>(args)...);
    start_or_throw(nullptr);
  }

  // The same with attributes: stack size, name, and whatever else is set on
  // their native handle. Started detached, the object stands for no thread
  // once the constructor returns.
  template <class F, class... Args>
  thread(const thread_attributes& attrs, F&& f, Args&&... args) {
    thread_info =
        make_thread_info(attrs.get_name(), std::forward<F>(f), std::forward<Args>(args)...);
    start_or_throw(&attrs);
  }

  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;

  thread(thread&& other) noexcept { thread_info.swap(other.thread_info); }
  thread& operator=(thread&& other) noexcept {
    if (joinable()) std::terminate();
    thread_info = std::move(other.thread_info);
    return *this;
  }
  ~thread() {
    if (joinable()) std::terminate();
  }

  void swap(thread& other) noexcept { thread_info.swap(other.thread_info); }

  // Whether the object stands for a thread (not yet joined or detached).
  bool joinable() const noexcept;

  // Waits until the thread has finished (its function and its exit
  // sequence), then joins it. An interruption point: an interrupted join
  // leaves the object joinable.
  void join() {
    check_joinable_and_not_self();
    join_noexcept();
  }

  // Joins if the thread finishes before the deadline and returns true;
  // false, still joinable, otherwise. system_clock deadlines are wall-clock
  // deadlines; steady_clock ones are immune to wall-clock jumps.
  template <class Clock, class Duration>
  bool try_join_until(const std::chrono::time_point<Clock, Duration>& t) {
    check_joinable_and_not_self();
    return try_join_until_on_clock(t);
  }
  template <class Rep, class Period>
  bool try_join_for(const std::chrono::duration<Rep, Period>& d) {
    return try_join_until(detail::steady_deadline_after(d));
  }

  // Lets the thread run on alone; the object stands for no thread after.
  // Nothing happens for an object that already stands for none.
  void detach();

  id get_id() const noexcept;
  // The POSIX handle; a zero handle for no thread.
  native_handle_type native_handle();

  // Asks the thread to stop at its next interruption point (a request, not
  // a count). No thread: nothing happens.
  void interrupt();
  // Whether a request is pending for the thread (false for no thread).
  bool interruption_requested() const;

  // Logical processors; physical cores; processors this process may really
  // use (its affinity mask and cgroup CPU quota, rounded up, at least 1).
  // The first two are 0 when the system cannot tell.
  static unsigned hardware_concurrency() noexcept;
  static unsigned physical_concurrency() noexcept;
  static unsigned available_concurrency() noexcept;

#if NIVOR_HAS_STOP_TOKEN
  // The thread's stop state, which is its interruption state: a token from
  // it reports stop_requested() once the thread has been interrupted (also
  // by a request made before the token was first asked for, before the
  // thread started, or after it finished), and a request_stop() on the
  // source or any copy interrupts the thread as interrupt() does (and runs
  // the std::stop_callbacks on its tokens, on the requesting thread, before
  // the thread can see the request). A stop is permanent: the token stays
  // stopped after the interruption has been delivered by a throw, while a
  // later interrupt() requests a new interruption. No thread: a source
  // without a stop state, a token that never stops. The first call for a
  // thread makes its stop state: std::bad_alloc when memory runs out.
  std::stop_source get_stop_source() {
    detail::thread_stop_bridge* const b = stop_bridge();
    return b ? b->source() : std::stop_source(std::nostopstate);
  }
  std::stop_token get_stop_token() const {
    detail::thread_stop_bridge* const b = stop_bridge();
    return b ? b->source().get_token() : std::stop_token();
  }
  // interrupt(), returning what std::stop_source::request_stop returns:
  // whether this call made the stop (false for a thread stopped before, or
  // no thread). A stopped thread is still interrupted again.
  bool request_stop() {
    detail::thread_stop_bridge* const b = stop_bridge();
    if (!b) return false;
    const bool made = b->source().request_stop();
    // The bridge's callback delivered it, unless the stop was made before
    // or the callback is not registered yet.
    if (!made || !b->armed()) detail::deliver_interruption(*thread_info);
    return made;
  }
#endif

  // The out-of-line operations the header is built on. They report a
  // missing thread or a failed POSIX start by their result. The start with
  // `error` also gives pthread_create's result (0 when the thread runs);
  // a null `attr` means the platform's default attributes.
  bool start_thread_noexcept();
  bool start_thread_noexcept(const thread_attributes& attr);
  bool start_thread_noexcept(const thread_attributes* attr, int& error);
  bool join_noexcept();
  bool do_try_join_until_noexcept(const detail::real_platform_timepoint& deadline, bool& joined);
  bool do_try_join_until_monotonic_noexcept(const timespec& mono_deadline, bool& joined);
  detail::thread_data_ptr get_thread_info() const;

 private:
  template <class F, class... Args>
  static detail::thread_data_ptr make_thread_info(std::string name, F&& f, Args&&... args) {
#if NIVOR_HAS_STOP_TOKEN
    if constexpr (detail::takes_stop_token_v<F, Args...>) {
      using call = detail::stop_token_first_call<std::decay_t<F>>;
      using record = detail::thread_data<call, std::decay_t<Args>...>;
      detail::thread_data_ptr made = nivor::make_shared<record>(
          std::move(name), call{std::forward<F>(f)}, std::forward<Args>(args)...);
      // The stop state the call's token comes from, made here: a failure
      // to make it throws from the constructor, not on the new thread.
      detail::thread_stop_bridge_of(*made);
      return made;
    } else
#endif
    {
      using record = detail::thread_data<std::decay_t<F>, std::decay_t<Args>...>;
      return nivor::make_shared<record>(std::move(name), std::forward<F>(f),
                                        std::forward<Args>(args)...);
    }
  }

#if NIVOR_HAS_STOP_TOKEN
  detail::thread_stop_bridge* stop_bridge() const {
    return thread_info ? detail::thread_stop_bridge_of(*thread_info) : nullptr;
  }
#endif

  void start_or_throw(const thread_attributes* attrs) {
    int error = 0;
    if (!start_thread_noexcept(attrs, error)) {
      thread_info.reset();
      nivor::throw_exception(thread_resource_error(error, "nivor::thread: cannot start a thread"));
    }
  }

  // A deadline on any clock, through the library's one clock dispatcher
  // (detail/deadline.hpp): system_clock deadlines are waited for on
  // CLOCK_REALTIME, steady_clock ones on CLOCK_MONOTONIC; any other clock
  // waits on steady time for what its own clock says is left and then asks
  // its own clock again. A join that did not happen counts as a timeout.
  template <class Clock, class Duration>
  bool try_join_until_on_clock(const std::chrono::time_point<Clock, Duration>& t) {
    bool joined = false;
    detail::posix_call_until(
        t,
        [&](const timespec& real_deadline) {
          do_try_join_until_noexcept(detail::real_platform_timepoint(real_deadline), joined);
          return joined ? 0 : ETIMEDOUT;
        },
        [&](const timespec& mono_deadline) {
          do_try_join_until_monotonic_noexcept(mono_deadline, joined);
          return joined ? 0 : ETIMEDOUT;
        });
    return joined;
  }

  void check_joinable_and_not_self();

  detail::thread_data_ptr thread_info;
};

inline void swap(thread& a, thread& b) noexcept {
  a.swap(b);
}

// Identifies a thread; the default value stands for no thread. Totally
// ordered, hashable and printable.
class thread::id {
 public:
  id() noexcept : handle_(), valid_(false) {}
  explicit id(pthread_t h) noexcept : handle_(h), valid_(true) {}

  friend bool operator==(const id& a, const id& b) noexcept {
    if (a.valid_ != b.valid_) return false;
    return !a.valid_ || posix::thread_equal(a.handle_, b.handle_);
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
    const auto flags = os.flags();
    os << std::hex << x.key();
    os.flags(flags);
    return os;
  }

  // The handle's bits as an integer: 0 for no thread, distinct for
  // distinct live threads.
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

// thread_handle is written by pthread_create before any other thread can
// reach the record, and never again, so the header reads it without the
// record's lock (native_handle() takes it, as the library's contract says).
inline thread::id thread::get_id() const noexcept {
  if (!joinable()) return id();
  return id(thread_info->thread_handle);
}

inline void thread::check_joinable_and_not_self() {
  if (!joinable()) {
    nivor::throw_exception(thread_resource_error(EINVAL, "nivor thread: thread not joinable"));
  }
  if (posix::thread_equal(posix::thread_self(), thread_info->thread_handle)) {
    nivor::throw_exception(thread_resource_error(EDEADLK, "nivor thread: trying joining itself"));
  }
}

namespace this_thread {

inline thread::id get_id() noexcept {
  return thread::id(posix::thread_self());
}

// Gives up the processor once.
NIVOR_THREAD_DECL void yield() noexcept;

#if NIVOR_HAS_STOP_TOKEN
// The calling thread's stop token (thread::get_stop_token of the thread
// object that stands for it). A thread the library did not start (main, a
// raw pthread_create) cannot be interrupted: its token never stops
// (stop_possible() is false). std::bad_alloc when the thread's stop state
// cannot be made.
inline std::stop_token get_stop_token() {
  detail::thread_stop_bridge* const b = detail::current_thread_stop_bridge();
  return b ? b->source().get_token() : std::stop_token();
}
#endif

namespace no_interruption_point {
namespace hidden {
// Sleeps for d if it is longer than zero, with one nanosleep; a signal may
// end it early. Not an interruption point.
NIVOR_THREAD_DECL void sleep_for_internal(const detail::platform_duration& d);
}  // namespace hidden

// Sleeps that are not interruption points: a pending interruption stays
// pending. They sleep at least as long as asked, resuming after signals and
// asking `Clock` again after every sleep; a far deadline ("for ever") sleeps
// as long as a 64-bit nanosecond count goes, again and again, never
// spinning (detail/deadline.hpp).
template <class Clock, class Duration>
inline void sleep_until(const std::chrono::time_point<Clock, Duration>& t) {
  for (;;) {
    const std::int64_t left = detail::saturating_ns_between(Clock::now(), t);
    if (left <= 0) return;
    hidden::sleep_for_internal(detail::platform_duration(left));
  }
}
template <class Rep, class Period>
inline void sleep_for(const std::chrono::duration<Rep, Period>& d) {
  if (d <= d.zero()) return;
  no_interruption_point::sleep_until(detail::steady_deadline_after(d));
}
}  // namespace no_interruption_point

// Interruptible sleeps, built on a condition wait that nobody notifies:
// thread::interrupt ends them with thread_interrupted. Even a sleep whose
// time is already up is an interruption point.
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
  this_thread::sleep_until(detail::steady_deadline_after(d));
}

// Names the calling thread, as debuggers and the process table show it. A
// name longer than the platform keeps (15 bytes on Linux, 63 on macOS) is
// cut at a UTF-8 character boundary. False when the platform refuses.
inline bool set_name(const std::string& name) noexcept {
  char buf[detail::max_thread_name_bytes + 1];
  const std::size_t n =
      detail::utf8_prefix_length(name.data(), name.size(), detail::max_thread_name_bytes);
  std::memcpy(buf, name.data(), n);
  buf[n] = 0;
  return posix::thread_set_name(buf) == 0;
}

// The calling thread's name; empty when the platform cannot tell.
inline std::string get_name() {
  char buf[64] = {0};
  if (posix::thread_get_name(buf, sizeof buf) != 0) return std::string();
  return std::string(buf);
}

}  // namespace this_thread
}  // namespace nivor

namespace std {
template <>
struct hash<::nivor::thread::id> {
  // Deprecated in the standard's hashers, still named by older code.
  using argument_type = ::nivor::thread::id;
  using result_type = std::size_t;
  std::size_t operator()(const ::nivor::thread::id& x) const noexcept {
    return std::hash<std::uintmax_t>()(x.key());
  }
};
}  // namespace std

// std::format("{}", id) prints what operator<< prints; the fill, alignment
// and width of a string field apply, as for std::thread::id. Only where the
// standard library has <format>.
#if defined(__has_include)
#if __has_include(<version>)
#include <version>
#endif
#endif
#if defined(__cpp_lib_format)
#include <format>
#include <sstream>
#include <string_view>

template <class CharT>
struct std::formatter<::nivor::thread::id, CharT>
    : std::formatter<std::basic_string_view<CharT>, CharT> {
  template <class FormatContext>
  auto format(const ::nivor::thread::id& x, FormatContext& ctx) const {
    std::basic_ostringstream<CharT> os;
    os << x;
    const std::basic_string<CharT> text = std::move(os).str();
    return std::formatter<std::basic_string_view<CharT>, CharT>::format(
        std::basic_string_view<CharT>(text), ctx);
  }
};
#endif

#endif  // NIVOR_THREAD_THREAD_HPP
