// nivor::thread_pool: a fixed set of worker threads that run submitted callables.
//
// It runs them with futures, an optional bound on queued work, and two ways
// to shut down: drain (join, the destructor) or stop (interrupt and drop).
//
// - submit(f, args...) returns a nivor::future of std::invoke(f, args...)
//   (decay-copied on the calling thread). The task's exception, including
//   thread_interrupted, reaches the future. A task ended by stop()'s
//   interruption leaves the request pending on its worker.
// - post(f) runs f with no future. An exception leaving it goes to the
//   handler given in the options, or std::terminate when there is none;
//   thread_interrupted leaving it only ends the task.
// - With a bound (options.max_queued > 0), submit and post block while
//   max_queued tasks are queued, and try_submit returns an empty optional
//   instead. A task that submits into a full queue of its own pool runs the
//   new task itself, at once, rather than wait for room that only the pool's
//   workers can make.
// - wait_idle() waits until every task submitted before the call has run (or
//   been dropped by stop()); tasks submitted since do not hold it up.
// - A worker that waits on a future (its pool's own, one derived from them by
//   then, when_all or when_any, or any other) runs the pool's queued tasks
//   while that future is not ready, and blocks only when none is queued; so a
//   task may submit sub-tasks and wait on them even in a pool of one.
// - pending() counts the tasks queued and not yet started; stop() drops
//   exactly those.
// - join() and the destructor drain: every queued task runs, then every
//   worker is joined. stop() interrupts the workers (a task blocked in a
//   nivor wait, sleep or join is woken with thread_interrupted), drops the
//   tasks still queued (their futures report broken_promise) and joins.
// - Workers are nivor::threads started with the given attributes; when the
//   attributes carry a name, worker i is named "<name>-<i>". Each worker's
//   thread_specific_ptr values and at_thread_exit functions run when that
//   worker ends, at shutdown.
//
// Scheduling. Every queued task is where any worker can take it:
// - Each worker has a work-stealing deque (Chase-Lev). The worker pushes and
//   pops its newest task at the bottom without a lock; other workers steal
//   the oldest from the top with one compare-and-swap. A task submitted from
//   one of the pool's tasks goes to its worker's deque.
// - A task submitted from outside goes to one of the injection lanes (a ring
//   of tasks by value under a mutex; a submitting thread keeps to one lane).
//   A worker whose deque is empty takes a share of a lane into its deque,
//   where it can be stolen at once.
// - A worker looks in its own deque, then the lanes, then steals.
//
// Nesting. A worker that waits on a future runs queued work meanwhile, its
// own deque's newest task first: on one worker a fork-join recursion then
// nests one wait per level of the recursion and no deeper (fib(n) nests n
// waits). Only when its own deque is empty does a wait take from a lane or
// steal; a stolen task is the oldest of another worker, the shallowest of
// that worker's pending recursion, and brings at most its own depth. The
// waits of a worker's stack therefore nest about as deep as the recursion
// times the number of steals in a chain of waits, which for fork-join work
// stays small.
//
// Sleeping. One atomic word holds the number of idle workers (looking for
// work or asleep), the number asleep, and a jobs-event counter. A worker that
// found nothing a few rounds in a row becomes "sleepy": it makes the counter
// odd, remembers it, looks once more, and sleeps only if the counter has not
// moved since. A submission, after its task is visible, reads the word: with
// nobody sleepy or asleep (a busy pool) that is all, no write and no system
// call; if somebody is sleepy it moves the counter on, so that the sleepy
// worker looks again; and it wakes one sleeper only when no idle worker is
// awake to find the task. A worker that leaves the idle state with a task,
// when it was the last awake idle one and tasks are still queued, wakes one
// sleeper in its stead, so that a task that blocks does not hold back the
// ones behind it.
//
// Counting. Each task is counted submitted, then finished, in one of two
// generations, on a cell of the thread that does it: a worker's own cell is
// written by that worker alone (a plain store), a lane's by its submitters
// and one more by any other thread (atomic increments). So a task's
// completion never writes a line a submitter writes. A generation is done
// when the sum of its finished counts, read first, equals the sum of its
// submitted counts, read after. wait_idle moves new tasks to the other
// generation and waits for the one its callers' tasks are in, so that tasks
// submitted after it began never hold it up.
//
// Concurrently: every member may be called from any thread at any time,
// except that join(), stop() and the destructor must not be called from one
// of the pool's own tasks.
//
// Blocks: submit and post while a bound's queue is full; wait_idle() until
// the tasks submitted before it have run; join(), stop() and the destructor
// until every worker has been joined.
//
// Throws: join, stop and wait_idle from one of the pool's own tasks throw
// thread_resource_error EDEADLK. Once a shutdown (join, stop, the destructor)
// has begun, submit/post/try_submit throw thread_resource_error ECANCELED,
// except from the pool's own tasks while the pool drains (their work is part
// of what is being drained).
//
// Interruption: submit and post blocked on a full queue, and wait_idle(), are
// interruption points.
//
// Checked: the destructor called from one of the pool's own tasks reports a
// consistency check.
#ifndef NIVOR_THREAD_THREAD_POOL_HPP
#define NIVOR_THREAD_THREAD_POOL_HPP

