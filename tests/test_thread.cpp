// nivor::thread: start, join, timed join and detach (header and library
// level), attributes, names, ids, move semantics, and failed starts.
//
// Every wait on another thread is a handshake (a gate, or polling a record
// field under its lock); deadlines are either already past or far away.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "frozen/caller_layout.hpp"
#include "nivor/smart_ptr/weak_ptr.hpp"
#include "nivor/thread.hpp"
#include "support/clocks.hpp"
#include "support/fault_injection.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace {

using nivor::detail::thread_data_base;
using nivor::detail::thread_data_ptr;
using namespace std::chrono_literals;
using nivor_test::call_counter;
using nivor_test::gate;
using nivor_test::record_of;
using nivor_test::wait_until_finished;
using nivor_test::wait_until_waiting;

// Measured as a string literal, whose terminator alone counts as 1, so any text in the macro makes
// this true at compile time.
constexpr bool under_sanitizer = sizeof(NIVOR_TEST_SANITIZER) > 1;

// A callable that counts its live copies and remembers on which thread the
// copy it was invoked on (the record's) was destroyed.
struct probe {
  // Goes up in every constructor of probed_callable and down in its destructor, so 0 after a
  // failed start means that no copy was left behind in a record.
  std::atomic<int> live{0};
  // Publishes the two plain pthread_t fields below: they are written before this is set, so a
  // thread that has seen true may read them without a lock.
  std::atomic<bool> destroyed{false};
  pthread_t ran_on{};
  pthread_t destroyed_on{};
};
// The callable handed to the threads under test. With a gate in `hold` it keeps its thread running
// until the test opens the gate; with a null `hold` the call returns at once.
struct probed_callable {
  probe* p;
  gate* hold;
  // Not carried over by the copy and move constructors, so temporaries made on the way into the
  // record stay silent and the copy that was really called is the one that reports its
  // destruction.
  bool invoked = false;
  probed_callable(probe* p_, gate* hold_) : p(p_), hold(hold_) { ++p->live; }
  probed_callable(const probed_callable& o) : p(o.p), hold(o.hold) { ++p->live; }
  // The source keeps its pointer to the probe and is still counted until its own destructor runs,
  // so a move adds one here just as a copy does.
  probed_callable(probed_callable&& o) noexcept : p(o.p), hold(o.hold) { ++p->live; }
  ~probed_callable() {
    --p->live;
    // Last: once `destroyed` is seen, the probe may go away.
    if (invoked) {
      // Must be written before the store below, which lets the waiting test read it and then end
      // the probe's lifetime.
      p->destroyed_on = pthread_self();
      p->destroyed.store(true);
    }
  }
  void operator()() {
    invoked = true;
    p->ran_on = pthread_self();
    if (hold) hold->wait();
  }
};

// ---------------------------------------------------------------------------
// Start and join

std::atomic<int> disposed_values{0};
// Cleanup function of the thread-specific slot below. It owns the value it is given, and the
// counter lets the test see that the cleanup ran before join returned.
void dispose_value(int* p) {
  delete p;
  ++disposed_values;
}

// Three traces are left by one thread: the function body, an exit callback and a thread-specific
// value. The plain bools need no atomics, because they are read after join, which orders the
// thread's writes before the reads.
TEST(ThreadStart, JoinReturnsAfterTheFunctionAndItsExitSequence) {
  static nivor::thread_specific_ptr<int> slot(&dispose_value);
  // The counter has static storage, so a repeated run in the same process would otherwise start
  // from the previous run's total.
  disposed_values = 0;
  bool ran = false, exit_function_ran = false;
  nivor::thread t([&] {
    nivor::this_thread::at_thread_exit([&] { exit_function_ran = true; });
    // The slot takes ownership and nothing in the body frees the value, so the count of 1 below
    // can come only from the cleanup at thread exit.
    slot.reset(new int(42));
    ran = true;
  });
  EXPECT_TRUE(t.joinable());
  t.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(exit_function_ran);
  EXPECT_EQ(disposed_values.load(), 1);
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(t.get_id(), nivor::thread::id());
}

struct adder {
  int base;
  int add(int x) const { return base + x; }
};

// Each block starts a thread with one kind of argument and joins it before looking at the result,
// which is also what keeps the referenced locals alive for the thread's whole run.
TEST(ThreadStart, ArgumentsAreDecayCopiedAndInvokedLikeStdInvoke) {
  // Copies are made on the calling thread, before the thread runs.
  gate go;
  std::string seen;
  std::string text = "original";
  nivor::thread copied(
      [&](std::string s) {
        // Holds the thread back until the caller's string has been changed. If the thread had kept
        // a reference to `text` instead of a copy, it would now read "changed".
        go.wait();
        seen = s;
      },
      text);
  text = "changed";
  go.open();
  copied.join();
  EXPECT_EQ(seen, "original");

  // Move-only arguments and callables.
  std::unique_ptr<int> owned(new int(7));
  int got = 0;
  nivor::thread moved([&](std::unique_ptr<int> p) { got = *p; }, std::move(owned));
  moved.join();
  EXPECT_EQ(got, 7);
  // The constructor moved the pointer into the thread's own storage, so the caller's is null
  // whatever the thread did with it.
  EXPECT_EQ(owned, nullptr);

  // References through std::ref, member function pointers, plain functions.
  int counter = 0;
  // The reference_wrapper is what gets copied; it converts to int& at the call, so the 5 is added
  // to the caller's variable.
  nivor::thread by_ref([](int& c) { c += 5; }, std::ref(counter));
  by_ref.join();
  EXPECT_EQ(counter, 5);

  const adder a{10};
  int sum = 0;
  nivor::thread member([&](const adder* self) { sum = self->add(5); }, &a);
  member.join();
  EXPECT_EQ(sum, 15);
  std::atomic<int> member_result{0};
  // The member function pointer and the cref travel as ordinary arguments. The call goes to the
  // caller's own object, giving 10 + 1 = 11.
  nivor::thread member_ptr(
      [&](int (adder::*fn)(int) const, const adder& self) { member_result = (self.*fn)(1); },
      &adder::add, std::cref(a));
  member_ptr.join();
  EXPECT_EQ(member_result.load(), 11);

  // Static because a member function of a local struct cannot use the automatic variables of the
  // enclosing function; it is set to 0 separately so that a repeated run starts afresh.
  static std::atomic<int> plain_calls;
  plain_calls = 0;
  struct plain {
    static void fn(int n) { plain_calls += n; }
  };
  nivor::thread fn_thread(&plain::fn, 3);
  fn_thread.join();
  EXPECT_EQ(plain_calls.load(), 3);
}

TEST(ThreadStart, AThreadThatHasFinishedIsJoinedAtOnce) {
  nivor::thread t([] {});
  // Makes sure the record is marked finished before join looks at it, so this takes the path on
  // which there is nothing left to wait for.
  wait_until_finished(t.get_thread_info());
  t.join();
  EXPECT_FALSE(t.joinable());
  // The record is let go of: the entry cleared its self-reference.
}

