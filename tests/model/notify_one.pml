/*
 * Two consumers wait for an item on one condition variable; a producer
 * queues one item and calls notify_one; an interrupter interrupts the first
 * consumer at any moment. The notify_one must not be lost to the
 * interruption: when every thread has stopped moving, no consumer sleeps
 * while an item is queued, and the interrupted consumer is not asleep (its
 * request ended the wait or is delivered at its next interruption point).
 * Then a closer wakes the consumer that legitimately found no item, and every
 * thread must end.
 *
 * -DNCONS=n consumers, -DNITEMS=n items (one notify_one each), -DNINTR=n:
 * consumers 0 to n - 1 are interrupted (defaults 2, 1, 1).
 *
 * -DTIMED: the consumers wait with a deadline that may pass at any moment (a
 * wait with a predicate: on timeout the consumer tests the queue once more
 * and leaves). -DUNARMED: the interrupted consumer has interruption disabled;
 * its wait is not broken and the request stays pending. -DPLAIN: the last
 * consumer (never interrupted) is a plain waiter, compiled from the
 * documented headers: it registers nowhere, and the producer's notify_one
 * must reach it all the same.
 */
#ifndef NCONS
#define NCONS 2
#endif
#ifndef NITEMS
#define NITEMS 1
#endif
#ifndef NINTR
#define NINTR 1
#endif
#define NT NCONS             /* records: the consumers */
#define NTHREADS (NCONS + 3) /* + producer, interrupter, monitor */

#include "protocol.pml"

#ifdef TIMED
#define TIMED_WAIT true
#else
#define TIMED_WAIT false
#endif

byte items;
bool closed;
bool interrupt_made[NT];
bool done[NT];

proctype consumer(byte me) {
  PROTOCOL_LOCALS;
  lock(UM);
  do
  :: items > 0 || closed -> break
  :: else ->
     wait_step(UCV, UM, false, TIMED_WAIT);
     if
     :: thrown -> break
     :: !thrown && timedout -> break /* the caller's predicate is tested below */
     :: else -> skip
     fi
  od;
  if
  :: !thrown && items > 0 -> items--; printf("T%d takes an item\n", me)
  :: else -> skip
  fi;
  unlock(UM);
  if
  :: !thrown -> interruption_point() /* the consumer's next interruption point */
  :: else -> skip
  fi;
  done[me] = true
}

proctype producer(byte me) {
  PROTOCOL_LOCALS;
  byte n = 0;
  do
  :: n < NITEMS ->
     lock(UM);
     items++;
     printf("T%d queues an item\n", me);
     unlock(UM);
     notify_one(UCV);
     n++
  :: else -> break
  od
}

proctype interrupter(byte me) {
  PROTOCOL_LOCALS;
  byte n = 0;
  do
  :: n < NINTR -> interrupt(n); interrupt_made[n] = true; n++
  :: else -> break
  od
}

/* Runs when no other thread can move. */
proctype monitor(byte me) {
  PROTOCOL_LOCALS;
  byte n;
  timeout ->
  n = 0;
  do
  :: n < NCONS ->
     /* no lost notification */
     assert(!(items > 0 && in_posix_wait[n]));
#ifndef UNARMED
     /* no lost interruption: the target of a request is not asleep */
     assert(!(interrupt_made[n] && in_posix_wait[n]));
#endif
     n++
  :: else -> break
  od;
  lock(UM);
  closed = true;
  unlock(UM);
  notify_all(UCV);
  n = 0;
  do
  :: n < NCONS -> done[n]; n++
  :: else -> break
  od;
  /* each request was delivered once, to its target only, or is still
   * pending (it came after the target's last interruption point) */
  n = 0;
  do
  :: n < NCONS ->
#ifdef UNARMED
     assert(n > 0 || (delivered[0] == 0 && pending[0]));
     assert(n == 0 || n >= NINTR || delivered[n] + pending[n] == 1);
#else
     assert(n >= NINTR || delivered[n] + pending[n] == 1);
#endif
     assert(n < NINTR || (delivered[n] == 0 && !pending[n]));
     n++
  :: else -> break
  od
}

init {
  byte k;
  atomic {
    init_records();
#ifdef UNARMED
    interruptible[0] = false;
#endif
#ifdef PLAIN
    plain[NCONS - 1] = true;
#endif
    k = 0;
    do
    :: k < NCONS -> run consumer(k); k++
    :: else -> break
    od;
    run producer(NCONS);
    run interrupter(NCONS + 1);
    run monitor(NCONS + 2)
  }
}
