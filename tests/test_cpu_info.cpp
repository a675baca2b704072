// Processor counts: the kernel-file parsers on sample contents (so every
// shape of /sys, /proc and cgroup layout can be tried on any machine), the
// next-best answers for missing and malformed input, and the live answers.
#include <errno.h>
#include <pthread.h>
#include <sched.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nivor/thread.hpp"
#include "pthread/cpu_info.hpp"
#include "support/fault_injection.hpp"

namespace ci = nivor::detail::cpu_info;

namespace {

// A file system made of sample contents.
struct fake_fs {
  // Keys must match, character for character, the path that the code under test builds, because
  // nothing is normalised. A doubled or trailing slash would read as a missing file.
  std::map<std::string, std::string> files;
  // The reader holds a pointer to this fake_fs, not a copy of the map, so edits made to files
  // afterwards are seen by it and the fake_fs must outlive it. Calls such as
  // topology(...).reader() work because the temporary lives until the end of the full expression
  // that uses it.
  ci::file_reader reader() const {
    return [this](const std::string& path, std::string& contents) {
      const auto it = files.find(path);
      // A missing file gives false and leaves contents untouched. That differs from a file that
      // exists but is empty, which gives true and an empty string.
      if (it == files.end()) return false;
      contents = it->second;
      return true;
    };
  }
};

struct cpu_list_case {
  const char* text;
  // The expected return value. The cpus field is compared only when this is true, so the table
  // does not pin down what a rejected list leaves in the output vector.
  bool ok;
  std::vector<unsigned> cpus;
};

// Ranges include both ends, so "0-3,8,10-11" yields 4 + 1 + 2 = 7 CPUs. Empty text and a lone
// newline are valid lists of no CPUs, so a caller that needs at least one must check for that
// itself. "0-99999999" is well formed but refused for its size, rather than expanded into a
// hundred million entries.
TEST(CpuListParser, ParsesKernelListsAndRejectsMalformedOnes) {
  const std::vector<cpu_list_case> cases = {
      {"0-3,8,10-11\n", true, {0, 1, 2, 3, 8, 10, 11}},
      {"0\n", true, {0}},
      {"", true, {}},
      {"\n", true, {}},
      {"5-5", true, {5}},
      {"a", false, {}},
      {"3-1", false, {}},
      {"1-", false, {}},
      {"-1", false, {}},
      {"1,,2", false, {}},
      {"1-2-3", false, {}},
      {"0-99999999", false, {}},
      {"99999999999999999999999", false, {}},
      {"0 - 3", false, {}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned> out;
    EXPECT_EQ(ci::parse_cpu_list(c.text, out), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(out, c.cpus) << '"' << c.text << '"';
    }
  }
}

// White space around the number is accepted, but not inside it, and a leading plus sign is
// refused. The largest long long parses and one more is an error, not a wrapped or clamped value.
// "-1" has to parse because a v1 quota file uses it to say there is no limit.
TEST(IntegerParser, AcceptsOneDecimalIntegerOnly) {
  struct row {
    const char* text;
    bool ok;
    long long value;
  };
  const std::vector<row> rows = {
      {"42", true, 42},
      {" 42\n", true, 42},
      {"-1\n", true, -1},
      {"0", true, 0},
      {"9223372036854775807", true, 9223372036854775807LL},
      {"", false, 0},
      {"\n", false, 0},
      {"-", false, 0},
      {"12a", false, 0},
      {"+5", false, 0},
      {"1 2", false, 0},
      {"9223372036854775808", false, 0},
  };
  for (const auto& r : rows) {
    long long v = 0;
    EXPECT_EQ(ci::parse_long(r.text, v), r.ok) << '"' << r.text << '"';
    if (r.ok) {
      EXPECT_EQ(v, r.value) << '"' << r.text << '"';
    }
  }
}

// A partial CPU counts as a whole one: 150000/100000 is 1.5 and gives 2, and 50000/100000 gives 1.
// Rounding down would turn the latter into 0, which here means no limit. A zero or negative period
// also gives 0, so the division must come after that check.
TEST(Quota, RoundsUpAndTreatsNonPositiveAsNoLimit) {
  struct row {
    long long quota, period;
    unsigned cpus;
  };
  const std::vector<row> rows = {{150000, 100000, 2}, {100000, 100000, 1}, {50000, 100000, 1},
                                 {1, 1, 1},           {400000, 100000, 4}, {-1, 100000, 0},
                                 {0, 100000, 0},      {100000, 0, 0},      {100000, -5, 0}};
  for (const auto& r : rows) {
    EXPECT_EQ(ci::quota_to_cpus(r.quota, r.period), r.cpus) << r.quota << '/' << r.period;
  }
}

// The result is 0 both for "max" and for text that cannot be parsed. A quota without a period is
// taken over a period of 100000, so "200000" gives 2. A third field makes the whole line invalid.
TEST(CgroupV2CpuMax, ParsesQuotaAndPeriod) {
  struct row {
    const char* text;
    unsigned cpus;
  };
  const std::vector<row> rows = {
      {"max 100000\n", 0}, {"max", 0},       {"150000 100000\n", 2}, {"50000 100000", 1},
      {"200000\n", 2},     {"", 0},          {"garbage 100000", 0},  {"1 2 3", 0},
      {"100000 x", 0},     {"-1 100000", 0}, {"300000 0", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(ci::parse_cgroup_v2_cpu_max(r.text), r.cpus) << r.text;
}

// Only the memory line has a path other than "/", so a lookup that picked that line would be
// noticed in the results.
const char* const hybrid_cgroup =
    "9:name=systemd:/\n"
    "4:memory:/process_api/93ec\n"
    "3:cpuset:/\n"
    "2:cpuacct:/\n"
    "1:cpu:/\n"
    "0::/\n";

// The flag selects the entry: true asks for the v2 line, which starts with "0::", and false for
// the v1 line whose controller list contains cpu as a whole name, at any position in the list. An
// empty string means there is no such entry, which differs from the root cgroup "/".
TEST(CgroupPath, FindsTheV2AndTheCpuV1Entries) {
  EXPECT_EQ(ci::cgroup_path(hybrid_cgroup, true), "/");
  EXPECT_EQ(ci::cgroup_path(hybrid_cgroup, false), "/");
  EXPECT_EQ(ci::cgroup_path("0::/user.slice/app.scope\n", true), "/user.slice/app.scope");
  EXPECT_EQ(ci::cgroup_path("0::/user.slice/app.scope\n", false), "");
  EXPECT_EQ(ci::cgroup_path("4:cpu,cpuacct:/docker/abc\n", false), "/docker/abc");
  EXPECT_EQ(ci::cgroup_path("4:cpuacct,cpu:/docker/abc\n", false), "/docker/abc");
  EXPECT_EQ(ci::cgroup_path("4:cpuacct:/docker/abc\n", false), "");  // not the cpu controller
  EXPECT_EQ(ci::cgroup_path("0::/a:b\n", true), "/a:b");             // colons in the path
  // None of these lines is a usable v2 entry: the first has no colons, the second too few, and the
  // third has a hierarchy number other than 0 and a path without a leading slash.
  EXPECT_EQ(ci::cgroup_path("garbage\n0:x\n1::relative\n", true), "");
  EXPECT_EQ(ci::cgroup_path("", true), "");
}

// Of the eight lines, five are kept. The tmpfs mount and the two malformed lines are dropped
// without spoiling their neighbours, and the cpuacct mount is kept with has_cpu false. The
// "shared:9" field is optional, so the file system type must be found from the lone "-" and not
// from a fixed column. The kernel writes a space in a path as \040, which has to be decoded before
// the path can be opened.
TEST(Mountinfo, ListsCgroupMountsOnly) {
  const std::string text =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
      "35 32 0:32 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup "
      "rw,cpu,cpuacct\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
      "43 32 0:40 / /mnt/with\\040space rw - cgroup2 cgroup2 rw\n"
      "malformed line\n"
      "44 32 0:41 / /x rw - cgroup\n";
  const auto mounts = ci::parse_mountinfo(text);
  // This is an ASSERT because the checks below index up to mounts[4] and would read past the end
  // of a shorter vector.
  ASSERT_EQ(mounts.size(), 5u);
  EXPECT_FALSE(mounts[0].v2);
  EXPECT_TRUE(mounts[0].has_cpu);
  EXPECT_EQ(mounts[0].mount_point, "/sys/fs/cgroup/cpu");
  EXPECT_FALSE(mounts[1].has_cpu);
  EXPECT_EQ(mounts[2].root, "/docker/abc");
  EXPECT_TRUE(mounts[2].has_cpu);
  EXPECT_EQ(mounts[2].mount_point, "/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_TRUE(mounts[3].v2);
  EXPECT_EQ(mounts[3].mount_point, "/sys/fs/cgroup/unified");
  EXPECT_EQ(mounts[4].mount_point, "/mnt/with space");
}

// The mount root is removed from the front of the cgroup path and the rest is appended to the
// mount point: "/docker/abc/x" under root "/docker/abc" leaves "/x". The prefix must end at a
// slash or at the end of the path. An empty result means the cgroup cannot be reached through this
// mount.
TEST(CgroupDirectory, MapsACgroupPathBelowTheMountRoot) {
  const ci::cgroup_mount at_root{true, true, "/", "/sys/fs/cgroup"};
  const ci::cgroup_mount nested{false, true, "/docker/abc", "/sys/fs/cgroup/cpu"};
  // No trailing slash is left behind, so appending "/cpu.max" gives the usual file name.
  EXPECT_EQ(ci::cgroup_directory(at_root, "/"), "/sys/fs/cgroup");
  EXPECT_EQ(ci::cgroup_directory(at_root, "/a/b"), "/sys/fs/cgroup/a/b");
  EXPECT_EQ(ci::cgroup_directory(nested, "/docker/abc"), "/sys/fs/cgroup/cpu");
  EXPECT_EQ(ci::cgroup_directory(nested, "/docker/abc/x"), "/sys/fs/cgroup/cpu/x");
  EXPECT_EQ(ci::cgroup_directory(nested, "/docker/abcdef"), "");  // a sibling, not a child
  EXPECT_EQ(ci::cgroup_directory(nested, "/other"), "");
}

const char* const v2_only_mountinfo = "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";

// 250000/100000 is 2.5 CPUs, rounded up to 3.
TEST(CgroupLimit, V2QuotaOfTheProcessCgroup) {
  fake_fs fs;
  fs.files["/proc/self/cgroup"] = "0::/\n";
  fs.files["/proc/self/mountinfo"] = v2_only_mountinfo;
  fs.files["/sys/fs/cgroup/cpu.max"] = "250000 100000\n";
  EXPECT_EQ(ci::cgroup_cpu_limit(fs.reader()), 3u);
}

// The limit is the smallest one found on the way from the process's own cgroup up to the mount
// root. Here the levels give none, 2 and 8, so the answer is 2. The 0 that "max" parses to must be
// skipped, since taking it as the minimum would hide the parent's quota.
TEST(CgroupLimit, AParentQuotaBoundsItsChildren) {
  fake_fs fs;
  fs.files["/proc/self/cgroup"] = "0::/a/b\n";
  fs.files["/proc/self/mountinfo"] = v2_only_mountinfo;
  fs.files["/sys/fs/cgroup/a/b/cpu.max"] = "max 100000\n";
  fs.files["/sys/fs/cgroup/a/cpu.max"] = "200000 100000\n";
  fs.files["/sys/fs/cgroup/cpu.max"] = "800000 100000\n";
  EXPECT_EQ(ci::cgroup_cpu_limit(fs.reader()), 2u);
  // With 1, 2 and 8 the process's own cgroup is now the tightest level.
  fs.files["/sys/fs/cgroup/a/b/cpu.max"] = "100000 100000\n";
  EXPECT_EQ(ci::cgroup_cpu_limit(fs.reader()), 1u);
}

// The cgroup path equals the mount root, so the quota files lie directly in the mount point and
// not in a docker/abc directory below it. The v2 entry "0::/" has no cgroup2 mount to go with it
// and must not disturb the v1 answer.
TEST(CgroupLimit, V1QuotaInsideAContainerWhoseMountRootIsItsCgroup) {
  fake_fs fs;
  fs.files["/proc/self/cgroup"] = "5:cpu,cpuacct:/docker/abc\n0::/\n";
  fs.files["/proc/self/mountinfo"] =
      "35 32 0:32 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n";
  fs.files["/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us"] = "150000\n";
  fs.files["/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us"] = "100000\n";
  EXPECT_EQ(ci::cgroup_cpu_limit(fs.reader()), 2u);
  fs.files["/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us"] = "-1\n";
  EXPECT_EQ(ci::cgroup_cpu_limit(fs.reader()), 0u);
}

// v1 gives 300000/100000 = 3 and v2 gives 500000/100000 = 5. Both hold at once, so the smaller one
// wins. These contents also lack the final newline.
TEST(CgroupLimit, HybridLayoutTakesTheTighterOfV1AndV2) {
  fake_fs fs;
  fs.files["/proc/self/cgroup"] = "1:cpu:/job\n0::/job\n";
  fs.files["/proc/self/mountinfo"] =
      "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
  fs.files["/sys/fs/cgroup/cpu/job/cpu.cfs_quota_us"] = "300000";
  fs.files["/sys/fs/cgroup/cpu/job/cpu.cfs_period_us"] = "100000";
  fs.files["/sys/fs/cgroup/unified/job/cpu.max"] = "500000 100000";
  EXPECT_EQ(ci::cgroup_cpu_limit(fs.reader()), 3u);
}

// The files are added one by one, so each check fails at a later stage of the lookup than the one
// before. A result of 0 stands for no known limit and is never an error.
TEST(CgroupLimit, MissingOrMalformedFilesMeanNoKnownLimit) {
  fake_fs fs;
  EXPECT_EQ(ci::cgroup_cpu_limit(fs.reader()), 0u);  // no /proc/self/cgroup
  fs.files["/proc/self/cgroup"] = "0::/\n";
  fs.files["/proc/self/mountinfo"] = v2_only_mountinfo;
  EXPECT_EQ(ci::cgroup_cpu_limit(fs.reader()), 0u);  // no cpu.max
  fs.files["/sys/fs/cgroup/cpu.max"] = "lots\n";
  EXPECT_EQ(ci::cgroup_cpu_limit(fs.reader()), 0u);
  fs.files["/proc/self/cgroup"] = "\x01\x02garbage";
  // The quota file is valid now and would give 1, so the 0 below can only come from the unusable
  // /proc/self/cgroup.
  fs.files["/sys/fs/cgroup/cpu.max"] = "100000 100000\n";
  EXPECT_EQ(ci::cgroup_cpu_limit(fs.reader()), 0u);  // no cgroup path for this process
}

// The fallback directories are /sys/fs/cgroup for v2 and /sys/fs/cgroup/cpu for v1. The two cases
// use separate file systems so that neither can be answered from the other's files.
TEST(CgroupLimit, WithoutMountinfoTheUsualMountPointsAreTried) {
  fake_fs fs;
  fs.files["/proc/self/cgroup"] = "0::/\n";
  fs.files["/sys/fs/cgroup/cpu.max"] = "100000 100000\n";
  EXPECT_EQ(ci::cgroup_cpu_limit(fs.reader()), 1u);
  fake_fs v1;
  v1.files["/proc/self/cgroup"] = "3:cpu,cpuacct:/\n";
  v1.files["/sys/fs/cgroup/cpu/cpu.cfs_quota_us"] = "200000";
  v1.files["/sys/fs/cgroup/cpu/cpu.cfs_period_us"] = "100000";
  EXPECT_EQ(ci::cgroup_cpu_limit(v1.reader()), 2u);
}

// A sysfs CPU topology: online list and (package, core) per CPU.
fake_fs topology(const char* online, const std::vector<std::pair<int, int>>& ids) {
  fake_fs fs;
  fs.files["/sys/devices/system/cpu/online"] = online;
  // The index in ids is the CPU number. The online list is not checked against it, so a test can
  // name CPUs that have no topology files. No sibling lists or die_id are written, which leaves
  // only the package and core ids to count from.
  for (std::size_t cpu = 0; cpu < ids.size(); ++cpu) {
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    fs.files[base + "physical_package_id"] = std::to_string(ids[cpu].first) + "\n";
    fs.files[base + "core_id"] = std::to_string(ids[cpu].second) + "\n";
  }
  return fs;
}

TEST(PhysicalCores, CountsDistinctPackageCorePairsInSysfs) {
  // Two hyper-threads per core.
  EXPECT_EQ(ci::physical_from_sysfs(topology("0-3\n", {{0, 0}, {0, 0}, {0, 1}, {0, 1}}).reader()),
            2u);
  // The same core number on two packages is two cores.
  EXPECT_EQ(ci::physical_from_sysfs(topology("0-1\n", {{0, 0}, {1, 0}}).reader()), 2u);
  // Only online CPUs count.
  EXPECT_EQ(ci::physical_from_sysfs(topology("0,2\n", {{0, 0}, {0, 1}, {0, 2}}).reader()), 2u);
}

// One package of two dies with four cores each and two hyper-threads per
// core: CPUs 0-7 are the first threads, 8-15 their siblings. core_id counts
// from 0 on each die, so (package, core) alone sees only four cores.
enum topology_file : unsigned { core_cpus_list = 1, thread_siblings_list = 2, die_id = 4 };

// The argument is a bit set of topology_file values that selects the optional files. The package
// and core ids are always written.
fake_fs two_die_package(unsigned files) {
  fake_fs fs;
  fs.files["/sys/devices/system/cpu/online"] = "0-15\n";
  for (int cpu = 0; cpu < 16; ++cpu) {
    // CPUs 3 and 11 both get core 3, and both list "3,11" as their siblings.
    const int core = cpu % 8;
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    const std::string siblings = std::to_string(core) + "," + std::to_string(core + 8) + "\n";
    fs.files[base + "physical_package_id"] = "0\n";
    // Core 5 gets core_id 1 on die 1, while core 1 has core_id 1 on die 0. Without die_id or a
    // sibling list the two look the same.
    fs.files[base + "core_id"] = std::to_string(core % 4) + "\n";
    if (files & core_cpus_list) fs.files[base + "core_cpus_list"] = siblings;
    if (files & thread_siblings_list) fs.files[base + "thread_siblings_list"] = siblings;
    if (files & die_id) fs.files[base + "die_id"] = std::to_string(core / 4) + "\n";
  }
  return fs;
}

TEST(PhysicalCores, CoresNumberedPerDieAreAllCounted) {
  struct row {
    const char* what;
    unsigned files;
    const char* broken_list;  // replaces cpu3's sibling lists when not null
  };
  const row rows[] = {
      {"core_cpus_list", core_cpus_list | thread_siblings_list | die_id, nullptr},
      {"thread_siblings_list only (older kernels)", thread_siblings_list, nullptr},
      {"die_id without sibling lists", die_id, nullptr},
      {"a malformed sibling list falls back to the ids",
       core_cpus_list | thread_siblings_list | die_id, "3-x\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fake_fs fs = two_die_package(r.files);
    // Only CPU 3 gets a broken list, while its sibling CPU 11 still says "3,11". If CPU 3 alone
    // were identified by its ids and CPU 11 by its list, their core could be counted twice, giving
    // 9.
    if (r.broken_list) {
      fs.files["/sys/devices/system/cpu/cpu3/topology/core_cpus_list"] = r.broken_list;
      fs.files["/sys/devices/system/cpu/cpu3/topology/thread_siblings_list"] = r.broken_list;
    }
    EXPECT_EQ(ci::physical_from_sysfs(fs.reader()), 8u);
    EXPECT_EQ(ci::physical_count(fs.reader()), 8u);
  }
}

// A count is given only when it covers the whole online list; otherwise the result is 0. With
// "0-3" online and ids for CPUs 0 and 1 only, an answer of 2 would be a guess. The online list
// "\n" parses as valid but names no CPU, and must give 0 as well.
TEST(PhysicalCores, IncompleteSysfsCannotTell) {
  EXPECT_EQ(ci::physical_from_sysfs(fake_fs().reader()), 0u);
  EXPECT_EQ(ci::physical_from_sysfs(topology("0-3\n", {{0, 0}, {0, 1}}).reader()), 0u);
  EXPECT_EQ(ci::physical_from_sysfs(topology("zero\n", {{0, 0}}).reader()), 0u);
  EXPECT_EQ(ci::physical_from_sysfs(topology("\n", {}).reader()), 0u);
  fake_fs fs = topology("0\n", {{0, 0}});
  fs.files["/sys/devices/system/cpu/cpu0/topology/core_id"] = "x\n";
  EXPECT_EQ(ci::physical_from_sysfs(fs.reader()), 0u);
}

// Processors 0 and 2 share the pair (0, 0) and processors 1 and 3 share (0, 1), so four entries
// make two cores.
const char* const x86_cpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 2\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 3\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 1\n\n";

// The second sample has no blank line between its entries, so an entry cannot depend on one to end
// it. A physical id that is not a number makes the whole count unknown.
TEST(PhysicalCores, ProcCpuinfoIsTheNextBest) {
  EXPECT_EQ(ci::physical_from_cpuinfo(x86_cpuinfo), 2u);
  EXPECT_EQ(ci::physical_from_cpuinfo("processor\t: 0\nphysical id\t: 0\ncore id\t: 0\n"
                                      "processor\t: 1\nphysical id\t: 1\ncore id\t: 0\n"),
            2u);
  // Entries without topology ids (some ARM kernels), nothing, or garbage.
  EXPECT_EQ(ci::physical_from_cpuinfo("processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\n"), 0u);
  EXPECT_EQ(ci::physical_from_cpuinfo(""), 0u);
  EXPECT_EQ(ci::physical_from_cpuinfo("processor: 0\nphysical id: x\ncore id: 0\n"), 0u);

  // physical_count tries sysfs first and turns to /proc/cpuinfo when that gives 0. The three
  // checks offer it cpuinfo only, sysfs only, and neither.
  fake_fs fs;
  fs.files["/proc/cpuinfo"] = x86_cpuinfo;
  EXPECT_EQ(ci::physical_count(fs.reader()), 2u);
  EXPECT_EQ(ci::physical_count(topology("0-2\n", {{0, 0}, {0, 1}, {0, 2}}).reader()), 3u);
  EXPECT_EQ(ci::physical_count(fake_fs().reader()), 0u);
}

// A 0 in any input means unknown and is left out of the minimum: {8, 4, 0} gives 4, not 0. An
// affinity count above the logical count does not raise the result, so {8, 16, 0} gives 8. With
// nothing known the answer is 1, so a caller can always size a thread pool with it.
TEST(Available, CombinesWhatIsKnown) {
  struct row {
    unsigned logical, affinity, quota, expected;
  };
  const std::vector<row> rows = {
      {8, 4, 0, 4}, {8, 0, 0, 8}, {8, 4, 2, 2}, {8, 4, 6, 4}, {8, 16, 0, 8},
      {0, 0, 0, 1}, {0, 0, 3, 3}, {0, 5, 0, 5}, {1, 1, 9, 1},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ci::combine_available(r.logical, r.affinity, r.quota), r.expected)
        << r.logical << ' ' << r.affinity << ' ' << r.quota;
  }
}

TEST(LiveCounts, AreConsistentWithEachOther) {
  const unsigned logical = nivor::thread::hardware_concurrency();
  const unsigned physical = nivor::thread::physical_concurrency();
  const unsigned available = nivor::thread::available_concurrency();
  ASSERT_GE(logical, 1u);  // Linux can always tell its online processors
  // There is no lower bound here, because a physical count of 0 means that the machine does not
  // tell.
  EXPECT_LE(physical, logical);
  EXPECT_GE(available, 1u);
  EXPECT_LE(available, logical);
  EXPECT_EQ(ci::physical_count(&ci::read_file), physical);
}

TEST(LiveCounts, AvailableFollowsTheCallersAffinityMask) {
  // Affinity is per thread: narrow it on a thread of its own.
  unsigned seen = 0;
  // It starts as a failure, so the early return in the thread below shows up at the ASSERT after
  // the join.
  int set_result = -1;
  std::thread([&] {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof(mine), &mine) != 0) return;
    // CPU_SETSIZE: none found (CPU_SET then sets nothing).
    std::size_t first = CPU_SETSIZE;
    // The CPU is taken from the current mask because CPU 0 may be outside it, and the kernel
    // refuses a mask without any permitted CPU.
    for (std::size_t c = 0; c < CPU_SETSIZE && first == CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &mine)) first = c;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    set_result = sched_setaffinity(0, sizeof(one), &one);
    // This has to run on the narrowed thread itself; the test's own thread keeps its full mask.
    seen = nivor::thread::available_concurrency();
  }).join();
  ASSERT_EQ(set_result, 0);
  EXPECT_EQ(seen, 1u);
}

TEST(LiveCounts, AFailedAffinityReadFallsBackToTheNextBest) {
  unsigned available = 0;
  {
    // The fault lives only in this block, so the hardware_concurrency() call in the last check
    // runs without it.
    nivor_test::fault f(nivor_test::call::sched_getaffinity, EPERM, 1, /*repeat=*/true);
    available = nivor::thread::available_concurrency();
    // Without this check the test would also pass if the affinity were never read.
    EXPECT_GE(f.failures(), 1u);
  }
  EXPECT_GE(available, 1u);
  EXPECT_LE(available, nivor::thread::hardware_concurrency());
}

}  // namespace