TEST(ThreadStart, TheRecordsSelfReferenceIsClearedByTheNewThread) {
  nivor::thread t([] {});
  // A second reference, so that the record can still be inspected after join has made `t` let go
  // of it.
  const thread_data_ptr record = t.get_thread_info();
  t.join();
  EXPECT_FALSE(record->keep_alive);
  // The object gave up its reference in join and the entry cleared the self-reference, which
  // leaves just the local one. A count of 2 would mean a record that keeps itself alive for good.
  EXPECT_EQ(record.use_count(), 1);
}

TEST(ThreadStart, InterruptedRunEndsTheThreadNormally) {
  bool exit_function_ran = false;
  nivor::thread t([&] {
    nivor::this_thread::at_thread_exit([&] { exit_function_ran = true; });
    // Thrown by the body itself, without any request having been made. The entry has to swallow it
    // and still run the exit callbacks; an exception leaving the thread would end the whole
    // process.
    throw nivor::thread_interrupted();
  });
  t.join();
  EXPECT_TRUE(exit_function_ran);
}

// ---------------------------------------------------------------------------
// Objects that stand for no thread, and misuse the header rejects

TEST(EmptyThread, EveryOperationReportsNoThread) {
  nivor::thread t;
  EXPECT_FALSE(t.joinable());
  EXPECT_FALSE(t.join_noexcept());
  // Starts as true, so that a call which writes false to its output before finding no thread would
  // be noticed.
  bool joined = true;
  EXPECT_FALSE(t.do_try_join_until_noexcept(
      nivor::detail::real_platform_timepoint(nivor::detail::platform_duration(0)), joined));
  EXPECT_TRUE(joined);  // untouched
  // Detaching an empty object is a quiet no-op, unlike the throwing joins tested further down.
  t.detach();
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(t.native_handle(), pthread_t());
  t.interrupt();
  EXPECT_FALSE(t.interruption_requested());
  EXPECT_EQ(t.get_id(), nivor::thread::id());
  EXPECT_FALSE(t.get_thread_info());
}

// Runs `f` and checks that it throws thread_resource_error with exactly this code. An exception of
// another type is not caught here and fails the test through the framework; a plain return is
// reported as a failure.
void expect_resource_error(const std::function<void()>& f, int code) {
  try {
    f();
    ADD_FAILURE() << "no exception";
  } catch (const nivor::thread_resource_error& e) {
    EXPECT_EQ(e.code().value(), code);
    // Compared by address, since an error category is identified by its object and not by its
    // contents.
    EXPECT_EQ(&e.code().category(), &nivor::system::generic_category());
  }
}

TEST(EmptyThread, JoinsThrowEinval) {
  nivor::thread t;
  expect_resource_error([&] { t.join(); }, EINVAL);
  // With no thread to wait for, the error has to come at once; the hour would be spent only if the
  // check came after the wait.
  expect_resource_error([&] { t.try_join_for(1h); }, EINVAL);
  expect_resource_error([&] { t.try_join_until(std::chrono::system_clock::now()); }, EINVAL);
  nivor::thread done([] {});
  // The first join empties the object, so the second one must fail just as on an object that never
  // had a thread.
  done.join();
  expect_resource_error([&] { done.join(); }, EINVAL);
}

// The thread tries four ways to join itself and records a code for each, with 0 for an attempt
// that returned. Four EDEADLK values in the vector therefore show that each attempt threw and that
// none was skipped.
TEST(SelfJoin, IsRejectedWithEdeadlkBeforeTheLibraryIsCalled) {
  gate constructed;
  nivor::thread t;
  std::vector<int> codes;
  t = nivor::thread([&] {
    // The body uses `t`, which the main thread is still assigning. Waiting here keeps it from
    // reading the object before the new thread has been moved in.
    constructed.wait();
    for (const auto& attempt : std::vector<std::function<void()>>{
             [&] { t.join(); }, [&] { t.try_join_for(0s); },
             [&] { t.try_join_until(std::chrono::steady_clock::now() + 1h); },
             [&] { t.try_join_until(std::chrono::system_clock::now() + 1h); }}) {
      try {
        attempt();
        codes.push_back(0);
      } catch (const nivor::thread_resource_error& e) {
        codes.push_back(e.code().value());
      }
    }
  });
  constructed.open();
  // The refused self-joins must not have used up the record, so this join from another thread
  // still succeeds. It also makes `codes` readable without a lock.
  t.join();
  EXPECT_EQ(codes, std::vector<int>(4, EDEADLK));
}

// ---------------------------------------------------------------------------
// Timed joins over every clock

// A clock of its own, so that the generic dispatch is exercised; it runs
// at steady_clock's pace from its own epoch.
using other_clock = nivor_test::shifted_steady_clock<1000>;

// One way of calling a timed join, with a name for the failure trace. The deadline is computed
// inside the function, so "now" means the moment of the call and not the moment the table was
// built.
struct timed_join_case {
  const char* name;
  std::function<bool(nivor::thread&)> join;
};

// Deadlines that have passed, including values that are awkward to convert. For instance -1500 ms
// before the epoch, as a timespec with non-negative nanoseconds, is -2 s plus 500000000 ns, and
// subtracting the current time from the steady minimum would overflow.
std::vector<timed_join_case> past_deadlines() {
  using namespace std::chrono;
  return {
      {"system epoch",
       [](nivor::thread& t) { return t.try_join_until(system_clock::time_point()); }},
      {"system before epoch",
       [](nivor::thread& t) { return t.try_join_until(system_clock::time_point(-1500ms)); }},
      {"system now - 1h",
       [](nivor::thread& t) { return t.try_join_until(system_clock::now() - 1h); }},
      {"steady min",
       [](nivor::thread& t) { return t.try_join_until(steady_clock::time_point::min()); }},
      {"steady now - 1h",
       [](nivor::thread& t) { return t.try_join_until(steady_clock::now() - 1h); }},
      {"other clock now", [](nivor::thread& t) { return t.try_join_until(other_clock::now()); }},
      {"for 0", [](nivor::thread& t) { return t.try_join_for(0s); }},
      {"for -1s", [](nivor::thread& t) { return t.try_join_for(-1s); }},
  };
}

// Deadlines that cannot arrive during the test. The extreme ones must be capped and not wrap into
// the past: now plus the largest duration does not fit, and 1e300 seconds is far beyond the
// roughly 9.2e18 nanoseconds a signed 64-bit count can hold.
std::vector<timed_join_case> far_deadlines() {
  using namespace std::chrono;
  return {
      {"system now + 1h",
       [](nivor::thread& t) { return t.try_join_until(system_clock::now() + 1h); }},
      {"system max",
       [](nivor::thread& t) { return t.try_join_until(system_clock::time_point::max()); }},
      {"steady now + 1h",
       [](nivor::thread& t) { return t.try_join_until(steady_clock::now() + 1h); }},
      {"steady max",
       [](nivor::thread& t) { return t.try_join_until(steady_clock::time_point::max()); }},
      {"other clock + 1h",
       [](nivor::thread& t) { return t.try_join_until(other_clock::now() + 1h); }},
      {"for 1h", [](nivor::thread& t) { return t.try_join_for(1h); }},
      {"for max", [](nivor::thread& t) { return t.try_join_for(nanoseconds::max()); }},
      {"for 1e300 s (double)",
       [](nivor::thread& t) { return t.try_join_for(duration<double>(1e300)); }},
  };
}

