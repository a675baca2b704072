// Iteration budgets and the checker the program runs under.
//
// Every loop of the stress suite, the campaigns and the other concurrency
// tests runs a fixed number of iterations:
// iterations(base) = base x NIVOR_STRESS_SCALE (default 1, fractions
// allowed), divided by 2 under AddressSanitizer, 4 under ThreadSanitizer
// and 50 under Valgrind, never less than 1. Nothing is ever bounded by wall
// time.
#ifndef NIVOR_TESTS_SUPPORT_BUDGET_HPP
#define NIVOR_TESTS_SUPPORT_BUDGET_HPP

#include <cstdlib>
#include <cstring>
#include <limits>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define NIVOR_TEST_ON_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define NIVOR_TEST_ON_VALGRIND() false
#endif

#ifndef NIVOR_TEST_SANITIZER
#define NIVOR_TEST_SANITIZER ""
#endif

namespace nivor_test {

inline bool under_sanitizer(const char* which) {
  return std::strcmp(NIVOR_TEST_SANITIZER, which) == 0;
}
inline bool under_any_sanitizer() {
  return NIVOR_TEST_SANITIZER[0] != '\0';
}
inline bool under_valgrind() {
  return NIVOR_TEST_ON_VALGRIND();
}

// NIVOR_STRESS_SCALE: a positive number; anything else counts as 1.
inline double stress_scale() {
  const char* text = std::getenv("NIVOR_STRESS_SCALE");
  if (!text || !*text) return 1.0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  return (end && *end == '\0' && v > 0) ? v : 1.0;
}

// How much slower than a plain build one iteration is here. Thread start and
// exit dominate the stress loops, and those are what the checkers slow most.
inline double checker_slowdown() {
  if (under_valgrind()) return 50.0;
  if (under_sanitizer("thread")) return 4.0;
  if (under_sanitizer("address")) return 2.0;
  return 1.0;
}

inline unsigned long iterations(unsigned long base) {
  const double n = static_cast<double>(base) * stress_scale() / checker_slowdown();
  return n < 1.0 ? 1ul : static_cast<unsigned long>(n);
}

// iterations(base) for a loop counted in int. A scale that takes the count
// past int's range is refused (the program aborts) rather than wrapped.
inline int int_iterations(int base) {
  const unsigned long n = iterations(static_cast<unsigned long>(base));
  if (n > static_cast<unsigned long>(std::numeric_limits<int>::max())) std::abort();
  return static_cast<int>(n);
}

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_BUDGET_HPP
