// The library's exception types and the throw wrapper: which handlers catch
// a wrapped error (thrown directly, rethrown from a clone, or thrown inside
// the library itself), what the wrapper carries, how attached information
// is shared or deep-copied, and thread_interrupted staying outside
// std::exception.
#include <cxxabi.h>
#include <errno.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/exception/exception.hpp"
#include "nivor/exception/info.hpp"
#include "nivor/smart_ptr/bad_weak_ptr.hpp"
#include "nivor/thread/exceptions.hpp"
#include "nivor/thread/tss.hpp"
#include "nivor/throw_exception.hpp"
#include "support/fault_injection.hpp"

namespace ed = nivor::exception_detail;
namespace sys = nivor::system;

namespace {

// The class tree as callers see it.
static_assert(std::is_base_of<sys::system_error, nivor::thread_exception>::value, "");
static_assert(std::is_base_of<nivor::thread_exception, nivor::lock_error>::value, "");
static_assert(std::is_base_of<nivor::thread_exception, nivor::thread_resource_error>::value, "");
static_assert(std::is_base_of<sys::system_error, nivor::condition_error>::value, "");
// condition_error hangs directly off system_error, so a handler for thread_exception misses it.
// The tables below carry this as a flag on system_error_row.
static_assert(!std::is_base_of<nivor::thread_exception, nivor::condition_error>::value, "");
static_assert(std::is_base_of<std::exception, nivor::bad_weak_ptr>::value, "");
static_assert(!std::is_base_of<std::runtime_error, nivor::bad_weak_ptr>::value, "");
static_assert(std::is_empty<nivor::thread_interrupted>::value, "");
// With no virtual functions and no std::exception base there is no what() to call; a handler has
// to name this type or use a catch-all.
static_assert(!std::is_polymorphic<nivor::thread_interrupted>::value, "");
static_assert(std::is_abstract<nivor::exception>::value, "");
static_assert(std::is_abstract<ed::clone_base>::value, "");
// nivor::exception: table pointer, container, function, file, line.
static_assert(sizeof(nivor::exception) == 5 * sizeof(void*), "");

// One error of each wrapped type, as the library builds them.
template <class E>
E make_error();
// The specialisations name no template argument because E is deduced from the return type. The
// primary template has no body, so a type added to the tables needs its own specialisation before
// the program builds.
template <>
nivor::lock_error make_error() {
  return nivor::lock_error(EPERM, "nivor unique_lock has no mutex");
}
template <>
nivor::thread_resource_error make_error() {
  return nivor::thread_resource_error(EAGAIN,
                                      "nivor:: mutex constructor failed in pthread_mutex_init");
}
template <>
nivor::condition_error make_error() {
  return nivor::condition_error(EINVAL,
                                "nivor::condition_variable::wait failed in pthread_cond_wait");
}
template <>
nivor::bad_weak_ptr make_error() {
  return nivor::bad_weak_ptr();
}

// Gives the readable name of T, which serves both the failure messages and the test names built in
// PrintTo.
template <class T>
std::string type_name() {
  int status = 0;
  // With a null buffer the demangler allocates the result with malloc, so it has to be freed here.
  // On failure it returns null with a non-zero status; the raw name is used then, and
  // free(nullptr) does nothing.
  char* d = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
  std::string s = status == 0 ? d : typeid(T).name();
  std::free(d);
  return s;
}

// How the error reaches the handler.
enum class route {
  thrown,          // nivor::throw_exception in this program
  cloned,          // caught, cloned, and the clone rethrown
  inside_library,  // thrown by the library's own code
};

// Runs thrower and tells whether a handler for const H& takes what it throws. The catch-all turns
// every other exception into false, which matters on the library route: an exception leaving a
// std::thread function ends the program.
template <class H, class F>
bool caught_as(F&& thrower) {
  try {
    thrower();
  } catch (const H&) {
    return true;
  } catch (...) {
    return false;
  }
  // Reached when thrower returns without throwing. That also reads as false, so the rows expecting
  // true are the ones that show the throw took place.
  return false;
}

// Throws E by the route, reports whether a handler for H caught it.
template <route How, class E, class H>
bool probe() {
  // Only the branch for How is instantiated, so the static_assert on E in the last branch does not
  // affect the other two routes.
  if constexpr (How == route::thrown) {
    return caught_as<H>([] { nivor::throw_exception(make_error<E>()); });
  } else if constexpr (How == route::cloned) {
    // Declared outside the try block because the clone must outlive the exception it was made
    // from, which is destroyed when its handler ends.
    std::unique_ptr<const ed::clone_base> copy;
    try {
      nivor::throw_exception(make_error<E>());
    } catch (const ed::clone_base& b) {
      // clone() hands over a new object that the caller owns.
      copy.reset(b.clone());
    }
    if (!copy) return false;
    // rethrow() throws a copy, so the clone stays owned by the pointer and is destroyed when probe
    // returns.
    return caught_as<H>([&] { copy->rethrow(); });
  } else {
    // The library makes a record for a thread it did not start the first
    // time that thread stores a thread-specific value; with the record's
    // mutex unable to initialise, that throws from inside the library.
    static_assert(std::is_same<E, nivor::thread_resource_error>::value, "what it throws");
    // Written by the new thread and read only after join(), which orders the two accesses; no
    // atomic is needed.
    bool caught = false;
    std::thread fresh([&caught] {
      // Only the address matters. Static storage keeps it valid after the thread ends, and each
      // instantiation of probe has a key of its own.
      static int key;
      // Must be constructed before the call below, so that the mutex initialisation made during
      // that call is the one to fail with EAGAIN.
      nivor_test::fault no_mutex(nivor_test::call::pthread_mutex_init, EAGAIN);
      caught =
          caught_as<H>([] { nivor::detail::set_tss_data(&key, nullptr, nullptr, &key, false); });
    });
    fresh.join();
    return caught;
  }
}

// One row of the table. The types E and H survive only as text and inside the function pointer,
// which lets rows for different types share one vector.
struct catch_case {
  route how;
  std::string thrown;
  std::string handler;
  // Points to an instantiation of probe. Nothing is thrown while the table is built, only when the
  // test calls this.
  bool (*probe)();
  bool expected;
};

// Adds one row per handler type in H, in the order written, all with the same expectation. Two
// handler types with expected false, for example, append two rows.
template <route How, class E, class... H>
void expect(std::vector<catch_case>& cases, bool expected) {
  (cases.push_back({How, type_name<E>(), type_name<H>(), &probe<How, E, H>, expected}), ...);
}

// The row of a wrapped type: the wrapper itself (not caught after cloning:
// the clone is a clone_impl), and the bases every wrapper has.
template <route How, class E>
void whole_tree(std::vector<catch_case>& c) {
  expect<How, E, nivor::wrapexcept<E>>(c, How != route::cloned);
  // With the wrapper row above, this makes seven rows for each route and type.
  expect<How, E, ed::clone_impl<ed::error_info_injector<E>>, ed::error_info_injector<E>, E,
         std::exception, nivor::exception, ed::clone_base>(c, true);
}

// Adds 13 rows: seven from whole_tree, two for the system_error bases, one for thread_exception as
// the flag says, and three for handlers that must not match.
template <route How, class E>
void system_error_row(std::vector<catch_case>& c, bool is_thread_exception) {
  whole_tree<How, E>(c);
  expect<How, E, sys::system_error, std::runtime_error>(c, true);
  expect<How, E, nivor::thread_exception>(c, is_thread_exception);
  expect<How, E, nivor::thread_interrupted, nivor::bad_weak_ptr, std::logic_error>(c, false);
}

template <route How>
void all_rows(std::vector<catch_case>& c) {
  system_error_row<How, nivor::lock_error>(c, true);
  // The last handler is another instantiation of the same wrapper template. Instantiations are
  // unrelated types, so a wrapped lock_error must not match it.
  expect<How, nivor::lock_error, nivor::thread_resource_error, nivor::condition_error,
         nivor::wrapexcept<nivor::thread_resource_error>>(c, false);

  system_error_row<How, nivor::thread_resource_error>(c, true);
  expect<How, nivor::thread_resource_error, nivor::lock_error, nivor::condition_error,
         ed::error_info_injector<nivor::lock_error>>(c, false);

  system_error_row<How, nivor::condition_error>(c, false);
  expect<How, nivor::condition_error, nivor::lock_error, nivor::thread_resource_error>(c, false);

  // bad_weak_ptr is no system_error, so it takes only the rows common to all wrappers and lists
  // its own handlers that must not match.
  whole_tree<How, nivor::bad_weak_ptr>(c);
  expect<How, nivor::bad_weak_ptr, sys::system_error, std::runtime_error, nivor::thread_exception,
         nivor::thread_interrupted>(c, false);
}

// Each all_rows call adds 58 rows (16, 16, 15 and 11 for the four types) and the library route
// adds 15, giving 131 tests.
std::vector<catch_case> catch_table() {
  std::vector<catch_case> c;
  all_rows<route::thrown>(c);
  all_rows<route::cloned>(c);
  // This route has rows for one thrown type only; the static_assert in probe rejects any other.
  system_error_row<route::inside_library, nivor::thread_resource_error>(c, true);
  expect<route::inside_library, nivor::thread_resource_error, nivor::lock_error,
         nivor::condition_error>(c, false);
  return c;
}

class CatchTable : public ::testing::TestWithParam<catch_case> {};

TEST_P(CatchTable, Handler) {
  const catch_case& c = GetParam();
  EXPECT_EQ(c.probe(), c.expected)
      << c.thrown << (c.expected ? " should" : " should not") << " be caught as " << c.handler;
}

// Shown as the test's name in ctest's listing: route, thrown type, handler.
void PrintTo(const catch_case& c, std::ostream* os) {
  // GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
  // as catch_case.
  const char* how = c.how == route::thrown   ? "thrown"
                    : c.how == route::cloned ? "cloned"
                                             : "library";
  std::string name = std::string(how) + "_" + c.thrown + "_as_" + c.handler;
  // The longer scopes come first. Erasing "nivor::" first would leave "exception_detail::" behind,
  // which the longer patterns could no longer match.
  for (const char* scope : {"nivor::exception_detail::", "nivor::system::", "nivor::"}) {
    // Searches from the start after each erase until no match is left, so scopes inside template
    // arguments go too.
    for (std::size_t at; (at = name.find(scope)) != std::string::npos;) {
      name.erase(at, std::strlen(scope));
    }
  }
  std::string shown;
  for (char ch : name) {
    // The cast is needed because isalnum is undefined for negative char values.
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') {
      // Characters other than these, such as '>' and spaces, are dropped.
      // "thrown_lock_error_as_wrapexcept<lock_error>" becomes
      // "thrown_lock_error_as_wrapexcept_lock_error", and "std::exception" becomes
      // "std__exception".
      shown += ch;
    } else if (ch == '<' || ch == ':') {
      shown += '_';
    }
  }
  *os << shown;
}