TEST(TimedJoin, APassedDeadlineOnARunningThreadLeavesItJoinable) {
  for (const auto& c : past_deadlines()) {
    SCOPED_TRACE(c.name);
    gate release;
    // The closed gate guarantees that the thread is still running when the timed join gives up, so
    // false is the one right answer.
    nivor::thread t([&] { release.wait(); });
    EXPECT_FALSE(c.join(t));
    EXPECT_TRUE(t.joinable());
    release.open();
    // A timed join that gave up must have left the join unclaimed; otherwise this one could not
    // complete.
    t.join();
    EXPECT_FALSE(t.joinable());
  }
}

TEST(TimedJoin, AFarDeadlineJoinsAThreadThatFinishes) {
  for (const auto& c : far_deadlines()) {
    SCOPED_TRACE(c.name);
    gate release;
    nivor::thread t([&] { release.wait(); });
    // Opened just before the join, so the thread may end before the wait starts or during it. Both
    // orders must give true long before the deadline.
    release.open();
    EXPECT_TRUE(c.join(t));
    EXPECT_FALSE(t.joinable());
  }
}

TEST(TimedJoin, APassedDeadlineStillJoinsAFinishedThread) {
  for (const auto& c : past_deadlines()) {
    SCOPED_TRACE(c.name);
    nivor::thread t([] {});
    // The thread is known to have finished, so the result must not depend on the deadline: the
    // finished state has to be looked at before the time is.
    wait_until_finished(t.get_thread_info());
    EXPECT_TRUE(c.join(t));
    EXPECT_FALSE(t.joinable());
  }
}

// The two results answer different questions. The return value says whether the object stood for a
// thread at all, and `joined` says whether the thread was joined in time; a timeout is true with
// false, while an empty object returns false.
TEST(TimedJoin, LibraryResultAndJoinedFlag) {
  gate release;
  nivor::thread t([&] { release.wait(); });
  // Set to the opposite of the expected result, so that the check below proves the call wrote it.
  bool joined = true;
  // A count of zero on the real-time clock is its epoch, so this deadline has long passed.
  const auto past = nivor::detail::real_platform_timepoint(nivor::detail::platform_duration(0));
  EXPECT_TRUE(t.do_try_join_until_noexcept(past, joined));
  EXPECT_FALSE(joined);
  EXPECT_TRUE(t.joinable());
  release.open();
  const auto far = nivor::detail::to_real_deadline(std::chrono::system_clock::now() + 1h);
  EXPECT_TRUE(t.do_try_join_until_noexcept(far, joined));
  EXPECT_TRUE(joined);
  EXPECT_FALSE(t.joinable());
}

// ---------------------------------------------------------------------------
// Several parties on one record

TEST(JoinProtocol, TwoJoinersMakeOnePosixJoin) {
  call_counter joins(nivor_test::call::pthread_join);
  gate release;
  nivor::thread target([&] { release.wait(); });
  // A second object for the same record, as the record protocol allows.
  nivor::thread second;
  record_of(second) = target.get_thread_info();

  std::atomic<int> returned{0};
  const auto joiner = [&](nivor::thread* t) {
    // The joiners mark themselves and the main thread does not, so the expected count of 1 leaves
    // out the two joins of `a` and `b` made below.
    call_counter::mark();
    t->join();
    ++returned;
  };
  nivor::thread a(joiner, &target);
  nivor::thread b(joiner, &second);
  // Both joiners wait on the target's record before it may finish.
  wait_until_waiting(a.get_thread_info());
  wait_until_waiting(b.get_thread_info());
  // Opened only now, because a target that ended earlier could let one joiner arrive after the
  // other was done, and the case of two waiting at once would go untested.
  release.open();
  a.join();
  b.join();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_EQ(joins.count(), 1u);
  EXPECT_FALSE(target.joinable());
  EXPECT_FALSE(second.joinable());
}

// The detaching object and the joining object share one record, and whoever claims it first makes
// the single POSIX call. The other side only lets go of its reference, so both objects end up
// empty in each round.
TEST(JoinProtocol, ADetachRacingAJoinMakesExactlyOnePosixCall) {
  call_counter joins(nivor_test::call::pthread_join);
  call_counter detaches(nivor_test::call::pthread_detach);
  for (int round = 0; round < 50; ++round) {
    // The counters run on across the rounds, so each round compares against the values it started
    // with.
    const unsigned joins_before = joins.count(), detaches_before = detaches.count();
    // The probe and the gate live on this stack for one round while the target's callable points
    // at them. The wait for `destroyed` at the end of the round keeps them alive until the
    // callable has made its last access.
    probe p;
    gate release;
    nivor::thread target(probed_callable(&p, &release));
    nivor::thread for_joiner;
    record_of(for_joiner) = target.get_thread_info();
    gate go;
    std::thread joiner([&] {
      call_counter::mark();
      go.wait();
      for_joiner.join();
    });
    go.open();
    if (round % 2) release.open();  // half the rounds race a finished thread
    // Marked just around the detach, so that the pthread_join made by the std::thread helper's
    // join below is not counted.
    call_counter::mark();
    target.detach();
    call_counter::unmark();
    // Has to come before the helper is joined. In even rounds the target still waits at this gate,
    // and a helper that won the claim waits for the target, so the reverse order would hang.
    release.open();
    joiner.join();
    EXPECT_FALSE(target.joinable());
    EXPECT_FALSE(for_joiner.joinable());
    // A sum of 0 would leave the POSIX thread's resources unreleased, and 2 would use a handle
    // that had already been given up.
    EXPECT_EQ((joins.count() - joins_before) + (detaches.count() - detaches_before), 1u);
    // The record goes with its last reference, on whichever thread that is.
    while (!p.destroyed.load()) std::this_thread::yield();
  }
}

TEST(Detach, ARunningThreadsRecordIsDestroyedByTheEndingThread) {
  call_counter joins(nivor_test::call::pthread_join);
  call_counter::mark();
  probe p;
  gate release;
  nivor::thread t(probed_callable(&p, &release));
  // The gate is still closed, so the thread is running when its object lets go. From here on the
  // entry's own reference keeps the record alive.
  t.detach();
  EXPECT_FALSE(t.joinable());
  release.open();
  while (!p.destroyed.load()) std::this_thread::yield();
  // Readable without a lock, because the loop above has seen `destroyed` set after both fields
  // were written.
  EXPECT_TRUE(pthread_equal(p.destroyed_on, p.ran_on));
  EXPECT_EQ(joins.count(), 0u);
  call_counter::unmark();
}

