// At-thread-exit hooks: exit functions, notifications handed over with
// notify_all_at_thread_exit, shared states handed over with
// make_ready_at_thread_exit, and what a record's destructor still fires.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/case_names.hpp"
#include "support/event_log.hpp"
#include "support/fault_injection.hpp"
#include "support/thread_kinds.hpp"

namespace {

using nivor::detail::get_current_thread_data;
using nivor::detail::thread_data_base;
using strings = std::vector<std::string>;

using nivor_test::kind;
using nivor_test::raw_entry;
using nivor_test::run_on;

nivor_test::event_log events;

// An exit function that logs its call and its deletion.
struct logged_function final : nivor::detail::thread_exit_function_base {
  explicit logged_function(std::string name_, std::function<void()> then_ = {})
      : name(std::move(name_)), then(std::move(then_)) {}
  ~logged_function() override { events.add("delete " + name); }
  void operator()() override {
    events.add("run " + name);
    if (then) then();
  }
  std::string name;
  std::function<void()> then;
};

void add_logged(std::string name, std::function<void()> then = {}) {
  nivor::detail::add_thread_exit_function(new logged_function(std::move(name), std::move(then)));
}

// A shared state whose finished_hook records how and where it ran.
struct recording_state final : nivor::detail::shared_state_base {
  explicit recording_state(std::string name_) : name(std::move(name_)) {}
  void finished_hook(nivor::unique_lock<nivor::mutex>& lk) override {
    ++hooks;
    hook_thread = pthread_self();
    hook_saw_its_lock = lk.owns_lock() && lk.mutex() == &access_mutex && completed;
    events.add("ready " + name);
  }
  std::string name;
  std::atomic<int> hooks{0};
  pthread_t hook_thread{};
  bool hook_saw_its_lock = false;
};

nivor::shared_ptr<recording_state> make_state(std::string name) {
  return nivor::shared_ptr<recording_state>(new recording_state(std::move(name)));
}

// Whether `m` is locked by anyone, the calling thread included.
bool is_locked(pthread_mutex_t* m) {
  if (pthread_mutex_trylock(m) != 0) return true;
  pthread_mutex_unlock(m);
  return false;
}

// Watches every POSIX broadcast made by one thread and logs which of the
// named conditions it notifies and which of the named mutexes are still
// locked at that moment. Broadcasts of other conditions are ignored. It
// fails no call.
class broadcast_watch {
 public:
  using named_cv = std::pair<std::string, nivor::condition_variable*>;
  using named_mutex = std::pair<std::string, nivor::mutex*>;

  broadcast_watch(std::vector<named_cv> cvs, std::vector<named_mutex> mutexes)
      : cvs_(std::move(cvs)),
        mutexes_(std::move(mutexes)),
        fault_(nivor_test::call::pthread_cond_broadcast, 0, [this] {
          observe();
          return false;
        }) {}

  // From now on, broadcasts by the calling thread are logged.
  void watch_this_thread() {
    watched_.store(pthread_self());
    watching_.store(true, std::memory_order_release);
  }

 private:
  void observe() {
    if (!watching_.load(std::memory_order_acquire) ||
        !pthread_equal(watched_.load(), pthread_self())) {
      return;
    }
    for (auto& cv : cvs_) {
      if (nivor_test::current_object() != cv.second->native_handle()) continue;
      std::string e = "notify " + cv.first;
      for (auto& m : mutexes_) {
        e += " " + m.first + (is_locked(m.second->native_handle()) ? "=locked" : "=free");
      }
      events.add(e);
    }
  }

