// Settings from the environment: the parsing rules, the lookup limits, and loading in a fresh process (each
// loading test runs in a child process of its own, since settings load once per process).
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "alloc/config.hpp"
#include "alloc/dwellmire.hpp"
#include "alloc/profiler.hpp"
#include "test_support.hpp"

namespace dwellmire {
namespace {

TEST(EnvParsing, Unsigned) {
  struct Case {
    std::string raw;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"5000", 5000},
      {" 12 ", 12},
      {"\t12\n", 12},
      {"\xC2\xA0" "12\xE3\x80\x80", 12},  // no-break space and ideographic space are white space too
      {"+7", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-7", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {"12abc", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0x10", std::nullopt},
      {"\xFF" "12", std::nullopt},  // not UTF-8
      {"12\xC2", std::nullopt},     // truncated sequence
  };
  for (const Case& k : cases) EXPECT_EQ(parse_env_u64(k.raw), k.value) << "'" << k.raw << "'";
}

TEST(EnvParsing, Boolean) {
  struct Case {
    std::string raw;
    std::optional<bool> value;
  };
  const Case cases[] = {
      {"1", true},     {"0", false},      {"true", true},   {"TRUE", true}, {"True", true}, {"tRuE", true},
      {"false", false}, {"FALSE", false}, {" false\n", false}, {"yes", std::nullopt}, {"no", std::nullopt},
      {"2", std::nullopt}, {"", std::nullopt}, {"t", std::nullopt}, {"01", std::nullopt},
      {"tr\xC3\xBC" "e", std::nullopt},
  };
  for (const Case& k : cases) EXPECT_EQ(parse_env_bool(k.raw), k.value) << "'" << k.raw << "'";
}

TEST(EnvLookup, ValuesOf1To31BytesAreRead) {
  const std::string v31 = std::string(29, ' ') + "42";  // 31 bytes
  const std::string v32 = std::string(30, ' ') + "42";  // 32 bytes
  setenv("DWELLMIRE_TEST_VALUE", v31.c_str(), 1);
  EXPECT_EQ(read_env_u64("DWELLMIRE_TEST_VALUE"), 42u);
  setenv("DWELLMIRE_TEST_VALUE", v32.c_str(), 1);
  EXPECT_EQ(read_env_u64("DWELLMIRE_TEST_VALUE"), std::nullopt);
  setenv("DWELLMIRE_TEST_VALUE", "", 1);
  EXPECT_EQ(read_env_bool("DWELLMIRE_TEST_VALUE"), std::nullopt);
  setenv("DWELLMIRE_TEST_VALUE", "False", 1);
  EXPECT_EQ(read_env_bool("DWELLMIRE_TEST_VALUE"), false);
  unsetenv("DWELLMIRE_TEST_VALUE");
  EXPECT_EQ(read_env_u64("DWELLMIRE_TEST_VALUE"), std::nullopt);
}

// Runs `check` in a fresh process with `vars` set; the child exits 0 when every expectation held.
template <class Check>
void in_fresh_process(std::initializer_list<std::pair<const char*, const char*>> vars, Check check) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (const auto& [name, value] : vars) setenv(name, value, 1);
        const bool ok = check();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

bool thread_named(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) found = true;
  }
  closedir(d);
  return found;
}

TEST(EnvLoading, MaxRetainedSegments) {
  struct Case {
    const char* raw;
    std::uint64_t expected;
  };
  for (const Case& k : {Case{"5000", 1024}, Case{" 12 ", 12}, Case{"12abc", 1024}, Case{"+7", 7}, Case{"-7", 1024},
                        Case{"0", 0}}) {
    in_fresh_process({{"DWELLMIRE_MAX_RETAINED_SEGMENTS", k.raw}}, [&] {
      AllocConfig::load_from_env();
      return AllocConfig::current().max_retained_segments == k.expected;
    });
  }
}

