/*
 * The sleeping protocol of nivor's semaphore (the latch and the barrier use
 * the same steps, with a waiter bit in place of the sleeper count).
 *
 * The semaphore is one word: count and sleepers. acquire: take a permit if
 * there is one; else lock the slot's mutex, announce (sleepers++), then loop:
 * take a permit and withdraw in one step if there is one, else wait on the
 * slot's condition (registering and releasing the mutex atomically), and on
 * waking lock the mutex again. An interrupted wait withdraws (sleepers--)
 * and leaves without a permit. release: count++ and read sleepers in one
 * step; if there were sleepers, lock and unlock the slot's mutex, then
 * notify all. thread::interrupt wakes every sleeper of the condition. A
 * sleeper may also wake spuriously (another object on the same slot):
 * -DSPURIOUS=n allows n such wake-ups in all (default 0; a spurious wake-up
 * would also rescue a lost one, so the fault check runs without them).
 *
 * NA acquirers (acquirer 0 is interrupted at any moment), NR releases of
 * one permit each. Checked when nothing can move any more: no acquirer
 * sleeps while a permit is in the count, the sleeper count matches the
 * sleepers, and permits taken + permits left = permits released.
 *
 * -DNO_SLOT_LOCK: release notifies without taking the slot's mutex first;
 * the search must then find a lost wake-up (an assertion failure).
 *
 *   spin -a coord_slot.pml && cc -o pan pan.c && ./pan
 *   spin -a -DNO_SLOT_LOCK coord_slot.pml && cc -o pan pan.c && ./pan   (fails)
 */
#ifndef NA
#define NA 2
#endif
#ifndef NR
#define NR 1
#endif
#ifndef SPURIOUS
#define SPURIOUS 0
#endif
#define FREE 255

byte count = 0;
byte sleepers = 0;
byte slot = FREE;          /* the slot mutex's owner */
bool waiting[NA];          /* inside the condition wait */
bool interrupted[NA];      /* a pending interruption request */
byte taken = 0;
byte left_by_interrupt = 0;
byte finished = 0;
byte spurious = SPURIOUS;  /* spurious wake-ups left to happen */

inline lock_slot(me) { atomic { slot == FREE -> slot = me } }
inline unlock_slot() { slot = FREE }

proctype acquirer(byte me) {
  if
  :: atomic { count > 0 -> count--; taken++ }; goto done
  :: atomic { else -> skip }
  fi;
  lock_slot(me);
  sleepers++;
loop:
  if
  :: atomic { count > 0 -> count--; sleepers--; taken++ }; unlock_slot(); goto done
  :: else -> skip
  fi;
  /* an armed wait: a pending request throws before it sleeps */
  if
  :: atomic { interrupted[me] -> interrupted[me] = false }; goto leave
  :: else -> skip
  fi;
  atomic { waiting[me] = true; unlock_slot() };
end_asleep:  /* a valid end only if the monitor found the sleep legitimate */
  if
  :: !waiting[me]
  :: atomic { waiting[me] && spurious > 0 -> waiting[me] = false; spurious-- }
  fi;
  lock_slot(me);
  if
  :: atomic { interrupted[me] -> interrupted[me] = false }; goto leave
  :: else -> goto loop
  fi;
leave:
  sleepers--;
  left_by_interrupt++;
  unlock_slot();
done:
  finished++
}

proctype releaser(byte me) {
  byte saw;
  atomic { saw = sleepers; count++ };
  if
  :: saw > 0 ->
#ifndef NO_SLOT_LOCK
     lock_slot(me);
     unlock_slot();
#endif
     atomic {
       byte i = 0;
       do
       :: i < NA -> waiting[i] = false; i++
       :: else -> break
       od
     }
  :: else -> skip
  fi;
  finished++
}

proctype interrupter() {
  atomic { interrupted[0] = true; waiting[0] = false }  /* broadcast: all wake */
  atomic {
    byte i = 1;
    do
    :: i < NA -> waiting[i] = false; i++
    :: else -> break
    od
  }
}

proctype monitor() {
  timeout ->
  atomic {
    byte i = 0, asleep = 0;
    do
    :: i < NA ->
       if
       :: waiting[i] -> assert(count == 0); asleep++
       :: else -> skip
       fi;
       i++
    :: else -> break
    od;
    assert(sleepers == asleep);
    assert(taken + count == NR);
    assert(finished + asleep == NA + NR)
  }
}

init {
  atomic {
    byte i = 0;
    do
    :: i < NA -> run acquirer(i); i++
    :: else -> break
    od;
    i = 0;
    do
    :: i < NR -> run releaser(NA + i); i++
    :: else -> break
    od;
    run interrupter();
    run monitor()
  }
}