INSTANTIATE_TEST_SUITE_P(Rows, CatchTable, ::testing::ValuesIn(catch_table()));

// Per wrapped type: what the caught wrapper carries.
template <class E>
class Wrapped : public ::testing::Test {};
using wrapped_types = ::testing::Types<nivor::lock_error, nivor::thread_resource_error,
                                       nivor::condition_error, nivor::bad_weak_ptr>;
TYPED_TEST_SUITE(Wrapped, wrapped_types);

TYPED_TEST(Wrapped, CarriesNoLocationNoInformationAndTheSameText) {
  const TypeParam original = make_error<TypeParam>();
  const std::string original_text = original.what();
  try {
    nivor::throw_exception(original);
  } catch (const nivor::wrapexcept<TypeParam>& w) {
    const nivor::exception& x = w;
    EXPECT_EQ(x.throw_function(), nullptr);
    EXPECT_EQ(x.throw_file(), nullptr);
    // An error with no recorded line reports -1, not 0.
    EXPECT_EQ(x.throw_line(), -1);
    EXPECT_EQ(x.info(), nullptr);
    EXPECT_EQ(std::string(w.what()), original_text);
    // Success leaves from inside the handler. Falling through to FAIL means nothing was thrown; an
    // exception of another type leaves the test body and GoogleTest reports it.
    return;
  }
  FAIL() << "not thrown as its wrapper";
}

