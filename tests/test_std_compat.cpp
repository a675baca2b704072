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
#include <errno.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "nivor/system/error_code.hpp"
#include "nivor/system/system_error.hpp"
#include "nivor/thread.hpp"
#include "nivor/thread/future.hpp"
#include "nivor/thread/lock_algorithms.hpp"
#include "nivor/thread/shared_mutex.hpp"
#include "support/fault_injection.hpp"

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

// nivor's own additions to futures keep the same rule.
TEST(StdCompatAdl, ContinuationsAndExitTimeResultsOfPoisonedTypes) {
  nivor::promise<poisoned> p;
  nivor::future<poisoned> f = p.get_future();
  nivor::future<poisoned> then = f.then([](nivor::future<poisoned> x) { return x.get(); });
  p.set_value(nullptr);
  EXPECT_TRUE(then.get() == nullptr);

  nivor::future<poisoned> deferred = nivor::async(nivor::launch::deferred, make_poisoned);
  nivor::future<poisoned> deferred_then =
      deferred.then([](nivor::future<poisoned> x) { return x.get(); });
  EXPECT_TRUE(deferred_then.get() == nullptr);

  nivor::future<poisoned> a = nivor::make_ready_future(poisoned(nullptr));
  nivor::shared_future<poisoned> b = nivor::make_ready_future(poisoned(nullptr)).share();
  nivor::wait_for_all(b);
  auto all = nivor::when_all(std::move(a), b);
  (void)all.get();

  nivor::promise<poisoned> at_exit;
  nivor::future<poisoned> at_exit_result = at_exit.get_future();
  nivor::packaged_task<poisoned(poisoned)> task([](poisoned x) { return x; });
  nivor::future<poisoned> task_result = task.get_future();
  nivor::thread t([&] {
    at_exit.set_value_at_thread_exit(nullptr);
    task.make_ready_at_thread_exit(nullptr);
  });
  EXPECT_TRUE(at_exit_result.get() == nullptr);
  EXPECT_TRUE(task_result.get() == nullptr);
  t.join();
}

TEST(StdCompatAdl, CallOnceWithPoisonedArguments) {
  adl_calls = 0;
  nivor::once_flag flag;
  nivor::call_once(flag, take_poisoned, poisoned(nullptr));
  nivor::call_once(flag, take_poisoned, poisoned(nullptr));
  EXPECT_EQ(adl_calls.load(), 1);
}

}  // namespace

// A function only argument-dependent lookup can find, and only for a type
// that has nivor::detail among its associated namespaces.
namespace nivor {
namespace detail {
template <class T>
std::true_type adl_probe(const T&);
}  // namespace detail
}  // namespace nivor

