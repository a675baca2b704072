// std::stop_token as nivor interruption: a thread's stop state is its
// interruption state, whichever side requests and whichever side looks;
// callables that take the token first (thread, jthread, the pool); jthread's
// destructor and move assignment; threads the library did not start; and
// the allocation of the stop state failing. Compiled as C++20 against the
// C++17 library; without std::stop_token in the standard library the
// program only reports that it has nothing to test.
#include <gtest/gtest.h>

#include "nivor/thread.hpp"

#if NIVOR_HAS_STOP_TOKEN

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "support/budget.hpp"
#include "support/case_names.hpp"
#include "support/fault_injection.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace {

using namespace std::chrono_literals;
using nivor_test::gate;

// ---------------------------------------------------------------------------
// Pairings: who requests, where the thread is, and what it observes.

// How a request reaches the target.
enum class requester { interrupt, request_stop, source_copy, jthread_request_stop };

// Where the target is when the request comes, and how it notices: it polls
// interruption_requested(), or blocks in an interruption point.
enum class place { polling, sleep, join, cv_wait, future_wait, latch_wait };

struct observed {
  bool threw = false;               // the interruption point threw thread_interrupted
  bool stopped_when_seen = false;   // the token was stopped when the thread saw its interruption
  bool callback_ran_first = false;  // the thread's stop_callback had run by then
  bool stopped_after = false;       // and stays stopped once the interruption is consumed
};

// Blocks in `p` until interrupted (nothing else ends these waits), or polls
// until the request is visible; `release` ends the thread the join waits for.
void block_in(place p, gate& release) {
  switch (p) {
    case place::polling:
      while (!nivor::this_thread::interruption_requested()) std::this_thread::yield();
      return;
    case place::sleep:
      nivor::this_thread::sleep_for(24h);
      return;
    case place::join: {
      nivor::thread other([&release] { release.wait(); });
      struct join_later {
        nivor::thread& t;
        gate& g;
        ~join_later() {
          g.open();
          t.join();
        }
      } later{other, release};
      other.join();
      return;
    }
    case place::cv_wait: {
      nivor::mutex m;
      nivor::condition_variable cv;
      nivor::unique_lock<nivor::mutex> lk(m);
      cv.wait(lk, [] { return false; });
      return;
    }
    case place::future_wait: {
      nivor::promise<void> never;
      never.get_future().wait();
      return;
    }
    case place::latch_wait: {
      nivor::latch never(1);
      never.wait();
      return;
    }
  }
}

// The target's body: registers a callback on its token, says it is ready,
// then waits for its interruption where `p` says, and records what it saw
// at that moment.
void target_body(std::stop_token token, place p, gate& ready, observed& out) {
  std::atomic<bool> callback_ran{false};
  std::stop_callback cb(token, [&] { callback_ran.store(true); });
  gate release;
  ready.open();
  try {
    block_in(p, release);
    // Polling: the request is visible; the token must be stopped already.
    out.stopped_when_seen = token.stop_requested();
    out.callback_ran_first = callback_ran.load();
    nivor::this_thread::interruption_point();
  } catch (const nivor::thread_interrupted&) {
    out.threw = true;
    if (p != place::polling) {
      out.stopped_when_seen = token.stop_requested();
      out.callback_ran_first = callback_ran.load();
    }
  }
  out.stopped_after =
      token.stop_requested() && nivor::this_thread::get_stop_token().stop_requested();
}

class Pairing : public ::testing::TestWithParam<std::tuple<requester, place>> {};

