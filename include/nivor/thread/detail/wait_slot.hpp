// Internal: the wait slots, the blocking half of latch, barrier and the semaphores.
//
// The blocking half of latch, barrier and the semaphores.
//
// Those objects are one atomic word (plus a little state the barrier's last
// arriver keeps), so their uncontended operations take no lock. A thread
// that must block does so on a wait slot, from a table that the library
// keeps for the life of the process, picked by the object's address. The
// object itself holds nothing to sleep on.
//
// Why not a mutex and a condition in each object: a thread that releases
// the last permit or makes the last count_down must still wake the
// sleepers after its atomic update, and by then a sleeper may have seen
// the update, returned and destroyed the object (a latch on the stack of
// the thread that waits for its workers is the usual case). With the slots
// outside the object, the waking thread touches nothing of the object
// after the one atomic read-modify-write that publishes its update and
// tells it whether anyone sleeps: it wakes the slot, whose memory lives as
// long as the process. That is also why the sleep is not a futex on the
// object's own word: the waker's FUTEX_WAKE would name an address that the
// woken thread may already have freed, and a new object made there could
// see a wake-up that was not its own.
//
// The protocol, the same for all three. A slot has a sequence word that
// every wake of the slot increments before it wakes the sleepers. A sleeper
// reads the sequence (its ticket), then announces itself in the object's
// word with an acquire-release read-modify-write (a sleeper bit or a
// sleeper count), which also reads the object's state; if it must still
// wait, it sleeps while the sequence is its ticket (a futex wait on the
// sequence word, which compares and sleeps as one step in the kernel). An
// updater's own read-modify-write on the object's word is either before the
// announcement in the word's order (the sleeper reads the new state and
// does not sleep) or after it (the updater sees the announcement and wakes
// the slot; since its read-modify-write read the announcement, the
// sleeper's ticket read happens before the updater's increment, so the
// ticket is the older value and the sleep ends or never starts). So no
// wake-up is lost. Several objects may share a slot; their sleepers see
// spurious wake-ups and look at their own word again.
//
// Timed waits sleep on the slot's condition variable, under its mutex (a
// condition wait takes any clock's deadline): such a sleeper adds itself to
// the slot's timed_sleepers before it announces itself in the object's
// word, so a waker that saw the announcement also sees the count, and then
// takes the mutex, increments cv_generation and notifies the condition.
// Where the platform has no futex every sleeper takes that path.
//
// Every sleep on a slot is an interruption point: thread::interrupt wakes
// the sleeper at once. An untimed sleeper publishes the slot's condition in
// its thread's record as a condition wait does; thread::interrupt, finding
// a slot's condition there, also wakes the slot's sequence.
//
// Spinning. Before it sleeps, a waiter polls its object's word for a while
// with processor pauses (never on a single processor), so that a phase or
// a permit that comes within some tens of microseconds is taken without a
// system call on either side; see NIVOR_COORD_SPIN_PAUSES below for why it
// never yields.
#ifndef NIVOR_THREAD_DETAIL_WAIT_SLOT_HPP
#define NIVOR_THREAD_DETAIL_WAIT_SLOT_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

#include "nivor/config.hpp"
#include "nivor/thread/condition_variable.hpp"
#include "nivor/thread/mutex.hpp"
#include "nivor/thread/pthread/posix.hpp"

// How long a waiter polls before it sleeps: pauses only, for longer than a
// futex sleep and wake take (on a machine with processors to spare, a
// barrier or latch whose threads all poll completes a phase in a few
// hundred nanoseconds; one whose waiters sleep, in several microseconds),
// and no yields. With every processor busy, a yield hands the processor to
// another process for a whole time slice (barriers of 2, 4, 8 and 16
// threads, 6,000 phases each, beside 15 CPU-bound processes: 88 s with 4
// yields per wait, 2 to 3.5 s with none), where a sleeper that is woken is
// scheduled at once; a poll of pauses costs that case little more.
#ifndef NIVOR_COORD_SPIN_PAUSES
#define NIVOR_COORD_SPIN_PAUSES 1024
#endif
#ifndef NIVOR_COORD_SPIN_YIELDS
#define NIVOR_COORD_SPIN_YIELDS 0
#endif

