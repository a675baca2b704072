// Code written for std:: threads and locks, moved to nivor:: by a namespace
// change, must compile and behave the same. Two things std:: gets right and
// a template library easily gets wrong:
//  - a lockable may overload (or delete) unary operator&, so every lock
//    object, lock algorithm and condition wait must take its address with
//    std::addressof;
//  - argument-dependent lookup on a user's argument type may instantiate
//    the user's templates, so no template may make an unqualified call on a
//    value of a user's type (the classic case is a pointer to a class
//    template specialised on an incomplete type).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "nivor/thread/future.hpp"
#include "nivor/thread/lock_algorithms.hpp"
#include "nivor/thread/shared_mutex.hpp"

namespace {

// ------------------------------------------------------------ operator&
//
// A lockable whose operator& hands out the address of a decoy: a lock
// object that uses &m locks the decoy and leaves the real object alone.
class decoy_lockable {
 public:
  explicit decoy_lockable(decoy_lockable* decoy = nullptr) : decoy_(decoy) {}
  decoy_lockable(const decoy_lockable&) = delete;
  decoy_lockable& operator=(const decoy_lockable&) = delete;

  decoy_lockable* operator&() noexcept { return decoy_; }
  const decoy_lockable* operator&() const noexcept { return decoy_; }

  void lock() { ++locks; }
  bool try_lock() {
    ++locks;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>&) {
    return try_lock();
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>&) {
    return try_lock();
  }
  void unlock() { ++unlocks; }
  void lock_shared() { ++locks; }
  bool try_lock_shared() {
    ++locks;
    return true;
  }
  void unlock_shared() { ++unlocks; }

  int locks = 0;
  int unlocks = 0;