TEST_P(Pairing, TheThreadSeesItsInterruptionOnlyWithItsTokenStopped) {
  const auto [who, where] = GetParam();
  gate ready;
  observed out;
  if (who == requester::jthread_request_stop) {
    nivor::jthread j(target_body, where, std::ref(ready), std::ref(out));
    ready.wait();
    EXPECT_TRUE(j.request_stop());
    j.join();
    EXPECT_TRUE(j.get_stop_token().stop_requested());
  } else {
    nivor::thread t(target_body, where, std::ref(ready), std::ref(out));
    ready.wait();
    // Where the thread publishes a wait, request while it is surely in it.
    if (where != place::polling) nivor_test::wait_until_waiting(t.get_thread_info());
    switch (who) {
      case requester::interrupt:
        t.interrupt();
        break;
      case requester::request_stop:
        EXPECT_TRUE(t.request_stop());
        break;
      case requester::source_copy: {
        std::stop_source copy = t.get_stop_source();
        EXPECT_TRUE(copy.request_stop());
        break;
      }
      case requester::jthread_request_stop:
        break;
    }
    t.join();
    EXPECT_TRUE(t.get_stop_token().stop_possible() == false);  // joined: no thread
  }
  EXPECT_TRUE(out.threw);
  EXPECT_TRUE(out.stopped_when_seen);
  EXPECT_TRUE(out.callback_ran_first);
  EXPECT_TRUE(out.stopped_after);
}

const char* requester_name(requester r) {
  switch (r) {
    case requester::interrupt:
      return "Interrupt";
    case requester::request_stop:
      return "RequestStop";
    case requester::source_copy:
      return "SourceCopy";
    case requester::jthread_request_stop:
      return "JthreadRequestStop";
  }
  return "";
}

const char* place_name(place p) {
  switch (p) {
    case place::polling:
      return "Polling";
    case place::sleep:
      return "Sleep";
    case place::join:
      return "Join";
    case place::cv_wait:
      return "CvWait";
    case place::future_wait:
      return "FutureWait";
    case place::latch_wait:
      return "LatchWait";
  }
  return "";
}

INSTANTIATE_TEST_SUITE_P(
    AllKinds, Pairing,
    ::testing::Combine(::testing::Values(requester::interrupt, requester::request_stop,
                                         requester::source_copy, requester::jthread_request_stop),
                       ::testing::Values(place::polling, place::sleep, place::join, place::cv_wait,
                                         place::future_wait, place::latch_wait)),
    [](const ::testing::TestParamInfo<std::tuple<requester, place>>& param_info) {
      return std::string(requester_name(std::get<0>(param_info.param))) +
             place_name(std::get<1>(param_info.param));
    });

// ---------------------------------------------------------------------------
// A request made before the token exists, and a stop that outlives the
// interruption it made.

struct early_case {
  const char* name;
  // Whether the thread takes the request with an interruption point before
  // it first asks for its token.
  bool consume_first;
};

class EarlyRequest : public ::testing::TestWithParam<early_case> {};

TEST_P(EarlyRequest, TheTokenFirstAskedForAfterTheRequestIsStopped) {
  gate interrupted_gate;
  bool threw = false;
  bool stopped = false;
  bool stopped_outside = false;
  bool pending_after = false;
  nivor::thread t([&] {
    interrupted_gate.wait();  // not an interruption point
    if (GetParam().consume_first) {
      try {
        nivor::this_thread::interruption_point();
      } catch (const nivor::thread_interrupted&) {
        threw = true;
      }
    }
    stopped = nivor::this_thread::get_stop_token().stop_requested();
    // Making the stopped token requests nothing again: the request is
    // pending only if it was never delivered.
    pending_after = nivor::this_thread::interruption_requested();
  });
  t.interrupt();
  interrupted_gate.open();
  nivor_test::wait_until_finished(t.get_thread_info());
  stopped_outside = t.get_stop_token().stop_requested();
  t.join();
  EXPECT_EQ(threw, GetParam().consume_first);
  EXPECT_EQ(pending_after, !GetParam().consume_first);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(stopped_outside);
}

const early_case early_cases[] = {
    {"StillPending", false},
    {"AlreadyDelivered", true},
};

INSTANTIATE_TEST_SUITE_P(Cases, EarlyRequest, ::testing::ValuesIn(early_cases),
                         nivor_test::case_name);

