// Entry point of every C++ test binary.
//
// With ORLIX_TEST_ISA set to "baseline", "avx2" or "avx512" the whole run sees that instruction set through the
// processor-feature test override (never more than the machine has), so the entire suite can be run once per
// member:  ORLIX_TEST_ISA=baseline ctest --test-dir build/dev
// Tests that force a set themselves still do so, and return to this one afterwards.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/cpu.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const char* name = std::getenv("ORLIX_TEST_ISA"); name != nullptr && *name != '\0') {
    const auto forced = orlix::platform::cpu_features_named(name);
    if (!forced) {
      std::fprintf(stderr, "ORLIX_TEST_ISA must be baseline, avx2 or avx512, not '%s'\n", name);
      return 2;
    }
    orlix::platform::set_cpu_features_override_for_testing(*forced);
  }
  return RUN_ALL_TESTS();
}
