// nivor::system::error_code: error codes and conditions, and their categories.
//
// error_category, error_code, error_condition and the two built-in
// categories, "generic" (portable POSIX error numbers) and "system" (raw
// operating-system codes).
//
// Category equality: two categories are equal when they are the same object,
// or when both identities are nonzero and equal, so the instances that two
// separately linked modules carry still compare equal.
//
// Interop with the standard library: a code or condition converts to
// std::error_code / std::error_condition. The generic and system categories
// become std::generic_category() and std::system_category(); any other
// category gets one std::error_category of its own (same name, same messages,
// made on the first conversion and never destroyed), shared by every category
// equal to it, so conversion keeps equality. Codes and conditions compare
// with std::errc values as the standard's do. A category converts to its
// std::error_category in the same way.
//
// Concurrently: categories are immutable; codes and conditions are values.
// Any number of threads may use them at once.
//
// Blocks: nothing here waits.
//
// Throws: message() builds a std::string, so it may throw std::bad_alloc; the
// rest throws nothing.
//
// Interruption: nothing here is an interruption point.
//
// Lifetime: the generic and system categories are made on first use and live
// to the end of the process.
//
// Layout: error_category has `identity` after its table pointer and the seven
// virtual slots in the order declared below, with no destructor slot;
// error_code and error_condition are {int, bool, const category*}. Callers'
// copies of these classes must match.
#ifndef NIVOR_SYSTEM_ERROR_CODE_HPP
#define NIVOR_SYSTEM_ERROR_CODE_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <type_traits>

#include "nivor/config.hpp"

namespace nivor {
namespace system {

class error_code;
class error_condition;

// Enumerations whose values convert to an error_code or an error_condition
// (through make_error_code / make_error_condition, found by lookup on the
// enumeration), as the standard's traits of the same names.
template <class T>
struct is_error_code_enum : std::false_type {};
template <class T>
struct is_error_condition_enum : std::false_type {};

class NIVOR_THREAD_DECL error_category {
 public:
  constexpr error_category() noexcept : identity(0) {}
  explicit constexpr error_category(std::uint64_t id) noexcept : identity(id) {}

  error_category(const error_category&) = delete;
  error_category& operator=(const error_category&) = delete;

  // Slot 1.
  virtual const char* name() const noexcept = 0;
  // Slot 2: the condition made of `ev` and this category.
  inline virtual error_condition default_error_condition(int ev) const noexcept;
  // Slot 3: default_error_condition(code) == condition.
  inline virtual bool equivalent(int code, const error_condition& condition) const noexcept;
  // Slot 4: code belongs to this category and holds `condition`.
  inline virtual bool equivalent(const error_code& code, int condition) const noexcept;
  // Slot 5.
  virtual std::string message(int ev) const = 0;
  // Slot 6: fills `buffer` (at most len - 1 characters, NUL-terminated).
  // Never throws: returns "Message text unavailable" when slot 5 fails.
  inline virtual const char* message(int ev, char* buffer, std::size_t len) const noexcept;
  // Slot 7.
  virtual bool failed(int ev) const noexcept { return ev != 0; }

  // The right operand's identity picks the rule (0: same object).
  bool operator==(const error_category& rhs) const noexcept {
    return rhs.identity == 0 ? this == &rhs : identity == rhs.identity;
  }
  bool operator!=(const error_category& rhs) const noexcept { return !(*this == rhs); }
  // The std::error_category that stands for this one (see the interop
  // rules above), so a category can be handed to std::error_code(int, cat)
  // and the like. Not a virtual slot. May throw std::bad_alloc on the first
  // conversion of a category other than generic and system.
  inline operator const std::error_category&() const;

  bool operator<(const error_category& rhs) const noexcept {
    if (identity < rhs.identity) return true;
    if (identity > rhs.identity) return false;
    if (rhs.identity != 0) return false;
    return std::less<const error_category*>()(this, &rhs);
  }

 protected:
  // Categories are never destroyed through a base reference; no slot.
  ~error_category() = default;

