// Internal: the table of condition-variable waits, kept outside the objects.
//
// Who is inside a wait on a condition variable, kept outside the object.
//
// condition_variable and condition_variable_any are exactly their two POSIX
// objects (internal_mutex, cond): callers' headers embed them, so they have
// no room for anything else. Yet a condition variable may be destroyed as
// soon as every waiter has been notified (the C++ standard's rule), while a
// woken waiter is still leaving its wait: it must still take and release
// internal_mutex. So each wait of this library registers itself, for its
// length, in a process-wide table keyed by the object's address, and the
// destructor waits until no registration for its own object is left.
//
// A registration is a node on the waiter's stack, linked into the list of
// one table entry. Several objects may share an entry; the destructor looks
// only for nodes that name its own object, so it never waits for another
// object's waiters (which may wait for ever). Each entry's list is guarded
// by a lock word held for a few instructions.
//
// When: a wait registers before its first touch of internal_mutex, while
// the caller still holds its own mutex, and deregisters after its last
// touch of internal_mutex or cond, before it takes the caller's mutex
// again. A thread that learns, through the caller's mutex, that every
// waiter has been notified therefore finds every such waiter registered
// until it no longer needs the object, and the waiters it then waits for
// need internal_mutex only: destroying while holding the caller's mutex
// cannot deadlock.
//
// What the table is not: a count that notification may consult. A waiter
// compiled from headers that do not register (it runs the same protocol on
// the same two fields) is invisible here, so notify_one and notify_all
// always take internal_mutex and signal. Such a waiter is protected at
// destruction only as the plain protocol protects it: not at all, so a
// program built that way must not destroy a condition that a woken waiter
// may still be leaving.
//
// The table lives in the library (one per process, whichever module waits),
// is made on first use without allocating, and is never destroyed.
#ifndef NIVOR_THREAD_DETAIL_WAIT_REGISTRY_HPP
#define NIVOR_THREAD_DETAIL_WAIT_REGISTRY_HPP

#include "nivor/config.hpp"

namespace nivor {
namespace detail {

// One wait's entry in the table; lives on the waiting thread's stack.
struct wait_registration {
  const void* object;
  wait_registration* prev;
  wait_registration* next;
};

// Links `r` for `object` into the table.
NIVOR_THREAD_DECL void register_wait(wait_registration& r, const void* object) noexcept;
// Unlinks `r`; after this the wait touches the object no more.
NIVOR_THREAD_DECL void deregister_wait(wait_registration& r) noexcept;
// Returns once no wait is registered for `object` (yielding meanwhile).
NIVOR_THREAD_DECL void await_registered_waits(const void* object) noexcept;

// The registration of one wait, for its scope or until leave().
class registered_wait {
 public:
  explicit registered_wait(const void* object) noexcept : in_(true) { register_wait(r_, object); }
  registered_wait(const registered_wait&) = delete;
  registered_wait& operator=(const registered_wait&) = delete;
  ~registered_wait() { leave(); }
  void leave() noexcept {
    if (in_) deregister_wait(r_);
    in_ = false;
  }

 private:
  wait_registration r_;
  bool in_;
};

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_WAIT_REGISTRY_HPP
