// nivor::thread_pool: a fixed set of worker threads that run submitted
// callables, with futures, an optional bound on queued work, and two ways to
// shut down: drain (join, the destructor) or stop (interrupt and drop).
//
// Contract:
//  - Every member may be called from any thread at any time, except that
//    join(), stop() and the destructor must not be called from one of the
//    pool's own tasks (join and stop throw thread_resource_error EDEADLK;
//    the destructor reports a consistency check).
//  - submit(f, args...) returns a nivor::future of std::invoke(f, args...)
//    (decay-copied on the calling thread). The task's exception, including
//    thread_interrupted, reaches the future. A task ended by stop()'s
//    interruption leaves the request pending on its worker.
//  - post(f) runs f with no future. An exception leaving it goes to the
//    handler given in the options, or std::terminate when there is none;
//    thread_interrupted leaving it only ends the task.
//  - With a bound (options.max_queued > 0), submit and post block while
//    max_queued tasks are queued (an interruption point), and try_submit
//    returns an empty optional instead. A task that submits into a full
//    queue of its own pool runs the new task itself, at once, rather than
//    wait for room that only the pool's workers can make.
//  - wait_idle() blocks until every task submitted so far has run (or been
//    dropped by stop()); an interruption point. From one of the pool's own
//    tasks it throws thread_resource_error EDEADLK.
//  - A worker that waits on a future of a task of its own pool runs the
//    pool's queued tasks while that future is not ready, and blocks only
//    when none is queued; so a task may submit sub-tasks and wait on them
//    even in a pool of one.
//  - join() and the destructor drain: every queued task runs, then every
//    worker is joined. stop() interrupts the workers (a task blocked in a
//    nivor wait, sleep or join is woken with thread_interrupted), drops the
//    tasks still queued (their futures report broken_promise) and joins.
//    Once either has begun, submit/post/try_submit throw
//    thread_resource_error ECANCELED, except from the pool's own tasks while
//    the pool drains (their work is part of what is being drained).
//  - Workers are nivor::threads started with the given attributes; when the
//    attributes carry a name, worker i is named "<name>-<i>". Each worker's
//    thread_specific_ptr values and at_thread_exit functions run when that
//    worker ends, at shutdown.
//
// Scheduling: a queue per worker with stealing. A task submitted from
// outside goes to the queues in turn; one submitted from a worker goes to
// that worker's own queue. A worker takes from the front of its own queue,
// then from the fronts of the others. Per-worker queues keep submitters and
// workers off one shared lock: with one queue every push and pop of every
// thread meets on the same mutex (the std pool in bench/ shows the cost).
// Idle workers sleep on one condition variable; a submission wakes one only
// when some worker sleeps, so a busy pool makes no wake-up calls.
#ifndef NIVOR_THREAD_THREAD_POOL_HPP
#define NIVOR_THREAD_THREAD_POOL_HPP

#include <errno.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/condition_variable.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/future.hpp"
#include "nivor/thread/lock_guard.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/mutex.hpp"
#include "nivor/thread/pthread/thread_data.hpp"
#include "nivor/thread/thread.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {

class thread_pool;

struct thread_pool_options {
  // The most tasks that may be queued at once; 0: no bound.
  std::size_t max_queued = 0;
  // Receives what leaves a task given to post(); empty: std::terminate.
  // Called on the worker, outside every lock of the pool.
  std::function<void(std::exception_ptr)> post_exception_handler;
};