 private:
  decoy_lockable* decoy_;
};

// A lockable whose operator& is deleted: the lock objects must still
// compile over it.
class addressless_lockable {
 public:
  void operator&() const = delete;
  void lock() {}
  bool try_lock() { return true; }
  void unlock() {}
  void lock_shared() {}
  bool try_lock_shared() { return true; }
  void unlock_shared() {}
};

struct decoy_pair {
  decoy_lockable decoy;
  decoy_lockable real{std::addressof(decoy)};
};

// Each row takes, uses and drops the real lockable through one lock
// object or algorithm; afterwards the real object must have seen one lock
// and one unlock, and the decoy nothing.
struct address_case {
  const char* what;
  void (*use)(decoy_lockable& m);
};

const address_case address_cases[] = {
    {"unique_lock(m)", [](decoy_lockable& m) { nivor::unique_lock<decoy_lockable> lk(m); }},
    {"unique_lock(m, defer_lock) then lock()",
     [](decoy_lockable& m) {
       nivor::unique_lock<decoy_lockable> lk(m, nivor::defer_lock);
       EXPECT_EQ(lk.mutex(), std::addressof(m));
       lk.lock();
     }},
    {"unique_lock(m, try_to_lock)",
     [](decoy_lockable& m) { nivor::unique_lock<decoy_lockable> lk(m, nivor::try_to_lock); }},
    {"unique_lock(m, adopt_lock)",
     [](decoy_lockable& m) {
       m.lock();
       nivor::unique_lock<decoy_lockable> lk(m, nivor::adopt_lock);
     }},
    {"unique_lock(m, duration)",
     [](decoy_lockable& m) { nivor::unique_lock<decoy_lockable> lk(m, std::chrono::hours(1)); }},
    {"unique_lock(m, time_point)",
     [](decoy_lockable& m) {
       nivor::unique_lock<decoy_lockable> lk(
           m, std::chrono::steady_clock::now() + std::chrono::hours(1));
     }},
    {"unique_lock::release()",
     [](decoy_lockable& m) {
       nivor::unique_lock<decoy_lockable> lk(m);
       decoy_lockable* p = lk.release();
       ASSERT_EQ(p, std::addressof(m));
       p->unlock();
     }},
    {"lock_guard(m)", [](decoy_lockable& m) { nivor::lock_guard<decoy_lockable> g(m); }},
    {"scoped_lock(m)", [](decoy_lockable& m) { nivor::scoped_lock<decoy_lockable> g(m); }},
    {"shared_lock(m)", [](decoy_lockable& m) { nivor::shared_lock<decoy_lockable> lk(m); }},
    {"shared_lock(m, defer_lock) then lock()",
     [](decoy_lockable& m) {
       nivor::shared_lock<decoy_lockable> lk(m, nivor::defer_lock);
       EXPECT_EQ(lk.mutex(), std::addressof(m));
       lk.lock();
     }},
    {"condition_variable_any::wait_until(m, past)",
     [](decoy_lockable& m) {
       nivor::condition_variable_any cv;
       m.lock();
       // Already past: the wait unlocks m, times out and locks it again.
       (void)cv.wait_until(m, std::chrono::steady_clock::now() - std::chrono::hours(1));
       m.unlock();
       m.locks -= 1;  // the wait's own relock
       m.unlocks -= 1;
     }},
};

TEST(StdCompatAddressOf, LockObjectsUseTheRealObject) {
  for (const address_case& c : address_cases) {
    SCOPED_TRACE(c.what);
    decoy_pair p;
    c.use(p.real);
    EXPECT_EQ(p.real.locks, 1);
    EXPECT_EQ(p.real.unlocks, 1);
    EXPECT_EQ(p.decoy.locks, 0);
    EXPECT_EQ(p.decoy.unlocks, 0);
  }
}

TEST(StdCompatAddressOf, LockAlgorithmsUseTheRealObjects) {
  decoy_pair a, b;
  nivor::lock(a.real, b.real);
  a.real.unlock();
  b.real.unlock();
  EXPECT_EQ(nivor::try_lock(a.real, b.real), -1);
  a.real.unlock();
  b.real.unlock();
  { nivor::scoped_lock<decoy_lockable, decoy_lockable> g(a.real, b.real); }
  for (const decoy_pair* p : {&a, &b}) {
    EXPECT_EQ(p->real.locks, 3);
    EXPECT_EQ(p->real.unlocks, 3);
    EXPECT_EQ(p->decoy.locks + p->decoy.unlocks, 0);
  }
}

// Compiles, that is the test.
TEST(StdCompatAddressOf, DeletedOperatorAddressCompiles) {
  addressless_lockable m, n;
  {
    nivor::unique_lock<addressless_lockable> lk(m, nivor::defer_lock);
    lk.lock();
    nivor::unique_lock<addressless_lockable> moved(std::move(lk));
    EXPECT_TRUE(moved.owns_lock());
  }
  { nivor::lock_guard<addressless_lockable> g(m); }
  { nivor::shared_lock<addressless_lockable> s(m); }
  { nivor::scoped_lock<addressless_lockable, addressless_lockable> g(m, n); }
  nivor::lock(m, n);
  m.unlock();
  n.unlock();
  nivor::condition_variable_any cv;
  nivor::unique_lock<addressless_lockable> lk(m);
  EXPECT_EQ(cv.wait_until(lk, std::chrono::system_clock::now() - std::chrono::hours(1)),
            nivor::cv_status::timeout);
}

// ------------------------------------------------- argument-dependent lookup
//
// Holder<incomplete> cannot be instantiated; any unqualified call with a
// Holder<incomplete>* argument makes the compiler try (to find the
// associated friends) and fails to compile.
template <class T>
struct holder {
  T t;
};
struct incomplete;
using poisoned = holder<incomplete>*;

std::atomic<int> adl_calls{0};
void take_poisoned(poisoned p) {
  if (p == nullptr) adl_calls.fetch_add(1);
}
poisoned make_poisoned() {
  adl_calls.fetch_add(1);
  return nullptr;
}

TEST(StdCompatAdl, ThreadArgumentsOfPoisonedTypes) {
  adl_calls = 0;
  nivor::thread t(take_poisoned, poisoned(nullptr));
  t.join();
  nivor::thread_attributes attrs;
  nivor::thread u(attrs, take_poisoned, poisoned(nullptr));
  u.join();
  nivor::thread v(take_poisoned, nullptr);
  nivor::thread w(std::move(v));
  w.join();
  EXPECT_EQ(adl_calls.load(), 3);
}

TEST(StdCompatAdl, FuturesOfPoisonedTypes) {
  adl_calls = 0;
  nivor::future<poisoned> a = nivor::async(nivor::launch::async, make_poisoned);
  EXPECT_TRUE(a.get() == nullptr);
  nivor::future<void> b = nivor::async(nivor::launch::deferred, take_poisoned, poisoned(nullptr));
  b.get();

  nivor::promise<poisoned> p;
  nivor::future<poisoned> f = p.get_future();
  p.set_value(nullptr);
  nivor::shared_future<poisoned> sf = f.share();
  EXPECT_TRUE(sf.get() == nullptr);

  nivor::packaged_task<void(poisoned)> task(take_poisoned);
  nivor::future<void> tf = task.get_future();
  task(nullptr);
  tf.get();
  EXPECT_EQ(adl_calls.load(), 3);
}

TEST(StdCompatAdl, CallOnceWithPoisonedArguments) {
  adl_calls = 0;
  nivor::once_flag flag;
  nivor::call_once(flag, take_poisoned, poisoned(nullptr));
  nivor::call_once(flag, take_poisoned, poisoned(nullptr));
  EXPECT_EQ(adl_calls.load(), 1);
}

}  // namespace