namespace {

struct trait_row_adl {
  const char* what;
  bool searched;
};

template <class T, class = void>
struct searches_nivor_detail : std::false_type {};
template <class T>
struct searches_nivor_detail<T, std::void_t<decltype(adl_probe(std::declval<const T&>()))>>
    : std::true_type {};

// An unqualified call on a user's future searches the user's namespaces and
// nivor's, never the library's internals, whatever the futures are built
// from (their bases' namespaces are searched too).
TEST(StdCompatAdl, FuturesKeepTheInternalsOutOfLookup) {
  static_assert(searches_nivor_detail<nivor::detail::shared_state_base>::value,
                "the probe finds a type of nivor::detail");
  const trait_row_adl rows[] = {
      {"future<int>", searches_nivor_detail<nivor::future<int>>::value},
      {"future<void>", searches_nivor_detail<nivor::future<void>>::value},
      {"future<int&>", searches_nivor_detail<nivor::future<int&>>::value},
      {"shared_future<int>", searches_nivor_detail<nivor::shared_future<int>>::value},
      {"shared_future<void>", searches_nivor_detail<nivor::shared_future<void>>::value},
  };
  for (const trait_row_adl& r : rows) EXPECT_FALSE(r.searched) << r.what;
}

// ------------------------------------------------------- std::error_code
//
// Code that catches nivor's errors hands their codes on to code that
// speaks std::error_code: the conversion keeps the value, the category's
// name and messages, and equality; generic codes compare with std::errc.

namespace sys = nivor::system;

// A category of a user's own, with identity 0: equal only to itself.
class user_category final : public sys::error_category {
 public:
  const char* name() const noexcept override { return "user"; }
  std::string message(int ev) const override { return "user error " + std::to_string(ev); }
};
const user_category user_a;
const user_category user_b;
// A second instance of the generic category, as another module carries.
const sys::detail::generic_error_category other_generic;

struct std_code_case {
  const char* what;
  sys::error_code code;
};

TEST(StdCompatErrorCode, ConversionKeepsValueNameAndMessage) {
  const std_code_case cases[] = {
      {"generic EINVAL", {EINVAL, sys::generic_category()}},
      {"generic, a value no POSIX name has", {1000, sys::generic_category()}},
      {"system EPERM", {EPERM, sys::system_category()}},
      {"system -1", {-1, sys::system_category()}},
      {"future promise_already_satisfied", {3, nivor::future_category()}},
      {"future, outside the enumeration", {0, nivor::future_category()}},
      {"a user category", {7, user_a}},
      {"a second generic instance", {EAGAIN, other_generic}},
      {"default-constructed", sys::error_code()},
  };
  for (const std_code_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::error_code s = c.code;
    EXPECT_EQ(s.value(), c.code.value());
    EXPECT_STREQ(s.category().name(), c.code.category().name());
    EXPECT_EQ(s.message(), c.code.message());
    EXPECT_EQ(static_cast<bool>(s), static_cast<bool>(c.code));
    // One std category per nivor category: a second conversion lands on
    // the same object.
    const std::error_code again = c.code;
    EXPECT_EQ(&again.category(), &s.category());
  }
  // The built-in categories are the standard's own.
  EXPECT_EQ(&std::error_code(sys::error_code(EINVAL, sys::generic_category())).category(),
            &std::generic_category());
  EXPECT_EQ(&std::error_code(sys::error_code(EINVAL, sys::system_category())).category(),
            &std::system_category());
}

TEST(StdCompatErrorCode, ConversionPreservesEquality) {
  const sys::error_code codes[] = {
      {EINVAL, sys::generic_category()},
      {EINVAL, other_generic},
      {EINVAL, sys::system_category()},
      {EPERM, sys::generic_category()},
      {EINVAL, user_a},
      {EINVAL, user_b},
      {1, nivor::future_category()},
      {EINVAL, nivor::future_category()},
  };
  for (const sys::error_code& a : codes) {
    for (const sys::error_code& b : codes) {
      SCOPED_TRACE(std::string(a.category().name()) + ":" + std::to_string(a.value()) + " vs " +
                   b.category().name() + ":" + std::to_string(b.value()));
      EXPECT_EQ(std::error_code(a) == std::error_code(b), a == b);
    }
  }
}

TEST(StdCompatErrorCode, ConditionsConvertAndMapAsTheStandardsDo) {
  const std::error_condition c = sys::error_condition(EINVAL, sys::generic_category());
  EXPECT_EQ(&c.category(), &std::generic_category());
  EXPECT_TRUE(c == std::errc::invalid_argument);
  const std::error_condition u = sys::error_condition(7, user_a);
  EXPECT_STREQ(u.category().name(), "user");
  EXPECT_EQ(u.message(), "user error 7");
  // A converted code's default condition is the converted nivor one.
  const std::error_code s = sys::error_code(7, user_a);
  EXPECT_TRUE(s.default_error_condition() == u);
  EXPECT_TRUE(s == u);
}

TEST(StdCompatErrorCode, CodesCompareWithStdErrc) {
  struct row {
    sys::error_code code;
    std::errc e;
    bool equal;
  };
  const row rows[] = {
      {{EINVAL, sys::generic_category()}, std::errc::invalid_argument, true},
      {{EINVAL, sys::generic_category()}, std::errc::operation_not_permitted, false},
      {{EDEADLK, sys::system_category()}, std::errc::resource_deadlock_would_occur, true},
      {{EINVAL, user_a}, std::errc::invalid_argument, false},
      {{EINVAL, nivor::future_category()}, std::errc::invalid_argument, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.code.category().name() + std::string(":") + std::to_string(r.code.value()));
    EXPECT_EQ(r.code == r.e, r.equal);
    EXPECT_EQ(r.e == r.code, r.equal);
    EXPECT_EQ(r.code != r.e, !r.equal);
    EXPECT_EQ(r.e != r.code, !r.equal);
    EXPECT_EQ(std::error_code(r.code) == r.e, r.equal);
    const sys::error_condition cond(r.code.value(), r.code.category());
    EXPECT_EQ(cond == r.e, r.equal && &r.code.category() != &sys::system_category());
  }
}

TEST(StdCompatErrorCode, ACaughtLockErrorSpeaksStd) {
  nivor::unique_lock<nivor::mutex> lk;
  try {
    lk.unlock();
    FAIL() << "unlock of a lock without a mutex did not throw";
  } catch (const sys::system_error& e) {
    const std::error_code s = e.code();
    EXPECT_TRUE(s == std::errc::operation_not_permitted);
    EXPECT_TRUE(e.code() == std::errc::operation_not_permitted);
  }
}

TEST(StdCompatErrorCode, FutureErrcIsAnErrorCodeEnum) {
  static_assert(sys::is_error_code_enum<nivor::future_errc>::value, "");
  static_assert(!sys::is_error_condition_enum<nivor::future_errc>::value, "");
  static_assert(std::is_convertible<nivor::future_errc, sys::error_code>::value, "");
  const sys::error_code ec = nivor::future_errc::no_state;
  EXPECT_EQ(ec.value(), 4);
  EXPECT_EQ(&ec.category(), &nivor::future_category());
  nivor::promise<int> p;
  p.set_value(1);
  try {
    p.set_value(2);
    FAIL() << "a second set_value did not throw";
  } catch (const nivor::future_error& e) {
    EXPECT_TRUE(e.code() == nivor::future_errc::promise_already_satisfied);
    EXPECT_TRUE(nivor::future_errc::promise_already_satisfied == e.code());
    EXPECT_TRUE(e.code() != nivor::future_errc::no_state);
  }
  sys::error_code assigned;
  assigned = nivor::future_errc::broken_promise;
  EXPECT_EQ(assigned.value(), 1);
}

// The first conversion of a category other than generic and system makes
// its std counterpart; without memory the conversion throws bad_alloc and
// leaves nothing half-registered, so a later conversion makes it afresh.
TEST(StdCompatErrorCode, ConversionOutOfMemory) {
  static const user_category fresh;
  const sys::error_code code(3, fresh);
  {
    nivor_test::fault no_memory(nivor_test::call::operator_new, ENOMEM);
    EXPECT_THROW((void)std::error_code(code), std::bad_alloc);
  }
  const std::error_code first = code;
  const std::error_code second = code;
  EXPECT_EQ(&first.category(), &second.category());
  EXPECT_STREQ(first.category().name(), "user");
  // The built-in categories need no memory.
  nivor_test::fault no_memory(nivor_test::call::operator_new, ENOMEM);
  EXPECT_TRUE(std::error_code(sys::error_code(EINVAL, sys::generic_category())) ==
              std::errc::invalid_argument);
}

}  // namespace
