// The lock-order checker (built with NIVOR_LOCK_ORDER_CHECKS=ON only).
//
// Each case takes nivor mutexes on threads run one after the other, so
// opposite orders are seen without ever deadlocking, and reads what the
// checker found through a handler that keeps the reports. The death test
// shows the default: the report on stderr, then abort.
#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "nivor/thread/lock_order.hpp"
#include "nivor/thread/recursive_mutex.hpp"
#include "nivor/thread/shared_mutex.hpp"
#include "nivor/thread/timed_mutex.hpp"

static_assert(NIVOR_LOCK_ORDER_CHECKS, "built only with the lock-order checker");

// Not in an anonymous namespace: the reports' stacks name these functions,
// which the program exports for that (ENABLE_EXPORTS).
namespace lock_order_test {

// ------------------------------------------------------------ the reports

std::mutex reports_mutex;  // std::: not seen by the checker
std::vector<nivor::lock_order_report> reports;

void keep_report(const nivor::lock_order_report& r) {
  std::lock_guard<std::mutex> lk(reports_mutex);
  reports.push_back(r);
}

std::vector<nivor::lock_order_report> take_reports() {
  std::lock_guard<std::mutex> lk(reports_mutex);
  std::vector<nivor::lock_order_report> r;
  r.swap(reports);
  return r;
}

// --------------------------------------------- any mutex, any acquisition

enum class kind { mutex, recursive, timed, recursive_timed, shared, shared_timed };
enum class how {
  lock,
  try_lock,
  timed,         // a deadline far in the future
  timed_past,    // a deadline already past: fails on a held mutex
  shared,        // lock_shared
  try_shared,    // try_lock_shared
  timed_shared,  // try_lock_shared_for, far in the future
};

const char* kind_name(kind k) {
  switch (k) {
    case kind::mutex:
      return "mutex";
    case kind::recursive:
      return "recursive_mutex";
    case kind::timed:
      return "timed_mutex";
    case kind::recursive_timed:
      return "recursive_timed_mutex";
    case kind::shared:
      return "shared_mutex";
    case kind::shared_timed:
      return "shared_timed_mutex";
  }
  return "?";
}

struct lockable {
  virtual ~lockable() = default;
  // True when the mutex was taken.
  virtual bool take(how h) = 0;
  virtual void give(how h) = 0;
  // The checker's name for the mutex: its native handle.
  virtual const void* address() = 0;
};

template <class M>
constexpr bool has_timed =
    !std::is_same<M, nivor::mutex>::value && !std::is_same<M, nivor::recursive_mutex>::value &&
    !std::is_same<M, nivor::shared_mutex>::value;
template <class M>
constexpr bool has_shared = std::is_same<M, nivor::shared_mutex>::value ||
                            std::is_same<M, nivor::shared_timed_mutex>::value;

template <class M>
struct holder final : lockable {
  M m;

