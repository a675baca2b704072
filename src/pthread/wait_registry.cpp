// The table of condition-variable waits (detail/wait_registry.hpp).
#include "nivor/thread/detail/wait_registry.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "nivor/thread/detail/wait_slot.hpp"
#include "nivor/thread/pthread/posix.hpp"

namespace nivor {
namespace detail {

namespace {

constexpr unsigned entry_bits = 8;  // 256 entries of one cache line each

// The waits registered for the objects whose addresses hash here, in a
// doubly linked list guarded by `locked`, a lock word held only to link,
// unlink or scan (never across a call out of this unit).
struct alignas(64) entry {
  std::atomic<unsigned> locked{0};
  wait_registration* head = nullptr;
};

// Constant-initialised (zero), so usable from the first wait of the
// process, whatever the order of static initialisation, and never destroyed.
entry table[std::size_t(1) << entry_bits];

entry& entry_for(const void* object) noexcept {
  // Fibonacci hashing of the address; its low bits are alignment.
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(object) >> 3;
  const std::uint64_t h = static_cast<std::uint64_t>(a) * 0x9E3779B97F4A7C15ull;
  return table[h >> (64 - entry_bits)];
}

// Held for a few instructions, so a waiter for it spins briefly and then
// gives the processor up (the holder may have been preempted).
class entry_lock {
 public:
  explicit entry_lock(entry& e) noexcept : e_(e) {
    unsigned spins = 0;
    while (e_.locked.exchange(1, std::memory_order_acquire) != 0) {
      while (e_.locked.load(std::memory_order_relaxed) != 0) {
        if (++spins < 64) {
          posix::cpu_pause();
        } else {
          (void)posix::yield();
        }
      }
    }
  }
  entry_lock(const entry_lock&) = delete;
  entry_lock& operator=(const entry_lock&) = delete;
  ~entry_lock() { e_.locked.store(0, std::memory_order_release); }

 private:
  entry& e_;
};

}  // namespace

void register_wait(wait_registration& r, const void* object) noexcept {
  entry& e = entry_for(object);
  r.object = object;
  r.prev = nullptr;
  const entry_lock lock(e);
  r.next = e.head;
  if (e.head) e.head->prev = &r;
  e.head = &r;
}

void deregister_wait(wait_registration& r) noexcept {
  entry& e = entry_for(r.object);
  // The lock's release orders this waiter's last touch of the object
  // before the destructor's scan, which takes the lock after it.
  const entry_lock lock(e);
  if (r.prev) {
    r.prev->next = r.next;
  } else {
    e.head = r.next;
  }
  if (r.next) r.next->prev = r.prev;
}

void await_registered_waits(const void* object) noexcept {
  entry& e = entry_for(object);
  for (;;) {
    bool registered = false;
    {
      const entry_lock lock(e);
      for (const wait_registration* r = e.head; r; r = r->next) {
        if (r->object == object) {
          registered = true;
          break;
        }
      }
    }
    if (!registered) return;
    (void)posix::yield();
  }
}

}  // namespace detail
}  // namespace nivor
