/*
 * The wait / notify / interrupt / join protocol of nivor's condition
 * variables and thread records, as a Promela model shared by the scenario
 * files of this directory (each scenario #includes it after defining NT, the
 * number of threads whose records it models, and NTHREADS, the number of
 * processes that take locks).
 *
 * What is modelled:
 *  - mutexes with an owner (an unlock by a thread that does not own the
 *    mutex is an assertion failure: this catches a double unlock);
 *  - POSIX condition variables: pthread_cond_wait atomically releases the
 *    mutex and registers the waiter; a signal wakes one registered waiter
 *    (nondeterministically chosen) and is lost when none is registered; a
 *    broadcast wakes every registered waiter; a woken waiter re-acquires the
 *    mutex. A timed wait may time out at any moment while it is blocked (the
 *    deadline is a nondeterministic event), and a timeout may consume a
 *    signal directed at it, as POSIX allows. Spurious wake-ups are not
 *    modelled: every waiter here re-tests its condition after any return, so
 *    a spurious wake-up is only one more pass of a loop the model already
 *    takes after a broadcast;
 *  - a condition variable object = internal_mutex + cond, nothing else; the
 *    waits of this library register themselves, for their length, in a
 *    table outside the object (modelled as the number of waits registered
 *    for each object: the table's nodes that name it); its destruction (the
 *    destructor waits until no wait of its own object is registered, then
 *    marks the object dead); every touch of internal_mutex or cond asserts
 *    that the object is alive;
 *  - plain waiters: a thread t with plain[t] waits as a caller compiled
 *    from the documented headers does: it registers nowhere, decides about
 *    an interruption only at the closing interruption point after retaking
 *    the caller's lock, and passes no wake on. Notification must reach it
 *    all the same;
 *  - a thread record = state_mutex, interruptible, interruption_pending, the
 *    published condition of an armed wait (waiting_mutex/current_cond are one
 *    cv index here), finished, join_claimed, join_completed and the
 *    finished_condition; counters of POSIX joins and detaches.
 *
 * Switches that put an old order back (README.md says what SPIN then
 * finds):
 *  OLD_INTERRUPT_AFTER_RELOCK  the wait decides about an interruption only
 *                              after retaking the caller's lock, and does not
 *                              pass a wake on;
 *  OLD_JOIN                    the join holds the target's state_mutex as the
 *                              caller's lock of its waits (whose set-up takes
 *                              the joiner's own state_mutex);
 *  OLD_DESTROY                 no registration: the destructor destroys at
 *                              once, notify locks internal_mutex around the
 *                              signal;
 *  OLD_NOTIFY_SKIP             notify returns at once when no wait of the
 *                              object is registered (the count the object
 *                              once held), which a plain waiter never raises;
 *  OLD_ENTRY_COUNT             the destructor waits until no wait at all is
 *                              registered in its table entry, which it
 *                              shares with the other user condition.
 */

#define NONE 255
#define NOLOCK 255

/* Mutex indices: state_mutex of record t is t; internal_mutex of cv c is
 * NT + c; the scenario's own mutex (the caller's lock M) is NT + NC. Cv
 * indices: finished_condition of record t is t; the scenario's cv is NT, a
 * second one (another object in the same table entry) NT + 1. */
#define NC (NT + 2)
#define SM(t) (t)
#define IM(c) (NT + (c))
#define UM (NT + NC)
#define FC(t) (t)
#define UCV NT
#define UCV2 (NT + 1)
#define BIT(t) (1 << (t))

byte mtx[NT + NC + 1]; /* owner + 1, 0 when free */

byte reg[NC];    /* threads registered in pthread_cond_wait on cv c */
byte sig[NC];    /* threads a signal or broadcast has woken, not yet running */
byte registered[NC]; /* waits registered for cv c in the table of waits */
bool plain[NTHREADS]; /* thread t waits as a caller of the documented headers */
bool dead[NC];   /* cv c has been destroyed */

/* Thread records. */
bool interruptible[NT];
bool pending[NT];
byte wcv[NT]; /* published cv of an armed wait, NONE when not waiting */
bool finished[NT];
bool join_claimed[NT];
bool join_completed[NT];
bool exited[NT];        /* the POSIX thread has ended (pthread_join may return) */
byte posix_joins[NT];
byte posix_detaches[NT];
byte delivered[NT];     /* thread_interrupted thrown by thread t */
bool in_posix_wait[NTHREADS]; /* blocked in a POSIX wait (for quiescence checks) */
byte waits_on[NTHREADS];      /* the cv of that wait */

