// A move-only void() callable, as an executor may store its tasks: the test
// executors' queues hold these.
#ifndef NIVOR_TESTS_SUPPORT_ANY_TASK_HPP
#define NIVOR_TESTS_SUPPORT_ANY_TASK_HPP

#include <memory>
#include <type_traits>
#include <utility>

namespace nivor_test {

class any_task {
 public:
  template <class F>
  explicit any_task(F&& f) : p_(new holder<std::decay_t<F>>(std::forward<F>(f))) {}
  void operator()() { p_->call(); }

 private:
  struct base {
    virtual ~base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct holder final : base {
    explicit holder(F&& fn) : f(std::move(fn)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<base> p_;
};

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_ANY_TASK_HPP
