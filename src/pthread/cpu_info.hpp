// Internal: processor counts for the thread unit.
//
// Processor counts: the platform layer behind thread::hardware_concurrency,
// physical_concurrency and available_concurrency. Internal to the library.
//
//   logical   the online processors;
//   physical  the distinct cores of the kernel's CPU topology: by their
//             sibling sets in sysfs, else by their (package, die, core) ids
//             there, else by the (package, core) pairs of /proc/cpuinfo;
//             0 when it cannot tell;
//   available what this process may really use: its CPU affinity mask and
//             its cgroup CPU quota (v2 cpu.max, v1 cfs quota/period, the
//             tightest limit on the way from its cgroup up to the mount
//             root), rounded up; never less than 1.
//
// Every reading goes through a file_reader, so the whole decision can be
// run on sample file contents. Malformed or missing files give the
// next-best answer, never a crash and never an exception.
#ifndef NIVOR_SRC_PTHREAD_CPU_INFO_HPP
#define NIVOR_SRC_PTHREAD_CPU_INFO_HPP

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nivor {
namespace detail {

unsigned logical_processor_count() noexcept;
unsigned physical_processor_count() noexcept;
unsigned available_processor_count() noexcept;

namespace cpu_info {

// Puts the whole contents of `path` in `contents`; false when the file
// cannot be read.
using file_reader = std::function<bool(const std::string& path, std::string& contents)>;

// The reader of the real file system.
bool read_file(const std::string& path, std::string& contents);

// A kernel CPU list such as "0-3,8,10-11\n" into its indices. An empty list
// is valid and empty. False (and `out` unspecified) when malformed.
bool parse_cpu_list(const std::string& text, std::vector<unsigned>& out);

// One decimal integer, optionally signed and surrounded by white space.
// False when the text holds anything else or does not fit.
bool parse_long(const std::string& text, long long& value);

// The number of distinct (package, core) pairs.
unsigned count_distinct_cores(const std::vector<std::pair<long long, long long>>& topology);

// Physical cores from sysfs: the online list, then the distinct sibling
// sets of the online CPUs (topology/core_cpus_list, or thread_siblings_list
// on older kernels). Without usable sets for every CPU, the distinct
// (physical_package_id, die_id, core_id) triples, die_id counting as one
// die where the kernel has none. 0 when the ids too are missing or
// malformed.
unsigned physical_from_sysfs(const file_reader& read);

// Physical cores from /proc/cpuinfo contents: the distinct ("physical id",
// "core id") pairs over the processor entries. 0 when an entry lacks them.
// The file names no dies, so cores numbered per die collapse here; it is
// read only when sysfs cannot tell.
unsigned physical_from_cpuinfo(const std::string& proc_cpuinfo);

// sysfs first, /proc/cpuinfo as the next best, else 0.
unsigned physical_count(const file_reader& read);

// CPUs allowed by a quota over a period, rounded up; 0 means no limit (a
// quota or period that is not positive).
unsigned quota_to_cpus(long long quota, long long period) noexcept;

// cgroup v2 "cpu.max": "max 100000" is no limit (0); "150000 100000" is 2.
// A missing period means the kernel's default, 100000. Malformed: 0.
unsigned parse_cgroup_v2_cpu_max(const std::string& text);

// The cgroup path of this process from /proc/self/cgroup contents: the v2
// entry ("0::/path") when v2 is true, else the v1 entry whose controller
// list names "cpu". Empty when there is none.
std::string cgroup_path(const std::string& proc_self_cgroup, bool v2);

// A cgroup file system as /proc/self/mountinfo lists it.
struct cgroup_mount {
  bool v2;                  // cgroup2, else a v1 hierarchy
  bool has_cpu;             // v1: the hierarchy carries the cpu controller
  std::string root;         // the cgroup seen at the mount point
  std::string mount_point;  // where it is mounted (escapes decoded)
};
std::vector<cgroup_mount> parse_mountinfo(const std::string& mountinfo);

// The directory of cgroup `path` under `mount`, or empty when `path` does
// not lie below the mount's root.
std::string cgroup_directory(const cgroup_mount& mount, const std::string& path);

// The tightest CPU limit of this process's cgroups, v2 and v1, walking from
// its own cgroup up to each mount's root; 0 when nothing limits it. Reads
// /proc/self/cgroup and /proc/self/mountinfo (falling back to the usual
// mount points under /sys/fs/cgroup when mountinfo cannot be read).
unsigned cgroup_cpu_limit(const file_reader& read);

// The next-best answer from what is known (0 = unknown): the affinity
// count, else the logical count; no more than the logical count; no more
// than the quota; at least 1.
unsigned combine_available(unsigned logical, unsigned affinity, unsigned quota) noexcept;

}  // namespace cpu_info
}  // namespace detail
}  // namespace nivor

#endif  // NIVOR_SRC_PTHREAD_CPU_INFO_HPP
