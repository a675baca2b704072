// The baseline pool: what a program would write on the standard library
// alone. One std::deque of std::function under one std::mutex, one
// std::condition_variable for the workers, one for wait_idle; submit wraps
// the call in a std::packaged_task (held by a shared_ptr, since
// std::function needs a copyable callable).
#ifndef NIVOR_BENCH_STD_POOL_HPP
#define NIVOR_BENCH_STD_POOL_HPP

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace bench {

class std_pool {
 public:
  explicit std_pool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  std_pool(const std_pool&) = delete;
  std_pool& operator=(const std_pool&) = delete;
  ~std_pool() {
    {
      std::lock_guard<std::mutex> lk(m_);
      done_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  template <class F>
  void post(F&& f) {
    {
      std::lock_guard<std::mutex> lk(m_);
      tasks_.emplace_back(std::forward<F>(f));
      ++unfinished_;
    }
    work_cv_.notify_one();
  }

  template <class F>
  std::future<std::invoke_result_t<std::decay_t<F>>> submit(F&& f) {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> fut = task->get_future();
    post([task] { (*task)(); });
    return fut;
  }

  void wait_idle() {
    std::unique_lock<std::mutex> lk(m_);
    idle_cv_.wait(lk, [this] { return unfinished_ == 0; });
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      work_cv_.wait(lk, [this] { return done_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> t = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      t();
      lk.lock();
      if (--unfinished_ == 0) idle_cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> tasks_;
  std::size_t unfinished_ = 0;
  bool done_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace bench

#endif  // NIVOR_BENCH_STD_POOL_HPP
