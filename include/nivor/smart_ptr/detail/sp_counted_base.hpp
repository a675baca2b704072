// Internal: the control block of shared_ptr's owner groups.
//
// The control block of an owner group and its atomic counting.
//
// Layout contract: sp_counted_base is {vptr, int32 use_counter, int32
// weak_counter} with the slots: destructor pair, dispose, destroy,
// get_deleter, get_local_deleter, get_untyped_deleter. Blocks made by one
// module are released by another, so every module must agree.
//
// Counting protocol:
//  - use_counter: owning references. weak_counter: weak references, plus one
//    for the whole owner group while use_counter > 0. Both start at 1.
//  - The object is disposed exactly once, when use_counter falls 1 -> 0; the
//    block is destroyed exactly once, when weak_counter falls 1 -> 0, which
//    can only follow the disposal.
//  - Increments need atomicity only (relaxed): whoever increments already
//    holds a reference, so the block cannot die meanwhile. Decrements are
//    acq_rel: every use of the object through any owner happens before its
//    disposal, and the disposal before the block's destruction.
//  - The conditional increment (weak -> owning) is a CAS loop that never
//    revives a group whose use_counter has reached 0.
#ifndef NIVOR_SMART_PTR_DETAIL_SP_COUNTED_BASE_HPP
#define NIVOR_SMART_PTR_DETAIL_SP_COUNTED_BASE_HPP

#include <atomic>
#include <cstdint>
#include <typeinfo>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/checked_delete.hpp"

namespace nivor {
namespace detail {

using sp_atomic_count = std::atomic<std::int32_t>;
// The counters are plain 32-bit words in the block's layout, changed in place
// by every module that shares the block.
static_assert(sizeof(sp_atomic_count) == sizeof(std::int32_t) &&
                  sp_atomic_count::is_always_lock_free,
              "the counters must be lock-free 32-bit words");

inline void atomic_increment(sp_atomic_count* pw) noexcept {
  pw->fetch_add(1, std::memory_order_relaxed);
}

// Returns the value before the subtraction.
inline std::int32_t atomic_decrement(sp_atomic_count* pw) noexcept {
  return pw->fetch_sub(1, std::memory_order_acq_rel);
}

// Adds 1 unless the value is 0; returns the value before the addition, or 0
// when nothing was added.
inline std::int32_t atomic_conditional_increment(sp_atomic_count* pw) noexcept {
  std::int32_t r = pw->load(std::memory_order_relaxed);
  for (;;) {
    if (r == 0) return r;
    if (pw->compare_exchange_weak(r, r + 1, std::memory_order_relaxed, std::memory_order_relaxed))
      return r;
  }
}

class NIVOR_THREAD_DECL sp_counted_base {
 public:
  sp_counted_base() noexcept : use_counter(1), weak_counter(1) {}
  sp_counted_base(const sp_counted_base&) = delete;
  sp_counted_base& operator=(const sp_counted_base&) = delete;

  virtual ~sp_counted_base() noexcept {}
  // Destroys the owned object; called once, when the last owner goes.
  virtual void dispose() noexcept = 0;
  // Destroys the block; called once, when the last weak reference goes.
  virtual void destroy() noexcept { delete this; }
  virtual void* get_deleter(const std::type_info& ti) noexcept = 0;
  virtual void* get_local_deleter(const std::type_info& ti) noexcept = 0;
  virtual void* get_untyped_deleter() noexcept = 0;

  void add_ref_copy() noexcept { atomic_increment(&use_counter); }
  bool add_ref_lock() noexcept { return atomic_conditional_increment(&use_counter) != 0; }
  void release() noexcept {
    if (atomic_decrement(&use_counter) == 1) {
      dispose();
      weak_release();
    }
  }
  void weak_add_ref() noexcept { atomic_increment(&weak_counter); }
  void weak_release() noexcept {
    if (atomic_decrement(&weak_counter) == 1) destroy();
  }
  // Acquire: a thread that reads 0 for a group it does not own also sees
  // every write the owners made before letting go.
  long use_count() const noexcept { return use_counter.load(std::memory_order_acquire); }

 private:
  sp_atomic_count use_counter;
  sp_atomic_count weak_counter;
};

template <class X>
class NIVOR_THREAD_DECL sp_counted_impl_p : public sp_counted_base {
 public:
  explicit sp_counted_impl_p(X* px) noexcept : owned(px) {}
  void dispose() noexcept override { nivor::checked_delete(owned); }
  void* get_deleter(const std::type_info&) noexcept override { return nullptr; }
  void* get_local_deleter(const std::type_info&) noexcept override { return nullptr; }
  void* get_untyped_deleter() noexcept override { return nullptr; }

 private:
  X* owned;
};

// A block with a caller-supplied deleter.
template <class P, class D>
class sp_counted_impl_pd : public sp_counted_base {
 public:
  template <class A>
  sp_counted_impl_pd(P p, A&& d) : owned(p), deleter(static_cast<A&&>(d)) {}
  void dispose() noexcept override { deleter(owned); }
  void* get_deleter(const std::type_info& ti) noexcept override {
    return ti == typeid(D) ? &reinterpret_cast<char&>(deleter) : nullptr;
  }
  void* get_local_deleter(const std::type_info&) noexcept override { return nullptr; }
  void* get_untyped_deleter() noexcept override { return &reinterpret_cast<char&>(deleter); }

 private:
  P owned;
  D deleter;
};

// make_shared's block: the object lives inside the block, one allocation.
template <class T>
class sp_counted_impl_inplace : public sp_counted_base {
 public:
  template <class... Args>
  explicit sp_counted_impl_inplace(Args&&... args) {
    ::new (static_cast<void*>(&storage)) T(static_cast<Args&&>(args)...);
  }
  T* object() noexcept { return reinterpret_cast<T*>(&storage); }
  void dispose() noexcept override { object()->~T(); }
  void* get_deleter(const std::type_info&) noexcept override { return nullptr; }
  void* get_local_deleter(const std::type_info&) noexcept override { return nullptr; }
  void* get_untyped_deleter() noexcept override { return nullptr; }

 private:
  alignas(T) unsigned char storage[sizeof(T)];
};

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_SMART_PTR_DETAIL_SP_COUNTED_BASE_HPP
