// nivor::bad_weak_ptr: making an owning pointer from a weak reference whose object is gone.
//
// Concurrently: an exception object; its what() ("tr1::bad_weak_ptr") only
// reads and may be called from any number of threads at once.
//
// Blocks: nothing here waits.
//
// Throws: nothing; shared_ptr's constructor from an expired weak_ptr throws
// it (through throw_exception).
//
// Interruption: nothing here is an interruption point.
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