// A record interrupted, and asked for its token, before its thread starts
// (as a caller's header code may, between making the record and starting
// it): the thread starts stopped and takes the request at its first point.
TEST(StopState, ARequestBeforeTheThreadStartsStopsItsToken) {
  struct record final : nivor::detail::thread_data_base {
    bool stopped_at_start = false;
    bool threw = false;
    void run() override {
      stopped_at_start = nivor::this_thread::get_stop_token().stop_requested();
      try {
        nivor::this_thread::interruption_point();
      } catch (const nivor::thread_interrupted&) {
        threw = true;
      }
    }
  };
  for (const bool token_first : {false, true}) {
    const nivor::shared_ptr<record> r = nivor::make_shared<record>();
    nivor::thread t;
    nivor_test::record_of(t) = r;
    std::stop_token early;
    if (token_first) early = t.get_stop_token();
    t.interrupt();
    EXPECT_TRUE(t.get_stop_token().stop_requested());
    ASSERT_TRUE(t.start_thread_noexcept());
    t.join();
    EXPECT_TRUE(r->stopped_at_start) << token_first;
    EXPECT_TRUE(r->threw) << token_first;
    EXPECT_EQ(early.stop_requested(), token_first);
  }
}

TEST(StopState, AFinishedThreadIsStoppedByARequestAndItsCallbacksRunOnTheRequester) {
  nivor::thread t([] {});
  nivor_test::wait_until_finished(t.get_thread_info());
  std::stop_token token = t.get_stop_token();
  std::thread::id ran_on;
  std::stop_callback cb(token, [&] { ran_on = std::this_thread::get_id(); });
  EXPECT_FALSE(token.stop_requested());
  t.interrupt();
  EXPECT_EQ(ran_on, std::this_thread::get_id());  // synchronously, before interrupt returned
  EXPECT_TRUE(token.stop_requested());
  EXPECT_TRUE(t.interruption_requested());
  EXPECT_FALSE(t.request_stop());  // stopped already
  t.join();
}

// The callbacks run with no lock of the library held: one may use the very
// thread it is told about (its record's lock, a request of its own) and
// take a lock the thread's own code holds while it is being stopped.
TEST(StopState, ACallbackMayUseTheThreadItIsToldAbout) {
  struct requester_row {
    const char* name;
    std::function<void(nivor::thread&)> request;
  };
  const requester_row rows[] = {
      {"interrupt", [](nivor::thread& t) { t.interrupt(); }},
      {"request_stop", [](nivor::thread& t) { EXPECT_TRUE(t.request_stop()); }},
      {"source copy", [](nivor::thread& t) { EXPECT_TRUE(t.get_stop_source().request_stop()); }},
  };
  for (const requester_row& row : rows) {
    gate waiting;
    nivor::mutex user_lock;
    nivor::thread t([&] {
      waiting.open();
      try {
        nivor::this_thread::sleep_for(24h);
      } catch (const nivor::thread_interrupted&) {
      }
      nivor::lock_guard<nivor::mutex> hold(user_lock);
    });
    bool stopped_seen = false;
    std::stop_callback cb(t.get_stop_token(), [&] {
      nivor::lock_guard<nivor::mutex> hold(user_lock);
      (void)t.interruption_requested();  // takes the record's lock
      stopped_seen = t.get_stop_token().stop_requested();
      t.interrupt();  // a request from inside the stop: ends at once
    });
    waiting.wait();
    row.request(t);
    t.join();
    EXPECT_TRUE(stopped_seen) << row.name;
  }
}

TEST(StopState, EachLaterRequestInterruptsAStoppedThreadAgain) {
  // Round r: the thread blocks, the main thread requests with way r, the
  // thread throws; its token stays stopped throughout.
  constexpr int rounds = 3;
  gate blocked[rounds];
  int throws = 0;
  bool stayed_stopped = true;
  nivor::thread t([&](std::stop_token token) {
    for (int r = 0; r < rounds; ++r) {
      try {
        blocked[r].open();
        nivor::this_thread::sleep_for(24h);
      } catch (const nivor::thread_interrupted&) {
        ++throws;
      }
      stayed_stopped = stayed_stopped && token.stop_requested();
    }
  });
  blocked[0].wait();
  nivor_test::wait_until_waiting(t.get_thread_info());
  EXPECT_TRUE(t.request_stop());
  blocked[1].wait();
  nivor_test::wait_until_waiting(t.get_thread_info());
  t.interrupt();
  blocked[2].wait();
  nivor_test::wait_until_waiting(t.get_thread_info());
  EXPECT_FALSE(t.request_stop());  // no new stop, but a new interruption
  t.join();
  EXPECT_EQ(throws, rounds);
  EXPECT_TRUE(stayed_stopped);
}

