// Internal: the library's one per-thread block and the interruption request
// count, read inline by the headers.
//
// The calling thread's shortcuts in front of its record, owned by the library
// and read by inline code in callers: the interruption point's check and
// thread_specific_ptr::get.
//
// The record's layout is fixed, so the state these fast paths need lives
// here instead, in one per-thread block the library defines and exports,
// next to one process-wide request count. There is exactly one of each in a
// process: a header-level thread_local would give the library and every
// program or plugin a copy of its own, and the library, which is the only
// writer, would never update the callers' copies.
//
// Both are plain data, constant-initialised (all zero) and trivially
// destroyed, so they are usable at every moment of a thread's life, exit
// functions and cleanups included, and the block sits in the static TLS
// block (initial-exec: one load of its offset, no __tls_get_addr call).
//
// The library alone writes them (src/pthread/thread.cpp says when); inline
// code only reads. Their layout is a contract between the library and the
// callers compiled against this header, as the record's is.
#ifndef NIVOR_THREAD_DETAIL_THREAD_SHORTCUTS_HPP
#define NIVOR_THREAD_DETAIL_THREAD_SHORTCUTS_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "nivor/config.hpp"

#if defined(__GNUC__) || defined(__clang__)
#define NIVOR_DETAIL_INITIAL_EXEC __attribute__((tls_model("initial-exec")))
#else
#define NIVOR_DETAIL_INITIAL_EXEC
#endif

namespace nivor {
namespace detail {

struct thread_data_base;

// One thread-specific slot, in a record's tss_slots: the means to dispose
// of its value, and the value.
struct tss_data_node {
  using cleanup_func_t = void (*)(void*);
  using cleanup_caller_t = void (*)(cleanup_func_t, void*);

  cleanup_caller_t cleanup_invoker;  // the only way cleanup_function is called
  cleanup_func_t cleanup_function;   // may be null: no disposal
  void* value;                       // may be null

  tss_data_node(cleanup_caller_t cleanup_invoker_, cleanup_func_t cleanup_function_, void* value_)
      : cleanup_invoker(cleanup_invoker_), cleanup_function(cleanup_function_), value(value_) {}
};

// A key and its slot in the current record's table (the library's no-slot
// node, which holds no value, when there is none). A null key: the entry
// holds nothing (its slot is then null too). A key is in at most one entry.
struct tss_cache_entry {
  const void* key;
  tss_data_node* slot;
};

// The cache: 2^tss_cache_bits entries, in sets of two (the one a key was
// last stored in first, the other second), so that two hot keys that hash
// alike both stay.
constexpr unsigned tss_cache_bits = 3;

struct thread_shortcuts {
  // The request count at which this thread last found that an interruption
  // point had nothing to deliver, or an odd value: look again.
  std::uint64_t interruption_seen;
  // The registered record, as the library last stored it (null once the
  // platform has cleared the registration).
  thread_data_base* registered;
  tss_cache_entry tss[std::size_t{1} << tss_cache_bits];
};
static_assert(sizeof(thread_shortcuts) <= 144, "fits the loader's static TLS reserve");

extern NIVOR_THREAD_DECL __thread thread_shortcuts this_thread_shortcuts NIVOR_DETAIL_INITIAL_EXEC;

struct alignas(64) request_count {  // a line of its own: read by every point
  std::atomic<std::uint64_t> value{0};
};
// Requests made anywhere in the process, two per thread::interrupt: always
// even.
extern NIVOR_THREAD_DECL request_count interruption_epoch;

// The first of the two cache entries `key` may be in (Fibonacci hashing:
// neighbouring keys spread over the whole cache).
inline tss_cache_entry* tss_cache_set_for(const void* key) noexcept {
  const auto k = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
  return &this_thread_shortcuts
              .tss[2 * ((k * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - (tss_cache_bits - 1)))];
}

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_THREAD_DETAIL_THREAD_SHORTCUTS_HPP
