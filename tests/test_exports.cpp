// What the shared library exports: its dynamic symbols (defined ones,
// demangled) must be exactly the checked-in list tests/exports.txt, no more
// and no fewer. A change to the library's boundary is a change to that list.
#include <stdio.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The expected names, one per line; blank lines and '#' comments skipped.
std::vector<std::string> expected_exports() {
  std::ifstream in(NIVOR_EXPORTS_FILE);
  EXPECT_TRUE(in.good()) << "cannot read " << NIVOR_EXPORTS_FILE;
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// "<address> <type> <name>" lines of nm; the name may contain spaces.
std::vector<std::string> actual_exports() {
  const std::string command = std::string("'") + NIVOR_NM + "' -D --defined-only --demangle '" +
                              NIVOR_THREAD_LIBRARY + "' 2>&1";
  std::vector<std::string> names;
  FILE* p = popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr) << command;
  if (!p) return names;
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
  EXPECT_EQ(pclose(p), 0) << command << "\n" << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type;
    fields >> address >> type;
    std::string name;
    std::getline(fields, name);
    name = trim(name);
    if (!name.empty()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string listing(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += "    " + n + "\n";
  return s;
}

TEST(Exports, ExactlyTheCheckedInList) {
  const std::vector<std::string> expected = expected_exports();
  const std::vector<std::string> actual = actual_exports();
  ASSERT_FALSE(actual.empty()) << "nm found no symbols in " << NIVOR_THREAD_LIBRARY;

  std::vector<std::string> missing, unexpected;
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                      std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                      std::back_inserter(unexpected));
  EXPECT_TRUE(missing.empty() && unexpected.empty())
      << NIVOR_THREAD_LIBRARY << " differs from " << NIVOR_EXPORTS_FILE << ":\n"
      << "  expected but not exported (" << missing.size() << "):\n"
      << listing(missing) << "  exported but not expected (" << unexpected.size() << "):\n"
      << listing(unexpected);
}

}  // namespace
