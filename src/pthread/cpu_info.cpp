#include "pthread/cpu_info.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace nivor {
namespace detail {
namespace cpu_info {

namespace {

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool parse_unsigned(const std::string& s, unsigned long long& v) {
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// Whole file, or empty with false when it cannot be read.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

bool parse_cpu_list(const std::string& text, std::vector<unsigned>& out) {
  out.clear();
  const std::string t = trim(text);
  if (t.empty()) return true;  // an empty list is a valid, empty set
  std::size_t pos = 0;
  while (pos <= t.size()) {
    std::size_t comma = t.find(',', pos);
    if (comma == std::string::npos) comma = t.size();
    const std::string item = t.substr(pos, comma - pos);
    const std::size_t dash = item.find('-');
    unsigned long long lo, hi;
    if (dash == std::string::npos) {
      if (!parse_unsigned(item, lo)) return false;
      hi = lo;
    } else {
      if (!parse_unsigned(item.substr(0, dash), lo) || !parse_unsigned(item.substr(dash + 1), hi))
        return false;
      if (hi < lo || hi - lo > 65536) return false;
    }
    for (unsigned long long c = lo; c <= hi; ++c) out.push_back(static_cast<unsigned>(c));
    pos = comma + 1;
  }
  return true;
}

bool parse_long(const std::string& text, long long& value) {
  const std::string t = trim(text);
  if (t.empty()) return false;
  bool neg = false;
  std::string digits = t;
  if (t[0] == '-') {
    neg = true;
    digits = t.substr(1);
  }
  unsigned long long v;
  if (!parse_unsigned(digits, v)) return false;
  value = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
  return true;
}

unsigned count_distinct_cores(const std::vector<std::pair<long long, long long>>& topology) {
  std::set<std::pair<long long, long long>> cores(topology.begin(), topology.end());
  return static_cast<unsigned>(cores.size());
}

unsigned quota_to_cpus(long long quota, long long period) noexcept {
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = (quota + period - 1) / period;
  return cpus > 0 ? static_cast<unsigned>(std::min<long long>(cpus, 1 << 20)) : 1;
}

unsigned parse_cgroup_v2_cpu_max(const std::string& text) {
  std::istringstream in(trim(text));
  std::string quota, period, extra;
  if (!(in >> quota)) return 0;
  if (!(in >> period)) period = "100000";
  if (in >> extra) return 0;
  if (quota == "max") return 0;
  long long q, p;
  if (!parse_long(quota, q) || !parse_long(period, p)) return 0;
  return quota_to_cpus(q, p);
}

std::string cgroup_path(const std::string& proc_self_cgroup, bool v2) {
  std::istringstream in(proc_self_cgroup);
  std::string line;
  while (std::getline(in, line)) {
    // hierarchy-ID:controller-list:cgroup-path
    const std::size_t a = line.find(':');
    if (a == std::string::npos) continue;
    const std::size_t b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a);
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = trim(line.substr(b + 1));
    if (path.empty() || path[0] != '/') continue;
    if (v2) {
      if (id == "0" && controllers.empty()) return path;
    } else {
      std::istringstream cs(controllers);
      std::string c;
      while (std::getline(cs, c, ',')) {
        if (c == "cpu") return path;
      }
    }
  }
  return std::string();
}

unsigned combine_available(unsigned logical, unsigned affinity, unsigned quota) noexcept {
  unsigned n = affinity ? affinity : logical;
  if (quota && (n == 0 || quota < n)) n = quota;
  return n ? n : 1;
}

}  // namespace cpu_info

unsigned logical_processor_count() noexcept {
#if defined(__APPLE__)
  int count = 0;
  size_t size = sizeof(count);
  return sysctlbyname("hw.ncpu", &count, &size, nullptr, 0) ? 0 : static_cast<unsigned>(count);
#else
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
#endif
}

unsigned physical_processor_count() noexcept {
#if defined(__APPLE__)
  int count = 0;
  size_t size = sizeof(count);
  return sysctlbyname("hw.physicalcpu", &count, &size, nullptr, 0) ? 0
                                                                    : static_cast<unsigned>(count);
#else
  try {
    std::string text;
    std::vector<unsigned> online;
    if (!cpu_info::read_file("/sys/devices/system/cpu/online", text) ||
        !cpu_info::parse_cpu_list(text, online) || online.empty()) {
      return 0;
    }
    std::vector<std::pair<long long, long long>> topology;
    for (unsigned cpu : online) {
      const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
      std::string pkg_text, core_text;
      long long pkg, core;
      if (!cpu_info::read_file(base + "physical_package_id", pkg_text) ||
          !cpu_info::read_file(base + "core_id", core_text) ||
          !cpu_info::parse_long(pkg_text, pkg) || !cpu_info::parse_long(core_text, core)) {
        return 0;
      }
      topology.emplace_back(pkg, core);
    }
    return cpu_info::count_distinct_cores(topology);
  } catch (...) {
    return 0;
  }
#endif
}

unsigned available_processor_count() noexcept {
  const unsigned logical = logical_processor_count();
#if defined(__APPLE__)
  return logical ? logical : 1;
#else
  unsigned affinity = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) affinity = static_cast<unsigned>(CPU_COUNT(&set));
  unsigned quota = 0;
  try {
    std::string proc;
    if (cpu_info::read_file("/proc/self/cgroup", proc)) {
      const std::string v2 = cpu_info::cgroup_path(proc, true);
      std::string text;
      if (!v2.empty() && cpu_info::read_file("/sys/fs/cgroup" + v2 + "/cpu.max", text)) {
        quota = cpu_info::parse_cgroup_v2_cpu_max(text);
      } else if (!v2.empty() && cpu_info::read_file("/sys/fs/cgroup/cpu.max", text)) {
        quota = cpu_info::parse_cgroup_v2_cpu_max(text);
      } else {
        const std::string v1 = cpu_info::cgroup_path(proc, false);
        for (const char* root : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
          std::string q, p;
          long long qv, pv;
          if (!v1.empty() && cpu_info::read_file(std::string(root) + v1 + "/cpu.cfs_quota_us", q) &&
              cpu_info::read_file(std::string(root) + v1 + "/cpu.cfs_period_us", p) &&
              cpu_info::parse_long(q, qv) && cpu_info::parse_long(p, pv)) {
            quota = cpu_info::quota_to_cpus(qv, pv);
            break;
          }
        }
      }
    }
  } catch (...) {
    quota = 0;
  }
  return cpu_info::combine_available(logical, affinity, quota);
#endif
}

}  // namespace detail
}  // namespace nivor
