// Error categories, codes and conditions, and system_error's composed text:
// category identity, the system-to-generic mapping, the message forms
// (including the buffer form's truncation and its fallbacks), and how the
// texts behave when allocation or strerror fails.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/system/error_code.hpp"
#include "nivor/system/system_error.hpp"
#include "support/fault_injection.hpp"

namespace sys = nivor::system;
using nivor_test::call;
using nivor_test::fault;

// strerror, interposed: a test can make it answer null, as C libraries may
// for values they do not know. Otherwise it forwards to the real one.
namespace {
// Read by the strerror below on every call and flipped by strerror_null_scope. It starts false, so
// tests see the platform's text unless they ask for null, and it is atomic so that a call from
// another thread is not a data race.
std::atomic<bool> strerror_answers_null{false};
}  // namespace

// With C linkage and the library's own name, this definition in the test program is found before
// the C library's when calls are resolved dynamically. Calls made in this file, such as the one in
// platform_text, come here too.
extern "C" char* strerror(int ev) noexcept {
  if (strerror_answers_null.load()) return nullptr;
  // Null until the first forwarded call. Two threads may both find it null and do the lookup, but
  // they would store the same address, so no lock is needed.
  static std::atomic<char* (*)(int)> real{nullptr};
  char* (*f)(int) = real.load(std::memory_order_acquire);
  if (!f) {
    // RTLD_NEXT searches the objects loaded after this one. An ordinary lookup could find this
    // very function, and forwarding would then recurse without end.
    f = reinterpret_cast<char* (*)(int)>(dlsym(RTLD_NEXT, "strerror"));
    real.store(f, std::memory_order_release);
  }
  return f(ev);
}

namespace {

// Makes strerror answer null for the lifetime of the object, so an early return from a failed
// ASSERT or an exception still restores the real text. The destructor stores false rather than the
// earlier value: with two nested scopes, the end of the inner one disarms the outer one as well.
struct strerror_null_scope {
  strerror_null_scope() { strerror_answers_null = true; }
  ~strerror_null_scope() { strerror_answers_null = false; }
};

// The platform's text, read with strerror interposition disarmed.
std::string platform_text(int ev) {
  // The text is copied at once because strerror may reuse its storage on a later call. Do not call
  // this inside a strerror_null_scope: a std::string cannot be built from a null pointer.
  return std::string(strerror(ev));
}

// A category of the tests' own, with a chosen identity (0: equal only to
// itself), a text long enough to need the heap, a verdict of `failed` that
// can be changed afterwards, and a count of slot 5 calls.
class test_category : public sys::error_category {
 public:
  test_category() = default;
  explicit test_category(std::uint64_t id) : sys::error_category(id) {}

  const char* name() const noexcept override { return "test"; }
  using sys::error_category::message;  // the base's buffer form
  // The switches are tested in order, so `throws` wins over `empty_text`. For a one-digit value
  // the normal text has 30 characters, 29 before the number, which is what lets a failing operator
  // new reach this function.
  std::string message(int ev) const override {
    // Counted before anything can throw, so failed attempts count as well.
    ++message_calls;
    if (throws) throw std::runtime_error("no text");
    if (empty_text) return std::string();
    return "test category message number " + std::to_string(ev);
  }
  // For the value 5 the verdict is true by default and false once only_negative_fails is set; the
  // tests on stored flags and on condition equality rely on that value.
  bool failed(int ev) const noexcept override { return only_negative_fails ? ev < 0 : ev != 0; }

