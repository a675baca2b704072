// Interruption: requests, interruption points, interruptible waits, joins
// and sleeps, the disable/restore scopes, and threads the library did not
// start. Every handshake is a gate or a look at a record under its lock.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/case_names.hpp"
#include "support/fault_injection.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace {

using namespace std::chrono_literals;
using nivor::detail::get_current_thread_data;
using nivor::detail::thread_data_base;
using nivor::detail::thread_data_ptr;
using nivor_test::call_counter;
using nivor_test::gate;
using nivor_test::is_waiting;
using nivor_test::wait_until_waiting;

// Runs `f`, reporting whether thread_interrupted left it.
bool interrupted(const std::function<void()>& f) {
  try {
    f();
  } catch (const nivor::thread_interrupted&) {
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Requests and interruption points

TEST(Interrupt, ARunningThreadSeesTheRequestAtItsNextInterruptionPoint) {
  gate requested, checked, done;
  bool pending_inside = false, enabled_inside = false, threw = false, pending_after = true;
  nivor::thread t([&] {
    enabled_inside = nivor::this_thread::interruption_enabled();
    requested.wait();
    pending_inside = nivor::this_thread::interruption_requested();
    threw = interrupted([] { nivor::this_thread::interruption_point(); });
    pending_after = nivor::this_thread::interruption_requested();
    checked.open();
    done.wait();
  });
  EXPECT_FALSE(t.interruption_requested());
  t.interrupt();
  EXPECT_TRUE(t.interruption_requested());
  requested.open();
  checked.wait();
  EXPECT_FALSE(t.interruption_requested());  // delivery clears the request
  done.open();
  t.join();
  EXPECT_TRUE(enabled_inside);
  EXPECT_TRUE(pending_inside);
  EXPECT_TRUE(threw);
  EXPECT_FALSE(pending_after);
}

TEST(Interrupt, RequestsAreAFlagNotACount) {
  gate requested;
  int throws = 0;
  nivor::thread t([&] {
    requested.wait();
    for (int i = 0; i < 3; ++i) {
      if (interrupted([] { nivor::this_thread::interruption_point(); })) ++throws;
    }
  });
  t.interrupt();
  t.interrupt();
  t.interrupt();
  requested.open();
  t.join();
  EXPECT_EQ(throws, 1);
}

TEST(Interrupt, AThreadMayInterruptItself) {
  gate constructed;
  bool pending = false, threw = false;
  nivor::thread t;
  t = nivor::thread([&] {
    constructed.wait();
    t.interrupt();  // recorded only: the thread is not waiting
    pending = nivor::this_thread::interruption_requested();
    threw = interrupted([] { nivor::this_thread::interruption_point(); });
  });
  constructed.open();
  t.join();
  EXPECT_TRUE(pending);
  EXPECT_TRUE(threw);
}

TEST(Interrupt, WithNothingPendingAnInterruptionPointDoesNothing) {
  bool threw = true;
  nivor::thread t([&] { threw = interrupted([] { nivor::this_thread::interruption_point(); }); });
  t.join();
  EXPECT_FALSE(threw);
}

// Whatever the thread did since its last look, and whatever it does while
// the request waits, the request is delivered once, at the first
// interruption point with interruption enabled, and only to its target.
struct request_case {
  const char* name;
  void (*before)();  // what the thread does before each request
  int (*after)();    // what it does once the request is made; returns its throws
};

bool point_threw() {
  return interrupted([] { nivor::this_thread::interruption_point(); });
}

void wait_for_nothing() {
  nivor::mutex m;
  nivor::condition_variable cv;
  nivor::unique_lock<nivor::mutex> lk(m);
  cv.wait_for(lk, 0s);
}

void nothing() {}
int no_throws() {
  return 0;
}

const request_case request_cases[] = {
    {"Nothing", &nothing, &no_throws},
    {"Polled",
     [] {
       for (int i = 0; i < 3; ++i) nivor::this_thread::interruption_point();
     },
     &no_throws},
    {"WaitedAndPolled",
     [] {
       wait_for_nothing();
       nivor::this_thread::interruption_point();
     },
     &no_throws},
    {"PolledWhileDisabled",
     [] {
       nivor::this_thread::disable_interruption d;
       nivor::this_thread::interruption_point();
     },
     &no_throws},
    {"PolledWhileRestored",
     [] {
       nivor::this_thread::disable_interruption d;
       nivor::this_thread::interruption_point();
       nivor::this_thread::restore_interruption r(d);
       nivor::this_thread::interruption_point();
     },
     &no_throws},
    {"Queried",
     [] {
       nivor::this_thread::interruption_point();
       (void)nivor::this_thread::interruption_requested();
       (void)nivor::this_thread::interruption_enabled();
     },
     &no_throws},
    // The request waits out a disabled scope in which points find it and
    // leave it: the first point after the scope delivers it.
    {"PendingThroughADisabledScope", &nothing,
     [] {
       nivor::this_thread::disable_interruption d;
       return int{point_threw()} + int{point_threw()};
     }},
    // ... or a restore_interruption inside that scope does.
    {"DeliveredInsideARestoredScope", &nothing,
     [] {
       nivor::this_thread::disable_interruption d;
       int throws = point_threw();
       nivor::this_thread::restore_interruption r(d);
       throws += point_threw();
       return throws + int{point_threw()};
     }},
};

class Delivery : public ::testing::TestWithParam<request_case> {};

TEST_P(Delivery, EachRequestIsDeliveredOnceAndOnlyToItsTarget) {
  constexpr std::size_t rounds = 2;
  gate ready[rounds], requested[rounds], bystander_ready[rounds];
  int throws[rounds] = {};
  int bystander_throws = 0;
  const auto body = [&](gate* announce, int* counts) {
    for (std::size_t r = 0; r < rounds; ++r) {
      GetParam().before();
      announce[r].open();
      requested[r].wait();
      counts[r] += GetParam().after();
      for (int i = 0; i < 2; ++i) counts[r] += point_threw();
    }
  };
  nivor::thread target([&] { body(ready, throws); });
  nivor::thread bystander([&] {
    int counts[rounds] = {};
    body(bystander_ready, counts);
    for (int c : counts) bystander_throws += c;
  });
  for (std::size_t r = 0; r < rounds; ++r) {
    ready[r].wait();
    bystander_ready[r].wait();
    target.interrupt();
    requested[r].open();
  }
  target.join();
  bystander.join();
  for (std::size_t r = 0; r < rounds; ++r) EXPECT_EQ(throws[r], 1) << "round " << r;
  EXPECT_EQ(bystander_throws, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Delivery, ::testing::ValuesIn(request_cases),
                         nivor_test::case_name);

TEST(Interrupt, AFinishedThreadKeepsTheRequestUndelivered) {
  nivor::thread t([] {});
  nivor_test::wait_until_finished(t.get_thread_info());
  t.interrupt();
  EXPECT_TRUE(t.interruption_requested());
  t.join();
  EXPECT_FALSE(t.interruption_requested());  // no thread any more
}

// ---------------------------------------------------------------------------
// Interruptible waits

// What a waiter saw once its wait ended.
struct wait_outcome {
  bool threw = false;
  bool owned_lock = false;
  bool pending_after = true;
  bool published_after = true;
};

void record_outcome(wait_outcome& out, bool threw, const nivor::unique_lock<nivor::mutex>& lk) {
  out.threw = threw;
  out.owned_lock = lk.owns_lock();
  out.pending_after = nivor::this_thread::interruption_requested();
  out.published_after = is_waiting(get_current_thread_data());
}

TEST(InterruptibleWait, BlockedWaitsEndWithThreadInterruptedAndTheLockHeld) {
  using wait_fn =
      std::function<void(nivor::condition_variable&, nivor::unique_lock<nivor::mutex>&)>;
  const std::vector<std::pair<const char*, wait_fn>> waits = {
      {"wait", [](auto& cv, auto& lk) { cv.wait(lk); }},
      {"wait with predicate", [](auto& cv, auto& lk) { cv.wait(lk, [] { return false; }); }},
      {"do_wait_until",
       [](auto& cv, auto& lk) {
         cv.do_wait_until(lk,
                          nivor::detail::to_real_deadline(std::chrono::system_clock::now() + 1h));
       }},
      {"wait_until steady",
       [](auto& cv, auto& lk) { cv.wait_until(lk, std::chrono::steady_clock::now() + 1h); }},
      {"wait_for", [](auto& cv, auto& lk) { cv.wait_for(lk, 1h); }},
      {"wait_for with predicate",
       [](auto& cv, auto& lk) { cv.wait_for(lk, 1h, [] { return false; }); }},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.first);
    nivor::mutex m;
    nivor::condition_variable cv;
    wait_outcome out;
    nivor::thread t([&] {
      nivor::unique_lock<nivor::mutex> lk(m);
      const bool threw = interrupted([&] { w.second(cv, lk); });
      record_outcome(out, threw, lk);
    });
    wait_until_waiting(t.get_thread_info());
    t.interrupt();
    t.join();
    EXPECT_TRUE(out.threw);
    EXPECT_TRUE(out.owned_lock);
    EXPECT_FALSE(out.pending_after);
    EXPECT_FALSE(out.published_after);
  }
}

TEST(InterruptibleWait, OtherWaitersOfTheSameConditionSeeASpuriousWakeUp) {
  nivor::mutex m;
  nivor::condition_variable cv;
  bool done = false;
  std::atomic<int> bystander_wakeups{0};
  nivor::thread bystander([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    while (!done) {
      cv.wait(lk);
      if (!done) ++bystander_wakeups;
    }
  });
  wait_outcome out;
  nivor::thread target([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    record_outcome(out, interrupted([&] { cv.wait(lk); }), lk);
  });
  wait_until_waiting(bystander.get_thread_info());
  wait_until_waiting(target.get_thread_info());
  target.interrupt();
  target.join();
  EXPECT_TRUE(out.threw);
  // The broadcast reached the bystander too, which found nothing changed.
  while (bystander_wakeups.load() == 0) std::this_thread::yield();
  {
    nivor::lock_guard<nivor::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  bystander.join();
  EXPECT_GE(bystander_wakeups.load(), 1);
}

TEST(InterruptibleWait, APendingRequestThrowsBeforeTheWaitBlocks) {
  call_counter waits(nivor_test::call::pthread_cond_wait);
  call_counter timed_waits(nivor_test::call::pthread_cond_timedwait);
  gate first_requested, first_done, second_requested;
  wait_outcome first, second;
  nivor::thread t([&] {
    nivor::mutex m;
    nivor::condition_variable cv;
    nivor::unique_lock<nivor::mutex> lk(m);
    first_requested.wait();
    call_counter::mark();
    bool threw = interrupted([&] { cv.wait(lk); });
    call_counter::unmark();
    record_outcome(first, threw, lk);
    first_done.open();
    second_requested.wait();
    // A deadline already past does not win over a pending request either.
    call_counter::mark();
    threw = interrupted([&] {
      cv.do_wait_until(lk,
                       nivor::detail::real_platform_timepoint(nivor::detail::platform_duration(0)));
    });
    call_counter::unmark();
    record_outcome(second, threw, lk);
  });
  t.interrupt();
  first_requested.open();
  first_done.wait();
  t.interrupt();
  second_requested.open();
  t.join();
  for (const wait_outcome* o : {&first, &second}) {
    EXPECT_TRUE(o->threw);
    EXPECT_TRUE(o->owned_lock);
    EXPECT_FALSE(o->pending_after);
    EXPECT_FALSE(o->published_after);
  }
  EXPECT_EQ(waits.count(), 0u);
  EXPECT_EQ(timed_waits.count(), 0u);
}

TEST(InterruptibleWait, WithInterruptionDisabledOnlyANotificationEndsTheWait) {
  nivor::mutex m;
  nivor::condition_variable cv;
  bool ready = false, go = false, threw_in_wait = true, pending_after_wait = false;
  bool threw_after_scope = false;
  nivor::thread t([&] {
    {
      nivor::this_thread::disable_interruption di;
      nivor::unique_lock<nivor::mutex> lk(m);
      ready = true;
      threw_in_wait = interrupted([&] { cv.wait(lk, [&] { return go; }); });
      pending_after_wait = nivor::this_thread::interruption_requested();
    }
    threw_after_scope = interrupted([] { nivor::this_thread::interruption_point(); });
  });
  // Once the waiter is ready and has let go of m, it is inside its wait.
  for (;;) {
    nivor::lock_guard<nivor::mutex> lock(m);
    if (ready) break;
  }
  {
    nivor::lock_guard<nivor::mutex> lock(m);
    t.interrupt();
    // The disabled wait published nothing, so the request woke nobody.
    EXPECT_FALSE(is_waiting(t.get_thread_info().get()));
    go = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_FALSE(threw_in_wait);
  EXPECT_TRUE(pending_after_wait);
  EXPECT_TRUE(threw_after_scope);
}

TEST(InterruptibleWait, InterruptionWinsOverANotificationThatArrivesWithIt) {
  nivor::mutex m;
  nivor::condition_variable cv;
  bool notified = false;
  wait_outcome out;
  nivor::thread t([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    record_outcome(out, interrupted([&] { cv.wait(lk, [&] { return notified; }); }), lk);
  });
  wait_until_waiting(t.get_thread_info());
  {
    // Both arrive while the waiter is still inside its wait (published):
    // the request first, so the waiter cannot have unpublished before it.
    nivor::lock_guard<nivor::mutex> lock(m);
    t.interrupt();
    notified = true;
    cv.notify_all();
  }
  t.join();
  EXPECT_TRUE(out.threw);
  EXPECT_TRUE(out.owned_lock);
  EXPECT_FALSE(out.pending_after);
}

// Holds a waiting thread at its nth call of `hold_at` inside a wait, until
// an interrupter has set its request and is about to lock the waiting
// mutex (the condition's internal mutex). Then the held call goes ahead
// (result 0) or reports `result` at once.
class interrupt_in_wait {
 public:
  interrupt_in_wait(nivor_test::call hold_at, unsigned nth, int result)
      : hold_(hold_at, result,
              [this, nth, result] {
                if (!is_waiter || ++waiter_calls != nth) return false;
                waiter_held_ = true;
                while (!interrupter_at_waiting_mutex_) std::this_thread::yield();
                return result != 0;
              }),
        watch_(nivor_test::call::pthread_mutex_lock, 0, [this] {
          // interrupt() locks the record's state_mutex, then the waiting mutex.
          if (interrupter_locks >= 0 && ++interrupter_locks == 2) {
            interrupter_at_waiting_mutex_ = true;
          }
          return false;
        }) {}

  // Called on the waiting thread around its wait.
  static void waiter(bool on) {
    is_waiter = on;
    waiter_calls = 0;
  }

  // Called on the interrupting thread (not the waiter).
  void interrupt(nivor::thread& target) {
    while (!waiter_held_) std::this_thread::yield();
    interrupter_locks = 0;
    target.interrupt();
    interrupter_locks = -1;
  }
  bool held() const { return waiter_held_ && interrupter_at_waiting_mutex_; }

 private:
  static inline thread_local bool is_waiter = false;
  static inline thread_local unsigned waiter_calls = 0;
  static inline thread_local int interrupter_locks = -1;  // counting once >= 0
  std::atomic<bool> waiter_held_{false};
  std::atomic<bool> interrupter_at_waiting_mutex_{false};
  nivor_test::fault hold_;
  nivor_test::fault watch_;
};

TEST(InterruptibleWait, ARequestBetweenTheCheckAndThePosixWaitIsNotLost) {
  // The waiter has checked for a request, published its condition and let
  // go of its record's state_mutex, and is about to release the caller's
  // mutex (its second unlock in the wait; the first is state_mutex's). An
  // interrupter that comes now must find the condition's internal mutex
  // held, so its broadcast can only come once the waiter waits.
  interrupt_in_wait window(nivor_test::call::pthread_mutex_unlock, 2, 0);
  nivor::mutex m;
  nivor::condition_variable cv;
  wait_outcome out;
  nivor::thread waiter([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    interrupt_in_wait::waiter(true);
    const bool threw = interrupted([&] { cv.wait(lk); });
    interrupt_in_wait::waiter(false);
    record_outcome(out, threw, lk);
  });
  std::thread interrupter([&] { window.interrupt(waiter); });
  interrupter.join();
  waiter.join();
  EXPECT_TRUE(window.held());
  EXPECT_TRUE(out.threw);
  EXPECT_TRUE(out.owned_lock);
  EXPECT_FALSE(out.pending_after);
  EXPECT_FALSE(out.published_after);
}

// The mailbox pattern: two consumers wait for items, a producer queues one
// and calls notify_one. The woken consumer is held after its wait has
// unpublished its condition, at its relock of the mailbox mutex, while it
// is interrupted (the interrupt finds nothing to wake). The wait must still
// return normally, so the consumer takes the item, and the request stays
// pending for its next interruption point: no notification is consumed by
// an interruption that came too late to wake anybody.
TEST(InterruptibleWait, ARequestAfterTheWaitUnpublishedConsumesNoNotification) {
  nivor::mutex m;
  nivor::condition_variable cv;
  std::deque<int> mailbox;
  bool done = false;
  std::atomic<int> taken{0};
  std::atomic<thread_data_base*> held{nullptr};
  gate item_taken, requested;
  static thread_local bool inside_wait = false;
  nivor_test::fault hold(
      nivor_test::call::pthread_mutex_lock, 0, nivor_test::on{m.native_handle()}, [&] {
        thread_data_base* expected = nullptr;
        if (!inside_wait || !held.compare_exchange_strong(expected, get_current_thread_data())) {
          return false;
        }
        requested.wait();
        return false;
      });
  std::atomic<int> interrupted_consumers{0};
  const auto consumer = [&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    try {
      for (;;) {
        inside_wait = true;
        cv.wait(lk, [&] { return !mailbox.empty() || done; });
        inside_wait = false;
        if (mailbox.empty()) return;
        mailbox.pop_front();
        ++taken;
        item_taken.open();
      }
    } catch (const nivor::thread_interrupted&) {
      inside_wait = false;
      ++interrupted_consumers;
    }
  };
  nivor::thread consumers[2] = {nivor::thread(consumer), nivor::thread(consumer)};
  for (nivor::thread& c : consumers) wait_until_waiting(c.get_thread_info());
  {
    nivor::lock_guard<nivor::mutex> lock(m);
    mailbox.push_back(1);
  }
  cv.notify_one();
  while (!held.load()) std::this_thread::yield();
  for (nivor::thread& c : consumers) {
    if (c.get_thread_info().get() == held.load()) c.interrupt();
  }
  requested.open();
  item_taken.wait();  // a lost notification leaves the item queued for ever
  {
    nivor::lock_guard<nivor::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  for (nivor::thread& c : consumers) c.join();
  EXPECT_EQ(taken.load(), 1);
  // The request was delivered at the consumer's next wait.
  EXPECT_EQ(interrupted_consumers.load(), 1);
}

TEST(InterruptibleWait, InterruptionWinsOverATimeout) {
  // The timed wait reports ETIMEDOUT with the request already in: it throws
  // instead of returning false.
  interrupt_in_wait window(nivor_test::call::pthread_cond_timedwait, 1, ETIMEDOUT);
  nivor::mutex m;
  nivor::condition_variable cv;
  wait_outcome out;
  bool result = true;
  nivor::thread waiter([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    interrupt_in_wait::waiter(true);
    const bool threw = interrupted([&] {
      result = cv.do_wait_until(
          lk, nivor::detail::to_real_deadline(std::chrono::system_clock::now() + 1h));
    });
    interrupt_in_wait::waiter(false);
    record_outcome(out, threw, lk);
  });
  std::thread interrupter([&] { window.interrupt(waiter); });
  interrupter.join();
  waiter.join();
  EXPECT_TRUE(window.held());
  EXPECT_TRUE(out.threw);
  EXPECT_TRUE(result);  // untouched: no result was returned
  EXPECT_TRUE(out.owned_lock);
  EXPECT_FALSE(out.published_after);
}

TEST(InterruptibleWait, ConditionVariableAnyTakesPartInTheProtocol) {
  std::mutex m;
  nivor::condition_variable_any cv;
  bool threw = false, owned = false;
  nivor::thread t([&] {
    std::unique_lock<std::mutex> lk(m);
    threw = interrupted([&] { cv.wait(lk); });
    owned = lk.owns_lock();
  });
  wait_until_waiting(t.get_thread_info());
  t.interrupt();
  t.join();
  EXPECT_TRUE(threw);
  EXPECT_TRUE(owned);
}

// ---------------------------------------------------------------------------
// Interruptible sleeps and joins

TEST(Sleep, InterruptibleSleepsEndWithThreadInterrupted) {
  const std::vector<std::pair<const char*, std::function<void()>>> sleeps = {
      {"sleep_for", [] { nivor::this_thread::sleep_for(1h); }},
      {"sleep_until steady",
       [] { nivor::this_thread::sleep_until(std::chrono::steady_clock::now() + 1h); }},
      {"sleep_until system",
       [] { nivor::this_thread::sleep_until(std::chrono::system_clock::now() + 1h); }},
  };
  for (const auto& s : sleeps) {
    SCOPED_TRACE(s.first);
    bool threw = false;
    nivor::thread t([&] { threw = interrupted(s.second); });
    wait_until_waiting(t.get_thread_info());
    t.interrupt();
    t.join();
    EXPECT_TRUE(threw);
  }
}

TEST(Sleep, ASleepWhoseTimeIsUpIsStillAnInterruptionPoint) {
  gate requested;
  std::vector<bool> threw;
  nivor::thread t([&] {
    requested.wait();
    threw.push_back(interrupted([] { nivor::this_thread::sleep_for(0s); }));
    threw.push_back(interrupted([] { nivor::this_thread::sleep_for(0s); }));
  });
  t.interrupt();
  requested.open();
  t.join();
  EXPECT_EQ(threw, (std::vector<bool>{true, false}));
}

TEST(Sleep, NonInterruptibleSleepsLeaveTheRequestPending) {
  gate requested;
  bool threw_in_sleep = true, pending = false, threw_after = false;
  nivor::thread t([&] {
    requested.wait();
    threw_in_sleep = interrupted([] {
      nivor::this_thread::no_interruption_point::hidden::sleep_for_internal(
          nivor::detail::platform_duration(1));
      nivor::this_thread::no_interruption_point::sleep_for(1ns);
      nivor::this_thread::no_interruption_point::sleep_until(std::chrono::steady_clock::now());
    });
    pending = nivor::this_thread::interruption_requested();
    threw_after = interrupted([] { nivor::this_thread::interruption_point(); });
  });
  t.interrupt();
  requested.open();
  t.join();
  EXPECT_FALSE(threw_in_sleep);
  EXPECT_TRUE(pending);
  EXPECT_TRUE(threw_after);
}

TEST(Join, AnInterruptedJoinerLeavesTheTargetJoinable) {
  using join_fn = std::function<void(nivor::thread&)>;
  const std::vector<std::pair<const char*, join_fn>> joins = {
      {"join", [](nivor::thread& t) { t.join(); }},
      {"try_join_for", [](nivor::thread& t) { t.try_join_for(1h); }},
      {"try_join_until system",
       [](nivor::thread& t) { t.try_join_until(std::chrono::system_clock::now() + 1h); }},
      {"try_join_until steady",
       [](nivor::thread& t) { t.try_join_until(std::chrono::steady_clock::now() + 1h); }},
  };
  for (const auto& j : joins) {
    SCOPED_TRACE(j.first);
    gate release;
    nivor::thread target([&] { release.wait(); });
    bool threw = false;
    nivor::thread joiner([&] { threw = interrupted([&] { j.second(target); }); });
    wait_until_waiting(joiner.get_thread_info());
    joiner.interrupt();
    joiner.join();
    EXPECT_TRUE(threw);
    EXPECT_TRUE(target.joinable());
    release.open();
    target.join();
    EXPECT_FALSE(target.joinable());
  }
}

// Joining a thread that has already finished does not wait, so it is no
// interruption point: with a request pending on the joiner, every kind of
// join joins (a deadline already past included), and the request stays
// pending for the joiner's next interruption point. The same when another
// thread object on the record has made the POSIX join already.
TEST(Join, AFinishedThreadIsJoinedWithoutDeliveringAPendingRequest) {
  using join_fn = std::function<bool(nivor::thread&)>;
  const std::vector<std::pair<const char*, join_fn>> joins = {
      {"join",
       [](nivor::thread& t) {
         t.join();
         return true;
       }},
      {"try_join_for", [](nivor::thread& t) { return t.try_join_for(1h); }},
      {"try_join_for past", [](nivor::thread& t) { return t.try_join_for(-1h); }},
      {"try_join_until system",
       [](nivor::thread& t) { return t.try_join_until(std::chrono::system_clock::now() + 1h); }},
      {"try_join_until system past",
       [](nivor::thread& t) { return t.try_join_until(std::chrono::system_clock::now() - 1h); }},
      {"try_join_until steady",
       [](nivor::thread& t) { return t.try_join_until(std::chrono::steady_clock::now() + 1h); }},
  };
  for (const bool joined_elsewhere : {false, true}) {
    for (const auto& j : joins) {
      SCOPED_TRACE(std::string(j.first) + (joined_elsewhere ? ", joined elsewhere" : ""));
      nivor::thread target([] {});
      gate requested;
      bool threw = true, joined = false, still_pending = false, delivered_later = false;
      // Started before the target is joined, so that it cannot get the
      // target's POSIX handle, which the self-join check compares.
      nivor::thread joiner([&] {
        requested.wait();
        threw = interrupted([&] { joined = j.second(target); });
        still_pending = nivor::this_thread::interruption_requested();
        delivered_later = interrupted([] { nivor::this_thread::interruption_point(); });
      });
      if (joined_elsewhere) {
        nivor::thread other = nivor_test::share(target);
        other.join();
      } else {
        nivor_test::wait_until_finished(target.get_thread_info());
      }
      joiner.interrupt();
      requested.open();
      joiner.join();
      EXPECT_FALSE(threw);
      EXPECT_TRUE(joined);
      EXPECT_FALSE(target.joinable());
      EXPECT_TRUE(still_pending);
      EXPECT_TRUE(delivered_later);
      if (target.joinable()) target.join();
    }
  }
}

// A timed join that finds another joiner making the POSIX join waits for
// that join within its own deadline too. The other joiner (through a second
// thread object on the same record) is held inside pthread_join.
TEST(Join, ATimedJoinWaitingForAnotherJoinersPosixJoinEndsByItsDeadline) {
  nivor::thread first([] {});
  nivor::thread second;
  nivor_test::record_of(second) = first.get_thread_info();
  nivor_test::wait_until_finished(first.get_thread_info());
  gate release;
  std::atomic<bool> joining{false};
  bool first_joined = false;
  {
    nivor_test::fault hold(nivor_test::call::pthread_join, 0, [&] {
      joining = true;
      release.wait();
      return false;
    });
    std::thread claimer([&] {
      first.join();
      first_joined = true;
    });
    while (!joining) std::this_thread::yield();
    EXPECT_FALSE(second.try_join_until(std::chrono::system_clock::now() - 1h));
    EXPECT_FALSE(second.try_join_for(-1h));
    EXPECT_TRUE(second.joinable());
    release.open();
    claimer.join();
  }
  EXPECT_TRUE(first_joined);
  // The claimer's join is complete now: a timed join finds it so.
  EXPECT_TRUE(second.try_join_for(24h));
  EXPECT_FALSE(second.joinable());
}

// Threads that join each other in a cycle (two joining each other, three
// in a ring). Every joiner is held at its join's first lock of its own
// record's state_mutex until all have got there, so each has done whatever
// its join does before that (a join that held its target's state_mutex at
// that point would close a cycle of locks). Then the joins must still end:
// a past deadline by itself, any other join by interrupting one joiner,
// whose thread then ends and lets the others' joins complete in turn.
struct cycle_case {
  const char* name;
  int threads;
  std::function<bool(nivor::thread&)> join;  // true: joined
  bool interrupt;                            // needed to break the cycle
};
void PrintTo(const cycle_case& c, std::ostream* os) {
  *os << c.name;
}

class JoinCycle : public ::testing::TestWithParam<cycle_case> {};

TEST_P(JoinCycle, NeitherDeadlocksNorOutlivesItsDeadlineAndAnInterruptBreaksIt) {
  const cycle_case& c = GetParam();
  const int n = c.threads;
  static thread_local bool joining = false, arrived = false;
  std::atomic<int> at_barrier{0};
  nivor_test::fault barrier(nivor_test::call::pthread_mutex_lock, 0, [&] {
    if (!joining || arrived) return false;
    thread_data_base* const self = get_current_thread_data();
    if (!self || nivor_test::current_object() != self->state_mutex.native_handle()) return false;
    arrived = true;
    ++at_barrier;
    while (at_barrier.load() < n) std::this_thread::yield();
    return false;
  });
  std::vector<nivor::thread> ts(static_cast<std::size_t>(n));
  gate all_made, all_done;
  std::atomic<int> bodies_done{0};
  std::vector<int> outcome(ts.size(), -1);  // 0 not joined, 1 joined, 2 interrupted
  for (std::size_t i = 0; i < ts.size(); ++i) {
    ts[i] = nivor::thread([&, i] {
      all_made.wait();
      joining = true;
      try {
        outcome[i] = c.join(ts[(i + 1) % ts.size()]) ? 1 : 0;
      } catch (const nivor::thread_interrupted&) {
        outcome[i] = 2;
      }
      joining = false;
      if (++bodies_done == n) all_done.open();
    });
  }
  all_made.open();
  if (c.interrupt) {
    std::vector<thread_data_ptr> records;
    for (nivor::thread& t : ts) records.push_back(t.get_thread_info());
    for (const thread_data_ptr& r : records) wait_until_waiting(r);
    ts[0].interrupt();
  }
  // Only once no joiner uses the thread objects any more (a thread object
  // is not to be joined from two threads at once).
  all_done.wait();
  for (nivor::thread& t : ts) {
    if (t.joinable()) t.join();
  }
  EXPECT_EQ(at_barrier.load(), n);
  if (!c.interrupt) {
    // Each timed out, or found its target already ended (and joined it);
    // the first to return cannot have found its target ended.
    int timed_out = 0;
    for (std::size_t i = 0; i < outcome.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(outcome[i] == 0 || outcome[i] == 1) << outcome[i];
      timed_out += outcome[i] == 0;
    }
    EXPECT_GE(timed_out, 1);
  } else {
    for (std::size_t i = 0; i < outcome.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(outcome[i], i == 0 ? 2 : 1);
    }
  }
}

const auto past = [] { return std::chrono::system_clock::now() - 1h; };

const cycle_case cycle_cases[] = {
    {"TwoTimedPastDeadline", 2, [](nivor::thread& t) { return t.try_join_until(past()); }, false},
    {"ThreeTimedPastDeadline", 3, [](nivor::thread& t) { return t.try_join_until(past()); }, false},
    {"TwoSteadyPastDeadline", 2, [](nivor::thread& t) { return t.try_join_for(-1h); }, false},
    {"TwoTimedFarDeadline", 2,
     [](nivor::thread& t) { return t.try_join_until(std::chrono::system_clock::now() + 24h); },
     true},
    {"ThreeSteadyFarDeadline", 3, [](nivor::thread& t) { return t.try_join_for(24h); }, true},
    {"TwoUntimed", 2,
     [](nivor::thread& t) {
       t.join();
       return true;
     },
     true},
    {"ThreeUntimed", 3,
     [](nivor::thread& t) {
       t.join();
       return true;
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Table, JoinCycle, ::testing::ValuesIn(cycle_cases), nivor_test::case_name);

// ---------------------------------------------------------------------------
// Disabling and restoring

TEST(DisableRestore, NestingFollowsTheScopes) {
  gate requested;
  std::vector<std::string> log;
  const auto note = [&](const char* where) {
    log.push_back(std::string(where) +
                  (nivor::this_thread::interruption_enabled() ? ":on" : ":off"));
  };
  const auto point = [&](const char* where) {
    if (interrupted([] { nivor::this_thread::interruption_point(); })) {
      log.push_back(std::string(where) + ":threw");
    }
  };
  nivor::thread t([&] {
    requested.wait();
    note("start");
    {
      nivor::this_thread::disable_interruption a;  // saves true, disables
      note("a");
      {
        nivor::this_thread::disable_interruption b;  // saves false, changes nothing
        note("b");
        {
          nivor::this_thread::restore_interruption rb(b);  // b did not disable: nothing
          note("rb");
          point("rb");
        }
        {
          nivor::this_thread::restore_interruption ra(a);  // a disabled: enables
          note("ra");
          point("ra");
        }
        note("after ra");
        point("after ra");
      }
      note("after b");
    }
    note("after a");
  });
  t.interrupt();
  requested.open();
  t.join();
  EXPECT_EQ(log,
            (std::vector<std::string>{"start:on", "a:off", "b:off", "rb:off", "ra:on", "ra:threw",
                                      "after ra:off", "after b:off", "after a:on"}));
}

TEST(DisableRestore, ARequestMadeWhileDisabledIsDeliveredOnceEnabledAgain) {
  gate requested;
  std::vector<bool> threw;
  nivor::thread t([&] {
    {
      nivor::this_thread::disable_interruption di;
      requested.wait();
      threw.push_back(interrupted([] { nivor::this_thread::interruption_point(); }));
      nivor::mutex m;
      nivor::condition_variable cv;
      nivor::unique_lock<nivor::mutex> lk(m);
      threw.push_back(interrupted([&] { cv.wait_for(lk, 0s); }));
      threw.push_back(nivor::this_thread::interruption_requested());
    }
    threw.push_back(interrupted([] { nivor::this_thread::interruption_point(); }));
  });
  t.interrupt();
  requested.open();
  t.join();
  EXPECT_EQ(threw, (std::vector<bool>{false, false, true, true}));
}

// ---------------------------------------------------------------------------
// Threads the library did not start

struct raw_thread_report {
  bool had_record_before = true;
  bool enabled = true;
  bool requested = true;
  bool threw = true;
  bool had_record_after_scopes = true;
  bool published = true;
  bool same_record_twice = false;
  bool made_record_interruptible = true;
  bool enabled_after_pair = true;
};

void* raw_thread_body(void* arg) {
  raw_thread_report& r = *static_cast<raw_thread_report*>(arg);
  r.had_record_before = get_current_thread_data() != nullptr;
  // No record: every query is "disabled, nothing pending", and nothing here
  // makes a record.
  r.enabled = nivor::this_thread::interruption_enabled();
  r.requested = nivor::this_thread::interruption_requested();
  r.threw = interrupted([] { nivor::this_thread::interruption_point(); });
  {
    nivor::this_thread::disable_interruption d;
    nivor::this_thread::restore_interruption re(d);
  }
  nivor::mutex m;
  nivor::condition_variable cv;
  {
    nivor::unique_lock<nivor::mutex> lk(m);
    cv.wait_for(lk, 0s);
  }
  r.had_record_after_scopes = get_current_thread_data() != nullptr;

  // A record made on demand, by the first operation that must store one.
  nivor::this_thread::at_thread_exit([] {});
  thread_data_base* const first = get_current_thread_data();
  static nivor::thread_specific_ptr<int> slot;
  slot.reset(new int(1));
  r.same_record_twice = first != nullptr && get_current_thread_data() == first;
  r.made_record_interruptible = first && first->interruptible;
  {
    nivor::this_thread::disable_interruption d;
    nivor::this_thread::restore_interruption re(d);
    r.enabled_after_pair = nivor::this_thread::interruption_enabled();
  }
  {
    // Its waits are unarmed: nothing is published.
    nivor::unique_lock<nivor::mutex> lk(m);
    cv.wait_for(lk, 0s);
    r.published = is_waiting(first);
  }
  return nullptr;
}

TEST(ExternalThread, GetsNoInterruptionStateAndARecordOnlyOnDemand) {
  raw_thread_report r;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, &raw_thread_body, &r), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  EXPECT_FALSE(r.had_record_before);
  EXPECT_FALSE(r.enabled);
  EXPECT_FALSE(r.requested);
  EXPECT_FALSE(r.threw);
  EXPECT_FALSE(r.had_record_after_scopes);
  EXPECT_TRUE(r.same_record_twice);
  EXPECT_FALSE(r.made_record_interruptible);
  EXPECT_FALSE(r.enabled_after_pair);
  EXPECT_FALSE(r.published);
}

TEST(ExternalThread, ALibraryThreadFindsItsOwnRecord) {
  thread_data_base* seen = nullptr;
  nivor::thread t([&] {
    nivor::this_thread::at_thread_exit([] {});  // must not make a second record
    seen = get_current_thread_data();
  });
  const thread_data_ptr record = t.get_thread_info();
  t.join();
  EXPECT_EQ(seen, record.get());
}

}  // namespace
