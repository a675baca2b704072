// nivor::thread_exception: the library's exception types.
//
// thread_resource_error (making a resource failed), lock_error (locking
// failed or a lock object was misused) and condition_error (a condition wait
// failed) carry a POSIX error value in the generic category; their what() is
// the fixed text, ": " and the platform's description of the value. They are
// thrown through throw_exception, so handlers may also catch them as
// nivor::exception. thread_interrupted is the odd one out: an empty object,
// thrown directly, deliberately not derived from std::exception so that a
// `catch (std::exception&)` in user code does not swallow an interruption.
//
// Concurrently: as system_error: the first what() on one object must not race
// with another call on the same object.
//
// Blocks: nothing here waits.
//
// Throws: the constructors throw what copying their text throws
// (std::bad_alloc).
//
// Interruption: nothing here is an interruption point.
#ifndef NIVOR_THREAD_EXCEPTIONS_HPP
#define NIVOR_THREAD_EXCEPTIONS_HPP

#include "nivor/config.hpp"
#include "nivor/system/error_code.hpp"
#include "nivor/system/system_error.hpp"

namespace nivor {

class NIVOR_THREAD_DECL thread_interrupted {};

class NIVOR_THREAD_DECL thread_exception : public system::system_error {
 public:
  thread_exception(int sys_error_code, const char* what_arg)
      : system::system_error(system::error_code(sys_error_code, system::generic_category()),
                             what_arg) {}
  thread_exception(const thread_exception&) = default;
  ~thread_exception() noexcept override {}

  int native_error() const noexcept { return code().value(); }
};

class NIVOR_THREAD_DECL thread_resource_error : public thread_exception {
 public:
  thread_resource_error(int ev, const char* what_arg) : thread_exception(ev, what_arg) {}
  thread_resource_error(const thread_resource_error&) = default;
  ~thread_resource_error() noexcept override {}
};

class NIVOR_THREAD_DECL lock_error : public thread_exception {
 public:
  lock_error(int ev, const char* what_arg) : thread_exception(ev, what_arg) {}
  lock_error(const lock_error&) = default;
  ~lock_error() noexcept override {}
};

// Not a thread_exception: derives from system_error directly.
class NIVOR_THREAD_DECL condition_error : public system::system_error {
 public:
  condition_error(int ev, const char* what_arg)
      : system::system_error(system::error_code(ev, system::generic_category()), what_arg) {}
  condition_error(const condition_error&) = default;
  ~condition_error() noexcept override {}
};

}  // namespace nivor

#endif  // NIVOR_THREAD_EXCEPTIONS_HPP