TEST(StopState, RequestStopReportsWhetherItMadeTheStop) {
  gate done;
  nivor::thread t([&] { done.wait(); });
  std::stop_source copy = t.get_stop_source();
  EXPECT_TRUE(copy.stop_possible());
  EXPECT_TRUE(copy == t.get_stop_source());  // one stop state per thread
  EXPECT_TRUE(t.request_stop());
  EXPECT_FALSE(copy.request_stop());
  EXPECT_FALSE(t.request_stop());
  done.open();
  t.join();
}

TEST(StopState, ASourceOutlivesItsThreadAndItsRecord) {
  std::optional<std::stop_source> kept;
  {
    nivor::thread t([] {});
    kept = t.get_stop_source();
    t.join();
  }
  // The record, its bridge and the bridge's callback are gone: the request
  // reaches nobody, and nothing is touched.
  EXPECT_TRUE(kept->request_stop());
  EXPECT_TRUE(kept->stop_requested());
}

TEST(StopState, AThreadObjectWithoutAThreadHasNoStopState) {
  nivor::thread none;
  EXPECT_FALSE(none.get_stop_source().stop_possible());
  EXPECT_FALSE(none.get_stop_token().stop_possible());
  EXPECT_FALSE(none.request_stop());
}

TEST(StopState, ConcurrentFirstRequestsForTheTokenShareOneStopState) {
  gate go;
  nivor::thread t([&] { go.wait(); });
  std::stop_source seen[4];
  std::thread askers[4];
  nivor_test::latch started(4);
  for (int i = 0; i < 4; ++i) {
    askers[i] = std::thread([&, i] {
      started.arrive_and_wait();
      seen[i] = t.get_stop_source();
    });
  }
  for (auto& a : askers) a.join();
  for (const auto& s : seen) EXPECT_TRUE(s == seen[0]);
  t.interrupt();
  EXPECT_TRUE(seen[3].stop_requested());
  go.open();
  t.join();
}

// Races at the edges of the stop state's life: an interrupt against the
// making of the first token (whichever wins, the token ends stopped), and a
// request on a kept source against the destruction of the thread's record
// (the record's bridge and its callback go first; the sanitizer builds see
// any touch of a dead record).
TEST(StopStateRaces, AnInterruptRacingTheFirstTokenIsNeverLost) {
  const unsigned long rounds = nivor_test::iterations(100);
  for (unsigned long round = 0; round < rounds; ++round) {
    gate done;
    nivor::thread t([&] { done.wait(); });
    nivor_test::latch start(2);
    std::stop_token token;
    std::thread asker([&] {
      start.arrive_and_wait();
      token = t.get_stop_token();
    });
    start.arrive_and_wait();
    t.interrupt();
    asker.join();
    ASSERT_TRUE(token.stop_requested()) << "round " << round;
    ASSERT_TRUE(t.interruption_requested()) << "round " << round;
    done.open();
    t.join();
  }
}

TEST(StopStateRaces, ARequestOnAKeptSourceRacesTheRecordsDestruction) {
  const unsigned long rounds = nivor_test::iterations(100);
  for (unsigned long round = 0; round < rounds; ++round) {
    std::optional<nivor::thread> t;
    t.emplace([] {});
    std::stop_source kept = t->get_stop_source();
    nivor_test::latch start(2);
    std::thread requester([&] {
      start.arrive_and_wait();
      kept.request_stop();
    });
    start.arrive_and_wait();
    t->join();
    t.reset();  // the last owner of the record
    requester.join();
    ASSERT_TRUE(kept.stop_requested());
  }
}