TEST(Detach, AFinishedThreadsRecordIsDestroyedInsideDetach) {
  call_counter detaches(nivor_test::call::pthread_detach);
  call_counter::mark();
  probe p;
  nivor::thread t(probed_callable(&p, nullptr));
  // Finished, and the entry has let go: the object holds the last reference.
  wait_until_finished(t.get_thread_info());
  while (record_of(t).use_count() != 1) std::this_thread::yield();
  // A weak reference lets the test watch the record without keeping it alive. It must be taken
  // before the detach, which empties `t`.
  const nivor::weak_ptr<nivor::detail::thread_data_base> record = record_of(t);
  t.detach();
  EXPECT_TRUE(record.expired());
  // The callable did not wait for the record: it died on its own thread
  // as its call returned.
  EXPECT_TRUE(p.destroyed.load());
  EXPECT_TRUE(pthread_equal(p.destroyed_on, p.ran_on));
  // Even a thread that has already finished needs its detach, since its POSIX resources stay
  // allocated until someone joins or detaches it.
  EXPECT_EQ(detaches.count(), 1u);
  EXPECT_EQ(p.live.load(), 0);
  call_counter::unmark();
}

TEST(Detach, AJoinedRecordIsNotDetachedAgain) {
  call_counter detaches(nivor_test::call::pthread_detach);
  call_counter::mark();
  nivor::thread t([] {});
  nivor::thread other;
  record_of(other) = t.get_thread_info();
  t.join();
  other.detach();  // the join claimed the record: detach only lets go
  // A pthread_detach after the pthread_join would be undefined, as the handle is no longer valid
  // once the join has returned.
  EXPECT_EQ(detaches.count(), 0u);
  EXPECT_FALSE(other.joinable());
  call_counter::unmark();
}

// ---------------------------------------------------------------------------
// Attributes

TEST(Attributes, StackSizeIsRoundedUpAndApplied) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  struct row {
    std::size_t asked;
    std::size_t at_least;
  };
  // With 4096-byte pages the second row asks for 1048577 bytes and must get at least 1048576 +
  // 4096 = 1052672. The third is already a whole number of pages, and the first checks the
  // platform's minimum.
  const std::vector<row> rows = {
      {1, static_cast<std::size_t>(PTHREAD_STACK_MIN)},
      {(1u << 20) + 1, (1u << 20) + page},
      {4u << 20, 4u << 20},
  };
  for (const auto& r : rows) {
    nivor::thread_attributes attrs;
    attrs.set_stack_size(r.asked);
    EXPECT_GE(attrs.get_stack_size(), r.at_least) << r.asked;
    EXPECT_EQ(attrs.get_stack_size() % page, 0u) << r.asked;
    std::size_t seen = 0;
    nivor::thread t(attrs, [&] {
      pthread_attr_t a;
      // Asks the running thread for its real stack, not the attribute object. If the query fails,
      // `seen` stays 0 and the check after the join fails.
      if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &seen);
        pthread_attr_destroy(&a);
      }
    });
    t.join();
    EXPECT_GE(seen, r.at_least) << r.asked;
  }
  nivor::thread_attributes unchanged;
  const std::size_t before = unchanged.get_stack_size();
  // A size of zero means no request, so the platform's default has to stay in place.
  unchanged.set_stack_size(0);
  EXPECT_EQ(unchanged.get_stack_size(), before);
}

// Sizes at the top of the range: rounding up to the page must not wrap
// round to a tiny stack. The platform either refuses the size when it is
// set, or the start fails, each time with the code the platform gave.
TEST(Attributes, AStackSizeThePlatformCannotGiveFailsWithThePlatformsCode) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // With 4096-byte pages these are 2^64 - 1, 2^64 - 4095 and 2^64 - 4096. The middle one lies one
  // byte above the last page boundary, so plain rounding up would give 0; the last is on that
  // boundary and needs no rounding.
  for (const std::size_t asked : {max, max - page + 2, max - max % page}) {
    SCOPED_TRACE(asked);
    nivor::thread_attributes attrs;
    try {
      attrs.set_stack_size(asked);
    } catch (const nivor::thread_resource_error& e) {
      EXPECT_NE(e.code().value(), 0);
      // Refused while being set, so there are no attributes to start a thread with; go on to the
      // next size.
      continue;
    }
    // Allows the size to be rounded down to a page boundary when rounding up is impossible: for
    // 2^64 - 1 the bound is 2^64 - 4096, the highest whole page.
    EXPECT_GE(attrs.get_stack_size(), asked - page + 1) << "the size wrapped";
    // What the platform says to exactly these attributes.
    pthread_t raw;
    // A direct call with the same attributes yields the expected code, so the test does not have
    // to assume which error the platform chooses.
    const int platform = pthread_create(
        &raw, attrs.native_handle(), [](void*) -> void* { return nullptr; }, nullptr);
    if (platform == 0) {
      pthread_join(raw, nullptr);
      continue;  // this platform can give it after all
    }
    probe p;
    expect_resource_error([&] { nivor::thread t(attrs, probed_callable(&p, nullptr)); }, platform);
    EXPECT_EQ(p.live.load(), 0);
  }
}

TEST(Attributes, ADetachedStartLeavesTheObjectEmptyAndTheRecordClaimed) {
  call_counter joins(nivor_test::call::pthread_join);
  call_counter detaches(nivor_test::call::pthread_detach);
  call_counter::mark();
  probe p;
  // The first gate shows that the new thread has published its record; the second keeps that
  // thread running while the record is examined.
  gate record_handed_over, release;
  thread_data_ptr record;
  // Wraps the probe so that the thread can hand out its own record. After a detached start the
  // thread object is empty, so the test cannot get the record from there.
  struct body {
    probed_callable inner;
    thread_data_ptr* out;
    gate* handed_over;
    void operator()() {
      *out = nivor::detail::get_current_thread_data()->shared_from_this();
      // Opened after the assignment above, so the main thread reads `record` only once it has been
      // written.
      handed_over->open();
      inner();
    }
  };
  nivor::thread_attributes attrs;
  ASSERT_EQ(pthread_attr_setdetachstate(attrs.native_handle(), PTHREAD_CREATE_DETACHED), 0);
  nivor::thread t(attrs, body{probed_callable(&p, &release), &record, &record_handed_over});
  EXPECT_FALSE(t.joinable());
  record_handed_over.wait();
  // A detached thread has no join to come, so both flags are set from the start and no later party
  // can try a POSIX join or detach.
  EXPECT_TRUE(record->join_claimed);
  EXPECT_TRUE(record->join_completed);
  EXPECT_FALSE(record->finished);
  // Gives up the test's reference while the thread is still held at the gate, so that the end of
  // the record is left to the thread itself.
  record.reset();
  release.open();
  while (!p.destroyed.load()) std::this_thread::yield();
  EXPECT_TRUE(pthread_equal(p.destroyed_on, p.ran_on));
  EXPECT_EQ(joins.count(), 0u);
  EXPECT_EQ(detaches.count(), 0u);
  call_counter::unmark();
}