  std::vector<named_cv> cvs_;
  std::vector<named_mutex> mutexes_;
  std::atomic<bool> watching_{false};
  std::atomic<pthread_t> watched_{};
  nivor_test::fault fault_;
};

class AtThreadExit : public testing::TestWithParam<kind> {
 protected:
  void SetUp() override { events.take(); }
};

INSTANTIATE_TEST_SUITE_P(Kinds, AtThreadExit, testing::Values(kind::library, kind::raw),
                         nivor_test::case_name);

// --- Exit functions -----------------------------------------------------------

TEST_P(AtThreadExit, ExitFunctionsRunNewestFirstEachDeletedRightAfterItRuns) {
  run_on(GetParam(), [] {
    if (GetParam() == kind::raw) {
      EXPECT_EQ(get_current_thread_data(), nullptr);
    }
    add_logged("A");
    EXPECT_NE(get_current_thread_data(), nullptr);  // made on demand on a raw thread
    add_logged("B");
    add_logged("C");
    EXPECT_EQ(events.take(), strings{});
  });
  EXPECT_EQ(events.take(),
            (strings{"run C", "delete C", "run B", "delete B", "run A", "delete A"}));
}

// A adds B, which adds C. On a thread the library started each one joins
// the running sequence, before the thread-specific values. On a raw thread
// the platform has cleared the record's registration by then, so each lands
// in a new record whose sequence the platform runs next.
TEST_P(AtThreadExit, ExitFunctionsThatAddExitFunctionsKeepTheSequenceGoing) {
  static int key;
  run_on(GetParam(), [] {
    nivor::detail::set_tss_data(
        &key, [](void (*f)(void*), void* v) { f(v); }, [](void*) { events.add("slot"); }, &key,
        false);
    add_logged("A", [] { add_logged("B", [] { add_logged("C"); }); });
  });
  const strings library{"run A", "delete A", "run B", "delete B", "run C", "delete C", "slot"};
  const strings raw{"run A", "delete A", "slot", "run B", "delete B", "run C", "delete C"};
  EXPECT_EQ(events.take(), GetParam() == kind::library ? library : raw);
}

// Each exit function adds the next. On a raw thread every one lands in a
// new record; the chain must still run to its end, not stop after the
// platform's few destructor passes (four on glibc), leaking the rest.
TEST_P(AtThreadExit, AChainLongerThanThePlatformsDestructorPassesRunsToTheEnd) {
  static std::atomic<int> ran{0};
  ran = 0;
  struct link {
    static void add(int left) {
      nivor::this_thread::at_thread_exit([left] {
        ++ran;
        if (left > 1) add(left - 1);
      });
    }
  };
  constexpr int length = 4 * PTHREAD_DESTRUCTOR_ITERATIONS;
  run_on(GetParam(), [] { link::add(length); });
  EXPECT_EQ(ran.load(), length);
}

TEST_P(AtThreadExit, ANullExitFunctionRegistersANodeThatDoesNothing) {
  run_on(GetParam(), [] {
    add_logged("A");
    nivor::detail::add_thread_exit_function(nullptr);
    ASSERT_NE(get_current_thread_data(), nullptr);
    EXPECT_NE(get_current_thread_data()->exit_callbacks, nullptr);
    add_logged("B");
  });
  EXPECT_EQ(events.take(), (strings{"run B", "delete B", "run A", "delete A"}));
}

// Exit functions, then slots, then again, until both are empty.
TEST(ExitSequence, ExitFunctionsAndSlotsAlternateUntilBothAreEmpty) {
  events.take();
  static int first_key, second_key;
  static const auto invoke = [](void (*f)(void*), void* v) { f(v); };
  run_on(kind::library, [] {
    add_logged("E1", [] {
      nivor::detail::set_tss_data(
          &first_key, invoke,
          [](void*) {
            events.add("S1");
            add_logged("E2", [] {
              nivor::detail::set_tss_data(
                  &second_key, invoke, [](void*) { events.add("S2"); }, &second_key, false);
            });
          },
          &first_key, false);
    });
  });
  EXPECT_EQ(events.take(), (strings{"run E1", "delete E1", "S1", "run E2", "delete E2", "S2"}));
}

// this_thread::at_thread_exit takes any callable, copies of which are gone
// when the thread has ended.
TEST_P(AtThreadExit, AtThreadExitTakesAnyCallable) {
  struct move_only {
    std::unique_ptr<std::string> name;
    void operator()() const { events.add(*name); }
  };
  static void (*const plain)() = [] { events.add("function pointer"); };
  run_on(GetParam(), [] {
    nivor::this_thread::at_thread_exit(plain);
    nivor::this_thread::at_thread_exit([] { events.add("lambda"); });
    nivor::this_thread::at_thread_exit(std::function<void()>([] { events.add("std::function"); }));
    nivor::this_thread::at_thread_exit(move_only{std::make_unique<std::string>("move-only")});
  });
  EXPECT_EQ(events.take(), (strings{"move-only", "std::function", "lambda", "function pointer"}));
}

TEST(ExitSequenceDeathTest, AnExitFunctionThatThrowsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        nivor::thread t([] { nivor::this_thread::at_thread_exit([] { throw 42; }); });
        t.join();
      },
      "terminate");
}

