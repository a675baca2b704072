// [thread.lock]: lock_guard, scoped_lock, unique_lock and shared_lock —
// member types, noexcept, the state each constructor leaves, the errors
// each misuse raises (and that it changes nothing), state after moves and
// release(), and the generic lock() and try_lock().
#include <chrono>
#include <type_traits>
#include <utility>

#include "conformance.hpp"

namespace {

using conformance::lockable_elsewhere;
using conformance::outcome;
using conformance::run;
using conformance::shareable_elsewhere;
using conformance::trait_row;

// Checks the four lock wrappers and the generic lock() and try_lock() through the ns alias, for
// nivor or std alike. A wrapper's own view, owns_lock() and mutex(), is set against the real state
// of the mutex, which lockable_elsewhere() and shareable_elsewhere() probe from a short-lived
// second thread. That thread is needed because trying a non-recursive mutex its caller already
// holds is undefined. Misuses are table rows that run_misuse() prepares and runs, after which the
// test checks both the error and the unchanged lock. Each test must leave its mutexes unlocked
// before they are destroyed.
TEST(LockTypes, TypeProperties) {
  using ul = ns::unique_lock<ns::mutex>;
  using sl = ns::shared_lock<ns::shared_mutex>;
  const trait_row rows[] = {
      {"lock_guard::mutex_type",
       std::is_same<ns::lock_guard<ns::mutex>::mutex_type, ns::mutex>::value},
      {"scoped_lock<M>::mutex_type",
       std::is_same<ns::scoped_lock<ns::mutex>::mutex_type, ns::mutex>::value},
      {"unique_lock::mutex_type", std::is_same<ul::mutex_type, ns::mutex>::value},
      {"shared_lock::mutex_type", std::is_same<sl::mutex_type, ns::shared_mutex>::value},
      {"lock_guard is not copyable",
       !std::is_copy_constructible<ns::lock_guard<ns::mutex>>::value &&
           !std::is_copy_assignable<ns::lock_guard<ns::mutex>>::value},
      {"scoped_lock is not copyable",
       !std::is_copy_constructible<ns::scoped_lock<ns::mutex, ns::mutex>>::value},
      {"scoped_lock<> exists", std::is_destructible<ns::scoped_lock<>>::value},
      {"unique_lock is not copyable",
       !std::is_copy_constructible<ul>::value && !std::is_copy_assignable<ul>::value},
      {"unique_lock() is noexcept", std::is_nothrow_default_constructible<ul>::value},
      {"unique_lock(unique_lock&&) is noexcept", std::is_nothrow_move_constructible<ul>::value},
      {"unique_lock(m, defer_lock) is noexcept",
       std::is_nothrow_constructible<ul, ns::mutex&, ns::defer_lock_t>::value},
      {"unique_lock::swap is noexcept", noexcept(std::declval<ul&>().swap(std::declval<ul&>()))},
      {"unique_lock::release is noexcept", noexcept(std::declval<ul&>().release())},
      {"unique_lock::owns_lock is noexcept", noexcept(std::declval<const ul&>().owns_lock())},
      {"unique_lock::operator bool is noexcept",
       noexcept(static_cast<bool>(std::declval<const ul&>()))},
      {"unique_lock::operator bool is explicit", !std::is_convertible<ul, bool>::value},
      {"unique_lock::mutex is noexcept", noexcept(std::declval<const ul&>().mutex())},
      {"shared_lock() is noexcept", std::is_nothrow_default_constructible<sl>::value},
      {"shared_lock(shared_lock&&) is noexcept", std::is_nothrow_move_constructible<sl>::value},
      {"shared_lock(m, defer_lock) is noexcept",
       std::is_nothrow_constructible<sl, ns::shared_mutex&, ns::defer_lock_t>::value},
      {"shared_lock::owns_lock is noexcept", noexcept(std::declval<const sl&>().owns_lock())},
      {"tag types are default-constructible",
       std::is_default_constructible<ns::defer_lock_t>::value &&
           std::is_default_constructible<ns::try_to_lock_t>::value &&
           std::is_default_constructible<ns::adopt_lock_t>::value},
  };
  // The loop carries on after a failed property, so a single run names each one that does not
  // hold.
  for (const trait_row& r : rows) EXPECT_TRUE(r.holds) << r.what;
}

// What each unique_lock constructor leaves: owns_lock(), mutex(), and
// whether another thread can take the mutex.
TEST(UniqueLock, ConstructorStates) {
  // One mutex serves all the rows, so each row has to leave it free; a row that kept it locked
  // would spoil or block those after it.
  ns::timed_mutex m;
  {
    ns::unique_lock<ns::timed_mutex> lk;
    EXPECT_FALSE(lk.owns_lock());
    EXPECT_EQ(lk.mutex(), nullptr);
  }
  struct row {
    const char* what;
    // Returns a single verdict and destroys its lock on the way out, so the caller can then probe
    // whether the mutex was released.
    bool (*make_and_check)(ns::timed_mutex& m);
  };
  const row rows[] = {
      {"unique_lock(m) owns",
       [](ns::timed_mutex& mx) {
         ns::unique_lock<ns::timed_mutex> lk(mx);
         // The probe comes last in the && chain, so its thread starts only once the wrapper's own
         // answers are right.
         return lk.owns_lock() && static_cast<bool>(lk) && lk.mutex() == &mx &&
                !lockable_elsewhere(mx);
       }},
      {"unique_lock(m, defer_lock) does not own",
       [](ns::timed_mutex& mx) {
         ns::unique_lock<ns::timed_mutex> lk(mx, ns::defer_lock);
         return !lk.owns_lock() && lk.mutex() == &mx && lockable_elsewhere(mx);
       }},
      {"unique_lock(m, try_to_lock) on a free mutex owns",
       [](ns::timed_mutex& mx) {
         ns::unique_lock<ns::timed_mutex> lk(mx, ns::try_to_lock);
         return lk.owns_lock() && !lockable_elsewhere(mx);
       }},
      {"unique_lock(m, adopt_lock) owns",
       [](ns::timed_mutex& mx) {
         // adopt_lock takes no lock itself: the calling thread must already hold the mutex, and
         // the wrapper's destructor then does the unlocking.
         mx.lock();
         ns::unique_lock<ns::timed_mutex> lk(mx, ns::adopt_lock);
         return lk.owns_lock() && lk.mutex() == &mx;
       }},
      {"unique_lock(m, past time_point) on a free mutex owns",
       [](ns::timed_mutex& mx) {
         // A deadline in the past rules out waiting, not trying, so a free mutex is still
         // acquired.
         ns::unique_lock<ns::timed_mutex> lk(mx, conformance::steady_past());
         return lk.owns_lock();
       }},
      {"unique_lock(m, zero duration) on a free mutex owns",
       [](ns::timed_mutex& mx) {
         ns::unique_lock<ns::timed_mutex> lk(mx, std::chrono::seconds(0));
         return lk.owns_lock();
       }},
  };
  for (const row& r : rows) {
    EXPECT_TRUE(r.make_and_check(m)) << r.what;
    // Runs after the row's lock has gone out of scope, so it tests the destructor, and for the
    // defer_lock row that nothing was taken.
    EXPECT_TRUE(lockable_elsewhere(m)) << r.what << ": released at the end of the scope";
  }
}

TEST(UniqueLock, TriesOnAMutexHeldElsewhere) {
  ns::timed_mutex m;
  // These start as true, the failing answer, so the expectations can pass only if the thread
  // really stored false in each.
  bool try_to_lock = true, past = true, zero = true, member_try = true;
  m.lock();
  // The attempts need a thread of their own, because this one already holds m.
  ns::thread t([&] {
    // The lock is a temporary that is destroyed at the end of the statement, so even an unexpected
    // success would not keep m from the attempts that follow.
    try_to_lock = ns::unique_lock<ns::timed_mutex>(m, ns::try_to_lock).owns_lock();
    past = ns::unique_lock<ns::timed_mutex>(
               m, std::chrono::system_clock::now() - std::chrono::hours(1))
               .owns_lock();
    zero = ns::unique_lock<ns::timed_mutex>(m, std::chrono::seconds(0)).owns_lock();
    ns::unique_lock<ns::timed_mutex> lk(m, ns::defer_lock);
    member_try = lk.try_lock();
  });
  // Joining first keeps m held through all four attempts and makes the thread's writes to the
  // flags visible here.
  t.join();
  m.unlock();
  EXPECT_FALSE(try_to_lock);
  EXPECT_FALSE(past);
  EXPECT_FALSE(zero);
  EXPECT_FALSE(member_try);
}

// [thread.lock.unique.locking]: the errors, and that a refused call
// changes neither owns_lock() nor mutex().
// The same rows serve shared_lock.
template <class Lock>
struct misuse_row {
  const char* what;
  // False leaves the lock default-constructed, with no mutex attached; owning is then false as
  // well.
  bool with_mutex;
  // Serves twice: it chooses how the lock is set up and is also the owns_lock() expected after the
  // refused call.
  bool owning;
  void (*act)(Lock& lk);
  // A portable condition, compared with the error code thrown, so the code's category need not be
  // the generic one.
  std::errc expected;
};

// Gives `lk` the mutex `m` (deferred or owning) if the row has one, then
// runs the row's call on it.
template <class Lock, class Mutex>
outcome run_misuse(const misuse_row<Lock>& r, Mutex& m, Lock& lk) {
  // The setup stays outside run(), so an exception from taking the mutex is not mistaken for the
  // row's result. The temporary is moved into the caller's lk, which therefore survives the call
  // and can be inspected afterwards.
  if (r.with_mutex) lk = r.owning ? Lock(m) : Lock(m, ns::defer_lock);
  return run([&] { r.act(lk); });
}

TEST(UniqueLock, MisuseErrors) {
  using lock_t = ns::unique_lock<ns::timed_mutex>;
  // The two flags are with_mutex and owning. For example, "unlock() when not owning" is true,
  // false: lk gets m with defer_lock, unlock() must throw operation_not_permitted, and lk must
  // still point to m without owning it.
  const misuse_row<lock_t> rows[] = {
      {"lock() without a mutex", false, false, [](lock_t& lk) { lk.lock(); },
       std::errc::operation_not_permitted},
      {"lock() when owning", true, true, [](lock_t& lk) { lk.lock(); },
       std::errc::resource_deadlock_would_occur},
      {"try_lock() without a mutex", false, false, [](lock_t& lk) { (void)lk.try_lock(); },
       std::errc::operation_not_permitted},
      {"try_lock() when owning", true, true, [](lock_t& lk) { (void)lk.try_lock(); },
       std::errc::resource_deadlock_would_occur},
      {"try_lock_for() without a mutex", false, false,
       [](lock_t& lk) { (void)lk.try_lock_for(std::chrono::seconds(0)); },
       std::errc::operation_not_permitted},
      {"try_lock_until() when owning", true, true,
       [](lock_t& lk) { (void)lk.try_lock_until(std::chrono::steady_clock::now()); },
       std::errc::resource_deadlock_would_occur},
      {"unlock() without a mutex", false, false, [](lock_t& lk) { lk.unlock(); },
       std::errc::operation_not_permitted},
      {"unlock() when not owning", true, false, [](lock_t& lk) { lk.unlock(); },
       std::errc::operation_not_permitted},
  };
  for (const misuse_row<lock_t>& r : rows) {
    SCOPED_TRACE(r.what);
    // Declared before lk so that it is destroyed after it: in the owning rows, lk's destructor
    // still has to unlock m.
    ns::timed_mutex m;
    lock_t lk;
    const outcome o = run_misuse(r, m, lk);
    // Without a system_error the code would be an empty default, so the test stops here and skips
    // the comparisons below.
    ASSERT_TRUE(o.system_error);
    EXPECT_TRUE(o.code == r.expected) << o.code.message();
    // nivor: a lock_error, a nivor::system::system_error: catchable as
    // std::runtime_error, not as std::system_error.
    EXPECT_TRUE(o.runtime_error);
    // Shows that the refused call changed nothing: the owning rows still own, and the others have
    // not gained ownership.
    EXPECT_EQ(lk.owns_lock(), r.owning);
    EXPECT_EQ(lk.mutex(), r.with_mutex ? &m : nullptr);
  }
}

TEST(SharedLock, MisuseErrors) {
  using lock_t = ns::shared_lock<ns::shared_mutex>;
  // There are no timed rows here because shared_mutex has no timed operations.
  const misuse_row<lock_t> rows[] = {
      {"lock() without a mutex", false, false, [](lock_t& lk) { lk.lock(); },
       std::errc::operation_not_permitted},
      {"lock() when owning", true, true, [](lock_t& lk) { lk.lock(); },
       std::errc::resource_deadlock_would_occur},
      {"try_lock() without a mutex", false, false, [](lock_t& lk) { (void)lk.try_lock(); },
       std::errc::operation_not_permitted},
      {"unlock() when not owning", true, false, [](lock_t& lk) { lk.unlock(); },
       std::errc::operation_not_permitted},
  };
  for (const misuse_row<lock_t>& r : rows) {
    SCOPED_TRACE(r.what);
    ns::shared_mutex m;
    lock_t lk;
    const outcome o = run_misuse(r, m, lk);
    ASSERT_TRUE(o.system_error);
#ifdef NIVOR_CONFORMANCE_STD
    // libstdc++ (12) reports resource_deadlock_would_occur for unlock()
    // when not owning, where the standard names operation_not_permitted.
    if (r.expected == std::errc::operation_not_permitted && r.with_mutex) {
      // Only the "unlock() when not owning" row gets here, as the other operation_not_permitted
      // rows have no mutex. Either code is accepted, and the continue below skips the strict
      // comparison.
      EXPECT_TRUE(o.code == r.expected || o.code == std::errc::resource_deadlock_would_occur)
          << o.code.message();
      EXPECT_EQ(lk.owns_lock(), r.owning);
      continue;
    }
#endif
    EXPECT_TRUE(o.code == r.expected) << o.code.message();
    EXPECT_EQ(lk.owns_lock(), r.owning);
  }
}

TEST(SharedLock, HoldsSharedOwnership) {
  ns::shared_mutex m;
  ns::shared_lock<ns::shared_mutex> lk(m);
  EXPECT_TRUE(lk.owns_lock());
  // Shared ownership lets in further shared owners but no exclusive one, so the two probes must
  // disagree while lk holds m. After unlock() the exclusive probe succeeds too.
  EXPECT_TRUE(shareable_elsewhere(m));
  EXPECT_FALSE(lockable_elsewhere(m));
  lk.unlock();
  EXPECT_TRUE(lockable_elsewhere(m));
}

TEST(UniqueLock, MovesSwapAndRelease) {
  ns::mutex a, b;
  {
    ns::unique_lock<ns::mutex> x(a);
    ns::unique_lock<ns::mutex> y(std::move(x));
    EXPECT_FALSE(x.owns_lock());
    EXPECT_EQ(x.mutex(), nullptr);
    EXPECT_TRUE(y.owns_lock());
    EXPECT_EQ(y.mutex(), &a);
    // Move-assigning over an owning lock releases its mutex first.
    ns::unique_lock<ns::mutex> z(b);
    // Before this line z owns b and y owns a. Afterwards z owns a, b has been unlocked, and y is
    // left empty.
    z = std::move(y);
    EXPECT_TRUE(lockable_elsewhere(b));
    EXPECT_EQ(z.mutex(), &a);
    EXPECT_FALSE(y.owns_lock());
    EXPECT_EQ(y.mutex(), nullptr);
    ns::unique_lock<ns::mutex> w(b, ns::defer_lock);
    // Swaps the mutex pointer together with the ownership flag: z goes from owning a to referring
    // to b unowned, and w the other way round. No mutex is locked or unlocked.
    z.swap(w);
    EXPECT_EQ(z.mutex(), &b);
    EXPECT_FALSE(z.owns_lock());
    EXPECT_EQ(w.mutex(), &a);
    EXPECT_TRUE(w.owns_lock());
    using std::swap;
    // The unqualified call lets the library's own swap overload be found by argument lookup, with
    // std::swap as the fallback. It puts a back in z.
    swap(z, w);
    EXPECT_EQ(z.mutex(), &a);
  }
  EXPECT_TRUE(lockable_elsewhere(a));
  {
    ns::unique_lock<ns::mutex> x(a);
    // From here x no longer unlocks a, so the duty passes to whoever holds p. Without the unlock()
    // below, a would be destroyed while still locked.
    ns::mutex* const p = x.release();
    EXPECT_EQ(p, &a);
    EXPECT_FALSE(x.owns_lock());
    EXPECT_EQ(x.mutex(), nullptr);
    EXPECT_FALSE(lockable_elsewhere(a)) << "release() leaves the mutex locked";
    p->unlock();
  }
}

// [thread.lock.algorithm] and scoped_lock.
TEST(LockAlgorithms, LockAndTryLock) {
  ns::mutex a, b, c;
  ns::lock(a, b, c);
  EXPECT_FALSE(lockable_elsewhere(a));
  EXPECT_FALSE(lockable_elsewhere(b));
  EXPECT_FALSE(lockable_elsewhere(c));
  a.unlock();
  b.unlock();
  c.unlock();

  // The mutexes were unlocked just above because this thread must not try one it already holds. A
  // result of -1 means success, so all three have to be unlocked again.
  EXPECT_EQ(ns::try_lock(a, b, c), -1) << "all locked";
  a.unlock();
  b.unlock();
  c.unlock();

  // Held elsewhere: the 0-based index of the first that failed, and
  // nothing held afterwards.
  for (int held = 0; held < 3; ++held) {
    ns::mutex* const ms[] = {&a, &b, &c};
    ms[held]->lock();
    // Neither -1 nor an index from 0 to 2, so a result that was never written cannot pass for a
    // real one.
    int result = -2;
    ns::thread t([&] { result = ns::try_lock(a, b, c); });
    t.join();
    // With held at 1, the thread locks a, fails on b, gives a back and returns 1.
    EXPECT_EQ(result, held);
    ms[held]->unlock();
    // This thread has released its own mutex by now, so a probe that fails would mean try_lock()
    // had kept one it took before the failure.
    EXPECT_TRUE(lockable_elsewhere(a) && lockable_elsewhere(b) && lockable_elsewhere(c));
  }

  // Lock objects as arguments.
  ns::unique_lock<ns::mutex> la(a, ns::defer_lock), lb(b, ns::defer_lock);
  // Locks through the wrappers rather than the raw mutexes, so each records its ownership and
  // unlocks in its destructor. They have to be deferred, since locking a wrapper that already owns
  // is an error.
  ns::lock(la, lb);
  EXPECT_TRUE(la.owns_lock() && lb.owns_lock());
}

TEST(LockAlgorithms, ScopedLockAndLockGuard) {
  ns::mutex a, b;
  {
    ns::scoped_lock<ns::mutex, ns::mutex> both(a, b);
    EXPECT_FALSE(lockable_elsewhere(a));
    EXPECT_FALSE(lockable_elsewhere(b));
  }
  EXPECT_TRUE(lockable_elsewhere(a) && lockable_elsewhere(b));
  // Both mutexes must be held by this thread before the adopting scoped_lock is built. It locks
  // nothing itself, so the probe after its scope shows that its destructor released the two.
  a.lock();
  b.lock();
  { ns::scoped_lock<ns::mutex, ns::mutex> adopted(ns::adopt_lock, a, b); }
  EXPECT_TRUE(lockable_elsewhere(a) && lockable_elsewhere(b));
  {
    ns::lock_guard<ns::mutex> g(a);
    EXPECT_FALSE(lockable_elsewhere(a));
  }
  // The same contract for lock_guard: the lock is taken by hand, adopted, and given back by the
  // guard's destructor.
  a.lock();
  { ns::lock_guard<ns::mutex> g(a, ns::adopt_lock); }
  EXPECT_TRUE(lockable_elsewhere(a));
}

}  // namespace
