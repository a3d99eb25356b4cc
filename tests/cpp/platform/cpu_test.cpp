#include "platform/cpu.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace orlix::platform {
namespace {

std::set<std::string> proc_cpuinfo_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      std::set<std::string> flags;
      for (std::string w; words >> w;) flags.insert(w);
      return flags;
    }
  }
  return {};
}

TEST(CpuFeatures, DetectionAgreesWithTheKernelsView) {
  auto flags = proc_cpuinfo_flags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  const CpuFeatures f = detected_cpu_features();
  // The kernel lists a feature only when it also saves the registers it needs, as our check requires.
  EXPECT_EQ(f.avx, flags.count("avx") == 1);
  EXPECT_EQ(f.avx2, flags.count("avx2") == 1);
  EXPECT_EQ(f.fma, flags.count("fma") == 1);
  EXPECT_EQ(f.f16c, flags.count("f16c") == 1);
  EXPECT_EQ(f.avx512f, flags.count("avx512f") == 1);
  EXPECT_EQ(f.avx512dq, flags.count("avx512dq") == 1);
  EXPECT_EQ(detected_cpu_features(), f);  // fixed for the process
}

TEST(CpuFeatures, OverrideForcesEachPathAndNeverExceedsTheHardware) {
  const CpuFeatures hw = detected_cpu_features();
  // The run may itself be forced to a set (ORLIX_TEST_ISA): guards restore what they found, and this test
  // hands that state back at its end.
  const CpuFeatures before = cpu_features();
  const ScopedCpuFeatures restore_at_end(before);
  const bool hw512 = hw.avx512f && hw.avx512dq;
  const bool hw2 = hw.avx2 && hw.fma;
  struct Case {
    const char* name;
    CpuFeatures forced;
    bool avx512, avx2_fma;
  } cases[] = {
      {"baseline", CpuFeatures::baseline(), false, false},
      {"avx2", CpuFeatures::avx2_fma(), false, hw2},
      {"avx512", CpuFeatures::avx512(), hw512, hw2},
      {"avx512 without dq", {true, true, true, true, false, true}, false, hw2},
      {"avx2 without fma", {true, true, false, false, false, true}, false, false},
  };
  for (const auto& c : cases) {
    {
      ScopedCpuFeatures forced(c.forced);
      EXPECT_EQ(has_avx512(), c.avx512) << c.name;
      EXPECT_EQ(has_avx2_fma(), c.avx2_fma) << c.name;
      EXPECT_EQ(has_avx(), c.forced.avx && hw.avx) << c.name;
    }
    EXPECT_EQ(cpu_features(), before) << c.name << ": the guard restores the state it found";
  }
  set_cpu_features_override_for_testing(CpuFeatures::baseline());
  EXPECT_FALSE(has_avx2_fma());
  {
    ScopedCpuFeatures nested(CpuFeatures::avx512());
    EXPECT_EQ(has_avx512(), hw512);
  }
  EXPECT_FALSE(has_avx2_fma()) << "a guard restores the override that was active before it";
  set_cpu_features_override_for_testing(std::nullopt);
  EXPECT_EQ(cpu_features(), hw);
}

}  // namespace
}  // namespace orlix::platform
