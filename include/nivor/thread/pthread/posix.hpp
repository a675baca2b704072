// nivor::posix: the platform calls that nivor's header code makes.
//
// The installed half of the porting interface: every call of the POSIX
// threads interface, the scheduler and the clocks that inline code in
// nivor's headers makes goes through one of these wrappers, and every
// platform #if of those headers is here (but for the assertion report's,
// in nivor/config.hpp). The library's own sources use the other half too
// (src/pthread/posix_private.hpp: thread start, join and detach, keys,
// sleeps, processor counts, the lock-order checker's calls), which is not
// installed, so a program that includes nivor's headers gets none of that
// half's system headers (<sys/syscall.h>, <linux/futex.h>, <execinfo.h>).
// A port to another platform changes these two files. The names do not
// repeat libc's, so a call that skips the layer stands out. The header
// undefines its own macros at its end.
//
// Concurrently: each wrapper is as safe to call from several threads as
// the call it makes.
// Blocks: the locks, the waits and yield block as their POSIX calls do;
// nothing else blocks.
// Throws: nothing. Each function makes its call once and returns the
// result unchanged: nothing here retries on EINTR or on any other result.
// The layer above decides what a result means (an exception, a check, a
// retry loop).
// Interruption: none of these is an interruption point; the waits built on
// them are.
//
//   Mutexes (each lock, unlock and destroy passes the lock-order hook):
//     mutex_init(m, attr)                 pthread_mutex_init
//     mutex_destroy(m)                    pthread_mutex_destroy
//     mutex_lock(m)                       pthread_mutex_lock
//     mutex_trylock(m)                    pthread_mutex_trylock
//     mutex_unlock(m)                     pthread_mutex_unlock
//     mutex_timedlock(m, real_abs)        a CLOCK_REALTIME deadline
//     mutex_monotonic_lock(m, mono_abs)   a CLOCK_MONOTONIC deadline
//     mutexattr_init(a), mutexattr_settype(a, type), mutexattr_destroy(a)
//   Reader-writer locks:
//     rwlock_init(l, attr), rwlock_destroy(l)
//     rwlock_rdlock(l), rwlock_wrlock(l)  blocking, read and write mode
//     rwlock_tryrdlock(l), rwlock_trywrlock(l)
//     rwlock_unlock(l)                    either mode
//     rwlock_timedrdlock(l, real_abs), rwlock_timedwrlock(l, real_abs)
//     rwlock_monotonic_rdlock(l, mono_abs), rwlock_monotonic_wrlock(l, mono_abs)
//     rwlockattr_init(a), rwlockattr_destroy(a)
//     rwlockattr_prefer_writers(a)        no new reader while a writer waits
//   Condition variables:
//     cond_init(c, attr), cond_destroy(c)
//     cond_broadcast(c), cond_signal(c)
//     cond_wait(c, m)                     pthread_cond_wait
//     cond_timedwait(c, m, real_abs)      a CLOCK_REALTIME deadline
//     cond_monotonic_wait(c, m, mono_abs) a CLOCK_MONOTONIC deadline
//   Clocks:
//     monotonic_clock_now(now)            CLOCK_MONOTONIC's time
//   Threads and their attributes:
//     thread_self()                       the calling thread's handle
//     thread_equal(a, b)                  whether two handles name one thread
//     thread_set_name(name)               names the calling thread
//     thread_name_max_bytes               the longest name kept (a constant)
//     thread_get_name(buf, size)          the calling thread's name
//     attr_init(a), attr_destroy(a)
//     attr_set_stack_size(a, size), attr_get_stack_size(a, size)
//     min_stack_size()                    the smallest stack a thread may have
//     page_size()                         the memory page size
//   Scheduling:
//     yield()                             sched_yield
//     cpu_pause()                         the processor's spin-wait hint
#ifndef NIVOR_THREAD_PTHREAD_POSIX_HPP
#define NIVOR_THREAD_PTHREAD_POSIX_HPP

