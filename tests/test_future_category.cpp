// The "future" error category that the library hands out: its message
// table (the default text keeps its trailing newline), the buffer form it
// inherits, identity by address, and one instance for every thread.
#include <climits>
#include <cstring>
#include <future>
#include <new>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/system/error_code.hpp"
#include "nivor/system/system_error.hpp"
#include "nivor/thread/future_error.hpp"
#include "support/fault_injection.hpp"

namespace sys = nivor::system;
using nivor_test::call;
using nivor_test::fault;

namespace {

// Expected for every value outside 1 to 4. It is 30 characters long with its newline, and
// BufferForm derives its lengths from that.
const char* const unspecified = "unspecified future_errc value\n";

// PrintTo has to stay in this type's namespace, because GoogleTest finds it by argument-dependent
// lookup.
struct message_row {
  int value;
  const char* text;
};

// Shown as the test's name in ctest's listing.
void PrintTo(const message_row& r, std::ostream* os) {
  // The value is widened before it is negated, since -INT_MIN overflows an int; that row prints as
  // value_minus_2147483648.
  if (r.value < 0) {
    *os << "value_minus_" << -static_cast<long long>(r.value);
  } else {
    *os << "value_" << r.value;
  }
}

class FutureMessage : public ::testing::TestWithParam<message_row> {};

TEST_P(FutureMessage, Table) {
  EXPECT_EQ(nivor::future_category().message(GetParam().value), GetParam().text);
}

// 0 and 5 sit just outside the known values 1 to 4, and the two int limits show that no value is
// out of bounds for the lookup.
INSTANTIATE_TEST_SUITE_P(
    Values, FutureMessage,
    ::testing::ValuesIn(std::vector<message_row>{
        {1,
         "The associated promise has been destructed prior to the associated state becoming "
         "ready."},
        {2, "The future has already been retrieved from the promise or packaged_task."},
        {3, "The state of the promise has already been set."},
        {4, "Operation not permitted on an object without an associated state."},
        {0, unspecified},
        {5, unspecified},
        {-1, unspecified},
        {INT_MAX, unspecified},
        {INT_MIN, unspecified},
    }));

TEST(FutureCategory, Name) {
  EXPECT_STREQ(nivor::future_category().name(), "future");
}

TEST(FutureCategory, DefaultTextEndsWithANewline) {
  const std::string text = nivor::future_category().message(42);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The text is spelled out again without its newline, so this check does not lean on the constant
  // above: 29 characters plus one.
  EXPECT_EQ(text.size(), std::strlen("unspecified future_errc value") + 1);
}

// The inherited buffer form copies the table's text under the usual rule;
// the newline is copied, or cut, like any other character.
TEST(FutureCategory, BufferForm) {
  const sys::error_category& cat = nivor::future_category();
  const std::size_t size = std::strlen(unspecified);
  struct row {
    std::size_t length;
    std::string expected;  // the buffer's characters up to the NUL
  };
  // The length includes the terminating NUL, so 5 leaves room for four characters, 30 for all but
  // the newline, and 31 for the whole text.
  const std::vector<row> rows = {
      {5, "unsp"},
      {size, std::string(unspecified, size - 1)},  // the newline is cut
      {size + 1, unspecified},
      {64, unspecified},
  };
  for (const row& r : rows) {
    char buffer[80];
    // The filler makes untouched bytes recognisable. The buffer must stay larger than the longest
    // length, 64, because buffer[r.length] is read below.
    std::memset(buffer, '#', sizeof buffer);
    const char* result = cat.message(9, buffer, r.length);
    EXPECT_EQ(result, buffer) << r.length;
    EXPECT_EQ(std::string(buffer), r.expected) << r.length;
    // The rest of the given length is filled with NULs, not just terminated: for length 64,
    // indexes 30 to 63.
    for (std::size_t i = r.expected.size(); i < r.length; ++i) EXPECT_EQ(buffer[i], '\0') << i;
    EXPECT_EQ(buffer[r.length], '#') << "nothing written past the length";
  }
  // Length 0 writes nothing but still returns the buffer, and length 1 leaves room only for the
  // NUL. The second call reuses the buffer the first left untouched.
  char buffer[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(cat.message(1, buffer, 0), buffer);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(cat.message(1, buffer, 1), buffer);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], '#');
}

TEST(FutureCategory, OutOfMemory) {
  const sys::error_category& cat = nivor::future_category();
  {
    fault no_memory(call::operator_new, ENOMEM);
    // This text is too long for a string's internal storage, so building the result has to
    // allocate.
    EXPECT_THROW((void)cat.message(1), std::bad_alloc);
  }
  char buffer[128];
  // Declared outside the block so that the result is checked after the fault object is gone. The
  // buffer form reports a failed allocation through a fixed text instead of throwing.
  const char* result;
  {
    fault no_memory(call::operator_new, ENOMEM);
    result = cat.message(1, buffer, sizeof buffer);
  }
  EXPECT_STREQ(result, "Message text unavailable");
}