#include <errno.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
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
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/detail/injection_lane.hpp"
#include "nivor/thread/detail/pool_identity.hpp"
#include "nivor/thread/detail/pool_state.hpp"
#include "nivor/thread/detail/pool_task.hpp"
#include "nivor/thread/detail/work_deque.hpp"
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
  // max_queued's value for no bound (0, which callers may also write).
  static constexpr std::size_t unbounded = 0;
  // The most tasks that may be queued at once; unbounded: no bound.
  std::size_t max_queued = unbounded;
  // Receives what leaves a task given to post(); empty: std::terminate.
  // Called on the worker, outside every lock of the pool. A
  // thread_interrupted leaving the handler ends the task, as one leaving
  // the task does; anything else leaving it calls std::terminate.
  std::function<void(std::exception_ptr)> post_exception_handler;
};

class thread_pool final : private detail::pool_runner, private detail::wait_helper {
 public:
  explicit thread_pool(std::size_t threads = thread::available_concurrency(),
                       const thread_attributes& attrs = thread_attributes())
      : thread_pool(threads, attrs, thread_pool_options()) {}

  thread_pool(std::size_t threads, const thread_attributes& attrs, thread_pool_options options)
      : options_(std::move(options)),
        n_(threads == 0 ? 1 : threads),
        workers_state_(new worker_state[n_]),
        lanes_(new lane[n_]),
        counters_(new count_cell[2 * n_ + 1]) {
    workers_.reserve(n_);
    try {
      for (std::size_t i = 0; i < n_; ++i) {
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
    drop_queued();  // nothing is left but what a failed start could leave
  }

  // The result of a task: of std::invoke(f, args...), or of
  // std::invoke(f, token, args...) for a callable that takes a
  // std::stop_token first.
  template <class F, class... Args>
  using result_of_t = typename detail::pool_task_result<F, Args...>::type;

  // Queues std::invoke(f, args...) and returns the future of its result.
  // A callable that can take a std::stop_token first (C++20, the rule of
  // std::jthread) is given the token of the worker that runs it, stopped by
  // stop() (only stop() interrupts a pool's workers); the worker's stop
  // state is made at its first such task, whose future then reports
  // std::bad_alloc if it cannot be. So is post()'s and try_submit's. The
  // std::stop_callbacks on those tokens run on the thread calling stop(),
  // inside it: one must not call this pool's join() or stop().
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
    using call = detail::pool_task_result<F>;
    enqueue(detail::pool_task(
                posted_call<typename call::callable>{this, call::stored(std::forward<F>(f))}),
            true);
  }

  // Blocks until every task submitted before the call has run or been
  // dropped; tasks submitted since (a job that posts its next run) do not
  // hold it up. Exempt from the lock analysis: mutex_ is held through a
  // unique_lock, for the condition waits.
  void wait_idle() NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    if (on_own_worker()) {
      nivor::throw_exception(thread_resource_error(
          EDEADLK, "nivor::thread_pool::wait_idle called from one of the pool's own tasks"));
    }
    if (generation_done(0) && generation_done(1)) return;
    counted_wait waiting(idle_waiters_);
    unique_lock<mutex> lk(mutex_);
    // The tasks before this call are in the current generation, or in the
    // previous one if that has not been seen drained. Drain the previous,
    // move new tasks to the other, then drain the current.
    while (drained_ + 1 < generation_) {
      if (generation_done((generation_ - 1) & 1)) {
        set_drained(generation_ - 1);
      } else {
        done_cv_.wait(lk);
      }
    }
    const std::uint64_t mine = generation_++;
    current_generation_.store(generation_, std::memory_order_seq_cst);
    while (drained_ < mine) {
      if (generation_done(mine & 1)) {
        set_drained(mine);
      } else {
        done_cv_.wait(lk);
      }
    }
  }

