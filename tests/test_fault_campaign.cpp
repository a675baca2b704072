// The fault campaign: for every POSIX call the library lets fail and every
// allocation on the start, thread-specific storage, exit-function,
// notification and processor-query paths, fail the k-th call of one
// operation for k = 1, 2, ... until the operation makes fewer than k such
// calls. Each failed call must surface as the operation's documented error
// (or be absorbed where the contract says so), leave nothing behind (no
// live payload, every POSIX mutex and condition made also destroyed, the
// thread joined or detached once), hang nothing, and leave the objects in a
// state where the same operation, retried, succeeds.
//
// A second part exhausts the address space for real: a child process with a
// small RLIMIT_AS starts threads until start fails, then joins them all.
#include <errno.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "nivor/thread/future.hpp"
#include "support/budget.hpp"
#include "support/case_names.hpp"
#include "support/fault_injection.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

extern char** environ;

namespace {

using nivor_test::call;
using nivor_test::count;

// ---------------------------------------------------------------------------
// Payloads count themselves, so a test sees anything left alive.

std::atomic<long> payloads_made{0};
nivor_test::counter payloads_disposed;

struct payload {
  payload() noexcept { payloads_made.fetch_add(1); }
  payload(const payload&) noexcept { payloads_made.fetch_add(1); }
  payload& operator=(const payload&) = delete;
  ~payload() { payloads_disposed.add(); }
};

long live_payloads() {
  return payloads_made.load() - payloads_disposed.get();
}

using gate = nivor_test::semaphore_gate;

// Runs `f` on a thread the library did not start, and waits for its end
// (its exit sequence included).
template <class F>
void on_raw_thread(F f) {
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, nullptr,
                [](void* p) -> void* {
                  (*static_cast<F*>(p))();
                  return nullptr;
                },
                &f),
            0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
}

// Blocks until some thread has entered one more POSIX condition wait of the
// given kind than `before` (a joiner that is about to block on a record's
// finished_condition, say). The interposer counts a wait when it is entered,
// before it releases the condition's internal mutex, so a notification sent
// from here on cannot be lost.
void until_waits_exceed(call c, unsigned long before) {
  while (count(c) <= before) sched_yield();
}

// ---------------------------------------------------------------------------
// The harness.

enum class outcome { completed, reported };

const char* name_of(outcome o) {
  return o == outcome::completed ? "completed" : "reported";
}

// The fault of one attempt: the nth call of one kind made by the arming
// thread, on one object if given. nth 0 arms nothing (the clean retry).
class armer {
 public:
  armer(call c, int error, unsigned nth) : c_(c), error_(error), nth_(nth) {}
  armer(const armer&) = delete;
  armer& operator=(const armer&) = delete;

  void arm(const void* object = nullptr) {
    if (nth_ == 0) return;
    if (object) {
      f_.emplace(c_, error_, nth_, nivor_test::on{object});
    } else {
      f_.emplace(c_, error_, nth_);
    }
  }
  // The same on `object`, except the calls for which `spared()` is true:
  // calls the library checks rather than reports.
  void arm_sparing(const void* object, std::function<bool()> spared) {
    if (nth_ == 0) return;
    const pthread_t self = pthread_self();
    const unsigned nth = nth_;
    auto seen = std::make_shared<unsigned>(0);
    f_.emplace(c_, error_, nivor_test::on{object}, [self, nth, seen, spared] {
      if (!pthread_equal(self, pthread_self()) || spared()) return false;
      return ++*seen == nth;
    });
  }
  void disarm() {
    if (f_) {
      failed_ += f_->failures();
      f_.reset();
    }
  }
  unsigned failed() const { return failed_; }
  int error() const { return error_; }

 private:
  call c_;
  int error_;
  unsigned nth_;
  std::optional<nivor_test::fault> f_;
  unsigned failed_ = 0;
};

struct fault_case {
  const char* name;
  call c;
  int error;
  bool reported;  // a failed call surfaces as an error; false: the library absorbs it
  // Sets up, arms (armer::arm) right before the operation, disarms right
  // after it, checks what it reported and what it left, cleans up.
  std::function<outcome(armer&)> attempt;
};

void PrintTo(const fault_case& c, std::ostream* os) {
  *os << c.name;
}

// POSIX mutexes and conditions made and not destroyed since `since`: a
// failed init made nothing.
struct posix_objects {
  long mutexes, conds;
  static posix_objects now() {
    return {static_cast<long>(count(call::pthread_mutex_init)) -
                static_cast<long>(count(call::pthread_mutex_destroy)),
            static_cast<long>(count(call::pthread_cond_init)) -
                static_cast<long>(count(call::pthread_cond_destroy))};
  }
};

class FaultCampaign : public ::testing::TestWithParam<fault_case> {};

