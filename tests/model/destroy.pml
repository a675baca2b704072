/*
 * Destruction after notify: two waiters wait for a flag on a condition
 * variable; once both are inside their wait, the destroyer sets the flag,
 * notifies (notify_all, or notify_one once per waiter), and destroys the
 * condition variable, either while still holding the waiters' mutex or after
 * releasing it. An interrupter interrupts the first waiter at any moment, so
 * an interrupter's broadcast and an interrupted waiter's passed-on wake are
 * in the picture too. No thread may touch internal_mutex or cond once the
 * destructor has proceeded (assertions in every touch), and every thread
 * must end (the destroyer waiting for the count while holding the mutex
 * must not deadlock with a waiter that retakes it). -DTIMED: the waits have
 * deadlines that may pass at any moment (a waiter whose deadline passed
 * tests the flag once more and leaves). -DWAITER_DESTROYS: the notifier
 * notifies with the mutex held and the second waiter, once it has seen the
 * flag, destroys the condition variable (with the mutex held or after
 * releasing it) while the first may still be leaving its wait.
 */
#define NT 2       /* records: the two waiters */
#define NTHREADS 4 /* + destroyer, interrupter */

#include "protocol.pml"

#ifdef TIMED
#define TIMED_WAIT true
#else
#define TIMED_WAIT false
#endif

bool flag;
byte ready;

proctype waiter(byte me) {
  PROTOCOL_LOCALS;
  lock(UM);
  ready++;
  do
  :: flag -> break
  :: else ->
     wait_step(UCV, UM, false, TIMED_WAIT);
     if
     :: thrown -> break
     :: !thrown && timedout -> break
     :: else -> skip
     fi
  od;
#ifdef WAITER_DESTROYS
  if
  :: me == 1 && flag -> /* every waiter has been notified */
     if
     :: skip; destroy(UCV); unlock(UM)
     :: skip; unlock(UM); destroy(UCV)
     fi
  :: else -> unlock(UM)
  fi
#else
  unlock(UM)
#endif
}

proctype destroyer(byte me) {
  PROTOCOL_LOCALS;
  ready == NT; /* each waiter is inside its wait (it released the mutex) or has left it */
  lock(UM);
  flag = true;
  printf("T%d sets the flag\n", me);
  if
  :: skip; notify_all(UCV)
  :: skip; notify_one(UCV); notify_one(UCV)
  fi;
#ifdef WAITER_DESTROYS
  unlock(UM)
#else
  if
  :: skip; destroy(UCV); unlock(UM) /* destroyed with the mutex held */
  :: skip; unlock(UM); destroy(UCV)
  fi
#endif
}

proctype interrupter(byte me) {
  PROTOCOL_LOCALS;
  interrupt(0)
}

init {
  byte k;
  atomic {
    init_records();
    run waiter(0);
    run waiter(1);
    run destroyer(2);
    run interrupter(3)
  }
}
