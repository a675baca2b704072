// The one thin layer over raw POSIX threads calls. Each function makes its
// POSIX call once and returns the result unchanged: nothing here retries on
// EINTR or on any other result, and nothing throws. The layer above decides
// what a result means (an exception, a check, a retry loop).
#ifndef NIVOR_THREAD_PTHREAD_POSIX_HPP
#define NIVOR_THREAD_PTHREAD_POSIX_HPP

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <climits>
#include <cstdint>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "nivor/thread/detail/lock_order_hooks.hpp"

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
// clock is set. glibc has had the clock variants since 2.30. Elsewhere the
// real-time call with the same remaining time stands in, through one
// conversion (detail::realtime_for_monotonic).
//
// ThreadSanitizer intercepts the real-time variants but not these, so under
// it the acquisition is announced by hand; without that it would see the
// later unlock of a mutex it never saw locked.
#if defined(__SANITIZE_THREAD__)
#define NIVOR_POSIX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NIVOR_POSIX_TSAN 1
#endif
#endif

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
#define NIVOR_POSIX_HAS_CLOCKLOCK 1
#endif

}  // namespace posix
}  // namespace nivor

#if defined(NIVOR_POSIX_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace nivor {
namespace posix {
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

// Threads, keys, names, attributes, processors and clocks.

}  // namespace posix
}  // namespace nivor

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstddef>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#else
#include <sys/syscall.h>
#endif

