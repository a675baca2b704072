// nivor::thread_specific_ptr: a pointer with one value for each thread.
//
// Each thread sees its own value for one thread_specific_ptr<T> object (the
// object's address is the key). A thread's value is disposed of when that
// thread ends, by the cleanup function given at construction (delete by
// default; none when constructed with a null function), also on threads the
// library did not start. Values of different threads never meet, so no
// operation locks. Disposal at thread exit runs in ascending key order, after
// the thread's exit functions. A value being disposed of has always left its
// slot first, at thread exit and in reset() and the destructor alike: its
// cleanup sees get() return null, and may reset the key or store a new value
// (at thread exit disposed of on a later pass; in reset() disposed of before
// the new value goes in).
//
// Reads: each thread keeps, inside the library, a small cache (sets of two
// entries) from a key to its slot in the thread's table (or to the library's
// "no slot", which holds no value); get() is an inline look at the two
// entries the key may be in, and reads the value through the slot of the one
// that names this object, calling into the library only when neither does. The cache always says
// what the table says, so it is never stale:
// - storing a thread's first value for a key records the new slot; a value
//   replaced in place (reset to another value) is read through the same
//   slot, so it needs nothing more;
// - reset() with no value, release(), the destructor and the thread's exit
//   sequence remove a slot only together with its cache entry, so a
//   removed slot is never read and the next get() asks the table again;
// - an object made later at the address of a destroyed one (the same key)
//   finds the destroyed one's entry gone with its slot, and so finds no
//   value, as the table has none; a cached "no slot" is right for it too;
// - whenever the thread's record is registered or its registration goes
//   (when the platform clears it as the thread ends, too), the whole cache is
//   forgotten, so nothing of one record's table is read through another's.
// The cache is the library's one per-thread block (detail/thread_shortcuts.hpp),
// not a copy in each module, so updates made by the library are seen here.
//
// Concurrently: any number of threads may use one object at once, each on its
// own value.
//
// Blocks: nothing here blocks.
//
// Throws: get and release throw nothing; reset throws bad_alloc when it
// cannot store a thread's first value, and whatever the disposal of the old
// value throws (see reset).
//
// Interruption: nothing here is an interruption point.
//
// Lifetime: the object must outlive every thread that still holds a value in
// it, or those values must be released before it goes.
#ifndef NIVOR_THREAD_TSS_HPP
#define NIVOR_THREAD_TSS_HPP

#include "nivor/config.hpp"
#include "nivor/thread/detail/thread_shortcuts.hpp"

namespace nivor {
namespace detail {

// The calling thread's value for key, or null. Never creates anything.
NIVOR_THREAD_DECL void* get_tss_data(const void* key);

// Sets, replaces or removes the calling thread's slot for key. With
// cleanup_old_value, the replaced or removed value first leaves its slot and
// is then disposed of through the slot's own invoker and function; when that
// disposal throws, the exception propagates with the old value gone from the
// table and the new triple not stored. Both new function and new value null:
// the slot is removed. Adding a slot may allocate (and make the thread's
// record): bad_alloc then propagates and nothing changes.
NIVOR_THREAD_DECL void set_tss_data(const void* key,
                                    void (*cleanup_invoker)(void (*)(void*), void*),
                                    void (*cleanup_function)(void*), void* value,
                                    bool cleanup_old_value);

}  // namespace detail

template <class T>
class thread_specific_ptr {
 public:
  using element_type = T;

  // Values are disposed of with delete.
  thread_specific_ptr() noexcept : cleanup_(&default_cleanup) {}
  // Values are disposed of with func; a null func disposes of nothing.
  explicit thread_specific_ptr(void (*func)(T*)) noexcept : cleanup_(func) {}

  thread_specific_ptr(const thread_specific_ptr&) = delete;
  thread_specific_ptr& operator=(const thread_specific_ptr&) = delete;

  // Disposes of the calling thread's value only; other threads' values
  // must already be gone.
  ~thread_specific_ptr() { detail::set_tss_data(this, nullptr, nullptr, nullptr, true); }

  T* get() const {
    const detail::tss_cache_entry* const set = detail::tss_cache_set_for(this);
    if (NIVOR_LIKELY(set[0].key == this)) return static_cast<T*>(set[0].slot->value);
    if (set[1].key == this) return static_cast<T*>(set[1].slot->value);
    return static_cast<T*>(detail::get_tss_data(this));
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }

  // Gives up the calling thread's value without disposing of it.
  T* release() {
    T* const temp = get();
    detail::set_tss_data(this, nullptr, nullptr, nullptr, false);
    return temp;
  }

  // Replaces the calling thread's value, disposing of the old one (unless it
  // is the same pointer); reset() with no value also gives up the thread's
  // slot. When it throws, new_value is not stored and is disposed of like a
  // stored one, so `p.reset(new T)` leaks nothing: after bad_alloc while
  // storing a thread's first value the thread's value is unchanged; after
  // the old value's disposal throws, the thread holds no value.
  void reset(T* new_value = nullptr) {
    T* const current = get();
    if (current == new_value) return;
    try {
      detail::set_tss_data(this, &invoke_cleanup,
                           new_value ? reinterpret_cast<void (*)(void*)>(cleanup_) : nullptr,
                           new_value, true);
    } catch (...) {
      if (new_value && cleanup_) cleanup_(new_value);
      throw;
    }
  }

 private:
  using cleanup_t = void (*)(T*);

  static void default_cleanup(T* p) { delete p; }
  // The one place the stored function pointer is converted back.
  static void invoke_cleanup(void (*func)(void*), void* data) {
    reinterpret_cast<cleanup_t>(func)(static_cast<T*>(data));
  }

  cleanup_t cleanup_;
};

}  // namespace nivor

#endif  // NIVOR_THREAD_TSS_HPP