// --- Notifications and shared states ------------------------------------------

// Two pairs and two shared states registered on one thread fire on that
// thread as it ends, in registration order: each condition is notified
// while its mutex is still locked (so no waiter can return, and destroy the
// condition, before the notification is over), the second pair waits until
// the first is done, and both pairs come before any shared state. A join (or a
// raw thread's end) that returns implies all of it has happened.
TEST_P(AtThreadExit, NotificationsFireInOrderNotifyThenUnlockThenSharedStates) {
  nivor::mutex m1, m2;
  nivor::condition_variable cv1, cv2;
  const auto s1 = make_state("s1");
  const auto s2 = make_state("s2");
  broadcast_watch watch({{"cv1", &cv1}, {"cv2", &cv2}}, {{"m1", &m1}, {"m2", &m2}});
  pthread_t ending_thread{};
  run_on(GetParam(), [&] {
    ending_thread = pthread_self();
    if (GetParam() == kind::raw) {
      EXPECT_EQ(get_current_thread_data(), nullptr);
    }
    nivor::unique_lock<nivor::mutex> l1(m1);
    nivor::unique_lock<nivor::mutex> l2(m2);
    nivor::notify_all_at_thread_exit(cv1, std::move(l1));
    EXPECT_NE(get_current_thread_data(), nullptr);  // made on demand on a raw thread
    nivor::notify_all_at_thread_exit(cv2, std::move(l2));
    nivor::detail::make_ready_at_thread_exit(s1);
    nivor::detail::make_ready_at_thread_exit(s2);
    // The mutexes stay locked by this thread until it ends.
    EXPECT_TRUE(is_locked(m1.native_handle()));
    EXPECT_TRUE(is_locked(m2.native_handle()));
    EXPECT_EQ(events.take(), strings{});
    watch.watch_this_thread();
  });
  EXPECT_EQ(events.take(), (strings{"notify cv1 m1=locked m2=locked",
                                    "notify cv2 m1=free m2=locked", "ready s1", "ready s2"}));
  for (const nivor::shared_ptr<recording_state>* s : {&s1, &s2}) {
    EXPECT_TRUE((*s)->completed);
    EXPECT_EQ((*s)->hooks.load(), 1);
    EXPECT_TRUE(pthread_equal((*s)->hook_thread, ending_thread));
    EXPECT_TRUE((*s)->hook_saw_its_lock);
    EXPECT_EQ(s->use_count(), 1);  // the ending thread let go of it
  }
}

