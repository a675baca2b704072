// Interposing definitions. Each looks up the real function once with
// dlsym(RTLD_NEXT) (under a sanitizer that is the sanitizer's own
// interceptor, so its bookkeeping stays intact) and forwards to it unless a
// fault is armed. Everything here must work before static initialisation
// (the library allocates at load): the fault table is constant-initialised.
#include "support/fault_injection.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdlib.h>
#include <time.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <new>

#if __has_include(<valgrind/drd.h>)
#include <valgrind/drd.h>
#define NIVOR_DRD_IGNORE_VAR(x) DRD_IGNORE_VAR(x)
#define NIVOR_DRD_HAPPENS_BEFORE(p) ANNOTATE_HAPPENS_BEFORE(p)
#define NIVOR_DRD_HAPPENS_AFTER(p) ANNOTATE_HAPPENS_AFTER(p)
#else
#define NIVOR_DRD_IGNORE_VAR(x) static_cast<void>(0)
#define NIVOR_DRD_HAPPENS_BEFORE(p) static_cast<void>(p)
#define NIVOR_DRD_HAPPENS_AFTER(p) static_cast<void>(p)
#endif

namespace nivor_test {
namespace {

struct slot {
  std::atomic<bool> armed{false};
  std::atomic<long> countdown{0};  // the call that fails when it reaches 0
  std::atomic<bool> repeat{false};
  std::atomic<bool> all_threads{false};
  std::atomic<int> error{0};
  std::atomic<unsigned> failures{0};
  std::atomic<unsigned long> calls{0};
  pthread_t owner{};
  std::function<bool()>* when{nullptr};
  std::atomic<const void*> object{nullptr};  // null: calls on any object count
};

slot slots[static_cast<int>(call::count_)];

struct time_record {
  std::atomic<bool> seen{false};
  std::atomic<int> clock{0};
  std::atomic<long long> sec{0};
  std::atomic<long long> nsec{0};
};
time_record time_records[static_cast<int>(call::count_)];

// The calling thread's latest timed call (trivially constructed: no guard).
thread_local timed_call_record latest_timed_call_here{false, call::count_, {false, 0, 0, 0}};

void record_time(call c, clockid_t clock, const timespec* t) noexcept {
  latest_timed_call_here.seen = true;
  latest_timed_call_here.which = c;
  latest_timed_call_here.argument = {true, static_cast<int>(clock),
                                     t ? static_cast<long long>(t->tv_sec) : 0,
                                     t ? static_cast<long long>(t->tv_nsec) : 0};
  time_record& r = time_records[static_cast<int>(c)];
  r.clock.store(static_cast<int>(clock), std::memory_order_relaxed);
  r.sec.store(t ? static_cast<long long>(t->tv_sec) : 0, std::memory_order_relaxed);
  r.nsec.store(t ? static_cast<long long>(t->tv_nsec) : 0, std::memory_order_relaxed);
  r.seen.store(true, std::memory_order_release);
}

// This file is built without instrumentation, so ThreadSanitizer does not
// see the release and acquire on `armed` that order a fault's set-up before
// its use on another thread (a predicate is instrumented code): tell it.
// DRD does not model C++ atomics at all: the same annotation for it, and the
// fault table and the real functions' addresses, which are only ever
// touched atomically, are left out of its race detection.
extern "C" void __tsan_acquire(void* addr) __attribute__((weak));
extern "C" void __tsan_release(void* addr) __attribute__((weak));

void happens_before(void* addr) {
  if (__tsan_release) __tsan_release(addr);
  NIVOR_DRD_HAPPENS_BEFORE(addr);
}
void happens_after(void* addr) {
  if (__tsan_acquire) __tsan_acquire(addr);
  NIVOR_DRD_HAPPENS_AFTER(addr);
}

// Keeps a predicate from recursing into itself (it may allocate or lock).
thread_local bool in_predicate = false;
// The object of the call whose predicate runs on this thread.
thread_local const void* predicate_object = nullptr;

// 0: forward; otherwise the error to report.
int check(call c, const void* object = nullptr) noexcept {
  slot& s = slots[static_cast<int>(c)];
  s.calls.fetch_add(1, std::memory_order_relaxed);
  if (!s.armed.load(std::memory_order_acquire)) return 0;
  happens_after(&s);
  const void* const only = s.object.load(std::memory_order_relaxed);
  if (only && only != object) return 0;
  if (s.when) {
    if (in_predicate) return 0;
    in_predicate = true;
    predicate_object = object;
    bool hit = false;
    try {
      hit = (*s.when)();
    } catch (...) {
    }
    predicate_object = nullptr;
    in_predicate = false;
    if (!hit) return 0;
    s.failures.fetch_add(1, std::memory_order_relaxed);
    return s.error.load(std::memory_order_relaxed);
  }
  if (!s.all_threads.load(std::memory_order_relaxed) && !pthread_equal(s.owner, pthread_self()))
    return 0;
  const long left = s.countdown.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0 || (left < 0 && s.repeat.load(std::memory_order_relaxed))) {
    s.failures.fetch_add(1, std::memory_order_relaxed);
    return s.error.load(std::memory_order_relaxed);
  }
  return 0;
}

void arm(call c, int error, unsigned nth, bool repeat, bool all, std::function<bool()>* when,
         const void* object = nullptr) {
  slot& s = slots[static_cast<int>(c)];
  s.armed.store(false);
  s.object.store(object);
  s.error.store(error ? error : ENOMEM);  // 0 would mean "forward": never silently unarmed
  s.countdown.store(static_cast<long>(nth));
  s.repeat.store(repeat);
  s.all_threads.store(all);
  s.failures.store(0);
  s.owner = pthread_self();
  s.when = when;
  happens_before(&s);
  s.armed.store(true, std::memory_order_release);
}

// The real functions behind the interposers, looked up once each. The table
// is constant-initialised (no guard variable: a sanitizer runtime calls some
// of these during its own start-up, before guards work).
std::atomic<void*> real_functions[static_cast<int>(call::count_)];

template <class F>
F real(call c, const char* name) {
  std::atomic<void*>& cache = real_functions[static_cast<int>(c)];
  void* p = cache.load(std::memory_order_acquire);
  if (!p) {
    p = dlsym(RTLD_NEXT, name);
    if (!p) {
      std::fprintf(stderr, "fault_injection: no real %s\n", name);
      abort();
    }
    cache.store(p, std::memory_order_release);
  }
  return reinterpret_cast<F>(p);
}

// Before any test starts a thread.
[[maybe_unused]] const bool hidden_from_drd = [] {
  NIVOR_DRD_IGNORE_VAR(slots);
  NIVOR_DRD_IGNORE_VAR(real_functions);
  return true;
}();

}  // namespace