namespace nivor {
namespace detail {

// Layout: a cache line or more of its own, made only by the library (the
// table); callers reach a slot only through wait_slot_for.
struct alignas(64) wait_slot {
  mutex m;
  condition_variable cv;
  // Incremented by every wake of the slot; untimed sleepers sleep on it.
  std::atomic<std::uint32_t> sequence{0};
  // Timed sleepers (on cv) now on the slot, to be notified by a wake.
  std::atomic<std::uint32_t> timed_sleepers{0};
  // Incremented by every wake that notifies cv; timed sleepers wait while
  // it is what they read when they announced themselves.
  std::uint64_t cv_generation NIVOR_GUARDED_BY(m) = 0;
};

// The slot for the object at `address`; the same address always gives the
// same slot, in every module of the process. The table is made on first
// use, so the first call can throw thread_resource_error.
NIVOR_THREAD_DECL wait_slot& wait_slot_for(const void* address);

// Sleeps on `s` until a wake of the slot after `ticket` was read from its
// sequence (or spuriously: callers loop). An interruption point: throws
// thread_interrupted for a request pending when it is called, and, when
// `take_late_request`, for one made during the sleep; otherwise a request
// made during the sleep ends the sleep and stays pending (a wait with a
// stop token first looks at its token, then sleeps again, and throws then).
NIVOR_THREAD_DECL void sleep_on_slot(wait_slot& s, std::uint32_t ticket, bool take_late_request);

// Wakes every sleeper of `s` (called after an update whose read-modify-
// write saw a sleeper announced). Touches the slot only.
NIVOR_THREAD_DECL void wake_slot(wait_slot& s) noexcept;

// A sleeper's ticket: read before it looks at its object's word (first by
// the read-modify-write of its announcement). Acquire: a ticket that
// already shows a wake shows the update that wake followed, so a sleeper
// whose announcement is still in the word may look again with a plain
// load.
inline std::uint32_t slot_ticket(const wait_slot& s) noexcept {
  return s.sequence.load(std::memory_order_acquire);
}

inline void wake_sleepers(const void* address) {
  wake_slot(wait_slot_for(address));
}

// Wakes a slot from a std::stop_callback (a wait with a stop token).
struct slot_waker {
  wait_slot* slot;
  void operator()() const noexcept { wake_slot(*slot); }
};

// wake_sleepers for a caller that must not throw (a barrier's phase
// completion). Only the making of the table can throw, on the process's
// first call; every sleeper takes its slot before it sleeps, so a table that
// could not be made means no sleeper anywhere, and nothing to wake.
inline void wake_sleepers_if_any(const void* address) noexcept {
  wait_slot* s = nullptr;
  try {
    s = &wait_slot_for(address);
  } catch (...) {
    return;
  }
  wake_slot(*s);
}

// A timed sleeper's stay on a slot's condition: counted in timed_sleepers
// from construction (before the sleeper announces itself in the object's
// word) to destruction, with the slot's mutex held by `lk` throughout but
// inside the waits.
class timed_slot_sleep {
 public:
  explicit timed_slot_sleep(wait_slot& s) : s_(s), lk_(s.m) {
    s_.timed_sleepers.fetch_add(1, std::memory_order_seq_cst);
    generation_ = generation();
  }
  timed_slot_sleep(const timed_slot_sleep&) = delete;
  timed_slot_sleep& operator=(const timed_slot_sleep&) = delete;
  ~timed_slot_sleep() { s_.timed_sleepers.fetch_sub(1, std::memory_order_relaxed); }

  // Waits for the next wake of the slot, or the deadline; false when the
  // deadline passed with no wake seen.
  template <class Clock, class Duration>
  bool wait_until(const std::chrono::time_point<Clock, Duration>& t) {
    while (generation() == generation_) {
      if (s_.cv.wait_until(lk_, t) == cv_status::timeout) {
        if (generation() != generation_) break;
        return false;
      }
    }
    generation_ = generation();
    return true;
  }

 private:
  // lk_ holds the slot's mutex whenever this runs; the analysis cannot
  // follow a unique_lock member, so the read says so here.
  std::uint64_t generation() const NIVOR_NO_THREAD_SAFETY_ANALYSIS { return s_.cv_generation; }

  wait_slot& s_;
  unique_lock<mutex> lk_;
  std::uint64_t generation_;
};

// The number of processors this process may run on, asked once.
NIVOR_THREAD_DECL unsigned coord_processors() noexcept;

// Polls `ready` a short while before a caller goes to sleep, with pauses
// (and NIVOR_COORD_SPIN_YIELDS yields, none by default), so that a phase or
// a permit that arrives within some tens of microseconds is taken without a
// system call. No polling on a single processor: the thread that would make
// `ready` true cannot run meanwhile.
template <class Ready>
inline bool spin_until(Ready ready) {
  if (coord_processors() > 1) {
    for (int i = 0; i < NIVOR_COORD_SPIN_PAUSES; ++i) {
      if (ready()) return true;
      posix::cpu_pause();
    }
    for (int i = 0; i < NIVOR_COORD_SPIN_YIELDS; ++i) {
      if (ready()) return true;
      posix::yield();
    }
  }
  return ready();
}

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_WAIT_SLOT_HPP