TEST(Attributes, JoinableAttributesStartLikeTheDefault) {
  nivor::thread_attributes attrs;
  ASSERT_EQ(pthread_attr_setdetachstate(attrs.native_handle(), PTHREAD_CREATE_JOINABLE), 0);
  bool ran = false;
  nivor::thread t(attrs, [&] { ran = true; });
  EXPECT_TRUE(t.joinable());
  t.join();
  EXPECT_TRUE(ran);
}

TEST(Attributes, AFailedDetachedStateReadReportsAJoinableThread) {
  bool ran = false;
  nivor::thread_attributes attrs;
  // Declared outside the block below so that the thread outlives the injected fault and is joined
  // with the real function back in place.
  nivor::thread t;
  {
    nivor_test::fault f(nivor_test::call::pthread_attr_getdetachstate, EINVAL);
    t = nivor::thread(attrs, [&] { ran = true; });
    // Shows that the start did ask for the detached state and met the error, so the fallback was
    // really exercised.
    EXPECT_EQ(f.failures(), 1u);
  }
  EXPECT_TRUE(t.joinable());
  t.join();
  EXPECT_TRUE(ran);
}

// ---------------------------------------------------------------------------
// Names

TEST(Names, TruncationKeepsWholeUtf8Characters) {
  struct row {
    std::string name;
    std::size_t max;
    std::string kept;
  };
  const std::string alpha = "\xCE\xB1";         // α, 2 bytes
  const std::string euro = "\xE2\x82\xAC";      // €, 3 bytes
  const std::string grin = "\xF0\x9F\x98\x80";  // 😀, 4 bytes
  // Limits count bytes. Ten letters and three 2-byte characters make 16, and a cut at 15 would
  // split the last character, so 14 bytes remain. Fourteen letters and a 3-byte character make 17
  // and keep just the letters, while a 4-byte character with a limit of 3 leaves nothing.
  const std::vector<row> rows = {
      {"short", 15, "short"},
      {"exactly15bytes!", 15, "exactly15bytes!"},
      {"sixteen-bytes-xx", 15, "sixteen-bytes-x"},
      {std::string(9 * 1, 'a') + alpha + alpha + alpha, 15, "aaaaaaaaa" + alpha + alpha + alpha},
      {"aaaaaaaaaa" + alpha + alpha + alpha, 15, "aaaaaaaaaa" + alpha + alpha},
      {"abcdefghijklmn" + euro, 15, "abcdefghijklmn"},
      {"abcdefghijklm" + euro, 15, "abcdefghijklm"},
      {"abcdefghijkl" + euro, 15, "abcdefghijkl" + euro},
      {"abcdefghijk" + grin, 15, "abcdefghijk" + grin},
      {"abcdefghijkl" + grin, 15, "abcdefghijkl"},
      {grin + grin, 3, ""},
      {"", 15, ""},
      {std::string(70, 'x'), 63, std::string(63, 'x')},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(nivor::detail::utf8_truncate(r.name, r.max), r.kept) << r.name;
  }
}

TEST(Names, ThreadsNameThemselvesWithinThePlatformLimit) {
  const std::string cyrillic = "\xD0\xBF\xD0\xBE\xD1\x82\xD0\xBE\xD0\xBA\xD0\xB8";  // потоки
  struct row {
    std::string asked, seen;
  };
  // Linux thread names hold 15 bytes plus a terminator. These rows check that the name is
  // shortened before it reaches the platform, which rejects a longer one instead of cutting it.
  const std::vector<row> rows = {
      {"worker", "worker"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"},
      {"ab" + cyrillic + cyrillic, "ab" + cyrillic},             // 2 + 12 + 2 > 15
      {"a" + cyrillic + cyrillic, "a" + cyrillic + "\xD0\xBF"},  // 1 + 12 + 2 = 15
      {"", ""},
  };
  for (const auto& r : rows) {
    // Through attributes: the thread names itself before the callable runs.
    nivor::thread_attributes attrs;
    attrs.set_name(r.asked);
    std::string seen_by_callable;
    nivor::thread t(attrs, [&] { seen_by_callable = nivor::this_thread::get_name(); });
    t.join();
    if (r.asked.empty()) {
      EXPECT_FALSE(seen_by_callable.empty());  // left as the platform named it
    } else {
      EXPECT_EQ(seen_by_callable, r.seen) << r.asked;
    }
  }
  // And by the thread itself.
  std::string before, after;
  bool accepted = false;
  // A plain std::thread shows that naming also works on a thread this library did not start, and
  // leaves the test runner's own name alone.
  std::thread([&] {
    accepted = nivor::this_thread::set_name("abcdefghijklmn\xE2\x82\xAC");
    after = nivor::this_thread::get_name();
  }).join();
  // Shortening is not a failure: the 14 letters and the 3-byte character make 17 bytes, the whole
  // character is dropped, and the call still reports success.
  EXPECT_TRUE(accepted);
  EXPECT_EQ(after, "abcdefghijklmn");
}

// ---------------------------------------------------------------------------
// Ids

// Hashing as code written before C++20 spells it, through the hasher's
// nested types.
template <class Hash>
typename Hash::result_type hash_through_nested_types(const typename Hash::argument_type& v) {
  return Hash()(v);
}
static_assert(std::is_same<std::hash<nivor::thread::id>::argument_type, nivor::thread::id>::value,
              "");
static_assert(std::is_same<std::hash<nivor::thread::id>::result_type, std::size_t>::value, "");

TEST(Id, IdentifiesTheThreadAndNothingAfterItEnds) {
  gate release;
  nivor::thread::id inside;
  gate captured;
  nivor::thread t([&] {
    inside = nivor::this_thread::get_id();
    // Opened after `inside` is written, so the main thread can read it while this thread stays
    // alive at the second gate.
    captured.open();
    release.wait();
  });
  captured.wait();
  const nivor::thread::id id = t.get_id();
  EXPECT_EQ(id, inside);
  EXPECT_NE(id, nivor::this_thread::get_id());
  EXPECT_NE(id, nivor::thread::id());
  EXPECT_EQ(std::hash<nivor::thread::id>()(id), std::hash<nivor::thread::id>()(inside));
  // The hasher appears only in nested types of the signature, so it cannot be deduced from the
  // argument and has to be named.
  EXPECT_EQ(hash_through_nested_types<std::hash<nivor::thread::id>>(id),
            std::hash<nivor::thread::id>()(inside));
  // Two different ids must compare less in exactly one direction, whichever it is; ordered
  // containers depend on that.
  EXPECT_TRUE((id < nivor::this_thread::get_id()) != (nivor::this_thread::get_id() < id));
  EXPECT_TRUE(nivor::thread::id() < id);
  EXPECT_TRUE(id >= nivor::thread::id() && id > nivor::thread::id() && id <= id);
  // `id` and `inside` name the same thread and collapse into one element, which makes 2 out of 3
  // in both sets.
  std::unordered_set<nivor::thread::id> hashed{id, inside, nivor::this_thread::get_id()};
  std::set<nivor::thread::id> ordered{id, inside, nivor::thread::id()};
  EXPECT_EQ(hashed.size(), 2u);
  EXPECT_EQ(ordered.size(), 2u);
  release.open();
  t.join();
  EXPECT_EQ(t.get_id(), nivor::thread::id());
}

TEST(Id, PrintsWithoutChangingTheStream) {
  std::ostringstream none;
  none << nivor::thread::id();
  EXPECT_EQ(none.str(), "{Not-any-thread}");

  std::ostringstream some;
  // The id is written in hexadecimal. If that setting stayed on the stream, the 255 after it would
  // come out as "ff".
  some << nivor::this_thread::get_id() << ' ' << 255;
  const std::string text = some.str();
  EXPECT_EQ(text.substr(text.size() - 4), " 255");  // still decimal after the id
  std::ostringstream expected;
  expected << std::hex << nivor::this_thread::get_id().key();
  EXPECT_EQ(text.substr(0, text.size() - 4), expected.str());

  std::wostringstream wide;
  wide << nivor::thread::id();
  EXPECT_EQ(wide.str(), L"{Not-any-thread}");
}

// ---------------------------------------------------------------------------
// Moving, swapping, and the std::thread rules for joinable objects

TEST(Move, TransfersTheThreadAndLeavesTheSourceEmpty) {
  // Keeps the thread running through all the transfers, so that emptiness of a source comes from
  // the move and not from the thread having ended.
  gate release;
  nivor::thread a([&] { release.wait(); });
  const nivor::thread::id id = a.get_id();
  nivor::thread b(std::move(a));
  EXPECT_FALSE(a.joinable());
  EXPECT_EQ(b.get_id(), id);
  nivor::thread c;
  // Allowed because `c` stands for no thread; assigning over a joinable object ends the process,
  // as a death test below checks.
  c = std::move(b);
  EXPECT_FALSE(b.joinable());
  EXPECT_EQ(c.get_id(), id);
  nivor::thread d;
  swap(c, d);
  EXPECT_FALSE(c.joinable());
  EXPECT_EQ(d.get_id(), id);
  d.swap(c);
  EXPECT_EQ(c.get_id(), id);
  release.open();
  // After the two swaps `c` holds the thread again and the other three objects are empty, so their
  // destructors have nothing to complain about.
  c.join();
}

TEST(MoveDeathTest, DestroyingAJoinableThreadTerminates) {
  // This style runs the test binary anew for the child instead of only forking, which matters when
  // other threads may exist at the time of the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The gate is not opened, so the thread is surely joinable when the block ends. The pattern is
  // matched against what the child writes to stderr while it dies.
  EXPECT_DEATH(
      {
        gate never;
        nivor::thread t([&] { never.wait(); });
      },
      "terminate");
}

TEST(MoveDeathTest, AssigningOverAJoinableThreadTerminates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        gate never;
        nivor::thread t([&] { never.wait(); });
        t = nivor::thread();
      },
      "terminate");
}

