// nivor::condition_variable: waits on a unique_lock<mutex> until another thread notifies.
//
// It has the std::condition_variable members and results (cv_status).
// condition_variable_any.hpp has the form for any lockable.
//
// Deadlines: wait_until takes a time point on any std::chrono clock
// (steady_clock on CLOCK_MONOTONIC, immune to the wall clock being set;
// system_clock on the wall clock); wait_for measures on steady_clock.
// Durations and deadlines of any size and representation are taken without
// overflow (detail/deadline.hpp has the rules).
//
// Concurrently: notify_one() and notify_all() may be called by any thread,
// with or without the caller's mutex held, at the same time as waits and as
// each other. Any number of threads may wait at once.
//
// Blocks: wait(), wait_for() and wait_until() release the caller's lock,
// block until notified, a spurious wake-up, the deadline or an interruption,
// and take the lock back on every way out (exceptions included). The
// predicate forms wait again until the predicate holds or the deadline
// passes. notify_one() and notify_all() do not wait for the waiters.
//
// Throws: the constructor thread_resource_error when POSIX cannot make the
// internal mutex or the condition; the waits condition_error when the POSIX
// wait fails, lock_error (EPERM) when the lock does not own its mutex, and
// thread_interrupted. Notifying never throws; a failing POSIX notification or
// destruction fails a consistency check (the assertion report).
//
// Interruption: every wait is an interruption point, also one with a deadline
// already past: with interruption enabled, a pending or arriving
// thread::interrupt ends it with thread_interrupted, the lock held again.
// Notifying is not an interruption point.
//
// Lifetime: the destructor may run once every waiter has been notified, even
// while the woken waiters still finish their waits, and even by a thread
// holding the caller's mutex.
//
// Layout: exactly the internal mutex and the condition
// (pthread/condition_variable_fwd.hpp).
#ifndef NIVOR_THREAD_CONDITION_VARIABLE_HPP
#define NIVOR_THREAD_CONDITION_VARIABLE_HPP

#include "nivor/thread/mutex.hpp"
#include "nivor/thread/pthread/condition_variable.hpp"

#endif  // NIVOR_THREAD_CONDITION_VARIABLE_HPP
