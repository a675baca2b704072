// Internal: the states behind when_all and when_any.
//
// The states behind when_all and when_any, how they subscribe to their
// inputs, and the collecting of an input range. Every field of a
// combinator state is guarded by its access_mutex; an input reports
// through a continuation that holds the state weakly.
#ifndef NIVOR_THREAD_DETAIL_COMBINATOR_STATE_HPP
#define NIVOR_THREAD_DETAIL_COMBINATOR_STATE_HPP

#include <cstddef>
#include <iterator>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/smart_ptr/weak_ptr.hpp"
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/future_types.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/pthread/mutex.hpp"

namespace nivor {

// Defined in future_combinators.hpp, before any state is instantiated.
template <class Sequence>
struct when_any_result;

namespace detail {

// Common part of when_all and when_any: the futures until the result takes
// them, and the deferred inputs, which a waiter runs (all of them for
// when_all, the first still pending for when_any). Inputs report through
// input_notifier; every field is guarded by access_mutex.
template <class Value, class Seq>
class combinator_state : public shared_state<Value> {
 public:
  explicit combinator_state(Seq&& futures) : futures_(std::move(futures)), deferred_pending_(0) {}

  bool is_deferred() const noexcept NIVOR_REQUIRES(this->access_mutex) override {
    return deferred_pending_ > 0;
  }

  // Before the state is shared with any notifier. Exempt: nothing else can
  // reach the state yet, and the locks it takes are the inputs'.
  void note_inputs(const std::vector<shared_ptr<shared_state_base>>& inputs)
      NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    deferred_.resize(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      unique_lock<mutex> lk(inputs[i]->access_mutex);
      if (!inputs[i]->completed && inputs[i]->is_deferred()) {
        deferred_[i] = inputs[i];
        ++deferred_pending_;
      }
    }
  }

 protected:
  // Input i is ready; lk holds access_mutex. The reference to a deferred
  // input moves to `released`, which the caller drops after unlocking.
  void input_done(std::size_t i, shared_ptr<shared_state_base>& released)
      NIVOR_REQUIRES(this->access_mutex) {
    if (deferred_[i]) {
      released = std::move(deferred_[i]);
      --deferred_pending_;
    }
  }

  // With access_mutex held through lk: builds the result from `a` and makes
  // the state ready; lk is released on return.
  template <class... A>
  void finish_with(unique_lock<mutex>& lk, A&&... a) NIVOR_REQUIRES(this->access_mutex) {
    this->result.emplace(std::forward<A>(a)...);
    this->finish_locked(nullptr, lk);
  }
  // The same as the last step of an input's continuation: the result's
  // continuations go to `made_ready`.
  template <class... A>
  void finish_handing_over(unique_lock<mutex>& lk, continuation_list& made_ready, A&&... a)
      NIVOR_REQUIRES(this->access_mutex) {
    this->result.emplace(std::forward<A>(a)...);
    this->finish_locked(nullptr, lk, made_ready);
  }

  void run_deferred(unique_lock<mutex>& lk, bool first_only) NIVOR_REQUIRES(this->access_mutex) {
    std::vector<shared_ptr<shared_state_base>> todo;
    for (const shared_ptr<shared_state_base>& d : deferred_) {
      if (!d) continue;
      todo.push_back(d);
      if (first_only) break;
    }
    lk.unlock();
    try {
      for (const shared_ptr<shared_state_base>& d : todo) wait_state(*d);
    } catch (...) {
      todo.clear();
      lk.lock();
      throw;
    }
    todo.clear();
    lk.lock();
  }

  Seq futures_ NIVOR_GUARDED_BY(this->access_mutex);
  std::vector<shared_ptr<shared_state_base>> deferred_ NIVOR_GUARDED_BY(this->access_mutex);
  std::size_t deferred_pending_ NIVOR_GUARDED_BY(this->access_mutex);
};

template <class Seq>
class when_all_state final : public combinator_state<Seq, Seq> {
 public:
  when_all_state(Seq&& futures, std::size_t n)
      : combinator_state<Seq, Seq>(std::move(futures)), remaining_(n) {}

  void execute(unique_lock<mutex>& lk) NIVOR_REQUIRES(this->access_mutex) override {
    this->run_deferred(lk, false);
  }

