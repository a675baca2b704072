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

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <vector>

#include "nivor/config.hpp"
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/detail/multi_state_wait.hpp"
#include "nivor/thread/future_types.hpp"

namespace nivor {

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