// Firing does not wait for the record to go: here the test holds the record
// past the join, and everything has fired anyway, on the ending thread.
TEST(NotifyAllAtThreadExit, AJoinThatReturnsImpliesTheyFiredWhileTheRecordLivesOn) {
  nivor::mutex m;
  nivor::condition_variable cv;
  const auto state = make_state("s");
  pthread_t ending_thread{};
  nivor::thread t([&] {
    ending_thread = pthread_self();
    nivor::unique_lock<nivor::mutex> lk(m);
    nivor::notify_all_at_thread_exit(cv, std::move(lk));
    EXPECT_FALSE(lk.owns_lock());
    EXPECT_EQ(lk.mutex(), nullptr);
    nivor::detail::make_ready_at_thread_exit(state);
  });
  const nivor::shared_ptr<thread_data_base> record = t.get_thread_info();
  t.join();
  EXPECT_GT(record.use_count(), 0);
  EXPECT_TRUE(record->notify.empty());
  EXPECT_TRUE(record->async_states_.empty());
  EXPECT_TRUE(m.try_lock());
  m.unlock();
  EXPECT_TRUE(state->completed);
  EXPECT_TRUE(pthread_equal(state->hook_thread, ending_thread));
}

// The usual way: the worker sets the flag and hands its lock over; the
// waiter, already blocked on the condition, is woken once the worker has
// ended, and only then joins. On a raw thread this is the worker's first
// call into the library, so its record is made by the registration itself.
TEST_P(AtThreadExit, TheStandardUsageDoesNotDeadlock) {
  for (int round = 0; round < 20; ++round) {
    nivor::mutex m;
    nivor::condition_variable cv;
    bool done = false;
    nivor::unique_lock<nivor::mutex> lk(m);
    std::function<void()> worker = [&] {
      const bool had_record = get_current_thread_data() != nullptr;
      nivor::unique_lock<nivor::mutex> wl(m);
      done = true;
      nivor::notify_all_at_thread_exit(cv, std::move(wl));
      EXPECT_EQ(had_record, GetParam() == kind::library);
    };
    nivor::thread library_thread;
    pthread_t raw_thread{};
    if (GetParam() == kind::library) {
      library_thread = nivor::thread(worker);
    } else {
      ASSERT_EQ(0, pthread_create(&raw_thread, nullptr, &raw_entry, &worker));
    }
    while (!done) cv.wait(lk);
    lk.unlock();
    if (GetParam() == kind::library) {
      library_thread.join();
    } else {
      ASSERT_EQ(0, pthread_join(raw_thread, nullptr));
    }
  }
}

// Nobody joins a detached thread; its notifications still fire. The state
// registered after the pair tells the test when the thread is done with the
// condition and the mutex, so they can go.
TEST(NotifyAllAtThreadExit, ADetachedThreadsNotificationsFire) {
  nivor::mutex m;
  nivor::condition_variable cv;
  bool done = false;
  const auto after = make_state("after");
  {
    nivor::unique_lock<nivor::mutex> lk(m);
    nivor::thread t([&] {
      nivor::unique_lock<nivor::mutex> wl(m);
      done = true;
      nivor::notify_all_at_thread_exit(cv, std::move(wl));
      nivor::detail::make_ready_at_thread_exit(after);
    });
    t.detach();
    while (!done) cv.wait(lk);
  }
  nivor::unique_lock<nivor::mutex> sl(after->access_mutex);
  while (!after->completed) after->ready_cond.wait(sl);
  EXPECT_EQ(after->hooks.load(), 1);
}

TEST_P(AtThreadExit, MakeReadyAtThreadExitOnAThreadWithoutARecordMakesOne) {
  const auto state = make_state("s");
  run_on(GetParam(), [&] {
    nivor::detail::make_ready_at_thread_exit(state);
    ASSERT_NE(get_current_thread_data(), nullptr);
    EXPECT_EQ(get_current_thread_data()->async_states_.size(), 1u);
    EXPECT_FALSE(state->completed);
    EXPECT_EQ(state.use_count(), 2);  // the record keeps it alive
  });
  EXPECT_TRUE(state->completed);
  EXPECT_EQ(state->hooks.load(), 1);
  EXPECT_EQ(state.use_count(), 1);
}

// --- What the record's destructor still fires -----------------------------

struct test_record final : thread_data_base {
  void run() override {}
};

