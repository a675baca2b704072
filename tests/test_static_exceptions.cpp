// The two exception objects the library builds at load (memory exhaustion,
// bad exception): their owners, what their clones are caught as, their
// recorded location, and the function that hands them out.
//
// The library's own objects are internal (not in its dynamic symbol table),
// so the tests find them by name in the library file's full symbol table;
// without one (a stripped build) those tests are skipped. The header's
// function is also tested as this program instantiates it.
#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "nivor/exception/detail/exception_ptr.hpp"
#include "nivor/thread.hpp"
#include "support/fault_injection.hpp"

namespace {

namespace ed = nivor::exception_detail;

// Everything else here is header code: this reference keeps the library a
// dependency of the program, so that it is loaded and its initialisers run.
unsigned (*volatile const keep_library_loaded)() = &nivor::thread::hardware_concurrency;

// The loaded library's local and global symbols, by demangled name, as
// addresses in this process.
class library_symbols {
 public:
  static const library_symbols& instance() {
    static const library_symbols symbols;
    return symbols;
  }
  void* find(const std::string& name) const {
    auto it = addresses_.find(name);
    return it == addresses_.end() ? nullptr : it->second;
  }
  bool has_symbol_table() const { return !addresses_.empty(); }

 private:
  library_symbols() {
    if (keep_library_loaded == nullptr) return;
    struct found {
      std::string path;
      ElfW(Addr) base = 0;
    } lib;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
          const char* name = info->dlpi_name;
          if (name && std::strstr(name, "libnivor_thread.so")) {
            static_cast<found*>(out)->path = name;
            static_cast<found*>(out)->base = info->dlpi_addr;
            return 1;
          }
          return 0;
        },
        &lib);
    if (lib.path.empty()) return;
    const int fd = ::open(lib.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    const char* image = static_cast<const char*>(map);
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(image);
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(image + header->e_shoff);
    for (unsigned i = 0; i < header->e_shnum; ++i) {
      if (sections[i].sh_type != SHT_SYMTAB) continue;
      const char* names = image + sections[sections[i].sh_link].sh_offset;
      const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(image + sections[i].sh_offset);
      const size_t n = sections[i].sh_size / sizeof(ElfW(Sym));
      for (size_t k = 0; k < n; ++k) {
        if (symbols[k].st_shndx == SHN_UNDEF || symbols[k].st_value == 0) continue;
        const char* mangled = names + symbols[k].st_name;
        int status = -1;
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        const std::string key = status == 0 ? demangled : mangled;
        std::free(demangled);
        addresses_[key] = reinterpret_cast<void*>(lib.base + symbols[k].st_value);
      }
    }
    ::munmap(map, size);
  }

  std::map<std::string, void*> addresses_;
};

// What distinguishes the two objects.
template <class X>
struct kind;
template <>
struct kind<ed::bad_alloc_> {
  using standard = std::bad_alloc;
  static constexpr const char* name = "nivor::exception_detail::bad_alloc_";
};
template <>
struct kind<ed::bad_exception_> {
  using standard = std::bad_exception;
  static constexpr const char* name = "nivor::exception_detail::bad_exception_";
};

template <class X>
std::string recorded_function() {
  return std::string(
             "nivor::exception_ptr nivor::exception_detail::get_static_exception_object() "
             "[Exception = ") +
         kind<X>::name + "]";
}

template <class X>
const nivor::exception_ptr* library_object(const std::string& demangled) {
  return static_cast<const nivor::exception_ptr*>(library_symbols::instance().find(demangled));
}

// `e`, built by the library's load-time initialiser.
template <class X>
const nivor::exception_ptr* library_e() {
  return library_object<X>("nivor::exception_detail::exception_ptr_static_exception_object<" +
                           std::string(kind<X>::name) + ">::e");
}

// `ep`, the local static the first call built.
template <class X>
const nivor::exception_ptr* library_ep() {
  return library_object<X>("nivor::exception_detail::get_static_exception_object<" +
                           std::string(kind<X>::name) + ">()::ep");
}

#define NIVOR_REQUIRE_SYMBOL_TABLE()                               \
  do {                                                             \
    if (!library_symbols::instance().has_symbol_table())           \
      GTEST_SKIP() << "the library file has no full symbol table"; \
  } while (0)

template <class X>
class StaticExceptionObject : public ::testing::Test {};

struct kind_names {
  template <class X>
  static std::string GetName(int) {
    const std::string full = kind<X>::name;
    return full.substr(full.rfind(':') + 1);
  }
};

using kinds = ::testing::Types<ed::bad_alloc_, ed::bad_exception_>;
TYPED_TEST_SUITE(StaticExceptionObject, kinds, kind_names);

TYPED_TEST(StaticExceptionObject, AfterLoadTheCloneHasTwoOwners) {
  NIVOR_REQUIRE_SYMBOL_TABLE();
  const nivor::exception_ptr* e = library_e<TypeParam>();
  const nivor::exception_ptr* ep = library_ep<TypeParam>();
  ASSERT_NE(e, nullptr);
  ASSERT_NE(ep, nullptr);
  ASSERT_TRUE(*e);
  EXPECT_EQ(e->ptr().get(), ep->ptr().get()) << "one clone, held by e and ep";
  EXPECT_EQ(e->ptr().use_count(), 2);
  EXPECT_EQ(*e, *ep);
}

