#include "runtime/cadrix/cache_sizes.hpp"

#include <gtest/gtest.h>

namespace cadrix {
namespace {

CpuTopology with_caches(std::optional<std::vector<CacheInfo>> caches) {
  CpuTopology t = detail::single_node(4);
  t.caches = std::move(caches);
  return t;
}

CacheInfo cache(std::uint32_t level, std::uint64_t size, std::optional<std::uint16_t> line = 64) {
  return CacheInfo{line, {0}, size, level};
}

TEST(CacheSizes, ProbeTakesTheLastListedSizeOfEachLevel) {
  const CacheSizes defaults{32'768, 262'144, 8'388'608, 64};
  struct Case {
    const char* what;
    std::optional<CpuTopology> topology;
    CacheSizes expected;
  } cases[] = {
      {"no topology", std::nullopt, defaults},
      {"no cache records", with_caches(std::nullopt), defaults},
      {"empty list", with_caches(std::vector<CacheInfo>{}), defaults},
      {"the later of two level-1 caches wins",
       with_caches(std::vector<CacheInfo>{cache(1, 49'152), cache(1, 32'768)}), {32'768, 262'144, 8'388'608, 64}},
      {"only levels 2 and 3", with_caches(std::vector<CacheInfo>{cache(2, 2'097'152), cache(3, 33'554'432)}),
       {32'768, 2'097'152, 33'554'432, 64}},
      {"line stays 64", with_caches(std::vector<CacheInfo>{cache(1, 65'536, 128)}), {65'536, 262'144, 8'388'608, 64}},
      {"zero sizes and other levels are skipped",
       with_caches(std::vector<CacheInfo>{cache(3, 16'777'216), cache(3, 0), cache(4, 1u << 30), cache(0, 7)}),
       {32'768, 262'144, 16'777'216, 64}},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_cache_sizes(c.topology), c.expected) << c.what;
}

TEST(CacheSizes, TheProcessRecordIsMeasuredOnce) {
  const CacheSizes first = cache_sizes();
  EXPECT_EQ(cache_sizes(), first);
  EXPECT_EQ(first.line, 64u);
  EXPECT_EQ(first, probe_cache_sizes()) << "an unchanged machine measures the same";
}

TEST(CacheSizes, ParallelThresholdIsTwentyFourBytesPerElementAboveL3) {
  const CacheSizes defaults;
  struct Case {
    std::uint64_t elements;
    bool parallel;
  } cases[] = {{0, false}, {349'525, false}, {349'526, true}, {UINT64_MAX, true}};
  for (const auto& c : cases) EXPECT_EQ(exceeds_last_level_cache(c.elements, defaults), c.parallel) << c.elements;
  EXPECT_FALSE(exceeds_last_level_cache(1, CacheSizes{0, 0, 24, 64}));
  EXPECT_TRUE(exceeds_last_level_cache(2, CacheSizes{0, 0, 24, 64}));
  EXPECT_TRUE(exceeds_last_level_cache(1, CacheSizes{0, 0, 23, 64}));
}

}  // namespace
}  // namespace cadrix