// ---------------------------------------------------------------------------
// Failed starts

struct start_case {
  const char* name;
  std::function<void(probe*)> start;
};

// The constructor throws, so no thread object comes into being and no destructor can meet a
// joinable thread. What remains to be checked is that the record and the callable inside it were
// freed.
TEST(FailedStart, ThrowsEagainAndLeaksNothing) {
  const std::vector<start_case> cases = {
      {"default attributes", [](probe* p) { nivor::thread t(probed_callable(p, nullptr)); }},
      {"with attributes",
       [](probe* p) {
         nivor::thread_attributes attrs;
         attrs.set_name("never");
         nivor::thread t(attrs, probed_callable(p, nullptr));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe p;
    {
      // Confined to this block so that thread creation works again before the next case.
      nivor_test::fault f(nivor_test::call::pthread_create, EAGAIN);
      expect_resource_error([&] { c.start(&p); }, EAGAIN);
      EXPECT_EQ(f.failures(), 1u);
    }
    EXPECT_EQ(p.live.load(), 0);  // the record and its copies are gone
  }
}

// A caller that retries on EAGAIN must not be told EAGAIN for an error that
// no retry mends: the exception carries whatever pthread_create returned.
TEST(FailedStart, TheErrorCarriesTheCodePthreadCreateReturned) {
  const start_case starts[] = {
      {"default attributes", [](probe* p) { nivor::thread t(probed_callable(p, nullptr)); }},
      {"with a stack size",
       [](probe* p) {
         nivor::thread_attributes attrs;
         attrs.set_stack_size(1u << 20);
         nivor::thread t(attrs, probed_callable(p, nullptr));
       }},
  };
  for (const int code : {EINVAL, EPERM, ENOMEM}) {
    for (const auto& c : starts) {
      SCOPED_TRACE(std::string(c.name) + ", code " + std::to_string(code));
      probe p;
      {
        // A new fault for each start, so that the expected count of 1 belongs to this start alone.
        nivor_test::fault f(nivor_test::call::pthread_create, code);
        expect_resource_error([&] { c.start(&p); }, code);
        EXPECT_EQ(f.failures(), 1u);
      }
      EXPECT_EQ(p.live.load(), 0);
    }
  }
}

// Not interposed: an affinity set that names only a processor the machine
// does not have is refused by the platform with EINVAL.
TEST(FailedStart, AnAffinitySetWithoutAnExistingProcessorIsReportedAsEinval) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The highest bit the set can hold: with a CPU_SETSIZE of 1024 that is processor 1023.
  CPU_SET(CPU_SETSIZE - 1, &set);
  // Stops the test on a machine large enough to have that processor, where the start could
  // succeed.
  ASSERT_GT(CPU_SETSIZE - 1, static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
  nivor::thread_attributes attrs;
  // Setting the attribute succeeds, as the processors are not checked until a thread is created
  // with it. The error therefore has to come out of the start.
  ASSERT_EQ(0, pthread_attr_setaffinity_np(attrs.native_handle(), sizeof set, &set));
  probe p;
  expect_resource_error([&] { nivor::thread t(attrs, probed_callable(&p, nullptr)); }, EINVAL);
  EXPECT_EQ(p.live.load(), 0);
}

// A record made by hand, as a caller's header would.
struct counting_record final : thread_data_base {
  // Not owned: the counter has to outlive the record, including the run on the new thread.
  std::atomic<int>* runs;
  explicit counting_record(std::atomic<int>* r) : runs(r) {}
  void run() override { ++*runs; }
};

// Callers' headers derive and construct records, so every field sits where
// the documented field order puts it (frozen/caller_layout.hpp), pinned to
// those numbers rather than to whatever the class holds today: a field that
// grows (a condition variable with a member more) moves everything after it.
TEST(RecordLayout, FieldsSitWhereCallersHeadersPutThem) {
#if NIVOR_FROZEN_LAYOUT_KNOWN
  std::atomic<int> runs{0};
  // No thread is started for this record; it exists so that the addresses of its fields can be
  // measured.
  const counting_record r(&runs);
  const thread_data_base& b = r;
  // Measures the distance in bytes from the start of the base object. The class has virtual
  // functions, so it is not standard-layout and offsetof is not guaranteed to work on it.
  const auto at = [&b](const void* field) {
    return static_cast<std::size_t>(static_cast<const char*>(field) -
                                    reinterpret_cast<const char*>(&b));
  };
  // The order has to match the frozen table, because the loop below compares the two by index,
  // names as well as offsets.
  const std::pair<std::string, std::size_t> actual[] = {
      {"keep_alive", at(&b.keep_alive)},
      {"thread_handle", at(&b.thread_handle)},
      {"state_mutex", at(&b.state_mutex)},
      {"finished_condition", at(&b.finished_condition)},
      {"finished", at(&b.finished)},
      {"join_claimed", at(&b.join_claimed)},
      {"join_completed", at(&b.join_completed)},
      {"exit_callbacks", at(&b.exit_callbacks)},
      {"tss_slots", at(&b.tss_slots)},
      {"waiting_mutex", at(&b.waiting_mutex)},
      {"current_cond", at(&b.current_cond)},
      {"notify", at(&b.notify)},
      {"async_states_", at(&b.async_states_)},
      {"interruptible", at(&b.interruptible)},
      {"interruption_pending", at(&b.interruption_pending)},
  };
  // Has to stop the test on a mismatch, since the loop takes its bound from one array and indexes
  // the other.
  ASSERT_EQ(std::size(actual), std::size(nivor_frozen::record_offsets));
  for (std::size_t i = 0; i < std::size(actual); ++i) {
    EXPECT_EQ(actual[i].first, nivor_frozen::record_offsets[i].field);
    EXPECT_EQ(actual[i].second, nivor_frozen::record_offsets[i].offset) << actual[i].first;
  }
  // The size matters beyond the last field: classes derived in callers' code place their own
  // members after the base, and a larger base would shift them.
  EXPECT_EQ(sizeof(thread_data_base), nivor_frozen::record_size);
#else
  GTEST_SKIP() << "the caller's layout is written down for Linux x86-64 only";
#endif
}

TEST(FailedStart, LibraryReportsFalseAndLeavesTheObjectAsItWas) {
  std::atomic<int> runs{0};
  nivor::thread_attributes attrs;
  const std::vector<std::pair<const char*, std::function<bool(nivor::thread&)>>> starts = {
      {"default", [](nivor::thread& t) { return t.start_thread_noexcept(); }},
      {"attributes", [&](nivor::thread& t) { return t.start_thread_noexcept(attrs); }},
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s.first);
    nivor::thread t;
    const thread_data_ptr record = nivor::make_shared<counting_record>(&runs);
    // Gives the object a record that has not been started, which is the state in which the
    // library's start functions are called.
    record_of(t) = record;
    {
      nivor_test::fault f(nivor_test::call::pthread_create, EAGAIN);
      EXPECT_FALSE(s.second(t));
    }
    // The self-reference must be undone after a failed start, because no thread exists that could
    // clear it and the record would never be freed.
    EXPECT_FALSE(record->keep_alive);
    EXPECT_EQ(record_of(t), record);
    // One reference is the local variable and the other is in `t`; the failed start has added
    // none.
    EXPECT_EQ(record.use_count(), 2);
    // The same object starts fine once creation works again.
    EXPECT_TRUE(s.second(t));
    EXPECT_TRUE(t.join_noexcept());
    EXPECT_FALSE(t.joinable());
  }
  // Each of the two rows ran its record once, on the start that succeeded. A run during a failed
  // start would push the total higher.
  EXPECT_EQ(runs.load(), 2);
}

// The entry point that reports pthread_create's code, with and without
// attributes: false and the code on failure, true and 0 on success, the
// object left as it was after a failure.
TEST(FailedStart, TheLibraryReportsTheCodeOfAFailedCreate) {
  std::atomic<int> runs{0};
  nivor::thread_attributes attrs;
  // A null pointer asks for a start without attributes, so a single entry point serves both rows.
  const std::pair<const char*, const nivor::thread_attributes*> starts[] = {
      {"default", nullptr},
      {"attributes", &attrs},
  };
  for (const auto& s : starts) {
    SCOPED_TRACE(s.first);
    nivor::thread t;
    const thread_data_ptr record = nivor::make_shared<counting_record>(&runs);
    record_of(t) = record;
    int error = 0;
    {
      nivor_test::fault f(nivor_test::call::pthread_create, EPERM);
      EXPECT_FALSE(t.start_thread_noexcept(s.second, error));
    }
    EXPECT_EQ(error, EPERM);
    EXPECT_FALSE(record->keep_alive);
    EXPECT_EQ(record_of(t), record);
    EXPECT_TRUE(t.start_thread_noexcept(s.second, error));
    // The variable still held EPERM on the way in, so 0 proves that success writes the code as
    // well.
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(t.join_noexcept());
  }
  EXPECT_EQ(runs.load(), 2);
}

// In a child process: an address-space limit that a thread stack cannot
// fit in. Exits 0 when the start failed with EAGAIN and left nothing behind.
[[noreturn]] void start_without_address_space() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The first number is the total size of the address space in pages. A read that fails leaves
    // it 0, which is treated below as a setup error.
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) pages = 0;
    std::fclose(f);
  }
  const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  rlimit limit;
  // Leaves 64 MiB of room, enough for small allocations on the way, while the 512 MiB stack asked
  // for below cannot fit.
  limit.rlim_cur = limit.rlim_max = used + (64u << 20);
  // A code of its own, so that a failed setup is not taken for a wrong result of the start.
  if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
  probe p;
  int code = 0;
  try {
    nivor::thread_attributes attrs;
    attrs.set_stack_size(512u << 20);
    nivor::thread t(attrs, probed_callable(&p, nullptr));
    // Reached if the start succeeds after all. The code then stays 0 and the process exits with 1.
    t.join();
  } catch (const nivor::thread_resource_error& e) {
    code = e.code().value();
  }
  _exit(code == EAGAIN && p.live.load() == 0 ? 0 : 1);
}

