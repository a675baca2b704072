// Long then() chains: whatever makes the head ready (a value, a broken
// promise, a wait that runs a deferred head), every link runs exactly once,
// in order, on a thread whose stack holds only a few hundred frames, and a
// chain that never runs is destroyed there as well.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "support/budget.hpp"
#include "support/case_names.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

namespace {

constexpr std::size_t small_stack = 256 * 1024;

// Runs `body` on a library thread with a small stack and waits for it.
void on_small_stack(const std::function<void()>& body) {
  nivor::thread_attributes attrs;
  attrs.set_stack_size(small_stack);
  nivor::thread t(attrs, body);
  t.join();
}

// What the first link makes of a broken head.
constexpr long broken_head = -1000000000L;

// A chain of `links` continuations after `head`; link i records i and
// adds one to its parent's value.
template <class Head>
nivor::future<long> build_chain(Head head, std::size_t links, std::vector<std::size_t>& seen) {
  nivor::future<long> tail = head.then([&seen](Head h) {
    seen.push_back(0);
    long v = broken_head;
    try {
      v = h.get();
    } catch (const nivor::future_error& e) {
      EXPECT_EQ(e.code(), nivor::make_error_code(nivor::future_errc::broken_promise));
    }
    return v + 1;
  });
  for (std::size_t i = 1; i < links; ++i) {
    tail = tail.then([&seen, i](nivor::future<long> parent) {
      seen.push_back(i);
      return parent.get() + 1;
    });
  }
  return tail;
}

void expect_in_order(const std::vector<std::size_t>& seen, std::size_t links) {
  ASSERT_EQ(seen.size(), links);
  for (std::size_t i = 0; i < links; ++i) {
    if (seen[i] != i) {
      ADD_FAILURE() << "link " << seen[i] << " ran in place " << i;
      return;
    }
  }
}

struct chain_case {
  const char* name;
  // Builds a chain on its kind of head and makes the head ready on the
  // small stack; returns what the chain's tail holds.
  std::function<long(std::size_t, std::vector<std::size_t>&)> run;
  long head_value;
};

class LongChain : public ::testing::TestWithParam<chain_case> {};

TEST_P(LongChain, EveryLinkRunsOnceInOrder) {
  const std::size_t links = nivor_test::iterations(1000000);
  std::vector<std::size_t> seen;
  seen.reserve(links);
  const long got = GetParam().run(links, seen);
  expect_in_order(seen, links);
  EXPECT_EQ(got, GetParam().head_value + static_cast<long>(links));
}

INSTANTIATE_TEST_SUITE_P(
    Heads, LongChain,
    ::testing::Values(chain_case{"set_value",
                                 [](std::size_t links, std::vector<std::size_t>& seen) {
                                   nivor::promise<long> head;
                                   nivor::future<long> tail =
                                       build_chain(head.get_future(), links, seen);
                                   on_small_stack([&] { head.set_value(0); });
                                   return tail.get();
                                 },
                                 0},
                      chain_case{"deferred",
                                 [](std::size_t links, std::vector<std::size_t>& seen) {
                                   nivor::future<long> tail = build_chain(
                                       nivor::async(nivor::launch::deferred, [] { return 0L; }),
                                       links, seen);
                                   long got = 0;
                                   on_small_stack([&] { got = tail.get(); });
                                   return got;
                                 },
                                 0},
                      chain_case{"broken",
                                 [](std::size_t links, std::vector<std::size_t>& seen) {
                                   nivor::future<long> tail;
                                   {
                                     auto head = std::make_unique<nivor::promise<long>>();
                                     tail = build_chain(head->get_future(), links, seen);
                                     on_small_stack([&] { head.reset(); });
                                   }
                                   return tail.get();
                                 },
                                 broken_head}),
    nivor_test::case_name);

// Deep inside nested continuations a newly ready state's continuations
// are queued rather than run at once; a continuation that then waits for
// one of them must still get its result (the wait runs what its thread has
// queued), at any depth.
TEST(NestedContinuations, WaitForAContinuationThisThreadHasQueued) {
  constexpr std::size_t depth = 40;
  std::vector<nivor::promise<std::size_t>> promises(depth + 1);
  std::vector<nivor::future<std::size_t>> after(depth + 1);
  for (std::size_t i = 0; i <= depth; ++i) {
    after[i] = promises[i].get_future().then([&, i](nivor::future<std::size_t> f) {
      const std::size_t v = f.get();
      if (i == depth) return v;
      promises[i + 1].set_value(v + 1);
      return after[i + 1].get();
    });
  }
  on_small_stack([&] { promises[0].set_value(0); });
  EXPECT_EQ(after[0].get(), depth);
}

// A continuation makes the head of a chain ready, then takes a mutex that
// the chain's last link needs and, holding it, waits for something else.
// The chain must have run to its end inside the setting call, whatever its
// length: a link left for later would run inside that unrelated wait and
// find the mutex held by its own thread. The last link makes ready what
// the continuation waits for, so a fault is reported, not a hang; the wait
// with a deadline has one far in the future.
struct wait_for_other {
  const char* name;
  std::function<bool(nivor::future<void>&)> wait;  // true: `other` is ready
};

struct chain_under_lock_case {
  std::size_t links;
  wait_for_other waits;
};

class ChainUnderLock : public ::testing::TestWithParam<chain_under_lock_case> {};

TEST_P(ChainUnderLock, HasRunToItsEndBeforeTheSettingCallReturns) {
  const std::size_t links = GetParam().links;
  nivor::mutex m;
  nivor::promise<void> head;
  nivor::promise<void> other;
  nivor::future<void> other_ready = other.get_future();
  bool lock_was_free = false;
  std::size_t ran = 0;
  nivor::future<void> tail = head.get_future();
  for (std::size_t i = 0; i < links; ++i) {
    tail = tail.then([&, last = i + 1 == links](nivor::future<void> parent) {
      parent.get();
      ++ran;
      if (!last) return;
      lock_was_free = m.try_lock();
      if (lock_was_free) m.unlock();
      other.set_value();
    });
  }
  nivor::promise<void> start;
  nivor::future<bool> outer = start.get_future().then([&](nivor::future<void>) {
    head.set_value();
    nivor::lock_guard<nivor::mutex> hold(m);
    return GetParam().waits.wait(other_ready);
  });
  start.set_value();
  EXPECT_TRUE(outer.get());
  EXPECT_EQ(ran, links);
  EXPECT_TRUE(lock_was_free) << "the last link ran while the mutex was held";
  tail.get();
}

const wait_for_other wait_kinds[] = {
    {"get",
     [](nivor::future<void>& f) {
       f.get();
       return true;
     }},
    {"wait_until",
     [](nivor::future<void>& f) {
       return f.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(24)) ==
              nivor::future_status::ready;
     }},
    {"wait_for_any",
     [](nivor::future<void>& f) {
       nivor::promise<void> never;
       nivor::future<void> unset = never.get_future();
       return nivor::wait_for_any(unset, f) == 1;
     }},
};

INSTANTIATE_TEST_SUITE_P(Lengths, ChainUnderLock,
                         ::testing::Values(chain_under_lock_case{3, wait_kinds[0]},
                                           chain_under_lock_case{12, wait_kinds[0]},
                                           chain_under_lock_case{12, wait_kinds[1]},
                                           chain_under_lock_case{12, wait_kinds[2]},
                                           chain_under_lock_case{100, wait_kinds[0]}),
                         [](const ::testing::TestParamInfo<chain_under_lock_case>& param_info) {
                           return std::to_string(param_info.param.links) + "_links_" +
                                  param_info.param.waits.name;
                         });

// A deferred chain that nobody waits for is destroyed with its last future.
TEST(LongChain, UnrunDeferredChainIsDestroyed) {
  const std::size_t links = nivor_test::iterations(1000000);
  std::vector<std::size_t> seen;
  nivor::future<long> tail =
      build_chain(nivor::async(nivor::launch::deferred, [] { return 0L; }), links, seen);
  on_small_stack([&] { tail = nivor::future<long>(); });
  EXPECT_TRUE(seen.empty());
}

}  // namespace
