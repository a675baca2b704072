// [thread.condvarany.intwait]: condition_variable_any's waits with a
// std::stop_token (C++20 only) — a stop requested before the call, during
// the wait, a predicate made true, deadlines past and far, a token that
// cannot stop. Each wait is the standard's loop: while no stop is
// requested, return true once pred() holds, else wait; then return pred().
#include <version>

#if defined(__cpp_lib_jthread)

#include <atomic>
#include <chrono>
#include <stop_token>
#include <string>
#include <utility>

#include "conformance.hpp"

namespace {

using namespace std::chrono_literals;

enum class form { wait, until, for_ };
constexpr form all_forms[] = {form::wait, form::until, form::for_};

const char* name_of(form f) {
  switch (f) {
    case form::wait:
      return "wait(lk, token, pred)";
    case form::until:
      return "wait_until(lk, token, t, pred)";
    case form::for_:
      return "wait_for(lk, token, d, pred)";
  }
  return "?";
}

// `far`: a deadline a year away; otherwise one already past (wait ignores
// it).
template <class Pred>
bool token_wait(form f, ns::condition_variable_any& cv, ns::unique_lock<ns::mutex>& lk,
                std::stop_token token, bool far, Pred pred) {
  constexpr auto a_year = std::chrono::hours(24 * 365);
  switch (f) {
    case form::wait:
      return cv.wait(lk, std::move(token), pred);
    case form::until:
      return cv.wait_until(
          lk, std::move(token),
          far ? std::chrono::steady_clock::now() + a_year : conformance::steady_past(), pred);
    case form::for_:
      return cv.wait_for(lk, std::move(token), far ? std::chrono::nanoseconds(a_year) : 0ns, pred);
  }
  return false;
}

// A stop already requested: no wait; the result is pred()'s, evaluated
// once, and the lock is held.
TEST(ConditionVariableAnyStopToken, AStopBeforeTheCallReturnsThePredicate) {
  for (const form f : all_forms) {
    for (const bool value : {false, true}) {
      ns::mutex m;
      ns::condition_variable_any cv;
      std::stop_source src;
      src.request_stop();
      ns::unique_lock<ns::mutex> lk(m);
      int calls = 0;
      const bool r = token_wait(f, cv, lk, src.get_token(), true, [&] {
        ++calls;
        return value;
      });
      EXPECT_EQ(r, value) << name_of(f);
      EXPECT_EQ(calls, 1) << name_of(f);
      EXPECT_TRUE(lk.owns_lock()) << name_of(f);
    }
  }
}

// A deadline already past gives pred()'s value; a predicate already true
// gives true at once. Tokens that can stop and one that cannot.
TEST(ConditionVariableAnyStopToken, PastDeadlinesAndTruePredicates) {
  for (const form f : {form::until, form::for_}) {
    std::stop_source src;
    for (const std::stop_token& token : {src.get_token(), std::stop_token()}) {
      ns::mutex m;
      ns::condition_variable_any cv;
      ns::unique_lock<ns::mutex> lk(m);
      EXPECT_FALSE(token_wait(f, cv, lk, token, false, [] { return false; })) << name_of(f);
      EXPECT_TRUE(token_wait(f, cv, lk, token, false, [] { return true; })) << name_of(f);
      EXPECT_TRUE(token_wait(f, cv, lk, token, true, [] { return true; })) << name_of(f);
      EXPECT_TRUE(lk.owns_lock()) << name_of(f);
    }
  }
}

// A waiter that is inside its wait (it said so with the lock held, and the
// lock has been free since) is ended by a stop request with false, or by a
// notification with the predicate true with true; the lock is held again.
TEST(ConditionVariableAnyStopToken, AStopOrANotificationEndsAWaitUnderWay) {
  for (const form f : all_forms) {
    for (const bool by_stop : {true, false}) {
      ns::mutex m;
      ns::condition_variable_any cv;
      std::stop_source src;
      std::atomic<bool> about_to_wait{false};
      bool ready = false;
      bool result = !by_stop;
      bool held = false;
      ns::thread waiter([&] {
        ns::unique_lock<ns::mutex> lk(m);
        about_to_wait = true;
        result = token_wait(f, cv, lk, src.get_token(), true, [&] { return ready; });
        held = lk.owns_lock();
      });
      while (!about_to_wait.load()) ns::this_thread::yield();
      {
        ns::lock_guard<ns::mutex> g(m);  // free again: the waiter waits
        if (!by_stop) ready = true;
      }
      if (by_stop) {
        EXPECT_TRUE(src.request_stop());
      } else {
        cv.notify_all();
      }
      waiter.join();
      const std::string at = std::string(name_of(f)) + (by_stop ? ", stop" : ", notify");
      EXPECT_EQ(result, !by_stop) << at;
      EXPECT_TRUE(held) << at;
    }
  }
}

}  // namespace

#endif  // __cpp_lib_jthread
