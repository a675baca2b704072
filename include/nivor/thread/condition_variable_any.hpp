// nivor::condition_variable_any: condition_variable's waits for any lockable.
//
// It has condition_variable's waits, results and interruption, for any
// lockable. Any lockable is anything with lock() and unlock(): a mutex, a
// unique_lock, a std::unique_lock, a user's own lock. The lockable passed to
// a wait must be locked by the caller; it is unlocked for the duration of the
// wait and locked again on every way out. Deadlines: as condition_variable.
//
// Concurrently: as condition_variable (condition_variable.hpp).
//
// Blocks: as condition_variable.
//
// Throws: the constructor thread_resource_error when POSIX cannot make the
// internal mutex or the condition; the waits condition_error when the POSIX
// wait fails, thread_interrupted, and whatever the lockable's unlock() throws
// (the wait then leaves at once, the lockable still locked). If taking the
// lockable again throws, the wait cannot keep its promise and calls
// std::terminate, as std::condition_variable_any does. Notifying never
// throws.
//
// Interruption: as condition_variable: every wait is an interruption point.
//
// Lifetime: as condition_variable.
#ifndef NIVOR_THREAD_CONDITION_VARIABLE_ANY_HPP
#define NIVOR_THREAD_CONDITION_VARIABLE_ANY_HPP

#include "nivor/thread/pthread/condition_variable.hpp"

#endif  // NIVOR_THREAD_CONDITION_VARIABLE_ANY_HPP
