// nivor::system::system_error: a runtime error carrying an error_code.
//
// Its full text is the construction text, ": " and the code's message (only
// the message when the text is empty), composed on the first what() and
// cached.
//
// Concurrently: the first what() on one object must not race with another
// call on the same object; after it has returned, concurrent calls only read.
//
// Blocks: nothing here waits.
//
// Throws: the constructors throw what copying the text throws
// (std::bad_alloc); what() throws nothing (a text it cannot compose falls
// back to the construction text).
//
// Interruption: nothing here is an interruption point.
#ifndef NIVOR_SYSTEM_SYSTEM_ERROR_HPP
#define NIVOR_SYSTEM_SYSTEM_ERROR_HPP

#include <stdexcept>
#include <string>

#include "nivor/config.hpp"
#include "nivor/system/error_code.hpp"

namespace nivor {
namespace system {

class NIVOR_THREAD_DECL system_error : public std::runtime_error {
 public:
  system_error(error_code ec, const char* what_arg) : std::runtime_error(what_arg), held_code(ec) {}
  system_error(const system_error&) = default;
  system_error& operator=(const system_error&) = default;
  ~system_error() noexcept override {}

  const error_code& code() const noexcept { return held_code; }

  const char* what() const noexcept override {
    if (what_cache.empty()) {
      try {
        what_cache = std::runtime_error::what();
        if (!what_cache.empty()) what_cache += ": ";
        what_cache += held_code.message();
      } catch (...) {
        what_cache.clear();  // never leave a half-composed text behind
        return std::runtime_error::what();
      }
    }
    return what_cache.c_str();
  }

 private:
  error_code held_code;
  mutable std::string what_cache;
};

}  // namespace system
}  // namespace nivor

#endif  // NIVOR_SYSTEM_SYSTEM_ERROR_HPP
