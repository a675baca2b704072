// Stress: thread-specific values, exit functions, exit notifications and
// shared states made ready at exit, on threads the library started and on
// threads it did not (raw pthread_create), joined and detached. Each thread
// stores and replaces values, registers exit functions (one of which stores
// a value while the thread ends, and a disposal registers one more exit
// function), hands a locked mutex and a shared state over to its end, and is
// checked when its notification arrives and again at the very end: every
// value disposed of exactly once, every exit function run exactly once on
// its own thread in newest-first order, every state made ready once.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/case_names.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace {

using nivor_test::iterations;

constexpr int exit_functions_per_thread = 3;
constexpr int keys = 4;

nivor_test::counter values_made, values_disposed, exit_runs;
std::atomic<long> disposed_twice{0}, exit_wrong_thread{0}, exit_out_of_order{0};

struct thread_log;

// A value that reports its disposal to the thread that stored it.
struct value {
  explicit value(thread_log* l) : log(l) { values_made.add(); }
  ~value();
  thread_log* log;
  unsigned alive = 0x5eed;
};

// Shared state whose readiness at thread exit is counted.
struct counted_state : nivor::detail::shared_state_base {
  std::atomic<int> hooks{0};
  void finished_hook(nivor::unique_lock<nivor::mutex>& lk) override {
    hooks.fetch_add(1);
    shared_state_base::finished_hook(lk);
  }
};

// One per thread, owned by the test.
struct thread_log {
  pthread_t self{};
  std::atomic<int> disposed{0};  // this thread's values disposed of
  std::atomic<int> exits{0};     // this thread's exit functions run
  int next_exit = 0;             // expected index of the next exit function
  bool extra_registered = false;
  nivor::mutex m;
  nivor::condition_variable cv;
  bool done = false;  // under m, handed over locked to the thread's end
  nivor::shared_ptr<counted_state> state{new counted_state};
};

value::~value() {
  if (alive != 0x5eed) disposed_twice.fetch_add(1);
  alive = 0;
  log->disposed.fetch_add(1);
  values_disposed.add();
}

nivor::thread_specific_ptr<value>* plain_keys[keys];

// Disposes like delete, and the first disposal on a thread registers one
// more exit function, so the exit sequence needs another pass.
void dispose_and_register(value* v) {
  thread_log* const log = v->log;
  delete v;
  if (log->extra_registered) return;
  log->extra_registered = true;
  nivor::this_thread::at_thread_exit([log] {
    if (!pthread_equal(log->self, pthread_self())) exit_wrong_thread.fetch_add(1);
    // Registered while the thread was ending: runs after all the others.
    if (log->exits.load() != exit_functions_per_thread) exit_out_of_order.fetch_add(1);
    log->exits.fetch_add(1);
    exit_runs.add();
  });
}
nivor::thread_specific_ptr<value>* registering_key;

// Values stored by the body: one per plain key, one replaced, one released
// by hand, one in the registering key.
constexpr int values_in_body = keys + 1 + 1 + 1;

void thread_body(thread_log& log) {
  log.self = pthread_self();
  for (auto* k : plain_keys) k->reset(new value(&log));
  plain_keys[1]->reset(new value(&log));  // disposes of the first one
  delete plain_keys[2]->release();        // disposed of by hand
  plain_keys[2]->reset(new value(&log));
  registering_key->reset(new value(&log));
  log.next_exit = exit_functions_per_thread - 1;
  for (int e = 0; e < exit_functions_per_thread; ++e) {
    nivor::this_thread::at_thread_exit([&log, e] {
      if (!pthread_equal(log.self, pthread_self())) exit_wrong_thread.fetch_add(1);
      if (log.next_exit != e) exit_out_of_order.fetch_add(1);
      log.next_exit = e - 1;
      // The last one to run stores a value while the thread ends.
      if (e == 0) plain_keys[0]->reset(new value(&log));
      log.exits.fetch_add(1);
      exit_runs.add();
    });
  }
  nivor::detail::make_ready_at_thread_exit(log.state);
  nivor::unique_lock<nivor::mutex> lk(log.m);
  log.done = true;
  nivor::notify_all_at_thread_exit(log.cv, std::move(lk));
}

void* raw_entry(void* p) {
  thread_body(*static_cast<thread_log*>(p));
  return nullptr;
}

enum class kind { library_joined, library_detached, raw_joined, raw_detached };

struct exit_case {
  const char* name;
  kind how;
  // What has at least happened on the thread when its notification
  // arrives. On a thread the library started, one record carries
  // everything, so that is all of it; on a raw thread, what the exit
  // sequence registers lands on a second record, whose sequence the
  // platform runs after the first one has fired (the notification may
  // still find it done: the thread goes on while the waiter wakes).
  int exits_at_notification;
  int disposed_at_notification;
};

