// nivor::call_once: one-time initialisation, with nivor::once_flag.
//
// A flag is one 32-bit word: 0 idle, 1 running, 2 done. All flags share one
// process-wide mutex and condition inside the library, so a flag needs no
// construction or destruction and may sit in zero-filled static storage.
//
// State machine:
//   idle    --enter (exchange wins)-->  running   (that call returns true)
//   running --commit-->                 done      (waiters return false)
//   running --rollback-->               idle      (one waiter claims it)
//   done is final.
//
// Visibility: writes made by a function that completed under a flag are
// visible to every thread whose call_once on that flag returns without
// running it (release store of done, acquire loads on entry).
//
// Nesting call_once on other flags is fine, and a flag whose function threw
// is free again for the thread.
//
// Concurrently: any number of threads may call call_once on one flag at once,
// and on any flags; exactly one of them runs the function at a time.
//
// Blocks: a call blocks while another thread runs the flag's function (until
// it commits or rolls back); after the first success it never blocks.
//
// Throws: call_once throws only what the function throws; the flag is then
// idle again.
//
// Interruption: the wait is not an interruption point, and nothing here is.
//
// Layout: once_flag is one 32-bit word.
//
// Checked: a function run under a flag must not call_once on that same flag:
// it would wait for itself. The slow path catches it: the process ends with
// the consistency report of enter_once_region, whose expression is
// "!reentered_by_its_own_function(flag)".
#ifndef NIVOR_THREAD_ONCE_HPP
#define NIVOR_THREAD_ONCE_HPP

#include "nivor/thread/pthread/once_atomic.hpp"

#endif  // NIVOR_THREAD_ONCE_HPP