  // Mutable because message() is const and several tests hold the category as a const object.
  mutable int message_calls = 0;
  bool throws = false;
  bool empty_text = false;
  bool only_negative_fails = false;
};

// Given to a test_category to make a second object that must compare equal to generic_category().
// It has to match the identity the library gives its own generic category, or the rows and checks
// using generic_elsewhere fail.
constexpr std::uint64_t generic_identity = 0xB2AB117A257EDF0DULL;
constexpr std::uint64_t system_identity = 0x8FAFD21E25C5E09BULL;

TEST(Category, NamesAndOneInstanceEach) {
  EXPECT_STREQ(sys::generic_category().name(), "generic");
  EXPECT_STREQ(sys::system_category().name(), "system");
  // Addresses are compared, not categories: operator== would also accept two separate objects that
  // share an identity.
  EXPECT_EQ(&sys::generic_category(), &sys::generic_category());
  EXPECT_EQ(&sys::system_category(), &sys::system_category());
  EXPECT_NE(&sys::generic_category(), &sys::system_category());
}

// The rows hold equality to two rules: a shared nonzero identity makes distinct objects equal, and
// an object with identity 0 equals only itself. Mixed pairs appear in both orders because the two
// operands do not play the same part.
TEST(Category, EqualityFollowsTheRightOperandsIdentity) {
  const test_category anonymous_a, anonymous_b;  // identity 0
  const test_category id7_a(7), id7_b(7), id8(8);
  const test_category generic_elsewhere(generic_identity);  // another module's instance
  const test_category system_elsewhere(system_identity);
  struct row {
    const char* what;
    // References keep each row tied to the original object. A copy would have another address, and
    // the address is all that tells one identity-0 category from another.
    const sys::error_category& lhs;
    const sys::error_category& rhs;
    bool equal;
  };
  const std::vector<row> rows = {
      {"identity 0 equals itself", anonymous_a, anonymous_a, true},
      {"two identity-0 objects of one class", anonymous_a, anonymous_b, false},
      {"distinct objects, same nonzero identity", id7_a, id7_b, true},
      {"different nonzero identities", id7_a, id8, false},
      {"identity 0 against nonzero", anonymous_a, id7_a, false},
      {"nonzero against identity 0", id7_a, anonymous_a, false},
      {"generic against system", sys::generic_category(), sys::system_category(), false},
      {"generic against another module's generic", sys::generic_category(), generic_elsewhere,
       true},
      {"another module's generic against generic", generic_elsewhere, sys::generic_category(),
       true},
      {"system against another module's system", sys::system_category(), system_elsewhere, true},
      {"generic against another module's system", sys::generic_category(), system_elsewhere, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(r.lhs == r.rhs, r.equal) << r.what;
    EXPECT_EQ(r.lhs != r.rhs, !r.equal) << r.what;
  }
}

// Every portable POSIX name is a generic value, so the system category hands
// it to the generic one unchanged.
TEST(Category, SystemValuesWithAPortableNameMapToGeneric) {
  // On Linux, EAGAIN and EWOULDBLOCK are one number, and so are ENOTSUP and EOPNOTSUPP. The loop
  // therefore visits those values twice, while the count below is of names, not of distinct
  // values.
  const int portable[] = {0,           EAFNOSUPPORT, EADDRINUSE,   EADDRNOTAVAIL, EISCONN,
                          E2BIG,       EDOM,         EFAULT,       EBADF,         EBADMSG,
                          EPIPE,       ECONNABORTED, EALREADY,     ECONNREFUSED,  ECONNRESET,
                          EXDEV,       EDESTADDRREQ, EBUSY,        ENOTEMPTY,     ENOEXEC,
                          EEXIST,      EFBIG,        ENAMETOOLONG, ENOSYS,        EHOSTUNREACH,
                          EIDRM,       EILSEQ,       ENOTTY,       EINTR,         EINVAL,
                          ESPIPE,      EIO,          EISDIR,       EMSGSIZE,      ENETDOWN,
                          ENETRESET,   ENETUNREACH,  ENOBUFS,      ECHILD,        ENOLINK,
                          ENOLCK,      ENODATA,      ENOMSG,       ENOPROTOOPT,   ENOSPC,
                          ENOSR,       ENXIO,        ENODEV,       ENOENT,        ESRCH,
                          ENOTDIR,     ENOTSOCK,     ENOSTR,       ENOTCONN,      ENOMEM,
                          ENOTSUP,     ECANCELED,    EINPROGRESS,  EPERM,         EOPNOTSUPP,
                          EWOULDBLOCK, EOWNERDEAD,   EACCES,       EPROTO,        EPROTONOSUPPORT,
                          EROFS,       EDEADLK,      EAGAIN,       ERANGE,        ENOTRECOVERABLE,
                          ETIME,       ETXTBSY,      ETIMEDOUT,    ENFILE,        EMFILE,
                          EMLINK,      ELOOP,        EOVERFLOW,    EPROTOTYPE};
  // Stops the build when an entry is added or lost without the count being changed too.
  static_assert(sizeof(portable) / sizeof(portable[0]) == 79, "0 and 78 names");
  for (int ev : portable) {
    const sys::error_condition c = sys::system_category().default_error_condition(ev);
    EXPECT_EQ(c.value(), ev);
    // This accepts any category equal to the generic one; DefaultErrorCondition below also checks
    // that it is the very same object.
    EXPECT_TRUE(c.category() == sys::generic_category()) << "value " << ev;
  }
}

TEST(Category, DefaultErrorCondition) {
  struct row {
    const sys::error_category& category;
    int value;
    // Compared by address in the loop, which is stricter than operator==: another object with the
    // same identity would not pass.
    const sys::error_category& mapped_to;
  };
  const test_category own;
  const std::vector<row> rows = {
      {sys::system_category(), EINVAL, sys::generic_category()},
      {sys::system_category(), 0, sys::generic_category()},
      {sys::system_category(), 1000, sys::system_category()},
      {sys::system_category(), -1, sys::system_category()},
      // Linux numbers without a portable name stay in the system category.
      {sys::system_category(), ENOTBLK, sys::system_category()},
      {sys::system_category(), EHOSTDOWN, sys::system_category()},
      {sys::system_category(), ESTALE, sys::system_category()},
      {sys::generic_category(), 1000, sys::generic_category()},
      {sys::generic_category(), EINVAL, sys::generic_category()},
      {own, 42, own},  // the base: the value and the category itself
  };
  for (const row& r : rows) {
    const sys::error_condition c = r.category.default_error_condition(r.value);
    EXPECT_EQ(c.value(), r.value) << r.category.name() << " " << r.value;
    EXPECT_EQ(&c.category(), &r.mapped_to) << r.category.name() << " " << r.value;
  }
}

TEST(Category, EquivalenceOfCodesAndConditions) {
  const sys::error_category& generic = sys::generic_category();
  const sys::error_category& system = sys::system_category();
  // Slot 3: the code's condition compared with the given one.
  EXPECT_TRUE(system.equivalent(EINVAL, sys::error_condition(EINVAL, generic)));
  // The system category first turns EINVAL into a generic condition, so a condition holding the
  // same number in the system category does not match, although value and category look identical
  // here.
  EXPECT_FALSE(system.equivalent(EINVAL, sys::error_condition(EINVAL, system)));
  // 1000 has no portable name and stays in the system category, so here it is the system condition
  // that matches and, in the next check, the generic one that does not.
  EXPECT_TRUE(system.equivalent(1000, sys::error_condition(1000, system)));
  EXPECT_FALSE(system.equivalent(1000, sys::error_condition(1000, generic)));
  // Slot 4: same category (by identity) and same value.
  EXPECT_TRUE(generic.equivalent(sys::error_code(EPERM, generic), EPERM));
  EXPECT_FALSE(generic.equivalent(sys::error_code(EPERM, generic), EINVAL));
  // This direction does no mapping. The system code EPERM would map to the generic condition
  // EPERM, yet its category is still system, so the answer is false.
  EXPECT_FALSE(generic.equivalent(sys::error_code(EPERM, system), EPERM));
  const test_category generic_elsewhere(generic_identity);
  // The object is a different one, but it shares the generic identity, and that is enough for a
  // match.
  EXPECT_TRUE(generic.equivalent(sys::error_code(EPERM, generic_elsewhere), EPERM));
  // A system code matches the portable condition it maps to.
  EXPECT_TRUE(sys::error_code(EINVAL, system) == sys::error_condition(EINVAL, generic));
  EXPECT_FALSE(sys::error_code(1000, system) == sys::error_condition(1000, generic));
}

TEST(Category, FailedVerdict) {
  for (const sys::error_category* c : {&sys::generic_category(), &sys::system_category()}) {
    EXPECT_FALSE(c->failed(0)) << c->name();
    // Negative values fail as well: for these two categories only 0 means success.
    EXPECT_TRUE(c->failed(-1)) << c->name();
    EXPECT_TRUE(c->failed(5)) << c->name();
  }
  const sys::error_code none(0, sys::generic_category());
  EXPECT_FALSE(none.failed());
  EXPECT_FALSE(static_cast<bool>(none));
  const sys::error_code some(5, sys::system_category());
  EXPECT_TRUE(some.failed());
  EXPECT_TRUE(static_cast<bool>(some));
}

// The flag is the category's own verdict, asked once when the value is made.
TEST(Category, CodesKeepTheVerdictTheirCategoryGaveAtConstruction) {
  // With only_negative_fails set, 5 < 0 is false, so the code and the condition made from 5 store
  // a verdict of no failure. After the switch is cleared the category would say 5 != 0, true, but
  // the stored values must not follow; only a code built afterwards sees the new verdict.
  test_category cat;
  cat.only_negative_fails = true;
  const sys::error_code positive(5, cat), negative(-1, cat);
  const sys::error_condition positive_condition(5, cat);
  EXPECT_FALSE(positive.failed());
  EXPECT_TRUE(negative.failed());
  EXPECT_FALSE(positive_condition.failed());
  cat.only_negative_fails = false;
  EXPECT_FALSE(positive.failed());
  EXPECT_FALSE(positive_condition.failed());
  EXPECT_TRUE(sys::error_code(5, cat).failed());
}

TEST(Condition, EqualityIsValueAndCategory) {
  const sys::error_category& generic = sys::generic_category();
  EXPECT_TRUE(sys::error_condition(EPERM, generic) == sys::error_condition(EPERM, generic));
  EXPECT_FALSE(sys::error_condition(EPERM, generic) == sys::error_condition(EINVAL, generic));
  EXPECT_FALSE(sys::error_condition(EPERM, generic) ==
               sys::error_condition(EPERM, sys::system_category()));
  // Two categories equal by identity whose verdicts differ: the flags differ,
  // the conditions are still equal.
  test_category lenient(99), strict(99);
  lenient.only_negative_fails = true;
  const sys::error_condition a(5, lenient), b(5, strict);
  // An ASSERT because the rest depends on it: lenient judges 5 as no failure and strict as
  // failure. With equal flags, the equality checks below would pass without showing that the flag
  // is ignored.
  ASSERT_NE(a.failed(), b.failed());
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
}

TEST(Message, StringFormIsThePlatformsText) {
  // The value 0 is included because success has a text of its own and is not treated as a special
  // case.
  for (int ev : {EPERM, EINVAL, EAGAIN, 0}) {
    EXPECT_EQ(sys::generic_category().message(ev), platform_text(ev));
    EXPECT_EQ(sys::system_category().message(ev), platform_text(ev));
    EXPECT_EQ(sys::error_code(ev, sys::generic_category()).message(), platform_text(ev));
    EXPECT_EQ(sys::error_condition(ev, sys::system_category()).message(), platform_text(ev));
  }
}

// The buffer form: nothing for length 0, one NUL for length 1, otherwise at
// most length - 1 characters with the rest of them NUL-filled and a NUL at
// index length - 1. Bytes past the given length are never touched.
struct buffer_case {
  const char* what;
  const sys::error_category* category;  // null: the tests' own (base slot 6)
  int value;
  std::size_t length;
  // Lets a case sit right at the end of a text whose size depends on the platform, without writing
  // that size down.
  bool text_relative;  // then the length is the text's size plus `length`
};

// Shown as the test's name in ctest's listing.
void PrintTo(const buffer_case& c, std::ostream* os) {
  *os << c.what;
}

class BufferForm : public ::testing::TestWithParam<buffer_case> {};

TEST_P(BufferForm, CopiesAndTruncates) {
  const buffer_case& c = GetParam();
  // This class does not override the buffer form, so a null category in the parameter exercises
  // the base version, which gets its text from the string override.
  const test_category own;
  const sys::error_category& cat = c.category ? *c.category : own;
  const std::string text = cat.message(c.value);
  // For the tests' own category and value 3 the text has 30 characters. A relative length of 0
  // gives 30 bytes, room for 29 characters and the NUL; a relative length of 1 gives 31 and the
  // whole text fits.
  const std::size_t len = c.text_relative ? text.size() + c.length : c.length;

  char buffer[128];
  // The filler cannot be mistaken for the NULs the buffer form writes, so a byte changed past the
  // given length shows up in the final comparison.
  std::memset(buffer, '#', sizeof buffer);
  // Keeps at least one filler byte after the given length, and stops the test before an unusually
  // long text could overrun the arrays.
  ASSERT_LT(len, sizeof buffer);
  char expected[sizeof buffer];
  std::memset(expected, '#', sizeof expected);
  // Length 0 must skip this block, since len - 1 would wrap round to a huge unsigned value. For
  // length 5 and the text "test category message number 3", the result is "test", one NUL, and
  // filler from index 5 on.
  if (len > 0) {
    std::memset(expected, 0, len);
    std::memcpy(expected, text.data(), std::min(text.size(), len - 1));
  }

  const char* result = cat.message(c.value, buffer, len);
  // The caller's own pointer comes back for every length here, including 0, where nothing was
  // written.
  EXPECT_EQ(result, buffer);
  // Both strings are built with an explicit size because the arrays contain NULs. A plain C string
  // comparison would stop at the first one and miss the padding and the filler.
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(expected, sizeof expected));
}

// These two are defined ahead of the suite below because variables at namespace scope in one file
// are initialised in order, and the parameter list reads them.
const sys::error_category* const generic_ptr = &sys::generic_category();
const sys::error_category* const system_ptr = &sys::system_category();

// Each of the three categories gets the same six lengths: 0, 1, a cut in the middle, one byte too
// few, an exact fit, and more than enough so that the NUL padding shows.
INSTANTIATE_TEST_SUITE_P(Lengths, BufferForm,
                         ::testing::ValuesIn(std::vector<buffer_case>{
                             {"generic_0", generic_ptr, EPERM, 0, false},
                             {"generic_1", generic_ptr, EPERM, 1, false},
                             {"generic_5", generic_ptr, EPERM, 5, false},
                             {"generic_one_short", generic_ptr, EPERM, 0, true},
                             {"generic_exact", generic_ptr, EPERM, 1, true},
                             {"generic_roomy", generic_ptr, EPERM, 100, false},
                             {"system_0", system_ptr, EINVAL, 0, false},
                             {"system_1", system_ptr, EINVAL, 1, false},
                             {"system_5", system_ptr, EINVAL, 5, false},
                             {"system_one_short", system_ptr, EINVAL, 0, true},
                             {"system_exact", system_ptr, EINVAL, 1, true},
                             {"system_roomy", system_ptr, EINVAL, 100, false},
                             {"base_0", nullptr, 3, 0, false},
                             {"base_1", nullptr, 3, 1, false},
                             {"base_5", nullptr, 3, 5, false},
                             {"base_one_short", nullptr, 3, 0, true},
                             {"base_exact", nullptr, 3, 1, true},
                             {"base_roomy", nullptr, 3, 100, false},
                         }));

TEST(Message, WhenStrerrorAnswersNull) {
  const std::string bare = "nivor unique_lock has no mutex";
  for (const sys::error_category* cat : {generic_ptr, system_ptr}) {
    // platform_text must not be used while this object lives, so the expected texts in this loop
    // are literals.
    strerror_null_scope null_texts;
    EXPECT_EQ(cat->message(EPERM), "Unknown error") << cat->name();

    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    const char* result = cat->message(EPERM, buffer, sizeof buffer);
    EXPECT_STREQ(result, "Unknown error");
    EXPECT_NE(result, buffer) << "the static text is returned, the buffer left alone";
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#'));
    // Lengths 0 and 1 never ask for the text.
    EXPECT_EQ(cat->message(EPERM, buffer, 0), buffer);
    // Length 1 writes the terminating NUL and nothing else, which is why the filler check has to
    // come before this call.
    EXPECT_EQ(cat->message(EPERM, buffer, 1), buffer);
    EXPECT_EQ(buffer[0], '\0');

    // The error is made and read inside the null scope on purpose: its full text is composed at
    // the first what(), not at construction, so strerror must still be answering null then.
    const sys::system_error e(sys::error_code(EPERM, *cat), bare.c_str());
    EXPECT_EQ(std::string(e.what()), bare + ": Unknown error");
  }
}

TEST(Message, BaseBufferFormSwallowsFailuresOfTheStringForm) {
  test_category cat;
  cat.throws = true;
  char buffer[32];
  EXPECT_STREQ(cat.message(1, buffer, sizeof buffer), "Message text unavailable");
  // 2 is the smallest length for which the text is requested. The fallback comes back whole
  // although it is far longer than the buffer, because it is not copied into it.
  EXPECT_STREQ(cat.message(1, buffer, 2), "Message text unavailable");
  // Lengths 0 and 1 are answered without the string form.
  cat.message_calls = 0;
  EXPECT_EQ(cat.message(1, buffer, 0), buffer);
  EXPECT_EQ(cat.message(1, buffer, 1), buffer);
  EXPECT_EQ(cat.message_calls, 0);

  cat.throws = false;
  // Declared outside the block so that the text can be checked after the fault has ended and
  // allocation works again.
  const char* result;
  {
    // The category no longer throws by itself. Its 30-character text now needs the heap, so the
    // failure comes from operator new inside the string form and must be swallowed in the same
    // way.
    fault no_memory(call::operator_new, ENOMEM);
    result = cat.message(1, buffer, sizeof buffer);
    EXPECT_EQ(no_memory.failures(), 1u);
  }
  EXPECT_STREQ(result, "Message text unavailable");
}

TEST(Message, OutOfMemoryInTheStringFormsPropagates) {
  const sys::error_code code(EPERM, sys::generic_category());  // a text that needs the heap
  // A text of 15 characters or fewer could be stored without allocating; the fault would then
  // never fire and the throw checks below would fail for the wrong reason.
  ASSERT_GT(platform_text(EPERM).size(), 15u) << "longer than a string's inline buffer";
  const sys::error_condition condition(EPERM, sys::system_category());
  struct row {
    const char* what;
    std::function<void()> make_text;
  };
  // The rows are built before any fault is armed, since the vector and the std::function objects
  // may allocate themselves. The last two lambdas capture by reference, so `code` and `condition`
  // must outlive them.
  const std::vector<row> rows = {
      {"generic category", [] { (void)sys::generic_category().message(EPERM); }},
      {"system category", [] { (void)sys::system_category().message(EPERM); }},
      {"error_code", [&] { (void)code.message(); }},
      {"error_condition", [&] { (void)condition.message(); }},
  };
  for (const row& r : rows) {
    // Armed afresh for every row, so one row's failure does not use up the next one's.
    fault no_memory(call::operator_new, ENOMEM);
    EXPECT_THROW(r.make_text(), std::bad_alloc) << r.what;
  }
}

struct what_case {
  const char* what;
  int value;
  const sys::error_category* category;
  const char* text;
  std::string expected;
};

// The separator appears only when there is text before it: with an empty text the result is the
// message alone. A value of 0 still gets its message appended.
TEST(SystemError, FullTextIsTheTextAColonAndTheMessage) {
  const std::vector<what_case> rows = {
      {"lock misuse", EPERM, generic_ptr, "nivor unique_lock has no mutex",
       "nivor unique_lock has no mutex: " + platform_text(EPERM)},
      {"system category", EAGAIN, system_ptr, "resource", "resource: " + platform_text(EAGAIN)},
      {"empty text", EPERM, generic_ptr, "", platform_text(EPERM)},
      {"value 0", 0, generic_ptr, "ok", "ok: " + platform_text(0)},
  };
  for (const what_case& r : rows) {
    const sys::system_error e(sys::error_code(r.value, *r.category), r.text);
    EXPECT_EQ(std::string(e.what()), r.expected) << r.what;
    EXPECT_EQ(e.code().value(), r.value) << r.what;
    EXPECT_EQ(&e.code().category(), r.category) << r.what;
    // Reading through the base class proves that what() is virtual here, so a handler catching
    // std::runtime_error also gets the full text.
    const std::runtime_error& base = e;
    EXPECT_STREQ(base.what(), r.expected.c_str()) << "what() overrides: " << r.what;
  }
}

// The call counter traces the cache: 0 after construction and a first copy, 1 after what() on the
// original, still 1 after a later copy is read, and 2 once the early copy composes its own text.
TEST(SystemError, FullTextIsComposedOnceAndTravelsWithCopies) {
  const test_category cat;
  const sys::system_error e(sys::error_code(7, cat), "context");
  const sys::system_error copied_before(e);
  EXPECT_EQ(cat.message_calls, 0) << "nothing is composed before the first what()";

  const char* first = e.what();
  EXPECT_STREQ(first, "context: test category message number 7");
  // Pointers are compared, so a second composition giving equal characters elsewhere would fail. A
  // pointer from what() stays usable across repeated calls on the same object.
  EXPECT_EQ(e.what(), first) << "the same characters on every call";
  EXPECT_EQ(cat.message_calls, 1);

  const sys::system_error copied_after(e);
  EXPECT_STREQ(copied_after.what(), first);
  EXPECT_EQ(cat.message_calls, 1) << "the cached text is copied";
  EXPECT_STREQ(copied_before.what(), first);
  EXPECT_EQ(cat.message_calls, 2) << "a copy made before composing composes its own";
}

// An empty cached text looks the same as one not yet composed, so each what() asks the category
// again: two calls, two messages. The result is right both times, just not cached.
TEST(SystemError, AnEmptyFullTextIsComposedAgain) {
  test_category cat;
  cat.empty_text = true;
  const sys::system_error e(sys::error_code(1, cat), "");
  EXPECT_STREQ(e.what(), "");
  EXPECT_STREQ(e.what(), "");
  EXPECT_EQ(cat.message_calls, 2);
}

TEST(SystemError, WhatNeverThrowsAndFallsBackToTheBareText) {
  test_category cat;
  cat.throws = true;
  const sys::system_error failing_message(sys::error_code(1, cat), "bare text");
  EXPECT_STREQ(failing_message.what(), "bare text");
  // The code refers to the category rather than to a copy, so the existing error sees this change.
  // Its next what() tries again because the fallback was not kept as the full text.
  cat.throws = false;
  EXPECT_STREQ(failing_message.what(), "bare text: test category message number 1")
      << "a failed composition leaves nothing half-made behind";
}

// Fails each allocation of the composition in turn: every failing step
// gives the bare text (and leaks nothing; the leak checker sees to that),
// and a later call composes the full text.
TEST(SystemError, OutOfMemoryWhileComposingGivesTheBareText) {
  const char* const bare = "nivor unique_lock has no mutex";
  const std::string full = std::string(bare) + ": " + platform_text(EPERM);
  bool composed = false;
  unsigned failed_steps = 0;
  // Each round moves the failing allocation one further and stops at the first round in which none
  // fails, since by then every allocation of the composition has had its turn. The limit of 16
  // keeps the loop finite if composing never succeeds.
  for (unsigned nth = 1; nth <= 16 && !composed; ++nth) {
    // A new error for every round, because one that has already composed its text would not
    // allocate again. It is built before the fault is armed so that the constructor's own
    // allocations are not the ones that fail.
    const sys::system_error e(sys::error_code(EPERM, sys::generic_category()), bare);
    const char* text;
    unsigned failures;
    {
      fault no_memory(call::operator_new, ENOMEM, nth);
      text = e.what();
      failures = no_memory.failures();
    }
    // The pointer is read before the next what() on the same error, which composes the full text
    // and could replace what it points to.
    const std::string seen = text;  // copied once allocation works again
    if (failures == 0) {
      composed = true;
      EXPECT_EQ(seen, full);
    } else {
      ++failed_steps;
      EXPECT_EQ(seen, bare) << "allocation " << nth << " failed";
      // The same object is asked again with allocation restored, which shows that the failed
      // attempt was not cached.
      EXPECT_EQ(std::string(e.what()), full) << "after allocation " << nth << " failed";
    }
  }
  EXPECT_TRUE(composed);
  // Without this check the test could pass on its first round with no allocation ever having
  // failed.
  EXPECT_GT(failed_steps, 0u) << "composing allocated nothing";
}

TEST(SystemError, OutOfMemoryWhileCopyingPropagates) {
  const sys::system_error e(sys::error_code(EPERM, sys::generic_category()),
                            "nivor unique_lock has no mutex");
  (void)e.what();  // the cached full text must now be copied too
  // Armed only after what() has filled the cache. Copying a std::runtime_error does not throw, so
  // the bad_alloc expected here has to come from duplicating the cached text; unlike what(), the
  // copy has no fallback.
  fault no_memory(call::operator_new, ENOMEM);
  EXPECT_THROW(sys::system_error copy(e), std::bad_alloc);
}

}  // namespace