TYPED_TEST(Wrapped, CloneIsAnIndependentCopy) {
  std::unique_ptr<const ed::clone_base> copy;
  std::string text;
  try {
    nivor::throw_exception(make_error<TypeParam>());
  } catch (const nivor::wrapexcept<TypeParam>& w) {
    copy.reset(static_cast<const ed::clone_base&>(w).clone());
    // Copied into a string because the pointer from what() is not valid once the exception is
    // destroyed.
    text = w.what();
  }
  ASSERT_NE(copy, nullptr);
  // The handler's object is gone; the clone outlives it.
  const auto* as_impl =
      dynamic_cast<const ed::clone_impl<ed::error_info_injector<TypeParam>>*>(copy.get());
  ASSERT_NE(as_impl, nullptr);
  // Agrees with the table, where a cloned error is not caught as its wrapexcept.
  EXPECT_EQ(dynamic_cast<const nivor::wrapexcept<TypeParam>*>(copy.get()), nullptr);
  EXPECT_EQ(std::string(as_impl->what()), text);
  try {
    copy->rethrow();
  } catch (const TypeParam& e) {
    EXPECT_EQ(std::string(e.what()), text);
    EXPECT_NE(static_cast<const void*>(&e), static_cast<const void*>(as_impl))
        << "rethrow throws a copy";
    return;
  }
  FAIL() << "the rethrown clone is not a " << type_name<TypeParam>();
}

