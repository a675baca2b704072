// Handshakes between a test's threads: gates, a latch, a reusable barrier
// and a counter. All of them are built on std:: primitives or atomics, so
// the harness does not lean on what it tests, and none of them sleeps or
// has a deadline: a thread waits until another one has got somewhere.
#ifndef NIVOR_TESTS_SUPPORT_SYNC_HPP
#define NIVOR_TESTS_SUPPORT_SYNC_HPP

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace nivor_test {

// Waits until `done()` holds, yielding in between. For handshakes with a
// thread that is certain to get there; losing a race only costs a few more
// turns of the loop.
template <class Pred>
inline void spin_until(Pred done) {
  while (!done()) sched_yield();
}

// std::mutex never destroys its POSIX mutex; Valgrind's DRD would take the
// next mutex made at the same address for a re-initialisation. Destroying
// an unlocked, statically initialised mutex is allowed.
inline void forget_mutex(std::mutex& m) {
  pthread_mutex_destroy(m.native_handle());
}

// A one-shot handshake: wait() blocks until open() has been called.
class gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A one-shot gate that makes no POSIX call at all (it yields until opened),
// for tests that count or fail the mutex calls of every thread.
class spin_gate {
 public:
  void open() { opened.store(true, std::memory_order_release); }
  bool is_open() const { return opened.load(std::memory_order_acquire); }
  void wait() const {
    spin_until([this] { return is_open(); });
  }

 private:
  std::atomic<bool> opened{false};
};

// A gate that is neither a mutex nor a condition variable, so that waiting
// on it never counts as a call a fault fails or watches: each open() lets
// one pass() through.
class semaphore_gate {
 public:
  semaphore_gate() { sem_init(&s_, 0, 0); }
  semaphore_gate(const semaphore_gate&) = delete;
  semaphore_gate& operator=(const semaphore_gate&) = delete;
  ~semaphore_gate() { sem_destroy(&s_); }
  void open() { sem_post(&s_); }
  void pass() {
    while (sem_wait(&s_) != 0) {
    }
  }

 private:
  sem_t s_;
};

// A single-use countdown: wait() returns once count_down() has been called
// `count` times in all.
class latch {
 public:
  explicit latch(long count) : left_(count) {}
  latch(const latch&) = delete;
  latch& operator=(const latch&) = delete;
  ~latch() { forget_mutex(m_); }

  void count_down(long n = 1) {
    std::lock_guard<std::mutex> lk(m_);
    left_ -= n;
    if (left_ <= 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return left_ <= 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }
  bool ready() {
    std::lock_guard<std::mutex> lk(m_);
    return left_ <= 0;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long left_;
};

// A reusable barrier: arrive_and_wait() holds every party of a round back
// until all `parties` have arrived, then the next round begins.
class barrier {
 public:
  explicit barrier(int parties) : parties_(parties) {}
  barrier(const barrier&) = delete;
  barrier& operator=(const barrier&) = delete;
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(m_);
    const unsigned long generation = generation_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++generation_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const int parties_;
  int arrived_ = 0;
  unsigned long generation_ = 0;
};

// A counter that others can wait on reaching a value.
class counter {
 public:
  counter() = default;
  counter(const counter&) = delete;
  counter& operator=(const counter&) = delete;
  ~counter() { forget_mutex(m_); }
  void add(long n = 1) {
    std::lock_guard<std::mutex> lk(m_);
    value_ += n;
    cv_.notify_all();
  }
  long get() {
    std::lock_guard<std::mutex> lk(m_);
    return value_;
  }
  void wait_for_at_least(long target) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return value_ >= target; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long value_ = 0;
};

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_SYNC_HPP
