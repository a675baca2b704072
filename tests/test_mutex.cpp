// nivor::mutex, unique_lock<mutex>, lock_guard<mutex> and the scope lock over
// a raw POSIX mutex: layouts, ownership rules, misuse, failures surfaced by
// interposed POSIX calls, and the consistency checks.
#include <errno.h>
#include <pthread.h>

#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/case_names.hpp"
#include "support/check_rows.hpp"
#include "support/fault_injection.hpp"
#include "support/lock_probes.hpp"
#include "support/reports.hpp"
#include "support/sync.hpp"

using nivor_test::call;

namespace {

using lock_type = nivor::unique_lock<nivor::mutex>;

using nivor_test::free_for_others;

using nivor_test::full_text;

// The calls a lock object could make on its mutex.
struct posix_calls {
  // Both counters are read when the object is created, so the deltas cover just the calls made
  // after its declaration. Where a test declares one decides what it measures, and probes such as
  // free_for_others that run in between are counted too.
  unsigned long locks = nivor_test::count(call::pthread_mutex_lock);
  unsigned long unlocks = nivor_test::count(call::pthread_mutex_unlock);
  unsigned long lock_delta() const { return nivor_test::count(call::pthread_mutex_lock) - locks; }
  unsigned long unlock_delta() const {
    return nivor_test::count(call::pthread_mutex_unlock) - unlocks;
  }
};

// ---------------------------------------------------------------- layouts

// What callers' copies of these classes must look like, field by field.
struct unique_lock_image {
  nivor::mutex* mutex_ptr;
  bool owns;
};
// The order matters as much as the size: the pointer comes first and the flag after it, so copied
// bytes land in the matching field.
struct scoped_lock_image {
  pthread_mutex_t* m;
  bool locked;
};

// Reads private fields by copying the object's bytes into a plain struct of the same size. memcpy
// avoids reading one type through a pointer to another. Callers must spell out both template
// arguments, because Image appears only as the return type and can't be deduced. Padding bytes are
// copied as well, so compare the fields and not the whole image.
template <class T, class Image>
Image image_of(const T& object) {
  static_assert(sizeof(T) == sizeof(Image), "field layout differs");
  Image image;
  std::memcpy(static_cast<void*>(&image), static_cast<const void*>(&object), sizeof image);
  return image;
}

TEST(LockLayout, MutexIsOneRawPosixMutex) {
  static_assert(sizeof(nivor::mutex) == sizeof(pthread_mutex_t), "one field");
  static_assert(std::is_standard_layout<nivor::mutex>::value, "no base with fields, no virtuals");
  static_assert(!std::is_polymorphic<nivor::mutex>::value, "no virtual operations");
  static_assert(std::is_same<nivor::mutex::native_handle_type, pthread_mutex_t*>::value, "");
  nivor::mutex m;
  // Equal sizes alone would not show where the field lies. The handle having the object's own
  // address puts the POSIX mutex at offset zero.
  EXPECT_EQ(static_cast<void*>(m.native_handle()), static_cast<void*>(&m));
}

TEST(LockLayout, UniqueLockIsMutexPointerThenOwns) {
  static_assert(std::is_same<lock_type::mutex_type, nivor::mutex>::value, "");
  nivor::mutex m;
  lock_type lk(m);
  unique_lock_image image = image_of<lock_type, unique_lock_image>(lk);
  EXPECT_EQ(image.mutex_ptr, &m);
  EXPECT_TRUE(image.owns);
  // Unlocking clears the flag but keeps the pointer, so the object could lock again; release()
  // then clears the pointer too. Unlocking first also means that release() leaves nobody owing an
  // unlock when m is destroyed.
  lk.unlock();
  image = image_of<lock_type, unique_lock_image>(lk);
  EXPECT_EQ(image.mutex_ptr, &m);
  EXPECT_FALSE(image.owns);
  lk.release();
  image = image_of<lock_type, unique_lock_image>(lk);
  EXPECT_EQ(image.mutex_ptr, nullptr);
  EXPECT_FALSE(image.owns);
}

TEST(LockLayout, LockGuardIsOneReference) {
  // Size is all that is compared here: a guard keeps no ownership flag, so it has room for the
  // mutex reference and nothing else.
  static_assert(sizeof(nivor::lock_guard<nivor::mutex>) == sizeof(nivor::mutex*), "");
  static_assert(std::is_same<nivor::lock_guard<nivor::mutex>::mutex_type, nivor::mutex>::value, "");
}

TEST(LockLayout, ScopedLockIsRawPointerThenLocked) {
  pthread_mutex_t raw = PTHREAD_MUTEX_INITIALIZER;
  {
    // The inner scope ends the lock object before pthread_mutex_destroy runs, since its destructor
    // still looks at its own state and may use the mutex.
    nivor::pthread::pthread_mutex_scoped_lock lk(&raw);
    scoped_lock_image image = image_of<decltype(lk), scoped_lock_image>(lk);
    EXPECT_EQ(image.m, &raw);
    EXPECT_TRUE(image.locked);
    lk.unlock();
    image = image_of<decltype(lk), scoped_lock_image>(lk);
    EXPECT_FALSE(image.locked);
  }
  pthread_mutex_destroy(&raw);
}

// ---------------------------------------------------------------- mutex

TEST(Mutex, LockExcludesOthersUntilUnlock) {
  nivor::mutex m;
  m.lock();
  // The probe asks on behalf of other threads, because the calling thread holds the mutex itself
  // at this point.
  EXPECT_FALSE(free_for_others(m));
  m.unlock();
  EXPECT_TRUE(free_for_others(m));
}

TEST(Mutex, TryLockTakesAFreeMutexAndRefusesAHeldOne) {
  nivor::mutex m;
  ASSERT_TRUE(m.try_lock());
  // Starts as true so that the test fails if the thread doesn't store a refusal. The join orders
  // that write before the read below, so a plain bool is enough.
  bool other_got = true;
  std::thread other([&] { other_got = m.try_lock(); });
  other.join();
  EXPECT_FALSE(other_got);
  // The refused try took nothing, so this one unlock balances the single successful try_lock and
  // leaves the mutex free.
  m.unlock();
  EXPECT_TRUE(free_for_others(m));
}

TEST(Mutex, InitFailureSurfacesAsResourceErrorWithThePosixResult) {
  for (const int error : {EAGAIN, ENOMEM, EPERM}) {
    SCOPED_TRACE(error);
    const posix_calls before;
    // Read before the constructor runs, so that a destroy call made while the failed construction
    // unwinds would show up as a difference.
    const unsigned long destroys = nivor_test::count(call::pthread_mutex_destroy);
    // Declared inside the loop, so each error number gets its own fault, which ends with that
    // iteration.
    nivor_test::fault f(call::pthread_mutex_init, error);
    try {
      nivor::mutex m;
      ADD_FAILURE() << "constructed";
    } catch (const nivor::thread_resource_error& e) {
      EXPECT_EQ(e.code().value(), error);
      EXPECT_EQ(e.code().category(), nivor::system::generic_category());
      EXPECT_EQ(std::string(e.what()),
                full_text("nivor:: mutex constructor failed in pthread_mutex_init", error));
    }
    // One recorded failure shows that the exception came from the injected result and that the
    // constructor did not retry the call.
    EXPECT_EQ(f.failures(), 1u);
    // No object came to be, so nothing was destroyed.
    EXPECT_EQ(nivor_test::count(call::pthread_mutex_destroy), destroys);
  }
}

TEST(Mutex, LockFailureSurfacesAsLockErrorAndLeavesTheMutexFree) {
  nivor::mutex m;
  {
    // The fault's scope closes before the free_for_others check, so the probe works on the real
    // mutex with no failure armed.
    nivor_test::fault f(call::pthread_mutex_lock, EINVAL);
    try {
      m.lock();
      ADD_FAILURE() << "locked";
    } catch (const nivor::lock_error& e) {
      EXPECT_EQ(e.code().value(), EINVAL);
      EXPECT_EQ(e.code().category(), nivor::system::generic_category());
      EXPECT_EQ(std::string(e.what()),
                full_text("nivor: mutex lock failed in pthread_mutex_lock", EINVAL));
    }
  }
  EXPECT_TRUE(free_for_others(m));
}

// ---------------------------------------------------------------- unique_lock

TEST(UniqueLock, HoldsFromConstructionAndReleasesOnDestruction) {
  nivor::mutex m;
  {
    lock_type lk(m);
    EXPECT_TRUE(lk.owns_lock());
    EXPECT_TRUE(static_cast<bool>(lk));
    EXPECT_EQ(lk.mutex(), &m);
    EXPECT_FALSE(free_for_others(m));
  }
  EXPECT_TRUE(free_for_others(m));
}

TEST(UniqueLock, ConstructionTags) {
  nivor::mutex m;
  {
    // Deferring records the mutex without locking it. The later lock() makes this object the
    // owner, so the end of the block has to release the mutex.
    lock_type deferred(m, nivor::defer_lock);
    EXPECT_FALSE(deferred.owns_lock());
    EXPECT_EQ(deferred.mutex(), &m);
    EXPECT_TRUE(free_for_others(m));
    deferred.lock();
    EXPECT_FALSE(free_for_others(m));
  }
  EXPECT_TRUE(free_for_others(m));
  {
    lock_type tried(m, nivor::try_to_lock);
    EXPECT_TRUE(tried.owns_lock());
    // A mutex held by anyone, the caller included, refuses a try.
    lock_type refused(m, nivor::try_to_lock);
    // A refused try is no error: the object keeps its mutex pointer but does not own. It is
    // destroyed before `tried`, being declared later, and must not unlock the mutex that `tried`
    // still holds.
    EXPECT_FALSE(refused.owns_lock());
    EXPECT_EQ(refused.mutex(), &m);
  }
  EXPECT_TRUE(free_for_others(m));
  // Adopting requires that the caller already holds the mutex. The adopting object makes no lock
  // of its own and takes over the unlock, which is why this lock() has no matching m.unlock().
  m.lock();
  {
    lock_type adopted(m, nivor::adopt_lock);
    EXPECT_TRUE(adopted.owns_lock());
  }
  EXPECT_TRUE(free_for_others(m));
}

TEST(UniqueLock, MoveTransfersOwnership) {
  nivor::mutex a, b;
  lock_type la(a);
  lock_type moved(std::move(la));
  // Reading the moved-from lock is deliberate: a move leaves it empty, with a null pointer and no
  // ownership, so its destructor has nothing to unlock.
  EXPECT_FALSE(la.owns_lock());
  EXPECT_EQ(la.mutex(), nullptr);
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_EQ(moved.mutex(), &a);

  // Assigning over a lock that owns its mutex releases that mutex.
  lock_type lb(b);
  moved = std::move(lb);
  EXPECT_TRUE(free_for_others(a));
  EXPECT_FALSE(free_for_others(b));
  EXPECT_EQ(moved.mutex(), &b);
  EXPECT_EQ(lb.mutex(), nullptr);

  // Deferred on a, which the assignment above has freed. The swap must exchange pointer and flag
  // together: before it, moved is {b, owned} and other is {a, not owned}; afterwards each has the
  // other's pair. If just the pointers moved, a destructor would unlock a mutex that nobody holds.
  lock_type other(a, nivor::defer_lock);
  swap(moved, other);
  EXPECT_EQ(moved.mutex(), &a);
  EXPECT_FALSE(moved.owns_lock());
  EXPECT_EQ(other.mutex(), &b);
  EXPECT_TRUE(other.owns_lock());
}

TEST(UniqueLock, ReleaseHandsOverAHeldMutexWithoutUnlocking) {
  nivor::mutex m;
  nivor::mutex* taken = nullptr;
  // Counting starts before the lock object exists, and the delta is read before taken->unlock(),
  // so an unlock by either release() or the destructor would make it nonzero.
  posix_calls calls;
  {
    lock_type lk(m);
    taken = lk.release();
    EXPECT_FALSE(lk.owns_lock());
    EXPECT_EQ(lk.mutex(), nullptr);
  }
  EXPECT_EQ(calls.unlock_delta(), 0u) << "the destructor of a released lock unlocked";
  EXPECT_EQ(taken, &m);
  EXPECT_FALSE(free_for_others(m));
  // After release() the unlock is the caller's duty. Without this line the mutex would still be
  // locked when m is destroyed.
  taken->unlock();
  EXPECT_TRUE(free_for_others(m));
}

TEST(UniqueLock, ReleaseAfterUnlockReturnsTheFreeMutex) {
  nivor::mutex m;
  lock_type lk(m);
  lk.unlock();
  // The pointer comes back whether or not the lock owned it, so a caller that needs to know must
  // ask owns_lock() before releasing.
  EXPECT_EQ(lk.release(), &m);
  EXPECT_TRUE(free_for_others(m));
}

TEST(UniqueLock, DestroyingANonOwningLockMakesNoUnlockCall) {
  nivor::mutex m;
  // The outer lock keeps m held throughout, so a stray unlock by `deferred` would show twice: in
  // the call count and in m becoming free.
  lock_type outer(m);
  const posix_calls calls;
  {
    lock_type deferred(m, nivor::defer_lock);
    lock_type empty;
  }
  EXPECT_EQ(calls.unlock_delta(), 0u);
  EXPECT_FALSE(free_for_others(m));
}

TEST(UniqueLock, FailedLockLeavesTheLockObjectNotOwning) {
  nivor::mutex m;
  // Covers both ways to lock. Here the object already exists and must stay associated but not
  // owning, so that lock() can be called again. Further down the constructor itself throws, in
  // which case the destructor doesn't run and there is no object left to unlock anything.
  lock_type lk(m, nivor::defer_lock);
  {
    nivor_test::fault f(call::pthread_mutex_lock, EINVAL);
    EXPECT_THROW(lk.lock(), nivor::lock_error);
  }
  EXPECT_FALSE(lk.owns_lock());
  EXPECT_EQ(lk.mutex(), &m);
  {
    nivor_test::fault f(call::pthread_mutex_lock, EAGAIN);
    EXPECT_THROW(lock_type constructed(m), nivor::lock_error);
  }
  EXPECT_TRUE(free_for_others(m));
}

// Every misuse throws lock_error with its code and text, makes no POSIX call
// and leaves the lock object, and its mutex, exactly as they were.
enum class start { owning, deferred, unlocked, released_held, empty, moved_from };
enum class misuse { lock, try_lock, unlock };

// One row: the starting state, the operation to misuse, and the error code and message text
// expected from it. full_text joins text and code into the complete what() string.
struct misuse_case {
  const char* name;
  start state;
  misuse op;
  int code;
  const char* text;
};

// EPERM is used both for a missing mutex and for a mutex that isn't owned, so the code alone can't
// tell these two apart. Comparing the text does.
const char* const no_mutex = "nivor unique_lock has no mutex";
const char* const owns_already = "nivor unique_lock owns already the mutex";
const char* const not_owned = "nivor unique_lock doesn't own the mutex";

const misuse_case misuse_cases[] = {
    {"LockWhileOwning", start::owning, misuse::lock, EDEADLK, owns_already},
    {"TryLockWhileOwning", start::owning, misuse::try_lock, EDEADLK, owns_already},
    {"UnlockTwice", start::unlocked, misuse::unlock, EPERM, not_owned},
    {"UnlockDeferred", start::deferred, misuse::unlock, EPERM, not_owned},
    // After release the missing mutex is reported before ownership.
    {"LockAfterRelease", start::released_held, misuse::lock, EPERM, no_mutex},
    {"TryLockAfterRelease", start::released_held, misuse::try_lock, EPERM, no_mutex},
    {"UnlockAfterRelease", start::released_held, misuse::unlock, EPERM, no_mutex},
    {"LockEmpty", start::empty, misuse::lock, EPERM, no_mutex},
    {"UnlockEmpty", start::empty, misuse::unlock, EPERM, no_mutex},
    {"LockMovedFrom", start::moved_from, misuse::lock, EPERM, no_mutex},
    {"UnlockMovedFrom", start::moved_from, misuse::unlock, EPERM, no_mutex},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const misuse_case& c, std::ostream* os) {
  *os << c.name;
}

class UniqueLockMisuse : public ::testing::TestWithParam<misuse_case> {
 protected:
  // Puts `lk` into the case's starting state.
  void enter(start s) {
    // lk starts out default-constructed. The other states are built in a temporary or local lock
    // and moved in, which relies on move assignment carrying both the pointer and the flag.
    switch (s) {
      case start::owning:
        lk = lock_type(m);
        break;
      case start::deferred:
        lk = lock_type(m, nivor::defer_lock);
        break;
      case start::unlocked:
        lk = lock_type(m);
        lk.unlock();
        break;
      // m stays locked here although lk no longer knows it. The pointer is kept so that TearDown
      // can unlock it.
      case start::released_held:
        lk = lock_type(m);
        released = lk.release();
        break;
      case start::empty:
        break;
      // The first move empties source, and the second gives lk that emptiness. target owns m for
      // the moment and frees it at the end of this block, so the case begins with a free mutex.
      case start::moved_from: {
        lock_type source(m);
        lock_type target(std::move(source));
        lk = std::move(source);
        break;
      }
    }
  }
  // Runs before the members are destroyed, so a mutex left held by the released_held state is
  // unlocked before its destructor.
  void TearDown() override {
    if (released) released->unlock();
  }

