// The "future" error category: one instance for the process, never
// destroyed, so a reference to it stays valid during teardown.
#include <string>
#include <typeinfo>

#include "nivor/system/error_code.hpp"
#include "nivor/thread/future_error.hpp"

namespace nivor {

namespace system {
namespace detail {
namespace {
// Callers' handlers and headers match the built-in categories' type
// descriptions against the library's, so the library must carry both even
// though none of its own code asks for them.
[[maybe_unused]] __attribute__((used)) const std::type_info* const category_type_descriptions[] = {
    &typeid(generic_error_category), &typeid(system_error_category)};
}  // namespace
}  // namespace detail
}  // namespace system

namespace thread_detail {

class future_error_category : public system::error_category {
 public:
  const char* name() const noexcept override { return "future"; }
  std::string message(int ev) const override {
    switch (ev) {
      case 1:
        return std::string(
            "The associated promise has been destructed prior to the associated state becoming "
            "ready.");
      case 2:
        return std::string(
            "The future has already been retrieved from the promise or packaged_task.");
      case 3:
        return std::string("The state of the promise has already been set.");
      case 4:
        return std::string("Operation not permitted on an object without an associated state.");
    }
    return std::string("unspecified future_errc value\n");
  }
};

// Identity 0: equal only to itself. Constant-initialised and trivially
// destructible, so nothing is registered for process exit.
future_error_category future_error_category_var;

}  // namespace thread_detail

const system::error_category& future_category() noexcept {
  return thread_detail::future_error_category_var;
}

}  // namespace nivor