  bool take(how h) override {
    using std::chrono::hours;
    const auto past = std::chrono::steady_clock::now() - hours(1);
    switch (h) {
      case how::lock:
        m.lock();
        return true;
      case how::try_lock:
        return m.try_lock();
      case how::timed:
      case how::timed_past:
        if constexpr (has_timed<M>) {
          return h == how::timed ? m.try_lock_for(hours(1)) : m.try_lock_until(past);
        }
        break;
      case how::shared:
      case how::try_shared:
      case how::timed_shared:
        if constexpr (has_shared<M>) {
          if (h == how::shared) {
            m.lock_shared();
            return true;
          }
          if (h == how::try_shared) return m.try_lock_shared();
          if constexpr (has_timed<M>) return m.try_lock_shared_for(hours(1));
        }
        break;
    }
    ADD_FAILURE() << "no such acquisition for this kind of mutex";
    return false;
  }
  void give(how h) override {
    if constexpr (has_shared<M>) {
      if (h == how::shared || h == how::try_shared || h == how::timed_shared) {
        m.unlock_shared();
        return;
      }
    }
    m.unlock();
  }
  const void* address() override { return m.native_handle(); }
};

// Makes a mutex of kind `k` in `storage` (placement), or on the heap.
lockable* make(kind k, void* storage) {
  switch (k) {
    case kind::mutex:
      return new (storage) holder<nivor::mutex>;
    case kind::recursive:
      return new (storage) holder<nivor::recursive_mutex>;
    case kind::timed:
      return new (storage) holder<nivor::timed_mutex>;
    case kind::recursive_timed:
      return new (storage) holder<nivor::recursive_timed_mutex>;
    case kind::shared:
      return new (storage) holder<nivor::shared_mutex>;
    case kind::shared_timed:
      return new (storage) holder<nivor::shared_timed_mutex>;
  }
  return nullptr;
}

constexpr std::size_t holder_size =
    std::max({sizeof(holder<nivor::mutex>), sizeof(holder<nivor::recursive_mutex>),
              sizeof(holder<nivor::timed_mutex>), sizeof(holder<nivor::recursive_timed_mutex>),
              sizeof(holder<nivor::shared_mutex>), sizeof(holder<nivor::shared_timed_mutex>)});

struct slot {
  alignas(std::max_align_t) unsigned char storage[holder_size];
  lockable* l = nullptr;
  explicit slot(kind k) : l(make(k, storage)) {}
  slot(const slot&) = delete;
  slot& operator=(const slot&) = delete;
  ~slot() { destroy(); }
  void destroy() {
    if (l) l->~lockable();
    l = nullptr;
  }
  void remake(kind k) {
    destroy();
    l = make(k, storage);
  }
};

// ------------------------------------------------------------- the steps

struct act {
  int mutex;
  how h = how::lock;
  bool expect_taken = true;
};

// One thread's acquisitions, released afterwards in reverse order, while
// the test's own thread holds `main_holds` (-1: nothing), so that tries on
// it fail.
struct step {
  std::vector<act> acts;
  int main_holds = -1;
};

struct thread_ids {
  pthread_t thread;
  pid_t tid;
};

pid_t this_tid() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The stacks in the reports name this function.
__attribute__((noinline)) void take_in_order(std::vector<std::unique_ptr<slot>>& mutexes,
                                             const std::vector<act>& acts) {
  std::vector<const act*> taken;
  for (const act& a : acts) {
    const bool got = mutexes[static_cast<std::size_t>(a.mutex)]->l->take(a.h);
    EXPECT_EQ(got, a.expect_taken) << "mutex " << a.mutex;
    if (got) taken.push_back(&a);
  }
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    mutexes[static_cast<std::size_t>((*it)->mutex)]->l->give((*it)->h);
  }
}

// Runs each step on a thread of its own, one after the other.
std::vector<thread_ids> run_steps(std::vector<std::unique_ptr<slot>>& mutexes,
                                  const std::vector<step>& steps) {
  std::vector<thread_ids> ids;
  for (const step& s : steps) {
    lockable* held =
        s.main_holds >= 0 ? mutexes[static_cast<std::size_t>(s.main_holds)]->l : nullptr;
    if (held) held->take(how::lock);
    thread_ids id{};
    nivor::thread t([&] {
      id = thread_ids{::pthread_self(), this_tid()};
      take_in_order(mutexes, s.acts);
    });
    t.join();
    if (held) held->give(how::lock);
    ids.push_back(id);
  }
  return ids;
}

std::vector<std::unique_ptr<slot>> make_all(const std::vector<kind>& kinds) {
  std::vector<std::unique_ptr<slot>> v;
  for (kind k : kinds) v.push_back(std::make_unique<slot>(k));
  return v;
}

std::string address_text(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// The mutexes of the thread-end test, reached from a thread_local's
// destructor.
nivor::mutex* end_a = nullptr;
nivor::mutex* end_b = nullptr;

// Takes end_a then end_b as the thread's thread_local objects are
// destroyed, and registers an exit function that takes them the other way
// round: such a function runs after every thread_local object is gone.
struct locks_at_thread_end {
  locks_at_thread_end() = default;
  locks_at_thread_end(const locks_at_thread_end&) = delete;
  locks_at_thread_end& operator=(const locks_at_thread_end&) = delete;
  ~locks_at_thread_end() {
    {
      nivor::lock_guard<nivor::mutex> la(*end_a);
      nivor::lock_guard<nivor::mutex> lb(*end_b);
    }
    nivor::this_thread::at_thread_exit([] {
      nivor::lock_guard<nivor::mutex> lb(*end_b);
      nivor::lock_guard<nivor::mutex> la(*end_a);
    });
  }
};

// The reports' stacks name this function; false when the lock failed.
__attribute__((noinline)) bool relock(lockable& l, how again) {
  try {
    return l.take(again);
  } catch (const nivor::lock_error& e) {
    EXPECT_EQ(e.code().value(), EDEADLK);
    return false;
  }
}

}  // namespace lock_order_test

