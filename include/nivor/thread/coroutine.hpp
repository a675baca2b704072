// nivor::operator co_await: coroutines await futures, on the completing thread or on an executor.
//
// Compiled only where the compiler has coroutines (C++20 and <coroutine>,
// NIVOR_HAS_COROUTINES); elsewhere this header only includes the futures.
// Nothing here adds a data member to a class that exists without it.
//
// `co_await f` on a nivor::future<T> (T, T& or void) or a shared_future<T>
// suspends the coroutine until the future is ready, without blocking the
// thread that awaits, and then gives what get() would: the value (moved
// out of a future, a const reference into a shared_future's state, T& for
// T&, nothing for void) or the stored exception, rethrown at the co_await.
// A future is consumed by the co_await (invalid from then on, like after
// get()); a shared_future stays valid. On a ready future the co_await does
// not suspend: await_ready is one acquire load, and the coroutine goes on
// inline. Otherwise the resumption is one of the future's continuations,
// so the coroutine resumes on the thread that makes the future ready,
// inside that thread's setting call (set_value, the end of a task, a
// broken promise), after the continuations registered before it. A
// deferred future (async with launch::deferred) runs its function on the
// awaiting thread at the co_await, as get() does.
//
// `co_await f.via(ex)` resumes on the executor `ex` instead (any executor
// that then(ex, fn) accepts, nivor::thread_pool among them): once the
// future is ready (at once if it is) a task that resumes the coroutine is
// posted to ex; a deferred future's function runs in that task, on ex's
// thread, before the coroutine goes on. An executor that refuses the
// resumption does not lose the coroutine: if post() throws, the coroutine
// resumes at once on the thread that called post (the awaiting thread, or
// the one that made the future ready) and the co_await rethrows what post
// threw; if the executor drops the task unrun (a stopped thread_pool drops
// its queue), the coroutine resumes on the thread that destroys the task
// and the co_await throws future_error(broken_promise). Either way the
// future's own result is not delivered. An executor that runs the task
// inside post() resumes the coroutine without nesting a frame per
// co_await.
//
// nivor::task<T> is a lazy, one-shot coroutine type: its body starts when
// the task is awaited (`co_await std::move(t)`, which resumes the awaiting
// coroutine by symmetric transfer when the body ends, so chains of tasks of
// any depth run in bounded stack) or when std::move(t).start() runs it on
// the calling thread and gives a nivor::future<T> of its result, for code
// that is not a coroutine.
//
// Concurrently: an awaiter belongs to the coroutine that awaits; a future
//   and its producer may be used from different threads at once, as for
//   get(). Several coroutines may await copies of one shared_future.
// Blocks: never, except that a deferred future's function runs at the
//   co_await (on the awaiting thread, or on the executor's for via).
// Throws: future_error(no_state) at the co_await of a future without a
//   state (and from via and start); what the future holds; what a refusing
//   executor's post threw; future_error(broken_promise) for a dropped
//   resumption; std::bad_alloc if the resumption cannot be registered.
// Interruption: a co_await is not an interruption point (unless it waits
//   for a deferred function that another thread is running). A
//   thread_interrupted stored in a future is rethrown at the co_await and,
//   as for get(), no request is made pending on the thread that resumes.
//   A thread_interrupted that ends a task's body is stored in its result
//   like any exception (the body may have run on several threads; no
//   request is made pending again on any of them).
// Lifetime: a coroutine suspended at a co_await may be destroyed (its
//   handle's destroy(), a task dropped) while the future is not ready: the
//   resumption is withdrawn, and nothing runs when the future becomes
//   ready. Destroying it once its resumption is due (the future is ready,
//   or the resumption is queued on an executor) is a fault. The coroutine's
//   resume() must not throw (its promise's unhandled_exception must not
//   rethrow): it runs inside a setting call or an executor's task.
// Checked: destroying a coroutine whose resumption is due fails the check
//   "coroutine destroyed while its resumption is due".
#ifndef NIVOR_THREAD_COROUTINE_HPP
#define NIVOR_THREAD_COROUTINE_HPP

#include "nivor/thread/detail/coroutine_fwd.hpp"
#include "nivor/thread/future.hpp"

#ifdef NIVOR_HAS_COROUTINES

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/detail/then_state.hpp"
#include "nivor/thread/future_error.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/pthread/mutex.hpp"

