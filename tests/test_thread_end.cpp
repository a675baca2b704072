// How a thread ends: by returning, by an escaping thread_interrupted, by
// pthread_exit or by cancellation; where and when its callable dies; that
// nothing in the exit sequence is interrupted; that the notifications and
// ready-at-exit futures come after the thread's thread_local objects are
// gone; and the main thread's exit services at process exit.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/smart_ptr/weak_ptr.hpp"
#include "nivor/thread.hpp"
#include "nivor/thread/future.hpp"
#include "support/case_names.hpp"
#include "support/event_log.hpp"
#include "support/fault_injection.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"
#include "support/thread_kinds.hpp"

namespace {

using nivor::detail::thread_data_ptr;
using nivor_test::gate;
using nivor_test::kind;
using nivor_test::run_on;
using strings = std::vector<std::string>;

nivor_test::event_log events;

// Whether `m` is locked by anyone, the calling thread included.
bool is_locked(nivor::mutex& m) {
  if (pthread_mutex_trylock(m.native_handle()) != 0) return true;
  pthread_mutex_unlock(m.native_handle());
  return false;
}

bool is_ready(const nivor::future<int>& f) {
  return f.wait_until(std::chrono::steady_clock::time_point()) == nivor::future_status::ready;
}

// --- Forced unwinds: pthread_exit and cancellation ---------------------------

// How the thread's function stops: it calls pthread_exit, or it is
// cancelled while blocked at a cancellation point. `stop` runs on the
// thread (and never returns); `trigger` runs on the test thread once the
// thread has said it is about to stop.
struct forced_end {
  const char* name;
  void (*stop)(forced_end&);
  void (*trigger)(forced_end&, pthread_t);
  gate at_point;
  gate go;
  int pipe_fds[2] = {-1, -1};
};

// The frames a forced unwind starts from carry no AddressSanitizer stack
// instrumentation. A cancellation starts its unwind inside the C library,
// so the sanitizer never clears the poison these frames' locals leave below
// the landing pad, and its own stack check at the first landing pad then
// fails (a limitation of the sanitizer, as with std::thread).
#define NIVOR_TEST_UNWIND_ORIGIN __attribute__((noinline, no_sanitize_address))

NIVOR_TEST_UNWIND_ORIGIN void stop_by_pthread_exit(forced_end& e) {
  e.at_point.open();
  pthread_exit(nullptr);
}

// Blocked in read on a pipe nobody writes to. A cancellation that comes
// before the read starts is acted on as the read begins.
NIVOR_TEST_UNWIND_ORIGIN void stop_in_read(forced_end& e) {
  char c;
  e.at_point.open();
  (void)!read(e.pipe_fds[0], &c, 1);
}

// Cancellation held off while the request is made, then taken at an
// explicit cancellation point.
NIVOR_TEST_UNWIND_ORIGIN void stop_at_testcancel(forced_end& e) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  e.at_point.open();
  e.go.wait();
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  pthread_testcancel();
}

void cancel_once_at_point(forced_end& e, pthread_t h) {
  e.at_point.wait();
  ASSERT_EQ(0, pthread_cancel(h));
  e.go.open();
}

std::vector<forced_end> forced_ends() {
  std::vector<forced_end> ends(3);
  ends[0].name = "pthread_exit";
  ends[0].stop = &stop_by_pthread_exit;
  ends[0].trigger = [](forced_end& e, pthread_t) { e.at_point.wait(); };
  ends[1].name = "cancelled in read";
  ends[1].stop = &stop_in_read;
  ends[1].trigger = &cancel_once_at_point;
  ends[2].name = "cancelled at pthread_testcancel";
  ends[2].stop = &stop_at_testcancel;
  ends[2].trigger = &cancel_once_at_point;
  return ends;
}

// Sets a flag when the function's frame is unwound.
struct unwind_witness {
  std::atomic<bool>* unwound;
  ~unwind_witness() { *unwound = true; }
};

struct forced_end_outcome {
  std::atomic<int> exit_function_runs{0};
  std::atomic<bool> unwound{false};
  std::atomic<bool> carried_on{false};
};

void body_ending_by(forced_end& e, forced_end_outcome& out) {
  nivor::this_thread::at_thread_exit([&out] { ++out.exit_function_runs; });
  unwind_witness w{&out.unwound};
  e.stop(e);
  out.carried_on = true;
}

