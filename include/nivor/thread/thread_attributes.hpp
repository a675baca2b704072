// nivor::thread_attributes: what a thread is started with.
//
// The stack size, the name, and whatever else is set on the native
// pthread_attr_t.
//
// Concurrently: an attributes object has no lock. Starting threads with one
// object (a const use) may happen on several threads at once; changing it
// (set_stack_size, set_name, the native handle) must not overlap any other
// use of that object.
//
// Blocks: nothing here blocks.
//
// Throws: the constructor throws thread_resource_error with
// pthread_attr_init's code, set_stack_size with pthread_attr_setstacksize's
// code (see there); set_name may throw what copying a std::string throws.
//
// Interruption: no function here is an interruption point.
//
// Checked: the destructor ends the process by a consistency check if the
// platform refuses to destroy the attributes.
#ifndef NIVOR_THREAD_THREAD_ATTRIBUTES_HPP
#define NIVOR_THREAD_THREAD_ATTRIBUTES_HPP

#include <pthread.h>

#include <cstddef>
#include <string>
#include <utility>

#include "nivor/config.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/pthread/posix.hpp"
#include "nivor/throw_exception.hpp"

namespace nivor {

class thread_attributes {
 public:
  using native_handle_type = pthread_attr_t*;

  thread_attributes() {
    const int res = posix::attr_init(&val_);
    if (res) {
      nivor::throw_exception(thread_resource_error(
          res, "nivor::thread_attributes constructor failed in pthread_attr_init"));
    }
  }
  thread_attributes(const thread_attributes&) = delete;
  thread_attributes& operator=(const thread_attributes&) = delete;
  ~thread_attributes() {
    const int res = posix::attr_destroy(&val_);
    NIVOR_VERIFY(res == 0);
  }

  // Rounded up to the platform's minimum and page size; 0 changes nothing.
  // A size within a page of the top of the range is passed on unrounded
  // rather than wrapped round to a tiny stack. A size the platform refuses
  // here throws thread_resource_error with pthread_attr_setstacksize's
  // code; one it accepts but cannot give fails the start with
  // pthread_create's code.
  void set_stack_size(std::size_t size) {
    if (size == 0) return;
    const long page = posix::page_size();
    if (page > 0) {
      const std::size_t p = static_cast<std::size_t>(page);
      if (size <= static_cast<std::size_t>(-1) - (p - 1)) size = (size + p - 1) / p * p;
    }
    if (size < posix::min_stack_size()) size = posix::min_stack_size();
    const int res = posix::attr_set_stack_size(&val_, size);
    if (res) {
      nivor::throw_exception(thread_resource_error(
          res, "nivor::thread_attributes::set_stack_size failed in pthread_attr_setstacksize"));
    }
  }
  std::size_t get_stack_size() const noexcept {
    std::size_t size = 0;
    posix::attr_get_stack_size(&val_, &size);
    return size;
  }

  // The new thread names itself before running its callable. A name longer
  // than the platform allows is cut at a UTF-8 character boundary.
  void set_name(std::string name) { name_ = std::move(name); }
  const std::string& get_name() const noexcept { return name_; }

  native_handle_type native_handle() noexcept { return &val_; }
  const pthread_attr_t* native_handle() const noexcept { return &val_; }

 private:
  pthread_attr_t val_;
  std::string name_;
};

}  // namespace nivor

#endif  // NIVOR_THREAD_THREAD_ATTRIBUTES_HPP
