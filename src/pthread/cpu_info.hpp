// Processor counts: the platform layer behind thread::hardware_concurrency,
// physical_concurrency and available_concurrency. Internal to the library.
//
// The parsers take file contents as strings so that they can be tested on
// sample contents; malformed or missing input gives the next-best answer
// (0 = "cannot tell" for the counts, "no limit" for quotas), never a crash.
#ifndef NIVOR_SRC_PTHREAD_CPU_INFO_HPP
#define NIVOR_SRC_PTHREAD_CPU_INFO_HPP

#include <string>
#include <utility>
#include <vector>

namespace nivor {
namespace detail {

unsigned logical_processor_count() noexcept;
unsigned physical_processor_count() noexcept;
unsigned available_processor_count() noexcept;

namespace cpu_info {

// A kernel CPU list such as "0-3,8,10-11\n" into its indices. False (and
// `out` unspecified) when the text is malformed.
bool parse_cpu_list(const std::string& text, std::vector<unsigned>& out);

// Reads one integer (optionally surrounded by white space). False when the
// text holds anything else.
bool parse_long(const std::string& text, long long& value);

// The number of distinct (package, core) pairs.
unsigned count_distinct_cores(const std::vector<std::pair<long long, long long>>& topology);

// CPUs allowed by a quota over a period, rounded up; 0 means no limit.
unsigned quota_to_cpus(long long quota, long long period) noexcept;

// cgroup v2 "cpu.max": "max 100000" (no limit: 0) or "150000 100000" (2).
unsigned parse_cgroup_v2_cpu_max(const std::string& text);

// The cgroup path of this process from /proc/self/cgroup contents: the v2
// entry ("0::/path") when v2 is true, else the v1 entry whose controller
// list names "cpu". Empty when there is none.
std::string cgroup_path(const std::string& proc_self_cgroup, bool v2);

// The next-best answer: min(affinity, quota) where each known, at least 1.
unsigned combine_available(unsigned logical, unsigned affinity, unsigned quota) noexcept;

}  // namespace cpu_info
}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_SRC_PTHREAD_CPU_INFO_HPP