 private:
  std::uint64_t identity;
};

namespace detail {

inline bool failed_impl(int ev, const error_category& cat) noexcept {
  return cat.failed(ev);
}

}  // namespace detail

class error_condition {
 public:
  error_condition() noexcept;
  error_condition(int val, const error_category& cat) noexcept
      : number(val), failed_flag(detail::failed_impl(val, cat)), category_ref(&cat) {}
  template <class E, class = std::enable_if_t<is_error_condition_enum<E>::value>>
  error_condition(E e) noexcept : error_condition(make_error_condition(e)) {}
  template <class E, class = std::enable_if_t<is_error_condition_enum<E>::value>>
  error_condition& operator=(E e) noexcept {
    return *this = make_error_condition(e);
  }

  int value() const noexcept { return number; }
  const error_category& category() const noexcept { return *category_ref; }
  std::string message() const { return category_ref->message(number); }
  inline operator std::error_condition() const;
  explicit operator bool() const noexcept { return failed_flag; }
  bool failed() const noexcept { return failed_flag; }

  friend bool operator==(const error_condition& a, const error_condition& b) noexcept {
    return a.number == b.number && *a.category_ref == *b.category_ref;
  }
  friend bool operator!=(const error_condition& a, const error_condition& b) noexcept {
    return !(a == b);
  }

 private:
  int number;
  bool failed_flag;
  const error_category* category_ref;
};

class error_code {
 public:
  error_code() noexcept;
  error_code(int val, const error_category& cat) noexcept
      : number(val), failed_flag(detail::failed_impl(val, cat)), category_ref(&cat) {}
  template <class E, class = std::enable_if_t<is_error_code_enum<E>::value>>
  error_code(E e) noexcept : error_code(make_error_code(e)) {}
  template <class E, class = std::enable_if_t<is_error_code_enum<E>::value>>
  error_code& operator=(E e) noexcept {
    return *this = make_error_code(e);
  }

  int value() const noexcept { return number; }
  const error_category& category() const noexcept { return *category_ref; }
  inline operator std::error_code() const;
  error_condition default_error_condition() const noexcept {
    return category_ref->default_error_condition(number);
  }
  std::string message() const { return category_ref->message(number); }
  explicit operator bool() const noexcept { return failed_flag; }
  bool failed() const noexcept { return failed_flag; }

  friend bool operator==(const error_code& a, const error_code& b) noexcept {
    return a.number == b.number && *a.category_ref == *b.category_ref;
  }
  friend bool operator!=(const error_code& a, const error_code& b) noexcept { return !(a == b); }
  friend bool operator==(const error_code& code, const error_condition& cond) noexcept {
    return code.category().equivalent(code.value(), cond) ||
           cond.category().equivalent(code, cond.value());
  }
  friend bool operator==(const error_condition& cond, const error_code& code) noexcept {
    return code == cond;
  }
  friend std::ostream& operator<<(std::ostream& os, const error_code& ec) {
    return os << ec.category().name() << ':' << ec.value();
  }

 private:
  int number;
  bool failed_flag;
  const error_category* category_ref;
};

const error_category& generic_category() noexcept;
const error_category& system_category() noexcept;

// Comparison with the standard's portable error values: true when the code
// (or condition) is equivalent to the generic condition of that value.
inline bool operator==(const error_code& code, std::errc e) noexcept {
  return code == error_condition(static_cast<int>(e), generic_category());
}
inline bool operator==(std::errc e, const error_code& code) noexcept {
  return code == e;
}
inline bool operator!=(const error_code& code, std::errc e) noexcept {
  return !(code == e);
}
inline bool operator!=(std::errc e, const error_code& code) noexcept {
  return !(code == e);
}
inline bool operator==(const error_condition& cond, std::errc e) noexcept {
  return cond == error_condition(static_cast<int>(e), generic_category());
}
inline bool operator==(std::errc e, const error_condition& cond) noexcept {
  return cond == e;
}
inline bool operator!=(const error_condition& cond, std::errc e) noexcept {
  return !(cond == e);
}
inline bool operator!=(std::errc e, const error_condition& cond) noexcept {
  return !(cond == e);
}

}  // namespace system
}  // namespace nivor

#include "nivor/system/detail/error_category_impl.hpp"

#endif  // NIVOR_SYSTEM_ERROR_CODE_HPP