namespace {

using namespace lock_order_test;

// Keeps the reports for the test and puts the checker back as it was.
class LockOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    take_reports();
    previous_ = nivor::set_lock_order_handler(keep_report);
  }
  void TearDown() override {
    nivor::set_lock_order_handler(previous_);
    nivor::set_lock_order_checking(true);
  }

 private:
  nivor::lock_order_handler previous_ = nullptr;
};

// ------------------------------------------------------ a table of orders

struct ordering {
  const char* name;
  std::vector<kind> kinds;
  std::vector<step> steps;
  // The cycle reported (indices into kinds, in the report's order: the
  // mutex whose acquisition closed it first), and which step made each of
  // its edges; empty: nothing may be reported.
  std::vector<int> cycle;
  std::vector<int> edge_steps;
};

const std::vector<ordering>& orderings() {
  static const std::vector<ordering> table = {
      {"TwoMutexesBothOrders",
       {kind::mutex, kind::mutex},
       {{{{0}, {1}}}, {{{1}, {0}}}},
       {0, 1},
       {0, 1}},
      {"RecursiveAndTimed",
       {kind::recursive, kind::timed},
       {{{{0}, {1, how::timed}}}, {{{1}, {0}}}},
       {0, 1},
       {0, 1}},
      {"RecursiveTimedAndSharedExclusive",
       {kind::recursive_timed, kind::shared},
       {{{{0, how::timed}, {1}}}, {{{1}, {0}}}},
       {0, 1},
       {0, 1}},
      {"SharedTimedAndMutex",
       {kind::shared_timed, kind::mutex},
       {{{{1}, {0, how::timed_shared}}}, {{{0}, {1}}}},
       {1, 0},
       {0, 1}},
      {"ThreeMutexCycle",
       {kind::mutex, kind::timed, kind::recursive},
       {{{{0}, {1}}}, {{{1}, {2}}}, {{{2}, {0}}}},
       {0, 1, 2},
       {0, 1, 2}},
      {"CycleThroughASharedLock",
       {kind::shared, kind::mutex},
       {{{{0, how::shared}, {1}}}, {{{1}, {0, how::shared}}}},
       {0, 1},
       {0, 1}},
      // Three separate pairs, then joined into one chain in an order that
      // makes the checker move ranks twice; the last edge closes the chain.
      {"CycleThroughAReorderedChain",
       {kind::mutex, kind::mutex, kind::timed, kind::mutex, kind::recursive, kind::mutex},
       {{{{0}, {1}}}, {{{2}, {3}}}, {{{4}, {5}}}, {{{5}, {0}}}, {{{3}, {4}}}, {{{1}, {2}}}},
       {2, 3, 4, 5, 0, 1},
       {1, 4, 2, 3, 0, 5}},
      {"ConsistentOrder",
       {kind::mutex, kind::shared_timed, kind::recursive_timed},
       {{{{0}, {1}, {2}}}, {{{0}, {2}}}, {{{1, how::shared}, {2, how::timed}}}},
       {},
       {}},
      {"FailedTryLockMakesNoEdge",
       {kind::mutex, kind::recursive},
       {{{{1}, {0, how::try_lock, false}}, 0}, {{{0}, {1}}}},
       {},
       {}},
      {"FailedSharedTryMakesNoEdge",
       {kind::shared, kind::mutex},
       {{{{1}, {0, how::try_shared, false}}, 0}, {{{0, how::shared}, {1}}}},
       {},
       {}},
      {"FailedTimedLockMakesNoEdge",
       {kind::timed, kind::mutex},
       {{{{1}, {0, how::timed_past, false}}, 0}, {{{0}, {1}}}},
       {},
       {}},
      // A try never waits, so even a successful one makes no edge ...
      {"SuccessfulTryLockMakesNoEdge",
       {kind::mutex, kind::shared},
       {{{{0}, {1, how::try_lock}}}, {{{1}, {0}}}},
       {},
       {}},
      // ... but what it took is held, so the locks after it make edges.
      {"TriedMutexIsHeldForTheNextLock",
       {kind::recursive_timed, kind::mutex},
       {{{{0, how::try_lock}, {1}}}, {{{1}, {0}}}},
       {0, 1},
       {0, 1}},
      {"RecursionMakesNoEdge",
       {kind::recursive, kind::mutex},
       {{{{0}, {1}, {0}, {0, how::try_lock}}}},
       {},
       {}},
      {"RecursiveTimedRecursionMakesNoEdge",
       {kind::recursive_timed, kind::timed},
       {{{{0}, {1}, {0, how::timed}}}},
       {},
       {}},
  };
  return table;
}

