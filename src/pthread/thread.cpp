// The thread unit: records and the current-thread registry, start, join and
// detach, interruption, queries, thread-specific storage and exit hooks.
//
// Its file name appears in check reports: keep it.
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "nivor/config.hpp"
#include "nivor/exception/detail/exception_ptr.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/thread/at_thread_exit.hpp"
#include "nivor/thread/condition_variable.hpp"
#include "nivor/thread/detail/future_state.hpp"
#include "nivor/thread/detail/platform_time.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/interruption.hpp"
#include "nivor/thread/lock_guard.hpp"
#include "nivor/thread/lock_types.hpp"
#include "nivor/thread/mutex.hpp"
#include "nivor/thread/once.hpp"
#include "nivor/thread/pthread/posix.hpp"
#include "nivor/thread/pthread/pthread_mutex_scoped_lock.hpp"
#include "nivor/thread/pthread/thread_data.hpp"
#include "nivor/thread/thread.hpp"
#include "nivor/thread/thread_attributes.hpp"
#include "nivor/thread/tss.hpp"
#include "nivor/throw_exception.hpp"
#include "pthread/cpu_info.hpp"
#include "pthread/posix_private.hpp"
#include "pthread/stop_table.hpp"
#include "pthread/wait_slot_table.hpp"

namespace nivor {

// The two exception objects made in advance: the library's first two
// load-time initialisers (this unit is linked first, and these
// instantiations come before anything else in it; initialisers of a unit
// run in the order of their definitions, instantiations included).
namespace exception_detail {
template exception_ptr exception_ptr_static_exception_object<bad_alloc_>::e;
template exception_ptr exception_ptr_static_exception_object<bad_exception_>::e;
}  // namespace exception_detail

namespace detail {

// A record made on demand for a thread the library did not start. Such a
// thread cannot be interrupted (no thread object refers to it), and its
// exit sequence runs as the key's destructor when the thread ends.
struct externally_launched_thread final : thread_data_base {
  externally_launched_thread() { interruptible = false; }
  ~externally_launched_thread() override {
    // The exit sequence fired every notification before letting go.
    NIVOR_VERIFY(notify.empty());
    notify.clear();
    NIVOR_VERIFY(async_states_.empty());
    async_states_.clear();
  }
  void run() override {}
  // Recorded as the base does: fired at the end of this thread's exit
  // sequence, on this thread.
  void notify_all_at_thread_exit(condition_variable* cv, mutex* m) override {
    thread_data_base::notify_all_at_thread_exit(cv, m);
  }
};

namespace {

pthread_key_t current_thread_tls_key;
once_flag current_thread_tls_init_flag;

// ------------------------------------------------------------ shortcuts
//
// Two per-thread shortcuts in front of the record, kept outside it (its
// layout is fixed), so that an interruption point with nothing to deliver
// and a thread-specific read take no lock and no registry lookup. Both live
// in the one exported per-thread block of detail/thread_shortcuts.hpp, with
// the request count beside it: the common cases are inline in callers,
// which only read them; every write is made here.
//
// Interruption points. interruption_epoch counts requests made anywhere in
// the process: thread::interrupt adds two while it holds the target's
// state_mutex, after setting interruption_pending. A thread's
// interruption_seen is the epoch at which it last found that an
// interruption point had nothing to deliver (no record, interruption
// disabled, or nothing pending under state_mutex); while the two are
// equal, the inline interruption_point returns at once. A request to any thread makes
// every thread look again once: requests are rare, and the look is the
// full check. What can make a request deliverable without a new request
// sets interruption_seen to interruption_recheck, an odd value the even
// epoch never takes: a record registered, interruption enabled again, and
// the exported get_current_thread_data, through which code outside the
// library reaches its own record and may set interruption_pending itself
// (a task that ended by thread_interrupted puts its thread's request back).
// The epoch is read relaxed: a request that happens before the point
// (through any synchronisation) is seen by coherence, and a point that
// reads the value written under state_mutex takes that lock after the
// request, so it finds interruption_pending set.
//
// Thread-specific reads. A small cache, in sets of two entries, maps a key to its slot
// in the current record's tss_slots (the map's nodes do not move while they
// exist), or to no_slot when the current thread has no record or no slot
// for it; an entry that holds nothing has a null key (and a null slot), so
// the inline get() tests the keys alone. It mirrors the current record's
// table at every moment: an insert
// stores its entry, every erase forgets the key's entry (an erase in a
// record that is not the current one only costs a later lookup), and a
// change of the registration, made here or by the platform before it calls
// the key's destructor, forgets every entry. Values are read through the
// slot, so replacing a value in place needs nothing more. A key made at a
// former key's address therefore finds what the table holds: nothing,
// since the former key's slot went with its last value. A miss searches the
// table of `registered`, the record set_current_thread_data last stored
// under the key: only that function and the platform (which clears the key
// just before it calls the key's destructor, whose first act is to forget
// it) change the key's value.
constexpr std::uint64_t interruption_recheck = 1;

}  // namespace

// Both start all zero: no request made, none seen, an empty cache.
__thread thread_shortcuts this_thread_shortcuts NIVOR_DETAIL_INITIAL_EXEC;
request_count interruption_epoch;

namespace {

// What a cached miss points to: a slot that holds no value. Never written.
tss_data_node no_slot(nullptr, nullptr, nullptr);

void forget_tss_slot(const void* key) noexcept {
  tss_cache_entry* const set = tss_cache_set_for(key);
  for (int way = 0; way < 2; ++way) {
    if (set[way].key == key) set[way] = tss_cache_entry{nullptr, nullptr};
  }
}

// The calling thread's registration changed to `now` (null: the platform
// cleared it, or it was removed).
void forget_current_record(thread_data_base* now) noexcept {
  for (tss_cache_entry& entry : this_thread_shortcuts.tss)
    entry = tss_cache_entry{nullptr, nullptr};
  this_thread_shortcuts.registered = now;
  this_thread_shortcuts.interruption_seen = interruption_recheck;
}

// Notifies and unlocks the handed-over pairs, then makes the handed-over
// shared states ready, each in registration order. The condition is
// notified before its mutex is unlocked: a woken waiter must take that
// mutex before it can see the change and go on to destroy the condition,
// so the notification is over by then (a notify takes no lock of the
// caller's, and may touch the condition after it has woken the waiter).
// Entries are taken out before they are fired, so each fires exactly once
// wherever it is fired from. Returns whether anything was fired.
bool fire_exit_notifications(thread_data_base& record) {
  bool fired = false;
  while (!record.notify.empty()) {
    std::vector<std::pair<condition_variable*, mutex*>> pending;
    pending.swap(record.notify);
    for (auto& entry : pending) {
      entry.first->notify_all();
      // Locked by the registering thread, whose lock let go of it
      // (lk.release()): adopted here only to be unlocked.
      unique_lock<mutex> handed_over(*entry.second, adopt_lock);
    }
    fired = true;
  }
  while (!record.async_states_.empty()) {
    std::vector<shared_ptr<shared_state_base>> pending;
    pending.swap(record.async_states_);
    for (auto& state : pending) state->notify_deferred();
    fired = true;
  }
  return fired;
}

void set_current_thread_data(thread_data_base* new_data);
inline thread_data_base* current_thread_data();

// The main thread's record while it lives, so that the process's exit can
// end the main thread as the platform ends any other (it runs no key
// destructors for it).
std::atomic<thread_data_base*> main_thread_record{nullptr};

// Exit functions newest first, then thread-specific values in ascending
// key order, repeated until both are empty.
void run_exit_functions_and_cleanups(thread_data_base& record) {
  while (record.exit_callbacks || !record.tss_slots.empty()) {
    while (thread_exit_callback_node* const node = record.exit_callbacks) {
      record.exit_callbacks = node->next;
      if (node->function) {
        (*node->function)();
        delete node->function;
      }
      heap_delete(node);
    }
    while (!record.tss_slots.empty()) {
      const auto first = record.tss_slots.begin();
      const void* const key = first->first;
      const tss_data_node taken = first->second;
      // The value leaves its slot before the cleanup runs, as a POSIX
      // key's does: a cleanup that reads or replaces its own slot finds
      // no value there, so it cannot dispose of it a second time, and a
      // new value that happens to reuse the freed address is not taken
      // for the old one.
      first->second.value = nullptr;
      if (taken.cleanup_function && taken.value) {
        (*taken.cleanup_invoker)(taken.cleanup_function, taken.value);
      }
      // The cleanup may have removed or replaced its own slot. Erase it
      // only if it is still there without a value; a replacement value is
      // kept and disposed of on a later pass; a removed slot is left alone.
      const auto now = record.tss_slots.find(key);
      if (now != record.tss_slots.end() && now->second.value == nullptr) {
        forget_tss_slot(key);
        record.tss_slots.erase(now);
      }
    }
  }
}

// The thread exit sequence on `record`: exit functions and thread-specific
// values until both are empty; then the handed-over notifications and
// shared states, which may register more (the whole sequence then goes
// on). Nothing in it is interrupted: a request still pending stays
// readable, but no interruption point delivers it. Lets go of the record's
// reference to itself at the end.
void run_exit_sequence(thread_data_base* record) {
  const thread_data_ptr self = record->shared_from_this();
  self->interruptible = false;
  do {
    run_exit_functions_and_cleanups(*self);
  } while (fire_exit_notifications(*self));
  self->keep_alive.reset();
}

// finished and join_completed are written holding the record's state_mutex
// and finished_condition's internal mutex (in that order), so joiners can
// read them under either; the joiners waiting for them are woken after.
// The lock is a consistency check: a flag that cannot be published leaves
// every joiner waiting for ever, and there is no caller to report it to.
template <class Change>
void publish_join_flag(thread_data_base& record, Change change) {
  pthread::pthread_mutex_scoped_lock lock(record.state_mutex.native_handle());
  record.finished_condition.change_and_notify_all(change);
}

// Wakes the joiners: the thread's whole exit sequence has run.
void mark_finished(thread_data_base& record) {
  publish_join_flag(record, [&record] { record.finished = true; });
}

// The key's destructor: the end of every thread that has a record, called
// by the platform after the thread's thread_local objects are destroyed
// (glibc runs the C++ thread_local destructors first, then the POSIX key
// destructors), however the thread ends (its start routine returns,
// pthread_exit, a cancellation). The platform has already cleared the key, so what the
// sequence registers (an exit function adding another, a cleanup adding a
// slot) lands in a new record under the key. Those records are drained
// here, in order, rather than left to the platform's bounded number of
// destructor passes, after which they would never run. Only then is the
// thread marked finished, and only then does it let go of its record.
void tls_destructor(void* data) {
  forget_current_record(nullptr);
  thread_data_base* const record = static_cast<thread_data_base*>(data);
  const thread_data_ptr self = record->shared_from_this();
  thread_data_base* expected = record;
  main_thread_record.compare_exchange_strong(expected, nullptr);
  run_exit_sequence(record);
  while (thread_data_base* const next = current_thread_data()) {
    set_current_thread_data(nullptr);
    run_exit_sequence(next);
  }
  mark_finished(*self);
}

// Ends the main thread as the platform ends any other (at its key's
// destructor, which it never runs for the main thread): run at process
// exit, on the thread calling exit. A process ended by exit on another
// thread, or by _exit, quick_exit, abort or a signal, leaves the main
// thread's exit services unrun.
void end_main_thread() {
  thread_data_base* const record = main_thread_record.load();
  if (!record || current_thread_data() != record) return;
  set_current_thread_data(nullptr);
  tls_destructor(record);
}

// Where the main thread's end is hooked in. exit() destroys the calling
// thread's thread_local objects first, then runs the atexit functions and
// static destructors, newest first. A thread_local object of the main
// thread, made with its first record, is destroyed in that first phase, and
// its destructor registers end_main_thread again, now the newest: so the
// main thread ends after all its thread_local objects, as any other thread
// does, and before every static destructor (end_main_thread registered when
// the record was made runs only after the destructors of statics made
// later).
struct main_thread_end_hook {
  ~main_thread_end_hook() {
    // No room to register: end it here, still before any static dies.
    if (atexit(&end_main_thread) != 0) end_main_thread();
  }
};

// Arranges for the main thread's record, about to be made, to be served at
// exit. The atexit registration comes first, for every record: it is what
// serves a record made once the thread_local objects are gone (by a static
// destructor, say), and a later call finds a served record gone and does
// nothing. It throws std::bad_alloc, before anything is made, when it
// cannot be kept.
void hook_main_thread_end() {
  if (atexit(&end_main_thread) != 0) throw std::bad_alloc();
  // Made once; a record made after it was destroyed is left to atexit.
  static thread_local main_thread_end_hook hook;
  static_cast<void>(hook);
}

bool is_main_thread() {
  return posix::thread_is_initial();
}

void create_current_thread_tls_key() {
  NIVOR_VERIFY_TEXT(!posix::key_create(&current_thread_tls_key, &tls_destructor),
                    "!pthread_key_create(&current_thread_tls_key,&tls_destructor)");
}

// The registry lookup behind get_current_thread_data. The library's own
// hot paths (thread-specific reads, interruption points) call this one: a
// call to the exported entry from inside the library goes through the PLT.
inline thread_data_base* current_thread_data() {
  call_once(current_thread_tls_init_flag, &create_current_thread_tls_key);
  return static_cast<thread_data_base*>(posix::key_get(current_thread_tls_key));
}

}  // namespace

thread_data_base::~thread_data_base() {
  // First: a stop callback running on another thread still finds every
  // field of the record.
  stop_table::forget(*this);
  fire_exit_notifications(*this);
}

thread_data_base* get_current_thread_data() {
  this_thread_shortcuts.interruption_seen = interruption_recheck;
  return current_thread_data();
}

namespace {

void set_current_thread_data(thread_data_base* new_data) {
  call_once(current_thread_tls_init_flag, &create_current_thread_tls_key);
  NIVOR_VERIFY_TEXT(!posix::key_set(current_thread_tls_key, new_data),
                    "!pthread_setspecific(current_thread_tls_key,new_data)");
  forget_current_record(new_data);
}

thread_data_base* make_external_thread_data() {
  // The platform never ends the main thread: the process's exit does.
  const bool main_thread = is_main_thread();
  if (main_thread) hook_main_thread_end();
  thread_data_base* const me = heap_new<externally_launched_thread>();
  // On failure the block's constructor deletes the record and rethrows.
  me->keep_alive.reset(me);
  set_current_thread_data(me);
  if (main_thread) main_thread_record.store(me);
  return me;
}

thread_data_base* get_or_make_current_thread_data() {
  thread_data_base* current = get_current_thread_data();
  if (!current) current = make_external_thread_data();
  return current;
}

// A cache miss: the search of the current record's table, whose answer
// (the slot, or no_slot) the entry keeps. Out of line, so that a hit needs
// no stack frame.
// Stores `slot` as the one of `key`, in the entry that holds the key already
// or else first in its set (the entry there moves second, the second one
// goes). The null key is never cached: an empty entry has it.
void remember_tss_slot(tss_cache_entry* set, const void* key, tss_data_node* slot) noexcept {
  if (!key) return;
  if (set[0].key == key) {
    set[0].slot = slot;
  } else if (set[1].key == key) {
    set[1].slot = slot;
  } else {
    set[1] = set[0];
    set[0] = tss_cache_entry{key, slot};
  }
}

__attribute__((noinline)) tss_data_node* refill_tss_cache(tss_cache_entry* set, const void* key) {
  tss_data_node* slot = &no_slot;
  thread_data_base* current = this_thread_shortcuts.registered;
  // Null here means null under the key too; asking makes the key as any
  // first lookup does.
  if (!current) current = current_thread_data();
  if (current) {
    const auto it = current->tss_slots.find(key);
    if (it != current->tss_slots.end()) slot = &it->second;
  }
  remember_tss_slot(set, key, slot);
  return slot;
}

// The slot of `key` as the cache has it (no_slot for none).
inline __attribute__((always_inline)) tss_data_node* cached_tss_slot(const void* key) {
  tss_cache_entry* const set = tss_cache_set_for(key);
  if (key) {
    if (set[0].key == key) return set[0].slot;
    if (set[1].key == key) return set[1].slot;
  }
  return refill_tss_cache(set, key);
}

inline tss_data_node* find_tss_data(const void* key) {
  tss_data_node* const slot = cached_tss_slot(key);
  return slot == &no_slot ? nullptr : slot;
}

void add_new_tss_node(const void* key, tss_data_node::cleanup_caller_t caller,
                      tss_data_node::cleanup_func_t func, void* tss_data) {
  thread_data_base* const current = get_or_make_current_thread_data();
  const auto inserted =
      current->tss_slots.insert(std::make_pair(key, tss_data_node(caller, func, tss_data)));
  remember_tss_slot(tss_cache_set_for(key), key, &inserted.first->second);
}

void erase_tss_node(const void* key) {
  if (thread_data_base* const current = current_thread_data()) {
    forget_tss_slot(key);
    current->tss_slots.erase(key);
  }
}

}  // namespace

// no_slot holds no value, so a cached miss needs no test of its own.
void* get_tss_data(const void* key) {
  return cached_tss_slot(key)->value;
}

// With cleanup_existing, the old value leaves its slot before its disposal
// runs, as at thread exit: a disposal that reads, resets or replaces its own
// key finds no value there, so it cannot dispose of it a second time. What
// the disposal stores in the slot meanwhile is disposed of the same way
// before the new triple goes in. When a disposal throws, the value it was
// given is gone from the table (a valueless slot is removed) and the new
// triple is not stored.
void set_tss_data(const void* key, tss_data_node::cleanup_caller_t caller,
                  tss_data_node::cleanup_func_t func, void* tss_data, bool cleanup_existing) {
  tss_data_node* current_node = find_tss_data(key);
  if (cleanup_existing) {
    while (current_node && current_node->cleanup_function && current_node->value) {
      const tss_data_node taken = *current_node;
      current_node->value = nullptr;
      try {
        (*taken.cleanup_invoker)(taken.cleanup_function, taken.value);
      } catch (...) {
        current_node = find_tss_data(key);
        if (current_node && !current_node->value) erase_tss_node(key);
        throw;
      }
      // The disposal may have changed the table; look the slot up again.
      current_node = find_tss_data(key);
    }
  }
  if (current_node) {
    if (func || tss_data) {
      current_node->cleanup_invoker = caller;
      current_node->cleanup_function = func;
      current_node->value = tss_data;
    } else {
      erase_tss_node(key);
    }
  } else if (func || tss_data) {
    add_new_tss_node(key, caller, func, tss_data);
  }
}

void add_thread_exit_function(thread_exit_function_base* func) {
  thread_data_base* const current = get_or_make_current_thread_data();
  thread_exit_callback_node* const new_node =
      heap_new<thread_exit_callback_node>(func, current->exit_callbacks);
  current->exit_callbacks = new_node;
}

void make_ready_at_thread_exit(shared_ptr<shared_state_base> as) {
  // A thread without a record gets one: a state registered here must become
  // ready when the thread ends, whoever started it.
  thread_data_base* const current = get_or_make_current_thread_data();
  current->make_ready_at_thread_exit(std::move(as));
}

}  // namespace detail

void notify_all_at_thread_exit(condition_variable& cond, unique_lock<mutex> lk) {
  detail::thread_data_base* const current = detail::get_or_make_current_thread_data();
  // Reserve first: if that fails, lk still owns the mutex and unlocks it as
  // the exception leaves, and nothing is registered. Growth is geometric so
  // that many registrations on one thread stay linear.
  std::vector<std::pair<condition_variable*, mutex*>>& pending = current->notify;
  if (pending.size() == pending.capacity())
    pending.reserve(pending.empty() ? 4 : 2 * pending.size());
  current->notify_all_at_thread_exit(&cond, lk.release());
}

namespace {

// The claimer has made the POSIX join: join_completed must be published, or
// every other joiner of the record (and a retry of this join) waits for
// ever.
void publish_join_completed(detail::thread_data_base& record) {
  detail::publish_join_flag(record, [&record] { record.join_completed = true; });
}

// Waits on the record's finished_condition until `flag` (finished or
// join_completed), read under the condition's internal mutex, is true, or
// `deadline` (null: none) passes. Holds no record's state_mutex while it
// waits (its interruption set-up takes the caller's own, then the internal
// mutex), so no set of joiners can deadlock on the records' mutexes, and an
// interrupt always reaches it. Returns the flag.
bool wait_for_join_flag(detail::thread_data_base& record, const bool& flag,
                        const timespec* deadline, bool monotonic) {
  bool timed_out = false;
  for (;;) {
    if (record.finished_condition.wait_internal_once([&flag] { return flag; }, deadline, monotonic,
                                                     timed_out)) {
      return true;
    }
    if (timed_out) return false;
  }
}

// Claims the POSIX join, under the record's state_mutex alone. True: this
// caller makes it.
bool claim_join(detail::thread_data_base& record) {
  lock_guard<mutex> lock(record.state_mutex);
  if (record.join_claimed) return false;
  record.join_claimed = true;
  return true;
}

// How far a join got: the deadline passed; another party joined the thread;
// or this caller holds the claim and must make the POSIX join (with no lock
// held) and then publish it.
enum class join_step { timed_out, joined_by_other, claimed };

// What bounds a join: nothing, an absolute CLOCK_REALTIME deadline, or an
// absolute CLOCK_MONOTONIC one.
enum class join_deadline { none, real_time, monotonic };

// The first half of every join, whatever bounds it (the join flags'
// state machine in thread_data.hpp): waits for finished, then claims the
// POSIX join or waits for the claimer's join_completed, all bounded by
// `deadline` (null for join_deadline::none): one deadline bounds both
// waits, so a timed join always returns by it. A caller that gets
// join_step::claimed makes the POSIX join, with no lock held, and then
// calls finish_join.
join_step start_join(detail::thread_data_base& record, const timespec* deadline,
                     join_deadline kind) {
  {
    // A thread that has finished is joined without a wait, so this is no
    // interruption point: a request pending on the joiner stays pending,
    // and a deadline already past does not matter.
    lock_guard<mutex> lock(record.state_mutex);
    if (record.finished) {
      if (!record.join_claimed) {
        record.join_claimed = true;
        return join_step::claimed;
      }
      if (record.join_completed) return join_step::joined_by_other;
    }
  }
  const bool monotonic = kind == join_deadline::monotonic;
  if (!wait_for_join_flag(record, record.finished, deadline, monotonic)) {
    return join_step::timed_out;
  }
  if (claim_join(record)) return join_step::claimed;
  return wait_for_join_flag(record, record.join_completed, deadline, monotonic)
             ? join_step::joined_by_other
             : join_step::timed_out;
}

// The second half: the claimer publishes its POSIX join to the other
// joiners; a joined thread is let go by `owner` (the thread object's
// pointer) if it still stands for `record`. A timed-out join leaves both.
void finish_join(detail::thread_data_ptr& owner, const detail::thread_data_ptr& record,
                 join_step step) {
  if (step == join_step::claimed) publish_join_completed(*record);
  if (step != join_step::timed_out && owner == record) owner.reset();
}

// The POSIX join of a thread whose join this caller has claimed, made with
// no lock held. Each exported join checks the result itself, so that a
// failure's report names the join the caller made.
int join_posix_thread(const detail::thread_data_base& record) {
  void* result = nullptr;
  return posix::thread_join(record.thread_handle, &result);
}

// The start routine of every library thread; `param` is the raw record.
// The record's reference to itself, set by start, keeps it alive until the
// key's destructor lets go of it, so that however the thread ends (a
// return, an escaping thread_interrupted, pthread_exit or a cancellation
// unwinding through here, which is never caught) the record outlives its
// exit sequence. The record stays registered: the platform calls the key's
// destructor after the thread's thread_local objects are destroyed, and
// that destructor fires what was handed over to the thread's end and marks
// it finished.
void* thread_proxy(void* param) {
  detail::thread_data_base* const record = static_cast<detail::thread_data_base*>(param);
  detail::set_current_thread_data(record);
  try {
    record->run();
  } catch (const thread_interrupted&) {
    // An interruption that escapes ends the thread like a normal return.
  }
  // The exit functions and thread-specific values run here, while the
  // thread's thread_local objects still exist; whatever a thread_local
  // destructor registers runs in the key's destructor.
  record->interruptible = false;
  detail::run_exit_functions_and_cleanups(*record);
  return nullptr;
}

}  // namespace

thread::thread() noexcept {}

bool thread::start_thread_noexcept() {
  int error;
  return start_thread_noexcept(nullptr, error);
}

bool thread::start_thread_noexcept(const thread_attributes& attr) {
  int error;
  return start_thread_noexcept(&attr, error);
}

bool thread::start_thread_noexcept(const thread_attributes* attr, int& error) {
  thread_info->keep_alive = thread_info;
  const pthread_attr_t* const h = attr ? attr->native_handle() : nullptr;
  error = posix::thread_create(&thread_info->thread_handle, h, &thread_proxy, thread_info.get());
  if (error != 0) {
    thread_info->keep_alive.reset();
    return false;
  }
  if (!h) return true;
  int detached_state;
  if (posix::attr_getdetachstate(h, &detached_state) != 0) {
    // The thread already runs on the record and keep_alive holds it until
    // the thread has its own reference: report it as started (joinable).
    return true;
  }
  if (detached_state == PTHREAD_CREATE_DETACHED) {
    detail::thread_data_ptr local_thread_info;
    thread_info.swap(local_thread_info);
    if (local_thread_info) {
      // No joiner or detacher can reach the record any more, and the new
      // thread never reads these flags: no lock needed.
      if (!local_thread_info->join_claimed) {
        local_thread_info->join_claimed = true;
        local_thread_info->join_completed = true;
      }
    }
  }
  return true;
}

detail::thread_data_ptr thread::get_thread_info() const {
  return thread_info;
}

bool thread::joinable() const noexcept {
  return static_cast<bool>(thread_info);
}

bool thread::join_noexcept() {
  const detail::thread_data_ptr local_thread_info = get_thread_info();
  if (!local_thread_info) return false;
  const join_step step = start_join(*local_thread_info, nullptr, join_deadline::none);
  if (step == join_step::claimed) {
    const int res = join_posix_thread(*local_thread_info);
    NIVOR_VERIFY_TEXT(!res, "!pthread_join(local_thread_info->thread_handle,&result)");
  }
  finish_join(thread_info, local_thread_info, step);
  return true;
}

// False when the object stands for no thread (`joined` untouched);
// otherwise true, with `joined` telling whether the thread was joined before
// the deadline.
bool thread::do_try_join_until_noexcept(const detail::real_platform_timepoint& deadline,
                                        bool& joined) {
  const detail::thread_data_ptr local_thread_info = get_thread_info();
  if (!local_thread_info) return false;
  const join_step step =
      start_join(*local_thread_info, &deadline.getTs(), join_deadline::real_time);
  if (step == join_step::claimed) {
    const int res = join_posix_thread(*local_thread_info);
    NIVOR_VERIFY_TEXT(!res, "!pthread_join(local_thread_info->thread_handle,&result)");
  }
  joined = step != join_step::timed_out;
  finish_join(thread_info, local_thread_info, step);
  return true;
}

// The same on CLOCK_MONOTONIC (steady_clock deadlines, relative waits).
bool thread::do_try_join_until_monotonic_noexcept(const timespec& mono_deadline, bool& joined) {
  const detail::thread_data_ptr local_thread_info = get_thread_info();
  if (!local_thread_info) return false;
  const join_step step = start_join(*local_thread_info, &mono_deadline, join_deadline::monotonic);
  if (step == join_step::claimed) {
    const int res = join_posix_thread(*local_thread_info);
    NIVOR_VERIFY_TEXT(!res, "!pthread_join(local_thread_info->thread_handle,&result)");
  }
  joined = step != join_step::timed_out;
  finish_join(thread_info, local_thread_info, step);
  return true;
}

void thread::detach() {
  detail::thread_data_ptr local_thread_info;
  thread_info.swap(local_thread_info);
  if (local_thread_info) {
    try {
      lock_guard<mutex> lock(local_thread_info->state_mutex);
      if (!local_thread_info->join_claimed) {
        NIVOR_VERIFY_TEXT(!posix::thread_detach(local_thread_info->thread_handle),
                          "!pthread_detach(local_thread_info->thread_handle)");
        local_thread_info->join_claimed = true;
        // join_completed is read under the internal mutex too; no joiner
        // waits for it (one that claimed first would have set it).
        local_thread_info->finished_condition.change_and_notify_all(
            [&] { local_thread_info->join_completed = true; });
      }
    } catch (...) {
      // The lock failed before anything changed: the object keeps its
      // thread, which can still be joined or detached, instead of losing
      // it neither joined nor detached.
      thread_info.swap(local_thread_info);
      throw;
    }
  }
}

thread::native_handle_type thread::native_handle() {
  const detail::thread_data_ptr local_thread_info = get_thread_info();
  if (!local_thread_info) return pthread_t();
  lock_guard<mutex> lk(local_thread_info->state_mutex);
  return local_thread_info->thread_handle;
}

namespace {

// Sets the request and wakes the armed wait the target published, with the
// target's state_mutex held: the stop callback's way (and a stopped
// thread's next interrupt). thread::interrupt writes its own out, so that
// its check report keeps naming it.
void request_interruption_locked(detail::thread_data_base* local_thread_info)
    NIVOR_REQUIRES(local_thread_info->state_mutex) {
  local_thread_info->interruption_pending = true;
  detail::interruption_epoch.value.fetch_add(2, std::memory_order_relaxed);
  if (local_thread_info->current_cond) {
    pthread::pthread_mutex_scoped_lock internal_lock(local_thread_info->waiting_mutex);
    NIVOR_VERIFY_TEXT(!posix::cond_broadcast(local_thread_info->current_cond),
                      "!pthread_cond_broadcast(local_thread_info->current_cond)");
    detail::wake_sequence_of_slot_condition(local_thread_info->current_cond);
  }
}

}  // namespace

// A record with a stop bridge is stopped first, with no lock held (the
// stop's callbacks may take any lock), and its request is set only then, so
// the target never sees its interruption before its token's stop. The
// bridge's own callback sets the request when it runs; otherwise (the stop
// was already requested, or the callback is not yet armed) it is set here.
void thread::interrupt() {
  const detail::thread_data_ptr local_thread_info = get_thread_info();
  if (!local_thread_info) return;
  detail::stop_table::bridge bridge;
  {
    lock_guard<mutex> lk(local_thread_info->state_mutex);
    bridge = detail::stop_table::note_interrupt(*local_thread_info);
    if (!bridge.object) {
      local_thread_info->interruption_pending = true;
      detail::interruption_epoch.value.fetch_add(2, std::memory_order_relaxed);
      if (local_thread_info->current_cond) {
        pthread::pthread_mutex_scoped_lock internal_lock(local_thread_info->waiting_mutex);
        NIVOR_VERIFY_TEXT(!posix::cond_broadcast(local_thread_info->current_cond),
                          "!pthread_cond_broadcast(local_thread_info->current_cond)");
        detail::wake_sequence_of_slot_condition(local_thread_info->current_cond);
      }
      return;
    }
  }
  if (bridge.ops->request_stop(bridge.object)) return;
  detail::deliver_interruption(*local_thread_info);
}

namespace detail {

// The record is alive but may be past its last reference (its destructor
// waits for a running stop callback): no shared_from_this here.
void deliver_interruption(thread_data_base& record) {
  thread_data_base* const target = &record;
  lock_guard<mutex> lk(target->state_mutex);
  request_interruption_locked(target);
}

// A record made for a thread the library did not start has no bridge: no
// thread object refers to it, so it is never interrupted.
void* stop_bridge_of(thread_data_base& record, const stop_bridge_ops& ops) {
  if (void* const found = stop_table::find(record).object) return found;
  if (dynamic_cast<externally_launched_thread*>(&record)) return nullptr;
  void* const fresh = ops.make(&record);
  stop_table::entry* spare = nullptr;
  try {
    spare = stop_table::new_entry();
  } catch (...) {
    ops.destroy(fresh);
    throw;
  }
  bool installed = false;
  bool interrupted = false;
  bool stopped = false;
  void* result;
  try {
    lock_guard<mutex> lk(record.state_mutex);
    result = stop_table::install(record, ops, fresh, spare, installed, interrupted).object;
    // Stopped before anyone else can see it: a request made before the
    // bridge existed, delivered or not, stops it for good.
    if (installed && (interrupted || record.interruption_pending)) {
      ops.stop_unseen(fresh);
      stopped = true;
    }
  } catch (...) {
    // The lock failed (lock_error): nothing was installed.
    stop_table::delete_entry(spare);
    ops.destroy(fresh);
    throw;
  }
  stop_table::delete_entry(spare);
  if (!installed) {
    ops.destroy(fresh);
  } else if (!stopped) {
    // Not for a bridge stopped at its making: its callback would request
    // again an interruption the thread may have taken already.
    ops.arm(fresh);
  }
  return result;
}

// The calling thread's record without get_current_thread_data's side
// effect (asking for a token changes nothing an interruption point looks
// at, so its next one keeps its fast path).
void* current_stop_bridge(const stop_bridge_ops& ops) {
  thread_data_base* current = this_thread_shortcuts.registered;
  if (!current) current = current_thread_data();
  return current ? stop_bridge_of(*current, ops) : nullptr;
}

}  // namespace detail

bool thread::interruption_requested() const {
  const detail::thread_data_ptr local_thread_info = get_thread_info();
  if (!local_thread_info) return false;
  lock_guard<mutex> lk(local_thread_info->state_mutex);
  return local_thread_info->interruption_pending;
}

unsigned thread::hardware_concurrency() noexcept {
  return detail::logical_processor_count();
}
unsigned thread::physical_concurrency() noexcept {
  return detail::physical_processor_count();
}
unsigned thread::available_concurrency() noexcept {
  return detail::available_processor_count();
}

namespace detail {

// The full check, made when a request has been made to some thread since
// this one last looked (or it must look again); `epoch` is the request
// count the inline part of the point read before it.
void deliver_pending_interruption(std::uint64_t epoch) {
  std::uint64_t& seen = this_thread_shortcuts.interruption_seen;
  thread_data_base* const thread_info = current_thread_data();
  if (thread_info && thread_info->interruptible) {
    lock_guard<mutex> lg(thread_info->state_mutex);
    seen = epoch;
    if (thread_info->interruption_pending) {
      thread_info->interruption_pending = false;
      throw thread_interrupted();
    }
  } else {
    // Enabling interruption, or a record registered, makes it look again.
    seen = epoch;
  }
}

}  // namespace detail

namespace this_thread {

// The inline point, also exported as a function of its own (for callers
// compiled before it was inline, and for those that take its address).
[[maybe_unused]] __attribute__((used)) void (*const interruption_point_out_of_line)() =
    &interruption_point;

bool interruption_enabled() noexcept {
  detail::thread_data_base* const thread_info = detail::current_thread_data();
  return thread_info && thread_info->interruptible;
}

bool interruption_requested() {
  detail::thread_data_base* const thread_info = detail::current_thread_data();
  if (!thread_info) return false;
  lock_guard<mutex> lg(thread_info->state_mutex);
  return thread_info->interruption_pending;
}

disable_interruption::disable_interruption() noexcept
    : saved_interruptible(interruption_enabled()) {
  if (saved_interruptible) detail::current_thread_data()->interruptible = false;
}

disable_interruption::~disable_interruption() noexcept {
  if (detail::thread_data_base* const d = detail::current_thread_data()) {
    d->interruptible = saved_interruptible;
    // A request that waited while disabled is delivered at the next point.
    if (saved_interruptible) {
      detail::this_thread_shortcuts.interruption_seen = detail::interruption_recheck;
    }
  }
}

restore_interruption::restore_interruption(disable_interruption& d) noexcept {
  if (d.saved_interruptible) {
    if (detail::thread_data_base* const record = detail::current_thread_data()) {
      record->interruptible = true;
      detail::this_thread_shortcuts.interruption_seen = detail::interruption_recheck;
    }
  }
}

restore_interruption::~restore_interruption() noexcept {
  if (detail::thread_data_base* const d = detail::current_thread_data()) {
    d->interruptible = false;
  }
}

void yield() noexcept {
  NIVOR_VERIFY_TEXT(!posix::yield(), "!sched_yield()");
}

namespace no_interruption_point {
namespace hidden {

void sleep_for_internal(const detail::platform_duration& d) {
  if (d > detail::platform_duration::zero()) {
    // A sleep cut short by a signal ends early and is not resumed.
    posix::sleep_relative(&d.getTs(), nullptr);
  }
}

}  // namespace hidden
}  // namespace no_interruption_point
}  // namespace this_thread
}  // namespace nivor
