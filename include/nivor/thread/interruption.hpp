// nivor::this_thread::interruption_point: where a thread takes the requests to stop.
//
// Interruption is a request, made with thread::interrupt, that a thread stop
// at its next interruption point by throwing thread_interrupted. This header
// also declares interruption_requested, interruption_enabled, and the scopes
// disable_interruption and restore_interruption. A request is a flag, not a
// count. A thread the library did not start has no requests to deliver.
//
// Concurrently: every function here is about the calling thread only, and may
// be called on any number of threads at once. Requests come from other
// threads through thread::interrupt.
//
// Blocks: nothing here waits. interruption_requested takes the calling
// thread's record lock for a moment (an interrupter holds it as briefly); so
// does interruption_point, but only when a request has been made to some
// thread since the calling thread last looked (or interruption was enabled
// again meanwhile): otherwise it is two loads, made inline, and returns.
//
// Throws: interruption_point throws thread_interrupted (not a std::exception)
// to deliver a pending request; interruption_requested may throw lock_error
// if the record's lock fails. The rest never throws.
//
// Interruption: interruption_point itself, and the library's blocking calls
// on a thread that has interruption enabled: condition waits, thread joins,
// this_thread::sleep_for/sleep_until, future waits and get. Mutex locking,
// call_once, yield and the no_interruption_point sleeps are not.
#ifndef NIVOR_THREAD_INTERRUPTION_HPP
#define NIVOR_THREAD_INTERRUPTION_HPP

#include <atomic>
#include <cstdint>

#include "nivor/config.hpp"
#include "nivor/thread/detail/thread_shortcuts.hpp"

namespace nivor {

namespace detail {
// The interruption point's full check (the record, under its state_mutex),
// for a thread whose last look is older than `epoch`, the request count.
NIVOR_THREAD_DECL void deliver_pending_interruption(std::uint64_t epoch);
}  // namespace detail

namespace this_thread {

// Delivers a pending interruption as thread_interrupted, if interruption is
// enabled for the calling thread. A thread without a record: nothing.
//
// Inline, the common case: no request made anywhere since this thread last
// looked, its own word equal to the process's count of requests. The count
// is read relaxed: a request that happens before this call (through any
// synchronisation) was counted before it, so coherence shows the new count;
// the full check then takes the record's state_mutex, after the request's
// own hold of it, and finds the request. The library sets the word to an
// odd value (never equal) whenever a request may have become deliverable
// without a new one: interruption enabled again, a record registered or
// reached through get_current_thread_data.
NIVOR_THREAD_DECL inline void interruption_point() {
  const std::uint64_t epoch = detail::interruption_epoch.value.load(std::memory_order_relaxed);
  if (NIVOR_UNLIKELY(detail::this_thread_shortcuts.interruption_seen != epoch)) {
    detail::deliver_pending_interruption(epoch);
  }
}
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

#endif  // NIVOR_THREAD_INTERRUPTION_HPP
