/*
 * Works out three processor counts: those online, the physical cores, and those this process may
 * use once its affinity mask and cgroup CPU quota are applied. The counting and limit code reads
 * files through a file_reader passed in by the caller and hands the text to small parsers; the
 * entry points at the end pass read_file. A count or limit of 0 means unknown or unlimited, so
 * each source can fail quietly and leave the decision to the next one. Only combine_available
 * turns a final 0 into 1. Nothing is cached, so a later call sees a changed quota or mask.
 */
#include "pthread/cpu_info.hpp"

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <tuple>

#include "pthread/posix_private.hpp"

namespace nivor {
namespace detail {
namespace cpu_info {

namespace {

// The casts to unsigned char matter because std::isspace is undefined for a negative char, which a
// byte above 127 can be. A string of blanks gives an empty one.
std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Digits only, no sign, no white space; false when the value would not fit
// in a long long.
bool parse_digits(const std::string& s, unsigned long long& v) {
  // An empty string fails before v is written; a later failure leaves v partly built, so callers
  // must not use it after false.
  if (s.empty()) return false;
  const unsigned long long limit =
      static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tests for overflow before it can happen. With v = 922337203685477580, digit 7 passes because
    // (limit - 7) / 10 is that same number, while digit 8 gives one less and is refused.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  return true;
}

// Keeps empty parts: "a,,b" gives three parts and an empty string gives one empty part.
// parse_cpu_list relies on this to refuse a list such as "0,,2".
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t next = s.find(sep, pos);
    parts.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) return parts;
    pos = next + 1;
  }
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string decode_octal_escapes(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs three digits after the backslash, the first at most 3 so that the value fits a byte:
    // \040 becomes 4 * 8 = 32, a blank, and \377 becomes 255. Anything else is copied as it
    // stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The limit one cgroup directory sets, 0 for none.
unsigned limit_at(const file_reader& read, const cgroup_mount& mount, const std::string& dir) {
  std::string text;
  if (mount.v2) {
    // An unreadable cpu.max counts as no limit, so a directory without the file does not stop the
    // walk in limit_along.
    return read(dir + "/cpu.max", text) ? parse_cgroup_v2_cpu_max(text) : 0;
  }
  std::string period_text;
  long long quota, period;
  // Both files are needed, since the quota means nothing without its period. A quota of -1 parses
  // and then becomes 0, no limit, in quota_to_cpus.
  if (read(dir + "/cpu.cfs_quota_us", text) && read(dir + "/cpu.cfs_period_us", period_text) &&
      parse_long(text, quota) && parse_long(period_text, period)) {
    return quota_to_cpus(quota, period);
  }
  return 0;
}

// The tightest limit from the cgroup `path` up to the mount's root: a
// parent's quota bounds all of its children.
unsigned limit_along(const file_reader& read, const cgroup_mount& mount, const std::string& path) {
  // With the mount point /sys/fs/cgroup and the path /a/b, the loop reads /sys/fs/cgroup/a/b, then
  // /sys/fs/cgroup/a, then /sys/fs/cgroup, and stops there because dir is no longer than the mount
  // point.
  std::string dir = cgroup_directory(mount, path);
  // A path outside the mount's root (another cgroup namespace): the mount
  // point's own cgroup is the closest one this process can see.
  if (dir.empty()) dir = mount.mount_point;
  unsigned best = 0;
  for (;;) {
    const unsigned here = limit_at(read, mount, dir);
    // A 0 must not enter the comparison: it means no limit here, not the smallest one.
    if (here && (!best || here < best)) best = here;
    if (dir.size() <= mount.mount_point.size()) break;
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash < mount.mount_point.size()) break;
    dir.erase(slash);
  }
  return best;
}

// The smaller of two limits where 0 stands for none: (0, 4) gives 4, (2, 4) gives 2 and (0, 0)
// stays 0.
unsigned tighter(unsigned a, unsigned b) noexcept {
  if (!a) return b;
  if (!b) return a;
  return a < b ? a : b;
}

}  // namespace

// Copies the stream to its end instead of asking for the size first, because files under /proc and
// /sys do not report a useful one. When the file cannot be opened, contents is left alone.
bool read_file(const std::string& path, std::string& contents) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  contents = ss.str();
  return true;
}

