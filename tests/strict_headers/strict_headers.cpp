// Every public header, included through a plain -I (not as a system
// header), and the templates a typical program instantiates, compiled with
// a strict warning set and -Werror: a warning from a nivor header in a
// user's strict build is a build failure there.
#include "nivor/thread.hpp"
// Generated at configure time: one #include line per public header, so a
// header added later is checked without editing this file.
#include "all_public_headers.hpp"
// Generated from the project's version (not under include/, so not in the
// list above).
#include "nivor/version.hpp"

#include <chrono>
#include <string>
#include <utility>

static_assert(NIVOR_VERSION ==
                  NIVOR_VERSION_MAJOR * 1000000 + NIVOR_VERSION_MINOR * 1000 + NIVOR_VERSION_PATCH,
              "NIVOR_VERSION is the one-number form of the version");

namespace {

int counter = 0;
nivor::once_flag once;

void add(int n) {
  counter += n;
}

}  // namespace

int main() {
  nivor::mutex m;
  nivor::condition_variable cv;
  nivor::condition_variable_any cva;
  {
    nivor::unique_lock<nivor::mutex> lk(m);
    (void)cv.wait_for(lk, std::chrono::milliseconds(0));
    (void)cv.wait_until(lk, std::chrono::system_clock::now(), [] { return true; });
    (void)cva.wait_for(lk, std::chrono::milliseconds(0), [] { return true; });
  }
  { nivor::lock_guard<nivor::mutex> g(m); }
  nivor::recursive_mutex rm;
  nivor::timed_mutex tm;
  nivor::shared_mutex sm;
  { nivor::scoped_lock<nivor::mutex, nivor::recursive_mutex> both(m, rm); }
  {
    nivor::unique_lock<nivor::timed_mutex> lk(tm, std::chrono::seconds(1));
    nivor::shared_lock<nivor::shared_mutex> s(sm);
  }
  (void)nivor::try_lock(m, rm);
  m.unlock();
  rm.unlock();

  nivor::thread t(add, 1);
  t.join();
  nivor::thread_attributes attrs;
  attrs.set_stack_size(1 << 20);
  nivor::thread u(attrs, [] { add(2); });
  u.join();
  nivor::call_once(once, add, 3);

  nivor::promise<int> p;
  nivor::future<int> f = p.get_future();
  p.set_value(4);
  nivor::shared_future<int> sf = f.share();
  counter += sf.get();
  nivor::packaged_task<int(int)> task([](int x) { return x * 2; });
  nivor::future<int> tf = task.get_future();
  task(5);
  counter += tf.get();
  counter += nivor::async(nivor::launch::deferred, [] { return 6; }).get();
  nivor::future<std::string> fs = nivor::async([] { return std::string("x"); });
  (void)fs.wait_for(std::chrono::seconds(0));

  nivor::thread_specific_ptr<int> tss;
  tss.reset(new int(7));
  counter += *tss;

  const nivor::system::error_code ec(1, nivor::system::generic_category());
  const std::error_code sec = ec;
  return sec.value() == 1 && counter > 0 ? 0 : 1;
}
