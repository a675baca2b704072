// Internal: the handles on a control block that shared_ptr and weak_ptr hold.
//
// Handles on a control block: shared_count holds one use reference,
// weak_count one weak reference. Layout: one pointer each.
#ifndef NIVOR_SMART_PTR_DETAIL_SHARED_COUNT_HPP
#define NIVOR_SMART_PTR_DETAIL_SHARED_COUNT_HPP

#include <new>
#include <utility>

#include "nivor/smart_ptr/bad_weak_ptr.hpp"
#include "nivor/smart_ptr/checked_delete.hpp"
#include "nivor/smart_ptr/detail/sp_counted_base.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {
namespace detail {

class weak_count;
struct sp_nothrow_tag {};

class shared_count {
 public:
  constexpr shared_count() noexcept : block(nullptr) {}

  // Takes ownership of p. If the block cannot be made, p is deleted and the
  // allocation failure propagates: the object never leaks.
  template <class X>
  explicit shared_count(X* p) : block(nullptr) {
    try {
      block = new sp_counted_impl_p<X>(p);
    } catch (...) {
      nivor::checked_delete(p);
      throw;
    }
  }

  // Takes ownership of p, to be released through d. If the block cannot be
  // made, d(p) runs and the failure propagates (the allocation comes before
  // d is moved into the block).
  template <class P, class D>
  shared_count(P p, D d) : block(nullptr) {
    try {
      block = new sp_counted_impl_pd<P, D>(p, std::move(d));
    } catch (...) {
      d(p);
      throw;
    }
  }

  explicit shared_count(sp_counted_base* adopted) noexcept : block(adopted) {}

  shared_count(const shared_count& r) noexcept : block(r.block) {
    if (block) block->add_ref_copy();
  }
  shared_count(shared_count&& r) noexcept : block(r.block) { r.block = nullptr; }

  // Throws bad_weak_ptr when the group is gone (or the handle is empty).
  explicit shared_count(const weak_count& r);
  // Leaves this empty instead of throwing.
  shared_count(const weak_count& r, sp_nothrow_tag) noexcept;

  ~shared_count() noexcept {
    if (block) block->release();
  }

  shared_count& operator=(const shared_count& r) noexcept {
    shared_count(r).swap(*this);
    return *this;
  }
  shared_count& operator=(shared_count&& r) noexcept {
    shared_count(std::move(r)).swap(*this);
    return *this;
  }

  void swap(shared_count& r) noexcept { std::swap(block, r.block); }
  long use_count() const noexcept { return block ? block->use_count() : 0; }
  bool empty() const noexcept { return block == nullptr; }
  void* get_deleter(const std::type_info& ti) const noexcept {
    return block ? block->get_deleter(ti) : nullptr;
  }
  sp_counted_base* get_block() const noexcept { return block; }

  friend bool operator==(const shared_count& a, const shared_count& b) noexcept {
    return a.block == b.block;
  }

 private:
  friend class weak_count;
  sp_counted_base* block;
};

class weak_count {
 public:
  constexpr weak_count() noexcept : block(nullptr) {}
  weak_count(const shared_count& r) noexcept : block(r.block) {
    if (block) block->weak_add_ref();
  }
  weak_count(const weak_count& r) noexcept : block(r.block) {
    if (block) block->weak_add_ref();
  }
  weak_count(weak_count&& r) noexcept : block(r.block) { r.block = nullptr; }
  ~weak_count() noexcept {
    if (block) block->weak_release();
  }

  // The new block is referenced before the old one is let go, and the same
  // block changes no counter.
  weak_count& operator=(const shared_count& r) noexcept {
    sp_counted_base* tmp = r.block;
    if (tmp != block) {
      if (tmp) tmp->weak_add_ref();
      if (block) block->weak_release();
      block = tmp;
    }
    return *this;
  }
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): the same block changes nothing
  weak_count& operator=(const weak_count& r) noexcept {
    sp_counted_base* tmp = r.block;
    if (tmp != block) {
      if (tmp) tmp->weak_add_ref();
      if (block) block->weak_release();
      block = tmp;
    }
    return *this;
  }
  weak_count& operator=(weak_count&& r) noexcept {
    weak_count(std::move(r)).swap(*this);
    return *this;
  }

  void swap(weak_count& r) noexcept { std::swap(block, r.block); }
  long use_count() const noexcept { return block ? block->use_count() : 0; }
  bool empty() const noexcept { return block == nullptr; }
  sp_counted_base* get_block() const noexcept { return block; }

 private:
  friend class shared_count;
  sp_counted_base* block;
};

inline shared_count::shared_count(const weak_count& r) : block(r.block) {
  if (block == nullptr || !block->add_ref_lock()) {
    block = nullptr;
    nivor::throw_exception(nivor::bad_weak_ptr());
  }
}

inline shared_count::shared_count(const weak_count& r, sp_nothrow_tag) noexcept : block(r.block) {
  if (block != nullptr && !block->add_ref_lock()) block = nullptr;
}

}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_SMART_PTR_DETAIL_SHARED_COUNT_HPP
