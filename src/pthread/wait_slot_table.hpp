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

// The slot whose condition `cond` is, or null (another condition, or no
// table yet).
wait_slot* slot_of_condition(const pthread_cond_t* cond) noexcept;

// Increments the slot's sequence and wakes its untimed sleepers.
void wake_slot_sequence(wait_slot& s) noexcept;

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_SRC_PTHREAD_WAIT_SLOT_TABLE_HPP