// ThreadSanitizer intercepts the real-time lock variants but not the clock
// variants, so under it a clock lock's acquisition is announced by hand;
// without that it would see the later unlock of a mutex it never saw locked.
#if defined(__SANITIZE_THREAD__)
#define NIVOR_POSIX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NIVOR_POSIX_TSAN 1
#endif
#endif

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#if defined(NIVOR_POSIX_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

#include <cstddef>

#include "nivor/thread/detail/lock_order_hooks.hpp"

// glibc has had the clock variants (pthread_mutex_clocklock and the rest)
// since 2.30.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
#define NIVOR_POSIX_HAS_CLOCKLOCK 1
#endif

namespace nivor {
namespace posix {

inline int mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* attr) noexcept {
  return ::pthread_mutex_init(m, attr);
}
inline int mutex_destroy(pthread_mutex_t* m) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(destroy, m, ::pthread_mutex_destroy(m));
}
inline int mutex_lock(pthread_mutex_t* m) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(blocking_lock, m, ::pthread_mutex_lock(m));
}
inline int mutex_trylock(pthread_mutex_t* m) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(try_lock, m, ::pthread_mutex_trylock(m));
}
inline int mutex_unlock(pthread_mutex_t* m) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(unlock, m, ::pthread_mutex_unlock(m));
}
// Absolute deadline on the real-time clock.
inline int mutex_timedlock(pthread_mutex_t* m, const timespec* abstime) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(timed_lock, m, ::pthread_mutex_timedlock(m, abstime));
}

inline int mutexattr_init(pthread_mutexattr_t* a) noexcept {
  return ::pthread_mutexattr_init(a);
}
inline int mutexattr_settype(pthread_mutexattr_t* a, int type) noexcept {
  return ::pthread_mutexattr_settype(a, type);
}
inline int mutexattr_destroy(pthread_mutexattr_t* a) noexcept {
  return ::pthread_mutexattr_destroy(a);
}

