// nivor::throw_exception: every library exception but thread_interrupted leaves through here.
//
// It throws a wrapexcept<E>. The thrown object is at once an E (with all of
// E's bases), a nivor::exception and a clone_base, so a handler may catch it
// by any of those, attach information, or clone it and rethrow the copy
// later. No throw location is recorded.
//
// Concurrently: throw_exception may be called on any number of threads at
// once; the thrown object belongs to whoever catches it.
//
// Blocks: nothing here waits.
//
// Throws: always: the wrapped exception (or what copying it into the
// exception object throws).
//
// Interruption: nothing here is an interruption point.
#ifndef NIVOR_THROW_EXCEPTION_HPP
#define NIVOR_THROW_EXCEPTION_HPP

#include <exception>

#include "nivor/config.hpp"
#include "nivor/exception/exception.hpp"

namespace nivor {

template <class E>
class NIVOR_THREAD_DECL wrapexcept
    : public exception_detail::clone_impl<exception_detail::error_info_injector<E>> {
  using base_type = exception_detail::clone_impl<exception_detail::error_info_injector<E>>;

 public:
  explicit wrapexcept(const exception_detail::error_info_injector<E>& x) : base_type(x) {}
  wrapexcept(const wrapexcept&) = default;
  ~wrapexcept() noexcept override {}
};

namespace exception_detail {

template <class E>
error_info_injector<E> enable_error_info(const E& x) {
  return error_info_injector<E>(x);
}

template <class E>
wrapexcept<E> enable_both(const E& x) {
  return wrapexcept<E>(enable_error_info(x));
}

}  // namespace exception_detail

// Only requires that E derive from std::exception.
inline void throw_exception_assert_compatibility(const std::exception&) {}

template <class E>
NIVOR_NORETURN void throw_exception(const E& e) {
  throw_exception_assert_compatibility(e);
  throw exception_detail::enable_both(e);
}

}  // namespace nivor

#endif  // NIVOR_THROW_EXCEPTION_HPP
