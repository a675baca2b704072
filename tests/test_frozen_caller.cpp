// A caller compiled from the frozen class shapes (frozen/frozen_caller.hpp),
// not from the library's headers, run against the library: the thread
// record it builds, the condition variables it embeds and hands over, and
// its own waits (the documented protocol, which never registers in the
// library's table of waits) must all work as the library's own do.
//
// Every wait here is a handshake on the frozen classes themselves; no test
// depends on timing.
#include <gtest/gtest.h>

#include <atomic>

#include "frozen/caller_layout.hpp"
#include "frozen/frozen_caller.hpp"

namespace {

// A flag and a condition from the frozen classes.
struct frozen_gate {
  nivor::mutex m;
  nivor::condition_variable cv;
  bool open = false;

  void release() {
    {
      nivor::unique_lock<nivor::mutex> lk(m);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    nivor::unique_lock<nivor::mutex> lk(m);
    while (!open) cv.wait(lk);
  }
};

#if NIVOR_FROZEN_LAYOUT_KNOWN
static_assert(sizeof(nivor::condition_variable) == nivor_frozen::cv_size, "frozen cv");
static_assert(sizeof(nivor::detail::thread_data_base) == nivor_frozen::record_size,
              "frozen record");
#endif

TEST(FrozenCaller, StartsAndJoinsAThreadOnItsOwnRecord) {
  std::atomic<int> ran{0};
  nivor::thread t([&ran] { ++ran; });
  EXPECT_TRUE(t.joinable());
  EXPECT_TRUE(t.join_noexcept());
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(ran.load(), 1);
  // The second join finds no thread.
  EXPECT_FALSE(t.join_noexcept());
}

TEST(FrozenCaller, TimedJoinsBeforeAndAfterTheThreadEnds) {
  frozen_gate go;
  nivor::thread t([&go] { go.wait(); });
  // A deadline already past, on a thread that cannot have finished.
  const nivor::detail::real_platform_timepoint past{{{1, 0}}};
  bool joined = true;
  EXPECT_TRUE(t.do_try_join_until_noexcept(past, joined));
  EXPECT_FALSE(joined);
  EXPECT_TRUE(t.joinable());
  go.release();
  // A deadline far in the future: the thread ends first.
  const nivor::detail::real_platform_timepoint far{{{4102444800, 0}}};  // 2100
  EXPECT_TRUE(t.do_try_join_until_noexcept(far, joined));
  EXPECT_TRUE(joined);
  EXPECT_FALSE(t.joinable());
}

// The library unlocks the handed-over mutex and notifies the caller's
// two-field condition when the ending thread's record goes; the waiter, a
// library thread whose wait is armed and unregistered, wakes.
TEST(FrozenCaller, NotifyAllAtThreadExitWakesAnUnregisteredWaiter) {
  nivor::mutex m;
  nivor::condition_variable cv;
  bool done = false;
  frozen_gate waiting;
  std::atomic<bool> saw_done{false};
  nivor::thread waiter([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    waiting.release();
    while (!done) cv.wait(lk);
    saw_done = true;
  });
  waiting.wait();
  nivor::thread notifier([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    done = true;
    nivor::notify_all_at_thread_exit(cv, std::move(lk));
  });
  EXPECT_TRUE(notifier.join_noexcept());
  EXPECT_TRUE(waiter.join_noexcept());
  EXPECT_TRUE(saw_done.load());
  // The handed-over mutex was unlocked.
  nivor::unique_lock<nivor::mutex> lk(m);
  EXPECT_TRUE(lk.owns_lock());
}

// thread::interrupt finds the condition the caller's wait published in the
// caller's record and wakes it; the wait's closing interruption point
// throws.
TEST(FrozenCaller, AnInterruptReachesTheCallersOwnWait) {
  nivor::mutex m;
  nivor::condition_variable cv;
  frozen_gate waiting;
  std::atomic<bool> thrown{false};
  nivor::thread t([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    waiting.release();
    try {
      for (;;) cv.wait(lk);
    } catch (...) {
      thrown = true;
    }
  });
  waiting.wait();
  t.interrupt();
  EXPECT_TRUE(t.join_noexcept());
  EXPECT_TRUE(thrown.load());
}

}  // namespace
