// The sizes and offsets a caller's headers compile into objects that cross
// the library's boundary, on Linux x86-64 with glibc and libstdc++: what the
// two-field condition variables and the thread record's field order come to
// there. The layout tests hold the library's classes to these numbers and
// the frozen caller (frozen_caller.hpp) holds its own copies to them, so
// neither side can drift without a test failing.
#ifndef NIVOR_TESTS_FROZEN_CALLER_LAYOUT_HPP
#define NIVOR_TESTS_FROZEN_CALLER_LAYOUT_HPP

#include <cstddef>

namespace nivor_frozen {

#if defined(__x86_64__) && defined(__GLIBC__) && defined(__GLIBCXX__)
#define NIVOR_FROZEN_LAYOUT_KNOWN 1

// condition_variable and condition_variable_any: internal_mutex, cond.
constexpr std::size_t cv_internal_mutex = 0;
constexpr std::size_t cv_cond = 40;
constexpr std::size_t cv_size = 88;

// thread_data_base: the virtual table pointer, the shared-from-this base
// (one weak pointer), then the fields in declaration order.
struct record_offset {
  const char* field;
  std::size_t offset;
};
constexpr record_offset record_offsets[] = {
    {"keep_alive", 24},         {"thread_handle", 40},   {"state_mutex", 48},
    {"finished_condition", 88}, {"finished", 176},       {"join_claimed", 177},
    {"join_completed", 178},    {"exit_callbacks", 184}, {"tss_slots", 192},
    {"waiting_mutex", 240},     {"current_cond", 248},   {"notify", 256},
    {"async_states_", 280},     {"interruptible", 304},  {"interruption_pending", 305},
};
constexpr std::size_t record_size = 312;

#else
#define NIVOR_FROZEN_LAYOUT_KNOWN 0
#endif

}  // namespace nivor_frozen

#endif  // NIVOR_TESTS_FROZEN_CALLER_LAYOUT_HPP