TEST_P(FaultCampaign, EveryFailedCallIsHandledAndARetrySucceeds) {
  const fault_case& fc = GetParam();
  // Make the current-thread key before any fault is armed: its first use
  // may wait in a once region while another thread makes it, and a wait
  // failed there is a consistency check, so whether the sweep hits it would
  // depend on timing.
  (void)nivor::detail::get_current_thread_data();
  unsigned injected = 0;
  for (unsigned k = 1;; ++k) {
    ASSERT_LE(k, 5000u) << "the operation never stops making the call";
    const posix_objects before = posix_objects::now();
    armer a(fc.c, fc.error, k);
    const outcome o = fc.attempt(a);
    a.disarm();
    const posix_objects after = posix_objects::now();
    const long failed_inits =
        (fc.c == call::pthread_mutex_init || fc.c == call::pthread_cond_init) ? a.failed() : 0;
    EXPECT_EQ(
        after.mutexes - before.mutexes - (fc.c == call::pthread_mutex_init ? failed_inits : 0), 0)
        << "POSIX mutexes left behind, k=" << k;
    EXPECT_EQ(after.conds - before.conds - (fc.c == call::pthread_cond_init ? failed_inits : 0), 0)
        << "POSIX conditions left behind, k=" << k;
    EXPECT_EQ(live_payloads(), 0) << "k=" << k;
    if (a.failed() == 0) {
      EXPECT_EQ(o, outcome::completed) << "k=" << k;
      break;
    }
    ++injected;
    EXPECT_STREQ(name_of(o), name_of(fc.reported ? outcome::reported : outcome::completed))
        << "k=" << k;
    // The same operation with nothing failing.
    armer clean(fc.c, fc.error, 0);
    EXPECT_EQ(fc.attempt(clean), outcome::completed) << "retry after k=" << k;
    EXPECT_EQ(live_payloads(), 0) << "retry after k=" << k;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GE(injected, 1u) << "the operation never made the call";
  std::printf("[ figures  ] %s: %u faults injected, each %s, each retried\n", fc.name, injected,
              fc.reported ? "reported" : "absorbed");
}

// Checks the error a failed call surfaced as: its code and its fixed text
// (the full text is that text, ": " and the description of the code).
template <class E>
void expect_error(const E& e, int code, const std::vector<std::string>& texts) {
  EXPECT_EQ(e.code().value(), code);
  EXPECT_STREQ(e.code().category().name(), "generic");
  bool known = false;
  for (const std::string& t : texts) {
    known = known || std::string(e.what()) == t + ": " + std::strerror(code);
  }
  EXPECT_TRUE(known) << e.what();
}

const std::string record_mutex_text = "nivor:: mutex constructor failed in pthread_mutex_init";
const std::string cv_mutex_text =
    "nivor::condition_variable::condition_variable() constructor failed in pthread_mutex_init";
const std::string cv_cond_text =
    "nivor::condition_variable::condition_variable() constructor failed in pthread::cond_init";
const std::string lock_text = "nivor: mutex lock failed in pthread_mutex_lock";

// ---------------------------------------------------------------------------
// Thread start.

outcome start_thread(armer& a, const nivor::thread_attributes* attrs) {
  try {
    a.arm();
    nivor::thread t =
        attrs ? nivor::thread(*attrs, [p = payload()] {}) : nivor::thread([p = payload()] {});
    a.disarm();
    EXPECT_TRUE(t.joinable());
    t.join();
    return outcome::completed;
  } catch (const std::bad_alloc&) {
    a.disarm();
    return outcome::reported;
  } catch (const nivor::thread_resource_error& e) {
    a.disarm();
    if (e.code().value() == a.error()) {
      expect_error(
          e, a.error(),
          {record_mutex_text, cv_mutex_text, cv_cond_text, "nivor::thread: cannot start a thread"});
    } else {
      ADD_FAILURE() << e.what();
    }
    return outcome::reported;
  }
}

outcome start_with_attributes(armer& a) {
  nivor::thread_attributes attrs;
  attrs.set_stack_size(256 * 1024);
  return start_thread(a, &attrs);
}

outcome start_detached(armer& a) {
  nivor::thread_attributes attrs;
  pthread_attr_setdetachstate(attrs.native_handle(), PTHREAD_CREATE_DETACHED);
  const unsigned long posix_before = count(call::pthread_join) + count(call::pthread_detach);
  const posix_objects objects_before = posix_objects::now();
  outcome o = outcome::completed;
  try {
    a.arm();
    nivor::thread t(attrs, [p = payload()] {});
    a.disarm();
    EXPECT_FALSE(t.joinable());
  } catch (const nivor::thread_resource_error& e) {
    a.disarm();
    expect_error(e, a.error(), {"nivor::thread: cannot start a thread"});
    o = outcome::reported;
  }
  // The thread ends on its own, its record with it: the payload goes first,
  // then the record's mutex and condition.
  payloads_disposed.wait_for_at_least(payloads_made.load());
  while (posix_objects::now().mutexes != objects_before.mutexes ||
         posix_objects::now().conds != objects_before.conds) {
    sched_yield();
  }
  EXPECT_EQ(count(call::pthread_join) + count(call::pthread_detach), posix_before);
  return o;
}

// The detached state cannot be read back: the thread runs already, and is
// reported as started and joinable.
outcome start_unreadable_detach_state(armer& a) {
  nivor::thread_attributes attrs;
  a.arm(attrs.native_handle());
  nivor::thread t(attrs, [p = payload()] {});
  a.disarm();
  EXPECT_TRUE(t.joinable());
  t.join();
  return outcome::completed;
}

outcome make_attributes(armer& a) {
  try {
    a.arm();
    nivor::thread_attributes attrs;
    a.disarm();
    nivor::thread t(attrs, [] {});
    t.join();
    return outcome::completed;
  } catch (const nivor::thread_resource_error& e) {
    a.disarm();
    expect_error(e, a.error(),
                 {"nivor::thread_attributes constructor failed in pthread_attr_init"});
    return outcome::reported;
  }
}

outcome set_stack_size(armer& a) {
  nivor::thread_attributes attrs;
  const std::size_t before = attrs.get_stack_size();
  try {
    a.arm(attrs.native_handle());
    attrs.set_stack_size(512 * 1024);
    a.disarm();
    EXPECT_GE(attrs.get_stack_size(), 512u * 1024);
    return outcome::completed;
  } catch (const nivor::thread_resource_error& e) {
    a.disarm();
    expect_error(e, a.error(),
                 {"nivor::thread_attributes::set_stack_size failed in pthread_attr_setstacksize"});
    EXPECT_EQ(attrs.get_stack_size(), before);
    return outcome::reported;
  }
}

// ---------------------------------------------------------------------------
// Mutexes and lock objects.

template <class Mutex>
outcome make_mutex(armer& a, const std::string& text) {
  try {
    a.arm();
    Mutex m;
    a.disarm();
    m.lock();
    m.unlock();
    return outcome::completed;
  } catch (const nivor::thread_resource_error& e) {
    a.disarm();
    expect_error(e, a.error(), {text});
    return outcome::reported;
  }
}

// `lock` locks m through some lock object or directly and returns an
// unlocker; after a failure m must be free.
outcome lock_mutex(armer& a, const std::function<std::function<void()>(nivor::mutex&)>& lock) {
  nivor::mutex m;
  try {
    a.arm(m.native_handle());
    const std::function<void()> unlock = lock(m);
    a.disarm();
    EXPECT_FALSE(m.try_lock());
    unlock();
    return outcome::completed;
  } catch (const nivor::lock_error& e) {
    a.disarm();
    expect_error(e, a.error(), {lock_text});
    EXPECT_TRUE(m.try_lock()) << "a failed lock left the mutex held";
    m.unlock();
    return outcome::reported;
  }
}

outcome try_lock_mutex(armer& a) {
  nivor::mutex m;
  try {
    a.arm(m.native_handle());
    const bool got = m.try_lock();
    a.disarm();
    EXPECT_TRUE(got);
    m.unlock();
    return outcome::completed;
  } catch (const nivor::lock_error& e) {
    a.disarm();
    expect_error(e, a.error(), {"nivor: mutex try_lock failed in pthread_mutex_trylock"});
    EXPECT_TRUE(m.try_lock());
    m.unlock();
    return outcome::reported;
  }
}

// ---------------------------------------------------------------------------
// Condition variables.

template <class CV>
outcome make_condition(armer& a, const std::vector<std::string>& texts) {
  try {
    a.arm();
    CV cv;
    a.disarm();
    cv.notify_all();
    return outcome::completed;
  } catch (const nivor::thread_resource_error& e) {
    a.disarm();
    expect_error(e, a.error(), texts);
    return outcome::reported;
  }
}

// One wait loop on cv. The waiter holds m from before the notifier starts
// until its first wait, so at least one POSIX wait is always made.
template <class CV, class Lock>
outcome wait_on(armer& a, const std::function<void(CV&, Lock&, bool&)>& wait_once,
                const std::string& text) {
  nivor::mutex m;
  CV cv;
  bool notified = false;
  Lock lk(m);
  nivor::thread notifier([&] {
    nivor::lock_guard<nivor::mutex> g(m);
    notified = true;
    cv.notify_all();
  });
  outcome o = outcome::completed;
  try {
    a.arm();
    while (!notified) wait_once(cv, lk, notified);
    a.disarm();
  } catch (const nivor::condition_error& e) {
    a.disarm();
    expect_error(e, a.error(), {text});
    o = outcome::reported;
  }
  EXPECT_TRUE(lk.owns_lock()) << "a wait must hold the caller's lock on every way out";
  lk.unlock();
  notifier.join();
  return o;
}

template <class CV, class Lock>
std::function<void(CV&, Lock&, bool&)> plain_wait() {
  return [](CV& cv, Lock& lk, bool&) { cv.wait(lk); };
}
template <class CV, class Lock, class Clock>
std::function<void(CV&, Lock&, bool&)> wait_until_far() {
  return [](CV& cv, Lock& lk, bool&) { cv.wait_until(lk, Clock::now() + std::chrono::hours(24)); };
}

// ---------------------------------------------------------------------------
// Join, detach and interruption of a thread that waits on a gate.

struct joinable_target {
  gate g;
  nivor::thread t;
  nivor::detail::thread_data_ptr rec;
  joinable_target() : t([this] { g.pass(); }), rec(t.get_thread_info()) {}
  bool finished() {
    nivor::lock_guard<nivor::mutex> lk(rec->state_mutex);
    return rec->finished;
  }
  // Lets the thread end and waits until it has marked itself finished and
  // let go of its record (which it does last), so that whoever drops the
  // record next destroys it, and what the record made is counted now.
  void finish() {
    g.open();
    while (!finished()) sched_yield();
    while (rec.use_count() > (t.joinable() ? 2 : 1)) sched_yield();
  }
};

unsigned long posix_joins_and_detaches() {
  return count(call::pthread_join) + count(call::pthread_detach);
}

// Joins a thread that has finished already, or (wait_first) one that ends
// while the joiner waits; `join` is one of the joins. On a reported failure
// the same object is joined again.
outcome join_target(armer& a, bool wait_first, call wait_kind, bool lock_fault,
                    const std::function<void(nivor::thread&)>& join) {
  joinable_target x;
  const unsigned long posix_before = posix_joins_and_detaches();
  if (!wait_first) x.finish();
  const unsigned long waits_before = count(wait_kind);
  nivor::thread opener;
  if (wait_first) {
    opener = nivor::thread([&] {
      until_waits_exceed(wait_kind, waits_before);
      x.g.open();
    });
  }
  outcome o = outcome::completed;
  if (lock_fault) {
    // The lock that publishes a completed POSIX join is a check (see
    // JoinCheck below), not a reported failure.
    const unsigned long joins = count(call::pthread_join);
    a.arm_sparing(x.rec->state_mutex.native_handle(),
                  [joins] { return count(call::pthread_join) > joins; });
  } else {
    a.arm(x.rec->finished_condition.native_handle());
  }
  try {
    join(x.t);
    a.disarm();
  } catch (const nivor::lock_error& e) {
    a.disarm();
    expect_error(e, a.error(), {lock_text});
    o = outcome::reported;
  } catch (const nivor::condition_error& e) {
    a.disarm();
    expect_error(e, a.error(),
                 {"nivor::condition_variable::wait failed in pthread_cond_wait",
                  "nivor::condition_variable::do_wait_until failed in pthread_cond_timedwait",
                  "nivor::condition_variable::do_wait_until failed in pthread_cond_clockwait"});
    o = outcome::reported;
  }
  // Retried first: a join that failed before it waited leaves the opener
  // waiting for the retry's wait.
  if (o == outcome::reported) {
    EXPECT_TRUE(x.t.joinable()) << "a failed join gives up the thread";
    if (x.t.joinable()) join(x.t);
  }
  if (opener.joinable()) opener.join();
  EXPECT_FALSE(x.t.joinable());
  // One POSIX join for the target, one for the opener.
  EXPECT_EQ(posix_joins_and_detaches() - posix_before, wait_first ? 2u : 1u)
      << "one POSIX join per thread";
  return o;
}

void plain_join(nivor::thread& t) {
  t.join();
}
void wall_clock_join(nivor::thread& t) {
  EXPECT_TRUE(t.try_join_until(std::chrono::system_clock::now() + std::chrono::hours(24)));
}
void steady_clock_join(nivor::thread& t) {
  EXPECT_TRUE(t.try_join_for(std::chrono::hours(24)));
}

outcome detach_target(armer& a) {
  joinable_target x;
  const unsigned long posix_before = posix_joins_and_detaches();
  outcome o = outcome::completed;
  a.arm(x.rec->state_mutex.native_handle());
  try {
    x.t.detach();
    a.disarm();
  } catch (const nivor::lock_error& e) {
    a.disarm();
    expect_error(e, a.error(), {lock_text});
    o = outcome::reported;
    EXPECT_TRUE(x.t.joinable()) << "a failed detach gives up the thread without detaching it";
    if (x.t.joinable()) x.t.detach();
  }
  EXPECT_FALSE(x.t.joinable());
  EXPECT_EQ(posix_joins_and_detaches() - posix_before, 1u) << "one POSIX detach per thread";
  x.finish();
  // The detached thread lets go of its record after it has marked it
  // finished; wait for that, so that the record's mutexes and condition are
  // destroyed within this attempt (by x), not during the next one.
  while (x.rec.use_count() > 1) sched_yield();
  return o;
}

outcome interrupt_target(armer& a, bool query) {
  joinable_target x;
  outcome o = outcome::completed;
  a.arm(x.rec->state_mutex.native_handle());
  try {
    if (query) {
      EXPECT_FALSE(x.t.interruption_requested());
    } else {
      x.t.interrupt();
    }
    a.disarm();
  } catch (const nivor::lock_error& e) {
    a.disarm();
    expect_error(e, a.error(), {lock_text});
    o = outcome::reported;
    EXPECT_FALSE(x.t.interruption_requested()) << "a failed request changed the flag";
    if (!query) x.t.interrupt();
  }
  EXPECT_EQ(x.t.interruption_requested(), !query);
  x.finish();
  x.t.join();
  return o;
}

// ---------------------------------------------------------------------------
// Thread-specific storage and exit hooks, on threads the library did not
// start (each attempt's thread makes its record on demand, so the record's
// allocations and POSIX objects are in the sweep) and on threads it did.

struct tss_value : payload {};
nivor::thread_specific_ptr<tss_value>& campaign_key() {
  static nivor::thread_specific_ptr<tss_value> key;
  return key;
}

template <class Runner>
outcome store_value(armer& a, Runner run_on) {
  outcome o = outcome::completed;
  run_on([&] {
    tss_value* const v = new tss_value;
    try {
      a.arm();
      campaign_key().reset(v);
      a.disarm();
      EXPECT_EQ(campaign_key().get(), v);
    } catch (const std::bad_alloc&) {
      a.disarm();
      o = outcome::reported;
    } catch (const nivor::thread_resource_error& e) {
      a.disarm();
      expect_error(e, a.error(), {record_mutex_text, cv_mutex_text, cv_cond_text});
      o = outcome::reported;
    }
    if (o == outcome::reported) {
      EXPECT_EQ(campaign_key().get(), nullptr) << "a failed store changed the slot";
    }
  });
  return o;
}

template <class Runner>
outcome add_exit_function(armer& a, Runner run_on) {
  outcome o = outcome::completed;
  std::atomic<int> ran{0};
  run_on([&] {
    try {
      a.arm();
      nivor::this_thread::at_thread_exit([&ran, p = payload()] { ran.fetch_add(1); });
      a.disarm();
    } catch (const std::bad_alloc&) {
      a.disarm();
      o = outcome::reported;
    } catch (const nivor::thread_resource_error& e) {
      a.disarm();
      expect_error(e, a.error(), {record_mutex_text, cv_mutex_text, cv_cond_text});
      o = outcome::reported;
    }
  });
  EXPECT_EQ(ran.load(), o == outcome::completed ? 1 : 0);
  return o;
}

template <class Runner>
outcome notify_at_exit(armer& a, Runner run_on) {
  outcome o = outcome::completed;
  nivor::mutex m;
  nivor::condition_variable cv;
  run_on([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    try {
      a.arm();
      nivor::notify_all_at_thread_exit(cv, std::move(lk));
      a.disarm();
    } catch (const std::bad_alloc&) {
      a.disarm();
      o = outcome::reported;
    } catch (const nivor::thread_resource_error& e) {
      a.disarm();
      expect_error(e, a.error(), {record_mutex_text, cv_mutex_text, cv_cond_text});
      o = outcome::reported;
    }
    if (o == outcome::reported) {
      // Nothing registered, and the lock argument gave the mutex back.
      EXPECT_TRUE(m.try_lock());
      m.unlock();
    }
  });
  // Registered: unlocked by the thread's end.
  EXPECT_TRUE(m.try_lock());
  m.unlock();
  return o;
}

struct counted_state : nivor::detail::shared_state_base {};

template <class Runner>
outcome ready_at_exit(armer& a, Runner run_on) {
  outcome o = outcome::completed;
  nivor::shared_ptr<counted_state> state(new counted_state);
  run_on([&] {
    try {
      a.arm();
      nivor::detail::make_ready_at_thread_exit(state);
      a.disarm();
    } catch (const std::bad_alloc&) {
      a.disarm();
      o = outcome::reported;
    } catch (const nivor::thread_resource_error& e) {
      a.disarm();
      expect_error(e, a.error(), {record_mutex_text, cv_mutex_text, cv_cond_text});
      o = outcome::reported;
    }
    if (o == outcome::reported) {
      EXPECT_EQ(state.use_count(), 1) << "a failed hand-over kept it";
    }
  });
  nivor::unique_lock<nivor::mutex> lk(state->access_mutex);
  EXPECT_EQ(state->completed, o == outcome::completed);
  EXPECT_EQ(state.use_count(), 1);
  return o;
}

auto raw_thread = [](auto f) { on_raw_thread(f); };
auto library_thread = [](auto f) {
  nivor::thread t(f);
  t.join();
};

// ---------------------------------------------------------------------------
// Futures: making a state, handing a result over to a thread's end, async,
// and a wait for a result.

struct carried {
  long value;
  payload p;
};

outcome promise_and_future(armer& a) {
  try {
    a.arm();
    nivor::promise<carried> pr;
    nivor::future<carried> f = pr.get_future();
    pr.set_value(carried{7, payload()});
    const carried got = f.get();
    a.disarm();
    EXPECT_EQ(got.value, 7);
    return outcome::completed;
  } catch (const std::bad_alloc&) {
    a.disarm();
    return outcome::reported;
  } catch (const nivor::thread_resource_error& e) {
    a.disarm();
    expect_error(e, a.error(), {record_mutex_text, cv_mutex_text, cv_cond_text});
    return outcome::reported;
  }
}

// A result handed over to a raw thread's end: when the hand-over fails,
// nothing is stored, and the promise can still be satisfied.
outcome value_at_raw_thread_exit(armer& a) {
  nivor::promise<carried> pr;
  nivor::future<carried> f = pr.get_future();
  outcome o = outcome::completed;
  on_raw_thread([&] {
    try {
      a.arm();
      pr.set_value_at_thread_exit(carried{9, payload()});
      a.disarm();
    } catch (const std::bad_alloc&) {
      a.disarm();
      o = outcome::reported;
    } catch (const nivor::thread_resource_error& e) {
      a.disarm();
      expect_error(e, a.error(), {record_mutex_text, cv_mutex_text, cv_cond_text});
      o = outcome::reported;
    }
    if (o == outcome::reported) {
      EXPECT_NE(f.wait_for(std::chrono::seconds(0)), nivor::future_status::ready);
      pr.set_value(carried{9, payload()});
    }
  });
  EXPECT_EQ(f.get().value, 9);
  return o;
}

outcome async_start(armer& a, nivor::launch policy) {
  try {
    a.arm();
    nivor::future<long> f = nivor::async(policy, [p = payload()] { return 5L; });
    a.disarm();
    EXPECT_EQ(f.get(), 5);
    return outcome::completed;
  } catch (const std::bad_alloc&) {
    a.disarm();
    return outcome::reported;
  } catch (const nivor::thread_resource_error& e) {
    a.disarm();
    expect_error(
        e, a.error(),
        {record_mutex_text, cv_mutex_text, cv_cond_text, "nivor::thread: cannot start a thread"});
    return outcome::reported;
  }
}

// get() on a state that becomes ready while the consumer waits; the wait
// fails, and a second get() on the same future succeeds.
outcome future_wait(armer& a) {
  nivor::promise<long> pr;
  nivor::future<long> f = pr.get_future();
  const unsigned long waits_before = count(call::pthread_cond_wait);
  nivor::thread producer([&] {
    until_waits_exceed(call::pthread_cond_wait, waits_before);
    pr.set_value(11);
  });
  outcome o = outcome::completed;
  long got = 0;
  try {
    a.arm();
    got = f.get();
    a.disarm();
  } catch (const nivor::condition_error& e) {
    a.disarm();
    expect_error(e, a.error(), {"nivor::condition_variable::wait failed in pthread_cond_wait"});
    o = outcome::reported;
    EXPECT_TRUE(f.valid()) << "a failed wait gave up the state";
    got = f.get();
  }
  EXPECT_EQ(got, 11);
  producer.join();
  return o;
}

// ---------------------------------------------------------------------------
// Processor counts: a failing affinity query or allocation gives a
// next-best answer, never an error.

outcome available_concurrency(armer& a) {
  a.arm();
  const unsigned n = nivor::thread::available_concurrency();
  a.disarm();
  EXPECT_GE(n, 1u);
  return outcome::completed;
}

outcome physical_concurrency(armer& a) {
  const unsigned expected = nivor::thread::physical_concurrency();
  a.arm();
  const unsigned n = nivor::thread::physical_concurrency();
  a.disarm();
  EXPECT_TRUE(n == expected || n == 0) << n;
  return outcome::completed;
}

// ---------------------------------------------------------------------------

using lk_t = nivor::unique_lock<nivor::mutex>;
using std_lk_t = std::unique_lock<nivor::mutex>;
using wall = std::chrono::system_clock;
using steady = std::chrono::steady_clock;

const std::vector<fault_case>& fault_cases() {
  static const std::vector<fault_case> cases = {
      // Thread start.
      {"StartAllocation", call::operator_new, ENOMEM, true,
       [](armer& a) { return start_thread(a, nullptr); }},
      {"StartRecordMutex", call::pthread_mutex_init, EAGAIN, true,
       [](armer& a) { return start_thread(a, nullptr); }},
      {"StartRecordCondition", call::pthread_cond_init, EAGAIN, true,
       [](armer& a) { return start_thread(a, nullptr); }},
      {"StartCreate", call::pthread_create, EAGAIN, true,
       [](armer& a) { return start_thread(a, nullptr); }},
      {"StartWithAttributesCreate", call::pthread_create, EAGAIN, true, start_with_attributes},
      {"StartDetachedCreate", call::pthread_create, EAGAIN, true, start_detached},
      {"StartUnreadableDetachState", call::pthread_attr_getdetachstate, EINVAL, false,
       start_unreadable_detach_state},
      {"MakeAttributes", call::pthread_attr_init, ENOMEM, true, make_attributes},
      {"SetStackSize", call::pthread_attr_setstacksize, EINVAL, true, set_stack_size},
      // Mutexes and lock objects.
      {"MakeMutex", call::pthread_mutex_init, EAGAIN, true,
       [](armer& a) { return make_mutex<nivor::mutex>(a, record_mutex_text); }},
      {"MakeRecursiveMutex", call::pthread_mutex_init, EAGAIN, true,
       [](armer& a) {
         return make_mutex<nivor::recursive_mutex>(
             a, "nivor:: recursive_mutex constructor failed in pthread_mutex_init");
       }},
      {"MakeTimedMutex", call::pthread_mutex_init, EAGAIN, true,
       [](armer& a) {
         return make_mutex<nivor::timed_mutex>(
             a, "nivor:: timed_mutex constructor failed in pthread_mutex_init");
       }},
      {"MutexLock", call::pthread_mutex_lock, EINVAL, true,
       [](armer& a) {
         return lock_mutex(a, [](nivor::mutex& m) -> std::function<void()> {
           m.lock();
           return [&m] { m.unlock(); };
         });
       }},
      {"UniqueLockConstruction", call::pthread_mutex_lock, EAGAIN, true,
       [](armer& a) {
         return lock_mutex(a, [](nivor::mutex& m) -> std::function<void()> {
           auto lk = std::make_shared<lk_t>(m);
           return [lk] { lk->unlock(); };
         });
       }},
      {"UniqueLockLock", call::pthread_mutex_lock, EAGAIN, true,
       [](armer& a) {
         return lock_mutex(a, [](nivor::mutex& m) -> std::function<void()> {
           auto lk = std::make_shared<lk_t>(m, nivor::defer_lock);
           try {
             lk->lock();
           } catch (...) {
             EXPECT_FALSE(lk->owns_lock());
             throw;
           }
           return [lk] { lk->unlock(); };
         });
       }},
      {"LockGuard", call::pthread_mutex_lock, EINVAL, true,
       [](armer& a) {
         return lock_mutex(a, [](nivor::mutex& m) -> std::function<void()> {
           auto g = std::make_shared<nivor::lock_guard<nivor::mutex>>(m);
           return [g]() mutable { g.reset(); };
         });
       }},
      {"MutexTryLock", call::pthread_mutex_trylock, EINVAL, true, try_lock_mutex},
      // Condition variables and their waits.
      {"MakeConditionVariableMutex", call::pthread_mutex_init, EAGAIN, true,
       [](armer& a) { return make_condition<nivor::condition_variable>(a, {cv_mutex_text}); }},
      {"MakeConditionVariableCondition", call::pthread_cond_init, EAGAIN, true,
       [](armer& a) { return make_condition<nivor::condition_variable>(a, {cv_cond_text}); }},
      {"MakeConditionVariableAnyMutex", call::pthread_mutex_init, EAGAIN, true,
       [](armer& a) {
         return make_condition<nivor::condition_variable_any>(
             a, {"nivor::condition_variable_any::condition_variable_any() failed in "
                 "pthread_mutex_init"});
       }},
      {"MakeConditionVariableAnyCondition", call::pthread_cond_init, EAGAIN, true,
       [](armer& a) {
         return make_condition<nivor::condition_variable_any>(
             a, {"nivor::condition_variable_any::condition_variable_any() failed in "
                 "pthread::cond_init"});
       }},
      {"Wait", call::pthread_cond_wait, EINVAL, true,
       [](armer& a) {
         return wait_on<nivor::condition_variable, lk_t>(
             a, plain_wait<nivor::condition_variable, lk_t>(),
             "nivor::condition_variable::wait failed in pthread_cond_wait");
       }},
      {"WaitInterruptedBySignal", call::pthread_cond_wait, EINTR, false,
       [](armer& a) {
         return wait_on<nivor::condition_variable, lk_t>(
             a, plain_wait<nivor::condition_variable, lk_t>(), "");
       }},
      {"WaitUntilWallClock", call::pthread_cond_timedwait, EINVAL, true,
       [](armer& a) {
         return wait_on<nivor::condition_variable, lk_t>(
             a, wait_until_far<nivor::condition_variable, lk_t, wall>(),
             "nivor::condition_variable::do_wait_until failed in pthread_cond_timedwait");
       }},
      {"WaitUntilSteadyClock", call::pthread_cond_clockwait, EINVAL, true,
       [](armer& a) {
         return wait_on<nivor::condition_variable, lk_t>(
             a, wait_until_far<nivor::condition_variable, lk_t, steady>(),
             "nivor::condition_variable::do_wait_until failed in pthread_cond_clockwait");
       }},
      {"WaitAny", call::pthread_cond_wait, EINVAL, true,
       [](armer& a) {
         return wait_on<nivor::condition_variable_any, std_lk_t>(
             a, plain_wait<nivor::condition_variable_any, std_lk_t>(),
             "nivor::condition_variable_any::wait() failed in pthread_cond_wait");
       }},
      {"WaitAnyUntilWallClock", call::pthread_cond_timedwait, EINVAL, true,
       [](armer& a) {
         return wait_on<nivor::condition_variable_any, std_lk_t>(
             a, wait_until_far<nivor::condition_variable_any, std_lk_t, wall>(),
             "nivor::condition_variable_any::do_wait_until() failed in pthread_cond_timedwait");
       }},
      {"WaitAnyUntilSteadyClock", call::pthread_cond_clockwait, EINVAL, true,
       [](armer& a) {
         return wait_on<nivor::condition_variable_any, std_lk_t>(
             a, wait_until_far<nivor::condition_variable_any, std_lk_t, steady>(),
             "nivor::condition_variable_any::do_wait_until() failed in pthread_cond_clockwait");
       }},
      // Join, detach and interruption.
      {"JoinWait", call::pthread_cond_wait, EINVAL, true,
       [](armer& a) { return join_target(a, true, call::pthread_cond_wait, false, plain_join); }},
      {"JoinUntilWallClockWait", call::pthread_cond_timedwait, EINVAL, true,
       [](armer& a) {
         return join_target(a, true, call::pthread_cond_timedwait, false, wall_clock_join);
       }},
      {"JoinUntilSteadyClockWait", call::pthread_cond_clockwait, EINVAL, true,
       [](armer& a) {
         return join_target(a, true, call::pthread_cond_clockwait, false, steady_clock_join);
       }},
      {"JoinFinishedStateLock", call::pthread_mutex_lock, EINVAL, true,
       [](armer& a) { return join_target(a, false, call::pthread_cond_wait, true, plain_join); }},
      {"JoinWaitingStateLock", call::pthread_mutex_lock, EINVAL, true,
       [](armer& a) { return join_target(a, true, call::pthread_cond_wait, true, plain_join); }},
      {"JoinUntilWallClockStateLock", call::pthread_mutex_lock, EINVAL, true,
       [](armer& a) {
         return join_target(a, true, call::pthread_cond_timedwait, true, wall_clock_join);
       }},
      {"JoinUntilSteadyClockStateLock", call::pthread_mutex_lock, EINVAL, true,
       [](armer& a) {
         return join_target(a, true, call::pthread_cond_clockwait, true, steady_clock_join);
       }},
      {"DetachStateLock", call::pthread_mutex_lock, EINVAL, true, detach_target},
      {"InterruptStateLock", call::pthread_mutex_lock, EINVAL, true,
       [](armer& a) { return interrupt_target(a, false); }},
      {"InterruptionRequestedStateLock", call::pthread_mutex_lock, EINVAL, true,
       [](armer& a) { return interrupt_target(a, true); }},
      // Thread-specific storage and exit hooks.
      {"TssFirstValueOnARawThreadAllocation", call::operator_new, ENOMEM, true,
       [](armer& a) { return store_value(a, raw_thread); }},
      {"TssFirstValueOnARawThreadMutex", call::pthread_mutex_init, EAGAIN, true,
       [](armer& a) { return store_value(a, raw_thread); }},
      {"TssFirstValueOnARawThreadCondition", call::pthread_cond_init, EAGAIN, true,
       [](armer& a) { return store_value(a, raw_thread); }},
      {"TssValueOnALibraryThreadAllocation", call::operator_new, ENOMEM, true,
       [](armer& a) { return store_value(a, library_thread); }},
      {"ExitFunctionOnARawThreadAllocation", call::operator_new, ENOMEM, true,
       [](armer& a) { return add_exit_function(a, raw_thread); }},
      {"ExitFunctionOnARawThreadMutex", call::pthread_mutex_init, EAGAIN, true,
       [](armer& a) { return add_exit_function(a, raw_thread); }},
      {"ExitFunctionOnALibraryThreadAllocation", call::operator_new, ENOMEM, true,
       [](armer& a) { return add_exit_function(a, library_thread); }},
      {"NotifyAtExitOnARawThreadAllocation", call::operator_new, ENOMEM, true,
       [](armer& a) { return notify_at_exit(a, raw_thread); }},
      {"NotifyAtExitOnARawThreadCondition", call::pthread_cond_init, EAGAIN, true,
       [](armer& a) { return notify_at_exit(a, raw_thread); }},
      {"NotifyAtExitOnALibraryThreadAllocation", call::operator_new, ENOMEM, true,
       [](armer& a) { return notify_at_exit(a, library_thread); }},
      {"ReadyAtExitOnARawThreadAllocation", call::operator_new, ENOMEM, true,
       [](armer& a) { return ready_at_exit(a, raw_thread); }},
      {"ReadyAtExitOnALibraryThreadAllocation", call::operator_new, ENOMEM, true,
       [](armer& a) { return ready_at_exit(a, library_thread); }},
      // Futures.
      {"PromiseAndFutureAllocation", call::operator_new, ENOMEM, true, promise_and_future},
      {"PromiseAndFutureStateMutex", call::pthread_mutex_init, EAGAIN, true, promise_and_future},
      {"PromiseAndFutureStateCondition", call::pthread_cond_init, EAGAIN, true, promise_and_future},
      {"ValueAtRawThreadExitAllocation", call::operator_new, ENOMEM, true,
       value_at_raw_thread_exit},
      {"ValueAtRawThreadExitRecordMutex", call::pthread_mutex_init, EAGAIN, true,
       value_at_raw_thread_exit},
      {"AsyncOnAThreadAllocation", call::operator_new, ENOMEM, true,
       [](armer& a) { return async_start(a, nivor::launch::async); }},
      {"AsyncOnAThreadCreate", call::pthread_create, EAGAIN, true,
       [](armer& a) { return async_start(a, nivor::launch::async); }},
      {"AsyncAnyPolicyCreate", call::pthread_create, EAGAIN, false,
       [](armer& a) { return async_start(a, nivor::launch::any); }},
      {"FutureGetWait", call::pthread_cond_wait, EINVAL, true, future_wait},
      // Processor counts.
      {"AvailableConcurrencyAffinity", call::sched_getaffinity, EINVAL, false,
       available_concurrency},
      {"AvailableConcurrencyAllocation", call::operator_new, ENOMEM, false, available_concurrency},
      {"PhysicalConcurrencyAllocation", call::operator_new, ENOMEM, false, physical_concurrency},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sweep, FaultCampaign, ::testing::ValuesIn(fault_cases()),
                         nivor_test::case_name);

// Once the POSIX join is made, its completion must be published: a lock that
// fails then could be neither reported nor recovered from (every later
// joiner would wait for ever), so it ends the process with the check of the
// library's raw locks.
class JoinCheck : public ::testing::TestWithParam<bool> {};

TEST_P(JoinCheck, AFailingLockAfterThePosixJoinIsACheckNotAHang) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool timed = GetParam();
  EXPECT_DEATH(
      {
        nivor::thread t([] {});
        const auto rec = t.get_thread_info();
        const unsigned long joins = count(call::pthread_join);
        const pthread_t self = pthread_self();
        nivor_test::fault f(call::pthread_mutex_lock, EINVAL,
                            nivor_test::on{rec->state_mutex.native_handle()}, [joins, self] {
                              return pthread_equal(self, pthread_self()) &&
                                     count(call::pthread_join) > joins;
                            });
        if (timed) {
          t.try_join_until(std::chrono::system_clock::now() + std::chrono::hours(24));
        } else {
          t.join();
        }
      },
      "Assertion `!posix::pthread_mutex_lock\\(m\\)' failed");
}

INSTANTIATE_TEST_SUITE_P(Joins, JoinCheck, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? std::string("TimedJoin") : std::string("Join");
                         });

