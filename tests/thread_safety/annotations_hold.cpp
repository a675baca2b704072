// Compiled by clang with -Wthread-safety -Werror (never linked): nivor::mutex
// and lock_guard carry the capability annotations, so correct locking of a
// guarded field passes the analysis.
#include "nivor/thread/lock_guard.hpp"
#include "nivor/thread/mutex.hpp"

class counter {
 public:
  void add_scoped() {
    nivor::lock_guard<nivor::mutex> lk(m);
    ++value;
  }
  void add_by_hand() {
    m.lock();
    ++value;
    m.unlock();
  }
  bool add_if_free() {
    if (!m.try_lock()) return false;
    ++value;
    m.unlock();
    return true;
  }
  void add_locked() NIVOR_REQUIRES(m) { ++value; }
  void add_adopting() {
    m.lock();
    nivor::lock_guard<nivor::mutex> lk(m, nivor::adopt_lock);
    add_locked();
  }

 private:
  nivor::mutex m;
  int value NIVOR_GUARDED_BY(m) = 0;
};

int main() {
  counter c;
  c.add_scoped();
  c.add_by_hand();
  c.add_adopting();
  return c.add_if_free() ? 0 : 1;
}
