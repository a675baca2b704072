// The table of stop bridges (stop_table.hpp).
#include "pthread/stop_table.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "nivor/thread/pthread/posix.hpp"

namespace nivor {
namespace detail {
namespace stop_table {

struct entry {
  const thread_data_base* record;
  const stop_bridge_ops* ops;  // null until a bridge is installed
  void* object;
  bool interrupted;
  entry* next;
};

namespace {

constexpr unsigned bucket_bits = 6;

// Each bucket's list is guarded by its lock word, held only to search,
// link or unlink (never across a call out of this unit or an allocation).
struct alignas(64) bucket {
  std::atomic<unsigned> locked{0};
  entry* head = nullptr;
};

// Constant-initialised and never destroyed: usable by a record destroyed
// at any time of the process's life.
bucket table[std::size_t(1) << bucket_bits];

// Entries in the table: a record destroyed while it is zero (a program
// that never interrupts nor asks for a token) takes no lock here.
std::atomic<std::size_t> entries{0};

bucket& bucket_for(const thread_data_base* record) noexcept {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(record) >> 4;
  const std::uint64_t h = static_cast<std::uint64_t>(a) * 0x9E3779B97F4A7C15ull;
  return table[h >> (64 - bucket_bits)];
}

class bucket_lock {
 public:
  explicit bucket_lock(bucket& b) noexcept : b_(b) {
    unsigned spins = 0;
    while (b_.locked.exchange(1, std::memory_order_acquire) != 0) {
      while (b_.locked.load(std::memory_order_relaxed) != 0) {
        if (++spins < 64) {
          posix::cpu_pause();
        } else {
          (void)posix::yield();
        }
      }
    }
  }
  bucket_lock(const bucket_lock&) = delete;
  bucket_lock& operator=(const bucket_lock&) = delete;
  ~bucket_lock() { b_.locked.store(0, std::memory_order_release); }

 private:
  bucket& b_;
};

entry* find_locked(bucket& b, const thread_data_base* record) noexcept {
  for (entry* e = b.head; e; e = e->next) {
    if (e->record == record) return e;
  }
  return nullptr;
}

void link_locked(bucket& b, entry* e, const thread_data_base* record) noexcept {
  e->record = record;
  e->next = b.head;
  b.head = e;
  entries.fetch_add(1, std::memory_order_relaxed);
}

bridge bridge_of(const entry* e) noexcept {
  if (!e) return bridge{nullptr, nullptr};
  return bridge{e->ops, e->object};
}

}  // namespace

entry* new_entry() {
  return new entry{nullptr, nullptr, nullptr, false, nullptr};
}

void delete_entry(entry* e) noexcept {
  delete e;
}

bridge note_interrupt(const thread_data_base& record) noexcept {
  bucket& b = bucket_for(&record);
  {
    const bucket_lock lock(b);
    if (entry* const e = find_locked(b, &record)) {
      e->interrupted = true;
      return bridge_of(e);
    }
  }
  // Only callers holding the record's state_mutex insert its entry, so none
  // can appear meanwhile.
  entry* const e = new (std::nothrow) entry{nullptr, nullptr, nullptr, true, nullptr};
  if (e) {
    const bucket_lock lock(b);
    link_locked(b, e, &record);
  }
  return bridge{nullptr, nullptr};
}

bridge find(const thread_data_base& record) noexcept {
  if (entries.load(std::memory_order_relaxed) == 0) return bridge{nullptr, nullptr};
  bucket& b = bucket_for(&record);
  const bucket_lock lock(b);
  return bridge_of(find_locked(b, &record));
}

bridge install(const thread_data_base& record, const stop_bridge_ops& ops, void* object,
               entry*& spare, bool& installed, bool& interrupted) noexcept {
  bucket& b = bucket_for(&record);
  const bucket_lock lock(b);
  entry* e = find_locked(b, &record);
  if (e && e->object) {
    installed = false;
    interrupted = e->interrupted;
    return bridge_of(e);
  }
  if (!e) {
    e = spare;
    spare = nullptr;
    link_locked(b, e, &record);
  }
  e->ops = &ops;
  e->object = object;
  installed = true;
  interrupted = e->interrupted;
  return bridge_of(e);
}

void forget(const thread_data_base& record) noexcept {
  // The record's entry was made before its last reference went (through
  // that reference), so a zero read here means there is none.
  if (entries.load(std::memory_order_acquire) == 0) return;
  bucket& b = bucket_for(&record);
  entry* found = nullptr;
  {
    const bucket_lock lock(b);
    for (entry** link = &b.head; *link; link = &(*link)->next) {
      if ((*link)->record == &record) {
        found = *link;
        *link = found->next;
        entries.fetch_sub(1, std::memory_order_relaxed);
        break;
      }
    }
  }
  if (!found) return;
  // Destroying the bridge deregisters its callback, waiting for a run of it
  // on another thread to end (that run uses the record's state_mutex, which
  // is still alive: the record's own fields are destroyed after this).
  if (found->object) found->ops->destroy(found->object);
  delete found;
}

}  // namespace stop_table
}  // namespace detail
}  // namespace nivor
