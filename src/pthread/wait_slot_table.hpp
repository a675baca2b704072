// Internal: how thread::interrupt recognises a coordination wait slot.
//
// The wait slot table's side that only the library sees: how
// thread::interrupt recognises a slot's condition published in a record.
#ifndef NIVOR_SRC_PTHREAD_WAIT_SLOT_TABLE_HPP
#define NIVOR_SRC_PTHREAD_WAIT_SLOT_TABLE_HPP

#include <pthread.h>

#include "nivor/thread/detail/wait_slot.hpp"

namespace nivor {
namespace detail {

// What thread::interrupt adds to its broadcast of a published condition: a
// latch, barrier or semaphore sleeper publishes its wait slot's condition
// but sleeps on the slot's sequence word, so when `cond` is a slot's
// condition this increments that sequence and wakes the slot's untimed
// sleepers (the others see a spurious wake-up). Any other condition, or
// null, is left alone.
void wake_sequence_of_slot_condition(const pthread_cond_t* cond) noexcept;

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_SRC_PTHREAD_WAIT_SLOT_TABLE_HPP
