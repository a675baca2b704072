// nivor::condition_variable_any: condition_variable's waits for any lockable.
//
// It has condition_variable's waits, results and interruption for any
// lockable, and (C++20) the waits a std::stop_token ends.
// A lockable is anything with lock() and unlock(): a mutex, a unique_lock, a
// std::unique_lock, a user's own lock. The lockable passed to a wait must be
// locked by the caller; it is unlocked for the duration of the wait and
// locked again on every way out.
//
// Concurrently: as condition_variable (condition_variable.hpp): notifying
// from any thread, with or without the caller's lock, many waiters at once,
// destruction once every waiter has been notified. A stop request may come
// from any thread at any time, also from a std::stop_source that has nothing
// to do with nivor.
//
// Blocks: wait(), wait_for() and wait_until() as condition_variable's,
// deadlines included (any std::chrono clock; wait_for on steady_clock).
// Where the standard library provides std::stop_token (C++20), also
// wait(lk, token, pred), wait_until(lk, token, t, pred) and
// wait_for(lk, token, d, pred), with the standard's meaning: while no stop
// has been requested on `token`, return true as soon as pred() holds, else
// wait (until notified, or the deadline); then return pred(). So a stop
// requested before the call returns pred() at once, without waiting, and a
// stop requested during the wait ends it at once: the wait registers, for
// each time it blocks, a std::stop_callback that notifies this condition
// variable, and looks for the stop under the condition's own mutex, so no
// stop request is missed. A token that can never stop (a default token, or
// one whose source is gone with no stop requested) waits as the form
// without a token and registers no callback.
//
// Throws: the constructor thread_resource_error when POSIX cannot make the
// internal mutex or the condition; the waits condition_error when the POSIX
// wait fails, thread_interrupted, whatever pred() throws, and whatever the
// lockable's unlock() throws (the wait then leaves at once, the lockable
// still locked). If taking the lockable again throws, the wait cannot keep
// its promise and calls std::terminate, as std::condition_variable_any
// does. Notifying and requesting a stop never throw.
//
// Interruption: every wait is an interruption point, as condition_variable's.
// A wait that takes a token reports a stop through its result (pred()'s
// value) and leaves any interruption request pending, for the thread's next
// interruption point; when no stop is requested it is an interruption
// point exactly like the wait without a token (thread_interrupted, the
// lockable locked again), whatever the token is. A nivor::thread's
// interruption stops the thread's own token first, so a wait given that
// token sees interrupt() as a stop request: it returns pred(), and the
// request stays pending.
//
// Lifetime: the callback of a token wait lives only while the wait blocks;
// it never outlives the wait, nor touches a condition variable being
// destroyed. The token's stop state is kept by the wait's own copy.
//
// Layout: exactly condition_variable's two fields {internal_mutex, cond}
// (88 bytes here), in every language mode; the token waits are member
// templates only.
//
// Checked: a failing POSIX lock, unlock, broadcast or destroy of the
// internal objects fails a consistency check (the assertion report).
#ifndef NIVOR_THREAD_CONDITION_VARIABLE_ANY_HPP
#define NIVOR_THREAD_CONDITION_VARIABLE_ANY_HPP

#include "nivor/thread/pthread/condition_variable.hpp"

#endif  // NIVOR_THREAD_CONDITION_VARIABLE_ANY_HPP