// Expands a kernel CPU list: "0-3,8" gives 0, 1, 2, 3, 8, in the order written and with repeats
// kept. Blank text is a valid empty list, so a caller that needs a CPU must check for that. After
// false, out may hold the items before the bad one.
bool parse_cpu_list(const std::string& text, std::vector<unsigned>& out) {
  out.clear();
  const std::string t = trim(text);
  if (t.empty()) return true;
  for (const std::string& item : split(t, ',')) {
    const std::size_t dash = item.find('-');
    unsigned long long lo, hi;
    if (dash == std::string::npos) {
      if (!parse_digits(item, lo)) return false;
      hi = lo;
    } else if (!parse_digits(item.substr(0, dash), lo) ||
               !parse_digits(item.substr(dash + 1), hi)) {
      return false;
    }
    // No machine has more CPUs than a cpu_set_t of a million bits.
    if (hi < lo || hi >= (1u << 20)) return false;
    for (unsigned long long c = lo; c <= hi; ++c) out.push_back(static_cast<unsigned>(c));
  }
  return true;
}

// Trims first because kernel files end in a newline: "-1\n" gives -1. The magnitude never exceeds
// the largest long long, so negating it cannot overflow. On failure value is not written.
bool parse_long(const std::string& text, long long& value) {
  const std::string t = trim(text);
  const bool negative = !t.empty() && t[0] == '-';
  unsigned long long magnitude;
  if (!parse_digits(negative ? t.substr(1) : t, magnitude)) return false;
  value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  return true;
}

// Hardware threads of one core carry the same pair and collapse in the set: (0,0), (0,1), (0,0),
// (0,1) count as 2 cores.
unsigned count_distinct_cores(const std::vector<std::pair<long long, long long>>& topology) {
  const std::set<std::pair<long long, long long>> cores(topology.begin(), topology.end());
  return static_cast<unsigned>(cores.size());
}

namespace {

// Each online CPU's core, named by the set of CPUs that share it
// (core_cpus_list; thread_siblings_list on kernels before 5.x). Sets name
// cores uniquely however the kernel numbers cores, packages and dies. 0 when
// a CPU has neither list or a malformed one, or one that leaves it out.
unsigned cores_by_sibling_sets(const file_reader& read, const std::string& root,
                               const std::vector<unsigned>& online) {
  // For CPUs 0 to 3 with the lists "0,2", "1,3", "0,2" and "1,3", the set ends up with two
  // members, so two cores.
  std::set<std::vector<unsigned>> cores;
  for (const unsigned cpu : online) {
    const std::string base = root + "cpu" + std::to_string(cpu) + "/topology/";
    std::string text;
    std::vector<unsigned> siblings;
    if (!(read(base + "core_cpus_list", text) && parse_cpu_list(text, siblings)) &&
        !(read(base + "thread_siblings_list", text) && parse_cpu_list(text, siblings))) {
      // One unusable CPU voids the whole count, as a partial one would be too low;
      // physical_from_sysfs then tries the ids.
      return 0;
    }
    // Sorting serves both the binary search below and the set, which would take the same CPUs in
    // another order for another core.
    std::sort(siblings.begin(), siblings.end());
    if (!std::binary_search(siblings.begin(), siblings.end(), cpu)) return 0;
    cores.insert(siblings);
  }
  return static_cast<unsigned>(cores.size());
}

// Each online CPU's core by its ids: physical_package_id, die_id (where the
// kernel has it: core_id counts from 0 on each die) and core_id. 0 when an
// id is missing or malformed.
unsigned cores_by_ids(const file_reader& read, const std::string& root,
                      const std::vector<unsigned>& online) {
  std::set<std::tuple<long long, long long, long long>> cores;
  for (const unsigned cpu : online) {
    const std::string base = root + "cpu" + std::to_string(cpu) + "/topology/";
    std::string package_text, die_text, core_text;
    // die keeps -1 when there is no die_id file, so all CPUs of such a kernel agree on it and the
    // other two ids decide.
    long long package, die = -1, core;
    if (!read(base + "physical_package_id", package_text) || !read(base + "core_id", core_text) ||
        !parse_long(package_text, package) || !parse_long(core_text, core)) {
      return 0;
    }
    if (read(base + "die_id", die_text) && !parse_long(die_text, die)) return 0;
    cores.emplace(package, die, core);
  }
  return static_cast<unsigned>(cores.size());
}

}  // namespace

unsigned physical_from_sysfs(const file_reader& read) {
  const std::string root = "/sys/devices/system/cpu/";
  std::string text;
  std::vector<unsigned> online;
  if (!read(root + "online", text) || !parse_cpu_list(text, online) || online.empty()) return 0;
  // Sibling sets come first because they do not depend on how ids are numbered; 0 from both ways
  // sends physical_count on to /proc/cpuinfo.
  if (const unsigned n = cores_by_sibling_sets(read, root, online)) return n;
  return cores_by_ids(read, root, online);
}

