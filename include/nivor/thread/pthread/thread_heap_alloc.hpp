// Internal: heap_new and heap_delete, the library's allocation helpers.
#ifndef NIVOR_THREAD_PTHREAD_THREAD_HEAP_ALLOC_HPP
#define NIVOR_THREAD_PTHREAD_THREAD_HEAP_ALLOC_HPP

#include <utility>

namespace nivor {
namespace detail {

// A plain new of one object: when the constructor throws, the memory is
// freed and the exception passes on.
template <class T, class... Args>
inline T* heap_new(Args&&... args) {
  return new T(std::forward<Args>(args)...);
}

template <class T>
inline void heap_delete(T* data) noexcept {
  delete data;
}

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_PTHREAD_THREAD_HEAP_ALLOC_HPP