fault::fault(call c, int error, unsigned nth, bool repeat) : c_(c) {
  arm(c, error, nth, repeat, false, nullptr);
}
fault::fault(call c, int error, unsigned nth, bool repeat, any_thread_t) : c_(c) {
  arm(c, error, nth, repeat, true, nullptr);
}
fault::fault(call c, int error, unsigned nth, on target) : c_(c) {
  arm(c, error, nth, false, false, nullptr, target.object);
}
fault::fault(call c, int error, std::function<bool()> when) : c_(c) {
  arm(c, error, 1, true, true, new std::function<bool()>(std::move(when)));
}
fault::fault(call c, int error, on target, std::function<bool()> when) : c_(c) {
  arm(c, error, 1, true, true, new std::function<bool()>(std::move(when)), target.object);
}
fault::~fault() {
  slot& s = slots[static_cast<int>(c_)];
  s.armed.store(false, std::memory_order_release);
  // A predicate may still be running on another thread only if that thread
  // raced with this scope's end; tests end their faults after joining.
  delete s.when;
  s.when = nullptr;
}
unsigned fault::failures() const {
  return slots[static_cast<int>(c_)].failures.load();
}

const void* current_object() {
  return predicate_object;
}

unsigned long count(call c) {
  return slots[static_cast<int>(c)].calls.load();
}
void reset_counts() {
  for (auto& s : slots) s.calls.store(0);
  for (auto& r : time_records) r.seen.store(false);
}
time_argument last_time_argument(call c) {
  const time_record& r = time_records[static_cast<int>(c)];
  time_argument a;
  a.seen = r.seen.load(std::memory_order_acquire);
  a.clock = r.clock.load(std::memory_order_relaxed);
  a.sec = r.sec.load(std::memory_order_relaxed);
  a.nsec = r.nsec.load(std::memory_order_relaxed);
  return a;
}
timed_call_record last_timed_call_here() {
  return latest_timed_call_here;
}
const char* call_name(call c) {
  static const char* const names[] = {
      "pthread_create",
      "pthread_join",
      "pthread_detach",
      "pthread_attr_getdetachstate",
      "pthread_key_create",
      "pthread_setspecific",
      "pthread_mutex_init",
      "pthread_mutex_destroy",
      "pthread_mutex_lock",
      "pthread_mutex_unlock",
      "pthread_cond_init",
      "pthread_cond_destroy",
      "pthread_cond_broadcast",
      "pthread_cond_signal",
      "pthread_cond_wait",
      "pthread_cond_timedwait",
      "pthread_cond_clockwait",
      "sched_yield",
      "nanosleep",
      "sched_getaffinity",
      "operator new",
      "pthread_mutex_trylock",
      "pthread_attr_init",
      "pthread_attr_setstacksize",
      "pthread_mutex_timedlock",
      "pthread_mutex_clocklock",
      "pthread_rwlock_timedrdlock",
      "pthread_rwlock_timedwrlock",
      "pthread_rwlock_clockrdlock",
      "pthread_rwlock_clockwrlock",
      "futex_wait",
      "futex_wake",
  };
  static_assert(sizeof(names) / sizeof(names[0]) == static_cast<int>(call::count_),
                "one name per call");
  return names[static_cast<int>(c)];
}
void disarm_all() {
  for (auto& s : slots) s.armed.store(false);
}

}  // namespace nivor_test