// Threads the library did not start cannot be interrupted: their tokens
// never stop, with a record made on demand or without.
TEST(ForeignThread, TheTokenOfAThreadTheLibraryDidNotStartNeverStops) {
  EXPECT_FALSE(nivor::this_thread::get_stop_token().stop_possible());
  bool possible_without_record = true;
  bool possible_with_record = true;
  std::thread raw([&] {
    possible_without_record = nivor::this_thread::get_stop_token().stop_possible();
    nivor::this_thread::at_thread_exit([] {});  // gives the thread a record
    possible_with_record = nivor::this_thread::get_stop_token().stop_possible();
  });
  raw.join();
  EXPECT_FALSE(possible_without_record);
  EXPECT_FALSE(possible_with_record);
}

// ---------------------------------------------------------------------------
// Callables that take the token first.

TEST(TokenFirst, ThreadAndJthreadPassTheThreadsOwnToken) {
  struct row {
    const char* name;
    std::function<void(std::function<void(int)>)> start;  // runs a body reporting a result
  };
  const row rows[] = {
      {"thread, no arguments",
       [](std::function<void(int)> report) {
         nivor::thread t([report](std::stop_token tk) {
           report(tk == nivor::this_thread::get_stop_token() && tk.stop_possible() ? 2 : 0);
         });
         t.join();
       }},
      {"thread, arguments",
       [](std::function<void(int)> report) {
         nivor::thread t(
             [report](std::stop_token tk, int a, const std::string& s) {
               report(tk.stop_possible() && a == 40 && s == "x" ? 2 : 0);
             },
             40, std::string("x"));
         t.join();
       }},
      {"thread, attributes",
       [](std::function<void(int)> report) {
         nivor::thread_attributes attrs;
         attrs.set_name("tok");
         nivor::thread t(
             attrs,
             [report](std::stop_token tk, int a) { report(tk.stop_possible() && a == 1 ? 2 : 0); },
             1);
         t.join();
       }},
      {"thread, not taking a token",
       [](std::function<void(int)> report) {
         nivor::thread t([report](int a) { report(a); }, 2);
         t.join();
       }},
      {"jthread, no arguments",
       [](std::function<void(int)> report) {
         nivor::jthread j([report](std::stop_token tk) { report(tk.stop_possible() ? 2 : 0); });
       }},
      {"jthread, arguments",
       [](std::function<void(int)> report) {
         nivor::jthread j(
             [report](std::stop_token tk, int a) { report(tk.stop_possible() ? a : 0); }, 2);
       }},
      {"jthread, not taking a token",
       [](std::function<void(int)> report) {
         nivor::jthread j([report](int a) { report(a); }, 2);
       }},
  };
  for (const row& r : rows) {
    std::atomic<int> result{-1};
    r.start([&result](int v) { result.store(v); });
    EXPECT_EQ(result.load(), 2) << r.name;
  }
}

TEST(TokenFirst, TheThreadsTokenReachesAnOverloadedCallableThroughItsTokenOverload) {
  std::atomic<int> result{-1};
  struct call {
    std::atomic<int>* out;
    void operator()(int) const { out->store(1); }
    void operator()(std::stop_token token, int) const { out->store(token.stop_possible() ? 2 : 0); }
  };
  nivor::thread t(call{&result}, 0);
  t.join();
  EXPECT_EQ(result.load(), 2);
}

// ---------------------------------------------------------------------------
// jthread

TEST(Jthread, TheDestructorRequestsStopThenJoins) {
  std::atomic<bool> callback_ran{false};
  std::atomic<bool> woke_interrupted{false};
  gate ready;
  {
    nivor::jthread j([&](std::stop_token token) {
      std::stop_callback cb(token, [&] { callback_ran.store(true); });
      ready.open();
      try {
        nivor::this_thread::sleep_for(24h);
      } catch (const nivor::thread_interrupted&) {
        woke_interrupted.store(callback_ran.load() && token.stop_requested());
      }
    });
    ready.wait();
  }
  EXPECT_TRUE(callback_ran.load());
  EXPECT_TRUE(woke_interrupted.load());
}

