// A program compiled by hand against an installed checking library, with
// nothing on its command line about lock-order checking: it must check.
// Exits 0 when the inversion below was reported once.
#include <cstdio>

#include "nivor/thread/lock_guard.hpp"
#include "nivor/thread/lock_order.hpp"
#include "nivor/thread/mutex.hpp"

#if !NIVOR_LOCK_ORDER_CHECKS
#error "the installed headers did not carry the library's lock-order checking"
#endif

namespace {
int reports = 0;
void count(const nivor::lock_order_report&) {
  ++reports;
}
}  // namespace

int main() {
  nivor::set_lock_order_handler(count);
  nivor::mutex a;
  nivor::mutex b;
  {
    nivor::lock_guard<nivor::mutex> la(a);
    nivor::lock_guard<nivor::mutex> lb(b);
  }
  {
    nivor::lock_guard<nivor::mutex> lb(b);
    nivor::lock_guard<nivor::mutex> la(a);
  }
  std::printf("lock-order reports: %d\n", reports);
  return reports == 1 ? 0 : 1;
}