// A wait that has returned from its POSIX wait unpublishes its condition
// under its own record's state_mutex. If that lock failed, the condition
// would stay published (an interrupter would lock the internal mutex of a
// condition that may be gone) and the wait could only leave by an
// exception with its clean-up half done; so it is a check. The waiting
// thread's lock fails only after its POSIX wait has been entered.
struct unpublish_case {
  const char* name;
  std::function<void()> wait_and_wake;
};
void PrintTo(const unpublish_case& c, std::ostream* os) {
  *os << c.name;
}

class WaitCheck : public ::testing::TestWithParam<unpublish_case> {};

// Runs `wait` on a library thread whose every lock of its own state_mutex
// fails once the thread has entered a POSIX wait of kind `posix_wait`, and
// `wake` once it waits.
void fail_the_unpublish(call posix_wait, const std::function<void()>& wait,
                        const std::function<void()>& wake) {
  static thread_local bool in_posix_wait = false, is_waiter = false;
  // Set by the waiter itself as it enters its POSIX wait. Counting the
  // calls of `posix_wait` is not enough: a gate the case waits on makes
  // such calls on other threads, and a wake sent before the waiter waits
  // lets it return without a POSIX wait (and without the failing lock).
  static std::atomic<bool> waiter_waits;
  waiter_waits = false;
  nivor_test::fault entered(posix_wait, 0, [] {
    if (is_waiter) {
      in_posix_wait = true;
      waiter_waits = true;
    }
    return false;
  });
  nivor_test::fault failing(call::pthread_mutex_lock, EINVAL, [] {
    if (!is_waiter || !in_posix_wait) return false;
    nivor::detail::thread_data_base* const self = nivor::detail::get_current_thread_data();
    return self && nivor_test::current_object() == self->state_mutex.native_handle();
  });
  nivor::thread waiter([&] {
    is_waiter = true;
    wait();
  });
  while (!waiter_waits) sched_yield();
  wake();
  waiter.join();
}

