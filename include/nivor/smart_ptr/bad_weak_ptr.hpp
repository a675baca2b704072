// nivor::bad_weak_ptr: making an owning pointer from a weak reference whose
// object is gone.
#ifndef NIVOR_SMART_PTR_BAD_WEAK_PTR_HPP
#define NIVOR_SMART_PTR_BAD_WEAK_PTR_HPP

#include <exception>

namespace nivor {

class bad_weak_ptr : public std::exception {
 public:
  bad_weak_ptr() noexcept {}
  bad_weak_ptr(const bad_weak_ptr&) = default;
  ~bad_weak_ptr() noexcept override {}
  const char* what() const noexcept override { return "tr1::bad_weak_ptr"; }
};

}  // namespace nivor

#endif  // NIVOR_SMART_PTR_BAD_WEAK_PTR_HPP
