#include "runtime/cadrix/cache_sizes.hpp"

namespace cadrix {

CacheSizes probe_cache_sizes(const std::optional<CpuTopology>& topology) {
  CacheSizes sizes;
  if (!topology || !topology->caches) return sizes;
  for (const CacheInfo& c : *topology->caches) {
    if (c.size == 0) continue;
    switch (c.level) {
      case 1: sizes.l1 = c.size; break;
      case 2: sizes.l2 = c.size; break;
      case 3: sizes.l3 = c.size; break;
      default: break;
    }
  }
  return sizes;
}

CacheSizes probe_cache_sizes() { return probe_cache_sizes(CpuTopology::build()); }

CacheSizes cache_sizes() {
  static const CacheSizes sizes = probe_cache_sizes();
  return sizes;
}

bool exceeds_last_level_cache(std::uint64_t elements, const CacheSizes& sizes) {
  // 24·n > l3 without forming 24·n: n > l3 / 24 in whole elements.
  return elements > sizes.l3 / 24;
}

}  // namespace cadrix
