// nivor::thread (umbrella): the one header a program includes.
//
// It includes every public header of the thread component; each of them opens
// with the contract of what it holds.
//
// Concurrently: as each included header says.
//
// Blocks: as each included header says.
//
// Throws: as each included header says.
//
// Interruption: as each included header says (interruption.hpp lists the
// interruption points).
#ifndef NIVOR_THREAD_HPP
#define NIVOR_THREAD_HPP

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/system/error_code.hpp"
#include "nivor/system/system_error.hpp"
#include "nivor/thread/at_thread_exit.hpp"
#include "nivor/thread/barrier.hpp"
#include "nivor/thread/condition_variable.hpp"
#include "nivor/thread/condition_variable_any.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/future.hpp"
#include "nivor/thread/interruption.hpp"
#include "nivor/thread/jthread.hpp"
#include "nivor/thread/latch.hpp"
#include "nivor/thread/lock_algorithms.hpp"
#include "nivor/thread/lock_guard.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/mutex.hpp"
#include "nivor/thread/once.hpp"
#include "nivor/thread/recursive_mutex.hpp"
#include "nivor/thread/scoped_thread.hpp"
#include "nivor/thread/semaphore.hpp"
#include "nivor/thread/shared_mutex.hpp"
#include "nivor/thread/thread.hpp"
#include "nivor/thread/thread_attributes.hpp"
#include "nivor/thread/thread_pool.hpp"
#include "nivor/thread/timed_mutex.hpp"
#include "nivor/thread/tss.hpp"
#include "nivor/throw_exception.hpp"

// co_await on futures, nivor::task (C++20 and <coroutine> only).
#if defined(__cpp_impl_coroutine)
#include "nivor/thread/coroutine.hpp"
#endif

#endif  // NIVOR_THREAD_HPP