TEST(FailedStartDeathTest, RunningOutOfAddressSpaceFailsTheStartCleanly) {
  if (under_sanitizer) GTEST_SKIP() << "sanitizers reserve address space of their own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limit is lowered in the child process only, so the remaining tests keep their address
  // space.
  EXPECT_EXIT(start_without_address_space(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// scoped_thread

TEST(ScopedThread, DestructionInterruptsAndJoins) {
  bool interrupted = false;
  thread_data_ptr record;
  {
    nivor::scoped_thread st([&] {
      try {
        nivor::this_thread::sleep_for(std::chrono::hours(1));
      } catch (const nivor::thread_interrupted&) {
        interrupted = true;
      }
    });
    EXPECT_TRUE(st.joinable());
    // Given away and taken back: the scoped_thread stands for it again.
    nivor::thread released = st.release();
    EXPECT_FALSE(st.joinable());
    // Kept for the checks after the block, when the scoped_thread and its reference are gone.
    record = released.get_thread_info();
    st = std::move(released);
    // Makes sure the thread is blocked in its sleep, so the destructor's request has to wake it.
    // Without the interruption the join would last the full hour.
    wait_until_waiting(record);
  }
  // A plain bool is enough, because the destructor has joined the thread that wrote it.
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(nivor_test::is_finished(record));
  EXPECT_TRUE(record->join_completed);
}

TEST(ScopedThread, AThreadWithoutInterruptionPointsIsStillJoined) {
  // The worker ends only when a helper sees the destructor's request: the
  // destructor asks, then waits for it.
  gate release;
  bool worker_done = false;
  thread_data_ptr record;
  // Declared outside the block because the helper must still be running while the destructor at
  // the end of the block waits for the worker.
  std::thread helper;
  {
    nivor::scoped_thread st([&] {
      release.wait();
      worker_done = true;
    });
    nivor::thread released = st.release();
    record = released.get_thread_info();
    st = std::move(released);
    helper = std::thread([&] {
      for (;;) {
        // Taken anew on each turn and released at its end, so that the destroying thread can get
        // the lock to set the flag.
        nivor::lock_guard<nivor::mutex> lock(record->state_mutex);
        if (record->interruption_pending) break;
      }
      // The worker cannot end before this, so a destructor that joined without asking first would
      // hang here instead of passing.
      release.open();
    });
  }
  EXPECT_TRUE(worker_done);
  helper.join();
}

TEST(ScopedThread, ThePendingRequestOfTheDestroyingThreadStaysPending) {
  bool joined = false, still_pending = false;
  nivor::thread owner;
  gate constructed;
  owner = nivor::thread([&] {
    // The body uses `owner`, so it has to wait until the main thread has finished assigning to it.
    constructed.wait();
    owner.interrupt();  // a request for the destroying thread itself
    {
      // Destroying this object joins a thread while the current one has a request pending. An
      // ordinary join would deliver that request as an exception out of the destructor, so it has
      // to be held back and left in place for the query below.
      nivor::scoped_thread st([] {
        try {
          nivor::this_thread::sleep_for(std::chrono::hours(1));
        } catch (const nivor::thread_interrupted&) {
        }
      });
    }
    joined = true;
    still_pending = nivor::this_thread::interruption_requested();
  });
  constructed.open();
  owner.join();
  EXPECT_TRUE(joined);
  EXPECT_TRUE(still_pending);
}

TEST(ScopedThread, AssignmentStopsTheCurrentThreadFirst) {
  std::atomic<int> interrupted{0};
  const auto sleeper = [&] {
    try {
      nivor::this_thread::sleep_for(std::chrono::hours(1));
    } catch (const nivor::thread_interrupted&) {
      ++interrupted;
    }
  };
  nivor::scoped_thread a(sleeper);
  // The braces matter: with parentheses around `sleeper` this line would declare a function and
  // not an object.
  nivor::scoped_thread b(nivor::thread{sleeper});
  // Read before the move, which leaves `b` without an id.
  const nivor::thread::id b_id = b.get_id();
  a = std::move(b);  // a's first thread is interrupted and joined
  // Checked straight after the assignment, which shows that the old thread was not just asked to
  // stop but also joined before the assignment returned.
  EXPECT_EQ(interrupted.load(), 1);
  EXPECT_FALSE(b.joinable());
  EXPECT_EQ(a.get_id(), b_id);
  a = nivor::thread();  // and so is the second
  EXPECT_EQ(interrupted.load(), 2);
  EXPECT_FALSE(a.joinable());
}

TEST(ScopedThread, AJoinedDetachedOrReleasedThreadIsLeftAlone) {
  // Outlives the block, so that the destructor of the scoped_thread it came from runs while this
  // thread is still joinable.
  nivor::thread kept;
  {
    nivor::scoped_thread joined([] {});
    joined.join();
    nivor::scoped_thread detached([] {});
    detached.detach();
    EXPECT_FALSE(detached.joinable());
    nivor::scoped_thread released([] {});
    kept = released.release();
    nivor::scoped_thread empty;
    EXPECT_FALSE(empty.joinable());
    nivor::thread_attributes attrs;
    attrs.set_name("scoped");
    std::string name;
    nivor::scoped_thread named(attrs, [&] { name = nivor::this_thread::get_name(); });
    // The successful timed join makes `name` safe to read and leaves the destructor with nothing
    // to interrupt or join.
    EXPECT_TRUE(named.try_join_for(std::chrono::hours(1)));
    EXPECT_EQ(name, "scoped");
  }
  EXPECT_TRUE(kept.joinable());
  // Joinable alone would not show that the destructor kept away from the thread; the missing
  // request does.
  EXPECT_FALSE(kept.interruption_requested());
  kept.join();
}

// ---------------------------------------------------------------------------
// Current-thread queries

TEST(Queries, YieldMakesOneSchedYield) {
  call_counter yields(nivor_test::call::sched_yield);
  call_counter::mark();
  nivor::this_thread::yield();
  EXPECT_EQ(yields.count(), 1u);
  call_counter::unmark();
}

TEST(Queries, SleepForInternalSleepsOnlyForPositiveDurations) {
  call_counter sleeps(nivor_test::call::nanosleep);
  call_counter::mark();
  using nivor::detail::platform_duration;
  using nivor::this_thread::no_interruption_point::hidden::sleep_for_internal;
  // Zero, -1 ns and -1.5 s must each return without calling the platform, which would reject a
  // negative time.
  sleep_for_internal(platform_duration(0));
  sleep_for_internal(platform_duration(-1));
  sleep_for_internal(platform_duration(-1500000000));
  EXPECT_EQ(sleeps.count(), 0u);
  // The smallest positive duration still sleeps, so the boundary lies between 0 and 1 ns.
  sleep_for_internal(platform_duration(1));
  EXPECT_EQ(sleeps.count(), 1u);
  nivor::this_thread::no_interruption_point::sleep_for(0s);
  nivor::this_thread::no_interruption_point::sleep_for(-1s);
  nivor::this_thread::no_interruption_point::sleep_until(std::chrono::steady_clock::now() - 1s);
  // Still 1 from the sleep above: the public functions with a zero, negative or passed time have
  // added nothing.
  EXPECT_EQ(sleeps.count(), 1u);
  call_counter::unmark();
}

TEST(Queries, ANonInterruptibleSleepResumesAfterBeingCutShort) {
  // The first nanosleep reports an interruption by a signal: the header
  // sleeps again until the time is up. A thread held off the processor for
  // the whole millisecond before its first nanosleep never sleeps at all,
  // so the fault never fires; such a round proves nothing and is repeated.
  for (;;) {
    nivor_test::fault cut(nivor_test::call::nanosleep, EINTR);
    // Taken before the sleep, so the measured span covers both the call that was cut short and the
    // one that follows.
    const auto start = std::chrono::steady_clock::now();
    nivor::this_thread::no_interruption_point::sleep_for(1ms);
    // Holds in every round, whether or not the fault fired: the sleep may run long but must not
    // end early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms);
    if (cut.failures() != 0) {
      // A single failure means the repeated sleep reached the real function, which then supplied
      // the remaining time.
      EXPECT_EQ(cut.failures(), 1u);
      break;
    }
  }
}

}  // namespace