using nivor_test::call;
using nivor_test::check;

// `object` is what a fault restricted with nivor_test::on compares: the
// call's first argument where that names a mutex, condition or attribute
// object, null otherwise.
#define NIVOR_FORWARD_ON(ret, name, params, args, object)           \
  extern "C" ret name params {                                      \
    if (const int e = check(call::name, object)) return e;          \
    return nivor_test::real<ret(*) params>(call::name, #name) args; \
  }
#define NIVOR_FORWARD(ret, name, params, args) NIVOR_FORWARD_ON(ret, name, params, args, nullptr)

NIVOR_FORWARD(int, pthread_create,
              (pthread_t * t, const pthread_attr_t* a, void* (*f)(void*), void* arg),
              (t, a, f, arg))
NIVOR_FORWARD(int, pthread_join, (pthread_t t, void** r), (t, r))
NIVOR_FORWARD(int, pthread_detach, (pthread_t t), (t))
NIVOR_FORWARD_ON(int, pthread_attr_getdetachstate, (const pthread_attr_t* a, int* s), (a, s), a)
NIVOR_FORWARD(int, pthread_key_create, (pthread_key_t * k, void (*d)(void*)), (k, d))
NIVOR_FORWARD(int, pthread_setspecific, (pthread_key_t k, const void* v), (k, v))
NIVOR_FORWARD_ON(int, pthread_mutex_init, (pthread_mutex_t * m, const pthread_mutexattr_t* a),
                 (m, a), m)
NIVOR_FORWARD_ON(int, pthread_mutex_destroy, (pthread_mutex_t * m), (m), m)
NIVOR_FORWARD_ON(int, pthread_mutex_lock, (pthread_mutex_t * m), (m), m)
NIVOR_FORWARD_ON(int, pthread_mutex_unlock, (pthread_mutex_t * m), (m), m)
NIVOR_FORWARD_ON(int, pthread_mutex_trylock, (pthread_mutex_t * m), (m), m)
NIVOR_FORWARD_ON(int, pthread_attr_init, (pthread_attr_t * a), (a), a)
NIVOR_FORWARD_ON(int, pthread_attr_setstacksize, (pthread_attr_t * a, size_t n), (a, n), a)
NIVOR_FORWARD_ON(int, pthread_cond_init, (pthread_cond_t * c, const pthread_condattr_t* a), (c, a),
                 c)
NIVOR_FORWARD_ON(int, pthread_cond_destroy, (pthread_cond_t * c), (c), c)
NIVOR_FORWARD_ON(int, pthread_cond_broadcast, (pthread_cond_t * c), (c), c)
NIVOR_FORWARD_ON(int, pthread_cond_signal, (pthread_cond_t * c), (c), c)
NIVOR_FORWARD_ON(int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m), c)
extern "C" int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m,
                                      const struct timespec* t) {
  nivor_test::record_time(call::pthread_cond_timedwait, CLOCK_REALTIME, t);
  if (const int e = check(call::pthread_cond_timedwait, c)) return e;
  return nivor_test::real<int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*)>(
      call::pthread_cond_timedwait, "pthread_cond_timedwait")(c, m, t);
}
extern "C" int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t k,
                                      const struct timespec* t) {
  nivor_test::record_time(call::pthread_cond_clockwait, k, t);
  if (const int e = check(call::pthread_cond_clockwait, c)) return e;
  return nivor_test::real<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*)>(
      call::pthread_cond_clockwait, "pthread_cond_clockwait")(c, m, k, t);
}
NIVOR_FORWARD(int, sched_yield, (void), ())

