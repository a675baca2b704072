// Internal: a thread's std::stop_source, kept outside its record.
//
// A thread's std::stop_source, kept outside its record: the bridge between
// std::stop_token and nivor interruption.
//
// The record's layout is fixed and the library is compiled as C++17, so the
// library knows a thread's stop state only as an opaque object with a table
// of functions (stop_bridge_ops), made by the C++20 headers and kept in a
// process-wide table keyed by the record. The library holds at most one such
// object per record, installs it under the record's state_mutex, and
// destroys it when the record is destroyed.
//
// The protocol, which is what makes a stop and an interruption one request:
//  - thread::interrupt on a record with a bridge requests stop on the bridge
//    first, with no lock held (std::stop_callbacks run then, on the
//    interrupting thread, and may take any lock), and only then sets
//    interruption_pending. A request_stop made on the source (or a copy)
//    runs the bridge's own stop_callback, which sets interruption_pending
//    the same way. So a thread that can observe its interruption
//    (interruption_requested, an interruption point about to throw) always
//    finds its token's stop_requested() already true.
//  - A record without a bridge remembers, in its table entry, that it was
//    ever interrupted. A bridge installed later is stopped before anyone
//    can see it (before its stop_callback is registered: a delivered
//    interruption is not requested again). A stop is permanent: the token
//    stays stopped after the interruption has been delivered by a throw.
//  - The bridge's stop_callback is registered ("armed") after the install,
//    outside every lock. A stop requested on the source meanwhile runs it
//    at its registration; thread::interrupt in that window delivers the
//    interruption itself (request_stop reports whether the callback did).
//  - A thread the library did not start (main, a raw pthread_create) has no
//    thread object and cannot be interrupted: it has no bridge, and its
//    token is one that never stops.
//
// Lock order: a record's state_mutex, then the table's entry lock (a leaf,
// held for a few instructions, never across a call out of the table).
#ifndef NIVOR_THREAD_DETAIL_STOP_BRIDGE_HPP
#define NIVOR_THREAD_DETAIL_STOP_BRIDGE_HPP

#if __has_include(<version>)
#include <version>
#endif

#include "nivor/config.hpp"

#if defined(__cpp_lib_jthread) && __cpp_lib_jthread >= 201911L
// The std::stop_token members of thread, jthread and the pool's stop-token
// tasks are compiled (C++20 and a standard library that has them).
#define NIVOR_HAS_STOP_TOKEN 1
#include <atomic>
#include <optional>
#include <stop_token>
#else
#define NIVOR_HAS_STOP_TOKEN 0
#endif

namespace nivor {
namespace detail {

struct thread_data_base;

// What the library may do with a bridge object. None of them is called with
// a lock held, except stop_unseen.
struct stop_bridge_ops {
  // A new, unstopped bridge for the record, its callback not yet armed.
  // May throw std::bad_alloc.
  void* (*make)(thread_data_base* record);
  // Requests stop on a bridge nobody else has seen (no callback on it can
  // exist yet); called under the record's state_mutex.
  void (*stop_unseen)(void* bridge) noexcept;
  // Registers the bridge's callback, which interrupts the record when stop
  // is requested (at once if it already was).
  void (*arm)(void* bridge) noexcept;
  // Requests stop; true when the bridge's callback has delivered the
  // interruption (it was armed and this call made the request).
  bool (*request_stop)(void* bridge) noexcept;
  void (*destroy)(void* bridge) noexcept;
};

// The record's bridge: the one installed already, or a new one made with
// `ops` (installed, stopped if the record was ever interrupted, armed
// otherwise). Null for a record of a thread the library did not start.
// Throws std::bad_alloc, installing nothing, when memory runs out.
NIVOR_THREAD_DECL void* stop_bridge_of(thread_data_base& record, const stop_bridge_ops& ops);

// stop_bridge_of for the calling thread's record; null without one.
NIVOR_THREAD_DECL void* current_stop_bridge(const stop_bridge_ops& ops);

// Sets the record's interruption request and wakes its armed wait: what
// thread::interrupt does once the stop is requested. The bridge's callback
// calls it. May throw lock_error if state_mutex cannot be locked.
NIVOR_THREAD_DECL void deliver_interruption(thread_data_base& record);

#if NIVOR_HAS_STOP_TOKEN

// The C++20 side of the bridge: a thread's std::stop_source and the
// callback on it that interrupts the thread.
class thread_stop_bridge {
 public:
  explicit thread_stop_bridge(thread_data_base* record) : record_(record) {}
  thread_stop_bridge(const thread_stop_bridge&) = delete;
  thread_stop_bridge& operator=(const thread_stop_bridge&) = delete;

  std::stop_source& source() noexcept { return source_; }
  // Whether the callback is registered (a stop now interrupts the record).
  bool armed() const noexcept { return armed_.load(std::memory_order_acquire); }

  static void* make(thread_data_base* record) { return new thread_stop_bridge(record); }
  static void stop_unseen(void* b) noexcept {
    static_cast<thread_stop_bridge*>(b)->source_.request_stop();
  }
  static void arm(void* b) noexcept {
    thread_stop_bridge& self = *static_cast<thread_stop_bridge*>(b);
    self.callback_.emplace(self.source_.get_token(), deliver{self.record_});
    self.armed_.store(true, std::memory_order_release);
  }
  static bool request_stop(void* b) noexcept {
    thread_stop_bridge& self = *static_cast<thread_stop_bridge*>(b);
    const bool made = self.source_.request_stop();
    return made && self.armed();
  }
  static void destroy(void* b) noexcept { delete static_cast<thread_stop_bridge*>(b); }

 private:
  // A lock_error here (the record's POSIX lock failed) ends the process.
  struct deliver {
    thread_data_base* record;
    void operator()() const noexcept { deliver_interruption(*record); }
  };

  thread_data_base* const record_;
  std::stop_source source_;
  std::atomic<bool> armed_{false};
  std::optional<std::stop_callback<deliver>> callback_;
};

inline constexpr stop_bridge_ops thread_stop_bridge_ops{
    &thread_stop_bridge::make, &thread_stop_bridge::stop_unseen, &thread_stop_bridge::arm,
    &thread_stop_bridge::request_stop, &thread_stop_bridge::destroy};

// The record's bridge (made if needed); null for a thread the library did
// not start.
inline thread_stop_bridge* thread_stop_bridge_of(thread_data_base& record) {
  return static_cast<thread_stop_bridge*>(stop_bridge_of(record, thread_stop_bridge_ops));
}

// The calling thread's bridge (made if needed); null for a thread the
// library did not start.
inline thread_stop_bridge* current_thread_stop_bridge() {
  return static_cast<thread_stop_bridge*>(current_stop_bridge(thread_stop_bridge_ops));
}

#endif  // NIVOR_HAS_STOP_TOKEN

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_STOP_BRIDGE_HPP
