// Internal: the shared state of async and of deferred continuations.
//
// The state of async, which then() on a deferred future uses as well: a
// function run either by a thread the state owns, or (deferred) by the
// first thread that waits. The locking rules are those of every state
// (detail/future_state.hpp).
#ifndef NIVOR_THREAD_DETAIL_ASYNC_STATE_HPP
#define NIVOR_THREAD_DETAIL_ASYNC_STATE_HPP

#include <exception>
#include <tuple>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/pthread/mutex.hpp"
#include "nivor/thread/thread.hpp"

namespace nivor {
namespace detail {

// Only a then() on a deferred future waits for another deferred state.
template <class Parent, class T, class F>
struct deferred_then;
template <class F>
shared_ptr<shared_state_base> deferred_parent_of(const F&) {
  return {};
}
template <class F>
shared_ptr<shared_state_base> release_deferred_parent_of(F&) noexcept {
  return {};
}
template <class Parent, class T, class F>
shared_ptr<shared_state_base> deferred_parent_of(const deferred_then<Parent, T, F>& d);
template <class Parent, class T, class F>
shared_ptr<shared_state_base> release_deferred_parent_of(deferred_then<Parent, T, F>& d) noexcept;

// The state of async: either a thread of its own runs the function, or
// (deferred) the first waiter does. In thread mode the thread refers to the
// state by a raw pointer, and the state's destructor joins it, so the last
// future to go waits for the function and for the continuations that the
// thread runs, as the standard's async does. Waiters wait only for the
// state to be ready: the thread may go on to run continuations, and one of
// them may wait for what a waiter does next.
template <class R, class F, class... Args>
class async_state final : public shared_state<R> {
 public:
  template <class F2, class... Args2>
  explicit async_state(bool deferred, F2&& f, Args2&&... args)
      : deferred_(deferred),
        started_(false),
        fn_(std::forward<F2>(f), std::forward<Args2>(args)...) {}

  ~async_state() override {
    if (!thr_.joinable()) return;
    // The thread itself drops the last reference when a continuation it ran
    // held the final future: it is past its last use of this state.
    if (thr_.get_id() == this_thread::get_id()) {
      thr_.detach();
      return;
    }
    this_thread::disable_interruption no_interruption;  // a destructor must not throw
    thr_.join();
  }

  // Thread mode, once the state is owned by a shared_ptr. Throws
  // thread_resource_error when no thread can be made (nothing has run).
  void start() {
    thr_ = nivor::thread([this] { run_on_thread(); });
  }
  // After a failed start: let the first waiter run the function.
  void make_deferred() noexcept { deferred_ = true; }

  bool is_deferred() const noexcept override { return deferred_ && !started_; }

  // Deferred mode, on the first waiter, with lk held on entry and exit.
  void execute(unique_lock<mutex>& lk) NIVOR_REQUIRES(this->access_mutex) override {
    started_ = true;
    lk.unlock();
    std::exception_ptr e = compute(true);
    lk.lock();
    this->finish_locked(std::move(e), lk);
    lk.lock();
  }

  shared_ptr<shared_state_base> deferred_parent() const override {
    if (started_) return {};
    return detail::deferred_parent_of(std::get<0>(fn_));
  }
  shared_ptr<shared_state_base> release_deferred_parent() noexcept override {
    if (started_) return {};
    return detail::release_deferred_parent_of(std::get<0>(fn_));
  }

 private:
  // `on_waiter`: the function runs on a thread that waits for its result,
  // whose interruption request it must not consume.
  std::exception_ptr compute(bool on_waiter) noexcept {
    future_work_scope work;
    try {
      this->result.emplace_from([this]() -> decltype(auto) { return detail::invoke_stored(fn_); });
    } catch (...) {
      return on_waiter ? work.ending_exception() : std::current_exception();
    }
    return nullptr;
  }

  // The thread holds no reference: if every future goes, the destructor
  // joins it. Until the continuations run, the state is alive (they hold
  // references, or the destructor is blocked joining this thread); a
  // continuation may drop the last reference, and then the state lets this
  // thread go, which touches nothing of it after finish_locked.
  // Exempt: the lock goes on to finish_locked through a unique_lock.
  void run_on_thread() noexcept NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    std::exception_ptr e = compute(false);
    unique_lock<mutex> lk(this->access_mutex);
    this->finish_locked(std::move(e), lk);
  }

  bool deferred_;
  bool started_;
  std::tuple<F, Args...> fn_;
  nivor::thread thr_;
};

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_ASYNC_STATE_HPP