inline int rwlock_init(pthread_rwlock_t* l, const pthread_rwlockattr_t* attr) noexcept {
  return ::pthread_rwlock_init(l, attr);
}
inline int rwlock_destroy(pthread_rwlock_t* l) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(destroy, l, ::pthread_rwlock_destroy(l));
}
inline int rwlock_rdlock(pthread_rwlock_t* l) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(blocking_lock, l, ::pthread_rwlock_rdlock(l));
}
inline int rwlock_wrlock(pthread_rwlock_t* l) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(blocking_lock, l, ::pthread_rwlock_wrlock(l));
}
inline int rwlock_tryrdlock(pthread_rwlock_t* l) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(try_lock, l, ::pthread_rwlock_tryrdlock(l));
}
inline int rwlock_trywrlock(pthread_rwlock_t* l) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(try_lock, l, ::pthread_rwlock_trywrlock(l));
}
// One unlock for both modes: the lock knows which one the caller holds.
inline int rwlock_unlock(pthread_rwlock_t* l) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(unlock, l, ::pthread_rwlock_unlock(l));
}
// Absolute deadlines on the real-time clock.
inline int rwlock_timedrdlock(pthread_rwlock_t* l, const timespec* abstime) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(timed_lock, l, ::pthread_rwlock_timedrdlock(l, abstime));
}
inline int rwlock_timedwrlock(pthread_rwlock_t* l, const timespec* abstime) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(timed_lock, l, ::pthread_rwlock_timedwrlock(l, abstime));
}
inline int rwlockattr_init(pthread_rwlockattr_t* a) noexcept {
  return ::pthread_rwlockattr_init(a);
}
inline int rwlockattr_destroy(pthread_rwlockattr_t* a) noexcept {
  return ::pthread_rwlockattr_destroy(a);
}
// Asks for a lock that lets no new reader in while a writer waits, so a
// steady stream of readers cannot starve writers. Where the platform has no
// such choice its own policy stays and the call reports success.
inline int rwlockattr_prefer_writers(pthread_rwlockattr_t* a) noexcept {
#if defined(__GLIBC__)
  return ::pthread_rwlockattr_setkind_np(a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
#else
  (void)a;
  return 0;
#endif
}

// Locks (and, in the cond section, a wait) with an absolute deadline on
// CLOCK_MONOTONIC, so the wait neither ends early nor late when the wall
// clock is set. Where the platform has no clock variants, the real-time
// call with the same remaining time stands in, through one conversion
// (detail::realtime_for_monotonic).
namespace detail {

#if !defined(NIVOR_POSIX_HAS_CLOCKLOCK)
// The real-time deadline that lies as far ahead as `mono_abstime` does now:
// the stand-in for every clock variant (locks and condition waits alike).
inline timespec realtime_for_monotonic(const timespec* mono_abstime) noexcept {
  timespec now_mono, now_real;
  ::clock_gettime(CLOCK_MONOTONIC, &now_mono);
  ::clock_gettime(CLOCK_REALTIME, &now_real);
  long long rel = (mono_abstime->tv_sec - now_mono.tv_sec) * 1000000000LL +
                  (mono_abstime->tv_nsec - now_mono.tv_nsec);
  if (rel < 0) rel = 0;
  const long long abs = now_real.tv_sec * 1000000000LL + now_real.tv_nsec + rel;
  timespec t;
  t.tv_sec = static_cast<time_t>(abs / 1000000000LL);
  t.tv_nsec = static_cast<long>(abs % 1000000000LL);
  return t;
}
#endif

// Runs `lock_call` as a timed acquisition of `addr` (read mode if `shared`),
// announcing it to ThreadSanitizer where that does not see it by itself
// (and to the lock-order checker, in a build that has it).
template <class Handle, class LockCall>
inline int announced_timed_lock(Handle* addr, bool shared, LockCall lock_call) noexcept {
#if defined(NIVOR_POSIX_TSAN)
  const unsigned mode = __tsan_mutex_try_lock | (shared ? __tsan_mutex_read_lock : 0u);
  __tsan_mutex_pre_lock(addr, mode);
  const int res = NIVOR_LOCK_ORDER_HOOK(timed_lock, addr, lock_call());
  __tsan_mutex_post_lock(addr, res == 0 ? mode : mode | __tsan_mutex_try_lock_failed, 0);
  return res;
#else
  (void)addr;
  (void)shared;
  return NIVOR_LOCK_ORDER_HOOK(timed_lock, addr, lock_call());
#endif
}

}  // namespace detail

// The time on CLOCK_MONOTONIC, the clock of every monotonic deadline below.
inline int monotonic_clock_now(timespec* now) noexcept {
  return ::clock_gettime(CLOCK_MONOTONIC, now);
}

inline int mutex_monotonic_lock(pthread_mutex_t* m, const timespec* mono_abstime) noexcept {
#if defined(NIVOR_POSIX_HAS_CLOCKLOCK)
  return detail::announced_timed_lock(
      m, false, [&] { return ::pthread_mutex_clocklock(m, CLOCK_MONOTONIC, mono_abstime); });
#else
  const timespec t = detail::realtime_for_monotonic(mono_abstime);
  return mutex_timedlock(m, &t);
#endif
}
inline int rwlock_monotonic_rdlock(pthread_rwlock_t* l, const timespec* mono_abstime) noexcept {
#if defined(NIVOR_POSIX_HAS_CLOCKLOCK)
  return detail::announced_timed_lock(
      l, true, [&] { return ::pthread_rwlock_clockrdlock(l, CLOCK_MONOTONIC, mono_abstime); });
#else
  const timespec t = detail::realtime_for_monotonic(mono_abstime);
  return rwlock_timedrdlock(l, &t);
#endif
}
inline int rwlock_monotonic_wrlock(pthread_rwlock_t* l, const timespec* mono_abstime) noexcept {
#if defined(NIVOR_POSIX_HAS_CLOCKLOCK)
  return detail::announced_timed_lock(
      l, false, [&] { return ::pthread_rwlock_clockwrlock(l, CLOCK_MONOTONIC, mono_abstime); });
#else
  const timespec t = detail::realtime_for_monotonic(mono_abstime);
  return rwlock_timedwrlock(l, &t);
#endif
}

inline int cond_init(pthread_cond_t* c, const pthread_condattr_t* attr) noexcept {
  return ::pthread_cond_init(c, attr);
}
inline int cond_destroy(pthread_cond_t* c) noexcept {
  return ::pthread_cond_destroy(c);
}
inline int cond_broadcast(pthread_cond_t* c) noexcept {
  return ::pthread_cond_broadcast(c);
}
inline int cond_signal(pthread_cond_t* c) noexcept {
  return ::pthread_cond_signal(c);
}
inline int cond_wait(pthread_cond_t* c, pthread_mutex_t* m) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(cond_wait, m, ::pthread_cond_wait(c, m));
}
inline int cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* abstime) noexcept {
  return NIVOR_LOCK_ORDER_HOOK(cond_wait, m, ::pthread_cond_timedwait(c, m, abstime));
}
// A wait whose deadline is measured on CLOCK_MONOTONIC, so it neither ends
// early nor late when the wall clock jumps. Where the platform lacks a clock
// wait, the real-time wait with the same remaining time is the fallback.
inline int cond_monotonic_wait(pthread_cond_t* c, pthread_mutex_t* m,
                               const timespec* mono_abstime) noexcept {
#if defined(NIVOR_POSIX_HAS_CLOCKLOCK)
  return NIVOR_LOCK_ORDER_HOOK(cond_wait, m,
                               ::pthread_cond_clockwait(c, m, CLOCK_MONOTONIC, mono_abstime));
#else
  const timespec t = detail::realtime_for_monotonic(mono_abstime);
  return cond_timedwait(c, m, &t);
#endif
}

