// The one name printer for tables of cases: a value-parameterised test's
// case is named after its row, so ctest lists "Table/Suite.Case/RowName"
// rather than a number.
//
//   INSTANTIATE_TEST_SUITE_P(Table, Suite, ::testing::ValuesIn(rows),
//                            nivor_test::case_name);
//
// A row is named by its `name` member; a row made by ::testing::Combine by
// the names of its parts joined with '_'. A part of another kind is named
// by an overload of case_name_of found beside its type (thread_kinds.hpp
// names the two thread kinds).
#ifndef NIVOR_TESTS_SUPPORT_CASE_NAMES_HPP
#define NIVOR_TESTS_SUPPORT_CASE_NAMES_HPP

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

namespace nivor_test {

template <class Row>
auto case_name_of(const Row& row) -> decltype(std::string(row.name)) {
  return std::string(row.name);
}

template <class... Parts>
std::string case_name_of(const std::tuple<Parts...>& parts);

namespace case_names_detail {
template <class Tuple, std::size_t... I>
std::string join(const Tuple& parts, std::index_sequence<I...>) {
  std::string name;
  ((name += (I == 0 ? "" : "_"), name += case_name_of(std::get<I>(parts))), ...);
  return name;
}
}  // namespace case_names_detail

template <class... Parts>
std::string case_name_of(const std::tuple<Parts...>& parts) {
  return case_names_detail::join(parts, std::index_sequence_for<Parts...>{});
}

struct case_name_fn {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return case_name_of(info.param);
  }
};

inline constexpr case_name_fn case_name{};

}  // namespace nivor_test

#endif  // NIVOR_TESTS_SUPPORT_CASE_NAMES_HPP
