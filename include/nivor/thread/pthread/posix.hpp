// The one thin layer over raw POSIX threads calls. Each function makes its
// POSIX call once and returns the result unchanged: nothing here retries on
// EINTR or on any other result, and nothing throws. The layer above decides
// what a result means (an exception, a check, a retry loop).
#ifndef NIVOR_THREAD_PTHREAD_POSIX_HPP
#define NIVOR_THREAD_PTHREAD_POSIX_HPP

#include <pthread.h>
#include <sched.h>
#include <time.h>

namespace nivor {
namespace posix {

inline int pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* attr) noexcept {
  return ::pthread_mutex_init(m, attr);
}
inline int pthread_mutex_destroy(pthread_mutex_t* m) noexcept { return ::pthread_mutex_destroy(m); }
inline int pthread_mutex_lock(pthread_mutex_t* m) noexcept { return ::pthread_mutex_lock(m); }
inline int pthread_mutex_trylock(pthread_mutex_t* m) noexcept { return ::pthread_mutex_trylock(m); }
inline int pthread_mutex_unlock(pthread_mutex_t* m) noexcept { return ::pthread_mutex_unlock(m); }

inline int pthread_cond_init(pthread_cond_t* c, const pthread_condattr_t* attr) noexcept {
  return ::pthread_cond_init(c, attr);
}
inline int pthread_cond_destroy(pthread_cond_t* c) noexcept { return ::pthread_cond_destroy(c); }
inline int pthread_cond_broadcast(pthread_cond_t* c) noexcept { return ::pthread_cond_broadcast(c); }
inline int pthread_cond_signal(pthread_cond_t* c) noexcept { return ::pthread_cond_signal(c); }
inline int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) noexcept {
  return ::pthread_cond_wait(c, m);
}
inline int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m,
                                  const timespec* abstime) noexcept {
  return ::pthread_cond_timedwait(c, m, abstime);
}

inline int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*start)(void*),
                          void* arg) noexcept {
  return ::pthread_create(t, attr, start, arg);
}
inline int pthread_join(pthread_t t, void** result) noexcept { return ::pthread_join(t, result); }
inline int pthread_detach(pthread_t t) noexcept { return ::pthread_detach(t); }
inline int pthread_attr_getdetachstate(const pthread_attr_t* attr, int* state) noexcept {
  return ::pthread_attr_getdetachstate(attr, state);
}
inline int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) noexcept {
  return ::pthread_key_create(key, destructor);
}
inline void* pthread_getspecific(pthread_key_t key) noexcept { return ::pthread_getspecific(key); }
inline int pthread_setspecific(pthread_key_t key, const void* value) noexcept {
  return ::pthread_setspecific(key, value);
}
inline int sched_yield() noexcept { return ::sched_yield(); }
inline int nanosleep(const timespec* req, timespec* rem) noexcept { return ::nanosleep(req, rem); }

// A wait whose deadline is measured on CLOCK_MONOTONIC, so it neither ends
// early nor late when the wall clock jumps. Where the platform lacks a clock
// wait, the real-time wait with the same remaining time is the fallback.
inline int pthread_cond_monotonic_wait(pthread_cond_t* c, pthread_mutex_t* m,
                                       const timespec* mono_abstime) noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
  return ::pthread_cond_clockwait(c, m, CLOCK_MONOTONIC, mono_abstime);
#else
  timespec now_mono, now_real;
  ::clock_gettime(CLOCK_MONOTONIC, &now_mono);
  ::clock_gettime(CLOCK_REALTIME, &now_real);
  long long rel = (mono_abstime->tv_sec - now_mono.tv_sec) * 1000000000LL +
                  (mono_abstime->tv_nsec - now_mono.tv_nsec);
  if (rel < 0) rel = 0;
  long long abs = now_real.tv_sec * 1000000000LL + now_real.tv_nsec + rel;
  timespec t;
  t.tv_sec = static_cast<time_t>(abs / 1000000000LL);
  t.tv_nsec = static_cast<long>(abs % 1000000000LL);
  return ::pthread_cond_timedwait(c, m, &t);
#endif
}

}  // namespace posix
}  // namespace nivor

#endif  // NIVOR_THREAD_PTHREAD_POSIX_HPP
