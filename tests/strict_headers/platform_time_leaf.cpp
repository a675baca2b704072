// The time values' header is a leaf: it includes no other header of the
// library (deadline.hpp includes it, and defines the conversions from
// std::chrono that its constructors make), so the two cannot form a cycle.
#include "nivor/thread/detail/platform_time.hpp"

#if defined(NIVOR_THREAD_DETAIL_DEADLINE_HPP) || defined(NIVOR_CONFIG_HPP) || \
    defined(NIVOR_THREAD_PTHREAD_POSIX_HPP)
#error "nivor/thread/detail/platform_time.hpp includes another nivor header"
#endif

int main() {
  const nivor::detail::platform_duration d(std::int64_t{1500000000});
  const nivor::detail::real_platform_timepoint t(d);
  return t.getTs().tv_sec == 1 && d.getTs().tv_nsec == 500000000 ? 0 : 1;
}