TEST_P(WaitCheck, AFailingLockThatUnpublishesTheWaitIsACheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const unpublish_case& c = GetParam();
  EXPECT_DEATH(c.wait_and_wake(),
               "Assertion `!posix::pthread_mutex_lock\\(current_record->state_mutex.native_"
               "handle\\(\\)\\)' failed");
}

const unpublish_case unpublish_cases[] = {
    {"Wait",
     [] {
       nivor::mutex m;
       nivor::condition_variable cv;
       bool go = false;
       fail_the_unpublish(
           call::pthread_cond_wait,
           [&] {
             nivor::unique_lock<nivor::mutex> lk(m);
             while (!go) cv.wait(lk);
           },
           [&] {
             {
               nivor::lock_guard<nivor::mutex> lk(m);
               go = true;
             }
             cv.notify_all();
           });
     }},
    {"WaitAnyUntil",
     [] {
       std::mutex m;
       nivor::condition_variable_any cv;
       bool go = false;
       fail_the_unpublish(
           call::pthread_cond_timedwait,
           [&] {
             std::unique_lock<std::mutex> lk(m);
             cv.wait_until(lk, std::chrono::system_clock::now() + std::chrono::hours(24),
                           [&] { return go; });
           },
           [&] {
             {
               std::lock_guard<std::mutex> lk(m);
               go = true;
             }
             cv.notify_all();
           });
     }},
    {"Join",
     [] {
       gate release;
       nivor::thread target([&] { release.pass(); });
       fail_the_unpublish(
           call::pthread_cond_wait, [&] { target.join(); }, [&] { release.open(); });
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, WaitCheck, ::testing::ValuesIn(unpublish_cases),
                         nivor_test::case_name);

// ---------------------------------------------------------------------------
// Real exhaustion. The child (this program again, with NIVOR_EXHAUSTION_CHILD
// in its environment) runs before main: it limits its address space to what
// it uses plus a margin, starts threads until a start fails, joins them all,
// starts one more to show the resources came back, and exits.

constexpr long exhaustion_margin = 512L * 1024 * 1024;

long address_space_in_use() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 7, "VmSize:") == 0)
      return std::strtol(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return -1;
}

