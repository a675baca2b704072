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
 * -DTIMED: the consumers wait with a deadline that may pass at any moment (a
 * wait with a predicate: on timeout the consumer tests the queue once more
 * and leaves). -DUNARMED: the interrupted consumer has interruption disabled;
 * its wait is not broken and the request stays pending.
 */
#define NT 2       /* records: the two consumers */
#define NTHREADS 5 /* + producer, interrupter, monitor */

#include "protocol.pml"

#ifdef TIMED
#define TIMED_WAIT true
#else
#define TIMED_WAIT false
#endif

byte items;
bool closed;
bool interrupt_made;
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
  :: !thrown && items > 0 -> items--; printf("T%d takes the item\n", me)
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
  lock(UM);
  items++;
  printf("T%d queues an item\n", me);
  unlock(UM);
  notify_one(UCV)
}

proctype interrupter(byte me) {
  PROTOCOL_LOCALS;
  interrupt(0);
  interrupt_made = true
}

/* Runs when no other thread can move. */
proctype monitor(byte me) {
  PROTOCOL_LOCALS;
  timeout ->
  /* no lost notification */
  assert(!(items > 0 && (in_posix_wait[0] || in_posix_wait[1])));
#ifndef UNARMED
  /* no lost interruption: the target of the request is not asleep */
  assert(!(interrupt_made && in_posix_wait[0]));
#endif
  lock(UM);
  closed = true;
  unlock(UM);
  notify_all(UCV);
  (done[0] && done[1]);
  /* the request was delivered once, to its target only, or is still
   * pending (it came after the target's last interruption point) */
#ifdef UNARMED
  assert(delivered[0] == 0 && pending[0] && delivered[1] == 0)
#else
  assert(delivered[0] + pending[0] == 1 && delivered[1] == 0)
#endif
}

init {
  byte k;
  atomic {
    init_records();
#ifdef UNARMED
    interruptible[0] = false;
#endif
    run consumer(0);
    run consumer(1);
    run producer(2);
    run interrupter(3);
    run monitor(4)
  }
}