namespace detail {

// A move-only void() callable. Small callables that move without throwing
// live inside the object; others on the heap.
class pool_task {
 public:
  pool_task() noexcept = default;
  template <class F, class = std::enable_if_t<!std::is_same<std::decay_t<F>, pool_task>::value>>
  explicit pool_task(F&& f) {
    using Fn = std::decay_t<F>;
    if constexpr (fits_inline<Fn>()) {
      ::new (static_cast<void*>(buf_)) Fn(std::forward<F>(f));
      ops_ = &inline_ops<Fn>;
    } else {
      Fn* const p = new Fn(std::forward<F>(f));
      ::new (static_cast<void*>(buf_)) Fn*(p);
      ops_ = &heap_ops<Fn>;
    }
  }
  pool_task(pool_task&& o) noexcept : ops_(o.ops_) {
    if (ops_) ops_->move(o.buf_, buf_);
    o.ops_ = nullptr;
  }
  pool_task& operator=(pool_task&& o) noexcept {
    if (this != &o) {
      reset();
      ops_ = o.ops_;
      if (ops_) ops_->move(o.buf_, buf_);
      o.ops_ = nullptr;
    }
    return *this;
  }
  pool_task(const pool_task&) = delete;
  pool_task& operator=(const pool_task&) = delete;
  ~pool_task() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  void operator()() { ops_->run(buf_); }
  void reset() noexcept {
    if (ops_) ops_->destroy(buf_);
    ops_ = nullptr;
  }

 private:
  static constexpr std::size_t inline_size = 4 * sizeof(void*);
  struct ops_t {
    void (*run)(void*);
    void (*destroy)(void*) noexcept;
    void (*move)(void* from, void* to) noexcept;
  };
  template <class Fn>
  static constexpr bool fits_inline() {
    return sizeof(Fn) <= inline_size && alignof(Fn) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible<Fn>::value;
  }
  template <class Fn>
  static Fn& as(void* p) noexcept {
    return *std::launder(static_cast<Fn*>(p));
  }
  template <class Fn>
  static constexpr ops_t inline_ops = {[](void* p) { as<Fn>(p)(); },
                                       [](void* p) noexcept { as<Fn>(p).~Fn(); },
                                       [](void* from, void* to) noexcept {
                                         ::new (to) Fn(std::move(as<Fn>(from)));
                                         as<Fn>(from).~Fn();
                                       }};
  template <class Fn>
  static constexpr ops_t heap_ops = {
      [](void* p) { (*as<Fn*>(p))(); }, [](void* p) noexcept { delete as<Fn*>(p); },
      [](void* from, void* to) noexcept { ::new (to) Fn*(as<Fn*>(from)); }};

  alignas(std::max_align_t) unsigned char buf_[inline_size];
  const ops_t* ops_ = nullptr;
};

// A hint to the processor that this thread is spinning.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Where the calling thread puts its next task from outside a pool: a
// per-thread cursor, so submitters share no counter.
inline std::size_t next_submit_cursor() noexcept {
  static thread_local std::size_t cursor =
      static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(&cursor) >> 6);
  return cursor++;
}

// Which pool, and which of its workers, the calling thread is; null for a
// thread that is no pool's worker.
struct pool_worker_identity {
  const thread_pool* pool = nullptr;
  std::size_t index = 0;
};
inline thread_local pool_worker_identity current_pool_worker;

// The runner of a pool for the helping wait of its futures.
struct pool_runner {
  virtual bool run_one_queued_task() = 0;
  // Only stop() interrupts a worker: a thread_interrupted that ends a task
  // while the pool is stopping leaves the request pending on the worker
  // (so that a task it was helping from gets it too); one a task threw of
  // its own accord is not the worker's and goes no further than the task.
  virtual void task_ended_by_interruption() noexcept = 0;

 protected:
  ~pool_runner() = default;
};

// The shared state of a submitted task: a future's wait on it from one of
// the pool's own workers runs queued work instead of only blocking.
template <class R, class Call>
class pool_state final : public shared_state<R> {
 public:
  pool_state(const thread_pool* pool, pool_runner* runner, Call&& call)
      : pool_(pool), runner_(runner), call_(std::move(call)) {}

  // Runs the call once, on a worker (or inline on a submitting worker), and
  // makes the state ready with its result or exception.
  void run() noexcept {
    std::exception_ptr e;
    try {
      this->result.emplace_from(
          [this]() -> decltype(auto) { return detail::invoke_stored(call_); });
    } catch (const thread_interrupted&) {
      e = std::current_exception();
      runner_->task_ended_by_interruption();
    } catch (...) {
      e = std::current_exception();
    }
    unique_lock<mutex> lk(this->access_mutex);
    this->finish_locked(std::move(e), lk);
  }

