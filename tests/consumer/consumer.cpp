// A small program of the library's user: starts and joins a thread, waits
// on a condition, catches a library error by its types, and reads the
// future category. Exits 0 when everything behaved.
#include <errno.h>

#include <cstdio>
#include <cstring>

#include "nivor/thread.hpp"
#include "nivor/version.hpp"

namespace {
int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: %s\n", what);
    ++failures;
  }
}
}  // namespace

int main() {
  nivor::mutex m;
  nivor::condition_variable cv;
  bool ready = false;
  int result = 0;
  nivor::thread worker([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    result = 42;
    ready = true;
    cv.notify_all();
  });
  {
    nivor::unique_lock<nivor::mutex> lk(m);
    while (!ready) cv.wait(lk);
  }
  worker.join();
  expect(result == 42, "the thread did not run");
  expect(!worker.joinable(), "joined thread still joinable");

  try {
    nivor::unique_lock<nivor::mutex> lk(m);
    lk.lock();
    expect(false, "locking a unique_lock twice did not throw");
  } catch (const nivor::lock_error& e) {
    const char* const text = "nivor unique_lock owns already the mutex: ";
    expect(e.code().value() == EDEADLK, "lock_error value");
    expect(e.code().category() == nivor::system::generic_category(), "lock_error category");
    expect(std::strncmp(e.what(), text, std::strlen(text)) == 0, "lock_error text");
  }

  expect(std::strcmp(nivor::future_category().name(), "future") == 0, "future category name");
  expect(nivor::thread::hardware_concurrency() >= 1, "hardware_concurrency");
#ifdef NIVOR_EXPECTED_VERSION
  expect(std::strcmp(NIVOR_VERSION_STRING, NIVOR_EXPECTED_VERSION) == 0,
         "nivor/version.hpp is not the package's version");
#endif

  if (failures == 0) std::printf("consumer: ok\n");
  return failures == 0 ? 0 : 1;
}
