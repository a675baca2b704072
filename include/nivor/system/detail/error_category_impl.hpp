// Internal: the out-of-class definitions of error_code.hpp.
//
// Out-of-class definitions for error_code.hpp: the two built-in categories,
// their message texts and the system-to-generic mapping. Everything here is
// inline: every module carries its own instances, which compare equal to the
// others' by identity.
#ifndef NIVOR_SYSTEM_DETAIL_ERROR_CATEGORY_IMPL_HPP
#define NIVOR_SYSTEM_DETAIL_ERROR_CATEGORY_IMPL_HPP

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "nivor/system/error_code.hpp"

namespace nivor {
namespace system {
namespace detail {

// 0 followed by the portable POSIX error numbers. Names that share a number
// keep their own entries; only membership matters.
inline bool is_generic_value(int ev) noexcept {
  static const int gen[] = {0,           EAFNOSUPPORT, EADDRINUSE,   EADDRNOTAVAIL, EISCONN,
                            E2BIG,       EDOM,         EFAULT,       EBADF,         EBADMSG,
                            EPIPE,       ECONNABORTED, EALREADY,     ECONNREFUSED,  ECONNRESET,
                            EXDEV,       EDESTADDRREQ, EBUSY,        ENOTEMPTY,     ENOEXEC,
                            EEXIST,      EFBIG,        ENAMETOOLONG, ENOSYS,        EHOSTUNREACH,
                            EIDRM,       EILSEQ,       ENOTTY,       EINTR,         EINVAL,
                            ESPIPE,      EIO,          EISDIR,       EMSGSIZE,      ENETDOWN,
                            ENETRESET,   ENETUNREACH,  ENOBUFS,      ECHILD,        ENOLINK,
                            ENOLCK,      ENODATA,      ENOMSG,       ENOPROTOOPT,   ENOSPC,
                            ENOSR,       ENXIO,        ENODEV,       ENOENT,        ESRCH,
                            ENOTDIR,     ENOTSOCK,     ENOSTR,       ENOTCONN,      ENOMEM,
                            ENOTSUP,     ECANCELED,    EINPROGRESS,  EPERM,         EOPNOTSUPP,
                            EWOULDBLOCK, EOWNERDEAD,   EACCES,       EPROTO,        EPROTONOSUPPORT,
                            EROFS,       EDEADLK,      EAGAIN,       ERANGE,        ENOTRECOVERABLE,
                            ETIME,       ETXTBSY,      ETIMEDOUT,    ENFILE,        EMFILE,
                            EMLINK,      ELOOP,        EOVERFLOW,    EPROTOTYPE};
  static_assert(sizeof(gen) / sizeof(gen[0]) == 79, "0 and 78 POSIX error names");
  for (int v : gen) {
    if (v == ev) return true;
  }
  return false;
}

inline std::string generic_error_category_message(int ev) {
  const char* m = std::strerror(ev);
  return std::string(m ? m : "Unknown error");
}

inline const char* generic_error_category_message(int ev, char* buffer, std::size_t len) noexcept {
  if (len == 0) return buffer;
  if (len == 1) {
    buffer[0] = 0;
    return buffer;
  }
  const char* m = std::strerror(ev);
  if (m == nullptr) return "Unknown error";
  std::strncpy(buffer, m, len - 1);
  buffer[len - 1] = 0;
  return buffer;
}

class NIVOR_THREAD_DECL generic_error_category final : public error_category {
 public:
  constexpr generic_error_category() noexcept : error_category(0xB2AB117A257EDF0DULL) {}
  const char* name() const noexcept override { return "generic"; }
  std::string message(int ev) const override { return generic_error_category_message(ev); }
  const char* message(int ev, char* buffer, std::size_t len) const noexcept override {
    return generic_error_category_message(ev, buffer, len);
  }
};

class NIVOR_THREAD_DECL system_error_category final : public error_category {
 public:
  constexpr system_error_category() noexcept : error_category(0x8FAFD21E25C5E09BULL) {}
  const char* name() const noexcept override { return "system"; }
  inline error_condition default_error_condition(int ev) const noexcept override;
  std::string message(int ev) const override { return generic_error_category_message(ev); }
  const char* message(int ev, char* buffer, std::size_t len) const noexcept override {
    return generic_error_category_message(ev, buffer, len);
  }
};

inline error_condition system_category_default_error_condition_posix(int ev) noexcept {
  if (is_generic_value(ev)) return error_condition(ev, generic_category());
  return error_condition(ev, system_category());
}

inline error_condition system_error_category::default_error_condition(int ev) const noexcept {
  return system_category_default_error_condition_posix(ev);
}

}  // namespace detail

// Constant-initialised and trivially destructible: no guard is needed and no
// exit-time destructor is registered, so the instances stay valid during
// process teardown.
inline const error_category& generic_category() noexcept {
  static const detail::generic_error_category generic_category_instance;
  return generic_category_instance;
}

inline const error_category& system_category() noexcept {
  static const detail::system_error_category system_category_instance;
  return system_category_instance;
}

inline error_condition::error_condition() noexcept
    : number(0), failed_flag(false), category_ref(&generic_category()) {}
inline error_code::error_code() noexcept
    : number(0), failed_flag(false), category_ref(&system_category()) {}

inline error_condition error_category::default_error_condition(int ev) const noexcept {
  return error_condition(ev, *this);
}

inline bool error_category::equivalent(int code, const error_condition& condition) const noexcept {
  return default_error_condition(code) == condition;
}

inline bool error_category::equivalent(const error_code& code, int condition) const noexcept {
  return *this == code.category() && code.value() == condition;
}

inline const char* error_category::message(int ev, char* buffer, std::size_t len) const noexcept {
  if (len == 0) return buffer;
  if (len == 1) {
    buffer[0] = 0;
    return buffer;
  }
  try {
    std::string m = this->message(ev);
    std::strncpy(buffer, m.c_str(), len - 1);
    buffer[len - 1] = 0;
    return buffer;
  } catch (...) {
    return "Message text unavailable";
  }
}

namespace detail {

// The std::error_category that stands for a nivor category in std:: code:
// the same name and messages; its default condition is the nivor
// category's, converted.
class std_category_proxy final : public std::error_category {
 public:
  explicit std_category_proxy(const ::nivor::system::error_category& cat) noexcept
      : nivor_cat(&cat) {}
  const char* name() const noexcept override { return nivor_cat->name(); }
  std::string message(int ev) const override { return nivor_cat->message(ev); }
  inline std::error_condition default_error_condition(int ev) const noexcept override;