// The calling thread's handle, and whether two handles name one thread.
inline pthread_t thread_self() noexcept {
  return ::pthread_self();
}
inline bool thread_equal(pthread_t a, pthread_t b) noexcept {
  return ::pthread_equal(a, b) != 0;
}
// Names the calling thread (macOS names only the calling thread, so the
// call there takes no handle).
inline int thread_set_name(const char* name) noexcept {
#if defined(__APPLE__)
  return ::pthread_setname_np(name);
#else
  return ::pthread_setname_np(::pthread_self(), name);
#endif
}
// The longest thread name the platform keeps, in bytes, without the
// terminator.
#if defined(__APPLE__)
constexpr std::size_t thread_name_max_bytes = 63;
#else
constexpr std::size_t thread_name_max_bytes = 15;
#endif
// The calling thread's name, terminated, into buf[0, size).
inline int thread_get_name(char* buf, std::size_t size) noexcept {
  return ::pthread_getname_np(::pthread_self(), buf, size);
}

inline int attr_init(pthread_attr_t* attr) noexcept {
  return ::pthread_attr_init(attr);
}
inline int attr_destroy(pthread_attr_t* attr) noexcept {
  return ::pthread_attr_destroy(attr);
}
inline int attr_set_stack_size(pthread_attr_t* attr, std::size_t size) noexcept {
  return ::pthread_attr_setstacksize(attr, size);
}
inline int attr_get_stack_size(const pthread_attr_t* attr, std::size_t* size) noexcept {
  return ::pthread_attr_getstacksize(attr, size);
}

// The smallest stack a thread may be given.
inline std::size_t min_stack_size() noexcept {
  return static_cast<std::size_t>(PTHREAD_STACK_MIN);
}
// The memory page size in bytes; -1 when the system cannot tell.
inline long page_size() noexcept {
  return ::sysconf(_SC_PAGESIZE);
}

inline int yield() noexcept {
  return ::sched_yield();
}
// A hint to the processor that this thread is spinning on a word another
// thread will change (no system call; lets a sibling hyperthread run).
inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace posix
}  // namespace nivor

// The choices above are this header's own: a program that includes it
// keeps none of them.
#undef NIVOR_POSIX_TSAN
#undef NIVOR_POSIX_HAS_CLOCKLOCK

#endif  // NIVOR_THREAD_PTHREAD_POSIX_HPP