/* Locals every protocol-running proctype declares. */
#define PROTOCOL_LOCALS \
  bool thrown; bool timedout; bool interrupted; bool satisfied; bool joined; \
  bool gaveup; bool waited; byte k

/* Narration: what a counter-example replay (spin -t) prints. */
inline say_mtx(m) {
  if
  :: m < NT -> printf("state_mutex of T%d", m)
  :: m >= NT && m < NT + NT -> printf("internal_mutex of T%d's finished_condition", m - NT)
  :: m == IM(UCV) -> printf("internal_mutex of cv")
  :: m == IM(UCV2) -> printf("internal_mutex of cv2")
  :: m == UM -> printf("M")
  fi
}

inline say_cv(c) {
  if
  :: c < NT -> printf("T%d's finished_condition", c)
  :: c == UCV2 -> printf("cv2")
  :: else -> printf("cv")
  fi
}

inline lock(m) {
  atomic { mtx[m] == 0 -> mtx[m] = me + 1; printf("T%d locks ", me); say_mtx(m); printf("\n") }
}

inline unlock(m) {
  atomic {
    assert(mtx[m] == me + 1);
    mtx[m] = 0;
    printf("T%d unlocks ", me); say_mtx(m); printf("\n")
  }
}

/* internal_mutex of cv c: the object must be alive while it is touched. */
inline lock_i(c) {
  assert(!dead[c]);
  atomic {
    mtx[IM(c)] == 0 -> assert(!dead[c]); mtx[IM(c)] = me + 1;
    printf("T%d locks ", me); say_mtx(IM(c)); printf("\n")
  }
}

inline unlock_i(c) {
  assert(!dead[c]);
  unlock(IM(c))
}

/* pthread_cond_signal: at least one registered waiter, if any (one, here). */
inline cond_signal(c) {
  atomic {
    assert(!dead[c]);
    printf("T%d signals ", me); say_cv(c);
    if
    :: (reg[c] & 1) -> reg[c] = reg[c] ^ 1; sig[c] = sig[c] | 1; printf(": wakes T0\n")
    :: (reg[c] & 2) -> reg[c] = reg[c] ^ 2; sig[c] = sig[c] | 2; printf(": wakes T1\n")
    :: (reg[c] & 4) -> reg[c] = reg[c] ^ 4; sig[c] = sig[c] | 4; printf(": wakes T2\n")
    :: (reg[c] & 8) -> reg[c] = reg[c] ^ 8; sig[c] = sig[c] | 8; printf(": wakes T3\n")
    :: (reg[c] & 16) -> reg[c] = reg[c] ^ 16; sig[c] = sig[c] | 16; printf(": wakes T4\n")
    :: (reg[c] == 0) -> printf(": no waiter, lost\n")
    fi
  }
}

inline cond_broadcast(c) {
  atomic {
    assert(!dead[c]);
    printf("T%d broadcasts ", me); say_cv(c); printf(" (waking mask %d)\n", reg[c]);
    sig[c] = sig[c] | reg[c];
    reg[c] = 0
  }
}

/* pthread_cond_wait / pthread_cond_timedwait with internal_mutex held. */
inline posix_wait(c, timed) {
  atomic {
    assert(!dead[c]);
    assert(mtx[IM(c)] == me + 1);
    assert(me < 5); /* cond_signal chooses among threads T0 to T4 */
    reg[c] = reg[c] | BIT(me);
    mtx[IM(c)] = 0;
    in_posix_wait[me] = true;
    waits_on[me] = c;
    printf("T%d blocks in pthread_cond_wait on ", me); say_cv(c); printf("\n")
  }
  if
  :: atomic {
       (sig[c] & BIT(me)) -> sig[c] = sig[c] ^ BIT(me); in_posix_wait[me] = false;
       printf("T%d wakes\n", me)
     }
  :: timed -> atomic {
       if
       :: (reg[c] & BIT(me)) -> reg[c] = reg[c] ^ BIT(me)
       :: else -> sig[c] = sig[c] ^ BIT(me) /* a timeout that consumes a signal */
       fi;
       in_posix_wait[me] = false;
       timedout = true;
       printf("T%d times out\n", me)
     }
  fi;
  lock_i(c)
}

/* notify_one / notify_all of a condition variable object: always the
 * internal mutex, then the signal, whoever is registered. */