// The three system_error types.
template <class E>
class WrappedSystemError : public ::testing::Test {};
using system_error_types =
    ::testing::Types<nivor::lock_error, nivor::thread_resource_error, nivor::condition_error>;
TYPED_TEST_SUITE(WrappedSystemError, system_error_types);

TYPED_TEST(WrappedSystemError, CodeIsGenericAndTextIsComposed) {
  const TypeParam original = make_error<TypeParam>();
  const int value = original.code().value();
  // The qualified call bypasses the virtual what() and returns the message passed to the
  // constructor, without the error text that system_error appends.
  const std::string bare =
      static_cast<const std::runtime_error&>(original).std::runtime_error::what();
  try {
    nivor::throw_exception(original);
  } catch (const sys::system_error& e) {
    EXPECT_STREQ(e.code().category().name(), "generic");
    EXPECT_TRUE(e.code().category() == sys::generic_category());
    EXPECT_EQ(e.code().value(), value);
    // For lock_error the expected text is "nivor unique_lock has no mutex: " followed by the
    // system's message for EPERM.
    EXPECT_EQ(std::string(e.what()), bare + ": " + std::strerror(value));
    return;
  }
  FAIL() << "not caught as system_error";
}

TEST(Exceptions, ThreadResourceErrorFromEagain) {
  const nivor::thread_resource_error e(EAGAIN,
                                       "nivor:: mutex constructor failed in pthread_mutex_init");
  EXPECT_EQ(e.code().value(), EAGAIN);
  // Compares addresses, which works because this error is built in this program. The test below,
  // with an error from inside the library, has to compare with == instead.
  EXPECT_EQ(&e.code().category(), &sys::generic_category());
  const std::string prefix = "nivor:: mutex constructor failed in pthread_mutex_init: ";
  // Only the prefix is checked, since the rest is the system's message for EAGAIN.
  EXPECT_EQ(std::string(e.what()).compare(0, prefix.size(), prefix), 0) << e.what();
}

TEST(Exceptions, ErrorThrownInsideTheLibraryCarriesAnEqualCategory) {
  // These starting values all differ from what is expected, so the checks after join() also fail
  // if the call throws nothing.
  std::string category_name;
  bool generic = false;
  int value = 0;
  std::thread fresh([&] {
    static int key;
    nivor_test::fault no_mutex(nivor_test::call::pthread_mutex_init, EAGAIN);
    try {
      nivor::detail::set_tss_data(&key, nullptr, nullptr, &key, false);
    } catch (const nivor::thread_resource_error& e) {
      // The library's own instance of the category: equal by identity to
      // this program's, whatever its address.
      category_name = e.code().category().name();
      generic = e.code().category() == sys::generic_category();
      value = e.code().value();
    }
  });
  fresh.join();
  EXPECT_EQ(category_name, "generic");
  EXPECT_TRUE(generic);
  EXPECT_EQ(value, EAGAIN);
}

TEST(Exceptions, BadWeakPtrText) {
  EXPECT_STREQ(nivor::bad_weak_ptr().what(), "tr1::bad_weak_ptr");
  const nivor::bad_weak_ptr copy(nivor::bad_weak_ptr{});
  EXPECT_STREQ(copy.what(), "tr1::bad_weak_ptr");
}

TEST(Exceptions, ThreadInterruptedIsNotAStdException) {
  bool by_std_exception = false, by_own_type = false;
  try {
    // The inner handler must let the exception pass to the outer one. Two handlers on a single try
    // could not show that as plainly.
    try {
      throw nivor::thread_interrupted();
    } catch (const std::exception&) {
      by_std_exception = true;
    }
  } catch (const nivor::thread_interrupted&) {
    by_own_type = true;
  }
  EXPECT_FALSE(by_std_exception);
  EXPECT_TRUE(by_own_type);
}

