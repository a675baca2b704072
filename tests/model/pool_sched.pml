/*
 * nivor::thread_pool's scheduler: the work-stealing deque of a worker, the
 * injection queue of outside submissions, and how idle workers sleep and
 * are woken (include/nivor/thread/thread_pool.hpp).
 *
 * Every statement is one step of a sequentially consistent machine: the
 * library's fences (in the deque's pop and steal, after a push, after a
 * worker became sleepy) are what make the real orders behave so.
 *
 * Deque (owner = worker 0): push writes the slot, then bottom+1. pop:
 * bottom-1, then read top; more than one left: take it; exactly one: race
 * the thieves with a compare-and-swap on top, then restore bottom. steal:
 * read top, then bottom; if not empty read the slot, then compare-and-swap
 * top (a lost race takes nothing and the thief looks again).
 *
 * Sleep word: idle workers, sleeping workers and a jobs-event counter, read
 * and changed in one step. A worker with nothing to do counts itself idle,
 * looks, then becomes sleepy (makes the counter odd, remembers it), looks
 * once more, and under the sleep lock counts itself asleep only if the
 * counter is still what it remembered. After a task is queued the
 * submitter moves an odd counter on, and wakes one sleeper (under the
 * sleep lock) when every idle worker sleeps. A worker that leaves the idle
 * state with a task, when no idle worker is left awake while some sleep and
 * tasks are still queued, wakes one sleeper in its place.
 *
 * Scenario: worker 0 runs a task that queues tasks 0 and 1 in its deque;
 * an outside submitter queues tasks 2 and 3; worker 1 starts idle. With
 * -DBLOCKING task 2 runs only once task 3 has run (a task that waits on
 * something another task makes, holding its worker meanwhile). Workers end
 * once every task ran (the drain). Checked: every task ran exactly once;
 * and no end state has a worker asleep while a task is undone (SPIN reports
 * that as an invalid end state: nothing can move any more).
 *
 * Faults that must be found:
 *   -DNO_RECHECK      sleep without comparing the event counter: a task
 *                     queued during the last look is missed (deadlock).
 *   -DNO_LAST_CAS     pop takes the last task without the compare-and-swap:
 *                     a thief may take it too (a task runs twice).
 *   -DNO_CHAIN_WAKE   with -DBLOCKING: the worker that leaves the idle
 *                     state does not wake a sleeper for what is left, so a
 *                     task that blocks holds back the one it waits for.
 */
#ifndef NW
#define NW 2
#endif
#define NT 4      /* tasks */
#define NS 4      /* deque slots (never full here) */
#define NONE 255

/* deque of worker 0 */
byte slots[NS];
short top = 0;
short bottom = 0;
/* injection queue (under its lock: each access one step) */
byte inj[NT];
byte inj_head = 0;
byte inj_tail = 0;
/* sleep word */
byte idle = 0;
byte sleeping = 0;
byte events = 0;
/* sleepers: under the sleep lock, which is held for each block below */
bool asleep[NW];
bool woken[NW];

byte ran[NT];
byte done = 0;

inline push(t) {
  slots[bottom % NS] = t;
  bottom++
}

/* The inlines use the locals of worker: b, t, x, si, ss, any. */
inline pop(got) {
  b = bottom - 1;
  bottom = b;
  t = top;
  if
  :: t > b -> bottom = b + 1; got = NONE
  :: t == b ->
     got = slots[b % NS];
#ifdef NO_LAST_CAS
     top = t + 1;
#else
     atomic {
       if
       :: top == t -> top = t + 1
       :: else -> got = NONE
       fi
     }
#endif
     bottom = b + 1
  :: t < b -> got = slots[b % NS]
  fi
}

inline steal(got) {
  t = top;
  b = bottom;
  if
  :: t < b ->
     x = slots[t % NS];
     atomic {
       if
       :: top == t -> top = t + 1; got = x
       :: else -> got = NONE  /* lost the race: look again */
       fi
     }
  :: else -> got = NONE
  fi
}

