// nivor::error_info: error information records that name one value by a tag type.
//
// Also the throw-location records (throw_function, throw_file, throw_line)
// stamped into a nivor::exception, and operator<< that stamps a record into
// an exception derived from nivor::exception.
//
// Concurrently: records are values; stamping writes into the exception
// object, which one thread at a time may use.
//
// Blocks: nothing here waits.
//
// Throws: nothing of its own; a record throws what copying its value throws.
//
// Interruption: nothing here is an interruption point.
#ifndef NIVOR_EXCEPTION_INFO_HPP
#define NIVOR_EXCEPTION_INFO_HPP

#include <type_traits>

#include "nivor/exception/exception.hpp"

namespace nivor {

template <class Tag, class T>
class error_info {
 public:
  using value_type = T;
  explicit error_info(const value_type& v) : carried(v) {}
  const value_type& value() const noexcept { return carried; }

 private:
  value_type carried;
};

struct throw_function_;
struct throw_file_;
struct throw_line_;

using throw_function = error_info<throw_function_, const char*>;
using throw_file = error_info<throw_file_, const char*>;
using throw_line = error_info<throw_line_, int>;

namespace exception_detail {

// The location records go straight into the fields; no container is made.
template <class E>
inline const E& set_info(const E& x, const throw_function& y) {
  location_access::set_function(x, y.value());
  return x;
}
template <class E>
inline const E& set_info(const E& x, const throw_file& y) {
  location_access::set_file(x, y.value());
  return x;
}
template <class E>
inline const E& set_info(const E& x, const throw_line& y) {
  location_access::set_line(x, y.value());
  return x;
}

template <class T>
struct derives_nivor_exception : std::is_base_of<nivor::exception, T> {};

}  // namespace exception_detail

template <class E, class Tag, class T,
          class = std::enable_if_t<exception_detail::derives_nivor_exception<E>::value>>
inline const E& operator<<(const E& x, const error_info<Tag, T>& v) {
  return exception_detail::set_info(x, v);
}

}  // namespace nivor

#endif  // NIVOR_EXCEPTION_INFO_HPP
