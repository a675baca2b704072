// Helpers for the lock, condition-variable-object and once tests: the
// regular expression of an assertion report, a handshake that waits for a
// condition another thread brings about (no sleeping, no deadline), a probe
// of whether a lock is free, and iteration budgets.
#ifndef NIVOR_TESTS_SUPPORT_LOCK_TESTING_HPP
#define NIVOR_TESTS_SUPPORT_LOCK_TESTING_HPP

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#ifndef NIVOR_TEST_SANITIZER
#define NIVOR_TEST_SANITIZER ""
#endif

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

// Waits until `done()` holds, yielding in between. For handshakes with a
// thread that is certain to get there; losing a race only costs a few more
// turns of the loop.
template <class Pred>
inline void spin_until(Pred done) {
  while (!done()) sched_yield();
}

// A one-shot gate: threads wait until it is opened.
class gate {
 public:
  void open() { opened.store(true, std::memory_order_release); }
  bool is_open() const { return opened.load(std::memory_order_acquire); }
  void wait() const {
    spin_until([this] { return is_open(); });
  }

 private:
  std::atomic<bool> opened{false};
};

// Whether a thread other than the caller could take `m` right now: it tries
// and puts it back, leaving the caller's own hold (if any) alone.
template <class Lockable>
inline bool free_for_others(Lockable& m) {
  bool got = false;
  std::thread other([&] {
    if (m.try_lock()) {
      got = true;
      m.unlock();
    }
  });
  other.join();
  return got;
}
inline bool free_for_others(pthread_mutex_t* m) {
  bool got = false;
  std::thread other([&] {
    if (pthread_mutex_trylock(m) == 0) {
      got = true;
      pthread_mutex_unlock(m);
    }
  });
  other.join();
  return got;
}

// A fixed iteration count, smaller where a sanitizer slows every step.
inline int iterations(int base) {
  if (std::strcmp(NIVOR_TEST_SANITIZER, "thread") == 0) return base / 8 > 0 ? base / 8 : 1;
  if (std::strcmp(NIVOR_TEST_SANITIZER, "address") == 0) return base / 2 > 0 ? base / 2 : 1;
  return base;
}

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_LOCK_TESTING_HPP
