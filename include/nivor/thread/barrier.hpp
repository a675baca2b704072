// nivor::barrier: a reusable meeting point for a set of threads, phase after phase.
//
// The names and semantics of C++20's std::barrier, for C++17, with waits that
// are interruption points.
//
// - Each phase expects a number of arrivals (the expected count, first the
//   constructor's). arrive(n) counts n arrivals and returns a token for the
//   current phase; the arrival that completes the phase runs the completion
//   function once, on that thread, before any waiter of the phase is
//   released; then the next phase starts with the expected count less the
//   threads that left by arrive_and_drop.
// - wait(token) blocks until the token's phase has completed.
// - arrive_and_wait() is wait(arrive()). An interrupted arrive_and_wait has
//   arrived: its arrival counts for the phase, which completes without the
//   interrupted thread, and the others are released as usual. The thread must
//   not arrive again in that phase (that would be one arrival more than
//   expected); its next arrive belongs to the next phase, so it may take part
//   again once the phase has completed.
// - arrive_and_drop() arrives at the current phase and takes the thread off
//   the expected count of every later phase.
//
// CompletionFunction is called as an lvalue with no arguments and must not
// throw (as with std::barrier, an exception from it ends the process through
// std::terminate). The default completion does nothing.
//
// Concurrently: arrive, wait, arrive_and_wait and arrive_and_drop may be
// called by any number of threads at once; the constructor and the destructor
// by no thread while another uses the object.
//
// Blocks: wait and arrive_and_wait, until the phase has completed; arrive and
// arrive_and_drop do not wait (the completing arrival runs the completion
// function first).
//
// Throws: thread_interrupted from an interrupted wait, and what the wait
// slot's condition wait throws (condition_error); a failed precondition is a
// consistency check, not an exception.
//
// Interruption: wait, when it has to block, is an interruption point:
// thread::interrupt wakes it at once and it throws thread_interrupted. So is
// arrive_and_wait's wait.
//
// Lifetime: the object may be destroyed once every wait of its last phase has
// returned, even while the thread that completed that phase is still inside
// arrive: after the one atomic update that starts the next phase, arrive
// touches no part of the object (see nivor/thread/detail/wait_slot.hpp).
//
// Checked: preconditions (a failed check ends the process with the platform's
// assertion report): 0 <= expected <= max() at construction; 0 < n and n no
// more than the arrivals the phase still expects, for arrive (an arrival past
// the expected count). Its file name appears in check reports: keep it.
#ifndef NIVOR_THREAD_BARRIER_HPP
#define NIVOR_THREAD_BARRIER_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/thread/detail/wait_slot.hpp"

namespace nivor {

namespace detail {

struct barrier_no_completion {
  void operator()() noexcept {}
};

// The barrier's word: phase << phase_shift | arrivals left << 1 | sleeper
// bit. The phase wraps; a token compares only for equality with it.
constexpr unsigned barrier_phase_shift = 41;
constexpr std::uint64_t barrier_left_mask =
    ((std::uint64_t(1) << barrier_phase_shift) - 1) & ~std::uint64_t(1);

}  // namespace detail

template <class CompletionFunction = detail::barrier_no_completion>
class barrier {
 public:
  class arrival_token {
   public:
    arrival_token(arrival_token&&) noexcept = default;
    arrival_token& operator=(arrival_token&&) noexcept = default;

   private:
    friend class barrier;
    explicit arrival_token(std::uint64_t phase) noexcept : phase_(phase) {}
    std::uint64_t phase_;
  };

  // The largest expected count a barrier can hold.
  static constexpr std::ptrdiff_t max() noexcept {
    return std::ptrdiff_t((std::uint64_t(1) << (detail::barrier_phase_shift - 1)) - 1);
  }

  explicit barrier(std::ptrdiff_t expected, CompletionFunction f = CompletionFunction())
      : word_(0), dropped_(0), expected_(expected), completion_(std::move(f)) {
    NIVOR_VERIFY(expected >= 0 && expected <= max());
    word_.store(std::uint64_t(expected) << 1, std::memory_order_relaxed);
  }
  barrier(const barrier&) = delete;
  barrier& operator=(const barrier&) = delete;
  ~barrier() = default;

  [[nodiscard]] arrival_token arrive(std::ptrdiff_t n = 1) {
    NIVOR_VERIFY(n > 0 && n <= max());
    const std::uint64_t old = word_.fetch_sub(std::uint64_t(n) << 1, std::memory_order_acq_rel);
    NIVOR_VERIFY(n <= left_of(old));  // an arrival past the expected count
    const std::uint64_t phase = old >> detail::barrier_phase_shift;
    if (left_of(old) == n) complete_phase(phase);
    return arrival_token(phase);
  }

  void wait(arrival_token&& token) const {
    const std::uint64_t phase = token.phase_;
    if (phase_of(word_.load(std::memory_order_acquire)) != phase) return;
    if (detail::spin_until(
            [&] { return phase_of(word_.load(std::memory_order_acquire)) != phase; }))
      return;
    detail::wait_slot& s = detail::wait_slot_for(this);
    std::uint32_t ticket = detail::slot_ticket(s);
    if (phase_of(word_.fetch_or(1, std::memory_order_acq_rel)) != phase) return;
    for (;;) {
      detail::sleep_on_slot(s, ticket, true);
      ticket = detail::slot_ticket(s);
      if (phase_of(word_.load(std::memory_order_acquire)) != phase) return;
    }
  }

  void arrive_and_wait() { wait(arrive()); }

  void arrive_and_drop() {
    // Seen by the phase's last arriver through the chain of read-modify-
    // writes on word_ that ends at its own arrival.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    (void)arrive();
  }

 private:
  static std::ptrdiff_t left_of(std::uint64_t w) noexcept {
    return std::ptrdiff_t((w & detail::barrier_left_mask) >> 1);
  }
  static std::uint64_t phase_of(std::uint64_t w) noexcept {
    return w >> detail::barrier_phase_shift;
  }

  // On the thread whose arrival completed `phase`; no other thread touches
  // expected_ or completion_ until the new phase is published.
  void complete_phase(std::uint64_t phase) noexcept {
    completion_();
    expected_ -= dropped_.exchange(0, std::memory_order_relaxed);
    const std::uint64_t next =
        ((phase + 1) << detail::barrier_phase_shift) | (std::uint64_t(expected_) << 1);
    const std::uint64_t before = word_.exchange(next, std::memory_order_acq_rel);
    // From here on, only the address of the object is used. The sleeper
    // bit is read from the exchange that ends the phase, not from this
    // thread's arrival: a waiter may announce itself between the two, and
    // the new phase's word starts without the bit. A sleeper of this phase
    // sets the bit by a read-modify-write that either comes before the
    // exchange (read here) or after it (it sees the new phase and does not
    // sleep).
    // Not wake_sleepers, which may throw: this function cannot (the bit is
    // only set by a thread that has its slot, so the table is there).
    if ((before & 1) != 0) detail::wake_sleepers_if_any(this);
  }

  mutable std::atomic<std::uint64_t> word_;
  std::atomic<std::ptrdiff_t> dropped_;
  std::ptrdiff_t expected_;
  CompletionFunction completion_;
};

}  // namespace nivor

#endif  // NIVOR_THREAD_BARRIER_HPP
