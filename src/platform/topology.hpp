// What the operating system says about processors, NUMA nodes and caches.
//
// The NUMA and cache readers take the root of a sysfs tree (normally "/sys") so that tests can hand them a
// small fake tree. They return raw answers; the topology tables built from them (and their limits) belong to
// the runtime's topology library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orlix::platform {

// Number of processors the calling thread may run on (its affinity set); 0 when the system cannot say.
std::uint32_t processor_count() noexcept;

// Where the calling thread runs right now. `valid` is set only when the system answered, the processor is
// below 32,768 and the node below 1,024; otherwise `cpu` and `node` are not to be used. The answer may be
// stale as soon as it is returned. Makes one system call and allocates nothing.
struct CpuAndNode {
  bool valid = false;
  std::uint32_t cpu = 0;
  std::uint32_t node = 0;
};
CpuAndNode current_cpu_and_node() noexcept;

// The processor the calling thread runs on right now, read where the C library keeps it for the thread (the
// kernel updates it on every migration), so it costs about a nanosecond and no system call; none when the
// system cannot say. A hint only: the thread may move as soon as it is returned.
std::optional<std::uint32_t> current_processor() noexcept;

inline constexpr std::string_view kSysfsRoot = "/sys";

// A processor list in the kernel's text form ("0-3,8,10-11"), split into the entries below `limit`, in
// ascending order without duplicates, and the count of all listed entries (those at or above the limit
// included, without enumerating them). None when the text is malformed. An empty text (or a lone newline) is
// an empty, well-formed list.
struct CpuList {
  std::vector<std::uint32_t> below_limit;
  std::uint64_t total = 0;
};
std::optional<CpuList> parse_cpu_list(std::string_view text, std::uint32_t limit);

// Cache size text in the kernel's form ("48K", "2048K", "8M", "512"), in bytes; none when malformed.
std::optional<std::uint64_t> parse_cache_size(std::string_view text);

// The highest NUMA node number the system has online ("<root>/devices/system/node/online"); none when the
// system has no NUMA information or it cannot be read.
std::optional<std::uint32_t> numa_highest_node(std::string_view sysfs_root = kSysfsRoot);

// The processors of NUMA node `node` ("<root>/devices/system/node/node<N>/cpulist"), split at `limit`; none
// when the node does not exist or its list cannot be read or parsed. A node without processors gives an empty
// list with total 0.
std::optional<CpuList> numa_node_cpus(std::uint32_t node, std::uint32_t limit,
                                      std::string_view sysfs_root = kSysfsRoot);

// One cache as the system describes it from one processor's point of view.
struct RawCache {
  std::uint32_t level = 0;         // 0 when the system gives none
  std::uint64_t size = 0;          // bytes; 0 when the system gives none
  std::uint32_t line_size = 0;     // bytes; 0 when the system gives none
  std::vector<std::uint32_t> processors;  // sharing processors below the limit, ascending
};

// Every cache of every processor, in report order: processors by ascending number, and for each its cache
// entries "<root>/devices/system/cpu/cpu<N>/cache/index<M>" by ascending M. A cache shared by several
// processors appears once per processor. None when there is nothing to report (no processor has cache
// entries) or when the report is damaged: an entry whose level, size, line size or sharing list is present
// but unreadable as a number or list spoils the whole report, since the rest can then not be trusted either.
// A missing file leaves its field 0 (or the list empty).
std::optional<std::vector<RawCache>> read_caches(std::uint32_t limit, std::string_view sysfs_root = kSysfsRoot);

}  // namespace orlix::platform
