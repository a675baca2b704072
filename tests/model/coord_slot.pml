/*
 * The sleeping protocol of nivor's semaphore (the latch and the barrier use
 * the same steps, with a sleeper bit in place of the sleeper count).
 *
 * The semaphore is one word: count and sleepers. The wait slot has a
 * sequence word that every wake increments before it wakes the slot's
 * futex sleepers. acquire: take a permit if there is one; else read the
 * slot's sequence (the ticket), announce (sleepers++), then loop: take a
 * permit and withdraw in one step if there is one, else, under the
 * thread's state lock, take a pending interruption (withdraw and leave) or
 * publish the wait; sleep on the sequence while it is the ticket (the
 * futex compares and sleeps as one step); under the state lock unpublish
 * and take a request made meanwhile; read the ticket again and loop.
 * release: count++ and read sleepers in one step; if there were sleepers,
 * sequence++ and wake every futex sleeper. thread::interrupt, under the
 * target's state lock, sets the request and, if the target published a
 * wait, increments the sequence and wakes every sleeper. A sleeper may also
 * wake spuriously (another object on the same slot): -DSPURIOUS=n allows n
 * such wake-ups in all (default 0; a spurious wake-up would also rescue a
 * lost one, so the fault checks run without them).
 *
 * NA acquirers (acquirer 0 is interrupted at any moment), NR releases of
 * one permit each. Checked when nothing can move any more: no acquirer
 * sleeps while a permit is in the count or with an interruption pending,
 * the sleeper count matches the sleepers, and permits taken + permits left
 * = permits released.
 *
 * -DTICKET_AFTER_LOOK: the sleeper reads its ticket after its last look at
 * the count instead of before; -DNO_INTERRUPT_WAKE: thread::interrupt does
 * not wake the slot's sequence. The search must then find a lost wake-up
 * (an assertion failure).
 *
 *   spin -a coord_slot.pml && cc -o pan pan.c && ./pan
 *   spin -a -DTICKET_AFTER_LOOK coord_slot.pml && cc -o pan pan.c && ./pan   (fails)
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

byte count = 0;
byte sleepers = 0;
byte sequence = 0;
bool sleeping[NA];         /* inside the futex wait */
bool published[NA];        /* the wait published in the thread's record */
bool interrupted[NA];      /* a pending interruption request */
byte taken = 0;
byte left_by_interrupt = 0;
byte finished = 0;
byte spurious = SPURIOUS;  /* spurious wake-ups left to happen */

inline wake_all() {
  byte i = 0;
  do
  :: i < NA -> sleeping[i] = false; i++
  :: else -> break
  od
}

proctype acquirer(byte me) {
  byte ticket;
  if
  :: atomic { count > 0 -> count--; taken++ }; goto done
  :: atomic { else -> skip }
  fi;
#ifndef TICKET_AFTER_LOOK
  ticket = sequence;
#endif
  sleepers++;
loop:
  if
  :: atomic { count > 0 -> count--; sleepers--; taken++ }; goto done
  :: else -> skip
  fi;
#ifdef TICKET_AFTER_LOOK
  ticket = sequence;
#endif
  /* publish under the state lock: a pending request throws first */
  if
  :: atomic { interrupted[me] -> interrupted[me] = false }; goto leave
  :: atomic { else -> published[me] = true }
  fi;
  atomic {
    if
    :: sequence == ticket -> sleeping[me] = true
    :: else -> skip
    fi
  };
end_asleep:  /* a valid end only if the monitor found the sleep legitimate */
  if
  :: !sleeping[me]
  :: atomic { sleeping[me] && spurious > 0 -> sleeping[me] = false; spurious-- }
  fi;
  /* unpublish under the state lock, taking a request made meanwhile */
  if
  :: atomic { interrupted[me] -> interrupted[me] = false; published[me] = false }; goto leave
  :: atomic { else -> published[me] = false }
  fi;
#ifndef TICKET_AFTER_LOOK
  ticket = sequence;
#endif
  goto loop;
leave:
  sleepers--;
  left_by_interrupt++;
done:
  finished++
}

proctype releaser(byte me) {
  byte saw;
  atomic { saw = sleepers; count++ };
  if
  :: saw > 0 ->
     sequence++;
     atomic { wake_all() }
  :: else -> skip
  fi;
  finished++
}

proctype interrupter() {
  /* the whole of thread::interrupt runs under the target's state lock */
  atomic {
    interrupted[0] = true;
#ifndef NO_INTERRUPT_WAKE
    if
    :: published[0] -> sequence++; wake_all()
    :: else -> skip
    fi
#endif
  }
}

proctype monitor() {
  timeout ->
  atomic {
    byte i = 0, asleep = 0;
    do
    :: i < NA ->
       if
       :: sleeping[i] -> assert(count == 0); assert(!interrupted[i]); asleep++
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
