// Compiled by clang with -Wthread-safety -Werror: writing a field guarded by
// a nivor::mutex without holding it must be rejected.
#include "nivor/thread/mutex.hpp"

class counter {
 public:
  void add_unlocked() { ++value; }

 private:
  nivor::mutex m;
  int value NIVOR_GUARDED_BY(m) = 0;
};

int main() {
  counter c;
  c.add_unlocked();
}