namespace nivor {
namespace detail {

// What an awaited future gives: get()'s result, taken from the state.
template <class Future>
struct await_traits;

template <class T>
struct await_traits<future<T>> {
  using state_type = shared_state<T>;
  using state_ptr = shared_ptr<state_type>;
  using result = T;
  // The future was consumed by the co_await: the state goes with its value.
  static T resume(state_type*, state_ptr& keep) {
    const state_ptr s = std::move(keep);
    if (s->exception) future_work_scope::rethrow_stored(s->exception);
    return s->result.take();
  }
};

template <class T>
struct await_traits<shared_future<T>> {
  using state_type = shared_state<T>;
  using state_ptr = shared_ptr<state_type>;
  using result = shared_get_t<T>;
  static result resume(state_type* st, state_ptr&) {
    if (st->exception) future_work_scope::rethrow_stored(st->exception);
    return st->result.get();
  }
};

// A resumption waiting in a state's continuation list. cancel() withdraws
// it: called under the state's access_mutex while the state is not ready,
// so before the list is taken out to run, and the runner sees it.
class await_continuation : public continuation_base {
 public:
  void cancel() noexcept { cancelled_ = true; }

 protected:
  bool cancelled_ = false;
};

// Resumes the awaiting coroutine on the thread that makes the state ready.
class resume_continuation final : public await_continuation {
 public:
  explicit resume_continuation(std::coroutine_handle<> h) noexcept : h_(h) {}
  void run(continuation_list& made_ready) noexcept override {
    (void)made_ready;
    if (!cancelled_) h_.resume();
  }

 private:
  std::coroutine_handle<> h_;
};

// What the awaiters of a state share: the state, and whether the coroutine
// is suspended with a resumption registered (`pending_`, still in the
// state's list) or due. An awaiter lives in the awaiting coroutine's frame
// from the co_await to its resumption. It owns a reference to the state
// (`keep_`) from the start when it took the awaited future's, and
// otherwise (a shared_future, which outlives the evaluation of the
// co_await) only once the coroutine suspends: a ready co_await touches no
// reference count.
template <class Future>
class state_awaiter {
 public:
  using traits = await_traits<Future>;
  using state_type = typename traits::state_type;
  using state_ptr = typename traits::state_ptr;

  explicit state_awaiter(state_ptr st) noexcept : keep_(std::move(st)), st_(keep_.get()) {}
  explicit state_awaiter(state_type* st) noexcept : st_(st) {}
  state_awaiter(const state_awaiter&) = delete;
  state_awaiter& operator=(const state_awaiter&) = delete;

  // Destroyed while suspended: the coroutine is being destroyed. Its
  // resumption must still be withdrawable, that is registered on a state
  // that is not ready.
  ~state_awaiter() {
    if (!suspended_) return;
    unique_lock<mutex> lk(st_->access_mutex);
    NIVOR_VERIFY_TEXT(pending_ != nullptr && !st_->completed.load(std::memory_order_relaxed),
                      "coroutine destroyed while its resumption is due");
    pending_->cancel();
  }

 protected:
  // Before the coroutine may suspend: from here on the awaiter keeps the
  // state alive, whatever becomes of the awaited object. Returns a second
  // reference for the suspending call, which must not rely on the
  // awaiter's once another thread may resume the coroutine.
  state_ptr own() {
    if (!keep_) keep_ = state_ptr(st_->shared_from_this(), st_);
    return keep_;
  }
  // With access_mutex held and the state not ready: `c` goes at the end
  // of the state's continuations.
  void register_locked(await_continuation* c) noexcept {
    st_->continuations.push_back(c);
    pending_ = c;
    suspended_ = true;
  }
  // On the resumed coroutine's thread.
  void resumed() noexcept {
    suspended_ = false;
    pending_ = nullptr;
  }

  state_ptr keep_;
  state_type* const st_;
  await_continuation* pending_ = nullptr;
  bool suspended_ = false;
};

// `co_await f`: resumes on the thread that makes the state ready.
template <class Future>
class future_awaiter final : public state_awaiter<Future> {
 public:
  using typename state_awaiter<Future>::traits;
  using state_awaiter<Future>::state_awaiter;

  bool await_ready() const noexcept { return this->st_->is_ready_now(); }

  // False: ready after all (or deferred, and run here); go on at once.
  bool await_suspend(std::coroutine_handle<> h) {
    // Once the lock is released the coroutine may resume, and end, on
    // another thread: `keep` holds the state until the lock is gone, and
    // nothing touches *this after that.
    const typename traits::state_ptr keep = this->own();
    unique_lock<mutex> lk(keep->access_mutex);
    if (keep->completed.load(std::memory_order_relaxed)) return false;
    if (keep->is_deferred()) {
      keep->wait_internal(lk);
      return false;
    }
    this->register_locked(new resume_continuation(h));
    return true;
  }

