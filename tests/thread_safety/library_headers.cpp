// Compiled by clang with -Wthread-safety -Werror (never linked): the
// library's own templates, instantiated, against their lock annotations.
// The shared state's guarded fields, the combinator states and the pool's
// lanes and shutdown state are touched only by code that holds their mutex
// or says why it is exempt; a template is checked only where it is used,
// so each kind of state is made here at least once.
#include <exception>
#include <memory>
#include <tuple>
#include <vector>

#include "nivor/thread.hpp"
#include "nivor/thread/async.hpp"
#include "nivor/thread/packaged_task.hpp"
#include "nivor/thread/promise.hpp"

namespace {

struct inline_executor {
  template <class Task>
  void post(Task&& t) {
    t();
  }
};

int twice(int x) {
  return 2 * x;
}

void promises_and_tasks() {
  nivor::promise<int> p;
  nivor::future<int> f = p.get_future();
  p.set_value(1);
  nivor::promise<void> q;
  q.set_exception(std::make_exception_ptr(1));
  nivor::promise<int> r;
  r.set_value_at_thread_exit(2);
  nivor::promise<int> x;
  x.set_exception_at_thread_exit(std::make_exception_ptr(2));

  nivor::packaged_task<int(int)> task(twice);
  nivor::future<int> g = task.get_future();
  task(3);
  task.reset();
  task.make_ready_at_thread_exit(4);
  static_cast<void>(f.get() + g.get());
}

void continuations_and_combinators() {
  inline_executor ex;
  nivor::future<int> a = nivor::async(nivor::launch::async, twice, 1);
  nivor::future<int> d = nivor::async(nivor::launch::deferred, twice, 2);
  nivor::future<int> t = a.then([](nivor::future<int> v) { return v.get() + 1; });
  nivor::future<int> td = d.then([](nivor::future<int> v) { return v.get() + 1; });
  nivor::future<int> te =
      nivor::make_ready_future(3).then(ex, [](nivor::future<int> v) { return v.get(); });
  nivor::shared_future<int> s = nivor::make_ready_future(4).share();
  nivor::future<void> e = nivor::make_exceptional_future<void>(std::make_exception_ptr(5));
  nivor::future<void> ready = nivor::make_ready_future();

  std::vector<nivor::future<int>> v;
  v.push_back(std::move(t));
  v.push_back(std::move(td));
  auto all = nivor::when_all(v.begin(), v.end());
  auto any = nivor::when_any(std::move(te), nivor::make_ready_future(6));
  auto all2 = nivor::when_all(std::move(e), std::move(ready));
  std::vector<nivor::future<int>> w;
  w.push_back(nivor::make_ready_future(7));
  auto any2 = nivor::when_any(w.begin(), w.end());
  nivor::wait_for_any(all, any, all2, any2, s);
  nivor::wait_for_all(all, any);
}

void pool() {
  nivor::thread_pool_options options;
  options.max_queued = 4;
  nivor::thread_pool bounded(1, nivor::thread_attributes(), options);
  nivor::future<int> f = bounded.submit(twice, 1);
  auto maybe = bounded.try_submit([] { return 2; });
  bounded.post([] {});
  bounded.wait_idle();
  bounded.stop();
  nivor::thread_pool plain(2);
  plain.submit([] {}).get();
  plain.join();
  static_cast<void>(f.get() + (maybe ? maybe->get() : 0) + static_cast<int>(plain.pending()));
}

}  // namespace

int main() {
  promises_and_tasks();
  continuations_and_combinators();
  pool();
}