// A container of attached information that counts its references and
// copies, so a test can see which copies share it and which clone it.
class counted_info final : public ed::error_info_container {
 public:
  // A new container starts with no references, so whoever receives it must take the first one.
  explicit counted_info(int generation_) : generation(generation_) { ++live; }
  ~counted_info() { --live; }

  const char* diagnostic_information(const char*) const override { return ""; }
  void set(const void*, const std::type_info&) override {}
  const void* get(const std::type_info&) const override { return nullptr; }
  void add_ref() const override { ++refs; }
  bool release() const override {
    // Going from 2 to 1 returns false and keeps the object; going from 1 to 0 deletes it and
    // returns true. Because of the delete, a counted_info has to be created with new, and must not
    // be touched after a true result.
    if (--refs != 0) return false;
    delete this;
    return true;
  }
  ed::refcount_ptr<ed::error_info_container> clone() const override {
    ed::refcount_ptr<ed::error_info_container> p;
    // adopt() takes the first reference, so the clone reaches the caller with a count owned by the
    // returned pointer. The raised generation lets a test tell a clone from its source.
    p.adopt(new counted_info(generation + 1));
    return p;
  }

  static int live;
  // Mutable because add_ref() and release() are const in the interface.
  mutable int refs = 0;
  const int generation;
};
int counted_info::live = 0;

const counted_info* info_of(const nivor::exception& x) {
  // The cast is unchecked, so use this only on exceptions whose container is a counted_info. A
  // null container stays null.
  return static_cast<const counted_info*>(x.info());
}

using injected_lock_error = ed::error_info_injector<nivor::lock_error>;

class AttachedInformation : public ::testing::Test {
 protected:
  // live is shared by all tests, so each must start from zero for its counts to mean anything.
  void SetUp() override { ASSERT_EQ(counted_info::live, 0); }
  void TearDown() override { EXPECT_EQ(counted_info::live, 0) << "a container was leaked"; }

  static injected_lock_error error_with_info() {
    injected_lock_error x(make_error<nivor::lock_error>());
    // attach() takes the reference, so the exception owns the container from here and no test
    // deletes it.
    ed::info_access::attach(x, new counted_info(0));
    return x;
  }
};

TEST_F(AttachedInformation, CopiesShareTheContainer) {
  const injected_lock_error x = error_with_info();
  ASSERT_NE(info_of(x), nullptr);
  EXPECT_EQ(info_of(x)->refs, 1);
  {
    // y lives only in this block; its destructor gives back the second reference, which the check
    // after the block relies on.
    const injected_lock_error y(x);
    EXPECT_EQ(info_of(y), info_of(x));
    EXPECT_EQ(info_of(x)->refs, 2);
  }
  EXPECT_EQ(info_of(x)->refs, 1);
}

TEST_F(AttachedInformation, CopyNivorExceptionGivesThePrivateCopyAndTheLocation) {
  const injected_lock_error from = error_with_info();
  // from is const and still accepts a location: these operators work on a const exception, as a
  // handler holding a const reference needs.
  from << nivor::throw_function("f") << nivor::throw_file("file.cpp") << nivor::throw_line(12);
  injected_lock_error to(make_error<nivor::lock_error>());
  // Generation 7 marks the target's old container. After the copy, 1 means a clone of the source,
  // while 7 would mean the old one was kept.
  ed::info_access::attach(to, new counted_info(7));
  ASSERT_EQ(counted_info::live, 2);

  // The target comes first, the source second.
  ed::copy_nivor_exception(&to, &from);
  ASSERT_NE(info_of(to), nullptr);
  EXPECT_NE(info_of(to), info_of(from));
  EXPECT_EQ(info_of(to)->generation, 1) << "a clone of the source's container";
  EXPECT_EQ(info_of(to)->refs, 1);
  EXPECT_EQ(info_of(from)->refs, 1) << "the source's container is not shared";
  // Two before the call, one more for the clone, one fewer for the old container: two again.
  EXPECT_EQ(counted_info::live, 2) << "the target's old container was released";
  EXPECT_STREQ(to.throw_function(), "f");
  EXPECT_STREQ(to.throw_file(), "file.cpp");
  EXPECT_EQ(to.throw_line(), 12);
}

