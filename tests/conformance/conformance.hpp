// The conformance suite: tables of cases written from the C++ standard's
// wording for threads, mutexes, locks, condition variables, call_once and
// futures. The same sources build twice: against nivor (the default) and,
// with -DNIVOR_CONFORMANCE_STD, against the standard library, so every row
// is shown to hold for std:: as well.
//
// Where nivor deliberately differs, the row says so in its text and the
// nivor build checks nivor's documented behaviour (NIVOR_ONLY / STD_ONLY).
#ifndef NIVOR_TESTS_CONFORMANCE_HPP
#define NIVOR_TESTS_CONFORMANCE_HPP

#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#ifdef NIVOR_CONFORMANCE_STD
#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
namespace ns = std;
#define CONFORMANCE_LIBRARY "std"
#else
#include "nivor/thread.hpp"
namespace ns = nivor;
#define CONFORMANCE_LIBRARY "nivor"
#endif

#ifdef NIVOR_CONFORMANCE_STD
#define NIVOR_ONLY(...)
#define STD_ONLY(...) __VA_ARGS__
#else
#define NIVOR_ONLY(...) __VA_ARGS__
#define STD_ONLY(...)
#endif

namespace conformance {

// The library's error type for a misuse of a thread or a lock:
// std::system_error for std; nivor::system::system_error for nivor (a
// std::runtime_error too, but not a std::system_error).
#ifdef NIVOR_CONFORMANCE_STD
using system_error = std::system_error;
#else
using system_error = nivor::system::system_error;
#endif

// What one call threw.
struct outcome {
  bool threw = false;
  bool system_error = false;      // the library's system_error (above)
  bool runtime_error = false;     // reachable as std::runtime_error
  bool future_error = false;      // ns::future_error
  bool logic_error = false;       // reachable as std::logic_error
  std::error_code code;           // of a system_error, as std::error_code
  ns::future_errc future_code{};  // of a future_error
};

// The standard's error-code-enum trait, or nivor's.
#ifdef NIVOR_CONFORMANCE_STD
template <class E>
using is_error_code_enum = std::is_error_code_enum<E>;
#else
template <class E>
using is_error_code_enum = nivor::system::is_error_code_enum<E>;
#endif

template <class F>
outcome run(F&& f) {
  outcome o;
  try {
    std::forward<F>(f)();
  } catch (const system_error& e) {
    o.threw = true;
    o.system_error = true;
    o.code = e.code();  // nivor: through the std::error_code conversion
    try {
      throw;
    } catch (const std::runtime_error&) {
      o.runtime_error = true;
    } catch (...) {
    }
  } catch (const ns::future_error& e) {
    o.threw = true;
    o.future_error = true;
    o.future_code = static_cast<ns::future_errc>(e.code().value());
    // The code compares with the enumeration itself, as the standard's.
    EXPECT_TRUE(e.code() == o.future_code);
    o.logic_error = std::is_base_of<std::logic_error, ns::future_error>::value;
  } catch (...) {
    o.threw = true;
  }
  return o;
}

// A one-shot latch on the library's own mutex and condition variable.
class gate {
 public:
  void open() {
    ns::lock_guard<ns::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    ns::unique_lock<ns::mutex> lk(m_);
    cv_.wait(lk, [this] { return open_; });
  }

 private:
  ns::mutex m_;
  ns::condition_variable cv_;
  bool open_ = false;
};

// Whether another thread could take `m` now (it gives it back at once).
template <class Mutex>
bool lockable_elsewhere(Mutex& m) {
  bool got = false;
  ns::thread t([&] {
    got = m.try_lock();
    if (got) m.unlock();
  });
  t.join();
  return got;
}

// The same for shared ownership.
template <class Mutex>
bool shareable_elsewhere(Mutex& m) {
  bool got = false;
  ns::thread t([&] {
    got = m.try_lock_shared();
    if (got) m.unlock_shared();
  });
  t.join();
  return got;
}

// A steady_clock instant already past: the clock's epoch. (now() - 1h is
// negative on a machine up for less than an hour, which some
// implementations refuse as an invalid time rather than treat as past.)
inline std::chrono::steady_clock::time_point steady_past() {
  return std::chrono::steady_clock::time_point();
}

struct trait_row {
  const char* what;
  bool holds;
};

}  // namespace conformance

#endif  // NIVOR_TESTS_CONFORMANCE_HPP
