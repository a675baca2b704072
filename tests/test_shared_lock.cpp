// shared_lock: ownership like unique_lock's, and its misuse.
#include <errno.h>

#include <chrono>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/case_names.hpp"
#include "support/lock_probes.hpp"
#include "support/reports.hpp"

using nivor_test::free_for_others;
using nivor_test::full_text;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------- shared_lock

using reader_lock = nivor::shared_lock<nivor::shared_timed_mutex>;

TEST(SharedLock, OwnershipLikeUniqueLock) {
  static_assert(std::is_same<reader_lock::mutex_type, nivor::shared_timed_mutex>::value, "");
  nivor::shared_timed_mutex m;
  {
    reader_lock lk(m);
    EXPECT_TRUE(lk.owns_lock());
    EXPECT_EQ(lk.mutex(), &m);
    // Taken by the same thread while lk still holds its share, so from here the mutex is held
    // twice.
    reader_lock second(m, nivor::try_to_lock);
    EXPECT_TRUE(second.owns_lock()) << "shared ownership is not exclusive";
    EXPECT_FALSE(free_for_others(m));
    // The move passes on the share without touching the mutex. The source is left with no mutex,
    // so its destructor has nothing to unlock.
    reader_lock moved(std::move(lk));
    EXPECT_FALSE(lk.owns_lock());
    EXPECT_EQ(lk.mutex(), nullptr);
    EXPECT_TRUE(moved.owns_lock());
    // Hands the share back to lk and leaves moved empty. At the end of the block lk and second
    // give up one share each.
    swap(moved, lk);
    EXPECT_TRUE(lk.owns_lock());
  }
  EXPECT_TRUE(free_for_others(m));
  {
    reader_lock deferred(m, nivor::defer_lock);
    EXPECT_FALSE(deferred.owns_lock());
    EXPECT_TRUE(free_for_others(m));
    // A deadline already past still succeeds, because the mutex can be had without waiting. The
    // zero timeout below works likewise, beside the share that deferred now holds.
    EXPECT_TRUE(deferred.try_lock_until(std::chrono::steady_clock::now() - 1s));
    reader_lock timed(m, 0ms);
    EXPECT_TRUE(timed.owns_lock());
  }
  // adopt_lock locks nothing itself, so the share must be held before adopted is built.
  m.lock_shared();
  nivor::shared_timed_mutex* released = nullptr;
  {
    reader_lock adopted(m, nivor::adopt_lock);
    EXPECT_TRUE(adopted.owns_lock());
    // Only breaks the link to the mutex. The share outlives adopted, and the unlock_shared below
    // has to return it by hand.
    released = adopted.release();
  }
  EXPECT_EQ(released, &m);
  EXPECT_FALSE(free_for_others(m)) << "release gave up shared ownership";
  m.unlock_shared();
  EXPECT_TRUE(free_for_others(m));
}

struct shared_misuse_case {
  const char* name;
  int state;  // 0 owning, 1 unlocked, 2 released, 3 empty
  bool unlock;
  int code;
  const char* text;
};
void PrintTo(const shared_misuse_case& c, std::ostream* os) {
  *os << c.name;
}

// EPERM covers both a missing mutex and a missing share, so only the text tells them apart. In
// UnlockAfterRelease both are missing, and the missing mutex is the one reported.
const shared_misuse_case shared_misuse_cases[] = {
    {"LockWhileOwning", 0, false, EDEADLK, "nivor shared_lock owns already the mutex"},
    {"UnlockTwice", 1, true, EPERM, "nivor shared_lock doesn't own the mutex"},
    {"LockAfterRelease", 2, false, EPERM, "nivor shared_lock has no mutex"},
    {"UnlockAfterRelease", 2, true, EPERM, "nivor shared_lock has no mutex"},
    {"UnlockEmpty", 3, true, EPERM, "nivor shared_lock has no mutex"},
};

class SharedLockMisuse : public ::testing::TestWithParam<shared_misuse_case> {};

TEST_P(SharedLockMisuse, ThrowsItsErrorAndChangesNothing) {
  const shared_misuse_case& c = GetParam();
  nivor::shared_timed_mutex m;
  reader_lock lk;
  nivor::shared_timed_mutex* released = nullptr;
  // State 3 keeps the default-constructed lock. The others move a share in from a temporary, then
  // give it up or detach it as the state asks.
  if (c.state != 3) lk = reader_lock(m);
  if (c.state == 1) lk.unlock();
  if (c.state == 2) released = lk.release();
  const bool owned = lk.owns_lock();
  auto* const associated = lk.mutex();
  try {
    if (c.unlock)
      lk.unlock();
    else
      lk.lock();
    // Records the failure without leaving the test, so the shares are still returned below.
    ADD_FAILURE() << "no exception";
  } catch (const nivor::lock_error& e) {
    EXPECT_EQ(e.code().value(), c.code);
    EXPECT_EQ(std::string(e.what()), full_text(c.text, c.code));
  }
  EXPECT_EQ(lk.owns_lock(), owned);
  EXPECT_EQ(lk.mutex(), associated);
  // State 2 left a share that no lock object owns, and state 0 still owns one. Both must go back
  // before the last check, which would otherwise find the mutex held.
  if (released) released->unlock_shared();
  if (owned) lk.unlock();
  EXPECT_TRUE(free_for_others(m)) << "held more often than taken";
}

INSTANTIATE_TEST_SUITE_P(Table, SharedLockMisuse, ::testing::ValuesIn(shared_misuse_cases),
                         nivor_test::case_name);

}  // namespace