// A joined thread that ends by a forced unwind is finished like one whose
// function returned: the join returns, the exit functions ran once, the
// unwind went through the function's frame (it was not swallowed: the code
// after the stop never ran).
TEST(ForcedUnwind, AJoinedThreadEndsLikeOneWhoseFunctionReturned) {
  for (forced_end& e : forced_ends()) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(0, pipe(e.pipe_fds));
    forced_end_outcome out;
    nivor::thread t([&] { body_ending_by(e, out); });
    const thread_data_ptr record = t.get_thread_info();
    e.trigger(e, t.native_handle());
    t.join();
    EXPECT_TRUE(nivor_test::is_finished(record));
    EXPECT_EQ(out.exit_function_runs.load(), 1);
    EXPECT_TRUE(out.unwound.load());
    EXPECT_FALSE(out.carried_on.load());
    EXPECT_FALSE(record->keep_alive);
    EXPECT_EQ(record.use_count(), 1);
    close(e.pipe_fds[0]);
    close(e.pipe_fds[1]);
  }
}

// Detached, the thread holds the last reference to its record: it must
// keep the record alive through its whole exit sequence and touch nothing
// after letting go (AddressSanitizer watches the reads).
TEST(ForcedUnwind, ADetachedThreadRunsItsExitSequenceAndThenLetsGoOfItsRecord) {
  for (forced_end& e : forced_ends()) {
    SCOPED_TRACE(e.name);
    ASSERT_EQ(0, pipe(e.pipe_fds));
    forced_end_outcome out;
    nivor::thread t([&] { body_ending_by(e, out); });
    const nivor::weak_ptr<nivor::detail::thread_data_base> record = t.get_thread_info();
    const pthread_t handle = t.native_handle();
    t.detach();
    e.trigger(e, handle);
    while (!record.expired()) sched_yield();
    EXPECT_EQ(out.exit_function_runs.load(), 1);
    EXPECT_TRUE(out.unwound.load());
    EXPECT_FALSE(out.carried_on.load());
    close(e.pipe_fds[0]);
    close(e.pipe_fds[1]);
  }
}

// --- The callable dies on its thread, before the exit functions ------------

// Logs its destruction, and whether it happened on `home`, unless it has
// been moved from (the copies made on the starting thread are not logged).
struct tracer {
  std::string name;
  const std::atomic<pthread_t>* home;
  bool live = true;
  tracer(std::string n, const std::atomic<pthread_t>* h) : name(std::move(n)), home(h) {}
  tracer(tracer&& o) noexcept : name(std::move(o.name)), home(o.home) { o.live = false; }
  tracer& operator=(tracer&&) = delete;
  ~tracer() {
    if (!live) return;
    events.add(name +
               (pthread_equal(home->load(), pthread_self()) ? " on its thread" : " elsewhere"));
  }
};

// A promise moved into the thread's function is broken as soon as the
// thread ends: the future's get throws without anybody joining first.
TEST(CallableDestruction, APromiseMovedIntoTheFunctionIsBrokenWhenTheThreadEnds) {
  nivor::promise<int> p;
  nivor::future<int> f = p.get_future();
  nivor::thread t([p = std::move(p)]() mutable { (void)p; });
  try {
    f.get();
    ADD_FAILURE() << "get returned a value";
  } catch (const nivor::future_error& e) {
    EXPECT_EQ(e.code(), nivor::make_error_code(nivor::future_errc::broken_promise));
  }
  t.join();
}

// The callable and its bound argument are destroyed on the new thread, as
// soon as the function is left, before the thread's exit functions run,
// however the function is left.
TEST(CallableDestruction, CallableAndArgumentsDieOnTheThreadBeforeItsExitFunctions) {
  const std::vector<std::pair<const char*, void (*)()>> ways = {
      {"returns", [] {}},
      {"throws thread_interrupted", [] { throw nivor::thread_interrupted(); }},
      {"calls pthread_exit", [] { pthread_exit(nullptr); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.first);
    events.take();
    std::atomic<pthread_t> home{};
    void (*const leave)() = way.second;
    tracer in_callable("callable", &home);
    nivor::thread t(
        [leave, c = std::move(in_callable), &home](const tracer&) {
          home = pthread_self();
          nivor::this_thread::at_thread_exit([] { events.add("exit function"); });
          leave();
        },
        tracer("argument", &home));
    t.join();
    strings got = events.take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.back(), "exit function");
    got.pop_back();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (strings{"argument on its thread", "callable on its thread"}));
  }
}

// --- No interruption inside the exit sequence ---------------------------------

// The interruption points an exit-time function may reach.
const std::vector<std::pair<const char*, void (*)()>> interruption_points = {
    {"interruption_point", [] { nivor::this_thread::interruption_point(); }},
    {"sleep_for(0)", [] { nivor::this_thread::sleep_for(std::chrono::seconds(0)); }},
    {"condition wait_until (past)",
     [] {
       nivor::mutex m;
       nivor::condition_variable cv;
       nivor::unique_lock<nivor::mutex> lk(m);
       (void)cv.wait_until(lk, std::chrono::steady_clock::time_point());
     }},
};