  typename traits::result await_resume() {
    this->resumed();
    return traits::resume(this->st_, this->keep_);
  }
};

// A resumption handed to an executor, in the innermost post() call on this
// thread that handed one over: the task settles here (runs or is dropped
// before post returns) and the poster resumes the coroutine itself.
struct resumption_post {
  const void* awaiter;
  resumption_post* outer;
  bool settled;
};
inline thread_local resumption_post* current_resumption_post = nullptr;

// The task an executor is given for `co_await f.via(ex)`: resumes the
// coroutine when called, and also when destroyed unrun (dropped), so that
// the coroutine is never left suspended.
template <class Awaiter>
class resumption_task {
 public:
  explicit resumption_task(Awaiter* a) noexcept : a_(a) {}
  resumption_task(resumption_task&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
  resumption_task& operator=(resumption_task&&) = delete;
  resumption_task(const resumption_task&) = delete;
  ~resumption_task() {
    if (a_) a_->settle(false);
  }
  void operator()() {
    if (Awaiter* const a = std::exchange(a_, nullptr)) a->settle(true);
  }

 private:
  Awaiter* a_;
};

// Posts the resumption once the state is ready.
template <class Awaiter>
class via_continuation final : public await_continuation {
 public:
  explicit via_continuation(Awaiter* a) noexcept : a_(a) {}
  void run(continuation_list& made_ready) noexcept override {
    (void)made_ready;
    if (!cancelled_) a_->post_when_ready();
  }

 private:
  Awaiter* const a_;
};

// `co_await f.via(ex)`: resumes on the executor.
template <class Future, class Executor>
class via_awaitable final : public state_awaiter<Future> {
 public:
  using typename state_awaiter<Future>::traits;

  via_awaitable(typename traits::state_ptr st, Executor& ex) noexcept
      : state_awaiter<Future>(std::move(st)), ex_(&ex) {}

  // Always moves to the executor, even from a ready future.
  bool await_ready() const noexcept { return false; }

  // False: the resumption settled during the post (run inline by the
  // executor, or refused); go on at once, on this thread.
  bool await_suspend(std::coroutine_handle<> h) {
    h_ = h;
    {
      const typename traits::state_ptr keep = this->own();
      unique_lock<mutex> lk(keep->access_mutex);
      if (!keep->completed.load(std::memory_order_relaxed) && !keep->is_deferred()) {
        this->register_locked(new via_continuation<via_awaitable>(this));
        return true;
      }
    }
    // Ready, or deferred (the task runs its function): post now.
    this->suspended_ = true;
    if (!post()) return true;
    this->resumed();
    return false;
  }

  typename traits::result await_resume() {
    this->resumed();
    if (failure_) std::rethrow_exception(failure_);
    if (dropped_) throw_future_error(future_errc::broken_promise);
    return traits::resume(this->st_, this->keep_);
  }

  // The state is ready: on the thread that made it so.
  void post_when_ready() noexcept {
    if (post()) h_.resume();
  }

  // The executor runs the task (ran) or destroys it unrun.
  void settle(bool ran) noexcept {
    if (ran) {
      if (!this->st_->is_ready_now()) {
        // Deferred: its function runs here, on the executor's thread.
        try {
          wait_state(*this->st_);
        } catch (...) {
          failure_ = std::current_exception();
        }
      }
    } else {
      dropped_ = true;
    }
    for (resumption_post* p = current_resumption_post; p; p = p->outer) {
      if (p->awaiter == this) {
        p->settled = true;
        return;
      }
    }
    h_.resume();
  }

 private:
  // Hands the resumption to the executor. True when it settled before
  // post returned, on this thread (run inline, dropped, or refused by a
  // throw): the caller resumes the coroutine. False: another thread
  // resumes it, perhaps already, and *this must not be touched again.
  bool post() noexcept {
    resumption_post here{this, current_resumption_post, false};
    current_resumption_post = &here;
    std::exception_ptr refused;
    {
      resumption_task<via_awaitable> task(this);
      try {
        ex_->post(std::move(task));
      } catch (...) {
        refused = std::current_exception();
      }
      // A task that post() did not take is dropped here, settling it.
    }
    current_resumption_post = here.outer;
    if (!here.settled) return false;
    if (refused) failure_ = std::move(refused);
    return true;
  }

