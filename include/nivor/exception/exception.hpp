// nivor::exception: the base that every wrapped exception carries.
//
// A counted reference to attached error information plus an optional throw
// location. Also the cloning machinery (clone_base, clone_impl) and the
// injector that adds the base to an arbitrary exception type.
//
// Concurrently: an exception object has no lock: one object is used by one
// thread at a time; the library adds no synchronisation of its own to the
// counting of the attached information (that is the attaching support's).
//
// Blocks: nothing here waits.
//
// Throws: nothing here throws, but clone_base::rethrow, which throws the
// clone (and clone() may throw what copying the exception throws).
//
// Interruption: nothing here is an interruption point.
//
// Layout: nivor::exception is {vptr, info_container, function, file, line};
// error_info_container's add_ref/release/clone are its slots 4 to 6;
// clone_base's slots are clone, rethrow, then the destructor pair.
#ifndef NIVOR_EXCEPTION_EXCEPTION_HPP
#define NIVOR_EXCEPTION_EXCEPTION_HPP

#include <new>
#include <typeinfo>

#include "nivor/config.hpp"

namespace nivor {
namespace exception_detail {

template <class T>
class refcount_ptr;

// Implemented by the header-level support that attaches error information;
// the library only counts and clones containers.
class error_info_container {
 public:
  // Slots 1 to 3 belong to the attaching support and are never called here.
  virtual const char* diagnostic_information(const char* header) const = 0;
  virtual void set(const void* record, const std::type_info& tag) = 0;
  virtual const void* get(const std::type_info& tag) const = 0;
  // Slots 4 to 6: what the library relies on.
  virtual void add_ref() const = 0;
  virtual bool release() const = 0;
  virtual refcount_ptr<error_info_container> clone() const = 0;

 protected:
  ~error_info_container() noexcept {}
};

template <class T>
class refcount_ptr {
 public:
  refcount_ptr() noexcept : target(nullptr) {}
  refcount_ptr(const refcount_ptr& x) noexcept : target(x.target) { add_ref(); }
  ~refcount_ptr() noexcept { release(); }
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): adopt() takes the new reference first
  refcount_ptr& operator=(const refcount_ptr& x) noexcept {
    adopt(x.target);
    return *this;
  }
  // The new reference is taken before the old one is dropped, so adopting
  // the container already held (self-assignment, re-attaching an
  // exception's own information) never frees it on the way.
  void adopt(T* px) noexcept {
    if (px) px->add_ref();
    release();
    target = px;
  }
  T* get() const noexcept { return target; }

 private:
  void add_ref() noexcept {
    if (target) target->add_ref();
  }
  void release() noexcept {
    if (target && target->release()) target = nullptr;
  }

  T* target;
};

}  // namespace exception_detail

class NIVOR_THREAD_DECL exception;

namespace exception_detail {
void copy_nivor_exception(exception* to, const exception* from);
struct location_access;
struct info_access;
}  // namespace exception_detail

class NIVOR_THREAD_DECL exception {
 protected:
  exception() noexcept
      : thrown_from_function(nullptr), thrown_from_file(nullptr), thrown_at_line(-1) {}
  exception(const exception& x) noexcept
      : info_container(x.info_container),
        thrown_from_function(x.thrown_from_function),
        thrown_from_file(x.thrown_from_file),
        thrown_at_line(x.thrown_at_line) {}
  exception& operator=(const exception&) = default;
  // Pure, so the class is abstract, yet defined: every derived destructor
  // runs it, and it releases info_container. Inline (each module has its
  // own copy), so not exported.
  NIVOR_INLINE_HIDDEN virtual ~exception() noexcept = 0;

 public:
  const char* throw_function() const noexcept { return thrown_from_function; }
  const char* throw_file() const noexcept { return thrown_from_file; }
  int throw_line() const noexcept { return thrown_at_line; }
  exception_detail::error_info_container* info() const noexcept { return info_container.get(); }

 private:
  friend void exception_detail::copy_nivor_exception(exception*, const exception*);
  friend struct exception_detail::location_access;
  friend struct exception_detail::info_access;

  mutable exception_detail::refcount_ptr<exception_detail::error_info_container> info_container;
  mutable const char* thrown_from_function;
  mutable const char* thrown_from_file;
  mutable int thrown_at_line;
};

inline exception::~exception() noexcept {}

namespace exception_detail {

// Gives `to` a private deep copy of `from`'s information and its location.
inline void copy_nivor_exception(exception* to, const exception* from) {
  refcount_ptr<error_info_container> data;
  if (error_info_container* d = from->info_container.get()) data = d->clone();
  to->thrown_from_file = from->thrown_from_file;
  to->thrown_at_line = from->thrown_at_line;
  to->thrown_from_function = from->thrown_from_function;
  to->info_container = data;
}

// Writes the throw location straight into the fields (no container).
struct location_access {
  static void set_function(const exception& x, const char* f) noexcept {
    x.thrown_from_function = f;
  }
  static void set_file(const exception& x, const char* f) noexcept { x.thrown_from_file = f; }
  static void set_line(const exception& x, int l) noexcept { x.thrown_at_line = l; }
};

// The way in for the header-level support that attaches error information:
// makes `c` the exception's container (taking a reference, releasing the
// previous one). This object alone then holds it; copies share it.
struct info_access {
  static void attach(const exception& x, error_info_container* c) noexcept {
    x.info_container.adopt(c);
  }
};

class NIVOR_THREAD_DECL clone_base {
 public:
  virtual const clone_base* clone() const = 0;
  NIVOR_NORETURN virtual void rethrow() const = 0;
  virtual ~clone_base() noexcept {}
};

template <class E>
struct NIVOR_THREAD_DECL error_info_injector : public E, public nivor::exception {
  explicit error_info_injector(const E& x) : E(x) {}
  error_info_injector(const error_info_injector&) = default;
  ~error_info_injector() noexcept override {}
};

struct clone_tag {};

template <class T>
class NIVOR_THREAD_DECL clone_impl : public T, public virtual clone_base {
 public:
  explicit clone_impl(const T& x) : T(x) { copy_nivor_exception(this, &x); }
  clone_impl(const clone_impl& x) = default;
  ~clone_impl() noexcept override {}

 private:
  clone_impl(const clone_impl& x, clone_tag) : clone_base(), T(x) {
    copy_nivor_exception(this, &x);
  }

  const clone_base* clone() const override { return new clone_impl(*this, clone_tag()); }
  NIVOR_NORETURN void rethrow() const override { throw *this; }
};

}  // namespace exception_detail
}  // namespace nivor

#endif  // NIVOR_EXCEPTION_EXCEPTION_HPP
