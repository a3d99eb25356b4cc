#include "platform/topology.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "fake_sysfs.hpp"

namespace orlix::platform {
namespace {

using orlix::testing::FakeSysfs;
using V = std::vector<std::uint32_t>;

TEST(Topology, ProcessorCountIsTheAffinitySet) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(processor_count(), static_cast<std::uint32_t>(CPU_COUNT(&set)));
  EXPECT_GE(processor_count(), 1u);
}

TEST(Topology, CurrentCpuFollowsAPinnedThread) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int last_allowed = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) last_allowed = c;
  ASSERT_GE(last_allowed, 0);
  CpuAndNode seen;
  std::optional<std::uint32_t> processor;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last_allowed, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) {
      seen = current_cpu_and_node();
      processor = current_processor();
    }
  });
  t.join();
  ASSERT_TRUE(seen.valid);
  EXPECT_EQ(seen.cpu, static_cast<std::uint32_t>(last_allowed));
  EXPECT_LT(seen.node, 1024u);
  ASSERT_TRUE(processor.has_value());
  EXPECT_EQ(*processor, static_cast<std::uint32_t>(last_allowed));
}

TEST(Topology, CpuListParsing) {
  struct Case {
    const char* text;
    std::uint32_t limit;
    bool ok;
    V cpus;
    std::uint64_t total;
  } cases[] = {
      {"0-3\n", 100, true, {0, 1, 2, 3}, 4},
      {"0,2,4-5", 100, true, {0, 2, 4, 5}, 4},
      {"64-66,0-1", 100, true, {0, 1, 64, 65, 66}, 5},
      {"", 100, true, {}, 0},
      {"\n", 100, true, {}, 0},
      {"30-34", 32, true, {30, 31}, 5},
      {"40000-40001", 32768, true, {}, 2},  // all beyond the limit: listed, none kept
      {"0-18446744073709551615", 4, true, {0, 1, 2, 3}, UINT64_MAX},  // counted without enumerating
      {"3-1", 100, false, {}, 0},
      {"a", 100, false, {}, 0},
      {"1,", 100, false, {}, 0},
      {"1--2", 100, false, {}, 0},
      {"-1", 100, false, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_cpu_list(c.text, c.limit);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->below_limit, c.cpus) << c.text;
    EXPECT_EQ(r->total, c.total) << c.text;
  }
}

TEST(Topology, CacheSizeParsing) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"48K\n", 49'152}, {"2048K", 2'097'152}, {"8M", 8'388'608}, {"1G", 1u << 30}, {"512", 512},
      {"", std::nullopt}, {"K", std::nullopt}, {"12Q", std::nullopt}, {"-4K", std::nullopt},
      {"18446744073709551615K", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cache_size(c.text), c.bytes) << c.text;
}

TEST(Topology, NumaNodesOfAFakeTree) {
  FakeSysfs fs;
  EXPECT_EQ(numa_highest_node(fs.root()), std::nullopt) << "no NUMA information at all";
  fs.online_nodes("0,2");
  fs.node(0, "0-35");
  fs.node(2, "64-99");
  EXPECT_EQ(numa_highest_node(fs.root()), 2u);
  auto n0 = numa_node_cpus(0, 32768, fs.root());
  ASSERT_TRUE(n0.has_value());
  EXPECT_EQ(n0->below_limit.size(), 36u);
  EXPECT_EQ(numa_node_cpus(1, 32768, fs.root()), std::nullopt) << "absent node";
  auto n2 = numa_node_cpus(2, 32768, fs.root());
  ASSERT_TRUE(n2.has_value());
  EXPECT_EQ(n2->below_limit.front(), 64u);
  EXPECT_EQ(n2->below_limit.back(), 99u);

  fs.online_nodes("2-3,0");
  EXPECT_EQ(numa_highest_node(fs.root()), 3u) << "the largest entry, not the last";
  fs.online_nodes("");
  EXPECT_EQ(numa_highest_node(fs.root()), std::nullopt);
  fs.online_nodes("zero");
  EXPECT_EQ(numa_highest_node(fs.root()), std::nullopt);
  fs.node(4, "");
  auto empty = numa_node_cpus(4, 32768, fs.root());
  ASSERT_TRUE(empty.has_value()) << "a node with memory only";
  EXPECT_EQ(empty->total, 0u);
  fs.node(5, "garbage");
  EXPECT_EQ(numa_node_cpus(5, 32768, fs.root()), std::nullopt);
}

TEST(Topology, CachesOfAFakeTreeInReportOrder) {
  FakeSysfs fs;
  EXPECT_EQ(read_caches(32768, fs.root()), std::nullopt);
  for (unsigned cpu = 0; cpu < 2; ++cpu) {
    fs.cache(cpu, 0, 1, "48K", 64, std::to_string(cpu), "Data");
    fs.cache(cpu, 1, 1, "32K", 64, std::to_string(cpu), "Instruction");
    fs.cache(cpu, 2, 2, "2048K", 64, std::to_string(cpu));
    fs.cache(cpu, 3, 3, "30M", 64, "0-1");
  }
  fs.cache(10, 0, 1, "48K", 0, "10");  // numbering with a gap, line size 0
  fs.write("devices/system/cpu/cpufreq/boost", "1");  // not a processor entry
  auto caches = read_caches(32768, fs.root());
  ASSERT_TRUE(caches.has_value());
  ASSERT_EQ(caches->size(), 9u);
  EXPECT_EQ((*caches)[0].level, 1u);
  EXPECT_EQ((*caches)[0].size, 49'152u);
  EXPECT_EQ((*caches)[0].line_size, 64u);
  EXPECT_EQ((*caches)[0].processors, V{0});
  EXPECT_EQ((*caches)[3].size, 30u << 20);
  EXPECT_EQ((*caches)[3].processors, (V{0, 1}));
  EXPECT_EQ((*caches)[4].processors, V{1});
  EXPECT_EQ((*caches)[8].processors, V{10});
  EXPECT_EQ((*caches)[8].line_size, 0u);

  // Missing files leave their fields empty; they do not spoil the report.
  fs.write("devices/system/cpu/cpu11/cache/index0/level", "2\n");
  caches = read_caches(32768, fs.root());
  ASSERT_TRUE(caches.has_value());
  ASSERT_EQ(caches->size(), 10u);
  EXPECT_EQ((*caches)[9].level, 2u);
  EXPECT_EQ((*caches)[9].size, 0u);
  EXPECT_TRUE((*caches)[9].processors.empty());

  // One damaged entry spoils every record, including the good ones before it.
  fs.write("devices/system/cpu/cpu11/cache/index0/size", "lots\n");
  EXPECT_EQ(read_caches(32768, fs.root()), std::nullopt);
}

TEST(Topology, CachesOfThisMachine) {
  auto caches = read_caches(32768);
  if (!caches) GTEST_SKIP() << "no cache information here";
  for (const auto& c : *caches) {
    EXPECT_GE(c.level, 1u);
    EXPECT_LE(c.level, 4u);
  }
}

}  // namespace
}  // namespace orlix::platform
