#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/palvar/parallel_for.hpp"

TEST(ParallelForSmoke, EveryIndexOnce) {
  std::vector<std::atomic<int>> hits(100000);
  palvar::for_each_index_with(palvar::ChunkedRange{4096, hits.size()}, [&](std::uint64_t s, std::uint64_t e) {
    for (auto j = s; j < e; ++j) hits[j].fetch_add(1);
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}
