// Consistency checks: a failed check ends the process through the C
// library's assertion report, naming the file (relative to the project
// root), the line, the function and the checked expression as written. The
// checks stay on whatever NDEBUG says; this program is built with it.
#ifndef NDEBUG
#define NDEBUG
#endif

#include <errno.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/config.hpp"
#include "nivor/thread.hpp"
#include "support/fault_injection.hpp"

using nivor_test::call;
using nivor_test::fault;

namespace {

// The report's text as a regular expression: every character literal.
std::string literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// glibc's report: "<program>: <file>:<line>: <function>: Assertion `<text>' failed."
std::string report(const std::string& file, int line, const std::string& function,
                   const std::string& text) {
  return literal(file + ":" + std::to_string(line) + ": " + function + ": Assertion `" + text +
                 "' failed.");
}

// The line of the check `text` in the first function of `file` (relative to
// the project root) whose definition starts with `function_start`.
int line_of_check(const std::string& file, const std::string& function_start,
                  const std::string& text) {
  std::ifstream in(std::string(NIVOR_SOURCE_DIR) + "/" + file);
  std::string s;
  bool in_function = false;
  for (int n = 1; std::getline(in, s); ++n) {
    if (!in_function && s.find(function_start) != std::string::npos) in_function = true;
    if (!in_function) continue;
    // NIVOR_VERIFY(text); or NIVOR_VERIFY_TEXT(call, "text"); on one line.
    if (s.find("NIVOR_VERIFY(" + text + ");") != std::string::npos) return n;
    if (s.find("NIVOR_VERIFY_TEXT(") != std::string::npos &&
        s.find("\"" + text + "\");") != std::string::npos) {
      return n;
    }
  }
  return -1;
}

class Checks : public ::testing::Test {
 protected:
  // Some statements below start threads in the dying process.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int volatile zero = 0;

TEST_F(Checks, ReportNamesFileLineFunctionAndExpression) {
  const int line = __LINE__ + 1;
  EXPECT_EXIT(NIVOR_VERIFY(zero == 1), ::testing::KilledBySignal(SIGABRT),
              report("tests/test_checks.cpp", line, __PRETTY_FUNCTION__, "zero == 1"));
  NIVOR_VERIFY(zero == 0);  // a check that holds does nothing
}

struct check_case {
  const char* name;
  std::function<void()> statement;
  const char* file;      // relative to the project root
  const char* function;  // as the report spells it
  const char* function_start;
  const char* text;  // byte for byte, spaces (or their absence) included
  bool needs_real_locked_destroy;
};

// Shown as the test's name in ctest's listing.
void PrintTo(const check_case& c, std::ostream* os) {
  *os << c.name;
}

// The reports of the timed joins name their functions as the compiler
// spells them: clang writes parameter types relative to the enclosing
// namespace and puts a space before each `&`.
#if defined(__clang__)
constexpr const char* timed_join_function =
    "bool nivor::thread::do_try_join_until_noexcept(const detail::real_platform_timepoint &, bool "
    "&)";
constexpr const char* monotonic_join_function =
    "bool nivor::thread::do_try_join_until_monotonic_noexcept(const timespec &, bool &)";
#else
constexpr const char* timed_join_function =
    "bool nivor::thread::do_try_join_until_noexcept(const nivor::detail::real_platform_timepoint&, "
    "bool&)";
constexpr const char* monotonic_join_function =
    "bool nivor::thread::do_try_join_until_monotonic_noexcept(const timespec&, bool&)";
#endif

class LibraryChecks : public Checks, public ::testing::WithParamInterface<check_case> {};

TEST_P(LibraryChecks, Report) {
  const check_case& c = GetParam();
  if (c.needs_real_locked_destroy && std::string(NIVOR_TEST_SANITIZER) == "thread") {
    GTEST_SKIP() << "ThreadSanitizer reports the locked destroy itself";
  }
  const int line = line_of_check(c.file, c.function_start, c.text);
  ASSERT_GT(line, 0) << "no check `" << c.text << "` in " << c.file;
  EXPECT_EXIT(c.statement(), ::testing::KilledBySignal(SIGABRT),
              report(c.file, line, c.function, c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LibraryChecks,
    ::testing::ValuesIn(std::vector<check_case>{
        {"DestroyingALockedMutex",
         [] {
           auto* m = new nivor::mutex;
           m->lock();
           delete m;
         },
         "include/nivor/thread/pthread/mutex.hpp", "nivor::mutex::~mutex()", "~mutex()", "!res",
         true},
        {"DestroyFailing",
         [] {
           fault busy(call::pthread_mutex_destroy,
                      EBUSY);  // outlives the mutex
           nivor::mutex m;
         },
         "include/nivor/thread/pthread/mutex.hpp", "nivor::mutex::~mutex()", "~mutex()", "!res",
         false},
        {"UnlockFailing",
         [] {
           nivor::mutex m;
           m.lock();
           fault not_owner(call::pthread_mutex_unlock, EPERM);
           m.unlock();
         },
         "include/nivor/thread/pthread/mutex.hpp", "void nivor::mutex::unlock()", "void unlock()",
         "res == 0", false},
        {"YieldFailingInTheLibrary",
         [] {
           fault no(call::sched_yield, EINVAL);
           nivor::this_thread::yield();
         },
         "src/pthread/thread.cpp", "void nivor::this_thread::yield()", "void yield()",
         "!sched_yield()", false},
        {"JoinFailingInTheLibrary",
         [] {
           nivor::thread joined([] {});
           fault no(call::pthread_join, ESRCH);
           joined.join();
         },
         "src/pthread/thread.cpp", "bool nivor::thread::join_noexcept()",
         "bool thread::join_noexcept()", "!pthread_join(local_thread_info->thread_handle,&result)",
         false},
        // Each timed join makes and checks its own POSIX join.
        {"TimedJoinFailingInTheLibrary",
         [] {
           nivor::thread joined([] {});
           fault no(call::pthread_join, ESRCH);
           joined.try_join_until(std::chrono::system_clock::now() + std::chrono::hours(1));
         },
         "src/pthread/thread.cpp", timed_join_function, "bool thread::do_try_join_until_noexcept(",
         "!pthread_join(local_thread_info->thread_handle,&result)", false},
        {"SteadyTimedJoinFailingInTheLibrary",
         [] {
           nivor::thread joined([] {});
           fault no(call::pthread_join, ESRCH);
           joined.try_join_for(std::chrono::hours(1));
         },
         "src/pthread/thread.cpp", monotonic_join_function,
         "bool thread::do_try_join_until_monotonic_noexcept(",
         "!pthread_join(local_thread_info->thread_handle,&result)", false},
    }));

}  // namespace
