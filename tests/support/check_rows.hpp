// One row type for the tables of consistency checks, and the death-test
// body they share: run the row's statement in a child and expect it to end
// with the platform's assertion report for the row's check.
//
//   const nivor_test::check_row rows[] = {
//       {"Name", header, "function", "expression", [] { ...misuse...; }},
//   };
//   TEST_P(Checks, EndTheProcessWithTheAssertionReport) {
//     nivor_test::expect_check_report(GetParam());
//   }
#ifndef NIVOR_TESTS_SUPPORT_CHECK_ROWS_HPP
#define NIVOR_TESTS_SUPPORT_CHECK_ROWS_HPP

#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "support/reports.hpp"

namespace nivor_test {

struct check_row {
  const char* name;
  const char* file;        // the reporting file: its path from the project root, or a tail of it
  const char* function;    // part of the reporting function's name
  const char* expression;  // the check's text, byte for byte, as reported
  std::function<void()> body;  // the misuse, or the fault and the call it fails
};

// Shown as the case's name where gtest prints the parameter.
inline void PrintTo(const check_row& row, std::ostream* os) {
  *os << row.name;
}

// The row's body, run in a death-test child (threadsafe style, as bodies
// may start threads), ends the process with the row's assertion report.
inline void expect_check_report(const check_row& row) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(row.body(), assertion_report(row.file, row.function, row.expression));
}

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_CHECK_ROWS_HPP