void PrintTo(const exit_case& c, std::ostream* os) {
  *os << c.name;
}

class ExitServices : public ::testing::TestWithParam<exit_case> {};

TEST_P(ExitServices, EveryValueDisposedAndEveryExitFunctionRunExactlyOnce) {
  const exit_case& c = GetParam();
  const unsigned wave = 16;
  const unsigned long waves = iterations(600);
  const long threads_before = nivor_test::baseline_os_thread_count();
  nivor::thread_specific_ptr<value> k0, k1, k2, k3;
  nivor::thread_specific_ptr<value> reg(&dispose_and_register);
  nivor::thread_specific_ptr<value>* ks[keys] = {&k0, &k1, &k2, &k3};
  for (int i = 0; i < keys; ++i) plain_keys[i] = ks[i];
  registering_key = &reg;
  const long made_before = values_made.get(), disposed_before = values_disposed.get();
  const long exits_before = exit_runs.get();

  unsigned long early = 0, states_wrong = 0;
  std::vector<std::unique_ptr<thread_log>> all_logs;  // detached threads' logs outlive the waves
  for (unsigned long w = 0; w < waves; ++w) {
    std::vector<thread_log*> logs;
    std::vector<nivor::thread> library;
    std::vector<pthread_t> raw;
    for (unsigned i = 0; i < wave; ++i) {
      all_logs.emplace_back(new thread_log);
      thread_log* const log = all_logs.back().get();
      logs.push_back(log);
      if (c.how == kind::library_joined || c.how == kind::library_detached) {
        library.emplace_back([log] { thread_body(*log); });
        if (c.how == kind::library_detached) library.back().detach();
      } else {
        pthread_t t;
        ASSERT_EQ(pthread_create(&t, nullptr, &raw_entry, log), 0);
        if (c.how == kind::raw_detached) {
          ASSERT_EQ(pthread_detach(t), 0);
        } else {
          raw.push_back(t);
        }
      }
    }
    for (thread_log* log : logs) {
      nivor::unique_lock<nivor::mutex> lk(log->m);
      while (!log->done) log->cv.wait(lk);
      // The mutex came back only through the thread's end.
      if (log->exits.load() < c.exits_at_notification ||
          log->disposed.load() < c.disposed_at_notification) {
        ++early;
      }
    }
    for (auto& t : library) {
      if (t.joinable()) t.join();
    }
    for (pthread_t t : raw) pthread_join(t, nullptr);
    for (thread_log* log : logs) {
      nivor::unique_lock<nivor::mutex> lk(log->state->access_mutex);
      while (!log->state->completed) log->state->ready_cond.wait(lk);
    }
  }
  const long threads = static_cast<long>(waves * wave);
  // Detached threads may still be running their second record.
  exit_runs.wait_for_at_least(exits_before + threads * (exit_functions_per_thread + 1));
  values_disposed.wait_for_at_least(disposed_before + threads * (values_in_body + 1));
  EXPECT_LE(nivor_test::wait_for_os_threads_at_most(threads_before), threads_before);

  unsigned long per_thread_wrong = 0;
  for (auto& log : all_logs) {
    if (log->exits.load() != exit_functions_per_thread + 1 ||
        log->disposed.load() != values_in_body + 1) {
      ++per_thread_wrong;
    }
    if (log->state->hooks.load() != 1 || !log->state->completed) ++states_wrong;
  }
  EXPECT_EQ(early, 0u);
  EXPECT_EQ(per_thread_wrong, 0u);
  EXPECT_EQ(states_wrong, 0u);
  EXPECT_EQ(values_made.get() - made_before, threads * (values_in_body + 1));
  EXPECT_EQ(values_disposed.get() - disposed_before, threads * (values_in_body + 1));
  EXPECT_EQ(exit_runs.get() - exits_before, threads * (exit_functions_per_thread + 1));
  EXPECT_EQ(disposed_twice.load(), 0);
  EXPECT_EQ(exit_wrong_thread.load(), 0);
  EXPECT_EQ(exit_out_of_order.load(), 0);
  std::printf("[ figures  ] exit services (%s): %ld threads, %ld values, %ld exit functions\n",
              c.name, threads, threads * (values_in_body + 1),
              threads * (exit_functions_per_thread + 1));
}

INSTANTIATE_TEST_SUITE_P(
    StressExit, ExitServices,
    ::testing::Values(
        exit_case{"LibraryJoined", kind::library_joined, exit_functions_per_thread + 1,
                  values_in_body + 1},
        exit_case{"LibraryDetached", kind::library_detached, exit_functions_per_thread + 1,
                  values_in_body + 1},
        exit_case{"RawJoined", kind::raw_joined, exit_functions_per_thread, values_in_body},
        exit_case{"RawDetached", kind::raw_detached, exit_functions_per_thread, values_in_body}),
    nivor_test::case_name);

}  // namespace
