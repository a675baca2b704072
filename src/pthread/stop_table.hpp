// Internal: the table of stop bridges.
//
// The table of stop bridges (detail/stop_bridge.hpp): one entry per record
// that has a bridge or was ever interrupted, keyed by the record's address,
// kept outside the record (its layout is fixed). Internal to the library.
#ifndef NIVOR_SRC_PTHREAD_STOP_TABLE_HPP
#define NIVOR_SRC_PTHREAD_STOP_TABLE_HPP

#include "nivor/thread/detail/stop_bridge.hpp"

namespace nivor {
namespace detail {
namespace stop_table {

// A record's bridge, as installed (both null: none).
struct bridge {
  const stop_bridge_ops* ops;
  void* object;
};

// thread::interrupt's part, called with the record's state_mutex held:
// remembers that the record was interrupted and returns its bridge. When
// the entry cannot be allocated the request is not remembered, and a bridge
// made after the request has been delivered is not stopped by it.
bridge note_interrupt(const thread_data_base& record) noexcept;

// The installed bridge, if any; no state_mutex needed.
bridge find(const thread_data_base& record) noexcept;

// Called with the record's state_mutex held. Installs `object` (made with
// `ops`) unless the record has a bridge already, which is returned instead
// (`installed` false). `interrupted` tells whether the record was ever
// interrupted. `spare` is an entry node allocated beforehand with
// new_entry(); install takes it over when it uses it (and nulls it).
struct entry;
entry* new_entry();  // throws std::bad_alloc
void delete_entry(entry* e) noexcept;
bridge install(const thread_data_base& record, const stop_bridge_ops& ops, void* object,
               entry*& spare, bool& installed, bool& interrupted) noexcept;

// The record is being destroyed: its entry goes, its bridge is destroyed
// (after the entry lock is released).
void forget(const thread_data_base& record) noexcept;

}  // namespace stop_table
}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_SRC_PTHREAD_STOP_TABLE_HPP