// A record that never ran a thread, destroyed with registrations still on
// it, fires them as the exit sequence would, on the destroying thread.
TEST(RecordDestruction, FiresWhatIsLeftInRegistrationOrder) {
  events.take();
  nivor::mutex m1, m2;
  nivor::condition_variable cv1, cv2;
  const auto s1 = make_state("s1");
  const auto s2 = make_state("s2");
  broadcast_watch watch({{"cv1", &cv1}, {"cv2", &cv2}}, {{"m1", &m1}, {"m2", &m2}});
  nivor::shared_ptr<thread_data_base> record(new test_record);
  m1.lock();
  m2.lock();
  record->notify_all_at_thread_exit(&cv1, &m1);
  record->notify_all_at_thread_exit(&cv2, &m2);
  record->make_ready_at_thread_exit(s1);
  record->make_ready_at_thread_exit(s2);
  watch.watch_this_thread();
  record.reset();
  EXPECT_EQ(events.take(), (strings{"notify cv1 m1=locked m2=locked",
                                    "notify cv2 m1=free m2=locked", "ready s1", "ready s2"}));
  EXPECT_EQ(s1.use_count(), 1);
  EXPECT_EQ(s2.use_count(), 1);
}

// --- Allocation failures ----------------------------------------------------

// Runs `attempt` on fresh threads of kind k with the nth allocation of the
// thread failing, n = 1, 2, ..., until an attempt succeeds; `check` runs on
// the same thread after each attempt, with the fault gone. Returns how many
// attempts failed.
unsigned fail_each_allocation_in_turn(kind k, const std::function<void()>& attempt,
                                      const std::function<void(bool threw)>& check) {
  unsigned failed = 0;
  for (unsigned nth = 1;; ++nth) {
    if (nth >= 32) {
      ADD_FAILURE() << "the call never stopped allocating";
      return failed;
    }
    bool threw = false;
    run_on(k, [&] {
      unsigned failures;
      {
        nivor_test::fault f(nivor_test::call::operator_new, ENOMEM, nth);
        try {
          attempt();
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        failures = f.failures();
      }
      EXPECT_EQ(failures, threw ? 1u : 0u);
      check(threw);
    });
    if (!threw) return failed;
    ++failed;
  }
}

// Neither registered nor taken over: the function never runs, and is the
// caller's to delete.
TEST_P(AtThreadExit, AddExitFunctionThatCannotAllocateTakesNothingOver) {
  logged_function* fn = nullptr;
  const unsigned failed = fail_each_allocation_in_turn(
      GetParam(),
      [&] {
        fn = new logged_function("F");
        nivor::detail::add_thread_exit_function(fn);
      },
      [&](bool threw) {
        if (!threw) return;
        if (fn) delete fn;  // still the caller's
        if (thread_data_base* const record = get_current_thread_data()) {
          EXPECT_EQ(record->exit_callbacks, nullptr);
        }
        fn = nullptr;
      });
  EXPECT_GE(failed, GetParam() == kind::raw ? 3u : 2u);
  // Each failed attempt's function was deleted by the caller, never run;
  // the one that went in ran at exit.
  strings expected;
  for (unsigned i = 0; i + 1 < failed; ++i) expected.push_back("delete F");
  expected.push_back("run F");
  expected.push_back("delete F");
  EXPECT_EQ(events.take(), expected);
}

TEST_P(AtThreadExit, AtThreadExitThatCannotAllocateLeavesNoCopyBehind) {
  static std::atomic<int> live{0};
  struct counting {
    counting() { ++live; }
    counting(const counting&) { ++live; }
    counting(counting&&) noexcept { ++live; }
    ~counting() { --live; }
    void operator()() const { events.add("ran"); }
  };
  fail_each_allocation_in_turn(
      GetParam(), [] { nivor::this_thread::at_thread_exit(counting()); },
      [](bool threw) {
        if (threw) {
          EXPECT_EQ(live.load(), 0);
        }
      });
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(events.take(), strings{"ran"});
}

// The lock argument still owns the mutex when the allocation fails, so the
// mutex is unlocked as the exception leaves, and no pair is registered.
TEST_P(AtThreadExit, NotifyAllAtThreadExitThatCannotAllocateUnlocksAndRegistersNothing) {
  nivor::mutex m;
  nivor::condition_variable cv;
  broadcast_watch watch({{"cv", &cv}}, {{"m", &m}});
  const unsigned failed = fail_each_allocation_in_turn(
      GetParam(),
      [&] {
        nivor::unique_lock<nivor::mutex> lk(m);
        nivor::notify_all_at_thread_exit(cv, std::move(lk));
      },
      [&](bool threw) {
        if (threw) {
          EXPECT_FALSE(is_locked(m.native_handle()));
          if (thread_data_base* const record = get_current_thread_data()) {
            EXPECT_TRUE(record->notify.empty());
          }
        }
        watch.watch_this_thread();
      });
  EXPECT_GE(failed, 1u);
  // Only the attempt that succeeded fired.
  EXPECT_EQ(events.take(), strings{"notify cv m=locked"});
}

TEST_P(AtThreadExit, MakeReadyAtThreadExitThatCannotAllocateRegistersNothing) {
  // One state per attempt, made before any allocation can fail.
  std::vector<nivor::shared_ptr<recording_state>> states;
  for (int i = 0; i < 32; ++i) states.push_back(make_state("s" + std::to_string(i)));
  std::size_t attempt = 0;
  const unsigned failed = fail_each_allocation_in_turn(
      GetParam(), [&] { nivor::detail::make_ready_at_thread_exit(states[attempt]); },
      [&](bool threw) {
        if (threw) {
          EXPECT_EQ(states[attempt].use_count(), 1);
          if (thread_data_base* const record = get_current_thread_data()) {
            EXPECT_TRUE(record->async_states_.empty());
          }
        }
        ++attempt;
      });
  EXPECT_GE(failed, GetParam() == kind::raw ? 2u : 1u);
  for (unsigned i = 0; i < failed; ++i) EXPECT_FALSE(states[i]->completed) << "state " << i;
  EXPECT_TRUE(states[failed]->completed);
  EXPECT_EQ(states[failed]->hooks.load(), 1);
}

// ---------------------------------------------------------------------------
// The library's per-thread state, used where a std::thread ends: in an exit
// function and in a thread_specific_ptr cleanup, which run after that
// thread's C++ thread_local objects are destroyed.

struct late_use {
  const char* name;
  // Uses one kind of the library's per-thread state; true when it behaved.
  std::function<bool()> body;
};

// An executor that runs each task inside post().
struct inline_executor {
  template <class F>
  void post(F&& f) {
    f();
  }
};

const late_use late_uses[] = {
    {"nested_once_regions",
     [] {
       nivor::once_flag outer;
       nivor::once_flag inner;
       int runs = 0;
       nivor::call_once(outer, [&] {
         nivor::call_once(inner, [&] { ++runs; });
         ++runs;
       });
       nivor::call_once(outer, [&] { ++runs; });
       nivor::once_flag again;  // the claims above are all forgotten
       nivor::call_once(again, [&] { ++runs; });
       return runs == 3;
     }},
    {"continuation_chains",
     [] {
       // A long chain, and a continuation that sets a promise and waits
       // for the continuation of that promise.
       nivor::promise<int> head;
       nivor::future<int> tail = head.get_future();
       for (int i = 0; i < 40; ++i) {
         tail = tail.then([](nivor::future<int> f) { return f.get() + 1; });
       }
       nivor::promise<int> inner;
       nivor::future<int> inner_done =
           inner.get_future().then([](nivor::future<int> f) { return f.get() * 2; });
       nivor::future<int> outer = nivor::make_ready_future(5).then([&](nivor::future<int> f) {
         inner.set_value(f.get());
         return inner_done.get();
       });
       head.set_value(0);
       return tail.get() == 40 && outer.get() == 10;
     }},
    {"executor_chain",
     [] {
       inline_executor ex;
       nivor::future<int> tail = nivor::make_ready_future(0);
       for (int i = 0; i < 20; ++i) {
         tail = tail.then(ex, [](nivor::future<int> f) { return f.get() + 1; });
       }
       return tail.get() == 20;
     }},
    {"stored_interruption_read",
     [] {
       nivor::shared_future<int> stored =
           nivor::make_exceptional_future<int>(std::make_exception_ptr(nivor::thread_interrupted()))
               .share();
       nivor::packaged_task<int()> task([stored] { return stored.get(); });
       nivor::future<int> f = task.get_future();
       task();
       bool holds = false;
       try {
         f.get();
       } catch (const nivor::thread_interrupted&) {
         holds = true;
       }
       return holds && !nivor::this_thread::interruption_requested();
     }},
#ifdef NIVOR_HAS_COROUTINES
    {"coroutine_resumptions",
     [] {
       // co_await on an executor that resumes inside post(): the awaiting
       // thread notes each post it makes for as long as it runs.
       inline_executor ex;
       auto sum = [](inline_executor& e) -> nivor::task<int> {
         int s = 0;
         for (int i = 0; i < 20; ++i) s += co_await nivor::make_ready_future(1).via(e);
         co_return s;
       };
       return sum(ex).start().get() == 20;
     }},
#endif
    {"nested_locks",
     [] {
       // The lock-order checker's list of held locks, in a build that has
       // the checker.
       std::vector<std::unique_ptr<nivor::mutex>> ms;
       for (int i = 0; i < 6; ++i) ms.push_back(std::make_unique<nivor::mutex>());
       for (int round = 0; round < 2; ++round) {
         for (auto& m : ms) m->lock();
         for (auto it = ms.rbegin(); it != ms.rend(); ++it) (*it)->unlock();
       }
       nivor::recursive_mutex r;
       nivor::lock_guard<nivor::recursive_mutex> a(r);
       nivor::lock_guard<nivor::recursive_mutex> b(r);
       return true;
     }},
};

struct late_hook {
  const char* name;
  // On a new std::thread: runs `during`, then has `at_end` run where the
  // thread ends, after its thread_local objects are destroyed.
  std::function<void(std::function<void()> during, std::function<void()> at_end)> on_std_thread;
};

nivor::thread_specific_ptr<std::function<void()>> late_cleanup_slot([](std::function<void()>* use) {
  (*use)();
  delete use;
});

const late_hook late_hooks[] = {
    {"at_thread_exit",
     [](std::function<void()> during, std::function<void()> at_end) {
       std::thread t([&] {
         during();
         nivor::this_thread::at_thread_exit(at_end);
       });
       t.join();
     }},
    {"tss_cleanup",
     [](std::function<void()> during, std::function<void()> at_end) {
       std::thread t([&] {
         during();
         late_cleanup_slot.reset(new std::function<void()>(at_end));
       });
       t.join();
     }},
};

class LatePerThreadState : public ::testing::TestWithParam<std::tuple<late_hook, late_use>> {};

TEST_P(LatePerThreadState, WorksWhereAStdThreadEnds) {
  const late_hook& hook = std::get<0>(GetParam());
  const late_use& use = std::get<1>(GetParam());
  // The thread uses the state in its life first, so that whatever it keeps
  // per thread exists before the thread's thread_local objects go.
  bool during = false;
  bool at_end = false;
  bool ran_at_end = false;
  hook.on_std_thread([&] { during = use.body(); },
                     [&] {
                       ran_at_end = true;
                       at_end = use.body();
                     });
  EXPECT_TRUE(during);
  EXPECT_TRUE(ran_at_end);
  EXPECT_TRUE(at_end);
}

INSTANTIATE_TEST_SUITE_P(Uses, LatePerThreadState,
                         ::testing::Combine(::testing::ValuesIn(late_hooks),
                                            ::testing::ValuesIn(late_uses)),
                         nivor_test::case_name);

}  // namespace
