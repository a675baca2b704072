// nivor::mutex: a default POSIX mutex, not recursive; its owner must not lock it again.
//
// Visibility: everything a thread wrote before unlock() is visible to the
// thread that locks the mutex next. scoped_mutex_lock is unique_lock<mutex>.
//
// Concurrently: lock(), try_lock() and unlock() may be called by any number
// of threads at once; the constructor and the destructor by no thread while
// another uses the object. unlock() is for the thread that holds the mutex.
//
// Blocks: lock(), until the mutex is free. try_lock(), unlock() and the
// destructor do not wait for other threads.
//
// Throws: the constructor thread_resource_error when POSIX cannot make the
// mutex; lock() and try_lock() lock_error when the POSIX call fails
// (try_lock() reports a mutex held by someone as false). unlock() and the
// destructor never throw: a failing unlock, and destroying a mutex that is
// held, fail a consistency check (the assertion report).
//
// Interruption: no call is an interruption point; a thread blocked in lock()
// is not woken by thread::interrupt.
//
// Layout: one field, the pthread_mutex_t (native_handle() is its address).
//
// Checked: a failing unlock and the destruction of a held mutex are
// consistency checks, reported from pthread/mutex.hpp.
#ifndef NIVOR_THREAD_MUTEX_HPP
#define NIVOR_THREAD_MUTEX_HPP

#include "nivor/thread/pthread/mutex.hpp"

#endif  // NIVOR_THREAD_MUTEX_HPP