  void wait_until_ready(unique_lock<mutex>& lk) override {
    while (!this->completed) {
      if (current_pool_worker.pool == pool_) {
        lk.unlock();
        bool ran = false;
        try {
          ran = runner_->run_one_queued_task();
        } catch (...) {
          lk.lock();
          throw;
        }
        lk.lock();
        if (ran) continue;
      }
      if (!this->completed) this->ready_cond.wait(lk);
    }
  }

 private:
  const thread_pool* const pool_;
  pool_runner* const runner_;
  Call call_;
};

// What the queue holds for submit(): runs the state, or breaks its promise
// when it is dropped unrun.
template <class State>
class submitted_task {
 public:
  explicit submitted_task(shared_ptr<State> st) noexcept : state_(std::move(st)) {}
  submitted_task(submitted_task&&) noexcept = default;
  submitted_task& operator=(submitted_task&&) noexcept = default;
  ~submitted_task() { detail::abandon_state(state_); }

  void operator()() {
    shared_ptr<State> st = std::move(state_);
    st->run();
  }

 private:
  shared_ptr<State> state_;
};

}  // namespace detail

class thread_pool final : private detail::pool_runner {
 public:
  explicit thread_pool(std::size_t threads = thread::available_concurrency(),
                       const thread_attributes& attrs = thread_attributes())
      : thread_pool(threads, attrs, thread_pool_options()) {}