TEST_F(LockOrder, TableOfOrderings) {
  for (const ordering& o : orderings()) {
    SCOPED_TRACE(o.name);
    std::vector<std::unique_ptr<slot>> mutexes = make_all(o.kinds);
    const std::vector<thread_ids> ids = run_steps(mutexes, o.steps);
    const std::vector<nivor::lock_order_report> found = take_reports();
    if (o.cycle.empty()) {
      EXPECT_TRUE(found.empty()) << found.front().text;
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    const nivor::lock_order_report& r = found.front();
    const std::size_t n = o.cycle.size();
    ASSERT_EQ(r.mutexes.size(), n) << r.text;
    ASSERT_EQ(r.edges.size(), n) << r.text;
    for (std::size_t i = 0; i < n; ++i) {
      SCOPED_TRACE("edge " + std::to_string(i));
      const void* from = mutexes[static_cast<std::size_t>(o.cycle[i])]->l->address();
      const void* to = mutexes[static_cast<std::size_t>(o.cycle[(i + 1) % n])]->l->address();
      const thread_ids& by = ids[static_cast<std::size_t>(o.edge_steps[i])];
      EXPECT_EQ(r.mutexes[i], from);
      EXPECT_EQ(r.edges[i].held, from);
      EXPECT_EQ(r.edges[i].acquired, to);
      EXPECT_EQ(r.edges[i].thread_tid, by.tid);
      EXPECT_TRUE(::pthread_equal(r.edges[i].thread, by.thread));
      // The stack where the edge was made, symbolised.
      bool names_the_taker = false;
      for (const std::string& f : r.edges[i].frames) {
        if (f.find("lock_order_test::take_in_order") != std::string::npos) names_the_taker = true;
      }
      EXPECT_TRUE(names_the_taker) << r.text;
      EXPECT_NE(r.text.find(address_text(from) + " held while mutex " + address_text(to)),
                std::string::npos)
          << r.text;
    }
  }
}

// Each mutex kind: once destroyed, its address is a new mutex, whose order
// owes nothing to the old one's.
TEST_F(LockOrder, DestroyedMutexIsForgotten) {
  for (kind k : {kind::mutex, kind::recursive, kind::timed, kind::recursive_timed, kind::shared,
                 kind::shared_timed}) {
    SCOPED_TRACE(kind_name(k));
    std::vector<std::unique_ptr<slot>> mutexes = make_all({k, kind::mutex});
    run_steps(mutexes, {{{{0}, {1}}}});
    const void* before = mutexes[0]->l->address();
    mutexes[0]->remake(k);
    ASSERT_EQ(mutexes[0]->l->address(), before);
    run_steps(mutexes, {{{{1}, {0}}}});
    EXPECT_TRUE(take_reports().empty());
    // The edge just made is known, though: the first order is now the
    // inversion.
    run_steps(mutexes, {{{{0}, {1}}}});
    EXPECT_EQ(take_reports().size(), 1u);
  }
}

// The same, all on one thread, whose own memory of the edges it has made
// must not outlive a destroyed mutex: the edge to the new mutex at the old
// address is new, and closes a cycle with the one made since.
TEST_F(LockOrder, DestroyedMutexIsForgottenByTheThreadThatUsedIt) {
  for (kind k : {kind::mutex, kind::shared}) {
    SCOPED_TRACE(kind_name(k));
    std::vector<std::unique_ptr<slot>> mutexes = make_all({kind::mutex, k});
    take_in_order(mutexes, {act{0}, act{1}});  // 0 -> 1, twice: known the second time
    take_in_order(mutexes, {act{0}, act{1}});
    mutexes[1]->remake(k);
    take_in_order(mutexes, {act{1}, act{0}});  // the new 1 -> 0
    EXPECT_TRUE(take_reports().empty());
    take_in_order(mutexes, {act{0}, act{1}});  // 0 -> the new 1: the inversion
    EXPECT_EQ(take_reports().size(), 1u);
  }
}

// Once reported, a cycle is not reported again.
TEST_F(LockOrder, CycleIsReportedOnce) {
  std::vector<std::unique_ptr<slot>> mutexes = make_all({kind::mutex, kind::mutex});
  run_steps(mutexes, {{{{0}, {1}}}, {{{1}, {0}}}, {{{1}, {0}}}, {{{0}, {1}}}});
  EXPECT_EQ(take_reports().size(), 1u);
}

// Switched off, nothing is recorded or reported; the setting returned is
// the one before.
TEST_F(LockOrder, RuntimeSwitch) {
  std::vector<std::unique_ptr<slot>> mutexes = make_all({kind::mutex, kind::shared});
  EXPECT_TRUE(nivor::lock_order_checking());
  EXPECT_TRUE(nivor::set_lock_order_checking(false));
  EXPECT_FALSE(nivor::lock_order_checking());
  run_steps(mutexes, {{{{0}, {1}}}, {{{1}, {0}}}});
  EXPECT_TRUE(take_reports().empty());
  // A mutex taken while off and given back while on leaves nothing behind.
  mutexes[0]->l->take(how::lock);
  EXPECT_FALSE(nivor::set_lock_order_checking(true));
  EXPECT_TRUE(nivor::lock_order_checking());
  mutexes[0]->l->give(how::lock);
  run_steps(mutexes, {{{{1}, {0}}}});
  EXPECT_TRUE(take_reports().empty());
  run_steps(mutexes, {{{{0}, {1}}}});
  EXPECT_EQ(take_reports().size(), 1u);
}

// A condition wait releases its mutex for the wait and takes it back: the
// mutex is held again afterwards (its order with later locks counts), and
// the wait's own internal locking adds no inversion.
TEST_F(LockOrder, ConditionWaitKeepsTheHeldSetRight) {
  std::vector<std::unique_ptr<slot>> mutexes = make_all({kind::mutex});
  nivor::mutex m;
  nivor::condition_variable cv;
  nivor::condition_variable_any cva;
  const auto past = std::chrono::steady_clock::now() - std::chrono::hours(1);
  nivor::thread waiter([&] {
    nivor::unique_lock<nivor::mutex> lk(m);
    EXPECT_EQ(cv.wait_until(lk, past), nivor::cv_status::timeout);
    EXPECT_EQ(cva.wait_until(lk, past), nivor::cv_status::timeout);
    EXPECT_EQ(cv.wait_until(lk, std::chrono::system_clock::now() - std::chrono::hours(1)),
              nivor::cv_status::timeout);
    take_in_order(mutexes, std::vector<act>{act{0}});  // m -> 0
  });
  waiter.join();
  EXPECT_TRUE(take_reports().empty());
  nivor::thread inverter([&] {
    mutexes[0]->l->take(how::lock);
    m.lock();  // 0 -> m
    m.unlock();
    mutexes[0]->l->give(how::lock);
  });
  inverter.join();
  const std::vector<nivor::lock_order_report> found = take_reports();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].mutexes,
            (std::vector<const void*>{m.native_handle(), mutexes[0]->l->address()}));
}