struct exit_time_probe {
  std::atomic<int> points_passed{0};
  std::atomic<int> threw{0};
  std::atomic<int> saw_request{0};
  std::atomic<int> saw_enabled{0};
};

void pass_every_point(exit_time_probe& probe) {
  if (nivor::this_thread::interruption_requested()) ++probe.saw_request;
  if (nivor::this_thread::interruption_enabled()) ++probe.saw_enabled;
  for (const auto& point : interruption_points) {
    try {
      point.second();
      ++probe.points_passed;
    } catch (const nivor::thread_interrupted&) {
      ++probe.threw;
    }
  }
}

// A thread interrupted after its last interruption point (as a scoped
// thread's destructor does) reaches its exit functions and its
// thread-specific cleanups with the request pending. None of their
// interruption points throws; the request can still be read.
TEST(ExitSequenceInterruption, NothingInTheExitSequenceIsInterrupted) {
  static exit_time_probe* current_probe;
  static int key;
  const std::vector<std::pair<const char*, void (*)()>> sites = {
      {"exit function",
       [] { nivor::this_thread::at_thread_exit([] { pass_every_point(*current_probe); }); }},
      {"thread-specific cleanup",
       [] {
         nivor::detail::set_tss_data(
             &key, [](void (*f)(void*), void* v) { f(v); },
             [](void*) { pass_every_point(*current_probe); }, &key, false);
       }},
  };
  for (const auto& site : sites) {
    SCOPED_TRACE(site.first);
    exit_time_probe probe;
    current_probe = &probe;
    gate past_last_point, interrupted;
    void (*const register_site)() = site.second;
    nivor::thread t([&] {
      register_site();
      past_last_point.open();
      interrupted.wait();
    });
    past_last_point.wait();
    t.interrupt();
    interrupted.open();
    t.join();
    EXPECT_EQ(probe.threw.load(), 0);
    EXPECT_EQ(probe.points_passed.load(), static_cast<int>(interruption_points.size()));
    EXPECT_EQ(probe.saw_request.load(), 1);
    EXPECT_EQ(probe.saw_enabled.load(), 0);
  }
}

// --- Notifications come after the thread_local objects ---------------------

// What a thread_local object's destructor finds when it runs on an ending
// thread that has handed a locked mutex, a promise and a packaged task over
// to its end.
struct at_thread_local_destruction {
  bool ran = false;
  bool mutex_still_held = false;
  bool promise_future_ready = true;
  bool task_future_ready = true;
};

struct thread_local_probe {
  std::function<void()> on_destruction;
  ~thread_local_probe() {
    if (on_destruction) on_destruction();
  }
};

thread_local thread_local_probe tl_probe;

class ThreadLocalOrder : public testing::TestWithParam<kind> {};
INSTANTIATE_TEST_SUITE_P(Kinds, ThreadLocalOrder, testing::Values(kind::library, kind::raw),
                         nivor_test::case_name);

// Everything handed over to the thread's end takes effect only after the
// thread's thread_local objects have been destroyed: while one is being
// destroyed the mutex is still held and neither future is ready; once the
// thread has ended all of them have fired.
TEST_P(ThreadLocalOrder, HandedOverServicesTakeEffectAfterThreadLocalsAreDestroyed) {
  nivor::mutex m;
  nivor::condition_variable cv;
  nivor::promise<int> p;
  nivor::future<int> pf = p.get_future();
  nivor::packaged_task<int()> task([] { return 7; });
  nivor::future<int> tf = task.get_future();
  at_thread_local_destruction seen;
  run_on(GetParam(), [&] {
    tl_probe.on_destruction = [&] {
      seen.ran = true;
      seen.mutex_still_held = is_locked(m);
      seen.promise_future_ready = is_ready(pf);
      seen.task_future_ready = is_ready(tf);
    };
    nivor::notify_all_at_thread_exit(cv, nivor::unique_lock<nivor::mutex>(m));
    p.set_value_at_thread_exit(1);
    task.make_ready_at_thread_exit();
  });
  EXPECT_TRUE(seen.ran);
  EXPECT_TRUE(seen.mutex_still_held);
  EXPECT_FALSE(seen.promise_future_ready);
  EXPECT_FALSE(seen.task_future_ready);
  EXPECT_FALSE(is_locked(m));
  EXPECT_EQ(pf.get(), 1);
  EXPECT_EQ(tf.get(), 7);
}