TEST(FutureCategory, InheritedOperations) {
  const sys::error_category& cat = nivor::future_category();
  const sys::error_condition c = cat.default_error_condition(3);
  EXPECT_EQ(c.value(), 3);
  EXPECT_EQ(&c.category(), &cat);
  // Equivalence needs both value and category to match; a generic condition with the same 3 is
  // refused.
  EXPECT_TRUE(cat.equivalent(3, sys::error_condition(3, cat)));
  EXPECT_FALSE(cat.equivalent(3, sys::error_condition(3, sys::generic_category())));
  EXPECT_TRUE(cat.equivalent(sys::error_code(2, cat), 2));
  EXPECT_FALSE(cat.equivalent(sys::error_code(2, cat), 3));
  EXPECT_FALSE(cat.equivalent(sys::error_code(2, sys::generic_category()), 2));
  // Only zero counts as success. 7 has no text of its own in the table, yet it is still a failure.
  EXPECT_FALSE(cat.failed(0));
  EXPECT_TRUE(cat.failed(4));
  EXPECT_TRUE(cat.failed(7));
  EXPECT_FALSE(sys::error_code(0, cat).failed());
  EXPECT_TRUE(sys::error_code(1, cat).failed());
}

// Identity 0: the category is equal to itself and to nothing else, not even
// to another identity-0 category.
TEST(FutureCategory, EqualOnlyToItself) {
  // It has the same name as the real category, so a comparison by name would wrongly match.
  struct other_anonymous : sys::error_category {
    const char* name() const noexcept override { return "future"; }
    std::string message(int) const override { return {}; }
  } look_alike;
  const sys::error_category& cat = nivor::future_category();
  EXPECT_TRUE(cat == cat);
  EXPECT_TRUE(cat == nivor::future_category());
  // Both operand orders are checked. The cast gives the braced list a single element type, which
  // the loop needs to deduce it.
  for (const sys::error_category* other : {&sys::generic_category(), &sys::system_category(),
                                           static_cast<const sys::error_category*>(&look_alike)}) {
    EXPECT_FALSE(cat == *other) << other->name();
    EXPECT_FALSE(*other == cat) << other->name();
  }
  EXPECT_EQ(sys::error_code(1, cat), sys::error_code(1, nivor::future_category()));
  EXPECT_NE(sys::error_code(1, cat), sys::error_code(1, sys::generic_category()));
  EXPECT_NE(sys::error_code(1, cat), sys::error_code(1, look_alike));
}

TEST(FutureCategory, OneInstanceForEveryThread) {
  const sys::error_category* const here = &nivor::future_category();
  EXPECT_EQ(&nivor::future_category(), here);
  // Sized up front, so each thread writes its own element and nothing reallocates; no lock is
  // needed.
  std::vector<const sys::error_category*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &nivor::future_category(); });
  }
  // The joins order the threads' writes before the reads below.
  for (std::thread& t : threads) t.join();
  for (const sys::error_category* p : seen) EXPECT_EQ(p, here);
}

TEST(FutureCategory, FullTextOfAFutureError) {
  const sys::system_error e(sys::error_code(3, nivor::future_category()), "promise");
  // The caller's text comes first, then a colon and a space, then the category's message for 3.
  EXPECT_STREQ(e.what(), "promise: The state of the promise has already been set.");
}

// Code written for the std:: error machinery takes nivor's future codes as
// it takes the standard's: the enumeration is a std error-code enumeration,
// the category stands where a std::error_category is expected, and every
// road to a std::error_code gives the same code.
static_assert(std::is_error_code_enum<nivor::future_errc>::value, "");
static_assert(!std::is_error_condition_enum<nivor::future_errc>::value, "");
static_assert(std::is_convertible<nivor::future_errc, std::error_code>::value, "");

TEST(FutureCategory, UsableByStdErrorCode) {
  using std::make_error_code;
  using std::make_error_condition;
  const std::error_category& as_std = nivor::future_category();
  EXPECT_STREQ(as_std.name(), "future");
  EXPECT_EQ(&static_cast<const std::error_category&>(nivor::future_category()), &as_std)
      << "one std category for every conversion";
  const nivor::future_errc values[] = {
      nivor::future_errc::broken_promise, nivor::future_errc::future_already_retrieved,
      nivor::future_errc::promise_already_satisfied, nivor::future_errc::no_state};
  for (nivor::future_errc e : values) {
    const int v = static_cast<int>(e);
    SCOPED_TRACE(v);
    const std::error_code from_enum(e);
    std::error_code assigned;
    assigned = e;
    const std::error_code made = make_error_code(e);  // found on the enumeration
    const std::error_code from_int(v, nivor::future_category());
    const std::error_condition cond = make_error_condition(e);
    for (const std::error_code& ec : {from_enum, assigned, made, from_int}) {
      EXPECT_EQ(ec.value(), v);
      EXPECT_EQ(&ec.category(), &as_std);
      EXPECT_EQ(ec.message(), nivor::future_category().message(v));
      EXPECT_TRUE(ec == e);
      EXPECT_TRUE(ec == cond);
      EXPECT_EQ(ec, std::error_code(nivor::make_error_code(e)));
    }
    EXPECT_EQ(cond, std::error_condition(v, nivor::future_category()));
    EXPECT_EQ(std::system_error(from_enum).code(), from_enum);
  }
  // A different category from the standard's future category: its values
  // do not stand for the standard's.
  EXPECT_NE(std::error_code(nivor::future_errc::no_state),
            std::make_error_code(std::future_errc::no_state));
}

}  // namespace