namespace nivor {
namespace posix {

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
// Whether the calling thread is the process's initial thread (on Linux: its
// kernel thread id is the process id).
inline bool thread_is_initial() noexcept {
#if defined(__APPLE__)
  return ::pthread_main_np() != 0;
#else
  return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
#endif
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
// The processors online; 0 or less when the system cannot tell.
inline long online_processors() noexcept {
#if defined(__APPLE__)
  int count = 0;
  size_t size = sizeof(count);
  return ::sysctlbyname("hw.ncpu", &count, &size, nullptr, 0) ? 0 : count;
#else
  return ::sysconf(_SC_NPROCESSORS_ONLN);
#endif
}
// The physical cores as the system reports them; -1 where it has no such
// call (Linux: the caller reads the processor topology itself), 0 when the
// call fails.
inline long reported_physical_processors() noexcept {
#if defined(__APPLE__)
  int count = 0;
  size_t size = sizeof(count);
  return ::sysctlbyname("hw.physicalcpu", &count, &size, nullptr, 0) ? 0 : count;
#else
  return -1;
#endif
}
// The processors in the calling process's affinity mask, read into a set
// sized for `cpus` processors (up to CPU_SETSIZE: a set on the stack).
// -1 with errno set when the mask cannot be read: EINVAL when the set is
// smaller than the kernel's mask, ENOMEM when no set could be allocated,
// ENOSYS where the platform has no affinity mask.
inline int affinity_count(std::size_t cpus) noexcept {
#if defined(__linux__)
  if (cpus <= static_cast<std::size_t>(CPU_SETSIZE)) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
    return CPU_COUNT(&set);
  }
  cpu_set_t* const big = CPU_ALLOC(cpus);
  if (!big) {
    errno = ENOMEM;
    return -1;
  }
  const std::size_t size = CPU_ALLOC_SIZE(cpus);
  CPU_ZERO_S(size, big);
  const bool ok = ::sched_getaffinity(0, size, big) == 0;
  const int n = ok ? CPU_COUNT_S(size, big) : -1;
  const int saved = errno;
  CPU_FREE(big);
  errno = saved;
  return n;
#else
  (void)cpus;
  errno = ENOSYS;
  return -1;
#endif
}

inline int thread_create(pthread_t* t, const pthread_attr_t* attr, void* (*start)(void*),
                         void* arg) noexcept {
  return ::pthread_create(t, attr, start, arg);
}
inline int thread_join(pthread_t t, void** result) noexcept {
  return ::pthread_join(t, result);
}
inline int thread_detach(pthread_t t) noexcept {
  return ::pthread_detach(t);
}
inline int attr_getdetachstate(const pthread_attr_t* attr, int* state) noexcept {
  return ::pthread_attr_getdetachstate(attr, state);
}
inline int key_create(pthread_key_t* key, void (*destructor)(void*)) noexcept {
  return ::pthread_key_create(key, destructor);
}
inline void* key_get(pthread_key_t key) noexcept {
  return ::pthread_getspecific(key);
}
inline int key_set(pthread_key_t key, const void* value) noexcept {
  return ::pthread_setspecific(key, value);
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
inline int sleep_relative(const timespec* req, timespec* rem) noexcept {
  return ::nanosleep(req, rem);
}

// The kernel's wait on a 32-bit word, where the platform has one (Linux's
// futex, process-private). NIVOR_POSIX_HAS_FUTEX says whether it does;
// without it the wait slots sleep on their condition variable instead.
#if defined(__linux__)
#define NIVOR_POSIX_HAS_FUTEX 1
// Sleeps while *word == expected. Returns 0 when woken, -1 with errno
// EAGAIN when the word already differed, EINTR after a signal handler:
// every caller looks at its own state again whatever the result.
inline long futex_wait_while(std::uint32_t* word, std::uint32_t expected) noexcept {
  return ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
// Wakes every thread sleeping in futex_wait_while on `word`.
inline long futex_wake_every(std::uint32_t* word) noexcept {
  return ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}
#else
#define NIVOR_POSIX_HAS_FUTEX 0
#endif

}  // namespace posix
}  // namespace nivor

#if NIVOR_LOCK_ORDER_CHECKS
// The lock-order checker's own calls, only in a build that has it. None is
// hooked, and none takes a lock the checker watches: the checker sits below
// every nivor mutex. Linux has the futex; elsewhere the wait spins.
#include <errno.h>
#include <unistd.h>

#include <cstdint>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif
#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define NIVOR_POSIX_HAS_BACKTRACE 1
#endif

namespace nivor {
namespace posix {

// Sleeps while *word == expected (or returns at once; callers loop).
inline void futex_wait(int* word, int expected) noexcept {
#if defined(__linux__)
  ::syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#else
  (void)word;
  (void)expected;
  ::sched_yield();
#endif
}
// Wakes one thread sleeping in futex_wait on `word`.
inline void futex_wake_one(int* word) noexcept {
#if defined(__linux__)
  ::syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  (void)word;
#endif
}
// The kernel's number for the calling thread (what debuggers and `top`
// show), 0 where there is none.
inline long kernel_thread_id() noexcept {
#if defined(__linux__)
  return static_cast<long>(::syscall(SYS_gettid));
#elif defined(__APPLE__)
  std::uint64_t id = 0;
  ::pthread_threadid_np(nullptr, &id);
  return static_cast<long>(id);
#else
  return 0;
#endif
}
inline int at_fork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  return ::pthread_atfork(prepare, parent, child);
}
// Whether a lock of `m` by the thread that holds it takes it once more (a
// recursive mutex) rather than waiting for itself. glibc keeps the type in
// the mutex; elsewhere a try tells: it takes a recursive mutex (given back
// at once) or fails at its level limit, and is refused by any other kind.
inline bool mutex_is_recursive(pthread_mutex_t* m) noexcept {
#if defined(__GLIBC__)
  return (m->__data.__kind & 3) == PTHREAD_MUTEX_RECURSIVE;
#else
  const int res = ::pthread_mutex_trylock(m);
  if (res == 0) ::pthread_mutex_unlock(m);
  return res == 0 || res == EAGAIN;
#endif
}
// The return addresses of the calling thread's stack, innermost first; 0
// where the platform cannot tell.
inline int stack_capture(void** frames, int max) noexcept {
#if defined(NIVOR_POSIX_HAS_BACKTRACE)
  return ::backtrace(frames, max);
#else
  (void)frames;
  (void)max;
  return 0;
#endif
}
// Symbol texts for `frames`, one malloc'd block the caller frees; null where
// the platform cannot tell.
inline char** stack_symbols(void* const* frames, int n) noexcept {
#if defined(NIVOR_POSIX_HAS_BACKTRACE)
  return ::backtrace_symbols(frames, n);
#else
  (void)frames;
  (void)n;
  return nullptr;
#endif
}

}  // namespace posix
}  // namespace nivor
#endif  // NIVOR_LOCK_ORDER_CHECKS

#endif  // NIVOR_THREAD_PTHREAD_POSIX_HPP