// A thread is followed to its very end: its thread_local objects'
// destructors, and what runs after them.
TEST_F(LockOrder, TheLastStepsOfAThreadAreChecked) {
  nivor::mutex a;
  nivor::mutex b;
  end_a = &a;
  end_b = &b;
  pid_t tid = 0;
  nivor::thread t([&tid] {
    static thread_local locks_at_thread_end at_end;
    (void)at_end;
    tid = this_tid();
  });
  t.join();
  const std::vector<nivor::lock_order_report> found = take_reports();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].mutexes, (std::vector<const void*>{a.native_handle(), b.native_handle()}));
  ASSERT_EQ(found[0].edges.size(), 2u);
  EXPECT_EQ(found[0].edges[0].thread_tid, tid);
  EXPECT_EQ(found[0].edges[1].thread_tid, tid);
}

// A second lock of a mutex the thread holds: a non-recursive one would wait
// for itself for ever, so the checker names it before the wait and the
// lock fails with EDEADLK instead; a timed one would wait for its deadline
// in vain, and fails at once; the shared mutexes refuse both themselves; a
// recursive mutex takes it; a try of a held mutex just fails.
enum class relock_outcome { reported, refused, taken, not_taken };

struct relock_case {
  const char* name;
  kind k;
  how first;
  how again;
  relock_outcome outcome;
};