TEST(Jthread, TheDestructorOfAThreadWithAPendingRequestDoesNotThrow) {
  // The destroying thread is interrupted itself: the destructor's join
  // must neither throw nor consume that request.
  gate interrupted;
  bool still_pending = false;
  nivor::thread outer([&] {
    interrupted.wait();
    {
      nivor::jthread inner([](std::stop_token token) {
        while (!token.stop_requested()) std::this_thread::yield();
      });
    }
    still_pending = nivor::this_thread::interruption_requested();
  });
  outer.interrupt();
  interrupted.open();
  outer.join();
  EXPECT_TRUE(still_pending);
}

TEST(Jthread, MoveAssignmentStopsAndJoinsTheOldThreadFirst) {
  std::atomic<bool> first_done{false};
  gate second_go;
  nivor::jthread a([&](std::stop_token token) {
    while (!token.stop_requested()) std::this_thread::yield();
    first_done.store(true);
  });
  nivor::jthread b([&](std::stop_token) { second_go.wait(); });
  const nivor::thread::id second = b.get_id();
  const std::stop_source second_source = b.get_stop_source();
  a = std::move(b);
  EXPECT_TRUE(first_done.load());
  EXPECT_EQ(a.get_id(), second);
  EXPECT_TRUE(a.get_stop_source() == second_source);
  EXPECT_FALSE(b.joinable());
  EXPECT_FALSE(b.get_stop_source().stop_possible());
  second_go.open();
  a.join();
}

TEST(Jthread, TheStopStateOutlivesTheJoin) {
  nivor::jthread j([](std::stop_token) {});
  const std::stop_source before = j.get_stop_source();
  j.join();
  EXPECT_FALSE(j.joinable());
  EXPECT_TRUE(j.get_stop_source() == before);
  EXPECT_TRUE(j.request_stop());
  EXPECT_TRUE(j.get_stop_token().stop_requested());
  EXPECT_FALSE(j.request_stop());

  nivor::jthread none;
  EXPECT_FALSE(none.get_stop_source().stop_possible());
  EXPECT_FALSE(none.request_stop());
}

TEST(Jthread, TimedJoinsInterruptAndSwap) {
  gate go;
  nivor::jthread j([&] { go.wait(); });
  EXPECT_FALSE(j.try_join_until(std::chrono::steady_clock::now() - 1s));
  EXPECT_TRUE(j.joinable());
  j.interrupt();
  EXPECT_TRUE(j.interruption_requested());
  EXPECT_TRUE(j.get_stop_token().stop_requested());
  nivor::jthread other;
  swap(j, other);
  EXPECT_FALSE(j.joinable());
  go.open();
  EXPECT_TRUE(other.try_join_for(24h));
}

// ---------------------------------------------------------------------------
// The pool: a task taking a token gets its worker's, which stop() stops.

TEST(PoolStopToken, StopStopsTheTokensAndWakesABlockedTask) {
  nivor::thread_pool pool(2);
  nivor_test::latch started(2);
  auto blocked = pool.submit([&](std::stop_token token) {
    started.count_down();
    try {
      nivor::this_thread::sleep_for(24h);
    } catch (const nivor::thread_interrupted&) {
      return token.stop_requested() ? 1 : -1;
    }
    return 0;
  });
  auto polling = pool.submit(
      [&](std::stop_token token, int base) {
        nivor::this_thread::disable_interruption no_interruption;
        started.count_down();
        while (!token.stop_requested()) std::this_thread::yield();
        return base + 1;
      },
      41);
  started.wait();
  pool.stop();
  EXPECT_EQ(blocked.get(), 1);
  EXPECT_EQ(polling.get(), 42);
}

