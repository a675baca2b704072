// nivor::wait_for_all, nivor::wait_for_any: waiting on several futures at once.
//
// - The futures are only looked at; they stay valid and as they were.
// - wait_for_all waits on each in turn as its wait() does (running a deferred
//   one on this thread).
// - wait_for_any returns the index of a ready future (the range form: an
//   iterator to it, last for an empty range). If none is ready but one is
//   deferred, the first deferred one is run on this thread. It locks the
//   access mutexes of all the states together, in address order, and lets go
//   of them while it blocks.
//
// Concurrently: other threads may use the same states meanwhile.
//
// Blocks: wait_for_all until every future is ready; wait_for_any until one of
// them is.
//
// Throws: future_error(no_state) for a future without a state (wait_for_any
// checks them all first; wait_for_all when it reaches it). wait_for_any also
// throws what locking the states and registering with them throws
// (std::bad_alloc), and then leaves them as they were.
//
// Interruption: while they block, both are interruption points:
// thread_interrupted leaves the futures as they were.
#ifndef NIVOR_THREAD_FUTURE_WAITS_HPP
#define NIVOR_THREAD_FUTURE_WAITS_HPP

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <type_traits>
#include <utility>
#include <vector>

#include "nivor/config.hpp"
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/future_types.hpp"
#include "nivor/thread/pthread/condition_variable.hpp"
#include "nivor/thread/pthread/mutex.hpp"

namespace nivor {
namespace detail {

// The access mutexes of a set of states as one lockable, taken in address
// order so that concurrent multi-state waits cannot deadlock. (A set known
// only at run time is beyond the static lock analysis.)
class multi_state_lock {
 public:
  explicit multi_state_lock(std::vector<shared_state_base*> states) : states_(std::move(states)) {
    std::sort(states_.begin(), states_.end(), std::less<shared_state_base*>());
    states_.erase(std::unique(states_.begin(), states_.end()), states_.end());
    lock();
  }
  multi_state_lock(const multi_state_lock&) = delete;
  multi_state_lock& operator=(const multi_state_lock&) = delete;
  ~multi_state_lock() {
    if (locked_) unlock();
  }

  void lock() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    std::size_t n = 0;
    try {
      for (; n < states_.size(); ++n) states_[n]->access_mutex.lock();
    } catch (...) {
      while (n > 0) states_[--n]->access_mutex.unlock();
      throw;
    }
    locked_ = true;
  }
  void unlock() noexcept NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    for (std::size_t n = states_.size(); n > 0; --n) states_[n - 1]->access_mutex.unlock();
    locked_ = false;
  }

  const std::vector<shared_state_base*>& distinct() const noexcept { return states_; }

 private:
  std::vector<shared_state_base*> states_;
  bool locked_ = false;
};

// Lists cv in each state's any_waiters for its scope; made and destroyed
// with every access mutex held, so no notification is lost and no state
// notifies cv after it is gone.
class any_waiter_registration {
 public:
  any_waiter_registration(const std::vector<shared_state_base*>& states,
                          condition_variable_any& cv) {
    entries_.reserve(states.size());
    try {
      for (shared_state_base* s : states) {
        entries_.emplace_back(s, s->any_waiters.insert(s->any_waiters.end(), &cv));
      }
    } catch (...) {
      remove();
      throw;
    }
  }
  any_waiter_registration(const any_waiter_registration&) = delete;
  any_waiter_registration& operator=(const any_waiter_registration&) = delete;
  ~any_waiter_registration() { remove(); }

 private:
  void remove() noexcept {
    for (auto& e : entries_) e.first->any_waiters.erase(e.second);
    entries_.clear();
  }
  std::vector<std::pair<shared_state_base*, std::list<condition_variable_any*>::iterator>> entries_;
};

// The index of a ready state, waiting until there is one. If none is
// ready but one is deferred, the first deferred one is run on this thread.
inline std::size_t wait_for_any_state(const std::vector<shared_state_base*>& states) {
  std::size_t deferred = states.size();
  {
    condition_variable_any cv;
    multi_state_lock all(states);
    any_waiter_registration registered(all.distinct(), cv);
    for (;;) {
      for (std::size_t i = 0; i < states.size(); ++i) {
        if (states[i]->completed) return i;
      }
      for (std::size_t i = 0; i < states.size() && deferred == states.size(); ++i) {
        if (states[i]->is_deferred()) deferred = i;
      }
      if (deferred != states.size()) break;
      cv.wait(all);
    }
  }
  wait_state(*states[deferred]);
  return deferred;
}

}  // namespace detail

// Blocks until one of the futures is ready (running the first deferred one
// when none is) and returns its index; the futures stay as they are.
template <class... Fs, class = std::enable_if_t<(detail::is_future_v<Fs> && ...)>>
std::size_t wait_for_any(const Fs&... fs) {
  static_assert(sizeof...(Fs) > 0, "wait_for_any needs at least one future");
  (detail::check_valid(fs), ...);
  return detail::wait_for_any_state({detail::future_access::state(fs).get()...});
}

// The same over a range; returns an iterator to a ready future (last for an
// empty range).
template <class ForwardIt, class = std::enable_if_t<!detail::is_future_v<ForwardIt>>>
ForwardIt wait_for_any(ForwardIt first, ForwardIt last) {
  std::vector<detail::shared_state_base*> states;
  for (ForwardIt it = first; it != last; ++it) {
    detail::check_valid(*it);
    states.push_back(detail::future_access::state(*it).get());
  }
  if (states.empty()) return last;
  std::advance(first, static_cast<typename std::iterator_traits<ForwardIt>::difference_type>(
                          detail::wait_for_any_state(states)));
  return first;
}

template <class... Fs, class = std::enable_if_t<(detail::is_future_v<Fs> && ...)>>
void wait_for_all(const Fs&... fs) {
  (fs.wait(), ...);
}

template <class ForwardIt, class = std::enable_if_t<!detail::is_future_v<ForwardIt>>>
void wait_for_all(ForwardIt first, ForwardIt last) {
  for (; first != last; ++first) first->wait();
}

}  // namespace nivor

#endif  // NIVOR_THREAD_FUTURE_WAITS_HPP
