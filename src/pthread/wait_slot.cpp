// The table of wait slots behind latch, barrier and the semaphores.
#include "nivor/thread/detail/wait_slot.hpp"

#include <cstdint>

namespace nivor {
namespace detail {

namespace {

constexpr unsigned slot_bits = 7;  // 128 slots of one cache line each

}  // namespace

wait_slot& wait_slot_for(const void* address) {
  // Made on first use (thread-safe local static), never destroyed: a
  // thread may still notify a slot while the process exits.
  static wait_slot* const table = new wait_slot[std::size_t(1) << slot_bits];
  // Fibonacci hashing of the address; its low bits are alignment.
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(address) >> 3;
  const std::uint64_t h = static_cast<std::uint64_t>(a) * 0x9E3779B97F4A7C15ull;
  return table[h >> (64 - slot_bits)];
}

}  // namespace detail
}  // namespace nivor