TEST_F(AttachedInformation, CopyNivorExceptionFromAnEmptySourceClearsTheTarget) {
  const injected_lock_error from(make_error<nivor::lock_error>());  // nothing attached
  injected_lock_error to = error_with_info();
  to << nivor::throw_function("g") << nivor::throw_file("other.cpp") << nivor::throw_line(3);

  ed::copy_nivor_exception(&to, &from);
  EXPECT_EQ(to.info(), nullptr);
  EXPECT_EQ(to.throw_function(), nullptr);
  EXPECT_EQ(to.throw_file(), nullptr);
  EXPECT_EQ(to.throw_line(), -1);
  // The target held the only container, so clearing it brings the count from 1 to 0.
  EXPECT_EQ(counted_info::live, 0);
}

TEST_F(AttachedInformation, CloneCopiesDeeplyAndRethrowShares) {
  std::unique_ptr<const ed::clone_base> copy;
  const counted_info* handlers_info = nullptr;
  try {
    nivor::throw_exception(make_error<nivor::lock_error>());
  } catch (const nivor::exception& x) {
    // A handler attaches information to the object in flight.
    ed::info_access::attach(x, new counted_info(0));
    // Valid only inside this handler. Later code may not dereference it, because the container is
    // destroyed with the exception.
    handlers_info = info_of(x);
    // clone_base is not a base of nivor::exception, so reaching it means a cast across the
    // complete object, which needs dynamic_cast.
    copy.reset(dynamic_cast<const ed::clone_base&>(x).clone());
    const auto& cloned = dynamic_cast<const nivor::exception&>(*copy);
    ASSERT_NE(info_of(cloned), nullptr);
    EXPECT_NE(info_of(cloned), handlers_info);
    EXPECT_EQ(info_of(cloned)->generation, 1);
    EXPECT_EQ(handlers_info->refs, 1);
  }
  EXPECT_EQ(counted_info::live, 1) << "the handler's container went with its exception";

  const counted_info* clones_info = info_of(dynamic_cast<const nivor::exception&>(*copy));
  try {
    copy->rethrow();
  } catch (const nivor::exception& x) {
    EXPECT_EQ(info_of(x), clones_info) << "a rethrown copy shares the container";
    // One reference belongs to the stored clone and one to the copy in flight; the second goes
    // when the handler ends.
    EXPECT_EQ(clones_info->refs, 2);
    EXPECT_EQ(counted_info::live, 1);
  }
  EXPECT_EQ(clones_info->refs, 1);
}

// Pointing a counted reference at the container it already holds, in each
// way the API allows: the one reference must survive (a release before the
// new reference is taken frees the container, then touches it).
struct self_adoption_case {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*adopt_own)(injected_lock_error& x);
};

const self_adoption_case self_adoption_cases[] = {
    {"exception assigned to itself",
     [](injected_lock_error& x) {
       const injected_lock_error& same = x;
       x = same;
     }},
    {"own information attached again",
     [](injected_lock_error& x) { ed::info_access::attach(x, x.info()); }},
    {"counted pointer assigned to itself",
     [](injected_lock_error& x) {
       ed::refcount_ptr<ed::error_info_container> p;
       // p becomes a second owner beside x. Its reference is given back when the lambda returns,
       // so the test still finds a count of 1.
       p.adopt(x.info());
       // Through a pointer the optimiser cannot follow: g++ -O3 would
       // otherwise follow the self-assignment into the branch that frees a
       // container whose count reaches zero (never taken here: the new
       // reference is taken first) and warn (-Wuse-after-free).
       const ed::refcount_ptr<ed::error_info_container>* volatile same = &p;
       p = *same;
       EXPECT_EQ(p.get(), x.info());
     }},
};

TEST_F(AttachedInformation, SelfAdoptionKeepsTheContainer) {
  for (const self_adoption_case& c : self_adoption_cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new exception and container, so one case cannot disturb the counts of the
    // next.
    injected_lock_error x = error_with_info();
    const ed::error_info_container* before = x.info();
    c.adopt_own(x);
    // Must come before the checks below and stop the test on failure, since reading refs from a
    // freed container would be undefined.
    ASSERT_EQ(counted_info::live, 1) << "the container was freed";
    EXPECT_EQ(x.info(), before);
    EXPECT_EQ(info_of(x)->refs, 1);
  }
}

}  // namespace
