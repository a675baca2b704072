// Internal: what wait_for_any builds on.
//
// What wait_for_any builds on: the access mutexes of several states taken
// as one lock (in address order), a condition listed in each state's
// any_waiters for the scope of the wait, and the wait itself.
#ifndef NIVOR_THREAD_DETAIL_MULTI_STATE_WAIT_HPP
#define NIVOR_THREAD_DETAIL_MULTI_STATE_WAIT_HPP

#include <algorithm>
#include <cstddef>
#include <functional>
#include <list>
#include <utility>
#include <vector>

#include "nivor/config.hpp"
#include "nivor/thread/detail/future_state.hpp"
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
// notifies cv after it is gone. (Those locks are a multi_state_lock's, a
// set known only at run time: the analysis cannot see them held.)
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
  void remove() noexcept NIVOR_NO_THREAD_SAFETY_ANALYSIS {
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
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_MULTI_STATE_WAIT_HPP
