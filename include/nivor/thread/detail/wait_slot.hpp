// Internal: the wait slots, the blocking half of latch, barrier and the semaphores.
//
// The blocking half of latch, barrier and the semaphores.
//
// Those objects are one atomic word (plus a little state the barrier's last
// arriver keeps), so their uncontended operations take no lock. A thread
// that must block does so on a wait slot: a mutex and a condition variable
// from a table that the library keeps for the life of the process, picked
// by the object's address. The object itself holds no mutex or condition.
//
// Why not a mutex and a condition in each object: a thread that releases
// the last permit or makes the last count_down must still notify after its
// atomic update, and by then the waiter may have seen the update, returned
// and destroyed the object (a latch on the stack of the thread that waits
// for its workers is the usual case). With the slots outside the object,
// the notifying thread touches nothing of the object after the one atomic
// read-modify-write that publishes its update and tells it whether anyone
// sleeps.
//
// The protocol, the same for all three: a sleeper locks its slot's mutex,
// announces itself in the object's word with a read-modify-write (a waiter
// bit or a waiter count), reads the state and, if it must still wait, waits
// on the slot's condition, which releases the mutex only once the thread is
// registered in the condition. An updater's own read-modify-write on the word
// either comes before the announcement (the sleeper reads the new state and
// does not wait) or after it (the updater sees the announcement, locks and
// unlocks the slot's mutex, which it can only get once the sleeper waits,
// and notifies all). So no wake-up is lost. Several objects may share a slot;
// their sleepers see spurious wake-ups and look at their own word again.
//
// Every wait on a slot is a wait on a nivor::condition_variable, and so an
// interruption point: thread::interrupt wakes the sleeper at once.
#ifndef NIVOR_THREAD_DETAIL_WAIT_SLOT_HPP
#define NIVOR_THREAD_DETAIL_WAIT_SLOT_HPP

#include <chrono>
#include <ratio>

#include "nivor/config.hpp"
#include "nivor/thread/condition_variable.hpp"
#include "nivor/thread/mutex.hpp"
#include "nivor/thread/pthread/posix.hpp"

#ifndef NIVOR_COORD_SPIN_PAUSES
#define NIVOR_COORD_SPIN_PAUSES 128
#endif
#ifndef NIVOR_COORD_SPIN_YIELDS
#define NIVOR_COORD_SPIN_YIELDS 64
#endif

namespace nivor {
namespace detail {

struct alignas(64) wait_slot {
  mutex m;
  condition_variable cv;
};

// The slot for the object at `address`; the same address always gives the
// same slot, in every module of the process. The table is made on first
// use, so the first call can throw thread_resource_error.
NIVOR_THREAD_DECL wait_slot& wait_slot_for(const void* address);

// Wakes every sleeper of the slot for `address` (called only after an
// update whose read-modify-write saw a sleeper announced). The slot's mutex
// is taken and released before the notification, not held across it: every
// announced sleeper is inside its condition wait once this thread has held
// the mutex, and a woken sleeper then does not block on the mutex again.
inline void wake_slot(wait_slot& s) {
  { lock_guard<mutex> lk(s.m); }
  s.cv.notify_all();
}
inline void wake_sleepers(const void* address) {
  wake_slot(wait_slot_for(address));
}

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

// Polls `ready` a short while before a caller goes to sleep: first with
// pauses, then giving the processor up between polls, so that a phase or a
// permit that arrives within a few microseconds is taken without the slot's
// mutex and without the cost of a sleep and a wake-up.
template <class Ready>
inline bool spin_until(Ready ready) {
  for (int i = 0; i < NIVOR_COORD_SPIN_PAUSES; ++i) {
    if (ready()) return true;
    posix::cpu_pause();
  }
  for (int i = 0; i < NIVOR_COORD_SPIN_YIELDS; ++i) {
    if (ready()) return true;
    posix::yield();
  }
  return ready();
}

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_WAIT_SLOT_HPP
