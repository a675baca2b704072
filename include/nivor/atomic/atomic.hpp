// nivor::atomics::atomic: std::atomic whose memory-order arguments are checked at run time.
//
// The one header to include for it; the class and its rules are in
// detail/atomic_template.hpp (the once regions use it for their state word).
//
// Concurrently: as std::atomic: any number of threads may operate on one
// object at once.
//
// Blocks: no operation waits for another thread.
//
// Throws: nothing.
//
// Interruption: no operation is an interruption point.
//
// Checked: a forbidden memory order (a release or acq_rel load; a consume,
// acquire or acq_rel store; a compare-exchange failure order that is release,
// acq_rel or stronger than the success order) fails a consistency check,
// which ends the process with the platform's assertion report naming
// detail/atomic_template.hpp.
#ifndef NIVOR_ATOMIC_ATOMIC_HPP
#define NIVOR_ATOMIC_ATOMIC_HPP

#include "nivor/atomic/detail/atomic_template.hpp"

#endif  // NIVOR_ATOMIC_ATOMIC_HPP