  const ::nivor::system::error_category* nivor_cat;
  const std_category_proxy* next = nullptr;
};

struct std_interop {
  // One proxy per category, shared by every category equal to it (equal
  // identities, or the same object), made on first use and never destroyed
  // (so a converted code stays valid during process teardown). The list
  // only grows; lookups take the lock, which guards nothing else.
  static const std::error_category& category_of(const error_category& cat) {
    if (cat == generic_category()) return std::generic_category();
    if (cat == system_category()) return std::system_category();
    struct registry {
      std::mutex lock;
      const std_category_proxy* head = nullptr;
    };
    static registry* const reg = new registry;
    std::lock_guard<std::mutex> guard(reg->lock);
    for (const std_category_proxy* p = reg->head; p != nullptr; p = p->next) {
      if (*p->nivor_cat == cat) return *p;
    }
    std_category_proxy* const fresh = new std_category_proxy(cat);
    fresh->next = reg->head;
    reg->head = fresh;
    return *fresh;
  }
};

inline std::error_condition std_category_proxy::default_error_condition(int ev) const noexcept {
  try {
    return nivor_cat->default_error_condition(ev);
  } catch (...) {
    // No memory for the proxy of the condition's category.
    return std::error_condition(ev, *this);
  }
}

}  // namespace detail

inline error_category::operator const std::error_category&() const {
  return detail::std_interop::category_of(*this);
}

inline error_code::operator std::error_code() const {
  return std::error_code(number, detail::std_interop::category_of(*category_ref));
}

inline error_condition::operator std::error_condition() const {
  return std::error_condition(number, detail::std_interop::category_of(*category_ref));
}

}  // namespace system
}  // namespace nivor

#endif  // NIVOR_SYSTEM_DETAIL_ERROR_CATEGORY_IMPL_HPP