  thread_pool(std::size_t threads, const thread_attributes& attrs, thread_pool_options options)
      : options_(std::move(options)) {
    if (threads == 0) threads = 1;
    queues_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) queues_.emplace_back(new worker_queue);
    workers_.reserve(threads);
    try {
      for (std::size_t i = 0; i < threads; ++i) {
        workers_.emplace_back(attrs, [this, i, name = attrs.get_name()] { worker_main(i, name); });
      }
    } catch (...) {
      // Workers already running end at once: nothing is queued.
      begin_shutdown(state::draining);
      join_workers();
      throw;
    }
  }

  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

  // Drains, as join().
  ~thread_pool() {
    NIVOR_VERIFY(detail::current_pool_worker.pool != this);
    if (!joined_) {
      begin_shutdown(state::draining);
      join_workers();
    }
  }

  template <class F, class... Args>
  using result_of_t = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;

  // Queues std::invoke(f, args...) and returns the future of its result.
  template <class F, class... Args>
  future<result_of_t<F, Args...>> submit(F&& f, Args&&... args) {
    auto sub = make_submission(std::forward<F>(f), std::forward<Args>(args)...);
    future<result_of_t<F, Args...>> fut =
        detail::future_access::make<future<result_of_t<F, Args...>>>(std::move(sub.state));
    enqueue(std::move(sub.task), true);
    return fut;
  }

  // As submit, but with a bound and a full queue returns an empty optional
  // instead of waiting.
  template <class F, class... Args>
  std::optional<future<result_of_t<F, Args...>>> try_submit(F&& f, Args&&... args) {
    auto sub = make_submission(std::forward<F>(f), std::forward<Args>(args)...);
    future<result_of_t<F, Args...>> fut =
        detail::future_access::make<future<result_of_t<F, Args...>>>(std::move(sub.state));
    if (!enqueue(std::move(sub.task), false)) return std::nullopt;
    return std::optional<future<result_of_t<F, Args...>>>(std::move(fut));
  }

  // Queues f() with no future.
  template <class F>
  void post(F&& f) {
    enqueue(detail::pool_task(posted_call<std::decay_t<F>>{this, std::forward<F>(f)}), true);
  }

  // Blocks until every task submitted so far has run or been dropped.
  void wait_idle() {
    if (detail::current_pool_worker.pool == this) {
      nivor::throw_exception(thread_resource_error(
          EDEADLK, "nivor::thread_pool::wait_idle called from one of the pool's own tasks"));
    }
    if (unfinished() == 0) return;
    counted_wait waiting(idle_waiters_);
    unique_lock<mutex> lk(mutex_);
    while (unfinished() != 0) done_cv_.wait(lk);
  }

  // Drains: every queued task runs; then every worker is joined.
  void join() { shutdown(state::draining); }

  // Interrupts the workers, drops the queued tasks and joins.
  void stop() { shutdown(state::stopping); }

  std::size_t size() const noexcept { return workers_.size(); }

  // Tasks queued and not yet taken by a worker.
  std::size_t pending() const noexcept {
    return static_cast<std::size_t>(counts_.load(std::memory_order_relaxed) & queued_mask);
  }

 private:
  enum class state : int { running, draining, stopping };

  // How often an idle worker looks for work before it sleeps (about a
  // microsecond or two of pauses).
  static constexpr int spin_checks = 200;
  // The most tasks a worker takes from its own queue at once.
  static constexpr std::size_t batch_size = 16;

  struct alignas(64) worker_queue {
    mutex m;
    std::deque<detail::pool_task> tasks;
  };

  // Counts a waiter for its scope (also when the wait is interrupted).
  struct counted_wait {
    explicit counted_wait(std::atomic<std::ptrdiff_t>& c) noexcept : c_(c) {
      c_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~counted_wait() { c_.fetch_sub(1, std::memory_order_seq_cst); }
    counted_wait(const counted_wait&) = delete;
    counted_wait& operator=(const counted_wait&) = delete;
    std::atomic<std::ptrdiff_t>& c_;
  };

  template <class Fn>
  struct posted_call {
    thread_pool* pool;
    Fn fn;
    void operator()() {
      try {
        fn();
      } catch (const thread_interrupted&) {
        pool->task_ended_by_interruption();
      } catch (...) {
        if (!pool->options_.post_exception_handler) std::terminate();
        pool->options_.post_exception_handler(std::current_exception());
      }
    }
  };

  // A submission's state and the task that runs it. Named members, not a
  // pair: a structured binding of a pair finds get<> by argument-dependent
  // lookup in the user's types.
  template <class State>
  struct submission {
    shared_ptr<State> state;
    detail::pool_task task;
  };

  template <class F, class... Args>
  auto make_submission(F&& f, Args&&... args) {
    using R = result_of_t<F, Args...>;
    using Call = std::tuple<std::decay_t<F>, std::decay_t<Args>...>;
    using State = detail::pool_state<R, Call>;
    shared_ptr<State> st =
        nivor::make_shared<State>(this, static_cast<detail::pool_runner*>(this),
                                  Call(std::forward<F>(f), std::forward<Args>(args)...));
    detail::pool_task task{detail::submitted_task<State>(st)};
    return submission<State>{std::move(st), std::move(task)};
  }

  bool on_own_worker() const noexcept { return detail::current_pool_worker.pool == this; }

  void check_accepting() const {
    const state s = state_.load(std::memory_order_acquire);
    if (s == state::running || (s == state::draining && on_own_worker())) return;
    nivor::throw_exception(thread_resource_error(
        ECANCELED, "nivor::thread_pool: no task is accepted once shutdown has begun"));
  }

  // Takes one of the bounded slots. False when the queue is full and the
  // caller asked not to wait, or (from a worker of this pool) when it must
  // run the task itself.
  bool reserve_slot(bool may_wait) {
    const std::ptrdiff_t bound = static_cast<std::ptrdiff_t>(options_.max_queued);
    for (;;) {
      std::ptrdiff_t r = reserved_.load(std::memory_order_relaxed);
      while (r < bound) {
        if (reserved_.compare_exchange_weak(r, r + 1, std::memory_order_seq_cst)) return true;
      }
      if (!may_wait || on_own_worker()) return false;
      counted_wait waiting(space_waiters_);
      unique_lock<mutex> lk(mutex_);
      while (reserved_.load(std::memory_order_seq_cst) >= bound) {
        check_accepting();
        space_cv_.wait(lk);
      }
    }
  }

  // Queues the task. Returns false (task untouched) only when the bounded
  // queue is full and may_wait is false.
  //
  // Against a concurrent shutdown: the task is counted unfinished before the
  // state is read (both sequentially consistent), so a drain that began
  // after the read waits for it; and the state is read again after the
  // push, so a task pushed after a stop() emptied the queues is dropped
  // here rather than left behind.
  bool enqueue(detail::pool_task&& task, bool may_wait) {
    // Unbounded, the task counts itself queued at once (one atomic
    // operation for both counts); bounded, only once it has a slot, so that
    // a submitter waiting for room does not look like queued work.
    const bool bounded = options_.max_queued != 0;
    std::uint64_t counted = bounded ? one_unfinished : one_unfinished + one_queued;
    counts_.fetch_add(counted, std::memory_order_seq_cst);
    struct uncount_on_exit {
      thread_pool* p;
      std::uint64_t& counted;
      ~uncount_on_exit() {
        if (counted != 0) p->finish(counted);
      }
    } uncount{this, counted};
    check_accepting();
    if (bounded) {
      if (!reserve_slot(may_wait)) {
        if (!may_wait) return false;
        // A task of this pool submitting into its own full queue: run it
        // here.
        counted = 0;
        detail::pool_task t(std::move(task));
        run_task(t);
        return true;
      }
      counts_.fetch_add(one_queued, std::memory_order_seq_cst);
      counted += one_queued;
    }
    const std::size_t n = queues_.size();
    const std::size_t i =
        on_own_worker() ? detail::current_pool_worker.index : detail::next_submit_cursor() % n;
    try {
      lock_guard<mutex> lk(queues_[i]->m);
      queues_[i]->tasks.push_back(std::move(task));
    } catch (...) {
      if (bounded) reserved_.fetch_sub(1, std::memory_order_seq_cst);
      throw;
    }
    counted = 0;  // from here the task is the queue's
    // Counted, pushed, then look for sleepers: a worker going to sleep
    // counts itself first and then looks at the queued count, so one of the
    // two sees the other (both orders are sequentially consistent). A
    // worker that sees the count before the push finds the task on its
    // next look.
    if (state_.load(std::memory_order_seq_cst) == state::stopping) {
      drop_queued();
      return true;
    }
    if (sleepers_.load(std::memory_order_seq_cst) > 0) wake(false);
    return true;
  }

  // Takes a queued task: the own queue first (worker `self`, or none for
  // n), then the others in turn.
  bool take(std::size_t self, detail::pool_task& out) { return take_some(self, &out, 1) != 0; }

  // Takes up to `most` tasks from the front of worker `self`'s own queue,
  // or else one from the front of another's. A worker that takes its queue
  // in batches meets its submitters on the queue's lock once per batch, not
  // once per task; a batch is kept small so that what it holds back from
  // the thieves stays short.
  std::size_t take_some(std::size_t self, detail::pool_task* out, std::size_t most) {
    if (queued() == 0) return 0;
    const std::size_t n = queues_.size();
    const std::size_t start = self < n ? self : 0;
    for (std::size_t k = 0; k < n; ++k) {
      worker_queue& q = *queues_[(start + k) % n];
      unique_lock<mutex> lk(q.m);
      if (q.tasks.empty()) continue;
      const std::size_t limit = k == 0 ? most : 1;
      std::size_t taken = 0;
      while (taken < limit && !q.tasks.empty()) {
        out[taken++] = std::move(q.tasks.front());
        q.tasks.pop_front();
      }
      lk.unlock();
      counts_.fetch_sub(taken * one_queued, std::memory_order_seq_cst);
      if (options_.max_queued != 0) {
        reserved_.fetch_sub(static_cast<std::ptrdiff_t>(taken), std::memory_order_seq_cst);
        if (space_waiters_.load(std::memory_order_seq_cst) > 0) {
          { lock_guard<mutex> g(mutex_); }
          space_cv_.notify_all();
        }
      }
      return taken;
    }
    return 0;
  }

  void task_ended_by_interruption() noexcept override {
    if (state_.load(std::memory_order_seq_cst) == state::stopping) {
      try {
        detail::keep_interruption_requested();
      } catch (...) {
        // The record's lock failed: the worker ends anyway, the pool is
        // stopping.
      }
    }
  }

  bool run_one_queued_task() override {
    detail::pool_task t;
    if (!take(detail::current_pool_worker.index, t)) return false;
    run_task(t);
    return true;
  }

  // Runs a taken task, or drops it once the pool is stopping.
  void execute(detail::pool_task& t) {
    if (state_.load(std::memory_order_acquire) == state::stopping) {
      t.reset();
      return;
    }
    t();
    t.reset();
  }

  // Runs (or drops) a taken task and counts it done.
  void run_task(detail::pool_task& t) {
    struct done_on_exit {
      thread_pool* p;
      ~done_on_exit() { p->task_done(); }
    } done{this};
    execute(t);
  }

  // Counts n tasks done; the one that makes the pool idle wakes whoever
  // waits for that.
  void task_done(std::uint64_t n = 1) { finish(n * one_unfinished); }

  // Takes `delta` off the counts. When that leaves nothing unfinished, the
  // idle waiters and a draining pool's workers are woken.
  void finish(std::uint64_t delta) {
    const std::uint64_t left = counts_.fetch_sub(delta, std::memory_order_seq_cst) - delta;
    if ((delta >> 32) == 0 || (left >> 32) != 0) return;
    if (idle_waiters_.load(std::memory_order_seq_cst) > 0 ||
        state_.load(std::memory_order_seq_cst) != state::running) {
      wake(true);
    }
  }

  std::uint64_t queued() const noexcept {
    return counts_.load(std::memory_order_seq_cst) & queued_mask;
  }
  std::uint64_t unfinished() const noexcept {
    return counts_.load(std::memory_order_seq_cst) >> 32;
  }

  // Wakes one sleeping worker, or (all) every sleeper and waiter. What the
  // sleepers wait for (the counts, the state) is changed before this, and
  // every sleeper tests it holding mutex_: once this thread has held
  // mutex_, a sleeper that saw the old values is in its wait.
  void wake(bool all) {
    { lock_guard<mutex> g(mutex_); }
    if (all) {
      work_cv_.notify_all();
      done_cv_.notify_all();
      space_cv_.notify_all();
    } else {
      work_cv_.notify_one();
    }
  }

  bool should_exit() const noexcept {
    const state s = state_.load(std::memory_order_seq_cst);
    return s == state::stopping || (s == state::draining && unfinished() == 0);
  }

  // Sleeps until there may be work. False: the worker should end. A worker
  // that has just run out of work first looks again for a short while: a
  // submitter that is still producing refills the queue sooner than a
  // sleep and a wake-up take.
  bool wait_for_work() {
    for (int i = 0; i < spin_checks; ++i) {
      if ((counts_.load(std::memory_order_relaxed) & queued_mask) != 0) return true;
      detail::cpu_relax();
    }
    counted_wait sleeping(sleepers_);
    if (queued() != 0) return true;
    if (should_exit()) return false;
    unique_lock<mutex> lk(mutex_);
    while (queued() == 0 && !should_exit()) work_cv_.wait(lk);
    return queued() != 0 || !should_exit();
  }

  // A worker counts the tasks it ran in a row and reports them done when it
  // runs out of work: one update of the shared count per burst instead of
  // one per task. Nothing waits on the count while work is queued, so the
  // delay is never seen: wait_idle and a drain need every queue empty, and
  // a worker that finds them empty reports first.
  void worker_main(std::size_t index, const std::string& name) {
    detail::current_pool_worker = detail::pool_worker_identity{this, index};
    if (!name.empty()) this_thread::set_name(name + "-" + std::to_string(index));
    std::uint64_t done = 0;
    detail::pool_task batch[batch_size];
    for (;;) {
      try {
        if (const std::size_t n = take_some(index, batch, batch_size)) {
          done += n;  // counted first: a task dropped by an exception is done too
          for (std::size_t i = 0; i < n; ++i) execute(batch[i]);
          continue;
        }
        if (done != 0) {
          task_done(done);
          done = 0;
        }
        if (!wait_for_work()) break;
      } catch (const thread_interrupted&) {
        // Only stop() interrupts a worker; a request that outlives the task
        // it was meant for ends the worker once the pool is stopping.
        if (state_.load(std::memory_order_seq_cst) == state::stopping) break;
      }
    }
    if (done != 0) task_done(done);
    detail::current_pool_worker = detail::pool_worker_identity{};
  }

  void begin_shutdown(state to) {
    state expected = state::running;
    if (!state_.compare_exchange_strong(expected, to, std::memory_order_seq_cst)) {
      // Already shutting down; a stop() may still escalate a drain.
      if (to == state::stopping) state_.store(state::stopping, std::memory_order_seq_cst);
    }
    wake(true);
  }

  void drop_queued() {
    for (auto& q : queues_) {
      std::deque<detail::pool_task> dropped;
      {
        lock_guard<mutex> lk(q->m);
        dropped.swap(q->tasks);
      }
      for (detail::pool_task& t : dropped) {
        t.reset();  // a submitted task's future reports broken_promise
        if (options_.max_queued != 0) reserved_.fetch_sub(1, std::memory_order_seq_cst);
        finish(one_queued + one_unfinished);
      }
    }
  }

  // A stop() that comes while another thread drains still drops the queue
  // (workers then end after their current task), but it waits for that
  // drain to finish joining rather than interrupt workers that thread is
  // joining.
  void shutdown(state to) {
    if (on_own_worker()) {
      nivor::throw_exception(thread_resource_error(
          EDEADLK, "nivor::thread_pool: join or stop called from one of the pool's own tasks"));
    }
    begin_shutdown(to);
    if (to == state::stopping) drop_queued();
    lock_guard<mutex> serial(shutdown_mutex_);
    if (joined_) return;
    if (to == state::stopping) {
      for (thread& w : workers_) w.interrupt();
    }
    join_workers();
  }

  void join_workers() {
    // Not interruptible: the workers are ending, and a half-joined pool
    // could neither be used nor destroyed.
    this_thread::disable_interruption no_interruption;
    for (thread& w : workers_) {
      if (w.joinable()) w.join();
    }
    joined_ = true;
  }

  thread_pool_options options_;
  std::vector<std::unique_ptr<worker_queue>> queues_;
  std::vector<thread> workers_;
  std::atomic<state> state_{state::running};

  // Low half: tasks queued (or being pushed); high half: tasks submitted
  // and not yet run or dropped. One word, so that a submission counts
  // itself with one atomic operation.
  static constexpr std::uint64_t one_queued = 1;
  static constexpr std::uint64_t one_unfinished = std::uint64_t(1) << 32;
  static constexpr std::uint64_t queued_mask = one_unfinished - 1;
  alignas(64) std::atomic<std::uint64_t> counts_{0};
  std::atomic<std::ptrdiff_t> reserved_{0};  // bounded slots taken
  alignas(64) std::atomic<std::ptrdiff_t> sleepers_{0};
  std::atomic<std::ptrdiff_t> idle_waiters_{0};
  std::atomic<std::ptrdiff_t> space_waiters_{0};

  // The mutex of the three condition waits below.
  mutex mutex_;
  condition_variable work_cv_;   // workers: there may be work
  condition_variable done_cv_;   // wait_idle: nothing unfinished
  condition_variable space_cv_;  // bounded submitters: a slot is free

  mutex shutdown_mutex_;
  bool joined_ = false;
};

}  // namespace nivor

#endif  // NIVOR_THREAD_THREAD_POOL_HPP
