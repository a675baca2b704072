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
