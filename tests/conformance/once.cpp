// [thread.once]: once_flag and call_once — one active call per flag, the
// arguments forwarded, an exceptional call that leaves the flag for the
// next caller, and a flag used from several threads at once.
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "conformance.hpp"

namespace {

using conformance::gate;
using conformance::trait_row;

TEST(CallOnce, TypeProperties) {
  const trait_row rows[] = {
      {"once_flag() is noexcept", std::is_nothrow_default_constructible<ns::once_flag>::value},
      {"once_flag is not copyable", !std::is_copy_constructible<ns::once_flag>::value &&
                                        !std::is_copy_assignable<ns::once_flag>::value},
      {"once_flag is not movable", !std::is_move_constructible<ns::once_flag>::value},
  };
  for (const trait_row& r : rows) EXPECT_TRUE(r.holds) << r.what;
}

struct adder {
  int total = 0;
  void add(int n) { total += n; }
};

TEST(CallOnce, RunsOnceWithItsArguments) {
  {
    ns::once_flag flag;
    int calls = 0;
    for (int i = 0; i < 3; ++i) ns::call_once(flag, [&] { ++calls; });
    EXPECT_EQ(calls, 1);
  }
  {
    ns::once_flag flag;
    int out = 0;
    ns::call_once(
        flag, [](int& r, int v) { r = v; }, std::ref(out), 4);
    EXPECT_EQ(out, 4) << "a reference through std::ref";
  }
  {
    ns::once_flag flag;
    int got = 0;
    ns::call_once(
        flag, [&](std::unique_ptr<int> p) { got = *p; }, std::make_unique<int>(6));
    EXPECT_EQ(got, 6) << "a move-only argument";
  }
  {
    ns::once_flag flag;
    adder a;
    ns::call_once(flag, &adder::add, &a, 2);
    ns::call_once(flag, &adder::add, &a, 2);
    EXPECT_EQ(a.total, 2) << "a pointer to member function";
  }
  {
    ns::once_flag flag;
    int calls = 0;
    ns::call_once(flag, [&] {
      ++calls;
      return 42;  // a returned value is ignored
    });
    EXPECT_EQ(calls, 1);
  }
}

// An exceptional call: the exception reaches the caller, the flag stays
// unset, and the next call runs; a returning call then sets the flag.
TEST(CallOnce, ExceptionalCallLeavesTheFlagUnset) {
  ns::once_flag flag;
  int attempts = 0;
  auto fails = [&] {
    ++attempts;
    throw std::runtime_error("not yet");
  };
  EXPECT_THROW(ns::call_once(flag, fails), std::runtime_error);
  EXPECT_THROW(ns::call_once(flag, fails), std::runtime_error);
  ns::call_once(flag, [&] { ++attempts; });
  ns::call_once(flag, fails);  // passive: does not run
  EXPECT_EQ(attempts, 3);
}

// Several threads at one flag: exactly one call runs, and every caller
// returns after it and sees its effects.
TEST(CallOnce, OneActiveCallAmongThreads) {
  ns::once_flag flag;
  int value = 0;
  std::atomic<int> calls{0};
  gate start;
  std::vector<int> seen(4, -1);
  std::vector<ns::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      start.wait();
      ns::call_once(flag, [&] {
        ++calls;
        value = 9;
      });
      seen[static_cast<std::size_t>(i)] = value;
    });
  }
  start.open();
  for (ns::thread& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (int v : seen) EXPECT_EQ(v, 9);
}

}  // namespace