const std::vector<relock_case>& relock_cases() {
  static const std::vector<relock_case> table = {
      {"Mutex", kind::mutex, how::lock, how::lock, relock_outcome::reported},
      {"MutexFirstTried", kind::mutex, how::try_lock, how::lock, relock_outcome::reported},
      {"TimedMutex", kind::timed, how::lock, how::lock, relock_outcome::reported},
      {"TimedMutexTimedAgain", kind::timed, how::lock, how::timed, relock_outcome::not_taken},
      {"TimedMutexTimedTwice", kind::timed, how::timed, how::timed, relock_outcome::not_taken},
      {"TimedMutexPastDeadline", kind::timed, how::lock, how::timed_past,
       relock_outcome::not_taken},
      {"SharedMutex", kind::shared, how::lock, how::lock, relock_outcome::refused},
      {"SharedMutexSharedTwice", kind::shared, how::shared, how::shared, relock_outcome::refused},
      {"SharedTimedMutexTimed", kind::shared_timed, how::shared, how::timed,
       relock_outcome::refused},
      {"RecursiveMutex", kind::recursive, how::lock, how::lock, relock_outcome::taken},
      {"RecursiveTimedMutex", kind::recursive_timed, how::timed, how::timed, relock_outcome::taken},
      {"TryOfHeldMutex", kind::mutex, how::lock, how::try_lock, relock_outcome::not_taken},
      {"TryOfHeldTimedMutex", kind::timed, how::lock, how::try_lock, relock_outcome::not_taken},
  };
  return table;
}

bool names(const std::vector<std::string>& frames, const char* function) {
  return std::any_of(frames.begin(), frames.end(),
                     [&](const std::string& f) { return f.find(function) != std::string::npos; });
}

TEST_F(LockOrder, RelockOfAHeldMutex) {
  for (const relock_case& c : relock_cases()) {
    SCOPED_TRACE(c.name);
    slot s(c.k);
    ASSERT_TRUE(s.l->take(c.first));
    const bool taken = relock(*s.l, c.again);
    EXPECT_EQ(taken, c.outcome == relock_outcome::taken);
    if (taken) s.l->give(c.again);
    s.l->give(c.first);
    const std::vector<nivor::lock_order_report> found = take_reports();
    if (c.outcome != relock_outcome::reported) {
      EXPECT_TRUE(found.empty()) << found.front().text;
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    const nivor::lock_order_report& r = found.front();
    const void* m = s.l->address();
    // One mutex, held while taken: the first acquisition, then the second.
    EXPECT_EQ(r.mutexes, (std::vector<const void*>{m, m}));
    ASSERT_EQ(r.edges.size(), 2u);
    for (const nivor::lock_order_edge& e : r.edges) {
      EXPECT_EQ(e.held, m);
      EXPECT_EQ(e.acquired, m);
      EXPECT_EQ(e.thread_tid, this_tid());
      EXPECT_FALSE(e.frames.empty()) << r.text;
    }
    EXPECT_TRUE(names(r.edges[1].frames, "lock_order_test::relock")) << r.text;
    EXPECT_NE(r.text.find("mutex " + address_text(m) + " locked again by the thread that holds it"),
              std::string::npos)
        << r.text;
  }
}

// Without a handler: the report on stderr, then abort.
TEST(LockOrderDeathTest, DefaultReportsAndAborts) {
  nivor::mutex a;
  nivor::mutex b;
  const std::string expected = "nivor: lock-order cycle between 2 mutexes.*mutex " +
                               address_text(a.native_handle()) + " held while mutex " +
                               address_text(b.native_handle()) + " was taken";
  const auto both_orders = [&] {
    nivor::set_lock_order_handler(nullptr);
    a.lock();
    b.lock();
    b.unlock();
    a.unlock();
    b.lock();
    a.lock();
  };
  EXPECT_DEATH(both_orders(), expected);
}

// Without a handler, a self-deadlock ends the process before the wait.
TEST(LockOrderDeathTest, RelockOfAHeldMutexReportsAndAborts) {
  for (kind k : {kind::mutex, kind::timed}) {
    SCOPED_TRACE(kind_name(k));
    slot s(k);
    const auto relock_held = [&] {
      nivor::set_lock_order_handler(nullptr);
      s.l->take(how::lock);
      relock(*s.l, how::lock);
    };
    EXPECT_DEATH(relock_held(),
                 "nivor: mutex " + address_text(s.l->address()) +
                     " locked again by the thread that holds it.*first taken by thread");
  }
}

}  // namespace