  Executor* const ex_;
  std::coroutine_handle<> h_;
  std::exception_ptr failure_;
  bool dropped_ = false;
};

}  // namespace detail

// ------------------------------------------------------------ co_await

// Consumes the future: it is invalid from here on.
template <class T>
detail::future_awaiter<future<T>> operator co_await(future<T>&& f) {
  detail::check_valid(f);
  return detail::future_awaiter<future<T>>(detail::future_access::take(f));
}
template <class T>
detail::future_awaiter<future<T>> operator co_await(future<T>& f) {
  return operator co_await(std::move(f));
}

// The shared_future stays valid; the result is read from the shared state.
template <class T>
detail::future_awaiter<shared_future<T>> operator co_await(const shared_future<T>& f) {
  detail::check_valid(f);
  return detail::future_awaiter<shared_future<T>>(detail::future_access::state(f).get());
}

// ------------------------------------------------------------ task<T>

template <class T = void>
class task;

namespace detail {

// The promise of a task: its result, and the coroutine to resume when the
// body ends (null for a task started by start(): its driver awaits it).
template <class T>
class task_promise_base {
 public:
  std::suspend_always initial_suspend() noexcept { return {}; }

  struct final_awaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      const std::coroutine_handle<> next = h.promise().continuation_;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  final_awaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { exception_ = std::current_exception(); }

  std::coroutine_handle<> continuation_;
  std::exception_ptr exception_;
  result_storage<T> result_;
};

template <class T>
class task_promise final : public task_promise_base<T> {
 public:
  task<T> get_return_object() noexcept;
  template <class U = T>
  void return_value(U&& v) {
    this->result_.emplace(std::forward<U>(v));
  }
};

template <>
class task_promise<void> final : public task_promise_base<void> {
 public:
  task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

// The eager coroutine behind task::start(): awaits the task and fills the
// promise; its frame goes when it ends.
struct task_driver {
  struct promise_type {
    task_driver get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // The body catches everything; what remains (the promise refusing
    // its exception) has nowhere to go.
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

template <class T>
task_driver drive_task(task<T> t, promise<T> p);

}  // namespace detail

// A lazy coroutine that gives a T (T&, or nothing for void), awaited once.
// Move-only; destroying a task destroys its coroutine (see Lifetime above).
template <class T>
class task {
 public:
  using promise_type = detail::task_promise<T>;

  task() noexcept = default;
  task(task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  task& operator=(task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  task(const task&) = delete;
  task& operator=(const task&) = delete;
  ~task() { reset(); }

  // False for a default-constructed, moved-from, awaited or started task.
  bool valid() const noexcept { return static_cast<bool>(h_); }

  // Runs the body from the awaiting coroutine (symmetric transfer), which
  // resumes with its result once it ends. Leaves this task invalid.
  auto operator co_await() && {
    if (!h_) detail::throw_future_error(future_errc::no_state);
    return awaiter(std::exchange(h_, {}));
  }

  // Runs the body on this thread until its first suspension and returns a
  // future of its result. Leaves this task invalid.
  future<T> start() && {
    if (!h_) detail::throw_future_error(future_errc::no_state);
    promise<T> p;
    future<T> f = p.get_future();
    detail::drive_task<T>(std::move(*this), std::move(p));
    return f;
  }

 private:
  friend class detail::task_promise<T>;
  using handle = std::coroutine_handle<promise_type>;
  explicit task(handle h) noexcept : h_(h) {}

  void reset() noexcept {
    if (h_) std::exchange(h_, {}).destroy();
  }

  class awaiter {
   public:
    explicit awaiter(handle h) noexcept : h_(h) {}
    awaiter(const awaiter&) = delete;
    awaiter& operator=(const awaiter&) = delete;
    ~awaiter() { h_.destroy(); }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> outer) noexcept {
      h_.promise().continuation_ = outer;
      return h_;
    }
    T await_resume() {
      promise_type& p = h_.promise();
      if (p.exception_) detail::future_work_scope::rethrow_stored(p.exception_);
      return p.result_.take();
    }

   private:
    handle h_;
  };

  handle h_;
};

namespace detail {

template <class T>
task<T> task_promise<T>::get_return_object() noexcept {
  return task<T>(std::coroutine_handle<task_promise>::from_promise(*this));
}
inline task<void> task_promise<void>::get_return_object() noexcept {
  return task<void>(std::coroutine_handle<task_promise>::from_promise(*this));
}

// g++ 12 reports -Wzero-as-null-pointer-constant at the end of every
// coroutine, in code it generates itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"
#endif
template <class T>
task_driver drive_task(task<T> t, promise<T> p) {
  try {
    if constexpr (std::is_void<T>::value) {
      co_await std::move(t);
      p.set_value();
    } else {
      p.set_value(co_await std::move(t));
    }
  } catch (...) {
    p.set_exception(std::current_exception());
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_HAS_COROUTINES
#endif  // NIVOR_THREAD_COROUTINE_HPP
