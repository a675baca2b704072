// The text of a failed consistency check, as death tests expect it.
#ifndef NIVOR_TESTS_SUPPORT_REPORTS_HPP
#define NIVOR_TESTS_SUPPORT_REPORTS_HPP

#include <string>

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

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_REPORTS_HPP
