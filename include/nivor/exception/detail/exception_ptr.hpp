// Internal: exception_ptr and the exception objects made in advance.
//
// nivor::exception_ptr, a shared handle on a heap-allocated exception clone,
// and the two exception objects the library builds in advance (memory
// exhaustion, bad exception), so that they can be handed out when nothing
// more can be allocated.
#ifndef NIVOR_EXCEPTION_DETAIL_EXCEPTION_PTR_HPP
#define NIVOR_EXCEPTION_DETAIL_EXCEPTION_PTR_HPP

#include <exception>
#include <new>

#include "nivor/exception/exception.hpp"
#include "nivor/exception/info.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"

namespace nivor {

class exception_ptr {
 public:
  exception_ptr() noexcept {}
  explicit exception_ptr(const shared_ptr<const exception_detail::clone_base>& ptr) noexcept
      : held(ptr) {}
  exception_ptr(const exception_ptr&) = default;
  exception_ptr& operator=(const exception_ptr&) = default;
  ~exception_ptr() = default;

  explicit operator bool() const noexcept { return static_cast<bool>(held); }
  const shared_ptr<const exception_detail::clone_base>& ptr() const noexcept { return held; }
  // Throws a copy of the held exception; the handle must not be empty.
  NIVOR_NORETURN void rethrow() const {
    held->rethrow();
    std::terminate();  // not reached: every clone's rethrow throws
  }

  friend bool operator==(const exception_ptr& a, const exception_ptr& b) noexcept {
    return a.held == b.held;
  }
  friend bool operator!=(const exception_ptr& a, const exception_ptr& b) noexcept {
    return a.held != b.held;
  }

 private:
  shared_ptr<const exception_detail::clone_base> held;
};

namespace exception_detail {

struct bad_alloc_ : nivor::exception, std::bad_alloc {
  bad_alloc_() noexcept {}
  bad_alloc_(const bad_alloc_&) = default;
  ~bad_alloc_() noexcept override {}
};

struct bad_exception_ : nivor::exception, std::bad_exception {
  bad_exception_() noexcept {}
  bad_exception_(const bad_exception_&) = default;
  ~bad_exception_() noexcept override {}
};

template <class Exception>
struct static_exception_function_name;
template <>
struct static_exception_function_name<bad_alloc_> {
  static constexpr const char* value =
      "nivor::exception_ptr nivor::exception_detail::get_static_exception_object() [Exception = "
      "nivor::exception_detail::bad_alloc_]";
};
template <>
struct static_exception_function_name<bad_exception_> {
  static constexpr const char* value =
      "nivor::exception_ptr nivor::exception_detail::get_static_exception_object() [Exception = "
      "nivor::exception_detail::bad_exception_]";
};

// Every call builds and stamps a local object; only the first allocates the
// shared clone, under the guarded initialisation of `ep`.
template <class Exception>
exception_ptr get_static_exception_object() {
  Exception ba;
  clone_impl<Exception> c(ba);
  c << throw_function(static_exception_function_name<Exception>::value)
    << throw_file("./nivor/exception/detail/exception_ptr") << throw_line(129);
  static exception_ptr ep(shared_ptr<const clone_base>(new clone_impl<Exception>(c)));
  return ep;
}

// The library's first two load-time initialisers build these (the thread
// unit instantiates both before anything else it defines). The definition is
// a template, so each `e` carries a guard: whichever initialiser of a module
// runs first builds it, any later one finds it built and does nothing.
template <class Exception>
struct exception_ptr_static_exception_object {
  static exception_ptr e;
};

template <class Exception>
exception_ptr exception_ptr_static_exception_object<Exception>::e =
    get_static_exception_object<Exception>();

}  // namespace exception_detail
}  // namespace nivor

#endif  // NIVOR_EXCEPTION_DETAIL_EXCEPTION_PTR_HPP