  // Exempt (this and finish_empty, in both states): the lock goes on to
  // finish_handing_over or finish_with through a unique_lock.
  void input_ready(std::size_t i, continuation_list& made_ready) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    shared_ptr<shared_state_base> released;
    unique_lock<mutex> lk(this->access_mutex);
    this->input_done(i, released);
    if (--remaining_ > 0) return;
    this->finish_handing_over(lk, made_ready, std::move(this->futures_));
  }

  // No inputs: ready at once.
  void finish_empty() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    unique_lock<mutex> lk(this->access_mutex);
    this->finish_with(lk, std::move(this->futures_));
  }

 private:
  std::size_t remaining_ NIVOR_GUARDED_BY(this->access_mutex);
};

template <class Seq>
class when_any_state final : public combinator_state<when_any_result<Seq>, Seq> {
 public:
  when_any_state(Seq&& futures, std::size_t)
      : combinator_state<when_any_result<Seq>, Seq>(std::move(futures)) {}

  void execute(unique_lock<mutex>& lk) NIVOR_REQUIRES(this->access_mutex) override {
    this->run_deferred(lk, true);
  }

  void input_ready(std::size_t i, continuation_list& made_ready) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    shared_ptr<shared_state_base> released;
    unique_lock<mutex> lk(this->access_mutex);
    this->input_done(i, released);
    if (this->satisfied) return;
    this->finish_handing_over(lk, made_ready, when_any_result<Seq>{i, std::move(this->futures_)});
  }

  void finish_empty() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    unique_lock<mutex> lk(this->access_mutex);
    this->finish_with(
        lk, when_any_result<Seq>{static_cast<std::size_t>(-1), std::move(this->futures_)});
  }
};

// Reports input i to a combinator state. It holds the state weakly: the
// state holds its inputs, and a deferred input that nobody runs never
// becomes ready, so a strong reference would keep both alive forever. A
// state nobody holds any more has no one to tell.
template <class State>
class input_notifier final : public continuation_base {
 public:
  input_notifier(const shared_ptr<State>& st, std::size_t i) : st_(st), i_(i) {}
  void run(continuation_list& made_ready) noexcept override {
    if (const shared_ptr<State> st = st_.lock()) st->input_ready(i_, made_ready);
  }

 private:
  weak_ptr<State> st_;
  std::size_t i_;
};

template <class Seq>
std::vector<shared_ptr<shared_state_base>> input_states(const Seq& futures) {
  std::vector<shared_ptr<shared_state_base>> inputs;
  inputs.reserve(futures.size());
  for (const auto& f : futures) inputs.push_back(future_access::state(f));
  return inputs;
}

template <class... Fs>
std::vector<shared_ptr<shared_state_base>> input_states(const std::tuple<Fs...>& futures) {
  std::vector<shared_ptr<shared_state_base>> inputs;
  inputs.reserve(sizeof...(Fs));
  std::apply([&](const auto&... f) { (inputs.push_back(future_access::state(f)), ...); }, futures);
  return inputs;
}

// Moves the futures into a combinator state and subscribes it to every
// input. If subscribing cannot allocate, the exception propagates and the
// futures are gone with the state. Taken by value: every caller hands over
// a sequence it has just made.
template <template <class> class State, class Seq, class Value>
future<Value> combine(Seq futures) {
  std::vector<shared_ptr<shared_state_base>> inputs = detail::input_states(futures);
  const shared_ptr<State<Seq>> st =
      nivor::make_shared<State<Seq>>(std::move(futures), inputs.size());
  if (inputs.empty()) {
    st->finish_empty();
  } else {
    st->note_inputs(inputs);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      inputs[i]->add_continuation(
          std::unique_ptr<continuation_base>(new input_notifier<State<Seq>>(st, i)));
    }
  }
  return future_access::make<future<Value>>(st);
}

// Moves [first, last) into a vector, checking validity first where the
// range can be read twice.
template <class InputIt>
std::vector<typename std::iterator_traits<InputIt>::value_type> collect_futures(InputIt first,
                                                                                InputIt last) {
  using category = typename std::iterator_traits<InputIt>::iterator_category;
  std::vector<typename std::iterator_traits<InputIt>::value_type> futures;
  if constexpr (std::is_base_of<std::forward_iterator_tag, category>::value) {
    for (InputIt it = first; it != last; ++it) detail::check_valid(*it);
    futures.reserve(static_cast<std::size_t>(std::distance(first, last)));
  }
  for (; first != last; ++first) {
    detail::check_valid(*first);
    futures.push_back(std::move(*first));
  }
  return futures;
}

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_COMBINATOR_STATE_HPP
