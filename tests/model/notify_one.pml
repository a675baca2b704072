/*
 * Two consumers wait for an item on one condition variable; a producer
 * queues one item and calls notify_one; an interrupter interrupts the first
 * consumer at any moment. The notify_one must not be lost to the
 * interruption: when every thread has stopped moving, no consumer sleeps
 * while an item is queued, and the interrupted consumer is not asleep (its
 * request ended the wait or is delivered at its next interruption point).
 * Then a closer wakes the consumer that legitimately found no item, and every
 * thread must end.
 */
#define NT 2       /* records: the two consumers */
#define NTHREADS 5 /* + producer, interrupter, monitor */

#include "protocol.pml"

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
     wait_step(UCV, UM, false, false);
     if
     :: thrown -> break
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
  /* no lost interruption: the target of the request is not asleep */
  assert(!(interrupt_made && in_posix_wait[0]));
  lock(UM);
  closed = true;
  unlock(UM);
  notify_all(UCV);
  (done[0] && done[1]);
  /* the request was delivered once, to its target only, or is still
   * pending (it came after the target's last interruption point) */
  assert(delivered[0] + pending[0] == 1 && delivered[1] == 0)
}

init {
  byte k;
  atomic {
    init_records();
    run consumer(0);
    run consumer(1);
    run producer(2);
    run interrupter(3);
    run monitor(4)
  }
}