  // Must stay declared before lk: members are destroyed in reverse order, and a lock that still
  // owns has to unlock a living mutex.
  nivor::mutex m;
  lock_type lk;
  nivor::mutex* released = nullptr;
};

TEST_P(UniqueLockMisuse, ThrowsItsErrorAndChangesNothing) {
  const misuse_case& c = GetParam();
  enter(c.state);
  const bool owned = lk.owns_lock();
  nivor::mutex* const associated = lk.mutex();
  // Taken before `calls` is created because the probe makes POSIX calls of its own. For the same
  // reason both deltas are checked before the probe is repeated. held can be true while owned is
  // false, as after release().
  const bool held = !free_for_others(m);
  const posix_calls calls;
  try {
    switch (c.op) {
      case misuse::lock:
        lk.lock();
        break;
      case misuse::try_lock:
        (void)lk.try_lock();
        break;
      case misuse::unlock:
        lk.unlock();
        break;
    }
    // Records the failure without leaving the test, so the state checks below still run.
    ADD_FAILURE() << "no exception";
  } catch (const nivor::lock_error& e) {
    EXPECT_EQ(e.code().value(), c.code);
    EXPECT_EQ(e.code().category(), nivor::system::generic_category());
    EXPECT_EQ(std::string(e.what()), full_text(c.text, c.code));
  }
  EXPECT_EQ(calls.lock_delta(), 0u);
  EXPECT_EQ(calls.unlock_delta(), 0u);
  EXPECT_EQ(lk.owns_lock(), owned);
  EXPECT_EQ(lk.mutex(), associated);
  EXPECT_EQ(!free_for_others(m), held);
  if (owned) {
    // Still held once: one unlock frees it.
    lk.unlock();
    EXPECT_TRUE(free_for_others(m));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UniqueLockMisuse, ::testing::ValuesIn(misuse_cases),
                         nivor_test::case_name);

// ---------------------------------------------------------------- lock_guard

TEST(LockGuard, HoldsForItsLifetime) {
  nivor::mutex m;
  {
    nivor::lock_guard<nivor::mutex> guard(m);
    EXPECT_FALSE(free_for_others(m));
  }
  EXPECT_TRUE(free_for_others(m));
  m.lock();
  {
    // The guard must not lock again here: this thread already holds m, and a second lock of a
    // default mutex by its holder would not return.
    nivor::lock_guard<nivor::mutex> adopted(m, nivor::adopt_lock);
    EXPECT_FALSE(free_for_others(m));
  }
  EXPECT_TRUE(free_for_others(m));
}

TEST(LockGuard, LockFailurePropagatesAndNothingIsUnlocked) {
  nivor::mutex m;
  // Created before the failing constructor. A guard whose constructor throws is not destroyed as
  // an object, so the count of unlocks has to stay at zero; it is read before the probe adds its
  // own.
  const posix_calls calls;
  {
    nivor_test::fault f(call::pthread_mutex_lock, EAGAIN);
    try {
      nivor::lock_guard<nivor::mutex> guard(m);
      ADD_FAILURE() << "guard made";
    } catch (const nivor::lock_error& e) {
      EXPECT_EQ(e.code().value(), EAGAIN);
    }
  }
  EXPECT_EQ(calls.unlock_delta(), 0u);
  EXPECT_TRUE(free_for_others(m));
}

// ---------------------------------------------------------------- raw scope lock

TEST(PthreadMutexScopedLock, HoldsUntilUnlockedOrDestroyed) {
  pthread_mutex_t raw = PTHREAD_MUTEX_INITIALIZER;
  {
    nivor::pthread::pthread_mutex_scoped_lock lk(&raw);
    EXPECT_FALSE(free_for_others(&raw));
  }
  EXPECT_TRUE(free_for_others(&raw));
  {
    nivor::pthread::pthread_mutex_scoped_lock lk(&raw);
    // Starts after the constructor's lock and is read before the destructor runs, so it sees the
    // explicit unlock and the probe's.
    const posix_calls calls;
    lk.unlock();
    EXPECT_TRUE(free_for_others(&raw));
    // free_for_others made one unlock of its own.
    EXPECT_EQ(calls.unlock_delta(), 2u);
  }
  pthread_mutex_destroy(&raw);
}

TEST(PthreadMutexScopedLock, DestructorAfterUnlockMakesNoSecondUnlock) {
  pthread_mutex_t raw = PTHREAD_MUTEX_INITIALIZER;
  // This one surrounds the object's whole life. One lock and one unlock in total leave no room for
  // a second unlock by the destructor.
  posix_calls calls;
  {
    nivor::pthread::pthread_mutex_scoped_lock lk(&raw);
    lk.unlock();
  }
  EXPECT_EQ(calls.lock_delta(), 1u);
  EXPECT_EQ(calls.unlock_delta(), 1u);
  pthread_mutex_destroy(&raw);
}

// ---------------------------------------------------------------- checks

const char* const mutex_header = "include/nivor/thread/pthread/mutex.hpp";
const char* const scoped_lock_header = "include/nivor/thread/pthread/pthread_mutex_scoped_lock.hpp";

// Each body makes the POSIX call fail at its next call, then reaches it.
const nivor_test::check_row check_cases[] = {
    {"MutexDestructor", mutex_header, "~mutex", "!res",
     [] {
       // The order of the two declarations matters: m is destroyed first, while the fault is still
       // armed, and that destructor is where the failing destroy call is made.
       nivor_test::fault f(call::pthread_mutex_destroy, EBUSY);
       nivor::mutex m;
     }},
    {"MutexUnlock", mutex_header, "unlock", "res == 0",
     [] {
       // Only unlock calls are affected, so m.lock() succeeds and the failure meets m.unlock().
       nivor_test::fault f(call::pthread_mutex_unlock, EPERM);
       nivor::mutex m;
       m.lock();
       m.unlock();
     }},
    {"ScopedLockConstructor", scoped_lock_header, "pthread_mutex_scoped_lock",
     "!posix::pthread_mutex_lock(m)",
     [] {
       // The fault can be armed first because the static initialiser makes no lock call; the
       // constructor's lock is the next one.
       nivor_test::fault f(call::pthread_mutex_lock, EINVAL);
       pthread_mutex_t raw = PTHREAD_MUTEX_INITIALIZER;
       nivor::pthread::pthread_mutex_scoped_lock lk(&raw);
     }},
    {"ScopedLockUnlock", scoped_lock_header, "unlock", "!posix::pthread_mutex_unlock(m)",
     [] {
       nivor_test::fault f(call::pthread_mutex_unlock, EPERM);
       pthread_mutex_t raw = PTHREAD_MUTEX_INITIALIZER;
       nivor::pthread::pthread_mutex_scoped_lock lk(&raw);
       lk.unlock();
     }},
};

class LockChecks : public ::testing::TestWithParam<nivor_test::check_row> {};

// The body is expected to end the process, so whatever follows the failing call in a row, such as
// destroying the raw mutex, has no part in the result.
TEST_P(LockChecks, FailingCallEndsTheProcessWithTheAssertionReport) {
  nivor_test::expect_check_report(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, LockChecks, ::testing::ValuesIn(check_cases),
                         nivor_test::case_name);

}  // namespace
