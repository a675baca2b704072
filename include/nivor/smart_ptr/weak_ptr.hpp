// nivor::weak_ptr: observes an owner group without keeping its object alive.
//
// Concurrently: as shared_ptr: distinct weak_ptr objects observing one group
// may be copied, locked and destroyed concurrently; one weak_ptr object is
// not itself synchronised.
//
// Blocks: nothing here waits.
//
// Throws: nothing; lock() answers an empty shared_ptr for an object that is
// gone.
//
// Interruption: nothing here is an interruption point.
//
// Layout: {T* px, weak_count owner_count}.
#ifndef NIVOR_SMART_PTR_WEAK_PTR_HPP
#define NIVOR_SMART_PTR_WEAK_PTR_HPP

#include "nivor/smart_ptr/shared_ptr.hpp"

namespace nivor {

template <class T>
class weak_ptr {
 public:
  using element_type = T;

  constexpr weak_ptr() noexcept : px(nullptr), owner_count() {}
  weak_ptr(const weak_ptr& r) noexcept : px(r.px), owner_count(r.owner_count) {}
  weak_ptr(weak_ptr&& r) noexcept : px(r.px), owner_count(std::move(r.owner_count)) {
    r.px = nullptr;
  }
  template <class Y, class = std::enable_if_t<detail::sp_convertible<Y, T>::value>>
  weak_ptr(const shared_ptr<Y>& r) noexcept : px(r.px), owner_count(r.owner_count) {}
  // Converting from a weak_ptr<Y> must read px through a locked pointer: the
  // object may be mid-destruction, and a derived-to-base adjustment could
  // then touch freed memory.
  template <class Y, class = std::enable_if_t<detail::sp_convertible<Y, T>::value>>
  weak_ptr(const weak_ptr<Y>& r) noexcept : px(r.lock().get()), owner_count(r.owner_count) {}
  template <class Y, class = std::enable_if_t<detail::sp_convertible<Y, T>::value>>
  weak_ptr(weak_ptr<Y>&& r) noexcept : px(r.lock().get()), owner_count(std::move(r.owner_count)) {
    r.px = nullptr;
  }

  ~weak_ptr() = default;

  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): weak_count's handles it
  weak_ptr& operator=(const weak_ptr& r) noexcept {
    px = r.px;
    owner_count = r.owner_count;
    return *this;
  }
  weak_ptr& operator=(weak_ptr&& r) noexcept {
    weak_ptr(std::move(r)).swap(*this);
    return *this;
  }
  template <class Y>
  weak_ptr& operator=(const weak_ptr<Y>& r) noexcept {
    weak_ptr(r).swap(*this);
    return *this;
  }
  template <class Y>
  weak_ptr& operator=(weak_ptr<Y>&& r) noexcept {
    weak_ptr(std::move(r)).swap(*this);
    return *this;
  }
  template <class Y>
  weak_ptr& operator=(const shared_ptr<Y>& r) noexcept {
    px = r.px;
    owner_count = r.owner_count;
    return *this;
  }

  // An empty pointer when the object is gone (no throw).
  shared_ptr<T> lock() const noexcept {
    shared_ptr<T> r;
    detail::shared_count(owner_count, detail::sp_nothrow_tag()).swap(r.owner_count);
    if (!r.owner_count.empty()) r.px = px;
    return r;
  }

  long use_count() const noexcept { return owner_count.use_count(); }
  bool expired() const noexcept { return owner_count.use_count() == 0; }
  void reset() noexcept { weak_ptr().swap(*this); }
  void swap(weak_ptr& other) noexcept {
    std::swap(px, other.px);
    owner_count.swap(other.owner_count);
  }

  template <class Y>
  bool owner_before(const weak_ptr<Y>& r) const noexcept {
    return std::less<detail::sp_counted_base*>()(owner_count.get_block(),
                                                 r.owner_count.get_block());
  }
  template <class Y>
  bool owner_before(const shared_ptr<Y>& r) const noexcept {
    return std::less<detail::sp_counted_base*>()(owner_count.get_block(),
                                                 r.owner_count.get_block());
  }

 private:
  template <class Y>
  friend class weak_ptr;
  template <class Y>
  friend class shared_ptr;

  T* px;
  detail::weak_count owner_count;
};

template <class T>
inline void swap(weak_ptr<T>& a, weak_ptr<T>& b) noexcept {
  a.swap(b);
}

// Orders pointers by owner group (control block), not by stored address:
// aliasing pointers of one group are equivalent, and a weak_ptr keeps its
// place after its object is gone.
template <class T = void>
struct owner_less;

template <class T>
struct owner_less<shared_ptr<T>> {
  bool operator()(const shared_ptr<T>& a, const shared_ptr<T>& b) const noexcept {
    return a.owner_before(b);
  }
  bool operator()(const shared_ptr<T>& a, const weak_ptr<T>& b) const noexcept {
    return a.owner_before(b);
  }
  bool operator()(const weak_ptr<T>& a, const shared_ptr<T>& b) const noexcept {
    return a.owner_before(b);
  }
};

template <class T>
struct owner_less<weak_ptr<T>> {
  bool operator()(const weak_ptr<T>& a, const weak_ptr<T>& b) const noexcept {
    return a.owner_before(b);
  }
  bool operator()(const shared_ptr<T>& a, const weak_ptr<T>& b) const noexcept {
    return a.owner_before(b);
  }
  bool operator()(const weak_ptr<T>& a, const shared_ptr<T>& b) const noexcept {
    return a.owner_before(b);
  }
};

template <>
struct owner_less<void> {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return a.owner_before(b);
  }
};

}  // namespace nivor

#endif  // NIVOR_SMART_PTR_WEAK_PTR_HPP
