// nivor::future_error: the errors of nivor's futures and the exception that carries one.
//
// The codes future_errc, their category future_category(), and future_error,
// the exception that carries one.
//
// - future_category() is one instance for the whole process, valid until it
//   ends.
// - A future_errc converts to (and compares with) error codes and error
//   conditions of future_category(), as the standard's future_errc does.
// - The futures report misuse by throwing future_error (through
//   throw_exception): no_state on a default-constructed or moved-from object
//   (also where the standard leaves it undefined), future_already_retrieved,
//   promise_already_satisfied; an abandoned state holds broken_promise.
//
// Concurrently: everything here may be used from any threads at once.
//
// Blocks: nothing blocks.
//
// Throws: future_category()'s message() builds a string, so it (and the
// constructors of future_error, which take it as what()) may throw
// std::bad_alloc.
//
// Interruption: nothing is an interruption point.
#ifndef NIVOR_THREAD_FUTURE_ERROR_HPP
#define NIVOR_THREAD_FUTURE_ERROR_HPP

#include <exception>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "nivor/config.hpp"
#include "nivor/system/error_code.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {

// The values of future_category().
enum class future_errc {
  broken_promise = 1,
  future_already_retrieved = 2,
  promise_already_satisfied = 3,
  no_state = 4
};

// The category of future_errc codes; one instance for the whole process,
// valid until it ends.
NIVOR_THREAD_DECL const system::error_category& future_category() noexcept;

namespace system {
// As the standard's future_errc: its values convert to (and compare with)
// error codes of future_category().
template <>
struct is_error_code_enum<::nivor::future_errc> : std::true_type {};
}  // namespace system

inline system::error_code make_error_code(future_errc e) noexcept {
  return system::error_code(static_cast<int>(e), future_category());
}
inline system::error_condition make_error_condition(future_errc e) noexcept {
  return system::error_condition(static_cast<int>(e), future_category());
}

// A misuse of a future, promise or task; what() is the category's text.
class NIVOR_THREAD_DECL future_error : public std::logic_error {
 public:
  explicit future_error(system::error_code ec) : std::logic_error(ec.message()), ec_(ec) {}
  explicit future_error(future_errc e) : future_error(make_error_code(e)) {}

  const system::error_code& code() const noexcept { return ec_; }

 private:
  system::error_code ec_;
};

namespace detail {

NIVOR_NORETURN inline void throw_future_error(future_errc e) {
  nivor::throw_exception(future_error(e));
}

// The same object a throw would make, without throwing.
inline std::exception_ptr make_future_error_ptr(future_errc e) {
  return std::make_exception_ptr(exception_detail::enable_both(future_error(e)));
}

}  // namespace detail
}  // namespace nivor

// The std:: error machinery takes future_errc too: std::error_code(e) and
// assignment find make_error_code above on the enumeration, and the code it
// returns converts to a std::error_code of the future category's std
// counterpart.
namespace std {
template <>
struct is_error_code_enum<::nivor::future_errc> : true_type {};
}  // namespace std

#endif  // NIVOR_THREAD_FUTURE_ERROR_HPP
