// nivor::lock_order_checking: reports mutexes taken in opposite orders before they deadlock.
//
// Lock-order checking: a deadlock between mutexes taken in opposite orders is
// reported the first time both orders are seen, whether or not the run
// happens to deadlock. Available in a build configured with
// -DNIVOR_LOCK_ORDER_CHECKS=ON (the `lockorder` preset). Such a build defines
// NIVOR_LOCK_ORDER_CHECKS=1 for the library and for every program built
// against it, through the CMake target nivor::thread, the pkg-config file and
// the generated header nivor/thread/detail/lock_order_config.hpp installed
// with the others (a program that defines the opposite does not compile), so
// both agree. In any other build the checker does not exist: no field, no
// branch, no call on any lock path, and the functions below are inline
// stand-ins that do nothing, so a program compiles either way.
//
// What is recorded. Every acquisition of a nivor mutex, recursive_mutex,
// timed_mutex, recursive_timed_mutex, shared_mutex or shared_timed_mutex (and
// of the library's own mutexes: records' state_mutex, condition variables'
// internal mutex, wait slots, once regions) adds, for each mutex the
// acquiring thread already holds, the edge "held -> acquired" to one
// process-wide graph whose nodes are the mutexes' addresses. A blocking lock
// (lock(), lock_shared()) adds its edges before it waits, so a deadlock about
// to happen is reported instead of entered; a timed lock adds them when it
// succeeds, and the retake at the end of a condition wait adds the edges from
// what the waiter still holds then (the mutex is not held during the wait, so
// nothing else counts). A try_lock, shared or not, adds no edge even when it
// succeeds, as it never waits (nivor::lock's back-off relies on that); what
// it took counts as held for the locks that follow. Shared holds count as
// holds: a writer waiting on a shared mutex makes a second shared lock wait
// too. A recursive re-acquisition adds no edge; unlocks may come in any
// order. When a mutex is destroyed, its node and every edge to or from it are
// forgotten, as the address may be reused.
//
// A relock. A blocking lock of a mutex or timed_mutex the thread holds
// already would wait for itself for ever: it is reported before the wait and,
// if the handler returns, fails with lock_error (EDEADLK) instead of waiting.
// Its report's `mutexes` are that mutex twice; edges[0] is the first lock
// (its frames: the one address it was made from, as a full stack at every
// lock would cost too much) and edges[1] the second, with its stack. A timed
// lock of such a mutex fails at once, unreported (it could only wait for its
// deadline), and the shared mutexes refuse both a relock and a timed relock
// themselves, in every build. A try_lock of a held mutex fails as it always
// does; a recursive mutex takes the lock.
//
// The report. An edge that closes a cycle is reported once: the mutexes of
// the cycle and, for each edge, the thread that made it first and the call
// stack at that point (captured when the edge was made, symbolised for the
// report). Without a handler the report's text goes to stderr and the process
// ends with std::abort(). With one (set_lock_order_handler) the handler
// receives the report and, if it returns, the acquisition goes on as if
// nothing was found. The handler runs on the thread whose acquisition closed
// the cycle, outside the checker's own lock; it may lock nivor mutexes (those
// are not checked while it runs) and must not throw.
//
// Limits: only nivor's mutexes take part (not std:: ones, nor raw POSIX
// mutexes), within one process. A thread holding more than 32 mutexes at once
// makes no edges from the ones beyond the first 32. The edge that closes a
// reported cycle is kept as known but out of the graph's order, so a later
// cycle that needs that very edge is not reported.
//
// Concurrently: set_lock_order_checking, lock_order_checking and
// set_lock_order_handler may be called from any thread at any time, also
// while other threads lock.
//
// Blocks: none of the functions here waits; a checked acquisition takes the
// checker's own lock for the moment it records its edges.
//
// Throws: none of the functions here throws; a reported relock whose handler
// returns makes the lock throw lock_error (EDEADLK).
//
// Interruption: nothing here is an interruption point.
#ifndef NIVOR_THREAD_LOCK_ORDER_HPP
#define NIVOR_THREAD_LOCK_ORDER_HPP

#include <pthread.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "nivor/config.hpp"
#include "nivor/thread/detail/lock_order_hooks.hpp"

namespace nivor {

// One edge of a reported cycle: `acquired` was taken while `held` was held.
struct lock_order_edge {
  const void* held;
  const void* acquired;
  pthread_t thread;  // the thread that first took them in this order
  pid_t thread_tid;  // the same thread's kernel id, as the report prints it
  // The call stack where the edge was first made, innermost first, one
  // frame a line as backtrace_symbols gives it (C++ names demangled).
  std::vector<std::string> frames;
};

struct lock_order_report {
  // The cycle: mutexes[i] was held while mutexes[i + 1] was taken, and the
  // last one while the first one was. edges[i] is the edge mutexes[i] ->
  // mutexes[i + 1] (the last: back to the first); the last edge is the one
  // whose acquisition found the cycle.
  std::vector<const void*> mutexes;
  std::vector<lock_order_edge> edges;
  // What the default handler writes to stderr.
  std::string text;
};

using lock_order_handler = void (*)(const lock_order_report& report);

#if NIVOR_LOCK_ORDER_CHECKS

// Turns the checking on or off for the whole process and returns the
// previous setting; on by default. While off no edge is made and nothing
// is reported; what each thread holds is still followed, so turning it on
// again finds a consistent state.
NIVOR_THREAD_DECL bool set_lock_order_checking(bool on) noexcept;

// Whether the checking is on for the process (the last setting made by
// set_lock_order_checking, on by default); changes nothing.
NIVOR_THREAD_DECL bool lock_order_checking() noexcept;

// Installs `handler` (null: the default, which prints and aborts) and
// returns the previous one (null for the default).
NIVOR_THREAD_DECL lock_order_handler set_lock_order_handler(lock_order_handler handler) noexcept;

#else

inline bool set_lock_order_checking(bool) noexcept {
  return false;
}
inline bool lock_order_checking() noexcept {
  return false;
}
inline lock_order_handler set_lock_order_handler(lock_order_handler) noexcept {
  return nullptr;
}

#endif  // NIVOR_LOCK_ORDER_CHECKS

}  // namespace nivor

#endif  // NIVOR_THREAD_LOCK_ORDER_HPP