// Gathers one (package, core) pair per processor entry. An entry ends at a blank line, at the next
// "processor" line or at the end of the text, and one entry without both ids makes the result 0.
unsigned physical_from_cpuinfo(const std::string& proc_cpuinfo) {
  std::vector<std::pair<long long, long long>> topology;
  bool in_entry = false;
  bool have_package = false, have_core = false;
  long long package = 0, core = 0;
  // Closes the current processor entry; false when it lacked an id.
  const auto close_entry = [&]() -> bool {
    if (!in_entry) return true;
    in_entry = false;
    if (!have_package || !have_core) return false;
    topology.emplace_back(package, core);
    return true;
  };
  std::istringstream in(proc_cpuinfo);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      if (!trim(line).empty()) continue;
      if (!close_entry()) return 0;
      continue;
    }
    const std::string key = trim(line.substr(0, colon));
    const std::string value = line.substr(colon + 1);
    if (key == "processor") {
      if (!close_entry()) return 0;
      in_entry = true;
      // Clears the flags so that an entry lacking an id cannot pass with the numbers left over
      // from the entry before it.
      have_package = have_core = false;
    } else if (in_entry && key == "physical id") {
      have_package = parse_long(value, package);
    } else if (in_entry && key == "core id") {
      have_core = parse_long(value, core);
    }
  }
  // The text need not end in a blank line, so the last entry is closed here.
  if (!close_entry()) return 0;
  return count_distinct_cores(topology);
}

unsigned physical_count(const file_reader& read) {
  if (const unsigned n = physical_from_sysfs(read)) return n;
  std::string text;
  return read("/proc/cpuinfo", text) ? physical_from_cpuinfo(text) : 0;
}

// Rounds up, so a quota of 150000 in a period of 100000 gives 2 CPUs. Adding the remainder test to
// the quotient avoids the overflow that quota + period - 1 could cause. The cap keeps the result
// within unsigned.
unsigned quota_to_cpus(long long quota, long long period) noexcept {
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = quota / period + (quota % period != 0);
  return static_cast<unsigned>(std::min<long long>(cpus, 1 << 20));
}

// Takes "quota period": "50000 100000" gives 1, and "max 100000" gives 0 for no limit. A lone
// quota uses the period of 100000 set below.
unsigned parse_cgroup_v2_cpu_max(const std::string& text) {
  const std::vector<std::string> fields = [&] {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
  }();
  if (fields.empty() || fields.size() > 2 || fields[0] == "max") return 0;
  long long quota, period = 100000;
  if (!parse_long(fields[0], quota)) return 0;
  if (fields.size() == 2 && !parse_long(fields[1], period)) return 0;
  return quota_to_cpus(quota, period);
}

std::string cgroup_path(const std::string& proc_self_cgroup, bool v2) {
  std::istringstream in(proc_self_cgroup);
  std::string line;
  while (std::getline(in, line)) {
    // hierarchy-ID:controller-list:cgroup-path (the path may hold colons)
    const std::size_t a = line.find(':');
    if (a == std::string::npos) continue;
    const std::size_t b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a);
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = trim(line.substr(b + 1));  // not const: returned by move
    if (path.empty() || path[0] != '/') continue;
    if (v2) {
      if (id == "0" && controllers.empty()) return path;
    } else {
      // Compares whole names, so "cpuset" or "cpuacct" alone does not match; "cpu,cpuacct" does.
      for (const std::string& c : split(controllers, ',')) {
        if (c == "cpu") return path;
      }
    }
  }
  return std::string();
}

std::vector<cgroup_mount> parse_mountinfo(const std::string& mountinfo) {
  std::vector<cgroup_mount> mounts;
  std::istringstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string field;
    while (fields >> field) f.push_back(field);
    const auto dash = std::find(f.begin(), f.end(), "-");
    // The number of optional fields varies, so the type is found from the "-". Six fixed fields
    // must stand before it and three after it, which keeps f[3], f[4] and dash + 3 in range.
    if (dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 4) continue;
    const std::string& type = *(dash + 1);
    const std::string& super_options = *(dash + 3);
    cgroup_mount m;
    if (type == "cgroup2") {
      m.v2 = true;
      m.has_cpu = true;
    } else if (type == "cgroup") {
      m.v2 = false;
      m.has_cpu = false;
      // A v1 mount names its controllers among the super options; mounts without cpu are kept but
      // skipped by cgroup_cpu_limit.
      for (const std::string& o : split(super_options, ',')) {
        if (o == "cpu") m.has_cpu = true;
      }
    } else {
      continue;
    }
    // Decoding waits until the line has been split, or a blank inside a path would break it into
    // two fields.
    m.root = decode_octal_escapes(f[3]);
    m.mount_point = decode_octal_escapes(f[4]);
    if (m.root.empty() || m.root[0] != '/' || m.mount_point.empty() || m.mount_point[0] != '/') {
      continue;
    }
    mounts.push_back(m);
  }
  return mounts;
}

