// The two kinds of thread the exit services must serve, for tests that run
// one body on each.
#ifndef NIVOR_TESTS_SUPPORT_THREAD_KINDS_HPP
#define NIVOR_TESTS_SUPPORT_THREAD_KINDS_HPP

#include <pthread.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/event_log.hpp"

namespace nivor_test {

// Where a body runs: on a thread the library started, or on a thread made
// with pthread_create, whose record (if any) is made on demand and whose
// exit sequence runs as the key's destructor.
enum class kind { library, raw };

// The name of a case run on kind k (support/case_names.hpp finds it).
inline std::string case_name_of(kind k) {
  return k == kind::library ? "LibraryThread" : "RawThread";
}

inline void* raw_entry(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return nullptr;
}

// Runs body on a new thread of kind k; returns once that thread has ended,
// its exit sequence included.
inline void run_on(kind k, std::function<void()> body) {
  if (k == kind::library) {
    nivor::thread t(body);
    t.join();
    return;
  }
  pthread_t handle;
  ASSERT_EQ(0, pthread_create(&handle, nullptr, &raw_entry, &body));
  ASSERT_EQ(0, pthread_join(handle, nullptr));
}

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_THREAD_KINDS_HPP
