// The table of wait slots behind latch, barrier and the semaphores, and the
// sleep and the wake on a slot.
#include "nivor/thread/detail/wait_slot.hpp"

#include <atomic>
#include <cstdint>

#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/pthread/thread_data.hpp"
#include "pthread/cpu_info.hpp"
#include "pthread/posix_private.hpp"
#include "pthread/wait_slot_table.hpp"

namespace nivor {
namespace detail {

namespace {

constexpr unsigned slot_bits = 7;  // 128 slots of three cache lines each
constexpr std::size_t slot_count = std::size_t(1) << slot_bits;

// The table once made; read by thread::interrupt to recognise a slot's
// condition in a record.
std::atomic<wait_slot*> made_table{nullptr};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the futex word is the atomic");

#if NIVOR_POSIX_HAS_FUTEX
std::uint32_t* futex_word(wait_slot& s) noexcept {
  return reinterpret_cast<std::uint32_t*>(&s.sequence);
}
#endif

// Notifies the slot's condition: its timed sleepers, and every sleeper
// where there is no futex.
void notify_condition(wait_slot& s) noexcept {
  {
    lock_guard<mutex> lk(s.m);
    ++s.cv_generation;
  }
  s.cv.notify_all();
}

}  // namespace

wait_slot& wait_slot_for(const void* address) {
  // Made on first use (thread-safe local static), never destroyed: a
  // thread may still wake a slot while the process exits.
  static wait_slot* const table = [] {
    wait_slot* t = new wait_slot[slot_count];
    made_table.store(t, std::memory_order_release);
    return t;
  }();
  // Fibonacci hashing of the address; its low bits are alignment.
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address) >> 3;
  const std::uint64_t h = static_cast<std::uint64_t>(a) * 0x9E3779B97F4A7C15ull;
  return table[h >> (64 - slot_bits)];
}

namespace {

// The slot whose condition `cond` is, or null (another condition, or no
// table yet).
wait_slot* slot_of_condition(const pthread_cond_t* cond) noexcept {
  wait_slot* const table = made_table.load(std::memory_order_acquire);
  if (table == nullptr || cond == nullptr) return nullptr;
  const auto c = reinterpret_cast<std::uintptr_t>(cond);
  const auto first = reinterpret_cast<std::uintptr_t>(table);
  if (c < first || c >= first + slot_count * sizeof(wait_slot)) return nullptr;
  wait_slot& s = table[(c - first) / sizeof(wait_slot)];
  return s.cv.native_handle() == cond ? &s : nullptr;
}

// Increments the slot's sequence and wakes its untimed sleepers.
void wake_slot_sequence(wait_slot& s) noexcept {
  // Release: a sleeper that reads the new value has seen the update that
  // made the waker wake the slot (the sleeper looks at its object's word
  // again in any case).
  s.sequence.fetch_add(1, std::memory_order_release);
#if NIVOR_POSIX_HAS_FUTEX
  posix::futex_wake_every(futex_word(s));
#endif
}

}  // namespace

void wake_sequence_of_slot_condition(const pthread_cond_t* cond) noexcept {
  if (wait_slot* const s = slot_of_condition(cond)) wake_slot_sequence(*s);
}

void wake_slot(wait_slot& s) noexcept {
#if NIVOR_POSIX_HAS_FUTEX
  wake_slot_sequence(s);
  // Seen by coherence when the timed sleeper announced itself before the
  // update this wake follows (its count came first, by a read-modify-
  // write, and the waker's own read-modify-write read the announcement).
  if (s.timed_sleepers.load(std::memory_order_seq_cst) != 0) notify_condition(s);
#else
  s.sequence.fetch_add(1, std::memory_order_release);
  notify_condition(s);
#endif
}

#if NIVOR_POSIX_HAS_FUTEX
namespace {

// What an untimed sleeper publishes as its waiting mutex: thread::interrupt
// locks it (a leaf, held by nobody else) around its broadcast of the slot's
// condition, which wakes only the slot's timed sleepers, spuriously. Not
// the slot's mutex: a timed sleeper holds that while it takes its own
// record's state_mutex, the other way round from an interrupter.
pthread_mutex_t published_sleep_mutex = PTHREAD_MUTEX_INITIALIZER;

// The record's side of an untimed sleep: the slot's condition is published
// as a condition wait's would be (so thread::interrupt finds it and wakes
// the sequence, and a waiting thread looks the same to whoever inspects
// its record), and a request pending at either end is taken and thrown.
// Lock order: the record's state_mutex alone; nothing is held across the
// futex wait.
void publish_sleep(thread_data_base& r, wait_slot& s) {
  lock_guard<mutex> lk(r.state_mutex);
  if (r.interruption_pending) {
    r.interruption_pending = false;
    throw thread_interrupted();
  }
  r.waiting_mutex = &published_sleep_mutex;
  r.current_cond = s.cv.native_handle();
}
void unpublish_sleep(thread_data_base& r, bool take_request) {
  lock_guard<mutex> lk(r.state_mutex);
  r.waiting_mutex = nullptr;
  r.current_cond = nullptr;
  if (take_request && r.interruption_pending) {
    r.interruption_pending = false;
    throw thread_interrupted();
  }
}

}  // namespace
#endif

void sleep_on_slot(wait_slot& s, std::uint32_t ticket, bool take_late_request) {
#if NIVOR_POSIX_HAS_FUTEX
  thread_data_base* const r = get_current_thread_data();
  const bool armed = r != nullptr && r->interruptible;
  // A request made after the ticket was read and before the publication is
  // seen here; one made after the publication increments the sequence past
  // the ticket, so the futex wait does not sleep through it.
  if (armed) publish_sleep(*r, s);
  posix::futex_wait_while(futex_word(s), ticket);
  if (armed) unpublish_sleep(*r, take_late_request);
#else
  // The condition wait takes a late request itself; a caller that wants it
  // left pending meets it at its next sleep all the same.
  (void)take_late_request;
  unique_lock<mutex> lk(s.m);
  while (s.sequence.load(std::memory_order_relaxed) == ticket) s.cv.wait(lk);
#endif
}

unsigned coord_processors() noexcept {
  static const unsigned n = available_processor_count();
  return n;
}

}  // namespace detail
}  // namespace nivor