// Maps a cgroup path to its directory under the mount. With root /app mounted at /sys/fs/cgroup,
// /app/x gives /sys/fs/cgroup/x, while /apple gives an empty string because the prefix is compared
// with its slash. No slash is left at the end, which limit_along needs for its length test.
std::string cgroup_directory(const cgroup_mount& mount, const std::string& path) {
  std::string rel;
  if (mount.root == "/") {
    rel = path == "/" ? std::string() : path;
  } else if (path == mount.root) {
    rel.clear();
  } else if (path.compare(0, mount.root.size() + 1, mount.root + "/") == 0) {
    rel = path.substr(mount.root.size());
  } else {
    return std::string();
  }
  if (mount.mount_point == "/") return rel.empty() ? std::string("/") : rel;
  return mount.mount_point + rel;
}

unsigned cgroup_cpu_limit(const file_reader& read) {
  std::string proc;
  if (!read("/proc/self/cgroup", proc)) return 0;
  std::vector<cgroup_mount> mounts;
  std::string mountinfo;
  if (read("/proc/self/mountinfo", mountinfo)) {
    mounts = parse_mountinfo(mountinfo);
  } else {
    // Without mountinfo, the customary mount points are tried; those that do not exist yield no
    // limit because their files cannot be read.
    mounts = {{true, true, "/", "/sys/fs/cgroup"},
              {false, true, "/", "/sys/fs/cgroup/cpu,cpuacct"},
              {false, true, "/", "/sys/fs/cgroup/cpu"}};
  }
  const std::string v2_path = cgroup_path(proc, true);
  const std::string v1_path = cgroup_path(proc, false);
  unsigned limit = 0;
  // A process can belong to a v2 and a v1 hierarchy at once, so all usable mounts are read and the
  // tightest limit holds.
  for (const cgroup_mount& m : mounts) {
    if (m.v2 && !v2_path.empty()) {
      limit = tighter(limit, limit_along(read, m, v2_path));
    } else if (!m.v2 && m.has_cpu && !v1_path.empty()) {
      limit = tighter(limit, limit_along(read, m, v1_path));
    }
  }
  return limit;
}

// With 8 online, 4 in the mask and a quota of 2, the result is 2; with all three unknown it is 1.
// The mask is capped at the online count, as it may name CPUs that are offline.
unsigned combine_available(unsigned logical, unsigned affinity, unsigned quota) noexcept {
  unsigned n = affinity ? affinity : logical;
  if (logical && n > logical) n = logical;
  n = tighter(n, quota);
  return n ? n : 1;
}

}  // namespace cpu_info

namespace {

// The CPUs in this process's affinity mask; 0 when it cannot be read or the
// platform has none. The fixed-size set covers 1024 CPUs; bigger machines
// get a bigger set.
unsigned affinity_count() noexcept {
  if (posix::affinity_set_processors == 0) return 0;
  int n = posix::affinity_count(posix::affinity_set_processors);
  // Doubles the set while the call fails with EINVAL, taken as a set too small for the machine;
  // another error ends the loop and gives 0. errno is read right after the call, before anything
  // can change it.
  for (std::size_t cpus = 2 * posix::affinity_set_processors;
       n < 0 && errno == EINVAL && cpus <= (1u << 20); cpus *= 2) {
    n = posix::affinity_count(cpus);
  }
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

}  // namespace

unsigned logical_processor_count() noexcept {
  const long n = posix::online_processors();
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

unsigned physical_processor_count() noexcept {
  const long reported = posix::reported_physical_processors();
  // A negative report means the platform has no answer and the files must be read; 0 is passed on
  // as unknown.
  if (reported >= 0) return static_cast<unsigned>(reported);
  // Reading and parsing allocate, and an exception leaving this noexcept function would end the
  // program, so a failure becomes 0.
  try {
    return cpu_info::physical_count(&cpu_info::read_file);
  } catch (...) {
    return 0;
  }
}

unsigned available_processor_count() noexcept {
  const unsigned logical = logical_processor_count();
  unsigned quota = 0;
  if (posix::cgroup_cpu_limits) {
    try {
      quota = cpu_info::cgroup_cpu_limit(&cpu_info::read_file);
    } catch (...) {
      // A failed quota lookup counts as no quota; the online count and the mask still apply.
      quota = 0;
    }
  }
  return cpu_info::combine_available(logical, affinity_count(), quota);
}

}  // namespace detail
}  // namespace nivor