// A join that returns still means every exit service has run: the thread
// is not marked finished before its thread_local objects are gone.
TEST(ThreadLocalOrder, AThreadIsMarkedFinishedOnlyAfterItsThreadLocalsAreDestroyed) {
  bool finished_at_destruction = true;
  nivor::thread t([&] {
    const thread_data_ptr self = nivor::detail::get_current_thread_data()->shared_from_this();
    tl_probe.on_destruction = [&finished_at_destruction, self] {
      finished_at_destruction = nivor_test::is_finished(self);
    };
  });
  t.join();
  EXPECT_FALSE(finished_at_destruction);
}

// The usage that breaks when the order is wrong: a detached thread's
// thread_local object uses a buffer that the waiter frees as soon as the
// notification tells it the thread is done.
TEST_P(ThreadLocalOrder, AWaiterMayFreeWhatTheThreadLocalsUsed) {
  nivor::mutex m;
  nivor::condition_variable cv;
  bool done = false;
  std::unique_ptr<std::vector<int>> buffer(new std::vector<int>(64, 0));
  std::vector<int>* const used = buffer.get();
  std::function<void()> worker = [&, used] {
    tl_probe.on_destruction = [used] { std::fill(used->begin(), used->end(), 1); };
    nivor::unique_lock<nivor::mutex> wl(m);
    done = true;
    nivor::notify_all_at_thread_exit(cv, std::move(wl));
  };
  nivor::unique_lock<nivor::mutex> lk(m);
  if (GetParam() == kind::library) {
    nivor::thread(worker).detach();
  } else {
    pthread_t h;
    ASSERT_EQ(0, pthread_create(&h, nullptr, &nivor_test::raw_entry, &worker));
    ASSERT_EQ(0, pthread_detach(h));
  }
  while (!done) cv.wait(lk);
  EXPECT_EQ(std::count(used->begin(), used->end(), 1), 64);
  buffer.reset();
}

// --- The main thread -----------------------------------------------------------

int main_thread_key;

// The main thread's exit functions and thread-specific values are served
// when it ends by exit (or by returning from main), after its thread_local
// objects are destroyed, in the same order as on any other thread.
TEST(MainThreadExitDeathTest, ExitServicesRunAtExitAfterThreadLocals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tl_probe.on_destruction = [] { fputs("[thread_local]", stderr); };
        nivor::detail::set_tss_data(
            &main_thread_key, [](void (*f)(void*), void* v) { f(v); },
            [](void*) { fputs("[slot]", stderr); }, &main_thread_key, false);
        nivor::this_thread::at_thread_exit([] { fputs("[exit function 1]", stderr); });
        nivor::this_thread::at_thread_exit([] { fputs("[exit function 2]", stderr); });
        exit(3);
      },
      testing::ExitedWithCode(3),
      "\\[thread_local\\]\\[exit function 2\\]\\[exit function 1\\]\\[slot\\]");
}

// A static object made after the main thread got its record: its destructor
// is registered after the record was made, so it runs before anything
// registered with atexit at that time would, yet the main thread's exit
// services must still find it alive. They run where the main thread's
// thread_local objects end, before every static destructor. A thread_local
// made after the record still ends first.
bool static_alive = false;
struct static_witness {
  static_witness() { static_alive = true; }
  ~static_witness() {
    static_alive = false;
    fputs("[static destroyed]", stderr);
  }
};

TEST(MainThreadExitDeathTest, ExitServicesRunBeforeStaticsMadeAfterTheRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        nivor::this_thread::at_thread_exit([] {
          fputs(static_alive ? "[exit function: static alive]" : "[exit function]", stderr);
        });
        ASSERT_NE(nivor::detail::get_current_thread_data(), nullptr);
        static static_witness witness;
        tl_probe.on_destruction = [] { fputs("[thread_local]", stderr); };
        exit(3);
      },
      testing::ExitedWithCode(3),
      "\\[thread_local\\]\\[exit function: static alive\\]\\[static destroyed\\]");
}

// A static destructor may still store an exit function on the main thread,
// whether the main thread's first record has been served by then or the
// thread never had one: it runs too, once the static destructors run.
struct late_registrar {
  ~late_registrar() {
    nivor::this_thread::at_thread_exit([] { fputs("[stored by a static destructor]", stderr); });
  }
};

TEST(MainThreadExitDeathTest, ExitFunctionsStoredByStaticDestructorsRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool record_before : {false, true}) {
    SCOPED_TRACE(record_before ? "with a record before" : "without a record before");
    EXPECT_EXIT(
        {
          static late_registrar registrar;
          if (record_before) {
            nivor::this_thread::at_thread_exit([] { fputs("[exit function]", stderr); });
          }
          exit(3);
        },
        testing::ExitedWithCode(3),
        std::string(record_before ? "\\[exit function\\]" : "") +
            "\\[stored by a static destructor\\]");
  }
}

}  // namespace
