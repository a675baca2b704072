// nivor::when_all, nivor::when_any: one future for a set of futures.
//
// The future is ready when all of them are (when_all), or as soon as one is
// (when_any). (then() is a member of future and shared_future:
// future_types.hpp.)
//
// - The input futures are moved into the new state; the future returned is an
//   ordinary future (future_types.hpp) of them.
// - The new state becomes ready, with no state lock held, on the thread that
//   makes the last input ready (when_all) or the first (when_any), or at once
//   when that has happened already or there are no inputs. Deferred inputs
//   are run by the first thread that waits on the result: all of them for
//   when_all, the first still pending for when_any.
// - when_any's index is that of the first input to become ready, size_t(-1)
//   for an empty input.
//
// Concurrently: as for any future: the inputs belong to the calling thread
// until they are moved in; the result may be waited on from another thread.
//
// Blocks: neither call waits.
//
// Throws: future_error(no_state) for an input without a state; all of them
// are checked before any is moved, except from a range that can be read only
// once. If subscribing to the inputs cannot allocate, the exception
// propagates and the futures are gone with the state.
//
// Interruption: neither call is an interruption point.
#ifndef NIVOR_THREAD_FUTURE_COMBINATORS_HPP
#define NIVOR_THREAD_FUTURE_COMBINATORS_HPP

#include <cstddef>
#include <iterator>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "nivor/config.hpp"
#include "nivor/thread/detail/combinator_state.hpp"
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/future_types.hpp"

namespace nivor {

// What when_any's future holds: the futures, and the index of one that was
// ready (the first to become ready; size_t(-1) for an empty input).
template <class Sequence>
struct when_any_result {
  std::size_t index;
  Sequence futures;
};

// A future of all the futures in [first, last) (moved in), ready when every
// one of them is. Invalid inputs: no_state.
template <class InputIt, class = std::enable_if_t<!detail::is_future_v<InputIt>>>
future<std::vector<typename std::iterator_traits<InputIt>::value_type>> when_all(InputIt first,
                                                                                 InputIt last) {
  using Seq = std::vector<typename std::iterator_traits<InputIt>::value_type>;
  return detail::combine<detail::when_all_state, Seq, Seq>(detail::collect_futures(first, last));
}

template <class... Fs, class = std::enable_if_t<(detail::is_future_v<Fs> && ...)>>
future<std::tuple<std::decay_t<Fs>...>> when_all(Fs&&... fs) {
  using Seq = std::tuple<std::decay_t<Fs>...>;
  (detail::check_valid(fs), ...);
  return detail::combine<detail::when_all_state, Seq, Seq>(Seq(std::forward<Fs>(fs)...));
}

// A future of all the futures (moved in), ready as soon as one of them is,
// with that one's index.
template <class InputIt, class = std::enable_if_t<!detail::is_future_v<InputIt>>>
future<when_any_result<std::vector<typename std::iterator_traits<InputIt>::value_type>>> when_any(
    InputIt first, InputIt last) {
  using Seq = std::vector<typename std::iterator_traits<InputIt>::value_type>;
  return detail::combine<detail::when_any_state, Seq, when_any_result<Seq>>(
      detail::collect_futures(first, last));
}

template <class... Fs, class = std::enable_if_t<(detail::is_future_v<Fs> && ...)>>
future<when_any_result<std::tuple<std::decay_t<Fs>...>>> when_any(Fs&&... fs) {
  using Seq = std::tuple<std::decay_t<Fs>...>;
  (detail::check_valid(fs), ...);
  return detail::combine<detail::when_any_state, Seq, when_any_result<Seq>>(
      Seq(std::forward<Fs>(fs)...));
}

}  // namespace nivor

#endif  // NIVOR_THREAD_FUTURE_COMBINATORS_HPP
