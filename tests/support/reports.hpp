// The texts the library reports: a failed consistency check, as death
// tests expect it, and an error's what().
#ifndef NIVOR_TESTS_SUPPORT_REPORTS_HPP
#define NIVOR_TESTS_SUPPORT_REPORTS_HPP

#include <string>

#include "nivor/thread.hpp"

namespace nivor_test {

// `text` with every character that means something to an extended regular
// expression escaped, so that the expression matches exactly `text`.
inline std::string regex_quote(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// Matches the C library's report of a failed check on `expression`, raised
// in a file ending in `file` from a function whose name contains
// `function`: "<file>:<line>: <function>: Assertion `<expression>' failed".
inline std::string assertion_report(const std::string& file, const std::string& function,
                                    const std::string& expression) {
  return regex_quote(file) + ":[0-9]+: [^\n]*" + regex_quote(function) + "[^\n]*: Assertion `" +
         regex_quote(expression) + "' failed";
}

// What a system_error made from `text` and the generic error `code`
// reports as its what().
inline std::string full_text(const char* text, int code) {
  return std::string(text) + ": " + nivor::system::generic_category().message(code);
}

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_REPORTS_HPP