TYPED_TEST(StaticExceptionObject, RethrowIsCaughtAsEachOfItsTypes) {
  NIVOR_REQUIRE_SYMBOL_TABLE();
  const nivor::exception_ptr* e = library_e<TypeParam>();
  ASSERT_NE(e, nullptr);
  using standard = typename kind<TypeParam>::standard;

  bool as_standard = false, as_nivor = false, as_clone_impl = false;
  try {
    e->rethrow();
  } catch (const standard& x) {
    as_standard = true;
    EXPECT_STREQ(x.what(), standard().what());
  }
  try {
    e->rethrow();
  } catch (const nivor::exception& x) {
    as_nivor = true;
    EXPECT_EQ(x.throw_function(), recorded_function<TypeParam>());
    EXPECT_STREQ(x.throw_file(), "./nivor/exception/detail/exception_ptr");
    EXPECT_EQ(x.throw_line(), 129);
    EXPECT_EQ(x.info(), nullptr) << "no error-information container";
  }
  try {
    e->rethrow();
  } catch (const ed::clone_impl<TypeParam>& x) {
    as_clone_impl = true;
    EXPECT_EQ(dynamic_cast<const ed::clone_base*>(&x) != nullptr, true);
  }
  EXPECT_TRUE(as_standard);
  EXPECT_TRUE(as_nivor);
  EXPECT_TRUE(as_clone_impl);
  EXPECT_EQ(e->ptr().use_count(), 2) << "rethrowing copies the exception, not the handle";
}

TYPED_TEST(StaticExceptionObject, TheLibraryFunctionHandsOutTheSameClone) {
  NIVOR_REQUIRE_SYMBOL_TABLE();
  const nivor::exception_ptr* e = library_e<TypeParam>();
  ASSERT_NE(e, nullptr);
  using getter = nivor::exception_ptr (*)();
  auto get = reinterpret_cast<getter>(library_symbols::instance().find(
      "nivor::exception_ptr nivor::exception_detail::get_static_exception_object<" +
      std::string(kind<TypeParam>::name) + ">()"));
  if (!get) GTEST_SKIP() << "the library has no separate copy of the function";
  {
    const nivor::exception_ptr first = get();
    const nivor::exception_ptr second = get();
    EXPECT_EQ(first.ptr().get(), e->ptr().get());
    EXPECT_EQ(second.ptr().get(), e->ptr().get());
    EXPECT_EQ(e->ptr().use_count(), 4);
  }
  EXPECT_EQ(e->ptr().use_count(), 2);
}

TYPED_TEST(StaticExceptionObject, HeaderFunctionReturnsHandlesToOneClone) {
  nivor::exception_ptr first = ed::get_static_exception_object<TypeParam>();
  nivor::exception_ptr second = ed::get_static_exception_object<TypeParam>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.ptr().get(), second.ptr().get());
  const long with_both = first.ptr().use_count();
  EXPECT_GE(with_both, 3) << "the function's own handle plus two copies";
  second = nivor::exception_ptr();
  EXPECT_EQ(first.ptr().use_count(), with_both - 1);

  try {
    first.rethrow();
    ADD_FAILURE() << "rethrow returned";
  } catch (const nivor::exception& x) {
    EXPECT_EQ(x.throw_function(), recorded_function<TypeParam>());
    EXPECT_STREQ(x.throw_file(), "./nivor/exception/detail/exception_ptr");
    EXPECT_EQ(x.throw_line(), 129);
  }
}

// When the first call cannot make the clone's control block, the clone is
// deleted, the failure propagates and the guard stays open: the next call
// builds the object. Run in a fresh process of its own (a re-executed death
// test child), where no call has happened yet; the child's exit runs the
// leak check of the sanitizer build.
TEST(StaticExceptionObjectDeathTest, FailedFirstCallLeavesTheGuardOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool threw = false;
        {
          // The clone is the first allocation, its block the second.
          nivor_test::fault f(nivor_test::call::operator_new, ENOMEM, 2);
          try {
            ed::get_static_exception_object<ed::bad_exception_>();
          } catch (const std::bad_alloc&) {
            threw = true;
          }
        }
        if (!threw) std::_Exit(2);
        nivor_test::reset_counts();
        const nivor::exception_ptr p = ed::get_static_exception_object<ed::bad_exception_>();
        if (nivor_test::count(nivor_test::call::operator_new) != 2) std::_Exit(3);
        if (!p || p.ptr().use_count() != 2) std::_Exit(4);
        const nivor::exception_ptr again = ed::get_static_exception_object<ed::bad_exception_>();
        if (nivor_test::count(nivor_test::call::operator_new) != 2) std::_Exit(5);
        if (again.ptr().get() != p.ptr().get()) std::_Exit(6);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
