// nivor::checked_delete: deletes a complete object, refusing an incomplete type at compile time.
//
// checked_array_delete is the form for arrays. An incomplete type's
// destructor would silently not run, so such a deletion does not compile; a
// null pointer is ignored.
//
// Concurrently: the deletion is the caller's: nothing here is shared.
//
// Blocks: nothing here waits (beyond what the object's destructor does).
//
// Throws: nothing (noexcept).
//
// Interruption: nothing here is an interruption point.
#ifndef NIVOR_SMART_PTR_CHECKED_DELETE_HPP
#define NIVOR_SMART_PTR_CHECKED_DELETE_HPP

namespace nivor {

// Deletes a complete object; refuses (at compile time) an incomplete type,
// whose destructor would silently not run. A null pointer is ignored.
template <class T>
inline void checked_delete(T* x) noexcept {
  static_assert(sizeof(T) > 0, "checked_delete of an incomplete type");
  delete x;
}

template <class T>
inline void checked_array_delete(T* x) noexcept {
  static_assert(sizeof(T) > 0, "checked_array_delete of an incomplete type");
  delete[] x;
}

}  // namespace nivor

#endif  // NIVOR_SMART_PTR_CHECKED_DELETE_HPP
