/*
 * A cycle of joiners: thread i joins thread (i + 1) mod NJ, then ends (NJ is
 * 2 or 3). With -DTIMED every join is timed and may reach its deadline at any
 * moment: every thread must end, whatever the interleaving. Without it the
 * joins are untimed and an interrupter interrupts thread 0 (with -DTIMED it
 * does so too when -DINTERRUPT is given): the interrupt must break thread 0's
 * join, after which the others' joins complete and every thread ends. A
 * thread blocked on a mutex for ever, or a join blocked in its wait for ever,
 * is an invalid end state. Every POSIX join is counted: at most one per
 * thread.
 */
#ifndef NJ
#define NJ 2
#endif
#ifdef TIMED
#define TIMED_JOIN true
#else
#define TIMED_JOIN false
#define INTERRUPT
#endif

#define NT NJ
#define NTHREADS (NJ + 1) /* + interrupter */

#include "protocol.pml"

bool result[NJ]; /* the join reported "joined" */

proctype joiner(byte me) {
  PROTOCOL_LOCALS;
  join((me + 1) % NJ, TIMED_JOIN);
  result[me] = joined;
  printf("T%d: join of T%d returns, joined %d, thrown %d\n", me, (me + 1) % NJ, joined, thrown);
  thread_end()
}

proctype interrupter(byte me) {
  PROTOCOL_LOCALS;
  interrupt(0)
}

init {
  byte k;
  atomic {
    init_records();
    k = 0;
    do
    :: k < NJ -> run joiner(k); k++
    :: else -> break
    od;
#ifdef INTERRUPT
    run interrupter(NJ)
#endif
  }
  k = 0;
  do
  :: k < NJ -> exited[k]; k++
  :: else -> break
  od;
  k = 0;
  do
  :: k < NJ ->
     assert(posix_joins[k] + posix_detaches[k] <= 1);
     /* a "joined" report means the target was joined exactly once */
     assert(!result[k] || posix_joins[(k + 1) % NJ] == 1);
     k++
  :: else -> break
  od;
#ifndef TIMED
  /* untimed: the cycle ends only through the interrupt of thread 0 */
  assert(delivered[0] == 1 && !result[0]);
  k = 1;
  do
  :: k < NJ -> assert(result[k]); k++
  :: else -> break
  od
#endif
}
