// nivor::shared_ptr: a reference-counted owning pointer with the semantics of std::shared_ptr.
//
// Owner groups share one control block; the object is deleted when the last
// owner goes; the aliasing constructor shares ownership while pointing
// elsewhere.
//
// Concurrently: distinct shared_ptr objects sharing a group may be copied,
// assigned and destroyed concurrently; one shared_ptr object is not itself
// synchronised.
//
// Blocks: nothing here waits (beyond what the deleter does).
//
// Throws: making a control block throws std::bad_alloc (having released the
// object it was given: deleted, or passed to the deleter); the constructor
// from a weak_ptr whose object is gone throws bad_weak_ptr.
//
// Interruption: nothing here is an interruption point.
//
// Layout: {T* px, shared_count owner_count}. Shared pointers cross the
// library boundary, so every module's copy must match.
//
// Checked: dereferencing an empty pointer and a reset to the pointer already
// owned are consistency checks.
#ifndef NIVOR_SMART_PTR_SHARED_PTR_HPP
#define NIVOR_SMART_PTR_SHARED_PTR_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <type_traits>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/smart_ptr/bad_weak_ptr.hpp"
#include "nivor/smart_ptr/detail/shared_count.hpp"

namespace nivor {

template <class T>
class shared_ptr;
template <class T>
class weak_ptr;
template <class T>
class enable_shared_from_this;

namespace detail {

// Compile-time check that Y* converts to T*; no run-time effect.
template <class Y, class T>
struct sp_convertible : std::is_convertible<Y*, T*> {};

template <class Y, class T>
inline void sp_assert_convertible() noexcept {
  static_assert(sp_convertible<Y, T>::value, "Y* must convert to T*");
}

// Adoption of an object with an enable_shared_from_this base points its
// weak_self at the new group; any other type takes the variadic overload.
// The object may have been adopted as const (shared_ptr<const X>(new const
// X)); weak_self still names it as X.
template <class X, class Y, class T>
inline void sp_enable_shared_from_this(const shared_ptr<X>* ppx, const Y* py,
                                       const enable_shared_from_this<T>* pe) {
  if (pe != nullptr) pe->_internal_accept_owner(ppx, const_cast<std::remove_cv_t<Y>*>(py));
}

inline void sp_enable_shared_from_this(...) {}

template <class T, class Y>
inline void sp_pointer_construct(shared_ptr<T>* ppx, Y* p, shared_count& pn) {
  shared_count(p).swap(pn);
  detail::sp_enable_shared_from_this(ppx, p, p);
}

struct sp_inplace_tag {};

}  // namespace detail

template <class T>
class shared_ptr {
 public:
  using element_type = T;
  using weak_type = weak_ptr<T>;

  constexpr shared_ptr() noexcept : px(nullptr), owner_count() {}
  constexpr shared_ptr(std::nullptr_t) noexcept : px(nullptr), owner_count() {}

  // Adopts p: a new control block, even for a null p. On allocation failure
  // p is deleted and the failure propagates.
  template <class Y>
  explicit shared_ptr(Y* p) : px(p), owner_count() {
    detail::sp_assert_convertible<Y, T>();
    detail::sp_pointer_construct(this, p, owner_count);
  }

  template <class Y, class D>
  shared_ptr(Y* p, D d) : px(p), owner_count(p, std::move(d)) {
    detail::sp_assert_convertible<Y, T>();
    detail::sp_enable_shared_from_this(this, p, p);
  }

  template <class D>
  shared_ptr(std::nullptr_t, D d)
      : px(nullptr), owner_count(static_cast<T*>(nullptr), std::move(d)) {}

  shared_ptr(const shared_ptr& r) noexcept : px(r.px), owner_count(r.owner_count) {}
  shared_ptr(shared_ptr&& r) noexcept : px(r.px), owner_count(std::move(r.owner_count)) {
    r.px = nullptr;
  }

  template <class Y, class = std::enable_if_t<detail::sp_convertible<Y, T>::value>>
  shared_ptr(const shared_ptr<Y>& r) noexcept : px(r.px), owner_count(r.owner_count) {}

