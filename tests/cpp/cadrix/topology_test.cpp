#include "runtime/cadrix/topology.hpp"

#include <gtest/gtest.h>

#include "../platform/fake_sysfs.hpp"
#include "base/failure.hpp"

namespace cadrix {
namespace {

using orlix::testing::FakeSysfs;
using V = std::vector<std::uint32_t>;

V row(std::span<const std::uint32_t> s) { return V(s.begin(), s.end()); }

CpuTopology build(const FakeSysfs& fs, std::uint32_t processors) {
  return CpuTopology::build_from(TopologySource{fs.root(), processors});
}

void expect_single_node(const CpuTopology& t, std::uint32_t n, const char* why) {
  SCOPED_TRACE(why);
  ASSERT_EQ(t.nodes.size(), 1u);
  EXPECT_EQ(t.nodes[0].id, 0u);
  V all(n);
  for (std::uint32_t i = 0; i < n; ++i) all[i] = i;
  EXPECT_EQ(t.nodes[0].processors, all);
  EXPECT_EQ(t.nodes[0].distances, V{10});
  EXPECT_EQ(t.processor_to_node, V(n, 0));
  EXPECT_EQ(t.node_index, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(t.nearest.empty());
  EXPECT_EQ(t.processor_count, n);
  EXPECT_FALSE(t.caches.has_value());
  EXPECT_TRUE(t.nearest_nodes(0).empty());
}

TEST(CpuTopology, FallsBackToOneNodeWhenTheSystemSaysNothingUsable) {
  {
    FakeSysfs fs;  // no NUMA information at all
    fs.cache(0, 0, 1, "32K", 64, "0");  // caches are not read for the fallback
    expect_single_node(build(fs, 6), 6, "no node list");
    expect_single_node(build(fs, 0), 1, "a processor count of 0 counts as 1");
  }
  {
    FakeSysfs fs;
    fs.online_nodes("0-1024");
    fs.node(0, "0-3");
    expect_single_node(build(fs, 4), 4, "highest node 1024");
  }
  {
    FakeSysfs fs;
    fs.online_nodes("0-1");
    fs.node(0, "");   // memory only
    fs.node(1, "x");  // unreadable
    expect_single_node(build(fs, 3), 3, "no node with processors");
  }
}

TEST(CpuTopology, GappedProcessorNumberingKeepsTheGaps) {
  // Two groups of 36 processors; the second group starts at 64.
  FakeSysfs fs;
  fs.online_nodes("0-1");
  fs.node(0, "0-35");
  fs.node(1, "64-99");
  const CpuTopology t = build(fs, 72);
  EXPECT_EQ(t.processor_count, 100u);
  ASSERT_EQ(t.processor_to_node.size(), 100u);
  for (std::uint32_t p = 0; p < 100; ++p) {
    const std::uint32_t expected = p < 36 ? 0 : p < 64 ? kNoNode : 1;
    EXPECT_EQ(t.processor_to_node[p], expected) << p;
  }
  EXPECT_EQ(row(t.nearest_nodes(0)), V{1});
  EXPECT_EQ(row(t.nearest_nodes(1)), V{0});

  const SchedulerTopology s = numa_worker_nodes(t);
  EXPECT_EQ(s.processor_count, 100u);
  ASSERT_EQ(s.processor_nodes.size(), 100u);
  struct Case {
    std::size_t worker;
    std::optional<std::size_t> node;
  } workers[] = {{0, 0}, {35, 0}, {36, std::nullopt}, {40, std::nullopt}, {47, std::nullopt},
                 {64, 1}, {99, 1}, {100, 0}, {140, std::nullopt}};
  for (const auto& w : workers) EXPECT_EQ(s.worker_node(w.worker), w.node) << "worker " << w.worker;
}

TEST(CpuTopology, AbsentNodeNumbersLeaveHolesInTheIndex) {
  FakeSysfs fs;
  fs.online_nodes("0,2");
  fs.node(0, "0-1");
  fs.node(2, "2-3");
  const CpuTopology t = build(fs, 4);
  ASSERT_EQ(t.nodes.size(), 2u);
  EXPECT_EQ(t.node_index, (std::vector<std::uint64_t>{0, kNoIndex, 1}));
  EXPECT_EQ(t.nodes[0].distances, (V{10, 20, 20}));
  EXPECT_EQ(t.nodes[1].distances, (V{20, 20, 10}));
  EXPECT_EQ(row(t.nearest_nodes(0)), V{2});
  EXPECT_EQ(row(t.nearest_nodes(2)), V{0});
  EXPECT_TRUE(t.nearest_nodes(1).empty());
  EXPECT_TRUE(t.nearest_nodes(5).empty());
  EXPECT_EQ(t.processor_to_node, (V{0, 0, 2, 2}));

  const SchedulerTopology s = numa_worker_nodes(t);
  ASSERT_EQ(s.nearest_by_node.size(), 2u);
  EXPECT_EQ(s.nearest_by_node[0], std::vector<std::size_t>{2});
  EXPECT_EQ(s.nearest_by_node[1], std::vector<std::size_t>{0});
  EXPECT_EQ(s.nodes[1].processors, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(s.nodes[1].id, 2u);
}

TEST(CpuTopology, OneRealNodeHasNoNearestRows) {
  FakeSysfs fs;
  fs.online_nodes("0");
  fs.node(0, "0-7");
  const CpuTopology t = build(fs, 8);
  ASSERT_EQ(t.nodes.size(), 1u);
  EXPECT_TRUE(t.nearest.empty());
  EXPECT_TRUE(t.nearest_nodes(0).empty());
  EXPECT_EQ(t.processor_count, 8u);
}

TEST(CpuTopology, ProcessorClaimedByTwoNodesMapsToTheHigherOne) {
  FakeSysfs fs;
  fs.online_nodes("0-1");
  fs.node(0, "0-3");
  fs.node(1, "3-5");
  const CpuTopology t = build(fs, 6);
  EXPECT_EQ(t.nodes[0].processors, (V{0, 1, 2, 3}));
  EXPECT_EQ(t.nodes[1].processors, (V{3, 4, 5}));
  EXPECT_EQ(t.processor_to_node, (V{0, 0, 0, 1, 1, 1}));
}

TEST(CpuTopology, ProcessorsBeyondTheLimitAreDroppedButTheirNodeStays) {
  FakeSysfs fs;
  fs.online_nodes("0-1");
  fs.node(0, "0-1");
  fs.node(1, "40000-40001");
  const CpuTopology t = build(fs, 4);
  ASSERT_EQ(t.nodes.size(), 2u);
  EXPECT_TRUE(t.nodes[1].processors.empty());
  EXPECT_EQ(t.processor_count, 2u);
  EXPECT_EQ(t.processor_to_node, (V{0, 0}));
  EXPECT_EQ(row(t.nearest_nodes(0)), V{1});
}

TEST(CpuTopology, NearestRowsSortByDistanceAndKeepRecordOrderOnTies) {
  auto node = [](std::uint32_t id, V distances) { return NumaNode{{id}, std::move(distances), id}; };
  CpuTopology t;
  t.processor_count = 4;
  detail::assemble_node_tables(t,
                               {node(0, {10, 30, 20, 20}), node(1, {30, 10, 20, 40}), node(2, {20, 20, 10, 20}),
                                node(3, {20, 40, 20, 10})},
                               {{0, 0}, {1, 1}, {2, 2}, {3, 3}});
  EXPECT_EQ(row(t.nearest_nodes(0)), (V{2, 3, 1}));
  EXPECT_EQ(row(t.nearest_nodes(1)), (V{2, 0, 3}));
  EXPECT_EQ(row(t.nearest_nodes(2)), (V{0, 1, 3}));
  EXPECT_EQ(row(t.nearest_nodes(3)), (V{0, 2, 1}));
  EXPECT_EQ(t.nearest.size(), 12u);

  // A distance row too short for the node numbers is read by record position, and missing entries count 20.
  CpuTopology u;
  detail::assemble_node_tables(u, {node(0, {10, 15}), node(5, {30, 10, 5}), node(7, {})},
                               {{0, 0}, {1, 5}, {2, 7}});
  EXPECT_EQ(row(u.nearest_nodes(0)), (V{5, 7}));   // entries 1 and 2: 15, then missing (20)
  EXPECT_EQ(row(u.nearest_nodes(5)), (V{7, 0}));   // entries 0 and 2: 30 and 5
  EXPECT_EQ(row(u.nearest_nodes(7)), (V{0, 5}));   // nothing listed: all 20, record order
  EXPECT_EQ(u.node_index.size(), 8u);
}

std::string failure_of(void (*f)()) {
  try {
    f();
  } catch (const orlix::InvariantFailure& e) {
    return e.message();
  }
  return "<nothing raised>";
}

TEST(CpuTopology, BrokenTableInvariantsStopWithTheirMessages) {
  EXPECT_EQ(failure_of([] {
              CpuTopology t;
              detail::assemble_node_tables(t, {NumaNode{{0}, {10}, 0}, NumaNode{{1}, {10}, 0}}, {{0, 0}, {1, 0}});
            }),
            "invariant check failed: duplicate NUMA node ID 0 found in topology");
  EXPECT_EQ(failure_of([] {
              CpuTopology t;
              detail::assemble_node_tables(t, {NumaNode{{0}, {}, 1500}}, {{0, 1500}});
            }),
            "invariant check failed: NUMA node ID 1500 exceeds maximum limit of 1024");
  EXPECT_EQ(failure_of([] {
              CpuTopology t;
              detail::assemble_node_tables(t, {NumaNode{{40000}, {10}, 0}}, {{40000, 0}});
            }),
            "invariant check failed: processor count 40001 exceeds maximum limit of 32768");
}

TEST(CpuTopology, CacheRecordsMergeRepeatsAndDropUnusableEntries) {
  FakeSysfs fs;
  fs.online_nodes("0");
  fs.node(0, "0-1");
  for (unsigned cpu = 0; cpu < 2; ++cpu) {
    fs.cache(cpu, 0, 1, "32K", 64, std::to_string(cpu), "Data");
    fs.cache(cpu, 1, 1, "32K", 64, std::to_string(cpu), "Instruction");  // merges with the data cache
    fs.cache(cpu, 2, 2, "1M", 0, std::to_string(cpu));                   // line size 0: absent
    fs.cache(cpu, 3, 2, "1M", 64, std::to_string(cpu));                  // differs from the one above
    fs.cache(cpu, 4, 3, "16M", 64, "0-1");                               // shared: listed once
    fs.cache(cpu, 5, 4, "128M", 64, "0-1");                              // level 4: passed over
  }
  fs.cache(2, 0, 1, "0K", 64, "2");       // size 0: passed over
  fs.cache(3, 0, 1, "32K", 64, "40000");  // no processor below the limit: dropped
  const CpuTopology t = build(fs, 2);
  ASSERT_TRUE(t.caches.has_value());
  const std::vector<CacheInfo> expected = {
      {64, {0}, 32'768, 1},       {std::nullopt, {0}, 1'048'576, 2}, {64, {0}, 1'048'576, 2},
      {64, {0, 1}, 16'777'216, 3}, {64, {1}, 32'768, 1},              {std::nullopt, {1}, 1'048'576, 2},
      {64, {1}, 1'048'576, 2},
  };
  EXPECT_EQ(*t.caches, expected);
}

TEST(CpuTopology, ADamagedCacheReportGivesNoCachesAtAll) {
  FakeSysfs fs;
  fs.online_nodes("0");
  fs.node(0, "0-1");
  fs.cache(0, 0, 1, "32K", 64, "0");
  fs.cache(1, 0, 1, "32K", 64, "1");
  ASSERT_TRUE(build(fs, 2).caches.has_value());
  fs.write("devices/system/cpu/cpu1/cache/index0/size", "32 K\n");  // the second record is garbled
  EXPECT_FALSE(build(fs, 2).caches.has_value());
  fs.write("devices/system/cpu/cpu1/cache/index0/size", "32K\n");
  fs.write("devices/system/cpu/cpu1/cache/index0/shared_cpu_list", "1-\n");
  EXPECT_FALSE(build(fs, 2).caches.has_value());
  fs.write("devices/system/cpu/cpu1/cache/index0/shared_cpu_list", "1\n");
  fs.cache(1, 1, 5, "1M", 64, "1");  // a level we do not use is fine, just not listed
  EXPECT_EQ(build(fs, 2).caches->size(), 2u);
}

TEST(CpuTopology, NearestNodesOfAnInconsistentTableIsEmpty) {
  CpuTopology t;
  t.nodes = {NumaNode{{0}, {10, 20}, 0}, NumaNode{{1}, {20, 10}, 1}};
  t.node_index = {0, 1};
  t.nearest = {1};  // the row of node 1 would run past the end
  EXPECT_EQ(row(t.nearest_nodes(0)), V{1});
  EXPECT_TRUE(t.nearest_nodes(1).empty());
}

TEST(CpuTopology, LiveSystemTablesAreConsistent) {
  const CpuTopology t = CpuTopology::build();
  ASSERT_FALSE(t.nodes.empty());
  EXPECT_GE(t.processor_count, 1u);
  EXPECT_EQ(t.processor_to_node.size(), t.processor_count);
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    EXPECT_EQ(t.node_index.at(t.nodes[i].id), i);
    if (i > 0) {
      EXPECT_LT(t.nodes[i - 1].id, t.nodes[i].id);
    }
    for (auto p : t.nodes[i].processors) EXPECT_LT(p, t.processor_count);
  }
  EXPECT_EQ(t.nearest.size(), t.nodes.size() * (t.nodes.size() - 1));
  EXPECT_EQ(CpuTopology::build(), t) << "two builds of an unchanged machine agree";

  const auto where = current_cpu_and_node();
  ASSERT_TRUE(where.has_value());
  EXPECT_LT(where->first, kMaxProcessors);
  EXPECT_LT(where->second, kMaxNodes);
}

}  // namespace
}  // namespace cadrix