  // Drains: every queued task runs; then every worker is joined.
  void join() { shutdown(state::draining); }

  // Interrupts the workers, drops the queued tasks and joins.
  void stop() { shutdown(state::stopping); }

  std::size_t size() const noexcept { return workers_.size(); }

  // Tasks queued and not yet started.
  std::size_t pending() const noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < n_; ++i) {
      n += workers_state_[i].deque.size() + lanes_[i].size.load(std::memory_order_relaxed);
    }
    return n;
  }

 private:
  enum class state : int { running, draining, stopping };

  // How many rounds an idle worker looks for work, pausing in between,
  // before it becomes sleepy (a few microseconds).
  static constexpr int spin_rounds = 16;
  static constexpr int pauses_per_round = 4;
  // The most tasks a worker moves from a lane into its deque at once.
  static constexpr std::size_t lane_share_limit = 32;

  struct alignas(64) worker_state {
    detail::work_deque deque;
    // Sleeping: woken is set, under sleep_mutex_, by whoever wakes it.
    condition_variable wake_cv;
    bool woken = false;
    std::uint64_t rng = 0;  // the worker's own, for where to steal first
    // Nodes this worker freed, for its next ones (touched by it alone).
    detail::pool_job* spare = nullptr;
    std::size_t spares = 0;
  };

  // Outside submissions (detail/injection_lane.hpp).
  using lane = detail::injection_lane;

  // Tasks submitted and finished, per generation; they only grow.
  struct alignas(64) count_cell {
    std::atomic<std::uint64_t> submitted[2]{};
    std::atomic<std::uint64_t> finished[2]{};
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
        try {
          pool->options_.post_exception_handler(std::current_exception());
        } catch (const thread_interrupted&) {
          pool->task_ended_by_interruption();
        } catch (...) {
          std::terminate();
        }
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
    using Call =
        std::tuple<typename detail::pool_task_result<F, Args...>::callable, std::decay_t<Args>...>;
    using State = detail::pool_state<R, Call>;
    shared_ptr<State> st = nivor::make_shared<State>(
        static_cast<detail::pool_runner*>(this),
        Call(detail::pool_task_result<F, Args...>::stored(std::forward<F>(f)),
             std::forward<Args>(args)...));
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

  // A bounded slot is free again: its task was taken or dropped.
  void release_slot() {
    if (options_.max_queued == thread_pool_options::unbounded) return;
    reserved_.fetch_sub(1, std::memory_order_seq_cst);
    if (space_waiters_.load(std::memory_order_seq_cst) > 0) {
      { lock_guard<mutex> g(mutex_); }
      space_cv_.notify_all();
    }
  }

  // A node for a job: one of the calling worker's spares, or a new one.
  // A worker keeps up to max_spares of the nodes it frees, so that a
  // steady flow of tasks through it allocates nothing.
  static constexpr std::size_t max_spares = 256;
  detail::pool_job* new_node() {
    if (on_own_worker()) {
      worker_state& me = workers_state_[detail::current_pool_worker.index];
      if (detail::pool_job* const j = me.spare) {
        me.spare = j->next_spare;
        --me.spares;
        j->next_spare = nullptr;
        return j;
      }
    }
    return new detail::pool_job();
  }
  // Frees a node whose task is gone.
  void free_node(detail::pool_job* j) noexcept {
    if (on_own_worker()) {
      worker_state& me = workers_state_[detail::current_pool_worker.index];
      if (me.spares < max_spares) {
        j->next_spare = me.spare;
        me.spare = j;
        ++me.spares;
        return;
      }
    }
    delete j;
  }

  // The calling thread's cell, and whether it writes it alone.
  count_cell& own_cell(bool submitting, bool& single_writer) const noexcept {
    single_writer = on_own_worker();
    if (single_writer) return counters_[detail::current_pool_worker.index];
    return counters_[submitting ? n_ + detail::submitter_seed() % n_ : 2 * n_];
  }
  static void bump(std::atomic<std::uint64_t>& c, bool single_writer) noexcept {
    if (single_writer) {
      c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    } else {
      c.fetch_add(1, std::memory_order_seq_cst);
    }
  }

  // Counts the job submitted in the current generation. The generation is
  // read again after the count: a wait_idle that moved on meanwhile may
  // have seen the old one done already, so the count follows it to the
  // new one (finished in the old, submitted in the new).
  std::uint32_t count() {
    bool single = false;
    count_cell& cell = own_cell(true, single);
    std::uint64_t g = current_generation_.load(std::memory_order_seq_cst);
    std::uint32_t half = static_cast<std::uint32_t>(g & 1);
    bump(cell.submitted[half], single);
    for (;;) {
      const std::uint64_t now = current_generation_.load(std::memory_order_seq_cst);
      if (now == g) return half;
      const std::uint32_t old = half;
      g = now;
      half = static_cast<std::uint32_t>(g & 1);
      bump(cell.submitted[half], single);
      uncount(old);
    }
  }

  // Counts a job of `generation` finished. When that may have ended the
  // generation and somebody may wait for it (idle waiters, the workers of a
  // pool shutting down), they are woken once it has.
  void uncount(std::uint32_t generation) {
    bool single = false;
    bump(own_cell(false, single).finished[generation], single);
    const bool shutting_down = state_.load(std::memory_order_seq_cst) != state::running;
    if (idle_waiters_.load(std::memory_order_seq_cst) == 0 && !shutting_down) return;
    if (!generation_done(generation)) return;
    { lock_guard<mutex> g(mutex_); }
    done_cv_.notify_all();
    if (shutting_down) wake_all_workers();
  }

  // Every task counted in `generation` has finished. The finished counts
  // are read before the submitted ones: a task seen finished was submitted
  // before, so equal sums mean that every task submitted by the second
  // read had finished by the first.
  bool generation_done(std::uint32_t generation) const noexcept {
    std::uint64_t finished = 0;
    std::uint64_t submitted = 0;
    for (std::size_t i = 0; i <= 2 * n_; ++i) {
      finished += counters_[i].finished[generation].load(std::memory_order_seq_cst);
    }
    for (std::size_t i = 0; i <= 2 * n_; ++i) {
      submitted += counters_[i].submitted[generation].load(std::memory_order_seq_cst);
    }
    return finished == submitted;
  }
  bool all_done() const noexcept { return generation_done(0) && generation_done(1); }

  void set_drained(std::uint64_t g) NIVOR_REQUIRES(mutex_) {
    if (g > drained_) drained_ = g;
    done_cv_.notify_all();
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
    const bool own = on_own_worker();
    // A worker's submission goes to its deque as a node it allocates (and
    // most often frees itself); an outside one goes by value into a lane,
    // so that no allocation crosses from a submitter to a worker.
    std::unique_ptr<detail::pool_job> job;
    detail::pool_task outside;
    if (own) {
      job.reset(new_node());
      job->fn = std::move(task);
    } else {
      outside = std::move(task);
    }
    const std::uint32_t generation = count();
    if (job) job->generation = generation;
    struct uncount_on_exit {
      thread_pool* p;
      std::uint32_t generation;
      bool armed = true;
      ~uncount_on_exit() {
        if (armed) p->uncount(generation);
      }
    } counted{this, generation};
    check_accepting();
    if (options_.max_queued != thread_pool_options::unbounded && !reserve_slot(may_wait)) {
      if (!may_wait) {
        task = own ? std::move(job->fn) : std::move(outside);
        return false;
      }
      // A task of this pool submitting into its own full queue (only a
      // worker's submission gets here): run it here.
      counted.armed = false;
      run_job(job.release(), false);
      return true;
    }
    try {
      if (own) {
        workers_state_[detail::current_pool_worker.index].deque.push(job.get());
        static_cast<void>(job.release());  // the deque holds it now
      } else {
        lane& l = lanes_[detail::submitter_seed() % n_];
        lock_guard<mutex> lk(l.m);
        l.push_back(std::move(outside), generation);
      }
    } catch (...) {
      release_slot();
      throw;
    }
    counted.armed = false;  // from here the task is the queue's
    if (state_.load(std::memory_order_seq_cst) == state::stopping) {
      drop_queued();
      return true;
    }
    notify_queued();
    return true;
  }

  // The sleep word: idle workers (awake or asleep) in bits 0-15, sleeping
  // ones in 16-31, the jobs-event counter above (odd: a worker is sleepy
  // and nothing was queued since).
  static constexpr std::uint64_t one_idle = 1;
  static constexpr std::uint64_t one_sleeping = std::uint64_t(1) << 16;
  static constexpr std::uint64_t one_event = std::uint64_t(1) << 32;
  static std::uint64_t idle_of(std::uint64_t w) noexcept { return w & 0xffff; }
  static std::uint64_t sleeping_of(std::uint64_t w) noexcept { return (w >> 16) & 0xffff; }
  static std::uint64_t event_of(std::uint64_t w) noexcept { return w >> 32; }

  // After a task became visible in a deque or a lane.
  void notify_queued() {
    // The task was published by a sequentially consistent store (a deque's
    // bottom, a lane's size), so it is ordered before this load: a worker
    // that became sleepy after the load looks again after it (with
    // sequentially consistent loads) and finds the task.
    std::uint64_t w = sleep_word_.load(std::memory_order_seq_cst);
    while ((event_of(w) & 1) != 0) {
      if (sleep_word_.compare_exchange_weak(w, w + one_event, std::memory_order_seq_cst)) {
        w += one_event;
        break;
      }
    }
    if (sleeping_of(w) != 0 && idle_of(w) == sleeping_of(w)) wake_one();
  }

  // Wakes one sleeping worker, if one still sleeps.
  void wake_one() {
    std::size_t who = n_;
    {
      lock_guard<mutex> lk(sleep_mutex_);
      if (sleepers_.empty()) return;
      who = sleepers_.back();
      sleepers_.pop_back();
      workers_state_[who].woken = true;
      sleep_word_.fetch_sub(one_sleeping, std::memory_order_seq_cst);
    }
    workers_state_[who].wake_cv.notify_one();
  }

  void wake_all_workers() {
    lock_guard<mutex> lk(sleep_mutex_);
    for (const std::size_t who : sleepers_) {
      workers_state_[who].woken = true;
      sleep_word_.fetch_sub(one_sleeping, std::memory_order_seq_cst);
      workers_state_[who].wake_cv.notify_one();
    }
    sleepers_.clear();
  }

  bool anything_queued() const noexcept {
    for (std::size_t i = 0; i < n_; ++i) {
      if (workers_state_[i].deque.size() != 0 ||
          lanes_[i].size.load(std::memory_order_seq_cst) != 0) {
        return true;
      }
    }
    return false;
  }

  // Takes up to a fair share of lane `i` for worker `self`: the first to
  // run now, the rest into its deque. Null when the lane is empty (or no
  // node could be had: the tasks then stay in the lane). The nodes and the
  // room in the deque are had before the lane's lock is taken, so nothing
  // taken from the lane can fail to find a place; the lock is held only to
  // move the tasks out, as one batch (one store of the lane's size).
  detail::pool_job* take_from_lane(std::size_t i, std::size_t self) {
    lane& l = lanes_[i];
    const std::size_t seen = l.size.load(std::memory_order_seq_cst);
    if (seen == 0) return nullptr;
    std::size_t want = seen / n_ + 1;
    if (want > seen) want = seen;
    if (want > lane_share_limit) want = lane_share_limit;
    detail::work_deque& d = workers_state_[self].deque;
    if (want > 1 && !d.try_reserve(want - 1)) want = 1;
    detail::pool_job* nodes[lane_share_limit];
    std::size_t have = 0;
    try {
      for (; have < want; ++have) nodes[have] = new_node();
    } catch (const std::bad_alloc&) {
      if (have == 0) return nullptr;
    }
    std::size_t taken = 0;
    {
      lock_guard<mutex> lk(l.m);
      taken = l.pop_front(nodes, have);
    }
    for (std::size_t k = taken; k < have; ++k) free_node(nodes[k]);
    if (taken == 0) return nullptr;
    for (std::size_t k = 1; k < taken; ++k) d.push(nodes[k]);  // room reserved
    if (taken > 1) notify_queued();
    return nodes[0];
  }

  // One look for a job: worker `self`'s own deque (none for n_), the lanes,
  // then the other deques, starting at a random one.
  detail::pool_job* find_work(std::size_t self) {
    if (self < n_) {
      if (detail::pool_job* j = workers_state_[self].deque.pop()) return j;
    }
    const std::size_t start = self < n_ ? self : 0;
    for (std::size_t k = 0; k < n_; ++k) {
      if (detail::pool_job* j = take_from_lane((start + k) % n_, self)) return j;
    }
    std::size_t from = 0;
    if (self < n_) {
      std::uint64_t& x = workers_state_[self].rng;
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      from = static_cast<std::size_t>(x % n_);
    }
    for (;;) {
      bool lost = false;
      for (std::size_t k = 0; k < n_; ++k) {
        const std::size_t v = (from + k) % n_;
        if (v == self) continue;
        detail::pool_job* j = nullptr;
        switch (workers_state_[v].deque.steal(j)) {
          case detail::work_deque::steal_result::taken:
            return j;
          case detail::work_deque::steal_result::lost_race:
            lost = true;
            break;
          case detail::work_deque::steal_result::empty:
            break;
        }
      }
      if (!lost) return nullptr;
    }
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

  // A worker waiting on a future: one queued job, its own newest first.
  bool run_one_while_waiting(const std::atomic<bool>& ready) override {
    // What the wait needs is most often running on another worker (stolen
    // from this one) and about to finish, or about to queue more: look
    // again for a few microseconds before the wait blocks.
    const std::size_t self = detail::current_pool_worker.index;
    for (int round = 0; round < spin_rounds; ++round) {
      if (detail::pool_job* const j = find_work(self)) {
        run_job(j, true);
        return true;
      }
      if (ready.load(std::memory_order_acquire)) return false;
      for (int k = 0; k < pauses_per_round; ++k) posix::cpu_pause();
    }
    return false;
  }

  // Runs (or, once the pool is stopping, drops) a taken job and counts it
  // finished. The job's callable is gone before the count moves, so that a
  // wait_idle that returns sees its effects.
  void run_job(detail::pool_job* j, bool was_queued) {
    struct done_on_exit {
      thread_pool* p;
      detail::pool_job* j;
      ~done_on_exit() {
        const std::uint32_t g = j->generation;
        p->free_node(j);
        p->uncount(g);
      }
    } done{this, j};
    if (was_queued) release_slot();
    if (state_.load(std::memory_order_acquire) == state::stopping) {
      j->fn.reset();
      return;
    }
    j->fn();
    j->fn.reset();
  }

  bool should_exit() const noexcept {
    const state s = state_.load(std::memory_order_seq_cst);
    return s == state::stopping || (s == state::draining && all_done());
  }

  // Counts the worker idle for its scope.
  struct idle_scope {
    thread_pool* p;
    bool idle = true;
    explicit idle_scope(thread_pool* pool) noexcept : p(pool) {
      p->sleep_word_.fetch_add(one_idle, std::memory_order_seq_cst);
    }
    // Leaves the idle state with a job: when that left no idle worker awake
    // while some sleep and tasks are still queued, one of them takes this
    // worker's place.
    void found_work() {
      idle = false;
      const std::uint64_t w =
          p->sleep_word_.fetch_sub(one_idle, std::memory_order_seq_cst) - one_idle;
      if (sleeping_of(w) != 0 && idle_of(w) == sleeping_of(w) && p->anything_queued()) {
        p->wake_one();
      }
    }
    ~idle_scope() {
      if (idle) p->sleep_word_.fetch_sub(one_idle, std::memory_order_seq_cst);
    }
    idle_scope(const idle_scope&) = delete;
    idle_scope& operator=(const idle_scope&) = delete;
  };

  // The next job for worker `self`; null when it should end.
  detail::pool_job* next_job(std::size_t self) {
    if (detail::pool_job* j = find_work(self)) return j;
    idle_scope idle(this);
    for (;;) {
      for (int round = 0; round < spin_rounds; ++round) {
        if (should_exit()) return nullptr;
        if (detail::pool_job* j = find_work(self)) {
          idle.found_work();
          return j;
        }
        for (int k = 0; k < pauses_per_round; ++k) posix::cpu_pause();
      }
      // Sleepy: the event counter made odd before the last look.
      std::uint64_t w = sleep_word_.load(std::memory_order_seq_cst);
      while ((event_of(w) & 1) == 0) {
        if (sleep_word_.compare_exchange_weak(w, w + one_event, std::memory_order_seq_cst)) {
          w += one_event;
          break;
        }
      }
      const std::uint64_t sleepy = event_of(w);
      // The last look (sequentially consistent loads) comes after the
      // counter is odd; the submitters' side of this is in notify_queued.
      if (should_exit()) return nullptr;
      if (detail::pool_job* j = find_work(self)) {
        idle.found_work();
        return j;
      }
      sleep(self, sleepy);
    }
  }

  // Sleeps unless the event counter moved since `sleepy` or the pool is
  // ending; returns once woken (or at once). Exempt from the lock analysis:
  // sleep_mutex_ is held through a unique_lock, for the condition wait.
  void sleep(std::size_t self, std::uint64_t sleepy) NIVOR_NO_THREAD_SAFETY_ANALYSIS {
    worker_state& me = workers_state_[self];
    unique_lock<mutex> lk(sleep_mutex_);
    std::uint64_t w = sleep_word_.load(std::memory_order_seq_cst);
    for (;;) {
      if (event_of(w) != sleepy) return;
      if (sleep_word_.compare_exchange_weak(w, w + one_sleeping, std::memory_order_seq_cst)) break;
    }
    // The exit test comes after the count: a shutdown's wake-up takes
    // sleep_mutex_ after it changed what should_exit reads.
    me.woken = false;
    sleepers_.push_back(self);
    if (should_exit()) {
      unsleep(self);
      return;
    }
    // Not an interruption point: every shutdown wakes the sleepers itself,
    // and an uninterruptible wait spares each sleep and wake-up the
    // interruption bookkeeping. A request stop() makes stays pending and
    // ends the worker (see worker_main).
    this_thread::disable_interruption no_interruption;
    while (!me.woken) me.wake_cv.wait(lk);
  }

  // Takes a sleeper that nobody woke off the list.
  void unsleep(std::size_t self) noexcept NIVOR_REQUIRES(sleep_mutex_) {
    for (std::size_t k = 0; k < sleepers_.size(); ++k) {
      if (sleepers_[k] == self) {
        sleepers_[k] = sleepers_.back();
        sleepers_.pop_back();
        sleep_word_.fetch_sub(one_sleeping, std::memory_order_seq_cst);
        return;
      }
    }
  }

  void worker_main(std::size_t index, const std::string& name) {
    detail::current_pool_worker = detail::pool_worker_identity{this, index};
    detail::current_wait_helper = static_cast<detail::wait_helper*>(this);
    workers_state_[index].rng = (static_cast<std::uint64_t>(index) + 1) * 0x9E3779B97F4A7C15ull;
    if (!name.empty()) this_thread::set_name(name + "-" + std::to_string(index));
    for (;;) {
      try {
        detail::pool_job* const j = next_job(index);
        if (!j) break;
        run_job(j, true);
      } catch (const thread_interrupted&) {
        // Only stop() interrupts a worker; a request that outlives the task
        // it was meant for ends the worker once the pool is stopping.
        if (state_.load(std::memory_order_seq_cst) == state::stopping) break;
      }
    }
    worker_state& me = workers_state_[index];
    while (me.spare) {
      detail::pool_job* const j = me.spare;
      me.spare = j->next_spare;
      delete j;
    }
    me.spares = 0;
    detail::current_wait_helper = nullptr;
    detail::current_pool_worker = detail::pool_worker_identity{};
  }

  void begin_shutdown(state to) {
    state expected = state::running;
    if (!state_.compare_exchange_strong(expected, to, std::memory_order_seq_cst)) {
      // Already shutting down; a stop() may still escalate a drain.
      if (to == state::stopping) state_.store(state::stopping, std::memory_order_seq_cst);
    }
    wake_all_workers();
    { lock_guard<mutex> g(mutex_); }
    done_cv_.notify_all();
    space_cv_.notify_all();
  }

  // Drops every queued task (their futures report broken_promise). Any
  // thread may call it: it steals from the deques.
  void drop_queued() {
    for (std::size_t i = 0; i < n_; ++i) {
      lane& l = lanes_[i];
      for (;;) {
        // One at a time, each dropped outside the lane's lock (a broken
        // promise wakes its waiters).
        detail::pool_job j;
        {
          lock_guard<mutex> lk(l.m);
          if (l.size.load(std::memory_order_relaxed) == 0) break;
          l.pop_front(j);
        }
        drop_task(j.fn, j.generation);
      }
      detail::work_deque& d = workers_state_[i].deque;
      while (d.size() != 0) {
        detail::pool_job* j = nullptr;
        if (d.steal(j) == detail::work_deque::steal_result::taken) drop(j);
      }
    }
  }

  void drop(detail::pool_job* j) {
    const std::uint32_t g = j->generation;
    j->fn.reset();
    free_node(j);
    drop_task_counted(g);
  }
  void drop_task(detail::pool_task& t, std::uint32_t generation) {
    t.reset();
    drop_task_counted(generation);
  }
  void drop_task_counted(std::uint32_t generation) {
    release_slot();
    uncount(generation);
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

  void join_workers() NIVOR_REQUIRES(shutdown_mutex_) {
    // Not interruptible: the workers are ending, and a half-joined pool
    // could neither be used nor destroyed.
    this_thread::disable_interruption no_interruption;
    for (thread& w : workers_) {
      if (w.joinable()) w.join();
    }
    joined_ = true;
  }

  thread_pool_options options_;
  const std::size_t n_;
  std::unique_ptr<worker_state[]> workers_state_;
  std::unique_ptr<lane[]> lanes_;
  // Workers' own first, then the lanes', then the one of any other thread.
  std::unique_ptr<count_cell[]> counters_;
  std::vector<thread> workers_;
  std::atomic<state> state_{state::running};

  alignas(64) std::atomic<std::uint64_t> sleep_word_{0};
  alignas(64) std::atomic<std::uint64_t> current_generation_{1};  // generation_
  std::atomic<std::ptrdiff_t> reserved_{0};                       // bounded slots taken
  std::atomic<std::ptrdiff_t> idle_waiters_{0};
  std::atomic<std::ptrdiff_t> space_waiters_{0};

  // Lock order: a lane's mutex, sleep_mutex_ and mutex_ are each taken
  // alone, never one inside another.
  mutex sleep_mutex_;
  std::vector<std::size_t> sleepers_ NIVOR_GUARDED_BY(sleep_mutex_);

  // The mutex of the two condition waits below, and of the generations.
  mutex mutex_;
  condition_variable done_cv_;   // wait_idle: a generation drained
  condition_variable space_cv_;  // bounded submitters: a slot is free
  // wait_idle's generations: new tasks are counted in half generation_ & 1;
  // every generation up to drained_ has been seen with no task left.
  std::uint64_t generation_ NIVOR_GUARDED_BY(mutex_) = 1;
  std::uint64_t drained_ NIVOR_GUARDED_BY(mutex_) = 0;

  // Serialises join() and stop(). The constructor and the destructor touch
  // joined_ without it: nobody else can reach the pool then.
  mutex shutdown_mutex_;
  bool joined_ NIVOR_GUARDED_BY(shutdown_mutex_) = false;
};

}  // namespace nivor

#endif  // NIVOR_THREAD_THREAD_POOL_HPP
