/*
 * Destruction after notify: two waiters wait for a flag on a condition
 * variable; once both are inside their wait, the destroyer sets the flag,
 * notifies (notify_all, or notify_one once per waiter), and destroys the
 * condition variable, either while still holding the waiters' mutex or after
 * releasing it. An interrupter interrupts the first waiter at any moment, so
 * an interrupter's broadcast and an interrupted waiter's passed-on wake are
 * in the picture too. No thread may touch internal_mutex or cond once the
 * destructor has proceeded (assertions in every touch), and every thread
 * must end (the destroyer waiting for the registered waits while holding the mutex
 * must not deadlock with a waiter that retakes it). -DTIMED: the waits have
 * deadlines that may pass at any moment (a waiter whose deadline passed
 * tests the flag once more and leaves). -DWAITER_DESTROYS: the notifier
 * notifies with the mutex held and the second waiter, once it has seen the
 * flag, destroys the condition variable (with the mutex held or after
 * releasing it) while the first may still be leaving its wait.
 * -DOTHER_OBJECT: a bystander waits on a second condition variable that
 * shares the destroyed one's entry in the table of waits, and is woken only
 * once the destruction is over: the destructor must not wait for it.
 */
#ifdef OTHER_OBJECT
#define NT 3       /* records: the two waiters and the bystander */
#define NTHREADS 5 /* + destroyer, interrupter */
#define DESTROYER 3
#else
#define NT 2       /* records: the two waiters */
#define NTHREADS 4 /* + destroyer, interrupter */
#define DESTROYER 2
#endif

#include "protocol.pml"

#ifdef TIMED
#define TIMED_WAIT true
#else
#define TIMED_WAIT false
#endif

bool flag;
byte ready;
bool destroyed; /* the bystander's flag, set once the destruction is over */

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
#ifdef OTHER_OBJECT
  lock(UM);
  destroyed = true;
  unlock(UM);
  notify_all(UCV2)
#endif
}

/* Waits on the other object until the destruction is over. */
proctype bystander(byte me) {
  PROTOCOL_LOCALS;
  lock(UM);
  ready++;
  do
  :: destroyed -> break
  :: else -> wait_step(UCV2, UM, false, false)
  od;
  unlock(UM)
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
#ifdef OTHER_OBJECT
    run bystander(2);
#endif
    run destroyer(DESTROYER);
    run interrupter(DESTROYER + 1)
  }
}