  template <class Y, class = std::enable_if_t<detail::sp_convertible<Y, T>::value>>
  shared_ptr(shared_ptr<Y>&& r) noexcept : px(r.px), owner_count(std::move(r.owner_count)) {
    r.px = nullptr;
  }

  // Aliasing: shares r's ownership, points at p.
  template <class Y>
  shared_ptr(const shared_ptr<Y>& r, T* p) noexcept : px(p), owner_count(r.owner_count) {}
  template <class Y>
  shared_ptr(shared_ptr<Y>&& r, T* p) noexcept : px(p), owner_count(std::move(r.owner_count)) {
    r.px = nullptr;
  }

  // Throws bad_weak_ptr when r's object is gone.
  template <class Y, class = std::enable_if_t<detail::sp_convertible<Y, T>::value>>
  explicit shared_ptr(const weak_ptr<Y>& r) : owner_count(r.owner_count) {
    px = r.px;
  }

  // Takes over r's object and deleter. When the block cannot be made, r
  // still owns its object (the allocation comes before the deleter moves).
  // A deleter held by reference in r stays a reference.
  template <class Y, class D,
            class = std::enable_if_t<
                std::is_convertible<typename std::unique_ptr<Y, D>::pointer, T*>::value>>
  shared_ptr(std::unique_ptr<Y, D>&& r) : px(nullptr), owner_count() {
    if (r) {
      using deleter_type =
          std::conditional_t<std::is_reference<D>::value,
                             std::reference_wrapper<std::remove_reference_t<D>>, D>;
      auto* block =
          new detail::sp_counted_impl_pd<typename std::unique_ptr<Y, D>::pointer, deleter_type>(
              r.get(), std::forward<D>(r.get_deleter()));
      detail::shared_count(static_cast<detail::sp_counted_base*>(block)).swap(owner_count);
      Y* raw = r.release();
      px = raw;
      detail::sp_enable_shared_from_this(this, raw, raw);
    }
  }

  ~shared_ptr() = default;

  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): copy and swap
  shared_ptr& operator=(const shared_ptr& r) noexcept {
    shared_ptr(r).swap(*this);
    return *this;
  }
  shared_ptr& operator=(shared_ptr&& r) noexcept {
    shared_ptr(std::move(r)).swap(*this);
    return *this;
  }
  template <class Y>
  shared_ptr& operator=(const shared_ptr<Y>& r) noexcept {
    shared_ptr(r).swap(*this);
    return *this;
  }
  template <class Y>
  shared_ptr& operator=(shared_ptr<Y>&& r) noexcept {
    shared_ptr(std::move(r)).swap(*this);
    return *this;
  }
  shared_ptr& operator=(std::nullptr_t) noexcept {
    shared_ptr().swap(*this);
    return *this;
  }

  void reset() noexcept { shared_ptr().swap(*this); }

  // A pointer already stored here must not be adopted a second time.
  template <class Y>
  void reset(Y* p) {
    NIVOR_VERIFY(p == 0 || p != px);
    shared_ptr(p).swap(*this);
  }
  template <class Y, class D>
  void reset(Y* p, D d) {
    NIVOR_VERIFY(p == 0 || p != px);
    shared_ptr(p, std::move(d)).swap(*this);
  }
  template <class Y>
  void reset(const shared_ptr<Y>& r, T* p) noexcept {
    shared_ptr(r, p).swap(*this);
  }

  void swap(shared_ptr& other) noexcept {
    std::swap(px, other.px);
    owner_count.swap(other.owner_count);
  }

  T* get() const noexcept { return px; }
  template <class U = T, class = std::enable_if_t<!std::is_void<U>::value>>
  U& operator*() const noexcept {
    NIVOR_VERIFY_TEXT(px != nullptr, "px != 0");
    return *px;
  }
  T* operator->() const noexcept {
    NIVOR_VERIFY_TEXT(px != nullptr, "px != 0");
    return px;
  }
  explicit operator bool() const noexcept { return px != nullptr; }

  long use_count() const noexcept { return owner_count.use_count(); }
  bool unique() const noexcept { return use_count() == 1; }