TEST(PoolStopToken, EveryWayInGivesTheTokenAndOthersAreUnaffected) {
  nivor::thread_pool pool(1);
  std::atomic<int> posted{0};
  auto with_token =
      pool.submit([](std::stop_token t) { return t.stop_possible() && !t.stop_requested(); });
  auto without = pool.submit([](int a) { return a; }, 7);
  auto tried =
      pool.try_submit([](std::stop_token t, int a) { return t.stop_possible() ? a : 0; }, 3);
  pool.post([&posted](std::stop_token t) { posted.store(t.stop_possible() ? 1 : -1); });
  EXPECT_TRUE(with_token.get());
  EXPECT_EQ(without.get(), 7);
  ASSERT_TRUE(tried.has_value());
  EXPECT_EQ(tried->get(), 3);
  pool.join();
  EXPECT_EQ(posted.load(), 1);
}

TEST(PoolStopToken, ATaskEndingByAThreadInterruptedOfItsOwnStopsNoLaterTask) {
  nivor::thread_pool pool(1);
  auto thrower = pool.submit([](std::stop_token) { throw nivor::thread_interrupted(); });
  EXPECT_THROW(thrower.get(), nivor::thread_interrupted);
  auto later =
      pool.submit([](std::stop_token t) { return t.stop_possible() && !t.stop_requested(); });
  EXPECT_TRUE(later.get());
  pool.join();
}

// ---------------------------------------------------------------------------
// Allocation failures

// Each allocation a token-taking thread's construction makes fails in turn:
// the constructor throws std::bad_alloc and no thread runs, until all
// succeed.
TEST(StopTokenFaults, AThreadWhoseStopStateCannotBeMadeIsNotStarted) {
  std::atomic<int> ran{0};
  bool started = false;
  for (unsigned nth = 1; !started && nth < 64; ++nth) {
    try {
      nivor_test::fault f(nivor_test::call::operator_new, ENOMEM, nth);
      nivor::thread t([&ran](std::stop_token token) {
        if (token.stop_possible()) ran.fetch_add(1);
      });
      started = true;
      t.join();
    } catch (const std::bad_alloc&) {
      EXPECT_EQ(ran.load(), 0) << "allocation " << nth;
    }
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(ran.load(), 1);
}

TEST(StopTokenFaults, AFailedFirstRequestForTheTokenLeavesTheThreadAsItWas) {
  gate go;
  nivor::thread t([&] { go.wait(); });
  for (unsigned nth = 1; nth <= 3; ++nth) {
    nivor_test::fault f(nivor_test::call::operator_new, ENOMEM, nth);
    EXPECT_THROW((void)t.get_stop_token(), std::bad_alloc) << "allocation " << nth;
  }
  std::stop_token token = t.get_stop_token();
  EXPECT_FALSE(token.stop_requested());
  t.interrupt();
  EXPECT_TRUE(token.stop_requested());
  go.open();
  t.join();
}

TEST(StopTokenFaults, AFailedLockOfTheRecordInstallsNothingAndLeaksNothing) {
  gate go;
  nivor::thread t([&] { go.wait(); });
  {
    nivor_test::fault f(nivor_test::call::pthread_mutex_lock, EINVAL, 1,
                        nivor_test::on{t.get_thread_info()->state_mutex.native_handle()});
    EXPECT_THROW((void)t.get_stop_source(), nivor::lock_error);
  }
  std::stop_token token = t.get_stop_token();
  t.interrupt();
  EXPECT_TRUE(token.stop_requested());
  go.open();
  t.join();
}

TEST(StopTokenFaults, AnInterruptThatCannotRememberItselfStillInterrupts) {
  gate go;
  bool threw = false;
  nivor::thread t([&] {
    go.wait();
    try {
      nivor::this_thread::interruption_point();
    } catch (const nivor::thread_interrupted&) {
      threw = true;
    }
  });
  {
    nivor_test::fault f(nivor_test::call::operator_new, ENOMEM);
    t.interrupt();
  }
  EXPECT_TRUE(t.interruption_requested());
  // Not delivered yet: the token made now is stopped by the pending request.
  EXPECT_TRUE(t.get_stop_token().stop_requested());
  go.open();
  t.join();
  EXPECT_TRUE(threw);
}

}  // namespace

#else  // !NIVOR_HAS_STOP_TOKEN

TEST(StopToken, NeedsTheStandardLibrarysStopToken) {
  GTEST_SKIP() << "std::stop_token is not available in this build";
}

#endif