inline notify_one(c) {
#if defined(OLD_DESTROY)
  lock_i(c); cond_signal(c); unlock_i(c)
#elif defined(OLD_NOTIFY_SKIP)
  if
  :: registered[c] == 0 -> skip
  :: else -> lock_i(c); unlock_i(c); cond_signal(c)
  fi
#else
  lock_i(c); unlock_i(c); cond_signal(c)
#endif
}

inline notify_all(c) {
#if defined(OLD_DESTROY)
  lock_i(c); cond_broadcast(c); unlock_i(c)
#elif defined(OLD_NOTIFY_SKIP)
  if
  :: registered[c] == 0 -> skip
  :: else -> lock_i(c); unlock_i(c); cond_broadcast(c)
  fi
#else
  lock_i(c); unlock_i(c); cond_broadcast(c)
#endif
}

/* The destructor: waits until no wait of this object is registered, then
 * destroys. */
inline destroy(c) {
#if defined(OLD_DESTROY)
  atomic { dead[c] = true; printf("T%d destroys ", me); say_cv(c); printf("\n") }
#elif defined(OLD_ENTRY_COUNT)
  atomic {
    registered[UCV] + registered[UCV2] == 0 ->
    dead[c] = true; printf("T%d destroys ", me); say_cv(c); printf("\n")
  }
#else
  atomic { registered[c] == 0 -> dead[c] = true; printf("T%d destroys ", me); say_cv(c); printf("\n") }
#endif
}

/* Registration in the table of waits (a plain waiter has none). */
inline enter_table(c) {
#ifndef OLD_DESTROY
  if
  :: !plain[me] -> registered[c]++
  :: else -> skip
  fi
#else
  skip
#endif
}

inline leave_table(c) {
#ifndef OLD_DESTROY
  if
  :: !plain[me] -> registered[c]--
  :: else -> skip
  fi
#else
  skip
#endif
}

/* Whether the wait of thread me decides about an interruption after
 * retaking the caller's lock (a plain waiter, or the old order) rather than
 * at its unpublish. */
#ifdef OLD_INTERRUPT_AFTER_RELOCK
#define AFTER_RELOCK true
#else
#define AFTER_RELOCK plain[me]
#endif

/* this_thread::interruption_point() of thread me. */
inline interruption_point() {
  if
  :: interruptible[me] ->
     lock(SM(me));
     if
     :: pending[me] ->
        pending[me] = false; thrown = true; delivered[me]++;
        printf("T%d: interruption point throws thread_interrupted\n", me)
     :: else -> skip
     fi;
     unlock(SM(me))
  :: else -> skip
  fi
}

/* One interruptible wait on cv c by thread me.
 *  m:    the caller's lock, held on entry and on every way out (NOLOCK: none)
 *  pred: a condition read under internal_mutex before blocking (when true
 *        the wait does not block) and again after the wake (the joins'
 *        form; `false` for a plain wait). A request taken at the unpublish
 *        wins over pred, as over any other result.
 *  timed: the wait may end at its deadline
 * Out: thrown (thread_interrupted), timedout, satisfied (pred was true). */
inline wait_step(c, m, pred, timed) {
  thrown = false; timedout = false; interrupted = false; satisfied = false;
  waited = false;
  enter_table(c);
  if
  :: interruptible[me] ->
     lock(SM(me));
     if
     :: pending[me] ->
        pending[me] = false;
        unlock(SM(me));
        thrown = true;
        delivered[me]++;
        printf("T%d: wait throws thread_interrupted before blocking\n", me)
     :: else ->
        wcv[me] = c;
        printf("T%d publishes ", me); say_cv(c); printf("\n");
        lock_i(c);
        unlock(SM(me))
     fi
  :: else -> lock_i(c)
  fi;
  if
  :: thrown -> leave_table(c)
  :: else ->
     if
     :: pred -> satisfied = true
     :: else ->
        if
        :: m != NOLOCK -> unlock(m)
        :: else -> skip
        fi;
        waited = true;
        posix_wait(c, timed);
        satisfied = pred /* tested again under internal_mutex */
     fi;
     unlock_i(c);
     if
     :: interruptible[me] ->
        lock(SM(me));
        wcv[me] = NONE;
        printf("T%d unpublishes\n", me);
        if
        :: !AFTER_RELOCK && pending[me] ->
           pending[me] = false; interrupted = true;
           printf("T%d: the wait is interrupted\n", me)
        :: else -> skip
        fi;
        unlock(SM(me))
     :: else -> skip
     fi;
     /* A wake this wait may have consumed goes to another waiter. */
     if
     :: interrupted -> lock_i(c); unlock_i(c); cond_signal(c)
     :: else -> skip
     fi;
     leave_table(c);
     if
     :: m != NOLOCK && waited -> lock(m)
     :: else -> skip
     fi;
     if
     :: AFTER_RELOCK && waited -> interruption_point()
     :: interrupted ->
        thrown = true; delivered[me]++;
        printf("T%d: wait throws thread_interrupted\n", me)
     :: else -> skip
     fi
  fi
}

