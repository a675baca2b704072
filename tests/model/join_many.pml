/*
 * Several parties on one thread: thread 0 runs and ends; thread 1 joins it
 * untimed and is interrupted at any moment; thread 2 joins it with a
 * deadline that may pass at any moment. With -DDETACH a fourth party detaches
 * it and no one is interrupted (the untimed join must then return joined).
 * Exactly one POSIX join or detach is made per thread (asserted at each
 * one); every party ends (a joiner asleep for ever after the thread was
 * joined would be an invalid end state); the interrupt ends thread 1's join
 * or stays pending for its next interruption point; a "joined" report means
 * the thread was joined or detached exactly once.
 */
#define NT 3       /* records: the thread and its two joiners */
#define NTHREADS 5 /* + detacher, interrupter */

#include "protocol.pml"

bool result[NT];
bool done[NTHREADS];

proctype ending(byte me) {
  PROTOCOL_LOCALS;
  thread_end();
  done[me] = true
}

proctype joiner(byte me; bool timed) {
  PROTOCOL_LOCALS;
  join(0, timed);
  result[me] = joined;
  printf("T%d: join of T0 returns, joined %d, thrown %d\n", me, joined, thrown);
  if
  :: !thrown -> interruption_point() /* the joiner's next interruption point */
  :: else -> skip
  fi;
  done[me] = true
}

proctype detacher(byte me) {
  PROTOCOL_LOCALS;
  detach(0);
  done[me] = true
}

proctype interrupter(byte me) {
  PROTOCOL_LOCALS;
  interrupt(1);
  done[me] = true
}

init {
  byte k;
  atomic {
    init_records();
    run ending(0);
    run joiner(1, false);
    run joiner(2, true);
#ifdef DETACH
    run detacher(3);
#else
    done[3] = true;
#endif
#ifdef DETACH
    done[4] = true
#else
    run interrupter(4)
#endif
  }
  (done[0] && done[1] && done[2] && done[3] && done[4]);
  assert(posix_joins[0] + posix_detaches[0] <= 1);
  assert(!(result[1] || result[2]) || posix_joins[0] + posix_detaches[0] == 1);
  /* the untimed joiner either joined or was interrupted */
#ifdef DETACH
  assert(result[1] && delivered[1] == 0 && !pending[1]);
#else
  assert(result[1] || delivered[1] == 1);
  assert(delivered[1] + pending[1] == 1 && delivered[2] == 0)
#endif
}