inline take_injected(got) {
  atomic {
    if
    :: inj_head < inj_tail -> got = inj[inj_head]; inj_head++
    :: else -> got = NONE
    fi
  }
}

inline wake_one() {
  atomic {
    x = 0;
    do
    :: x < NW && asleep[x] -> asleep[x] = false; woken[x] = true; sleeping--; break
    :: x < NW && !asleep[x] -> x++
    :: x == NW -> break
    od
  }
}

/* After a task became visible. */
inline notify_queued() {
  atomic {
    if
    :: events % 2 == 1 -> events++
    :: else -> skip
    fi;
    si = idle;
    ss = sleeping
  }
  if
  :: ss > 0 && si == ss -> wake_one()
  :: else -> skip
  fi
}

inline find_work(me, got) {
  got = NONE;
  if
  :: me == 0 -> pop(got)
  :: else -> skip
  fi;
  if
  :: got == NONE -> take_injected(got)
  :: else -> skip
  fi;
  if
  :: got == NONE && me != 0 -> steal(got)
  :: else -> skip
  fi
}

inline anything_queued(any) {
  any = (bottom > top);
  any = any || (inj_head < inj_tail)
}

inline found_work() {
  atomic { idle--; si = idle; ss = sleeping };
#ifndef NO_CHAIN_WAKE
  if
  :: ss > 0 && si == ss ->
     anything_queued(any);
     if
     :: any -> wake_one()
     :: else -> skip
     fi
  :: else -> skip
  fi
#endif
}

inline run_task(task) {
#ifdef BLOCKING
  if
  :: task == 2 -> ran[3] > 0  /* holds its worker until task 3 has run */
  :: else -> skip
  fi;
#endif
  atomic { assert(ran[task] == 0); ran[task]++; done++ }
}

proctype worker(byte me) {
  byte got, sleepy, x, si, ss;
  short b, t;
  bool any, slept;
  if
  :: me == 0 ->
     /* the task that queues two more */
     push(0);
     notify_queued();
     push(1);
     notify_queued()
  :: else -> skip
  fi;
next:
  find_work(me, got);
  if
  :: got != NONE -> run_task(got); goto next
  :: else -> skip
  fi;
  atomic { idle++ };
idle_loop:
  if
  :: done == NT -> atomic { idle-- }; goto finished
  :: else -> skip
  fi;
  find_work(me, got);
  if
  :: got != NONE -> found_work(); run_task(got); goto next
  :: else -> skip
  fi;
  /* sleepy */
  atomic {
    if
    :: events % 2 == 0 -> events++
    :: else -> skip
    fi;
    sleepy = events
  }
  find_work(me, got);
  if
  :: got != NONE -> found_work(); run_task(got); goto next
  :: else -> skip
  fi;
  atomic {
    if
#ifdef NO_RECHECK
    :: true ->
#else
    :: events == sleepy ->
#endif
       sleeping++; asleep[me] = true; woken[me] = false; slept = true
    :: else -> slept = false
    fi
  };
  if
  :: !slept -> goto idle_loop
  :: else -> skip
  fi;
  /* No end label: blocked here while a task is undone is a fault. Woken,
     or the drain is over (its last task wakes every sleeper). */
  if
  :: woken[me]
  :: atomic {
       done == NT ->
       if
       :: asleep[me] -> asleep[me] = false; sleeping--
       :: else -> skip
       fi
     }
  fi;
  goto idle_loop;
finished:
  skip
}

proctype submitter() {
  byte x, si, ss;
  atomic { inj[inj_tail] = 2; inj_tail++ };
  notify_queued();
  atomic { inj[inj_tail] = 3; inj_tail++ };
  notify_queued()
}

init {
  byte i = 0, k = 0;
  atomic {
    do
    :: i < NW -> run worker(i); i++
    :: else -> break
    od;
    run submitter()
  }
  /* When every worker has ended: each task ran exactly once. */
  (_nr_pr == 1);
  do
  :: k < NT -> assert(ran[k] == 1); k++
  :: else -> break
  od
}