/* thread::interrupt() of record t, by thread me. */
inline interrupt(t) {
  lock(SM(t));
  pending[t] = true;
  printf("T%d requests interruption of T%d\n", me, t);
  if
  :: wcv[t] != NONE ->
     k = wcv[t];
     lock_i(k);
     cond_broadcast(k);
     unlock_i(k)
  :: else -> skip
  fi;
  unlock(SM(t))
}

inline posix_join(t) {
  atomic {
    assert(posix_joins[t] + posix_detaches[t] == 0);
    posix_joins[t]++;
    printf("T%d: pthread_join of T%d\n", me, t)
  }
  exited[t] /* pthread_join returns once the thread has ended */
}

inline posix_detach(t) {
  assert(posix_joins[t] + posix_detaches[t] == 0);
  posix_detaches[t]++;
  printf("T%d: pthread_detach of T%d\n", me, t)
}

/* Publishing a join flag of record t (finished, join_completed). */
inline publish(t, flag) {
#ifdef OLD_JOIN
  lock(SM(t));
  flag = true;
  printf("T%d sets a join flag of T%d\n", me, t);
  notify_all(FC(t));
  unlock(SM(t))
#else
  lock(SM(t));
  lock_i(FC(t));
  flag = true;
  printf("T%d sets a join flag of T%d\n", me, t);
  unlock_i(FC(t));
  notify_all(FC(t));
  unlock(SM(t))
#endif
}

/* The end of thread me: its run function has returned (or thrown). */
inline thread_end() {
  publish(me, finished[me]);
  exited[me] = true
}

/* join / timed join of record t by thread me. Out: joined, thrown. */
inline join(t, timed) {
  joined = false; thrown = false; gaveup = false;
#ifdef OLD_JOIN
  lock(SM(t));
  do
  :: finished[t] -> break
  :: else ->
     wait_step(FC(t), SM(t), false, timed);
     if
     :: thrown -> break
     :: !thrown && timedout -> break
     :: else -> skip
     fi
  od;
  if
  :: thrown -> unlock(SM(t))
  :: !thrown && !finished[t] -> unlock(SM(t)) /* deadline passed: not joined */
  :: !thrown && finished[t] ->
     if
     :: !join_claimed[t] ->
        join_claimed[t] = true;
        unlock(SM(t));
        posix_join(t);
        publish(t, join_completed[t]);
        joined = true
     :: else ->
        do
        :: join_completed[t] -> break
        :: else ->
           wait_step(FC(t), SM(t), false, false);
           if
           :: thrown -> break
           :: else -> skip
           fi
        od;
        joined = !thrown;
        unlock(SM(t))
     fi
  fi
#else
  do
  :: wait_step(FC(t), NOLOCK, finished[t], timed);
     if
     :: thrown -> break
     :: !thrown && satisfied -> break
     :: !thrown && !satisfied && timedout -> gaveup = true; break
     :: else -> skip
     fi
  od;
  if
  :: thrown || gaveup -> skip
  :: else ->
     lock(SM(t));
     if
     :: !join_claimed[t] ->
        join_claimed[t] = true;
        unlock(SM(t));
        posix_join(t);
        publish(t, join_completed[t]);
        joined = true
     :: else ->
        unlock(SM(t));
        do
        :: wait_step(FC(t), NOLOCK, join_completed[t], timed);
           if
           :: thrown -> break
           :: !thrown && satisfied -> joined = true; break
           :: !thrown && !satisfied && timedout -> break
           :: else -> skip
           fi
        od
     fi
  fi
#endif
}

/* thread::detach() of record t. */
inline detach(t) {
  lock(SM(t));
  if
  :: !join_claimed[t] ->
     posix_detach(t);
     join_claimed[t] = true;
#ifndef OLD_JOIN
     lock_i(FC(t));
     join_completed[t] = true;
     unlock_i(FC(t));
     notify_all(FC(t))
#else
     join_completed[t] = true
#endif
  :: else -> skip
  fi;
  unlock(SM(t))
}

/* Every scenario's init starts with this. */
inline init_records() {
  k = 0;
  do
  :: k < NT -> wcv[k] = NONE; interruptible[k] = true; k++
  :: else -> break
  od
}
