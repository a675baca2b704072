// Internal: the private half of the POSIX seam, the platform calls only the
// library makes.
//
// The library's own half of the porting interface: the platform calls that
// only the library's sources make, and the platform choices they need. It
// is not installed; the installed half, nivor/thread/pthread/posix.hpp,
// holds what the headers' inline code calls and is included from here, so
// a source file includes this header alone.
//
// Concurrently: each wrapper is as safe to call from several threads as
// the call it makes.
// Blocks: thread_join, sleep_relative and futex_wait block as their calls
// do; nothing else blocks.
// Throws: nothing. Each function makes its call once and returns the
// result unchanged, with no retry.
// Interruption: none of these is an interruption point.
//
//   Threads:
//     thread_create(t, attr, start, arg)  pthread_create
//     thread_join(t, result)              pthread_join
//     thread_detach(t)                    pthread_detach
//     attr_getdetachstate(attr, state)    pthread_attr_getdetachstate
//     thread_is_initial()                 whether this is the process's first thread
//     kernel_thread_id()                  the kernel's number for the calling thread
//   Thread-specific keys:
//     key_create(key, destructor), key_get(key), key_set(key, value)
//   Sleeping:
//     sleep_relative(req, rem)            nanosleep
//   Processors:
//     online_processors()                 the processors online
//     reported_physical_processors()      the cores, where the system counts them
//     affinity_count(cpus)                the processors in the affinity mask
//     affinity_set_processors             the processors a set on the stack holds
//     cgroup_cpu_limits                   whether cgroups may limit the processors
//   The lock-order checker's calls (none passes a lock-order hook):
//     futex_wait(word, expected), futex_wake_one(word),
//     futex_wait_while(word, expected), futex_wake_every(word) (NIVOR_POSIX_HAS_FUTEX)
//     at_fork(prepare, parent, child)     pthread_atfork
//     mutex_is_recursive(m)               whether a relock by the owner nests
//     stack_capture(frames, max)          the calling thread's return addresses
//     stack_symbols(frames, n)            their symbol texts
#ifndef NIVOR_SRC_PTHREAD_POSIX_PRIVATE_HPP
#define NIVOR_SRC_PTHREAD_POSIX_PRIVATE_HPP

#if __has_include(<execinfo.h>)
#define NIVOR_POSIX_HAS_BACKTRACE 1
#endif

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#elif defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#endif
#if defined(NIVOR_POSIX_HAS_BACKTRACE)
#include <execinfo.h>
#endif

#include <climits>
#include <cstddef>
#include <cstdint>

#include "nivor/thread/pthread/posix.hpp"

namespace nivor {
namespace posix {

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
// Whether the calling thread is the process's initial thread (on Linux: its
// kernel thread id is the process id).
inline bool thread_is_initial() noexcept {
#if defined(__APPLE__)
  return ::pthread_main_np() != 0;
#else
  return ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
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

inline int key_create(pthread_key_t* key, void (*destructor)(void*)) noexcept {
  return ::pthread_key_create(key, destructor);
}
inline void* key_get(pthread_key_t key) noexcept {
  return ::pthread_getspecific(key);
}
inline int key_set(pthread_key_t key, const void* value) noexcept {
  return ::pthread_setspecific(key, value);
}

inline int sleep_relative(const timespec* req, timespec* rem) noexcept {
  return ::nanosleep(req, rem);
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
// sized for `cpus` processors (up to affinity_set_processors: a set on the
// stack). -1 with errno set when the mask cannot be read: EINVAL when the
// set is smaller than the kernel's mask, ENOMEM when no set could be
// allocated, ENOSYS where the platform has no affinity mask.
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
// The processors of the fixed-size affinity set (1024 on Linux), the size
// to ask affinity_count for first; 0 where there is no affinity mask.
#if defined(__linux__)
constexpr std::size_t affinity_set_processors = CPU_SETSIZE;
#else
constexpr std::size_t affinity_set_processors = 0;
#endif
// Whether the processors a process may use can be limited by a cgroup CPU
// quota (Linux), so that the quota is worth reading.
#if defined(__linux__)
constexpr bool cgroup_cpu_limits = true;
#else
constexpr bool cgroup_cpu_limits = false;
#endif

// Sleeps while *word == expected (or returns at once; callers loop). Linux
// has the futex; elsewhere the wait gives the processor up once.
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

#undef NIVOR_POSIX_HAS_BACKTRACE

#endif  // NIVOR_SRC_PTHREAD_POSIX_PRIVATE_HPP