#if defined(__linux__)
// The futex calls (the wait slots sleep and wake through them). A fault
// makes the call fail with the armed error, as the kernel reports it.
extern "C" long syscall(long number, ...) noexcept {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_futex) {
    const long op = a[1] & FUTEX_CMD_MASK;
    const call c = op == FUTEX_WAKE ? call::futex_wake : call::futex_wait;
    if (op == FUTEX_WAKE || op == FUTEX_WAIT) {
      if (const int e = check(c, reinterpret_cast<const void*>(a[0]))) {
        errno = e;
        return -1;
      }
    }
  }
  return nivor_test::real<long (*)(long, ...)>(call::futex_wait, "syscall")(number, a[0], a[1],
                                                                            a[2], a[3], a[4], a[5]);
}
#endif

// The timed lock calls: their clock and deadline are recorded (see
// last_timed_call_here) before a fault is considered; the calls without a
// clock argument measure on CLOCK_REALTIME.
#define NIVOR_FORWARD_TIMED(name, object_type, realtime)                                      \
  extern "C" int name(object_type* o, const struct timespec* t) {                             \
    nivor_test::record_time(call::name, realtime, t);                                         \
    if (const int e = check(call::name, o)) return e;                                         \
    return nivor_test::real<int (*)(object_type*, const timespec*)>(call::name, #name)(o, t); \
  }
#define NIVOR_FORWARD_CLOCKED(name, object_type)                                                   \
  extern "C" int name(object_type* o, clockid_t k, const struct timespec* t) {                     \
    nivor_test::record_time(call::name, k, t);                                                     \
    if (const int e = check(call::name, o)) return e;                                              \
    return nivor_test::real<int (*)(object_type*, clockid_t, const timespec*)>(call::name, #name)( \
        o, k, t);                                                                                  \
  }
NIVOR_FORWARD_TIMED(pthread_mutex_timedlock, pthread_mutex_t, CLOCK_REALTIME)
NIVOR_FORWARD_CLOCKED(pthread_mutex_clocklock, pthread_mutex_t)
NIVOR_FORWARD_TIMED(pthread_rwlock_timedrdlock, pthread_rwlock_t, CLOCK_REALTIME)
NIVOR_FORWARD_TIMED(pthread_rwlock_timedwrlock, pthread_rwlock_t, CLOCK_REALTIME)
NIVOR_FORWARD_CLOCKED(pthread_rwlock_clockrdlock, pthread_rwlock_t)
NIVOR_FORWARD_CLOCKED(pthread_rwlock_clockwrlock, pthread_rwlock_t)

extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
  nivor_test::record_time(call::nanosleep, CLOCK_MONOTONIC, req);
  if (const int e = check(call::nanosleep)) {
    errno = e;
    return -1;
  }
  return nivor_test::real<int (*)(const struct timespec*, struct timespec*)>(call::nanosleep,
                                                                             "nanosleep")(req, rem);
}

extern "C" int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* set) {
  if (const int e = check(call::sched_getaffinity)) {
    errno = e;
    return -1;
  }
  return nivor_test::real<int (*)(pid_t, size_t, cpu_set_t*)>(call::sched_getaffinity,
                                                              "sched_getaffinity")(pid, size, set);
}

// Allocation: malloc-based, so leak checkers still see every block.
namespace {
void* allocate(std::size_t n) {
  if (check(call::operator_new)) throw std::bad_alloc();
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* allocate_aligned(std::size_t n, std::size_t align) {
  if (check(call::operator_new)) throw std::bad_alloc();
  void* p = nullptr;
  if (align < sizeof(void*)) align = sizeof(void*);
  if (posix_memalign(&p, align, n ? n : 1) != 0) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) {
  return allocate(n);
}
void* operator new[](std::size_t n) {
  return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate_aligned(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate_aligned(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
