// Thread-specific storage: the slots behind get_tss_data / set_tss_data,
// their disposal when the thread ends, and thread_specific_ptr on top.
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/case_names.hpp"
#include "support/event_log.hpp"
#include "support/fault_injection.hpp"
#include "support/sync.hpp"
#include "support/thread_kinds.hpp"

namespace {

using nivor::detail::get_current_thread_data;
using nivor::detail::get_tss_data;
using nivor::detail::set_tss_data;

using nivor_test::kind;
using nivor_test::raw_entry;
using nivor_test::run_on;

nivor_test::event_log events;

using strings = std::vector<std::string>;

// Values are ints whose number names them in the log.
int one = 1;
int two = 2;

int number(void* v) {
  return *static_cast<int*>(v);
}

void invoke_a(void (*f)(void*), void* v) {
  events.add("a");
  f(v);
}
void invoke_b(void (*f)(void*), void* v) {
  events.add("b");
  f(v);
}
void invoke_plain(void (*f)(void*), void* v) {
  f(v);
}
void dispose_x(void* v) {
  events.add("x" + std::to_string(number(v)));
}
void dispose_y(void* v) {
  events.add("y" + std::to_string(number(v)));
}

class Tss : public testing::Test {
 protected:
  void SetUp() override { events.take(); }
};

// The per-thread block and the request count are read by inline code in
// callers and written by the library: their fields are a contract, as the
// record's are.
TEST(ShortcutLayout, TheBlockTheCountAndTheSlotKeepTheirShape) {
  using nivor::detail::request_count;
  using nivor::detail::thread_shortcuts;
  using nivor::detail::tss_cache_entry;
  using nivor::detail::tss_data_node;
  const std::size_t word = sizeof(void*);
  EXPECT_EQ(offsetof(thread_shortcuts, interruption_seen), 0u);
  EXPECT_EQ(offsetof(thread_shortcuts, registered), 8u);
  EXPECT_EQ(offsetof(thread_shortcuts, tss), 16u);
  EXPECT_EQ(sizeof(thread_shortcuts), 16u + 8 * sizeof(tss_cache_entry));
  EXPECT_EQ(offsetof(tss_cache_entry, key), 0u);
  EXPECT_EQ(offsetof(tss_cache_entry, slot), word);
  EXPECT_EQ(sizeof(tss_cache_entry), 2 * word);
  EXPECT_EQ(offsetof(tss_data_node, cleanup_invoker), 0u);
  EXPECT_EQ(offsetof(tss_data_node, cleanup_function), word);
  EXPECT_EQ(offsetof(tss_data_node, value), 2 * word);
  EXPECT_EQ(sizeof(tss_data_node), 3 * word);
  EXPECT_EQ(sizeof(request_count), 64u);
  EXPECT_EQ(alignof(request_count), 64u);
}

// --- A thread without a record ----------------------------------------------

TEST_F(Tss, LookupsAndClearingOnAThreadWithoutARecordMakeNothing) {
  run_on(kind::raw, [] {
    static int key;
    ASSERT_EQ(get_current_thread_data(), nullptr);
    EXPECT_EQ(get_tss_data(&key), nullptr);
    set_tss_data(&key, nullptr, nullptr, nullptr, true);
    set_tss_data(&key, &invoke_a, nullptr, nullptr, false);
    EXPECT_EQ(get_tss_data(&key), nullptr);
    EXPECT_EQ(get_current_thread_data(), nullptr);
  });
  EXPECT_EQ(events.take(), strings{});
}

TEST_F(Tss, StoringAValueOnAThreadWithoutARecordMakesTheRecord) {
  run_on(kind::raw, [] {
    static int key;
    ASSERT_EQ(get_current_thread_data(), nullptr);
    set_tss_data(&key, &invoke_a, &dispose_x, &one, true);
    nivor::detail::thread_data_base* const record = get_current_thread_data();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(get_tss_data(&key), &one);
    EXPECT_EQ(record->tss_slots.size(), 1u);
    EXPECT_EQ(events.take(), strings{});
  });
  // The platform ran the record's exit sequence as the thread ended.
  EXPECT_EQ(events.take(), (strings{"a", "x1"}));
}

// --- Changing an existing slot ----------------------------------------------

struct change_case {
  const char* name;
  bool cleanup_old_value;
  bool new_function;    // dispose_y, else null (the invoker is always b)
  bool new_value;       // &two, else null
  strings during_call;  // what the call itself disposed of
  bool slot_after;      // the slot is still in the table
  bool value_after;     // get_tss_data returns &two (else null)
  strings at_exit;      // what the thread's end disposed of
};

class TssChange : public testing::TestWithParam<change_case> {
 protected:
  void SetUp() override { events.take(); }
};

TEST_P(TssChange, DisposesOfTheOldValueOnlyWhenAskedAndStoresTheNewTriple) {
  const change_case& c = GetParam();
  run_on(kind::library, [&c] {
    static int key;
    set_tss_data(&key, &invoke_a, &dispose_x, &one, true);
    set_tss_data(&key, &invoke_b, c.new_function ? &dispose_y : nullptr,
                 c.new_value ? &two : nullptr, c.cleanup_old_value);
    EXPECT_EQ(events.take(), c.during_call);
    EXPECT_EQ(get_current_thread_data()->tss_slots.count(&key), c.slot_after ? 1u : 0u);
    EXPECT_EQ(get_tss_data(&key), c.value_after ? &two : nullptr);
  });
  EXPECT_EQ(events.take(), c.at_exit);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TssChange,
    testing::Values(
        change_case{"ReplaceDisposingOld", true, true, true, {"a", "x1"}, true, true, {"b", "y2"}},
        change_case{"ReplaceKeepingOld", false, true, true, {}, true, true, {"b", "y2"}},
        change_case{"RemoveDisposingOld", true, false, false, {"a", "x1"}, false, false, {}},
        change_case{"RemoveKeepingOld", false, false, false, {}, false, false, {}},
        // A value without a function is kept, and dropped at exit unseen.
        change_case{"ValueWithoutFunction", true, false, true, {"a", "x1"}, true, true, {}},
        // So is a function without a value.
        change_case{"FunctionWithoutValue", true, true, false, {"a", "x1"}, true, false, {}}),
    nivor_test::case_name);

// The old value's disposal may itself change the table (here it removes its
// own slot, and adds another): the new value still ends up stored, once.
int self_removing_key;
int other_key;
void dispose_and_remove_own_slot(void* v) {
  events.add("r" + std::to_string(number(v)));
  set_tss_data(&self_removing_key, nullptr, nullptr, nullptr, false);
  set_tss_data(&other_key, &invoke_plain, &dispose_x, &two, false);
}

TEST_F(Tss, ADisposalThatChangesTheTableDuringSetStillStoresTheNewValue) {
  run_on(kind::library, [] {
    set_tss_data(&self_removing_key, &invoke_a, &dispose_and_remove_own_slot, &one, false);
    set_tss_data(&self_removing_key, &invoke_b, &dispose_y, &two, true);
    EXPECT_EQ(events.take(), (strings{"a", "r1"}));
    EXPECT_EQ(get_tss_data(&self_removing_key), &two);
    EXPECT_EQ(get_tss_data(&other_key), &two);
  });
  const bool self_first = static_cast<void*>(&self_removing_key) < static_cast<void*>(&other_key);
  EXPECT_EQ(events.take(), self_first ? (strings{"b", "y2", "x2"}) : (strings{"x2", "b", "y2"}));
}

// A disposal that stores a replacement in its own slot: the replacement is
// disposed of too before the new value goes in, so nothing leaks.
int self_replacing_key;
void dispose_and_replace_own_slot(void* v) {
  events.add("p" + std::to_string(number(v)));
  set_tss_data(&self_replacing_key, &invoke_plain, &dispose_x, &two, false);
}

TEST_F(Tss, AReplacementStoredByTheDisposalDuringSetIsDisposedOfBeforeTheNewValue) {
  run_on(kind::library, [] {
    set_tss_data(&self_replacing_key, &invoke_a, &dispose_and_replace_own_slot, &one, false);
    set_tss_data(&self_replacing_key, &invoke_b, &dispose_y, &one, true);
    EXPECT_EQ(events.take(), (strings{"a", "p1", "x2"}));
    EXPECT_EQ(get_tss_data(&self_replacing_key), &one);
  });
  EXPECT_EQ(events.take(), (strings{"b", "y1"}));
}

// --- Failures ---------------------------------------------------------------

bool disposal_throws = false;
void dispose_throwing(void* v) {
  if (disposal_throws) throw std::runtime_error("disposal failed");
  events.add("t" + std::to_string(number(v)));
}

// The value was handed to its disposal, so it is out of the table whether
// or not the disposal finished; the new triple is not stored.
TEST_F(Tss, ADisposalThatThrowsPropagatesWithTheOldValueGoneAndTheNewOneNotStored) {
  struct row {
    const char* what;
    void (*function)(void*);
    void* value;
  };
  for (const row& r : {row{"replace", &dispose_y, &two}, row{"remove", nullptr, nullptr}}) {
    SCOPED_TRACE(r.what);
    run_on(kind::library, [&r] {
      static int key;
      set_tss_data(&key, &invoke_a, &dispose_throwing, &one, true);
      disposal_throws = true;
      EXPECT_THROW(set_tss_data(&key, &invoke_b, r.function, r.value, true), std::runtime_error);
      disposal_throws = false;
      EXPECT_EQ(get_current_thread_data()->tss_slots.count(&key), 0u);
      EXPECT_EQ(get_tss_data(&key), nullptr);
      EXPECT_EQ(events.take(), strings{"a"});  // the old invoker was called, once
    });
    // Nothing is left to dispose of at exit: not the old value a second
    // time, nor the new one.
    EXPECT_EQ(events.take(), strings{});
  }
}

class TssOnEitherThread : public testing::TestWithParam<kind> {
 protected:
  void SetUp() override { events.take(); }
};

// Every allocation the call makes fails in turn (on a raw thread these
// include the record made on demand and its owner); each failure reaches
// the caller and leaves no slot and nothing to dispose of.
TEST_P(TssOnEitherThread, AllocationFailureWhileAddingASlotLeavesTheTableUnchanged) {
  static int key;
  unsigned failed_runs = 0;
  bool stored = false;
  for (unsigned nth = 1; !stored; ++nth) {
    ASSERT_LT(nth, 32u) << "the call never stopped allocating";
    run_on(GetParam(), [&] {
      bool threw = false;
      unsigned failures;
      {
        nivor_test::fault f(nivor_test::call::operator_new, ENOMEM, nth);
        try {
          set_tss_data(&key, &invoke_a, &dispose_x, &one, true);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        failures = f.failures();
      }
      EXPECT_EQ(failures, threw ? 1u : 0u);
      if (threw) {
        ++failed_runs;
        EXPECT_EQ(get_tss_data(&key), nullptr);
        if (nivor::detail::thread_data_base* const record = get_current_thread_data()) {
          EXPECT_TRUE(record->tss_slots.empty());
        }
      } else {
        stored = true;
        EXPECT_EQ(get_tss_data(&key), &one);
      }
    });
  }
  EXPECT_GE(failed_runs, GetParam() == kind::raw ? 2u : 1u);
  // Only the value of the run that succeeded was ever disposed of.
  EXPECT_EQ(events.take(), (strings{"a", "x1"}));
}

std::atomic<int> quiet_disposals{0};
void dispose_quietly(void*) {
  ++quiet_disposals;
}

TEST_F(Tss, LookupsAndChangesToAnExistingSlotAllocateNothing) {
  quiet_disposals = 0;
  run_on(kind::library, [] {
    static int key;
    set_tss_data(&key, &invoke_plain, &dispose_quietly, &one, false);
    unsigned failures;
    void* seen[3];
    {
      nivor_test::fault f(nivor_test::call::operator_new, ENOMEM, 1, /*repeat=*/true);
      seen[0] = get_tss_data(&key);
      set_tss_data(&key, &invoke_plain, &dispose_quietly, &two, true);
      seen[1] = get_tss_data(&key);
      set_tss_data(&key, nullptr, nullptr, nullptr, true);
      seen[2] = get_tss_data(&key);
      failures = f.failures();
    }
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(seen[0], &one);
    EXPECT_EQ(seen[1], &two);
    EXPECT_EQ(seen[2], nullptr);
  });
  EXPECT_EQ(quiet_disposals.load(), 2);
}

// --- The exit sequence ------------------------------------------------------

int ordered_keys[8];
void dispose_index(void* v) {
  events.add(std::to_string(static_cast<int*>(v) - ordered_keys));
}

TEST_P(TssOnEitherThread, SlotsAreDisposedOfInAscendingKeyOrder) {
  run_on(GetParam(), [] {
    for (int i : {5, 2, 7, 0, 3, 6, 1, 4}) {
      set_tss_data(&ordered_keys[i], &invoke_plain, &dispose_index, &ordered_keys[i], false);
    }
  });
  EXPECT_EQ(events.take(), (strings{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

// chain_keys[1]'s cleanup stores a value under the smaller chain_keys[0] and
// adds an exit function, which stores one under the larger chain_keys[2]:
// all of them are disposed of or run before the thread is gone. On a thread
// the library started they join the running sequence. On a raw thread the
// platform has already cleared the record's registration, so they land in a
// new record, whose sequence the platform runs next.
int chain_keys[3];
void dispose_chain(void* v) {
  const long index = static_cast<int*>(v) - chain_keys;
  events.add("K" + std::to_string(index));
  if (index == 1) {
    set_tss_data(&chain_keys[0], &invoke_plain, &dispose_chain, &chain_keys[0], false);
    nivor::this_thread::at_thread_exit([] {
      events.add("E");
      set_tss_data(&chain_keys[2], &invoke_plain, &dispose_chain, &chain_keys[2], false);
    });
  }
}

TEST_P(TssOnEitherThread, CleanupsThatAddSlotsAndExitFunctionsKeepTheSequenceGoing) {
  run_on(GetParam(), [] {
    set_tss_data(&chain_keys[1], &invoke_plain, &dispose_chain, &chain_keys[1], false);
  });
  const strings expected =
      GetParam() == kind::library ? strings{"K1", "K0", "E", "K2"} : strings{"K1", "E", "K0", "K2"};
  EXPECT_EQ(events.take(), expected);
}

// --- Lookups: every read answers what the thread's table holds now -----------

// Many keys side by side, more than any small per-thread cache holds, most of
// them sharing a place in one: each read gives that key's own value through
// every kind of change made to its neighbours.
constexpr std::size_t crowd_size = 257;
char crowd_keys[crowd_size];
int crowd_values[crowd_size];

TEST_P(TssOnEitherThread, NeighbouringKeysKeepTheirOwnValuesThroughEveryChange) {
  run_on(GetParam(), [] {
    const auto value_of = [](std::size_t i) { return get_tss_data(&crowd_keys[i]); };
    for (std::size_t i = 0; i < crowd_size; ++i) {
      EXPECT_EQ(value_of(i), nullptr) << i;  // a read before the slot exists
      set_tss_data(&crowd_keys[i], &invoke_plain, nullptr, &crowd_values[i], false);
    }
    // Reads in three orders, so that each key follows different neighbours.
    for (std::size_t stride : {1u, 7u, 64u}) {
      for (std::size_t n = 0, i = 0; n < crowd_size; ++n, i = (i + stride) % crowd_size) {
        ASSERT_EQ(value_of(i), &crowd_values[i]) << i;
      }
    }
    // Every third key removed, every third replaced, every third kept; each
    // read at once and again once all have changed.
    const auto expected = [](std::size_t i) -> void* {
      return i % 3 == 0 ? nullptr : i % 3 == 1 ? &one : &crowd_values[i];
    };
    for (std::size_t i = 0; i < crowd_size; ++i) {
      if (i % 3 == 0) set_tss_data(&crowd_keys[i], nullptr, nullptr, nullptr, false);
      if (i % 3 == 1) set_tss_data(&crowd_keys[i], &invoke_plain, nullptr, &one, false);
      ASSERT_EQ(value_of(i), expected(i)) << i;
    }
    for (std::size_t i = crowd_size; i-- > 0;) ASSERT_EQ(value_of(i), expected(i)) << i;
    for (std::size_t i = 0; i < crowd_size; ++i) {
      set_tss_data(&crowd_keys[i], nullptr, nullptr, nullptr, false);
      ASSERT_EQ(value_of(i), nullptr) << i;
    }
  });
}

// The null address is a key like any other.
TEST_P(TssOnEitherThread, TheNullKeyHasItsOwnSlot) {
  run_on(GetParam(), [] {
    static int neighbour;
    EXPECT_EQ(get_tss_data(nullptr), nullptr);
    set_tss_data(&neighbour, &invoke_plain, nullptr, &two, false);
    EXPECT_EQ(get_tss_data(nullptr), nullptr);
    set_tss_data(nullptr, &invoke_plain, nullptr, &one, false);
    EXPECT_EQ(get_tss_data(nullptr), &one);
    set_tss_data(&neighbour, nullptr, nullptr, nullptr, false);
    EXPECT_EQ(get_tss_data(nullptr), &one);
    set_tss_data(nullptr, nullptr, nullptr, nullptr, false);
    EXPECT_EQ(get_tss_data(nullptr), nullptr);
    EXPECT_EQ(get_tss_data(&neighbour), nullptr);
  });
}

// While the exit sequence runs, a cleanup reads the keys around its own: the
// smaller key is already disposed of and its slot gone, its own value has
// left its slot, and the larger key still holds its value on a thread the
// library started. On a raw thread the platform has already cleared the
// record's registration, so the cleanup finds no value at all.
int exit_keys[3];
void* exit_reads[3];
void dispose_and_read_neighbours(void* v) {
  if (v != &exit_keys[1]) return;
  for (std::size_t i = 0; i < 3; ++i) exit_reads[i] = get_tss_data(&exit_keys[i]);
}

TEST_P(TssOnEitherThread, ACleanupReadsTheTableAsTheExitSequenceLeftIt) {
  for (void*& r : exit_reads) r = &one;
  run_on(GetParam(), [] {
    for (int& key : exit_keys) {
      set_tss_data(&key, &invoke_plain, &dispose_and_read_neighbours, &key, false);
    }
    for (int& key : exit_keys) EXPECT_EQ(get_tss_data(&key), &key);  // read before the end
  });
  EXPECT_EQ(exit_reads[0], nullptr);
  EXPECT_EQ(exit_reads[1], nullptr);
  EXPECT_EQ(exit_reads[2], GetParam() == kind::library ? &exit_keys[2] : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TssOnEitherThread, testing::Values(kind::library, kind::raw),
                         nivor_test::case_name);

// A POSIX key made after the library's has its destructor run after the
// library's, when the thread's record and its table are gone: a read there
// must find no value, not one the thread read before.
int late_key;
int late_value;
std::atomic<int> late_reads{0};
std::atomic<int> late_mismatches{0};
void read_after_the_record(void*) {
  ++late_reads;
  const bool registered = get_current_thread_data() != nullptr;
  if (get_tss_data(&late_key) != (registered ? &late_value : nullptr)) ++late_mismatches;
}

TEST_F(Tss, AReadAfterTheThreadsRecordIsGoneFindsNoValue) {
  get_current_thread_data();  // makes the library's key first
  pthread_key_t later;
  ASSERT_EQ(pthread_key_create(&later, &read_after_the_record), 0);
  run_on(kind::raw, [later] {
    set_tss_data(&late_key, &invoke_plain, nullptr, &late_value, false);
    EXPECT_EQ(get_tss_data(&late_key), &late_value);
    pthread_setspecific(later, &late_key);
  });
  pthread_key_delete(later);
  EXPECT_EQ(late_reads.load(), 1);
  EXPECT_EQ(late_mismatches.load(), 0);
}

// A cleanup that changes its own slot while the exit sequence disposes of
// it: no value is disposed of twice and none is left behind.
struct tracked {
  static std::atomic<int> live;
  tracked() { ++live; }
  ~tracked() { --live; }
};
std::atomic<int> tracked::live{0};

enum class own_slot { removes, removes_directly, replaces, replaces_after_release };

std::atomic<own_slot> own_slot_mode{own_slot::removes};
std::atomic<int> own_slot_calls{0};
std::atomic<int> own_slot_saw_value{0};

void dispose_own(tracked* p);
nivor::thread_specific_ptr<tracked> own_key(&dispose_own);

void dispose_own(tracked* p) {
  const bool first = own_slot_calls++ == 0;
  if (own_key.get() != nullptr) ++own_slot_saw_value;
  delete p;
  switch (own_slot_mode.load()) {
    case own_slot::removes:
      own_key.release();
      break;
    case own_slot::removes_directly:
      set_tss_data(&own_key, nullptr, nullptr, nullptr, true);
      break;
    case own_slot::replaces:
      // The new object may well reuse the address just freed.
      if (first) own_key.reset(new tracked);
      break;
    case own_slot::replaces_after_release:
      own_key.release();
      if (first) own_key.reset(new tracked);
      break;
  }
}

struct own_slot_case {
  const char* name;
  own_slot mode;
  int disposals;
};

class TssOwnSlot : public testing::TestWithParam<std::tuple<kind, own_slot_case>> {};

TEST_P(TssOwnSlot, NoDoubleDisposalAndNoLeak) {
  const kind k = std::get<0>(GetParam());
  const own_slot_case& c = std::get<1>(GetParam());
  own_slot_mode = c.mode;
  own_slot_calls = 0;
  own_slot_saw_value = 0;
  run_on(k, [] { own_key.reset(new tracked); });
  EXPECT_EQ(own_slot_calls.load(), c.disposals);
  EXPECT_EQ(own_slot_saw_value.load(), 0);  // the value had left its slot
  EXPECT_EQ(tracked::live.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TssOwnSlot,
    testing::Combine(testing::Values(kind::library, kind::raw),
                     testing::Values(own_slot_case{"Removes", own_slot::removes, 1},
                                     own_slot_case{"RemovesDirectly", own_slot::removes_directly,
                                                   1},
                                     own_slot_case{"Replaces", own_slot::replaces, 2},
                                     own_slot_case{"ReplacesAfterRelease",
                                                   own_slot::replaces_after_release, 2})),
    nivor_test::case_name);

// A cleanup that resets its own key while the thread goes on (not at exit):
// the value must already have left its slot, or the reset finds it still
// there and disposes of it again, recursively, until the stack runs out.
// Each case runs in a child process, so a crash shows as a failed case.
nivor::thread_specific_ptr<tracked>* resetting_key;
std::atomic<int> resetting_calls{0};
std::atomic<int> resetting_saw_value{0};

void dispose_and_reset_own_key(tracked* p) {
  ++resetting_calls;
  if (resetting_key->get() != nullptr) ++resetting_saw_value;
  resetting_key->reset();
  delete p;
}

struct resetting_case {
  const char* name;
  void (*drop)();  // gives up the thread's value while the thread runs
  bool replaced;   // the key holds a new value afterwards
};

const resetting_case resetting_cases[] = {
    {"reset()", [] { resetting_key->reset(); }, false},
    {"reset(new value)", [] { resetting_key->reset(new tracked); }, true},
    {"destructor",
     [] {
       delete resetting_key;
       resetting_key = nullptr;
     },
     false},
};

TEST(ThreadSpecificPtr, ACleanupThatResetsItsOwnKeyRunsOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const resetting_case& c : resetting_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          run_on(kind::library, [&c] {
            resetting_key = new nivor::thread_specific_ptr<tracked>(&dispose_and_reset_own_key);
            resetting_key->reset(new tracked);
            c.drop();
            const bool holds = resetting_key && resetting_key->get() != nullptr;
            if (resetting_calls != 1 || resetting_saw_value != 0 || holds != c.replaced) {
              std::_Exit(1);
            }
            delete resetting_key;
          });
          std::_Exit(tracked::live == 0 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "");
  }
}

// --- Many threads, one key ----------------------------------------------------

struct owned {
  std::size_t index;
  pthread_t owner;
};

std::vector<std::atomic<int>>* owned_disposals;
std::atomic<int> disposed_elsewhere{0};

void dispose_owned(owned* p) {
  if (!pthread_equal(p->owner, pthread_self())) ++disposed_elsewhere;
  ++(*owned_disposals)[p->index];
  delete p;
}

using nivor_test::latch;

class TssManyThreads : public testing::TestWithParam<int> {};

// Half the threads are started by the library, half with pthread_create.
// Every thread stores its value before any checks its own, so all values
// are live at once.
TEST_P(TssManyThreads, OneKeyGivesEachThreadItsOwnValueDisposedOfOnceOnThatThread) {
  const int n = GetParam();
  nivor::thread_specific_ptr<owned> key(&dispose_owned);
  std::vector<std::atomic<int>> disposals(static_cast<std::size_t>(n));
  owned_disposals = &disposals;
  disposed_elsewhere = 0;
  latch all_stored(n);
  std::atomic<int> wrong_value{0};
  auto body = [&](std::size_t index) {
    key.reset(new owned{index, pthread_self()});
    all_stored.arrive_and_wait();
    if (key.get() == nullptr || key->index != index) ++wrong_value;
  };

  std::vector<nivor::thread> library_threads;
  std::vector<pthread_t> raw_threads;
  std::vector<std::function<void()>> raw_bodies;
  raw_bodies.reserve(disposals.size());
  for (std::size_t i = 0; i < disposals.size(); ++i) {
    if (i % 2 == 0) {
      library_threads.emplace_back(body, i);
    } else {
      raw_bodies.emplace_back([&body, i] { body(i); });
      pthread_t h;
      ASSERT_EQ(0, pthread_create(&h, nullptr, &raw_entry, &raw_bodies.back()));
      raw_threads.push_back(h);
    }
  }
  for (auto& t : library_threads) t.join();
  for (pthread_t h : raw_threads) ASSERT_EQ(0, pthread_join(h, nullptr));

  EXPECT_EQ(wrong_value.load(), 0);
  EXPECT_EQ(disposed_elsewhere.load(), 0);
  for (std::size_t i = 0; i < disposals.size(); ++i)
    EXPECT_EQ(disposals[i].load(), 1) << "thread " << i;
  owned_disposals = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Threads, TssManyThreads, testing::Values(2, 8, 32));

// --- thread_specific_ptr ------------------------------------------------------

struct counted {
  static std::atomic<int> live;
  explicit counted(int v_) : v(v_) { ++live; }
  ~counted() { --live; }
  int v;
};
std::atomic<int> counted::live{0};

TEST(ThreadSpecificPtr, AccessResetAndRelease) {
  counted::live = 0;
  run_on(kind::library, [] {
    {
      nivor::thread_specific_ptr<counted> p;
      EXPECT_EQ(p.get(), nullptr);
      counted* const first = new counted(1);
      p.reset(first);
      EXPECT_EQ(p.get(), first);
      EXPECT_EQ(p->v, 1);
      EXPECT_EQ(&*p, first);
      p.reset(first);  // the same pointer: nothing is disposed of
      EXPECT_EQ(counted::live.load(), 1);
      p.reset(new counted(2));  // the old value goes
      EXPECT_EQ(counted::live.load(), 1);
      EXPECT_EQ(p->v, 2);

      counted* const released = p.release();
      EXPECT_EQ(p.get(), nullptr);
      EXPECT_EQ(counted::live.load(), 1);
      delete released;

      p.reset(new counted(3));
      p.reset();  // disposes of the value and gives up the slot
      EXPECT_EQ(counted::live.load(), 0);
      EXPECT_EQ(get_current_thread_data()->tss_slots.count(&p), 0u);

      p.reset(new counted(4));
    }  // the destructor disposes of this thread's value
    EXPECT_EQ(counted::live.load(), 0);
  });
}

// A thread_specific_ptr made at the address of one that is gone is a new
// key: it starts empty, whichever way the old object's value went.
struct reuse_case {
  const char* name;
  void (*give_up)(nivor::thread_specific_ptr<counted>&);  // before the destructor
};

const reuse_case reuse_cases[] = {
    {"destructor", [](nivor::thread_specific_ptr<counted>&) {}},
    {"reset()", [](nivor::thread_specific_ptr<counted>& p) { p.reset(); }},
    {"release()", [](nivor::thread_specific_ptr<counted>& p) { delete p.release(); }},
};

TEST(ThreadSpecificPtr, AnObjectMadeWhereAnotherWasStartsEmpty) {
  using ptr = nivor::thread_specific_ptr<counted>;
  for (const reuse_case& c : reuse_cases) {
    SCOPED_TRACE(c.name);
    counted::live = 0;
    run_on(kind::library, [&c] {
      alignas(ptr) unsigned char storage[sizeof(ptr)];
      ptr* const first = new (storage) ptr();
      first->reset(new counted(1));
      EXPECT_EQ(first->get()->v, 1);
      c.give_up(*first);
      first->~ptr();
      ptr* const second = new (storage) ptr();
      EXPECT_EQ(second->get(), nullptr);
      second->reset(new counted(2));
      EXPECT_EQ(second->get()->v, 2);
      second->~ptr();
      EXPECT_EQ(counted::live.load(), 0);
    });
  }
}

// Many objects at once, more than the per-thread cache holds, so that
// several share a cache entry: after every change to any of them (a value
// stored or replaced, reset(), release(), an object destroyed and another
// made at its address) each get() gives exactly what that object holds, on a
// thread whose record exists from the start and on one that gets it from the
// first value stored.
TEST(ThreadSpecificPtr, ObjectsSharingTheCacheEachReadTheirOwnValueThroughEveryChange) {
  using ptr = nivor::thread_specific_ptr<int>;
  constexpr std::size_t objects = 24;
  enum class change { store, replace, reset, release, remake };
  for (kind k : {kind::library, kind::raw}) {
    SCOPED_TRACE(case_name_of(k));
    run_on(k, [] {
      alignas(ptr) static unsigned char storage[objects][sizeof(ptr)];
      static int values[objects][2];
      ptr* p[objects];
      int* expected[objects] = {};
      for (std::size_t i = 0; i < objects; ++i) p[i] = new (storage[i]) ptr(nullptr);
      const auto all_read_their_own = [&](const char* what, std::size_t changed) {
        for (std::size_t i = 0; i < objects; ++i) {
          ASSERT_EQ(p[i]->get(), expected[i])
              << "object " << i << " after " << what << " of " << changed;
        }
      };
      all_read_their_own("nothing", 0);  // every object's "no value" is cached now
      std::uint32_t seed = 12345;
      for (int step = 0; step < 600; ++step) {
        seed = seed * 1664525u + 1013904223u;
        const std::size_t i = (seed >> 8) % objects;
        const auto c = static_cast<change>((seed >> 20) % 5);
        const char* what = "";
        switch (c) {
          case change::store:
          case change::replace:  // a second value while one is held: in place
            expected[i] = &values[i][expected[i] == &values[i][0] ? 1 : 0];
            p[i]->reset(expected[i]);
            what = "reset(value)";
            break;
          case change::reset:
            p[i]->reset();
            expected[i] = nullptr;
            what = "reset()";
            break;
          case change::release:
            EXPECT_EQ(p[i]->release(), expected[i]);
            expected[i] = nullptr;
            what = "release()";
            break;
          case change::remake:
            p[i]->~ptr();
            p[i] = new (storage[i]) ptr(nullptr);
            expected[i] = nullptr;
            what = "remake";
            break;
        }
        // At once, while the entries the change left are still there; then
        // after the others' reads have moved them around.
        ASSERT_EQ(p[i]->get(), expected[i]) << "object " << i << " right after " << what;
        all_read_their_own(what, i);
        if (testing::Test::HasFatalFailure()) return;
      }
      for (ptr* q : p) q->~ptr();
    });
  }
}

std::atomic<int> custom_calls{0};
void custom_cleanup(counted* c) {
  ++custom_calls;
  delete c;
}

struct cleanup_case {
  const char* name;
  void (*function)(counted*);  // null: disposes of nothing
  bool default_constructed;
  int custom_calls;
  int live_after;
};

class ThreadSpecificPtrCleanup : public testing::TestWithParam<std::tuple<kind, cleanup_case>> {};

TEST_P(ThreadSpecificPtrCleanup, TheThreadsValueIsDisposedOfWhenItEnds) {
  const kind k = std::get<0>(GetParam());
  const cleanup_case& c = std::get<1>(GetParam());
  counted::live = 0;
  custom_calls = 0;
  std::unique_ptr<nivor::thread_specific_ptr<counted>> p(
      c.default_constructed ? new nivor::thread_specific_ptr<counted>()
                            : new nivor::thread_specific_ptr<counted>(c.function));
  counted* stored = nullptr;
  run_on(k, [&] {
    stored = new counted(7);
    p->reset(stored);
  });
  EXPECT_EQ(custom_calls.load(), c.custom_calls);
  EXPECT_EQ(counted::live.load(), c.live_after);
  if (c.live_after) delete stored;  // nobody was asked to dispose of it
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadSpecificPtrCleanup,
    testing::Combine(testing::Values(kind::library, kind::raw),
                     testing::Values(cleanup_case{"Delete", nullptr, true, 0, 0},
                                     cleanup_case{"Custom", &custom_cleanup, false, 1, 0},
                                     cleanup_case{"None", nullptr, false, 0, 1})),
    nivor_test::case_name);

// The old value's cleanup throws during reset: the exception reaches the
// caller, the old value has left the slot, and the new value, not stored,
// is disposed of, so nothing leaks and nothing is disposed of twice.
std::atomic<bool> counted_cleanup_throws{false};
void throwing_counted_cleanup(counted* c) {
  delete c;
  if (counted_cleanup_throws.exchange(false)) throw std::runtime_error("cleanup failed");
}

TEST(ThreadSpecificPtr, AResetWhoseOldCleanupThrowsDisposesOfTheNewValue) {
  counted::live = 0;
  run_on(kind::library, [] {
    nivor::thread_specific_ptr<counted> p(&throwing_counted_cleanup);
    p.reset(new counted(1));
    counted_cleanup_throws = true;
    EXPECT_THROW(p.reset(new counted(2)), std::runtime_error);  // the first cleanup only
    EXPECT_EQ(p.get(), nullptr);
    EXPECT_EQ(counted::live.load(), 0);
  });
  EXPECT_EQ(counted::live.load(), 0);
}

// A reset that cannot store its value disposes of it: `p.reset(new T)`
// leaks nothing, and the thread's value is unchanged.
TEST(ThreadSpecificPtr, AResetThatCannotStoreDisposesOfTheNewValue) {
  counted::live = 0;
  run_on(kind::raw, [] {
    nivor::thread_specific_ptr<counted> p;
    counted* const c = new counted(1);
    {
      nivor_test::fault f(nivor_test::call::operator_new, ENOMEM, 1, /*repeat=*/true);
      EXPECT_THROW(p.reset(c), std::bad_alloc);
    }
    EXPECT_EQ(p.get(), nullptr);
    EXPECT_EQ(counted::live.load(), 0);
  });
}

}  // namespace