TEST(EnvLoading, LoadsOnTheFirstSmallAllocationOnly) {
  in_fresh_process({{"DWELLMIRE_MAX_RETAINED_SEGMENTS", "9"}}, [] {
    if (AllocConfig::loaded()) return false;
    LocalAllocator::dealloc(LocalAllocator::alloc(100000, 8), 100000, 8);  // large requests do not load
    if (AllocConfig::loaded()) return false;
    LocalAllocator::dealloc(LocalAllocator::alloc(16, 8), 16, 8);
    if (!AllocConfig::loaded() || AllocConfig::current().max_retained_segments != 9) return false;
    // Later changes of the environment are not read again.
    setenv("DWELLMIRE_MAX_RETAINED_SEGMENTS", "3", 1);
    AllocConfig::load_from_env();
    return AllocConfig::current().max_retained_segments == 9;
  });
}

TEST(EnvLoading, RetainedLimitZeroUnmapsEveryReleasedSegment) {
  in_fresh_process({{"DWELLMIRE_MAX_RETAINED_SEGMENTS", "0"}}, [] {
    AllocConfig::load_from_env();
    const std::uint64_t before = os::unmap_calls();
    release_segment(map_segment(0));
    return os::unmap_calls() == before + 1 && retained_pool().count(0) == 0;
  });
}

TEST(EnvLoading, HugepageHintIsStoredOnly) {
  in_fresh_process({{"DWELLMIRE_ENABLE_HUGEPAGE_HINT", "FALSE"}}, [] {
    AllocConfig::load_from_env();
    void* p = LocalAllocator::alloc(64, 8);
    LocalAllocator::dealloc(p, 64, 8);
    return !AllocConfig::current().hugepage_hint && p != nullptr;
  });
  in_fresh_process({{"DWELLMIRE_ENABLE_HUGEPAGE_HINT", "yes"}}, [] {
    AllocConfig::load_from_env();
    return AllocConfig::current().hugepage_hint;
  });
}

TEST(EnvLoading, NoPurgeThreadWithoutACadence) {
  in_fresh_process({{"DWELLMIRE_PURGE_CADENCE_MS", "0"}}, [] {
    AllocConfig::load_from_env();
    return !decay_running() && !thread_named("dwellmire-decay");
  });
  in_fresh_process({}, [] {
    AllocConfig::load_from_env();
    return !decay_running() && AllocConfig::current().purge_cadence_ms == 0;
  });
}

TEST(EnvLoading, PurgeThreadEmptiesThePoolsOnItsCadence) {
  in_fresh_process({{"DWELLMIRE_PURGE_CADENCE_MS", "50"}}, [] {
    AllocConfig::load_from_env();
    if (!decay_running() || AllocConfig::current().purge_cadence_ms != 50) return false;
    release_segment(map_segment(0));
    LocalAllocator::dealloc(LocalAllocator::alloc(3 << 20, 8), 3 << 20, 8);
    // Wait (bounded) for the thread to have named itself and a purge to have found both.
    for (int i = 0; i < 500; ++i) {
      if (thread_named("dwellmire-decay") && retained_pool().count(0) == 0 &&
          huge_pool().node_blocks(thread_node() % 16) == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  });
}

TEST(EnvLoading, ProfilerSwitches) {
  in_fresh_process({{"DWELLMIRE_PROF", "1"}}, [] {
    AllocConfig::load_from_env();
    const ProfilerSettings s = profiler_settings();
    return s.sampling_enabled && s.sample_interval == 524288 && s.profiling_active && !s.leak_detector_enabled;
  });
  in_fresh_process({{"DWELLMIRE_PROF", "true"}, {"DWELLMIRE_PROF_SAMPLE_INTERVAL", "0"}}, [] {
    AllocConfig::load_from_env();
    return profiler_settings().sampling_enabled && profiler_settings().sample_interval == 0;
  });
  in_fresh_process({{"DWELLMIRE_PROF_SAMPLE_INTERVAL", "1000"}}, [] {
    AllocConfig::load_from_env();
    return !profiler_settings().profiling_active;
  });
  in_fresh_process({{"DWELLMIRE_LEAK_DETECTOR", "True"}}, [] {
    AllocConfig::load_from_env();
    return profiler_settings().leak_detector_enabled && profiler_settings().profiling_active &&
           !profiler_settings().sampling_enabled;
  });
}

}  // namespace
}  // namespace dwellmire
