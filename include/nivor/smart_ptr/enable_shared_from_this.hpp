// nivor::enable_shared_from_this: an owned object hands out further owning pointers to itself.
//
// It lets an object owned by a shared_ptr hand out further owning pointers to
// itself.
//
// Concurrently: shared_from_this may be called from any number of threads at
// once once the object has an owner group (it copies weak_self, which only
// the adoption writes).
//
// Blocks: nothing here waits.
//
// Throws: shared_from_this throws bad_weak_ptr when no owner group holds the
// object (any more).
//
// Interruption: nothing here is an interruption point.
//
// Layout: one weak_ptr, weak_self, empty until the first owner group adopts
// the object.
//
// Checked: the pointer shared_from_this makes points to this object.
#ifndef NIVOR_SMART_PTR_ENABLE_SHARED_FROM_THIS_HPP
#define NIVOR_SMART_PTR_ENABLE_SHARED_FROM_THIS_HPP

#include "nivor/config.hpp"
#include "nivor/smart_ptr/shared_ptr.hpp"
#include "nivor/smart_ptr/weak_ptr.hpp"

namespace nivor {

template <class T>
class NIVOR_THREAD_DECL enable_shared_from_this {
 protected:
  constexpr enable_shared_from_this() noexcept {}
  enable_shared_from_this(const enable_shared_from_this&) noexcept {}
  enable_shared_from_this& operator=(const enable_shared_from_this&) noexcept { return *this; }
  ~enable_shared_from_this() = default;

 public:
  // Throws bad_weak_ptr when no shared_ptr owns the object (any more).
  shared_ptr<T> shared_from_this() {
    shared_ptr<T> p(weak_self);
    NIVOR_VERIFY(p.get() == this);
    return p;
  }
  shared_ptr<const T> shared_from_this() const {
    shared_ptr<const T> p(weak_self);
    NIVOR_VERIFY(p.get() == this);
    return p;
  }
  weak_ptr<T> weak_from_this() noexcept { return weak_self; }
  weak_ptr<const T> weak_from_this() const noexcept { return weak_self; }

  // Called by the adopting shared_ptr; the first live owner group wins.
  template <class X, class Y>
  void _internal_accept_owner(const shared_ptr<X>* ppx, Y* py) const {
    if (weak_self.expired()) weak_self = shared_ptr<T>(*ppx, py);
  }

 private:
  mutable weak_ptr<T> weak_self;
};

}  // namespace nivor

#endif  // NIVOR_SMART_PTR_ENABLE_SHARED_FROM_THIS_HPP
