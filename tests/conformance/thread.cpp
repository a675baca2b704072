// [thread.thread.class]: construction, member types, noexcept, join and
// detach with the errors the standard names, state after moves, and
// thread::id's comparisons, hash and output.
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "conformance.hpp"

namespace {

using conformance::gate;
using conformance::outcome;
using conformance::run;

using conformance::trait_row;

TEST(ThreadClass, TypeProperties) {
  using id = ns::thread::id;
  // Each value is settled at compile time by a trait or by noexcept, whose operand is never
  // evaluated. No thread starts here, and std::declval supplies objects without constructing them.
  const trait_row rows[] = {
      {"thread() is noexcept", std::is_nothrow_default_constructible<ns::thread>::value},
      {"thread is not copy-constructible", !std::is_copy_constructible<ns::thread>::value},
      {"thread is not copy-assignable", !std::is_copy_assignable<ns::thread>::value},
      {"thread(thread&&) is noexcept", std::is_nothrow_move_constructible<ns::thread>::value},
      {"operator=(thread&&) is noexcept", std::is_nothrow_move_assignable<ns::thread>::value},
      {"swap is noexcept", std::is_nothrow_swappable<ns::thread>::value},
      {"joinable() is noexcept", noexcept(std::declval<const ns::thread&>().joinable())},
      {"get_id() is noexcept", noexcept(std::declval<const ns::thread&>().get_id())},
      {"hardware_concurrency() is noexcept", noexcept(ns::thread::hardware_concurrency())},
      {"this_thread::get_id() is noexcept", noexcept(ns::this_thread::get_id())},
      {"this_thread::yield() is noexcept", noexcept(ns::this_thread::yield())},
      {"native_handle_type is a type",
       !std::is_void<typename ns::thread::native_handle_type>::value},
      {"id() is noexcept", std::is_nothrow_default_constructible<id>::value},
      {"id is trivially copyable", std::is_trivially_copyable<id>::value},
      {"id == is noexcept", noexcept(std::declval<id>() == std::declval<id>())},
      {"id < is noexcept", noexcept(std::declval<id>() < std::declval<id>())},
      {"hash<id> is noexcept", noexcept(std::hash<id>()(std::declval<id>()))},
  };
  // The expectation does not stop the loop, so one run reports every property that fails, each by
  // its text.
  for (const trait_row& r : rows) EXPECT_TRUE(r.holds) << r.what;
}

TEST(ThreadClass, DefaultConstructedStandsForNoThread) {
  ns::thread t;
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(t.get_id(), ns::thread::id());
}

TEST(ThreadClass, AStartedThreadHasItsOwnId) {
  ns::thread::id inside;
  // The write to inside needs no lock: join() below orders it before the comparison that reads it.
  ns::thread t([&] { inside = ns::this_thread::get_id(); });
  // Taken before join(), since afterwards t stands for no thread and get_id() returns the default
  // id.
  const ns::thread::id outside = t.get_id();
  EXPECT_TRUE(t.joinable());
  EXPECT_NE(outside, ns::thread::id());
  EXPECT_NE(outside, ns::this_thread::get_id());
  t.join();
  EXPECT_EQ(inside, outside);
}

struct counter {
  // Starts at 0, so a single add(3) leaves 3, while a second call would show as 6.
  int value = 0;
  void add(int n) { value += n; }
};

// The arguments are decay-copied on the constructing thread and invoked
// as INVOKE(f, args...) on the new one.
TEST(ThreadClass, ArgumentsAreCopiedAndInvoked) {
  {
    std::string original = "before";
    std::string seen;
    // Delays the write to seen until original has been changed. The lambda holds g and seen by
    // reference, so both must outlive the thread, which the join() ensures.
    gate g;
    ns::thread t(
        [&](std::string copy) {
          g.wait();
          seen = copy;
        },
        original);
    original = "after";  // the thread holds its own copy
    g.open();
    t.join();
    EXPECT_EQ(seen, "before");
  }
  {
    int n = 0;
    // Without std::ref the thread would pass its own copy as an rvalue, which an int& cannot bind
    // to, and this would not compile.
    ns::thread t([](int& r) { r = 7; }, std::ref(n));
    t.join();
    EXPECT_EQ(n, 7) << "std::ref passes a reference";
  }
  {
    int got = 0;
    ns::thread t([&](std::unique_ptr<int> p) { got = *p; }, std::make_unique<int>(5));
    t.join();
    EXPECT_EQ(got, 5) << "a move-only argument";
  }
  {
    counter c;
    // Only the pointer is copied, so add() changes c itself; passing c by value would change the
    // thread's copy and leave c.value at 0.
    ns::thread t(&counter::add, &c, 3);
    t.join();
    EXPECT_EQ(c.value, 3) << "a pointer to member function";
  }
}

// join() and detach(): the error conditions of [thread.thread.member].
struct misuse_row {
  const char* what;
  // Sets up its own thread object, misuses it and returns how the misuse ended.
  outcome (*act)();
  std::errc expected;
};

outcome join_default() {
  ns::thread t;
  return run([&] { t.join(); });
}
outcome join_twice() {
  ns::thread t([] {});
  t.join();
  // Only the second join() goes through run(), so the outcome describes the misuse and not the
  // set-up.
  return run([&] { t.join(); });
}
outcome join_detached() {
  ns::thread t([] {});
  t.detach();
  return run([&] { t.join(); });
}
outcome join_self() {
  // Declared before the thread starts, because the lambda joins this very object.
  ns::thread t;
  gate assigned;
  outcome o;
  t = ns::thread([&] {
    // The new thread can run before the assignment to t has finished. Without this wait it could
    // find t still empty, giving invalid_argument instead of the deadlock error, and would race
    // with the assignment.
    assigned.wait();
    o = run([&] { t.join(); });
  });
  assigned.open();
  // The refused self-join is expected to leave t joinable, so the real join is still due. It also
  // makes the thread's write to o visible before o is returned.
  t.join();
  return o;
}

TEST(ThreadClass, JoinErrors) {
  const misuse_row rows[] = {
      {"join() of a default-constructed thread", join_default, std::errc::invalid_argument},
      {"join() twice", join_twice, std::errc::invalid_argument},
      {"join() after detach()", join_detached, std::errc::invalid_argument},
      {"join() from the thread itself", join_self, std::errc::resource_deadlock_would_occur},
  };
  for (const misuse_row& r : rows) {
    SCOPED_TRACE(r.what);
    const outcome o = r.act();
    // Ends the test at the first row without a system error, as the code compared next would then
    // mean nothing.
    ASSERT_TRUE(o.system_error);
    EXPECT_TRUE(o.code == r.expected) << o.code.message();
    // nivor: the error is a nivor::system::system_error (its
    // thread_resource_error), catchable as std::runtime_error and
    // std::exception, but not as std::system_error.
    EXPECT_TRUE(o.runtime_error);
  }
}

// The standard asks detach() of a thread that is not joinable to throw
// invalid_argument. nivor differs on purpose: its detach() of an object
// that stands for no thread does nothing.
TEST(ThreadClass, DetachOfANonJoinableThread) {
  ns::thread t;
  const outcome o = run([&] { t.detach(); });
  STD_ONLY(EXPECT_TRUE(o.system_error); EXPECT_TRUE(o.code == std::errc::invalid_argument);)
  NIVOR_ONLY(EXPECT_FALSE(o.threw);)
  EXPECT_FALSE(t.joinable());
}

TEST(ThreadClass, StateAfterJoinDetachAndMoves) {
  {
    ns::thread t([] {});
    t.join();
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(t.get_id(), ns::thread::id());
  }
  {
    ns::thread t([] {});
    t.detach();
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(t.get_id(), ns::thread::id());
  }
  {
    ns::thread a([] {});
    // Saved before the moves, because a loses its id to b and b then loses it to c.
    const ns::thread::id id = a.get_id();
    ns::thread b(std::move(a));
    EXPECT_FALSE(a.joinable());
    EXPECT_EQ(a.get_id(), ns::thread::id());
    EXPECT_EQ(b.get_id(), id);
    ns::thread c;
    // c is still empty here; assigning over a joinable thread would terminate the program.
    c = std::move(b);
    EXPECT_FALSE(b.joinable());
    EXPECT_EQ(c.get_id(), id);
    c.join();
  }
  {
    ns::thread a([] {});
    ns::thread b;
    const ns::thread::id id = a.get_id();
    a.swap(b);
    EXPECT_EQ(b.get_id(), id);
    EXPECT_EQ(a.get_id(), ns::thread::id());
    using std::swap;
    // Swapping again brings the thread back to a, which is therefore the one to join; b ends empty
    // and can be destroyed.
    swap(a, b);
    EXPECT_EQ(a.get_id(), id);
    a.join();
  }
}

TEST(ThreadClassDeathTest, DestroyingOrAssigningOverAJoinableThreadTerminates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The gate is never opened, so the thread cannot finish and t is still joinable when its
  // destructor runs at the end of the block.
  EXPECT_DEATH(
      {
        gate never;
        ns::thread t([&] { never.wait(); });
      },
      "");
  EXPECT_DEATH(
      {
        gate never;
        ns::thread t([&] { never.wait(); });
        t = ns::thread([] {});
      },
      "");
}

// thread::id: a total order, equal ids hash alike, and each prints as one
// text per thread.
TEST(ThreadId, OrderingHashAndOutput) {
  // Keeps a and b running while their ids are compared. It is declared before them because both
  // lambdas refer to it.
  gate done;
  ns::thread a([&] { done.wait(); });
  ns::thread b([&] { done.wait(); });
  // Four different ids, one of them for no thread. The loops below visit all 16 ordered pairs, 4
  // of an id with itself and 12 of different ids.
  const ns::thread::id ids[] = {ns::thread::id(), ns::this_thread::get_id(), a.get_id(),
                                b.get_id()};
  for (const ns::thread::id& x : ids) {
    for (const ns::thread::id& y : ids) {
      // The bools add up as ints: an id with itself gives 0 + 0 + 1, a smaller with a larger one 1
      // + 0 + 0. A sum of 0 would mean an unordered pair, 2 or more a contradiction.
      const int relations = (x < y) + (y < x) + (x == y);
      EXPECT_EQ(relations, 1) << "exactly one of <, >, == holds";
      EXPECT_EQ(x != y, !(x == y));
      EXPECT_EQ(x <= y, !(y < x));
      EXPECT_EQ(x > y, y < x);
      EXPECT_EQ(x >= y, !(x < y));
      EXPECT_EQ(std::less<ns::thread::id>()(x, y), x < y);
      // Checked in this direction only, since different ids may share a hash value.
      if (x == y) {
        EXPECT_EQ(std::hash<ns::thread::id>()(x), std::hash<ns::thread::id>()(y));
      }
      std::ostringstream sx, sy;
      sx << x;
      sy << y;
      EXPECT_FALSE(sx.str().empty());
      // Tests both directions: the same id prints the same text twice, and different ids never
      // print alike.
      EXPECT_EQ(sx.str() == sy.str(), x == y);
    }
  }
  // The set drops ids that std::less finds equivalent, the unordered set those equal by hash and
  // ==, so a size of 4 in each shows that no two ids were confused.
  std::set<ns::thread::id> ordered(std::begin(ids), std::end(ids));
  std::unordered_set<ns::thread::id> hashed(std::begin(ids), std::end(ids));
  EXPECT_EQ(ordered.size(), 4u);
  EXPECT_EQ(hashed.size(), 4u);
  // Must come before the joins, which would otherwise wait forever. The checks above are all
  // EXPECT, so a failure still reaches this line; returning early would destroy joinable threads.
  done.open();
  a.join();
  b.join();
}

}  // namespace
