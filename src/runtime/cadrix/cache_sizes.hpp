// The processor's cache sizes, measured once per process from the CPU topology.
//
// The element-wise two-operand operations use `l3` to decide whether to split their work: 24 bytes per output
// element (two inputs, one output) strictly above `l3` go parallel. `line` is always 64.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/cadrix/topology.hpp"

namespace cadrix {

struct CacheSizes {
  std::uint64_t l1 = 32'768;
  std::uint64_t l2 = 262'144;
  std::uint64_t l3 = 8'388'608;
  std::uint64_t line = 64;

  friend bool operator==(const CacheSizes&, const CacheSizes&) = default;
};

// The process-wide record: probed on the first call (concurrent first callers wait for the one probe), then
// returned unchanged for the life of the process. Never fails.
CacheSizes cache_sizes();

// A fresh record from a topology: for levels 1 to 3 the size of the last listed cache of that level with a
// non-zero size (the cache type is not looked at), the defaults where none is listed; the defaults for no
// topology.
CacheSizes probe_cache_sizes(const std::optional<CpuTopology>& topology);

// The same from the live system.
CacheSizes probe_cache_sizes();

// Whether a contiguous two-operand element-wise operation of `elements` outputs should run in parallel:
// 24 bytes per element strictly above `l3` (computed without overflow).
bool exceeds_last_level_cache(std::uint64_t elements, const CacheSizes& sizes = cache_sizes());

}  // namespace cadrix