int exhaustion_child() {
  std::vector<nivor::thread> threads;
  threads.reserve(100000);  // no allocation of our own once the limit is on
  gate g;
  const long in_use = address_space_in_use();
  if (in_use <= 0) return 2;
  const rlimit limit{static_cast<rlim_t>(in_use + exhaustion_margin),
                     static_cast<rlim_t>(in_use + exhaustion_margin)};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  int error = 0;
  while (threads.size() < threads.capacity()) {
    try {
      threads.emplace_back([&g] { g.pass(); });
    } catch (const nivor::thread_resource_error& e) {
      error = e.code().value();
      break;
    }
  }
  const std::size_t started = threads.size();
  for (std::size_t i = 0; i < started; ++i) g.open();
  for (auto& t : threads) t.join();
  threads.clear();
  bool again = false;
  try {
    nivor::thread t([] {});
    t.join();
    again = true;
  } catch (const nivor::thread_resource_error&) {
  }
  std::printf("exhaustion: %zu threads started, then start failed with %s (%d); all joined; %s\n",
              started, std::strerror(error), error,
              again ? "a new start succeeded" : "no new start possible");
  std::fflush(stdout);
  return (error == EAGAIN && started > 0 && again) ? 0 : 1;
}

const bool exhaustion_child_ran = [] {
  if (!std::getenv("NIVOR_EXHAUSTION_CHILD")) return false;
  std::_Exit(exhaustion_child());
}();

TEST(Exhaustion, StartFailsCleanlyAtTheAddressSpaceLimitAndEveryThreadIsJoined) {
  ASSERT_FALSE(exhaustion_child_ran);
  if (nivor_test::under_any_sanitizer() || nivor_test::under_valgrind()) {
    GTEST_SKIP() << "sanitizers and Valgrind reserve address space of their own";
  }
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env_text{"NIVOR_EXHAUSTION_CHILD=1"};
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(&s[0]);
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ASSERT_EQ(spawned, 0);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  std::printf("[ figures  ] %s", text.c_str());
}

}  // namespace