  template <class Y>
  bool owner_before(const shared_ptr<Y>& r) const noexcept {
    return std::less<detail::sp_counted_base*>()(owner_count.get_block(),
                                                 r.owner_count.get_block());
  }
  template <class Y>
  bool owner_before(const weak_ptr<Y>& r) const noexcept {
    return std::less<detail::sp_counted_base*>()(owner_count.get_block(),
                                                 r.owner_count.get_block());
  }

  void* _internal_get_deleter(const std::type_info& ti) const noexcept {
    return owner_count.get_deleter(ti);
  }

 private:
  template <class Y>
  friend class shared_ptr;
  template <class Y>
  friend class weak_ptr;
  template <class Y, class... Args>
  friend shared_ptr<Y> make_shared(Args&&... args);

  shared_ptr(detail::sp_inplace_tag, detail::sp_counted_base* block, T* p) noexcept
      : px(p), owner_count(block) {}

  T* px;
  detail::shared_count owner_count;
};

// Ownership takes no part in comparisons: the stored pointers are compared.
template <class T, class U>
inline bool operator==(const shared_ptr<T>& a, const shared_ptr<U>& b) noexcept {
  return a.get() == b.get();
}
template <class T, class U>
inline bool operator!=(const shared_ptr<T>& a, const shared_ptr<U>& b) noexcept {
  return a.get() != b.get();
}
template <class T, class U>
inline bool operator<(const shared_ptr<T>& a, const shared_ptr<U>& b) noexcept {
  return std::less<const void*>()(a.get(), b.get());
}
template <class T>
inline bool operator==(const shared_ptr<T>& a, std::nullptr_t) noexcept {
  return !a;
}
template <class T>
inline bool operator==(std::nullptr_t, const shared_ptr<T>& a) noexcept {
  return !a;
}
template <class T>
inline bool operator!=(const shared_ptr<T>& a, std::nullptr_t) noexcept {
  return static_cast<bool>(a);
}
template <class T>
inline bool operator!=(std::nullptr_t, const shared_ptr<T>& a) noexcept {
  return static_cast<bool>(a);
}

template <class T>
inline void swap(shared_ptr<T>& a, shared_ptr<T>& b) noexcept {
  a.swap(b);
}

template <class T, class U>
inline shared_ptr<T> static_pointer_cast(const shared_ptr<U>& r) noexcept {
  return shared_ptr<T>(r, static_cast<T*>(r.get()));
}
template <class T, class U>
inline shared_ptr<T> const_pointer_cast(const shared_ptr<U>& r) noexcept {
  return shared_ptr<T>(r, const_cast<T*>(r.get()));
}
template <class T, class U>
inline shared_ptr<T> dynamic_pointer_cast(const shared_ptr<U>& r) noexcept {
  T* p = dynamic_cast<T*>(r.get());
  return p ? shared_ptr<T>(r, p) : shared_ptr<T>();
}
template <class T, class U>
inline shared_ptr<T> reinterpret_pointer_cast(const shared_ptr<U>& r) noexcept {
  return shared_ptr<T>(r, reinterpret_cast<T*>(r.get()));
}

template <class D, class T>
inline D* get_deleter(const shared_ptr<T>& p) noexcept {
  return static_cast<D*>(p._internal_get_deleter(typeid(D)));
}

// One allocation for the object and its control block.
template <class T, class... Args>
inline shared_ptr<T> make_shared(Args&&... args) {
  auto* block = new detail::sp_counted_impl_inplace<T>(std::forward<Args>(args)...);
  shared_ptr<T> r(detail::sp_inplace_tag(), block, block->object());
  detail::sp_enable_shared_from_this(std::addressof(r), r.get(), r.get());
  return r;
}

template <class E, class T, class Y>
inline std::basic_ostream<E, T>& operator<<(std::basic_ostream<E, T>& os, const shared_ptr<Y>& p) {
  return os << p.get();
}

}  // namespace nivor

namespace std {
template <class T>
struct hash<::nivor::shared_ptr<T>> {
  std::size_t operator()(const ::nivor::shared_ptr<T>& p) const noexcept {
    return std::hash<T*>()(p.get());
  }
};
}  // namespace std

#include "nivor/smart_ptr/enable_shared_from_this.hpp"
#include "nivor/smart_ptr/weak_ptr.hpp"

#endif  // NIVOR_SMART_PTR_SHARED_PTR_HPP
